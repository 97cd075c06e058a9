// Growth and shrinking of held parts: block rounding of a growth, the growers' queue served first
// come first served, the end-of-run growth figures, the floor and rounding of `shrink`, and the
// errors of a growth or shrink of a pool the session does not hold.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp_pool_support.hpp"

namespace vorn::engine::test {
namespace {

// A hold's allocation before and after a `grow`: the target is rounded up to whole blocks, and
// a growth that rounds to the current allocation changes nothing.
TEST(Grow, RoundsTheTargetUpToTheBlock) {
    struct Case {
        std::optional<double> block;
        double held;
        double grow;
        double before;
        double after;
    };
    const Case cases[] = {
        {16, 30, 5, 32, 48},
        {16, 30, 2, 32, 48},  // 32 + 2 rounds up to 48
        {16, 30, 0, 32, 32},
        {16, 32, 16, 32, 48},
        {std::nullopt, 30, 5, 30, 35},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 100, c.block);
        const auto o = b.observe("o");
        b.session(hold({take(kv, c.held)},
                       b.block({observe(o, pool_fn(ir::Fun::Allocated, kv)), grow(ref(kv), units(kv, c.grow)),
                                observe(o, pool_fn(ir::Fun::Allocated, kv)), observe(o, pool_fn(ir::Fun::Used, kv))})));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        // The grown units leave the pool with the hold.
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{c.before, c.after, c.after, 0}))
            << c.held << " + " << c.grow;
    }
}

// Three sessions hold 60, 10 and 10 units of a pool of 100. The second and third ask to grow at
// time 0 and wait; at 1 the first shrinks by 20 and at 2 it ends. A grower that fits at 1 is
// granted then, but one that would fit waits behind an earlier one that does not.
TEST(Grow, GrowersAreServedInArrivalOrder) {
    struct Case {
        double first_grow;           // the second session's growth
        std::vector<double> granted;  // by serial: when each one's `grow` returned
    };
    const Case cases[] = {
        {45, {1, 2, 2}},  // 60 + 45 > 100 at 1: the third (60 + 25 fits) waits behind it
        {35, {1, 1, 2}},  // 60 + 35 fits at 1; then 95 + 25 does not
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto h = b.attr("h", ir::ValueType::size());
        const auto pre = b.attr("pre", ir::ValueType::size());
        const auto g = b.attr("g", ir::ValueType::size());
        const auto sh = b.attr("sh", ir::ValueType::size());
        const auto post = b.attr("post", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{h, 60}, {pre, 1}, {g, 0}, {sh, 20}, {post, 1}},
                                         {{h, 10}, {pre, 0}, {g, c.first_grow}, {sh, 0}, {post, 5}},
                                         {{h, 10}, {pre, 0}, {g, 25}, {sh, 0}, {post, 5}}});
        const auto kv = b.pool("kv", 100);
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        b.session(hold({take(ref(kv), units(kv, attr(h)))},
                       b.block({run(ref(d), work(d, attr(pre))), grow(ref(kv), units(kv, attr(g))),
                                observe(at, now()), shrink(ref(kv), units(kv, attr(sh))),
                                run(ref(d), work(d, attr(post)))})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        const auto& o = r->observes[at];
        ASSERT_EQ(o.samples.size(), 3u);
        std::vector<double> by_serial(3, -1);
        for (std::size_t i = 0; i < 3; ++i) by_serial[o.sessions[i]] = o.samples[i];
        EXPECT_EQ(by_serial, c.granted) << c.first_grow;
    }
}

// A growth that can never fit waits to the end of the run; the pool row counts it, and the pool
// is stalled when every session with units in it is growing on it.
TEST(Grow, NeverGrantedGrowthAtTheEnd) {
    struct Case {
        bool other_holder;
        std::uint64_t at_end;
        bool stalled;
    };
    const Case cases[] = {{false, 1, true}, {true, 1, false}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto role = b.attr("role", ir::ValueType::size());
        std::vector<ir::AttrValues> sessions = {{{role, 0}}};
        if (c.other_holder) sessions.push_back({{role, 1}});
        b.p.arrival = explicit_sessions(sessions);
        b.p.horizon = 10;
        const auto kv = b.pool("kv", 100);
        const auto d = b.delay("d");
        // Role 0 grows beyond the cap; role 1 holds 10 units for longer than the run.
        b.session(hold({take(ref(kv), units(kv, 10))},
                       b.block({run(ref(d), work(d, mul(attr(role), num(100)))),
                                grow(ref(kv), units(kv, mul(sub(num(1), attr(role)), num(200))))})));
        auto r = run_raw(b.p);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->pools.size(), 1u);
        EXPECT_EQ(r->pools[0].growing_at_end, c.at_end);
        EXPECT_EQ(r->pools[0].growing_stalled, c.stalled);
    }
}

