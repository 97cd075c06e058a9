// The layout of deployment graphs: the row and its columns, enclosures and their nesting, resident
// pools, lanes of routed edges, flows, instance panels and stacks, and the server frame.

#include "view/deployment/layout.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(show(flows[0].points), show({{326, 119}, {400, 119}}));
    // The exit turns 14 right of the last column and runs on lane 1 (lane base 171).
    const auto exits = paths<Exit>(f);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(show(exits[0].points), show({{484, 119}, {498, 119}, {498, 193}, {72.8, 193}, {72.8, 145}}));
    const auto arrivals = paths<Arrival>(f);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(show(arrivals[0].points), show({{92, 119}, {242, 119}}));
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
