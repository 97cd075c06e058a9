// The deployment view of a compiled program: projected, laid out, then written in the format asked.

#include "lib/draw.hpp"

#include "platform/deep_stack.hpp"
#include "view/deployment/layout.hpp"
#include "view/render.hpp"

namespace vorn {

std::expected<std::string, std::string> draw(const ir::Program& program, std::string_view format) {
    // The projection reads the program's expressions recursively: on the deep stack.
    return platform::on_deep_stack([&] { return view::render(view::deployment::figure(program), format); });
}

}  // namespace vorn
