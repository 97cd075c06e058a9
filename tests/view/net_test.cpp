// The deployment graph: the edge merge rule, the arrival caption and the names of columns.

#include "view/deployment/net.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "net_dump.hpp"
#include "platform/assert.hpp"
#include "program_builder.hpp"

using namespace vorn::view::deployment;
using vorn::view::deployment::testing::dump;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

// The sessions helper builds one session per entry, each with that many empty turns. The caption
// counts sessions and adds up their turns: {2, 0, 3} gives "3 sessions, 5 turns". When the turns
// add up to zero they are left out of the caption, even if no session was given.
TEST(DeploymentNet, ArrivalCaptionNamesEachKindOfArrival) {
    auto sessions = [](std::vector<std::size_t> turns) {
        ir::CArrival::Sessions s;
        for (auto t : turns) s.sessions.push_back({{}, std::vector<ir::AttrValues>(t)});
        return ir::CArrival{s};
    };
    struct Case {
        const char* what;
        ir::CArrival arrival;
        const char* caption;
    } cases[] = {
        {"fractional rate", {ir::CArrival::Poisson{2.5}}, "Poisson 2.5"},
        {"whole rate", {ir::CArrival::Poisson{4}}, "Poisson 4"},
        {"renewal", {ir::CArrival::Renewal{pb::add(pb::num(1), pb::expo(2))}}, "renewal interarrival 1 + ~exp(2)"},
        {"closed", {ir::CArrival::Closed{7}}, "closed, 7 live"},
        {"batch", {ir::CArrival::Batch{12}}, "12 at t=0"},
        {"sessions without turns", sessions({0, 0, 0}), "3 sessions"},
        {"sessions with turns", sessions({2, 0, 3}), "3 sessions, 5 turns"},
        {"no sessions", sessions({}), "0 sessions"},
        {"none", {ir::CArrival::None{}}, "no arrivals"},
    };
    // Each case gets a fresh builder, so one case's arrival cannot leak into the next case's
    // program.
    for (const auto& c : cases) {
        pb::ProgramBuilder b;
        b.p.arrival = c.arrival;
        EXPECT_EQ(arrival_caption(b.p), c.caption) << c.what;
    }
}

// A trace's caption names its file as messages show a name: a name that is not UTF-8 (a run reads
// the file by its bytes) or that holds a control character would leave a drawing no reader takes.
TEST(DeploymentNet, ArrivalCaptionShowsTheTracesNameEscaped) {
    // The caption keeps only the file's last path part, so a folder that is not UTF-8 leaves
    // nothing behind. In the file name, bytes that are not UTF-8 are replaced, and control
    // characters are written as backslash escapes such as \n.
    struct Case {
        const char* what;
        std::optional<std::string> trace;
        const char* caption;
    } cases[] = {
        {"plain", "dir/t.csv", "Poisson 2, replaying t.csv"},
        {"not UTF-8", "dir/\xff\x1b\xfe.csv", "Poisson 2, replaying \xEF\xBF\xBD\\x1b\xEF\xBF\xBD.csv"},
        {"a folder not UTF-8", "\xff/t.csv", "Poisson 2, replaying t.csv"},
        {"a line break", "a\nb.csv", "Poisson 2, replaying a\\nb.csv"},
    };
    for (const auto& c : cases) {
        pb::ProgramBuilder b;
        b.p.arrival = ir::CArrival{ir::CArrival::Poisson{2}};
        b.p.trace = c.trace;
        EXPECT_EQ(arrival_caption(b.p), c.caption) << c.what;
    }
    // With no arrivals, a trace is still named, in a caption of its own wording.
    pb::ProgramBuilder none;
    none.p.arrival = ir::CArrival{ir::CArrival::None{}};
    none.p.trace = "\xff.csv";
    EXPECT_EQ(arrival_caption(none.p), "no arrivals to replay \xEF\xBF\xBD.csv");
}

