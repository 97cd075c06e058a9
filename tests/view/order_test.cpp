// Settling the instances and the passes that order the deployment graph's columns.

#include "view/deployment/order.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "net_dump.hpp"
#include "program_builder.hpp"

using namespace vorn::view::deployment;
using vorn::view::deployment::testing::dump;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

namespace {

// Columns labelled by letters, a..; `kinds` marks decisions 'd' and gateways 'g', stations '.'.
Net columns(std::string_view kinds) {
    // Builds the columns only, with no edges, flows or instances; any character other than 'd' or
    // 'g' gives a Fifo.
    Net net;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        NodeKind k = kinds[i] == 'd' ? NodeKind::Decision : kinds[i] == 'g' ? NodeKind::Gateway : NodeKind::Fifo;
        net.nodes.push_back(Node{.label = std::string(1, char('a' + i)), .kind = k});
    }
    return net;
}

// Goes through Edge::between, so back is set from the two indices as they stand when linked.
void link(Net& net, NodeIdx a, NodeIdx b) { push_edge(net, Edge::between(At::node(a), At::node(b))); }

// The labels joined in column order, so the result of a pass reads as a string such as "cab".
std::string labels(const Net& net) {
    std::string out;
    for (const auto& n : net.nodes) out += n.label;
    return out;
}

// Everything the Net says about columns, written with their labels rather than their indices, so
// that it does not change when the columns move. Instances list their columns as a set.
std::string by_label(const Net& net) {
    // Column ends are written by label; client and exit ends fall back to show_at's words.
    auto l = [&](NodeIdx n) { return net.nodes.at(n).label; };
    auto at = [&](const At& a) { return a.column() ? l(*a.column()) : vorn::view::deployment::testing::show_at(a); };
    std::string out;
    // Back is not printed: it depends on where the columns stand, and reorder recomputes it, so it
    // would differ after any real move.
    for (const auto& e : net.edges) out += "edge " + at(e.from) + at(e.to) + (e.label ? *e.label : "") + "\n";
    for (const auto& s : net.flow_spans) {
        out += "flow ";
        for (auto n : s) out += l(n);
        out += "\n";
    }
    for (const auto& f : net.flow_notes) {
        out += "posters ";
        for (auto n : f.posters) out += l(n);
        out += "\n";
    }
    for (const auto& in : net.instances) {
        std::string cols;
        for (auto n : in.nodes) cols += l(n);
        // Sorted, because reorder may list an instance's columns in a new order.
        std::ranges::sort(cols);
        out += "instance " + in.name + " " + cols + " pools " + vorn::view::deployment::testing::show_list(in.pools) + "\n";
    }
    for (const auto& h : net.holds) {
        out += "hold";
        for (auto [p, n] : h.cells) out += " " + std::to_string(p) + l(n);
        out += "\n";
    }
    return out;
}

// A net in which edges, flow spans, posters, instances and hold cells all refer to columns. A
// reorder that missed remapping any one of them changes by_label. It also has a self edge on
// column 2, a two-way pair between 0 and 1, and client and exit edges.
Net rich() {
    Net net = columns("....d.");
    link(net, 0, 1);
    link(net, 1, 0);
    link(net, 4, 2);
    link(net, 2, 2);
    push_edge(net, Edge::between(At::client(), At::node(4)));
    push_edge(net, Edge::between(At::node(5), At::exit(), "done"));
    net.flow_spans = {{3, 1}, {5, 2, 0}};
    net.flow_notes = {FlowNote{.posters = {1}}, FlowNote{.posters = {0, 5}}};
    net.instances = {Instance{.name = "i", .nodes = {1, 3}, .pools = {7}}, Instance{.name = "j", .nodes = {0, 5}}};
    net.holds = {HoldSpan{.pool = 2, .cells = {{2, 4}, {2, 0}, {3, 5}}}};
    return net;
}

}  // namespace

