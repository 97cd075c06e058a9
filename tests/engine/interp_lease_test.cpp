// Leases: their expiry events, growth and shrinking of a lease, revocation under
// `preempt leases by` with and without `suspend`, the pool's lease tick, the sessions whose leases
// may be revoked, the expiry of a lease that passed from a leg to a parent leg, and the message of
// sessions left waiting on each other at the end of a run.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "interp_pool_support.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A hold of `units` of the pool whose part on it is kept as a lease for `duration` when the body
// ends; `cache` is the hold's cache clause.
ir::CStmt leased(ir::PoolIdx pool, ir::CExpr amount, ir::BlockIdx body, double duration,
                 std::optional<ir::CExpr> cache = std::nullopt) {
    ir::CStmt::Hold h;
    h.pools = {take(ref(pool), units(pool, std::move(amount)))};
    h.body = body;
    h.lease = ir::CStmt::Lease{ref(pool), num(duration)};
    h.cache = std::move(cache);
    return hold(std::move(h));
}
ir::CStmt leased(ir::PoolIdx pool, double amount, ir::BlockIdx body, double duration) {
    return leased(pool, num(amount), body, duration);
}

// The session whose `role` attribute is i runs `bodies[i]` (the last one also for any other role).
ir::CStmt by_role(ProgramBuilder& b, ir::Slot role, std::vector<std::vector<ir::CStmt>> bodies) {
    ir::BlockIdx rest = b.block(std::move(bodies.back()));
    for (std::size_t i = bodies.size() - 1; i-- > 1;) {
        rest = b.block({branch(eq(attr(role), num(static_cast<double>(i))), b.block(std::move(bodies[i])), rest)});
    }
    return branch(eq(attr(role), num(0)), b.block(std::move(bodies[0])), rest);
}

// Every pending event, in the order the run takes them.
std::vector<interp::Entry> pending_events(const Interp& in) {
    interp::EventQueue q = in.queue;
    std::vector<interp::Entry> out;
    while (!q.empty()) out.push_back(q.pop());
    return out;
}

// A hold ending at 5 with a lease of the given duration on its pool: the lease expires at 15 by an
// event naming the slot, the serial and the lease id; an endless lease gets no expiry event. The
// pool's used units do not change at the hold's end.
TEST(Lease, ExpiryEventAtTheHoldsEndPlusTheDuration) {
    struct Case {
        double duration;
        std::optional<double> expiry;
    };
    const Case cases[] = {{10, 15}, {kInf, std::nullopt}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto kv = b.pool("kv", 100);
        const auto d = b.delay("d");
        b.session(leased(kv, 30, b.block({run(d, 5)}), c.duration));
        b.session(run(d, 100));
        EXPECT_EQ(invalid(b.p), "");
        Interp in(b.p, std::nullopt);
        in.spawn_with({}, std::nullopt);
        settle(in);
        EXPECT_EQ(in.pools[kv].used, 30);
        // The hold's end at 5, and nothing after it.
        advance(in, 5);
        ASSERT_FALSE(in.error) << *in.error;
        ASSERT_EQ(in.sessions[0].leases.size(), 1u) << c.duration;
        EXPECT_EQ(in.sessions[0].leases[0].expires, 5 + c.duration);
        EXPECT_EQ(in.pools[kv].used, 30) << c.duration;
        std::optional<interp::Entry> expiry;
        for (const interp::Entry& e : pending_events(in)) {
            if (e.kind == interp::kLeaseExpiry) expiry = e;
        }
        if (!c.expiry) {
            EXPECT_FALSE(expiry.has_value()) << c.duration;
            continue;
        }
        ASSERT_TRUE(expiry.has_value()) << c.duration;
        EXPECT_EQ(expiry->time, *c.expiry);
        EXPECT_EQ(expiry->key, 0u);       // the slot
        EXPECT_EQ(expiry->payload1, 0u);  // the serial
        EXPECT_EQ(expiry->payload2, 0u);  // the lease id
        advance(in, *c.expiry);
        EXPECT_TRUE(in.sessions[0].leases.empty());
        EXPECT_EQ(in.pools[kv].used, 0);
    }
}

