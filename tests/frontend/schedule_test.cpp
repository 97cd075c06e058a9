// The scheduler language: statements and their clauses, the schedule's `let`s and caps, the
// recognition of the native policies, the general body, the admission entries, and the walkers
// over schedules.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/device.hpp"
#include "frontend/parser/parser.hpp"
#include "statement_reader.hpp"
#include "small_thread.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using ast::IterStmt;
using device::Clause;
using testing::dump;

// Checks how the parser reads an engine's scheduler block into a StepSpec: its chunk cap, the
// order in which running requests are served, and either a native policy or a general body of
// statements. read_schedule runs the parser on a small-stack thread, starting from the state an
// engine block leaves (schedule_parser, fresh_step). It renders the spec through the dump
// overloads, or the refusal as `line:col: message`, after checking that reading stopped at end of
// input with the clause restored. Other tests drive each_at_most directly, inspect the admissions
// the parser records, and exercise the walkers step_reads and substitute_body.
std::string dump(const ast::Serve& s) {
    if (std::holds_alternative<ast::Serve::Admission>(s.v)) return "admission";
    if (std::holds_alternative<ast::Serve::DecodeFirst>(s.v)) return "decode first";
    if (const auto* by = std::get_if<ast::Serve::By>(&s.v)) return "by (" + testing::listed(by->keys) + ")";
    return "exclusive prefill";
}

// Declared ahead because rendering a statement and rendering a list call each other for a branch's
// two lists.
std::string dump(const std::vector<IterStmt>& body);

// A branch recurses through its lists, so when platform::stack_low reports the stack running
// short, the call re-enters itself on more stack. Any alternative other than Serve, Admit and
// Branch is taken as a Set; std::get throws bad_variant_access if it is anything else.
std::string dump(const IterStmt& s) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return dump(s); });
    if (const auto* x = std::get_if<IterStmt::Serve>(&s.v)) {
        std::string out = "Serve";
        if (x->only) out += " only " + dump(*x->only);
        if (x->by) out += " " + dump(*x->by);
        return out;
    }
    if (const auto* x = std::get_if<IterStmt::Admit>(&s.v)) {
        std::string out = "Admit";
        if (x->only) out += " only " + dump(*x->only);
        if (x->gate) out += " while " + dump(*x->gate);
        return out;
    }
    if (const auto* x = std::get_if<IterStmt::Branch>(&s.v)) {
        return "Branch " + dump(x->cond) + " {" + dump(x->then) + "} else {" + dump(x->otherwise) + "}";
    }
    const auto& set = std::get<IterStmt::Set>(s.v);
    return "Set " + set.name + " = " + dump(set.value);
}

// Statements join with `; `, and an empty list renders as nothing, giving `{}` in a branch.
std::string dump(const std::vector<IterStmt>& body) {
    std::string out;
    for (const IterStmt& s : body) out += (out.empty() ? "" : "; ") + dump(s);
    return out;
}

// "chunk C, serve S, native [only F]" or "chunk C, serve S, body [STATEMENTS]".
std::string dump(const ast::StepSpec& spec) {
    std::string out = "chunk " + dump(spec.chunk) + ", serve " + dump(spec.serve) + ", ";
    if (const auto* native = std::get_if<ast::Schedule::Native>(&spec.schedule.v)) {
        return out + "native" + (native->only ? " only " + dump(*native->only) : "");
    }
    // Any schedule that is not Native is taken as a Body.
    return out + "body [" + dump(std::get<ast::Schedule::Body>(spec.schedule.v).stmts) + "]";
}

// A parser over `text`, the cursor on its `{`, inside engine `e`'s scheduler clause as the
// engine's block sets it.
Parser schedule_parser(std::string_view text) {
    Parser p = testing::parser_for(text);
    // The engine's name shows in messages and in the scope given to the schedule's lets, as
    // Scope::schedule("e").
    p.engine_read = "e";
    p.clause = Clause::Scheduler;
    return p;
}

// The engine's step as the engine's block starts it: no cap, admission order, native.
ast::StepSpec fresh_step() {
    ast::StepSpec spec;
    // The uncapped default, rendered `chunk inf`; a schedule whose statements agree on a cap
    // replaces it.
    spec.chunk = Expr::var("inf");
    return spec;
}

// The step the schedule `text` gives, or "line:col: message".
// Read on a thread with a small stack: the parser recurses along the nesting of the text, each
// step guarding its stack.
std::string read_schedule(std::string_view text, ast::StepSpec* out = nullptr) {
    return support::on_small_thread([&] {
        Parser p = schedule_parser(text);
        ast::StepSpec spec = fresh_step();
        // A refusal returns only its message. The end-of-input and clause checks, and the copy
        // out, apply only to a schedule that was read.
        if (auto st = p.schedule(spec); !st) return display(st.error());
        EXPECT_TRUE(p.current().tok.is(lexer::TokKind::Eof)) << text;
        EXPECT_EQ(p.clause, Clause::Scheduler) << text;
        if (out) *out = spec;
        return dump(spec);
    });
}

