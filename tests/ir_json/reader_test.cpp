// The pull reader: every syntax message with its position, escapes, number classification and
// the nesting limit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "ir/json/reader.hpp"
#include "small_thread.hpp"
#include "platform/nesting.hpp"

namespace {

using vorn::ir::json::Number;
using vorn::ir::json::Reader;

// Reads one value of any shape and the end of the text; "ok" or the message.
// Reading recurses along the nesting, up to the reader's limit: on a thread with a small stack,
// each step guarding its own.
std::string syntax(std::string_view text) {
    // Runs the whole read on a small-stack thread and returns the lambda's string. finish reports
    // anything left after the value as trailing characters.
    return vorn::support::on_small_thread([&]() -> std::string {
        Reader r(text);
        if (auto st = r.skip_value(); !st) return st.error();
        if (auto st = r.finish(); !st) return st.error();
        return "ok";
    });
}

struct SyntaxCase {
    std::string text;
    std::string expected;
};

// Columns count characters and name the last one consumed: "[1,2" ends at column 4, the '2', and
// "{\"a\" 1}" fails at column 6, the '1'. At end of text the column is the length, so empty text
// gives column 0. A line feed starts the next line at column 0.
TEST(JsonReader, SyntaxMessagesWithPositions) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[\"a\" : 1]", "expected `,` or `]` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[nulL]", "expected ident at line 1 column 5"},
        {"[fals3]", "expected ident at line 1 column 6"},
        {"[@]", "expected value at line 1 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1, \n ]", "trailing comma at line 2 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{\"a\":1}}", "trailing characters at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[-01]", "invalid number at line 1 column 4"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1.e5]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[1.5e+]", "invalid number at line 1 column 7"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[-a]", "invalid number at line 1 column 3"},
        {"-", "invalid number at line 1 column 1"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"[1.7976931348623159e308]", "number out of range at line 1 column 23"},
        {"[1e99999999999999999999999]", "number out of range at line 1 column 26"},
        {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 402"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\U0041\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {std::string("\"a\0b\"", 5),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        // An unescaped line feed is the offending byte; having passed it, the reader stands at the
        // start of line 2.
        {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"{\r\n\t\"a\":\t[true,\r\n false,\r\n nul]}", "expected ident at line 4 column 5"},
        // Columns count characters: each of two, three and four bytes is one.
        {"[\"\xc3\xa9\xc3\xa9\xc3\xa9\" x]", "expected `,` or `]` at line 1 column 8"},
        {"[\"\xe2\x82\xac\", \"\xf0\x9f\x98\x80\"]]", "trailing characters at line 1 column 11"},
        {"[\"\xe5\x90\x8d\",\n \"\xc3\xa9\", 01]", "invalid number at line 2 column 8"},
        {"\"\xc3\xa9\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        // A byte that begins no character is one character of its own.
        {"[\"\xff\x80\" x]", "expected `,` or `]` at line 1 column 7"},
        // A failure placed on a character of several bytes counts it.
        {"[1, \xc3\xa9]", "expected value at line 1 column 5"},
    };
    // The message must match exactly, position included.
    for (const auto& c : cases) {
        EXPECT_EQ(syntax(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(JsonReader, AcceptsWellFormedText) {
    const char* texts[] = {
        "{}", "[]", " \t\r\n{ \"a\" : [ 1 , -2.5e-3 , true , false , null , \"x\" , { } , [ ] ] } \n\t ",
        "0", "-0", "1E+2", "1e-400", "-1e-99999999999999999999", "\"\\/\"", "[[[]]]",
    };
    for (const char* t : texts) EXPECT_EQ(syntax(t), "ok") << t;
    // Tiny values with long mantissas are not too large.
    EXPECT_EQ(syntax("0." + std::string(400, '0') + "1"), "ok");
    EXPECT_EQ(syntax("1" + std::string(400, '0') + "e-700"), "ok");
}

// The limit is the one every program within the nesting limit stays under.
TEST(JsonReader, NestingLimitIsTheReadersDepth) {
    constexpr int kMax = Reader::kMaxDepth;
    // Ties the reader's depth to the program nesting limit. Changing either constant without the
    // other fails the build here.
    static_assert(kMax == 4 * static_cast<int>(vorn::platform::kMaxNesting) + 255);
    auto nested = [](int depth, bool objects) {
        std::string s;
        // Each object level adds the five characters `{"k":`.
        for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
        s += "0";
        for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
        return s;
    };
    EXPECT_EQ(syntax(nested(kMax, false)), "ok");
    // Each bracket is one column, so the bracket opening level kMax + 1 stands at column kMax + 1.
    EXPECT_EQ(syntax(nested(kMax + 1, false)), "recursion limit exceeded at line 1 column " + std::to_string(kMax + 1));
    EXPECT_EQ(syntax(nested(kMax, true)), "ok");
    // The object past the limit opens at byte kMax * 5.
    EXPECT_EQ(syntax(nested(kMax + 1, true)),
              "recursion limit exceeded at line 1 column " + std::to_string(5 * kMax + 1));
    // Closed containers give their level back: many siblings at the deepest level are fine.
    std::string wide = std::string(kMax - 1, '[') + "[],[],[]" + std::string(kMax - 1, ']');
    EXPECT_EQ(syntax(wide), "ok");
    // Far past the limit: the same one message, and no exhausted stack.
    EXPECT_EQ(syntax(nested(1000000, false)), "recursion limit exceeded at line 1 column " + std::to_string(kMax + 1));
}

TEST(JsonReader, ResolvesEscapes) {
    const std::string text =
        R"("q\"b\\s\/\b\f\n\r\t\u0041\u00e9\u00C9\u20ac\ud83d\ude00\u0000 é/)" "\x7f\"";
    Reader r(text);
    ASSERT_EQ(r.peek(), '"');
    std::string out;
    ASSERT_TRUE(r.string(out));
    const std::string expected = std::string("q\"b\\s/\b\f\n\r\tA\xC3\xA9\xC3\x89\xE2\x82\xAC\xF0\x9F\x98\x80") +
                                 std::string(1, '\0') + " \xC3\xA9/\x7f";
    EXPECT_EQ(out, expected);
    // The string consumed the whole text, so nothing trails it.
    EXPECT_TRUE(r.finish());
}

// Input text, the kind the reader should assign, and the double it should convert to.
struct NumberCase {
    const char* text;
    Number::Kind kind;
    double value;  // the value as a float
};

// Non-negative integers that fit in 64 unsigned bits are Unsigned, and negative ones that fit in
// 64 signed bits are Negative. Everything else is Float: fractions, exponents, integers past
// either range, and -0. Underflow gives a signed zero, and 2.5e-324 rounds to the smallest
// subnormal, 5e-324.
TEST(JsonReader, ClassifiesNumbersBeforeTypedReading) {
    using K = Number::Kind;
    const NumberCase cases[] = {
        {"0", K::Unsigned, 0.0},
        {"42", K::Unsigned, 42.0},
        {"18446744073709551615", K::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", K::Float, 18446744073709551616.0},
        {"-1", K::Negative, -1.0},
        {"-9223372036854775808", K::Negative, -9223372036854775808.0},
        {"-9223372036854775809", K::Float, -9223372036854775809.0},
        {"-0", K::Float, -0.0},
        {"1.0", K::Float, 1.0},
        {"1E2", K::Float, 100.0},
        {"1e-400", K::Float, 0.0},
        {"-1e-400", K::Float, -0.0},
        {"2.5e-324", K::Float, 5e-324},
        {"0.1", K::Float, 0.1},
    };
    for (const auto& c : cases) {
        Reader r(c.text);
        Number n;
        ASSERT_TRUE(r.number(n)) << c.text;
        EXPECT_EQ(n.kind, c.kind) << c.text;
        // Bit comparison distinguishes -0.0 from 0.0 and catches rounding in the last bit.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(n.as_double()), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
    Reader r("-9223372036854775808");
    Number n;
    ASSERT_TRUE(r.number(n));
    // The most negative 64-bit integer is kept exactly in the integer field, not only as a double.
    EXPECT_EQ(n.i, INT64_MIN);
    // describe gives the form used in typed-read messages, like "integer `1`" in the expression
    // tests.
    EXPECT_EQ(n.describe(), "integer `-9223372036854775808`");
}

}  // namespace
