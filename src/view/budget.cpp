// The message of a drawing whose walk passes its budget.

#include "view/budget.hpp"

#include "platform/template.hpp"

namespace vorn::view {

std::string too_large(bool memory) {
    // The byte budget is shifted down to mebibytes, so 256 << 20 shows as "256 MB"; std::to_string
    // gives the step limit as "20000000".
    const std::string limit = memory ? std::to_string(kMaxWalkBytes >> 20) + " MB of memory held by the walk"
                                     : std::to_string(kMaxWalkSteps) + " statements walked";
    return platform::fill(
        "the program is too large to draw: following every way through its server's statements passes the limit of {}\n"
        "help: nested loops, branches and holds multiply the ways through a server; a shallower nest can be drawn",
        {limit});
}

}  // namespace vorn::view
