// The one escaping of user text in messages.

#include "platform/escape.hpp"

#include <cstdint>

#include "platform/unicode.hpp"

namespace vorn::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kHex = "0123456789abcdef";

// One character of UTF-8 text at the start of `s`: its code point and length in bytes; for an
// ill-formed sequence, U+FFFD and the length of its maximal ill-formed prefix (at least 1).
struct Step {
    char32_t cp;
    std::size_t len;
    bool valid;
};

// Reads s[0] unchecked, so `s` must not be empty; the callers pass `text.substr(at)` with `at`
// below the size. The lead byte picks how many continuation bytes follow and narrows the range of
// the first one, which refuses overlong forms.
Step step(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes standing alone, C0, C1 and F5 to FF start no sequence and are
        // consumed one byte at a time.
        return {0xFFFD, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // A truncated sequence consumes the `i` bytes read so far, so the next step starts where
        // the text ends.
        if (i >= s.size()) return {0xFFFD, i, false};
        const auto b = static_cast<unsigned char>(s[i]);
        // Only the first continuation byte uses the narrowed bounds. A bad byte is not consumed,
        // so it starts the next step: E2 41 gives a length of 1, then 'A'.
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0xFFFD, i, false};
        // Worked example: E2 82 AC gives 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C =
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool needs_escape(char32_t c) { return c == '\\' || is_escaped_in_messages(c); }

// The lowercase hexadecimal digits of a code point past U+007F, without leading zeros.
std::size_t hex_digits(char32_t c) {
    // Starting at 1 gives code point zero one digit. For 0x202E the shifts leave 0x202, 0x20, 0x2
    // and then 0, so the count is 4.
    std::size_t n = 1;
    while (c >>= 4) ++n;
    return n;
}

void append_escape(std::string& out, char32_t c) {
    switch (c) {
        case 0: out += "\\0"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    // Below 0x80 two hex digits always suffice.
    if (c < 0x80) {
        out += "\\x";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
        return;
    }
    out += "\\u{";
    // Writes the digits from the highest down.
    for (std::size_t n = hex_digits(c); n-- > 0;) out += kHex[(c >> (4 * n)) & 0xF];
    out += '}';
}

// Appends the escaped text, at most `most` characters of it; whether all of it fitted.
bool append_escaped(std::string& out, std::string_view text, std::size_t most) {
    // `count` counts characters of the text, not bytes. The check comes before the step, so
    // exactly `most` characters return true and anything more returns false.
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        if (count == most) return false;
        const Step s = step(text.substr(at));
        if (!s.valid) {
            // An ill-formed sequence is replaced, never escaped.
            out += kReplacement;
        } else if (needs_escape(s.cp)) {
            append_escape(out, s.cp);
        } else {
            out += text.substr(at, s.len);
        }
        at += s.len;
    }
    return true;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The largest size_t means no limit, so the result is always true.
    append_escaped(out, text, static_cast<std::size_t>(-1));
    return out;
}

std::size_t escaped_width(char32_t c) {
    if (!needs_escape(c)) return 1;
    if (c == 0 || c == '\n' || c == '\r' || c == '\t' || c == '\\') return 2;
    return c < 0x80 ? 4 : 4 + hex_digits(c);
}

std::string clipped(std::string_view text, std::size_t most) {
    std::string out;
    if (!append_escaped(out, text, most)) out += "\u2026";
    return out;
}

// `escaped` escapes the backslash, but a name may still hold it.
bool fits_in_a_name(char32_t c) { return c == '\\' || !needs_escape(c); }

bool fits_a_name(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Step s = step(text.substr(at));
        if (!s.valid || !fits_in_a_name(s.cp)) return false;
        at += s.len;
    }
    return true;
}

// Code points 0x80 to 0xA9 are refused here; the inline checks handle ASCII.
bool starts_identifier_beyond_ascii(char32_t c) { return c >= 0xAA && is_alphabetic(c) && fits_in_a_name(c); }

bool continues_identifier_beyond_ascii(char32_t c) {
    return c >= 0xAA && (is_alphabetic(c) || is_numeric(c)) && fits_in_a_name(c);
}

bool is_identifier(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Step s = step(text.substr(at));
        if (!s.valid || !(at == 0 ? starts_identifier(s.cp) : continues_identifier(s.cp))) return false;
        at += s.len;
    }
    // The loop accepts empty text vacuously, so the emptiness check refuses it.
    return !text.empty();
}

std::string_view past_byte_order_mark(std::string_view text) {
    // Only one leading mark is removed.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

}  // namespace vorn::platform
