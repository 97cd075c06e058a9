// The program grammar's top level: position rules, `fn main`, `use`, `let` with program
// arguments, the stage item, retired and misplaced items, the steps after the last token and
// the refusal of an override no definition takes.

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/args.hpp"
#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::parser {
namespace {

// Forwards to `parse_with` with no `def` overrides; `inputs` lists the argument names the caller
// sets, so a test that passes `{"k"}` makes every `args.number("k", …)` depend on the caller
// instead of folding its default.
Result<ast::Program> parse(std::string_view text, std::vector<std::string> inputs = {}) {
    return parse_with(text, {}, inputs);
}

// One expected failure: the source text, the 1-based line and column the error is placed at, and
// the exact message. Columns count characters, not bytes.
struct Refusal {
    std::string text;
    std::size_t line;
    std::size_t col;
    std::string message;
};

// The number of characters of UTF-8 text.
std::size_t chars(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// Each text must fail to parse with exactly the listed message and position. For "fn main() { }
// let x = 1;" the `let` starts at column 15, one past the space after the closing brace.
TEST(ProgramGrammar, TopLevelRefusalsArePlacedAndWorded) {
    // The last case reports the column one past the final character: "fn main() {" has 11
    // characters, so the unclosed error stands at column 12, where the `}` was expected.
    const Refusal cases[] = {
        {"fn main() { } let x = 1;", 1, 15,
         "declarations belong before `fn main()`; its local names are not visible after it"},
        {"fn main() { } pool p { }", 1, 15,
         "executable declarations belong inside `fn main() { … }`; only `use`, `def` and constants belong "
         "outside it"},
        {"stage s : delay;", 1, 1,
         "executable declarations belong inside `fn main() { … }`; only `use`, `def` and constants belong "
         "outside it"},
        {"fn main() { } fn main() { }", 1, 18,
         "a program has exactly one `fn main()`; nested or duplicate entry points are not allowed"},
        {"fn main() { fn main() { } }", 1, 16,
         "a program has exactly one `fn main()`; nested or duplicate entry points are not allowed"},
        {"fn helper() { }", 1, 10, "the entry point is `fn main()`; reusable definitions use `def`"},
        {"use \"std/x\";", 1, 1,
         "`use \"std/x\"`: `use` reads only `std/args`, `std/kvt` and `std/share`; a file imports no other, so "
         "write its definitions in it"},
        {"fn main() {\n  run s (1);\n}", 2, 3,
         "execution settings do not belong in a model\nhelp: supply --horizon T (and --warmup, --seed, "
         "--arrivals) or --instance FILE; `run STAGE (work);` belongs in a session or server"},
        {"fn main() { a pull b; }", 1, 13,
         "`a pull b …;` is std/kvt's now: `use \"std/kvt\";`, `use \"std/share\";` and `kvt.nixl_pull (b, a, "
         "latency = …, share = share.maxmin);`"},
        {"fn main() { a push b; }", 1, 13,
         "`a push b …;` is std/kvt's now: `use \"std/kvt\";`, `use \"std/share\";` and `kvt.nixl_push (a, b, "
         "latency = …, share = share.maxmin);`"},
        {"fn main() { a pull 3; }", 1, 13,
         "`a pull … …;` is std/kvt's now: `use \"std/kvt\";`, `use \"std/share\";` and `kvt.nixl_pull (…, a, "
         "latency = …, share = share.maxmin);`"},
        {"fn main() { share bottleneck; }", 1, 13,
         "`share bottleneck;` is std/share's now, and each relation's: `use \"std/share\";` and `kvt.nixl_pull "
         "(P, D, …, share = share.bottleneck);`, or `run A, B (w, share = share.bottleneck);`"},
        {"fn main() { session { } }", 1, 13,
         "`session` belongs inside `workload`; put request handling in `server` and describe its turns with "
         "`turn;`"},
        {"fn main() { ; }", 1, 13, "unexpected Semi at top level"},
        {"use \"std/kvt\";\nfn main() { stage kvt : delay; }", 2, 33,
         "`kvt` names the imported std/kvt module; give the declaration another name"},
        {"use \"std/share\";\nlet share = 2;\nfn main() { }", 3, 14,
         "`share` names the imported std/share module; give the declaration another name"},
        {"fn main() {", 1, 12, "unclosed `fn main()`; expected `}`"},
    };
    for (const Refusal& c : cases) {
        // Names the failing text in gtest's output, since every case shares the same assertions.
        SCOPED_TRACE(c.text);
        const auto program = parse(c.text);
        // `error()` is read only once the failure is confirmed; an unexpected success aborts the
        // test here.
        ASSERT_FALSE(program);
        EXPECT_EQ(program.error(), (ParseError{std::string(c.message), c.line, c.col}));
    }
}

// The refusals cover a missing `use`, a `let` outside `fn main()`, an unknown function, a name
// taken by an interpreter option, a malformed name and a repeated name. An accepted program then
// shows how the argument is recorded.
TEST(ProgramGrammar, ProgramArgumentsAreCheckedAndRecorded) {
    // The first two cases are placed at `args` (columns 21 and 25), so a missing `use` and a
    // top-level `let` are both reported at the call, not at the `use` or the `let`.
    const Refusal cases[] = {
        {"fn main() { let n = args.number(\"n\", 1); }", 1, 21,
         "`args.number` needs `use \"std/args\";` and a `let` inside `fn main()`"},
        {"use \"std/args\"; let n = args.number(\"n\", 1); fn main() { }", 1, 25,
         "`args.number` needs `use \"std/args\";` and a `let` inside `fn main()`"},
        {"use \"std/args\"; fn main() { let n = args.text(\"n\", 1); }", 1, 46,
         "std/args has no function `text`; use `args.number(\"name\", default)`"},
        {"use \"std/args\"; fn main() { let n = args.number(\"seed\", 1); }", 1, 55,
         "argument name `seed` is the interpreter's option `--seed`\nhelp: name the input otherwise, for "
         "example `seed_`"},
        {"use \"std/args\"; fn main() { let n = args.number(\"2x\", 1); }", 1, 53,
         "invalid argument name `2x`; expected an identifier"},
        {"use \"std/args\"; fn main() { let n = args.number(\"k\", 1); let m = args.number(\"k\", 2); }", 1, 81,
         "argument `k` is declared twice; read it once and reuse its binding"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.text);
        const auto program = parse(c.text);
        ASSERT_FALSE(program);
        EXPECT_EQ(program.error(), (ParseError{std::string(c.message), c.line, c.col}));
    }

    // Repeating `use "std/args"` is accepted. `seed_` passes the name check, though `seed` is
    // refused.
    const auto program =
        parse("use \"std/args\"; use \"std/args\"; fn main() { let a = 1; let n = args.number(\"seed_\", 3); }");
    ASSERT_TRUE(program) << program.error().message;
    ASSERT_EQ(program->args.size(), 1u);
    EXPECT_EQ(program->args[0].name, "seed_");
    // The argument's `let` field indexes `lets`: `a` is entry 0 and `n` is entry 1.
    EXPECT_EQ(program->args[0].let, 1u);
    ASSERT_EQ(program->lets.size(), 2u);
    EXPECT_EQ(program->lets[1].name, "n");
    // With no inputs set, the argument's default, 3, becomes the expression of its `let`.
    EXPECT_EQ(program->lets[1].expr, ast::Expr::num(3));
}

// A `let` depends on the caller's inputs through an argument the caller sets or a name that
// does; a later constant `let` of the same name clears it.
TEST(ProgramGrammar, InputDependenceFollowsTheLets) {
    // `inputs` are the names the caller sets; `dependent` is the set `input_lets` must equal after
    // parsing.
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> dependent;
    };
    // Traced with input `n`: `n` reads the argument, `m = n * 2` follows it, `k` and `q` are
    // constant, and `r = m + k` follows `m`. The final `let n = 5` makes `n` constant again,
    // leaving `{m, r}`.
    const std::string text =
        "use \"std/args\"; fn main() { let n = args.number(\"n\", 4); let m = n * 2; let k = 3; let q = k; "
        "let r = m + k; let n = 5; }";
    const Case cases[] = {
        {{}, {}},
        {{"n"}, {"m", "r"}},
        {{"other"}, {}},
    };
    for (const Case& c : cases) {
        auto tokens = lexer::lex(text);
        ASSERT_TRUE(tokens);
        Parser p(std::move(*tokens));
        // The caller's inputs are set on the parser before `program()` runs; `input_lets` is read
        // from the same parser afterwards.
        p.inputs = platform::NameSet(c.inputs.begin(), c.inputs.end());
        const auto program = p.program();
        ASSERT_TRUE(program) << program.error().message;
        EXPECT_EQ(p.input_lets, platform::NameSet(c.dependent.begin(), c.dependent.end()));
    }
}

// A family size is folded while parsing: `n * 2 + 1` with `let n = 4` gives 9. A stage without
// brackets has count 1 and is not a family.
TEST(ProgramGrammar, StagesTakeFamilySizesFromConstants) {
    const auto program = parse("let n = 4;\nfn main() {\n  stage s[n * 2 + 1] : delay;\n  stage f : fifo(2);\n}");
    ASSERT_TRUE(program) << program.error().message;
    EXPECT_TRUE(program->has_main);
    ASSERT_EQ(program->stages.size(), 2u);
    EXPECT_EQ(program->stages[0].name, "s");
    EXPECT_EQ(program->stages[0].count, 9u);
    EXPECT_TRUE(program->stages[0].family);
    EXPECT_EQ(program->stages[0].span.line, 3u);
    EXPECT_EQ(program->stages[0].span.col, 9u);
    EXPECT_EQ(program->stages[1].count, 1u);
    EXPECT_FALSE(program->stages[1].family);
    // Only the top-level `let n` lands in `definitions`; stages do not.
    ASSERT_EQ(program->definitions.size(), 1u);
    EXPECT_EQ(program->definitions[0].name, "n");

    // The refusal stands at column 21, the first digit of the size, after `[` at column 20.
    const auto refused = parse("fn main() { stage s[10001] : delay; }");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().line, 1u);
    EXPECT_EQ(refused.error().col, 21u);
}

