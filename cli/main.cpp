// The `vorn` command-line tool: `run`, `draw` and `ir` of a program file, through the library's
// entry points and with the library's messages. Exit status 0 on success, 1 when the library (or
// a file the tool writes) fails or memory runs out, with its one message on standard error, 2 for
// a usage error (one line that says what is wrong, then the command's usage line), 128 + the
// signal's number when SIGINT, SIGTERM, SIGHUP or a broken pipe (SIGPIPE) stopped it. Any other
// signal whose default ends a process ends the tool as that signal does, once its temporaries are
// removed; a signal ignored when the tool starts stays ignored. A command that fails or is
// stopped before its outputs are written leaves every file it names as it was (output.hpp says
// the order of the writes and what a later stop leaves). The tool's own messages are written as
// its outputs are, so that a reader holding standard error back does not hold back a stop.

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "instance.hpp"
#include "ir/json/document.hpp"
#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "lib/files.hpp"
#include "lib/run.hpp"
#include "lib/trace_path.hpp"
#include "options.hpp"
#include "output.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/stack_guard.hpp"
#include "platform/interrupt.hpp"
#include "program_args.hpp"
#include "summary.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::RunSettings;
using vorn::cli::Command;

constexpr int kFailure = 1;

// Set by a stop signal: the run stops at its next look, and nothing is written after it. The
// first signal's number gives the exit status.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_stop(int signal) {
    int none = 0;
    g_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
    g_stop.store(true, std::memory_order_relaxed);
}

// Whether a signal was sent by another process (`kill`, `sigqueue`): the kernel's own signals
// (a fault, a write past the file size limit) and the process's own (`abort`) are not. The
// kernel sends SIGXFSZ as from the process itself, which tells it from another's.
bool from_another_process(const siginfo_t* info) { return info->si_code <= 0 && info->si_pid != ::getpid(); }

// What each fault signal did before the tool took it (the default, or a sanitizer's handler):
// set once before the handlers are, only read after.
std::array<struct sigaction, _NSIG> g_fault_before{};

// The faults (a bad access, an illegal instruction, a trap, `abort`): sent by another process,
// each is a stop like SIGUSR1's, so that the temporaries are removed before the tool ends by it.
// Raised by the kernel or the process itself, the signal gets back what it did before: a fault
// of an instruction (a bad access, an illegal instruction, a division) comes again when the
// instruction runs again; any other is raised again, held until the handler returns.
extern "C" void on_fault(int signal, siginfo_t* info, void*) {
    if (from_another_process(info)) return on_stop(signal);
    ::sigaction(signal, &g_fault_before[static_cast<std::size_t>(signal)], nullptr);
    const bool repeats = info->si_code > 0 && signal != SIGTRAP && signal != SIGABRT && signal != SIGSYS;
    if (!repeats) ::raise(signal);
}

// SIGXFSZ sent by another process is a stop the tool reports (128 + its number); the kernel's,
// for a write past the file size limit, is let go, so that the write fails as a write and is
// reported as one.
extern "C" void on_file_size(int signal, siginfo_t* info, void*) {
    if (from_another_process(info)) on_stop(signal);
}

// The stops the tool reports and ends with status 128 + the signal's number.
bool reported_stop(int signal) {
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGPIPE || signal == SIGXFSZ;
}

// The signals whose default action ends the process, the faults and SIGXFSZ aside (they have
// handlers of their own): each stops the command at its next look, so that its temporaries are
// removed before it ends.
std::vector<int> stop_signals() {
    std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2,
                                SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
    return signals;
}

