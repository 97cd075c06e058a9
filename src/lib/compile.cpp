#include "lib/compile.hpp"

#include <fmt/format.h>

#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "lib/files.hpp"

namespace vorn {

namespace {

// The run settings that are present replace what the IR stores. Absent ones leave it: no
// setting removes a stored arrival limit or trace.
void apply(ir::Program& program, const RunSettings& settings) {
    if (settings.horizon) program.horizon = *settings.horizon;
    if (settings.warmup) program.warmup = *settings.warmup;
    if (settings.seed) program.seed = *settings.seed;
    if (settings.arrivals) program.arrivals = *settings.arrivals;
    if (settings.trace) program.trace = *settings.trace;
}

Compiled load_ir(std::string_view text, const RunSettings& settings) {
    if (auto refused = refuse_text_overrides(settings); !refused) {
        return std::unexpected(std::move(refused.error()));
    }
    // Read, version-checked and validated as stored; the settings then replace what they name,
    // and the result is validated again.
    auto program = ir::from_json(text);
    if (!program) return program;
    apply(*program, settings);
    if (auto invalid = ir::validate(*program)) return std::unexpected(std::move(*invalid));
    return program;
}

}  // namespace

std::string cannot_read(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("cannot read {}: {}", display(path), reason);
}

Compiled compile_source(std::string_view text, const RunSettings& settings) {
    (void)text;
    (void)settings;
    return std::unexpected(std::string(kNoProgramText));
}

Compiled compile_paired(std::string_view deployment, std::string_view workload,
                        std::string_view deployment_label, std::string_view workload_label,
                        const RunSettings& settings) {
    (void)deployment;
    (void)workload;
    (void)deployment_label;
    (void)workload_label;
    (void)settings;
    return std::unexpected(std::string(kNoProgramText));
}

Compiled load(const std::filesystem::path& path, const RunSettings& settings) {
    // The file is read before its extension is looked at: a missing IR file is "cannot read"
    // whatever the settings.
    auto text = read_text(path);
    if (!text) return std::unexpected(cannot_read(path, text.error()));
    if (is_ir_path(path)) return load_ir(*text, settings);
    return compile_source(*text, settings);
}

Compiled load_paired(const std::filesystem::path& deployment, const std::filesystem::path& workload,
                     const RunSettings& settings) {
    if (is_ir_path(deployment)) return std::unexpected(std::string(kPairedIr));
    auto deployment_text = read_text(deployment);
    if (!deployment_text) return std::unexpected(cannot_read(deployment, deployment_text.error()));
    auto workload_text = read_text(workload);
    if (!workload_text) return std::unexpected(cannot_read(workload, workload_text.error()));
    return compile_paired(*deployment_text, *workload_text, display(deployment), display(workload),
                          settings);
}

std::expected<void, std::string> refuse_text_overrides(const RunSettings& settings) {
    if (!settings.sets.empty()) return std::unexpected(std::string(kArgsForIr));
    if (!settings.defs.empty()) return std::unexpected(std::string(kDefsForIr));
    return {};
}

RunSettings inspected(const RunSettings& settings) {
    RunSettings copy = settings;
    if (!copy.horizon) copy.horizon = kInspectedHorizon;
    return copy;
}

Compiled compile_inspected(std::string_view text, const RunSettings& settings) {
    return compile_source(text, inspected(settings));
}

Compiled compile_paired_inspected(std::string_view deployment, std::string_view workload,
                                  std::string_view deployment_label, std::string_view workload_label,
                                  const RunSettings& settings) {
    return compile_paired(deployment, workload, deployment_label, workload_label, inspected(settings));
}

Compiled load_inspected(const std::filesystem::path& path, const RunSettings& settings) {
    if (is_ir_path(path)) return load(path, settings);
    return load(path, inspected(settings));
}

Compiled load_paired_inspected(const std::filesystem::path& deployment,
                               const std::filesystem::path& workload, const RunSettings& settings) {
    return load_paired(deployment, workload, inspected(settings));
}

}  // namespace vorn
