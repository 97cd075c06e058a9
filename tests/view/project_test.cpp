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

// EXPECT_FALSE records a validation failure but lets the test go on, and gtest evaluates the
// streamed *bad only when the expectation fails, that is, when bad holds an error. The program is
// projected either way.
Net projected(const ir::Program& p) {
    auto bad = ir::validate(p);
    EXPECT_FALSE(bad) << *bad;
    return project(p);
}

// build fills an empty builder; net is the exact dump text expected with dump's second argument
// set to true.
struct Case {
    const char* what;
    void (*build)(pb::ProgramBuilder&);
    const char* net;
};

// Each check uses its own builder, so stage, pool and attribute indices start from zero in every
// case.
void check(const Case& c) {
    pb::ProgramBuilder b;
    c.build(b);
    EXPECT_EQ(dump(projected(b.p), true), c.net) << c.what;
}

// Builds an equality expression; its dump label is the plain "x == 1" form seen on branch edges.
ir::CExpr eq(ir::CExpr a, ir::CExpr b) { return pb::bin(ir::BinOp::Eq, std::move(a), std::move(b)); }
// A Bernoulli draw with probability p. Branches on it are labelled "w.p. p" on the taken arm and
// "else" on the other.
ir::CExpr coin(double p) { return pb::draw(ir::DistKind::Bernoulli, {pb::num(p)}); }

}  // namespace

