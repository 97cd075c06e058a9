// The statement grammar: what each form reads into, where each body context refuses a form, the
// retired words and the other refusals with their places, `Cost` records and their table, and
// the nesting bound on blocks and `else if` chains.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using namespace testing;

// The dumps show each form's reading: an `else if` becomes a Branch nested in the outer `else`,
// `turn;` reads as Turn followed by Request, a `Size` or `Cost` definition splits into a Declare
// and a Set, and a Cost record expands into one `c.field` pair per resource, valued `cost(field,
// amount)`.
TEST(Statements, FormsReadIntoTheirStatements) {
    // `check` reads each text on a small-stack thread under its setting and prints the text beside
    // any mismatch.
    check({
        {"{ if (a) {} else if (b) {} else { set x = 1; } turn; }", kSession,
         "Branch a {} else {Branch b {} else {Set x = 1}}; Turn; Request"},
        {"{ if (a) { end; } }", kOther, "Branch a {End} else {}"},
        {"{ turn; turn; }", kOther, "Turn; Request; Turn; Request"},
        {"{ Size n = 3; Cost w = n * 2; }", kSession, "Declare n Size; Set n = 3; Declare w Cost; Set w = (n * 2)"},
        {"{ Cost w = 2; end; }", kServer, "Declare w Cost; Set w = 2; End"},
        {"{ Cost c = { kv: 2, gpu: 3, }; }", kOther,
         "Declare c.kv Cost; Set c.kv = cost(kv, 2); Declare c.gpu Cost; Set c.gpu = cost(gpu, 3)"},
        {"{ loop { join; } fork { set y = 1; } while (x < 2) { set x = x + 1; } }", kOther,
         "Loop {Join}; Fork {Set y = 1}; While (x < 2) {Set x = (x + 1)}"},
        {"{ choose k in 4 by (a, b + 1); observe o = k; }", kOther, "Choose k in 4 by (a, (b + 1)); Observe o = k"},
        {"{ grow kv (2); shrink kv (1); load kv[i] (3); drop kv; release kv[1]; }", kOther,
         "Grow kv (2); Shrink kv (1); Load kv[i] (3); Drop kv; Release kv[1]"},
        {"{ q[2].get(1, x) from r[0] to kv (3); q.put(); }", kServer,
         "Call q[2].get(1, x) from r[0] to kv (3); Call q.put()"},
        {"{ mark m; grow q.kv (1); }", kEntry, "Mark m; Grow q.kv (1)"},
        {"{ }", kOther, ""},
    });
}

// Places are 1-based line and column of the token blamed; e.g. in `{ Size n = 1; }` column 8 is
// the name `n`, and in `{ q.get() from r.kv; }` column 16 is the `r` after `from`.
TEST(Statements, RefusalsAtTheirPlaces) {
    check({
        {"{ 123; }", kOther, "1:3: expected a statement, found 123"},
        {"{ ; }", kOther, "1:3: expected a statement, found Semi"},
        {"{ foo; }", kOther, "1:3: unknown statement `foo`"},
        {"{ branch (a) {} }", kOther,
         "1:3: `branch (e)` is now `if (e)`, and `branch with (p)` is `if (~bernoulli(p))`"},
        {"{ keep (1); }", kOther, "1:3: `keep` is now `cache`"},
        {"{ q.get(); }", kSession, "1:3: queue entries belong in `server`; a session describes turns with `turn;`"},
        {"{ mark m; }", kServer, "1:3: `mark` is a queue entry's statement: it names a moment the caller reads"},
        {"{ mark m; }", kSession, "1:3: `mark` is a queue entry's statement: it names a moment the caller reads"},
        {"{ turn; }", kServer, "1:3: `turn` is the session's: the next turn is the workload's decision, not the server's"},
        {"{ turn; }", kEntry, "1:3: `turn` is the session's: the next turn is the workload's decision, not the server's"},
        {"{ Size n = 1; }", kServer, "1:8: a server cannot declare a request Size; calculate a separate value or Cost"},
        {"{ request; }", kSession,
         "1:3: `request` is replaced by `turn;`: a turn draws its attributes and waits for the server; put gateway "
         "routing in `server { gw.route(); }`"},
        {"{ kvt.nixl_pull (a); }", kOther,
         "1:3: std/kvt has no statement `nixl_pull`; it declares `kvt.nixl_pull (…);` and `kvt.nixl_push (…);`"},
        {"{ kvt.l2_store; }", kOther,
         "1:3: `kvt.l2_store` is an engine's connector now: `connector C { per_token (r); load (n); save (n); }` in "
         "the engine, which loads at a request's admission and saves at its end (docs/design/scheduler-worker.md)"},
        {"{ set x = 1; decode (x); }", kOther,
         "1:14: `decode` is the mode of a `run` on a step engine, not a statement, except in an engine's `request`, "
         "where `decode (e)` is `run E decode (cost(E, e))`\nhelp: write `run E decode (cost(E, T));` on the step "
         "engine `E`, or `run S (cost(S, W));` on another stage"},
        {"{ q[1]; }", kServer, "1:3: `q[…]` as a statement: a queue's entry is `q[i].verb (…)`"},
        {"{ q.get() from r.kv; }", kServer, "1:16: `from r.kv`: a call takes from a queue, `from r[…]`"},
        {"{ grow r.kv (1); }", kEntry,
         "1:8: `grow r.kv`: `kv` is a pool of queue `r`, and only `r`'s entries hold it; call one (`r.verb (…)`)"},
        {"{ release q.kv; }", kServer,
         "1:11: `release q.kv`: `kv` is a pool of queue `q`, and only `q`'s entries hold it; call one (`q.verb (…)`)"},
        {"{ set enter = 1; }", kOther,
         "1:7: `enter` is a retired word and names nothing: `enter` is now `hold`: `hold P (u) … at admission (x = "
         "e) { … } cache (ℓ);`"},
    });
}

