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
        std::string_view want;
    };
    std::string twelve;
    for (int i = 1; i < 12; ++i) twelve += "x\n";
    twelve += "  let foo = 1;\n";
    const Case cases[] = {
        {{12, 5, 3}, twelve, "msg\nhelp: h", "12:5: msg\n12 |   let foo = 1;\n   |     ^^^\nhelp: h"},
        {{1, 3, 0}, "\tab", "m", "1:3: m\n1 | \tab\n  | \t ^"},
        // A message that ends in its first line feed adds no fourth line; the rest of a longer
        // one is copied unchanged.
        {{1, 1, 1}, "x", "m\n", "1:1: m\n1 | x\n  | ^"},
        {{1, 1, 2}, "xy", "m\nnote: a\nhelp: b", "1:1: m\n1 | xy\n  | ^^\nnote: a\nhelp: b"},
        // Past the last line the source line is empty; past the line's end the prefix stops.
        {{5, 4, 1}, "a\nb", "m", "5:4: m\n5 | \n  | ^"},
        {{1, 9, 1}, "ab", "m", "1:9: m\n1 | ab\n  |   ^"},
        // Line 0 takes the first line; a carriage return stays in the line.
        {{0, 2, 1}, "ab\r\ncd", "m", "0:2: m\n0 | ab\r\n  |  ^"},
        // Columns count characters: one blank under each of `é` and `x`.
        {{2, 3, 1}, "\n\xC3\xA9x y", "m", "2:3: m\n2 | \xC3\xA9x y\n  |   ^"},
        {{100, 1, 1}, "", "m", "100:1: m\n100 | \n    | ^"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.span.render(c.source, c.message), c.want) << c.want;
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

TEST(ParseError, Displays) {
    const parser::ParseError e{"m", 3, 7};
    EXPECT_EQ(parser::display(e), "3:7: m");
    EXPECT_EQ(fmt::format("{}", parser::ParseError{"expected Semi, found `x`\nhelp: h", 1, 2}),
              "1:2: expected Semi, found `x`\nhelp: h");
}

}  // namespace
}  // namespace vorn::frontend::diagnostic
