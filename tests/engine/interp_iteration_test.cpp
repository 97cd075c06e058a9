// Engine iterations under the native serve orders: chunking, the granule, batching of jobs that
// arrive at one instant, the worker's time, and the iteration trace line.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp_support.hpp"

namespace vorn::engine::test {
namespace {

ir::CStep step_with(double cap, double chunk, double cost) {
    ir::CStep s = ir::pb::plain_step();
    s.budget = ir::pb::num(cap);
    s.chunk = ir::pb::num(chunk);
    s.cost = ir::pb::num(cost);
    return s;
}

TEST(Iteration, PlansTokensAndTracesEachIteration) {
    struct Case {
        const char* what;
        ir::CStep step;
        std::uint64_t sessions;
        double work;
        ir::RunMode mode;
        const char* trace;
        std::uint64_t iterations;
    };
    ir::CStep granule = step_with(100, 0, 1);
    granule.serve = ir::CServe{ir::CServe::By{}};
    granule.granule = ir::pb::num(16);
    ir::CStep by = step_with(512, 256, 1);
    by.serve = ir::CServe{ir::CServe::By{}};
    const Case cases[] = {
        {"a long prefill in chunks of at most 256", step_with(512, 256, 1), 1, 1000, ir::RunMode::Prefill,
         "ITER 0.0000 0:0:p256 | used 0 cached 0\n"
         "ITER 1.0000 0:0:p256 | used 0 cached 0\n"
         "ITER 2.0000 0:0:p256 | used 0 cached 0\n"
         "ITER 3.0000 0:0:p232 | used 0 cached 0\n",
         4},
        {"a granule of 16 rounds a 100-token chunk down to 96", granule, 1, 150, ir::RunMode::Prefill,
         "ITER 0.0000 0:0:p96 | used 0 cached 0\n"
         "ITER 1.0000 0:0:p54 | used 0 cached 0\n",
         2},
        {"two decodes arriving at one instant share each iteration", by, 2, 2, ir::RunMode::Decode,
         "ITER 0.0000 0:0:d1 1:0:d1 | used 0 cached 0\n"
         "ITER 1.0000 0:0:d1 1:0:d1 | used 0 cached 0\n",
         2},
        {"a decode with half a token left gets half a token", by, 1, 1.5, ir::RunMode::Decode,
         "ITER 0.0000 0:0:d1 | used 0 cached 0\n"
         "ITER 1.0000 0:0:d0.5 | used 0 cached 0\n",
         2},
        {"exclusive prefill takes the whole budget", step_with(512, 0, 0.5), 2, 300, ir::RunMode::Prefill,
         "ITER 0.0000 0:0:p300 | used 0 cached 0\n"
         "ITER 0.5000 1:0:p300 | used 0 cached 0\n",
         2},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(c.sessions);
        const auto gpu = b.engine("gpu", c.step);
        b.session(run(ref(gpu), work(gpu, c.work), c.mode));
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(trace, c.trace) << c.what;
        ASSERT_EQ(r->stages.size(), 1u) << c.what;
        EXPECT_EQ(r->stages[0].iterations, c.iterations) << c.what;
        EXPECT_EQ(r->stages[0].completed, c.sessions) << c.what;
    }
}

TEST(Iteration, WorkerTimeOfZeroIsRefused) {
    struct Case {
        double cost;
        const char* message;
    };
    const Case cases[] = {
        {0, "engine `gpu`: its `worker` is 0 for an iteration of 256 tokens; an iteration that schedules tokens "
            "lasts a positive time"},
        {-2, "engine `gpu`: its `worker` is 0 for an iteration of 256 tokens; an iteration that schedules tokens "
             "lasts a positive time"},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto gpu = b.engine("gpu", step_with(512, 256, c.cost));
        b.session(run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill));
        auto r = run_raw(b.p);
        ASSERT_FALSE(r) << c.cost;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(Iteration, FirstTokenAtTheEndOfTheLastPrefillChunk) {
    // turn; (reply: a 1000-token prefill in chunks of 256, then three decode tokens)
    auto b = bare();
    b.p.arrival = batch(1);
    const auto gpu = b.engine("gpu", step_with(512, 256, 1));
    b.add(b.p.session, turn(), ir::Side::Workload);
    b.session(run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill));
    b.session(run(ref(gpu), work(gpu, 3), ir::RunMode::Decode));
    b.add(b.p.session, turn(), ir::Side::Workload);
    auto r = run_raw(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->client[0].samples, (std::vector<double>{4}));  // ttft: the fourth iteration ends at 4
    EXPECT_EQ(r->client[1].samples, (std::vector<double>{1}));  // tpot: tokens at 5, 6 and 7
    EXPECT_EQ(r->client[2].samples, (std::vector<double>{7, 0}));
    EXPECT_EQ(r->stages[0].iterations, 7u);
    // Inter-token gaps: the prefill end at 4 starts the chain, each decode token adds a gap of 1.
    EXPECT_DOUBLE_EQ(r->stages[0].mean_itl, 1.0);
    EXPECT_DOUBLE_EQ(r->stages[0].mean_decode_batch, 1.0);
}

TEST(Iteration, ClaimsOverIterations) {
    struct Case {
        ir::ClaimKind kind;
        double tokens;  // the claim: the iteration schedules this many tokens
        std::uint64_t failures;
        std::optional<double> first;
    };
    const Case cases[] = {
        {ir::ClaimKind{ir::ClaimKind::EveryIteration{0}}, 256, 1, 3.0},
        {ir::ClaimKind{ir::ClaimKind::EveryIteration{0}}, 232, 3, 0.0},
        {ir::ClaimKind{ir::ClaimKind::SomeIteration{0}}, 232, 3, 3.0},
        {ir::ClaimKind{ir::ClaimKind::SomeIteration{0}}, 7, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto gpu = b.engine("gpu", step_with(512, 256, 1));
        b.session(run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill));
        b.p.claims.push_back(ir::Claim{"chunks", std::nullopt, c.kind, eq(ctx(ir::CtxVar::Ntok), num(c.tokens))});
        auto r = run_raw(b.p);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->claims.size(), 1u);
        EXPECT_EQ(r->claims[0].checked, 4u) << c.tokens;
        EXPECT_EQ(r->claims[0].failures, c.failures) << c.tokens;
        EXPECT_EQ(r->claims[0].first, c.first) << c.tokens;
    }
}

TEST(Iteration, ClaimsReadTheDemandOfTheResidents) {
    // One 1000-token prefill in chunks of at most 256: the residents want 256, 256, 256 and then
    // 232 tokens, and the engine had served 0, 256, 512 and 768 before each iteration.
    auto b = bare();
    b.p.arrival = batch(1);
    const auto gpu = b.engine("gpu", step_with(512, 256, 1));
    b.session(run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill));
    const ir::ClaimKind every{ir::ClaimKind::EveryIteration{gpu}};
    b.p.claims.push_back(ir::Claim{"demand", std::nullopt, every, eq(ctx(ir::CtxVar::Demand), num(256))});
    b.p.claims.push_back(ir::Claim{"all of it", std::nullopt, every,
                                   eq(add(ctx(ir::CtxVar::Demand), ctx(ir::CtxVar::Served)),
                                      call(ir::Fun::Min, {num(1000), add(ctx(ir::CtxVar::Served), num(256))}))});
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->claims.size(), 2u);
    EXPECT_EQ(r->claims[0].checked, 4u);
    EXPECT_EQ(r->claims[0].failures, 1u);
    EXPECT_EQ(r->claims[0].first, 3.0);
    EXPECT_EQ(r->claims[1].checked, 4u);
    EXPECT_EQ(r->claims[1].failures, 0u);
}

