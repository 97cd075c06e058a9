#pragma once
// The declaration pass of validation: everything a program declares outside its statement blocks
// (shared stages and multi-stage runs, pools, stages and engines, registers, gauges, claims, the
// arrival process, the arrival limit, explicit sessions, built-in and hidden slots, run settings).

#include <optional>

#include "ir/check/invalid.hpp"
#include "ir/check/validator.hpp"

namespace vorn::ir {

// Nothing, or the first failure's message (no place).
Fault validate_declarations(const Program& p);
// As `validate_declarations`, with a failure of one pool's, stage's, gauge's or claim's own
// declaration placed at that declaration.
std::optional<Invalid> validate_declarations_located(const Program& p);

}  // namespace vorn::ir
