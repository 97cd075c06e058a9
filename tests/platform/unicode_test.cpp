// The Unicode property tables and UTF-8 decoding.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/unicode.hpp"

namespace vorn::platform {
namespace {

// Each case fixes both predicates for one code point, and the cases where both are true show that
// the two tables may share a code point.
TEST(Unicode, PropertiesOfCodePoints) {
    struct Case {
        char32_t cp;
        bool alphabetic;
        bool numeric;
    };
    const Case cases[] = {
        {U'A', true, false},        {U'z', true, false},        {U'0', false, true},
        {U'_', false, false},       {U' ', false, false},       {0x00AA, true, false},   // ª
        {0x00B2, false, true},      {0x00BD, false, true},      {0x00B5, true, false},   // ² ½ µ
        {0x00D7, false, false},     {0x00E9, true, false},      {0x00F7, false, false},  // × é ÷
        {0x0300, false, false},     {0x0345, true, false},                               // marks
        {0x0660, false, true},      {0x2160, true, true},       {0x3007, true, true},    // Nd, Nl
        {0x4E00, true, false},      {0x1D7CE, false, true},     {0x1F600, false, false},
        {0x10FFFF, false, false},
        // Added in Unicode 15.0: Cyrillic modifier letters, Kawi digits, CJK extension H.
        {0x1E030, true, false},     {0x11F50, false, true},     {0x31350, true, false},
        {0x323AF, true, false},     {0x323B0, false, false},
    };
    for (const Case& c : cases) {
        // The code point is printed in hex, so a failure names its case.
        EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << std::hex << static_cast<unsigned>(c.cp);
        EXPECT_EQ(is_numeric(c.cp), c.numeric) << std::hex << static_cast<unsigned>(c.cp);
    }
}

// Both tables must be non-empty lists of inclusive ranges in ascending order.
TEST(Unicode, TablesAreSortedAndDisjoint) {
    for (auto table : {alphabetic_ranges(), numeric_ranges()}) {
        ASSERT_FALSE(table.empty());
        for (std::size_t i = 0; i < table.size(); ++i) {
            EXPECT_LE(table[i].lo, table[i].hi);
            // Merged: a gap of at least one code point separates neighbours.
            if (i) {
                // Ranges that touch fail too. With hi 2 and the next lo 3, the test 3 > 2 + 1 is
                // false, so [1, 2] and [3, 4] must already be stored as one range [1, 4].
                EXPECT_GT(table[i].lo, table[i - 1].hi + 1);
            }
        }
    }
}

TEST(Unicode, WhiteSpace) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    // 0x08, 0x0E and 0x21 sit just outside the first list's runs 0x09–0x0D and 0x20, so the edges
    // of those runs are pinned.
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x200B, 0xFEFF, 0x180E}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Unicode, DecodesAndKeepsBytes) {
    // "aé€😀" then a stray continuation byte, a truncated sequence, an overlong `/` and a
    // surrogate: each malformed byte is one U+FFFD character.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xE2\x82\xC0\xAF\xED\xA0\x80";
    // Chars holds one code point per character but still gives back the original bytes through
    // slice.
    const Chars chars(text);
    const char32_t want[] = {U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD,
                             0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD};
    ASSERT_EQ(chars.size(), std::size(want));
    for (std::size_t i = 0; i < chars.size(); ++i) EXPECT_EQ(chars[i], want[i]) << i;
    // Slicing every character gives back the input byte for byte, malformed bytes included.
    EXPECT_EQ(chars.slice(0, chars.size()), text);
    // slice is half-open in characters, so (1, 3) takes characters 1 and 2, which are five bytes
    // here.
    EXPECT_EQ(chars.slice(1, 3), "\xC3\xA9\xE2\x82\xAC");
    // Reading at the size, one past the last character, gives 0.
    EXPECT_EQ(chars.at(chars.size()), 0u);
    EXPECT_EQ(char_count(text), std::size(want));
    EXPECT_EQ(char_count("\xCE\xB1\xCE\xB2"), 2u);

    std::string back;
    // Encoding the four well-formed code points must rebuild exactly the first ten bytes of text,
    // the part before the malformed bytes.
    for (char32_t c : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) append_utf8(back, c);
    EXPECT_EQ(back, text.substr(0, 10));
}

}  // namespace
}  // namespace vorn::platform
