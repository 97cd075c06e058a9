#pragma once
// Projection: a compiled program reduced to one request and walked into its deployment graph,
// with the instances settled, the walk closed towards the client and the columns ordered.

#include "ir/program.hpp"
#include "view/deployment/net.hpp"

namespace vorn::view::deployment {

// The deployment graph of what one request of the program runs through. Reads the program only;
// every program that validated can be projected. Without `shortcuts` the walker walks every body
// in full every time (Walker's constructor): for tests only.
Net project(const ir::Program& program, bool shortcuts = true);

}  // namespace vorn::view::deployment