// A text and what reading it gives. Some tests read the outcome as a verdict, or as an empty
// string standing for a shared message.
struct Case {
    const char* text;
    const char* outcome;
};

void check(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(read_schedule(c.text), c.outcome) << c.text;
}

// A native policy needs exactly two statements: an advance running or exclusive prefill, then an
// admit waiting whose gate says nothing was preempted. Both must carry the same filter, or
// neither. The first statement's order becomes the serve, and a shared filter becomes the native
// policy's `only`.
TEST(Schedule, TwoStatementsWithTheRecognisedGateAreANativePolicy) {
    const Case cases[] = {
        {"{ advance running; admit waiting while (running.preempted == 0); }", "chunk inf, serve admission, native"},
        {"{ advance running admission; admit waiting while (running.preempted == 0); }",
         "chunk inf, serve admission, native"},
        {"{ advance running decode first; admit waiting while (running.preempted == 0); }",
         "chunk inf, serve decode first, native"},
        {"{ advance running by (age, size); admit waiting while (running.preempted == 0); }",
         "chunk inf, serve by (age, size), native"},
        {"{ advance running only (p) by (age); admit waiting only (p) while (running.preempted == 0); }",
         "chunk inf, serve by (age), native only p"},
        // Filters compare as written, places and layout aside.
        {"{ advance running only (p+1 > 2); admit waiting only ( p + 1 > 2 ) while (!running.preempted); }",
         "chunk inf, serve admission, native only ((p + 1) > 2)"},
        {"{ exclusive prefill; admit waiting while (running.preempted == 0); }",
         "chunk inf, serve exclusive prefill, native"},
        // The admission's `taking` takes no part in recognition.
        {"{ exclusive prefill; admit waiting while (running.preempted == 0) taking kv (request.input); }",
         "chunk inf, serve exclusive prefill, native"},
    };
    check(cases);
}

// Only `== 0` in either order, through any parentheses, or a plain `!` counts. Other comparisons,
// 0.5, an extra conjunct, another field or arithmetic negation all fall to a body.
// device::not_preempted must agree with that verdict on the same gate read outside an engine.
TEST(Schedule, RecognisedGatesAreTheThreeWaysToSayNothingWasPreempted) {
    const Case cases[] = {
        {"running.preempted == 0", "native"},
        {"0 == running.preempted", "native"},
        {"!running.preempted", "native"},
        {"((running.preempted)) == (0)", "native"},
        {"running.preempted <= 0", "body"},
        {"running.preempted < 1", "body"},
        {"running.preempted == 0.5", "body"},
        {"running.preempted == 0 && p", "body"},
        {"running.preempted != 0", "body"},
        {"running.count == 0", "body"},
        {"!running.count", "body"},
        {"-running.preempted", "body"},
    };
    for (const Case& c : cases) {
        // The two-statement frame that is native exactly when its gate is recognised.
        const std::string text = std::string("{ advance running; admit waiting while (") + c.text + "); }";
        const std::string got = read_schedule(text);
        EXPECT_EQ(got.ends_with(", native") ? "native" : "body", std::string(c.outcome)) << text << " gives " << got;
        // The gate as the expression grammar gives it outside an engine: the plain name.
        std::string plain = c.text;
        // Drops `running.` and turns `running.count` into `residents_count`: `running.preempted ==
        // 0` becomes `preempted == 0`, and `!running.count` becomes `!residents_count`. `running.`
        // is 8 characters, and the 5 after it are compared with `count`.
        for (std::size_t at; (at = plain.find("running.")) != std::string::npos;) {
            plain.replace(at, 8, plain.compare(at + 8, 5, "count") == 0 ? "residents_" : "");
        }
        auto gate = parse_expr(plain);
        ASSERT_TRUE(gate) << plain;
        EXPECT_EQ(device::not_preempted(*gate), std::string(c.outcome) == "native") << plain;
    }
}

