// Statement execution: control flow, `choose`, forks and joins, turns with their values and
// streams, client latencies, amounts and member indices, and the statements this simulator
// refuses for now.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dist.hpp"
#include "engine/streams.hpp"
#include "interp_support.hpp"

namespace vorn::engine::test {
namespace {

using ir::CExpr;
using ir::Side;

// A program with one session that runs `stmts` and then observes attribute `x` into `x`.
struct OneSession {
    // Each test case builds a fresh OneSession, so the attribute, observation index and program
    // never carry over between cases.
    ProgramBuilder b = bare();
    ir::Slot x = b.attr("x");
    ir::ObsIdx seen = b.observe("x");
    // A batch of one means exactly one session runs, so each observation below holds a single
    // sample unless the test adds more.
    OneSession() { b.p.arrival = batch(1); }
    // `finish` appends the observation after whatever the test has already added with `b.session`,
    // so it must be called last for the sample to show `x`'s final value.
    void finish() { b.session(observe(seen, attr(x))); }
};

TEST(Exec, IfGuards) {
    struct Case {
        CExpr guard;
        double x;                // the value `x` ends with, when the guard is fine
        const char* message;     // otherwise
    };
    // A guard of exactly 1 takes the then-block (x = 1) and exactly 0 takes the else-block (x =
    // 2); any other value, including the NaN of 0 / 0, stops the run with a message quoting the
    // guard's source and value.
    const Case cases[] = {
        {num(1), 1, nullptr},
        {num(0), 2, nullptr},
        {num(0.5), 0, "`if (0.5)`: the guard is 0.5, not 0 or 1; a draw is written `if (~bernoulli(p))`"},
        {num(2), 0, "`if (2)`: the guard is 2, not 0 or 1; a draw is written `if (~bernoulli(p))`"},
        {div(num(0), num(0)), 0, "`if (0 / 0)`: the guard is NaN, not 0 or 1; a draw is written `if (~bernoulli(p))`"},
    };
    for (const auto& c : cases) {
        OneSession s;
        const auto then_b = s.b.block({set(s.x, num(1))});
        const auto else_b = s.b.block({set(s.x, num(2))});
        s.b.session(branch(c.guard, then_b, else_b));
        s.finish();
        auto r = run_raw(s.b.p);
        // A non-null message means the run must fail with exactly that text; otherwise the single
        // sample is the `x` the chosen block set.
        if (c.message) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.message);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->observes[0].samples, std::vector<double>{c.x});
        }
    }
}

TEST(Exec, WhileCountsAndRefusesOtherGuards) {
    OneSession s;
    const auto srv = s.b.fifo("srv");
    // Each pass spends 1 s on `srv` before incrementing `x`, so the clock counts passes.
    const auto body = s.b.block({run(srv, 1), set(s.x, add(attr(s.x), num(1)))});
    // With `x` starting at 0, the body runs five times (x = 0 to 4), and the loop exits at t = 5
    // with x = 5.
    s.b.session(while_(lt(attr(s.x), num(5)), body));
    s.finish();
    // This second observation goes into the same index after `finish`, so the samples are `x` then
    // the clock: {5, 5}.
    s.b.session(observe(s.seen, now()));
    auto r = run_valid(s.b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[0].samples, (std::vector<double>{5, 5}));

    OneSession bad;
    const auto b2 = bad.b.block({set(bad.x, num(2))});
    // The first check sees x = 0, so the guard is 1 and the body runs, setting x = 2; the next
    // check gives 3, which the run refuses with the message below.
    bad.b.session(while_(add(attr(bad.x), num(1)), b2));
    auto e = run_raw(bad.b.p);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "`while (x + 1)`: the guard is 3, not 0 or 1");
}

