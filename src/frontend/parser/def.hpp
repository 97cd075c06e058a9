#pragma once
// Definitions as the parser holds them (a `def`'s body kept as tokens, with what the body
// assigns, calls and reads), the caller's overrides of their bodies, and the records that their
// expansion leaves: the frames that place an error inside a spliced body, and the checks left
// for after parsing.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "frontend/lexer.hpp"

namespace vorn::frontend::parser {

// One `def NAME(PARAM, …) { … }`, or one time resource of a device (an expression body).
struct Def {
    std::string name;
    std::vector<std::string> params;
    std::vector<lexer::Token> body;  // between the braces, or the override's tokens
    bool statements = false;         // the body holds a `{` or a `;`
    bool draws = false;              // draws a sample, itself or through an earlier definition
    bool turns = false;              // holds `turn;`
    std::vector<std::string> assigns;
    std::vector<std::pair<std::string, std::string>> calls;  // (queue, verb) of entry calls
    std::vector<std::string> reads;  // the names read, parameters removed
    std::vector<std::string> live;   // the state-reading built-in functions called
};

// Sorts `xs` and drops repeats: the form of the name lists below.
template <class T>
void sort_unique(std::vector<T>& xs) {
    std::ranges::sort(xs);
    const auto repeats = std::ranges::unique(xs);
    xs.erase(repeats.begin(), repeats.end());
}

// What a run of tokens reads: the names, sorted and each once, and the state-reading built-in
// functions it calls, in the order called and repeated.
struct TokenReads {
    std::vector<std::string> reads;
    std::vector<std::string> live;
};

// A caller's replacement for the body of a declared `def`; `used` once a definition takes it.
struct Override {
    std::string name;
    std::string body;
    bool used = false;
};

// One definition call spliced into the tokens: its tokens are [start, end), a half-open range
// kept covering what nested expansions inside it add; `line` and `col` place the call.
struct Expanded {
    std::string name;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t line = 0;
    std::size_t col = 0;

    bool holds(std::size_t i) const { return start <= i && i < end; }
};

// A statements definition's call whose arguments are checked after parsing against what the
// body assigns.
struct Deferred {
    std::string name;
    std::vector<std::string> reads;  // sorted, each once
    std::size_t line = 0;
    std::size_t col = 0;
    bool turns = false;
};

}  // namespace vorn::frontend::parser
