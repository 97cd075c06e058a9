// Expression evaluation and the interpreter's set-up.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dist.hpp"
#include "engine/streams.hpp"
#include "interp_support.hpp"

namespace vorn::engine::test {
namespace {

using ir::CExpr;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 0/0 evaluated at run time gives NaN without needing a NaN literal.
CExpr nan_expr() { return div(num(0), num(0)); }
// A draw used as an operand, so any evaluation of it shows up in the stream's state.
CExpr uniform() { return draw(ir::DistKind::Uniform, {num(0), num(1)}); }
CExpr bin_op(ir::BinOp op, CExpr a, CExpr b) { return bin(op, std::move(a), std::move(b)); }

// NaN matches NaN; other values must be equal and have the same sign, so -0 and +0 differ.
bool same(double a, double b) { return (a != a && b != b) || (a == b && std::signbit(a) == std::signbit(b)); }

TEST(Eval, ValuesWithoutSession) {
    struct Case {
        const char* what;
        CExpr e;
        double value;
    };
    // Min and max skip a NaN operand and give NaN only when both operands are NaN. Not, And, Or
    // and cond treat NaN as true, while comparisons with NaN follow IEEE: NaN < 1 is 0 and NaN !=
    // NaN is 1. abs(-0) must be +0 and neg(0) must be -0.
    const Case cases[] = {
        {"max NaN 3", call(ir::Fun::Max, {nan_expr(), num(3)}), 3},
        {"max 3 NaN", call(ir::Fun::Max, {num(3), nan_expr()}), 3},
        {"min NaN 3", call(ir::Fun::Min, {nan_expr(), num(3)}), 3},
        {"min NaN NaN", call(ir::Fun::Min, {nan_expr(), nan_expr()}), kNaN},
        {"abs -0", call(ir::Fun::Abs, {num(-0.0)}), 0.0},
        {"ln 1", call(ir::Fun::Ln, {num(1)}), 0},
        {"sqrt -1", call(ir::Fun::Sqrt, {num(-1)}), kNaN},
        {"1 / 0", div(num(1), num(0)), kInf},
        {"0 / 0", nan_expr(), kNaN},
        {"pow", bin_op(ir::BinOp::Pow, num(2), num(10)), 1024},
        {"neg 0", neg(num(0)), -0.0},
        {"not NaN", ir::CExpr::unary(ir::UnOp::Not, nan_expr()), 0},
        {"not 0", ir::CExpr::unary(ir::UnOp::Not, num(0)), 1},
        {"NaN < 1", lt(nan_expr(), num(1)), 0},
        {"NaN != NaN", bin_op(ir::BinOp::Ne, nan_expr(), nan_expr()), 1},
        {"and NaN 1", bin_op(ir::BinOp::And, nan_expr(), num(1)), 1},
        {"and 2 0", bin_op(ir::BinOp::And, num(2), num(0)), 0},
        {"or NaN 0", bin_op(ir::BinOp::Or, nan_expr(), num(0)), 1},
        {"or 0 0", bin_op(ir::BinOp::Or, num(0), num(0)), 0},
        {"cond NaN", cond(nan_expr(), num(1), num(2)), 1},
        {"cond 0", cond(num(0), num(1), num(2)), 2},
        {"attribute without session", attr(3), kNaN},
        {"request input without request", ctx(ir::CtxVar::Input), 0},
        {"an unsupplied variable", ctx(ir::CtxVar::Waited), 0},
        {"cost wraps its value", ir::CExpr::cost(ir::CostTarget::pool(0), num(4)), 4},
    };
    auto b = bare();
    // This gives the program a pool for the cost case, which names CostTarget::pool(0).
    b.pool("kv", 10);
    interp::Interp in(b.p, std::nullopt);
    for (const auto& c : cases) {
        // With EvalCtx::none() there is no session or request, hence the NaN attribute and the
        // zero context values.
        const double v = in.eval(c.e, interp::EvalCtx::none(), interp::Stream::Default);
        EXPECT_TRUE(same(v, c.value)) << c.what << ": " << v;
    }
    // No case records an error, not even those that give NaN.
    EXPECT_EQ(in.error, std::nullopt);
}

// Skipped operands take no number from the stream.
TEST(Eval, ShortCircuitsSkipDraws) {
    auto b = bare();
    b.p.seed = 4;
    interp::Interp in(b.p, std::nullopt);
    // Each skipped operand is a uniform draw: And with a false left side, Or with a true one, and
    // the branch cond does not take.
    const CExpr skipped[] = {
        bin_op(ir::BinOp::And, num(0), uniform()),
        bin_op(ir::BinOp::Or, num(1), uniform()),
        cond(num(1), num(3), uniform()),
        cond(num(0), uniform(), num(3)),
    };
    for (const auto& e : skipped) in.eval(e, interp::EvalCtx::none(), interp::Stream::Default);
    // The next Default draw must equal the first draw of a fresh generator on the system seed,
    // which holds only if the four evaluations took nothing.
    platform::Rng fresh(interp::run_seeds(4).system);
    EXPECT_EQ(in.eval(uniform(), interp::EvalCtx::none(), interp::Stream::Default),
              dist::Dist(dist::Uniform{0, 1}).sample(fresh));
}

TEST(Eval, StreamSelectors) {
    auto b = bare();
    b.p.seed = 12;
    interp::Interp in(b.p, std::nullopt);
    // The lambda takes its generator by value, so each expected value is the first draw from a
    // fresh generator on that seed.
    const auto u = [](platform::Rng rng) { return dist::Dist(dist::Uniform{0, 1}).sample(rng); };
    const auto seeds = interp::run_seeds(12);
    // Arrival, Default and Evict use the arrival, system and evict seeds of run_seeds; Workload
    // has no generator in eval and raises vorn::Fatal.
    EXPECT_EQ(in.eval(uniform(), interp::EvalCtx::none(), interp::Stream::Arrival), u(platform::Rng(seeds.arrival)));
    EXPECT_EQ(in.eval(uniform(), interp::EvalCtx::none(), interp::Stream::Default), u(platform::Rng(seeds.system)));
    EXPECT_EQ(in.eval(uniform(), interp::EvalCtx::none(), interp::Stream::Evict), u(platform::Rng(seeds.evict)));
    EXPECT_THROW(in.eval(uniform(), interp::EvalCtx::none(), interp::Stream::Workload), vorn::Fatal);
}

TEST(Eval, DrawArguments) {
    auto b = bare();
    interp::Interp in(b.p, std::nullopt);
    // copy follows the system generator: each expected value below is sampled from it, in the same
    // order as the interpreter's draws.
    platform::Rng copy = in.system_rng;
    // Erlang with a phase argument of 0.5 has one phase; its mean is the second argument.
    const double erl = in.eval(draw(ir::DistKind::Erlang, {num(0.5), num(2)}), interp::EvalCtx::none(),
                               interp::Stream::Default);
    // A phase argument of 0.5 gives one phase.
    EXPECT_EQ(erl, dist::Dist(dist::Erlang{2, 1}).sample(copy));
    // H2 with a NaN or small cv2 uses a cv2 of 1.
    const double h2 = in.eval(draw(ir::DistKind::H2, {num(3), nan_expr()}), interp::EvalCtx::none(),
                              interp::Stream::Default);
    EXPECT_EQ(h2, dist::Dist::hyperexp_balanced(3, 1).sample(copy));
    // Det takes no output from the generator.
    const double det = in.eval(draw(ir::DistKind::Det, {num(7)}), interp::EvalCtx::none(), interp::Stream::Default);
    EXPECT_EQ(det, 7);
    // The interpreter took exactly the outputs that the two reference samples took.
    EXPECT_EQ(in.system_rng, copy);
}

// An Erlang draw sums one output per phase: up to the bound it draws as the distribution does,
// above it the evaluation records the error and takes nothing from the generator.
TEST(Eval, ErlangPhaseBound) {
    struct Case {
        double phases;
        std::uint32_t drawn;  // the phases summed, when within the bound
        const char* message;  // otherwise
    };
    // The bound is 1,000,000 phases. 1000000.75 rounds down to the bound and is drawn, while
    // 1000001, 1e12 and inf are refused, with the count printed in the message.
    const Case cases[] = {
        {1000000, 1000000, nullptr},
        {1000000.75, 1000000, nullptr},
        {1000001, 0, "`~erlang(1000001, …)`: 1000001 phases, more than the 1000000 a draw sums"},
        {1e12, 0, "`~erlang(1000000000000, …)`: 1000000000000 phases, more than the 1000000 a draw sums"},
        {kInf, 0, "`~erlang(inf, …)`: inf phases, more than the 1000000 a draw sums"},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.seed = 9;
        interp::Interp in(b.p, std::nullopt);
        // In the drawn cases copy advances by the reference sample; in the refused cases it does
        // not move, so the final check proves that no output was taken.
        platform::Rng copy = in.system_rng;
        const double v = in.eval(draw(ir::DistKind::Erlang, {num(c.phases), num(3)}), interp::EvalCtx::none(),
                                 interp::Stream::Default);
        if (!c.message) {
            EXPECT_EQ(in.error, std::nullopt) << c.phases;
            EXPECT_EQ(v, dist::Dist(dist::Erlang{3, c.drawn}).sample(copy)) << c.phases;
        } else {
            EXPECT_EQ(in.error, std::optional<std::string>(c.message)) << c.phases;
        }
        EXPECT_EQ(in.system_rng, copy) << c.phases;
    }
}

// A run whose session draws above the bound ends with the error; at the bound it observes the draw.
TEST(Eval, ErlangPhaseBoundInARun) {
    for (const double phases : {1000000.0, 1000001.0}) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto seen = b.observe("x");
        b.session(observe(seen, draw(ir::DistKind::Erlang, {num(phases), num(3)})));
        auto r = run_valid(b.p);
        // Above the bound the run fails with the same message eval records, and observes nothing.
        if (phases <= 1000000) {
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(r->observes[0].samples.size(), 1u);
            EXPECT_NEAR(r->observes[0].samples[0], 3, 0.03);  // a sum of a million phases: sd 0.003
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "`~erlang(1000001, …)`: 1000001 phases, more than the 1000000 a draw sums");
        }
    }
}

