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

// What the value of the tool's option `option` is, in a message's words ("a finite number of
// seconds above 0" for `horizon`).
std::string_view takes(std::string_view option);

// A library message in the tool's terms: what it asks a caller to supply is named by the tool's
// options alone ("no horizon: supply --horizon T or --instance FILE").
std::string in_tool_words(std::string message);

// Where a word was written: after a command, among its options and `--help`; or before any
// command, where only `--help` and `--version` are options.
enum class Scope { Command, Top };

// The one place the tool proposes an option: for a word that is none of the options of `scope`
// (`--horizn`, `--Seed`, `--hor`, `-horizon`, `--hlep`, `--verison`, `--lgo`), the usage message
// "unknown option `WORD`: did you mean `--OPTION`?" when one option is the same name in other
// case or with one dash, the only option it starts (from two letters), the only one with two
// neighbouring letters swapped, or one a small edit away; else none. After a command, where
// `--version` is no option, a word meant for it is proposed it with where it goes ("… It comes
// before the command: `vorn --version`"), and `--version` itself is told so.
std::optional<std::string> proposal(std::string_view written, Scope scope = Scope::Command);

}  // namespace vorn::cli
