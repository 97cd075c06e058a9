// The one escaping of user text in messages, and the byte-order mark.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/escape.hpp"
#include "platform/unicode.hpp"

namespace vorn::platform {
namespace {

using namespace std::string_view_literals;

TEST(Escape, EveryControlCharacterHasOneEscape) {
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    const Case cases[] = {
        {"plain words", "plain words"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"a\0b"sv, "a\\0b"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"a\tb", "a\\tb"},
        {"\x1b[31m", "\\x1b[31m"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        // The C1 controls, U+0080 to U+009F, and the first character past them.
        {"n\xC2\x85", "n\\u{85}"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0"},
        // A backslash, so that a written escape reads apart from the character it names.
        {"a\\x1bb", "a\\\\x1bb"},
        {"a\x1b" "b", "a\\x1bb"},
        // The characters that reorder or break a line, or take no room, with their whole code point.
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u{61c}\\u{200e}\\u{200f}"},
        {"a\xE2\x80\xAA\xE2\x80\xAE" "b\xE2\x81\xA6\xE2\x81\xA9", "a\\u{202a}\\u{202e}b\\u{2066}\\u{2069}"},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
        {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF",
         "\\u{200b}\\u{200c}\\u{200d}\\u{2060}\\u{feff}"},
        // Format characters and the default-ignorable ones: the soft hyphen, the grapheme joiner,
        // the Hangul fillers, the Mongolian vowel separator, the invisible operators, the
        // deprecated format controls, a variation selector, the interlinear annotations, a tag, a
        // musical format control, an unassigned default-ignorable and an Arabic number sign.
        {"\xC2\xAD\xCD\x8F\xE1\x85\x9F\xE1\xA0\x8E", "\\u{ad}\\u{34f}\\u{115f}\\u{180e}"},
        {"\xE2\x81\xA1\xE2\x81\xA4\xE2\x81\xA5\xE2\x81\xAA\xE2\x81\xAF",
         "\\u{2061}\\u{2064}\\u{2065}\\u{206a}\\u{206f}"},
        {"\xE3\x85\xA4\xEF\xB8\x8F\xEF\xBE\xA0\xEF\xBF\xB9\xEF\xBF\xBB",
         "\\u{3164}\\u{fe0f}\\u{ffa0}\\u{fff9}\\u{fffb}"},
        {"\xF3\xA0\x80\x81\xF3\xA0\x81\x81\xF0\x9D\x85\xB3\xF3\xA0\x82\x80\xD8\x80",
         "\\u{e0001}\\u{e0041}\\u{1d173}\\u{e0080}\\u{600}"},
        // Their neighbours are copied: U+061B, U+200A, U+2010, U+2027, U+202F, U+2070, U+FEFE,
        // U+FFFC, U+1D172, U+E1000 and U+00AC, U+0350, U+1161.
        {"\xD8\x9B\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0\xEF\xBB\xBE\xEF\xBF\xBC",
         "\xD8\x9B\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0\xEF\xBB\xBE\xEF\xBF\xBC"},
        {"\xF0\x9D\x85\xB2\xF3\xA1\x80\x80\xC2\xAC\xCD\x90\xE1\x85\xA1",
         "\xF0\x9D\x85\xB2\xF3\xA1\x80\x80\xC2\xAC\xCD\x90\xE1\x85\xA1"},
        // The two noncharacters no XML document may hold, and U+FFFD before them, copied.
        {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF", "a\\u{fffe}b\\u{ffff}"},
        {"\xEF\xBF\xBD\xEF\xBF\xBE", "\xEF\xBF\xBD\\u{fffe}"},
        // Bytes that are not UTF-8: each maximal ill-formed sequence is one U+FFFD.
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escaped(c.text), c.shown) << c.shown;
}

// Exactly the characters of the generated table are escaped, besides the backslash and the two
// noncharacters U+FFFE and U+FFFF: each range's ends and the characters just outside them.
TEST(Escape, TheTableSaysWhatIsEscaped) {
    const auto ranges = escaped_ranges();
    ASSERT_FALSE(ranges.empty());
    auto shown_as_itself = [](char32_t c) {
        std::string one;
        append_utf8(one, c);
        return escaped(one) == one;
    };
    for (const CodeRange& r : ranges) {
        for (const char32_t c : {r.lo, r.hi}) {
            if (c >= 0xD800 && c < 0xE000) continue;
            EXPECT_FALSE(shown_as_itself(c)) << std::hex << static_cast<unsigned>(c);
        }
        for (const char32_t c : {r.lo - 1, r.hi + 1}) {
            if (c == '\\' || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) || is_escaped_in_messages(c)) continue;
            EXPECT_TRUE(shown_as_itself(c)) << std::hex << static_cast<unsigned>(c);
        }
    }
}

// The width of each character in escaped text is the length of what `escaped` writes for it.
TEST(Escape, WidthsAreTheEscapesLengths) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;  // surrogates are no characters
        if (c >= 0x20000 && c < 0xE0000) continue;  // ideographs and unassigned planes: copied
        std::string one;
        append_utf8(one, c);
        EXPECT_EQ(escaped_width(c), char_count(escaped(one))) << static_cast<unsigned>(c);
    }
}

// A name fits when a message would show it as it is, a backslash aside: no name read from a file
// can break the line of a summary or a drawing, nor hold either of the two noncharacters no XML
// document may hold.
TEST(Escape, ANameFitsWhenNoCharacterOfItIsEscaped) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;  // surrogates are no characters
        std::string name = "a";
        append_utf8(name, c);
        name += "b";
        const bool shown_as_is = escaped(name) == name || c == '\\';
        EXPECT_EQ(fits_a_name(name), shown_as_is) << static_cast<unsigned>(c);
        EXPECT_EQ(fits_in_a_name(c), fits_a_name(name)) << static_cast<unsigned>(c);
    }
    EXPECT_TRUE(fits_a_name(""));
    EXPECT_TRUE(fits_a_name("rep[0].kv_used"));
    EXPECT_FALSE(fits_a_name("tr\xEF\xBF\xBE"));
    EXPECT_FALSE(fits_a_name("tr\xEF\xBF\xBF"));
    // Bytes that are not UTF-8 are no name.
    EXPECT_FALSE(fits_a_name("a\xFF"));
    EXPECT_FALSE(fits_a_name("\xE2\x82"));
    EXPECT_FALSE(fits_a_name("\xED\xA0\x80"));
}