TEST(Eval, StateFunctions) {
    auto b = bare();
    const auto kv = b.pool("kv", 100);
    const auto srv = b.fifo("srv");
    b.p.gauges.push_back(ir::Gauge{"g", num(0)});
    interp::Interp in(b.p, std::nullopt);
    const auto ev = [&](CExpr e) { return in.eval(e, interp::EvalCtx::none(), interp::Stream::Default); };
    in.pools[kv].used = 30;
    // Holders counts distinct sessions, so 3, 1, 3, 2, 1 gives three; used is set directly, so
    // free is the cap of 100 minus 30, which is 70.
    for (std::uint64_t h : {3, 1, 3, 2, 1}) in.add_holder(kv, h);
    EXPECT_EQ(ev(on_pool(ir::Fun::Used, ref(kv))), 30);
    EXPECT_EQ(ev(on_pool(ir::Fun::Free, ref(kv))), 70);
    EXPECT_EQ(ev(on_pool(ir::Fun::Holders, ref(kv))), 3);
    EXPECT_EQ(ev(on_pool(ir::Fun::Queued, ref(kv))), 0);
    EXPECT_EQ(ev(on_pool(ir::Fun::Allocated, ref(kv))), 0);  // no session
    EXPECT_EQ(ev(on_pool(ir::Fun::CachedIn, ref(kv))), 0);
    const double w = ev(on_stage(ir::Fun::Work, ref(srv)));
    EXPECT_EQ(w, 0);
    EXPECT_TRUE(std::signbit(w));  // an empty stage's work is -0
    EXPECT_EQ(ev(on_stage(ir::Fun::Queue, ref(srv))), 0);
    EXPECT_EQ(ev(on_stage(ir::Fun::Busy, ref(srv))), 0);
    EXPECT_EQ(ev(on_stage(ir::Fun::EstLambda, ref(srv))), 0);
    EXPECT_EQ(ev(on_stage(ir::Fun::EstRho, ref(srv))), 0);

    auto& st = in.stages[srv];
    // λ is 1/gap_ewma = 0.5, and ρ is λ·service_ewma = 2.5, capped at 0.99. With a service of 1, ρ
    // is 0.5, and EstWait reads wait_ewma.
    st.gap_ewma = 2.0;
    st.service_ewma = 5.0;
    st.wait_ewma = 0.25;
    EXPECT_EQ(ev(on_stage(ir::Fun::EstLambda, ref(srv))), 0.5);
    EXPECT_EQ(ev(on_stage(ir::Fun::EstRho, ref(srv))), 0.99);  // 2.5, capped
    st.service_ewma = 1.0;
    EXPECT_EQ(ev(on_stage(ir::Fun::EstRho, ref(srv))), 0.5);
    EXPECT_EQ(ev(on_stage(ir::Fun::EstWait, ref(srv))), 0.25);
    // price(S, a, b) = b + λ((a + b)² − a²) / (2(1 − ρ)) + bλw / (1 − ρ)
    const CExpr price = CExpr::call(ir::Fun::Price, {ir::arg_stage(ref(srv)), ir::arg_expr(num(3)), ir::arg_expr(num(2))});
    // With a = 3, b = 2, λ = 0.5, ρ = 0.5 and w = 0.25 this is 2 + 0.5·16/1 + 0.5 = 10.5.
    EXPECT_EQ(ev(price), 2 + 0.5 * (25.0 - 9.0) / (2 * 0.5) + 2 * 0.5 * 0.25 / 0.5);
    // A pool argument read as a number is NaN.
    EXPECT_TRUE(std::isnan(ev(CExpr::call(ir::Fun::Abs, {ir::arg_pool(ref(kv))}))));
}

