// Leases: the part of a hold kept after the hold ends, until the session releases it, its
// duration expires, or its session ends.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "ir/fold.hpp"

namespace vorn::engine::interp {

void Interp::make_lease(std::uint64_t slot, const Hold& h, const Held& part) {
    if (program.pools[part.pool].preempt.kind() == ir::Preempt::Kind::Leases) {
        // Revocation and lease ticks are not built: the part is released as a hold's would be.
        unsupported("lease", "lease revocation");
        return;
    }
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
    // The part's units stay allocated and the session stays among the pool's holders.
    sessions[slot].leases.push_back(std::move(l));
    if (d != std::numeric_limits<double>::infinity()) {
        push_event(kLeaseExpiry, slot, sessions[slot].serial, sessions[slot].leases.back().id, now + d);
    }
}

void Interp::end_lease(std::uint64_t slot, std::size_t index) {
    Session& s = sessions[slot];
    Lease l = std::move(s.leases[index]);
    s.leases.erase(s.leases.begin() + static_cast<std::ptrdiff_t>(index));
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
    const auto lease_at = [&](std::uint64_t slot) -> std::optional<std::size_t> {
        if (slot >= sessions.size()) return std::nullopt;
        const Session& s = sessions[slot];
        if (s.status.tag == Status::Tag::Ended || s.serial != serial) return std::nullopt;
        for (std::size_t i = 0; i < s.leases.size(); ++i) {
            if (s.leases[i].id == id) return i;
        }
        return std::nullopt;
    };
    std::uint64_t slot = key;
    auto at = lease_at(slot);
    if (!at) {
        slot = slot_of.find(serial);
        if (slot != SerialMap::kAbsent) at = lease_at(slot);
    }
    if (!at) return;  // the lease ended before its expiry
    end_lease(slot, *at);
    retry_pools();
}

void Interp::end_leases(std::uint64_t slot) {
    while (!sessions[slot].leases.empty()) end_lease(slot, 0);
}

}  // namespace vorn::engine::interp
