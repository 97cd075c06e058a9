#pragma once
// Programs for the IR-file document tests.
//
// `golden_program` is a valid program that holds every record the IR file knows at least once:
// pools with both eviction orders, all three preemption policies, a spill, queue keys and
// ticks; fifo, processor-sharing and delay stages; an engine with a granule, a serving order, a
// scheduler body of all four statement kinds, a request with its records and a connector with a
// load, a save and a `from` slot; explicit sessions with and without turns; gauges, claims of the
// three kinds, a register and a route; and numbers that take every branch of the float notation.
// tests/data/ir/golden.json is its text.
//
// `minimal_program` is the smallest valid program: the built-in attributes, three empty root
// blocks, a Poisson arrival and a horizon.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/program.hpp"

namespace vorn::ir::doc {

inline CExpr num(double v) { return CExpr::num(v); }
inline CExpr ctx(CtxVar v) { return CExpr::ctx(v); }
inline CExpr attr(Slot s) { return CExpr::attr(s); }
inline CExpr bin(BinOp op, CExpr a, CExpr b) { return CExpr::binary(op, std::move(a), std::move(b)); }
inline CExpr on_stages(std::uint64_t base, std::uint64_t count, CExpr x) {
    return CExpr::cost(CostTarget::stage(base, count), std::move(x));
}
inline CExpr on_pools(std::uint64_t base, std::uint64_t count, CExpr x) {
    return CExpr::cost(CostTarget::pool(base, count), std::move(x));
}

inline CStmt plain_run(CRef stage, CExpr work) {
    return CStmt{CStmt::Run{std::move(stage), RunMode::Plain, std::move(work), std::nullopt, {}, std::nullopt,
                            std::nullopt, std::nullopt}};
}

// The built-in attributes with their types, and nothing else.
inline Program with_builtins() {
    Program p;
    for (std::string_view n : kBuiltinAttrs) p.attrs.emplace_back(n);
    p.attr_types.assign(p.attrs.size(), ValueType::size());
    p.attr_types[p.slot_cached] = ValueType::value();
    p.attr_types[p.slot_computed] = ValueType::value();
    return p;
}

inline Program minimal_program() {
    Program p = with_builtins();
    p.observes = {"latency"};
    p.arrival = CArrival{CArrival::Poisson{0.5}};
    p.blocks.assign(3, Block{});
    p.sides.assign(3, std::vector<Side>{});
    p.init = 0;
    p.turn = 1;
    p.session = 2;
    p.horizon = 100;
    return p;
}

inline Program golden_program() {
    const double inf = std::numeric_limits<double>::infinity();
    Program p = with_builtins();
    auto add_attr = [&](std::string name, ValueType t) {
        p.attrs.push_back(std::move(name));
        p.attr_types.push_back(std::move(t));
        return Slot{p.attrs.size() - 1};
    };
    const Slot prompt = add_attr("prompt", ValueType::size());
    const Slot tier = add_attr("tier", ValueType::size());
    const Slot round = add_attr("round", ValueType::value());
    const Slot kv_loaded = add_attr("kv_loaded", ValueType::value());
    const Slot kv_saved = add_attr("kv_saved", ValueType::value());
    const Slot kv_done = add_attr("kv_done", ValueType::value());
    const Slot kv_from = add_attr("kv_from", ValueType::value());
    const Slot t_admitted = add_attr("t_admitted", ValueType::value());
    const Slot t_first = add_attr("t_first", ValueType::value());
    const Slot last_reused = add_attr("last_reused", ValueType::value());
    const Slot last_prefill = add_attr("last_prefill", ValueType::value());
    add_attr("budget", ValueType::cost(CostTarget::joint({CostTarget::pool(0), CostTarget::stage(1, 2)})));
    p.observes = {"latency", "reused", "prefill", "loaded"};

    // Pools: 0 the engine's memory, 1 and 2 a leased family, 3 a host tier that spills.
    CPool kv;
    kv.name = "kv";
    kv.cap = 65536;
    kv.block = 16;
    kv.evict = CEvict{CEvict::By{{ctx(CtxVar::Last)}}};
    kv.preempt = Preempt{Preempt::By{{CExpr::unary(UnOp::Neg, ctx(CtxVar::Admission))}, true}};
    kv.queue = std::vector<CExpr>{ctx(CtxVar::Waited)};
    kv.admit_via = 0;
    kv.reserve_held = true;
    p.pools.push_back(kv);
    for (std::uint32_t i = 0; i < 2; ++i) {
        CPool slots;
        slots.name = "slots";
        slots.index = i;
        slots.cap = inf;
        slots.preempt = Preempt{Preempt::Leases{{ctx(CtxVar::Position)}, 0.25, std::vector<CExpr>{attr(prompt)}}};
        p.pools.push_back(slots);
    }
    CPool host;
    host.name = "host";
    host.cap = 1e9;
    host.queue_every = 0.5;
    host.spill = CSpill{0, 1, ctx(CtxVar::Size), bin(BinOp::Gt, ctx(CtxVar::Size), num(1e-6))};
    p.pools.push_back(host);

    // Stages: 0 the engine, 1 and 2 a fifo family, 3 a ps stage, 4 and 5 a ps family run
    // together, 6 a delay.
    CStep step;
    step.budget = num(8192);
    step.cost = bin(BinOp::Add, num(0.005), bin(BinOp::Mul, num(2.5e-7), ctx(CtxVar::Ntok)));
    step.chunk = num(512);
    step.granule = num(16);
    step.serve = CServe{CServe::By{{ctx(CtxVar::Admission)}}};
    step.memory = 0;
    step.iteration = std::vector<CIter>{
        CIter{CIter::Set{0, bin(BinOp::Add, CExpr::reg(0), num(1))}},
        CIter{CIter::Branch{bin(BinOp::Lt, CExpr::reg(0), num(1e16)),
                            {CIter{CIter::Serve{bin(BinOp::Gt, ctx(CtxVar::Remaining), num(0)), std::vector<CExpr>{}}}},
                            {CIter{CIter::Serve{}}}}},
        CIter{CIter::Admit{std::nullopt, bin(BinOp::Lt, ctx(CtxVar::Nres), num(64))}},
    };
    CRequest request;
    request.pools = {HoldPool{ref(0), ctx(CtxVar::Input), std::nullopt}};
    request.reuse = ctx(CtxVar::Input);
    request.cache = ctx(CtxVar::Known);
    request.prefix = std::vector<PrefixSeg>{PrefixSeg{attr(prompt), ctx(CtxVar::Input)}};
    request.records = RequestRecords{1, 2, t_admitted, t_first, last_reused, last_prefill};
    step.request = request;
    CConnector connector;
    connector.load = ConnectorPart{ctx(CtxVar::Hit), 4};
    connector.save = ConnectorPart{ctx(CtxVar::Known), 5};
    connector.loaded = kv_loaded;
    connector.saved = kv_saved;
    connector.load_done = kv_done;
    connector.from = kv_from;
    connector.record = 3;
    step.connector = connector;
    p.stages.push_back(CStage{"gpu", std::nullopt, CStageKind{CStageKind::Step{step}}});
    p.stages.push_back(CStage{"net", 0, CStageKind{CStageKind::Fifo{2}}});
    p.stages.push_back(CStage{"net", 1, CStageKind{CStageKind::Fifo{2}}});
    p.stages.push_back(CStage{"cpu", std::nullopt, CStageKind{CStageKind::Ps{num(4)}}});
    p.stages.push_back(CStage{"link", 0, CStageKind{CStageKind::Ps{num(1.25e10)}}});
    p.stages.push_back(CStage{"link", 1, CStageKind{CStageKind::Ps{num(1.25e10)}}});
    p.stages.push_back(CStage{"think", std::nullopt, CStageKind{CStageKind::Ps{ctx(CtxVar::N)}}});

    // Two explicit sessions, one with two turns and one without any.
    SessionInit first{{{prompt, 100}, {tier, 1.5}}, {{{p.slot_new, 20}}, {{p.slot_new, 30}, {p.slot_out, 8}}}};
    SessionInit second{{{prompt, 1e-7}}, {}};
    p.arrival = CArrival{CArrival::Sessions{{first, second}}};

    // Blocks: 0 init, 1 turn, 2 session, 3 the hold's body, 4 and 5 the connector's load and
    // save, then the bodies of the session's branch, while, fork and loop.
    auto add_block = [&](Block stmts, Side side) {
        p.sides.emplace_back(stmts.size(), side);
        p.blocks.push_back(std::move(stmts));
        return BlockIdx{p.blocks.size() - 1};
    };
    p.init = add_block({CStmt{CStmt::Set{tier, num(0)}}}, Side::Workload);
    p.turn = add_block({CStmt{CStmt::Observe{0, attr(prompt)}}}, Side::Workload);
    p.session = add_block({}, Side::Server);
    const BlockIdx hold_body = add_block(
        {
            plain_run(ref(3), on_stages(3, 1, num(1))),
            CStmt{CStmt::Grow{ref(1, 2, num(1)), on_pools(1, 2, num(4))}},
            CStmt{CStmt::Shrink{ref(1, 2, num(1)), on_pools(1, 2, num(2))}},
            CStmt{CStmt::Run{ref(4), RunMode::Plain,
                             CExpr::cost(CostTarget::joint({CostTarget::stage(4), CostTarget::stage(5)}), num(0.25)),
                             std::nullopt, {ref(5)}, Share::Bottleneck, num(0.001), 1}},
        },
        Side::Server);
    add_block({}, Side::Server);  // the connector's load
    add_block({}, Side::Server);  // the connector's save
    const BlockIdx then_body = add_block({CStmt{CStmt::Observe{0, attr(prompt)}}}, Side::Server);
    const BlockIdx else_body = add_block({CStmt{CStmt::Set{round, num(1)}}}, Side::Server);
    const BlockIdx loop_body = add_block({plain_run(ref(3), on_stages(3, 1, num(0.5))), CStmt{CStmt::End{}}}, Side::Server);
    const BlockIdx while_body = add_block(
        {CStmt{CStmt::Set{round, bin(BinOp::Add, attr(round), num(1))}}, plain_run(ref(6), on_stages(6, 1, num(0.125)))},
        Side::Server);
    const BlockIdx fork_body = add_block({plain_run(ref(6), on_stages(6, 1, num(2)))}, Side::Server);
    Block session{
        CStmt{CStmt::Turn{}},
        CStmt{CStmt::Request{ref(0), attr(p.slot_new), attr(p.slot_out)}},
        plain_run(ref(1, 2, num(0)), on_stages(1, 2, num(0.001))),
        CStmt{CStmt::Hold{{HoldPool{ref(1, 2, num(1)), on_pools(1, 2, num(1)), on_pools(1, 2, num(2))}}, std::nullopt,
                          hold_body, std::nullopt, std::nullopt, CStmt::Lease{ref(1, 2, num(1)), num(30)}}},
        plain_run(ref(6), on_stages(6, 1, attr(p.slot_think))),
        CStmt{CStmt::Branch{bin(BinOp::Gt, attr(prompt), num(50)), then_body, else_body}},
        CStmt{CStmt::While{bin(BinOp::Lt, attr(round), num(3)), while_body}},
        CStmt{CStmt::Choose{round, num(2), {CExpr::call(Fun::Queue, {arg_stage(ref(1, 2, attr(round)))})}}},
        CStmt{CStmt::Fork{fork_body}},
        CStmt{CStmt::Join{}},
        CStmt{CStmt::Loop{loop_body}},
    };
    p.sides[p.session].assign(session.size(), Side::Server);
    p.sides[p.session][0] = Side::Workload;  // the turn is the workload's
    p.blocks[p.session] = std::move(session);

    p.horizon = 3600;
    p.warmup = 60;
    p.seed = 18446744073709551615ull;
    p.hidden = {tier};
    p.gauges = {Gauge{"kv_used", CExpr::call(Fun::Used, {arg_pool(ref(0))})}};
    p.claims = {
        Claim{"small", bin(BinOp::Lt, attr(prompt), num(1e6)), ClaimKind{ClaimKind::AtEnd{}},
              bin(BinOp::Ge, CExpr::agg(Agg::Count, 0), num(0))},
        Claim{"budget", std::nullopt, ClaimKind{ClaimKind::EveryIteration{0}},
              bin(BinOp::Le, ctx(CtxVar::Ntok), num(8192))},
        Claim{"busy", std::nullopt, ClaimKind{ClaimKind::SomeIteration{0}}, bin(BinOp::Gt, ctx(CtxVar::Demand), num(0))},
    };
    p.registers = {Register{"ticks", 0, 0}};
    p.routes = {Route{"gateway", p.session, 1, 2}};
    return p;
}

}  // namespace vorn::ir::doc
