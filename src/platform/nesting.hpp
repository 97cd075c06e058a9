#pragma once
// How deep a program may nest: one limit for every tree the system builds and walks.

#include <cstddef>
#include <string_view>

namespace vorn::platform {

// The most levels expressions and blocks may nest, counted by the depth of the tree they build:
// a parenthesis, an operator, a call or a block each open one level, and a left-associative
// chain `a + b + c …` is as deep as it is long. Aggregates write up to 4,096 terms out as such a
// chain, so the limit stands well above that. The parser refuses a program past it where the
// limit is passed; the IR file's reader and validation hold every program to the same bound.
// Every recursive walk of these trees (linking, folding, validation, type inference, printing,
// the IR writer and reader, evaluation, drawing) runs where the stack holds its depth
// (`on_stack_for`): in place when the caller's stack has room, on the thread's deep stack
// otherwise. The compile bounds its depth from the text before reading it (`depth_bound`), the IR
// reader from the file's nesting, and the walks of a program by the bound it carries from either
// (`ir::Program::nesting`; `kProgramLevels` for a program made any other way).
inline constexpr std::size_t kMaxNesting = 10000;

// The refusal of a program past the limit; it names the limit.
inline constexpr std::string_view kNestingTooDeep =
    "nesting deeper than 10000 levels: expressions and blocks nest at most 10000 deep";
static_assert(kMaxNesting == 10000, "the refusal names the limit in its text");

// The most arrays and objects open at once in an IR file. One level of an expression opens at
// most four of them (a call's argument: the call's object and array, the argument's object and
// array), one level of blocks at most three, and the records around them fewer than 255: every
// program within the nesting limit is written as a file that reads back.
inline constexpr std::size_t kMaxJsonDepth = 4 * kMaxNesting + 255;

// The most levels a walk of a program that validation accepted goes down (running it, drawing
// it, writing it, destroying it), and the validation of any program: its trees nest no deeper
// than its file, whose every level is at least one of the file's, and validation's first pass
// stops at the file's limit.
inline constexpr std::size_t kProgramLevels = kMaxJsonDepth;

// The levels of file nesting of a program whose trees nest at most `tree_levels` deep: four a
// level and the records around them, and never more than `kProgramLevels`.
constexpr std::size_t program_levels_for(std::size_t tree_levels) {
    if (tree_levels >= kMaxNesting) return kProgramLevels;
    return 4 * tree_levels + (kMaxJsonDepth - 4 * kMaxNesting);
}

}  // namespace vorn::platform