constexpr std::array<int, 7> kFaults = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Every stop signal stops the command the same way, but one its parent set to be ignored (SIGHUP
// under `nohup`, SIGINT and SIGQUIT in a background job) stays ignored. System calls a signal
// interrupts are restarted (and the tool retries the ones that are not), so a signal never fails
// a read or a write by itself; a write to a pipe whose reader has gone fails with EPIPE.
void watch_stops() {
    const auto watch = [](int signal, struct sigaction& action) {
        struct sigaction before{};
        if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) return;
        ::sigaction(signal, &action, nullptr);
    };
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (const int signal : stop_signals()) watch(signal, stop);
    struct sigaction fault{};
    fault.sa_sigaction = on_fault;
    fault.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&fault.sa_mask);
    for (const int signal : kFaults) {
        ::sigaction(signal, nullptr, &g_fault_before[static_cast<std::size_t>(signal)]);
        watch(signal, fault);
    }
    // The file size limit's signal is never left to its default, which would end the tool
    // without a word and with its temporaries.
    struct sigaction file_size{};
    file_size.sa_sigaction = on_file_size;
    file_size.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&file_size.sa_mask);
    ::sigaction(SIGXFSZ, &file_size, nullptr);
}

// Ends the tool by the stop signal that arrived, as that signal's default would, once everything
// the command made is removed: nothing for the stops the tool reports with a status of its own.
void end_as_signalled() {
    const int signal = g_signal.load();
    if (signal == 0 || reported_stop(signal)) return;
    std::fflush(nullptr);
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

// A standard stream closed when the tool starts is opened on /dev/null, so that no file the tool
// opens takes its number and receives what was meant for the stream (a warning landing in the
// `--out` file). It is opened for reading only, so that it stays a stream that cannot be written:
// a command whose result goes to a closed standard output is refused as for any output that
// cannot be written, before any work.
void open_closed_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened;
        do {
            opened = ::open("/dev/null", O_RDONLY);
        } while (opened < 0 && errno == EINTR);
        // The lowest free number is the one closed; anything else is given back.
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

// The status of a command a stop ended: 128 + the stop's number (SIGINT's when none is known).
int stop_status() {
    const int signal = g_signal.load();
    return 128 + (signal != 0 ? signal : SIGINT);
}

// Writes text of the tool's own to standard error, as the outputs are written: a reader that holds
// it back does not hold back a stop, after which what cannot be written at once is given up.
// False when it was given up; a write that fails has nowhere to say so and counts as written.
bool tell(std::string_view text) { return vorn::cli::write_message(STDERR_FILENO, text, &g_stop) >= 0; }

// A message, one line, in one write.
bool say(std::string_view message) {
    std::string line(message);
    line += '\n';
    return tell(line);
}

// A failure's message and status 1; the stop's status when a stop cut the message off.
int fail(std::string_view message) { return say(message) ? kFailure : stop_status(); }

std::string signal_name(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGPIPE: return "SIGPIPE";
        case SIGQUIT: return "SIGQUIT";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGXCPU: return "SIGXCPU";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGINT: return "SIGINT";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGABRT: return "SIGABRT";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return fmt::format("SIGRTMIN+{}", signal - SIGRTMIN);
    }
}

// A stopped command: its message ("the run was interrupted" for Ctrl-C during a run, "the
// command was stopped by SIGTERM" ...), then what had been sent before the stop (`sent`, from
// `Outputs::sent`), and the status a shell reports for the signal.
int stopped(std::string_view what, std::string_view sent = {}) {
    const int signal = g_signal.load() != 0 ? g_signal.load() : SIGINT;
    if (signal == SIGINT) {
        say(fmt::format("the {} was interrupted{}", what, sent));
    } else {
        say(fmt::format("the {} was stopped by {}{}", what, signal_name(signal), sent));
    }
    return 128 + signal;
}

// Writes help or the version to standard output; a reader that has gone is the SIGPIPE stop, and
// a stop while a reader holds it back ends the command.
int print(std::string_view text) {
    const int error = vorn::cli::write_message(STDOUT_FILENO, text, &g_stop);
    if (error < 0) return stop_status();
    if (error == EPIPE) return 128 + SIGPIPE;
    if (error != 0) return fail(fmt::format("cannot write the standard output: {}", std::strerror(error)));
    return 0;
}

// Refusals of program-argument values held back until the compile says whether the name is the
// program's: (name, message).
using Held = std::vector<std::pair<std::string, std::string>>;

