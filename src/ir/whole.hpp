#pragma once
// Whole-token checks: amounts of tokens that must be whole numbers.

#include <optional>

#include "ir/invalid.hpp"

namespace vorn::ir {

std::optional<Invalid> validate_whole(const Program& p);

}  // namespace vorn::ir
