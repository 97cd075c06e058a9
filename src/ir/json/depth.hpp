#pragma once
// Whether a program's IR file reads back: its arrays and objects nest no deeper than the reader
// takes (`platform::kMaxJsonDepth`). Validation asks it first, so that no program the system
// accepts is written as a file it then refuses, and so that the passes after it walk trees of
// bounded depth only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "ir/program.hpp"

namespace vorn::ir::json {

// Where a program passes the limit: the first statement whose file does, when one does.
struct TooDeep {
    std::optional<std::pair<BlockIdx, std::uint64_t>> at;
};

// Nothing when the program's file fits. The measure writes the program to a sink that keeps only
// the depth and stops as soon as it passes the limit, so it recurses no deeper than the limit
// whatever the tree.
std::optional<TooDeep> too_deep_for_file(const Program& p);

}  // namespace vorn::ir::json