// The identifier rule a caller's names meet too: a letter or `_`, then letters, digits and `_`, of
// any script, none of them a character a name may not hold.
TEST(Escape, Identifiers) {
    struct Case {
        std::string_view text;
        bool identifier;
    };
    const Case cases[] = {
        {"x", true},
        {"_", true},
        {"kv_used2", true},
        {"\xC3\xA9t\xC3\xA9", true},          // été
        {"x\xC2\xB2", true},                    // x², a digit of category No
        {"\xE2\x85\xA0", true},                // Ⅰ, a letter number (Nl) and Alphabetic
        {"\xE9\x80\x9F\xE5\xBA\xA6", true},  // 速度
        {"", false},
        {"2x", false},
        {"\xC2\xB2", false},                    // a digit does not start one
        {"a b", false},
        {"a-b", false},
        {"\xC2\xAA", true},                     // ª, the first letter past ASCII
        {"\xC2\xA9", false},                    // ©, a sign below it
        // The Hangul fillers, letters a name may not hold, wherever they stand.
        {"\xE1\x85\x9F", false},
        {"k\xE1\x85\xA0", false},
        {"k\xE3\x85\xA4w", false},
        {"\xEF\xBE\xA0k", false},
        // Hidden characters and bytes that are not UTF-8.
        {"a\xE2\x80\x8B", false},
        {"a\xFF", false},
        {"a\xC3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_identifier(c.text), c.identifier) << c.text;
        // A name an identifier is fits; the fillers are the letters an identifier leaves out.
        if (c.identifier) {
            EXPECT_TRUE(fits_a_name(c.text)) << c.text;
        }
    }
    for (const char32_t c : {0x115F, 0x1160, 0x3164, 0xFFA0}) {
        EXPECT_TRUE(is_alphabetic(c));
        EXPECT_FALSE(fits_in_a_name(c));
        EXPECT_FALSE(starts_identifier(c));
        EXPECT_FALSE(continues_identifier(c));
    }
}

TEST(Escape, ClippedAfterItsCharacters) {
    const std::string long_word(kQuotedChars + 1, 'x');
    EXPECT_EQ(clipped(std::string(kQuotedChars, 'x')), std::string(kQuotedChars, 'x'));
    EXPECT_EQ(clipped(long_word), std::string(kQuotedChars, 'x') + "\u2026");
    // An escape counts as one character of the text.
    EXPECT_EQ(clipped("\x1b\x1b\x1b", 2), "\\x1b\\x1b\u2026");
    EXPECT_EQ(clipped("\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(clipped("\\\xE2\x80\xAE\\", 2), "\\\\\\u{202e}\u2026");
    EXPECT_EQ(clipped("\xEF\xBF\xBE\xEF\xBF\xBF", 1), "\\u{fffe}\u2026");
}

// The escapes' widths, as a marker under a quoted line counts them.
TEST(Escape, WidthsOfSomeCharacters) {
    struct Case {
        char32_t c;
        std::size_t width;
    };
    const Case cases[] = {
        {U'a', 1}, {U'\\', 2}, {U'\n', 2}, {0x1B, 4}, {0x85, 6}, {0x202E, 8},
        {0xFFFD, 1}, {0xFFFE, 8}, {0xFFFF, 8}, {0xE0041, 9}, {0x10FFFF, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(escaped_width(c.c), c.width) << std::hex << static_cast<unsigned>(c.c);
}

TEST(Escape, PastAByteOrderMark) {
    EXPECT_EQ(past_byte_order_mark("\xEF\xBB\xBFsession,1"), "session,1");
    EXPECT_EQ(past_byte_order_mark("session"), "session");
    // Only one mark, and only at the start.
    EXPECT_EQ(past_byte_order_mark("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
    EXPECT_EQ(past_byte_order_mark("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
    EXPECT_EQ(past_byte_order_mark("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace vorn::platform
