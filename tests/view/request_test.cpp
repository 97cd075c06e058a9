// One request's body: server calls, statement comparison and the derived program.

#include "view/deployment/request.hpp"

#include <gtest/gtest.h>

#include "program_builder.hpp"

using namespace vorn::view::deployment;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;
using ir::Side;

namespace {

// Pools kv (alone) and fam (a family of 2), stage s, attributes x and y.
struct World {
    // Members initialise in declaration order, so the builder exists before the pools, stage and
    // attributes below are declared through it, and every World gets the same indices.
    pb::ProgramBuilder b;
    ir::PoolIdx kv = b.pool("kv");
    ir::PoolIdx fam = b.pools("fam", 2);
    ir::StageIdx s = b.fifo("s");
    ir::Slot x = b.attr("x"), y = b.attr("y");

    // A workload hold of `take` around a workload block holding the server statements `call`.
    ir::CStmt hold(ir::HoldPool take, std::vector<ir::CStmt> call) {
        return pb::hold({std::move(take)}, b.block(std::move(call)));
    }
    // Appends `st` to the session block marked as a workload statement; the cases add server calls
    // through `b.session` instead.
    void workload(ir::CStmt st) { b.add(b.p.session, std::move(st), Side::Workload); }
};

}  // namespace

// A program is derived only when every server call site holds the same statements under holds of
// the same pools and index expressions, in the same number; only the amounts taken may differ, as
// the kv 1 and kv 5 case shows.
TEST(DeploymentRequest, DerivedProgramOnlyForOneDistinctCall) {
    struct Case {
        const char* what;
        void (*build)(World&);
        bool derived;
    } cases[] = {
        {"no server call", [](World& w) { w.workload(pb::set(w.x, pb::num(1))); }, false},
        {"one call", [](World& w) { w.b.session(pb::run(w.s, 1)); }, true},
        {"two different calls",
         [](World& w) {
             auto a = w.b.block({pb::run(w.s, 1)});
             auto c = w.b.block({pb::run(w.s, 2)});
             // The branch's two blocks run `s` with work 1 and 2, so there are two distinct calls
             // and nothing is derived.
             w.workload(pb::branch(pb::attr(w.x), a, c));
         },
         false},
        {"the same call twice under holds of one pool with different amounts",
         [](World& w) {
             w.workload(w.hold(pb::take(w.kv, 1), {pb::run(w.s, 1)}));
             w.workload(w.hold(pb::take(w.kv, 5), {pb::run(w.s, 1)}));
         },
         true},
        {"holds of different pools",
         [](World& w) {
             w.workload(w.hold(pb::take(w.kv, 1), {pb::run(w.s, 1)}));
             w.workload(w.hold(pb::take(w.fam, 1), {pb::run(w.s, 1)}));
         },
         false},
        {"different index expressions of one family",
         [](World& w) {
             auto at = [&](ir::Slot a) { return pb::take(pb::at(w.fam, 2, pb::attr(a)), pb::units(w.fam, 1)); };
             w.workload(w.hold(at(w.x), {pb::run(w.s, 1)}));
             w.workload(w.hold(at(w.y), {pb::run(w.s, 1)}));
         },
         false},
        {"different numbers of holds",
         [](World& w) {
             w.workload(w.hold(pb::take(w.kv, 1), {pb::run(w.s, 1)}));
             w.b.session(pb::run(w.s, 1));
         },
         false},
        {"runs differing only inside an else-block",
         [](World& w) {
             // Each call shares the then-block content but gets its own else-block work, 2 then 3,
             // so the comparison has to descend into nested blocks to tell them apart.
             auto call = [&](double work) {
                 return pb::branch(pb::attr(w.x), w.b.block({pb::run(w.s, 1)}), w.b.block({pb::run(w.s, work)}));
             };
             w.b.session(call(2));
             // The workload statement between the two server calls keeps them as two separate
             // sites.
             w.workload(pb::set(w.x, pb::num(0)));
             w.b.session(call(3));
         },
         false},
        {"equal runs with their own nested blocks",
         [](World& w) {
             // Each call builds new blocks with equal content, so calls count as the same even
             // though their block indices differ.
             auto call = [&] {
                 return pb::branch(pb::attr(w.x), w.b.block({pb::run(w.s, 1)}), w.b.block({pb::run(w.s, 2)}));
             };
             w.b.session(call());
             w.workload(pb::set(w.x, pb::num(0)));
             w.b.session(call());
         },
         true},
    };
    // A fresh World per case keeps one case's blocks and statements out of the next case's
    // program.
    for (const auto& c : cases) {
        World w;
        c.build(w);
        EXPECT_EQ(request(w.b.p).has_value(), c.derived) << c.what;
    }
}

