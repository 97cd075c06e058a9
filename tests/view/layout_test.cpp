// The layout of deployment graphs: the row and its columns, enclosures and their nesting, resident
// pools, lanes of routed edges, flows, instance panels and stacks, and the server frame.

#include "view/deployment/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "drawing_checks.hpp"
#include "drawn_programs.hpp"
#include "ir/check/driver.hpp"
#include "program_builder.hpp"
#include "view/deployment/project.hpp"

using namespace vorn::view::deployment;
using namespace vorn::view::figure;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

namespace {

Figure drawn(const ir::Program& p) {
    auto bad = ir::validate(p);
    EXPECT_FALSE(bad) << *bad;
    return figure(p);
}

template <class T>
std::vector<T> all(const Figure& f) {
    std::vector<T> out;
    for (const Item& item : f.items)
        if (auto* t = std::get_if<T>(&item)) out.push_back(*t);
    return out;
}

// The station of a node; a missing one fails the test and gives an empty station.
Station station(const Figure& f, const std::string& node) {
    for (const auto& s : all<Station>(f))
        if (s.node == node) return s;
    ADD_FAILURE() << "no station " << node;
    return {};
}

// The first text that reads `t`; a missing one fails the test and gives an empty text.
Text text(const Figure& f, const std::string& t) {
    for (const auto& x : all<Text>(f))
        if (x.text == t) return x;
    ADD_FAILURE() << "no text " << t;
    return {};
}

std::vector<Box> boxes(const Figure& f, BoxStyle style) {
    std::vector<Box> out;
    for (const auto& b : all<Box>(f))
        if (b.style == style) out.push_back(b);
    return out;
}

std::string show(const Rect& r) {
    return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.w) + ", " +
           std::to_string(r.h) + ")";
}

std::string show(const std::vector<Point>& points) {
    std::string out;
    for (const auto& p : points) out += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
    return out;
}

std::string show(const Point& p) { return show(std::vector<Point>{p}); }
std::string pts(const std::vector<Point>& points) { return show(points); }

// The paths whose role is the given one, in item order.
template <class Role>
std::vector<Path> paths(const Figure& f) {
    std::vector<Path> out;
    for (const auto& p : all<Path>(f))
        if (p.role && std::holds_alternative<Role>(*p.role)) out.push_back(p);
    return out;
}

// a then b, two single-server FIFO stages, no arrivals and no pools.
ir::Program chain() {
    pb::ProgramBuilder b;
    auto a = b.fifo("a"), c = b.fifo("b");
    b.session(pb::run(a, 1));
    b.session(pb::run(c, 1));
    b.p.arrival = ir::CArrival{};
    return b.p;
}

}  // namespace

TEST(DeploymentLayout, ChainOfTwoStations) {
    const Figure f = drawn(chain());
    EXPECT_EQ(f.title, "");
    EXPECT_EQ(show(station(f, "a").rect), show(Rect{242, 93, 84, 52}));
    EXPECT_EQ(show(station(f, "b").rect), show(Rect{400, 93, 84, 52}));
    const auto flows = paths<Flow>(f);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(show(flows[0].points), pts({{326, 119}, {400, 119}}));
    // The exit turns 14 right of the last column and runs on lane 1 (lane base 171).
    const auto exits = paths<Exit>(f);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(show(exits[0].points), pts({{484, 119}, {498, 119}, {498, 193}, {72.8, 193}, {72.8, 145}}));
    const auto arrivals = paths<Arrival>(f);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(show(arrivals[0].points), pts({{92, 119}, {242, 119}}));
    EXPECT_EQ(show(text(f, "new sessions: no arrivals").at), show(Point{98, 109}));
    const auto server = boxes(f, BoxStyle::Server);
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(show(server[0].rect), show(Rect{226, 59, 288, 150}));
    EXPECT_TRUE(std::holds_alternative<Box>(f.items.front()));
    EXPECT_EQ(show(text(f, "server").at), show(Point{236, 54}));
    EXPECT_EQ(f.size.w, 542);
    EXPECT_EQ(f.size.h, 237);
    EXPECT_EQ(show(station(f, "#client").rect), show(Rect{28, 93, 64, 52}));
}

