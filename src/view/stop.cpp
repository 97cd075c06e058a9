// The drawing's looks at the thread's interrupt.

#include "view/stop.hpp"

#include "platform/interrupt.hpp"

namespace vorn::view {

const char* Stopped::what() const noexcept { return platform::kStopped.data(); }

namespace stop_detail {

void stop() { throw Stopped(); }

bool asked() { return platform::interrupted(); }

}  // namespace stop_detail

}  // namespace vorn::view
