// Definitions: the `def` item with its checks, records and overrides, and their expansion into
// the token list: arguments, substitution, the `Unread` wrapper, the refusals, frames, deferred
// checks and the token limit; the read collector over tokens, and the server's splice into the
// session.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/diagnostic.hpp"
#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::TokKind;
using testing::dump;

// Lexes the text and moves its tokens into a Parser; a text that does not lex stops the test at
// the assertion, so every parser built here starts from a full token list.
Parser parser_of(std::string_view text) {
    auto tokens = lexer::lex(text);
    VORN_ASSERT(tokens.has_value(), "a test text lexes");
    return Parser(std::move(*tokens));
}

// Reads the `def` items at the start of the parser's tokens; the error as "line:col: message".
std::optional<std::string> read_defs(Parser& p) {
    // def_item is handed this program, which is dropped on return; what a test checks afterwards
    // is the parser's own state, such as its defs, declarations and overrides.
    ast::Program program;
    // Reading stops at the first token that is not the `def` keyword, leaving the cursor there for
    // the call or block read next; the first refused item ends the loop, so items after it are not
    // read.
    while (p.is_kw("def")) {
        if (auto s = p.def_item(program); !s) return display(s.error());
    }
    return std::nullopt;
}

// The tokens from the cursor to the end, as their texts between blanks (`Unread` for the token of
// that kind).
std::string rest(const Parser& p) {
    std::string out;
    // Starts at the cursor and stops at the Eof kind, so the parser's list must end with an Eof
    // token, which is not printed. For `twice(y)` once expanded this gives `( y + y )`.
    for (std::size_t i = p.pos; !p.tokens[i].tok.is(TokKind::Eof); ++i) {
        const lexer::Token& t = p.tokens[i];
        // A token of the Unread kind is printed by its kind rather than its text, so expected
        // strings show where the wrapper stands, as in `Unread ( n ) ;`.
        out += (out.empty() ? "" : " ") + (t.tok.is(TokKind::Unread) ? std::string("Unread") : t.text);
    }
    return out;
}

// Linear search of the parser's definitions, the first equal name winning; a name not found ends
// the run through VORN_FATAL, so a test text must declare what it calls.
std::size_t index_of(const Parser& p, std::string_view name) {
    for (std::size_t i = 0; i < p.defs.size(); ++i) {
        if (p.defs[i].name == name) return i;
    }
    VORN_FATAL("a test calls a definition it declares");
}

// `defs` read, then the call at the cursor expanded: the tokens from there on, or the error.
std::string expand(std::string_view text, Parser* out = nullptr) {
    Parser p = parser_of(text);
    if (auto e = read_defs(p)) return "def: " + *e;
    // The cursor must sit on the call's name: its text picks the definition, and expand rewrites
    // the tokens from there in place.
    const auto s = p.expand(index_of(p, p.current().tok.text));
    // On success the outcome is the rewritten tail from the cursor, so an expected string holds
    // the expansion followed by whatever text came after the call.
    const std::string result = s ? rest(p) : display(s.error());
    // Moving the parser out lets a test inspect the tokens, frames and deferred checks the
    // expansion left behind.
    if (out) *out = std::move(p);
    return result;
}

// `defs` read, then one block of statements: its dump, or the error.
std::string block(std::string_view text) {
    Parser p = parser_of(text);
    if (auto e = read_defs(p)) return "def: " + *e;
    // Calls met inside the block are expanded as the parser reaches them, so the outcome is either
    // an error with its notes or the dump of the parsed statements rather than their tokens.
    auto body = p.block();
    return body ? dump(*body) : display(body.error());
}

struct Case {
    std::string text;
    std::string outcome;
};

// The body reads `x` twice, which the draw check counts: an argument that draws would draw two
// times.
constexpr std::string_view kTwice = "def twice(x) { x + x }\n";


TEST(DefinitionLookup, FindsEachNameAsTheListGrowsShrinksAndRegrows) {
    Parser p = parser_of("def a(x) { x } def b(x) { x }");
    ASSERT_EQ(read_defs(p), std::nullopt);
    // Indexes follow declaration order: `a` was read first and sits at 0, `b` at 1, and an
    // undeclared name has no index.
    EXPECT_EQ(p.def_named("a"), 0u);
    EXPECT_EQ(p.def_named("b"), 1u);
    EXPECT_EQ(p.def_named("c"), std::nullopt);
    // A worker lends the device's times for its expression and takes them back.
    Def lent = p.defs[0];
    lent.name = "t";
    // The copy under a new name lands at index 2 and is found there; once popped, the lookup must
    // no longer answer for it.
    p.defs.push_back(lent);
    EXPECT_EQ(p.def_named("t"), 2u);
    p.defs.pop_back();
    EXPECT_EQ(p.def_named("t"), std::nullopt);
    // A list cut and grown back to its old length holds what was put in last.
    Def other = p.defs[0];
    other.name = "d";
    // Popping `b` and pushing `d` puts `d` in the slot `b` held, so the lookup must answer from
    // the list as it now stands: `d` at 1 and no `b` at all.
    p.defs.pop_back();
    p.defs.push_back(other);
    EXPECT_EQ(p.def_named("d"), 1u);
    EXPECT_EQ(p.def_named("b"), std::nullopt);
    EXPECT_EQ(p.def_named("a"), 0u);
}

