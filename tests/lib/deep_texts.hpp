#pragma once
// The program texts the C++ suites of deep programs build: a workload of one turn per session, a
// deployment whose server sets `y` to a given expression, and the nests and chains that make an
// expression or a block deep. python/tests/deep_texts.py builds the same texts for the Python
// suites.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::deep_texts {

inline constexpr std::string_view kWorkload =
    "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n";

// A deployment whose server sets `y` to `value` and runs one stage for a time that reads it;
// `top` stands before `fn main`, `before` inside it before the server.
inline std::string deployment(std::string_view value, std::string_view top = "", std::string_view before = "") {
    std::string text(top);
    text += "fn main() {\n  stage s : delay;\n";
    text += before;
    text += "  server (x) {\n    set y = ";
    text += value;
    text += ";\n    run s (cost(s, 0.001 + 0 * y));\n  }\n}\n";
    return text;
}

// `n` openers around `inner`, each closed by `close`.
inline std::string nested(std::size_t n, std::string_view open, std::string_view inner, std::string_view close = "") {
    std::string text;
    text.reserve(n * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < n; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < n; ++i) text += close;
    return text;
}

// `first` followed by `n - 1` more terms joined by `op`: a chain `n` terms long.
inline std::string chain(std::size_t n, std::string_view first, std::string_view op) {
    std::string text(first);
    if (n > 1) text.reserve(first.size() + (n - 1) * op.size());
    for (std::size_t i = 1; i < n; ++i) text += op;
    return text;
}

}  // namespace vorn::deep_texts
