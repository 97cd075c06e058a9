// The bound on nesting: every way the expression grammar recurses is accepted `kMaxNesting` levels
// deep, refused at the token that opens the next, and refused with one message, not a crash,
// however deep the text goes. Operator chains count by the depth of the tree they build. The
// parser is driven on a thread with a small stack: its steps guard their own recursion.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/parser/parser.hpp"
#include "small_thread.hpp"
#include "platform/nesting.hpp"

namespace vorn::frontend::parser {
namespace {

// A chain opens one level per opener, cycling through `openers`, around the innermost `1`, and
// closes them in reverse. A `|` in an opener marks the token that opens the level.
struct Chain {
    const char* what;
    std::vector<std::pair<std::string, std::string>> openers;  // (opener, its closer)
};

const std::vector<Chain>& chains() {
    static const std::vector<Chain> all = {
        {"parentheses", {{"|(", ")"}}},
        {"negation", {{"|-", ""}}},
        {"not", {{"|!", ""}}},
        {"power", {{"2 |^ ", ""}}},
        {"conditional else", {{"0 |? 0 : ", ""}}},
        {"conditional then", {{"0 |? ", " : 0"}}},
        {"draws", {{"|~exp(", ")"}}},
        {"call arguments", {{"f|(", ")"}}},
        {"indexes", {{"f|(", ")"}, {"P|[", "]"}}},
        {"aggregate bodies", {{"sum i in 2 |(", ")"}}},
        {"aggregate counts", {{"sum i in |(", ") (i)"}}},
        {"mixed", {{"|-", ""}, {"|(", ")"}, {"2 |^ ", ""}, {"max|(", ", 1)"}, {"|!", ""}}},
    };
    return all;
}

struct Text {
    std::string text;
    std::size_t last_col = 0;  // column of the last opener
};

Text nested(const Chain& c, std::size_t levels) {
    Text t;
    for (std::size_t i = 0; i < levels; ++i) {
        std::string open = c.openers[i % c.openers.size()].first;
        const std::size_t mark = open.find('|');
        open.erase(mark, 1);
        t.last_col = t.text.size() + mark + 1;
        t.text += open;
    }
    t.text += "1";
    for (std::size_t i = levels; i-- > 0;) t.text += c.openers[i % c.openers.size()].second;
    return t;
}

// The tokens of `nested(c, levels)`, made by repeating the tokens of each opener and closer
// rather than by lexing megabytes of text; columns are those the lexer would give.
std::vector<lexer::Token> nested_tokens(const Chain& c, std::size_t levels) {
    const auto piece = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '|'), text.end());
        auto t = lexer::lex(text);
        t->pop_back();  // Eof
        for (lexer::Token& tok : *t) tok.trivia.clear();  // the grammar reads no trivia
        return std::pair(std::move(*t), text.size());
    };
    std::vector<lexer::Token> out;
    out.reserve(levels * 8);
    std::size_t col = 0;
    const auto place = [&](const std::pair<std::vector<lexer::Token>, std::size_t>& p) {
        for (lexer::Token t : p.first) {
            t.col += col;
            out.push_back(std::move(t));
        }
        col += p.second;
    };
    std::vector<std::pair<std::vector<lexer::Token>, std::size_t>> opens, closes;
    for (const auto& [open, close] : c.openers) {
        opens.push_back(piece(open));
        closes.push_back(piece(close));
    }
    for (std::size_t i = 0; i < levels; ++i) place(opens[i % opens.size()]);
    place(piece("1"));
    for (std::size_t i = levels; i-- > 0;) place(closes[i % closes.size()]);
    lexer::Token eof;
    eof.tok = lexer::Tok(lexer::TokKind::Eof);
    eof.col = col + 1;
    out.push_back(std::move(eof));
    return out;
}

std::string refusal_at(std::size_t col) {
    return "1:" + std::to_string(col) + ": " + std::string(platform::kNestingTooDeep);
}

TEST(Nesting, EachChainAcceptsTheBoundAndRefusesOneMore) {
    for (const Chain& c : chains()) {
        const auto ok = parse_expr(nested(c, kMaxNesting).text);
        EXPECT_TRUE(ok.has_value()) << c.what << ": " << (ok ? "" : display(ok.error()));
        const Text deep = nested(c, kMaxNesting + 1);
        const auto refused = parse_expr(deep.text);
        ASSERT_FALSE(refused.has_value()) << c.what;
        EXPECT_EQ(display(refused.error()), refusal_at(deep.last_col)) << c.what;

        // Twice the limit: one message, the same, and no exhausted stack. (A reference index is
        // found by scanning to its closing bracket at every level, so the size stays moderate.)
        const auto e = support::on_small_thread([&] {
            Parser p(nested_tokens(c, 2 * kMaxNesting));
            return p.expr();
        });
        ASSERT_FALSE(e.has_value()) << c.what;
        EXPECT_EQ(display(e.error()), refusal_at(deep.last_col)) << c.what;
    }
}