TEST(Expansion, ArgumentsGoInBareOrWrapped) {
    const std::string twice(kTwice);
    // A bare name or a name with one index goes in as it is; any other argument, even a lone
    // number or a name with two indexes, goes in between parentheses, and an expression body gets
    // one more pair around it. Arguments the body never reads follow the result inside `Unread ( …
    // )` for an expression call, or stand first as an `Unread ( … ) ;` statement for a statement
    // call.
    const Case cases[] = {
        {twice + "twice(y)", "( y + y )"},
        {twice + "twice(3)", "( ( 3 ) + ( 3 ) )"},
        {twice + "twice(q[i])", "( q [ i ] + q [ i ] )"},
        {twice + "twice(q[i] + 1)", "( ( q [ i ] + 1 ) + ( q [ i ] + 1 ) )"},
        {twice + "twice(q[i][j])", "( ( q [ i ] [ j ] ) + ( q [ i ] [ j ] ) )"},
        {twice + "twice(q[a[i]])", "( q [ a [ i ] ] + q [ a [ i ] ] )"},
        {twice + "twice((a, b))", "( ( ( a , b ) ) + ( ( a , b ) ) )"},
        {twice + "twice(f(a, [b, c]))", "( ( f ( a , [ b , c ] ) ) + ( f ( a , [ b , c ] ) ) )"},
        // A `)` at depth 0 ends the call, and what follows is the text after it.
        {twice + "twice(y)) + 1", "( y + y ) ) + 1"},
        {"def one() { 1 }\none() * 2", "( 1 ) * 2"},
        {"def pick(a, b) { a }\npick(1, n)", "Unread ( ( ( 1 ) ) , n )"},
        {"def third(a, b, c) { c }\nthird(x, y + 1, z)", "Unread ( ( z ) , x , y + 1 )"},
        {"def put(a, b) { set x = a; }\nput(1, n); end;", "Unread ( n ) ; set x = ( 1 ) ; end ;"},
        {"def bump(n) { set c = c + n; }\nbump(1); end;", "set c = c + ( 1 ) ; end ;"},
        {"def ignore(a) { end; }\nignore(q[1]);", "Unread ( q [ 1 ] ) ; end ;"},
        // An expression definition may read the state of the run through its argument.
        {twice + "twice(queued(P))", "( ( queued ( P ) ) + ( queued ( P ) ) )"},
        {twice + "twice(a,)", "2:1: `twice` takes 1 argument(s), got 2"},
    };
    // The text is appended to a failed expectation so the failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(expand(c.text), c.outcome) << c.text;

    // `first` is a word of the language, so no `def` declares it; a record of that name expands
    // all the same.
    Parser p = parser_of("first(1, n)");
    auto body = lexer::lex("a");
    ASSERT_TRUE(body);
    // Dropping the final Eof leaves a body of the single token `a`.
    body->pop_back();
    // The record is pushed straight into defs, past def_item and its refusal of reserved words,
    // and sits at index 0 for the expand call below.
    p.defs.push_back(Def{.name = "first", .params = {"a", "b"}, .body = std::move(*body)});
    ASSERT_TRUE(p.expand(0));
    // Same shape as `pick(1, n)` above: the result `( ( 1 ) )` with the unread `n` after it inside
    // the wrapper.
    EXPECT_EQ(rest(p), "Unread ( ( ( 1 ) ) , n )");
}

