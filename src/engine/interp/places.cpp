// The pools and stages of a run with the sets a settle visits (places.hpp): their set-up, and the
// holder lists of the pools.

#include <algorithm>

#include "engine/interp/places.hpp"

namespace vorn::engine::interp {

void Places::prepare_places(const ir::Program& program) {
    retry_set_.reset(pools.size());
    pool_levels_.fill(pools.size());
    stage_levels_.fill(stages.size());
    plan_set_.reset(stages.size());
    admitted_by_.assign(stages.size(), {});
    admitting_.assign(pools.size(), std::nullopt);
    for (std::size_t i = 0; i < pools.size(); ++i) {
        if (const auto& via = program.pools[i].admit_via; via && *via < stages.size()) {
            admitted_by_[*via].push_back(static_cast<ir::PoolIdx>(i));
            admitting_[i] = *via;
        }
    }
}

// A pool's holders level moves only while it has a holder, so the first holder alone wakes it.
void Places::add_holder(ir::PoolIdx pool, std::uint64_t slot) {
    PoolState& p = pools[pool];
    pool_levels_.push(pool);
    p.holders.push_back(slot);
    if (slot >= p.holder_count.size()) p.holder_count.resize(slot + 1, 0);
    if (p.holder_count[slot]++ == 0) p.distinct += 1;
}

void Places::remove_holder(ir::PoolIdx pool, std::uint64_t slot) {
    PoolState& p = pools[pool];
    auto it = std::find(p.holders.begin(), p.holders.end(), slot);
    if (it == p.holders.end()) return;
    p.holders.erase(it);
    if (--p.holder_count[slot] == 0) p.distinct -= 1;
}

void Places::replace_holder(ir::PoolIdx pool, std::uint64_t from, std::uint64_t to) {
    PoolState& p = pools[pool];
    std::replace(p.holders.begin(), p.holders.end(), from, to);
    const std::size_t top = std::max(from, to);
    if (top >= p.holder_count.size()) p.holder_count.resize(top + 1, 0);
    const std::uint32_t moved = p.holder_count[from];
    if (moved == 0 || from == to) return;
    p.holder_count[from] = 0;
    p.distinct -= 1;
    if (p.holder_count[to] == 0) p.distinct += 1;
    p.holder_count[to] += moved;
}

}  // namespace vorn::engine::interp
