// The parser's constants: family sizes in square brackets over a table of `let` values, and the
// two folds the grammar asks for.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/lets.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::parser {
namespace {

// Gives a parser the let table directly, as if those constants had already been folded. By default
// `n` is 4 and `c` is 1.
Parser over(const std::string& text, std::vector<std::pair<std::string, double>> lets = {{"n", 4}, {"c", 1}}) {
    auto tokens = lexer::lex(text);
    EXPECT_TRUE(tokens.has_value()) << text;
    Parser p(std::move(*tokens));
    p.let_values = std::move(lets);
    return p;
}

struct SizeCase {
    std::string text;
    std::size_t size;
};

// `array_count` fails with a message on a bad size. It gives an empty value when there is no `[`,
// and otherwise the whole size, folding lets, conditionals, aggregates and `min`. For example,
// `sum i in 4096 (1) / 1024` is 4096 / 1024 = 4.
TEST(ArrayCount, ReadsWholeSizes) {
    const std::vector<SizeCase> cases = {
        {"[4]", 4},
        {"[n]", 4},
        {"[n * 2 + 1]", 9},
        {"[10000]", 10000},
        {"[max i in 3 (i + 1)]", 3},
        {"[c ? 2 : n]", 2},
        {"[sum i in 4096 (1) / 1024]", 4},
        {"[sum i in 2048 (1) / 1024 + sum j in 2048 (1) / 1024]", 4},
        {"[min(n, 3)]", 3},
    };
    for (const SizeCase& c : cases) {
        Parser p = over(c.text);
        const auto size = p.array_count();
        ASSERT_TRUE(size.has_value()) << c.text << ": " << size.error().message;
        ASSERT_TRUE(size->has_value()) << c.text;
        EXPECT_EQ(**size, c.size) << c.text;
        // After a size is read, the closing `]` has been consumed too, so only Eof remains.
        EXPECT_TRUE(p.current().tok.is(lexer::TokKind::Eof)) << c.text;  // the `]` was read
    }
}

TEST(ArrayCount, WithoutBracketReadsNothing) {
    Parser p = over("4]");
    const auto size = p.array_count();
    ASSERT_TRUE(size.has_value());
    EXPECT_FALSE(size->has_value());
    // Without `[`, the cursor does not move.
    EXPECT_EQ(p.pos, 0u);
}

struct RefusedCase {
    std::string text;
    std::string message;
};

TEST(ArrayCount, RefusesAtTheSizesFirstToken) {
    const std::string positive = "array size must be a positive integer, found ";
    const std::string unfolded = "array size must be a positive integer or a `let` constant that is one";
    // The cases show the rules a size must meet: at most 10000, whole and positive. A literal that
    // fails this reports its value, including NaN and inf. An aggregate quotient that is not
    // whole, such as 4097 / 1000, gets the general message instead.
    const std::vector<RefusedCase> cases = {
        {"[10001]", "array size 10001 is more than a family holds (10000): every member is a pool or stage of its own"},
        {"[0]", positive + "0"},
        {"[-1]", positive + "-1"},
        {"[2.5]", positive + "2.5"},
        {"[0/0]", positive + "NaN"},
        {"[1/0]", positive + "inf"},
        {"[10000.5]", positive + "10000.5"},
        {"[m]", unfolded},
        {"[queued(kv)]", unfolded},
        {"[~exp(1)]", unfolded},
        {"[sum i in 4097 (1) / 1000]", unfolded},
        {"[sum i in 2048 (1) / 1000 + sum j in 2049 (1) / 1000]", unfolded},
        {"[c ? 2 : m]", "array size: `m` is not a `let` constant, and an array size is resolved during parsing, where no "
                        "other name is known"},
        {"[max n in 3 (n + 1)]", "`max n in`: `n` is also a `let` constant\nhelp: give the index a name of its own"},
        {"[k + 1]", "the `let` override `k` affects an array size resolved during parsing"},
    };
    for (const RefusedCase& c : cases) {
        // `k` has a value but is also an input override, so a size that uses it is refused.
        Parser p = over(c.text, {{"n", 4}, {"c", 1}, {"k", 2}});
        p.input_lets = {"k"};
        const auto size = p.array_count();
        ASSERT_FALSE(size.has_value()) << c.text;
        EXPECT_EQ(size.error().message, c.message) << c.text;
        EXPECT_EQ(size.error().line, 1u) << c.text;
        // Every refusal is placed at the size's first token, column 2, just after the `[`.
        EXPECT_EQ(size.error().col, 2u) << c.text;
    }
}

TEST(ArrayCount, MissingBracketAfterAValidSize) {
    Parser p = over("[4 4");
    const auto size = p.array_count();
    ASSERT_FALSE(size.has_value());
    // The cursor's own refusal passes through unchanged.
    EXPECT_EQ(size.error().message, "expected " + lexer::display(lexer::Tok(lexer::TokKind::RBracket)) + ", found " +
                                        lexer::display(p.current().tok));
    // The size `4` is read, and the second `4`, at column 4, is where `]` was expected.
    EXPECT_EQ(size.error().col, 4u);
}

TEST(ArrayCount, ALaterLetOfTheSameNameWins) {
    // With `n` listed twice, the later value, 7, is the one used.
    Parser p = over("[n]", {{"n", 4}, {"n", 7}});
    const auto size = p.array_count();
    ASSERT_TRUE(size.has_value() && size->has_value());
    EXPECT_EQ(**size, 7u);
}

TEST(ParseTimeConstants, LetsFoldedLaterAreSeenAndTheLastOfANameWins) {
    Parser p = over("", {{"n", 4}});
    const auto e = [](const std::string& text) { return *parse_expr(text); };
    EXPECT_EQ(p.const_value(e("n")), 4.0);
    EXPECT_EQ(p.const_value(e("m")), std::nullopt);
    // Lets folded after a look-up are found by the next one, the later of a name winning.
    p.let_values.emplace_back("m", 2);
    p.let_values.emplace_back("n", 9);
    EXPECT_EQ(p.const_value(e("n * m")), 18.0);
    p.let_values.emplace_back("n", 1);
    EXPECT_EQ(p.const_value(e("n")), 1.0);
    // An aggregate index that shares a let's name is refused with a message, not folded.
    const auto clash = p.const_or_clash(e("sum m in 2 (m)"));
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error(), "`sum m in`: `m` is also a `let` constant\nhelp: give the index a name of its own");
}

