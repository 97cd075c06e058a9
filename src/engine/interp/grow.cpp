// Growth and shrinking of a held part or a lease: the `grow` statement with the pool's preemption
// policy, the queue of sessions waiting for their growth to fit (served first come, first
// served), and the `shrink` statement.

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/tolerance.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"

namespace vorn::engine::interp {

namespace {

double round_up(const PoolState& p, double x) { return p.block ? std::ceil(x / *p.block) * *p.block : x; }

// The session's innermost hold part on the pool (the first such part of that hold).
std::optional<PartRef> held_part(const Session& s, std::uint64_t slot, ir::PoolIdx pool) {
    for (std::size_t h = s.holds.size(); h-- > 0;) {
        const auto& parts = s.holds[h].parts;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (parts[k].pool == pool) return PartRef{slot, h, k};
        }
    }
    return std::nullopt;
}

// The part a growth or shrink applies to: the innermost hold part on the pool, else the first
// unsuspended lease on it.
std::optional<PartRef> grown_part(const Session& s, std::uint64_t slot, ir::PoolIdx pool) {
    if (auto part = held_part(s, slot, pool)) return part;
    for (std::size_t i = 0; i < s.leases.size(); ++i) {
        if (s.leases[i].pool == pool && !s.leases[i].suspended) return PartRef::lease(slot, i);
    }
    return std::nullopt;
}

std::string holds_none(std::string_view verb, std::string_view pool) {
    return fmt::format("`{0} {1}`: the session holds no `{1}` and leases none; a lease ends at its `release`, its "
                       "expiry, or under `preempt leases by` (`allocated({1})` is 0 then)",
                       verb, platform::clipped(pool));
}

}  // namespace

double Interp::grown_alloc(const PartRef& part) const {
    const Session& s = sessions[part.slot];
    if (part.is_lease()) return s.leases[part.part].allocated;
    return s.holds[part.hold].parts[part.part].allocated;
}

void Interp::add_alloc(const PartRef& part, double extra) {
    if (part.is_lease()) {
        // A lease keeps no reserve: only the pool's count and the lease change.
        const ir::PoolIdx pool = sessions[part.slot].leases[part.part].pool;
        evict_for(pool, extra);
        pools[pool].used += extra;
        sessions[part.slot].leases[part.part].allocated += extra;
        return;
    }
    Held& h = sessions[part.slot].holds[part.hold].parts[part.part];
    const ir::PoolIdx pool = h.pool;
    evict_for(pool, extra);
    // `evict_for` leaves the session's holds as they are: the reference still names the part.
    Held& held = sessions[part.slot].holds[part.hold].parts[part.part];
    drop_reserve(part.slot, held);
    pools[pool].used += extra;
    held.allocated += extra;
    add_reserve(part.slot, held);
}

bool Interp::grow(std::uint64_t slot, ir::PoolIdx pool, double amount) {
    const std::string& name = program.pools[pool].name;
    const std::optional<PartRef> part = grown_part(sessions[slot], slot, pool);
    if (!part) {
        fail_replace(holds_none("grow", name));
        return false;
    }
    PoolState& p = pools[pool];
    const double cur = grown_alloc(*part);
    const double target = round_up(p, cur + amount);
    const double extra = target - cur;
    if (!(extra > 0)) return true;
    const ir::Preempt& policy = program.pools[pool].preempt;
    const auto* leases = std::get_if<ir::Preempt::Leases>(&policy.v);
    if (part->is_lease()) {
        // Leases are what preemption takes back, so nothing makes room for a lease beyond the cap.
        if (target > p.cap + kAmountEps) {
            fail_replace(fmt::format("`grow {}`: the lease would hold {} of a cap of {}; no preemption makes room "
                                     "for it",
                                     platform::clipped(name), platform::shortest_plain(target),
                                     platform::shortest_plain(p.cap)));
            return false;
        }
        if (leases && leases->every) {
            // The growth is granted at once; the pool may stay above its cap until its next tick,
            // which revokes leases until it fits.
            evict_for(pool, extra);
            p.used += extra;
            sessions[slot].leases[part->part].allocated += extra;
            schedule_tick(pool);
            return true;
        }
    }
    for (;;) {
        // The part may have moved in the session's lists only if the session itself was the
        // victim, which ends the loop; other victims leave its holds and leases as they are.
        if (fits_for(pool, *part, extra)) {
            add_alloc(*part, extra);
            return true;
        }
        if (policy.kind() == ir::Preempt::Kind::None) break;
        if (leases) {
            const std::uint64_t v = victim(pool, leases->keys, lessees(pool));
            if (error) return false;
            if (v == kNoSlot) break;
            revoke(v, pool);
            if (error) return false;
            // A grower that loses its own lease goes on without growing.
            if (v == slot) return true;
            continue;
        }
        const auto& by = std::get<ir::Preempt::By>(policy.v);
        const std::uint64_t v = victim(pool, by.keys, candidates(pool));
        if (v == kNoSlot) break;
        preempt_hold(pool, v, by.tail);
        if (v == slot || error) return false;
    }
    // The growth waits behind the pool's earlier growers.
    Session& w = sessions[slot];
    Status st;
    st.tag = Status::Tag::Growing;
    st.place = pool;
    st.amount = amount;
    if (w.status.tag == Status::Tag::InStage) {
        st.resume = true;
        st.resume_stage = w.status.place;
        st.resume_job = w.status.job;
    }
    w.status = st;
    add_grower(pool, slot);
    growers_waiting_ += 1;
    return false;
}

