// The lexer: tokens with their places and trivia, numbers, strings, failures with their places,
// the partial lexing the pairing of files uses, and the display of token kinds.

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/growth.hpp"
#include "frontend/lexer.hpp"
#include "platform/escape.hpp"
#include "platform/unicode.hpp"

namespace vorn::frontend::lexer {
namespace {

// A token list written as "display@line:col", separated by blanks.
std::string outline(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        if (!out.empty()) out += ' ';
        out += display(t.tok) + "@" + std::to_string(t.line) + ":" + std::to_string(t.col);
    }
    return out;
}

// The texts of the tokens and their trivia, joined: lexing is lossless.
std::string rebuilt(std::string_view text, const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        for (const Trivia& v : trivia_of(text, t.trivia)) out += v.text;
        out += t.text;
    }
    return out;
}

TEST(Lexer, TokensAndPlaces) {
    struct Case {
        std::string_view text;
        std::string_view tokens;
    };
    const Case cases[] = {
        {"", "Eof@1:1"},
        {"a//x\nb", "`a`@1:1 `b`@2:1 Eof@2:2"},
        {"/* a /* b */ c", "`c`@1:14 Eof@1:15"},
        {"/*/ x */y", "`y`@1:9 Eof@1:10"},
        {"1_000.5", "1000.5@1:1 Eof@1:8"},
        {"1e3 1e+3 1E-2", "1000@1:1 1000@1:5 0.01@1:10 Eof@1:14"},
        {"1e", "1@1:1 `e`@1:2 Eof@1:3"},
        {"1e+", "1@1:1 `e`@1:2 Plus@1:3 Eof@1:4"},
        {"1e3.5", "1000@1:1 0.5@1:4 Eof@1:6"},
        {"1.", "1@1:1 Eof@1:3"},
        {".5", "0.5@1:1 Eof@1:3"},
        {".x", "Dot@1:1 `x`@1:2 Eof@1:3"},
        {"x.5", "`x`@1:1 0.5@1:2 Eof@1:4"},
        {"q[0].x", "`q`@1:1 LBracket@1:2 0@1:3 RBracket@1:4 Dot@1:5 `x`@1:6 Eof@1:7"},
        {"1e400 1e-400", "inf@1:1 0@1:7 Eof@1:13"},
        {"1000000000000000000000", "1000000000000000000000@1:1 Eof@1:23"},
        {"a && b", "`a`@1:1 AndAnd@1:3 `b`@1:6 Eof@1:7"},
        {"a || !b", "`a`@1:1 OrOr@1:3 Not@1:6 `b`@1:7 Eof@1:8"},
        {"<= < = == != >= >", "Le@1:1 Lt@1:4 Assign@1:6 EqEq@1:8 Ne@1:11 Ge@1:14 Gt@1:17 Eof@1:18"},
        // A byte that may begin a two-byte spelling, at the end or before another byte.
        {"a<", "`a`@1:1 Lt@1:2 Eof@1:3"},
        {"=<!>=", "Assign@1:1 Lt@1:2 Not@1:3 Ge@1:4 Eof@1:6"},
        // An identifier goes on over ASCII, then other characters, then ASCII again.
        {"ab\xC3\xA9" "cd_9 e", "`ab\xC3\xA9" "cd_9`@1:1 `e`@1:9 Eof@1:10"},
        {"{}()[],;:.=~?+-*/^", "LBrace@1:1 RBrace@1:2 LParen@1:3 RParen@1:4 LBracket@1:5 "
                               "RBracket@1:6 Comma@1:7 Semi@1:8 Colon@1:9 Dot@1:10 Assign@1:11 "
                               "Tilde@1:12 Question@1:13 Plus@1:14 Minus@1:15 Star@1:16 "
                               "Slash@1:17 Caret@1:18 Eof@1:19"},
        {"\tx", "`x`@1:2 Eof@1:3"},
        {"a\r\nb", "`a`@1:1 `b`@2:1 Eof@2:2"},
        {"a \r b", "`a`@1:1 `b`@1:5 Eof@1:6"},
        {"\"\xC3\xA9x y\" z", "\"\xC3\xA9x y\"@1:1 `z`@1:8 Eof@1:9"},
        {"\xC3\xA9x y", "`\xC3\xA9x`@1:1 `y`@1:4 Eof@1:5"},
        {"\xC3\xA9t\xC3\xA9 = 1", "`\xC3\xA9t\xC3\xA9`@1:1 Assign@1:5 1@1:7 Eof@1:8"},
        // Identifiers: Alphabetic from U+00AA up starts one, Numeric continues it; `_` starts.
        {"_a1 x\xC2\xB2 \xE2\x85\xA0", "`_a1`@1:1 `x\xC2\xB2`@1:5 `\xE2\x85\xA0`@1:8 Eof@1:9"},
        // A line feed inside a string moves to the next line.
        {"\"a\nb\" x", "\"a\\nb\"@1:1 `x`@2:4 Eof@2:5"},  // shown with its line feed escaped
        {"a /* 1\n2 */ b", "`a`@1:1 `b`@2:6 Eof@2:7"},
        {"x // end", "`x`@1:1 Eof@1:9"},
        {"x\u00A0y\u3000z", "`x`@1:1 `y`@1:3 `z`@1:5 Eof@1:6"},
    };
    for (const Case& c : cases) {
        auto got = lex(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(outline(*got), c.tokens) << c.text;
        EXPECT_EQ(rebuilt(c.text, *got), c.text);
    }
}

TEST(Lexer, TokenTextsAndTrivia) {
    std::string text = "a//x\nb";
    auto got = lex(text);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 3u);
    const Token& b = (*got)[1];
    EXPECT_EQ(b.tok, Tok::ident("b"));
    const std::vector<Trivia> want = {{"//x", 1, 2, TriviaKind::LineComment},
                                      {"\n", 1, 5, TriviaKind::Whitespace}};
    EXPECT_EQ(trivia_of(text, b.trivia), want);
    EXPECT_EQ(b.trivia, (TriviaSpan{1, 5, 1, 2}));
    EXPECT_TRUE((*got)[2].trivia.empty());
    EXPECT_EQ((*got)[2].text, "");

    // Numbers keep their underscores and strings their quotes; the trailing comment is the
    // trivia of `Eof`; a run of blanks and line breaks is one whitespace trivia.
    text = "1_000.5 \"s t\" \n\t /* c */";
    got = lex(text);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].text, "1_000.5");
    EXPECT_EQ((*got)[0].tok, Tok::num(1000.5));
    EXPECT_EQ((*got)[1].text, "\"s t\"");
    EXPECT_EQ((*got)[1].tok, Tok::str("s t"));
    const std::vector<Trivia> tail = {{" \n\t ", 1, 14, TriviaKind::Whitespace},
                                      {"/* c */", 2, 3, TriviaKind::BlockComment}};
    EXPECT_EQ(trivia_of(text, (*got)[2].trivia), tail);
    EXPECT_EQ((*got)[2].line, 2u);
    EXPECT_EQ((*got)[2].col, 10u);
}