// `shrink` of a held part: never below the part's computed units, and rounded up to the block.
TEST(Shrink, FloorAndBlockRounding) {
    struct Case {
        std::optional<double> block;
        double held;
        double loaded;
        double shrink;
        double after;
    };
    const Case cases[] = {
        {16, 48, 0, 10, 48},   // 38 rounds back up to 48
        {16, 48, 0, 20, 32},   // 28 rounds up to 32
        {16, 48, 20, 40, 32},  // the floor of 20 rounds up to 32
        {std::nullopt, 40, 0, 10, 30},
        {std::nullopt, 40, 30, 25, 30},
        {std::nullopt, 40, 0, 100, 0},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 100, c.block);
        const auto o = b.observe("o");
        b.session(hold({take(kv, c.held)},
                       b.block({load(ref(kv), units(kv, c.loaded)), shrink(ref(kv), units(kv, c.shrink)),
                                observe(o, pool_fn(ir::Fun::Allocated, kv)), observe(o, pool_fn(ir::Fun::Used, kv))})));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{c.after, c.after, 0}))
            << c.held << " - " << c.shrink << " (computed " << c.loaded << ")";
    }
}

// A shrink grants a waiting growth that fits in the freed units.
TEST(Shrink, FreedUnitsGrantAWaitingGrowth) {
    auto b = bare();
    const auto role = b.attr("role", ir::ValueType::size());
    b.p.arrival = explicit_sessions({{{role, 0}}, {{role, 1}}});
    const auto kv = b.pool("kv", 100);
    const auto d = b.delay("d");
    const auto at = b.observe("at");
    // Role 0 holds 70, waits 2 and shrinks by 30; role 1 holds 20 and grows by 30 at once.
    b.session(hold({take(ref(kv), units(kv, sub(num(70), mul(attr(role), num(50)))))},
                   b.block({run(ref(d), work(d, mul(sub(num(1), attr(role)), num(2)))),
                            shrink(ref(kv), units(kv, mul(sub(num(1), attr(role)), num(30)))),
                            grow(ref(kv), units(kv, mul(attr(role), num(30)))), observe(at, now()),
                            observe(at, pool_fn(ir::Fun::Used, kv))})));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // The shrink at 2 grants role 1 at once: role 0 observes 40 + 50 used, then its hold ends
    // and role 1, resumed at the same instant, sees its own 50.
    EXPECT_EQ(r->observes[at].samples, (std::vector<double>{2, 90, 2, 50}));
}

// A growth or shrink of a pool the session neither holds nor leases ends the run.
TEST(Grow, OfAPoolNotHeld) {
    const char* verbs[] = {"grow", "shrink"};
    for (const std::string verb : verbs) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 10);
        b.session(verb == "grow" ? grow(ref(kv), units(kv, 1)) : shrink(ref(kv), units(kv, 1)));
        auto r = run_raw(b.p);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error(), "`" + verb +
                                 " kv`: the session holds no `kv` and leases none; a lease ends at its `release`, its "
                                 "expiry, or under `preempt leases by` (`allocated(kv)` is 0 then)");
    }
}

}  // namespace
}  // namespace vorn::engine::test

