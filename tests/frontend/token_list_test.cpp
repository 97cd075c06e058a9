// The parser's token list against a plain vector: splices at, before and after the last one,
// growing and shrinking, contiguous runs across the gap, and iteration.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/parser/token_list.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::Token;

std::vector<Token> named(std::string_view prefix, std::size_t n) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string text = std::string(prefix) + std::to_string(i);
        out.push_back(Token{lexer::Tok::ident(text), text, {}, 1, i + 1});
    }
    return out;
}

std::string texts(const TokenList& list) {
    std::string out;
    for (const Token& t : list) out += t.text + " ";
    return out;
}

std::string texts(const std::vector<Token>& list) {
    std::string out;
    for (const Token& t : list) out += t.text + " ";
    return out;
}

TEST(TokenList, SplicesAgreeWithAVector) {
    struct Splice {
        std::size_t start;
        std::size_t after;
        std::size_t length;  // of the replacement
    };
    // Forward as the parser goes, then back inside an earlier replacement, growing past the gap,
    // shrinking to nothing, at the very start and at the very end.
    const Splice splices[] = {{2, 4, 5}, {3, 4, 1}, {10, 12, 40}, {5, 9, 0}, {0, 1, 3}, {30, 31, 2},
                              {58, 58, 7}, {1, 2, 100}, {150, 155, 1}};
    TokenList list(named("t", 20));
    std::vector<Token> want = named("t", 20);
    std::size_t round = 0;
    for (const Splice& s : splices) {
        const std::vector<Token> replacement = named("r" + std::to_string(round++) + "_", s.length);
        list.replace(s.start, s.after, replacement);
        want.erase(want.begin() + static_cast<std::ptrdiff_t>(s.start), want.begin() + static_cast<std::ptrdiff_t>(s.after));
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(s.start), replacement.begin(), replacement.end());
        ASSERT_EQ(list.size(), want.size()) << round;
        ASSERT_EQ(texts(list), texts(want)) << round;
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(list[i].text, want[i].text) << round << " " << i;
        EXPECT_EQ(list.back().text, want.back().text);
    }
}

TEST(TokenList, RunsAreContiguousAcrossTheGap) {
    TokenList list(named("t", 30));
    list.replace(10, 12, named("r", 4));  // the gap now stands before index 10
    const std::vector<Token> whole(list.begin(), list.end());
    for (const auto& [start, after] : {std::pair<std::size_t, std::size_t>{0, 32}, {8, 14}, {10, 20},
                                       {0, 10}, {31, 32}, {5, 5}}) {
        const std::span<const Token> run = list.range(start, after);
        ASSERT_EQ(run.size(), after - start);
        for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i].text, whole[start + i].text) << start;
    }
    // Moving the gap for a run leaves the list as it was, and later splices still agree.
    EXPECT_EQ(texts(list), texts(whole));
    list.replace(20, 21, named("s", 2));
    EXPECT_EQ(list[20].text, "s0");
    EXPECT_EQ(list[22].text, whole[21].text);
    EXPECT_EQ(list.size(), 33u);
}

TEST(TokenList, IteratesAndWritesThroughIndexes) {
    TokenList list(named("t", 5));
    list.replace(1, 2, named("r", 3));
    list[0].text = "first";
    EXPECT_EQ(list.end() - list.begin(), 7);
    EXPECT_EQ(std::ranges::find(list, "r2", &Token::text) - list.begin(), 3);
    EXPECT_EQ(list.begin()[4].text, "t2");
    EXPECT_EQ((list.end() - 1)->text, "t4");
    EXPECT_EQ(texts(list), "first r0 r1 r2 t2 t3 t4 ");
}

}  // namespace
}  // namespace vorn::frontend::parser
