// The message-template filler.

#include "platform/template.hpp"

#include "platform/assert.hpp"

namespace vorn::platform {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string fill(std::string_view tmpl, std::span<const std::string_view> args) {
    std::string out;
    // Only a capacity hint of the template's length plus 16 bytes per argument; longer arguments
    // just grow the string.
    out.reserve(tmpl.size() + 16 * args.size());
    std::size_t next = 0;  // the argument the next `{}` shows
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        // `{` then decimal digits (none for the automatic form) then `}` is a placeholder.
        std::size_t j = i + 1;
        std::size_t index = 0;
        while (j < tmpl.size() && digit(tmpl[j])) index = index * 10 + static_cast<std::size_t>(tmpl[j++] - '0');
        // Without `}` right after the digits, the `{` is copied as text and scanning resumes at
        // the next character, so "{ x }" and "{a}" pass through unchanged.
        if (j >= tmpl.size() || tmpl[j] != '}') {
            out += c;
            ++i;
            continue;
        }
        // No digits between the braces means the automatic form, which takes `next`.
        if (j == i + 1) index = next;
        if (index >= args.size()) {
            VORN_FATAL("the message template `" + std::string(tmpl) + "` has no argument " +
                       std::to_string(index));
        }
        out += args[index];
        // Automatic placeholders continue from the last one shown: "{2}{}" shows arguments 2 then
        // 3.
        next = index + 1;
        i = j + 1;
    }
    return out;
}

}  // namespace vorn::platform