namespace {

// Five FIFO stages s0 … s4 and four pools p0 … p3, for graphs made by hand.
ir::Program five() {
    pb::ProgramBuilder b;
    for (int i = 0; i < 5; ++i) b.fifo("s" + std::to_string(i));
    for (int i = 0; i < 4; ++i) b.pool("p" + std::to_string(i));
    b.session(pb::run(0, 1));
    return b.p;
}

// Columns s0 … s(n-1) in a row, no edges; the arrival caption is empty.
Net row(std::size_t n) {
    Net net;
    for (std::size_t i = 0; i < n; ++i)
        net.nodes.push_back(Node{.stage = i, .label = "s" + std::to_string(i), .title = "FIFO"});
    return net;
}

// The pool held over the columns, by one hold.
void share(Net& net, ir::PoolIdx pool, std::vector<NodeIdx> columns) {
    HoldSpan span{pool, {}};
    for (NodeIdx c : columns) {
        net.nodes[c].held.push_back(pool);
        span.cells.emplace_back(pool, c);
    }
    net.holds.push_back(span);
}

void edge(Net& net, At from, At to, std::optional<std::string> label = std::nullopt) {
    net.edges.push_back(Edge::between(from, to, std::move(label)));
}

// The station rectangles of the columns, in column order.
std::vector<Rect> stations(const Figure& f, std::size_t n) {
    std::vector<Rect> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(station(f, "s" + std::to_string(i)).rect);
    return out;
}

std::string show(const std::vector<Group>& groups) {
    std::string out;
    for (const auto& g : groups)
        out += "(" + std::to_string(g.pool) + " " + std::to_string(g.first) + "-" + std::to_string(g.last) + " d" +
               std::to_string(g.depth) + ")";
    return out;
}

bool within(const Rect& inner, const Rect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

}  // namespace

// The row's top: one band per nesting level plus 78, 38 more with instances, 26 more for resident
// pools when there are also enclosures or instances.
TEST(DeploymentLayout, TopOfTheRow) {
    const ir::Program p = five();
    struct Case {
        const char* what;
        void (*build)(Net&);
        double top;
    };
    const Case cases[] = {
        {"nothing around the columns", [](Net&) {}, 93},
        {"an instance", [](Net& n) { n.instances.push_back(Instance{.name = "x", .nodes = {0}}); }, 131},
        {"enclosures of depth 0 and 1",
         [](Net& n) {
             share(n, 0, {0, 1});
             share(n, 1, {0, 1});
         },
         108},
        {"a resident pool alone", [](Net& n) { share(n, 2, {2}); }, 93},
        {"a resident pool with an enclosure",
         [](Net& n) {
             share(n, 0, {0, 1});
             share(n, 2, {2});
         },
         119},
        {"a resident pool with an instance",
         [](Net& n) {
             share(n, 2, {2});
             n.instances.push_back(Instance{.name = "x", .nodes = {0}});
         },
         157},
    };
    for (const auto& c : cases) {
        Net net = row(3);
        c.build(net);
        EXPECT_EQ(station(layout(p, net), "s1").rect.y, c.top) << c.what;
    }
}

// Columns are 84 wide unless their label or caption needs more; stations centre in them and the
// gap between two columns is 74.
TEST(DeploymentLayout, ColumnWidths) {
    const ir::Program p = five();
    Net net = row(3);
    net.nodes[0].label = std::string(20, 'x');
    net.nodes[1].caption = std::string(25, 'c');  // 4.8 × 25 + 8 = 128
    const auto s = stations(layout(p, net), 3);
    // "new sessions: " is narrower than 70: the client is 176 wide and the first column starts at 192.
    EXPECT_EQ(show(s[0]), show(Rect{214, 93, 84, 52}));
    EXPECT_EQ(show(s[1]), show(Rect{192 + 128 + 74 + 22, 93, 84, 52}));
    EXPECT_EQ(s[2].x, 192 + 2 * (128 + 74));

    // Without instances a flow's long caption widens no gap.
    Net flowing = row(2);
    flowing.flow_spans = {{0, 1}};
    flowing.flow_notes = {FlowNote{.latencies = {"latency (" + std::string(60, 'x') + ")"}}};
    const auto t = stations(layout(p, flowing), 2);
    EXPECT_EQ(t[1].x - t[0].right(), 74);
}

TEST(DeploymentLayout, GroupsAndTheirDepths) {
    const ir::Program p = five();
    struct Case {
        const char* what;
        void (*build)(Net&);
        const char* groups;
    };
    const Case cases[] = {
        {"two pools over one run nest in the first column's order",
         [](Net& n) {
             share(n, 0, {0, 1});
             share(n, 1, {0, 1});
         },
         "(0 0-1 d0)(1 0-1 d1)"},
        {"the order of the run's first column decides, not the pool index",
         [](Net& n) {
             share(n, 1, {0, 1});
             share(n, 0, {0, 1});
         },
         "(0 0-1 d1)(1 0-1 d0)"},
        {"a larger run encloses a smaller one",
         [](Net& n) {
             share(n, 1, {0, 1, 2});
             share(n, 0, {1});
             share(n, 0, {1, 2});
         },
         "(0 1-2 d1)(1 0-2 d0)"},
        {"overlapping runs cross",
         [](Net& n) {
             share(n, 0, {0, 1});
             share(n, 1, {1, 2});
         },
         "(0 0-1 d0)(1 1-2 d0)"},
        {"a gap splits a pool's run",
         [](Net& n) {
             share(n, 0, {0, 1, 3});
         },
         "(0 0-1 d0)(0 3-3 d0)"},
        {"a pool of one column alone is resident", [](Net& n) { share(n, 0, {2}); }, ""},
    };
    for (const auto& c : cases) {
        Net net = row(4);
        c.build(net);
        EXPECT_EQ(show(groups(net, p)), c.groups) << c.what;
    }
}

// Nested enclosures draw inside one another; crossing ones overlap without containment; a column
// between two runs of one pool stands outside both.
TEST(DeploymentLayout, EnclosuresDrawn) {
    const ir::Program p = five();
    {
        Net net = row(2);
        share(net, 0, {0, 1});
        share(net, 1, {0, 1});
        const Figure f = layout(p, net);
        const auto boxes_ = boxes(f, BoxStyle::Enclosure);
        ASSERT_EQ(boxes_.size(), 2u);
        // depth 0 takes a band of 15 above and below the inner one, which sits 20 above the row.
        EXPECT_EQ(boxes_[0].rect.y, 108 - 20 - 15);
        EXPECT_EQ(boxes_[1].rect.y, 108 - 20);
        EXPECT_TRUE(within(boxes_[1].rect, boxes_[0].rect));
        for (const auto& s : stations(f, 2)) EXPECT_TRUE(within(s, boxes_[1].rect));
        EXPECT_EQ(all<Drum>(f).size(), 2u);
        EXPECT_EQ(all<Queue>(f).size(), 2u);  // each pool is held over its columns
    }
    {
        Net net = row(3);
        share(net, 0, {0, 1});
        share(net, 1, {1, 2});
        const auto boxes_ = boxes(layout(p, net), BoxStyle::Enclosure);
        ASSERT_EQ(boxes_.size(), 2u);
        EXPECT_LT(boxes_[1].rect.x, boxes_[0].rect.right());
        EXPECT_FALSE(within(boxes_[0].rect, boxes_[1].rect) || within(boxes_[1].rect, boxes_[0].rect));
    }
    {
        Net net = row(4);
        share(net, 0, {0, 1, 3});
        const Figure f = layout(p, net);
        const auto boxes_ = boxes(f, BoxStyle::Enclosure);
        ASSERT_EQ(boxes_.size(), 2u);
        const auto s = stations(f, 4);
        EXPECT_TRUE(within(s[1], boxes_[0].rect) && within(s[3], boxes_[1].rect));
        EXPECT_FALSE(within(s[2], boxes_[0].rect) || within(s[2], boxes_[1].rect));
    }
}

// A cached shared pool gets 20 units of room below its columns and its "prefix cache" rail 15
// above the enclosure's bottom.
TEST(DeploymentLayout, CachedEnclosure) {
    const ir::Program p = five();
    Net net = row(2);
    share(net, 0, {0, 1});
    net.cache_targets = {0};
    const Figure f = layout(p, net);
    const auto enclosure = boxes(f, BoxStyle::Enclosure).at(0).rect;
    const auto bar = boxes(f, BoxStyle::Cached).at(0).rect;
    EXPECT_GE(enclosure.h, 2 * 20 + 52 + 20);
    EXPECT_EQ(bar.y, enclosure.bottom() - 15);
    EXPECT_EQ(bar.h, 11);
    EXPECT_EQ(text(f, "prefix cache").at.y, bar.y + 8.5);
}

// A resident pool frames its column: the station stays centred in a wider box that holds the
// pool's drum, title and notes.
TEST(DeploymentLayout, ResidentPoolFramesItsColumn) {
    const ir::Program p = five();
    Net net = row(2);
    share(net, 2, {1});
    const Figure f = layout(p, net);
    const auto frame = boxes(f, BoxStyle::Frame);
    ASSERT_EQ(frame.size(), 1u);
    const Rect s = station(f, "s1").rect;
    EXPECT_EQ(frame[0].rect.y, 93 - 26);
    EXPECT_EQ(s.cx(), frame[0].rect.cx());
    EXPECT_TRUE(within(s, frame[0].rect));
    const auto drums = all<Drum>(f);
    ASSERT_EQ(drums.size(), 1u);
    EXPECT_EQ(drums[0].pool, "p2");
    EXPECT_TRUE(within(drums[0].rect, frame[0].rect));
    EXPECT_EQ(text(f, "pool p2").at.y, 93 + 62 + 11);
    // The title and its note start 6 units right of the drum, never touching it.
    const Rect drum = drums[0].rect;
    for (const std::string t : {"pool p2", "cap 1000"}) {
        EXPECT_EQ(text(f, t).anchor, Anchor::Start) << t;
        EXPECT_EQ(text(f, t).at.x, drum.right() + 6) << t << " beside the drum " << show(drum);
    }
    // One pool of a single note line: 32 for the pool, 88 for the station without a caption, 4.
    EXPECT_EQ(frame[0].rect.h, 32 + 88 + 4);
}

// A resident pool's notes: every line but the "queue by" ones on the first line, joined by " · ",
// then each "queue by" line under it, 11 units apart.
TEST(DeploymentLayout, ResidentPoolNoteLines) {
    ir::Program p = five();
    p.pools[2].block = 16;
    p.pools[2].queue = std::vector<ir::CExpr>{pb::num(1)};
    Net net = row(1);
    share(net, 2, {0});
    net.nodes[0].caption = "2 servers";
    const Figure f = layout(p, net);
    const Rect frame = boxes(f, BoxStyle::Frame).at(0).rect;
    const Text first = text(f, "cap 1000 · block 16");
    EXPECT_EQ(show(first.at), show(Point{frame.x + 40, 93 + 76 + 23}));
    std::vector<Text> queued;
    for (const auto& t : all<Text>(f))
        if (t.text.starts_with("queue by")) queued.push_back(t);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].at.y, first.at.y + 11);
    // Two lines: 11 + 32 for the pool, 102 for a station with a caption, 4.
    EXPECT_EQ(frame.h, 11 + 32 + 102 + 4);
}

