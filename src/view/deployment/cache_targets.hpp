#pragma once
// The pools that a `cache` clause fills: a hold's pools that its body grows, loads or runs into
// (all of its pools when none), and an engine request's pools (its KV memory alone when listed).

#include <cstdint>
#include <map>
#include <vector>

#include "ir/program.hpp"

namespace vorn::view::deployment::cache_targets {

// A hold open during the walk.
struct Frame {
    std::vector<ir::PoolIdx> pools;    // the first member of each pool reference, in hold order
    std::vector<ir::PoolIdx> targets;  // those the body grows, loads or runs into, each once
    ir::BlockIdx body = 0;
};

// Keyed by a cached hold's body block, or by the number of blocks plus an engine's stage index;
// a later entry under the same key replaces the earlier one.
using Map = std::map<std::uint64_t, std::vector<ir::PoolIdx>>;

// Walks a block and its nested blocks with the open holds `frames` (innermost last).
void walk(const ir::Program& p, ir::BlockIdx block, std::vector<Frame>& frames, Map& map);

// Every cached pool of the program, each once, in key order and within a key in list order.
std::vector<ir::PoolIdx> collect(const ir::Program& p);

}  // namespace vorn::view::deployment::cache_targets