TEST(Eval, BudgetLeftOfAnIdleEngine) {
    auto b = bare();
    const auto gpu = b.engine("gpu");
    interp::Interp in(b.p, std::nullopt);
    const auto ev = [&](CExpr e) { return in.eval(e, interp::EvalCtx::none(), interp::Stream::Default); };
    // An idle engine reports 8192; once a bound is active on this stage, bound_value is reported
    // instead.
    EXPECT_EQ(ev(on_stage(ir::Fun::BudgetLeft, ref(gpu))), 8192);
    in.bound_active = true;
    in.bound_stage = gpu;
    in.bound_value = 100;
    EXPECT_EQ(ev(on_stage(ir::Fun::BudgetLeft, ref(gpu))), 100);
}

TEST(Eval, SessionsIn) {
    const std::vector<std::uint64_t> some = {3, 1, 3, 2, 1};
    // The count is of distinct values, so 3, 1 and 2 make 3 and an empty list gives 0; the check
    // after it shows the input keeps its order and duplicates.
    EXPECT_EQ(interp::sessions_in(some), 3u);
    EXPECT_EQ(interp::sessions_in({}), 0u);
    EXPECT_EQ(some, (std::vector<std::uint64_t>{3, 1, 3, 2, 1}));
}

TEST(Setup, StaticEvictionKeys) {
    struct Case {
        const char* what;
        CExpr key;
        bool is_static;
    };
    // A key counts as static when it reads only numbers, context variables, attributes, estimates
    // or prices; reading pool state at any depth, drawing or aggregating makes it dynamic.
    const Case cases[] = {
        {"numbers and arithmetic", add(mul(num(2), ctx(ir::CtxVar::Age)), attr(3)), true},
        {"an estimate", on_stage(ir::Fun::EstWait, ref(0)), true},
        {"a price", CExpr::call(ir::Fun::Price, {ir::arg_stage(ref(0)), ir::arg_expr(num(1)), ir::arg_expr(num(2))}),
         true},
        {"min of numbers", call(ir::Fun::Min, {num(1), ctx(ir::CtxVar::Size)}), true},
        {"used", on_pool(ir::Fun::Used, ref(0)), false},
        {"cachedin in an argument", call(ir::Fun::Max, {num(1), on_pool(ir::Fun::CachedIn, ref(0))}), false},
        {"a draw", uniform(), false},
        {"an aggregate", agg(ir::Agg::Total, 0), false},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.observe("o");
        b.fifo("srv");
        auto& p = b.pool_at(b.pool("kv", 10));
        // Pool 0's key pairs a constant with the case's key; pool 1 has no eviction key and reads
        // as static in every case.
        p.evict = ir::CEvict{ir::CEvict::By{{num(1), c.key}}};
        b.pool("lru", 10);
        interp::Interp in(b.p, std::nullopt);
        // static_keys has one entry per pool, and a nonzero entry means static.
        EXPECT_EQ(in.static_keys[0] != 0, c.is_static) << c.what;
        EXPECT_TRUE(in.static_keys[1]) << c.what;
    }
}

