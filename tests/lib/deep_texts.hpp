#pragma once
// The program texts the deep-program suites build: a workload of one turn per session, and a
// deployment whose server sets `y` to a given expression.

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

}  // namespace vorn::deep_texts