TEST(Exec, LoopRunsItsBodyAgain) {
    OneSession s;
    const auto srv = s.b.fifo("srv");
    // Each pass takes 2 s, so passes end at 2, 4, 6, 8 and 10; the sixth would end at 12, past the
    // 10.5 horizon, leaving five samples.
    s.b.p.horizon = 10.5;
    const auto body = s.b.block({run(srv, 2), set(s.x, add(attr(s.x), num(1))), observe(s.seen, attr(s.x))});
    s.b.session(loop(body));
    auto r = run_valid(s.b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[0].samples, (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST(Exec, Choose) {
    struct Case {
        const char* what;
        CExpr count;
        // Keys are built from the target slot because `choose` evaluates them with each candidate
        // index in that slot; the smallest key wins.
        std::vector<CExpr> (*keys)(ir::Slot i);
        double chosen;
    };
    // Traces: with count 3 the keys are 1, 0, 0, and the first of the two smallest gives 1; keys
    // 5, NaN, NaN keep index 0; with count 4 the first keys tie at 0 for 2 and 3, and the second
    // keys -2 and -3 pick 3; keys 0 and -0 compare equal, so index 0 stays.
    const Case cases[] = {
        {"no index", num(0), [](ir::Slot i) { return std::vector<CExpr>{div(num(1), attr(i))}; }, 0},
        {"first of the smallest", num(3),
         [](ir::Slot i) { return std::vector<CExpr>{cond(eq(attr(i), num(0)), num(1), num(0))}; }, 1},
        {"a NaN never replaces the best", num(3),
         [](ir::Slot i) {
             return std::vector<CExpr>{cond(eq(attr(i), num(0)), num(5), div(num(0), num(0)))};
         },
         0},
        {"the second key breaks ties", num(4),
         [](ir::Slot i) {
             return std::vector<CExpr>{cond(lt(attr(i), num(2)), num(1), num(0)), neg(attr(i))};
         },
         3},
        {"-0 equals +0", num(2),
         [](ir::Slot i) { return std::vector<CExpr>{cond(eq(attr(i), num(0)), num(0), num(-0.0))}; }, 0},
    };
    for (const auto& c : cases) {
        OneSession s;
        // With count 0 no index is tried, and the observed `x` is 0.
        s.b.session(choose(s.x, c.count, c.keys(s.x)));
        s.finish();
        auto r = run_raw(s.b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->observes[0].samples, std::vector<double>{c.chosen}) << c.what;
    }
}

TEST(Exec, ChooseCountErrors) {
    struct Case {
        CExpr count;
        std::string message;
    };
    // The count must be a finite whole number from 0 up to 1000000. The message prints 1e300 in
    // full digits rather than in exponent form.
    const Case cases[] = {
        {num(2.5), "`choose … in (2.5)`: the count is 2.5, not a whole number"},
        {num(-1), "`choose … in (-1)`: the count is -1, not a whole number"},
        {div(num(1), num(0)), "`choose … in (1 / 0)`: the count is inf, not a whole number"},
        {num(1000001), "`choose … in (1000001)`: the count is 1000001, more than the 1000000 indices a `choose` tries"},
        {num(1e300), "`choose … in (1e300)`: the count is 1" + std::string(300, '0') +
                         ", more than the 1000000 indices a `choose` tries"},
    };
    for (const auto& c : cases) {
        OneSession s;
        // No `finish` is needed here, since each case fails before any observation.
        s.b.session(choose(s.x, c.count, {attr(s.x)}));
        auto r = run_raw(s.b.p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(Exec, ChooseOfAMillionIndices) {
    OneSession s;
    // The key -i is smallest at the last index, so the result 999999 shows that a count of exactly
    // 1000000 is accepted.
    s.b.session(choose(s.x, num(1000000), {neg(attr(s.x))}));
    s.finish();
    auto r = run_raw(s.b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[0].samples, std::vector<double>{999999});
}

// Each leg starts with its parent's attributes at the fork and its own stream; the parent wakes
// when its last leg ends.
TEST(Exec, ForkAndJoin) {
    auto b = bare();
    b.p.arrival = batch(1);
    b.p.seed = 17;
    const auto x = b.attr("x");
    const auto seen = b.observe("seen");
    const auto drew = b.observe("drew");
    const auto woke = b.observe("woke");
    // Four servers let both legs run at once, without waiting in the queue.
    const auto srv = b.fifo("srv", 4);
    const auto leg = [&] {
        // A leg records the `x` it inherited, one uniform draw, then runs `x + 1` s of work: leg 1
        // runs 2 s and leg 2 runs 3 s.
        return b.block({observe(seen, attr(x)), observe(drew, draw(ir::DistKind::Uniform, {num(0), num(1)})),
                        run(ref(srv), work(srv, add(attr(x), num(1))))});
    };
    b.session(set(x, num(1)));
    b.session(fork(leg()));
    b.session(set(x, num(2)));
    b.session(fork(leg()));
    // Setting x = 3 after the second fork does not reach either leg, so `seen` holds only 1 and 2.
    b.session(set(x, num(3)));
    // Both legs start at t = 0; the longer one ends at 3, so the parent wakes at 3.
    b.session(join());
    b.session(observe(woke, now()));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[seen].samples, (std::vector<double>{1, 2}));
    EXPECT_EQ(r->observes[woke].samples, std::vector<double>{3});
    for (std::uint64_t k = 0; k < 2; ++k) {
        // Leg k of session 0 draws from the leg stream with that index, so its first draw equals a
        // fresh sample from the same substream.
        auto rng = interp::substream(17, 0, k, interp::kLegStream);
        EXPECT_EQ(r->observes[drew].samples[k], dist::Dist(dist::Uniform{0, 1}).sample(rng)) << k;
        EXPECT_EQ(r->observes[drew].sessions[k], 0u);
    }
    // Forking creates no arrival and ending a leg ends no session; the counts stay at one each.
    EXPECT_EQ(r->arrivals, 1u);
    EXPECT_EQ(r->ended, 1u);
}

TEST(Exec, EndWithALiveLegIsAnError) {
    auto b = bare();
    // The expected message puts the only arrival at t = 2, and the leg's 1 s job is still running
    // when `end` follows the fork at that same time.
    b.p.arrival = renewal(num(2));
    const auto srv = b.fifo("srv");
    const auto leg = b.block({run(srv, 1)});
    b.session(fork(leg));
    b.session(end());
    auto r = run_raw(b.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "session 0 ends at t = 2 while a leg it forked runs: `join` before the end");
}

TEST(Exec, TurnsDrawFromTheirOwnStreams) {
    auto b = bare();
    b.p.arrival = batch(2);
    b.p.seed = 5;
    const auto v = b.attr("v", ir::ValueType::size());
    const auto at_init = b.observe("at_init");
    const auto at_turn = b.observe("at_turn");
    const auto own = b.observe("own");
    const auto turn_no = b.observe("turn_no");
    // `init` draws from the turn stream at index 0, so `at_init` below matches substream(5,
    // serial, 0, kTurnStream).
    b.add(b.p.init, set(v, draw(ir::DistKind::Uniform, {num(0), num(1)})), Side::Workload);
    b.add(b.p.init, observe(at_init, attr(v)), Side::Workload);
    // The turn block draws once per turn; turns are numbered from 1, so a session's two draws come
    // from turn streams 1 and 2.
    b.add(b.p.turn, observe(at_turn, draw(ir::DistKind::Uniform, {num(0), num(1)})), Side::Workload);
    b.add(b.p.session, turn(), Side::Workload);
    b.add(b.p.session, turn(), Side::Workload);
    // The session body's own draw uses the session stream at index 0, not the stream of any turn.
    b.session(observe(own, draw(ir::DistKind::Uniform, {num(0), num(1)})));
    b.add(b.p.session, observe(turn_no, attr(b.p.slot_turn)), Side::Workload);
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // The generator is taken by value, so each call samples from a fresh copy of the substream's
    // start.
    const auto u = [](platform::Rng rng) { return dist::Dist(dist::Uniform{0, 1}).sample(rng); };
    for (std::uint64_t serial = 0; serial < 2; ++serial) {
        EXPECT_EQ(r->observes[at_init].samples[serial], u(interp::substream(5, serial, 0, interp::kTurnStream)));
        EXPECT_EQ(r->observes[own].samples[serial], u(interp::substream(5, serial, 0, interp::kSessionStream)));
    }
    // Both sessions run their turns before either ends: serial 0's two turns, then serial 1's.
    EXPECT_EQ(r->observes[at_turn].samples,
              (std::vector<double>{u(interp::substream(5, 0, 1, interp::kTurnStream)),
                                   u(interp::substream(5, 0, 2, interp::kTurnStream)),
                                   u(interp::substream(5, 1, 1, interp::kTurnStream)),
                                   u(interp::substream(5, 1, 2, interp::kTurnStream))}));
    // `slot_turn` holds 2 after the two turns; the run counts 4 turns across both sessions, and
    // the second `at_turn` sample is tagged with turn 2.
    EXPECT_EQ(r->observes[turn_no].samples, (std::vector<double>{2, 2}));
    EXPECT_EQ(r->turns, 4u);
    EXPECT_EQ(r->observes[at_turn].turns[1], 2u);
}

TEST(Exec, ResponseOfTheServersReply) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto srv = b.fifo("srv");
    const auto mark = b.observe("mark");
    // turn; (reply: run 2; run 1.5) ; observe; turn (no server statements) ; observe
    b.add(b.p.session, turn(), Side::Workload);
    b.session(run(srv, 2));
    b.session(run(srv, 1.5));
    b.add(b.p.session, observe(mark, now()), Side::Workload);
    b.add(b.p.session, turn(), Side::Workload);
    b.add(b.p.session, observe(mark, now()), Side::Workload);
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    const auto& response = r->client[2];
    EXPECT_EQ(response.name, "response");
    // The first turn's reply occupies the idle `srv` for 2 + 1.5 = 3.5 s; the second turn has no
    // server work, so its response is 0.
    EXPECT_EQ(response.samples, (std::vector<double>{3.5, 0}));
    EXPECT_EQ(response.turns[0], 1u);
    EXPECT_EQ(response.turns[1], 2u);
    // Only the response metric gets samples here; the other two client metrics stay empty.
    EXPECT_EQ(r->client[0].count, 0u);
    EXPECT_EQ(r->client[1].count, 0u);
}

TEST(Exec, ExplicitSessions) {
    auto b = bare();
    const auto v = b.attr("v", ir::ValueType::size());
    const auto w = b.attr("w", ir::ValueType::size());
    const auto seen = b.observe("seen");
    b.add(b.p.init, set(v, num(7)), Side::Workload);
    b.add(b.p.init, set(w, num(8)), Side::Workload);
    ir::CArrival::Sessions list;
    // Session 0 sets v = 1 over `init`'s 7 and has two turn rows setting w; session 1 has neither.
    list.sessions.push_back(ir::SessionInit{{{v, 1}}, {{{w, 10}}, {{w, 20}}}});
    list.sessions.push_back(ir::SessionInit{{}, {}});
    // The arrival is the explicit list, so two sessions run, each contributing nine samples (three
    // per turn).
    b.p.arrival = ir::CArrival{list};
    // Three turns; after each, observe v, w and more.
    for (int i = 0; i < 3; ++i) {
        b.add(b.p.session, turn(), Side::Workload);
        b.add(b.p.session, observe(seen, attr(v)), Side::Workload);
        b.add(b.p.session, observe(seen, attr(w)), Side::Workload);
        b.add(b.p.session, observe(seen, attr(b.p.slot_more)), Side::Workload);
    }
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Session 0: its attribute overrides `init`; rows 10 and 20, then none (more 0, w kept).
    // Session 1 has no turn rows: it keeps `init`'s values and `more` stays 0.
    EXPECT_EQ(r->observes[seen].samples, (std::vector<double>{1, 10, 1, 1, 20, 0, 1, 20, 0,  //
                                                              7, 8, 0, 7, 8, 0, 7, 8, 0}));
}

TEST(Exec, TraceSessionsInOrder) {
    auto b = bare();
    b.p.arrival = batch(4);
    b.p.trace_ordered = true;
    const auto seen = b.observe("seen");
    b.add(b.p.session, turn(), Side::Workload);
    b.add(b.p.session, observe(seen, attr(b.p.slot_new)), Side::Workload);
    b.add(b.p.session, observe(seen, attr(b.p.slot_more)), Side::Workload);
    b.add(b.p.session, turn(), Side::Workload);
    b.add(b.p.session, observe(seen, attr(b.p.slot_new)), Side::Workload);
    b.add(b.p.session, observe(seen, attr(b.p.slot_more)), Side::Workload);
    ir::trace::Corpus corpus;
    // In the expectations each row's first value shows up as `new`, and `more` is 1 only while
    // another row of the same session follows.
    corpus.sessions.push_back({{{100, 1, 0, 0}, {101, 1, 0, 0}}});
    corpus.sessions.push_back({{{200, 1, 0, 0}}});
    corpus.sessions.push_back({{{300, 1, 0, 0}, {301, 1, 0, 0}}});
    auto r = run_valid(b.p, corpus);
    ASSERT_TRUE(r) << r.error();
    // Serials 0, 1, 2, 3 replay trace sessions 0, 1, 2, 0; a session without rows left keeps `new`.
    EXPECT_EQ(r->observes[seen].samples, (std::vector<double>{100, 1, 101, 0,  //
                                                              200, 0, 200, 0,  //
                                                              300, 1, 301, 0,  //
                                                              100, 1, 101, 0}));
}

TEST(Exec, TraceSessionsDrawnFromTheTraceStream) {
    auto b = bare();
    b.p.arrival = batch(6);
    b.p.seed = 3;
    const auto seen = b.observe("seen");
    b.add(b.p.session, turn(), Side::Workload);
    b.add(b.p.session, observe(seen, attr(b.p.slot_new)), Side::Workload);
    ir::trace::Corpus corpus;
    // Trace session i's only row carries i, so each sample identifies which trace session a serial
    // replayed.
    for (int i = 0; i < 5; ++i) corpus.sessions.push_back({{{static_cast<double>(i), 1, 0, 0}}});
    auto r = run_valid(b.p, corpus);
    ASSERT_TRUE(r) << r.error();
    // Without `trace_ordered`, each session's trace session is drawn from the run's trace stream,
    // one draw per serial in order.
    platform::Rng rng(interp::run_seeds(3).trace);
    std::vector<double> expect;
    for (int i = 0; i < 6; ++i) expect.push_back(static_cast<double>(*rng.range_size(0, 4)));
    EXPECT_EQ(r->observes[seen].samples, expect);
}

TEST(Exec, ClosedPopulationReplacesInTheSameSlot) {
    auto b = bare();
    b.p.arrival = closed(2);
    b.p.horizon = 10;
    // Two servers let both members of the population run at once, so neither waits.
    const auto srv = b.fifo("srv", 2);
    b.session(run(srv, 3));
    ASSERT_EQ(invalid(b.p), "");
    // The interpreter is built directly, after the explicit validity check, so its session table
    // can be read after the run.
    interp::Interp in(b.p, std::nullopt);
    auto r = std::move(in).run();
    ASSERT_TRUE(r) << r.error();
    // Each session runs 3 s: both slots end at 3, 6 and 9, giving 6 ends; the arrivals at 9 would
    // end at 12, past the horizon.
    EXPECT_EQ(r->ended, 6u);     // at 3, 6 and 9
    EXPECT_EQ(r->arrivals, 8u);  // two at the start and one per end
    // Replacements reuse the two existing session entries instead of adding new ones.
    EXPECT_EQ(in.sessions.size(), 2u);
}

TEST(Exec, AmountsAndIndices) {
    struct Case {
        const char* what;
        CExpr work;
        CExpr index;
        const char* message;  // nullptr: the run succeeds
    };
    // Work must be a non-negative number, though -1e-10 is accepted. The member index must be a
    // whole number from 0 to 1 for this array of 2.
    const Case cases[] = {
        {"negative work", num(-1), num(0), "`run srv (-1)`: the amount is -1, not a number of units, tokens or seconds"},
        {"NaN work", div(num(0), num(0)), num(0),
         "`run srv (0 / 0)`: the amount is NaN, not a number of units, tokens or seconds"},
        {"a tiny negative is 0", num(-1e-10), num(0), nullptr},
        {"index too large", num(1), num(2), "index `2` is 2: a member of an array of 2 is 0 to 1"},
        {"index not whole", num(1), num(0.5), "index `0.5` is 0.5: a member of an array of 2 is 0 to 1"},
        {"index negative", num(1), num(-1), "index `-1` is -1: a member of an array of 2 is 0 to 1"},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        // Two FIFO stages with one server each; `at` picks one of them by the case's index.
        const auto srv = b.stages("srv", 2, ir::CStageKind{ir::CStageKind::Fifo{1}});
        b.session(run(at(srv, 2, c.index), c.work));
        auto r = run_raw(b.p);
        if (c.message) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.message) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
        }
    }
}

TEST(Exec, RunLatencyDelaysTheJob) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto srv = b.fifo("srv");
    const auto mark = b.observe("mark");
    ir::CStmt::Run r1;
    r1.stage = ref(srv);
    r1.work = work(srv, 2);
    // The 0.5 s latency comes before the 2 s job, so the job ends at 2.5. The stage reports the
    // latency as its mean wait and the 2 s as its mean service.
    r1.latency = num(0.5);
    b.session(run(std::move(r1)));
    b.session(observe(mark, now()));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[mark].samples, std::vector<double>{2.5});
    EXPECT_EQ(r->stages[0].mean_wait, 0.5);
    EXPECT_EQ(r->stages[0].mean_service, 2);
}