// Family sizes of stages read through the whole grammar: refused sizes are placed at the size.
TEST(ProgramGrammar, StageFamilySizesAreRefusedAtTheSize) {
    const std::string positive = "array size must be a positive integer, found ";
    // The cap is 10000 members; zero, a non-integer constant (2.5) and an undeclared name are
    // refused at the size. Only the last text reads `k`, so passing `{"k"}` for every case affects
    // only that one.
    const Refusal cases[] = {
        {"fn main() { stage s[10001] : delay; }", 1, 21,
         "array size 10001 is more than a family holds (10000): every member is a pool or stage of its own"},
        {"fn main() { stage s[0] : delay; }", 1, 21, "array size must be a positive integer, found 0"},
        {"let h = 2.5;\nfn main() { stage s[h] : delay; }", 2, 21, "array size must be a positive integer, found 2.5"},
        {"fn main() { stage s[m] : delay; }", 1, 21,
         "array size must be a positive integer or a `let` constant that is one"},
        {"use \"std/args\"; fn main() { let k = args.number(\"k\", 2); stage s[k + 1] : delay; }", 1, 66,
         "the `let` override `k` affects an array size resolved during parsing"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.text);
        const auto program = parse(c.text, {"k"});
        ASSERT_FALSE(program);
        EXPECT_EQ(program.error(), (ParseError{std::string(c.message), c.line, c.col}));
    }
    // Without the caller setting `k`, its default folds.
    const auto program = parse("use \"std/args\"; fn main() { let k = args.number(\"k\", 2); stage s[k + 1] : delay; }");
    ASSERT_TRUE(program) << program.error().message;
    EXPECT_EQ(program->stages[0].count, 3u);
}

