// The `vorn` command-line tool: `run`, `draw` and `ir` of a program file, through the library's
// entry points and with the library's messages. Exit status 0 on success, 1 when the library (or
// a file the tool writes) fails, with its one message on standard error, 2 for a usage error.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "instance.hpp"
#include "ir/json/document.hpp"
#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "lib/files.hpp"
#include "lib/run.hpp"
#include "platform/version.hpp"
#include "program_args.hpp"
#include "summary.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::RunSettings;

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// The options of each command that take a value.
constexpr std::array<std::string_view, 7> kRunValued = {"workload", "horizon", "warmup", "seed",
                                                        "arrivals", "instance", "dump"};
constexpr std::array<std::string_view, 2> kDrawValued = {"workload", "format"};
constexpr std::array<std::string_view, 6> kIrValued = {"workload", "horizon", "warmup", "seed",
                                                       "arrivals", "instance"};

// What the command line gives; an option's `CLI::Option` tells whether it was given.
struct Given {
    std::string file;
    std::string workload;
    double horizon = 0;
    double warmup = 0;
    std::string seed;
    std::string arrivals;
    std::string instance;
    bool json = false;
    std::string dump;
    std::string format = "tikz";

    CLI::Option* workload_opt = nullptr;
    CLI::Option* horizon_opt = nullptr;
    CLI::Option* warmup_opt = nullptr;
    CLI::Option* seed_opt = nullptr;
    CLI::Option* arrivals_opt = nullptr;
    CLI::Option* instance_opt = nullptr;
    CLI::Option* dump_opt = nullptr;
};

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

const CLI::Validator kUnsigned(
    [](std::string& text) -> std::string {
        if (unsigned_text(text)) return {};
        return fmt::format("{} is not an unsigned 64-bit integer", text);
    },
    "");

void add_file(CLI::App* command, Given& g) {
    command->add_option("FILE", g.file, "the program: an IR file (.json) or program text (.vn)")
        ->required()
        ->type_name("");
    g.workload_opt = command->add_option("--workload", g.workload, "the workload file paired with a .vn deployment")
                         ->type_name("W");
}

void add_settings(CLI::App* command, Given& g) {
    g.horizon_opt = command->add_option("--horizon", g.horizon, "end of the run, in seconds")->type_name("T");
    g.warmup_opt = command->add_option("--warmup", g.warmup, "statistics start here, in seconds (default 0)")
                        ->type_name("T");
    g.seed_opt = command->add_option("--seed", g.seed, "seed of the run's generators (default 1)")
                      ->check(kUnsigned)
                      ->type_name("N");
    g.arrivals_opt = command->add_option("--arrivals", g.arrivals, "stop after this many arrivals")
                          ->check(kUnsigned)
                          ->type_name("N");
    g.instance_opt = command->add_option(
        "--instance", g.instance,
        "a JSON object of run settings (horizon, warmup, seed, arrivals); options given here win")
                          ->type_name("F");
}

// The run settings: the instance file's, then the options given, which win.
std::expected<RunSettings, std::string> settings_of(const Given& g) {
    RunSettings s;
    if (g.instance_opt->count() > 0) {
        auto instance = vorn::cli::load_instance(fs::path(g.instance));
        if (!instance) return std::unexpected(std::move(instance.error()));
        instance->apply(s);
    }
    if (g.horizon_opt->count() > 0) s.horizon = g.horizon;
    if (g.warmup_opt->count() > 0) s.warmup = g.warmup;
    if (g.seed_opt->count() > 0) s.seed = unsigned_text(g.seed);
    if (g.arrivals_opt->count() > 0) s.arrivals = unsigned_text(g.arrivals);
    return s;
}

// The library's roads for a file, alone or with its workload file; a drawing takes the viewing
// twins, which need no horizon.
vorn::Compiled compile(const Given& g, const RunSettings& s, bool viewing) {
    const fs::path file(g.file);
    if (g.workload_opt->count() == 0) return (viewing ? vorn::load_inspected : vorn::load)(file, s);
    const fs::path workload(g.workload);
    return (viewing ? vorn::load_paired_inspected : vorn::load_paired)(file, workload, s);
}

// A relative trace is read against the workload file's directory, else the program file's.
std::optional<fs::path> base_of(const Given& g) {
    return vorn::directory_of(fs::path(g.workload_opt->count() > 0 ? g.workload : g.file));
}

int fail(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    return kFailure;
}

