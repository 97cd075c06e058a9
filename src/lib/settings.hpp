#pragma once
// The run settings a caller supplies with a program: horizon, warm-up, seed, arrival limit and
// trace replace what the program stores; program-argument values and `def` overrides apply to
// program text only. They are the linker's `Overrides`; the entry points never modify the
// caller's value.

#include <limits>
#include <string>
#include <vector>

#include "frontend/link/overrides.hpp"

namespace vorn {

using RunSettings = frontend::link::Overrides;

// The names of the program arguments in `sets`, in order, as the parser takes them.
std::vector<std::string> overridden(const RunSettings& settings);

// The horizon a drawing uses when the settings give none: the largest finite 64-bit float.
inline constexpr double kInspectedHorizon = std::numeric_limits<double>::max();

}  // namespace vorn
