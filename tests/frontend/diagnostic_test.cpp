// Located messages drawn against their source, the error codes, near-name suggestions and the
// display of a parse failure.

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/diagnostic.hpp"
#include "frontend/parser/error.hpp"

namespace vorn::frontend::diagnostic {
namespace {

TEST(Span, Renders) {
    struct Case {
        Span span;
        std::string_view source;
        std::string_view message;
        std::string want;
    };
    std::string twelve;
    for (int i = 1; i < 12; ++i) twelve += "x\n";
    twelve += "  let foo = 1;\n";
    const Case cases[] = {
        {{12, 5, 3}, twelve, "msg\nhelp: h", "12:5: msg\n12 |   let foo = 1;\n   |     ^^^\nhelp: h"},
        // A tab is quoted `\t`, and the marker stands two blanks past it.
        {{1, 3, 0}, "\tab", "m", "1:3: m\n1 | \\tab\n  |    ^"},
        // A message that ends in its first line feed adds no fourth line; the rest of a longer
        // one is copied unchanged.
        {{1, 1, 1}, "x", "m\n", "1:1: m\n1 | x\n  | ^"},
        {{1, 1, 2}, "xy", "m\nnote: a\nhelp: b", "1:1: m\n1 | xy\n  | ^^\nnote: a\nhelp: b"},
        // Past the last line the source line is empty; past the line's end the prefix stops.
        {{5, 4, 1}, "a\nb", "m", "5:4: m\n5 | \n  | ^"},
        {{1, 9, 1}, "ab", "m", "1:9: m\n1 | ab\n  |   ^"},
        // Line 0 takes the first line; a carriage return ending it is quoted `\r`.
        {{0, 2, 1}, "ab\r\ncd", "m", "0:2: m\n0 | ab\\r\n  |  ^"},
        {{2, 2, 2}, "a\r\nb\r\r\n", "m", "2:2: m\n2 | b\\r\\r\n  |  ^^^^"},
        // Columns count characters: one blank under each of `é` and `x`.
        {{2, 3, 1}, "\n\xC3\xA9x y", "m", "2:3: m\n2 | \xC3\xA9x y\n  |   ^"},
        {{100, 1, 1}, "", "m", "100:1: m\n100 | \n    | ^"},
        // Control characters are quoted as escapes, the marker under the character after them and
        // as wide as the escape it marks.
        {{1, 4, 1}, std::string_view("a\0 b", 4), "m", "1:4: m\n1 | a\\0 b\n  |     ^"},
        {{1, 2, 1}, std::string_view("a\0\x1b\r", 4), "m", "1:2: m\n1 | a\\0\\x1b\\r\n  |  ^^"},
        {{1, 3, 1}, "a\xC2\x85" "b", "m", "1:3: m\n1 | a\\u{85}b\n  |        ^"},
        // A backslash and a character that would reorder the line: the marker under the
        // character after their escapes, and as wide as the escapes it marks.
        {{1, 4, 1}, "a\\\xE2\x80\xAE" "b", "m", "1:4: m\n1 | a\\\\\\u{202e}b\n  |            ^"},
        {{1, 2, 3}, "a\"\xE2\x80\xA8\"b", "m", "1:2: m\n1 | a\"\\u{2028}\"b\n  |  ^^^^^^^^^^"},
        {{1, 2, 2}, "a\\\x1b" "b", "m", "1:2: m\n1 | a\\\\\\x1bb\n  |  ^^^^^^"},
        // An invisible character and a tab before the marked text: the marker stands under it
        // past both escapes, and marks an invisible character as wide as its escape.
        {{1, 3, 1}, "\t\xE2\x81\xA3x = 1", "m", "1:3: m\n1 | \\t\\u{2063}x = 1\n  |           ^"},
        {{1, 2, 2}, "\t\xE2\x81\xA3x = 1", "m", "1:2: m\n1 | \\t\\u{2063}x = 1\n  |   ^^^^^^^^^"},
        {{1, 4, 1}, "a\xE3\x85\xA4\xF3\xA0\x81\x81" "b", "m", "1:4: m\n1 | a\\u{3164}\\u{e0041}b\n  | " + std::string(18, ' ') + "^"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.span.render(c.source, c.message), c.want) << c.want;
}

TEST(Span, QuotesAWindowOfALongLine) {
    // A line of 300 characters, each the last digit of its column, with a tab at column 10 (quoted
    // as `\t`, two columns).
    std::string line;
    for (int c = 1; c <= 300; ++c) line += c == 10 ? '\t' : static_cast<char>('0' + c % 10);
    const std::string_view cut = "\u2026";
    struct Case {
        Span span;
        std::string quoted;  // the source part of the drawing
        std::string marker;  // the marker line after "  | "
    };
    const std::string head = line.substr(0, 9) + "\\t" + line.substr(10, 110);
    const Case cases[] = {
        // Near the start: the first 120 columns, cut after.
        {{1, 5, 2}, head + std::string(cut), "    ^^"},
        // Past the tab the marker stands one column further.
        {{1, 14, 1}, head + std::string(cut), std::string(14, ' ') + "^"},
        // In the middle: 60 columns before the caret, cut on both sides; the cut's mark
        // stands for one column.
        {{1, 151, 3}, std::string(cut) + line.substr(90, 120) + std::string(cut), std::string(61, ' ') + "^^^"},
        // At the end: the last 120 columns; a marker past the window's end stops at it.
        {{1, 299, 10}, std::string(cut) + line.substr(180), std::string(119, ' ') + "^^"},
        // Past the line's end the caret stands after its last character.
        {{1, 400, 1}, std::string(cut) + line.substr(180), std::string(121, ' ') + "^"},
    };
    for (const Case& c : cases) {
        const std::string want = "1:" + std::to_string(c.span.col) + ": m\n1 | " + c.quoted + "\n  | " + c.marker;
        EXPECT_EQ(c.span.render(line, "m"), want) << c.span.col;
    }
    // Characters, not bytes: 200 `é` are cut to 120 of them.
    std::string accents;
    for (int c = 0; c < 200; ++c) accents += "\xC3\xA9";
    EXPECT_EQ((Span{1, 1, 1}.render(accents, "m")), "1:1: m\n1 | " + accents.substr(0, 240) + std::string(cut) + "\n  | ^");
    // A message about a ten-megabyte line stays short.
    const std::string huge(10'000'000, 'x');
    EXPECT_LT((Span{1, 5'000'000, 1}.render(huge, "m").size()), 300u);
}

TEST(Span, SkipsAByteOrderMark) {
    const std::string_view bom = "\xEF\xBB\xBF";
    const std::string source = std::string(bom) + "abc\ndef";
    EXPECT_EQ((Span{1, 2, 1}.render(source, "m")), "1:2: m\n1 | abc\n  |  ^");
    EXPECT_EQ((Span{2, 2, 1}.render(source, "m")), "2:2: m\n2 | def\n  |  ^");
}

TEST(Span, CoversCharacters) {
    EXPECT_EQ(Span::covering(2, 3, "pool"), (Span{2, 3, 4}));
    EXPECT_EQ(Span::covering(1, 1, "\xC3\xA9t\xC3\xA9"), (Span{1, 1, 3}));
    EXPECT_EQ(Span::covering(1, 1, ""), (Span{1, 1, 1}));
}

TEST(Code, TextsAndMessages) {
    EXPECT_EQ(text(Code::PullForked), "E-pull-forked");
    EXPECT_EQ(text(Code::ConnectorMisnamed), "E-connector-misnamed");
    EXPECT_EQ(text(Code::ConnectorNoCopy), "E-connector-no-copy");
    EXPECT_EQ(static_cast<int>(Code::ConnectorMisnamed), 9);
    EXPECT_EQ(static_cast<int>(Code::ConnectorNoCopy), 19);
    // Twenty distinct texts, each "E-" and lower-case words.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < kCodeCount; ++i) {
        const std::string_view t = text(static_cast<Code>(i));
        EXPECT_TRUE(t.starts_with("E-")) << t;
        EXPECT_TRUE(seen.insert(t).second) << t;
    }
    EXPECT_EQ(message(Code::ReservedWord, "`run` is a word of the language"),
              "error[E-reserved-word]: `run` is a word of the language");
    EXPECT_EQ(message(Code::ReservedWord, "`{}` is a word of the language", {"run"}),
              message(Code::ReservedWord, "`run` is a word of the language"));
}

TEST(Suggestion, ProposesOnlyAClearNearest) {
    struct Case {
        std::string_view name;
        std::vector<std::string_view> candidates;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"pol", {"pool"}, "pool"},                // distance 1, limit 1
        {"pl", {"pool"}, std::nullopt},           // distance 2 exceeds 1
        {"pooly", {"pool", "pools"}, std::nullopt},  // a tie
        {"pooly", {"pool", "pool"}, "pool"},      // a candidate listed twice does not tie
        {"poolss", {"pool"}, "pool"},             // distance 2, limit 2
        {"poolsss", {"pool"}, std::nullopt},      // distance 3
        {"pool", {"pool", "poll"}, "pool"},       // the name itself, distance 0
        {"x", {}, std::nullopt},
        {"gpuu", {"gpu", "cpu", "gpus"}, std::nullopt},  // gpu and gpus both at 1
        {"gpuu", {"gpu", "cpu"}, "gpu"},
        {"abc", {"abd", "xyz"}, "abd"},
        // Characters, not bytes: `é` for `e` is one edit.
        {"caf\xC3\xA9", {"cafe", "chat"}, "cafe"},
        {"\xC3\xA9t\xC3\xA9", {"ete"}, std::nullopt},  // three characters, two edits
    };
    for (const Case& c : cases) EXPECT_EQ(suggestion(c.name, c.candidates), c.want) << c.name;
}

TEST(Suggestion, TakesAnySequenceOfTexts) {
    const std::vector<std::string> owned = {"decode", "prefill"};
    EXPECT_EQ(suggestion("decod", owned), "decode");
    const std::vector<std::pair<std::string, Span>> named = {{"kv", {}}, {"slots", {}}};
    EXPECT_EQ(suggestion("slot", named | std::views::keys), "slots");
    const std::array<const char*, 2> words = {"gpu", "cpu"};
    EXPECT_EQ(suggestion("gpx", words), "gpu");  // cpu is two edits away
    EXPECT_EQ(suggestion("tpu", {"gpu", "cpu"}), std::nullopt);
}

TEST(EditDistance, CountsCharacterEdits) {
    EXPECT_EQ(edit_distance("", ""), 0u);
    EXPECT_EQ(edit_distance("abc", ""), 3u);
    EXPECT_EQ(edit_distance("", "ab"), 2u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("flaw", "lawn"), 2u);
    EXPECT_EQ(edit_distance("\xC3\xA9", "e"), 1u);
}

TEST(EditDistance, StopsPastItsLimit) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::size_t limit;
        std::size_t want;
    };
    const Case cases[] = {
        {"kitten", "sitting", 3, 3},  {"kitten", "sitting", 2, 3}, {"kitten", "sitting", 0, 1},
        {"flaw", "lawn", 2, 2},       {"flaw", "lawn", 1, 2},      {"abc", "abc", 0, 0},
        {"abc", "", 2, 3},            {"", "ab", 5, 2},            {"abcdef", "ab", 3, 4},
        {"\xC3\xA9t\xC3\xA9", "ete", 2, 2}, {"\xC3\xA9t\xC3\xA9", "ete", 1, 2},
        {"axxxxxxxb", "bxxxxxxxa", 1, 2}, {"axxxxxxxb", "bxxxxxxxa", 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b, c.limit), c.want) << c.a << " " << c.b << " " << c.limit;
        // Within its limit the bounded distance is the distance.
        const std::size_t full = edit_distance(c.a, c.b);
        EXPECT_EQ(edit_distance(c.a, c.b, c.limit), std::min(full, c.limit + 1)) << c.a << " " << c.b;
    }
    // Two names of a quarter megabyte one edit apart: proposed at once, not after the product of
    // their lengths.
    const std::string base(262'144, 'n');
    const std::string typo = base.substr(0, 1000) + "m" + base.substr(1001);
    EXPECT_EQ(edit_distance(base + "x", base + "y", 2), 1u);
    EXPECT_EQ(suggestion(typo, {std::string_view(base), std::string_view("other")}), base);
}

TEST(ParseError, Displays) {
    const parser::ParseError e{"m", 3, 7};
    EXPECT_EQ(parser::display(e), "3:7: m");
    EXPECT_EQ(fmt::format("{}", parser::ParseError{"expected Semi, found `x`\nhelp: h", 1, 2}),
              "1:2: expected Semi, found `x`\nhelp: h");
}

}  // namespace
}  // namespace vorn::frontend::diagnostic
