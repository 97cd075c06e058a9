#pragma once
// The deployment view of a compiled program written as text: what one request runs through, as
// TikZ or SVG.

#include <expected>
#include <string>
#include <string_view>

#include "ir/program.hpp"

namespace vorn {

// The drawing of a validated program in the format named "tikz" or "svg"; any other name gives
// the renderer's refusal; `platform::kStopped` when the thread's interrupt asks the drawing to stop
// (platform/interrupt.hpp).
std::expected<std::string, std::string> draw(const ir::Program& program, std::string_view format);

}  // namespace vorn
