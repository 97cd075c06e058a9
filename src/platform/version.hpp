#pragma once
// The library's version text: every report records it, and the Python module gives it as
// `__version__`.

#include <string_view>

namespace vorn {

inline constexpr std::string_view kVersion = "0.1.7-dev.3";

}  // namespace vorn