TEST(Expansion, ArgumentsAreCountedAndChecked) {
    const std::string twice(kTwice);
    const std::string bump = "def bump(n) { set c = c + n; }\n";
    // Count and emptiness refusals, the unclosed call and the draw, assignment and live refusals
    // stand at the call's name (2:1, or 3:1 after two definitions); a stray closer stands at
    // itself, `]` at 2:9, and a statement call with no `;` at the token found instead, `set` at
    // 2:9 or the Eof at 2:8 just past the `)`.
    const Case cases[] = {
        {twice + "twice()", "2:1: `twice` takes 1 argument(s), got 0"},
        {twice + "twice(a, b)", "2:1: `twice` takes 1 argument(s), got 2"},
        {"def one() { 1 }\none(a)", "2:1: `one` takes 0 argument(s), got 1"},
        {"def pair(a, b) { a + b }\npair(a,)", "2:1: `pair`: the argument for `b` is empty"},
        {"def pair(a, b) { a + b }\npair(, b)", "2:1: `pair`: the argument for `a` is empty"},
        {twice + "twice(a ] )", "2:9: unmatched RBracket"},
        {twice + "twice(a } )", "2:9: unmatched RBrace"},
        {twice + "twice(a + 1", "2:1: the use of a definition is not closed"},
        {twice + "twice(~exp(1))",
         "2:1: the argument for `x` draws, and `twice` reads `x` 2 times: it would draw 2 times\nhelp: `set` the "
         "draw first and pass the name"},
        {"def noisy(a) { a + ~exp(1) }\n" + twice + "twice(noisy(1) + 1)",
         "3:1: the argument for `x` draws, and `twice` reads `x` 2 times: it would draw 2 times\nhelp: `set` the "
         "draw first and pass the name"},
        {bump + "bump(c);",
         "2:1: the argument for `n` reads `c`, which `bump` assigns: it would read the body's `c`, not this "
         "one\nhelp: `set` the value under another name first and pass that; a key over a `choose` of the body "
         "is written where the `choose` is"},
        {bump + "bump(queued(P));",
         "2:1: the argument for `n` of `bump` reads `queued(…)`, which changes while statements run: the body "
         "would read it where it reads the parameter, not here\nhelp: `set` the value first (`set t = "
         "queued(…);`) and pass the name"},
        {bump + "bump(1) set", "2:9: expected `;` after `bump(…)`, found `set`"},
        {bump + "bump(1)", "2:8: expected `;` after `bump(…)`, found Eof"},
    };
    // In the second draw case the argument holds no `~` of its own: `noisy(1)` draws because
    // noisy's body does.
    for (const Case& c : cases) EXPECT_EQ(expand(c.text), c.outcome) << c.text;

    // Drawing once is no repeat: a parameter read once may take a draw.
    EXPECT_EQ(expand("def once(x) { x * 2 }\nonce(~exp(1))"), "( ( ~ exp ( 1 ) ) * 2 )");
}

TEST(Expansion, AnArgumentMayNotReadWhatTheBodysQueueCallWrites) {
    // The call writes the queue's marks and what every entry of the queue sets, not only its own.
    const auto call = [](std::string_view argument) {
        // Each call builds a fresh parser, so the queue below is declared anew for every argument
        // tried.
        Parser p = parser_of("def feed(v) { q.go(v); }\nfeed(" + std::string(argument) + ");");
        queue::QueueDecl q;
        q.name = "q";
        q.marks = {"seen"};
        // `go` is the entry feed calls; `stop` is never called, yet its local `done` is among what
        // the call writes, and so is the mark `seen`.
        q.entries.push_back(queue::Entry{.verb = "go"});
        q.entries.push_back(queue::Entry{.verb = "stop", .locals = {"done"}});
        p.queues.push_back(std::move(q));
        // The queue is in place before the definitions are read, so both feed's record and the
        // expansion of its call see it.
        if (auto e = read_defs(p)) return *e;
        const auto s = p.expand(0);
        return s ? rest(p) : display(s.error());
    };
    for (const std::string name : {"q.done", "q.seen"}) {
        EXPECT_EQ(call(name + " + 1"),
                  "2:1: the argument for `v` reads `" + name + "`, which `feed`'s call of `q.go` writes: it would "
                  "read the body's `" + name + "`, not this one\nhelp: `set` the value under another name first "
                  "and pass that; a key over a `choose` of the body is written where the `choose` is");
    }
    // `q.other` is neither a mark nor a local, so the call expands; the dotted argument goes in
    // between parentheses, and the statement body gets no outer pair.
    EXPECT_EQ(call("q.other"), "q . go ( ( q . other ) ) ;");
    // A queue not declared, or without the entry called, writes nothing.
    EXPECT_EQ(expand("def feed(v) { r.go(v); }\nfeed(r.done);"), "r . go ( ( r . done ) ) ;");
}

TEST(Expansion, StatementsCallsLeaveDeferredChecks) {
    // An empty parser that only receives the one expand moves into it.
    Parser p = parser_of("");
    ASSERT_EQ(expand("def bump(n, m) { set c = c + n * m; turn; }\n  bump(b.x + a, q[a]);", &p),
                     "set c = c + ( b . x + a ) * q [ a ] ; turn ;");
    ASSERT_EQ(p.deferred.size(), 1u);
    const Deferred& d = p.deferred[0];
    EXPECT_EQ(d.name, "bump");
    // The reads are the arguments', sorted and without repeats: `b.x` gives `b`, `b.x` and the
    // field `x` on its own, `q[a]` gives `q` and `a`, and `c`, read only by the body, is not among
    // them.
    EXPECT_EQ(d.reads, (std::vector<std::string>{"a", "b", "b.x", "q", "x"}));
    EXPECT_EQ(d.line, 2u);
    EXPECT_EQ(d.col, 3u);
    // The body holds a `turn`, so the check records that the call turns.
    EXPECT_TRUE(d.turns);
    // An expression call leaves none.
    Parser e = parser_of("");
    ASSERT_EQ(expand(std::string(kTwice) + "twice(y)", &e), "( y + y )");
    EXPECT_TRUE(e.deferred.empty());
}

