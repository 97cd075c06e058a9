// Reading the command line: the command first, then its words, with the program arguments taken
// out before the tool's own options are read.

#include "options.hpp"
#include "output.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <string_view>

#include <fmt/format.h>

#include "frontend/diagnostic.hpp"
#include "lib/files.hpp"
#include "platform/escape.hpp"
#include "platform/unicode.hpp"
#include "platform/version.hpp"

namespace vorn::cli {

namespace {

constexpr unsigned kRun = 1;
constexpr unsigned kDraw = 2;
constexpr unsigned kIr = 4;
constexpr unsigned kAll = kRun | kDraw | kIr;

// One of the tool's options: its name, what its value is (none for a flag) in the help's words
// and in a message's, the commands that take it, and its line of help.
struct Option {
    std::string_view name;
    std::string_view meta;   // empty for a flag
    std::string_view takes;  // what the value is, for a message
    unsigned commands;
    std::string_view help;
};

constexpr std::array<Option, 13> kOptions = {{
    {"workload", "W", "the workload file", kAll, "the workload file paired with a .vn deployment"},
    {"horizon", "T", "a finite number of seconds above 0", kRun | kIr, "end of the run, in seconds"},
    {"warmup", "T", "a finite number of seconds from 0", kRun | kIr, "statistics start here, in seconds (program text: default 0; an IR file keeps its own)"},
    {"seed", "N", "an unsigned 64-bit integer", kRun | kIr, "seed of the run's generators (program text: default 1; an IR file keeps its own)"},
    {"arrivals", "N", "an unsigned 64-bit integer from 1", kRun | kIr,
     "let N sessions arrive (poisson and renewal workloads), then end the run when the last of them ends; a run "
     "that reaches the horizon first fails"},
    {"instance", "F", "the instance file", kRun | kIr,
     "a JSON object of run settings (horizon, warmup, seed, arrivals); options given here win"},
    {"trace", "F", "the trace file", kAll,
     "the trace a replay draws its sessions from, in place of the program's (a relative path is read "
     "from the current directory)"},
    {"def", "NAME=BODY", "NAME=BODY, a definition's name and its body", kAll,
     "the body of the expression definition NAME, for program text (.vn); repeatable, the last for "
     "a name wins"},
    {"json", "", "", kRun, "print the report as JSON (what zuveve's Report.json() gives)"},
    {"dump", "F", "the CSV file to write", kRun,
     "also write every observation sample and gauge change point to this CSV file (`-`: standard output, "
     "with `--out F`)"},
    {"log", "F", "the log file to write", kRun,
     "also keep the run log and write its JSON to this file; it holds the first 2000000 events, and "
     "a run with more says so (`-`: standard output, with `--out F`)"},
    {"format", "FORMAT", "tikz or svg", kDraw, "tikz (the default) or svg"},
    {"out", "F", "the file to write", kAll,
     "write what the command prints to this file instead of standard output (only when it succeeds; `-`: "
     "standard output)"},
}};

constexpr std::string_view kFileHelp = "the program: an IR file (.json) or program text (.vn)";

// The three commands: the bit their options carry, their word and what they do.
struct Verb {
    Kind kind;
    unsigned bit;
    std::string_view name;
    std::string_view summary;
};

constexpr std::array<Verb, 3> kVerbs = {{
    {Kind::Run, kRun, "run", "run the program and print its report"},
    {Kind::Draw, kDraw, "draw", "print the deployment view of what one request runs"},
    {Kind::Ir, kIr, "ir", "print the program's IR as JSON"},
}};

const Verb& verb(Kind kind) { return *std::ranges::find(kVerbs, kind, &Verb::kind); }
unsigned bit(Kind kind) { return verb(kind).bit; }
std::string_view name_of(Kind kind) { return verb(kind).name; }
std::string_view summary_of(Kind kind) { return verb(kind).summary; }

std::string usage_line() { return "Usage: vorn COMMAND FILE [OPTIONS]  (COMMAND: run, draw or ir; vorn --help)\n"; }

std::string usage_line(Kind kind) {
    return fmt::format("Usage: vorn {0} FILE [OPTIONS] [--NAME VALUE]...  (vorn {0} --help)\n", name_of(kind));
}

Done usage(std::string_view message) { return Done{2, fmt::format("{}\n{}", message, usage_line())}; }
Done usage(Kind kind, std::string_view message) { return Done{2, fmt::format("{}\n{}", message, usage_line(kind))}; }

// Rows of a help table, the second column aligned.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t column = 0;
    for (const auto& [left, right] : rows) column = std::max(column, left.size());
    std::string out;
    for (const auto& [left, right] : rows) out += fmt::format("  {:<{}}  {}\n", left, column, right);
    return out;
}

std::string top_help() {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const Verb& v : kVerbs) commands.emplace_back(std::string(v.name), std::string(v.summary));
    return fmt::format(
        "Runs, draws and compiles vorn programs: the IR file (.json) or program text (.vn) of a serving "
        "deployment with its workload.\n\n{}\nCommands:\n{}\nOptions:\n{}\n`vorn COMMAND --help` lists the "
        "command's options.\n",
        usage_line(), table(commands),
        table({{"--help", "print this help and exit"}, {"--version", "print the version and exit"}}));
}