// A lease made in a leg passes to the leg's parent when the leg ends, and still expires on time:
// also when the parent is itself a leg, which sits neither in the slot the lease was made in nor
// in the slot of its session's serial. (Validation refuses a `fork` written inside a leg; the
// simulator does not rely on that, and the nested case runs unvalidated.)
TEST(Lease, PassedToAParentLegStillExpires) {
    struct Case {
        const char* what;
        bool nested;  // the lease is made in a leg of a leg
    };
    const Case cases[] = {{"to the main session", false}, {"to a parent leg", true}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto kv = b.pool("kv", 100);
        const auto d = b.delay("d");
        // The leg that makes the lease ends at 1 and its lease expires at 11; its parent lives to 21.
        const ir::BlockIdx maker = b.block({leased(kv, 30, b.block({run(d, 1)}), 10)});
        if (c.nested) {
            b.session(fork(b.block({fork(maker), join(), run(d, 20)})));
            b.session(join());
        } else {
            b.session(fork(maker));
            b.session(join());
            b.session(run(d, 20));
        }
        if (!c.nested) {
            EXPECT_EQ(invalid(b.p), "");
        }
        Interp in(b.p, std::nullopt);
        in.spawn_with({}, std::nullopt);
        settle(in);
        advance(in, 10.5);
        ASSERT_FALSE(in.error) << c.what << ": " << *in.error;
        EXPECT_EQ(in.pools[kv].used, 30) << c.what;
        // The lease sits in the parent: the main session, or the first leg.
        const std::uint64_t parent = c.nested ? 1 : 0;
        ASSERT_EQ(in.sessions[parent].leases.size(), 1u) << c.what;
        advance(in, 11.5);
        ASSERT_FALSE(in.error) << c.what << ": " << *in.error;
        EXPECT_EQ(in.pools[kv].used, 0) << c.what;
        EXPECT_TRUE(in.sessions[parent].leases.empty()) << c.what;
        EXPECT_EQ(in.pools[kv].distinct, 0u) << c.what;
    }
}

// A lease grows like a hold part, but never beyond the pool's cap: with block 16 a lease of 30
// holds 32; growing it by 60 gives 96, by 70 a target of 112, which ends the run.
TEST(Lease, GrowthUpToTheCap) {
    struct Case {
        double block;
        double grow;
        std::optional<double> allocated;
        std::string error;
    };
    const Case cases[] = {
        {16, 60, 96, ""},
        {4, 68, 100, ""},  // 32 + 68 is exactly the cap
        {16, 70, std::nullopt, "`grow kv`: the lease would hold 112 of a cap of 100; no preemption makes room for it"},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 100, c.block);
        const auto d = b.delay("d");
        const auto o = b.observe("o");
        b.session(leased(kv, 30, b.block({run(d, 1)}), kInf));
        b.session(grow(ref(kv), units(kv, c.grow)));
        b.session(observe(o, pool_fn(ir::Fun::Allocated, kv)));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        auto r = run_valid(b.p);
        if (!c.allocated) {
            ASSERT_FALSE(r) << c.grow;
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << c.grow << ": " << r.error();
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{*c.allocated, *c.allocated})) << c.grow;
    }
}

// A lease that does not fit its growth waits like a hold part and is granted when room is freed;
// when it expires while it waits, the growth has nothing left to grow and the run ends with the
// message a `grow` of a pool neither held nor leased gives.
TEST(Lease, GrowerWaitsAndItsLeaseMayExpire) {
    struct Case {
        double other;        // how long the other session holds its 60 units
        std::optional<double> granted;
    };
    const Case cases[] = {{3, 3}, {10, std::nullopt}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto role = b.attr("role", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{role, 0}}, {{role, 1}}});
        const auto kv = b.pool("kv", 100);
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        const auto alloc = b.observe("alloc");
        // Role 0 leases 30 from 1 to 6 and grows it by 50 at 1; role 1 holds 60 from 0.
        b.session(by_role(b, role,
                          {{leased(kv, 30, b.block({run(d, 1)}), 5), grow(ref(kv), units(kv, 50)),
                            observe(at, now()), observe(alloc, pool_fn(ir::Fun::Allocated, kv))},
                           {hold({take(kv, 60)}, b.block({run(d, c.other)}))}}));
        auto r = run_valid(b.p);
        if (!c.granted) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "`grow kv`: the session holds no `kv` and leases none; a lease ends at its "
                                 "`release`, its expiry, or under `preempt leases by` (`allocated(kv)` is 0 then)");
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->observes[at].samples, (std::vector<double>{*c.granted}));
        EXPECT_EQ(r->observes[alloc].samples, (std::vector<double>{80}));
    }
}

