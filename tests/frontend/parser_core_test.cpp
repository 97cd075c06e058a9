// The parser's core: the cursor over a token list, errors with the notes of enclosing
// definition expansions, the reserved and retired words, and the small functions over token
// lists and messages.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"
#include "ir/names.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::Tok;
using lexer::TokKind;

// Lexes the text for a test. A lexing failure is recorded as a test failure that names the text,
// and an empty token list is returned so the test goes on instead of stopping.
std::vector<lexer::Token> tokens_of(std::string_view text) {
    auto t = lexer::lex(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? std::move(*t) : std::vector<lexer::Token>{};
}

Parser parser_of(std::string_view text) { return Parser(tokens_of(text)); }

std::string shown(const ParseError& e) { return display(e); }

// "a b" lexes to `a`, `b` and an Eof at index 2. Peeking any distance past that reads Eof instead
// of failing.
TEST(ParserCursor, AdvanceStopsAtEofAndPeekReadsPastItAsEof) {
    Parser p = parser_of("a b");
    EXPECT_EQ(p.peek_at(1).tok, Tok::ident("b"));
    EXPECT_EQ(p.peek_at(2).tok, Tok(TokKind::Eof));
    EXPECT_EQ(p.peek_at(50).tok, Tok(TokKind::Eof));
    EXPECT_EQ(p.advance(), Tok::ident("a"));
    EXPECT_EQ(p.advance(), Tok::ident("b"));
    // Advancing at the end returns Eof each time and keeps the cursor on index 2, the Eof token,
    // so repeated advances never run past the list.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.advance(), Tok(TokKind::Eof));
        EXPECT_EQ(p.pos, 2u);
    }
    EXPECT_EQ(p.peek_at(7).tok, Tok(TokKind::Eof));
}

// `eat` matches both kind and payload: ident `pools` misses `pool` and number 4 misses 3. The
// cursor moves only on a match, so pos is still 0 after the first two misses.
TEST(ParserCursor, EatComparesPayloadsAndMovesOnlyOnAMatch) {
    Parser p = parser_of("pool 3 ;");
    EXPECT_FALSE(p.eat(Tok::ident("pools")));
    EXPECT_FALSE(p.eat(TokKind::Semi));
    EXPECT_EQ(p.pos, 0u);
    EXPECT_TRUE(p.is_kw("pool"));
    EXPECT_TRUE(p.eat(Tok::ident("pool")));
    EXPECT_FALSE(p.eat(Tok::num(4)));
    // A number token is no keyword, even one whose text is `3`.
    EXPECT_FALSE(p.eat_kw("3"));
    EXPECT_TRUE(p.eat(Tok::num(3)));
    EXPECT_TRUE(p.eat(TokKind::Semi));
    EXPECT_EQ(p.pos, 3u);
}

// Each failing cursor operation, on the text's first token: its message with the place, and the
// cursor left where it was.
TEST(ParserCursor, FailuresShowTheTokenAndDoNotMove) {
    struct Case {
        const char* text;
        std::function<Status(Parser&)> op;
        const char* message;
    };
    // Turns a result of any value type into a Status that keeps only its error, so `ident`,
    // `string` and `name` fit the one `op` signature.
    const auto status = [](auto r) -> Status {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // Places are the line:column of the offending token. Two leading spaces put `3` at column 3, a
    // newline and two spaces put `;` at 2:3, and empty text still has an Eof at 1:1.
    const Case cases[] = {
        {"x", [](Parser& p) { return p.expect(TokKind::Semi); }, "1:1: expected Semi, found `x`"},
        {"  3", [](Parser& p) { return p.expect_kw("by"); }, "1:3: expected `by`, found 3"},
        {"\"s\"", [&](Parser& p) { return status(p.ident()); }, "1:1: expected identifier, found \"s\""},
        {"x", [&](Parser& p) { return status(p.string()); }, "1:1: expected string, found `x`"},
        {"", [&](Parser& p) { return status(p.ident()); }, "1:1: expected identifier, found Eof"},
        {"keep", [&](Parser& p) { return status(p.name()); },
         "1:1: `keep` is a retired word and names nothing: `keep` is now `cache`"},
        {"\n  ;", [](Parser& p) { return p.expect(Tok::ident("x")); }, "2:3: expected `x`, found Semi"},
    };
    // Every case must fail and leave pos at 0, so a failed read never consumes its token.
    for (const Case& c : cases) {
        Parser p = parser_of(c.text);
        const Status r = c.op(p);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(shown(r.error()), c.message);
        EXPECT_EQ(p.pos, 0u) << c.text;
    }
}

TEST(ParserCursor, KeywordsAreIdentifiersAndNamesMoveOn) {
    Parser p = parser_of("pool enter \"txt\" x");
    auto a = p.ident();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "pool");
    auto b = p.ident();  // a retired word is still an identifier; only `name` refuses it
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "enter");
    auto s = p.string();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "txt");
    auto n = p.name();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, "x");
    // Four reads consumed the four tokens, and only Eof is left.
    EXPECT_TRUE(p.current().tok.is(TokKind::Eof));
}