// Every routed edge takes the next lane, 22 units below the last, in edge order; routed edges go
// down from and up into their stations at fixed fractions of the station width, unless that way
// would cross a text.
TEST(DeploymentLayout, LanesOfRoutedEdges) {
    const ir::Program p = five();
    Net net = row(5);
    edge(net, At::client(), At::node(0));
    edge(net, At::node(0), At::node(1));
    edge(net, At::node(2), At::node(0), "again");
    edge(net, At::node(1), At::node(0));
    edge(net, At::node(1), At::node(4), "skip");
    edge(net, At::node(4), At::exit());
    const Figure f = layout(p, net);
    const auto s = stations(f, 5);
    // lane base: the row's bottom (145) + 26
    const double lane1 = 171 + 22, lane2 = lane1 + 22, lane3 = lane2 + 22, lane4 = lane3 + 22;
    std::vector<Path> back;
    for (const auto& path : all<Path>(f))
        if (path.style == PathStyle::Back) back.push_back(path);
    ASSERT_EQ(back.size(), 2u);
    const double b0 = s[2].x + 21, b1 = s[1].x + 21, a = s[0].x + 21;
    EXPECT_EQ(show(back[0].points), pts({{b0, 145}, {b0, lane1}, {a, lane1}, {a, 145}}));
    EXPECT_EQ(show(back[1].points), pts({{b1, 145}, {b1, lane2}, {a, lane2}, {a, 145}}));
    EXPECT_EQ(show(text(f, "again").at), show(Point{(s[2].cx() + s[0].cx()) / 2, lane1 - 5}));
    // The forward edge from column 1 to column 4 would leave at 62.5 % and arrives at the middle.
    // Straight down from s1 it would cross "again" on lane 1: it leaves s1's circle on the right
    // instead, 6 + 16 × 0.625 below the centre line, and turns down 6 + 24 × 0.375 past the column.
    std::vector<Path> skip;
    for (const auto& path : paths<Flow>(f))
        if (std::get<Flow>(*path.role).from == "s1" && std::get<Flow>(*path.role).to == "s4") skip.push_back(path);
    ASSERT_EQ(skip.size(), 1u);
    const double y1 = 119 + 16, out = s[1].cx() + std::sqrt(26.0 * 26 - 16 * 16), turn = s[1].right() + 15;
    const double x4 = s[4].x + 42;
    EXPECT_EQ(show(skip[0].points), pts({{out, y1}, {turn, y1}, {turn, lane3}, {x4, lane3}, {x4, 145}}));
    EXPECT_EQ(show(text(f, "skip").at), show(Point{(s[1].cx() + s[4].cx()) / 2, lane3 - 5}));
    EXPECT_EQ(paths<Exit>(f).at(0).points[2].y, lane4);
}

