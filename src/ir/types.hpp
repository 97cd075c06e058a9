#pragma once
// Cost types: inference of attribute value types, and the checks on them.

#include <optional>

#include "ir/invalid.hpp"

namespace vorn::ir {

// The cost-type pass of validation (shapes, built-ins, declarations, server bodies, targets,
// statement rules, explicit sessions, initialization of costs before use).
std::optional<Invalid> validate_types(const Program& p);

}  // namespace vorn::ir
