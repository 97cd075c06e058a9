// Sessions and legs: creation with their streams and per-turn values, and their ends.

#include <algorithm>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/streams.hpp"
#include "platform/num_text.hpp"

namespace vorn::engine::interp {

// Reuses the most recently freed slot before growing `sessions`. A reused record still holds its
// previous occupant's lists, so the caller must clear it, as `spawn_with` does. `emplace_back` can
// reallocate `sessions`, so references to records taken before this call may no longer be valid.
std::uint64_t Interp::take_slot() {
    if (!free_slots.empty()) {
        const std::uint64_t slot = free_slots.back();
        free_slots.pop_back();
        return slot;
    }
    sessions.emplace_back();
    return sessions.size() - 1;
}

void Interp::free_slot(std::uint64_t slot) {
    // Setting the status to Ended lets a later `end_session` on this slot return at once. Only the
    // frames are emptied here; the other lists keep their contents until `Session::clear` runs.
    Session& s = sessions[slot];
    s.status = Status::ended();
    s.frames.clear();
    free_slots.push_back(slot);
}

void Interp::spawn_with(std::span<const std::pair<ir::Slot, double>> attributes,
                        std::optional<std::uint64_t> explicit_index) {
    // The serial comes from a run-wide counter, so it is unique even when the slot is reused.
    const std::uint64_t serial = next_serial++;

    std::optional<std::uint64_t> trace;
    // A trace session is picked only when no explicit index is given and the corpus has sessions.
    // In ordered mode the serials cycle through it: with 3 trace sessions, serial 7 gets trace
    // session 1. Otherwise it is drawn from `trace_rng`, so the order of spawns changes which
    // sessions are drawn.
    if (!explicit_index && corpus && !corpus->sessions.empty()) {
        const std::uint64_t n = corpus->sessions.size();
        if (program.trace_ordered) {
            trace = serial % n;
        } else {
            auto t = trace_rng.range_size(0, static_cast<std::size_t>(n - 1));
            VORN_ASSERT(t.has_value(), "a trace session index range is never empty");
            trace = *t;
        }
    }

    const std::uint64_t slot = take_slot();
    Session& s = sessions[slot];
    s.clear();
    s.serial = serial;
    // Every attribute starts at 0, except the serial attribute.
    s.attrs.assign(program.attrs.size(), 0.0);
    s.attrs[program.slot_serial] = static_cast<double>(serial);
    // The statement stack starts at position 0 of the session block.
    s.frames.push_back({program.session, 0, Frame::Kind::Block});
    // The streams are derived from the run seed and the serial only, so a session's draws do not
    // depend on which slot it lands in.
    const std::uint64_t base = turn_stream_base_of_run(stream_starts.run_base(program.seed), serial, 0);
    reseed(s.turn_rng, stream_seed(base, kTurnStream));
    reseed(s.session_rng, stream_seed(base, kSessionStream));
    if (trace) s.trace_row.emplace(*trace, 0);
    if (explicit_index) s.explicit_row.emplace(*explicit_index, 0);

    slot_of.insert(serial, slot);
    live_count += 1;
    arrived += 1;

    // The init block runs first, so the attributes passed in override any value it sets.
    exec_workload_block(slot, program.init);
    for (const auto& [a, v] : attributes) sessions[slot].attrs[a] = v;

    // A claim's `given_failed` records the serial of the first session whose `given` reads 0. Once
    // it is set, the claim is skipped for later sessions.
    for (std::size_t i = 0; i < program.claims.size(); ++i) {
        const ir::Claim& c = program.claims[i];
        if (!c.given || claim_states[i].given_failed) continue;
        if (eval(*c.given, EvalCtx::of(slot), Stream::Default) == 0) claim_states[i].given_failed = serial;
    }

    ready.push_back(slot);
    if (run_log) log(log::Arrive{who(slot)});
}

void Interp::give_back(std::uint64_t slot) {
    release_holds(slot);
    end_leases(slot);
}

void Interp::end_session(std::uint64_t slot) {
    Session& s = sessions[slot];
    // Ending a session is idempotent, and legs are ended by `end_leg`.
    if (s.status.tag == Status::Tag::Ended) return;
    if (s.leg.kind != Leg::Kind::Main) {
        end_leg(slot);
        return;
    }
    if (s.live_legs > 0) {
        fail_replace(fmt::format("session {} ends at t = {} while a leg it forked runs: `join` before the end",
                                 s.serial, platform::shortest_plain(now)));
        return;
    }
    if (run_log) log(log::End{who(slot)});
    // The session is removed from its queue, stage or growers before its holds and leases are
    // released and its slot is freed.
    detach(slot);
    give_back(slot);
    const std::uint64_t serial = s.serial;
    free_slot(slot);
    slot_of.erase(serial);
    live_count -= 1;
    if (measuring) ended += 1;
    // A closed population keeps its size: each end spawns a replacement at once. `replaced_now`
    // counts the replacements at the current instant and restarts when time moves on. With n = 4,
    // the 4001st replacement at one instant fails the run.
    if (program.arrival.kind() == ir::CArrival::Kind::Closed) {
        const std::uint64_t n = std::get<ir::CArrival::Closed>(program.arrival.v).n;
        if (replaced_at != now) {
            replaced_at = now;
            replaced_now = 0;
        }
        replaced_now += 1;
        // Each member of the population may end a thousand times at one instant, as a session may
        // become ready a thousand times; past that the instant does not settle.
        if (replaced_now > n * 1000) {
            fail(fmt::format("the instant t = {} does not settle: the closed population of {} replaced {} sessions "
                             "that ended without time passing (a session refused by a pool, or one that ends before "
                             "any `run`)",
                             platform::shortest_plain(now), n, replaced_now));
            return;
        }
        spawn_with({}, std::nullopt);
    }
}

// The leg leaves its stage or queue and drops its holds before its leases are dealt with.
void Interp::end_leg(std::uint64_t slot) {
    if (run_log) log(log::End{who(slot)});
    detach(slot);
    release_holds(slot);
    Session& s = sessions[slot];
    if (s.leg.kind == Leg::Kind::LegOf && sessions[s.leg.parent].status.tag != Status::Tag::Ended) {
        const std::uint64_t parent = s.leg.parent;
        Session& p = sessions[parent];
        // The leg's leases pass to its parent, read with the leg's attributes from now on.
        for (Lease& l : s.leases) {
            if (!l.attrs) l.attrs = s.attrs;
            replace_holder(l.pool, slot, parent);
            lease_slot.insert(l.id, parent);
            p.leases.push_back(std::move(l));
        }
        s.leases.clear();
        free_slot(slot);
        p.live_legs -= 1;
        // The parent waits in `join` until its last leg ends; only then is it made ready again.
        if (p.live_legs == 0 && p.status.tag == Status::Tag::Joining) {
            p.status = Status::ready();
            ready.push_back(parent);
        }
        return;
    }
    // An orphaned leg: its leases end with it.
    end_leases(slot);
    free_slot(slot);
}

void Interp::detach(std::uint64_t slot) {
    // The status tag says which structure holds the session. Ready, Joining and Ended sessions are
    // in none of them.
    const Status st = sessions[slot].status;
    switch (st.tag) {
        case Status::Tag::InStage: remove_job(st.place, st.job); break;
        case Status::Tag::Queued: leave_queue(slot); break;
        case Status::Tag::Growing: leave_growers(slot); break;
        case Status::Tag::Ready:
        case Status::Tag::Joining:
        case Status::Tag::Ended: break;
    }
}

}  // namespace vorn::engine::interp
