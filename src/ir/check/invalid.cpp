// The statement markers that validation failures write into their messages.

#include "ir/check/invalid.hpp"

#include <fmt/format.h>

namespace vorn::ir {

std::string stmt_marker(BlockIdx block, std::uint64_t stmt) {
    return fmt::format("\u27e8{}.{}\u27e9", block, stmt);
}

}  // namespace vorn::ir
