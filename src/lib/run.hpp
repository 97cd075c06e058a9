#pragma once
// Running a compiled program and reading trace files. `run_ir` touches no shared state: runs on
// several threads proceed in parallel, each with its own simulator and corpus, over programs that
// are only read.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/report.hpp"
#include "ir/program.hpp"
#include "ir/trace.hpp"

namespace vorn {

// What a caller may ask of one run besides its program.
struct RunControl {
    // When given, the run ends with "the run was interrupted" soon after the flag turns true
    // (another thread, or a signal handler, sets it). Without it, the run looks at the interrupt
    // the calling thread opened (platform/interrupt.hpp), if any, and ends so when that asks.
    const std::atomic<bool>* stop = nullptr;
    // When given, the run keeps a log of at most this many events, which the report carries.
    std::optional<std::uint64_t> log_cap;
};

// Validates the program again, reads its trace (a relative path against `base` when given), and
// runs it to its end.
std::expected<engine::report::Report, std::string> run_ir(
    const ir::Program& program, const std::optional<std::filesystem::path>& base);
std::expected<engine::report::Report, std::string> run_ir(
    const ir::Program& program, const std::optional<std::filesystem::path>& base, const RunControl& control);

// The trace the program replays: none when it names no trace; a relative path is joined to
// `base` when one is given, else read from the current directory.
std::expected<std::optional<ir::trace::Corpus>, std::string> load_trace(
    const ir::Program& program, const std::optional<std::filesystem::path>& base);

// One trace file's sessions. Messages name the path as it was read.
std::expected<ir::trace::Corpus, std::string> read_trace(const std::filesystem::path& path);

}  // namespace vorn