// Every argument name goes through the name check, whose message is placed after the name.
TEST(ProgramGrammar, ArgumentNamesFollowTheNameCheck) {
    // The list mixes an empty name, names starting with a digit or holding a hyphen, non-ASCII
    // letters, a keyword and the interpreter's option words. The test does not fix which are
    // refused; `check_name` decides each one and the parser must agree.
    const std::string_view names[] = {"", "2x", "a-b", "\u00B2x", "_", "\u00E9", "x\u00B2", "Seed", "seed_",
                                      "def", "log", "out", "seed", "json", "dump", "trace", "warmup", "format",
                                      "horizon", "workload", "arrivals", "instance"};
    for (std::string_view name : names) {
        SCOPED_TRACE(name);
        // `head` ends with the closing quote of the name, so the refusal column is the character
        // right after it, the comma.
        const std::string head = "use \"std/args\"; fn main() { let v = args.number(\"" + std::string(name) + "\"";
        const auto program = parse(head + ", 1); }");
        if (const auto refused = args::check_name(name)) {
            ASSERT_FALSE(program);
            // The message stands after the name, and columns count characters.
            const std::size_t col = chars(head) + 1;
            EXPECT_EQ(program.error(), (ParseError{*refused, 1, col}));
        } else {
            ASSERT_TRUE(program) << program.error().message;
            ASSERT_EQ(program->args.size(), 1u);
            EXPECT_EQ(program->args[0].name, name);
        }
    }
    // Pins one refused and one accepted name, so both branches of the loop above are exercised.
    EXPECT_TRUE(args::check_name("seed").has_value());
    EXPECT_FALSE(args::check_name("seed_").has_value());
}

