#pragma once
// The filler of message templates. In a template `{}` is the next argument and `{n}` argument n
// (counted from 0); a `{}` that follows a `{n}` is argument n + 1. Every other brace is text, so
// templates quote program syntax such as `{ … }` or `def f(…) { … }` as they are written.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vorn::platform {

// Fills `tmpl` with `args`. A placeholder beyond the arguments is a broken invariant of the
// caller's template and stops the operation with a fatal assertion.
std::string fill(std::string_view tmpl, std::span<const std::string_view> args);

inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    return fill(tmpl, std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace vorn::platform