// Columns and lengths count characters, not bytes. The tab is column 1, so `ℓong_é` starts at
// column 2 with length 6, and `+` is at column 9 after the space. The Eof after the newline and
// two spaces is at 2:3 and, though empty, gets length 1.
TEST(ParserCursor, SpansCountCharactersAndAreAtLeastOneLong) {
    Parser p = parser_of("\tℓong_é +\n  ");
    EXPECT_EQ(p.span(), (diagnostic::Span{1, 2, 6}));
    EXPECT_EQ(Parser::span_at(p.tokens, 1), (diagnostic::Span{1, 9, 1}));
    EXPECT_EQ(Parser::span_at(p.tokens, 2), (diagnostic::Span{2, 3, 1}));  // Eof
}

// Frames hold half-open token ranges; nested expansions come after the ones holding them, and the
// innermost is noted first.
TEST(ParserErrors, NotesNameEveryExpansionHoldingTheToken) {
    // Each frame reads as name, first token, end token (exclusive), then the line and column of
    // the use. The token columns are a=1, +=3, b=5, *=7, c=9, -=11, d=13 and Eof=14.
    Parser p = parser_of("a + b * c - d");  // tokens 0 to 6, Eof at 7
    p.frames.push_back({"outer", 1, 7, 3, 4});
    p.frames.push_back({"inner", 3, 5, 7, 19});
    const std::string outer = "\nnote: in `outer`, used at 3:4";
    const std::string both = "\nnote: in `inner`, used at 7:19" + outer;
    struct Case {
        std::size_t at;
        std::string message;
    };
    // Token 0 lies before both frames and gets no note. Tokens 1 to 6 lie in `outer` [1, 7), and 3
    // and 4 also lie in `inner` [3, 5), whose note comes first. Token 7, the Eof, falls outside
    // `outer` because its end is exclusive.
    const Case cases[] = {
        {0, "1:1: m"},         {1, "1:3: m" + outer},  {3, "1:7: m" + both}, {4, "1:9: m" + both},
        {5, "1:11: m" + outer}, {6, "1:13: m" + outer}, {7, "1:14: m"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(p.err_at(c.at, "m").error()), c.message) << c.at;
    // `err` places the error at the cursor, so pos 4 gives the same place and notes as `err_at(4,
    // …)`. The message's own newline is kept and the notes follow it.
    p.pos = 4;
    EXPECT_EQ(shown(p.err("two\nlines").error()), "1:9: two\nlines" + both);
}

TEST(ParserWords, ReservedWordsAreTheLanguageFunctionsAndDistributions) {
    // The count pins the reserved list: adding or dropping any reserved word changes 122.
    EXPECT_EQ(words().size(), 122u);
    for (std::string_view w : words()) EXPECT_TRUE(is_reserved(w)) << w;
    const std::vector<std::string> functions = {
        "min", "max", "abs", "floor", "ceil", "sqrt", "exp", "ln", "queue", "busy", "work", "used",
        "free", "cachedin", "allocated", "holders", "queued", "price", "budget_left", "est_lambda",
        "est_rho", "est_wait", "cost", "total", "count", "largest", "smallest", "blocksize", "prefix_total",
    };
    EXPECT_EQ(functions.size(), 29u);
    for (const std::string& f : functions) {
        EXPECT_TRUE(is_function(f)) << f;
        EXPECT_TRUE(is_reserved(f)) << f;
    }
    // Every function the IR names must also be a function word, so an ir::Fun without its word
    // fails here.
    for (std::size_t i = 0; i < ir::kFunCount; ++i) {
        EXPECT_TRUE(is_function(ir::name(static_cast<ir::Fun>(i))));
    }
    // `exp` is both a function and a distribution.
    for (const char* d : {"exp", "det", "uniform", "erlang", "h2", "bernoulli"}) EXPECT_TRUE(is_reserved(d)) << d;
    // Case-sensitive, and nothing beyond the three sets.
    for (const char* w : {"size", "cost_", "Pool", "Floor", "erlangs", "residents", "x", "", "keep", "enter"}) {
        EXPECT_FALSE(is_reserved(w)) << w;
    }
    // `sum` is reserved yet is no function, so reservation reaches beyond the function list.
    EXPECT_FALSE(is_function("sum"));
    EXPECT_TRUE(is_reserved("sum"));
}

TEST(ParserWords, RetiredWordsNameTheirReplacement) {
    struct Case {
        const char* word;
        const char* starts;
    };
    const Case cases[] = {
        {"enter", "`enter` is now `hold`: `hold P (u) … at admission (x = e) { … } cache (ℓ);`"},
        {"admit", "`admit if … fit where x = e { … } keep (ℓ)` is now `hold … at admission (x = e) { … } cache (ℓ)`"},
        {"keep", "`keep` is now `cache`"},
        {"where", "`where x = e` is now `at admission (x = e)`"},
        {"fit", "`fit` is gone: the pools of a `hold` are the condition"},
        {"branch", "`branch (e)` is now `if (e)`, and `branch with (p)` is `if (~bernoulli(p))`"},
    };
    for (const Case& c : cases) {
        // `retired` gives the replacement text for each retired word.
        const auto r = retired(c.word);
        ASSERT_TRUE(r) << c.word;
        EXPECT_EQ(*r, c.starts);
    }
    // No replacement word, differently cased word, plural or empty word is retired.
    for (const char* w : {"hold", "cache", "Keep", "branches", ""}) EXPECT_FALSE(retired(w)) << w;
}

TEST(ParserWords, SaysAndUsesLookAtAdjacentTokens) {
    struct Case {
        const char* text;
        bool says;
        bool uses_f;
    };
    // In these cases `says` holds only where the word `turn` is directly followed by `;`, and
    // `uses(…, "f")` only where `f` is directly followed by `(`. A `turn = 1`, a lone `turn`, a
    // quoted "turn", `f.x`, `g(f)`, `turns` and `ff` do not count.
    const Case cases[] = {
        {"turn;", true, false},
        {"x = 1; turn ; f(1)", true, true},
        {"turn = 1;", false, false},
        {"turn", false, false},
        {"f.x(1) ; \"turn\";", false, false},
        {"g(f) f (", false, true},
        {"turns; ff(", false, false},
    };
    for (const Case& c : cases) {
        const auto toks = tokens_of(c.text);
        EXPECT_EQ(says(toks), c.says) << c.text;
        EXPECT_EQ(uses(toks, "f"), c.uses_f) << c.text;
    }
}

TEST(ParserMessages, DeclarationsDescribeThemselvesInOneWordMessages) {
    struct Case {
        Declaration d;
        const char* described;
    };
    // The scope adds its owner: a queue's declarations name the queue, and a schedule's `let`
    // names the engine.
    const Case cases[] = {
        {{Scope::program(), "x", DeclarationKind::Definition, 0}, "a definition"},
        {{Scope::program(), "x", DeclarationKind::Let, 0}, "a `let` constant"},
        {{Scope::program(), "x", DeclarationKind::Observation, 0}, "an observation"},
        {{Scope::program(), "x", DeclarationKind::Gauge, 0}, "a gauge"},
        {{Scope::program(), "x", DeclarationKind::Claim, 0}, "a claim"},
        {{Scope::program(), "x", DeclarationKind::Stage, 0}, "a stage"},
        {{Scope::program(), "x", DeclarationKind::Engine, 0}, "an engine"},
        {{Scope::program(), "x", DeclarationKind::Queue, 0}, "a queue"},
        {{Scope::program(), "x", DeclarationKind::Pool, 0}, "a pool"},
        {{Scope::queue("Q"), "x", DeclarationKind::Device, 0}, "a device of queue `Q`"},
        {{Scope::queue("R"), "x", DeclarationKind::Pool, 0}, "a pool of queue `R`"},
        {{Scope::schedule("E"), "x", DeclarationKind::Let, 0}, "a `let` of engine `E`'s schedule"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.d.described(), c.described);

    // `one_word` puts the existing declaration's description first, then this declaration's kind
    // and name, then the help line.
    const Declaration pool{Scope::program(), "x", DeclarationKind::Pool, 4};
    EXPECT_EQ(one_word(pool, "a stage at 3:7", "rename one of the two declarations"),
              "`x` is a stage at 3:7; a pool named `x` would make the one word mean two things\n"
              "help: rename one of the two declarations");
    // `a_device` joins queue and entry as `q.prefill` and names the device that was read.
    EXPECT_EQ(a_device("q", "prefill", "gpu"),
              "`q.prefill` reads `gpu`, a device, which holds no value: an entry reads its queue's pools "
              "(`queued(p)`, `holders(p)`)");
}

}  // namespace
}  // namespace vorn::frontend::parser
