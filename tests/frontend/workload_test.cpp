// The workload file's grammar and the server item: which file may hold which item, the
// `workload { … }` block with its clauses, the server's signature, and the program's interface
// with the reply's check.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/scans.hpp"
#include "platform/assert.hpp"

namespace vorn::frontend::parser {
namespace {

// Has no `server`, so a case read against it fails in the workload file or at top level.
constexpr std::string_view kDeployment = "fn main() {\n}\n";  // two lines
// A deployment whose server takes nothing, for a workload that pairs with it.
constexpr std::string_view kServed = "fn main() {\n  server { }\n}\n";

// A deployment and a workload read together, with the parser kept for its state.
struct Read {
    // Kept so tests can inspect state the parse recorded: side, sends, signature, hidden_at, tool
    // positions and server_body. Recorded positions index `parser.tokens`.
    Parser parser;
    // Holds either the assembled program or the ParseError.
    Result<ast::Program> program;
};

Read read(std::string_view workload, std::string_view deployment = kServed) {
    const paired::Paired pair(deployment, workload, "d.vn", "w.vn");
    auto joined = pair.tokens();
    VORN_ASSERT(joined.has_value(), "a test pair joins");
    Parser p(std::move(joined->tokens));
    p.paired = joined->lines;
    auto program = p.program();
    return {std::move(p), std::move(program)};
}

// The message of a paired parse, drawn at (line, col) of the file `label` holding `text`.
std::string placed(std::string_view label, std::string_view text, std::size_t line, std::size_t col,
                   std::string_view message) {
    // The expected text uses the file's own numbering: label, then a one-column span rendered
    // against that file alone.
    return std::string(label) + ": " + diagnostic::Span{line, col, 1}.render(text, message);
}

// A success returns "no failure", so it can never match an expected placed message.
std::string paired_failure(std::string_view deployment, std::string_view workload) {
    const auto got = parse_paired(paired::Paired(deployment, workload, "d.vn", "w.vn"), {}, {});
    return got ? std::string("no failure") : got.error();
}

// A bare session leaves the workload block equal to a default one. The session is stored in the
// program itself, with the server's body placed between Server{true} and Server{false} after the
// `turn`, and ending in End.
TEST(Workload, OnlyASessionLeavesEverythingElseAtItsDefault) {
    auto r = read("workload {\n  session { turn; }\n}");
    ASSERT_TRUE(r.program.has_value()) << display(r.program.error());
    ASSERT_TRUE(r.program->workload.has_value());
    EXPECT_EQ(*r.program->workload, ast::Workload{});
    // The session's request is where the server's (empty) body stands, and the session ends.
    EXPECT_EQ(r.program->session,
              (std::vector<ast::Stmt>{ast::Stmt{ast::Stmt::Turn{}}, ast::Stmt{ast::Stmt::Server{true}},
                                      ast::Stmt{ast::Stmt::Server{false}}, ast::Stmt{ast::Stmt::End{}}}));
    EXPECT_EQ(r.parser.side, Side::Other);
}

// Each later `arrive` replaces the earlier one, and `arrive none` clears any earlier arrival to
// nullopt.
TEST(Workload, ArrivalClausesAndALaterOneReplacesTheEarlier) {
    using Kind = ast::Arrival::Kind;
    const std::pair<std::string_view, std::optional<ast::Arrival>> cases[] = {
        {"arrive poisson (2);", ast::Arrival{Kind::Poisson, ast::Expr::num(2)}},
        {"arrive renewal (3);", ast::Arrival{Kind::Renewal, ast::Expr::num(3)}},
        {"arrive closed (4);", ast::Arrival{Kind::Closed, ast::Expr::num(4)}},
        {"arrive batch (5);", ast::Arrival{Kind::Batch, ast::Expr::num(5)}},
        {"arrive none;", std::nullopt},
        {"arrive poisson (2); arrive closed (7);", ast::Arrival{Kind::Closed, ast::Expr::num(7)}},
        {"arrive poisson (2); arrive none;", std::nullopt},
    };
    // Each clause list is wrapped in its own `workload { … }` and read against kServed.
    for (const auto& [clauses, arrival] : cases) {
        auto r = read("workload { " + std::string(clauses) + " }");
        ASSERT_TRUE(r.program.has_value()) << clauses << ": " << display(r.program.error());
        EXPECT_EQ(r.program->workload->arrival, arrival) << clauses;
    }
}

// A later `trace`, `init` or `turn` replaces the earlier one instead of appending to it. That is
// why init keeps only `set y` and the trace is b.csv, ordered.
TEST(Workload, TraceInitTurnAndHiddenClauses) {
    auto r = read(
        "workload {\n  trace \"a.csv\";\n  trace \"b.csv\" ordered;\n  init { set x = 1; }\n  init { set y = 1; }\n"
        "  turn { set z = 2; }\n}");
    ASSERT_TRUE(r.program.has_value()) << display(r.program.error());
    const ast::Workload& w = *r.program->workload;
    EXPECT_EQ(w.trace, (ast::Trace{"b.csv", true}));
    ASSERT_EQ(w.init.size(), 1u);
    EXPECT_EQ(w.init[0].as<ast::Stmt::Set>()->name, "y");
    ASSERT_EQ(w.turn.size(), 1u);
    EXPECT_EQ(w.turn[0].as<ast::Stmt::Set>()->name, "z");

    // The workload's own `hidden` names are collected, and refused as the server is paired with it.
    auto hidden = read("workload {\n  hidden a, b;\n  hidden c;\n}");
    ASSERT_FALSE(hidden.program.has_value());
    EXPECT_EQ(hidden.program.error(),
              (ParseError{"`hidden a, b, c;` in `workload`: the server hides a parameter in its signature\nhelp: "
                          "`server (…, hidden a, b, c, …)`",
                          5, 3}));
    ASSERT_TRUE(hidden.parser.hidden_at.has_value());
    // `hidden_at` keeps the first `hidden` clause, not the last.
    EXPECT_EQ(hidden.parser.tokens[*hidden.parser.hidden_at].line, 5u) << "the first `hidden` is kept";

    // Without `ordered`, a trace's flag is false.
    auto unordered = read("workload { trace \"t.csv\"; }");
    ASSERT_TRUE(unordered.program.has_value()) << display(unordered.program.error());
    EXPECT_EQ(unordered.program->workload->trace, (ast::Trace{"t.csv", false}));
}

// A bare `a` becomes a variable located at its own token, 5:9. `b: 2` keeps the plain expression
// with no location, and `at` for `c: a` points at the name `c` (column 18), not at its value.
TEST(Workload, SendBindsBareNamesToTheirOwnReadsAndOthersToTheirExpressions) {
    auto r = read("workload {\n  send (a, b: 2, c: a);\n  turn { set a = 1; }\n}", "fn main() {\n  server (a, b, c) { }\n}\n");
    ASSERT_TRUE(r.program.has_value()) << display(r.program.error());
    ASSERT_TRUE(r.parser.send_at.has_value());
    EXPECT_EQ(r.parser.tokens[*r.parser.send_at].tok.text, "send");
    ASSERT_EQ(r.parser.sends.size(), 3u);
    const Bound& a = r.parser.sends[0];
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.expr, ast::Expr::located(diagnostic::Span{5, 9, 1}, ast::Expr::var("a")));
    EXPECT_EQ(r.parser.tokens[a.at].col, 9u);
    EXPECT_EQ(r.parser.sends[1].expr, ast::Expr::num(2));
    EXPECT_EQ(r.parser.sends[2].name, "c");
    EXPECT_EQ(r.parser.tokens[r.parser.sends[2].at].col, 18u);
}

// Lines and columns count in the workload file's own text. For example, `send (a, b, a)` places
// the refusal at column 15, the repeated `a`, and a duplicate `send` or session is placed at the
// second one.
TEST(Workload, WorkloadRefusalsArePlacedInTheWorkloadFile) {
    struct Case {
        std::string_view workload;
        std::size_t line;
        std::size_t col;
        std::string message;
    };
    const Case cases[] = {
        {"workload {\n  send (a);\n  send (b);\n}", 3, 3, "duplicate `send` in workload"},
        {"workload {\n  send ();\n}", 2, 3, "`send ()` sends nothing: leave it out"},
        {"workload {\n  send (a, b, a);\n}", 2, 15, "`send` names `a` twice"},
        {"workload {\n  send (a: (a));\n}", 2, 9, "`a: a` sends `a` as it is: write `send (a)`"},
        {"workload {\n  arrive uniform (2);\n}", 2, 10, "expected `none`, found `uniform`"},
        {"workload {\n  session { turn; }\n  session { }\n}", 3, 3, "duplicate session in workload"},
        {"workload {\n  stage s : delay;\n}", 2, 3, "unexpected `stage` in workload"},
        {"workload {\n  hidden ;\n}", 2, 10, "expected identifier, found Semi"},
        {"workload {\n  trace \"t\" sorted;\n}", 2, 13, "expected Semi, found `sorted`"},
        {"workload { }\nworkload { }", 2, 10,
         "error[E-one-workload]: duplicate workload\nhelp: a workload file has one `workload { … }`: its arrivals "
         "and sessions, one client"},
        {"workload { }\nqueue q : prefill { }", 2, 1,
         "`queue` is the deployment file's: a workload file declares its constants and inputs (`let`), definitions "
         "(`def`), its own stages and pools and `workload { … }`"},
        {"workload { }\nserver { }", 2, 1,
         "`server` is the deployment file's: a workload file declares its constants and inputs (`let`), "
         "definitions (`def`), its own stages and pools and `workload { … }`"},
        {"workload { }\nsession { }", 2, 1,
         "`session` belongs inside `workload { … }`: the sequence of a session's turns"},
        // A name that is no word of the language goes on to the ordinary items.
        {"workload { }\nfoo;", 2, 1, "unexpected `foo` at top level"},
    };
    // Each case is paired with kDeployment and rendered as `w.vn`, so a misplaced blame would show
    // as the wrong label or line.
    for (const Case& c : cases) {
        EXPECT_EQ(paired_failure(kDeployment, c.workload), placed("w.vn", c.workload, c.line, c.col, c.message))
            << c.workload;
    }
    // An unclosed block is refused at its own brace, in the workload, rather than take the brace
    // of `fn main` as its own and leave the deployment to be blamed.
    const std::string unclosed = "this `{` is never closed: a workload file closes every brace it opens";
    // Column 10 is the `{` after `workload`.
    EXPECT_EQ(paired_failure(kDeployment, "workload {"), placed("w.vn", "workload {", 1, 10, unclosed));
    // The deployment here is itself unclosed, yet the blame still falls on the workload's own
    // brace.
    EXPECT_EQ(paired_failure("fn main() {", "workload {\n  session { turn; }"),
              placed("w.vn", "workload {\n  session { turn; }", 1, 10, unclosed));
}

TEST(Workload, AWorkloadInTheDeploymentIsRefused) {
    // A `workload` block inside the deployment is refused at its keyword, d.vn 2:3, when a
    // workload file is paired with it.
    const std::string_view deployment = "fn main() {\n  workload { }\n}\n";
    EXPECT_EQ(paired_failure(deployment, "workload { }"),
              placed("d.vn", deployment, 2, 3,
                     "error[E-workload-in-deployment]: the workload is the workload file's: this deployment is "
                     "paired with one, so it declares none"));

    // Read alone, the deployment gives a different message, placed at 2:12, the block's `{`.
    const auto alone = parse_with("fn main() {\n  workload { }\n}", {}, {});
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error(),
              (ParseError{"error[E-workload-in-deployment]: a workload is a file of its own, given when the program "
                          "runs: `--workload W.vn` (zuveve: `workload=`)\nhelp: move `workload { … }`, with the "
                          "`let`s, `def`s, stages and pools only it reads, to a file of its own",
                          2, 12}));
}