TEST(DeploymentProject, WalkedPrograms) {
    const Case cases[] = {
        {"a then b",
         [](pb::ProgramBuilder& b) {
             // Stages are numbered in creation order, so "a" is stage 0 and "b" (held in c) is
             // stage 1.
             auto a = b.fifo("a"), c = b.fifo("b");
             // Sessions run in order. The first station gets the edge from client, each next
             // station an edge from the one before, and the last an edge to exit.
             b.session(pb::run(a, 1));
             b.session(pb::run(c, 2));
         },
         "node 0 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 1 b kind 0 stage 1 held [] title 'FIFO' work '2' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> exit\n"},
        {"a loop of a then b",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             // The loop's last column gets a "back" edge to its first, and the graph has no edge
             // to exit because the loop never leaves.
             b.session(pb::loop(b.block({pb::run(a, 1), pb::run(c, 1)})));
         },
         "node 0 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 1 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> n0 back\n"},
        {"a loop body that branches after choosing",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto k = b.attr("k");
             auto then_b = b.block({pb::run(a, 1)}), else_b = b.block({pb::run(c, 1)});
             // The choose right before the branch gives the branch node its name "choose k". The
             // arm edges carry the condition and "else", and both arms loop back to that node.
             b.session(pb::loop(b.block({pb::choose(k, pb::num(2), {pb::num(1)}), pb::branch(eq(pb::attr(k), pb::num(0)), then_b, else_b)})));
         },
         "node 0 choose k kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1 'k == 0'\n"
         "edge n0 -> n2 'else'\n"
         "edge n1 -> n0 back\n"
         "edge n2 -> n0 back\n"},
        {"a loop body that branches on a draw",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto then_b = b.block({pb::run(a, 1)}), else_b = b.block({pb::run(c, 1)});
             // A branch on a draw with no choose before it gives an unnamed branch node, hence the
             // double space in its dump.
             b.session(pb::loop(b.block({pb::branch(coin(0.3), then_b, else_b)})));
         },
         "node 0  kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1 'w.p. 0.3'\n"
         "edge n0 -> n2 'else'\n"
         "edge n1 -> n0 back\n"
         "edge n2 -> n0 back\n"},
        {"w.p. and else",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b"), d = b.fifo("c");
             b.session(pb::branch(coin(0.3), b.block({pb::run(a, 1)}), b.block({pb::run(c, 1)})));
             b.session(pb::run(d, 1));
         },
         "node 0  kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "node 3 c kind 0 stage 2 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1 'w.p. 0.3'\n"
         "edge n0 -> n2 'else'\n"
         "edge n1 -> n3\n"
         "edge n2 -> n3\n"
         "edge n3 -> exit\n"},
        {"a known constant with an empty else arm takes one arm",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto x = b.attr("x");
             b.session(pb::set(x, pb::num(1)));
             // x was set to 1 just before, so the condition is known. With an empty else arm only
             // the then arm is walked and no branch node is drawn.
             b.session(pb::branch(eq(pb::attr(x), pb::num(1)), b.block({pb::run(a, 1)}), b.block()));
             b.session(pb::run(c, 1));
         },
         "node 0 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 1 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> exit\n"},
        {"a known constant with a station in each arm takes both",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto x = b.attr("x");
             b.session(pb::set(x, pb::num(1)));
             // Even with x known, a station in each arm keeps the branch node and both labelled
             // arms.
             b.session(pb::branch(eq(pb::attr(x), pb::num(1)), b.block({pb::run(a, 1)}), b.block({pb::run(c, 1)})));
         },
         "node 0  kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1 'x == 1'\n"
         "edge n0 -> n2 'else'\n"
         "edge n1 -> exit\n"
         "edge n2 -> exit\n"},
        {"1 == 1 reads no attribute: both arms, the empty one unlabelled",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             // A condition that reads no attribute is not treated as known. Both arms are drawn;
             // the empty arm becomes an unlabelled edge from n0 straight to the next station.
             b.session(pb::branch(eq(pb::num(1), pb::num(1)), b.block({pb::run(a, 1)}), b.block()));
             b.session(pb::run(c, 1));
         },
         "node 0  kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1 '1 == 1'\n"
         "edge n1 -> n2\n"
         "edge n0 -> n2\n"
         "edge n2 -> exit\n"},
        {"end in an arm",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             b.session(pb::run(a, 1));
             // end in an arm turns that arm into a labelled edge to exit instead of a column.
             b.session(pb::branch(coin(0.3), b.block({pb::end()}), b.block({pb::run(c, 1)})));
         },
         "node 0 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 1 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> exit 'w.p. 0.3'\n"
         "edge n0 -> n1 'else'\n"
         "edge n1 -> exit\n"},
        {"four servers, and a choice captions a family member",
         [](pb::ProgramBuilder& b) {
             // A FIFO with 4 servers is captioned "4 servers".
             auto four = b.fifo("four", 4);
             auto fam = b.stages("fam", 4, ir::CStageKind{ir::CStageKind::Fifo{1}});
             auto i = b.attr("i");
             b.session(pb::run(four, 1));
             b.session(pb::choose(i, pb::num(4), {pb::num(1)}));
             // A family member picked by i is named fam[i] and captioned "choose i of 4", the
             // bound given to choose.
             b.session(pb::run(pb::at(fam, 4, pb::attr(i)), pb::work(fam, 1, 4)));
         },
         "node 0 four kind 0 stage 0 held [] title 'FIFO' caption '4 servers' work '1' modes [0]\n"
         "node 1 fam[i] kind 0 stage 1 held [] title 'FIFO' caption 'choose i of 4' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> exit\n"},
        {"delay, PS and engine columns",
         [](pb::ProgramBuilder& b) {
             auto d = b.delay("think");
             // In captions the rate context N reads as "present" and Nres (below) as
             // "running.count". The engine column shows modes [1 2] and no work.
             auto ps = b.ps("cpu", pb::mul(pb::num(2), pb::ctx(ir::CtxVar::N)));
             auto step = pb::plain_step();
             step.budget = pb::mul(pb::num(64), pb::ctx(ir::CtxVar::Nres));
             auto e = b.engine("gpu", step);
             b.session(pb::run(pb::ref(d), pb::work(d, pb::expo(0.5))));
             b.session(pb::run(ps, 1));
             b.session(pb::request(e, 10, 5));
         },
         "node 0 think kind 2 stage 0 held [] title '~exp(0.5)' caption 'delay' work '~exp(0.5)' modes [0]\n"
         "node 1 cpu kind 1 stage 1 held [] title 'PS' caption '2 * present' work '1' modes [0]\n"
         "node 2 gpu kind 3 stage 2 held [] title 'engine' caption 'tokens cap 64 * running.count' modes [1 2]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> n2\n"
         "edge n2 -> exit\n"},
        {"a gateway titled by its leading choice, its route returning to it",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto k = b.attr("k");
             b.session(pb::choose(k, pb::num(2), {pb::num(1)}));
             b.session(pb::run(a, 1));
             b.session(pb::run(c, 1));
             // Per the expected graph, this route covers statements 0 and 1. Its gateway is titled
             // by the leading choose, a's column gets a "back route" edge to the gateway, and the
             // walk then continues to b.
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 0, 2});
         },
         "node 0 gw kind 6 held [] title 'choose k'\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> n0 back route\n"
         "edge n0 -> n2\n"
         "edge n2 -> exit\n"},
        {"a long choice moves to the caption; two routes share the gateway",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             // With the longer attribute name the choice moves to the caption and the title falls
             // back to "route".
             auto k = b.attr("replica_index");
             b.session(pb::choose(k, pb::num(2), {pb::num(1)}));
             b.session(pb::run(a, 1));
             b.session(pb::run(c, 1));
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 0, 2});
             // The second route starts where the first ends, so both reuse one gateway column, and
             // the walk leaves it for exit.
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 2, 3});
         },
         "node 0 gw kind 6 held [] title 'route' caption 'choose replica_index'\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> n0 back route\n"
         "edge n0 -> n2\n"
         "edge n2 -> n0 back route\n"
         "edge n0 -> exit\n"},
        {"a route without a choice",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a");
             b.session(pb::run(a, 1));
             b.p.routes.push_back(ir::Route{"gw", b.p.session, 0, 1});
         },
         "node 0 gw kind 6 held [] title 'route'\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> n0 back route\n"
         "edge n0 -> exit\n"},
        {"a tick column shared by two holds that run nothing",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a");
             auto x = b.attr("x");
             auto tq = b.pool("tq");
             // A pool with queue_every gets a "tick" column captioned "every 0.5" when its holds
             // run no station.
             b.pool_at(tq).queue_every = 0.5;
             b.session(pb::hold({pb::take(tq, 1)}, b.block({pb::set(x, pb::num(1))})));
             // Both holds would produce the same span; the dump keeps one hold over the shared
             // tick column.
             b.session(pb::hold({pb::take(tq, 1)}, b.block({pb::set(x, pb::num(2))})));
             b.session(pb::run(a, 1));
         },
         "node 0 tick kind 2 held [0] caption 'every 0.5'\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> exit\n"
         // The second hold's span covers what the first one's does: one is kept.
         "hold 0 (0,0)\n"},
        {"a leased pool stays held; a zero amount is not live",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto kv = b.pool("kv"), lp = b.pool("lp");
             ir::CStmt::Hold h;
             // kv is taken with amount 0, so it is not live and never shows in held. Only lp (pool
             // 1) is held.
             h.pools = {pb::take(kv, 0), pb::take(lp, 1)};
             h.body = b.block({pb::run(a, 1)});
             // The lease on lp keeps it held past the hold body: b, run after the hold, still
             // shows held [1].
             h.lease = ir::CStmt::Lease{pb::ref(lp), pb::num(4)};
             b.session(pb::hold(std::move(h)));
             b.session(pb::run(c, 1));
         },
         "node 0 a kind 0 stage 0 held [1] title 'FIFO' work '1' modes [0]\n"
         "node 1 b kind 0 stage 1 held [1] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> exit\n"
         "hold 0 (1,0) (1,1)\n"},
        {"a flow over three columns, released twice alike",
         [](pb::ProgramBuilder& b) {
             auto a = b.ps("a", 1), c = b.ps("b", 1), d = b.ps("c", 2);
             auto kv = b.pool("kv");
             auto flow = pb::copy(a, {c, d}, pb::num(1), ir::Share::MaxMin, pb::num(0.5));
             // The two flows differ only in amount and poster. They merge into one flow entry
             // whose posters list both, 2 then 0.
             flow.as<ir::CStmt::Run>()->poster = 2;
             auto again = pb::copy(a, {c, d}, pb::num(2), ir::Share::MaxMin, pb::num(0.5));
             again.as<ir::CStmt::Run>()->poster = 0;
             // Each flow is followed by the same release of kv, so the flow reads "released kv".
             // Repeating the flow yields the back edge from n2 to n0.
             b.session(pb::hold({pb::take(kv, 1)}, b.block({flow, pb::release(pb::ref(kv)), again, pb::release(pb::ref(kv))})));
         },
         "node 0 a kind 1 stage 0 held [] title 'PS' caption '1' work '1' modes [0]\n"
         "node 1 b kind 1 stage 1 held [] title 'PS' caption '1'\n"
         "node 2 c kind 1 stage 2 held [] title 'PS' caption '2'\n"
         "edge client -> n0\n"
         "edge n2 -> n0 back\n"
         "edge n2 -> exit\n"
         "flow [0 1 2] posters [2 0] 'latency (0.5)' released kv\n"
         "hold 0 (0,0) (0,1) (0,2)\n"},
        {"a flow whose releases differ is mixed",
         [](pb::ProgramBuilder& b) {
             auto a = b.ps("a", 1), c = b.ps("b", 1);
             auto kv = b.pool("kv"), lp = b.pool("lp");
             auto flow = pb::copy(a, {c}, pb::num(1), ir::Share::MaxMin);
             // After this flow come releases of two different pools, so the flow is marked "mixed"
             // rather than naming a pool.
             b.session(pb::hold({pb::take(kv, 1), pb::take(lp, 1)},
                                b.block({flow, pb::release(pb::ref(kv)), pb::release(pb::ref(lp))})));
         },
         "node 0 a kind 1 stage 0 held [0 1] title 'PS' caption '1' work '1' modes [0]\n"
         "node 1 b kind 1 stage 1 held [0 1] title 'PS' caption '1'\n"
         "edge client -> n0\n"
         "edge n1 -> exit\n"
         "flow [0 1] posters [] mixed\n"
         "hold 0 (0,0) (0,1) (1,0) (1,1)\n"},
        {"a join before a flow: its first column from the fork, its last from the rest",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b"), d = b.ps("c", 1), e = b.ps("d", 1);
             b.session(pb::fork(b.block({pb::run(a, 1)})));
             b.session(pb::run(c, 1));
             b.session(pb::join());
             // Per the expected edges, the flow's first column n3 follows the forked leg's a (n1),
             // and its last column n4 follows b (n2), the station after the fork.
             b.session(pb::copy(d, {e}, pb::num(1), ir::Share::MaxMin));
         },
         "node 0  kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "node 3 c kind 1 stage 2 held [] title 'PS' caption '1' work '1' modes [0]\n"
         "node 4 d kind 1 stage 3 held [] title 'PS' caption '1'\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n0 -> n2\n"
         "edge n1 -> n3\n"
         "edge n2 -> n4\n"
         "edge n4 -> exit\n"
         "flow [3 4] posters []\n"},
        {"a replica chosen by an attribute: its pool and station form an instance",
         [](pb::ProgramBuilder& b) {
             auto fam = b.stages("fam", 2, ir::CStageKind{ir::CStageKind::Fifo{1}});
             auto kv = b.pools("kv", 2);
             auto i = b.attr("i");
             b.session(pb::choose(i, pb::num(2), {pb::num(1)}));
             // The chosen pool member and the chosen station form one instance, marked members,
             // that lists pool 0 and node 0.
             b.session(pb::hold({pb::take(pb::at(kv, 2, pb::attr(i)), pb::units(kv, 1, 2))},
                                b.block({pb::run(pb::at(fam, 2, pb::attr(i)), pb::work(fam, 1, 2))})));
         },
         "node 0 fam[i] kind 0 stage 0 held [0] title 'FIFO' caption 'choose i of 2' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> exit\n"
         "instance choose i of 2 nodes [0] pools [0] members\n"
         "hold 0 (0,0)\n"},
        {"a while loop may be skipped",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto x = b.attr("x");
             // A while loop can run zero times: besides passing through a, n0 has a direct edge to
             // b.
             b.session(pb::while_(pb::attr(x), b.block({pb::run(a, 1)})));
             b.session(pb::run(c, 1));
         },
         "node 0  kind 4 held []\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> n2\n"
         "edge n0 -> n2\n"
         "edge n2 -> exit\n"},
        {"a column found again keeps the pools held both times, the first work and both modes",
         [](pb::ProgramBuilder& b) {
             auto a = b.engine("a");
             auto kv = b.pool("kv");
             b.session(pb::hold({pb::take(kv, 1)}, b.block({pb::run(pb::ref(a), pb::work(a, 1), ir::RunMode::Prefill)})));
             // Engine a is met twice, once inside the hold with Prefill and once outside with
             // Decode. It stays one column with the first work and modes [1 2], and the hold still
             // covers it.
             b.session(pb::run(pb::ref(a), pb::work(a, 2), ir::RunMode::Decode));
         },
         "node 0 a kind 3 stage 0 held [] title 'engine' caption 'tokens cap 8192' work '1' modes [1 2]\n"
         "edge client -> n0\n"
         "edge n0 -> exit\n"
         "hold 0 (0,0)\n"},
        {"where one route ends and another starts, the end comes first",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             b.session(pb::run(a, 1));
             b.session(pb::run(c, 1));
             b.p.routes.push_back(ir::Route{"g1", b.p.session, 0, 1});
             // Route g1 ends at the statement where g2 begins. The walk returns to g1's gateway
             // first and only then enters g2's.
             b.p.routes.push_back(ir::Route{"g2", b.p.session, 1, 2});
         },
         "node 0 g1 kind 6 held [] title 'route'\n"
         "node 1 a kind 0 stage 0 held [] title 'FIFO' work '1' modes [0]\n"
         "node 2 g2 kind 6 held [] title 'route'\n"
         "node 3 b kind 0 stage 1 held [] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> n0 back route\n"
         "edge n0 -> n2\n"
         "edge n2 -> n3\n"
         "edge n3 -> n2 back route\n"
         "edge n2 -> exit\n"},
        {"a session that reaches no station has no edge to the exit",
         [](pb::ProgramBuilder& b) {
             auto x = b.attr("x");
             // A session that only sets an attribute projects to an empty dump, with no nodes and
             // no exit edge.
             b.session(pb::set(x, pb::num(1)));
         },
         ""},
    };
    // check uses EXPECT_EQ, so one failing case reports its what and the rest still run.
    for (const auto& c : cases) check(c);
}

