// UTF-8 decoding and the character-property lookups over the committed range tables.

#include "platform/unicode.hpp"

#include <algorithm>
#include <string>

namespace vorn::platform {

namespace {

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
    // The first range whose upper end is not below c holds c when it starts at or before c.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                               [](const CodeRange& r, char32_t x) { return r.hi < x; });
    return it != ranges.end() && it->lo <= c;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_alphabetic(char32_t c) { return in_ranges(alphabetic_ranges(), c); }
bool is_numeric(char32_t c) { return in_ranges(numeric_ranges(), c); }
// The two noncharacters no XML document may hold are escaped besides the table's characters, so
// that no drawing, summary or message carries one raw. Printable ASCII, most of any text, is never
// escaped, and is told before the table is searched.
bool is_escaped_in_messages(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return false;
    return c == 0xFFFE || c == 0xFFFF || in_ranges(escaped_ranges(), c);
}

Decoded decode_utf8(std::string_view text, std::size_t at) {
    constexpr Decoded bad{0xFFFD, 1};
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return bad;
    }
    if (at + len > text.size()) return bad;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if (!continuation(b)) return bad;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalar values.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, len};
}

Chars::Chars(std::string_view text) : text_(text) {
    cps_.reserve(text.size());
    starts_.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode_utf8(text, at);
        cps_.push_back(d.cp);
        starts_.push_back(at);
        at += d.len;
    }
    starts_.push_back(text.size());
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) at += decode_utf8(text, at).len;
    return n;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace vorn::platform