TEST(Expansion, MadeTokensAndFramesArePlaced) {
    Parser p = parser_of("");
    ASSERT_EQ(expand("def pick(a, b) { a }\n  pick(1,\n n  )", &p), "Unread ( ( ( 1 ) ) , n )");
    // The call's name at 2:3, its `1` at 2:8, `n` at 3:2, its `)` at 3:5.
    const std::pair<std::size_t, std::size_t> want[] = {{2, 3}, {2, 3}, {2, 3}, {2, 8}, {2, 8},
                                                        {2, 8}, {3, 5}, {2, 3}, {3, 2}, {3, 5}};
    // Ten tokens follow the cursor, then only the Eof: `Unread`, `(`, the result `( ( 1 ) )`, `,`,
    // `n` and the closing `)`.
    ASSERT_EQ(p.tokens.size(), p.pos + std::size(want) + 1);
    // Made tokens take the call name's place, except that the parentheses around `1` take the
    // argument's place and the `)` closing the result takes the call's `)`; `1` and `n` keep their
    // own places and are the only tokens that may carry trivia.
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const lexer::Token& t = p.tokens[p.pos + i];
        EXPECT_EQ(std::pair(t.line, t.col), want[i]) << i;
        EXPECT_TRUE(t.trivia.empty() || t.text == "1" || t.text == "n") << i;
    }
    ASSERT_EQ(p.frames.size(), 1u);
    const Expanded& f = p.frames[0];
    EXPECT_EQ(f.name, "pick");
    // The frame spans the ten tokens as the half-open range from the cursor, and keeps the place
    // of the call's name.
    EXPECT_EQ(f.start, p.pos);
    EXPECT_EQ(f.end, p.pos + std::size(want));
    EXPECT_EQ(f.line, 2u);
    EXPECT_EQ(f.col, 3u);
}

TEST(Expansion, EnclosingFramesFollowNestedExpansions) {
    // `inner(z)`, four tokens, becomes seven: the frame of `outer` grows by three.
    Parser p = parser_of("");
    ASSERT_EQ(expand("def inner(x) { x + x + x }\ndef outer(y) { 1 + inner(y) }\nouter(z) + 2", &p),
              "( 1 + inner ( z ) ) + 2");
    // Before the inner expansion the tokens from here are `( 1 + inner ( z ) ) + 2`; three ahead
    // is `inner`, the call left inside outer's body.
    const std::size_t start = p.pos;
    p.pos += 3;
    // Expanding inner turns its four tokens `inner ( z )` into the seven of `( z + z + z )`, so
    // outer's frame, start to start + 8 before, now ends at start + 11, and inner's covers start +
    // 3 to start + 10.
    ASSERT_TRUE(p.expand(0));
    EXPECT_EQ(rest(p), "( z + z + z ) ) + 2");
    ASSERT_EQ(p.frames.size(), 2u);
    EXPECT_EQ(p.frames[0].start, start);
    EXPECT_EQ(p.frames[0].end, start + 11);
    EXPECT_EQ(p.frames[1].start, start + 3);
    EXPECT_EQ(p.frames[1].end, start + 10);

    // The error builder notes the frames around a token, the innermost first.
    const auto inner_error = p.err_at(start + 4, "m");
    // start + 4 is the first `z`, inside both frames; inner's note gives 2:20, where `inner`
    // stands in outer's body, and outer's gives the call at 3:1.
    EXPECT_EQ(inner_error.error().message, "m\nnote: in `inner`, used at 2:20\nnote: in `outer`, used at 3:1");
    // start + 10 is the `)` closing outer's result, past inner's frame; start + 11 is the `+`
    // after it, which the half-open range of outer's frame leaves out, so no note is added.
    EXPECT_EQ(p.err_at(start + 10, "m").error().message, "m\nnote: in `outer`, used at 3:1");
    EXPECT_EQ(p.err_at(start + 11, "m").error().message, "m");
}