// `shrink` of a lease: its floor is 0 rather than computed units, the result is rounded up to the
// block, and a shrink that leaves nothing ends the run. The lease's computed units follow its
// allocation down, so its release keeps no more than it holds.
TEST(Lease, Shrink) {
    struct Case {
        std::optional<double> block;
        double shrink;
        double allocated;  // after the shrink; 0: an error
    };
    const Case cases[] = {
        {std::nullopt, 10, 30},
        {16, 20, 32},  // 48 − 20 = 28 rounds up to 32
        {16, 40, 16},  // 8 rounds up to 16
        {std::nullopt, 40, 0},
        {std::nullopt, 100, 0},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 100, c.block);
        const auto d = b.delay("d");
        const auto o = b.observe("o");
        // The hold keeps everything it had (cache 1000) when the lease is released.
        b.session(leased(kv, num(40), b.block({run(d, 1)}), kInf, units(kv, 1000)));
        b.session(shrink(ref(kv), units(kv, c.shrink)));
        b.session(observe(o, pool_fn(ir::Fun::Allocated, kv)));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        b.session(release(ref(kv)));
        b.session(observe(o, pool_fn(ir::Fun::CachedIn, kv)));
        auto r = run_valid(b.p);
        if (c.allocated == 0) {
            ASSERT_FALSE(r) << c.shrink;
            EXPECT_EQ(r.error(), "`shrink kv` would leave the session's lease of `kv` at nothing; `release kv` ends it");
            continue;
        }
        ASSERT_TRUE(r) << c.shrink << ": " << r.error();
        // What stays cached after the release is what the lease held, down to the block.
        const double kept = c.block ? std::floor(c.allocated / *c.block) * *c.block : c.allocated;
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{c.allocated, c.allocated, kept})) << c.shrink;
    }
}

// Two sessions lease a pool of 100 under `preempt leases by (admission) every 1`: the first leases
// 60 at 0.2 and at once grows its lease by 30, which the pool allows above its cap until its next
// tick; the second leases 30 from 0.1 to its end at 10.1. The tick at 1 revokes the first
// session's lease (the earliest admitted lessee). Without `suspend` the lease ends; with it the
// lease keeps its record and 90 units to take back, cannot at the ticks up to 10 (30 + 90 > 100),
// and comes back at the tick at 11. The ticks go on while a live session leases the pool.
TEST(Lease, RevokeAndSuspendUnderEvery) {
    struct Case {
        bool suspend;
        std::optional<std::uint64_t> tick_after_11;
        double used_at_11_5;
    };
    const Case cases[] = {{false, std::nullopt, 0}, {true, 12, 90}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto role = b.attr("role", ir::ValueType::size());
        const auto kv = b.pool("kv", 100);
        std::optional<std::vector<ir::CExpr>> suspend;
        if (c.suspend) suspend = std::vector<ir::CExpr>{ctx(ir::CtxVar::Admission)};
        b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::Leases{{ctx(ir::CtxVar::Admission)}, 1.0, suspend}};
        const auto d = b.delay("d");
        b.session(by_role(b, role,
                          {{leased(kv, 60, b.block({run(d, 0.2)}), kInf), grow(ref(kv), units(kv, 30)), run(d, 20)},
                           {leased(kv, 30, b.block({run(d, 0.1)}), kInf), run(d, 10)}}));
        EXPECT_EQ(invalid(b.p), "");
        Interp in(b.p, std::nullopt);
        in.spawn_with(std::vector<std::pair<ir::Slot, double>>{{role, 0}}, std::nullopt);
        in.spawn_with(std::vector<std::pair<ir::Slot, double>>{{role, 1}}, std::nullopt);
        settle(in);
        const auto& first = in.sessions[0];

        advance(in, 0.5);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[kv].used, 120);
        EXPECT_EQ(in.pools[kv].lease_tick, 1u);
        ASSERT_EQ(first.leases.size(), 1u);
        EXPECT_EQ(first.leases[0].allocated, 90);

        advance(in, 1.5);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[kv].used, 30) << c.suspend;
        EXPECT_EQ(in.pools[kv].preemptions, 1u);
        EXPECT_EQ(in.pools[kv].holders, (std::vector<std::uint64_t>{1})) << c.suspend;
        if (c.suspend) {
            ASSERT_EQ(first.leases.size(), 1u);
            EXPECT_TRUE(first.leases[0].suspended);
            EXPECT_EQ(first.leases[0].allocated, 90);
        } else {
            EXPECT_TRUE(first.leases.empty());
        }

        // The second session ended at 10.1; the tick at 10 saw it live and planned one at 11.
        advance(in, 10.5);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[kv].used, 0);
        EXPECT_EQ(in.pools[kv].lease_tick, 11u);
        EXPECT_EQ(first.leases.size(), c.suspend ? 1u : 0u);

        advance(in, 11.5);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[kv].used, c.used_at_11_5) << c.suspend;
        EXPECT_EQ(in.pools[kv].lease_tick, c.tick_after_11) << c.suspend;
        EXPECT_EQ(in.pools[kv].preemptions, 1u);
        if (c.suspend) {
            EXPECT_FALSE(first.leases[0].suspended);
            EXPECT_EQ(in.pools[kv].holders, (std::vector<std::uint64_t>{0}));
            // The first session ends at 20.2; the tick at 21 finds no lease and plans none.
            advance(in, 21.5);
            ASSERT_FALSE(in.error) << *in.error;
            EXPECT_EQ(in.pools[kv].used, 0);
            EXPECT_EQ(in.pools[kv].lease_tick, std::nullopt);
        }
    }
}

