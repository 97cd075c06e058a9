// Giving units back: releasing a hold's part into the prefix cache, the end of a hold's body, the
// `release` statement, and the holds a session gives back when it ends.

#include <algorithm>
#include <cmath>

#include "engine/interp/interp.hpp"
#include "ir/fold.hpp"

namespace vorn::engine::interp {

namespace {

double down_to_block(const PoolState& p, double x) { return p.block ? std::floor(x / *p.block) * *p.block : x; }

void forget_held_pool(Session& s, ir::PoolIdx pool) {
    std::erase_if(s.held_pools, [&](const auto& e) { return e.first == pool; });
}

}  // namespace

void Interp::release_units(std::uint64_t slot, ir::PoolIdx pool, const ir::CExpr* cache_expr, const Chain& prefix,
                           std::span<const cache::NodeId> path, double locked, double allocated, double computed) {
    PoolState& p = pools[pool];
    const std::uint64_t serial = sessions[slot].serial;
    cache::Segment buf;
    const cache::Chain chain = pool_chain(pool, prefix, serial, buf);

    // The unlock and the write change the same nodes: their places among the leaves are brought
    // up to date once, after both (nothing in between asks about the leaves).
    p.cache.begin_batch();
    const cache::Unlocked u = p.cache.unlock(path, serial);
    // Units that other parts still hold stay counted once.
    p.used -= allocated - (locked - u.unheld - u.freed);
    remove_holder(pool, slot);

    if (cache_expr == nullptr) {
        p.cached += u.unheld;
    } else {
        double keep = std::min(ir::nan_max(eval(*cache_expr, EvalCtx::of(slot), Stream::Default), 0.0), computed);
        keep = down_to_block(p, keep);
        const std::uint64_t seq = next_write;
        if (keep > 0) {
            next_write += 1;
            // The main session remembers what it left cached here, for `cachedin` and requests.
            // In a pool without a block size every chain is the private one, so the hold's prefix
            // stands for the chain the pool used.
            auto& chains = sessions[chain_keeper(slot)].prefix_chains;
            auto it = std::find_if(chains.begin(), chains.end(), [&](const auto& e) { return e.first == pool; });
            if (it == chains.end()) {
                chains.emplace_back(pool, prefix);
            } else {
                it->second = prefix;
            }
        }
        const double d = p.cache.write(chain, path, serial, keep, now, sessions[slot].attrs, seq);
        p.cached += u.unheld + d;
    }
    p.cache.end_batch();

    const auto* leases = std::get_if<ir::Preempt::Leases>(&program.pools[pool].preempt.v);
    if (leases && leases->every) evict_for(pool, 0);
}

void Interp::end_hold(std::uint64_t slot, const Hold& h) {
    for (const Held& part : h.parts) {
        drop_reserve(slot, part);
        if (h.lease_expr && part.pool == h.lease_pool) {
            make_lease(slot, h, part);
            continue;
        }
        release_units(slot, part.pool, h.cache, h.prefix, part.path, part.locked, part.allocated,
                      h.partial ? part.computed : part.allocated);
    }
}

void Interp::recycle(Hold&& h) {
    PoolScratch& sc = pool_scratch_;
    for (Held& part : h.parts) {
        part.path.clear();
        sc.spare_paths.push_back(std::move(part.path));
    }
    h.parts.clear();
    sc.spare_parts.push_back(std::move(h.parts));
}

void Interp::end_hold_frame(std::uint64_t slot) {
    Session& s = sessions[slot];
    VORN_ASSERT(!s.frames.empty() && s.frames.back().kind == Frame::Kind::Hold, "a hold body ends");
    VORN_ASSERT(!s.holds.empty(), "a hold frame has its hold");
    s.frames.pop_back();
    Hold h = std::move(s.holds.back());
    s.holds.pop_back();
    end_hold(slot, h);
    Session& again = sessions[slot];
    for (const Held& part : h.parts) forget_held_pool(again, part.pool);
    again.attrs[program.slot_computed] = 0;
    recycle(std::move(h));
    retry_pools();
}

void Interp::release_pool(std::uint64_t slot, ir::PoolIdx pool) {
    Session& s = sessions[slot];
    for (std::size_t i = s.holds.size(); i-- > 0;) {
        Hold& h = s.holds[i];
        for (std::size_t k = 0; k < h.parts.size(); ++k) {
            if (h.parts[k].pool != pool) continue;
            const Held part = std::move(h.parts[k]);
            h.parts.erase(h.parts.begin() + static_cast<std::ptrdiff_t>(k));
            drop_reserve(slot, part);
            // The hold is kept (its other parts run on); copies of what the release reads.
            const Chain prefix = h.prefix;
            const ir::CExpr* cache_expr = h.cache;
            const bool partial = h.partial;
            release_units(slot, pool, cache_expr, prefix, part.path, part.locked, part.allocated,
                          partial ? part.computed : part.allocated);
            forget_held_pool(sessions[slot], pool);
            return;
        }
    }
    // Else the first unsuspended lease of the pool, or else its first suspended one.
    std::optional<std::size_t> lease;
    for (std::size_t i = 0; i < s.leases.size(); ++i) {
        if (s.leases[i].pool != pool) continue;
        if (!s.leases[i].suspended) {
            lease = i;
            break;
        }
        if (!lease) lease = i;
    }
    if (lease) end_lease(slot, *lease);
}

void Interp::release_holds(std::uint64_t slot) {
    Session& s = sessions[slot];
    while (!s.holds.empty()) {
        const Hold h = std::move(s.holds.back());
        s.holds.pop_back();
        for (const Held& part : h.parts) {
            drop_reserve(slot, part);
            release_units(slot, part.pool, h.cache, h.prefix, part.path, part.locked, part.allocated,
                          h.partial ? part.computed : part.allocated);
        }
    }
}

}  // namespace vorn::engine::interp