std::string help(Kind kind) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& o : kOptions) {
        if ((o.commands & bit(kind)) == 0) continue;
        rows.emplace_back(o.meta.empty() ? fmt::format("--{}", o.name) : fmt::format("--{} {}", o.name, o.meta),
                          std::string(o.help));
    }
    rows.emplace_back("--help", "print this help and exit");
    return fmt::format("{}\n\n{}\nArguments:\n{}\nOptions:\n{}\nAny other --NAME VALUE (or --NAME=VALUE) sets the "
                       "program argument NAME.\n",
                       summary_of(kind), usage_line(kind), table({{"FILE", std::string(kFileHelp)}}), table(rows));
}

// An unsigned decimal integer of at most 64 bits, without sign or prefix (so `-1` is refused
// rather than wrapped around).
std::optional<std::uint64_t> unsigned_text(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

std::optional<double> number_text(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// Stores an option's value; a usage message when the value is not of its kind.
std::optional<std::string> store(Command& c, const Option& o, const std::string& value) {
    const auto refused = [&] {
        return fmt::format("option `--{}` takes {}, not `{}`", o.name, o.takes, platform::clipped(value));
    };
    const std::string_view name = o.name;
    if (name == "horizon" || name == "warmup") {
        // A run ends at a finite time past 0, and its statistics start at a finite time from 0.
        const auto number = number_text(value);
        if (!number || !std::isfinite(*number)) return refused();
        if (name == "horizon" ? !(*number > 0) : !(*number >= 0)) return refused();
        (name == "horizon" ? c.horizon : c.warmup) = *number;
    } else if (name == "seed" || name == "arrivals") {
        // A run stops after at least one arrival: 0 would end it before it starts.
        const auto number = unsigned_text(value);
        if (!number || (name == "arrivals" && *number == 0)) return refused();
        (name == "seed" ? c.seed : c.arrivals) = *number;
    } else if (name == "def") {
        const std::size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0) return refused();
        c.defs.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (name == "format") {
        if (value != "tikz" && value != "svg") return refused();
        c.format = value;
    } else if (value.empty()) {
        // Every other value names a file, and no file has an empty name.
        return refused();
    } else if (name == "workload") {
        c.workload = value;
    } else if (name == "instance") {
        c.instance = value;
    } else if (name == "trace") {
        c.trace = value;
    } else if (name == "dump") {
        c.dump = value;
    } else if (name == "log") {
        c.log = value;
    } else {
        c.out = value;
    }
    return std::nullopt;
}

// The files the command writes must be distinct, and standard output (`-` or a path that names
// it, and the result when `--out` is not given) has one writer: two texts to one place would lose
// one of them. Files are told apart by what they are (their device and inode, so that links, bind
// mounts and hard links are seen through; a file yet to be made by its folder's and its name),
// and a descriptor open on a regular file is that file. A device or a pipe (`/dev/null`) is
// written through, each text in turn, so it may take several.
std::optional<std::string> clashing_outputs(const Command& c) {
    struct Written {
        std::string_view option;
        const std::optional<std::string>& path;
    };
    const std::array<Written, 3> written = {{{"out", c.out}, {"dump", c.dump}, {"log", c.log}}};
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto& [first, first_path] = written[i];
        if (!first_path) continue;
        for (std::size_t j = i + 1; j < written.size(); ++j) {
            const auto& [second, second_path] = written[j];
            if (!second_path) continue;
            if (names_standard_output(*first_path) && names_standard_output(*second_path)) {
                return fmt::format("options `--{}` and `--{}` both write to standard output", first, second);
            }
            const auto key = file_key(*first_path);
            if (key && key == file_key(*second_path)) {
                return fmt::format("options `--{} {}` and `--{} {}` name the same file: give each its own", first,
                                   platform::clipped(*first_path), second, platform::clipped(*second_path));
            }
        }
    }
    if (!c.out) {
        for (const auto& [option, path] : written) {
            if (path && names_standard_output(*path)) {
                return fmt::format("option `--{} {}` writes to standard output, where the report goes: give `--out F` "
                                   "for the report",
                                   option, platform::clipped(*path));
            }
        }
        // The report goes to standard output: a file standard output is open on is taken.
        const auto report = file_key("-");
        for (const auto& [option, path] : written) {
            if (path && report && report == file_key(*path)) {
                return fmt::format("option `--{} {}` names the file standard output writes to, where the report goes: "
                                   "give each its own",
                                   option, platform::clipped(*path));
            }
        }
    }
    return std::nullopt;
}

std::variant<Command, Done> parse_command(Kind kind, std::span<const std::string> words) {
    // Help asked anywhere before a `--` wins over everything else on the line.
    for (const auto& word : words) {
        if (word == "--") break;
        if (word == "--help" || word == "-h") return Done{0, help(kind)};
    }
    std::vector<std::string_view> valued;
    for (const auto& o : kOptions) {
        if (!o.meta.empty()) valued.push_back(o.name);
    }
    auto split = split_program_args(words, valued);
    if (!split) return usage(kind, split.error());

    Command c;
    c.kind = kind;
    c.program_args.values = std::move(split->values);
    const auto& rest = split->rest;
    std::vector<std::string_view> seen;
    bool has_file = false;
    bool positional_only = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& word = rest[i];
        if (!positional_only && word == "--") {
            positional_only = true;
            continue;
        }
        if (!positional_only && word.starts_with("--")) {
            const std::string_view option = std::string_view(word).substr(2);
            const std::size_t equals = option.find('=');
            const std::string_view name = option.substr(0, equals);
            const auto o = std::ranges::find(kOptions, name, &Option::name);
            if (o == kOptions.end()) {
                if (auto proposed = proposal(word)) return usage(kind, *proposed);
                return usage(kind, fmt::format("unknown option `--{}`", platform::clipped(name)));
            }
            if ((o->commands & bit(kind)) == 0) {
                return usage(kind, fmt::format("option `--{}` does not apply to `vorn {}`", name, name_of(kind)));
            }
            if (name != "def" && std::ranges::find(seen, name) != seen.end()) {
                return usage(kind, fmt::format("option `--{}` given twice", name));
            }
            seen.push_back(o->name);
            if (o->meta.empty()) {
                if (equals != std::string_view::npos) {
                    return usage(kind, fmt::format("option `--{}` takes no value", platform::clipped(name)));
                }
                c.json = true;
                continue;
            }
            std::string value;
            if (equals != std::string_view::npos) {
                value = std::string(option.substr(equals + 1));
            } else if (i + 1 < rest.size()) {
                value = rest[++i];
            } else {
                return usage(kind, fmt::format("option `--{}` needs a value: {}", name, o->takes));
            }
            if (auto refused = store(c, *o, value)) return usage(kind, *refused);
            continue;
        }
        if (!positional_only && word.size() > 1 && word.starts_with("-")) {
            if (auto proposed = proposal(word)) return usage(kind, *proposed);
            return usage(kind, fmt::format("unknown option `{}`", platform::clipped(word)));
        }
        if (has_file) {
            return usage(kind, fmt::format("stray argument `{}`: `vorn {}` takes one FILE", platform::clipped(word),
                                           name_of(kind)));
        }
        c.file = word;
        has_file = true;
    }
    if (!has_file) {
        return usage(kind, fmt::format("`vorn {}` needs a FILE: {}", name_of(kind), kFileHelp));
    }
    if (auto clash = clashing_outputs(c)) return usage(kind, *clash);
    // An IR file takes no program argument, so one close to an option of the tool's was meant as
    // that option (program text, which may declare such a name, is asked after compiling).
    if (is_ir_path(std::filesystem::path(c.file))) {
        for (const auto& [name, value] : c.program_args.values) {
            if (auto proposed = proposal("--" + name)) return usage(kind, *proposed);
        }
    }
    return c;
}

}  // namespace