// Each error column is computed from the text rather than written out, so the cases stay readable.
TEST(ProgramGrammar, CopyRelationsAreReadWithTheirClauses) {
    // Each refusal is placed at the first occurrence of `at` in its text.
    struct Case {
        std::string text;
        std::string_view at;
        std::string message;
    };
    // `head` is 44 ASCII characters. In "kvt.copy (p, d); }" the `(` is at byte 53, so the refusal
    // is at column 54.
    const std::string head = "use \"std/kvt\"; use \"std/share\"; fn main() { ";
    const Case cases[] = {
        {"fn main() { kvt.nixl_pull (p, d, share = share.maxmin); }", "kvt", "`kvt.nixl_pull` needs `use \"std/kvt\";`"},
        {head + "kvt.copy (p, d); }", "(",
         "std/kvt has no function `copy`; it has `nixl_pull (SOURCE, READER, …)` and `nixl_push (SOURCE, READER, …)`"},
        {head + "kvt.nixl_pull (p, d, latency = 1); }", "kvt.",
         "`kvt.nixl_pull (p, d)`: concurrent copies divide the NICs by the policy the relation names; write `share = "
         "share.maxmin` or `share = share.bottleneck` (`use \"std/share\";`)"},
        {head + "kvt.nixl_push (p, d, latency = 1, latency = 2, share = share.maxmin); }", "latency = 2",
         "`kvt.nixl_push` takes `latency` once"},
        {head + "kvt.nixl_pull (p, d, share = share.maxmin, share = share.bottleneck); }", "share = share.b",
         "`kvt.nixl_pull` takes `share` once"},
        {head + "kvt.nixl_pull (p, d, delay = 1); }", "delay",
         "`kvt.nixl_pull` takes `latency = …` and `share = …`, found `delay`"},
        {head + "kvt.nixl_pull (p, d, share = share.fair); }", "fair",
         "std/share has no policy `fair`; it has `share.maxmin` or `share.bottleneck`"},
        {head + "kvt.nixl_pull (p); }", ");", "expected Comma, found RParen"},
        {head + "kvt.nixl_pull (p, d, share = share.maxmin) }", "}", "expected Semi, found RBrace"},
        // A well-formed relation goes on to the check of its queues.
        {head + "kvt.nixl_push (p, d, latency = 1, share = share.bottleneck); }", "p, d",
         "error[E-copy-no-queue]: `kvt.nixl_push (p, d)`: no queue `p` is declared above\nhelp: declare `queue p` "
         "above the relation, or name a queue that is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto program = parse(c.text);
        ASSERT_FALSE(program);
        const std::size_t from = c.text.starts_with("use") ? head.size() : 0;
        // The column is the number of characters before the match, plus one.
        const std::size_t col = chars(std::string_view(c.text).substr(0, c.text.find(c.at, from))) + 1;
        EXPECT_EQ(program.error(), (ParseError{c.message, 1, col}));
    }
}

// The names a request's callers read: `cached`, `computed`, what each queue's entries (not a
// gateway's `route`) set and mark, and what the server's body assigns.
TEST(ProgramGrammar, ServedNamesComeFromTheQueuesAndTheServer) {
    // An empty token stream is enough to call `served()` without running `program()`.
    auto tokens = lexer::lex("");
    ASSERT_TRUE(tokens);
    Parser p(std::move(*tokens));
    // With no queues declared, the served names are only the two built-in ones.
    EXPECT_EQ(p.served().served, (std::vector<std::string>{"cached", "computed"}));
    EXPECT_TRUE(p.served().server_assigned.empty());

    queue::QueueDecl gate;
    gate.name = "g";
    // The `route` entry's local `hidden` must not appear among the served names, while the `admit`
    // entry's locals do.
    gate.entries.push_back({.verb = "route", .locals = {"hidden"}});
    gate.entries.push_back({.verb = "admit", .locals = {"a", "b"}});
    gate.marks = {"seen"};
    queue::QueueDecl work;
    work.name = "w";
    work.entries.push_back({.verb = "prefill", .locals = {"t"}});
    // `queues` and `server_body` are assigned directly, as if parsing had filled them in.
    p.queues = {gate, work};
    // Builds a statement that assigns 1 to `name`.
    const auto set = [](std::string name) { return ast::Stmt{ast::Stmt::Set{std::move(name), ast::Expr::num(1)}}; };
    p.server_body = Body{0, {set("x"), ast::Stmt{ast::Stmt::Loop{{set("y"), set("x")}}}}};
    const Served served = p.served();
    // Names are qualified by queue (`g.a`), in queue order; within `g`, entry locals come before
    // marks.
    EXPECT_EQ(served.served, (std::vector<std::string>{"cached", "computed", "g.a", "g.b", "g.seen", "w.t"}));
    // Assignments are gathered in statement order, including those inside the loop, and the
    // repeated `x` is kept.
    EXPECT_EQ(served.server_assigned, (std::vector<std::string>{"x", "y", "x"}));
}

// The cost records leave the parser for the program in byte order of their keys.
TEST(ProgramGrammar, CostRecordsMoveIntoTheProgramInKeyOrder) {
    auto tokens = lexer::lex("fn main() { }");
    ASSERT_TRUE(tokens);
    Parser p(std::move(*tokens));
    // The records are given out of order; two keys have a dotted prefix and one starts with an
    // uppercase letter.
    p.costs = {{"q.c", {"kv"}}, {"Z", {"a", "b"}}, {"c", {"b"}}, {"p.c", {"x"}}};
    const auto program = p.program();
    ASSERT_TRUE(program) << program.error().message;
    // Byte order puts `Z` (0x5A) before `c` (0x63), and `c` before `p.c` and `q.c`.
    EXPECT_EQ(program->costs,
              (std::vector<ast::CostRecord>{{"Z", {"a", "b"}}, {"c", {"b"}}, {"p.c", {"x"}}, {"q.c", {"kv"}}}));
    // `program()` moves the records out, leaving the parser's list empty.
    EXPECT_TRUE(p.costs.empty());
}

TEST(ProgramGrammar, EmptyTextHasNoMainAndAnUnusedOverrideIsRefused) {
    const auto empty = parse("");
    ASSERT_TRUE(empty);
    // Empty text yields a default `Program`, so `has_main` holds whatever value that default gives
    // it.
    EXPECT_EQ(*empty, ast::Program{});

    const std::vector<std::pair<std::string, std::string>> defs = {{"f", "1"}};
    const auto program = parse_with("fn main() { }", defs, {});
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error(),
              (ParseError{"unknown `def` override `f`\nhelp: an override replaces the body of a declared `def "
                          "NAME(...) { expr }`; the program declares: none",
                          0, 0}));

    // Of two overrides no definition takes, the first in the caller's order is reported.
    const std::vector<std::pair<std::string, std::string>> two = {{"g", "2"}, {"f", "1"}};
    // `g` is reported although `f` sorts first, so the check follows the caller's order.
    const auto first = parse_with("fn main() { }", two, {});
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message.starts_with("unknown `def` override `g`\n"));
}