TEST(Setup, GeneratorsAndFlags) {
    auto b = bare();
    b.p.seed = 77;
    b.p.warmup = 3;
    // The register's initial value of 2.5 is what in.registers must start with.
    b.p.registers.push_back(ir::Register{"r", 0, 2.5});
    ::setenv("VORN_TRACE_ITER", "", 1);
    ::unsetenv("VORN_TRACE_EVICT");
    ::setenv("VORN_DUMP_POOLS", "0", 1);
    interp::Interp in(b.p, std::nullopt);
    ::unsetenv("VORN_TRACE_ITER");
    ::unsetenv("VORN_DUMP_POOLS");
    // Presence alone switches a flag on, whatever the value; the run keeps what it read.
    EXPECT_TRUE(in.env_flags.trace_iter);
    EXPECT_FALSE(in.env_flags.trace_evict);
    EXPECT_TRUE(in.env_flags.dump_pools);
    EXPECT_FALSE(interp::read_env_flags().trace_iter);
    // With a warmup of 3, the interpreter starts out not measuring.
    EXPECT_FALSE(in.measuring);
    EXPECT_EQ(in.registers, std::vector<double>{2.5});
    // The arrival generator takes the seed itself, while the system, evict and trace generators
    // take it XORed with fixed constants, so each starts from its own state.
    EXPECT_EQ(in.arrival_rng, platform::Rng(77));
    EXPECT_EQ(in.system_rng, platform::Rng(77 ^ 0x5851f42d4c957f2dull));
    EXPECT_EQ(in.evict_rng, platform::Rng(77 ^ 0x2545f4914f6cdd1dull));
    EXPECT_EQ(in.trace_rng, platform::Rng(77 ^ 0x6a09e667f3bcc908ull));
}

TEST(Setup, StageKinds) {
    auto b = bare();
    b.fifo("f", 3);
    b.ps("p", 4);
    b.delay("d");
    b.engine("e");
    interp::Interp in(b.p, std::nullopt);
    // Stages are indexed in the order they were declared.
    EXPECT_EQ(in.stages[0].kind.tag(), interp::Kind::Tag::Fifo);
    EXPECT_EQ(in.stages[0].kind.as<interp::FifoState>().servers, 3u);
    EXPECT_EQ(in.stages[1].kind.tag(), interp::Kind::Tag::Ps);  // a number without a sharing policy
    EXPECT_EQ(in.stages[2].kind.tag(), interp::Kind::Tag::Delay);
    // An engine stage gets the Step kind.
    EXPECT_EQ(in.stages[3].kind.tag(), interp::Kind::Tag::Step);
}

}  // namespace
}  // namespace vorn::engine::test
