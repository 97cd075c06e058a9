// Holds and admission: the queue of a pool and its order, head-of-line blocking and queue ticks,
// block rounding, holds that can never fit, the reserve of `reserve held`, and the pool rows of
// the report.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp_pool_support.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;

// Two sessions ask 6 units of a pool of 10 for one second each: the second waits for the first.
TEST(PoolRow, HoldAndDelayByteForByte) {
    auto b = bare();
    b.p.arrival = batch(2);
    b.p.horizon = 4;
    const auto kv = b.pool("kv", 10);
    const auto d = b.delay("d");
    b.session(hold({take(kv, 6)}, b.block({run(d, 1)})));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Used 6 from 0 to 2 of 4 s: 3; one waiter from 0 to 1: 0.25; one holder from 0 to 2: 0.5;
    // waits of 0 and 1: 0.5.
    EXPECT_EQ(pool_rows(*r),
              "\"pools\":[{\"name\":\"kv\",\"index\":null,\"mean_used\":3,\"mean_cached\":0,\"mean_queue\":0.25,"
              "\"mean_holders\":0.5,\"mean_wait\":0.5,\"admissions\":2,\"evicted_entries\":0,\"evicted_units\":0,"
              "\"preemptions\":0,\"spills\":0,\"rejected\":0,\"stuck\":0,\"over_cap\":null,\"growing_at_end\":0,"
              "\"growing_stalled\":false}]}");
}

// A hold's units are rounded up to whole blocks, and they leave the pool when its body ends.
TEST(Holds, BlockRoundingAndRelease) {
    struct Case {
        std::optional<double> block;
        double units;
        double held;
    };
    const Case cases[] = {{16, 17, 32}, {16, 32, 32}, {16, 1, 16}, {std::nullopt, 17, 17}};
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 100, c.block);
        const auto o = b.observe("o");
        b.session(hold({take(kv, c.units)}, b.block({observe(o, pool_fn(ir::Fun::Used, kv)),
                                                     observe(o, pool_fn(ir::Fun::Allocated, kv))})));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{c.held, c.held, 0})) << c.units;
    }
}

// Three sessions ask 8, 5 and 2 units of a pool of 10 and hold them for 3 s. At a settle pass the
// second blocks the third behind it; a pool with queue ticks skips a waiter that does not fit.
TEST(Admission, HeadOfLineBlockingAndQueueTicks) {
    struct Case {
        std::optional<double> every;
        std::vector<double> admitted;  // by serial
    };
    const Case cases[] = {
        {std::nullopt, {0, 3, 3}},
        // Ticks at 1, 2, 3, ...: the first tick admits 0 and 2; 1 fits after both leave at 4.
        {1.0, {1, 4, 1}},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto need = b.attr("need", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{need, 8}}, {{need, 5}}, {{need, 2}}});
        const auto kv = b.pool("kv", 10);
        b.pool_at(kv).queue_every = c.every;
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        b.session(hold({take(ref(kv), units(kv, attr(need)))}, b.block({observe(at, now()), run(d, 3)})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        std::vector<double> by_serial(3, -1);
        const auto& o = r->observes[at];
        ASSERT_EQ(o.samples.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) by_serial[o.sessions[i]] = o.samples[i];
        EXPECT_EQ(by_serial, c.admitted) << (c.every ? "ticks" : "settle passes");
    }
}

// The first queue tick after a hold is queued is the next multiple of `queue_every` strictly
// after the clock.
TEST(Admission, FirstQueueTick) {
    struct Case {
        double queued;
        double admitted;
    };
    const Case cases[] = {{1.2, 1.5}, {1.5, 2.0}, {0, 0.5}, {0.25, 0.5}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto delay_for = b.attr("delay_for", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{delay_for, c.queued}}});
        const auto kv = b.pool("kv", 10);
        b.pool_at(kv).queue_every = 0.5;
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        b.session(run(ref(d), work(d, attr(delay_for))));
        b.session(hold({take(kv, 1)}, b.block({observe(at, now())})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->observes[at].samples, std::vector<double>{c.admitted}) << c.queued;
    }
}

