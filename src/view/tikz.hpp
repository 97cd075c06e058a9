#pragma once
// The TikZ writer: a figure as a tikzpicture for a LaTeX document that loads the tikz package,
// with named colours and styles in place of the SVG writer's paint roles and no metadata.

#include <string>
#include <string_view>

#include "view/figure.hpp"

namespace vorn::view::tikz {

// The picture: the colour definitions, the picture options with the styles, one command per
// shape. The figure's title and size are not written.
std::string render(const figure::Figure& figure);

// A coordinate "(x,y)", each number rounded on its own.
std::string p(double x, double y);

// The text with TeX's special characters replaced; every other character is copied.
std::string esc(std::string_view text);

}  // namespace vorn::view::tikz
