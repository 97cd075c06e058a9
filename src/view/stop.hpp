#pragma once
// Stopping a drawing from outside. The view has no error result, so a drawing that the thread's
// interrupt asks to stop (platform/interrupt.hpp) leaves through the exception `Stopped`, which
// the library's entry point turns into the failure `platform::kStopped`. The walks that can run
// long (the statement walker, the ordering passes, the layout, the writers) call `look` at each
// of their steps; it asks the interrupt once per `kStepsPerLook` calls.

#include <cstdint>
#include <exception>

namespace vorn::view {

// The drawing was asked to stop; `what` is `platform::kStopped`.
class Stopped : public std::exception {
public:
    const char* what() const noexcept override;
};

inline constexpr std::uint32_t kStepsPerLook = 256;

namespace stop_detail {
inline thread_local std::uint32_t steps = 0;
[[noreturn]] void stop();
bool asked();
}  // namespace stop_detail

// One step of a drawing's walk: throws `Stopped` once the thread's interrupt asks.
inline void look() {
    if (++stop_detail::steps % kStepsPerLook == 0 && stop_detail::asked()) stop_detail::stop();
}

}  // namespace vorn::view
