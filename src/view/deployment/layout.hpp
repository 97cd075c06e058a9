#pragma once
// The layout of a deployment graph as a drawing: the row of columns behind the client, the
// enclosures of shared pools, resident pools, flows, edges, replica panels and stacks, and the
// server frame; and the whole view of a program, projected and laid out.

#include <cstdint>
#include <vector>

#include "ir/program.hpp"
#include "view/deployment/net.hpp"
#include "view/figure.hpp"

namespace vorn::view::deployment {

// One enclosure: a pool shared by a run of consecutive columns.
struct Group {
    ir::PoolIdx pool = 0;
    NodeIdx first = 0;
    NodeIdx last = 0;  // inclusive
    std::uint64_t depth = 0;  // 0 for an outermost enclosure
    double left = 0;
    double right = 0;
    double panel_x = 0;  // where the pool's glyphs, title and notes start
};

// The enclosures of the graph, ordered by pool, then by first column, with their depths set.
std::vector<Group> groups(const Net& net, const ir::Program& program);

// The graph placed as a fitted figure with an empty title. Reads the program the graph was
// projected from; every graph `project` makes can be laid out.
figure::Figure layout(const ir::Program& program, const Net& net);

// The deployment view of a validated program: what one request runs through.
figure::Figure figure(const ir::Program& program);

}  // namespace vorn::view::deployment
