#pragma once
// The entry points that turn what a caller names (program text, a program file, a deployment
// paired with a workload, or an IR file) and the caller's run settings into one validated
// program, or into exactly one message. They hold no state and may run on any thread.
//
// Program text goes through the parser, the linker and validation; a failure is drawn against
// the text (or the file of a pair) it points into. IR files (extension exactly `json`) are read
// as JSON.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/diagnostic.hpp"
#include "ir/program.hpp"
#include "lib/settings.hpp"

namespace vorn {

// Refusals of run settings that only program text can use.
inline constexpr std::string_view kArgsForIr =
    "a program argument applies to program text, not to IR (an IR's constants are already "
    "folded)\nhelp: override the program text (.vn) this IR was compiled from";
inline constexpr std::string_view kDefsForIr =
    "a `def` override applies to program text, not to IR (an IR's definitions are already "
    "expanded)\nhelp: override the program text (.vn) this IR was compiled from";
// A trace given for a program whose workload replays none: it would be read by nothing.
inline constexpr std::string_view kTraceForNoReplay =
    "a trace was given, but the program replays no trace: its workload draws no sessions from one\nhelp: "
    "give a trace only to a program whose workload replays a trace";
// An IR file given as the deployment of a pair.
inline constexpr std::string_view kPairedIr =
    "--workload pairs a .vn deployment with a workload file; an IR is a whole program already";

using Compiled = std::expected<ir::Program, std::string>;

// Program text alone.
Compiled compile_source(std::string_view text, const RunSettings& settings);

// A deployment text with its workload text; the labels name the two in messages.
Compiled compile_paired(std::string_view deployment, std::string_view workload,
                        std::string_view deployment_label, std::string_view workload_label,
                        const RunSettings& settings);

// A file: an IR file when its extension is exactly `json`, program text otherwise.
Compiled load(const std::filesystem::path& path, const RunSettings& settings);

// A deployment file with its workload file. An IR deployment is refused before anything is read.
Compiled load_paired(const std::filesystem::path& deployment, const std::filesystem::path& workload,
                     const RunSettings& settings);

// Turns an optional place and a message into the final message text, against `context`.
using Render = std::string (*)(const void* context, std::optional<frontend::diagnostic::Span> span,
                               std::string_view message);

// Program text: drawn against the text (a `std::string_view`) when placed, else unchanged.
std::string render_text(const void* context, std::optional<frontend::diagnostic::Span> span,
                        std::string_view message);
// A pair: drawn against the file of a `frontend::paired::Paired` the place points into.
std::string render_paired(const void* context, std::optional<frontend::diagnostic::Span> span,
                          std::string_view message);

// Links the tree, applies the trace setting, validates, and places a failure in the source
// through `render`.
Compiled finish(frontend::ast::Program tree, const void* context, Render render, const RunSettings& settings);

// Succeeds unless program-argument values or `def` overrides are present (program arguments are
// refused first): the settings an IR, or a compiled program, can take.
std::expected<void, std::string> refuse_text_overrides(const RunSettings& settings);

// A copy of the settings whose horizon is present: the given one, else `kInspectedHorizon`.
RunSettings inspected(const RunSettings& settings);

// The viewing twins: the same roads with `inspected` settings, so that a program without a
// horizon can be drawn. An IR file keeps its own horizon.
Compiled compile_inspected(std::string_view text, const RunSettings& settings);
Compiled compile_paired_inspected(std::string_view deployment, std::string_view workload,
                                  std::string_view deployment_label, std::string_view workload_label,
                                  const RunSettings& settings);
Compiled load_inspected(const std::filesystem::path& path, const RunSettings& settings);
Compiled load_paired_inspected(const std::filesystem::path& deployment,
                               const std::filesystem::path& workload, const RunSettings& settings);

// The program arguments program text declares (`args.number("NAME", …)`), read from the tokens of
// `file` and, when given, `workload` up to the first lexical error or the most tokens a program
// text holds (the two sharing them, as a compile does), without parsing them: for a
// caller whose compile failed before it could say whether a name it was given is declared (the
// text fails to parse, or a value given for the name is no expression). None for an IR file and
// for a file that is not a regular file (a pipe's text can be read once) or cannot be read.
std::optional<std::vector<std::string>> declared_arguments(const std::filesystem::path& file,
                                                           const std::optional<std::filesystem::path>& workload);

// "cannot read {}: {}" for a file that cannot be read as UTF-8 text.
std::string cannot_read(const std::filesystem::path& path, std::string_view reason);

}  // namespace vorn