TEST(Lexer, AByteOrderMarkOpeningTheTextIsTrivia) {
    struct Case {
        std::string text;
        std::string tokens;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        // The first line's tokens stand at the columns the user sees.
        {bom + "let x = 1;\ny", "`let`@1:1 `x`@1:5 Assign@1:7 1@1:9 Semi@1:10 `y`@2:1 Eof@2:2"},
        {bom + " a", "`a`@1:2 Eof@1:3"},
        {bom, "Eof@1:1"},
    };
    for (const Case& c : cases) {
        auto got = lex(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(outline(*got), c.tokens) << c.text;
        EXPECT_EQ(rebuilt(c.text, *got), c.text);
    }
    // Only the opening one: a mark anywhere else is a character the language does not know.
    auto later = lex("a " + bom);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), (LexError{"unexpected character `\\u{feff}`", 1, 3}));
}

// A string's contents are displayed with their control characters escaped, and a long string or
// name cut short.
TEST(Lexer, DisplayEscapesControlCharacters) {
    EXPECT_EQ(display(Tok::str(std::string("a\0b\x1b\tc\n", 7))), "\"a\\0b\\x1b\\tc\\n\"");
    EXPECT_EQ(display(Tok::str("plain")), "\"plain\"");
    EXPECT_EQ(display(Tok::str("a\\b\xE2\x80\xAE" "c")), "\"a\\\\b\\u{202e}c\"");
    const std::string cut = std::string(platform::kQuotedChars, 'y') + "\u2026";
    EXPECT_EQ(display(Tok::str(std::string(10'000, 'y'))), "\"" + cut + "\"");
    EXPECT_EQ(display(Tok::ident(std::string(10'000, 'y'))), "`" + cut + "`");
}

// With a room, a text of more tokens than it, the `Eof` not counted, is refused at the first token
// past it, and reading stops there; exactly the room passes.
TEST(Lexer, RoomForTokens) {
    const std::string message =
        "the program text has more than " + std::to_string(kMaxTextTokens) + " tokens, more than a program can hold";
    struct Case {
        std::string_view text;
        std::size_t room;
        std::optional<std::pair<std::size_t, std::size_t>> refused_at;  // line, col
    };
    const Case cases[] = {
        {"a b c", 3, std::nullopt},
        {"a b c", 2, std::pair{1, 5}},
        {"a // c\n  (1.5 \"s\"", 4, std::nullopt},
        {"a // c\n  (1.5 \"s\"", 3, std::pair{2, 8}},
        {"// only comments\n", 0, std::nullopt},
        {"x", 0, std::pair{1, 1}},
    };
    for (const Case& c : cases) {
        auto got = lex(c.text, c.room);
        if (!c.refused_at) {
            ASSERT_TRUE(got.has_value()) << c.text << " " << got.error().message;
            EXPECT_EQ(got->size(), c.room + 1) << c.text;  // and the `Eof`
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), (LexError{message, c.refused_at->first, c.refused_at->second})) << c.text;
        Partial p = lex_partial(c.text, c.room);
        EXPECT_EQ(p.tokens.size(), c.room + 1) << c.text;  // the tokens before it and the `Eof`
    }
    // At the size of a program text: as many names as the limit pass, one more is refused, so
    // that the message's "more than" is true of every text it refuses.
    std::string names;
    for (std::size_t i = 0; i < kMaxTextTokens; ++i) names += "x\n";
    EXPECT_EQ(lex(names, kMaxTextTokens).value().size(), kMaxTextTokens + 1);
    names += "y";
    auto over = lex(names, kMaxTextTokens);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), (LexError{message, kMaxTextTokens + 1, 1}));
    EXPECT_TRUE(lex(names).has_value());
}

TEST(Lexer, FailuresAndTheirPlaces) {
    struct Case {
        std::string_view text;
        std::string_view message;
        std::size_t line, col, index;
        std::string_view before;  // the tokens lex_partial keeps, its `Eof` included
    };
    const Case cases[] = {
        {"1.2.3", "bad number `1.2.3`", 1, 1, 0, "Eof@1:1"},
        {"x = 1__2.3_.4", "bad number `12.3.4`", 1, 5, 4, "`x`@1:1 Assign@1:3 Eof@1:5"},
        {"\"a", "unterminated string", 1, 3, 0, "Eof@1:3"},
        {"x\n  \"ab\ncd", "unterminated string", 2, 9, 4, "`x`@1:1 Eof@2:9"},
        {"a & b", "unexpected character `&`", 1, 3, 2, "`a`@1:1 Eof@1:3"},
        {"a | b", "unexpected character `|`", 1, 3, 2, "`a`@1:1 Eof@1:3"},
        {"\xC3\xA9 @", "unexpected character `@`", 1, 3, 2, "`\xC3\xA9`@1:1 Eof@1:3"},
        {"x \xE2\x82\xAC", "unexpected character `\xE2\x82\xAC`", 1, 3, 2, "`x`@1:1 Eof@1:3"},
        // Control characters are shown as escapes, never echoed raw.
        {std::string_view("a \0 b", 5), "unexpected character `\\0`", 1, 3, 2, "`a`@1:1 Eof@1:3"},
        {"a \x01", "unexpected character `\\x01`", 1, 3, 2, "`a`@1:1 Eof@1:3"},
        {"a \x7f", "unexpected character `\\x7f`", 1, 3, 2, "`a`@1:1 Eof@1:3"},
        // So are the characters that hide, and the four invisible Hangul fillers, which are letters
        // but no part of a name: one ends the identifier before it and is refused at its place.
        {"a \xE2\x80\x8B", "unexpected character `\\u{200b}`", 1, 3, 2, "`a`@1:1 Eof@1:3"},
        {"kv\xE3\x85\xA4w", "unexpected character `\\u{3164}`", 1, 3, 2, "`kv`@1:1 Eof@1:3"},
        {"\xE1\x85\x9Fx", "unexpected character `\\u{115f}`", 1, 1, 0, "Eof@1:1"},
        {"x_\xE1\x85\xA0", "unexpected character `\\u{1160}`", 1, 3, 2, "`x_`@1:1 Eof@1:3"},
        {"\xC3\xA9\xEF\xBE\xA0", "unexpected character `\\u{ffa0}`", 1, 2, 1, "`\xC3\xA9`@1:1 Eof@1:2"},
        // And the two noncharacters no XML document may hold.
        {"a\xEF\xBF\xBE", "unexpected character `\\u{fffe}`", 1, 2, 1, "`a`@1:1 Eof@1:2"},
        {"a \xEF\xBF\xBF", "unexpected character `\\u{ffff}`", 1, 3, 2, "`a`@1:1 Eof@1:3"},
        {"a\n /* x", "unterminated block comment\nhelp: close this comment with `*/`", 2, 2, 3,
         "`a`@1:1 Eof@2:2"},
        {"/*/", "unterminated block comment\nhelp: close this comment with `*/`", 1, 1, 0,
         "Eof@1:1"},
    };
    for (const Case& c : cases) {
        auto got = lex(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), (LexError{std::string(c.message), c.line, c.col})) << c.text;

        Partial p = lex_partial(c.text);
        ASSERT_TRUE(p.error.has_value()) << c.text;
        EXPECT_EQ(p.error->first, got.error()) << c.text;
        EXPECT_EQ(p.error->second, c.index) << c.text;
        EXPECT_EQ(outline(p.tokens), c.before) << c.text;
    }
}

// Over every character of the identifier tables, and `_`: the lexer takes a character into an
// identifier, to start one and to go on after `a`, exactly when a name may hold it, so that every
// name program text writes is one an IR file may bring back. Those it leaves out are refused
// where they stand, shown escaped.
TEST(Lexer, AnIdentifierHoldsWhatANameMayHold) {
    const auto one_identifier = [](std::string_view text) {
        auto got = lex(text);
        return got && got->size() == 2 && got->front().tok == Tok::ident(std::string(text));
    };
    std::vector<char32_t> left_out;
    const auto walk = [&](char32_t c, bool alphabetic) {
        std::string alone;
        platform::append_utf8(alone, c);
        const bool fits = platform::fits_a_name(alone);
        if (alphabetic || c == '_') {
            EXPECT_EQ(one_identifier(alone), fits) << std::hex << static_cast<unsigned>(c);
        }
        EXPECT_EQ(one_identifier("a" + alone), fits) << std::hex << static_cast<unsigned>(c);
        if (fits) return;
        left_out.push_back(c);
        auto refused = lex("a" + alone);
        ASSERT_FALSE(refused.has_value()) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(refused.error(), (LexError{"unexpected character `" + platform::escaped(alone) + "`", 1, 2}));
        EXPECT_NE(platform::escaped(alone), alone);
    };
    walk(U'_', false);
    for (const platform::CodeRange& r : platform::alphabetic_ranges()) {
        for (char32_t c = r.lo; c <= r.hi; ++c) walk(c, true);
    }
    for (const platform::CodeRange& r : platform::numeric_ranges()) {
        for (char32_t c = r.lo; c <= r.hi; ++c) walk(c, platform::is_alphabetic(c));
    }
    // The letters this leaves out: the Hangul fillers, Alphabetic yet default-ignorable.
    EXPECT_EQ(left_out, (std::vector<char32_t>{0x115F, 0x1160, 0x3164, 0xFFA0}));
}

TEST(Lexer, PartialKeepsPendingTriviaOnItsEof) {
    const std::string_view text = "a /* c */ &";
    Partial p = lex_partial(text);
    ASSERT_TRUE(p.error.has_value());
    ASSERT_EQ(p.tokens.size(), 2u);
    const auto pending = trivia_of(text, p.tokens[1].trivia);
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[1].text, "/* c */");

    // On success lex_partial gives what lex gives.
    Partial ok = lex_partial("run s (1);");
    EXPECT_FALSE(ok.error.has_value());
    EXPECT_EQ(outline(ok.tokens), outline(*lex("run s (1);")));
}

TEST(Lexer, EmitMovesThePendingTrivia) {
    const platform::Chars chars("ab cd");
    std::vector<Token> tokens;
    TriviaSpan pending{2, 3, 1, 3};
    emit(tokens, Tok::ident("cd"), chars, 3, 5, 1, 4, pending);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].text, "cd");
    EXPECT_EQ(trivia_of("ab cd", tokens[0].trivia), (std::vector<Trivia>{{" ", 1, 3, TriviaKind::Whitespace}}));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(tokens[0].col, 4u);
}

TEST(Tok, DisplayAndEquality) {
    struct Case {
        Tok tok;
        std::string_view shown;
    };
    const Case cases[] = {
        {Tok::ident("foo"), "`foo`"},
        {Tok::num(1), "1"},
        {Tok::num(0.5), "0.5"},
        {Tok::num(1e21), "1000000000000000000000"},
        {Tok::num(std::numeric_limits<double>::infinity()), "inf"},
        {Tok::str("a b"), "\"a b\""},
        {Tok(TokKind::Semi), "Semi"},
        {Tok(TokKind::RParen), "RParen"},
        {Tok(TokKind::OrOr), "OrOr"},
        {Tok(TokKind::Unread), "Unread"},
        {Tok(TokKind::Eof), "Eof"},
    };
    for (const Case& c : cases) EXPECT_EQ(display(c.tok), c.shown);
    EXPECT_EQ(fmt::format("expected {}, found {}", Tok(TokKind::Semi), Tok::ident("x")),
              "expected Semi, found `x`");

    EXPECT_EQ(Tok::ident("a"), Tok::ident("a"));
    EXPECT_NE(Tok::ident("a"), Tok::ident("b"));
    EXPECT_NE(Tok::ident("a"), Tok::str("a"));
    EXPECT_EQ(Tok::num(0.0), Tok::num(-0.0));
    EXPECT_NE(Tok::num(std::nan("")), Tok::num(std::nan("")));
    EXPECT_EQ(Tok(TokKind::Comma), Tok(TokKind::Comma));
    EXPECT_TRUE(Tok::ident("turn").is_word("turn"));
    EXPECT_FALSE(Tok::str("turn").is_word("turn"));
}

TEST(Tok, KindNamesAndSpellingsFollowTheTable) {
    EXPECT_EQ(kind_name(TokKind::Ident), "Ident");
    EXPECT_EQ(static_cast<int>(TokKind::Eof), 31);
    EXPECT_EQ(static_cast<int>(TokKind::Unread), 30);
    EXPECT_EQ(spelling(TokKind::Le), "<=");
    EXPECT_EQ(spelling(TokKind::Eof), "");
    // Every punctuation kind lexes back from its spelling.
    for (int k = 0; k <= 31; ++k) {
        const auto kind = static_cast<TokKind>(k);
        if (spelling(kind).empty()) continue;
        auto got = lex(spelling(kind));
        ASSERT_TRUE(got.has_value()) << kind_name(kind);
        ASSERT_EQ(got->size(), 2u) << kind_name(kind);
        EXPECT_EQ((*got)[0].tok, Tok(kind)) << kind_name(kind);
    }
}

}  // namespace
}  // namespace vorn::frontend::lexer