// A pool with queue keys admits the smallest key list first, in queue order on equal keys. The
// keys are read once per waiter when they only read attributes, and anew at each choice when
// they read `waited`; both give one order.
TEST(Admission, QueueKeys) {
    struct Case {
        const char* what;
        std::vector<ir::CExpr> (*keys)(ir::Slot prio, ir::Slot serial);
        std::vector<double> admitted;  // by serial
    };
    const Case cases[] = {
        {"attribute", [](ir::Slot prio, ir::Slot) { return std::vector<ir::CExpr>{attr(prio)}; }, {0, 3, 1, 2}},
        {"attribute and waited",
         [](ir::Slot prio, ir::Slot) {
             return std::vector<ir::CExpr>{add(attr(prio), mul(num(0), ctx(ir::CtxVar::Waited)))};
         },
         {0, 3, 1, 2}},
        {"two keys",
         [](ir::Slot prio, ir::Slot serial) {
             return std::vector<ir::CExpr>{attr(prio), neg(attr(serial))};
         },
         {0, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto prio = b.attr("prio", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{prio, 0}}, {{prio, 3}}, {{prio, 1}}, {{prio, 1}}});
        const auto kv = b.pool("kv", 10);
        b.pool_at(kv).queue = c.keys(prio, b.p.slot_serial);
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        b.session(hold({take(kv, 10)}, b.block({observe(at, now()), run(d, 1)})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        std::vector<double> by_serial(4, -1);
        const auto& o = r->observes[at];
        ASSERT_EQ(o.samples.size(), 4u) << c.what;
        for (std::size_t i = 0; i < 4; ++i) by_serial[o.sessions[i]] = o.samples[i];
        EXPECT_EQ(by_serial, c.admitted) << c.what;
    }
}

// Many sessions with random priorities and sizes: the order that keys worked out once per waiter
// give is the order that keys read anew at each choice give.
TEST(Admission, FixedKeysMatchKeysReadAtEachChoice) {
    const auto build = [](bool reads_waited) {
        auto b = bare();
        const auto prio = b.attr("prio", ir::ValueType::size());
        const auto need = b.attr("need", ir::ValueType::size());
        b.p.arrival = poisson(4);
        b.p.horizon = 60;
        b.p.seed = 7;
        b.add(b.p.init, set(prio, draw(ir::DistKind::Uniform, {num(0), num(3)})));
        b.add(b.p.init, set(need, draw(ir::DistKind::Uniform, {num(1), num(6)})));
        const auto kv = b.pool("kv", 12);
        ir::CExpr key = ir::CExpr::call(ir::Fun::Floor, {arg_expr(attr(prio))});
        if (reads_waited) key = add(std::move(key), mul(num(0), ctx(ir::CtxVar::Waited)));
        b.pool_at(kv).queue = std::vector<ir::CExpr>{std::move(key)};
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        b.session(hold({take(ref(kv), units(kv, attr(need)))},
                       b.block({observe(at, attr(b.p.slot_serial)), run(ref(d), work(d, expo(0.5)))})));
        return b;
    };
    auto fixed = run_valid(build(false).p);
    auto read = run_valid(build(true).p);
    ASSERT_TRUE(fixed) << fixed.error();
    ASSERT_TRUE(read) << read.error();
    EXPECT_GT(fixed->observes[0].samples.size(), 100u);
    EXPECT_GT(fixed->pools[0].mean_queue, 0.5);  // the order matters: holds wait
    EXPECT_EQ(fixed->observes[0].samples, read->observes[0].samples);
    EXPECT_EQ(fixed->json(), read->json());
}

// A hold whose static need is more than its pool's cap is refused when it asks, and its session
// ends; one whose need reads the clock waits instead, and the report names its queue's head.
TEST(Holds, RefusedWhenItCanNeverFit) {
    struct Case {
        double need;
        bool refused;
    };
    const Case cases[] = {{32, false}, {33, true}, {0, false}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto need = b.attr("need", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{need, c.need}}});
        const auto kv = b.pool("kv", 32, 16);
        const auto after = b.observe("after");
        b.session(hold({take(ref(kv), units(kv, attr(need)))}, b.block()));
        b.session(observe(after, num(1)));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->pools[kv].rejected, c.refused ? 1u : 0u) << c.need;
        EXPECT_EQ(r->pools[kv].admissions, c.refused ? 0u : 1u) << c.need;
        EXPECT_EQ(r->observes[after].count, c.refused ? 0u : 1u) << c.need;
        EXPECT_EQ(r->ended, 1u) << c.need;
    }
}