void Interp::retry_growers(ir::PoolIdx pool) {
    PoolState& p = pools[pool];
    while (!p.growers.empty()) {
        const std::uint64_t slot = p.growers.front();
        Session& s = sessions[slot];
        if (s.status.tag != Status::Tag::Growing || s.status.place != pool) {
            p.growers.pop_front();
            growers_waiting_ -= 1;
            continue;
        }
        const std::optional<PartRef> part = grown_part(s, slot, pool);
        if (!part) {
            // Only a lease can leave a waiting grower: it expired while the growth waited. The
            // growth has nothing left to grow, as a `grow` issued now would find.
            fail_replace(holds_none("grow", program.pools[pool].name));
            return;
        }
        const double cur = grown_alloc(*part);
        const double extra = round_up(p, cur + s.status.amount) - cur;
        // First come, first served: a grower that does not fit keeps the later ones waiting.
        if (extra > 0 && !fits_for(pool, *part, extra)) return;
        p.growers.pop_front();
        growers_waiting_ -= 1;
        if (extra > 0) add_alloc(*part, extra);
        Session& g = sessions[slot];
        if (g.status.resume) {
            g.status = Status::in_stage(g.status.resume_stage, g.status.resume_job);
        } else {
            g.status = Status::ready();
            ready.push_back(slot);
        }
    }
}

void Interp::leave_growers(std::uint64_t slot) {
    const Status st = sessions[slot].status;
    PoolState& p = pools[st.place];
    for (std::size_t i = 0; i < p.growers.size(); ++i) {
        if (p.growers[i] == slot) {
            p.growers.erase_at(i);
            growers_waiting_ -= 1;
            break;
        }
    }
    if (st.resume) remove_job(st.resume_stage, st.resume_job);
    sessions[slot].status = Status::ready();
}

bool Interp::shrink(std::uint64_t slot, ir::PoolIdx pool, double amount) {
    const std::string& name = program.pools[pool].name;
    const std::optional<PartRef> part = grown_part(sessions[slot], slot, pool);
    if (!part) {
        fail_replace(holds_none("shrink", name));
        retry_pools();
        return false;
    }
    PoolState& p = pools[pool];
    const double a = grown_alloc(*part);
    // Never below what a held part has computed, nor below 0 for a lease; a maximum that is not
    // a number keeps A − a.
    const double floor = part->is_lease() ? 0.0 : sessions[slot].holds[part->hold].parts[part->part].computed;
    double next = a - amount;
    if (floor > next) next = floor;
    next = round_up(p, next);
    if (part->is_lease() && next <= 0) {
        fail_replace(fmt::format("`shrink {0}` would leave the session's lease of `{0}` at nothing; `release {0}` "
                                 "ends it",
                                 platform::clipped(name)));
        retry_pools();
        return false;
    }
    const double freed = a - next;
    if (freed > 0) {
        p.used -= freed;
        if (part->is_lease()) {
            Lease& l = sessions[slot].leases[part->part];
            l.allocated -= freed;
            // What the lease keeps cached when it ends fits in what it still holds.
            if (l.allocated < l.computed) l.computed = l.allocated;
        } else {
            Held& held = sessions[slot].holds[part->hold].parts[part->part];
            drop_reserve(slot, held);
            held.allocated -= freed;
            const double r = held.reserve - freed;
            held.reserve = held.allocated > r ? held.allocated : r;
            add_reserve(slot, held);
        }
        retry_growers(pool);
    }
    retry_pools();
    return !error;
}

}  // namespace vorn::engine::interp
