#pragma once
// How deep a program may nest: one limit for every tree the system builds and walks.

#include <cstddef>
#include <string_view>

namespace vorn::platform {

// The most levels expressions and blocks may nest, counted by the depth of the tree they build:
// a parenthesis, an operator, a call or a block each open one level, and a left-associative
// chain `a + b + c …` is as deep as it is long. Aggregates write up to 4,096 terms out as such a
// chain, so the limit stands well above that. The parser refuses a program past it where the
// limit is passed; validation holds every program, read from an IR file or not, to the same
// bound: its blocks by their nesting, and each expression by the depth of its own tree (where
// parentheses leave no level of their own).
// Every recursive walk of these trees guards its own recursion (`platform/stack_guard.hpp`),
// so the limit bounds the size of a program, not the stack of the thread that walks it.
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

}  // namespace vorn::platform
