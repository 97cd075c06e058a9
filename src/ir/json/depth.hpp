#pragma once
// Whether a program nests within the limit: its IR file's arrays and objects no deeper than the
// reader takes (`platform::kMaxJsonDepth`), and its blocks and each of its expressions no deeper
// than program text may nest them (`platform::kMaxNesting`). Validation asks it first, so that no program the system accepts
// is written as a file it then refuses, so that a program read from an IR file is held to the
// bound its text would be, and so that the passes after it walk trees of bounded depth only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "ir/program.hpp"

namespace vorn::ir::json {

// Where a program passes the limit: the first statement whose file does, or the statement that
// opens a block past the limit, when one does.
struct TooDeep {
    std::optional<std::pair<BlockIdx, std::uint64_t>> at;
};

// Nothing when the program fits. The file's measure writes the program to a sink that keeps only
// the depth of the file and of the expression being written, and stops as soon as either passes
// its limit, so it recurses no deeper than the limit whatever the tree. An expression's levels
// are its operators, calls, conditionals, draws and costs, one below another. Blocks stand side by side in the file, each naming its inner blocks by index,
// so their nesting is walked apart, without recursion: from each root block (`init`, `turn`,
// `session`, a connector's), a block opened by a statement is one level below that statement's
// block. Indices out of range and blocks reached twice are left to the passes that refuse them.
std::optional<TooDeep> too_deep_for_file(const Program& p);

}  // namespace vorn::ir::json