// Writes the result to standard output: a write that fails (a full disk, say) fails the command
// rather than passing for success.
int print(std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written) {
        return fail(fmt::format("cannot write the standard output: {}", std::strerror(errno)));
    }
    return 0;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::unexpected(fmt::format("cannot write {}: {}", vorn::display(path), std::strerror(errno)));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int error = errno;
    if (std::fclose(f) != 0 || !written) {
        return std::unexpected(
            fmt::format("cannot write {}: {}", vorn::display(path), std::strerror(written ? errno : error)));
    }
    return {};
}

int run(const Given& g, RunSettings s) {
    auto program = compile(g, s, false);
    if (!program) return fail(program.error());
    auto report = vorn::run_ir(*program, base_of(g));
    if (!report) return fail(report.error());
    if (g.dump_opt->count() > 0) {
        if (auto written = write_file(fs::path(g.dump), vorn::cli::dump_csv(*report)); !written) {
            return fail(written.error());
        }
    }
    return print(g.json ? report->json() + "\n" : vorn::cli::summary(*report));
}

int draw(const Given& g, const RunSettings& s) {
    auto program = compile(g, s, true);
    if (!program) return fail(program.error());
    auto text = vorn::draw(*program, g.format);
    if (!text) return fail(text.error());
    return print(*text);
}

int ir(const Given& g, const RunSettings& s) {
    auto program = compile(g, s, false);
    if (!program) return fail(program.error());
    return print(vorn::ir::to_json(*program) + "\n");
}

// A usage error: CLI11's message (or help, or version, which succeed), exit status 2.
int usage(const CLI::App& app, const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsage;
}

int usage(std::string_view message) {
    std::fprintf(stderr, "%.*s\nRun with --help for more information.\n", static_cast<int>(message.size()),
                 message.data());
    return kUsage;
}

int tool(int argc, char** argv) {
    CLI::App app("Runs, draws and compiles vorn programs: the IR file (.json) or program text (.vn) of a "
                 "serving deployment with its workload.",
                 "vorn");
    app.set_version_flag("--version", std::string(vorn::kVersion), "print the version and exit");
    app.require_subcommand(1);

    // One set of values per command: each command owns its options.
    Given run_g, draw_g, ir_g;
    auto* run_cmd = app.add_subcommand("run", "run the program and print its report");
    add_file(run_cmd, run_g);
    add_settings(run_cmd, run_g);
    run_cmd->add_flag("--json", run_g.json, "print the report as JSON (what zuveve's Report.json() gives)");
    run_g.dump_opt = run_cmd->add_option(
        "--dump", run_g.dump, "write every observation sample and gauge change point to this CSV file")
                       ->type_name("F");

    auto* draw_cmd = app.add_subcommand("draw", "print the deployment view of what one request runs");
    add_file(draw_cmd, draw_g);
    draw_cmd->add_option("--format", draw_g.format, "tikz (the default) or svg")->type_name("FORMAT");

    auto* ir_cmd = app.add_subcommand("ir", "print the program's IR as JSON");
    add_file(ir_cmd, ir_g);
    add_settings(ir_cmd, ir_g);
    for (auto* command : {run_cmd, draw_cmd, ir_cmd}) {
        command->footer("Any other --NAME VALUE sets the program argument NAME.\n");
    }

    // The command is the first word that is no option; program arguments are taken out of the
    // words after it.
    const std::vector<std::string> words(argv + 1, argv + argc);
    const auto command = std::ranges::find_if(words, [](const std::string& w) { return !w.starts_with("-"); });
    std::vector<std::string> rest(words.begin(), command);
    vorn::cli::ProgramArgs program_args;
    if (command != words.end()) {
        std::span<const std::string_view> valued;
        if (*command == "run") valued = kRunValued;
        if (*command == "draw") valued = kDrawValued;
        if (*command == "ir") valued = kIrValued;
        auto split = vorn::cli::split_program_args(std::span(command + 1, words.end()), valued);
        if (!split) return usage(split.error());
        program_args = std::move(*split);
        rest.push_back(*command);
        rest.insert(rest.end(), program_args.rest.begin(), program_args.rest.end());
    }
    std::ranges::reverse(rest);  // CLI11 reads its words from the back
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        return usage(app, e);
    }

    if (draw_cmd->parsed()) {
        RunSettings s;  // a drawing takes no run settings
        if (auto refused = vorn::cli::add_program_args(s, program_args)) return fail(*refused);
        return draw(draw_g, s);
    }
    const Given& g = run_cmd->parsed() ? run_g : ir_g;
    auto s = settings_of(g);
    if (!s) return fail(s.error());
    if (auto refused = vorn::cli::add_program_args(*s, program_args)) return fail(*refused);
    return run_cmd->parsed() ? run(g, std::move(*s)) : ir(g, *s);
}

}  // namespace

int main(int argc, char** argv) { return tool(argc, argv); }
