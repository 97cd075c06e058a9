// The program-argument name rule: the identifier rule of program text, then the
// command-line tool's option names, which an input may not take.

#include "frontend/args.hpp"

#include <algorithm>

#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::args {

std::optional<std::string> check_name(std::string_view name) {
    if (!platform::is_identifier(name)) {
        return platform::fill("invalid argument name `{}`; expected an identifier", {platform::clipped(name)});
    }
    if (std::ranges::find(kToolOptions, name) != kToolOptions.end()) {
        return platform::fill(
            "argument name `{0}` is the interpreter's option `--{0}`\nhelp: name the input otherwise, for "
            "example `{0}_`",
            {platform::clipped(name)});
    }
    return std::nullopt;
}

}  // namespace vorn::frontend::args
