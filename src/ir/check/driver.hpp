#pragma once
// The validation driver: runs the checking passes in a fixed order and reports the first failure,
// with the statement, pool or stage it belongs to. Also the rewriting of statement markers
// (⟨block.statement⟩) into text, and the last pass, the stage that nothing reaches.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ir/check/invalid.hpp"

namespace vorn::ir {

// Passes in order: statements, stage shares, declarations, cost types, whole token counts,
// unreached stage. Nothing when the program is valid.
std::optional<Invalid> validate_located(const Program& p);

// `validate_located`'s message with every statement marker written as "block {}, statement {}".
std::optional<std::string> validate(const Program& p);

// Gives the text to put in place of the marker of (block, statement), or nothing.
using Locate = std::function<std::optional<std::string>(BlockIdx, std::uint64_t)>;

// The failure's message with every well-formed statement marker replaced by what `locate` gives,
// or by "block {}, statement {}" where it gives nothing.
std::string placed(const Invalid& invalid, const Locate& locate);

// The index of the first stage that no run, request or pool spill names.
std::optional<StageIdx> unreached_stage(const Program& p);

// The message of the unreached-stage failure for `stage` (which must exist).
std::string unreached_message(const Program& p, StageIdx stage);

}  // namespace vorn::ir