TEST(Exec, FifoServesInArrivalOrderOnItsServers) {
    auto b = bare();
    b.p.arrival = batch(3);
    const auto srv = b.fifo("srv", 2);
    const auto mark = b.observe("mark");
    // Job lengths are serial + 1: 1, 2 and 3 s.
    b.session(run(ref(srv), work(srv, add(attr(b.p.slot_serial), num(1)))));
    // Encoding time * 10 + serial lets one sample carry both the end time and which session ended.
    b.session(observe(mark, add(mul(now(), num(10)), attr(b.p.slot_serial))));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Jobs of 1, 2 and 3 s: the third starts when the first ends, at 1, and ends at 4.
    EXPECT_EQ(r->observes[mark].samples, (std::vector<double>{10, 21, 42}));
    EXPECT_EQ(r->stages[0].completed, 3u);
    // Only the third job waits, for 1 s, so the mean wait is 1/3.
    EXPECT_DOUBLE_EQ(r->stages[0].mean_wait, 1.0 / 3.0);
}

TEST(Exec, DelayStageServesEveryJobAtOnce) {
    auto b = bare();
    b.p.arrival = batch(3);
    const auto d = b.delay("d");
    const auto mark = b.observe("mark");
    b.session(run(d, 2));
    b.session(observe(mark, now()));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Each job ends at 2, with no queueing, however many run at once.
    EXPECT_EQ(r->observes[mark].samples, (std::vector<double>{2, 2, 2}));
}

TEST(Exec, PoolStatementsWithoutAHold) {
    struct Case {
        ir::CStmt stmt;
        const char* message;  // nullptr: nothing happens
    };
    const Case cases[] = {
        {shrink(ref(0), units(0, 1)),
         "`shrink kv`: the session holds no `kv` and leases none; a lease ends at its `release`, its expiry, or "
         "under `preempt leases by` (`allocated(kv)` is 0 then)"},
        {load(ref(0), units(0, 1)), "`load kv` outside a hold of `kv`"},
        {release(ref(0)), nullptr},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        // The pool `kv` is the first pool added, so `ref(0)` in each case names it.
        b.pool("kv", 10);
        b.session(c.stmt);
        auto r = run_raw(b.p);
        if (c.message) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.message);
        } else {
            // `release` with no hold of `kv` does nothing, and the run succeeds.
            EXPECT_TRUE(r) << r.error();
        }
    }
}

}  // namespace
}  // namespace vorn::engine::test