// The first arrival into a column other than the first is routed along a lane from the client's
// bottom; the arrival caption still sits left of that column's centre line. Labels of arrivals
// and route edges are not drawn; a neighbour edge's label sits beside its start.
TEST(DeploymentLayout, ArrivalsRouteEdgesAndLabels) {
    const ir::Program p = five();
    Net net = row(3);
    net.arrivals = "Poisson 2";
    edge(net, At::client(), At::node(2), "hidden arrival");
    edge(net, At::node(2), At::node(1), "next");
    net.edges.push_back(Edge{At::node(0), At::node(1), std::string("hidden route"), true, true});
    edge(net, At::node(1), At::node(2), "onward");
    const Figure f = layout(p, net);
    const auto s = stations(f, 3);
    const double x = s[2].x + 21;
    const double lane1 = 171 + 22;
    EXPECT_EQ(show(paths<Arrival>(f).at(0).points), pts({{47.2, 145}, {47.2, lane1}, {x, lane1}, {x, 145}}));
    EXPECT_EQ(show(text(f, "new sessions: Poisson 2").at), show(Point{98, 109}));
    const auto replies = paths<Reply>(f);
    ASSERT_EQ(replies.size(), 1u);
    const double lane3 = lane1 + 44;  // the back edge 2 → 1 took lane 2
    EXPECT_EQ(show(replies[0].points),
              pts({{s[0].x + 73.5, 145}, {s[0].x + 73.5, lane3}, {s[1].x + 31.5, lane3}, {s[1].x + 31.5, 145}}));
    for (const auto& t : all<Text>(f)) EXPECT_FALSE(t.text.starts_with("hidden")) << t.text;
    EXPECT_EQ(show(text(f, "onward").at), show(Point{s[1].right() + 6, 119 - 8}));
}

