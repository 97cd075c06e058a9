#include "ir/types.hpp"

namespace vorn::ir {

// Placeholder until the cost-type checks land: accepts every program.
std::optional<Invalid> validate_types(const Program&) { return std::nullopt; }

}  // namespace vorn::ir
