// End-of-run reductions over session states: sessions that wait for each other, and the pool
// rows' growth figures. The states are set up directly, as holds and growth would leave them.

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "interp_support.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;
using interp::Leg;
using interp::Session;
using interp::Status;

// A main session (or a leg of `parent`) in a new slot, with the given status.
std::uint64_t place(Interp& in, std::uint64_t serial, Status status, std::optional<std::uint64_t> parent = {}) {
    // clear() resets the taken slot before the serial and status are set, so no field from an
    // earlier session in that slot survives into the test's state.
    const std::uint64_t slot = in.take_slot();
    Session& s = in.sessions[slot];
    s.clear();
    s.serial = serial;
    s.status = status;
    if (parent) {
        // A leg records its parent's slot, and the parent's live_legs count goes up by one, the
        // way a fork would leave them.
        s.leg = Leg{Leg::Kind::LegOf, *parent};
        in.sessions[*parent].live_legs += 1;
    }
    return slot;
}

// A pending hold asking `units` of `pool`.
void wants(Interp& in, std::uint64_t slot, ir::PoolIdx pool, double units) {
    // One wanted part whose units and need are both the full amount; assigning to pending replaces
    // any hold the session already waited on.
    interp::Pending p;
    interp::Wanted w;
    w.pool = pool;
    w.units = units;
    w.need = units;
    p.wanted.push_back(w);
    in.sessions[slot].pending = std::move(p);
}

// Each test starts from a bare program with a single pool, kv, of capacity 10.
struct Deadlock {
    ProgramBuilder b = bare();
    ir::PoolIdx kv = b.pool("kv", 10);
};

TEST(WaitingForEachOther, AJoinAndALegBlockedByIt) {
    Deadlock d;
    Interp in(d.b.p, std::nullopt);
    // Filling kv to its capacity means the leg's want of 5 cannot fit: 10 + 5 is more than 10.
    in.pools[d.kv].used = 10;
    const auto parent = place(in, 0, Status::joining());
    const auto leg = place(in, 0, Status::queued(d.kv), parent);
    wants(in, leg, d.kv, 5);
    // The joining parent is kv's only holder, so kv frees nothing until the parent moves on, and
    // the parent waits for the leg.
    in.pools[d.kv].holders = {parent};
    EXPECT_EQ(in.waiting_for_each_other(),
              "the run ends with sessions that wait for each other: session 0 waits at a `join`; a leg of session 0 "
              "waits at `kv`. A leg waits for memory that a lease holds until its session's copy, and the session "
              "waits for the leg inside a hold another leg needs: a hold-and-wait cycle, which a finite `lease` (the "
              "prefiller's lease expiry) breaks");
}

// Each case starts from the stuck state of the test above and changes one thing; the reduction
// must then find no cycle.
TEST(WaitingForEachOther, WaysOut) {
    struct Case {
        const char* what;
        void (*change)(Interp& in, ir::PoolIdx kv, std::uint64_t parent, std::uint64_t leg);
    };
    const Case cases[] = {
        {"the hold fits", [](Interp& in, ir::PoolIdx kv, std::uint64_t, std::uint64_t) { in.pools[kv].used = 5; }},
        {"a holder that runs",
         [](Interp& in, ir::PoolIdx kv, std::uint64_t, std::uint64_t) {
             // A second session, in stage 0 and not waiting, is added as a holder of kv; its
             // presence alone is enough for the reduction to report no cycle.
             in.pools[kv].holders.push_back(place(in, 1, Status::in_stage(0, 0)));
         }},
        {"a lease that expires",
         [](Interp& in, ir::PoolIdx kv, std::uint64_t, std::uint64_t) {
             // A lease with a finite expiry of 50 on kv, owned by a ready session, is enough for
             // the reduction to report no cycle.
             interp::Lease l;
             l.pool = kv;
             l.expires = 50;
             in.sessions[place(in, 1, Status::ready())].leases.push_back(l);
         }},
        {"the leg ended",
         [](Interp& in, ir::PoolIdx, std::uint64_t, std::uint64_t leg) { in.sessions[leg].status = Status::ended(); }},
        {"the parent no longer joins",
         [](Interp& in, ir::PoolIdx, std::uint64_t parent, std::uint64_t) {
             // The parent moves from the join to a queue with no pending hold, so it no longer
             // waits for its leg.
             in.sessions[parent].status = Status::queued(0);
             in.sessions[parent].pending.reset();
         }},
    };
    for (const auto& c : cases) {
        // Fresh fixture and interpreter per case, so one case's change cannot leak into the next.
        Deadlock d;
        Interp in(d.b.p, std::nullopt);
        in.pools[d.kv].used = 10;
        const auto parent = place(in, 0, Status::joining());
        const auto leg = place(in, 0, Status::queued(d.kv), parent);
        wants(in, leg, d.kv, 5);
        in.pools[d.kv].holders = {parent};
        c.change(in, d.kv, parent, leg);
        EXPECT_EQ(in.waiting_for_each_other(), std::nullopt) << c.what;
    }
}

// Here kv has no holders at all; the parent instead keeps a lease whose expiry is infinite, and
// that still counts as stuck.
TEST(WaitingForEachOther, AnEndlessLeaseHoldsThemStuck) {
    Deadlock d;
    Interp in(d.b.p, std::nullopt);
    in.pools[d.kv].used = 10;
    const auto parent = place(in, 3, Status::joining());
    const auto leg = place(in, 3, Status::queued(d.kv), parent);
    wants(in, leg, d.kv, 5);
    interp::Lease l;
    l.pool = d.kv;
    l.expires = std::numeric_limits<double>::infinity();
    in.sessions[parent].leases.push_back(l);
    EXPECT_NE(in.waiting_for_each_other(), std::nullopt);
}

// A session growing kv by 4 holds a part of 6: 6 + 4 reaches the capacity of 10 exactly.
TEST(PoolRows, GrowthAtTheEnd) {
    struct Case {
        const char* what;
        bool other_lease;    // a session that does not grow holds a lease on the pool
        std::uint64_t growing;
        bool stalled;
    };
    const Case cases[] = {
        {"one grower holding the only part", false, 1, true},
        {"another session leases the pool", true, 1, false},
    };
    for (const auto& c : cases) {
        auto b = bare();
        const auto kv = b.pool("kv", 10);
        b.pool("other", 10);
        // kv is created first, so it is row 0 of the report, and "other" is row 1.
        Interp in(b.p, std::nullopt);
        Status grow;
        grow.tag = Status::Tag::Growing;
        grow.place = kv;
        grow.amount = 4;
        const auto g = place(in, 0, grow);
        interp::Hold h;
        interp::Held part;
        part.pool = kv;
        part.allocated = 6;
        h.parts.push_back(part);
        in.sessions[g].holds.push_back(h);
        // A lease by a second session that is not growing, so kv has a holder besides the grower.
        if (c.other_lease) {
            interp::Lease l;
            l.pool = kv;
            in.sessions[place(in, 1, Status::ready())].leases.push_back(l);
        }
        in.now = 100;
        const report::Report r = in.report();
        // Row 0 counts the one grower in both cases; it is marked stalled only when no other
        // session leases kv.
        EXPECT_EQ(r.pools[0].growing_at_end, c.growing) << c.what;
        EXPECT_EQ(r.pools[0].growing_stalled, c.stalled) << c.what;
        // The pool nobody grows reports zero growers and no stall in both cases.
        EXPECT_EQ(r.pools[1].growing_at_end, 0u) << c.what;
        EXPECT_FALSE(r.pools[1].growing_stalled) << c.what;
    }
}

}  // namespace
}  // namespace vorn::engine::test
