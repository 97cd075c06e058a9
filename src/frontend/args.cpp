// The program-argument name rule: the identifier test over Unicode scalar values, then the
// command-line tool's option names, which an input may not take.

#include "frontend/args.hpp"

#include <algorithm>

#include "platform/escape.hpp"
#include "platform/template.hpp"
#include "platform/unicode.hpp"

namespace vorn::frontend::args {
namespace {

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Letters beyond ASCII count from U+00AA, digits beyond ASCII from U+00B2: below those the
// Latin-1 signs are neither.
bool starts_name(char32_t c) {
    return c == U'_' || ascii_letter(c) || (c >= 0xAA && platform::is_alphabetic(c));
}

bool continues_name(char32_t c) {
    return starts_name(c) || (c >= U'0' && c <= U'9') || (c >= 0xB2 && platform::is_numeric(c));
}

bool is_identifier(std::string_view name) {
    const platform::Chars chars(name);
    if (chars.size() == 0 || !starts_name(chars[0])) return false;
    for (std::size_t i = 1; i < chars.size(); ++i) {
        if (!continues_name(chars[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> check_name(std::string_view name) {
    if (!is_identifier(name)) {
        return platform::fill("invalid argument name `{}`; expected an identifier", {platform::clipped(name)});
    }
    if (std::ranges::find(kToolOptions, name) != kToolOptions.end()) {
        return platform::fill(
            "argument name `{0}` is the interpreter's option `--{0}`\nhelp: name the input otherwise, for "
            "example `{0}_`",
            {platform::clipped(name)});
    }
    return std::nullopt;
}

}  // namespace vorn::frontend::args
