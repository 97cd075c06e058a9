#pragma once
// The passes that settle the replica instances and order the deployment graph's columns. Every
// pass that moves columns goes through `reorder`, which renumbers every column index the graph
// holds.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ir/program.hpp"
#include "view/deployment/net.hpp"

namespace vorn::view::deployment {

// Position j of an order names the column that becomes column j.
using Order = std::vector<NodeIdx>;

// What the walk leaves for settling the instances: pairs of instances found to be one, and the
// instance (if any) that owns each column and each pool.
struct Owners {
    std::vector<std::pair<std::size_t, std::size_t>> same_instances;
    std::vector<std::pair<NodeIdx, std::optional<std::size_t>>> station_owners;
    std::vector<std::pair<ir::PoolIdx, std::optional<std::size_t>>> pool_owners;
};

// Merges the instances found to be one (the smallest index stands for its class) and gives each
// its columns (ascending), its pools and its `members_only` flag.
void settle_instances(const ir::Program& p, Net& net, Owners owners);

// Applies a permutation of all columns and renumbers every column index; recomputes `back`.
void reorder(Net& net, const Order& order);

// Moves each decision and gateway column just before the first column it leads to, when that
// column lies to its left.
void decisions_first(Net& net);

// An instance is drawn when it has a column and at least two members (columns plus pools).
bool keep_instance(const Instance& instance);
// Drops the instances that are not drawn, keeping the order of the others.
void keep_instances(Net& net);

// Places each flow's columns together, in the order the flow names them.
void group_flows(Net& net);

// Places each instance's columns together, unless that would split a flow; instances whose
// grouping would split a flow lose that flow's columns and are tried again.
void group_instances(Net& net);

// The sort key of a column within its instance: columns a crossing flow enters from elsewhere
// first, columns whose crossing flows start in the instance last, ties by index.
std::pair<int, NodeIdx> instance_order(const Net& net, NodeIdx column);

// The flows (indices into `flow_spans`) whose consecutive columns the order would pull apart,
// leaving aside flows that run from one instance straight into another.
std::vector<std::size_t> contiguous_instances(const Net& net, const Order& order);

}  // namespace vorn::view::deployment