// A flow of two neighbouring columns posted by its first column: a rail, one arrow carrying the
// copy mark, a dot above the poster and the caption "push" under the rail.
TEST(DeploymentLayout, FlowRail) {
    const ir::Program p = five();
    Net net = row(2);
    net.flow_spans = {{0, 1}};
    net.flow_notes = {FlowNote{.posters = {0}}};
    const Figure f = layout(p, net);
    const auto s = stations(f, 2);
    const auto rail = boxes(f, BoxStyle::Rail);
    ASSERT_EQ(rail.size(), 1u);
    EXPECT_EQ(show(rail[0].rect), show(Rect{s[0].x - 6, 93 - 6, s[1].right() - s[0].x + 12, 64}));
    ASSERT_TRUE(rail[0].copy);
    EXPECT_EQ(rail[0].copy->poster, "s0");
    EXPECT_FALSE(rail[0].copy->pull);
    const auto arrows = paths<Flow>(f);
    ASSERT_EQ(arrows.size(), 1u);
    EXPECT_TRUE(arrows[0].copy);
    EXPECT_EQ(show(arrows[0].points), pts({{s[0].right(), 119}, {s[1].x, 119}}));
    const auto dots = all<Dot>(f);
    ASSERT_EQ(dots.size(), 1u);
    EXPECT_EQ(show(dots[0].center), show(Point{s[0].cx(), 87}));
    EXPECT_EQ(show(text(f, "push").at), show(Point{(s[0].x + s[1].right()) / 2, 145 + 30}));
}

namespace {

// A family rep of `size` FIFO members, the first of which stands for the instance's column.
ir::Program family(std::uint32_t size) {
    pb::ProgramBuilder b;
    b.stages("rep", size, ir::CStageKind{ir::CStageKind::Fifo{1}});
    b.session(pb::run(0, 1));
    return b.p;
}

Net stacked_net(std::uint32_t size) {
    Net net;
    net.nodes.push_back(Node{.stage = 0, .label = "rep[i]", .title = "FIFO"});
    net.instances.push_back(
        Instance{.name = "choose i of " + std::to_string(size), .nodes = {0}, .members_only = true});
    edge(net, At::client(), At::node(0));
    edge(net, At::node(0), At::exit());
    return net;
}

}  // namespace