// The workload's `let n` is renamed `w·n`, and its uses follow, as the arrival's located variable
// shows. Its stage keeps the name `ws`, and `use "std/args"` sets use_args.
TEST(Workload, AWorkloadFileKeepsItsOwnItems) {
    auto r = read("use \"std/args\";\nlet n = 2;\nstage ws : delay;\nworkload { arrive poisson (n); }");
    ASSERT_TRUE(r.program.has_value()) << display(r.program.error());
    EXPECT_TRUE(r.parser.use_args);
    ASSERT_EQ(r.program->lets.size(), 1u);
    EXPECT_EQ(r.program->lets[0].name, "w·n");
    ASSERT_EQ(r.program->stages.size(), 1u);
    EXPECT_EQ(r.program->stages[0].name, "ws");
    EXPECT_EQ(r.program->workload->arrival->value,
              ast::Expr::located(diagnostic::Span{7, 28, 1}, ast::Expr::var("w·n")));
}

// ---- The server ----

TEST(Server, TheSignatureHoldsParametersAndReplyNames) {
    // `hidden` marks only the parameter it precedes, so `b` is not hidden. `b` is at column 21 of
    // "  server (hidden a, b)", and reply entries hold the name in `.second`.
    auto r = read("workload { send (a: 1, b: 2); }", "fn main() {\n  server (hidden a, b) reply (r) { set r = a; }\n}\n");
    ASSERT_TRUE(r.program.has_value()) << display(r.program.error());
    ASSERT_TRUE(r.parser.signature.has_value());
    const Signature& s = *r.parser.signature;
    ASSERT_EQ(s.params.size(), 2u);
    EXPECT_EQ(s.params[0].name, "a");
    EXPECT_TRUE(s.params[0].hidden);
    EXPECT_EQ(s.params[1].name, "b");
    EXPECT_FALSE(s.params[1].hidden);
    EXPECT_EQ(r.parser.tokens[s.params[1].at].col, 21u);
    ASSERT_EQ(s.reply.size(), 1u);
    EXPECT_EQ(s.reply[0].second, "r");
    EXPECT_EQ(r.program->server.size(), 1u);
    EXPECT_EQ(r.parser.side, Side::Other);

    // Calling interface() again succeeds. The interface lists the sent names in signature order,
    // hidden ones included, and the reply names.
    ASSERT_TRUE(r.parser.interface(*r.program).has_value());
    ASSERT_TRUE(r.program->interface.has_value());
    EXPECT_EQ(r.program->interface->send, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.program->interface->reply, (std::vector<std::string>{"r"}));
}