namespace vorn::engine::test {
namespace {

// Three sessions hold 30 units each of a pool of 100 under `preempt by`; the third grows by 20
// at 1.5 and ends at once, the others end at 5. The victim is the candidate with the smallest
// key list, the later one on equal lists; a preempted hold is queued again and runs from its
// start. The grower preempting itself again and again without progress counts once as stuck.
TEST(Preempt, VictimByKeysAndStuckCount) {
    struct Case {
        const char* what;
        ir::Preempt policy;
        std::vector<std::vector<double>> starts;  // by serial: when each hold body began
        std::uint64_t preemptions;
        std::uint64_t stuck;
    };
    const auto by = [](ir::CExpr key) { return ir::Preempt{ir::Preempt::By{{std::move(key)}, false}}; };
    const Case cases[] = {
        // The earliest admitted goes; the grower ends at 1.5 and the victim is admitted again.
        {"admission", by(ctx(ir::CtxVar::Admission)), {{0, 1.5}, {0}, {0}}, 1, 0},
        // The latest admitted is the grower itself, until the others leave at 5.
        {"lifo", ir::Preempt::lifo(), {{0}, {0}, {0, 1.5, 3, 4.5}}, 3, 1},
        {"equal keys", by(num(7)), {{0}, {0}, {0, 1.5, 3, 4.5}}, 3, 1},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto pre = b.attr("pre", ir::ValueType::size());
        const auto g = b.attr("g", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{pre, 5}, {g, 0}}, {{pre, 5}, {g, 0}}, {{pre, 1.5}, {g, 20}}});
        const auto kv = b.pool("kv", 100);
        b.pool_at(kv).preempt = c.policy;
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        b.session(hold({take(kv, 30)}, b.block({observe(at, now()), run(ref(d), work(d, attr(pre))),
                                                 grow(ref(kv), units(kv, attr(g)))})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        std::vector<std::vector<double>> starts(3);
        const auto& o = r->observes[at];
        for (std::size_t i = 0; i < o.samples.size(); ++i) starts[o.sessions[i]].push_back(o.samples[i]);
        EXPECT_EQ(starts, c.starts) << c.what;
        ASSERT_EQ(r->pools.size(), 1u);
        EXPECT_EQ(r->pools[0].preemptions, c.preemptions) << c.what;
        EXPECT_EQ(r->pools[0].stuck, c.stuck) << c.what;
    }
}

// A preempted hold goes back to the front of its pool's queue, or to the back under `tail`, and
// its `computed` attribute holds the units it had computed. The first session holds 50 and
// computes 20; the second holds 40 and grows by 30 at 1, preempting the first; the third waits
// for 60 from the start. When the second ends at 1, the queue's head is admitted.
TEST(Preempt, RequeuedAtTheFrontOrUnderTailAtTheBack) {
    struct Case {
        bool tail;
        std::vector<std::vector<double>> starts;  // by serial
    };
    const Case cases[] = {
        {false, {{0, 1}, {0}, {6}}},
        {true, {{0, 6}, {0}, {1}}},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto h = b.attr("h", ir::ValueType::size());
        const auto l = b.attr("l", ir::ValueType::size());
        const auto pre = b.attr("pre", ir::ValueType::size());
        const auto g = b.attr("g", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{h, 50}, {l, 20}, {pre, 5}, {g, 0}},
                                         {{h, 40}, {l, 0}, {pre, 1}, {g, 30}},
                                         {{h, 60}, {l, 0}, {pre, 5}, {g, 0}}});
        const auto kv = b.pool("kv", 100);
        b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::By{{ctx(ir::CtxVar::Admission)}, c.tail}};
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        const auto computed = b.observe("computed");
        b.session(hold({take(ref(kv), units(kv, attr(h)))},
                       b.block({observe(at, now()), observe(computed, attr(b.p.slot_computed)),
                                load(ref(kv), units(kv, attr(l))), run(ref(d), work(d, attr(pre))),
                                grow(ref(kv), units(kv, attr(g)))})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        std::vector<std::vector<double>> starts(3);
        std::vector<double> first_computed;
        const auto& o = r->observes[at];
        for (std::size_t i = 0; i < o.samples.size(); ++i) {
            starts[o.sessions[i]].push_back(o.samples[i]);
            if (o.sessions[i] == 0) first_computed.push_back(r->observes[computed].samples[i]);
        }
        EXPECT_EQ(starts, c.starts) << c.tail;
        // The computed units of the preempted hold, seen when it runs again.
        EXPECT_EQ(first_computed, (std::vector<double>{0, 20})) << c.tail;
        EXPECT_EQ(r->pools[0].preemptions, 1u);
    }
}

// A hold with a `lease` on its pool keeps its part when it ends: the pool's used units stay until
// the lease expires (the hold's end plus the duration) or the session releases the pool.
TEST(Lease, ExpiryReleaseAndSessionEnd) {
    struct Case {
        const char* what;
        double duration;
        bool release;
        std::vector<double> used;  // at 5, 14.5 and 15.5
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"expires at 15", 10, false, {30, 30, 0}},
        {"endless", inf, false, {30, 30, 30}},
        {"released", 10, true, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 100);
        const auto d = b.delay("d");
        const auto o = b.observe("used");
        ir::CStmt::Hold h;
        h.pools = {take(kv, 30)};
        h.body = b.block({run(d, 5)});
        h.lease = ir::CStmt::Lease{ref(kv), num(c.duration)};
        std::vector<ir::CStmt> after;
        if (c.release) after.push_back(ir::CStmt{ir::CStmt::Release{ref(kv)}});
        b.session(hold(std::move(h)));
        for (auto& st : after) b.session(std::move(st));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        b.session(run(d, 9.5));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        b.session(run(d, 1));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->observes[o].samples, c.used) << c.what;
    }
}

}  // namespace
}  // namespace vorn::engine::test