// An instance gets a panel 12 wider on each side than its station, from 46 above the row to 82
// below its top; a stack draws its further members one stack step lower, with a note when not all
// are drawn.
TEST(DeploymentLayout, InstancePanelsAndStacks) {
    struct Case {
        std::uint32_t size;
        std::size_t drawn;
        const char* note;
    };
    for (const Case c : {Case{3, 3, nullptr}, Case{20, 8, "8 of 20 members drawn"}}) {
        SCOPED_TRACE(c.size);
        const Figure f = layout(family(c.size), stacked_net(c.size));
        const auto panels = boxes(f, BoxStyle::Instance);
        ASSERT_EQ(panels.size(), c.drawn);
        const Rect s = station(f, "rep[0]").rect;
        // The copies are behind: the member-0 panel comes last.
        const Rect panel = panels.back().rect;
        EXPECT_EQ(show(panel), show(Rect{s.x - 12, 131 - 46, 108, 128}));
        const double step = panel.h + 34;
        for (std::size_t k = 1; k < c.drawn; ++k) {
            EXPECT_EQ(panels[k - 1].rect.y, panel.y + static_cast<double>(k) * step);
            EXPECT_EQ(station(f, "rep[" + std::to_string(k) + "]").rect.y, 131 + static_cast<double>(k) * step);
        }
        std::size_t names = 0;
        for (const auto& t : all<Text>(f)) names += t.text == "choose i of " + std::to_string(c.size);
        EXPECT_EQ(names, 1u);
        // The title names each member's column.
        for (std::size_t k = 0; k < c.drawn; ++k)
            EXPECT_EQ(text(f, "instance rep[" + std::to_string(k) + "]").at.y,
                      panel.y - 7 + static_cast<double>(k) * step);
        EXPECT_EQ(paths<Exit>(f).size(), c.drawn);
        EXPECT_EQ(paths<Arrival>(f).size(), c.drawn);
        bool noted = false;
        for (const auto& t : all<Text>(f)) {
            if (t.text.find("members drawn") == std::string::npos) continue;
            noted = true;
            EXPECT_EQ(t.text, c.note);
            EXPECT_EQ(t.at.y, static_cast<double>(c.drawn - 1) * step + panel.bottom() + 14);
        }
        EXPECT_EQ(noted, c.note != nullptr);
    }
}

// The title word of an instance panel: prefill for prefill-only engines; decode only when some
// instance is prefill-only.
TEST(DeploymentLayout, InstanceTitleWords) {
    pb::ProgramBuilder b;
    b.engine("pre");
    b.engine("dec");
    b.session(pb::run(0, 1));
    const ir::Program p = b.p;
    auto engines = [](std::vector<RunModeCode> first) {
        Net net;
        net.nodes.push_back(Node{.stage = 0, .label = "pre", .title = "engine", .modes = first, .kind = NodeKind::Engine});
        net.nodes.push_back(Node{.stage = 1, .label = "dec", .title = "engine",
                                 .modes = {RunModeCode::Prefill, RunModeCode::Decode}, .kind = NodeKind::Engine});
        net.instances.push_back(Instance{.name = "a", .nodes = {0}});
        net.instances.push_back(Instance{.name = "b", .nodes = {1}});
        return net;
    };
    const Figure split = layout(p, engines({RunModeCode::Prefill}));
    text(split, "prefill instance pre");
    text(split, "decode instance dec");
    const Figure both = layout(p, engines({RunModeCode::Prefill, RunModeCode::Decode}));
    text(both, "instance pre");
    text(both, "instance dec");
}

// The server frame leaves out the client, the paths' parts left of the client's width and texts
// that start left of it.
TEST(DeploymentLayout, ServerFrameLeavesTheClientOut) {
    const Figure f = drawn(chain());
    const Rect frame = boxes(f, BoxStyle::Server).at(0).rect;
    const Rect client = station(f, "#client").rect;
    const Text caption = text(f, "new sessions: no arrivals");
    EXPECT_LT(client.right(), frame.x);
    EXPECT_LT(caption.at.x, frame.x);
    for (const auto& s : all<Station>(f))
        EXPECT_TRUE(s.node == "#client" || within(s.rect, frame)) << s.node;
}

namespace {

// Families rep and dec of three members and a plain stage s; an instance chosen by i over the
// columns rep[i] and dec[i], then s.
ir::Program two_families() {
    pb::ProgramBuilder b;
    b.stages("rep", 3, ir::CStageKind{ir::CStageKind::Fifo{1}});
    b.stages("dec", 3, ir::CStageKind{ir::CStageKind::Fifo{1}});
    b.fifo("s");
    b.session(pb::run(0, 1));
    return b.p;
}

Net stacked_pair() {
    Net net;
    net.nodes.push_back(Node{.stage = 0, .label = "rep[i]", .title = "FIFO"});
    net.nodes.push_back(Node{.stage = 3, .label = "dec[i]", .title = "FIFO"});
    net.nodes.push_back(Node{.stage = 6, .label = "s", .title = "FIFO"});
    net.instances.push_back(Instance{.name = "choose i of 3", .nodes = {0, 1}, .members_only = true});
    edge(net, At::client(), At::node(0));
    edge(net, At::node(0), At::node(1));
    edge(net, At::node(1), At::node(2));
    edge(net, At::node(1), At::exit());
    edge(net, At::node(2), At::exit());
    net.flow_spans = {{1, 2}};
    net.flow_notes = {FlowNote{.latencies = {"latency (5)"}, .posters = {1}}};
    return net;
}

}  // namespace

