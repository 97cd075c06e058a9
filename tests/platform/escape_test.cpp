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
        std::string_view word;  // Tabs::Escaped
        std::string_view line;  // Tabs::Kept
    };
    const Case cases[] = {
        {"plain words", "plain words", "plain words"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"a\0b"sv, "a\\0b", "a\\0b"},
        {"a\nb\rc", "a\\nb\\rc", "a\\nb\\rc"},
        {"a\tb", "a\\tb", "a\tb"},
        {"\x1b[31m", "\\x1b[31m", "\\x1b[31m"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f", "\\x01\\x1f\\x7f"},
        // The C1 controls, U+0080 to U+009F, and the first character past them.
        {"n\xC2\x85", "n\\u{85}", "n\\u{85}"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0"},
        // A backslash, so that a written escape reads apart from the character it names.
        {"a\\x1bb", "a\\\\x1bb", "a\\\\x1bb"},
        {"a\x1b" "b", "a\\x1bb", "a\\x1bb"},
        // The characters that reorder or break a line, or take no room, with their whole code point.
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u{61c}\\u{200e}\\u{200f}", "\\u{61c}\\u{200e}\\u{200f}"},
        {"a\xE2\x80\xAA\xE2\x80\xAE" "b\xE2\x81\xA6\xE2\x81\xA9", "a\\u{202a}\\u{202e}b\\u{2066}\\u{2069}",
         "a\\u{202a}\\u{202e}b\\u{2066}\\u{2069}"},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}", "\\u{2028}\\u{2029}"},
        {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF",
         "\\u{200b}\\u{200c}\\u{200d}\\u{2060}\\u{feff}", "\\u{200b}\\u{200c}\\u{200d}\\u{2060}\\u{feff}"},
        // Their neighbours are copied.
        {"\xD8\x9B\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xEF\xBB\xBE",
         "\xD8\x9B\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xEF\xBB\xBE",
         "\xD8\x9B\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xEF\xBB\xBE"},
        // Bytes that are not UTF-8: each maximal ill-formed sequence is one U+FFFD.
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped(c.text), c.word) << c.word;
        EXPECT_EQ(escaped(c.text, Tabs::Kept), c.line) << c.line;
    }
}

// The width of each character in escaped text is the length of what `escaped` writes for it.
TEST(Escape, WidthsAreTheEscapesLengths) {
    for (char32_t c = 0; c < 0x10000; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;  // surrogates are no characters
        std::string one;
        append_utf8(one, c);
        for (const Tabs tabs : {Tabs::Escaped, Tabs::Kept}) {
            EXPECT_EQ(escaped_width(c, tabs), char_count(escaped(one, tabs))) << static_cast<unsigned>(c);
        }
    }
}

// A name fits when a message would show it as it is, a backslash aside, and it holds neither of
// the two noncharacters no XML document may hold: no name read from a file can break the line of
// a summary or a drawing.
TEST(Escape, ANameFitsWhenNoCharacterOfItIsEscaped) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;  // surrogates are no characters
        std::string name = "a";
        append_utf8(name, c);
        name += "b";
        const bool shown_as_is = escaped(name) == name || c == '\\';
        EXPECT_EQ(fits_a_name(name), shown_as_is && c != 0xFFFE && c != 0xFFFF) << static_cast<unsigned>(c);
    }
    EXPECT_TRUE(fits_a_name(""));
    EXPECT_TRUE(fits_a_name("rep[0].kv_used"));
    // Bytes that are not UTF-8 are no name.
    EXPECT_FALSE(fits_a_name("a\xFF"));
    EXPECT_FALSE(fits_a_name("\xE2\x82"));
    EXPECT_FALSE(fits_a_name("\xED\xA0\x80"));
}

TEST(Escape, ClippedAfterItsCharacters) {
    const std::string long_word(kQuotedChars + 1, 'x');
    EXPECT_EQ(clipped(std::string(kQuotedChars, 'x')), std::string(kQuotedChars, 'x'));
    EXPECT_EQ(clipped(long_word), std::string(kQuotedChars, 'x') + "\u2026");
    // An escape counts as one character of the text.
    EXPECT_EQ(clipped("\x1b\x1b\x1b", 2), "\\x1b\\x1b\u2026");
    EXPECT_EQ(clipped("\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(clipped("\\\xE2\x80\xAE\\", 2), "\\\\\\u{202e}\u2026");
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
