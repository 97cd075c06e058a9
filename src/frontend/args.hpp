#pragma once
// The rule for a program-argument name: an identifier that is not one of the command-line tool's
// own options, shared by the parser (at `args.number`) and the run settings (when a caller sets
// a value).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::frontend::args {

// The command-line tool's own option names: an input named like one could not be set as an
// option of its name, so no input may take one.
inline constexpr std::array<std::string_view, 13> kToolOptions = {
    "def",     "log",     "out",      "seed",     "json",     "dump",     "trace",
    "warmup",  "format",  "horizon",  "workload", "arrivals", "instance",
};

// None when `name` may name a program argument, else the message that refuses it.
std::optional<std::string> check_name(std::string_view name);

}  // namespace vorn::frontend::args