TEST(DeploymentRequest, DerivedSessionIsTheCallWrappedInItsHolds) {
    World w;
    auto inner_body = w.b.block({pb::set(w.y, pb::num(0)), pb::run(w.s, 1), pb::run(w.s, 2)}, Side::Server);
    // Flipping the `set` to the workload side leaves only the two runs as the server call, so the
    // derived block holds just those two.
    w.b.p.sides[inner_body][0] = Side::Workload;
    auto inner = pb::hold({pb::take(w.fam, 3)}, inner_body);
    auto outer_body = w.b.block({inner}, Side::Workload);
    w.workload(pb::hold({pb::take(w.kv, 1)}, outer_body));
    // Only `gw`, whose span 1 to 3 covers exactly the runs at positions 1 and 2, is expected to
    // move onto the derived block as 0 to 2; `in` also covers the `set` at 0, and `far` is on the
    // outer block, so both stay.
    w.b.p.routes = {{"gw", inner_body, 1, 3}, {"in", inner_body, 0, 2}, {"far", outer_body, 0, 1}};
    // Every other part of the program set apart from its default, so that the derived program
    // shows it kept each.
    ir::Program& p = w.b.p;
    p.observes = {"seen"};
    p.trace = "t.csv";
    p.trace_ordered = true;
    p.horizon = 7;
    p.warmup = 1;
    p.seed = 9;
    p.arrivals = 5;
    p.slot_cached = 10, p.slot_serial = 11, p.slot_turn = 12, p.slot_new = 13, p.slot_out = 14;
    p.slot_think = 15, p.slot_more = 16, p.slot_forced = 17, p.slot_computed = 18;
    p.hidden = {3};
    p.gauges.emplace_back();
    p.claims.emplace_back();
    p.registers.emplace_back();
    // A copy taken before `request` runs, so the check after it proves the input program is left
    // unchanged.
    const ir::Program before = w.b.p;

    auto d = request(w.b.p);
    ASSERT_TRUE(d);
    EXPECT_EQ(w.b.p, before);
    const std::size_t n = before.blocks.size();
    // Three blocks are appended after the existing ones, whose indices and content stay as they
    // were.
    ASSERT_EQ(d->blocks.size(), n + 3);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(d->blocks[i], before.blocks[i]) << i;
    // The run, then the inner hold around it, then the outer hold around that.
    EXPECT_EQ(d->blocks[n], (ir::Block{pb::run(w.s, 1), pb::run(w.s, 2)}));
    EXPECT_EQ(d->sides[n], (std::vector<Side>{Side::Server, Side::Server}));
    // Replaces a hold's body index and wraps it as a one-statement block, the form expected at
    // each wrapping level.
    auto copy = [](ir::CStmt h, ir::BlockIdx body) {
        h.as<ir::CStmt::Hold>()->body = body;
        return ir::Block{h};
    };
    EXPECT_EQ(d->blocks[n + 1], copy(inner, n));
    // The session's first statement is the outer kv hold added by `workload`, now pointing at the
    // inner wrapper.
    EXPECT_EQ(d->blocks[n + 2], copy(before.blocks[before.session][0], n + 1));
    EXPECT_EQ(d->sides[n + 1], std::vector<Side>{Side::Workload});
    EXPECT_EQ(d->sides[n + 2], std::vector<Side>{Side::Workload});
    // The new session is the outermost wrapper, so running it enters kv, then fam, then the two
    // runs.
    EXPECT_EQ(d->session, n + 2);
    EXPECT_EQ(d->routes, (std::vector<ir::Route>{{"gw", n, 0, 2}, {"in", inner_body, 0, 2}, {"far", outer_body, 0, 1}}));
    // Nothing else changes.
    ir::Program rest = *d;
    rest.blocks.resize(n);
    rest.sides.resize(n);
    rest.session = before.session;
    rest.routes = before.routes;
    EXPECT_EQ(rest, before);
}