TEST(ParseTimeConstants, ConstValueAndConstOrClash) {
    Parser p = over("", {{"n", 4}});
    const auto e = [](const std::string& text) { return *parse_expr(text); };
    EXPECT_EQ(p.const_value(e("n * 2")), 8.0);
    EXPECT_EQ(p.const_value(e("m")), std::nullopt);
    EXPECT_EQ(p.const_value(e("~exp(1)")), std::nullopt);

    auto v = p.const_or_clash(e("n + 1"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 5.0);
    // A name that is not a let gives a successful empty value, not an error. Only an index clash
    // is an error.
    v = p.const_or_clash(e("m"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::nullopt);
    v = p.const_or_clash(e("sum n in 2 (n)"));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "`sum n in`: `n` is also a `let` constant\nhelp: give the index a name of its own");
}

TEST(ParseTimeConstants, LetsAnswersTheEvaluator) {
    const std::vector<std::pair<std::string, double>> table = {{"n", 4}, {"n", 6}};
    Lets lets(table);
    // Both rows name `n`, and the later one, 6, is what `constant` returns.
    EXPECT_EQ(lets.constant("n"), 6.0);
    ASSERT_FALSE(lets.constant("m").has_value());
    EXPECT_EQ(lets.constant("m").error().message, "`m` is not a `let` constant");
    EXPECT_FALSE(lets.clash());
    EXPECT_EQ(lets.index_clash("i"), std::nullopt);
    EXPECT_FALSE(lets.clash());
    // A clash is reported by returning what the index collides with. The `clash` flag stays false
    // after a name that does not collide and becomes true after one that does.
    EXPECT_EQ(lets.index_clash("n"), "a `let` constant");
    EXPECT_TRUE(lets.clash());

    const ast::Ref plain{std::nullopt, "n", {}};
    const auto read = lets.number_ref("max", plain);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(lets.eval_const(*read), 6.0);
    const ast::Ref indexed{std::nullopt, "x", ast::Expr::num(1)};
    // `number_ref` refuses a reference that has an index and names the aggregate in its message.
    const auto refused = lets.number_ref("max", indexed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "`max` reads `x[…]`");
}

}  // namespace
}  // namespace vorn::frontend::parser