// Inside one stacked instance member k joins member k; from a stacked column to one outside, every
// member joins it, turning 8 past the panel; a lane-routed edge from a member with copies below it
// first leaves the panel's copy; a flow that crosses out of the stack is drawn per member, and its
// caption widens the gap after the instance.
TEST(DeploymentLayout, EdgesAndFlowsOfAStack) {
    const Figure f = layout(two_families(), stacked_pair());
    const Rect panel = boxes(f, BoxStyle::Instance).back().rect;
    const double step = panel.h + 34;
    const Rect r0 = station(f, "rep[0]").rect, d0 = station(f, "dec[0]").rect, s = station(f, "s").rect;
    const double ym = 131 + 26;
    // 12 for leaving the instance, widened for "push · latency (5)": 4.8 × 18 + 32 + 24 − 74.
    EXPECT_NEAR(s.x - d0.right(), 74 + 12 + 68.4, 1e-9);

    std::vector<std::string> inside, outward;
    for (const auto& p : paths<Flow>(f)) {
        const auto& role = std::get<Flow>(*p.role);
        if (role.to.starts_with("dec")) {
            inside.push_back(role.from + ">" + role.to + " " + show(p.points));
        } else if (role.to == "s" && p.style == PathStyle::Flow && !p.copy) {
            outward.push_back(role.from + " " + show(p.points));
        }
    }
    std::vector<std::string> want_inside, want_outward;
    const double turn = panel.right() + 8;
    for (int k = 0; k < 3; ++k) {
        const double y = ym + k * step;
        const std::string n = std::to_string(k);
        want_inside.push_back("rep[" + n + "]>dec[" + n + "] " + pts({{r0.right(), y}, {d0.x, y}}));
        want_outward.push_back("dec[" + n + "] " + (k == 0 ? pts({{d0.right(), y}, {s.x, y}})
                                                          : pts({{d0.right(), y}, {turn, y}, {turn, ym}, {s.x, ym}})));
    }
    EXPECT_EQ(inside, want_inside);
    EXPECT_EQ(outward, want_outward);

    // The flow: one arrow per member carrying its member's copy mark, a dot over each member of the
    // poster, and the caption above the row's centre line.
    std::vector<std::string> copies;
    for (const auto& p : paths<Flow>(f))
        if (p.copy) copies.push_back(p.copy->poster);
    EXPECT_EQ(copies, (std::vector<std::string>{"dec[0]", "dec[1]", "dec[2]"}));
    EXPECT_EQ(boxes(f, BoxStyle::Rail).size(), 0u);
    const auto dots = all<Dot>(f);
    ASSERT_EQ(dots.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(show(dots[k].center), show(Point{d0.cx(), d0.y - 6 + k * step}));
    EXPECT_EQ(show(text(f, "push · latency (5)").at), show(Point{(d0.right() + s.x) / 2, ym - 8}));

    // The exit from dec (not the last column) on lane 1: members 0 and 1 leave their panel's copy
    // first, rightward; member 2, the last drawn, drops straight down.
    const double lane1 = std::max(131 + 52 + 26.0, 183 + 14.0) + 2 * step + 22;
    const double t = d0.x + 63;
    const auto exits = paths<Exit>(f);
    ASSERT_EQ(exits.size(), 4u);
    for (int k = 0; k < 3; ++k) {
        const double below = k * step + panel.bottom() + 8;
        const std::vector<Point> want =
            k < 2 ? std::vector<Point>{{t, d0.bottom() + k * step}, {t, below}, {turn, below}, {turn, lane1},
                                       {72.8, lane1}, {72.8, 183}}
                  : std::vector<Point>{{t, d0.bottom() + k * step}, {t, lane1}, {72.8, lane1}, {72.8, 183}};
        EXPECT_EQ(show(exits[k].points), show(want)) << k;
        EXPECT_EQ(std::get<Exit>(*exits[k].role).from, "dec[" + std::to_string(k) + "]");
    }
}

// A program without stages still draws: the client, its caption and an empty server frame at the
// client's width (4.8 × 23 characters of "new sessions: Poisson 1", plus 106).
TEST(DeploymentLayout, ProgramWithoutStations) {
    pb::ProgramBuilder b;
    auto x = b.attr("x");
    b.session(pb::set(x, pb::num(1)));
    const Figure f = drawn(b.p);
    EXPECT_EQ(all<Station>(f).size(), 1u);
    const Rect frame = boxes(f, BoxStyle::Server).at(0).rect;
    EXPECT_NEAR(frame.x, 216.4, 1e-9);
    EXPECT_EQ(frame.w, 32);
    // The word "server" reaches past the empty frame and sets the width.
    EXPECT_NEAR(f.size.w, 216.4 + 10 + 6 * 6 + 28, 1e-9);
}

namespace {

using vorn::drawing_checks::crossings;
using vorn::drawing_checks::outside_frame;

// s0 … s2 in a row, s1 with a caption and a resident cached pool, reached by lanes from both sides
// and left by an exit and a back edge.
Net framed_between_lanes() {
    Net net = row(3);
    net.nodes[1].caption = "tokens cap 2048";
    share(net, 2, {1});
    net.cache_targets = {2};
    edge(net, At::client(), At::node(0));
    edge(net, At::node(0), At::node(2), "past");
    edge(net, At::node(0), At::node(1));
    edge(net, At::node(2), At::node(1), "again");
    edge(net, At::node(1), At::exit(), "done");
    edge(net, At::node(2), At::exit());
    return net;
}

}  // namespace

// No drawn line crosses a text: the view suite's programs, and graphs whose lanes reach captioned
// stations, framed columns with pools of their own, and the members of a stack.
TEST(DeploymentLayout, NoPathCrossesAText) {
    namespace drawn_ = vorn::drawn_programs;
    struct Case {
        const char* name;
        Figure (*draw)();
    };
    const Case cases[] = {
        {"chain", [] { return drawn(drawn_::chain()); }},
        {"chain without arrivals", [] { return drawn(chain()); }},
        {"decision_loop", [] { return drawn(drawn_::decision_loop()); }},
        {"pools", [] { return drawn(drawn_::pools()); }},
        {"stack", [] { return drawn(drawn_::stack()); }},
        {"engine_after_if", [] { return drawn(drawn_::engine_after_if()); }},
        {"a framed column between lanes", [] { return layout(five(), framed_between_lanes()); }},
        {"a shared pool admitted by the stage of its second column",
         [] {
             ir::Program p = five();
             p.pools[0].admit_via = 1;
             Net net = row(3);
             share(net, 0, {0, 1});
             edge(net, At::client(), At::node(0));
             edge(net, At::node(0), At::node(2), "past");
             edge(net, At::node(2), At::exit());
             return layout(p, net);
         }},
        {"a stack of two families", [] { return layout(two_families(), stacked_pair()); }},
        {"a stack of one", [] { return layout(family(20), stacked_net(20)); }},
        {"loop_exit_beside_caption", [] { return drawn(drawn_::loop_exit_beside_caption()); }},
        {"lane_narrower_than_label", [] { return drawn(drawn_::lane_narrower_than_label()); }},
        {"back_ways_to_the_first_column", [] { return drawn(drawn_::back_ways_to_the_first_column()); }},
    };
    for (const auto& c : cases) {
        const Figure f = c.draw();
        EXPECT_EQ(crossings(f), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(outside_frame(f), std::vector<std::string>{}) << c.name;
    }
}

// The way around an `if` without `else` to an engine framed with its caption and a cached pool of
// its own: up from the lane outside the frame and into the station's side below its centre line,
// unlabelled, while the way into the `if`'s block carries the guard beside the decision.
TEST(DeploymentLayout, WayAroundAnIfEntersAFramedEngineFromTheSide) {
    const Figure f = drawn(vorn::drawn_programs::engine_after_if());
    const Rect llm = station(f, "llm").rect;
    const Rect frame = boxes(f, BoxStyle::Frame).at(0).rect;
    const Rect decision = station(f, "#0").rect;
    std::vector<Path> around;
    for (const auto& p : paths<Flow>(f))
        if (std::get<Flow>(*p.role).from == "#0" && std::get<Flow>(*p.role).to == "llm") around.push_back(p);
    ASSERT_EQ(around.size(), 1u);
    const auto& way = around[0].points;
    ASSERT_GE(way.size(), 4u);
    const Point end = way.back(), turn = way[way.size() - 2], up = way[way.size() - 3];
    EXPECT_EQ(end.x, llm.x) << show(way);
    EXPECT_GT(end.y, llm.cy()) << show(way);
    EXPECT_LT(end.y, llm.bottom()) << show(way);
    EXPECT_EQ(turn.y, end.y) << show(way);
    EXPECT_EQ(up.x, turn.x) << show(way);
    EXPECT_LT(turn.x, frame.x) << show(way);
    EXPECT_GT(up.y, frame.bottom()) << show(way);
    const Text guard = text(f, "n > 100");
    EXPECT_EQ(show(guard.at), show(Point{decision.right() + 6, decision.cy() - 8}));
    for (const auto& t : all<Text>(f)) EXPECT_NE(t.text, "else");
}