TEST(Expansion, ErrorsInsideNestedBodiesCarryOneNotePerExpansion) {
    const Case cases[] = {
        // The `*` keeps its place in `inner`'s body.
        {"def inner(x) { x + * }\ndef outer(y) { inner(y) }\n{ set v = outer(1); }",
         "1:20: expected an expression, found Star\nnote: in `inner`, used at 2:16\nnote: in `outer`, used at 3:11"},
        // A refusal of a call is placed at the call's name: the notes are those around the call.
        {"def inner(x) { x + x }\ndef outer(y) { inner(~exp(y)) }\n{ set v = outer(1); }",
         "2:16: the argument for `x` draws, and `inner` reads `x` 2 times: it would draw 2 times\nhelp: `set` the "
         "draw first and pass the name\nnote: in `outer`, used at 3:11"},
        // The `)` that closes `outer`'s expansion, after `inner`'s grew.
        {"def inner(x) { x + x + x }\ndef outer(y) { inner(y) + }\n{ set v = outer(1); }",
         "3:18: expected an expression, found RParen\nnote: in `outer`, used at 3:11"},
        // Sibling calls expanded before the nest that fails are no frames of it.
        {"def inner(x) { x + x }\ndef mid(y) { inner(y) * inner(inner(y)) }\n"
         "def outer(y) { mid(y) + inner(y) + mid(inner(y + *)) }\n{ set v = outer(1) + outer(2); }",
         "3:50: expected an expression, found Star\nnote: in `inner`, used at 3:40\nnote: in `inner`, used at 2:14\n"
         "note: in `mid`, used at 3:36\nnote: in `outer`, used at 4:11"},
        {"def put(a) { set x = a; }\ndef twice_put(b) { if (b) { put(b) } }\n{ twice_put(2); }",
         "2:36: expected `;` after `put(…)`, found RBrace\nnote: in `twice_put`, used at 3:3"},
        {"def put(a) { set x = a; }\n{ put(1); put(2); }", "Set x = 1; Set x = 2"},
        {"def put(a, b) { set x = a; }\n{ put(1, q[2]); }", "Unread(q[2]); Set x = 1"},
        {std::string(kTwice) + "{ set v = twice(3) * twice(w); }", "Set v = ((3 + 3) * (w + w))"},
    };
    // Failures carry one note per enclosing expansion, innermost first, and calls already expanded
    // beside the failing nest add none.
    for (const Case& c : cases) EXPECT_EQ(block(c.text), c.outcome) << c.text;
}

TEST(Expansion, AProgramHoldsAtMost100000Tokens) {
    // `def f() { 1 … 1 } f()` and `filler` tokens after the call: the call's three tokens become
    // the body's between two parentheses, so the list ends with 9 + 2 * body + filler tokens.
    const auto expanded = [](std::size_t body, std::size_t filler) {
        std::string text = "def f() {";
        for (std::size_t i = 0; i < body; ++i) text += " 1";
        text += " } f()";
        for (std::size_t i = 0; i < filler; ++i) text += " 2";
        Parser p = parser_of(text);
        EXPECT_EQ(read_defs(p), std::nullopt);
        // The text lexes to `def f ( ) {`, the body, `} f ( )`, the filler and Eof, 10 + body +
        // filler tokens; the three of `f ( )` become body + 2, leaving 9 + 2 * body + filler.
        const auto s = p.expand(0);
        return s ? std::to_string(p.tokens.size()) : display(s.error());
    };
    // With a body of 49995, one filler token gives 9 + 99990 + 1 = 100000 tokens, accepted, and a
    // second makes 100001, refused. The error stands at the call's name: `def f() {` fills columns
    // 1 to 9, the ` 1` pairs run to 99999, and ` } f()` puts `f` at column 100003.
    EXPECT_EQ(expanded(49995, 1), "100000");
    EXPECT_EQ(expanded(49995, 2), "1:100003: the definitions expand to more than a program can hold");
}

TEST(Expansion, SeveralThousandCallsInOneProgram) {
    std::string text = std::string(kTwice) + "fn main() { let a = 1;";
    // Each `let` holds its own call of `twice`, so the parse expands 6000 calls.
    for (int i = 0; i < 6000; ++i) text += " let v" + std::to_string(i) + " = twice(a);";
    text += " }";
    // parse_with reads the whole program, here with no overrides.
    const auto program = parse_with(text, {}, {});
    ASSERT_TRUE(program) << program.error().message;
    // `a` and the 6000 results give 6001 lets.
    EXPECT_EQ(program->lets.size(), 6001u);
}