// A leg whose hold is refused ends, and so does its session; the session's other legs run on.
TEST(Holds, RefusedLegEndsItsSession) {
    auto b = bare();
    b.p.arrival = batch(1);
    // The second leg asks 40 units through an attribute, so validation leaves the check to the run.
    const auto big = b.attr("big", ir::ValueType::size());
    b.add(b.p.init, set(big, num(40)));
    const auto kv = b.pool("kv", 32, 16);
    const auto d = b.delay("d");
    const auto o = b.observe("o");
    // Leg 0 runs for 2 s and records; leg 1 is refused at once.
    b.session(fork(b.block({run(d, 2), observe(o, now())})));
    b.session(fork(b.block({hold({take(ref(kv), units(kv, attr(big)))}, b.block()), observe(o, num(-1))})));
    b.session(join());
    b.session(observe(o, num(-2)));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pools[kv].rejected, 1u);
    EXPECT_EQ(r->observes[o].samples, std::vector<double>{2});  // only the orphaned leg records
    EXPECT_EQ(r->ended, 1u);
}

// The over-cap entry of a pool row: the head of a queue whose need reads the clock, asking more
// than the cap once rounded to blocks.
TEST(PoolRow, OverCap) {
    struct Case {
        double need;
        const char* over_cap;
    };
    const Case cases[] = {
        {90, "\"over_cap\":null"},  // 96 in blocks: no more than the cap
        {97, "\"over_cap\":{\"queue\":\"kv\",\"need\":97}"},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        b.p.horizon = 5;
        const auto kv = b.pool("kv", 100, 16);
        const auto o = b.observe("o");
        // The units read the pool's state, so the hold is not refused when it asks.
        const ir::CExpr units_now = add(num(c.need), mul(num(0), pool_fn(ir::Fun::Used, kv)));
        b.session(hold({take(ref(kv), units(kv, units_now))}, b.block({observe(o, now())})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        const std::string rows = pool_rows(*r);
        EXPECT_NE(rows.find(c.over_cap), std::string::npos) << rows;
        EXPECT_EQ(r->pools[kv].rejected, 0u);
        EXPECT_EQ(r->observes[o].count, c.need <= 96 ? 1u : 0u);
    }
}

// Under `reserve held`, a part's reserve beyond its allocation keeps other admissions out.
TEST(Admission, ReserveHeld) {
    struct Case {
        bool reserve_held;
        double need;
        double admitted;
    };
    const Case cases[] = {
        {true, 60, 10},   // 40 held + 60 kept in reserve + 60 > 150: waits for the release at 10
        {true, 50, 1},    // 40 + 60 + 50 = 150 fits
        {false, 60, 1},   // without `reserve held` the reserve keeps nothing back
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto need = b.attr("need", ir::ValueType::size());
        const auto late = b.attr("late", ir::ValueType::size());
        const auto keep = b.attr("keep", ir::ValueType::size());
        // The first session holds 40 with a reserve of 100; the second comes at 1, without one.
        b.p.arrival = explicit_sessions(
            {{{need, 40}, {late, 0}, {keep, 100}}, {{need, c.need}, {late, 1}, {keep, 0}}});
        const auto kv = b.pool("kv", 150);
        b.pool_at(kv).reserve_held = c.reserve_held;
        const auto d = b.delay("d");
        const auto at = b.observe("at");
        b.session(run(ref(d), work(d, attr(late))));
        b.session(hold({take(ref(kv), units(kv, attr(need)), units(kv, attr(keep)))},
                       b.block({observe(at, now()), run(ref(d), work(d, num(10)))})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->observes[at].samples.size(), 2u);
        EXPECT_EQ(r->observes[at].samples[1], c.admitted) << c.need;
    }
}

// The reserve an admission sees is the sum over every session's parts on the pool, one excluded
// part left out. The running total of whole-number reserves, and the sum over the sessions listed
// as reserving, give what a scan of every session gives.
TEST(Admission, ReserveSumMatchesAScanOfEverySession) {
    for (bool whole : {true, false}) {
        auto b = bare();
        const auto need = b.attr("need", ir::ValueType::size());
        const auto keep = b.attr("keep", ir::ValueType::size());
        b.p.arrival = poisson(8);
        b.p.horizon = 30;
        b.p.seed = 3;
        const auto drawn = [&](double hi) {
            ir::CExpr u = draw(ir::DistKind::Uniform, {num(0), num(hi)});
            return whole ? ir::CExpr::call(ir::Fun::Floor, {arg_expr(std::move(u))}) : u;
        };
        b.add(b.p.init, set(need, add(num(1), drawn(9))));
        b.add(b.p.init, set(keep, drawn(20)));
        const auto kv = b.pool("kv", 80);
        b.pool_at(kv).reserve_held = true;
        const auto d = b.delay("d");
        b.session(hold({take(ref(kv), units(kv, attr(need)), units(kv, attr(keep)))},
                       b.block({run(ref(d), work(d, expo(1)))})));
        EXPECT_EQ(invalid(b.p), "");
        Interp in(b.p, std::nullopt);
        in.push_event(interp::kArrival, 0, 0, 0, 0.0);
        std::size_t checked = 0;
        std::size_t waited = 0;
        std::size_t summed = 0;  // checks where the reserve was summed over the sessions
        for (double t = 0.5; t <= 30; t += 0.5) {
            advance(in, t);
            ASSERT_FALSE(in.error) << *in.error;
            if (whole) {
                EXPECT_EQ(in.pools[kv].reserve_odd, 0u);
            }
            summed += in.pools[kv].reserve_odd > 0 ? 1 : 0;
            double reserved = 0;
            for (const auto& s : in.sessions) {
                if (s.status.tag == interp::Status::Tag::Ended) continue;
                for (const auto& h : s.holds)
                    for (const auto& part : h.parts)
                        if (part.pool == kv) reserved += std::max(0.0, part.reserve - part.allocated);
            }
            const double used = in.pools[kv].used;
            const double cap = in.pools[kv].cap;
            const double room = cap - used - reserved;
            for (double a : {room - 1e-6, room, room + 2e-9, room + 1}) {
                EXPECT_EQ(in.fits_for(kv, a), a + reserved + used <= cap + 1e-9) << whole << " " << t;
            }
            // Leaving out one part: the first part of the first holder.
            if (!in.pools[kv].holders.empty()) {
                const std::uint64_t slot = in.pools[kv].holders.front();
                const auto& part = in.sessions[slot].holds.front().parts.front();
                const double slack = std::max(0.0, part.reserve - part.allocated);
                double without = 0;
                for (const auto& s : in.sessions) {
                    if (s.status.tag == interp::Status::Tag::Ended) continue;
                    for (const auto& h : s.holds)
                        for (const auto& other : h.parts)
                            if (other.pool == kv && &other != &part)
                                without += std::max(0.0, other.reserve - other.allocated);
                }
                for (double a : {room + slack - 1e-6, room + slack + 1e-6}) {
                    EXPECT_EQ(in.fits_for(kv, interp::PartRef{slot, 0, 0}, a), a + without + used <= cap + 1e-9)
                        << whole << " " << t;
                }
                ++checked;
            }
            waited += in.pools[kv].waiting.size();
            EXPECT_EQ(in.pools[kv].distinct, interp::sessions_in(in.pools[kv].holders));
        }
        EXPECT_GT(checked, 20u);
        EXPECT_GT(waited, 20u);  // the reserve kept holds waiting
        if (!whole) {
            EXPECT_GT(summed, 20u);
        }
    }
}

// The wait a pool records, and what it does not record during the warm-up.
TEST(PoolRow, MeanWaitOnlyWhileMeasuring) {
    struct Case {
        double warmup;
        bool measured;
    };
    const Case cases[] = {{0, true}, {5, false}};
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(2);
        b.p.warmup = c.warmup;
        b.p.horizon = 10;
        const auto kv = b.pool("kv", 1);
        const auto d = b.delay("d");
        b.session(hold({take(kv, 1)}, b.block({run(d, 2)})));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        if (c.measured) {
            EXPECT_EQ(r->pools[kv].mean_wait, 1);  // waits of 0 and 2
        } else {
            EXPECT_TRUE(std::isnan(r->pools[kv].mean_wait));
        }
        EXPECT_EQ(r->pools[kv].admissions, 2u);
    }
}

// Two names of one pool member in a hold are refused at run time.
TEST(Holds, OneMemberTwice) {
    auto b = bare();
    const auto i = b.attr("i", ir::ValueType::size());
    b.p.arrival = batch(1);
    const auto kv = b.pools("kv", 2, 10);
    b.session(hold({take(at(kv, 2, num(0)), units(kv, 1, 2)), take(at(kv, 2, attr(i)), units(kv, 1, 2))},
                   b.block()));
    auto r = run_valid(b.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`kv[0]` and `kv[i]` name the same member, `kv[0]`: a hold takes each pool once");
}

}  // namespace
}  // namespace vorn::engine::test
