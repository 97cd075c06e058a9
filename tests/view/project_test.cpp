// Projection of validated programs onto their deployment graphs: the walk of every statement kind,
// stations, gateways and routes, holds, flows and engine requests, and the examples.

#include "view/deployment/project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "net_dump.hpp"
#include "program_builder.hpp"

using namespace vorn::view::deployment;
using vorn::view::deployment::testing::dump;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

namespace {

Net projected(const ir::Program& p) {
    auto bad = ir::validate(p);
    EXPECT_FALSE(bad) << *bad;
    return project(p);
}

struct Case {
    const char* what;
    void (*build)(pb::ProgramBuilder&);
    const char* net;
};

void check(const Case& c) {
    pb::ProgramBuilder b;
    c.build(b);
    EXPECT_EQ(dump(projected(b.p), true), c.net) << c.what;
}

ir::CExpr eq(ir::CExpr a, ir::CExpr b) { return pb::bin(ir::BinOp::Eq, std::move(a), std::move(b)); }
ir::CExpr coin(double p) { return pb::draw(ir::DistKind::Bernoulli, {pb::num(p)}); }

}  // namespace

TEST(DeploymentProject, Scratch) {
    const Case cases[] = {
        {"a then b",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             b.session(pb::run(a, 1));
             b.session(pb::run(c, 2));
         },
         ""},
        {"a loop of a then b",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             b.session(pb::loop(b.block({pb::run(a, 1), pb::run(c, 1)})));
         },
         ""},
        {"a loop body that branches after choosing",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto k = b.attr("k");
             auto then_b = b.block({pb::run(a, 1)}), else_b = b.block({pb::run(c, 1)});
             b.session(pb::loop(b.block({pb::choose(k, pb::num(2), {pb::num(1)}), pb::branch(eq(pb::attr(k), pb::num(0)), then_b, else_b)})));
         },
         ""},
        {"a loop body that branches on a draw",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto then_b = b.block({pb::run(a, 1)}), else_b = b.block({pb::run(c, 1)});
             b.session(pb::loop(b.block({pb::branch(coin(0.3), then_b, else_b)})));
         },
         ""},
        {"w.p. and else",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b"), d = b.fifo("c");
             b.session(pb::branch(coin(0.3), b.block({pb::run(a, 1)}), b.block({pb::run(c, 1)})));
             b.session(pb::run(d, 1));
         },
         ""},
        {"a known constant with an empty else arm takes one arm",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto x = b.attr("x");
             b.session(pb::set(x, pb::num(1)));
             b.session(pb::branch(eq(pb::attr(x), pb::num(1)), b.block({pb::run(a, 1)}), b.block()));
             b.session(pb::run(c, 1));
         },
         ""},
        {"a known constant with a station in each arm takes both",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto x = b.attr("x");
             b.session(pb::set(x, pb::num(1)));
             b.session(pb::branch(eq(pb::attr(x), pb::num(1)), b.block({pb::run(a, 1)}), b.block({pb::run(c, 1)})));
         },
         ""},
        {"1 == 1 reads no attribute: both arms, the empty one unlabelled",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             b.session(pb::branch(eq(pb::num(1), pb::num(1)), b.block({pb::run(a, 1)}), b.block()));
             b.session(pb::run(c, 1));
         },
         ""},
        {"end in an arm",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             b.session(pb::run(a, 1));
             b.session(pb::branch(coin(0.3), b.block({pb::end()}), b.block({pb::run(c, 1)})));
         },
         ""},
        {"four servers, and a choice captions a family member",
         [](pb::ProgramBuilder& b) {
             auto four = b.fifo("four", 4);
             auto fam = b.stages("fam", 4, ir::CStageKind{ir::CStageKind::Fifo{1}});
             auto i = b.attr("i");
             b.session(pb::run(four, 1));
             b.session(pb::choose(i, pb::num(4), {pb::num(1)}));
             b.session(pb::run(pb::at(fam, 4, pb::attr(i)), pb::work(fam, 1, 4)));
         },
         ""},
        {"delay, PS and engine columns",
         [](pb::ProgramBuilder& b) {
             auto d = b.delay("think");
             auto ps = b.ps("cpu", pb::mul(pb::num(2), pb::ctx(ir::CtxVar::N)));
             auto step = pb::plain_step();
             step.budget = pb::mul(pb::num(64), pb::ctx(ir::CtxVar::Nres));
             auto e = b.engine("gpu", step);
             b.session(pb::run(pb::ref(d), pb::work(d, pb::expo(0.5))));
             b.session(pb::run(ps, 1));
             b.session(pb::request(e, 10, 5));
         },
         ""},
        {"a gateway titled by its leading choice, its route returning to it",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto k = b.attr("k");
             b.session(pb::choose(k, pb::num(2), {pb::num(1)}));
             b.session(pb::run(a, 1));
             b.session(pb::run(c, 1));
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 0, 2});
         },
         ""},
        {"a long choice moves to the caption; two routes share the gateway",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto k = b.attr("replica_index");
             b.session(pb::choose(k, pb::num(2), {pb::num(1)}));
             b.session(pb::run(a, 1));
             b.session(pb::run(c, 1));
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 0, 2});
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 2, 3});
         },
         ""},
        {"a route without a choice",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a");
             b.session(pb::run(a, 1));
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 0, 1});
         },
         ""},
        {"a tick column shared by two holds that run nothing",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a");
             auto x = b.attr("x");
             auto tq = b.pool("tq");
             b.pool_at(tq).queue_every = 0.5;
             b.session(pb::hold({pb::take(tq, 1)}, b.block({pb::set(x, pb::num(1))})));
             b.session(pb::hold({pb::take(tq, 1)}, b.block({pb::set(x, pb::num(2))})));
             b.session(pb::run(a, 1));
         },
         ""},
        {"a leased pool stays held; a zero amount is not live",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto kv = b.pool("kv"), lp = b.pool("lp");
             ir::CStmt::Hold h;
             h.pools = {pb::take(kv, 0), pb::take(lp, 1)};
             h.body = b.block({pb::run(a, 1)});
             h.lease = ir::CStmt::Lease{pb::ref(lp), pb::num(4)};
             b.session(pb::hold(std::move(h)));
             b.session(pb::run(c, 1));
         },
         ""},
        {"a flow over three columns, released twice alike",
         [](pb::ProgramBuilder& b) {
             auto a = b.ps("a", 1), c = b.ps("b", 1), d = b.ps("c", 2);
             auto kv = b.pool("kv");
             auto flow = pb::copy(a, {c, d}, pb::num(1), ir::Share::MaxMin, pb::num(0.5));
             flow.as<ir::CStmt::Run>()->poster = 2;
             auto again = pb::copy(a, {c, d}, pb::num(2), ir::Share::MaxMin, pb::num(0.5));
             again.as<ir::CStmt::Run>()->poster = 0;
             b.session(pb::hold({pb::take(kv, 1)}, b.block({flow, pb::release(pb::ref(kv)), again, pb::release(pb::ref(kv))})));
         },
         ""},
        {"a flow whose releases differ is mixed",
         [](pb::ProgramBuilder& b) {
             auto a = b.ps("a", 1), c = b.ps("b", 1);
             auto kv = b.pool("kv"), lp = b.pool("lp");
             auto flow = pb::copy(a, {c}, pb::num(1), ir::Share::MaxMin);
             b.session(pb::hold({pb::take(kv, 1), pb::take(lp, 1)},
                                b.block({flow, pb::release(pb::ref(kv)), pb::release(pb::ref(lp))})));
         },
         ""},
        {"a join before a flow: its first column from the fork, its last from the rest",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b"), d = b.ps("c", 1), e = b.ps("d", 1);
             b.session(pb::fork(b.block({pb::run(a, 1)})));
             b.session(pb::run(c, 1));
             b.session(pb::join());
             b.session(pb::copy(d, {e}, pb::num(1), ir::Share::MaxMin));
         },
         ""},
    };
    for (const auto& c : cases) check(c);
}

// A trial walk of a loop body must leave no forked ends behind, nor take the ones the real walk
// joins.
TEST(DeploymentProject, ForksUnderTrialLeaveNothingBehind) {
    const Case cases[] = {
        {"while (c) { fork { set x = 1; } run a; } join; run b;",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto cond = b.attr("c"), x = b.attr("x");
             auto leg = b.block({pb::set(x, pb::num(1))});
             b.session(pb::while_(pb::attr(cond), b.block({pb::fork(leg), pb::run(a, 1)})));
             b.session(pb::join());
             b.session(pb::run(c, 1));
         },
         "node 0  kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\nedge n0 -> n1\nedge n1 -> n2\nedge n0 -> n2\nedge n2 -> exit\n"},
        {"fork { run f; } loop { join; run a; }",
         [](pb::ProgramBuilder& b) {
             auto f = b.fifo("f"), a = b.fifo("a");
             b.session(pb::fork(b.block({pb::run(f, 1)})));
             b.session(pb::loop(b.block({pb::join(), pb::run(a, 1)})));
         },
         "node 0  kind 4 held []\n"
         "node 1 f kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 a kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\nedge n0 -> n1\nedge n0 -> n2\nedge n1 -> n2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NO_THROW(check(c));
    }
}
