// The expression grammar through `parse_expr` and through a parser whose contexts are set:
// precedence and grouping, the trees of the primaries, call arguments, the reads recorded for the
// checks after parsing, and every message with its place.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Arg;
using ast::Expr;
using ast::Ref;
using diagnostic::Span;
using ir::BinOp;
using ir::UnOp;

Expr N(double x) { return Expr::num(x); }
// Builders for expected trees. `N` makes a number, `V` a name, `L` attaches a place, `B` a binary
// node and `C` a located call. `R` makes a resource argument with or without an index.
Expr V(std::string n) { return Expr::var(std::move(n)); }
Expr L(Span s, Expr e) { return Expr::located(s, std::move(e)); }
Expr B(BinOp op, Expr a, Expr b) { return Expr::binary(op, std::move(a), std::move(b)); }
Span at(std::size_t col, std::size_t len = 1) { return Span{1, col, len}; }
Arg R(Span s, std::string n) { return Arg::ref(Ref{s, std::move(n), {}}); }
Arg R(Span s, std::string n, Expr index) { return Arg::ref(Ref{s, std::move(n), std::move(index)}); }
Expr C(Span s, std::string f, std::vector<Arg> args) { return L(s, Expr::call(std::move(f), std::move(args))); }

// A failed parse is reported, and a default `Expr` is returned so the tree comparison also fails.
Expr parsed(std::string_view text) {
    auto e = parse_expr(text);
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : display(e.error()));
    return e ? std::move(*e) : Expr{};
}

