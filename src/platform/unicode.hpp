#pragma once
// Characters of program text: decoding UTF-8 into Unicode scalar values with their byte offsets,
// and the character properties the front end asks about (White_Space, Alphabetic, Numeric) and
// messages ask about (the characters they show escaped).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::platform {

// An inclusive range of code points.
struct CodeRange {
    char32_t lo;
    char32_t hi;
};

// The ranges of the property Alphabetic and of general category N (Nd, Nl, No), sorted and
// disjoint, from the committed tables of the Unicode character database (version 15.0).
std::span<const CodeRange> alphabetic_ranges();
std::span<const CodeRange> numeric_ranges();

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);

// The characters a message shows as an escape (platform/escape.hpp), since they would end, split,
// reorder or hide part of its line: those Unicode counts as Default_Ignorable_Code_Point (unassigned
// ones included) or of general category Cc, Cf, Zl or Zp, whose ranges, sorted and disjoint, come
// from the same tables; and the noncharacters U+FFFE and U+FFFF, which no XML document may hold
// (so no drawing carries one), which `is_escaped_in_messages` adds to the table's.
std::span<const CodeRange> escaped_ranges();
bool is_escaped_in_messages(char32_t c);

// The Unicode White_Space property: tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The characters of a UTF-8 text. A byte that does not begin a well-formed sequence is one
// character of its own, U+FFFD, so every byte of the text belongs to exactly one character and
// slices give back the original bytes.
class Chars {
public:
    explicit Chars(std::string_view text);

    std::size_t size() const { return cps_.size(); }
    char32_t operator[](std::size_t i) const { return cps_[i]; }
    // The character at i, or 0 past the end (lookahead never reads beyond the text).
    char32_t at(std::size_t i) const { return i < cps_.size() ? cps_[i] : 0; }
    // The bytes of the characters from `from` up to, not including, `to`.
    std::string_view slice(std::size_t from, std::size_t to) const {
        return text_.substr(starts_[from], starts_[to] - starts_[from]);
    }

private:
    std::string_view text_;
    std::vector<char32_t> cps_;
    std::vector<std::size_t> starts_;  // byte offset of each character, then the text's size
};

// Decodes the character that starts at byte `at` of `text`: its code point and its length in
// bytes (U+FFFD and 1 for a malformed sequence).
struct Decoded {
    char32_t cp;
    std::size_t len;
};
Decoded decode_utf8(std::string_view text, std::size_t at);

// The number of characters (Unicode scalar values) of a UTF-8 text.
std::size_t char_count(std::string_view text);

// Appends the UTF-8 bytes of `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace vorn::platform