// A trial walk of a loop body must leave no forked ends behind, nor take the ones the real walk
// joins.
TEST(DeploymentProject, ForksUnderTrialLeaveNothingBehind) {
    // SCOPED_TRACE names the case in any failure, and EXPECT_NO_THROW catches a projection that
    // throws inside check.
    const Case cases[] = {
        {"while (c) { fork { set x = 1; } run a; } join; run b;",
         [](pb::ProgramBuilder& b) {
             auto a = b.fifo("a"), c = b.fifo("b");
             auto cond = b.attr("c"), x = b.attr("x");
             auto leg = b.block({pb::set(x, pb::num(1))});
             // The fork sits inside the while body and the join after the loop. The expected graph
             // shows no leftover column for the fork's leg, which only sets x.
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
             // The join inside the loop body meets the fork from before the loop. Per the expected
             // edges, f (n1) leads into a (n2) without a back edge.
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

namespace {

// An engine family e of 4 whose requests take their member of the kv family, with a connector:
// member k's load block runs on member k + 2 (mod 4) of the xfer family of 4 and on member k + 1
// (mod 2) of the nic family of 2; its save block runs on store. The session chooses i and requests
// e[i].
enum class Source { Hit, Deferred, Negative };

// Pools kv[0..3] are indices 0 to 3 and host is 4. Stages xfer take 0 to 3, nic 4 and 5, store 6,
// and the engine family e starts at 7, which is why the dump shows held [0 4], nic[1] at stage 4,
// store at 6 and e[i] at 7.
void connector_program(pb::ProgramBuilder& b, Source source) {
    const bool deferred = source == Source::Deferred;
    auto kv = b.pools("kv", 4);
    auto host = b.pool("host");
    auto xfer = b.stages("xfer", 4, ir::CStageKind{ir::CStageKind::Fifo{1}});
    auto nic = b.stages("nic", 2, ir::CStageKind{ir::CStageKind::Fifo{1}});
    auto store = b.fifo("store");
    auto i = b.attr("i");
    auto loaded = b.attr("e.loaded"), saved = b.attr("e.saved"), done = b.attr("e.load_done");
    auto record = b.observe("e.loaded");
    auto src = b.attr("src");
    ir::CStep step = pb::plain_step();
    auto e = b.stages("e", 4, ir::CStageKind{ir::CStageKind::Step{step}});
    for (std::uint32_t k = 0; k < 4; ++k) {
        ir::CStep& s = b.step(e + k);
        // Each engine member k uses kv member k as memory, the pool its request takes.
        s.memory = kv + k;
        ir::CRequest rq;
        // In the deferred case, the kv amount (1 - Loaded) * 8 depends on what was loaded. The
        // expected dump shows kv held only from the engine onward, while host is held from the
        // load.
        ir::CExpr amount = deferred ? pb::mul(pb::bin(ir::BinOp::Sub, pb::num(1), pb::ctx(ir::CtxVar::Loaded)), pb::num(8))
                                    : pb::num(8);
        rq.pools = {pb::take(pb::ref(kv + k), pb::units(kv + k, amount)), pb::take(host, 1)};
        s.request = rq;
        ir::CConnector c;
        // Member 0's load block, the one a request on e[i] draws, runs on xfer[2] and nic[1].
        auto load_block = b.block({pb::run(pb::ref(xfer + (k + 2) % 4), pb::work(xfer + (k + 2) % 4, 1)),
                                   pb::run(pb::at(nic, 2, pb::num((k + 1) % 2)), pb::work(nic, 1, 2))});
        // The load runs under the Hit context condition, and the save runs under the constant 1.
        c.load = ir::ConnectorPart{pb::ctx(ir::CtxVar::Hit), load_block};
        c.save = ir::ConnectorPart{pb::num(1), b.block({pb::run(store, 1)})};
        // Only the Negative case reads its source from src. The session sets src to -1, and the
        // expected dump then has no load columns, only the engine and store.
        if (source == Source::Negative) c.from = src;
        c.loaded = loaded;
        c.saved = saved;
        c.load_done = done;
        c.record = record;
        s.connector = c;
    }
    if (source == Source::Negative) b.session(pb::set(src, pb::num(-1)));
    b.session(pb::choose(i, pb::num(4), {pb::num(1)}));
    // The request picks e[i] with the i chosen just before. The load columns and the engine form
    // the "choose i of 4" instance.
    b.session(pb::request(pb::at(e, 4, pb::attr(i)), pb::num(10), pb::num(5)));
}

}  // namespace

TEST(DeploymentProject, EngineRequestWalksItsConnector) {
    const Case cases[] = {
        {"request pools held over the load, the engine and the save", [](pb::ProgramBuilder& b) { connector_program(b, Source::Hit); },
         "node 0 xfer[i] kind 0 stage 0 held [0 4] title 'FIFO' caption 'choose i of 4' work '1' modes [0]\n"
         "node 1 e[i] kind 3 stage 7 held [0 4] title 'engine' caption 'tokens cap 8192' modes [1 2]\n"
         "node 2 nic[1] kind 0 stage 4 held [0 4] title 'FIFO' work '1' modes [0]\n"
         "node 3 store kind 0 stage 6 held [0 4] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n2\n"
         "edge n2 -> n1 back\n"
         "edge n1 -> n3\n"
         "edge n3 -> exit\n"
         "instance choose i of 4 nodes [0 1] pools [] members\n"
         "hold 0 (0,0) (0,2) (0,1) (0,3) (4,0) (4,2) (4,1) (4,3)\n"},
        {"a pool sized by what is loaded is held only after the load", [](pb::ProgramBuilder& b) { connector_program(b, Source::Deferred); },
         "node 0 xfer[i] kind 0 stage 0 held [4] title 'FIFO' caption 'choose i of 4' work '1' modes [0]\n"
         "node 1 e[i] kind 3 stage 7 held [4 0] title 'engine' caption 'tokens cap 8192' modes [1 2]\n"
         "node 2 nic[1] kind 0 stage 4 held [4] title 'FIFO' work '1' modes [0]\n"
         "node 3 store kind 0 stage 6 held [4 0] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n2\n"
         "edge n2 -> n1 back\n"
         "edge n1 -> n3\n"
         "edge n3 -> exit\n"
         "instance choose i of 4 nodes [0 1] pools [] members\n"
         "hold 0 (0,1) (0,3) (4,0) (4,2) (4,1) (4,3)\n"},
        {"a source set to a negative number: no load, but the save", [](pb::ProgramBuilder& b) { connector_program(b, Source::Negative); },
         "node 0 e[i] kind 3 stage 7 held [0 4] title 'engine' caption 'tokens cap 8192' modes [1 2]\n"
         "node 1 store kind 0 stage 6 held [0 4] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> exit\n"
         "hold 0 (0,0) (0,1) (4,0) (4,1)\n"},
        {"a source set to a negative number: no load, but the save", [](pb::ProgramBuilder& b) { connector_program(b, Source::Negative); },
         "node 0 e[i] kind 3 stage 7 held [0 4] title 'engine' caption 'tokens cap 8192' modes [1 2]\n"
         "node 1 store kind 0 stage 6 held [0 4] title 'FIFO' work '1' modes [0]\n"
         "edge client -> n0\n"
         "edge n0 -> n1\n"
         "edge n1 -> exit\n"
         "hold 0 (0,0) (0,1) (4,0) (4,1)\n"},
    };
    for (const auto& c : cases) check(c);
}

// Every example program projects; the graph reaches the client's exit and every index it holds
// names a column.
TEST(DeploymentProject, ExamplesProject) {
    // VORN_TEST_DATA is a macro path; the examples directory sits two levels above it.
    // directory_iterator throws if that directory is missing.
    const std::filesystem::path dir = std::filesystem::path(VORN_TEST_DATA) / ".." / ".." / "examples";
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Only .json files are parsed; anything else in the directory is skipped.
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        auto program = ir::from_json(text.str());
        // ASSERT ends this test on the first file that fails to parse, after reporting the
        // parser's error.
        ASSERT_TRUE(program) << program.error();
        Net net;
        // ASSERT_NO_THROW needs a statement, so the net is declared first and assigned inside it.
        ASSERT_NO_THROW(net = project(*program));
        ++seen;
        EXPECT_FALSE(net.nodes.empty());
        bool exits = false;
        for (const auto& e : net.edges) {
            for (const At* end : {&e.from, &e.to})
                if (auto c = end->column()) {
                    EXPECT_LT(*c, net.nodes.size());
                }
            exits = exits || e.to == At::exit();
        }
        // On failure the whole graph is dumped to show why no edge reaches the exit.
        EXPECT_TRUE(exits) << dump(net);
        for (const auto& span : net.flow_spans)
            for (auto n : span) EXPECT_LT(n, net.nodes.size());
        for (const auto& h : net.holds)
            for (auto [pool, n] : h.cells) EXPECT_LT(n, net.nodes.size());
    }
    // Requires at least one example to have been projected, so an empty or misnamed directory
    // cannot pass silently.
    EXPECT_GT(seen, 0u);
}