// The tree each text builds, places included.
TEST(ExprGrammar, TreesGroupByPrecedence) {
    struct Case {
        const char* text;
        Expr tree;
    };
    // Only names, calls, samples and aggregates carry a place; numbers and operators do not. `^`
    // groups to the right and binds tighter than a leading minus, so "-2 ^ 2" negates 2 ^ 2, while
    // the exponent may itself be negated. The conditional nests to the right.
    const Case cases[] = {
        {"2 ^ 3 ^ 2", B(BinOp::Pow, N(2), B(BinOp::Pow, N(3), N(2)))},
        {"-2 ^ 2", Expr::unary(UnOp::Neg, B(BinOp::Pow, N(2), N(2)))},
        {"2 ^ -1", B(BinOp::Pow, N(2), Expr::unary(UnOp::Neg, N(1)))},
        {"1 - 2 - 3", B(BinOp::Sub, B(BinOp::Sub, N(1), N(2)), N(3))},
        {"1 + 2 * 3 / 4", B(BinOp::Add, N(1), B(BinOp::Div, B(BinOp::Mul, N(2), N(3)), N(4)))},
        {"(1 + 2) * 3", B(BinOp::Mul, B(BinOp::Add, N(1), N(2)), N(3))},
        {"!1 && 2 || 3 < 4", B(BinOp::Or, B(BinOp::And, Expr::unary(UnOp::Not, N(1)), N(2)), B(BinOp::Lt, N(3), N(4)))},
        {"1 ? 2 : 3 ? 4 : 5", Expr::cond(N(1), N(2), Expr::cond(N(3), N(4), N(5)))},
        {"1 ? 2 ? 3 : 4 : 5", Expr::cond(N(1), Expr::cond(N(2), N(3), N(4)), N(5))},
        {"1 || 2 ? 3 : 4", Expr::cond(B(BinOp::Or, N(1), N(2)), N(3), N(4))},
        {"1 != 2 + 3", B(BinOp::Ne, N(1), B(BinOp::Add, N(2), N(3)))},
        {"(~exp(1)) ^ 2", B(BinOp::Pow, L(at(3, 3), Expr::sample("exp", {N(1)})), N(2))},
        {"-~exp(1)", Expr::unary(UnOp::Neg, L(at(3, 3), Expr::sample("exp", {N(1)})))},
        {"~det()", L(at(2, 3), Expr::sample("det", {}))},
        {"floor(t, 0.5)",
         L(at(1, 5), B(BinOp::Mul,
                       Expr::call("floor", {Arg::expr(B(BinOp::Div, L(at(7), V("t")), N(0.5)))}),
                       N(0.5)))},
        {"floor(t)", C(at(1, 5), "floor", {R(at(7), "t")})},
        {"max(a, b)", C(at(1, 3), "max", {R(at(5), "a"), R(at(8), "b")})},
        {"max i in 4 (i)", L(at(1, 3), Expr::over(ast::Agg::Max, "i", N(4), L(at(13), V("i"))))},
        {"sum k in n (k * 2)",
         L(at(1, 3), Expr::over(ast::Agg::Sum, "k", L(at(10), V("n")), B(BinOp::Mul, L(at(13), V("k")), N(2))))},
        {"min j in (2 + n) (j)",
         L(at(1, 3), Expr::over(ast::Agg::Min, "j", B(BinOp::Add, N(2), L(at(15), V("n"))), L(at(19), V("j"))))},
        {"f(P)", C(at(1), "f", {R(at(3), "P")})},
        {"f(P, Q)", C(at(1), "f", {R(at(3), "P"), R(at(6), "Q")})},
        {"f(P + 1)", C(at(1), "f", {Arg::expr(B(BinOp::Add, L(at(3), V("P")), N(1)))})},
        {"f(P[i])", C(at(1), "f", {R(at(3), "P", L(at(5), V("i")))})},
        {"f(Q[0].kv)", C(at(1), "f", {R(at(3), "Q.kv", N(0))})},
        {"f(q.kv, 2)", C(at(1), "f", {R(at(3), "q.kv"), Arg::expr(N(2))})},
        {"f(q.kv * 2)", C(at(1), "f", {Arg::expr(B(BinOp::Mul, L(at(3), V("q.kv")), N(2)))})},
        {"f(reply.x)", C(at(1), "f", {Arg::expr(L(at(3, 5), V("reply.x")))})},
        {"g()", C(at(1), "g", {})},
        {"a.b.c", L(at(1), V("a.b.c"))},
        {"inf - self_", B(BinOp::Sub, L(at(1, 3), V("inf")), L(at(7, 5), V("self_")))},
        {"cost(P, n)", C(at(1, 4), "cost", {R(at(6), "P"), R(at(9), "n")})},
        {"cost(P[~uniform(0, 3)])", C(at(1, 4), "cost", {R(at(6), "P", L(at(9, 7), Expr::sample("uniform", {N(0), N(3)})))})},
    };
    // Each text must produce its tree, places included.
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// Every failure of the grammar through `parse_expr`, with its place.
TEST(ExprGrammar, ParseExprMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A whole text must be consumed, so "1 2" is refused where Eof was expected, at column 3. A
    // second comparison in a chain is refused the same way, so comparisons do not associate.
    const Case cases[] = {
        {"1 2", "1:3: expected Eof, found 2"},
        {"", "1:1: expected an expression, found Eof"},
        {"1 +", "1:4: expected an expression, found Eof"},
        {"a < b < c", "1:7: expected Eof, found Lt"},
        {"a == b == c", "1:8: expected Eof, found EqEq"},
        {"max i in -1 (i)", "1:10: `max i in` takes a number, a constant's name or `( expr )`, found Minus"},
        {"sum k in 3 i", "1:12: expected LParen, found `i`"},
        {"f(P[i] + 1)", "1:4: expected RParen, found LBracket"},
        {"self", "1:1: `self` is read in a queue's entry, as its member's index"},
        {"1 + self * 2", "1:5: `self` is read in a queue's entry, as its member's index"},
        {"running.count", "1:1: `running.…` is a value of an engine, read in its `tokens cap`, `worker` and `scheduler`"},
        {"2 * batch.tokens", "1:5: `batch.…` is a value of an engine, read in its `tokens cap`, `worker` and `scheduler`"},
        {"Q[0].x + 1", "1:1: `Q[…].x` reads the request's attribute, which is no member's: write `Q.x`"},
        {"Q[P[1]].x", "1:1: `Q[…].x` reads the request's attribute, which is no member's: write `Q.x`"},
        {"Q[0]", "1:2: expected Eof, found LBracket"},
        {"floor(t, ~exp(1))",
         "1:1: the step of `floor(x, step)` may not draw: the rounding `floor(x / step) * step` reads it twice"},
        {"floor(P[1], 2)", "1:1: `floor(x, step)` takes two numbers, not a resource"},
        {"1 + cost(P[~uniform(0, 3)], 2)",
         "1:5: a cost names a resource family; its type annotation cannot draw a member index"},
        {"~exp(1) ^ 2", "1:9: expected Eof, found Caret"},
        {"~3(1)", "1:2: expected identifier, found 3"},
        {"a.(b)", "1:3: expected identifier, found LParen"},
        {"reply.", "1:7: expected identifier, found Eof"},
        {"(1", "1:3: expected RParen, found Eof"},
        {"1 ? 2", "1:6: expected Colon, found Eof"},
        {"f(1,)", "1:5: expected an expression, found RParen"},
        {"1 $", "1:3: unexpected character `$`"},
    };
    for (const Case& c : cases) {
        // Every case must fail, and its rendered message must match, the place included.
        const auto e = parse_expr(c.text);
        ASSERT_FALSE(e.has_value()) << c.text;
        EXPECT_EQ(display(e.error()), c.message) << c.text;
    }
}

Parser parser_of(std::string_view text) {
    auto t = lexer::lex(text);
    EXPECT_TRUE(t.has_value()) << text;
    // If lexing fails, the parser is built over one default token rather than an empty list.
    return Parser(t ? std::move(*t) : std::vector<lexer::Token>{lexer::Token{}});
}

TEST(ExprGrammar, ReadsAreRecordedForTheChecksAfterParsing) {
    Parser p = parser_of("reply.a + q.b.c + f(Q[1].kv, R[2]) + reply.d");
    p.side = Side::Session;
    // Reads are recorded while the expression is parsed, not afterwards.
    ASSERT_TRUE(p.expr());
    // Set only after parsing. The first reply read therefore keeps `after_turn` false, which shows
    // the flag is taken at the moment of the read.
    p.session_turn = true;
    ASSERT_EQ(p.reply_reads.size(), 2u);
    EXPECT_EQ(p.reply_reads[0].at, 0u);
    EXPECT_EQ(p.reply_reads[0].field, "a");
    EXPECT_EQ(p.reply_reads[0].side, Side::Session);
    EXPECT_FALSE(p.reply_reads[0].after_turn);
    EXPECT_EQ(p.reply_reads[1].field, "d");
    ASSERT_EQ(p.qualified_reads.size(), 1u);
    // `at` is a token index. For "reply.a + q.b.c" the tokens are reply, ".", a, "+", q, so
    // `q.b.c` begins at index 4.
    EXPECT_EQ(p.qualified_reads[0].at, 4u);
    EXPECT_EQ(p.qualified_reads[0].name, "q.b.c");
    EXPECT_FALSE(p.qualified_reads[0].scope);
    ASSERT_EQ(p.member_refs.size(), 1u);
    // Only "Q[1].kv" becomes a member reference. "R[2]" has no field after its index, and the
    // recorded position points at the `kv` token.
    EXPECT_EQ(p.member_refs[0].name, "Q.kv");
    EXPECT_EQ(p.tokens[p.member_refs[0].at].tok, lexer::Tok::ident("kv"));

    // Inside a queue's entry other than a gateway's `route`, dotted reads carry the queue.
    for (const bool route : {false, true}) {
        Parser q = parser_of("a.b + self");
        q.queues.push_back({.name = "gw"});
        // Entry 0 of `gw`, with no source queue. The third field says whether it is the gateway's
        // `route`.
        q.entry = EntryContext{0, std::nullopt, route};
        q.side = Side::Server;
        const auto e = q.expr();
        ASSERT_TRUE(e) << display(e.error());
        ASSERT_EQ(q.qualified_reads.size(), 1u);
        // Outside `route`, the dotted read carries the queue "gw" as its scope; inside `route` it
        // carries none. `self` parses as a plain name at column 7, four wide, in both cases.
        EXPECT_EQ(q.qualified_reads[0].scope, route ? std::nullopt : std::optional<std::string>("gw"));
        EXPECT_EQ(*e, B(BinOp::Add, L(at(1), V("a.b")), L(at(7, 4), V("self"))));
    }
}

TEST(ExprGrammar, ReplyReadsRememberTheSideAndAnEarlierTurn) {
    Parser p = parser_of("reply.x");
    p.side = Side::Server;
    // This time the turn flag is set before the read, so the record has `after_turn` true. It also
    // keeps the server side.
    p.session_turn = true;
    ASSERT_TRUE(p.expr());
    ASSERT_EQ(p.reply_reads.size(), 1u);
    EXPECT_EQ(p.reply_reads[0].side, Side::Server);
    EXPECT_TRUE(p.reply_reads[0].after_turn);
}

TEST(ExprGrammar, DefinitionsAndDevicesShapeCalls) {
    struct Case {
        const char* text;
        const char* message;  // empty: parses
    };
    const Case cases[] = {
        {"1 + body(2)", "1:5: `body` is statements (`def body(…) { … }`), not an expression"},
        {"prefill(4)", "1:1: `prefill` is a device's time resource, read in an engine's `worker`"},
        {"body + value", ""},  // without a call, a definition's name is a plain name
    };
    for (const Case& c : cases) {
        Parser p = parser_of(c.text);
        // `body` is registered as a statement definition and `value` as an expression definition.
        // The device `gpu` gets a time resource `prefill` that takes one parameter.
        p.defs.push_back({.name = "body", .statements = true});
        p.defs.push_back({.name = "value"});
        device::DeviceDecl gpu{.name = "gpu"};
        gpu.times.push_back({.name = "prefill", .params = {"n"}});
        p.devices.push_back(std::move(gpu));
        const auto e = p.expr();
        // An empty message means the text must parse.
        if (*c.message == '\0') {
            EXPECT_TRUE(e) << c.text;
        } else {
            ASSERT_FALSE(e) << c.text;
            EXPECT_EQ(display(e.error()), c.message);
        }
    }
    // An expression definition's call is handed to the expansion, and the primary reads what
    // replaced it.
    Parser p = parser_of("value(1)");
    auto body = lexer::lex("a");
    ASSERT_TRUE(body);
    // Drops the lexed body's last token before it becomes the definition's body.
    body->pop_back();
    p.defs.push_back({.name = "value", .params = {"a"}, .body = std::move(*body)});
    const auto e = p.expr();
    ASSERT_TRUE(e) << e.error().message;
    // Calling `value(1)`, whose body is its own parameter `a`, is replaced by the argument, so the
    // result is the number 1.
    EXPECT_EQ(*e, N(1));
}

TEST(ExprGrammar, UnreadGroupsReadTheBodyAndKeepTheArguments) {
    Parser p = parser_of("u (x + 1, x, P[2]) * 2");
    // The lexer never makes an `Unread` token; the expansion puts one where `u` stands here.
    p.tokens[0].tok = lexer::Tok(lexer::TokKind::Unread);
    const auto e = p.expr();
    ASSERT_TRUE(e) << display(e.error());
    // The first argument, `x + 1`, becomes the group's body. The rest are kept as resource
    // arguments: `x` at column 11 and `P[2]` at column 14. The group then takes part in the
    // multiplication like any primary.
    EXPECT_EQ(*e, B(BinOp::Mul,
                    Expr::unread({R(at(11), "x"), R(at(14), "P", N(2))}, B(BinOp::Add, L(at(4), V("x")), N(1))),
                    N(2)));
}

}  // namespace
}  // namespace vorn::frontend::parser