// A suspending revoke gives back the lease's units but keeps what it must take back: its locked
// cached prefix goes back to the cache and out of the count. The session first leaves 40 units
// cached, then holds 50 reusing them (40 locked) and keeps the part as a lease; the revoke leaves
// the lease 10 units to take back, which it does at the next tick.
TEST(Lease, SuspendGivesBackItsLockedPrefix) {
    auto b = bare();
    const auto kv = b.pool("kv", 100);
    b.pool_at(kv).preempt =
        ir::Preempt{ir::Preempt::Leases{{num(0)}, 1.0, std::vector<ir::CExpr>{num(0)}}};
    const auto d = b.delay("d");
    b.session(hold_with({.pools = {take(kv, 40)}, .body = b.block({run(d, 0.1)}), .cache = units(kv, 1000)}));
    b.session(leased(kv, num(50), b.block({run(d, 0.1)}), kInf, units(kv, 1000)));
    b.session(run(d, 10));
    EXPECT_EQ(invalid(b.p), "");
    Interp in(b.p, std::nullopt);
    in.spawn_with({}, std::nullopt);
    settle(in);
    advance(in, 0.5);
    ASSERT_FALSE(in.error) << *in.error;
    const interp::Lease& l = in.sessions[0].leases.at(0);
    ASSERT_EQ(l.locked, 40);
    EXPECT_EQ(in.pools[kv].used, 50);
    EXPECT_EQ(in.pools[kv].cached, 0);

    in.revoke(0, kv);
    EXPECT_TRUE(l.suspended);
    EXPECT_EQ(l.allocated, 10);
    EXPECT_EQ(l.locked, 0);
    EXPECT_TRUE(l.path.empty());
    EXPECT_EQ(in.pools[kv].used, 0);
    EXPECT_EQ(in.pools[kv].cached, 40);
    EXPECT_TRUE(in.pools[kv].holders.empty());
    EXPECT_EQ(in.pools[kv].preemptions, 1u);

    advance(in, 1.5);
    ASSERT_FALSE(in.error) << *in.error;
    EXPECT_FALSE(l.suspended);
    EXPECT_EQ(in.pools[kv].used, 10);
    EXPECT_EQ(in.pools[kv].holders, (std::vector<std::uint64_t>{0}));
}

