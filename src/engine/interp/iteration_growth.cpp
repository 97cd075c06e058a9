// Growing runs at an engine: a job whose run names a `growing` pool moves the computed units of
// its owner's hold part on that pool as it is served. Before tokens are handed out the part grows
// to hold them (which may preempt other requests or make the owner wait); once the plan stands,
// the computed units move by the planned tokens, and the last step lands exactly on the job's
// target (the computed units when the job began plus its work).

#include <algorithm>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/tolerance.hpp"
#include "platform/escape.hpp"

namespace vorn::engine::interp {

Held* Interp::innermost_held(std::uint64_t slot, ir::PoolIdx pool) {
    Session& s = sessions[slot];
    for (std::size_t h = s.holds.size(); h-- > 0;) {
        for (Held& part : s.holds[h].parts) {
            if (part.pool == pool) return &part;
        }
    }
    return nullptr;
}

Held* Interp::growing_part(std::uint64_t slot, ir::PoolIdx pool) {
    Held* part = innermost_held(slot, pool);
    if (part == nullptr) fail(fmt::format("`growing {}` outside a hold of it", platform::clipped(program.pools[pool].name)));
    return part;
}

std::optional<GiveOutcome> Interp::grow_for_tokens(ir::StageIdx stage, std::uint64_t owner, ir::PoolIdx pool,
                                                   double tokens, double& left, Plan& plan, double& computed,
                                                   Held*& part) {
    // An owner waiting for memory gets no tokens until its growth is granted. A session waiting
    // for a growth waits in its pool's list of growers, so without growers nobody waits.
    if (any_growers() && sessions[owner].status.tag == Status::Tag::Growing) return GiveOutcome::Skipped;
    if (part == nullptr) part = growing_part(owner, pool);
    if (part == nullptr) return GiveOutcome::PlanningEnds;
    const double allocated = part->allocated;
    computed = part->computed;
    const double extra = tokens + computed - allocated;
    if (!(extra > kAmountEps)) return std::nullopt;
    grown_now += 1;
    const double preempted_before = preempted_now;
    const bool grown = grow(owner, pool, extra);
    // A growth may preempt requests: their jobs leave the engine and their tokens go back. Only a
    // preemption takes jobs away.
    if (preempted_now != preempted_before) {
        const StageState& st = stages[stage];
        std::erase_if(plan, [&](const auto& e) {
            if (st.jobs.find(e.first) != nullptr) return false;
            left += e.second;
            return true;
        });
    }
    if (error) return GiveOutcome::PlanningEnds;
    if (grown) return std::nullopt;
    return sessions[owner].status.tag == Status::Tag::Growing ? GiveOutcome::Skipped : GiveOutcome::PlanningEnds;
}

}  // namespace vorn::engine::interp
