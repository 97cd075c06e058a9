#pragma once
// The per-statement cost-type rules, used by the cost-type pass after its earlier steps have
// established the shapes of `attr_types` and `sides`.

#include <optional>

#include "ir/check/invalid.hpp"

namespace vorn::ir::types {

// Marks the pools and stages the server's statements use, then checks every statement of every
// block in order: resource indices, the workload roots, and each statement's own rule.
std::optional<Invalid> statement_types(const Program& p);

}  // namespace vorn::ir::types