// A body keeps every statement in order. Its serve stays at admission even when the advance names
// another order; that order moves into the rendered Serve. Gates render without `running.`.
TEST(Schedule, AnythingElseIsAGeneralBody) {
    const Case cases[] = {
        // A filter on one side only, or two different ones.
        {"{ advance running only (p); admit waiting while (running.preempted == 0); }",
         "chunk inf, serve admission, body [Serve only p; Admit while (preempted == 0)]"},
        {"{ advance running; admit waiting only (p) while (running.preempted == 0); }",
         "chunk inf, serve admission, body [Serve; Admit only p while (preempted == 0)]"},
        {"{ advance running only (p); admit waiting only (q) while (running.preempted == 0); }",
         "chunk inf, serve admission, body [Serve only p; Admit only q while (preempted == 0)]"},
        // Another gate, no gate, one statement or three, or another first statement.
        {"{ advance running decode first; admit waiting while (running.preempted <= 0); }",
         "chunk inf, serve admission, body [Serve decode first; Admit while (preempted <= 0)]"},
        {"{ advance running by (age); admit waiting; }", "chunk inf, serve admission, body [Serve by (age); Admit]"},
        {"{ advance running; }", "chunk inf, serve admission, body [Serve]"},
        {"{ advance running; admit waiting while (!running.preempted); set r = 1; }",
         "chunk inf, serve admission, body [Serve; Admit while !preempted; Set r = 1]"},
        {"{ admit waiting; admit waiting while (!running.preempted); }",
         "chunk inf, serve admission, body [Admit; Admit while !preempted]"},
        {"{ set r = batch.tokens + r; admit waiting while (!running.preempted); }",
         "chunk inf, serve admission, body [Set r = (tokens + r); Admit while !preempted]"},
        {"{ if (waiting.admitted > 2) { advance running; } admit waiting while (!running.preempted); }",
         "chunk inf, serve admission, body [Branch (admitted > 2) {Serve} else {}; Admit while !preempted]"},
        // `else if` nests one `if` as the whole else-list.
        {"{ if (x) { } else if (y) { set r = 1; } }",
         "chunk inf, serve admission, body [Branch x {} else {Branch y {Set r = 1} else {}}]"},
        {"{ if (x) { advance running; } else { if (y) { admit waiting; } else { set r = 2; } } }",
         "chunk inf, serve admission, body [Branch x {Serve} else {Branch y {Admit} else {Set r = 2}}]"},
    };
    check(cases);
}

// exclusive prefill is kept only as the first of two statements, followed by an unfiltered admit
// under a recognised gate. With another gate, a filter, alone, last or inside an if, it is refused
// at the block's brace.
TEST(Schedule, ExclusivePrefillOutsideItsPairIsRefused) {
    const std::string message =
        "1:1: `exclusive prefill` takes back decodes already chosen, which a body cannot write: its schedule is "
        "`exclusive prefill; admit waiting while (running.preempted == 0);`";
    for (const char* text : {
             "{ exclusive prefill; admit waiting only (p) while (running.preempted == 0); }",
             "{ exclusive prefill; }",
             "{ exclusive prefill; admit waiting while (running.preempted < 1); }",
             "{ advance running; admit waiting while (running.preempted == 0); exclusive prefill; }",
             "{ if (x) { exclusive prefill; } admit waiting while (running.preempted == 0); }",
         }) {
        EXPECT_EQ(read_schedule(text), message) << text;
    }
}

