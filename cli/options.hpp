#pragma once
// The command line of `vorn`: the command, its FILE, the tool's own options and the program
// arguments, read in one pass with the tool's own messages; and the help texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "program_args.hpp"

namespace vorn::cli {

enum class Kind { Run, Draw, Ir };

// The most events `--log` keeps of a run; the events past it are counted and left out.
inline constexpr std::uint64_t kLogCap = 2'000'000;

// A command to carry out, with what its options gave.
struct Command {
    Kind kind = Kind::Run;
    std::string file;
    std::optional<std::string> workload;
    std::optional<double> horizon;
    std::optional<double> warmup;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> arrivals;
    std::optional<std::string> instance;
    std::optional<std::string> trace;
    std::vector<std::pair<std::string, std::string>> defs;  // (name, body), in order
    bool json = false;
    std::optional<std::string> dump;
    std::optional<std::string> log;
    std::optional<std::string> format;
    std::optional<std::string> out;
    ProgramArgs program_args;
};

// A command line that is answered without running anything: help or the version (status 0, the
// text for standard output), or a usage error (status 2, the message and the usage line for
// standard error).
struct Done {
    int status = 0;
    std::string text;
};

// Reads the words after the tool's name.
std::variant<Command, Done> parse(std::span<const std::string> words);

// A usage error of the command: the message, then the command's usage line.
Done usage_error(Kind kind, std::string_view message);

// A word of the command line as a message quotes it: as UTF-8, and cut to its first 120
// characters with "…" for the rest, as compiler messages quote a long line.
std::string clip(std::string_view word);

// The tool's option a `--NAME` that is none of its options was likely meant to be: the same name
// in other case (`--Seed`), or one a small edit away (`--horizn`); none when no option is close.
std::optional<std::string_view> near_option(std::string_view name);

// The usage message for `--NAME`, which was meant as the tool's option `option`.
std::string misspelt(std::string_view name, std::string_view option);

}  // namespace vorn::cli