TEST(DeploymentRequest, SitesListServerRunsInTextOrder) {
    World w;
    auto then_b = w.b.block({pb::run(w.s, 1)});
    auto held = w.b.block({pb::run(w.s, 2), pb::run(w.s, 3)});
    // Sessions runs 0, 4 and 5 at positions 0, 3 and 4; the workload statements at 1 and 2 split
    // them into the sites 0 to 1 and 3 to 5.
    w.b.session(pb::run(w.s, 0));
    // The empty else-block holds no runs, so it yields no site.
    w.workload(pb::branch(pb::attr(w.x), then_b, w.b.block()));
    w.workload(pb::hold({pb::take(w.kv, 1)}, held));
    w.b.session(pb::run(w.s, 4));
    w.b.session(pb::run(w.s, 5));
    std::vector<ir::CStmt> stack;
    std::vector<Site> out;
    // `stack` gathers the holds around the current block while the walk descends and must be empty
    // again when it returns; each site records the holds in force, one for `held`.
    sites(w.b.p, w.b.p.session, stack, out);
    EXPECT_TRUE(stack.empty());
    struct Want {
        std::size_t holds;
        ir::BlockIdx block;
        std::uint64_t start, end;
    } want[] = {{0, w.b.p.session, 0, 1}, {0, then_b, 0, 1}, {1, held, 0, 2}, {0, w.b.p.session, 3, 5}};
    ASSERT_EQ(out.size(), std::size(want));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].holds.size(), want[i].holds) << i;
        EXPECT_EQ(out[i].block, want[i].block) << i;
        EXPECT_EQ(out[i].start, want[i].start) << i;
        EXPECT_EQ(out[i].end, want[i].end) << i;
    }
}

TEST(DeploymentRequest, SameStmtsComparesValuesAndNestedBlocks) {
    World w;
    // `b1` and `b2` are distinct blocks with equal content and `b3` differs, so the cases can tell
    // content from index comparison.
    auto b1 = w.b.block({pb::run(w.s, 1)});
    auto b2 = w.b.block({pb::run(w.s, 1)});
    auto b3 = w.b.block({pb::run(w.s, 2)});
    using L = std::vector<ir::CStmt>;
    struct Case {
        const char* what;
        L a, b;
        bool same;
    } cases[] = {
        {"empty", {}, {}, true},
        {"different lengths", {pb::run(w.s, 1)}, {}, false},
        {"equal", {pb::run(w.s, 1), pb::turn()}, {pb::run(w.s, 1), pb::turn()}, true},
        {"different kinds", {pb::turn()}, {pb::end()}, false},
        {"different values", {pb::set(w.x, pb::num(1))}, {pb::set(w.x, pb::num(2))}, false},
        {"blocks compared by content", {pb::loop(b1)}, {pb::loop(b2)}, true},
        {"different nested content", {pb::loop(b1)}, {pb::loop(b3)}, false},
        {"then-blocks before else-blocks", {pb::branch(pb::num(1), b1, b3)}, {pb::branch(pb::num(1), b3, b1)}, false},
        {"different attributes", {pb::choose(w.x, pb::num(2), {})}, {pb::choose(w.y, pb::num(2), {})}, false},
    };
    // The program is passed so `same_stmts` can look up nested blocks by index.
    for (const auto& c : cases) EXPECT_EQ(same_stmts(w.b.p, c.a, c.b), c.same) << c.what;
}
