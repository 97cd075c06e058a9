// The deployment view of a compiled program: projected, laid out, then written in the format asked.

#include "lib/draw.hpp"

#include "platform/interrupt.hpp"
#include "platform/stack_guard.hpp"
#include "view/budget.hpp"
#include "view/deployment/layout.hpp"
#include "view/render.hpp"
#include "view/stop.hpp"

namespace vorn {

std::expected<std::string, std::string> draw(const ir::Program& program, std::string_view format) {
    try {
        return platform::at_entry([&] { return view::render(view::deployment::figure(program), format); });
    } catch (const view::Stopped&) {
        // The thread's interrupt asked the drawing to stop.
        return std::unexpected(std::string(platform::kStopped));
    } catch (const view::TooLarge& e) {
        // The walk through the server's statements passed its budget.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vorn