// The identity order leaves even a stale back flag as it is, so reorder must take no remapping
// step when nothing moves.
TEST(DeploymentOrder, IdentityOrderChangesNothing) {
    Net net = rich();
    net.edges[0].back = true;  // deliberately stale: the identity must not recompute it
    std::string before = dump(net);
    reorder(net, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(dump(net), before);
}

// order[j] is the old index of the column put at new position j, checked by the label at j being
// 'a' + order[j]: with {1, 0, 2, 3, 4, 5}, b comes first. An unchanged by_label shows every
// reference followed its column. Back is then recomputed as from >= to for column ends, and
// instance column lists come out sorted.
TEST(DeploymentOrder, ReorderKeepsEveryIndexOnItsColumnAndRecomputesBack) {
    const Order orders[] = {{5, 4, 3, 2, 1, 0}, {1, 0, 2, 3, 4, 5}, {4, 0, 1, 2, 3, 5}, {2, 5, 0, 3, 1, 4}};
    for (const auto& order : orders) {
        Net net = rich();
        std::string before = by_label(net);
        reorder(net, order);
        EXPECT_EQ(by_label(net), before) << dump(net);
        for (std::size_t j = 0; j < order.size(); ++j) EXPECT_EQ(net.nodes[j].label, std::string(1, char('a' + order[j])));
        for (const auto& e : net.edges) {
            auto a = e.from.column(), b = e.to.column();
            EXPECT_EQ(e.back, a && b && *a >= *b) << dump(net);
        }
        for (const auto& in : net.instances) EXPECT_TRUE(std::ranges::is_sorted(in.nodes)) << dump(net);
    }
    Net net = rich();
    // An order of the wrong length, or one naming a column twice, is rejected.
    EXPECT_ANY_THROW(reorder(net, {0, 1, 2}));
    EXPECT_ANY_THROW(reorder(net, {0, 0, 1, 2, 3, 4}));
}

// decisions_first moves a decision or gateway in front of the leftmost column it has an edge to.
// With "..d" and edges c->a and c->b, c goes in front of a, giving "cab". A self edge is ignored,
// and a column with no edge out stays. A target inside an instance counts as the instance's first
// column: d->c with instance {b, c} puts d before b, giving "adbc".
TEST(DeploymentOrder, DecisionsMoveBeforeWhatTheyLeadTo) {
    struct Case {
        const char* what;
        std::string_view kinds;
        std::vector<std::pair<NodeIdx, NodeIdx>> edges;
        std::vector<Instance> instances;
        const char* order;
    } cases[] = {
        {"decision after its stations", "..d", {{2, 0}, {2, 1}}, {}, "cab"},
        {"gateway after its stations", "...g", {{3, 1}, {3, 2}}, {}, "adbc"},
        {"already in front", "d..", {{0, 1}, {0, 2}}, {}, "abc"},
        {"a self edge does not count", ".d", {{1, 1}}, {}, "ab"},
        {"no edge out", ".d", {{0, 1}}, {}, "ab"},
        {"target inside an instance goes to its first column", "...d", {{3, 2}},
         {Instance{.name = "i", .nodes = {1, 2}}}, "adbc"},
        {"two decisions", ".d.d", {{1, 0}, {3, 2}}, {}, "badc"},
    };
    // The by_label check shows the pass only moves columns and keeps every reference to them.
    for (const auto& c : cases) {
        Net net = columns(c.kinds);
        for (auto [a, b] : c.edges) link(net, a, b);
        net.instances = c.instances;
        std::string before = by_label(net);
        decisions_first(net);
        EXPECT_EQ(labels(net), c.order) << c.what;
        EXPECT_EQ(by_label(net), before) << c.what;
    }
}

// keep_instance wants at least one column and at least two members, counting columns and pools
// together: one column and one pool pass, pools alone fail. keep_instances drops the failures and
// keeps the order of the rest.
TEST(DeploymentOrder, KeepInstancesNeedsAColumnAndTwoMembers) {
    struct Case {
        Instance in;
        bool kept;
    } cases[] = {
        {{.name = "none"}, false},
        {{.name = "pools only", .pools = {0, 1}}, false},
        {{.name = "one column", .nodes = {0}}, false},
        {{.name = "column and pool", .nodes = {0}, .pools = {1}}, true},
        {{.name = "two columns", .nodes = {0, 1}}, true},
    };
    Net net = columns("..");
    for (const auto& c : cases) {
        EXPECT_EQ(keep_instance(c.in), c.kept) << c.in.name;
        net.instances.push_back(c.in);
    }
    keep_instances(net);
    ASSERT_EQ(net.instances.size(), 2u);
    EXPECT_EQ(net.instances[0].name, "column and pool");
    EXPECT_EQ(net.instances[1].name, "two columns");
}

// group_flows puts each flow's columns together, in the flow's listed order, where its leftmost
// column stood. With {3, 1}, d and b fill b's place, giving "adbce". A column already placed by an
// earlier flow stays with that flow: in {0, 3} then {3, 1}, d goes with a and b stays where it
// was.
TEST(DeploymentOrder, FlowGroupingPlacesEachFlowTogether) {
    struct Case {
        const char* what;
        std::size_t count;
        std::vector<std::vector<NodeIdx>> flows;
        const char* order;
    } cases[] = {
        {"no flows", 3, {}, "abc"},
        {"flow named out of order", 5, {{3, 1}}, "adbce"},
        {"two flows apart", 6, {{0, 4}, {2, 5}}, "aebcfd"},
        {"first flow holding a column wins", 5, {{0, 3}, {3, 1}}, "adbce"},
    };
    for (const auto& c : cases) {
        Net net = columns(std::string(c.count, '.'));
        net.flow_spans = c.flows;
        // Flow notes are sized to match the spans, as the passes read them side by side with the
        // spans.
        net.flow_notes.resize(c.flows.size());
        std::string before = by_label(net);
        group_flows(net);
        EXPECT_EQ(labels(net), c.order) << c.what;
        EXPECT_EQ(by_label(net), before) << c.what;
    }
}

// group_instances brings an instance's columns together at its first column: {a, c} gives "acbd",
// and the instance's columns become {0, 1}. A column whose flow also reaches columns outside the
// instance leaves it, so a flow is never split. In the third case a leaves because it shares a
// flow with b; the instance is left with c only, is dropped, and nothing moves.
TEST(DeploymentOrder, InstanceGroupingKeepsFlowsWholeAndRetries) {
    struct Case {
        const char* what;
        std::size_t count;
        std::vector<std::vector<NodeIdx>> flows;
        std::vector<Instance> instances;
        const char* order;
        std::vector<std::vector<NodeIdx>> nodes_after;  // each remaining instance's columns
    } cases[] = {
        {"grouped", 4, {}, {Instance{.name = "i", .nodes = {0, 2}}}, "acbd", {{0, 1}}},
        {"a flow inside would split: its columns leave and the rest groups", 5, {{1, 2}},
         {Instance{.name = "i", .nodes = {0, 2, 4}}}, "aebcd", {{0, 1}}},
        {"every instance loses its columns: nothing moves", 3, {{0, 1}},
         {Instance{.name = "i", .nodes = {0, 2}}}, "abc", {}},
        {"two instances", 4, {},
         {Instance{.name = "i", .nodes = {0, 2}}, Instance{.name = "j", .nodes = {1, 3}}}, "acbd", {{0, 1}, {2, 3}}},
    };
    for (const auto& c : cases) {
        Net net = columns(std::string(c.count, '.'));
        net.flow_spans = c.flows;
        net.flow_notes.resize(c.flows.size());
        net.instances = c.instances;
        group_instances(net);
        EXPECT_EQ(labels(net), c.order) << c.what << "\n" << dump(net);
        ASSERT_EQ(net.instances.size(), c.nodes_after.size()) << c.what;
        for (std::size_t i = 0; i < c.nodes_after.size(); ++i) EXPECT_EQ(net.instances[i].nodes, c.nodes_after[i]) << c.what;
    }
}

// instance_order gives a column's rank paired with its own index, so columns of equal rank keep
// their index order. The flat case shows a column with no instances at all ranks 1.
TEST(DeploymentOrder, InstanceOrderRanksColumnsByWhereCrossingFlowsStart) {
    // Instances I (columns 1, 2, 3, members only) and J (column 0); column 4 in none.
    Net net = columns(".....");
    net.instances = {Instance{.name = "i", .nodes = {1, 2, 3}, .members_only = true},
                     Instance{.name = "j", .nodes = {0}}};
    net.flow_spans = {{0, 1}, {2, 4}, {3, 4}, {4, 3}};
    struct Case {
        NodeIdx column;
        int rank;
    } cases[] = {
        {1, 0},  // entered from J only
        {2, 2},  // its crossing flow starts in I
        {3, 1},  // one own and one foreign crossing flow
        {4, 1},  // no instance: own for the flow it starts, foreign for the others
    };
    for (const auto& c : cases) EXPECT_EQ(instance_order(net, c.column), (std::pair<int, NodeIdx>{c.rank, c.column})) << c.column;
    Net flat = columns("...");
    EXPECT_EQ(instance_order(flat, 2), (std::pair<int, NodeIdx>{1, 2}));
}

// The placeholder column {9} and pool {9} are overwritten in every instance. same_instances
// chains: 2 joins 3, which joins 1, so owners named 2 or 3 end in instance 1. Column 3, owned by
// 3, and column 0, owned by 1, land in instance 1, and so do pool 5 (owned by 2) and pool 6.
// Column 1 and pool 4, with no owner, land nowhere. Instances 2 and 3 are left empty.
TEST(DeploymentOrder, SettlingMergesInstancesAndGivesThemTheirMembers) {
    pb::ProgramBuilder b;
    auto fam = b.stages("decode", 3, ir::CStageKind{ir::CStageKind::Fifo{1}});
    auto solo = b.fifo("solo");
    Net net;
    for (auto s : {fam + 2, fam, solo, fam + 1}) net.nodes.push_back(Node{.stage = s});
    net.instances.resize(4, Instance{.name = "x", .nodes = {9}, .pools = {9}});
    Owners owners;
    owners.same_instances = {{3, 1}, {2, 3}};
    owners.station_owners = {{3, 3}, {0, 1}, {2, 0}, {1, std::nullopt}};
    owners.pool_owners = {{5, 2}, {4, std::nullopt}, {6, 1}};
    settle_instances(b.p, net, owners);
    EXPECT_EQ(net.instances[0].nodes, (std::vector<NodeIdx>{2}));
    EXPECT_FALSE(net.instances[0].members_only);
    EXPECT_EQ(net.instances[1].nodes, (std::vector<NodeIdx>{0, 3}));
    EXPECT_EQ(net.instances[1].pools, (std::vector<ir::PoolIdx>{5, 6}));
    EXPECT_TRUE(net.instances[1].members_only);
    for (std::size_t k : {2u, 3u}) {
        EXPECT_TRUE(net.instances[k].nodes.empty()) << k;
        EXPECT_TRUE(net.instances[k].pools.empty()) << k;
        EXPECT_FALSE(net.instances[k].members_only) << k;
    }
}
