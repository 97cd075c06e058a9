// Pools: the declaration's grammar with every option and its refusals, the placement of pools on
// devices and engines with the linking of engines to their KV pools and admitted queues, and the
// refusal of bodies that bypass an engine.

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using ast::PoolDecl;

Result<ast::Program> parse(std::string_view text) { return parse_with(text, {}, {}); }

// The one pool of `fn main() { pool p { BODY } }`.
PoolDecl pool_with(std::string_view body) {
    const std::string text = "fn main() { pool p { " + std::string(body) + " } }";
    const auto program = parse(text);
    EXPECT_TRUE(program.has_value()) << text << ": " << (program ? "" : program.error().message);
    if (!program || program->pools.size() != 1) return {};
    return program->pools.front();
}

Expr expr_of(std::string_view text) {
    auto e = parse_expr(text);
    EXPECT_TRUE(e.has_value()) << text;
    return e ? std::move(*e) : Expr::num(0);
}

bool alike(const std::vector<Expr>& got, std::initializer_list<std::string_view> want) {
    if (got.size() != want.size()) return false;
    std::size_t i = 0;
    for (std::string_view w : want) {
        if (!Expr::same_syntax(got[i++], expr_of(w))) return false;
    }
    return true;
}

TEST(PoolGrammar, AnEmptyBlockTakesEveryDefault) {
    const auto program = parse("fn main() {\n  pool kv { }\n}");
    ASSERT_TRUE(program.has_value()) << program.error().message;
    ASSERT_EQ(program->pools.size(), 1u);
    const PoolDecl& p = program->pools.front();
    EXPECT_EQ(p.name, "kv");
    EXPECT_EQ(p.cap, Expr::num(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(p.block || p.evict || p.queue || p.queue_every || p.spill || p.admit_via);
    EXPECT_TRUE(std::holds_alternative<ast::PreemptOrder::None>(p.preempt.v));
    EXPECT_EQ(p.count, 1u);
    EXPECT_FALSE(p.family);
    EXPECT_FALSE(p.reserve_held);
    ASSERT_TRUE(p.span.has_value());
    EXPECT_EQ(*p.span, (diagnostic::Span{2, 8, 2}));
}

TEST(PoolGrammar, FamilySizeGivesMembers) {
    const auto program = parse("let n = 3; fn main() { pool p[n * 2] { cap 4; } }");
    ASSERT_TRUE(program.has_value()) << program.error().message;
    EXPECT_EQ(program->pools.front().count, 6u);
    EXPECT_TRUE(program->pools.front().family);
}

struct OptionCase {
    std::string_view body;
    std::function<bool(const PoolDecl&)> holds;
};

TEST(PoolGrammar, OptionsFillTheRecord) {
    using Order = ast::PreemptOrder;
    const auto by = [](const PoolDecl& p) { return std::get_if<Order::By>(&p.preempt.v); };
    const OptionCase cases[] = {
        {"cap 4 * k;", [](const PoolDecl& p) { return Expr::same_syntax(p.cap, expr_of("4 * k")); }},
        {"block 16;", [](const PoolDecl& p) { return p.block && Expr::same_syntax(*p.block, expr_of("16")); }},
        {"evict by (k, -j);", [](const PoolDecl& p) { return p.evict && alike(*p.evict, {"k", "-j"}); }},
        // The later option wins: `lru` leaves no keys.
        {"evict by (k); evict lru;", [](const PoolDecl& p) { return !p.evict; }},
        {"queue fifo every (2);",
         [](const PoolDecl& p) { return !p.queue && p.queue_every && Expr::same_syntax(*p.queue_every, expr_of("2")); }},
        {"queue by (age) every (t + 1);",
         [](const PoolDecl& p) {
             return p.queue && alike(*p.queue, {"age"}) && p.queue_every &&
                    Expr::same_syntax(*p.queue_every, expr_of("t + 1"));
         }},
        {"queue by (age); queue fifo;", [](const PoolDecl& p) { return !p.queue && !p.queue_every; }},
        {"preempt by (k); preempt none;", [](const PoolDecl& p) { return std::holds_alternative<Order::None>(p.preempt.v); }},
        {"preempt by (k);", [&](const PoolDecl& p) { return by(p) && alike(by(p)->keys, {"k"}) && !by(p)->tail; }},
        {"preempt by (k, j) requeue tail;",
         [&](const PoolDecl& p) { return by(p) && alike(by(p)->keys, {"k", "j"}) && by(p)->tail; }},
        {"preempt by (k) requeue head;", [&](const PoolDecl& p) { return by(p) && !by(p)->tail; }},
        {"preempt leases by (k);",
         [](const PoolDecl& p) {
             const auto* l = std::get_if<Order::Leases>(&p.preempt.v);
             return l && alike(l->keys, {"k"}) && !l->every && !l->suspend;
         }},
        {"preempt leases by (k) every (3) suspend by (a, b);",
         [](const PoolDecl& p) {
             const auto* l = std::get_if<Order::Leases>(&p.preempt.v);
             return l && alike(l->keys, {"k"}) && l->every && Expr::same_syntax(*l->every, expr_of("3")) &&
                    l->suspend && alike(*l->suspend, {"a", "b"});
         }},
        {"spill disk via net (tokens * 2) when (free < 1);",
         [](const PoolDecl& p) {
             return p.spill && p.spill->to.name == "disk" && !p.spill->to.index && p.spill->via.name == "net" &&
                    Expr::same_syntax(p.spill->work, expr_of("tokens * 2")) &&
                    Expr::same_syntax(p.spill->when, expr_of("free < 1"));
         }},
        {"reserve held;", [](const PoolDecl& p) { return p.reserve_held; }},
        {"cap 1; block 2; cap 3;", [](const PoolDecl& p) { return Expr::same_syntax(p.cap, expr_of("3")); }},
    };
    for (const OptionCase& c : cases) {
        EXPECT_TRUE(c.holds(pool_with(c.body))) << c.body;
    }
}

TEST(PoolGrammar, PreemptLifoIsTheNewestAdmissionFirst) {
    // The same order as `by (-admission)`, built rather than written: no source place.
    const PoolDecl lifo = pool_with("preempt lifo;");
    const auto* order = std::get_if<ast::PreemptOrder::By>(&lifo.preempt.v);
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->keys.size(), 1u);
    EXPECT_EQ(order->keys.front(), Expr::unary(ir::UnOp::Neg, Expr::var("admission")));
    EXPECT_FALSE(order->tail);
    const PoolDecl written = pool_with("preempt by (-admission);");
    const auto* by = std::get_if<ast::PreemptOrder::By>(&written.preempt.v);
    ASSERT_NE(by, nullptr);
    EXPECT_TRUE(Expr::same_syntax(order->keys.front(), by->keys.front()));
    EXPECT_NE(order->keys.front(), by->keys.front());  // the written key carries its place
}

struct Refusal {
    std::string_view text;
    std::size_t line;
    std::size_t col;
    std::string message;
};

TEST(PoolGrammar, RefusalsArePlacedAndWorded) {
    const Refusal cases[] = {
        {"fn main() { pool p[10001] { } }", 1, 20,
         "array size 10001 is more than a family holds (10000): every member is a pool or stage of its own"},
        // After the word: the `;` shows the word was taken for an option.
        {"fn main() { pool p { colour; } }", 1, 28, "unknown pool option `colour`"},
        {"fn main() { pool p { colour 3; } }", 1, 29, "unknown pool option `colour`"},
        {"fn main() { pool p { 3; } }", 1, 22, "expected identifier, found 3"},
        {"fn main() { pool p { admit; } }", 1, 22,
         "who admits a pool is said in its `on`: declare the capacity on the engine (`NAME cap c;` in `engine E { … "
         "}`) and write `pool NAME on E { … }`, or `pool NAME on E.DEVICE` for the device's; `on DEVICE` is admitted "
         "as soon as it fits"},
        {"fn main() { pool p { preempt by (k) requeue front; } }", 1, 45, "expected `head`, found `front`"},
        {"fn main() { pool p { preempt first; } }", 1, 30, "expected `none`, found `first`"},
        {"fn main() { pool p { preempt leases (k); } }", 1, 37, "expected `by`, found LParen"},
        {"fn main() { pool p { evict mru; } }", 1, 28, "expected `by`, found `mru`"},
        {"fn main() { pool p { queue lifo; } }", 1, 28, "expected `by`, found `lifo`"},
        {"fn main() { pool p { reserve all; } }", 1, 30, "expected `held`, found `all`"},
        {"fn main() { pool p { spill d[1] via s (1) when (1); } }", 1, 29, "expected `via`, found LBracket"},
        {"fn main() { pool p { spill d via s (1) if (1); } }", 1, 40, "expected `when`, found `if`"},
        {"fn main() { pool p { block 2 } }", 1, 30, "expected Semi, found RBrace"},
        {"fn main() { pool p cap 2; }", 1, 20, "expected LBrace, found `cap`"},
        {"fn main() { pool p { evict by (); } }", 1, 32, "expected an expression, found RParen"},
        {"fn main() { pool p[2] on gpu { } }", 1, 18,
         "a pool on a device or an engine is a family as its owner is: write no `[N]` (a family of engines is a "
         "queue family, `queue Q[N]`)"},
    };
    for (const Refusal& c : cases) {
        const auto program = parse(c.text);
        ASSERT_FALSE(program.has_value()) << c.text;
        EXPECT_EQ(program.error().message, c.message) << c.text;
        EXPECT_EQ(program.error().line, c.line) << c.text;
        EXPECT_EQ(program.error().col, c.col) << c.text;
    }
}

TEST(PoolGrammar, NameClashesWithAStage) {
    const auto program = parse("fn main() { stage s : delay; pool s { } }");
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().col, 35u);
    EXPECT_NE(program.error().message.find("a pool and a stage share one name space"), std::string::npos)
        << program.error().message;
}