// push_edge merges a new edge into an existing one with the same from, to and route. The shorter
// label wins, an equal length keeps the first, a missing label never removes one and a label fills
// a missing one. Back stays only if both edges are back. The merged edge keeps the first edge's
// position.
TEST(DeploymentNet, PushEdgeMergesTheSameEndsAndRoute) {
    // Route defaults to false, so most cases compare edges that differ only in label or back.
    auto e = [](At from, At to, std::optional<std::string> label, bool back, bool route = false) {
        return Edge{from, to, std::move(label), back, route};
    };
    const At n0 = At::node(0), n1 = At::node(1);
    struct Case {
        const char* what;
        std::vector<Edge> pushed;
        const char* net;
    } cases[] = {
        {"twice the same", {e(n0, n1, {}, false), e(n0, n1, {}, false)}, "edge n0 -> n1\n"},
        {"shorter label replaces", {e(n0, n1, "long", false), e(n0, n1, "ab", false)}, "edge n0 -> n1 'ab'\n"},
        {"equal length keeps the first", {e(n0, n1, "abc", false), e(n0, n1, "xyz", false)}, "edge n0 -> n1 'abc'\n"},
        {"longer keeps the first", {e(n0, n1, "ab", false), e(n0, n1, "abc", false)}, "edge n0 -> n1 'ab'\n"},
        {"no label never removes", {e(n0, n1, "ab", false), e(n0, n1, {}, false)}, "edge n0 -> n1 'ab'\n"},
        {"a label fills none", {e(n0, n1, {}, false), e(n0, n1, "abc", false)}, "edge n0 -> n1 'abc'\n"},
        {"back is anded", {e(n1, n0, {}, true), e(n1, n0, {}, false)}, "edge n1 -> n0\n"},
        {"back stays when both", {e(n1, n0, {}, true), e(n1, n0, {}, true)}, "edge n1 -> n0 back\n"},
        {"route is part of the identity",
         {e(n1, n0, {}, true), e(n1, n0, {}, true, true)},
         "edge n1 -> n0 back\nedge n1 -> n0 back route\n"},
        {"merge keeps the place",
         {e(At::client(), n0, {}, false), e(n0, At::exit(), "x", false), e(At::client(), n0, "a", false)},
         "edge client -> n0 'a'\nedge n0 -> exit 'x'\n"},
    };
    for (const auto& c : cases) {
        Net net;
        for (const auto& edge : c.pushed) push_edge(net, edge);
        EXPECT_EQ(dump(net), c.net) << c.what;
    }
}

// Edge::between marks back when both ends are columns and from is not left of to; a self edge such
// as n3 -> n3 counts as back. Client and exit ends never do.
TEST(DeploymentNet, EdgeBetweenGoesBackUnlessItMovesRight) {
    struct Case {
        At from, to;
        bool back;
    } cases[] = {
        {At::node(0), At::node(1), false}, {At::node(2), At::node(1), true}, {At::node(3), At::node(3), true},
        {At::client(), At::node(0), false}, {At::node(4), At::exit(), false},
    };
    // The failure message dumps the one-edge net, so a wrong back flag is shown with its ends.
    for (const auto& c : cases) EXPECT_EQ(Edge::between(c.from, c.to).back, c.back) << dump(Net{.edges = {Edge::between(c.from, c.to)}});
}

// A stage column is named by its stage family without the index, so the column for stage d + 1
// shows as "decode", not by its label "decode[1]". A gateway is named label.title, and decisions
// and delays are named "#" plus their index, even when two labels match. An index past the last
// column throws Fatal.
TEST(DeploymentNet, ColumnNamesFollowWhatTheColumnStandsFor) {
    pb::ProgramBuilder b;
    b.fifo("prefill");
    auto d = b.stages("decode", 2, ir::CStageKind{ir::CStageKind::Fifo{1}});
    Net net;
    net.nodes.push_back(Node{.stage = d + 1, .label = "decode[1]", .kind = NodeKind::Fifo});
    net.nodes.push_back(Node{.label = "gw", .title = "route", .kind = NodeKind::Gateway});
    net.nodes.push_back(Node{.label = "choose k", .kind = NodeKind::Decision});
    net.nodes.push_back(Node{.label = "choose k", .kind = NodeKind::Decision});
    net.nodes.push_back(Node{.label = "tick", .kind = NodeKind::Delay});
    const char* names[] = {"decode", "gw.route", "#2", "#3", "#4"};
    for (std::size_t i = 0; i < net.nodes.size(); ++i) EXPECT_EQ(net.name(b.p, i), names[i]) << i;
    EXPECT_THROW(net.name(b.p, 5), vorn::Fatal);
}