TEST(Definitions, ItemsAreRecordedWithTheirKindAndReads) {
    Parser p = parser_of(
        "def noisy(a) { a * ~exp(1) }\n"
        "def grab(p) { hold kv (p) { q[1].go(p); set got = p + queued(P); } }\n"
        "def stepper(u,) { grab(u); choose k in 3 by (noisy(u)); turn; }\n"
        "def mean(x, y) { (x + y) / 2 + Q.z + sum i in n (w[i]) }\n"
        "def nothing() { }\n");
    ASSERT_EQ(read_defs(p), std::nullopt);
    ASSERT_EQ(p.defs.size(), 5u);
    const Def& noisy = p.defs[0];
    // noisy's body is one expression; `~exp(1)` marks it as drawing, and with `a` a parameter and
    // `exp(…)` a call, the body reads no name.
    EXPECT_FALSE(noisy.statements);
    EXPECT_TRUE(noisy.draws);
    EXPECT_EQ(noisy.params, std::vector<std::string>{"a"});
    EXPECT_EQ(noisy.reads, std::vector<std::string>{});

    const Def& grab = p.defs[1];
    EXPECT_TRUE(grab.statements);
    EXPECT_FALSE(grab.draws);
    EXPECT_FALSE(grab.turns);
    // `got` is the one name the body sets by `set`; `cached` and `computed` appear in no token of
    // the body yet are listed too, and the list is sorted.
    EXPECT_EQ(grab.assigns, (std::vector<std::string>{"cached", "computed", "got"}));
    EXPECT_EQ(grab.calls, (std::vector<std::pair<std::string, std::string>>{{"q", "go"}}));
    // `kv (` reads as a call, which reads nothing.
    EXPECT_EQ(grab.reads, (std::vector<std::string>{"P", "got", "q"}));
    // `queued(P)` is a live read: `P` goes to the reads and `queued` to the live list, while the
    // parameter `p` appears in neither.
    EXPECT_EQ(grab.live, std::vector<std::string>{"queued"});
    // 27 tokens from `hold` to the inner `}`: the body between the definition's braces, without
    // them or an Eof.
    EXPECT_EQ(grab.body.size(), 27u);

    // What the definitions it calls assign, call, draw and read pass through.
    const Def& step = p.defs[2];
    // The trailing comma in `(u,)` adds no parameter.
    EXPECT_EQ(step.params, std::vector<std::string>{"u"});
    EXPECT_TRUE(step.statements);
    EXPECT_TRUE(step.draws);
    EXPECT_TRUE(step.turns);
    // `k`, bound by `choose`, joins grab's assigns; the draw comes from noisy and the turn from
    // the body's own `turn`.
    EXPECT_EQ(step.assigns, (std::vector<std::string>{"cached", "computed", "got", "k"}));
    EXPECT_EQ(step.calls, grab.calls);
    EXPECT_EQ(step.reads, (std::vector<std::string>{"P", "got", "k", "q"}));
    EXPECT_EQ(step.live, std::vector<std::string>{"queued"});

    const Def& mean = p.defs[3];
    EXPECT_FALSE(mean.statements);
    // `x` and `y` are parameters and `i` is bound by `sum`, so they stay out; `Q.z` gives `Q`,
    // `Q.z` and `z`, and `2` is no name.
    EXPECT_EQ(mean.reads, (std::vector<std::string>{"Q", "Q.z", "n", "w", "z"}));
    EXPECT_TRUE(p.defs[4].statements);
    // An empty body counts as statements and records no tokens.
    EXPECT_TRUE(p.defs[4].body.empty());

    // Each definition is also listed among the parser's declarations, in order, with the
    // Definition kind.
    ASSERT_EQ(p.declarations.size(), 5u);
    EXPECT_EQ(p.declarations[3].name, "mean");
    EXPECT_EQ(p.declarations[3].kind, DeclarationKind::Definition);
}

TEST(Definitions, RefusalsAtTheirPlaces) {
    const std::string reserved =
        diagnostic::message(diagnostic::Code::ReservedWord, "`{}` is a word of the language", {"sum"});
    // The reserved-word and repeated-parameter refusals stand at the token after the name, `(` at
    // 1:8 after `sum` and `)` at 1:11 after the second `x`; the body-shape, bracket and binding
    // refusals stand at the definition's name, 1:5.
    const Case cases[] = {
        {"def sum() { 1 }", "1:8: " + reserved},
        {"def first(a, b) { a }", "1:10: error[E-reserved-word]: `first` is a word of the language"},
        {"def erlang() { 1 }", "1:11: error[E-reserved-word]: `erlang` is a word of the language"},
        {"def queued() { 1 }", "1:11: error[E-reserved-word]: `queued` is a word of the language"},
        {"def keep() { 1 }", "1:5: `keep` is a retired word and names nothing: `keep` is now `cache`"},
        {"def f() { 1 } def f() { 2 }", "1:20: `f` is defined twice"},
        {"let f = 1; def f() { 2 }",
         "1:16: `f` is a `let` constant at 1:5; a definition named `f` would make the one word mean two "
         "things\nhelp: rename one of the two declarations"},
        {"def a() { b() + 1 }\ndef b() { 2 }", "2:5: `a` uses `b`, which is defined after it: a definition uses "
                                               "the ones before it"},
        {"def f(x, x) { x }", "1:11: `x` is a parameter twice"},
        {"def f(x, in) { x }", "1:12: error[E-reserved-word]: `in` is a word of the language: name the parameter "
                               "otherwise"},
        {"def f(x y) { x }", "1:9: expected RParen, found `y`"},
        {"def f(x) = x;", "1:10: expression definitions use `def name(…) { expression }` without a semicolon"},
        {"def f(x) x", "1:10: expected LBrace, found `x`"},
        {"def f(x) { set y = x; x }", "1:5: a definition contains either one expression without a semicolon or "
                                      "statements; a statement body cannot end with a result expression"},
        {"def f(x) { if (x) { end; } x + 1 }", "1:5: a definition contains either one expression without a "
                                               "semicolon or statements; a statement body cannot end with a result "
                                               "expression"},
        {"def f(x) { x + 1 ) }", "1:5: unmatched RParen"},
        {"def f(x) { x[1]] }", "1:5: unmatched RBracket"},
        {"\n  def f(x) { (x + 1", "2:7: `def f` is not closed"},
        {"def f(x) { f(x) + 1 }", "1:22: `f` uses itself"},
        {"def f(x) { set x = 1; }", "1:5: `x` is a parameter, and the body names with it what it assigns or binds"},
        {"def f(m) { choose m in 3 by (1); }", "1:5: `m` is a parameter, and the body names with it what it assigns "
                                               "or binds"},
        {"def f(i) { sum i in 3 (i) }", "1:5: `i` is a parameter, and the body names with it what it assigns or "
                                        "binds"},
        {"def f(i) { i == 1 }", ""},
        // Collection counts every bracket kind alike: the grammar refuses the mismatch where it is used.
        {"def f(x) { (x + 1] }", ""},
        {"def f(a, b,) { a + b }", ""},
    };
    // A text that starts with `let` has its constant read first, so the `def f` after it meets an
    // `f` already declared.
    for (const Case& c : cases) {
        Parser p = parser_of(c.text);
        ast::Program program;
        if (p.is_kw("let")) {
            ASSERT_TRUE(p.let(program, false)) << c.text;
        }
        // An accepted text gives no error, which value_or turns into the empty outcome.
        EXPECT_EQ(read_defs(p).value_or(""), c.outcome) << c.text;
    }
}