TEST(PoolGrammar, AWorkloadFilesPoolStandsOnNothing) {
    // Line 1 is the deployment's, line 2 the workload's: a pool there may not say `on`, even
    // with a family size, which would be refused otherwise.
    for (std::string_view pool : {"pool w on gpu { }", "pool w[2] on gpu { }"}) {
        auto tokens = lexer::lex("fn main() {\n" + std::string(pool) + " }");
        ASSERT_TRUE(tokens.has_value());
        Parser p(std::move(*tokens));
        p.paired = 1;
        const auto program = p.program();
        ASSERT_FALSE(program.has_value()) << pool;
        EXPECT_EQ(program.error().message,
                  "a workload file's pool is its own: `pool NAME { cap …; }`, on no device or engine, which are the "
                  "deployment file's");
        EXPECT_EQ(program.error().line, 2u);
        EXPECT_EQ(program.error().col, 6u);
    }
}

}  // namespace
}  // namespace vorn::frontend::parser

namespace vorn::frontend::parser {
namespace {

// Where a body stands for the engine-run check: the server, the session, an entry of queue `q`
// (whose engine is `q`), an entry of queue `r`, or the `route` of the gateway `g`.
enum class Where { Server, Session, EntryOfQ, EntryOfR, Route };

struct RunCase {
    Where where;
    std::string body;
    std::string outcome;  // "" when accepted, else "line:col: message"
};

// Pools: `a` on engine E's device as `on E.gpu`, `b` plainly on gpu, `c` on the engine E itself,
// `d` on queue q's engine; engines E (on gpu) and q.
Parser engines_and_placements() {
    Parser p = testing::parser_for("x");
    p.engines.push_back(device::EngineDecl{"E", "gpu", {}, 0, 0, false});
    p.engines.push_back(device::EngineDecl{"q", "q.gpu", {}, 0, 1, false});
    p.placements.push_back({"a", {"gpu", "E", 0}, 0});
    p.placements.push_back({"b", {"gpu", std::nullopt, 0}, 1});
    p.placements.push_back({"c", {"E", std::nullopt, 0}, 2});
    p.placements.push_back({"d", {"q", std::nullopt, 0}, 3});
    for (const char* name : {"q", "r", "g"}) {
        queue::QueueDecl q;
        q.name = name;
        q.roles = {std::string(name) == "g" ? "gateway" : "prefill"};
        p.queues.push_back(std::move(q));
    }
    return p;
}

std::string engine_runs(const RunCase& c) {
    testing::Setting reading = testing::kServer;
    reading.stages = {"E", "q", "s"};
    auto statements = testing::parser_for(c.body, reading).block();
    if (!statements) return "unread: " + statements.error().message;
    Parser p = engines_and_placements();
    const auto entry = [&](std::size_t queue, std::string verb) {
        queue::Entry e;
        e.verb = std::move(verb);
        e.body = std::move(*statements);
        p.queues[queue].entries.push_back(std::move(e));
    };
    switch (c.where) {
        case Where::Server: p.server_body = Body{0, std::move(*statements)}; break;
        case Where::Session: p.session_body = Body{0, std::move(*statements)}; break;
        case Where::EntryOfQ: entry(0, "prefill"); break;
        case Where::EntryOfR: entry(1, "prefill"); break;
        case Where::Route: entry(2, "route"); break;
    }
    ast::Program program;
    const auto checked = p.check_engine_runs(program);
    return checked ? "" : display(checked.error());
}

TEST(EngineRuns, BodiesThatBypassAnEngineAreRefused) {
    const std::string call_e = "call the engine, `E (input, output);`, which keeps the request's state";
    const std::string taking_a = ": write the admission as `taking a (…)` on `E`'s `admit waiting`, and call the "
                                 "engine, `E (input, output);`";
    const RunCase cases[] = {
        {Where::Server, "{ hold a (1) { } }", "1:8: the server holds `a`, which engine `E` admits" + taking_a},
        // Placed plainly on the device, the pool has no admitting engine.
        {Where::Server, "{ hold b (1) { } }", ""},
        {Where::Server, "{ hold b (1), c (2) { } }",
         "1:15: the server holds `c`, which engine `E` admits: write the admission as `taking c (…)` on `E`'s "
         "`admit waiting`, and call the engine, `E (input, output);`"},
        {Where::Session, "{ if (x) { } else { loop { hold a (1) { } } } }",
         "1:33: the session holds `a`, which engine `E` admits" + taking_a},
        {Where::Server, "{ hold b (1) { while (x) { fork { hold d (1) { } } } } }",
         "1:40: the server holds `d`, which engine `q` admits; call one of queue `q`'s entries (`q.VERB (…);`)"},
        // Holds inside a queue's entries are the entries' own business.
        {Where::EntryOfR, "{ hold a (1) { } }", ""},
        {Where::Route, "{ hold a (1) { } }", "1:8: the gateway's `route` holds `a`, which engine `E` admits" + taking_a},
        {Where::Server, "{ run E prefill (1); }",
         "1:7: the server runs engine `E`'s prefill (`run E prefill (…)`): an engine runs only in its own queue's "
         "entries; " + call_e},
        {Where::Server, "{ run E (1); run s decode (1); }", ""},
        {Where::EntryOfQ, "{ run q decode (1); }", ""},
        {Where::EntryOfR, "{ run q decode (1); }",
         "1:7: `r.prefill` runs engine `q`'s decode (`run q decode (…)`): an engine runs only in its own queue's "
         "entries; call one of queue `q`'s entries (`q.VERB (…);`)"},
        {Where::EntryOfR, "{ hold b (1) { run E prefill (1); } }",
         "1:20: `r.prefill` runs engine `E`'s prefill (`run E prefill (…)`): an engine runs only in its own "
         "queue's entries; " + call_e},
        {Where::Route, "{ run E decode (1); }",
         "1:7: the gateway's `route` runs engine `E`'s decode (`run E decode (…)`): an engine runs only in its own "
         "queue's entries; " + call_e},
    };
    for (const RunCase& c : cases) EXPECT_EQ(engine_runs(c), c.outcome) << c.body;
}

TEST(EngineRuns, TheServerIsCheckedBeforeTheSessionAndTheQueues) {
    Parser p = engines_and_placements();
    testing::Setting reading = testing::kServer;
    reading.stages = {"E"};
    auto session = testing::parser_for("{ hold a (1) { } }", reading).block();
    auto server = testing::parser_for("{\n  run E decode (1); }", reading).block();
    ASSERT_TRUE(session && server);
    p.session_body = Body{0, std::move(*session)};
    p.server_body = Body{0, std::move(*server)};
    ast::Program program;
    const auto checked = p.check_engine_runs(program);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().line, 2u);
    EXPECT_NE(checked.error().message.find("the server runs engine `E`'s decode"), std::string::npos);
}

TEST(EngineRuns, AFindingWithoutAPlaceStandsAtTheBody) {
    // A statement an operation built carries no place: the finding stands at the body's token.
    Parser p = engines_and_placements();
    p.tokens = *lexer::lex("server {\n  body }");
    ast::Stmt::Hold hold;
    hold.pools.push_back({ast::Ref{std::nullopt, "a", {}}, ast::Expr::num(1), std::nullopt});
    std::vector<ast::Stmt> body;
    body.push_back(ast::Stmt{std::move(hold)});
    p.server_body = Body{2, std::move(body)};
    ast::Program program;
    const auto checked = p.check_engine_runs(program);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(display(checked.error()), "2:3: the server holds `a`, which engine `E` admits" +
                                            std::string(": write the admission as `taking a (…)` on `E`'s `admit "
                                                        "waiting`, and call the engine, `E (input, output);`"));
}

}  // namespace
}  // namespace vorn::frontend::parser