// Columns count on the deployment's second line. The duplicate server is placed at its `{` (21),
// and `server ()` at its `)` (11).
TEST(Server, ServerRefusalsArePlaced) {
    struct Case {
        std::string_view server;  // on the deployment's second line, from column 3
        std::size_t col;
        std::string message;
    };
    // In `server (a, b, c, hidden b, a)` the refusal names `b` at column 27, because it repeats
    // first in the order written, even though `a` also repeats.
    const Case cases[] = {
        {"server { } server { }", 21,
         "error[E-one-server]: duplicate server\nhelp: a deployment has one `server`, where each request enters: "
         "write one `server { … }` with both bodies, or route each request to one in a gateway (`queue gw : "
         "gateway { route { … } }`, `gw.route();`)"},
        {"server () { }", 11, "`server ()` takes nothing, as `server { … }` does: write that"},
        {"server (a, b, a) { }", 17, "duplicate parameter `a`"},
        // The first name that repeats one before it, in the order written.
        {"server (a, b, c, hidden b, a) { }", 27, "duplicate parameter `b`"},
        {"server (a = 1) { }", 13, "`a = …`: a parameter has no default; the workload sends it"},
        {"server (a) reply (b, a) { }", 24, "`a` is named twice in the server's signature"},
        {"server reply (b, b) { }", 20, "`b` is named twice in the server's signature"},
        {"server (a, b) reply (c, d, d, b) { }", 30, "`d` is named twice in the server's signature"},
        {"server reply () { }", 17, "expected identifier, found RParen"},
        {"server { turn; }", 12, "`turn` is the session's: the next turn is the workload's decision, not the server's"},
    };
    // Every case is paired with an empty workload, so only the server line can fail.
    for (const Case& c : cases) {
        const std::string deployment = "fn main() {\n  " + std::string(c.server) + "\n}\n";
        EXPECT_EQ(paired_failure(deployment, "workload { }"), placed("d.vn", deployment, 2, c.col, c.message))
            << c.server;
    }
}