TEST(ProgramGrammar, ClaimsAndGauges) {
    // Three claims cover each form: `every iteration of`, `some iteration of` with a `given` and
    // an indexed stage, and `at end`. A gauge follows.
    const auto program = parse(
        "fn main() {\n  stage s : delay;\n  claim c : every iteration of s (1);\n"
        "  claim d given (2) : some iteration of s[0] (3);\n  claim e : at end (4);\n  gauge g = 5;\n}");
    ASSERT_TRUE(program) << program.error().message;
    ASSERT_EQ(program->claims.size(), 3u);
    const ast::ClaimDecl& c = program->claims[0];
    EXPECT_EQ(c.name, "c");
    EXPECT_EQ(c.given, std::nullopt);
    ASSERT_NE(std::get_if<ast::ClaimOver::EveryIteration>(&c.over.v), nullptr);
    EXPECT_EQ(std::get<ast::ClaimOver::EveryIteration>(c.over.v).stage.name, "s");
    EXPECT_EQ(c.expr, ast::Expr::num(1));
    EXPECT_EQ(c.span.line, 3u);
    EXPECT_EQ(c.span.col, 9u);
    const ast::ClaimDecl& d = program->claims[1];
    EXPECT_EQ(d.given, ast::Expr::num(2));
    ASSERT_NE(std::get_if<ast::ClaimOver::SomeIteration>(&d.over.v), nullptr);
    // `s[0]` keeps its index, unlike the bare `s` of the first claim.
    EXPECT_TRUE(std::get<ast::ClaimOver::SomeIteration>(d.over.v).stage.index.has_value());
    EXPECT_NE(std::get_if<ast::ClaimOver::AtEnd>(&program->claims[2].over.v), nullptr);
    EXPECT_EQ(program->claims[2].expr, ast::Expr::num(4));
    ASSERT_EQ(program->gauges.size(), 1u);
    EXPECT_EQ(program->gauges[0].name, "g");
    EXPECT_EQ(program->gauges[0].expr, ast::Expr::num(5));

    const Refusal cases[] = {
        {"let x = 1; fn main() { gauge x = 2; }", 1, 30,
         "`x` is a `let` constant at 1:5; a gauge named `x` would make the one word mean two things\n"
         "help: rename one of the two declarations"},
        {"fn main() { claim c : when (1); }", 1, 23,
         "a claim is `every iteration of STAGE (…)`, `some iteration of STAGE (…)` or `at end (…)`, found `when`"},
        {"fn main() { claim c : at start (1); }", 1, 26, "expected `end`, found `start`"},
        {"fn main() { claim c : every iteration (1); }", 1, 39, "expected `of`, found LParen"},
        {"fn main() { claim c : every iteration of (1); }", 1, 42, "expected identifier, found LParen"},
        {"fn main() { claim c : at end; }", 1, 29, "expected LParen, found Semi"},
        {"fn main() { claim enter : at end (1); }", 1, 19, "`enter` is a retired word and names nothing: " +
                                                          std::string(*retired("enter"))},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.text);
        const auto refused = parse(r.text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), (ParseError{std::string(r.message), r.line, r.col}));
    }
}

