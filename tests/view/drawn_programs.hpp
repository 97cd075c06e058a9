#pragma once
// Small programs that the view suite draws whole: a chain, a loop around a decision, a shared pool
// beside a cached one, a replicated choice drawn as a stack, an engine with a cached pool of its
// own after an `if` without `else`, and three whose ways go around captions below the drawing.

#include "ir/program.hpp"
#include "program_builder.hpp"

namespace vorn::drawn_programs {

namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

inline ir::CExpr eq(ir::CExpr a, ir::CExpr b) { return pb::bin(ir::BinOp::Eq, std::move(a), std::move(b)); }

// Two FIFO stages, one after the other.
inline ir::Program chain() {
    pb::ProgramBuilder b;
    auto a = b.fifo("a"), c = b.fifo("b");
    b.session(pb::run(a, 1));
    b.session(pb::run(c, 1));
    return b.p;
}

// A loop that chooses k and goes to a or to b, then back.
inline ir::Program decision_loop() {
    pb::ProgramBuilder b;
    auto a = b.fifo("a"), c = b.fifo("b", 2);
    auto k = b.attr("k");
    auto then_b = b.block({pb::run(a, 1)}), else_b = b.block({pb::run(c, 1)});
    b.session(pb::loop(b.block({pb::choose(k, pb::num(2), {pb::num(1)}),
                                pb::branch(eq(pb::attr(k), pb::num(0)), then_b, else_b)})));
    return b.p;
}

// kv held over a and b, then a cached hold of prefix around c, which grows it.
inline ir::Program pools() {
    pb::ProgramBuilder b;
    auto kv = b.pool("kv", 64);
    auto prefix = b.pool("prefix", 32);
    auto a = b.fifo("a"), c = b.fifo("b"), d = b.fifo("c");
    b.session(pb::hold({pb::take(kv, 1)}, b.block({pb::run(a, 1), pb::run(c, 1)})));
    ir::CStmt cached = pb::hold({pb::take(prefix, 1)},
                                b.block({pb::grow(pb::ref(prefix), pb::units(prefix, 1)), pb::run(d, 1)}));
    cached.as<ir::CStmt::Hold>()->cache = pb::units(prefix, 1);
    b.session(std::move(cached));
    return b.p;
}

// A router, then replica i of twelve, each with its own kv pool: drawn as a stack of eight.
inline ir::Program stack() {
    pb::ProgramBuilder b;
    auto router = b.fifo("router");
    auto fam = b.stages("rep", 12, ir::CStageKind{ir::CStageKind::Fifo{1}});
    auto kv = b.pools("kv", 12);
    auto i = b.attr("i");
    b.session(pb::run(router, 1));
    b.session(pb::choose(i, pb::num(12), {pb::num(1)}));
    b.session(pb::hold({pb::take(pb::at(kv, 12, pb::attr(i)), pb::units(kv, 1, 12))},
                       b.block({pb::run(pb::at(fam, 12, pb::attr(i)), pb::work(fam, 1, 12))})));
    return b.p;
}

// A FIFO stage tok run only when n > 100, then a request to the engine llm under a cached hold of
// kv, a pool held there alone: the engine's column frames its caption and the pool's title, notes
// and "prefix cache" bar, and the way around the `if` comes up to the engine from a lane.
inline ir::Program engine_after_if() {
    pb::ProgramBuilder b;
    auto tok = b.fifo("tok");
    auto step = pb::plain_step();
    step.budget = pb::num(2048);
    auto llm = b.engine("llm", step);
    auto kv = b.pool("kv", 100000, 16);
    auto n = b.attr("n");
    b.session(pb::branch(pb::bin(ir::BinOp::Gt, pb::attr(n), pb::num(100)), b.block({pb::run(tok, 1)}), b.block({})));
    ir::CStmt cached = pb::hold({pb::take(kv, 1)}, b.block({pb::request(llm, 10, 5)}));
    cached.as<ir::CStmt::Hold>()->cache = pb::units(kv, 1);
    b.session(std::move(cached));
    return b.p;
}

// loop { run gpu; set cnt = cnt + 1; if (cnt >= 1) { end; } run s; } with gpu a FIFO of two
// servers: the way out of the loop leaves gpu's side, clear of its caption, and its label "cnt >= 1"
// goes with it.
inline ir::Program loop_exit_beside_caption() {
    pb::ProgramBuilder b;
    auto gpu = b.fifo("gpu", 2), s = b.fifo("s");
    auto cnt = b.attr("cnt");
    auto leave = b.block({pb::end()});
    b.session(pb::loop(b.block({pb::run(gpu, 1), pb::set(cnt, pb::add(pb::attr(cnt), pb::num(1))),
                                pb::branch(pb::bin(ir::BinOp::Ge, pb::attr(cnt), pb::num(1)), leave, b.block({})),
                                pb::run(s, 1)})));
    return b.p;
}

// run a; run b; if (n <= 208) { run a; } with a and b FIFOs of four servers: the lane of the way
// back to a is narrower than its label "n <= 208".
inline ir::Program lane_narrower_than_label() {
    pb::ProgramBuilder b;
    auto a = b.fifo("a", 4), c = b.fifo("b", 4);
    auto n = b.attr("n");
    b.session(pb::run(a, 1));
    b.session(pb::run(c, 1));
    b.session(pb::branch(pb::bin(ir::BinOp::Le, pb::attr(n), pb::num(208)), b.block({pb::run(a, 1)}), b.block({})));
    return b.p;
}

// run a; run b; if (n <= 208) { run a; } run c; if (n > 5) { run a; }, every stage a FIFO of four
// servers: the ways back to a, the first column, go around its caption on the side away from the
// client and stay inside the server's frame.
inline ir::Program back_ways_to_the_first_column() {
    pb::ProgramBuilder b;
    auto a = b.fifo("a", 4), c = b.fifo("b", 4), d = b.fifo("c", 4);
    auto n = b.attr("n");
    b.session(pb::run(a, 1));
    b.session(pb::run(c, 1));
    b.session(pb::branch(pb::bin(ir::BinOp::Le, pb::attr(n), pb::num(208)), b.block({pb::run(a, 1)}), b.block({})));
    b.session(pb::run(d, 1));
    b.session(pb::branch(pb::bin(ir::BinOp::Gt, pb::attr(n), pb::num(5)), b.block({pb::run(a, 1)}), b.block({})));
    return b.p;
}

}  // namespace vorn::drawn_programs
