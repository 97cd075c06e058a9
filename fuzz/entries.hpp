#pragma once
// The fuzz targets' entry functions: each takes one input of arbitrary bytes and returns 0, and
// aborts the process when the input finds a fault (an internal assertion, or a result that breaks
// what the reader or the run promises). libFuzzer calls them under the sanitizers; the ordinary
// test build replays the committed corpus through the same functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::fuzz {

using Input = std::span<const std::uint8_t>;

// The IR file reader with validation. A program it accepts writes back to a text that reads
// again to the same text.
int ir_file(Input data);

// The trace file reader. A corpus it reads has no session without a turn.
int trace_file(Input data);

// An IR file read, validated and, when valid, run with a short horizon and a small arrival limit
// so that each input ends quickly; a program that replays a trace is given a small fixed one.
int short_run(Input data);

// Program text through the lexer, the expression grammar and the whole program grammar: lexing
// is lossless (the tokens' trivia and texts rebuild the input), a refusal carries a message, and
// no text, however deeply nested, stops the process.
int program_text(Input data);

// A deployment text and a workload text read as one program. The input splits at its first NUL
// byte or, without one, at its first line "---"; without either it is all deployment. A refusal
// is one non-empty finished message: no file mark is left in it.
int paired_text(Input data);

// Program text compiled and, when it compiles, run as `short_run` runs an IR file: the input is
// a deployment and a workload split as `paired_text` splits them, or one whole program without
// a split. A refusal is one non-empty message; no text stops the process, however its
// definitions, queue calls, `let`s, aggregates, turns or families expand.
int program_run(Input data);

struct Target {
    std::string_view name;
    int (*entry)(Input);
};

// Every target, by the name `scripts/fuzz` and the replay tests know it by.
inline constexpr Target kTargets[] = {
    {"ir_file", ir_file},
    {"trace_file", trace_file},
    {"short_run", short_run},
    {"program_text", program_text},
    {"paired_text", paired_text},
    {"program_run", program_run},
};

}  // namespace vorn::fuzz
