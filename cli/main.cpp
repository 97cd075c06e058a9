// The `vorn` command-line tool: `run`, `draw` and `ir` of a program file, through the library's
// entry points and with the library's messages. Exit status 0 on success, 1 when the library (or
// a file the tool writes) fails, with its one message on standard error, 2 for a usage error (one
// line that says what is wrong, then the command's usage line), 130 when interrupted (SIGINT).

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <signal.h>

#include <fmt/format.h>

#include "instance.hpp"
#include "ir/json/document.hpp"
#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "lib/files.hpp"
#include "lib/run.hpp"
#include "options.hpp"
#include "output.hpp"
#include "platform/deep_stack.hpp"
#include "program_args.hpp"
#include "summary.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::RunSettings;
using vorn::cli::Command;

constexpr int kFailure = 1;
constexpr int kInterrupted = 130;  // 128 + SIGINT, as a shell reports a command Ctrl-C ended

// Set by SIGINT: the run stops at its next look, and nothing is written after it.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { g_stop.store(true, std::memory_order_relaxed); }

void watch_interrupts() {
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

int fail(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    return kFailure;
}

int interrupted(std::string_view message) {
    fail(message);
    return kInterrupted;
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

// The command's result: to `--out` when given (staged with the command's other files, all moved
// into place together; `--out -` is standard output, in its turn), else to standard output after
// them.
int deliver(const Command& c, vorn::cli::Outputs& outputs, std::string_view text) {
    if (c.out) {
        if (auto staged = outputs.stage(fs::path(*c.out), text); !staged) return fail(staged.error());
    }
    if (g_stop.load()) return interrupted("the command was interrupted");
    if (auto committed = outputs.commit(); !committed) return fail(committed.error());
    return c.out ? 0 : print(text);
}

// The run settings: the instance file's, then the options given, which win; then the program
// arguments and `def` bodies.
std::expected<RunSettings, std::string> settings_of(const Command& c) {
    RunSettings s;
    if (c.instance) {
        auto instance = vorn::cli::load_instance(fs::path(*c.instance));
        if (!instance) return std::unexpected(std::move(instance.error()));
        instance->apply(s);
    }
    if (c.horizon) s.horizon = c.horizon;
    if (c.warmup) s.warmup = c.warmup;
    if (c.seed) s.seed = c.seed;
    if (c.arrivals) s.arrivals = c.arrivals;
    if (c.trace) s.trace = vorn::lossy_utf8(fs::path(*c.trace).native());
    if (auto refused = vorn::cli::add_program_args(s, c.program_args)) return std::unexpected(std::move(*refused));
    for (const auto& [name, body] : c.defs) {
        if (auto refused = s.define(name, body)) return std::unexpected(std::move(*refused));
    }
    return s;
}

// The library's roads for a file, alone or with its workload file; a drawing takes the viewing
// twins, which need no horizon.
vorn::Compiled compile(const Command& c, const RunSettings& s, bool viewing) {
    const fs::path file(c.file);
    if (!c.workload) return (viewing ? vorn::load_inspected : vorn::load)(file, s);
    const fs::path workload(*c.workload);
    return (viewing ? vorn::load_paired_inspected : vorn::load_paired)(file, workload, s);
}

// A relative trace named by `--trace` is read from the current directory; one the program names
// is read against the workload file's directory, else the program file's.
std::optional<fs::path> base_of(const Command& c) {
    if (c.trace) return std::nullopt;
    return vorn::directory_of(fs::path(c.workload ? *c.workload : c.file));
}

int run(const Command& c, const RunSettings& s) {
    auto program = compile(c, s, false);
    if (!program) return fail(program.error());
    vorn::RunControl control{.stop = &g_stop, .log_cap = std::nullopt};
    if (c.log) control.log_cap = vorn::cli::kLogCap;
    auto report = vorn::run_ir(*program, base_of(c), control);
    if (g_stop.load()) return interrupted(report ? "the run was interrupted" : report.error());
    if (!report) return fail(report.error());
    vorn::cli::Outputs outputs;
    if (c.dump) {
        if (auto staged = outputs.stage(fs::path(*c.dump), vorn::cli::dump_csv(*report)); !staged) {
            return fail(staged.error());
        }
    }
    if (c.log) {
        const auto& log = *report->log;
        if (auto staged = outputs.stage(fs::path(*c.log), log.json() + "\n"); !staged) return fail(staged.error());
        if (log.truncated) {
            std::fprintf(stderr,
                         "warning: the run log holds the first %llu events of the run; %llu later ones were left "
                         "out (the log says \"truncated\":true)\n",
                         static_cast<unsigned long long>(log.cap), static_cast<unsigned long long>(log.dropped));
        }
    }
    return deliver(c, outputs, c.json ? report->json() + "\n" : vorn::cli::summary(*report));
}

int draw(const Command& c, const RunSettings& s) {
    auto program = compile(c, s, true);
    if (!program) return fail(program.error());
    auto text = vorn::draw(*program, c.format ? *c.format : "tikz");
    if (!text) return fail(text.error());
    vorn::cli::Outputs outputs;
    return deliver(c, outputs, *text);
}

int ir(const Command& c, const RunSettings& s) {
    auto program = compile(c, s, false);
    if (!program) return fail(program.error());
    vorn::cli::Outputs outputs;
    return deliver(c, outputs, vorn::ir::to_json(*program) + "\n");
}

int tool(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    auto parsed = vorn::cli::parse(words);
    if (const auto* done = std::get_if<vorn::cli::Done>(&parsed)) {
        if (done->status == 0) return print(done->text);
        std::fputs(done->text.c_str(), stderr);
        return done->status;
    }
    const Command& c = std::get<Command>(parsed);
    watch_interrupts();
    auto s = settings_of(c);
    if (!s) return fail(s.error());
    try {
        switch (c.kind) {
            case vorn::cli::Kind::Run: return run(c, *s);
            case vorn::cli::Kind::Draw: return draw(c, *s);
            case vorn::cli::Kind::Ir: return ir(c, *s);
        }
    } catch (const vorn::platform::StackUnavailable& e) {
        // The program is deeper than the stack the system lets the tool have.
        return fail(e.what());
    }
    return kFailure;
}

}  // namespace

int main(int argc, char** argv) { return tool(argc, argv); }
