#pragma once
// Stage shares: the stages that runs over several stages hold at once are grouped into fabrics,
// and each fabric gets the one sharing policy its runs name.

#include <expected>
#include <optional>
#include <vector>

#include "ir/check/invalid.hpp"

namespace vorn::ir {

// One optional policy per stage (absent for a stage no multi-stage run joins), or the first run
// that names no policy or contradicts its fabric's, placed at that run.
std::expected<std::vector<std::optional<Share>>, Invalid> stage_shares(const Program& p);

}  // namespace vorn::ir
