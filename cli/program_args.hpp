#pragma once
// Program arguments on the command line: every `--NAME VALUE` (or `--NAME=VALUE`) whose NAME is
// none of the tool's options sets the program argument NAME. They are taken out of the command
// line, in order, before the tool's own options are parsed, so that the option parser never
// sees (nor refuses) them.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/settings.hpp"

namespace vorn::cli {

struct ProgramArgs {
    std::vector<std::string> rest;                             // the tool's own words, in order
    std::vector<std::pair<std::string, std::string>> values;  // (name, value text), in order
};

// Splits the words after a command. `valued` names the command's options that take a value (the
// word after such an option is its value, whatever it reads); every other name of the tool's
// (its reserved option names, `help`, `version`) stays for the option parser to accept or refuse.
// Words after `--` are positional. A program argument without a value (the last word, or one
// followed by another `--` option) is a usage error, whose message is returned.
std::expected<ProgramArgs, std::string> split_program_args(std::span<const std::string> words,
                                                           std::span<const std::string_view> valued);

// Adds each value to the settings: a value that reads whole as a number through `set_num`, any
// other as expression text through `set`. The first refusal's message, else none.
std::optional<std::string> add_program_args(RunSettings& settings, const ProgramArgs& args);

// Adds one value, as `add_program_args` does; its refusal, else none.
std::optional<std::string> add_program_arg(RunSettings& settings, const std::string& name, const std::string& text);

}  // namespace vorn::cli