// The caps of all advance, admit and exclusive prefill statements, across both arms of an if, must
// be written alike, layout aside; they then become the chunk. A statement without a cap disagrees
// with one that has it. An empty outcome stands for the shared differ refusal.
TEST(Schedule, AnIterationHasOneCapPerRun) {
    const std::string differ =
        "1:1: the schedule's `each at most` differ, or some statements have one and others not: an iteration has "
        "one cap per run";
    const Case cases[] = {
        {"{ exclusive prefill each at most (512); admit waiting while (running.preempted == 0); }", ""},
        {"{ exclusive prefill each at most (512); admit waiting while (running.preempted == 0) each at most (512); }",
         "chunk 512, serve exclusive prefill, native"},
        {"{ advance running decode first each at most (min(running.count, 64)); "
         "admit waiting while (!running.preempted) each at most (min( running.count ,64 )); }",
         "chunk min(residents, 64), serve decode first, native"},
        {"{ advance running each at most (8); admit waiting while (!running.preempted) each at most (16); }", ""},
        {"{ if (c) { advance running each at most (8); } else { admit waiting each at most (8); } }",
         "chunk 8, serve admission, body [Branch c {Serve} else {Admit}]"},
        {"{ if (c) { advance running each at most (8); } else { admit waiting; } }", ""},
        // `set` and `if` carry no cap and do not count.
        {"{ set r = 1; if (r > 0) { advance running each at most (8); } admit waiting each at most (8); }",
         "chunk 8, serve admission, body [Set r = 1; Branch (r > 0) {Serve} else {}; Admit]"},
        {"{ if (x) { set r = 1; } }", "chunk inf, serve admission, body [Branch x {Set r = 1} else {}]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_schedule(c.text), *c.outcome ? std::string(c.outcome) : differ) << c.text;
    }
}

// Lets are written into caps as their values, with earlier lets already expanded, so a cap naming
// a let agrees with one writing its value. A let read anywhere else is refused at the brace.
// Misplaced lets are refused at their `let`, and `cap` or a repeated name at the name.
TEST(Schedule, LetsAreReadOnlyInCapsAndSubstitutedThere) {
    const Case cases[] = {
        {"{ let k = 64; advance running each at most (k); admit waiting each at most (k); }",
         "chunk 64, serve admission, body [Serve; Admit]"},
        // A later `let` reads the earlier ones as their values.
        {"{ let a = 2; let b = a * 4; advance running each at most (b); admit waiting while (!running.preempted) "
         "each at most (a * 4); }",
         "chunk (2 * 4), serve admission, native"},
        {"{ let a = 2; let b = a + 1; let c = b * a; exclusive prefill each at most (c); "
         "admit waiting while (!running.preempted) each at most ((2 + 1) * 2); }",
         "chunk ((2 + 1) * 2), serve exclusive prefill, native"},
        // A cap written as a let's name and one written as its value are one cap.
        {"{ let k = waiting.count; advance running each at most (k); admit waiting each at most (waiting.count); }",
         "chunk waiting.count, serve admission, body [Serve; Admit]"},
        {"{ let k = 64; advance running only (k > 1); }",
         "1:1: `k` is a `let` of the schedule, read as the iteration starts: it is read only in `each at most`; name "
         "an expression read where it stands, as `only (p)` is, with `def k() { … }`, read as `k()`"},
        // The first reading expression, and in it the first `let` in definition order.
        {"{ let a = 1; let b = 2; advance running; admit waiting while (b + a == 0); set r = a; }",
         "1:1: `a` is a `let` of the schedule, read as the iteration starts: it is read only in `each at most`; name "
         "an expression read where it stands, as `only (p)` is, with `def a() { … }`, read as `a()`"},
        {"{ let b = 1; if (x) { set r = 1; } else { advance running by (age, b); } }",
         "1:1: `b` is a `let` of the schedule, read as the iteration starts: it is read only in `each at most`; name "
         "an expression read where it stands, as `only (p)` is, with `def b() { … }`, read as `b()`"},
        {"{ advance running; let k = 1; }",
         "1:20: a schedule's `let` stands before its statements: it is read as the iteration starts"},
        {"{ if (x) { let k = 1; } }", "1:12: a schedule's `let` stands at its top, not in an `if`"},
        {"{ let cap = 1; advance running; }", "1:7: `cap` cannot name a `let` here"},
        {"{ let k = 1; let k = 2; advance running; }", "1:18: `k` cannot name a `let` here"},
        {"{ let k = 1; }", "1:1: a scheduler needs a statement: what the iteration does"},
    };
    check(cases);
}

// `let a0 = 1; let a1 = a0 + a0; …` up to `a{count - 1}`, each `let` twice the one above.
std::string doubling_lets(std::size_t count) {
    std::string text = "let a0 = 1; ";
    for (std::size_t i = 1; i < count; ++i) {
        // For count 3 this gives `let a0 = 1; let a1 = min(a0, a0) + 1; let a2 = min(a1, a1) + 1;
        // `, and written out, a2 holds four copies of a0.
        text += "let a" + std::to_string(i) + " = min(a" + std::to_string(i - 1) + ", a" + std::to_string(i - 1) + ") + 1; ";
    }
    return text;
}

TEST(Schedule, LetsThatWriteOutBeyondAProgramsSizeAreRefusedBeforeTheyAreCopied) {
    // Each step doubles: the refusal names the first `let` past the bound, before any copy is made.
    const std::string lets = doubling_lets(40);
    const std::string text = "{ " + lets + "advance running; }";
    const std::string got = read_schedule(text);
    // The refused let's name is cut from between `: \`` and the next backquote. Its column is the
    // 0-based index of `let `, plus 4 for that word and its space, plus 1 for counting from 1:
    // hence +5.
    const std::size_t at = got.find(": `a");
    ASSERT_NE(at, std::string::npos) << got;
    const std::string name = got.substr(at + 3, got.find('`', at + 3) - at - 3);
    EXPECT_EQ(got, "1:" + std::to_string(text.find("let " + name + " ") + 5) + ": `" + name +
                       "` passes 100000 terms once the `let`s it reads are written into it: a schedule's `let` is copied "
                       "where its name stands, not computed once");
    // The written-out size roughly doubles per let: 2 to the 10 is about a thousand and 2 to the
    // 20 about a million, either side of 100000. The range leaves room for exactly how terms are
    // counted.
    const std::size_t first_refused = std::stoul(name.substr(1));
    EXPECT_GT(first_refused, 10u);
    EXPECT_LT(first_refused, 20u);

    // The last `let` below the bound is accepted alone, and refused where a cap reads it twice.
    const std::string last = "a" + std::to_string(first_refused - 1);
    const std::string fits = "{ " + doubling_lets(first_refused) + "advance running each at most (" + last + "); }";
    EXPECT_TRUE(read_schedule(fits).starts_with("chunk (min(")) << fits.substr(0, 200);
    // Naming the last accepted let twice doubles it past the bound, so the refusal moves to the
    // cap and stands at the brace.
    const std::string twice = "{ " + doubling_lets(first_refused) + "advance running each at most (" + last + " + " +
                              last + "); }";
    EXPECT_EQ(read_schedule(twice),
              "1:1: an `each at most` passes 100000 terms once the schedule's `let`s are written into it: a "
              "schedule's `let` is copied where its name stands, not computed once");
}

// A schedule's let is declared in the engine's schedule scope with kind Let. When a program-scope
// definition already has the name, the let is refused at its name, 1:7, quoting where the
// definition stands and naming engine e.
TEST(Schedule, ALetIsDeclaredAsTheEnginesOwn) {
    Parser p = schedule_parser("{ let k = 1; advance running; }");
    p.declarations.push_back({Scope::program(), "k", DeclarationKind::Definition, 0});
    ast::StepSpec spec = fresh_step();
    auto st = p.schedule(spec);
    ASSERT_FALSE(st);
    EXPECT_EQ(display(st.error()),
              "1:7: `k` is a definition at 1:1; a `let` of engine `e`'s schedule named `k` would make the one word mean two "
              "things\nhelp: rename one of the two declarations");

    Parser q = schedule_parser("{ let k = 1; advance running; }");
    // q starts with no declarations, so the let becomes its only one.
    ASSERT_TRUE(q.schedule(spec));
    ASSERT_EQ(q.declarations.size(), 1u);
    EXPECT_EQ(q.declarations[0].scope, Scope::schedule("e"));
    EXPECT_EQ(q.declarations[0].kind, DeclarationKind::Let);
}

// When the next word is not `each`, each_at_most returns none and leaves the cursor, so `eachat`
// is not the clause. Once `each` is read, at, most and a parenthesis are required, and reading is
// refused at the first one missing. The clause context is unchanged either way.
TEST(Schedule, EachAtMostIsAnOptionalParenthesisedCap) {
    const Case cases[] = {
        {"each at most (8 * 2);", "(8 * 2), next Semi"},
        {"each at most (running.count);", "residents, next Semi"},
        {";", "none, next Semi"},
        {"eachat most (8);", "none, next `eachat`"},
        {"each at (8);", "1:9: expected `most`, found LParen"},
        {"each most (8);", "1:6: expected `at`, found `most`"},
        {"each at most 8;", "1:14: expected LParen, found 8"},
        {"each at most (batch.tokens);", "1:15: `each at most` is read before the batch is formed, so it reads no "
                                         "`batch.…`: `batch.tokens` is read in `worker`, and as the batch so far in a "
                                         "schedule's `if`, `while` and `set`"},
    };
    for (const Case& c : cases) {
        Parser p = schedule_parser(c.text);
        auto cap = p.each_at_most();
        // An error; otherwise the cap or none, followed by the token under the cursor.
        const std::string got = !cap ? display(cap.error())
                                     : (*cap ? dump(**cap) : "none") + ", next " + lexer::display(p.current().tok);
        EXPECT_EQ(got, c.outcome) << c.text;
        EXPECT_EQ(p.clause, Clause::Scheduler) << c.text;
    }
}

TEST(Schedule, WholeScheduleRefusalsStandAtTheOpeningBrace) {
    const Case cases[] = {
        {"{\n}", "a scheduler needs a statement: what the iteration does"},
        {"{\n  exclusive prefill each at most (512);\n  admit waiting while (running.preempted == 0);\n}",
         "the schedule's `each at most` differ, or some statements have one and others not: an iteration has one cap "
         "per run"},
        {"{\n  let k = 2;\n  advance running only (k > 1);\n}",
         "`k` is a `let` of the schedule, read as the iteration starts: it is read only in `each at most`; name an "
         "expression read where it stands, as `only (p)` is, with `def k() { … }`, read as `k()`"},
        {"{\n  exclusive prefill;\n}",
         "`exclusive prefill` takes back decodes already chosen, which a body cannot write: its schedule is "
         "`exclusive prefill; admit waiting while (running.preempted == 0);`"},
    };
    for (const Case& c : cases) {
        // As the engine's block hands it over: the cursor after the word `scheduler`.
        Parser p = schedule_parser(std::string("tokens cap 8; scheduler\n   ") + c.text);
        // Token 5 is the `{`: tokens, cap, 8, `;` and scheduler are tokens 0 to 4.
        p.pos = 5;
        ast::StepSpec spec = fresh_step();
        auto st = p.schedule(spec);
        ASSERT_FALSE(st) << c.text;
        EXPECT_EQ(display(st.error()), std::string("2:4: ") + c.outcome);
    }
}

// An unknown statement is refused at its first token, and an incomplete one at the token where a
// word is expected. In taking, a clause word read where a pool name stands is refused at that
// word: reuse after a comma, or reserve first.
TEST(Schedule, StatementsAreRefusedWithWhatASchedulerTakes) {
    const Case cases[] = {
        {"{ }", "1:1: a scheduler needs a statement: what the iteration does"},
        {"{ serve running; }", "1:3: in a schedule, `serve` is `advance running`"},
        {"{ advance waiting; }", "1:11: `advance` takes `running`: `advance running;`"},
        {"{ admit running; }", "1:9: `admit` takes `waiting`: `admit waiting;`"},
        {"{ branch (p) { } }", "1:3: `branch (e)` is now `if (e)`, and `branch with (p)` is `if (~bernoulli(p))`"},
        {"{ frob; }",
         "1:3: a schedule takes `advance running`, `admit waiting`, `exclusive prefill`, `if` and `set`; found `frob`"},
        {"{ 3; }",
         "1:3: a schedule takes `advance running`, `admit waiting`, `exclusive prefill`, `if` and `set`; found 3"},
        {"{ advance running decode; }", "1:25: expected `first`, found Semi"},
        {"{ advance running each at (8); }", "1:27: expected `most`, found LParen"},
        {"{ exclusive decode; }", "1:13: expected `prefill`, found `decode`"},
        {"{ advance running fastest; }", "1:19: expected Semi, found `fastest`"},
        {"{ admit waiting taking kv (1), reuse (r); }",
         "1:32: `taking` names the pools the admission takes first: `taking reqs (1), kv (request.known)`"},
        {"{ admit waiting taking reserve (1); }",
         "1:24: `taking` names the pools the admission takes first: `taking reqs (1), kv (request.known)`"},
    };
    check(cases);
    // An empty `by` or `prefix` list is refused by the expression grammar at its `)`.
    for (const char* text : {"{ advance running by (); }", "{ admit waiting taking kv (1) prefix (); }"}) {
        const std::string got = read_schedule(text);
        // find gives the 0-based index of `(`, and adding 2 gives the 1-based column of `)`. In `{
        // advance running by (); }` the `(` is at index 21, so the refusal starts with 1:23.
        const std::string at = "1:" + std::to_string(std::string_view(text).find("()") + 2) + ": ";
        EXPECT_TRUE(got.starts_with(at)) << text << " gives " << got;
    }
}

// Each clause reads only some of the engine's values, and a value out of place is refused at its
// name. Batch values are not read in filters or caps, what the schedule did is read only in if,
// while and set, and request values only in admission clauses. The last row accepts each request
// value in its own clause.
TEST(Schedule, ExpressionsAreReadInTheirClauses) {
    const Case cases[] = {
        {"{ advance running only (batch.tokens > 1); }",
         "1:25: `only` is read before the batch is formed, so it reads no `batch.…`: `batch.tokens` is read in "
         "`worker`, and as the batch so far in a schedule's `if`, `while` and `set`"},
        {"{ advance running by (running.preempted); }",
         "1:23: `running.preempted` is what the iteration's schedule did, read in its `if`, `while` and `set`, not in "
         "`by`"},
        {"{ advance running each at most (waiting.admitted); }",
         "1:33: `waiting.admitted` is what the iteration's schedule did, read in its `if`, `while` and `set`, not in "
         "`each at most`"},
        {"{ let k = batch.prefilled; advance running; }",
         "1:11: `each at most` is read before the batch is formed, so it reads no `batch.…`: `batch.prefilled` is "
         "read in `worker`, and as the batch so far in a schedule's `if`, `while` and `set`"},
        {"{ admit waiting while (request.input > 0); }",
         "1:24: `request.input` is the request's, read at its admission (`taking`, `reuse`, `prefix`) and in its "
         "`cache`, not in `scheduler`"},
        {"{ admit waiting taking kv (running.count); }",
         "1:28: `taking` is read for one request, which reads `request.…`, the session's attributes and the "
         "engine's pools, not `running.count`"},
        {"{ admit waiting taking kv (1) cache (request.hit); }",
         "1:38: `request.hit` is read at the request's admission, in `taking` and a connector's `load`"},
        {"{ if (batch.attention > 0) { } }",
         "1:7: `batch.attention` is the formed batch's, read in `worker`; a schedule's statements read the batch so "
         "far as `batch.tokens` and `batch.prefilled`, and the residents' as `running.…`"},
        {"{ set r = ntok; }", "1:11: in an engine, `ntok` is `batch.tokens` here: one value, one name"},
        {"{ admit waiting taking kv (request.input) reserve (request.output) reuse (request.hit) "
         "prefix (request.known: request.loaded) cache (request.finished); }",
         "chunk inf, serve admission, body [Admit]"},
    };
    check(cases);
}

// Three texts are tried: one that reads, one refused in an expression, and one with a syntax
// error. For each, with a caller clause of none or of Scheduler, schedule leaves the clause as it
// found it.
TEST(Schedule, TheClauseContextIsRestoredAfterTheBlockWhateverItsOutcome) {
    for (const char* text : {"{ advance running; }", "{ advance running only (batch.tokens); }", "{ set r = ; }"}) {
        for (const std::optional<Clause> before : {std::optional<Clause>(), std::optional(Clause::Scheduler)}) {
            Parser p = schedule_parser(text);
            p.clause = before;
            ast::StepSpec spec = fresh_step();
            (void)p.schedule(spec);
            EXPECT_EQ(p.clause, before) << text;
        }
    }
}

// `depth` nested `if`s, or an `else if` chain of that length.
std::string nested_ifs(std::size_t depth, bool chain) {
    std::string text = "{ ";
    // At depth 2 the nested form is `{ if (x) { if (x) { set r = 1;}} }` and the chain is `{ if
    // (x) { } else if (x) { } else { } }`.
    for (std::size_t i = 0; i < depth; ++i) text += chain ? "if (x) { } else " : "if (x) { ";
    text += chain ? "{ } }" : "set r = 1;";
    if (!chain) text += std::string(depth, '}') + " }";
    return text;
}

// Both forms go through the parser's depth counter: 100 levels are read, kMaxNesting + 50 is
// refused with the platform's nesting message, and after a read the counter is back at 0.
TEST(Schedule, IfNestsThroughTheNestingCounter) {
    for (const bool chain : {false, true}) {
        EXPECT_TRUE(read_schedule(nested_ifs(100, chain)).starts_with("chunk inf")) << chain;
        const std::string deep = read_schedule(nested_ifs(kMaxNesting + 50, chain));
        EXPECT_NE(deep.find(platform::kNestingTooDeep), std::string::npos)
            << chain;
    }
    // Leaving the blocks leaves their levels.
    Parser p = schedule_parser(nested_ifs(100, false));
    ast::StepSpec spec = fresh_step();
    ASSERT_TRUE(p.schedule(spec));
    EXPECT_EQ(p.depth, 0u);
}

// ---- Admission entries ----

TEST(Schedule, EveryAdmissionRecordsWhatItTakesInSourceOrder) {
    const std::string text =
        "{ if (x) { admit waiting each at most (4) taking kv (request.input) reserve (8), reqs (1) reuse (r) prefix (h: 16, g: 32) "
        "cache (request.finished); } else { admit waiting only (p) each at most (4); } advance running each at most (4); }";
    Parser p = schedule_parser(text);
    ast::StepSpec spec = fresh_step();
    auto read = p.schedule(spec);
    ASSERT_TRUE(read) << display(read.error());
    ASSERT_EQ(p.admissions.size(), 2u);

    const Admission& taking = p.admissions[0];
    EXPECT_TRUE(p.tokens[taking.at].tok.is_word("taking"));
    ASSERT_TRUE(taking.taking_tokens && taking.taking);
    std::string written;
    for (const lexer::Token& t : *taking.taking_tokens) written += t.text;
    EXPECT_EQ(written, "kv(request.input)reserve(8),reqs(1)reuse(r)prefix(h:16,g:32)cache(request.finished)");
    const ast::RequestSpec& spec_taken = *taking.taking;
    ASSERT_EQ(spec_taken.pools.size(), 2u);
    EXPECT_EQ(spec_taken.pools[0].pool.name, "kv");
    EXPECT_EQ(spec_taken.pools[0].pool.span, diagnostic::Span::covering(1, text.find("kv") + 1, "kv"));
    EXPECT_FALSE(spec_taken.pools[0].pool.index);
    EXPECT_EQ(dump(spec_taken.pools[0].units), "request.input");
    EXPECT_EQ(dump(*spec_taken.pools[0].reserve), "8");
    EXPECT_EQ(spec_taken.pools[1].pool.name, "reqs");
    EXPECT_FALSE(spec_taken.pools[1].reserve);
    EXPECT_EQ(dump(*spec_taken.reuse), "r");
    ASSERT_EQ(spec_taken.prefix->size(), 2u);
    EXPECT_EQ(dump((*spec_taken.prefix)[1].key) + ":" + dump((*spec_taken.prefix)[1].len), "g:32");
    EXPECT_EQ(dump(*spec_taken.cache), "request.finished");

    // Without `taking`, the entry stands where the statement's `;` is expected.
    const Admission& bare = p.admissions[1];
    EXPECT_TRUE(p.tokens[bare.at].tok.is(lexer::TokKind::Semi));
    EXPECT_FALSE(bare.taking_tokens || bare.taking);
}

// takes_alike compares taking clauses token by token. Layout and comments may differ freely, and
// numbers compare by value (1 with 1.0, 1e3 with 1000), but extra parentheses or pools differ.
// Admissions without taking are never alike, even to each other, and each pair is checked both
// ways.
TEST(Schedule, TakingClausesCompareTokenByToken) {
    struct Pair {
        const char* first;
        const char* second;
        bool alike;
    };
    const Pair pairs[] = {
        {"taking kv (1)", "taking kv(1)", true},
        {"taking kv (1)", "taking kv (1.0)", true},
        {"taking kv (1e3)", "taking kv (1000)", true},
        {"taking kv (1) /* the prompt */ reuse (r)", "taking kv (1)\n reuse (r) // kept\n", true},
        {"taking kv (1)", "taking kv (2)", false},
        {"taking kv (1)", "taking reqs (1)", false},
        {"taking kv (1)", "taking kv (1), reqs (1)", false},
        {"taking kv (1)", "taking kv ((1))", false},
        {"taking kv (1)", "", false},
        {"", "", false},
    };
    for (const Pair& c : pairs) {
        const std::string text = std::string("{ admit waiting ") + c.first + "; admit waiting " + c.second + "; }";
        Parser p = schedule_parser(text);
        ast::StepSpec spec = fresh_step();
        ASSERT_TRUE(p.schedule(spec)) << text;
        ASSERT_EQ(p.admissions.size(), 2u);
        EXPECT_EQ(p.admissions[1].takes_alike(p.admissions[0]), c.alike) << text;
        EXPECT_EQ(p.admissions[0].takes_alike(p.admissions[1]), c.alike) << text;
    }
}

// ---- Walkers ----

TEST(Schedule, StepReadsLooksAtTheBudgetCostChunkOrderAndSchedule) {
    const Case cases[] = {
        {"{ advance running only (waiting.count > 0); admit waiting only (waiting.count > 0) while "
         "(!running.preempted); }",
         "read"},
        {"{ advance running by (age, waiting.count); admit waiting while (!running.preempted); }", "read"},
        {"{ advance running each at most (waiting.count); admit waiting each at most (waiting.count); }", "read"},
        {"{ if (x) { } else { if (y) { set r = waiting.count; } } }", "read"},
        {"{ if (x) { } else { advance running by (waiting.count); } }", "read"},
        {"{ admit waiting only (x) while (waiting.count > 1); }", "read"},
        {"{ if (waiting.count) { } }", "read"},
        {"{ advance running; admit waiting while (!running.preempted) taking kv (1); }", "unread"},
        {"{ advance running by (age); admit waiting while (!running.preempted); }", "unread"},
        {"{ if (x) { set r = 1; } }", "unread"},
    };
    for (const Case& c : cases) {
        ast::StepSpec spec;
        ASSERT_TRUE(read_schedule(c.text, &spec).starts_with("chunk")) << c.text;
        EXPECT_EQ(device::step_reads(spec, "waiting.count") ? "read" : "unread", std::string(c.outcome)) << c.text;
    }

    // The budget and the cost are read; the granule, registers, request and a register's name
    // written are not.
    ast::StepSpec spec;
    ASSERT_TRUE(read_schedule("{ if (x) { set w = 1; } }", &spec).starts_with("chunk"));
    spec.granule = Expr::var("w");
    spec.state.push_back({"s", Expr::var("w")});
    spec.request = ast::RequestSpec{{}, Expr::var("w"), {}, Expr::var("w")};
    EXPECT_FALSE(device::step_reads(spec, "w"));
    EXPECT_TRUE(device::step_reads(spec, "x"));
    // Sets budget, cost and chunk one at a time on a fresh copy, through a pointer to member, so
    // only that field reads w.
    for (Expr ast::StepSpec::*field : {&ast::StepSpec::budget, &ast::StepSpec::cost, &ast::StepSpec::chunk}) {
        ast::StepSpec with = spec;
        with.*field = Expr::binary(ir::BinOp::Add, Expr::num(1), Expr::var("w"));
        EXPECT_TRUE(device::step_reads(with, "w"));
    }
    // A native schedule without filter reads nothing of its own.
    ast::StepSpec native;
    EXPECT_FALSE(device::step_reads(native, "w"));
}

// substitute_body replaces each binding's name wherever the body reads it: in filters, by keys,
// gates, conditions and set values, nested in either arm. `age` is untouched, and w becomes 0 even
// where it is a whole filter. Afterwards the spec no longer reads waiting.count.
TEST(Schedule, SubstituteBodyRenamesInEveryExpressionAtEveryDepth) {
    ast::StepSpec spec;
    ASSERT_TRUE(read_schedule("{ advance running only (waiting.count > 1) by (waiting.count, age); "
                              "if (waiting.count > 0) { admit waiting only (w) while (waiting.count < 9); } "
                              "else { set r = waiting.count * 2; } }",
                              &spec)
                    .starts_with("chunk"));
    auto& body = std::get<ast::Schedule::Body>(spec.schedule.v).stmts;
    const ast::Binding defs[] = {
        {"waiting.count", Expr::call("queued", {ast::Arg::ref(ast::Ref{std::nullopt, "kv", {}})})},
        {"w", Expr::num(0)},
    };
    device::substitute_body(body, defs);
    EXPECT_EQ(dump(body),
              "Serve only (queued(kv) > 1) by (queued(kv), age); Branch (queued(kv) > 0) {Admit only 0 while (queued(kv) "
              "< 9)} else {Set r = (queued(kv) * 2)}");
    EXPECT_FALSE(device::step_reads(spec, "waiting.count"));
}

}  // namespace
}  // namespace vorn::frontend::parser
