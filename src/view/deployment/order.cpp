// Settling the instances and the passes that order the deployment graph's columns.

#include "view/deployment/order.hpp"

#include <algorithm>

#include "platform/assert.hpp"
#include "view/stop.hpp"

namespace vorn::view::deployment {

namespace {

bool contains(const std::vector<NodeIdx>& xs, NodeIdx x) { return std::ranges::find(xs, x) != xs.end(); }

// Builds an order that places, for each column in index order not yet placed, the first group
// holding it (its columns in the group's order, skipping placed ones), or the column alone.
template <class GroupOf>
Order grouped(std::size_t count, GroupOf group_of) {
    Order order;
    std::vector<bool> placed(count, false);
    auto place = [&](NodeIdx n) {
        VORN_ASSERT(n < count, "column index out of range");
        if (placed[n]) return;
        placed[n] = true;
        order.push_back(n);
    };
    // Trace with 4 columns and group_of(1) = {3, 1}: k=0 has no group and places 0, k=1 places 3
    // then 1, k=2 places 2, k=3 is already placed, so the order is [0, 3, 1, 2].
    for (NodeIdx k = 0; k < count; ++k) {
        if (placed[k]) continue;
        if (auto group = group_of(k))
            for (NodeIdx n : *group) place(n);
        else
            place(k);
    }
    return order;
}

}  // namespace

void settle_instances(const ir::Program& p, Net& net, Owners owners) {
    // Union-find over instance indices: `up[i]` is i's parent, and a root is its own parent.
    std::vector<std::size_t> up(net.instances.size());
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = i;
    auto root = [&](std::size_t i) {
        VORN_ASSERT(i < up.size(), "instance index out of range");
        std::size_t r = i;
        while (up[r] != r) r = up[r];
        up[i] = r;
        return r;
    };
    for (auto [a, b] : owners.same_instances) {
        std::size_t ra = root(a), rb = root(b);
        // Linking the larger root under the smaller keeps each class's root its smallest index:
        // pairs (2,5) then (5,1) set up[5]=2, then up[2]=1, so 1 stands for {1, 2, 5}.
        up[std::max(ra, rb)] = std::min(ra, rb);
    }
    // Owners are rewritten to roots, so a merged non-root instance receives no columns and no
    // pools below and is later dropped by `keep_instance`.
    for (auto& [node, in] : owners.station_owners)
        if (in) in = root(*in);
    for (auto& [pool, in] : owners.pool_owners)
        if (in) in = root(*in);
    for (std::size_t k = 0; k < net.instances.size(); ++k) {
        Instance& inst = net.instances[k];
        inst.nodes.clear();
        inst.pools.clear();
        for (auto [node, in] : owners.station_owners)
            if (in == k) inst.nodes.push_back(node);
        std::ranges::sort(inst.nodes);
        for (auto [pool, in] : owners.pool_owners)
            if (in == k) inst.pools.push_back(pool);
        // An empty instance is never members-only; otherwise every column needs a stage within
        // `p.stages` whose `index` is set, and a column without a stage makes the flag false.
        inst.members_only = !inst.nodes.empty() && std::ranges::all_of(inst.nodes, [&](NodeIdx n) {
            VORN_ASSERT(n < net.nodes.size(), "column index out of range");
            const auto& s = net.nodes[n].stage;
            return s && *s < p.stages.size() && p.stages[*s].index.has_value();
        });
    }
}

void reorder(Net& net, const Order& order) {
    const std::size_t count = net.nodes.size();
    VORN_ASSERT(order.size() == count, "an order lists every column");
    // `pos` starts at `count` to mark an old column not yet seen, so a repeated entry trips the
    // assertion; afterwards `pos[old]` is the new index, e.g. order [2, 0, 1] gives pos[2]=0,
    // pos[0]=1, pos[1]=2.
    std::vector<NodeIdx> pos(count, count);
    for (std::size_t j = 0; j < count; ++j) {
        VORN_ASSERT(order[j] < count && pos[order[j]] == count, "an order is a permutation of the columns");
        pos[order[j]] = j;
    }
    bool identity = true;
    for (std::size_t j = 0; j < count && identity; ++j) identity = order[j] == j;
    // The identity order changes nothing, so the renumbering and the `back` recomputation are
    // skipped.
    if (identity) return;

    std::vector<Node> nodes;
    nodes.reserve(count);
    for (NodeIdx old : order) nodes.push_back(std::move(net.nodes[old]));
    net.nodes = std::move(nodes);

    auto renumber = [&](NodeIdx& n) {
        VORN_ASSERT(n < count, "column index out of range");
        n = pos[n];
    };
    for (Edge& e : net.edges) {
        look();
        for (At* end : {&e.from, &e.to})
            if (auto* n = std::get_if<At::Node>(&end->v)) renumber(n->node);
        auto a = e.from.column(), b = e.to.column();
        // Only column-to-column edges get `back` again, by the rule of `Edge::between` (not
        // strictly rightward); edges with the client or the exit keep theirs.
        if (a && b) e.back = *a >= *b;
    }
    for (auto& span : net.flow_spans)
        for (NodeIdx& n : span) renumber(n);
    for (auto& note : net.flow_notes)
        for (NodeIdx& n : note.posters) renumber(n);
    for (auto& inst : net.instances) {
        for (NodeIdx& n : inst.nodes) renumber(n);
        std::ranges::sort(inst.nodes);
    }
    for (auto& h : net.holds)
        for (auto& cell : h.cells) renumber(cell.second);
}

void decisions_first(Net& net) {
    for (NodeIdx i = 0; i < net.nodes.size(); ++i) {
        NodeKind kind = net.nodes[i].kind;
        if (kind != NodeKind::Decision && kind != NodeKind::Gateway) continue;
        std::optional<NodeIdx> target;
        for (const Edge& e : net.edges) {
            auto a = e.from.column(), b = e.to.column();
            if (a == i && b && *b != i && (!target || *b < *target)) target = b;
        }
        if (!target) continue;
        NodeIdx t = *target;
        if (auto in = net.instance_of(t)) {
            VORN_ASSERT(!net.instances[*in].nodes.empty(), "an instance has a station");
            // A target inside an instance is replaced by that instance's lowest column, so the
            // decision lands before the whole instance rather than inside it.
            t = net.instances[*in].nodes.front();
        }
        if (t >= i) continue;
        // Inserts i just before t and drops it from its own place: with 5 columns, i=3 and t=1 the
        // order is [0, 3, 1, 2, 4].
        Order order;
        for (NodeIdx n = 0; n < net.nodes.size(); ++n) {
            if (n == t) order.push_back(i);
            if (n != i) order.push_back(n);
        }
        reorder(net, order);
    }
}

bool keep_instance(const Instance& instance) {
    // One column alone is not drawn; one column with one pool, or two columns, is.
    return !instance.nodes.empty() && instance.nodes.size() + instance.pools.size() >= 2;
}

void keep_instances(Net& net) { std::erase_if(net.instances, [](const Instance& i) { return !keep_instance(i); }); }

void group_flows(Net& net) {
    if (net.flow_spans.empty()) return;
    // A column in several flows goes with the first flow in `flow_spans` that holds it.
    reorder(net, grouped(net.nodes.size(), [&](NodeIdx k) -> const std::vector<NodeIdx>* {
                for (const auto& span : net.flow_spans)
                    if (contains(span, k)) return &span;
                return nullptr;
            }));
}

std::pair<int, NodeIdx> instance_order(const Net& net, NodeIdx column) {
    if (net.flow_spans.empty()) return {1, column};
    auto mine = net.instance_of(column);
    bool own = false, foreign = false;
    for (const auto& span : net.flow_spans) {
        if (span.empty() || !contains(span, column) || !net.crosses(span)) continue;
        (net.instance_of(span.front()) == mine ? own : foreign) = true;
    }
    // Only foreign flows give rank 0, only own flows give 2, both or neither give 1.
    int rank = (foreign && !own) ? 0 : (own && !foreign) ? 2 : 1;
    return {rank, column};
}

std::vector<std::size_t> contiguous_instances(const Net& net, const Order& order) {
    std::vector<NodeIdx> pos(net.nodes.size());
    for (std::size_t j = 0; j < order.size(); ++j) pos[order[j]] = j;
    auto consecutive = [](const std::vector<NodeIdx>& xs) {
        for (std::size_t i = 1; i < xs.size(); ++i)
            if (xs[i] != xs[i - 1] + 1) return false;
        return true;
    };
    std::vector<std::size_t> broken;
    for (std::size_t f = 0; f < net.flow_spans.size(); ++f) {
        const auto& span = net.flow_spans[f];
        // Only flows of two or more columns already numbered one after another (such as [4, 5, 6])
        // are checked, so a flow that is already split is not blamed on the order.
        if (span.size() < 2 || !consecutive(span)) continue;
        std::vector<NodeIdx> moved;
        for (NodeIdx n : span) moved.push_back(pos[n]);
        // Broken when the order pulls them apart, e.g. [4, 5] placed at positions 2 and 6, unless
        // the flow runs from one instance straight into another.
        if (!consecutive(moved) && !net.spans(span)) broken.push_back(f);
    }
    return broken;
}

void group_instances(Net& net) {
    while (!net.instances.empty()) {
        std::vector<std::vector<NodeIdx>> sorted;
        for (const auto& inst : net.instances) {
            auto cols = inst.nodes;
            std::ranges::stable_sort(cols, {}, [&](NodeIdx c) { return instance_order(net, c); });
            sorted.push_back(std::move(cols));
        }
        Order order = grouped(net.nodes.size(), [&](NodeIdx k) -> const std::vector<NodeIdx>* {
            for (std::size_t i = 0; i < net.instances.size(); ++i)
                if (contains(net.instances[i].nodes, k)) return &sorted[i];
            return nullptr;
        });
        auto broken = contiguous_instances(net, order);
        if (broken.empty()) {
            reorder(net, order);
            return;
        }
        for (std::size_t f : broken)
            for (auto& inst : net.instances) std::erase_if(inst.nodes, [&](NodeIdx n) { return contains(net.flow_spans[f], n); });
        keep_instances(net);
    }
}

}  // namespace vorn::view::deployment
