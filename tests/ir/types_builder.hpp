#pragma once
// A small builder of in-memory programs for the cost-type and whole-token tests: the nine
// built-in attributes with their fixed types, the three root blocks (`init` 0, `turn` 1,
// `session` 2), and helpers to add attributes, pools, stages, blocks and statements with their
// sides kept in step with the blocks.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/invalid.hpp"
#include "ir/program.hpp"

namespace vorn::ir {

// How a failure reads in a test's output. Internal to each test file that includes this header.
[[maybe_unused]] static void PrintTo(const Invalid& f, std::ostream* os) {
    *os << '"' << f.message << '"';
    if (f.at) *os << " at " << f.at->block << '.' << f.at->stmt;
    if (f.decl) *os << (f.decl->kind() == Decl::Kind::Pool ? " on pool " : " on stage ")
                    << (f.decl->kind() == Decl::Kind::Pool ? std::get<Decl::Pool>(f.decl->v).pool
                                                            : std::get<Decl::Stage>(f.decl->v).stage);
}

}  // namespace vorn::ir

namespace vorn::ir::test {

inline CExpr num(double v) { return CExpr::num(v); }
inline CExpr attr(Slot s) { return CExpr::attr(s); }
inline CExpr ctx(CtxVar v) { return CExpr::ctx(v); }
inline CExpr bin(BinOp op, CExpr a, CExpr b) { return CExpr::binary(op, std::move(a), std::move(b)); }
inline CExpr add(CExpr a, CExpr b) { return bin(BinOp::Add, std::move(a), std::move(b)); }
inline CExpr mul(CExpr a, CExpr b) { return bin(BinOp::Mul, std::move(a), std::move(b)); }
inline CExpr div(CExpr a, CExpr b) { return bin(BinOp::Div, std::move(a), std::move(b)); }
inline CExpr neg(CExpr a) { return CExpr::unary(UnOp::Neg, std::move(a)); }
inline CExpr cost_pool(PoolIdx p, CExpr x, std::uint64_t count = 1) {
    return CExpr::cost(CostTarget::pool(p, count), std::move(x));
}
inline CExpr cost_stage(StageIdx s, CExpr x, std::uint64_t count = 1) {
    return CExpr::cost(CostTarget::stage(s, count), std::move(x));
}
inline CExpr call(Fun f, std::vector<CExpr> xs) {
    std::vector<CArg> args;
    for (auto& x : xs) args.push_back(arg_expr(std::move(x)));
    return CExpr::call(f, std::move(args));
}
inline CExpr pool_call(Fun f, CRef r) { return CExpr::call(f, {arg_pool(std::move(r))}); }
inline CExpr stage_call(Fun f, CRef r) { return CExpr::call(f, {arg_stage(std::move(r))}); }

inline HoldPool take(PoolIdx p, CExpr units) { return HoldPool{ref(p), std::move(units), std::nullopt}; }

inline CStmt set(Slot s, CExpr e) { return {CStmt::Set{s, std::move(e)}}; }
inline CStmt observe(CExpr e) { return {CStmt::Observe{0, std::move(e)}}; }
inline CStmt hold(std::vector<HoldPool> pools, BlockIdx body) {
    CStmt::Hold h;
    h.pools = std::move(pools);
    h.body = body;
    return {std::move(h)};
}
inline CStmt run(CRef stage, CExpr work, RunMode mode = RunMode::Plain) {
    CStmt::Run r;
    r.stage = std::move(stage);
    r.work = std::move(work);
    r.mode = mode;
    return {std::move(r)};
}
inline CStmt grow(PoolIdx p, CExpr units) { return {CStmt::Grow{ref(p), std::move(units)}}; }
inline CStmt shrink(PoolIdx p, CExpr units) { return {CStmt::Shrink{ref(p), std::move(units)}}; }
inline CStmt load(PoolIdx p, CExpr units) { return {CStmt::Load{ref(p), std::move(units)}}; }
inline CStmt branch(CExpr guard, BlockIdx a, BlockIdx b) { return {CStmt::Branch{std::move(guard), a, b}}; }
inline CStmt loop(BlockIdx body) { return {CStmt::Loop{body}}; }
inline CStmt while_(CExpr guard, BlockIdx body) { return {CStmt::While{std::move(guard), body}}; }
inline CStmt fork(BlockIdx body) { return {CStmt::Fork{body}}; }
inline CStmt turn() { return {CStmt::Turn{}}; }
inline CStmt end() { return {CStmt::End{}}; }
inline CStmt request(StageIdx s, CExpr input, CExpr output) {
    return {CStmt::Request{ref(s), std::move(input), std::move(output)}};
}

// An engine with whole constant amounts and nothing else.
inline CStep plain_step() {
    CStep s;
    s.budget = num(8192);
    s.cost = num(0.01);
    s.chunk = num(512);
    return s;
}

struct ProgramBuilder {
    Program p;

    ProgramBuilder() {
        for (std::string_view n : kBuiltinAttrs) p.attrs.emplace_back(n);
        p.attr_types.assign(9, ValueType::size());
        p.attr_types[p.slot_cached] = ValueType::value();
        p.attr_types[p.slot_computed] = ValueType::value();
        p.init = block();
        p.turn = block();
        p.session = block();
        p.horizon = 100;
        p.observes.push_back("obs");
    }

    Slot attr(std::string name, ValueType t = ValueType::value()) {
        p.attrs.push_back(std::move(name));
        p.attr_types.push_back(std::move(t));
        return p.attrs.size() - 1;
    }

    PoolIdx pool(std::string name, double cap = 1000, std::optional<double> block = std::nullopt) {
        CPool c;
        c.name = std::move(name);
        c.cap = cap;
        c.block = block;
        p.pools.push_back(std::move(c));
        return p.pools.size() - 1;
    }

    StageIdx fifo(std::string name) {
        p.stages.push_back(CStage{std::move(name), std::nullopt, CStageKind{CStageKind::Fifo{1}}});
        return p.stages.size() - 1;
    }

    StageIdx engine(std::string name, CStep step = plain_step()) {
        p.stages.push_back(CStage{std::move(name), std::nullopt, CStageKind{CStageKind::Step{std::move(step)}}});
        return p.stages.size() - 1;
    }

    CStep& step(StageIdx s) { return std::get<CStageKind::Step>(p.stages[s].kind.v).step; }

    BlockIdx block() {
        p.blocks.emplace_back();
        p.sides.emplace_back();
        return p.blocks.size() - 1;
    }

    // Appends a statement to block `b` and returns its position.
    std::uint64_t add(BlockIdx b, CStmt s, Side side = Side::Server) {
        p.blocks[b].push_back(std::move(s));
        p.sides[b].push_back(side);
        return p.blocks[b].size() - 1;
    }

    std::uint64_t add_workload(BlockIdx b, CStmt s) { return add(b, std::move(s), Side::Workload); }
};

}  // namespace vorn::ir::test
