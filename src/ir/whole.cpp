#include "ir/whole.hpp"

namespace vorn::ir {

// Placeholder until the whole-token checks land: accepts every program.
std::optional<Invalid> validate_whole(const Program&) { return std::nullopt; }

}  // namespace vorn::ir
