#include "lib/run.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "ir/check/driver.hpp"
#include "lib/files.hpp"
#include "platform/stack_guard.hpp"
#include "platform/interrupt.hpp"

namespace vorn {

std::expected<engine::report::Report, std::string> run_ir(
    const ir::Program& program, const std::optional<std::filesystem::path>& base) {
    return run_ir(program, base, RunControl{});
}

std::expected<engine::report::Report, std::string> run_ir(
    const ir::Program& program, const std::optional<std::filesystem::path>& base, const RunControl& control) {
    return platform::at_entry([&]() -> std::expected<engine::report::Report, std::string> {
        // Whatever produced the program, the simulator only ever sees a valid one.
        if (auto invalid = ir::validate(program)) return std::unexpected(std::move(*invalid));
        // The run's stop flag, when given, is the interrupt that reading the trace (a FIFO may
        // keep it waiting) and the event loop look at; else they look at the caller's, if any.
        std::optional<platform::InterruptScope> scope;
        if (control.stop) scope.emplace(platform::Interrupt{.stop = control.stop});
        auto corpus = load_trace(program, base);
        if (!corpus && platform::interrupted()) return std::unexpected(std::string(engine::interp::Interp::kInterrupted));
        if (!corpus) return std::unexpected(std::move(corpus.error()));
        engine::interp::Interp interp(program, std::move(*corpus));
        if (control.log_cap) interp.keep_log(*control.log_cap);
        return std::move(interp).run();
    });
}

std::expected<std::optional<ir::trace::Corpus>, std::string> load_trace(
    const ir::Program& program, const std::optional<std::filesystem::path>& base) {
    if (!program.trace) return std::optional<ir::trace::Corpus>{};
    std::filesystem::path path(*program.trace);
    if (base && !path.is_absolute()) path = *base / path;
    auto corpus = read_trace(path);
    if (!corpus) return std::unexpected(std::move(corpus.error()));
    return std::optional<ir::trace::Corpus>(std::move(*corpus));
}

std::expected<ir::trace::Corpus, std::string> read_trace(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(fmt::format("cannot read trace {}: {}", display(path), text.error()));
    auto corpus = ir::trace::Corpus::from_csv(*text);
    if (!corpus) return std::unexpected(fmt::format("trace {}: {}", display(path), corpus.error()));
    return corpus;
}

}  // namespace vorn