ir::CStep body_step(std::vector<ir::CIter> body) {
    ir::CStep s = step_with(512, 256, 1);
    s.serve = ir::CServe{ir::CServe::By{}};
    s.iteration = std::move(body);
    return s;
}

TEST(Iteration, SchedulerBodiesPlanLikeTheirStatements) {
    // A body that serves under a true test plans as the native order does, and a register it sets
    // from the plan sums the tokens of every iteration.
    auto b = bare();
    b.p.arrival = batch(1);
    const auto gpu = b.engine("gpu");
    const auto r = b.reg("sum", gpu);
    b.step(gpu) = body_step({ir::pb::iter_if(eq(ctx(ir::CtxVar::Nres), num(1)), {ir::pb::serve()}, {}),
                             ir::pb::iter_set(r, bin(ir::BinOp::Add, reg(r), ctx(ir::CtxVar::Ntok)))});
    b.session(run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill));
    b.p.claims.push_back(at_end_claim("all tokens", eq(reg(r), num(1000))));
    auto [res, trace] = run_traced(b.p);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(trace,
              "ITER 0.0000 0:0:p256 | used 0 cached 0\n"
              "ITER 1.0000 0:0:p256 | used 0 cached 0\n"
              "ITER 2.0000 0:0:p256 | used 0 cached 0\n"
              "ITER 3.0000 0:0:p232 | used 0 cached 0\n");
    EXPECT_EQ(res->claims[0].result, report::ClaimResult::Holds);
}

