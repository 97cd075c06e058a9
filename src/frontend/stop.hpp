#pragma once
// Looking at the thread's interrupt (platform/interrupt.hpp) from the loops of a compile that
// run over statements or tokens: lexing, parsing, expansion, linking and the lints. A loop counts
// its steps here and looks once every `kStepsPerLook` of them, so that a program of many
// statements stops soon after it is asked to, and the look costs nothing beside the work.

#include <cstddef>

#include "platform/interrupt.hpp"

namespace vorn::frontend {

inline constexpr std::size_t kStepsPerLook = 2048;

// Counts `steps` more (a copy of many statements counts each); true when the look that the
// count reaches finds the work asked to stop. A loop that gets true ends at once.
inline bool stop_asked(std::size_t steps = 1) {
    thread_local std::size_t counted = 0;
    counted += steps;
    if (counted < kStepsPerLook) return false;
    counted = 0;
    return platform::interrupted();
}

}  // namespace vorn::frontend