// Suspended leases come back at a tick in the order of the `suspend` keys (the victim's order: the
// smallest key list first, the later session on equal lists), each when it fits. Two sessions'
// leases of 30 are suspended; a hold admitted meanwhile leaves room for one of them.
TEST(Lease, ResumeInTheOrderOfTheSuspendKeys) {
    struct Case {
        const char* what;
        ir::CExpr key;
        std::uint64_t resumed;  // slot
    };
    const Case cases[] = {
        {"earliest admitted first", ctx(ir::CtxVar::Admission), 0},
        {"latest admitted first", neg(ctx(ir::CtxVar::Admission)), 1},
        {"equal keys: the later first", num(0), 1},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto role = b.attr("role", ir::ValueType::size());
        const auto kv = b.pool("kv", 100);
        b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::Leases{{num(0)}, 1.0, std::vector<ir::CExpr>{c.key}}};
        const auto d = b.delay("d");
        // Roles 0 and 1 lease 30 from 0.1; role 2 holds 40 and role 3 waits for 30 from 0.
        b.session(by_role(b, role,
                          {{leased(kv, 30, b.block({run(d, 0.1)}), kInf), run(d, 10)},
                           {leased(kv, 30, b.block({run(d, 0.1)}), kInf), run(d, 10)},
                           {hold({take(kv, 40)}, b.block({run(d, 10)}))},
                           {hold({take(kv, 30)}, b.block({run(d, 10)}))}}));
        EXPECT_EQ(invalid(b.p), "");
        Interp in(b.p, std::nullopt);
        for (double r : {0.0, 1.0, 2.0, 3.0}) {
            in.spawn_with(std::vector<std::pair<ir::Slot, double>>{{role, r}}, std::nullopt);
        }
        settle(in);
        advance(in, 0.5);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[kv].used, 100);
        in.revoke(0, kv);
        in.revoke(1, kv);
        settle(in);  // the waiting hold of 30 is admitted
        EXPECT_EQ(in.pools[kv].used, 70) << c.what;
        advance(in, 1.5);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[kv].used, 100) << c.what;
        EXPECT_FALSE(in.sessions[c.resumed].leases.at(0).suspended) << c.what;
        EXPECT_TRUE(in.sessions[1 - c.resumed].leases.at(0).suspended) << c.what;
    }
}

// A revocation is logged with the session and the pool.
TEST(Lease, RevokeIsLogged) {
    auto b = bare();
    const auto role = b.attr("role", ir::ValueType::size());
    b.p.arrival = explicit_sessions({{{role, 0}}, {{role, 1}}});
    b.p.horizon = 5;
    const auto kv = b.pool("kv", 100);
    b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::Leases{{ctx(ir::CtxVar::Admission)}, 1.0, std::nullopt}};
    const auto d = b.delay("d");
    b.session(by_role(b, role,
                      {{leased(kv, 60, b.block({run(d, 0.2)}), kInf), grow(ref(kv), units(kv, 30)), run(d, 2)},
                       {leased(kv, 30, b.block({run(d, 0.1)}), kInf), run(d, 2)}}));
    EXPECT_EQ(invalid(b.p), "");
    Interp in(b.p, std::nullopt);
    in.keep_log(1000);
    auto r = std::move(in).run();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->log.has_value());
    const std::string j = r->log->json();
    EXPECT_NE(j.find(R"({"t":1,"ev":"revoke","s":0,"pool":0})"), std::string::npos) << j;
    // One revocation only: the tick at 1 brings the pool back under its cap.
    EXPECT_EQ(j.find(R"("ev":"revoke")"), j.rfind(R"("ev":"revoke")"));
    EXPECT_EQ(r->pools[0].preemptions, 1u);
}

// Growing a lease in a pool under `preempt leases by` without `every` revokes lessees until the
// growth fits. The grower's own lease may be the victim: then the grower goes on without it.
// Sessions: the grower leases 40, another leases 30, a third holds 30 in a hold, which keeps it out
// of the lessees; the grower grows by 20 (120 > 100).
TEST(Lease, GrowthRevokesLessees) {
    struct Case {
        const char* what;
        ir::CExpr key;
        double allocated;  // the grower's after its `grow`
        double used;
    };
    const Case cases[] = {
        {"the grower is the earliest lessee", ctx(ir::CtxVar::Admission), 0, 60},
        {"the latest lessee goes", neg(ctx(ir::CtxVar::Admission)), 60, 90},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto role = b.attr("role", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{role, 0}}, {{role, 1}}, {{role, 2}}});
        const auto kv = b.pool("kv", 100);
        b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::Leases{{c.key}, std::nullopt, std::nullopt}};
        const auto d = b.delay("d");
        const auto o = b.observe("o");
        b.session(by_role(b, role,
                          {{leased(kv, 40, b.block({run(d, 0.1)}), kInf), grow(ref(kv), units(kv, 20)),
                            observe(o, pool_fn(ir::Fun::Allocated, kv)), observe(o, pool_fn(ir::Fun::Used, kv)),
                            run(d, 10)},
                           {leased(kv, 30, b.block({run(d, 0.05)}), kInf), run(d, 10)},
                           {hold({take(kv, 30)}, b.block({run(d, 10)}))}}));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{c.allocated, c.used})) << c.what;
        EXPECT_EQ(r->pools[0].preemptions, 1u) << c.what;
    }
}