Done usage_error(Kind kind, std::string_view message) { return usage(kind, message); }

std::string in_tool_words(std::string message) {
    // The library's words, which also name what a caller of the library would set, and the
    // tool's.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kWords{{
        {"supply --horizon T, --instance FILE, or Overrides.horizon", "supply --horizon T or --instance FILE"},
    }};
    for (const auto& [library, tool] : kWords) {
        for (auto at = message.find(library); at != std::string::npos; at = message.find(library, at + tool.size())) {
            message.replace(at, library.size(), tool);
        }
    }
    return message;
}

std::string_view takes(std::string_view option) {
    const auto o = std::ranges::find(kOptions, option, &Option::name);
    return o == kOptions.end() ? std::string_view() : o->takes;
}

namespace {

// Whether `a` is `b` with two neighbouring characters swapped (`lgo` for `log`).
bool swapped(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::size_t first = 0;
    while (first < a.size() && a[first] == b[first]) ++first;
    if (first + 1 >= a.size()) return false;
    return a[first] == b[first + 1] && a[first + 1] == b[first] && a.substr(first + 2) == b.substr(first + 2);
}

}  // namespace

std::optional<std::string> proposal(std::string_view written, Scope scope) {
    // The name as written: after `--`, or after a single `-` (`-horizon` for `--horizon`), up to
    // an `=` and its value.
    std::string_view name = written;
    if (name.starts_with("--")) {
        name.remove_prefix(2);
    } else if (name.starts_with("-")) {
        name.remove_prefix(1);
    }
    name = name.substr(0, name.find('='));
    std::string lower(name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // After a command, `--version` is proposed too, with where it goes.
    std::vector<std::string_view> names;
    if (scope == Scope::Command) {
        for (const auto& o : kOptions) names.push_back(o.name);
    }
    names.push_back("help");
    names.push_back("version");
    const auto propose = [&](std::string_view option) -> std::optional<std::string> {
        const bool before = scope == Scope::Command && option == "version";
        // Only a word that is none of the options itself as written is answered; `--version`
        // itself after a command is told where it goes.
        if (written == fmt::format("--{}", option)) {
            if (!before) return std::nullopt;
            return std::string("option `--version` comes before the command: `vorn --version`");
        }
        return fmt::format("unknown option `{}`: did you mean `--{}`?{}", platform::clipped(written), option,
                           before ? " It comes before the command: `vorn --version`" : "");
    };
    // The same name in other case (`--Seed`), or with one dash (`-seed`).
    if (const auto exact = std::ranges::find(names, std::string_view(lower)); exact != names.end()) {
        return propose(*exact);
    }
    // The start of exactly one name (`--hor`), from two letters on.
    if (lower.size() >= 2) {
        std::optional<std::string_view> only;
        std::size_t starts = 0;
        for (const auto candidate : names) {
            if (candidate.starts_with(lower)) {
                only = candidate;
                ++starts;
            }
        }
        if (starts == 1) return propose(*only);
    }
    // Two neighbouring letters swapped in exactly one name (`--lgo`, `--jsno`).
    if (std::ranges::count_if(names, [&](std::string_view n) { return swapped(lower, n); }) == 1) {
        return propose(*std::ranges::find_if(names, [&](std::string_view n) { return swapped(lower, n); }));
    }
    // A small edit away (`--horizn`, `--hlep`, `--verison`).
    const auto near = frontend::diagnostic::suggestion(lower, names);
    if (!near) return std::nullopt;
    return propose(*std::ranges::find(names, std::string_view(*near)));
}

std::variant<Command, Done> parse(std::span<const std::string> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--help" || word == "-h") return Done{0, top_help()};
        if (word == "--version") return Done{0, fmt::format("{}\n", kVersion)};
        if (word.starts_with("-")) {
            if (auto proposed = proposal(word, Scope::Top)) return usage(*proposed);
            return usage(fmt::format("option `{}` comes after the command and its FILE", platform::clipped(word)));
        }
        for (const Verb& v : kVerbs) {
            if (word == v.name) return parse_command(v.kind, words.subspan(i + 1));
        }
        return usage(fmt::format("unknown command `{}`: the commands are `run`, `draw` and `ir`",
                                 platform::clipped(word)));
    }
    return usage("a command is required: `run`, `draw` or `ir`");
}

}  // namespace vorn::cli