TEST(Definitions, NamesTheLanguageOrADeviceHoldsAreRefused) {
    // takes_supplied yields the message for `now` used as a parameter; read_defs must report the
    // same text, placed at the parameter, column 7.
    const auto supplied = link::takes_supplied("now", "a parameter");
    ASSERT_TRUE(supplied);
    Parser p = parser_of("def f(now) { 1 }");
    EXPECT_EQ(read_defs(p), "1:7: " + *supplied);

    Parser q = parser_of("def tpre(n) { n }");
    // The device and its time resource `tpre` are in place before reading, so `def tpre` is
    // refused at its name.
    device::DeviceDecl gpu{.name = "gpu"};
    gpu.times.push_back({.name = "tpre", .params = {"n"}});
    q.devices.push_back(std::move(gpu));
    EXPECT_EQ(read_defs(q), "1:5: `tpre` is a device's time resource: name the definition otherwise");
}

TEST(Definitions, OverridesReplaceExpressionBodies) {
    // Each parser gets an override for `f` with the given body and one for `g` with body `5`, both
    // marked unused; reading the definitions marks those it applies.
    const auto with = [](std::string_view text, std::string body) {
        Parser p = parser_of(text);
        p.overrides.push_back({"f", std::move(body), false});
        p.overrides.push_back({"g", "5", false});
        return p;
    };
    {
        Parser p = with("def g(x) { x }\n  def f(x) { x + 1 }", "x * 2 + h");
        ASSERT_EQ(read_defs(p), std::nullopt);
        // The override's tokens replace `x + 1`; each takes the place of the definition's name,
        // 2:7, and the reads come from the new body: `h`, with `x` a parameter.
        const Def& f = p.defs[1];
        std::string body;
        for (const lexer::Token& t : f.body) {
            body += t.text;
            EXPECT_EQ(std::pair(t.line, t.col), (std::pair<std::size_t, std::size_t>(2, 7)));
        }
        EXPECT_EQ(body, "x*2+h");
        EXPECT_EQ(f.reads, std::vector<std::string>{"h"});
        // g's override `5` is applied too, though only f is inspected.
        EXPECT_TRUE(p.overrides[0].used);
        EXPECT_TRUE(p.overrides[1].used);
    }
    const Case cases[] = {
        {"def f(x) { set y = x; }",
         "1:24: the `def` override `f`: `def f` is statements; an override replaces the body of an expression "
         "definition"},
        {"def f(x) { x }\n", "2:1: `def f` has no expression"},
        {"def f(x) { 1 }", "1:5: the `def` override `f`: unterminated string"},
        {"def f(x) { 1 }", "1:15: `f` uses itself"},
        {"def f(x) { 1 }", "1:5: `x` is a parameter, and the body names with it what it assigns or binds"},
    };
    // Each body pairs with the case at the same index: `1` over a statement body, an empty body,
    // an unclosed string, a body calling `f` itself, and a `max` that binds the parameter `x`.
    const std::string bodies[] = {"1", "", "\"open", "f(1)", "max x in 2 (x)"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Parser p = with(cases[i].text, bodies[i]);
        EXPECT_EQ(read_defs(p), cases[i].outcome) << bodies[i];
    }
}

TEST(Definitions, AnOverrideNoDefinitionTakesListsTheExpressionDefinitions) {
    const std::vector<std::pair<std::string, std::string>> overrides = {{"g", "x * 3"}, {"zz", "1"}};
    // `zz` names no definition while `g` does; the help lists only the expression definitions,
    // sorted, so `s`, whose body is statements, is left out, and the error carries line and column
    // 0.
    const auto program = parse_with("def g(x) { x + 1 } def a() { 2 } def s() { end; } fn main() { }", overrides, {});
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error(),
              (ParseError{"unknown `def` override `zz`\nhelp: an override replaces the body of a declared `def "
                          "NAME(...) { expr }`; the program declares: a, g",
                          0, 0}));
}