// A hold with a `lease` that is preempted under `preempt by` and admitted again still leaves its
// lease behind when its body ends, as it does when nothing preempts it. Session 0 holds 30 with a
// lease of 1000 for a body of 2; session 1 holds 30 and grows by 30 at 1, which a cap of 64 cannot
// take: session 0 is the earliest admitted, loses its hold and is admitted again at 2, when session
// 1 ends. Session 0 observes now * 1000 + allocated(kv) after its hold.
TEST(Lease, APreemptedHoldKeepsItsLease) {
    struct Case {
        double cap;
        bool tail;
        double observed;
        std::uint64_t preemptions;
    };
    const Case cases[] = {
        {1000, false, 2030, 0},  // no preemption: the hold ends at 2
        {64, false, 4030, 1},    // admitted again at 2, ends at 4
        {64, true, 4030, 1},     // at the back of the queue: nobody else waits
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto role = b.attr("role", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{role, 0}}, {{role, 1}}});
        const auto kv = b.pool("kv", c.cap);
        b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::By{{ctx(ir::CtxVar::Admission)}, c.tail}};
        const auto d = b.delay("d");
        const auto o = b.observe("o");
        b.session(by_role(
            b, role,
            {{leased(kv, 30, b.block({run(d, 2)}), 1000),
              observe(o, add(mul(now(), num(1000)), pool_fn(ir::Fun::Allocated, kv)))},
             {hold({take(kv, 30)}, b.block({run(d, 1), grow(ref(kv), units(kv, 30)), run(d, 1)}))}}));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << c.cap << ": " << r.error();
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{c.observed})) << c.cap << " tail " << c.tail;
        EXPECT_EQ(r->pools[0].preemptions, c.preemptions) << c.cap;
    }
}

// The lessees of a pool are its holders, each once in admission order, that hold none of it in a
// hold and have an unsuspended lease on it.
TEST(Lease, LesseesHoldNoneInAHold) {
    auto b = bare();
    const auto role = b.attr("role", ir::ValueType::size());
    const auto kv = b.pool("kv", 100);
    b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::Leases{{num(0)}, 1.0, std::nullopt}};
    const auto d = b.delay("d");
    // Role 0 leases 10 and then holds 10 more in a hold; roles 1 and 2 lease 10 twice each.
    const auto body = [&] { return b.block({run(d, 0.1)}); };
    b.session(by_role(b, role,
                      {{leased(kv, 10, body(), kInf), hold({take(kv, 10)}, b.block({run(d, 10)}))},
                       {leased(kv, 10, body(), kInf), leased(kv, 10, body(), kInf), run(d, 10)},
                       {leased(kv, 10, body(), kInf), run(d, 10)}}));
    EXPECT_EQ(invalid(b.p), "");
    Interp in(b.p, std::nullopt);
    for (double r : {2.0, 0.0, 1.0}) in.spawn_with(std::vector<std::pair<ir::Slot, double>>{{role, r}}, std::nullopt);
    settle(in);
    advance(in, 0.5);
    ASSERT_FALSE(in.error) << *in.error;
    // Slots 0, 1 and 2 have roles 2, 0 and 1; the pool's holders list them by admission.
    EXPECT_EQ(in.pools[kv].holders.size(), 5u);
    EXPECT_EQ(in.lessees(kv), (std::vector<std::uint64_t>{0, 2}));
}

// Two legs and their session wait on each other: the session holds all of a pool and joins, each
// leg waits for part of that pool. The message lists them in slot order: the first leg took the
// slot an earlier session freed.
TEST(WaitingForEachOther, InARun) {
    auto b = bare();
    b.p.arrival = batch(2);
    const auto kv = b.pool("kv", 10);
    const auto leg = [&] { return b.block({hold({take(kv, 5)}, b.block())}); };
    b.session(branch(eq(attr(b.p.slot_serial), num(0)), b.block({end()}), b.block()));
    b.session(hold({take(kv, 10)}, b.block({fork(leg()), fork(leg()), join()})));
    auto r = run_valid(b.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the run ends with sessions that wait for each other: a leg of session 1 waits at `kv`; session 1 waits "
              "at a `join`; a leg of session 1 waits at `kv`. A leg waits for memory that a lease holds until its "
              "session's copy, and the session waits for the leg inside a hold another leg needs: a hold-and-wait "
              "cycle, which a finite `lease` (the prefiller's lease expiry) breaks");
}

}  // namespace
}  // namespace vorn::engine::test