// The workload's `tool` asks for a stage the parser supplies at the end of input; a declaration
// that already claims the name is refused at the asking token. The statement that asks is read
// later in the grammar, so the request is set here as that statement sets it.
TEST(ProgramGrammar, TheToolStageIsSuppliedUnlessItsNameIsTaken) {
    // `message` holds the expected refusal; its absence means the `tool` stage must be supplied.
    struct Case {
        std::string text;
        std::optional<std::string> message;  // none: the stage is supplied
    };
    const Case cases[] = {
        {"fn main() { stage a : delay; }", std::nullopt},
        {"fn main() { stage tool : delay; }",
         "the workload's `tool` runs on a stage `tool` the parser supplies, and `tool` is a stage declared below it "
         "at 1:19\nhelp: declare `stage tool` above the workload to use it, or remove that declaration"},
        {"fn main() { let tool = 1; }",
         "the workload's `tool` runs on a stage `tool` the parser supplies, and `tool` is a `let` constant at 1:17\n"
         "help: rename one of the two declarations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto tokens = lexer::lex(c.text);
        ASSERT_TRUE(tokens);
        Parser p(std::move(*tokens));
        // Tokens are counted from 0: `fn`, `main`, `(`, `)`, then `{` at index 4, which lies at
        // column 11.
        p.tool_at = 4;  // the `{` of `fn main`
        const auto program = p.program();
        if (!c.message) {
            ASSERT_TRUE(program) << program.error().message;
            // The supplied stage is appended after `a`, as a delay stage of count 1, not a family.
            ASSERT_EQ(program->stages.size(), 2u);
            const ast::StageDecl& tool = program->stages.back();
            EXPECT_EQ(tool.name, "tool");
            EXPECT_TRUE(std::holds_alternative<ast::StageKind::Delay>(tool.kind.v));
            EXPECT_EQ(tool.count, 1u);
            EXPECT_FALSE(tool.family);
            EXPECT_EQ(tool.span.line, 1u);
            // The supplied stage takes the position of the token that asked for it.
            EXPECT_EQ(tool.span.col, 11u);
            // The name is also added to `stage_names`, the parser's own list.
            EXPECT_EQ(p.stage_names.back(), "tool");
            continue;
        }
        ASSERT_FALSE(program);
        EXPECT_EQ(program.error().message, *c.message);
        EXPECT_EQ(program.error().line, 1u);
        // Both refusals are placed at the asking token, not at the clashing declaration.
        EXPECT_EQ(program.error().col, 11u);
    }
}

}  // namespace
}  // namespace vorn::frontend::parser