TEST(Nesting, TwoHundredThousandParenthesesFromTextGiveOneMessage) {
    const Text deep = nested(chains()[0], 200000);
    const auto e = parse_expr(deep.text);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(display(e.error()), refusal_at(kMaxNesting + 1));
}

// Leaving a level gives it back: siblings are each as deep as the bound allows under the
// operators that join them. `a + b * c < d` is three operator levels above its operands.
TEST(Nesting, LevelsAreGivenBackWhenTheyClose) {
    const auto joined = [](const Text& t) { return t.text + " + " + t.text + " * " + t.text + " < " + t.text; };
    const auto ok = parse_expr(joined(nested(chains()[0], kMaxNesting - 3)));
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : display(ok.error()));
    // One level more in each operand: the `<` node is the level past the bound, refused at its
    // operator.
    const Text deeper = nested(chains()[0], kMaxNesting - 2);
    const auto refused = parse_expr(joined(deeper));
    ASSERT_FALSE(refused.has_value());
    const std::size_t width = deeper.text.size();
    EXPECT_EQ(display(refused.error()), refusal_at(3 * width + 8));

    auto toks = lexer::lex("-(1) ? 2 : 3");
    Parser p(std::move(*toks));
    ASSERT_TRUE(p.expr());
    EXPECT_EQ(p.depth, 0u);
    // A refusal leaves no level behind either.
    support::on_small_thread([] {
        auto bad = lexer::lex(nested(chains()[1], kMaxNesting + 1).text);
        Parser q(std::move(*bad));
        EXPECT_FALSE(q.expr());
        EXPECT_EQ(q.depth, 0u);
    });
}

// Flat operator chains: left-associative, so the first operand lies under every operator after it
// and the chain is as deep as it is long. Each chain is accepted with the limit's number of
// operators and refused at the operator past it.
TEST(Nesting, OperatorChainsCountByTheDepthOfTheirTree) {
    struct ChainCase {
        const char* what;
        std::string first;    // the first operand
        std::string op;       // each further operator with its operand
        std::size_t operand;  // the levels of the first operand
    };
    const std::vector<ChainCase> cases = {
        {"sum", "x", " + x", 0},
        {"difference", "x", " - 1", 0},
        {"product", "2", " * x", 0},
        {"quotient", "x", " / 2", 0},
        {"conjunction", "x", " && x", 0},
        {"disjunction", "x", " || x", 0},
        {"calls", "f(x)", " + f(x)", 1},
        {"negated first", "-x", " + x", 1},
    };
    for (const ChainCase& c : cases) {
        std::string text = c.first;
        for (std::size_t i = 0; i < kMaxNesting - c.operand; ++i) text += c.op;
        const auto ok = parse_expr(text);
        EXPECT_TRUE(ok.has_value()) << c.what << ": " << (ok ? "" : display(ok.error()));
        // The operator past the limit is refused where it stands, one message.
        const std::size_t at = text.size() + c.op.find_first_not_of(' ') + 1;
        text += c.op;
        const auto refused = parse_expr(text);
        ASSERT_FALSE(refused.has_value()) << c.what;
        EXPECT_EQ(display(refused.error()), refusal_at(at)) << c.what;
    }
    // A chain inside parentheses adds its depth to theirs; chains joined by operators of lower
    // precedence add up as well.
    for (const std::string& wrap : {std::string("("), std::string("-")}) {
        std::string text;
        for (std::size_t i = 0; i < 100; ++i) text += wrap;
        text += "x";
        for (std::size_t i = 0; i < kMaxNesting - 100; ++i) text += " + x";
        if (wrap == "(") text += std::string(100, ')');
        EXPECT_TRUE(parse_expr(text).has_value()) << wrap;
        EXPECT_FALSE(parse_expr(wrap == "(" ? "(" + text + ")" : "-" + text).has_value()) << wrap;
    }
    std::string products = "x";
    for (std::size_t i = 0; i < kMaxNesting / 2; ++i) products += " * x";
    std::string mixed = products;
    for (std::size_t i = 0; i < kMaxNesting / 2; ++i) mixed += " + x";
    EXPECT_TRUE(parse_expr(mixed).has_value());
    EXPECT_FALSE(parse_expr(mixed + " + x").has_value());
    EXPECT_FALSE(parse_expr("x * " + mixed).has_value());
}

}  // namespace
}  // namespace vorn::frontend::parser
