// The bound on nesting: every way the expression grammar recurses is accepted 256 levels deep,
// refused at the token that opens the 257th, and refused with one message, not a crash, however
// deep the text goes.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/parser/parser.hpp"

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
    return "1:" + std::to_string(col) + ": nesting deeper than 256 levels: expressions and blocks nest at most 256 deep";
}

TEST(Nesting, EachChainAcceptsTheBoundAndRefusesOneMore) {
    for (const Chain& c : chains()) {
        const auto ok = parse_expr(nested(c, kMaxNesting).text);
        EXPECT_TRUE(ok.has_value()) << c.what << ": " << (ok ? "" : display(ok.error()));
        const Text deep = nested(c, kMaxNesting + 1);
        const auto refused = parse_expr(deep.text);
        ASSERT_FALSE(refused.has_value()) << c.what;
        EXPECT_EQ(display(refused.error()), refusal_at(deep.last_col)) << c.what;

        // 200,000 levels: one message, the same, and no exhausted stack.
        Parser p(nested_tokens(c, 200000));
        const auto e = p.expr();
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

// Leaving a level gives it back: siblings each as deep as the bound are accepted.
TEST(Nesting, LevelsAreGivenBackWhenTheyClose) {
    const Text deep = nested(chains()[0], kMaxNesting);
    const auto ok = parse_expr(deep.text + " + " + deep.text + " * " + deep.text + " < " + deep.text);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : display(ok.error()));

    auto toks = lexer::lex("-(1) ? 2 : 3");
    Parser p(std::move(*toks));
    ASSERT_TRUE(p.expr());
    EXPECT_EQ(p.depth, 0u);
    // A refusal leaves no level behind either.
    auto bad = lexer::lex(nested(chains()[1], 300).text);
    Parser q(std::move(*bad));
    EXPECT_FALSE(q.expr());
    EXPECT_EQ(q.depth, 0u);
}

}  // namespace
}  // namespace vorn::frontend::parser