TEST(Reads, TokensReadNamesAndStateOutsideAggregateIndexes) {
    struct ReadCase {
        std::string text;
        bool keep_words;
        std::vector<std::string> reads;
        std::vector<std::string> live;
    };
    // Reads are sorted without repeats, while the live list keeps the order and repeats of the
    // live calls, `queued` twice. A call's name is not read, so `max(a, b)` gives `a` and `b`;
    // called, `half` passes on its recorded reads and live calls with its argument's, while `half`
    // alone is a plain name.
    const ReadCase cases[] = {
        {"Q.x + y", true, {"Q", "Q.x", "x", "y"}, {}},
        // The count is read, though the body's `(` follows it.
        {"sum i in n (q[i] + i) + i", true, {"i", "n", "q"}, {}},
        {"max j in (n + 1) (j * k)", true, {"k", "n"}, {}},
        {"min j in (n (j)", true, {"j"}, {}},
        {"queued(P) + busy(S) + max(a, b) + queued(R) + det(1)", true, {"P", "R", "S", "a", "b"},
         {"queued", "busy", "queued"}},
        {"set x = request.input; turn;", false, {"input", "request.input", "x"}, {}},
        {"set x = request.input; turn;", true, {"input", "request", "request.input", "set", "turn", "x"}, {}},
        {"half(z) + w", true, {"P", "c", "w", "z"}, {"free"}},
        {"half", true, {"half"}, {}},
    };
    Parser p = parser_of("def half(v) { v / 2 + c + free(P) }");
    ASSERT_EQ(read_defs(p), std::nullopt);
    for (const ReadCase& c : cases) {
        auto tokens = lexer::lex(c.text);
        ASSERT_TRUE(tokens);
        // Dropping the final Eof leaves only the text's tokens for reads_of.
        tokens->pop_back();
        // With keep_words false, `set`, `turn` and `request` are dropped while `request.input` and
        // the field `input` stay; with true all are kept.
        const TokenReads r = p.reads_of(*tokens, c.keep_words);
        EXPECT_EQ(r.reads, c.reads) << c.text;
        EXPECT_EQ(r.live, c.live) << c.text;
    }
}

TEST(Reads, LiveMessageNamesItsSubject) {
    // An empty parameter name gives the wording for any argument of `f`, a name the wording for
    // that parameter; the subject is repeated in the help's `set t = …;`.
    EXPECT_EQ(live_message("f", "", "now"),
              "an argument of `f` reads `now`, which changes while statements run: the body would read it where it "
              "reads the parameter, not here\nhelp: `set` the value first (`set t = now;`) and pass the name");
    EXPECT_EQ(live_message("f", "x", "busy(…)"),
              "the argument for `x` of `f` reads `busy(…)`, which changes while statements run: the body would read "
              "it where it reads the parameter, not here\nhelp: `set` the value first (`set t = busy(…);`) and pass "
              "the name");
}

TEST(ServerSplice, EveryRequestTakesTheServersStatements) {
    using ast::Stmt;
    const Stmt turn{Stmt::Turn{}};
    const Stmt request{Stmt::Request{}};
    const Stmt open{Stmt::Server{true}};
    const Stmt close{Stmt::Server{false}};
    const Stmt end{Stmt::End{}};
    // The two statements the server adds where the session requests.
    const std::vector<Stmt> server = {Stmt{Stmt::Set{"x", ast::Expr::num(1)}}, Stmt{Stmt::Join{}}};

    std::vector<Stmt> session = {turn, request, Stmt{Stmt::Fork{{turn, request}}},
                                 Stmt{Stmt::Branch{ast::Expr::num(1), {end}, {Stmt{Stmt::Loop{{request}}}}}}};
    // Each Request, at the top, inside the Fork and inside the Loop in the Branch's second list,
    // is replaced by the server statements between an opening and a closing Server marker; three
    // are replaced, and splice returns that count.
    EXPECT_EQ(splice(session, server), 3u);
    const std::vector<Stmt> spliced = {open, server[0], server[1], close};
    std::vector<Stmt> in_fork = {turn};
    in_fork.insert(in_fork.end(), spliced.begin(), spliced.end());
    std::vector<Stmt> want = {turn};
    want.insert(want.end(), spliced.begin(), spliced.end());
    want.push_back(Stmt{Stmt::Fork{in_fork}});
    want.push_back(Stmt{Stmt::Branch{ast::Expr::num(1), {end}, {Stmt{Stmt::Loop{spliced}}}}});
    EXPECT_EQ(session, want);

    std::vector<Stmt> quiet = {turn, end};
    // With no Request the session is left as it was and the count is 0.
    EXPECT_EQ(splice(quiet, server), 0u);
    EXPECT_EQ(quiet, (std::vector<Stmt>{turn, end}));
}

}  // namespace
}  // namespace vorn::frontend::parser
