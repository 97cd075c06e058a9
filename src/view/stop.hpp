#pragma once
// Stopping a drawing from outside. The view has no error result, so a drawing that the thread's
// interrupt asks to stop (platform/interrupt.hpp) leaves through the exception `Stopped`, which
// the library's entry point turns into the failure `platform::kStopped`. The walks that can run
// long (the ordering passes, the layout, the writers) call `look` at each of their steps,
// counting a step that does the work of many as many; the counted look of the platform decides
// when to ask the interrupt. The statement walker, whose frames nest as deep as the program,
// asks the same counted look, returns frame by frame and is stopped once it is back on top.

#include <cstddef>
#include <exception>

#include "platform/interrupt.hpp"

namespace vorn::view {

// The drawing was asked to stop; `what` is `platform::kStopped`.
class Stopped : public std::exception {
public:
    const char* what() const noexcept override;
};

namespace stop_detail {
[[noreturn]] void stop();
}  // namespace stop_detail

// `steps` steps of a drawing's walk: throws `Stopped` once the thread's interrupt asks.
inline void look(std::size_t steps = 1) {
    if (platform::stop_asked(steps)) stop_detail::stop();
}

}  // namespace vorn::view