// The depth fields stand for enclosing holds and forks without writing them; the cases require the
// entry message over hold and fork, the hold message over fork, and no refusal in a session's
// fork.
TEST(Statements, EndInTheServerGivesTheInnermostOwnersMessage) {
    const std::string entry =
        "1:3: `end` in a queue's entry: an entry is what a station does with a request; the `server` refuses a "
        "request, with `end;` there";
    const std::string hold =
        "1:3: `end` inside a `hold` in a server: the request would end while it holds what it was admitted with, "
        "before the hold releases it and caches; refuse it before the hold";
    const std::string fork =
        "1:3: `end` inside a `fork` in a server: a leg runs beside the request and cannot end the session it is a "
        "leg of";
    // In an entry, even with a hold and a fork open, the entry's message is the one given.
    Setting in_entry = kEntry;
    in_entry.hold_depth = 1;
    in_entry.fork_depth = 1;
    // A hold open beside a fork gives the hold's message, not the fork's.
    Setting in_hold = kServer;
    in_hold.hold_depth = 1;
    in_hold.fork_depth = 1;
    Setting in_fork = kServer;
    in_fork.fork_depth = 1;
    // Outside the server a fork does not refuse `end`.
    Setting session_fork = kSession;
    session_fork.fork_depth = 1;
    // The last case opens its fork in the text: the message is the same one at column 10,
    // `substr(3)` keeping it from the `:` after the place.
    check({
        {"{ end; }", in_entry, entry},
        {"{ end; }", in_hold, hold},
        {"{ end; }", in_fork, fork},
        {"{ end; }", session_fork, "End"},
        {"{ fork { end; } }", kServer, "1:10" + fork.substr(3)},
    });
}

// An unknown statement two forks deep fails the read; both `fork_depth` and the nesting `depth`
// must be back at zero afterwards, or a reused parser would refuse or misplace later statements.
TEST(Statements, ForkDepthIsRestoredWhenItsBodyFails) {
    Parser p = parser_for("{ fork { fork { foo; } } }");
    ASSERT_FALSE(p.block().has_value());
    EXPECT_EQ(p.fork_depth, 0u);
    EXPECT_EQ(p.depth, 0u);
}

// `session_turn` is set by a `turn` read under `Side::Session`, even nested in a loop; the same
// statement elsewhere leaves it false.
TEST(Statements, SessionTurnIsRecordedOnlyInTheSession) {
    Parser session = parser_for("{ loop { turn; } }", kSession);
    ASSERT_TRUE(session.block().has_value());
    EXPECT_TRUE(session.session_turn);
    Parser other = parser_for("{ turn; }", kOther);
    ASSERT_TRUE(other.block().has_value());
    EXPECT_FALSE(other.session_turn);
}

TEST(Statements, DefinedNamesAreRecordedWithTheirPlaces) {
    Parser p = parser_for("{ set x = 1;\n  Size n = 2; choose k in 3 by (x); Cost c = { kv: 1 }; }");
    ASSERT_TRUE(p.block().has_value());
    const std::vector<ast::Definition> want = {
        {"x", {1, 7, 1}}, {"n", {2, 8, 1}}, {"k", {2, 22, 1}}, {"c", {2, 42, 1}}};
    EXPECT_EQ(p.defined, want);
}