// In this case, `own` is the fixed names plus those set in `init` and `session`, sorted. `known`
// appends what `turn` sets in the order written (`x`, `serial`), and `x` is sent as it is.
TEST(Server, TheInterfaceListsTheWorkloadsOwnNames) {
    auto r = read("workload {\n  init { set turn_no = 0; }\n  turn { set x = 1; set serial = 2; }\n  session { set w = "
                  "1; turn; set w = 2; }\n  send (x);\n}",
                  "fn main() {\n  server (x) { }\n}\n");
    ASSERT_TRUE(r.program.has_value()) << display(r.program.error());
    // The assembly built the interface; `x`, sent as it is, is read as the workload's own.
    ASSERT_TRUE(r.program->interface.has_value());
    const ast::Interface& i = *r.program->interface;
    EXPECT_EQ(i.send, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(i.reply.empty());
    const std::vector<std::string> own = {"forced", "more", "new", "out", "think", "turn_no", "w"};
    EXPECT_EQ(i.own, own);
    std::vector<std::string> known = own;
    known.insert(known.end(), {"x", "serial"});
    EXPECT_EQ(i.known, known);

    // Without a session, `w` drops out and only the fixed names and `turn_no` remain.
    auto no_session = read("workload {\n  init { set turn_no = 0; }\n  turn { set x = 1; }\n  send (x);\n}",
                           "fn main() {\n  server (x) { }\n}\n");
    ASSERT_TRUE(no_session.program.has_value()) << display(no_session.program.error());
    ASSERT_TRUE(no_session.program->interface.has_value());
    EXPECT_EQ(no_session.program->interface->own,
              (std::vector<std::string>{"forced", "more", "new", "out", "think", "turn_no"}));
}

TEST(Server, NoInterfaceWithoutAWorkload) {
    // This is lexed and parsed alone, with no paired workload, so positions are this single line's
    // own.
    auto tokens = lexer::lex("fn main() { server (x) reply (r) { } }");
    ASSERT_TRUE(tokens.has_value());
    Parser p(std::move(*tokens));
    auto program = p.program();
    // The refusal is placed at 1:13, the `server` keyword.
    ASSERT_FALSE(program.has_value()) << "a server runs against a workload";
    EXPECT_EQ(program.error(), (ParseError{"the server needs a workload to run: give the workload's file, `--workload "
                                           "W.vn` (zuveve: `workload=`)",
                                           1, 13}));
    ast::Program alone;
    // With no workload in the program, interface() succeeds and builds nothing.
    ASSERT_TRUE(p.interface(alone).has_value()) << "the reply is checked only against a workload";
    EXPECT_FALSE(alone.interface.has_value());
}

// A reply name counts as set only if every path that does not `end;` sets it. An `if` without
// `else`, a `loop`, a `while` or a `fork` body does not count, while an `end;` branch excuses its
// path.
TEST(Server, EveryReplyNameIsSetOnEveryPathThatDoesNotEnd) {
    const std::pair<std::string_view, bool> cases[] = {
        {"set r = 1;", true},
        {"choose r in 4 by (1);", true},
        {"if (c) { set r = 1; }", false},
        {"if (c) { set r = 1; } else { end; }", true},
        {"if (c) { set r = 1; } set r = 2;", true},
        {"if (c) { set r = 1; set s = 1; } else { set s = 2; set t = 3; }", false},
        {"if (c) { set s = 1; set t = 1; set r = 1; } else { set r = 2; }", true},
        {"if (c) { if (d) { set r = 1; } else { end; } } else { set r = 2; }", true},
        {"if (c) { end; } else { if (d) { set r = 1; } else { set r = 2; } }", true},
        {"loop { set r = 1; }", false},
        {"while (c) { set r = 1; }", false},
        {"fork { set r = 1; }", false},
        {"set q = 1;", false},
        {"", false},
    };
    // `q` is always set by the prefix, so only `r` decides each case.
    for (const auto& [body, sets] : cases) {
        const std::string deployment = "fn main() {\n  server reply (q, r) { set q = 0; " + std::string(body) + " }\n}\n";
        // The reply is checked as the server is put together with the workload.
        auto r = read("workload { }", deployment);
        EXPECT_EQ(r.program.has_value(), sets) << body;
        if (sets) {
            EXPECT_TRUE(sets_always(r.program->server, "r")) << body;
            EXPECT_TRUE(r.program->interface.has_value()) << body;
            continue;
        }
        // A failed parse has no program, so the body is checked through the parser's recorded
        // server_body.
        EXPECT_FALSE(sets_always(r.parser.server_body->statements, "r")) << body;
        EXPECT_EQ(r.program.error(),
                  (ParseError{"the reply carries `r`, and the server can complete a request without setting it\n"
                              "help: `set r = …;` on every path that does not `end;`",
                              2, 20}))
            << body;
    }
}

}  // namespace
}  // namespace vorn::frontend::parser
