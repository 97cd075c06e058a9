#pragma once
// The format dispatch: a figure written in a named format, "tikz" or "svg".

#include <expected>
#include <string>
#include <string_view>

#include "view/figure.hpp"

namespace vorn::view {

// The figure in the format named exactly (case-sensitive) "tikz" or "svg"; any other name gives
// "unknown format `NAME` (tikz, svg)".
std::expected<std::string, std::string> render(const figure::Figure& figure, std::string_view format);

}  // namespace vorn::view
