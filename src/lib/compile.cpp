// The library's compile and load roads: program text, pairs and IR files to a validated program.
#include "lib/compile.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "frontend/growth.hpp"
#include "frontend/lexer.hpp"
#include "frontend/link/link.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "lib/files.hpp"
#include "platform/stack_guard.hpp"

namespace vorn {

namespace {

// The run settings that are present replace what the IR stores. Absent ones leave it: no
// setting removes a stored arrival limit or trace. True when any was present.
bool apply(ir::Program& program, const RunSettings& settings) {
    // Each setting that is present overwrites the stored field outright, so a given seed of 7
    // replaces whatever seed the IR held, while an absent trace keeps the stored trace.
    if (settings.horizon) program.horizon = *settings.horizon;
    if (settings.warmup) program.warmup = *settings.warmup;
    if (settings.seed) program.seed = *settings.seed;
    if (settings.arrivals) program.arrivals = *settings.arrivals;
    if (settings.trace) program.trace = *settings.trace;
    // The result tells `load_ir` whether the program can still differ from the one `from_json`
    // already validated.
    return settings.horizon || settings.warmup || settings.seed || settings.arrivals || settings.trace;
}

// Reads an IR document and applies the run settings, refusing any setting that only program text
// can use.
Compiled load_ir(std::string_view text, const RunSettings& settings) {
    // Program arguments and `def` overrides are refused before the JSON is parsed, so such a call
    // fails the same way whatever the text holds.
    if (auto refused = refuse_text_overrides(settings); !refused) {
        return std::unexpected(std::move(refused.error()));
    }
    // Read, version-checked and validated as stored; the settings then replace what they name,
    // and a program they changed is validated again.
    auto program = ir::from_json(text);
    // A read or validation failure from `from_json` is passed on with its own message, since both
    // share the `Compiled` type.
    if (!program) return program;
    // The trace check looks at the trace the IR stores, before `apply` could fill it in, so a
    // trace setting never makes a non-replaying program replay.
    if (settings.trace && !program->trace) return std::unexpected(std::string(kTraceForNoReplay));
    // With no setting present the stored program is returned without a second validation.
    if (!apply(*program, settings)) return program;
    // Settings can make the program invalid (for example, a new horizon against the stored
    // warmup), so it is validated again once changed.
    if (auto invalid = ir::validate(*program)) return std::unexpected(std::move(*invalid));
    return program;
}

}  // namespace

// Scans tokens only, so names are found even when the text cannot be parsed.
std::optional<std::vector<std::string>> declared_arguments(const std::filesystem::path& file,
                                                           const std::optional<std::filesystem::path>& workload) {
    using frontend::lexer::TokKind;
    // An IR file has no program text to scan, so it gives none.
    if (is_ir_path(file)) return std::nullopt;
    std::vector<std::string> names;
    // The texts are read only as far as a program's text may go, the two sharing the room as a
    // compile does: a text far too long costs no more than the compile's refusal of it.
    std::size_t room = frontend::kMaxTextTokens;
    // The file is scanned before the workload. A null entry stands for an absent workload and is
    // skipped, so the loop runs at most twice.
    for (const auto* path : {&file, workload ? &*workload : nullptr}) {
        if (path == nullptr) continue;
        std::error_code error;
        // A failure on either file makes the whole result none, not a partial list.
        if (!std::filesystem::is_regular_file(*path, error)) return std::nullopt;
        const auto text = read_text(*path);
        if (!text) return std::nullopt;
        const auto tokens = frontend::lexer::lex_partial(*text, room).tokens;
        // Lexing ends with an `Eof` token that uses no room. With a room of 100 and 30 tokens
        // returned, the room drops to 71 for the workload, and `min` keeps it from wrapping below
        // zero.
        room -= std::min(room, tokens.size() - 1);  // all but the `Eof`
        // The bound keeps the five-token window `args . number ( "NAME"` inside the vector. A name
        // declared twice is pushed twice.
        for (std::size_t i = 0; i + 4 < tokens.size(); ++i) {
            if (tokens[i].tok.is_word("args") && tokens[i + 1].tok.is(TokKind::Dot) &&
                tokens[i + 2].tok.is_word("number") && tokens[i + 3].tok.is(TokKind::LParen) &&
                tokens[i + 4].tok.is(TokKind::Str)) {
                names.push_back(tokens[i + 4].tok.text);
            }
        }
    }
    return names;
}

std::string cannot_read(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("cannot read {}: {}", display(path), reason);
}

std::string render_text(const void* context, std::optional<frontend::diagnostic::Span> span,
                        std::string_view message) {
    // A message with no place is returned unchanged.
    if (!span) return std::string(message);
    // `context` must point at the `std::string_view` of the text, as `compile_source_here` passes
    // it.
    return span->render(*static_cast<const std::string_view*>(context), message);
}

std::string render_paired(const void* context, std::optional<frontend::diagnostic::Span> span,
                          std::string_view message) {
    // `context` must point at the `Paired` the tree was parsed from. The pair chooses which file a
    // span belongs to, and also handles a missing span.
    return static_cast<const frontend::paired::Paired*>(context)->render(span, message);
}

namespace {

// Where a validation failure is shown when it names a declaration: the pool, stage, gauge or
// claim declared under the IR record's name, else the declaration of the stage nothing reaches
// when that is the failure.
std::optional<frontend::diagnostic::Span> declaration_span(const frontend::ast::Program& tree,
                                                           const ir::Program& program,
                                                           const ir::Invalid& invalid) {
    // The first stage in the tree with that name wins.
    auto stage_named = [&](std::string_view name) -> std::optional<frontend::diagnostic::Span> {
        for (const auto& s : tree.stages) {
            if (s.name == name) return s.span;
        }
        return std::nullopt;
    };
    // Each index is bounds-checked against the IR before its name is looked up, because a failing
    // program can hold an out-of-range index.
    if (invalid.decl) {
        if (const auto* pool = std::get_if<ir::Decl::Pool>(&invalid.decl->v)) {
            if (pool->pool < program.pools.size()) {
                const auto& name = program.pools[pool->pool].name;
                for (const auto& p : tree.pools) {
                    if (p.name != name) continue;
                    // Only the first pool with the name is considered. When it has no span, the
                    // search stops and falls through to the unreached-stage check.
                    if (p.span) return p.span;
                    break;
                }
            }
        } else if (const auto* stage = std::get_if<ir::Decl::Stage>(&invalid.decl->v)) {
            if (stage->stage < program.stages.size()) {
                if (auto span = stage_named(program.stages[stage->stage].name)) return span;
            }
        } else if (const auto* gauge = std::get_if<ir::Decl::Gauge>(&invalid.decl->v)) {
            if (gauge->gauge < program.gauges.size()) {
                const auto& name = program.gauges[gauge->gauge].name;
                for (const auto& g : tree.gauges) {
                    if (g.name == name) return g.span;
                }
            }
        } else if (const auto* claim = std::get_if<ir::Decl::Claim>(&invalid.decl->v)) {
            if (claim->claim < program.claims.size()) {
                const auto& name = program.claims[claim->claim].name;
                for (const auto& c : tree.claims) {
                    if (c.name == name) return c.span;
                }
            }
        }
    }
    // An unreached stage is matched by comparing the message text, so the stage's span is used
    // only when this failure is exactly that message.
    if (auto unreached = ir::unreached_stage(program)) {
        if (ir::unreached_message(program, *unreached) == invalid.message) {
            return stage_named(program.stages[*unreached].name);
        }
    }
    return std::nullopt;
}

}  // namespace

// Links the tree, applies the trace setting and validates. A failure is placed through `render`
// with `context`, which must outlive this call.
Compiled finish(frontend::ast::Program tree, const void* context, Render render, const RunSettings& settings) {
    auto linked = frontend::link::link_located(tree, settings);
    if (!linked) {
        const auto& e = linked.error();
        // A link error that carries a code gets that code's message, and any other is prefixed
        // with "link error: ".
        const std::string message = e.code ? frontend::diagnostic::message(*e.code, e.message)
                                           : fmt::format("link error: {}", e.message);
        return std::unexpected(render(context, e.span, message));
    }
    auto& program = linked->program;
    // The caller's trace wins over the one the workload names, and validation sees it; a program
    // that replays none is refused one.
    if (settings.trace && !program.trace) return std::unexpected(std::string(kTraceForNoReplay));
    if (settings.trace) program.trace = *settings.trace;
    auto invalid = ir::validate_located(program);
    if (!invalid) return std::move(program);

    const auto& spans = linked->spans;
    // Statement places inside the message become "line:col". A statement with no recorded span is
    // left to `placed` to handle.
    const std::string message = ir::placed(*invalid, [&](ir::BlockIdx b, std::uint64_t s) -> std::optional<std::string> {
        if (b >= spans.size() || s >= spans[b].size() || !spans[b][s].span) return std::nullopt;
        const auto& span = *spans[b][s].span;
        return fmt::format("{}:{}", span.line, span.col);
    });
    // A declaration's span is preferred. A statement span is tried only when no declaration span
    // was found and the failure names a statement.
    auto span = declaration_span(tree, program, *invalid);
    if (!span && invalid->at) {
        const auto [b, s] = *invalid->at;
        // The bounds check keeps an out-of-range statement from indexing `spans`, leaving the
        // message unplaced.
        if (b < spans.size() && s < spans[b].size()) span = frontend::link::StmtSpan::of(spans[b][s], message);
    }
    return std::unexpected(render(context, span, message));
}

namespace {

// The roads of program text, without the entry point's reading of the stack limit.
Compiled compile_source_here(std::string_view text, const RunSettings& settings) {
    // The overridden names are passed to the parser along with the `def` overrides from the
    // settings.
    const auto names = overridden(settings);
    auto tree = frontend::parser::parse_with(text, settings.defs, names);
    if (!tree) {
        const auto& e = tree.error();
        if (e.line == 0) return std::unexpected(e.message);
        // The place is one character wide, at the error's line and column.
        return std::unexpected(frontend::diagnostic::Span{e.line, e.col, 1}.render(text, e.message));
    }
    // `&text` points at this function's parameter, which outlives `finish`, the only user of the
    // pointer.
    return finish(std::move(*tree), &text, render_text, settings);
}

Compiled compile_paired_here(std::string_view deployment, std::string_view workload,
                             std::string_view deployment_label, std::string_view workload_label,
                             const RunSettings& settings) {
    // The pair stays on this frame until `finish` returns, because `render_paired` reads it
    // through `context`.
    const frontend::paired::Paired pair(deployment, workload, deployment_label, workload_label);
    const auto names = overridden(settings);
    auto tree = frontend::parser::parse_paired(pair, settings.defs, names);
    // `parse_paired` errors are returned unchanged, with no rendering applied here.
    if (!tree) return std::unexpected(std::move(tree.error()));
    return finish(std::move(*tree), &pair, render_paired, settings);
}

}  // namespace

Compiled compile_source(std::string_view text, const RunSettings& settings) {
    // `at_entry` runs the compile under the platform's entry-point handling of the stack limit.
    return platform::at_entry([&] { return compile_source_here(text, settings); });
}

Compiled compile_paired(std::string_view deployment, std::string_view workload,
                        std::string_view deployment_label, std::string_view workload_label,
                        const RunSettings& settings) {
    return platform::at_entry(
        [&] { return compile_paired_here(deployment, workload, deployment_label, workload_label, settings); });
}

Compiled load(const std::filesystem::path& path, const RunSettings& settings) {
    // The file is read before its extension is looked at: a missing IR file is "cannot read"
    // whatever the settings.
    auto text = read_text(path);
    if (!text) return std::unexpected(cannot_read(path, text.error()));
    // Only the extension picks the road, so any other file, whatever it holds, is compiled as
    // program text.
    if (is_ir_path(path)) return load_ir(*text, settings);
    return compile_source(*text, settings);
}

Compiled load_paired(const std::filesystem::path& deployment, const std::filesystem::path& workload,
                     const RunSettings& settings) {
    // Neither file is read when the deployment is an IR, so a missing workload is not reported in
    // that case.
    if (is_ir_path(deployment)) return std::unexpected(std::string(kPairedIr));
    auto deployment_text = read_text(deployment);
    // The deployment is read first, so when both reads fail only the deployment's failure is
    // reported.
    if (!deployment_text) return std::unexpected(cannot_read(deployment, deployment_text.error()));
    auto workload_text = read_text(workload);
    if (!workload_text) return std::unexpected(cannot_read(workload, workload_text.error()));
    return compile_paired(*deployment_text, *workload_text, display(deployment), display(workload),
                          settings);
}

// Program arguments are checked before `def` overrides, so a call carrying both gets `kArgsForIr`.
std::expected<void, std::string> refuse_text_overrides(const RunSettings& settings) {
    if (!settings.sets.empty()) return std::unexpected(std::string(kArgsForIr));
    if (!settings.defs.empty()) return std::unexpected(std::string(kDefsForIr));
    return {};
}

RunSettings inspected(const RunSettings& settings) {
    RunSettings copy = settings;
    // A caller's horizon is kept, and only a missing one gets `kInspectedHorizon`.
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
    // An IR file takes the settings unchanged, so its stored horizon stays unless the caller gives
    // one.
    if (is_ir_path(path)) return load(path, settings);
    return load(path, inspected(settings));
}

Compiled load_paired_inspected(const std::filesystem::path& deployment,
                               const std::filesystem::path& workload, const RunSettings& settings) {
    // Both files are compiled as text with the inspected settings, and an IR deployment is still
    // refused by `load_paired`.
    return load_paired(deployment, workload, inspected(settings));
}

}  // namespace vorn
