#pragma once
// Terse construction of in-memory IR programs, for the tests and for the benchmarks' model files.
//
// `ProgramBuilder` starts from a program that passes validation: the nine built-in attributes with
// their fixed types, the three root blocks (`init` 0 and `turn` 1, whose statements are the
// workload's, and `session` 2), one observation `obs`, a Poisson arrival and a horizon of 100. It
// then adds attributes, pools and stages (alone or as families), engines, registers and blocks,
// keeping `sides` in step with `blocks`. The free functions build expressions and statements;
// `units`/`work` wrap an amount in the cost conversion its pool or stage needs.
//
// Everything lives in `vorn::ir::pb` so that it never meets another test helper's names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/program.hpp"

namespace vorn::ir::pb {

// The IR's own builders, so that `using namespace vorn::ir::pb` brings the whole vocabulary.
using ::vorn::ir::arg_expr;
using ::vorn::ir::arg_pool;
using ::vorn::ir::arg_stage;
using ::vorn::ir::ref;

// ---------------------------------------------------------------------------------------------
// Expressions.

inline CExpr num(double v) { return CExpr::num(v); }
inline CExpr attr(Slot s) { return CExpr::attr(s); }
inline CExpr ctx(CtxVar v) { return CExpr::ctx(v); }
inline CExpr reg(RegIdx r) { return CExpr::reg(r); }
inline CExpr bin(BinOp op, CExpr a, CExpr b) { return CExpr::binary(op, std::move(a), std::move(b)); }
inline CExpr add(CExpr a, CExpr b) { return bin(BinOp::Add, std::move(a), std::move(b)); }
inline CExpr mul(CExpr a, CExpr b) { return bin(BinOp::Mul, std::move(a), std::move(b)); }
inline CExpr lt(CExpr a, CExpr b) { return bin(BinOp::Lt, std::move(a), std::move(b)); }
inline CExpr neg(CExpr a) { return CExpr::unary(UnOp::Neg, std::move(a)); }
inline CExpr draw(DistKind d, std::vector<CExpr> args) { return CExpr::sample(d, std::move(args)); }
inline CExpr expo(double mean) { return draw(DistKind::Exp, {num(mean)}); }

// A call whose arguments are all numbers.
inline CExpr call(Fun f, std::vector<CExpr> xs) {
    std::vector<CArg> args;
    for (auto& x : xs) args.push_back(arg_expr(std::move(x)));
    return CExpr::call(f, std::move(args));
}
inline CExpr on_pool(Fun f, CRef r) { return CExpr::call(f, {arg_pool(std::move(r))}); }
inline CExpr on_stage(Fun f, CRef r) { return CExpr::call(f, {arg_stage(std::move(r))}); }

// Amounts converted to the cost of a pool family (`units`) or of stages (`work`).
inline CExpr units(PoolIdx base, CExpr x, std::uint64_t count = 1) {
    return CExpr::cost(CostTarget::pool(base, count), std::move(x));
}
inline CExpr units(PoolIdx base, double v, std::uint64_t count = 1) { return units(base, num(v), count); }
inline CExpr work(StageIdx base, CExpr x, std::uint64_t count = 1) {
    return CExpr::cost(CostTarget::stage(base, count), std::move(x));
}
inline CExpr work(StageIdx base, double v, std::uint64_t count = 1) { return work(base, num(v), count); }

// A member reference with an index.
inline CRef at(std::uint64_t base, std::uint64_t count, CExpr index) { return ref(base, count, std::move(index)); }

// ---------------------------------------------------------------------------------------------
// Statements.

inline HoldPool take(CRef r, CExpr amount, std::optional<CExpr> reserve = std::nullopt) {
    return HoldPool{std::move(r), std::move(amount), std::move(reserve)};
}
// A hold on one pool alone, its units converted to that pool's cost.
inline HoldPool take(PoolIdx p, double amount) { return take(ref(p), units(p, amount)); }

inline CStmt set(Slot s, CExpr e) { return {CStmt::Set{s, std::move(e)}}; }
inline CStmt observe(ObsIdx o, CExpr e) { return {CStmt::Observe{o, std::move(e)}}; }
inline CStmt hold(std::vector<HoldPool> pools, BlockIdx body) {
    CStmt::Hold h;
    h.pools = std::move(pools);
    h.body = body;
    return {std::move(h)};
}
inline CStmt hold(CStmt::Hold h) { return {std::move(h)}; }
inline CStmt grow(CRef r, CExpr e) { return {CStmt::Grow{std::move(r), std::move(e)}}; }
inline CStmt shrink(CRef r, CExpr e) { return {CStmt::Shrink{std::move(r), std::move(e)}}; }
inline CStmt drop(CRef r) { return {CStmt::Drop{std::move(r)}}; }
inline CStmt release(CRef r) { return {CStmt::Release{std::move(r)}}; }
inline CStmt load(CRef r, CExpr e) { return {CStmt::Load{std::move(r), std::move(e)}}; }
inline CStmt run(CRef stage, CExpr w, RunMode mode = RunMode::Plain) {
    CStmt::Run r;
    r.stage = std::move(stage);
    r.work = std::move(w);
    r.mode = mode;
    return {std::move(r)};
}
inline CStmt run(CStmt::Run r) { return {std::move(r)}; }
// A plain run on one stage with constant work converted to its cost.
inline CStmt run(StageIdx s, double w) { return run(ref(s), work(s, w)); }
// A copy over `stage` and the `also` stages at once under a sharing policy: one flow over all of
// them, its work a joint cost of every stage.
inline CStmt copy(StageIdx stage, std::vector<StageIdx> also, CExpr amount, Share share,
                  std::optional<CExpr> latency = std::nullopt) {
    CStmt::Run r;
    r.stage = ref(stage);
    std::vector<CostTarget> targets{CostTarget::stage(stage)};
    for (StageIdx s : also) {
        r.also.push_back(ref(s));
        targets.push_back(CostTarget::stage(s));
    }
    r.work = CExpr::cost(CostTarget::joint(std::move(targets)), std::move(amount));
    r.share = share;
    r.latency = std::move(latency);
    return run(std::move(r));
}
inline CStmt branch(CExpr guard, BlockIdx a, BlockIdx b) { return {CStmt::Branch{std::move(guard), a, b}}; }
inline CStmt loop(BlockIdx body) { return {CStmt::Loop{body}}; }
inline CStmt while_(CExpr guard, BlockIdx body) { return {CStmt::While{std::move(guard), body}}; }
inline CStmt choose(Slot var, CExpr count, std::vector<CExpr> key) {
    return {CStmt::Choose{var, std::move(count), std::move(key)}};
}
inline CStmt fork(BlockIdx body) { return {CStmt::Fork{body}}; }
inline CStmt join() { return {CStmt::Join{}}; }
inline CStmt turn() { return {CStmt::Turn{}}; }
inline CStmt end() { return {CStmt::End{}}; }
inline CStmt request(CRef stage, CExpr input, CExpr output) {
    return {CStmt::Request{std::move(stage), std::move(input), std::move(output)}};
}
inline CStmt request(StageIdx s, double input, double output) { return request(ref(s), num(input), num(output)); }

// ---------------------------------------------------------------------------------------------
// Engines.

// An engine with whole constant amounts, `exclusive prefill` and nothing else.
inline CStep plain_step() {
    CStep s;
    s.budget = num(8192);
    s.cost = num(0.01);
    s.chunk = num(512);
    return s;
}

inline CIter serve() { return {CIter::Serve{}}; }
inline CIter admit() { return {CIter::Admit{}}; }
inline CIter iter_if(CExpr guard, std::vector<CIter> a, std::vector<CIter> b) {
    return {CIter::Branch{std::move(guard), std::move(a), std::move(b)}};
}
inline CIter iter_set(RegIdx r, CExpr e) { return {CIter::Set{r, std::move(e)}}; }

// ---------------------------------------------------------------------------------------------
// Programs.

struct ProgramBuilder {
    Program p;