// A name in `defs` used as a statement is refused at the name, even though its arguments would
// read.
TEST(Statements, AnExpressionDefinitionIsNoStatement) {
    Parser p = parser_for("{ f(1); }");
    p.defs.push_back(Def{.name = "f", .params = {"a"}});
    auto body = p.block();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(display(body.error()), "1:3: `f` is an expression (`def f(…) { … }`), not statements");
}

// A record may be redeclared only with the same fields in the same order; the last case shows such
// a redeclaration just emits its Declares and Sets again.
TEST(CostRecords, RefusalsAtTheirPlaces) {
    check({
        {"{ Cost c = { }; }", kOther, "1:17: a Cost record must name at least one resource"},
        {"{ Cost c = { kv: 1, kv: 2 }; }", kOther, "1:23: Cost `c` repeats resource `kv`"},
        {"{ Cost c = { kv[1]: 1 }; }", kOther, "1:19: a Cost field names a resource family without a member index"},
        {"{ Cost c = { a: 1, b: 2 }; Cost c = { b: 1, a: 2 }; }", kOther,
         "1:53: Cost `c` is redeclared with different resource fields or order"},
        {"{ Cost c = { a: 1 }; Cost c = { a: 1, b: 2 }; }", kOther,
         "1:47: Cost `c` is redeclared with different resource fields or order"},
        {"{ Cost c = { a: 1, b: 2 }; Cost c = { a: 3, b: 4 }; }", kOther,
         "Declare c.a Cost; Set c.a = cost(a, 1); Declare c.b Cost; Set c.b = cost(b, 2); "
         "Declare c.a Cost; Set c.a = cost(a, 3); Declare c.b Cost; Set c.b = cost(b, 4)"},
    });
}

// Within an entry of queue `q` the record is keyed `q.c` in `costs`.
TEST(CostRecords, InsideAnEntryTheKeyIsTheQueuesRecord) {
    Parser p = parser_for("{ Cost c = { a: 1, b: 2 }; }", kEntry);
    ASSERT_TRUE(p.block().has_value());
    const std::map<std::string, std::vector<std::string>> want = {{"q.c", {"a", "b"}}};
    EXPECT_EQ(p.costs, want);
    // The record of the same name outside the queue is another record.
    p.entry.reset();
    auto tokens = lexer::lex("{ Cost c = { b: 1 }; }");
    ASSERT_TRUE(tokens.has_value());
    p.tokens = std::move(*tokens);
    p.pos = 0;
    ASSERT_TRUE(p.block().has_value());
    EXPECT_EQ(p.costs.at("c"), std::vector<std::string>{"b"});
}

// Levels of nesting: each block is one, each `else if` one more, each condition one below its `if`.
std::string nested_blocks(std::size_t levels) {
    // E.g. 3 levels give `{loop {loop {}}}`: the outer block and two loops, then all closing
    // braces.
    std::string text = "{";
    for (std::size_t i = 1; i < levels; ++i) text += "loop {";
    return text + std::string(levels, '}');
}

// E.g. 2 links give `{if (a) {} else if (a) {} else if (a) {}}`.
std::string else_if_chain(std::size_t links) {
    std::string text = "{if (a) {}";
    for (std::size_t i = 0; i < links; ++i) text += " else if (a) {}";
    return text + "}";
}

// The refusal text expected when nesting passes the limit.
const std::string kTooDeep(platform::kNestingTooDeep);

TEST(StatementNesting, BlocksNestAtMostTheLimit) {
    // At exactly `kMaxNesting` levels the text still reads, so its dump starts with the outer
    // loop.
    EXPECT_EQ(read_block(nested_blocks(kMaxNesting)).substr(0, 8), "Loop {Lo");
    const std::string text = nested_blocks(kMaxNesting + 1);
    // One level more is refused at the innermost `{`; the text is one line, so its 1-based column
    // is its index plus 1.
    EXPECT_EQ(read_block(text), "1:" + std::to_string(text.rfind('{') + 1) + ": " + kTooDeep);
}

TEST(StatementNesting, ElseIfChainsNestAtMostTheLimit) {
    // The outer block is level 1, the k-th `else if` level 1 + k and its condition 2 + k.
    const std::string fits = read_block(else_if_chain(kMaxNesting - 2));
    // With `kMaxNesting - 2` links the last condition sits at level `kMaxNesting`, so the chain
    // still reads.
    EXPECT_EQ(fits.substr(0, 14), "Branch a {} el");
    const std::string text = else_if_chain(kMaxNesting - 1);
    // One more link lifts the last condition past the limit; it is refused at that condition's
    // `(`, the last one in the text.
    EXPECT_EQ(read_block(text), "1:" + std::to_string(text.rfind('(') + 1) + ": " + kTooDeep);
}

}  // namespace
}  // namespace vorn::frontend::parser
