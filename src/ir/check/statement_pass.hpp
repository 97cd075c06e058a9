#pragma once
// The statement pass of validation: the IR version, the block tree, every statement's own rules,
// the gateways' routes, the workload roots and the enclosure of the session and connector blocks.

#include <optional>
#include <vector>

#include "ir/check/invalid.hpp"
#include "ir/check/validator.hpp"

namespace vorn::ir {

std::optional<Invalid> validate_statements(const Program& p);

// That every block is reached at most once from the roots (`init`, `turn`, `session` and the
// connector blocks), and that every block reached exists.
Fault blocks_are_a_tree(const Program& p);

// The connectors of the engine stages, in stage order, with the engine each belongs to.
struct EngineConnector {
    StageIdx engine = 0;
    const CConnector* connector = nullptr;
};
std::vector<EngineConnector> connectors(const Program& p);

// A connector's `load` block, then its `save` block, each when present.
std::vector<BlockIdx> connector_blocks(const CConnector& c);

}  // namespace vorn::ir