// The run settings: the instance file's, then the options given, which win; then the program
// arguments and `def` bodies.
std::expected<RunSettings, std::string> settings_of(const Command& c, Held& held) {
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
    // The trace is named by its bytes, as the program file is: a run reads that file, and an IR
    // that cannot hold the name as UTF-8 text is refused rather than made to name another.
    if (c.trace) s.trace = *c.trace;
    // A value a name close to one of the tool's options is refused for is held back: the name may
    // be that option misspelt, which the compile tells, and a proposal is the better answer.
    for (const auto& [name, text] : c.program_args.values) {
        auto refused = vorn::cli::add_program_arg(s, name, text);
        if (!refused) continue;
        if (!vorn::cli::proposal("--" + name)) return std::unexpected(std::move(*refused));
        held.emplace_back(name, std::move(*refused));
        s.set_num(name, 0);
    }
    if (auto refused = s.define_all(c.defs)) return std::unexpected(std::move(*refused));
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

// The folder of the file `vorn ir` writes (a link's final target, where the IR lands), from which
// the IR's relative trace is read: none when
// the IR goes to standard output, a descriptor (`/dev/fd/N`, under /proc), or anything else
// that is not a regular file, whose place the tool cannot know.
std::optional<fs::path> ir_folder(const Command& c) {
    if (!c.out) return std::nullopt;
    const auto written = vorn::cli::replaced_file(fs::path(*c.out));
    if (!written) return std::nullopt;
    std::error_code error;
    const fs::path absolute = fs::absolute(*written, error);
    if (error || absolute.native().starts_with("/dev/") || absolute.native().starts_with("/proc/")) {
        return std::nullopt;
    }
    return vorn::directory_of(*written);
}

// The library's refusal of a compile in the tool's words, naming the program argument it is
// about: an IR file's refusal of program arguments names the first one given.
std::string refusal(const Command& c, const std::string& message) {
    const auto& args = c.program_args.values;
    if (message == vorn::kArgsForIr && !args.empty()) {
        return fmt::format("`--{}`: {}", vorn::platform::clipped(args.front().first), message);
    }
    return vorn::cli::in_tool_words(message);
}

// A program argument close to one of the tool's options that the program text does not declare,
// by the library's reading of the names it declares (within the token limit, whatever the
// text's length): the usage error that proposes the option, else none.
std::optional<std::string> undeclared_near_option(const Command& c) {
    const auto& args = c.program_args.values;
    const auto near = [](const auto& arg) { return vorn::cli::proposal("--" + arg.first).has_value(); };
    if (std::ranges::none_of(args, near)) return std::nullopt;
    const auto workload = c.workload ? std::optional<fs::path>(*c.workload) : std::nullopt;
    const auto declared = vorn::declared_arguments(fs::path(c.file), workload);
    if (!declared) return std::nullopt;
    vorn::platform::NameMap<bool> known;
    for (const std::string& name : *declared) known.try_emplace(name, true);
    for (const auto& [name, value] : args) {
        if (known.contains(name)) continue;
        if (auto proposed = vorn::cli::proposal("--" + name)) return vorn::cli::usage_error(c.kind, *proposed).text;
    }
    return std::nullopt;
}

// A program argument the program does not declare, close to one of the tool's options, after the
// compile: the usage error that proposes the option, else none. The library refuses an argument
// the program text does not declare once the text is parsed, before any value is read or
// anything linked, and its refusal names the argument; a compile that failed before that (the
// text does not parse) or that succeeded with a value held back asks which names the text
// declares.
std::optional<std::string> misspelt_option(const Command& c, const std::string* message, const Held& held) {
    if (message != nullptr) {
        // Each name the message refuses as an unknown program argument, read once from the
        // message: the text between the words' backquote and the next.
        static constexpr std::string_view kUnknown = "unknown program argument `";
        vorn::platform::NameMap<bool> refused;
        for (std::size_t at = message->find(kUnknown); at != std::string::npos; at = message->find(kUnknown, at + 1)) {
            const std::size_t from = at + kUnknown.size();
            const std::size_t to = message->find('`', from);
            if (to == std::string::npos) break;
            refused.try_emplace(message->substr(from, to - from), true);
        }
        const auto named = [&](const std::string& name) {
            const std::string shown = vorn::platform::clipped(name);
            // A name that shows a backquote of its own is looked for in the whole message.
            if (shown.find('`') != std::string::npos) {
                return message->find(fmt::format("{}{}`", kUnknown, shown)) != std::string::npos;
            }
            return refused.contains(shown);
        };
        for (const auto& [name, value] : c.program_args.values) {
            if (!named(name)) continue;
            if (auto proposed = vorn::cli::proposal("--" + name)) return vorn::cli::usage_error(c.kind, *proposed).text;
            return std::nullopt;
        }
    }
    if (message == nullptr && held.empty()) return std::nullopt;
    return undeclared_near_option(c);
}

// The program and the report of the run, kept to the end of the process and never freed: handing
// back a large program's tree or a long log's millions of small allocations one by one would
// hold back the commit, a stop, or the end of a command whose files are in place. Reachable from
// here, they are no leak.
const vorn::ir::Program* g_kept_program = nullptr;
const vorn::engine::report::Report* g_kept_report = nullptr;

// The outputs of a command: its option, its path, and whether it is the result (`--out`, or
// standard output without it).
struct Named {
    std::string_view option;
    std::string path;
    bool result = false;
};

std::vector<Named> outputs_of(const Command& c) {
    std::vector<Named> named;
    named.push_back({"out", c.out ? *c.out : std::string("-"), true});
    if (c.dump) named.push_back({"dump", *c.dump, false});
    if (c.log) named.push_back({"log", *c.log, false});
    return named;
}

// What the command's result is, in messages.
std::string_view result_name(const Command& c) {
    return c.kind == vorn::cli::Kind::Run ? "the report" : c.kind == vorn::cli::Kind::Ir ? "the IR" : "the drawing";
}

// The usage error of an output that would replace (or write into) a file the command reads:
// `role` names that file ("the program file"). `vorn ir` may write its result over the IR file
// it reads, which is read whole before anything is written, in the same format, but only by its
// path, through a temporary renamed over it: a descriptor open on the file (standard output
// appending to it, `1<>`, `/dev/fd/N`) would write into the file the command reads.
std::optional<std::string> over_input(const Command& c, std::string_view role, const std::string& input,
                                      bool rewritable) {
    const auto read = vorn::cli::read_key(fs::path(input));
    if (!read) return std::nullopt;
    for (const auto& out : outputs_of(c)) {
        if (out.result && rewritable && c.out && vorn::cli::replaced_file(fs::path(out.path))) continue;
        if (vorn::cli::file_key(fs::path(out.path)) != read) continue;
        if (out.result && !c.out) {
            const auto result = result_name(c);
            return fmt::format("standard output, where {} goes, writes to {} `{}`, which the command reads: "
                               "give `--out F` for {}",
                               result, role, vorn::platform::clipped(input), result);
        }
        return fmt::format("option `--{} {}` names {} `{}`, which the command reads: give the output a file of its "
                           "own",
                           out.option, vorn::platform::clipped(out.path), role, vorn::platform::clipped(input));
    }
    return std::nullopt;
}

// An output that names one of the files the command line gives it to read: the program, the
// workload, the instance and the trace files.
std::optional<std::string> outputs_over_inputs(const Command& c) {
    const bool ir_over_ir = c.kind == vorn::cli::Kind::Ir && vorn::is_ir_path(fs::path(c.file));
    if (auto clash = over_input(c, "the program file", c.file, ir_over_ir)) return clash;
    if (c.workload) {
        if (auto clash = over_input(c, "the workload file", *c.workload, false)) return clash;
    }
    if (c.instance) {
        if (auto clash = over_input(c, "the instance file", *c.instance, false)) return clash;
    }
    if (c.trace) {
        if (auto clash = over_input(c, "the trace file", *c.trace, false)) return clash;
    }
    return std::nullopt;
}

// A usage error found once the command line is read: its message and the usage line, status 2.
int usage(const Command& c, std::string_view message) {
    return tell(vorn::cli::usage_error(c.kind, message).text) ? 2 : stop_status();
}

// A log that left events out says so, once it is written.
std::optional<std::string> log_warning(const vorn::engine::report::Report& report) {
    if (!report.log || !report.log->truncated) return std::nullopt;
    return fmt::format("warning: the run log holds the first {} events of the run; {} later ones were left out (the "
                       "log says \"truncated\":true)",
                       report.log->cap, report.log->dropped);
}

// Where each text of the command goes: the result (`--out`, else standard output), and the run's
// dump and log when asked for.
struct Slots {
    std::size_t result = 0;
    std::optional<std::size_t> dump;
    std::optional<std::size_t> log;
};

// The command's work, its texts handed to their slots: none on success, else the exit status. A
// warning to give once the texts are written goes to `warning`.
std::optional<int> work(const Command& c, const RunSettings& s, const Held& held, vorn::cli::Outputs& outputs,
                        const Slots& slots, std::optional<std::string>& warning) {
    const bool viewing = c.kind == vorn::cli::Kind::Draw;
    // A misspelt option among the program arguments is answered before the compile, which would
    // read as much of the text to refuse it (or the text's length) and then be asked again.
    if (auto usage = undeclared_near_option(c)) {
        if (g_stop.load()) return stopped("command");
        return tell(*usage) ? 2 : stop_status();
    }
    if (g_stop.load()) return stopped("command");
    auto program = compile(c, s, viewing);
    // The trace the program names (unless `--trace` names another) is read by the run, and named
    // by the IR and the drawing: no output replaces it. Looked at before the IR re-expresses it.
    std::optional<std::string> over_trace;
    if (program && program->trace && !c.trace) {
        fs::path path(*program->trace);
        if (const auto base = base_of(c); base && !path.is_absolute()) path = *base / path;
        over_trace = over_input(c, "the trace file", path.string(), false);
    }
    if (program) {
        // The IR names its trace as read from the folder it is written to.
        if (c.kind == vorn::cli::Kind::Ir) {
            if (auto trace = vorn::trace_for_ir(*program, base_of(c), ir_folder(c))) program->trace = std::move(*trace);
        }
        g_kept_program = new vorn::ir::Program(std::move(*program));
    }
    if (g_stop.load()) return stopped("command");
    if (!program || !held.empty()) {
        auto usage = misspelt_option(c, program ? nullptr : &program.error(), held);
        if (g_stop.load()) return stopped("command");
        if (usage) {
            return tell(*usage) ? 2 : stop_status();
        }
        // The program declares the names held back: their values' refusals stand.
        if (!held.empty()) return fail(held.front().second);
        return fail(refusal(c, program.error()));
    }
    if (over_trace) return usage(c, *over_trace);
    if (c.kind == vorn::cli::Kind::Draw) {
        auto text = vorn::draw(*g_kept_program, c.format ? *c.format : "tikz");
        if (g_stop.load()) return stopped("command");
        if (!text) return fail(text.error());
        outputs.set(slots.result, std::move(*text));
        return std::nullopt;
    }
    if (c.kind == vorn::cli::Kind::Ir) {
        if (auto refused = vorn::trace_not_for_ir(*g_kept_program)) return fail(*refused);
        std::string text;
        try {
            text = vorn::ir::to_json(*g_kept_program);
        } catch (const vorn::ir::json::WriteStopped&) {
            return stopped("command");
        }
        text += '\n';
        outputs.set(slots.result, std::move(text));
        return std::nullopt;
    }
    vorn::RunControl control{.stop = &g_stop, .log_cap = std::nullopt};
    if (c.log) control.log_cap = vorn::cli::kLogCap;
    auto report = vorn::run_ir(*g_kept_program, base_of(c), control);
    if (report) g_kept_report = new vorn::engine::report::Report(std::move(*report));
    const auto stop_here = [&] { return stopped("run"); };
    if (g_stop.load()) return stop_here();
    if (!report) return fail(report.error());
    const auto& kept = *g_kept_report;
    // Building the dump and the log looks at the stop too: a text cut short by it is dropped.
    if (slots.dump) outputs.set(*slots.dump, vorn::cli::dump_csv(kept));
    if (g_stop.load()) return stop_here();
    if (slots.log) {
        auto text = kept.log->json();
        text += '\n';
        outputs.set(*slots.log, std::move(text));
        if (g_stop.load()) return stop_here();
        warning = log_warning(kept);
    }
    auto result = c.json ? kept.json() : vorn::cli::summary(kept);
    if (c.json) result += '\n';
    outputs.set(slots.result, std::move(result));
    if (g_stop.load()) return stop_here();
    return std::nullopt;
}

// Opens every output before any work, so that one that cannot be written is refused at once;
// then does the work and writes its texts, all or nothing.
int execute(const Command& c) {
    // Reading and compiling look at the stop flag too, so that a stop during them (a long text,
    // a FIFO nobody writes to) ends the command at once.
    const vorn::platform::InterruptScope interrupt(vorn::platform::Interrupt{.stop = &g_stop});
    if (auto clash = outputs_over_inputs(c)) return usage(c, *clash);
    vorn::cli::Outputs outputs(&g_stop);
    Slots slots;
    auto result = outputs.open(fs::path(c.out ? *c.out : "-"), std::string(result_name(c)));
    if (!result) return fail(result.error());
    slots.result = *result;
    for (const auto& [path, slot, what] :
         {std::tuple{&c.dump, &slots.dump, "the dump"}, std::tuple{&c.log, &slots.log, "the log"}}) {
        if (!*path) continue;
        auto opened = outputs.open(fs::path(**path), what);
        if (!opened) return fail(opened.error());
        *slot = *opened;
    }
    Held held;
    auto s = settings_of(c, held);
    // A stop while reading the instance file (a FIFO nobody writes) is a stop, not a failure.
    if (g_stop.load()) return stopped("command");
    if (!s) return fail(s.error());
    std::optional<std::string> warning;
    if (auto status = work(c, *s, held, outputs, slots, warning)) return *status;
    if (g_stop.load()) return stopped("command");
    if (auto committed = outputs.commit(); !committed) {
        if (outputs.broken_pipe()) on_stop(SIGPIPE);
        if (outputs.stopped() || outputs.broken_pipe()) return stopped("command", outputs.sent());
        return fail(committed.error());
    }
    if (warning && !say(*warning)) return stop_status();
    return 0;
}

int tool(int argc, char** argv) {
    open_closed_streams();
    watch_stops();
    const std::vector<std::string> words(argv + 1, argv + argc);
    auto parsed = vorn::cli::parse(words);
    if (const auto* done = std::get_if<vorn::cli::Done>(&parsed)) {
        if (done->status == 0) return print(done->text);
        return tell(done->text) ? done->status : stop_status();
    }
    return execute(std::get<Command>(parsed));
}

}  // namespace

// Whatever escapes the command ends it with one message and status 1, its temporaries removed on
// the way out.
int main(int argc, char** argv) {
    try {
        const int status = tool(argc, argv);
        end_as_signalled();
        // A stopped command has removed what it made: it ends without freeing what it holds.
        if (g_signal.load() != 0) {
            std::fflush(nullptr);
            std::_Exit(status);
        }
        return status;
    } catch (const vorn::platform::StackUnavailable& e) {
        // The program is deeper than the stack the system lets the tool have.
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("out of memory: the command needed more memory than it could have, and wrote no file");
    } catch (const std::exception& e) {
        return fail(fmt::format("the command failed: {}", e.what()));
    } catch (...) {
        return fail("the command failed with an unexpected error");
    }
}