    ProgramBuilder();

    Slot attr(std::string name, ValueType t = ValueType::value());
    ObsIdx observe(std::string name);

    // A pool alone; returns its index.
    PoolIdx pool(std::string name, double cap = 1000, std::optional<double> block = std::nullopt);
    // A family of n pools; returns the first member's index.
    PoolIdx pools(std::string name, std::uint32_t n, double cap = 1000, std::optional<double> block = std::nullopt);
    CPool& pool_at(PoolIdx i) { return p.pools[i]; }

    StageIdx stage(std::string name, CStageKind kind);
    StageIdx fifo(std::string name, std::uint64_t servers = 1);
    StageIdx ps(std::string name, CExpr capacity);
    StageIdx ps(std::string name, double capacity);
    StageIdx delay(std::string name);
    StageIdx engine(std::string name, CStep step = plain_step());
    // A family of n stages of one kind; returns the first member's index.
    StageIdx stages(std::string name, std::uint32_t n, const CStageKind& kind);

    CStep& step(StageIdx s) { return std::get<CStageKind::Step>(p.stages[s].kind.v).step; }

    RegIdx reg(std::string name, StageIdx engine, double init = 0);

    // A new block holding `stmts`, all on one side (the server's unless said).
    BlockIdx block(std::vector<CStmt> stmts = {}, Side side = Side::Server);

    // Appends a statement to block `b` and returns its position. Unless said otherwise, a
    // statement of `init` or `turn` is the workload's and any other the server's.
    std::uint64_t add(BlockIdx b, CStmt s, std::optional<Side> side = std::nullopt);

    // Appends to the `session` block.
    std::uint64_t session(CStmt s) { return add(p.session, std::move(s)); }
};

}  // namespace vorn::ir::pb
