// The drawing's way out when its thread's interrupt asks it to stop.

#include "view/stop.hpp"

namespace vorn::view {

const char* Stopped::what() const noexcept { return platform::kStopped.data(); }

namespace stop_detail {

void stop() { throw Stopped(); }

}  // namespace stop_detail

}  // namespace vorn::view
