// Leases: the part of a hold kept after the hold ends, until the session releases it, its
// duration expires, its session ends, or the pool's `preempt leases by` takes it back
// (lease_tick.cpp).

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "ir/fold.hpp"

namespace vorn::engine::interp {

void Interp::make_lease(std::uint64_t slot, const Hold& h, const Held& part) {
    const double d = ir::nan_max(eval(*h.lease_expr, EvalCtx::of(slot), Stream::Default), 0.0);
    Lease l;
    l.path = part.path;
    l.prefix = h.prefix;
    l.id = next_lease++;
    l.pool = part.pool;
    l.allocated = part.allocated;
    l.computed = h.partial ? part.computed : part.allocated;
    l.cache = h.cache;
    l.locked = part.locked;
    l.expires = now + d;
    const std::uint64_t id = l.id;
    // The part's units stay allocated and the session stays among the pool's holders.
    sessions[slot].leases.push_back(std::move(l));
    lease_slot.insert(id, slot);
    schedule_tick(part.pool);
    if (d != std::numeric_limits<double>::infinity()) {
        push_event(kLeaseExpiry, slot, sessions[slot].serial, id, now + d);
    }
}

void Interp::end_lease(std::uint64_t slot, std::size_t index) {
    Session& s = sessions[slot];
    Lease l = std::move(s.leases[index]);
    s.leases.erase(s.leases.begin() + static_cast<std::ptrdiff_t>(index));
    lease_slot.erase(l.id);
    if (l.suspended) return;
    if (l.attrs) {
        // The lease passed from a leg: its `cache` expression reads the leg's values.
        std::swap(sessions[slot].attrs, *l.attrs);
        release_units(slot, l.pool, l.cache, l.prefix, l.path, l.locked, l.allocated, l.computed);
        std::swap(sessions[slot].attrs, *l.attrs);
    } else {
        release_units(slot, l.pool, l.cache, l.prefix, l.path, l.locked, l.allocated, l.computed);
    }
}

void Interp::lease_expiry(std::uint64_t key, std::uint64_t serial, std::uint64_t id) {
    // The lease is looked up by its id rather than by the slot it was made in and the session's
    // serial: a lease that passed from a leg to a parent that is itself a leg sits in neither.
    // Lease ids are never reused and a lease sits in one session at a time, so wherever those two
    // find it, this finds the same slot.
    (void)key;
    const std::uint64_t slot = lease_slot.find(id);
    if (slot == SerialMap::kAbsent) return;  // the lease ended before its expiry
    const Session& s = sessions[slot];
    VORN_ASSERT(s.status.tag != Status::Tag::Ended && s.serial == serial, "a live lease sits in a live session");
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < s.leases.size(); ++i) {
        if (s.leases[i].id == id) {
            at = i;
            break;
        }
    }
    VORN_ASSERT(at.has_value(), "the slot a lease id names holds that lease");
    end_lease(slot, *at);
    retry_pools();
}

void Interp::end_leases(std::uint64_t slot) {
    while (!sessions[slot].leases.empty()) end_lease(slot, 0);
}

}  // namespace vorn::engine::interp
