// The deployment view of a compiled program: projected, laid out, then written in the format asked.

#include "lib/draw.hpp"

#include "platform/deep_stack.hpp"
#include "platform/nesting.hpp"
#include "view/deployment/layout.hpp"
#include "view/render.hpp"

namespace vorn {

std::expected<std::string, std::string> draw(const ir::Program& program, std::string_view format) {
    // The projection reads the program's expressions recursively, as deep as a valid program's go.
    return platform::on_stack_for(program.nesting.levels,
                                  [&] { return view::render(view::deployment::figure(program), format); });
}

}  // namespace vorn
