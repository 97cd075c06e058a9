// Taking leases back under a pool's `preempt leases by` policy: revoking one session's lease
// (ending it, or under `suspend` giving its units back while it keeps its record), the sessions
// whose leases may be taken, and the pool's lease tick, which brings suspended leases back when
// they fit and revokes leases while the pool is above its capacity.

#include <algorithm>
#include <cmath>

#include "engine/interp/interp.hpp"
#include "engine/tolerance.hpp"
#include "platform/saturate.hpp"

namespace vorn::engine::interp {

namespace {

bool holds_in_frame(const Session& s, ir::PoolIdx pool) {
    for (const Hold& h : s.holds) {
        for (const Held& part : h.parts) {
            if (part.pool == pool) return true;
        }
    }
    return false;
}

// The first lease of the session on the pool that is (or is not) suspended.
std::optional<std::size_t> first_lease(const Session& s, ir::PoolIdx pool, bool suspended) {
    for (std::size_t i = 0; i < s.leases.size(); ++i) {
        if (s.leases[i].pool == pool && s.leases[i].suspended == suspended) return i;
    }
    return std::nullopt;
}

const ir::Preempt::Leases* lease_policy(const ir::Program& program, ir::PoolIdx pool) {
    return std::get_if<ir::Preempt::Leases>(&program.pools[pool].preempt.v);
}

}  // namespace

void Interp::revoke(std::uint64_t slot, ir::PoolIdx pool) {
    const std::optional<std::size_t> at = first_lease(sessions[slot], pool, false);
    VORN_ASSERT(at.has_value(), "a revoked session has an unsuspended lease on the pool");
    if (run_log) log(log::Revoke{who(slot), pool});
    PoolState& p = pools[pool];
    p.preemptions += 1;
    const ir::Preempt::Leases* policy = lease_policy(program, pool);
    if (policy == nullptr || !policy->suspend) {
        end_lease(slot, *at);
        return;
    }
    // The lease keeps its record and what it takes back when it resumes; its locked prefix goes.
    Session& s = sessions[slot];
    Lease& l = s.leases[*at];
    const double allocated = l.allocated;
    const double locked = l.locked;
    const cache::Unlocked u = p.cache.unlock(l.path, s.serial);
    l.path.clear();
    l.allocated -= locked;
    l.locked = 0;
    l.suspended = true;
    // Units that other parts still hold stay counted once.
    p.used -= allocated - (locked - u.unheld - u.freed);
    p.cached += u.unheld;
    remove_holder(pool, slot);
    schedule_tick(pool);
}

std::vector<std::uint64_t> Interp::lessees(ir::PoolIdx pool) const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t slot : pools[pool].holders) {
        if (std::find(out.begin(), out.end(), slot) != out.end()) continue;
        const Session& s = sessions[slot];
        if (holds_in_frame(s, pool)) continue;
        if (first_lease(s, pool, false)) out.push_back(slot);
    }
    return out;
}

void Interp::schedule_tick(ir::PoolIdx pool) {
    const ir::Preempt::Leases* policy = lease_policy(program, pool);
    PoolState& p = pools[pool];
    if (policy == nullptr || !policy->every || p.lease_tick) return;
    // The first point of the grid n × T strictly after now.
    const double t = *policy->every;
    const std::uint64_t k = platform::saturate_u64(std::floor(now / t));
    const std::uint64_t next = now >= static_cast<double>(k + 1) * t ? k + 2 : k + 1;
    p.lease_tick = next;
    push_event(kLeaseTick, pool, 0, 0, static_cast<double>(next) * t);
}

void Interp::pool_tick(ir::PoolIdx pool) {
    const ir::Preempt::Leases* policy = lease_policy(program, pool);
    VORN_ASSERT(policy != nullptr && policy->every.has_value(), "a lease tick");
    PoolState& p = pools[pool];
    VORN_ASSERT(p.lease_tick.has_value(), "a tick was due");
    const std::uint64_t k = *p.lease_tick;
    p.lease_tick.reset();
    const double t = *policy->every;

    if (policy->suspend) {
        // Sessions whose only leases on the pool are suspended, and that hold none of it in a hold,
        // by admission ticket; then ordered by the `suspend` keys, the first victim first.
        std::vector<std::uint64_t> waiting;
        for (std::uint64_t slot = 0; slot < sessions.size(); ++slot) {
            const Session& s = sessions[slot];
            if (s.status.tag == Status::Tag::Ended) continue;
            if (!first_lease(s, pool, true) || first_lease(s, pool, false) || holds_in_frame(s, pool)) continue;
            waiting.push_back(slot);
        }
        std::stable_sort(waiting.begin(), waiting.end(),
                         [&](std::uint64_t a, std::uint64_t b) { return sessions[a].ticket < sessions[b].ticket; });
        std::vector<std::uint64_t> order;
        order.reserve(waiting.size());
        while (!waiting.empty()) {
            const std::uint64_t v = victim(pool, *policy->suspend, waiting);
            if (error) return;
            order.push_back(v);
            waiting.erase(std::find(waiting.begin(), waiting.end(), v));
        }
        // Each one's first suspended lease comes back when it fits; one that does not fit stays
        // suspended and the next session is tried.
        for (std::uint64_t r : order) {
            const std::size_t i = *first_lease(sessions[r], pool, true);
            const double units = sessions[r].leases[i].allocated;
            if (!(p.used + units <= p.cap + kAmountEps)) continue;
            evict_for(pool, units);
            p.used += units;
            add_holder(pool, r);
            sessions[r].leases[i].suspended = false;
        }
    }

    while (p.used > p.cap + kAmountEps) {
        const std::uint64_t v = victim(pool, policy->keys, lessees(pool));
        if (error) return;
        if (v == kNoSlot) break;
        revoke(v, pool);
        if (error) return;
    }
    evict_for(pool, 0);

    // The tick goes on while some live session leases the pool, suspended or not.
    if (!p.lease_tick) {
        bool leased = false;
        for (const Session& s : sessions) {
            if (s.status.tag == Status::Tag::Ended) continue;
            for (const Lease& l : s.leases) leased = leased || l.pool == pool;
            if (leased) break;
        }
        if (leased) {
            p.lease_tick = k + 1;
            push_event(kLeaseTick, pool, 0, 0, static_cast<double>(k + 1) * t);
        }
    }
    retry_pools();
}

}  // namespace vorn::engine::interp