TEST(Iteration, SchedulerBodyErrors) {
    struct Case {
        const char* what;
        std::vector<ir::CIter> body;
        const char* message;
    };
    const Case cases[] = {
        {"a register set to infinity", {ir::pb::iter_set(0, div(num(1), num(0)))},
         "engine `gpu`: `set sum` read inf; a register holds a finite number"},
        {"an if that reads 2", {ir::pb::iter_if(num(2), {ir::pb::serve()}, {})},
         "engine `gpu`: an `if` in a `scheduler` read 2; a test is 1 or 0"},
        {"an admit gate that reads 0.5", {ir::CIter{ir::CIter::Admit{std::nullopt, num(0.5)}}},
         "engine `gpu`: `admit waiting while (…)` read 0.5; a test is 1 or 0"},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto gpu = b.engine("gpu");
        b.reg("sum", gpu);
        b.step(gpu) = body_step(c.body);
        b.session(run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill));
        auto r = run_raw(b.p);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.message) << c.what;
    }
}

TEST(Iteration, ExclusivePrefillPassesOverDecodes) {
    // Session 0 prefills 300 tokens; sessions 1 to 3 decode two tokens each. While the prefill
    // waits it takes the iteration alone; then the decodes share the budget a token each.
    auto b = bare();
    b.p.arrival = batch(4);
    const auto gpu = b.engine("gpu", step_with(512, 0, 1));
    const auto pre = b.block({run(ref(gpu), work(gpu, 300), ir::RunMode::Prefill)});
    const auto dec = b.block({run(ref(gpu), work(gpu, 2), ir::RunMode::Decode)});
    b.session(branch(eq(attr(b.p.slot_serial), num(0)), pre, dec));
    auto [r, trace] = run_traced(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(trace,
              "ITER 0.0000 0:0:p300 | used 0 cached 0\n"
              "ITER 1.0000 1:0:d1 2:0:d1 3:0:d1 | used 0 cached 0\n"
              "ITER 2.0000 1:0:d1 2:0:d1 3:0:d1 | used 0 cached 0\n");
    EXPECT_EQ(r->stages[0].iterations, 3u);
    EXPECT_DOUBLE_EQ(r->stages[0].mean_decode_batch, 3.0);
    EXPECT_DOUBLE_EQ(r->stages[0].mean_decode_step, 1.0);
}

TEST(Iteration, TraceLineCountsTheMemoryPoolInBlocks) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto kv = b.pool("kv", 1024);
    b.pool_at(kv).block = 16;
    ir::CStep step = step_with(512, 256, 1);
    step.memory = kv;
    const auto gpu = b.engine("gpu", step);
    b.session(hold({take(kv, 192)}, b.block({run(ref(gpu), work(gpu, 300), ir::RunMode::Prefill)})));
    auto [r, trace] = run_traced(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(trace,
              "ITER 0.0000 0:0:p256 | used 12 cached 0\n"
              "ITER 1.0000 0:0:p44 | used 12 cached 0\n");
}

TEST(Iteration, BodyThatPlansNothingLeavesItsRegistersUnchanged) {
    // The body counts its attempts in a register but serves only when two jobs are resident. The
    // attempt at the first arrival plans nothing, so its count is undone; the attempt at the
    // second plans both decodes and keeps its count.
    auto b = bare();
    b.p.arrival = renewal(num(1));
    b.p.arrivals = 2;
    const auto gpu = b.engine("gpu");
    const auto r = b.reg("attempts", gpu);
    b.step(gpu) = body_step({ir::pb::iter_set(r, add(reg(r), num(1))),
                             ir::pb::iter_if(eq(ctx(ir::CtxVar::Nres), num(2)), {ir::pb::serve()}, {})});
    b.session(run(ref(gpu), work(gpu, 1), ir::RunMode::Decode));
    b.p.claims.push_back(at_end_claim("one attempt kept", eq(reg(r), num(1))));
    auto [res, trace] = run_traced(b.p);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(trace, "ITER 2.0000 0:0:d1 1:0:d1 | used 0 cached 0\n");  // arrivals at 1 and 2
    EXPECT_EQ(res->claims[0].result, report::ClaimResult::Holds);
}

TEST(Iteration, ServeOrderByKeys) {
    // Sessions 0, 1 and 2 prefill 100, 200 and 300 tokens; the engine serves the longest
    // remaining prefill first, so the shortest gets what is left of the budget of 512.
    auto b = bare();
    b.p.arrival = batch(3);
    ir::CStep step = step_with(512, 0, 1);
    step.serve = ir::CServe{ir::CServe::By{{neg(ctx(ir::CtxVar::Remaining))}}};
    const auto gpu = b.engine("gpu", step);
    b.session(run(ref(gpu), work(gpu, mul(add(attr(b.p.slot_serial), num(1)), num(100))), ir::RunMode::Prefill));
    auto [r, trace] = run_traced(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(trace,
              "ITER 0.0000 2:0:p300 1:0:p200 0:0:p12 | used 0 cached 0\n"
              "ITER 1.0000 0:0:p88 | used 0 cached 0\n");
}

TEST(Iteration, AdmissionsSortTheResidentsAfresh) {
    // Three holds wait for a pool admitted through the engine, which serves the latest admitted
    // first. In the first iteration each admission brings one decode, which goes first in the new
    // order and is the only one not yet given: the plan is 0, 1, 2. In the second no admission
    // is left and the order alone decides: 2, 1, 0.
    struct Case {
        const char* what;
        bool body;
    };
    const Case cases[] = {{"the native order", false}, {"a body that serves, then admits", true}};
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(3);
        const auto kv = b.pool("kv", 100);
        ir::CStep step = step_with(512, 0, 1);
        step.serve = ir::CServe{ir::CServe::By{{neg(ctx(ir::CtxVar::Admission))}}};
        if (c.body) step.iteration = std::vector<ir::CIter>{ir::pb::serve(), ir::pb::admit()};
        const auto gpu = b.engine("gpu", step);
        b.pool_at(kv).admit_via = gpu;
        b.session(hold({take(kv, 10)}, b.block({run(ref(gpu), work(gpu, 2), ir::RunMode::Decode)})));
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(trace,
                  "ITER 0.0000 0:0:d1 1:0:d1 2:0:d1 | used 0 cached 0\n"
                  "ITER 1.0000 2:0:d1 1:0:d1 0:0:d1 | used 0 cached 0\n")
            << c.what;
    }
}

TEST(Iteration, KeysKeptOnTheJobReadOnlyItsModeAndTicket) {
    // Serve keys whose values are kept on a job between plannings: those that read nothing but
    // `decoding` and `admission`. Anything else (the remaining work, an attribute, the clock, a
    // resident total, a draw, a register, a function) is worked out at every planning.
    using ir::CtxVar;
    struct Case {
        const char* what;
        std::vector<ir::CExpr> keys;
        bool kept;
    };
    std::vector<Case> cases;
    cases.push_back({"decode first, then by admission", {neg(ctx(CtxVar::Decoding)), ctx(CtxVar::Admission)}, true});
    cases.push_back({"arithmetic and a comparison over both",
                     {lt(add(mul(num(2), ctx(CtxVar::Admission)), num(1)), ctx(CtxVar::Decoding))}, true});
    cases.push_back({"a constant", {num(3)}, true});
    cases.push_back({"the remaining work", {ctx(CtxVar::Decoding), ctx(CtxVar::Remaining)}, false});
    cases.push_back({"an attribute", {add(ctx(CtxVar::Admission), attr(0))}, false});
    cases.push_back({"the clock", {ctx(CtxVar::Now)}, false});
    cases.push_back({"a resident total", {ctx(CtxVar::Nres)}, false});
    cases.push_back({"a draw", {add(ctx(CtxVar::Admission), ir::pb::expo(1))}, false});
    cases.push_back({"a register", {ir::pb::reg(0)}, false});
    cases.push_back({"an arithmetic function", {ir::pb::call(ir::Fun::Min, {ctx(CtxVar::Admission), num(1)})}, false});
    for (const auto& c : cases) {
        EXPECT_EQ(interp::keys_read_mode_and_ticket(c.keys), c.kept) << c.what;
    }
}

TEST(Iteration, WorkerReadsTheUnitsHeldByTheBatch) {
    // Two decodes whose owners hold 10 and 30 units of the engine's memory: each iteration lasts
    // 1 + 40 / 100 = 1.4, whether the holds were admitted before the planning or through the
    // engine while it planned (and whether the serve order read the residents after each
    // admission or not).
    struct Case {
        const char* what;
        bool via_engine;
        bool keyed;
    };
    const Case cases[] = {
        {"admitted before", false, false},
        {"admitted by the engine", true, false},
        {"admitted by the engine, ordered by admission", true, true},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = batch(2);
        const auto kv = b.pool("kv", 100);
        ir::CStep step = step_with(512, 0, 1);
        step.cost = add(num(1), div(ctx(ir::CtxVar::Kvb), num(100)));
        step.memory = kv;
        std::vector<ir::CExpr> keys;
        if (c.keyed) keys.push_back(ctx(ir::CtxVar::Admission));
        step.serve = ir::CServe{ir::CServe::By{std::move(keys)}};
        const auto gpu = b.engine("gpu", step);
        if (c.via_engine) b.pool_at(kv).admit_via = gpu;
        const ir::CExpr held = add(num(10), mul(attr(b.p.slot_serial), num(20)));
        b.session(hold({take(ref(kv), units(kv, held))},
                       b.block({run(ref(gpu), work(gpu, 2), ir::RunMode::Decode)})));
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(trace,
                  "ITER 0.0000 0:0:d1 1:0:d1 | used 40 cached 0\n"
                  "ITER 1.4000 0:0:d1 1:0:d1 | used 40 cached 0\n")
            << c.what;
    }
}

TEST(Iteration, ServeOnlyPassesOverJobsForThatStatementAlone) {
    // Sessions 0 and 2 prefill, 1 and 3 decode. The body serves the decodes first (passing over
    // the prefills), then everything left: the passed-over prefills are served by the second
    // `serve`, in waiting order, and no job is served twice.
    auto b = bare();
    b.p.arrival = batch(4);
    const auto gpu = b.engine("gpu");
    ir::CIter::Serve decodes;
    decodes.only = eq(ctx(ir::CtxVar::Decoding), num(1));
    b.step(gpu) = body_step({ir::CIter{decodes}, ir::pb::serve()});
    const auto pre = b.block({run(ref(gpu), work(gpu, mul(add(attr(b.p.slot_serial), num(1)), num(50))),
                                  ir::RunMode::Prefill)});
    const auto dec = b.block({run(ref(gpu), work(gpu, 2), ir::RunMode::Decode)});
    const ir::CExpr even = bin(ir::BinOp::Or, eq(attr(b.p.slot_serial), num(0)), eq(attr(b.p.slot_serial), num(2)));
    b.session(branch(even, pre, dec));
    auto [r, trace] = run_traced(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(trace,
              "ITER 0.0000 1:0:d1 3:0:d1 0:0:p50 2:0:p150 | used 0 cached 0\n"
              "ITER 1.0000 1:0:d1 3:0:d1 | used 0 cached 0\n");
}

// A prefill chunk rounded below one granule stops the attempt's admissions. Under a budget of 100
// and a granule of 16, session 0's prefill takes its whole work first; session 1's long prefill
// gets what is left rounded down to whole granules. With 40 left it gets 32 and the 8 left admit
// session 2's hold through the engine, whose prefill of 5 joins the iteration; with 10 left the
// chunk rounds to nothing, and session 2 waits for the next iteration.
TEST(Iteration, ChunkBelowOneGranuleStopsAdmissions) {
    struct Case {
        double first;
        const char* line;
    };
    const Case cases[] = {
        {60, "ITER 0.0000 0:0:p60 1:0:p32 2:0:p5 | used 0 cached 0\n"},
        {90, "ITER 0.0000 0:0:p90 | used 0 cached 0\n"},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(3);
        ir::CStep step = step_with(100, 0, 1);
        step.serve = ir::CServe{ir::CServe::By{}};
        step.granule = ir::pb::num(16);
        const auto gpu = b.engine("gpu", step);
        const auto kv = b.pool("kv", 100);
        b.pool_at(kv).admit_via = gpu;
        const auto first = b.block({run(ref(gpu), work(gpu, c.first), ir::RunMode::Prefill)});
        const auto long_prefill = b.block({run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill)});
        const auto held = b.block({hold({take(kv, 10)}, b.block({run(ref(gpu), work(gpu, 5), ir::RunMode::Prefill)}))});
        const auto rest = b.block({branch(eq(attr(b.p.slot_serial), num(1)), long_prefill, held)});
        b.session(branch(eq(attr(b.p.slot_serial), num(0)), first, rest));
        ASSERT_EQ(invalid(b.p), "");
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(trace.substr(0, trace.find('\n') + 1), c.line) << c.first;
    }
}

// An iteration-end event whose id is not the engine's running iteration is ignored: the running
// plan stays and no tokens are handed out; the matching end hands them out.
TEST(Iteration, StaleIterationEndIsIgnored) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto gpu = b.engine("gpu", step_with(512, 256, 1));
    b.session(run(ref(gpu), work(gpu, 1000), ir::RunMode::Prefill));
    interp::Interp in(b.p, std::nullopt);
    in.spawn_with({}, std::nullopt);
    in.run_ready();
    in.end_of_settle();
    ASSERT_FALSE(in.error) << *in.error;
    const auto& step = in.stages[gpu].kind.as<interp::StepState>();
    ASSERT_TRUE(step.running.has_value());
    ASSERT_EQ(step.iteration, 1u);
    const std::uint64_t job = step.waiting.at(0);
    in.iteration_end(gpu, 2);
    EXPECT_TRUE(step.running.has_value());
    EXPECT_EQ(in.stages[gpu].jobs.find(job)->work, 1000);
    in.iteration_end(gpu, 1);
    EXPECT_FALSE(step.running.has_value());
    EXPECT_EQ(in.stages[gpu].jobs.find(job)->work, 744);
}

}  // namespace
}  // namespace vorn::engine::test
