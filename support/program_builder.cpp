// The program builder's out-of-line members: the starting program and the appenders.

#include "program_builder.hpp"

namespace vorn::ir::pb {

ProgramBuilder::ProgramBuilder() {
    for (std::string_view n : kBuiltinAttrs) p.attrs.emplace_back(n);
    // Every built-in slot gets the size type first, then the two slots named cached and computed
    // are switched to the value type.
    p.attr_types.assign(9, ValueType::size());
    p.attr_types[p.slot_cached] = ValueType::value();
    p.attr_types[p.slot_computed] = ValueType::value();
    // Made in this order, the three root blocks take indices 0, 1 and 2; `add` compares against
    // `p.init` and `p.turn` to pick a statement's default side.
    p.init = block();
    p.turn = block();
    p.session = block();
    p.horizon = 100;
    p.observes.push_back("obs");
    p.arrival = CArrival{CArrival::Poisson{1}};
}

Slot ProgramBuilder::attr(std::string name, ValueType t) {
    p.attrs.push_back(std::move(name));
    p.attr_types.push_back(std::move(t));
    // Indices follow insertion, so the first attribute added after the nine built-ins gets slot 9.
    return p.attrs.size() - 1;
}

ObsIdx ProgramBuilder::observe(std::string name) {
    p.observes.push_back(std::move(name));
    return p.observes.size() - 1;
}

PoolIdx ProgramBuilder::pool(std::string name, double cap, std::optional<double> block) {
    CPool c;
    c.name = std::move(name);
    c.cap = cap;
    c.block = block;
    p.pools.push_back(std::move(c));
    return p.pools.size() - 1;
}

PoolIdx ProgramBuilder::pools(std::string name, std::uint32_t n, double cap, std::optional<double> block) {
    // Family members are contiguous, base to base+n-1, and each carries its position i; with n of
    // 0 the returned base names no pool.
    const PoolIdx base = p.pools.size();
    for (std::uint32_t i = 0; i < n; ++i) {
        pool(name, cap, block);
        p.pools.back().index = i;
    }
    return base;
}

StageIdx ProgramBuilder::stage(std::string name, CStageKind kind) {
    p.stages.push_back(CStage{std::move(name), std::nullopt, std::move(kind)});
    return p.stages.size() - 1;
}

StageIdx ProgramBuilder::fifo(std::string name, std::uint64_t servers) {
    return stage(std::move(name), CStageKind{CStageKind::Fifo{servers}});
}

StageIdx ProgramBuilder::ps(std::string name, CExpr capacity) {
    return stage(std::move(name), CStageKind{CStageKind::Ps{std::move(capacity)}});
}

StageIdx ProgramBuilder::ps(std::string name, double capacity) { return ps(std::move(name), num(capacity)); }

// The capacity is the context variable N rather than a constant.
StageIdx ProgramBuilder::delay(std::string name) { return ps(std::move(name), ctx(CtxVar::N)); }

StageIdx ProgramBuilder::engine(std::string name, CStep step) {
    return stage(std::move(name), CStageKind{CStageKind::Step{std::move(step)}});
}

// Each member copies `kind`, so all n stages share one configuration.
StageIdx ProgramBuilder::stages(std::string name, std::uint32_t n, const CStageKind& kind) {
    const StageIdx base = p.stages.size();
    for (std::uint32_t i = 0; i < n; ++i) {
        stage(name, kind);
        p.stages.back().index = i;
    }
    return base;
}

RegIdx ProgramBuilder::reg(std::string name, StageIdx engine, double init) {
    p.registers.push_back(Register{std::move(name), engine, init});
    return p.registers.size() - 1;
}

BlockIdx ProgramBuilder::block(std::vector<CStmt> stmts, Side side) {
    // `blocks` and `sides` grow together, keeping one side entry per statement at the same
    // position.
    p.blocks.emplace_back();
    p.sides.emplace_back();
    const BlockIdx b = p.blocks.size() - 1;
    // The side is always passed here, so statements given to `block` ignore the init/turn default
    // in `add`.
    for (auto& s : stmts) add(b, std::move(s), side);
    return b;
}

std::uint64_t ProgramBuilder::add(BlockIdx b, CStmt s, std::optional<Side> side) {
    p.blocks[b].push_back(std::move(s));
    // With no side given, a statement added to `init` (0) gets Workload and one added to `session`
    // (2) gets Server.
    p.sides[b].push_back(side ? *side : (b == p.init || b == p.turn) ? Side::Workload : Side::Server);
    return p.blocks[b].size() - 1;
}

}  // namespace vorn::ir::pb
