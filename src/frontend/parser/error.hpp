#pragma once
// `ParseError`: a parse failure, placed at the token it was found at.

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace vorn::frontend::parser {

struct ParseError {
    std::string message;  // may hold several lines
    std::size_t line = 0;  // 1-based; 0 (with the column) for a failure that has no place
    std::size_t col = 0;
    bool operator==(const ParseError&) const = default;
};

// "{}:{}: {}" with the line, the column and the message.
inline std::string display(const ParseError& e) {
    return fmt::format("{}:{}: {}", e.line, e.col, e.message);
}

}  // namespace vorn::frontend::parser

template <>
struct fmt::formatter<vorn::frontend::parser::ParseError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const vorn::frontend::parser::ParseError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(vorn::frontend::parser::display(e), ctx);
    }
};
