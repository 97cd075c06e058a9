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

// Reads a whole program text, with both further arguments of `parse_with` left empty.
Result<ast::Program> parse(std::string_view text) { return parse_with(text, {}, {}); }

// The one pool of `fn main() { pool p { BODY } }`.
PoolDecl pool_with(std::string_view body) {
    // The body is placed inside a pool within `fn main`. A text that fails, or does not yield
    // exactly one pool, gives a default PoolDecl after the recorded failure, so the case's
    // predicate fails instead of reading a pool that is not there.
    const std::string text = "fn main() { pool p { " + std::string(body) + " } }";
    const auto program = parse(text);
    EXPECT_TRUE(program.has_value()) << text << ": " << (program ? "" : program.error().message);
    if (!program || program->pools.size() != 1) return {};
    return program->pools.front();
}

// Parses a wanted expression. On failure the test is marked failed and the number 0 is returned.
Expr expr_of(std::string_view text) {
    auto e = parse_expr(text);
    EXPECT_TRUE(e.has_value()) << text;
    return e ? std::move(*e) : Expr::num(0);
}

// Compares a list of expressions with written texts using `same_syntax`, which ignores source
// places, so keys read inside a pool match keys parsed alone.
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
    // The size is evaluated while parsing: n = 3, so `n * 2` gives 6 members, and a bracketed size
    // marks the pool a family.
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
    // Gives the `By` preemption order, or null for any other order, so each predicate can test it
    // in one expression.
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
             // A queue order's `every` is held apart from its keys. `queue fifo every (2)` keeps
             // the interval with no keys, while a later plain `queue fifo` clears both.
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
             // A `leases` order written without `every` or `suspend` leaves both empty.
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
             // A spill names its target and its link by name; `disk`, written without brackets,
             // has no index.
             return p.spill && p.spill->to.name == "disk" && !p.spill->to.index && p.spill->via.name == "net" &&
                    Expr::same_syntax(p.spill->work, expr_of("tokens * 2")) &&
                    Expr::same_syntax(p.spill->when, expr_of("free < 1"));
         }},
        {"reserve held;", [](const PoolDecl& p) { return p.reserve_held; }},
        {"cap 1; block 2; cap 3;", [](const PoolDecl& p) { return Expr::same_syntax(p.cap, expr_of("3")); }},
    };
    // Each option text is read alone in a fresh pool, so a failing case names its own body.
    for (const OptionCase& c : cases) {
        EXPECT_TRUE(c.holds(pool_with(c.body))) << c.body;
    }
}

// `preempt lifo` is built as `by (-admission)`, with head requeue.
TEST(PoolGrammar, PreemptLifoIsTheNewestAdmissionFirst) {
    // The same order as `by (-admission)`, built rather than written: no source place.
    const PoolDecl lifo = pool_with("preempt lifo;");
    const auto* order = std::get_if<ast::PreemptOrder::By>(&lifo.preempt.v);
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->keys.size(), 1u);
    // Exact equality holds here only because the built key carries no source place.
    EXPECT_EQ(order->keys.front(), Expr::unary(ir::UnOp::Neg, Expr::var("admission")));
    EXPECT_FALSE(order->tail);
    const PoolDecl written = pool_with("preempt by (-admission);");
    const auto* by = std::get_if<ast::PreemptOrder::By>(&written.preempt.v);
    ASSERT_NE(by, nullptr);
    EXPECT_TRUE(Expr::same_syntax(order->keys.front(), by->keys.front()));
    EXPECT_NE(order->keys.front(), by->keys.front());  // the written key carries its place
}

// A refused text, with the 1-based line and column where the error must stand.
struct Refusal {
    std::string_view text;
    std::size_t line;
    std::size_t col;
    std::string message;
};

TEST(PoolGrammar, RefusalsArePlacedAndWorded) {
    // Columns count from the start of the line. `fn main() { pool p { ` is 21 characters, so a
    // body's first word is at column 22. `10001` is at column 20, and a `[2]` with `on gpu` is
    // refused at the name `p`, column 18.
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
    // Each refusal must fail with exactly this message, line and column.
    for (const Refusal& c : cases) {
        const auto program = parse(c.text);
        ASSERT_FALSE(program.has_value()) << c.text;
        EXPECT_EQ(program.error().message, c.message) << c.text;
        EXPECT_EQ(program.error().line, c.line) << c.text;
        EXPECT_EQ(program.error().col, c.col) << c.text;
    }
}

TEST(PoolGrammar, NameClashesWithAStage) {
    // `pool s` clashes with `stage s`. The error stands at the pool's name, column 35, and only
    // part of its message is checked.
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
        // Setting `paired = 1` reads the text as a workload file, whose pools may not take `on`.
        p.paired = 1;
        const auto program = p.program();
        ASSERT_FALSE(program.has_value()) << pool;
        EXPECT_EQ(program.error().message,
                  "a workload file's pool is its own: `pool NAME { cap …; }`, on no device or engine, which are the "
                  "deployment file's");
        // For both texts the error stands at 2:6, the pool's name, so the `on` refusal comes
        // before the one the family size would get.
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

// One body placed at `where`, and what `check_engine_runs` must say about it.
struct RunCase {
    Where where;
    std::string body;
    std::string outcome;  // "" when accepted, else "line:col: message"
};

// Pools: `a` on engine E's device as `on E.gpu`, `b` plainly on gpu, `c` on the engine E itself,
// `d` on queue q's engine; engines E (on gpu) and q.
Parser engines_and_placements() {
    Parser p = testing::parser_for("x");
    // Engine `E` runs on `gpu`, and engine `q` runs on `q.gpu`.
    p.engines.push_back(device::EngineDecl{"E", "gpu", {}, 0, 0, false});
    p.engines.push_back(device::EngineDecl{"q", "q.gpu", {}, 0, 1, false});
    // Each placement pairs a pool with its owner: `a` on gpu through engine E, `b` on gpu with no
    // engine, `c` on E itself, and `d` on engine q.
    p.placements.push_back({"a", {"gpu", "E", 0}, 0});
    p.placements.push_back({"b", {"gpu", std::nullopt, 0}, 1});
    p.placements.push_back({"c", {"E", std::nullopt, 0}, 2});
    p.placements.push_back({"d", {"q", std::nullopt, 0}, 3});
    // Queues q and r get the `prefill` role and g the `gateway` role. They are reached below by
    // index 0, 1 and 2.
    for (const char* name : {"q", "r", "g"}) {
        queue::QueueDecl q;
        q.name = name;
        q.roles = {std::string(name) == "g" ? "gateway" : "prefill"};
        p.queues.push_back(std::move(q));
    }
    return p;
}

std::string engine_runs(const RunCase& c) {
    // The body is read with stages E, q and s declared, so `run E …`, `run q …` and `run s …`
    // parse. A reading failure comes back as "unread: …", which matches no expected outcome.
    testing::Setting reading = testing::kServer;
    reading.stages = {"E", "q", "s"};
    auto statements = testing::parser_for(c.body, reading).block();
    if (!statements) return "unread: " + statements.error().message;
    Parser p = engines_and_placements();
    // Moves the read statements into a new entry with `verb` on the queue at index `queue`.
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
    // An accepted program gives ""; a refusal gives its displayed "line:col: message".
    const auto checked = p.check_engine_runs(program);
    return checked ? "" : display(checked.error());
}

TEST(EngineRuns, BodiesThatBypassAnEngineAreRefused) {
    const std::string call_e = "call the engine, `E (input, output);`, which keeps the request's state";
    const std::string taking_a = ": write the admission as `taking a (…)` on `E`'s `admit waiting`, and call the "
                                 "engine, `E (input, output);`";
    // Holds in the server, the session and the gateway route are refused only for pools that an
    // engine admits. `b`, on the device with no engine, is held freely; `a` (through E) and `c`
    // (on E) name E; `d`, on q, points to q's entries. In the server, `run E (1)` and `run s
    // decode (1)` pass while `run E prefill` is refused. q's own entry may run q, but r's may not.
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
    // Each body is read afresh into a new deployment, so the cases share no findings.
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
    // The hold names `a` with no span and no index, as a statement built by an operation would.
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

namespace vorn::frontend::parser {
namespace {

// A deployment whose devices and pools are read from `items` (the items of `fn main`) after
// the engines are declared, each on its device with a step stage that reads `waiting.count`
// in every place the linking rewrites, and in some it leaves alone.
struct EngineOn {
    std::string name;
    std::string device;
    std::vector<std::string> capacities;
    bool family = false;
};

struct Deployment {
    // With no engines given, there is one engine `llm` on `gpu`, with no capacities and no family.
    explicit Deployment(std::string_view items) : Deployment(items, {EngineOn{"llm", "gpu", {}, false}}) {}
    Deployment(std::string_view items, const std::vector<EngineOn>& on) : parser(testing::parser_for(items)) {
        // Each engine gets a step stage whose budget, cost, chunk, granule, serve keys, native
        // schedule, state and request reuse all read `waiting.count`, so the tests can see which
        // places linking rewrites.
        for (const EngineOn& e : on) {
            const Expr waiting = Expr::var("waiting.count");
            ast::StepSpec step;
            step.budget = waiting;
            step.cost = Expr::binary(ir::BinOp::Mul, waiting, Expr::num(2));
            step.chunk = waiting;
            step.granule = waiting;
            step.serve.v = ast::Serve::By{{waiting, Expr::var("age")}};
            step.schedule.v = ast::Schedule::Native{waiting};
            step.state.push_back({"r", waiting});
            step.request = ast::RequestSpec{};
            step.request->reuse = waiting;
            std::vector<device::Capacity> caps;
            // Every capacity of an engine gets the number 7, so a pool that takes an engine's
            // capacity dumps as `7`.
            for (const std::string& c : e.capacities) caps.push_back({c, Expr::num(7), 0});
            // The engine's stage index is stages.size() before the push, so engine i and stage i
            // line up, which `step(i)` relies on.
            parser.engines.push_back({e.name, e.device, std::move(caps), 0, program.stages.size(), false, true});
            // A family engine's stage has 2 members; any other has 1.
            program.stages.push_back({e.name, ast::StageKind{ast::StageKind::Step{std::move(step)}}, e.family ? 2u : 1u,
                                      e.family, diagnostic::Span{}});
        }
    }

    // Reads the items, then links the engines.
    std::string link() {
        if (std::string read = read_items(); !read.empty()) return read;
        return linked();
    }
    std::string read_items() {
        // Reads items until Eof and returns the first error as displayed, or "" once all are read.
        while (!parser.current().tok.is(lexer::TokKind::Eof)) {
            if (auto read = parser.item(program, true); !read) return display(read.error());
        }
        return "";
    }
    std::string linked() {
        if (auto linked = parser.link_engines(program); !linked) return display(linked.error());
        return "";
    }

    // The step spec of stage `engine`, which by construction belongs to engine `engine`.
    const ast::StepSpec& step(std::size_t engine = 0) const {
        return *std::get<ast::StageKind::Step>(program.stages[engine].kind.v).spec;
    }
    // The first pool with that name.
    const ast::PoolDecl& pool(std::string_view name) const {
        return *std::ranges::find(program.pools, name, &ast::PoolDecl::name);
    }

    Parser parser;
    ast::Program program;
};

// Shows an optional reference by its name, or as `none`. References made by linking must carry no
// span and no index.
std::string ref_name(const std::optional<ast::Ref>& r) {
    if (!r) return "none";
    EXPECT_FALSE(r->span.has_value());
    EXPECT_FALSE(r->index);
    return r->name;
}

struct LinkCase {
    std::vector<std::string> capacities;  // of engine `llm`
    std::string items;
    std::string kv;         // the KV pool of engine `llm`
    std::string admits;     // "pool:engine" of each pool, in order
};

TEST(LinkEngines, EnginesTakeTheirDevicesPoolAndPoolsTheirAdmittingEngine) {
    const LinkCase cases[] = {
        // On the device: the engine's KV, admitted as soon as it fits.
        {{}, "device gpu { kv cap 10; } pool kv on gpu { }", "kv", "kv:none"},
        // Through the engine: the same KV, admitted by the engine.
        {{}, "device gpu { kv cap 10; } pool kv on llm.gpu { }", "kv", "kv:llm"},
        // On the engine itself: admitted by it, and not its KV.
        {{"slots"}, "device gpu { } pool slots on llm { }", "none", "slots:llm"},
        {{"slots"}, "device gpu { kv cap 1; } pool slots on llm { } pool kv on gpu { }", "kv", "slots:llm kv:none"},
        // A device no engine runs on links nothing.
        {{}, "device cpu { mem cap 4; } pool mem on cpu { } pool free { }", "none", "mem:none free:none"},
        {{}, "device gpu { kv cap 1; } device cpu { kv cap 2; } pool kv on gpu { } pool kv on cpu { }", "kv",
         "kv:none kv:none"},
    };
    // Builds "pool:admitter" for each pool, in declaration order.
    for (const LinkCase& c : cases) {
        Deployment d(c.items, {{"llm", "gpu", c.capacities}});
        ASSERT_EQ(d.link(), "") << c.items;
        EXPECT_EQ(ref_name(d.step().memory), c.kv) << c.items;
        std::string admits;
        for (const ast::PoolDecl& p : d.program.pools) {
            admits += (admits.empty() ? "" : " ") + p.name + ":" + ref_name(p.admit_via);
        }
        EXPECT_EQ(admits, c.admits) << c.items;
    }
}

TEST(LinkEngines, APoolTakesItsOwnersCapacity) {
    // `kv` takes the device's capacity expression unchanged, `(10 * 2)`, while its span stays on
    // the pool's own name at 2:6. `slots` takes the engine's 7.
    Deployment d("device gpu { kv cap 10 * 2; }\npool kv on gpu { block 16; } pool slots on llm { }",
                 {{"llm", "gpu", {"slots"}}});
    ASSERT_EQ(d.link(), "");
    EXPECT_EQ(testing::dump(d.pool("kv").cap), "(10 * 2)");
    EXPECT_EQ(d.pool("kv").span, (diagnostic::Span{2, 6, 2}));
    EXPECT_EQ(testing::dump(d.pool("slots").cap), "7");
}

TEST(LinkEngines, PlacementRefusals) {
    const std::string two_pools =
        "error[E-device-two-pools]: `kv` and `kv2` are both on `gpu`: which is `llm`'s KV would be a choice the "
        "program did not make\nhelp: the device an engine runs on holds one pool, its KV: keep `kv` or `kv2` there, "
        "and declare the other on no device, above the engine (`pool NAME { cap …; }`)";
    // Each error stands at the word that causes it: the second pool's `gpu` at 2:32, the second
    // `llm` at 2:36, the repeated `kv`'s `gpu` at 2:31, the unknown engine at 2:12, the `cap`
    // inside a placed pool at 2:18, and the unheld capacity `b` at 2:23.
    const Refusal cases[] = {
        {"device gpu { kv cap 1; kv2 cap 2; }\npool kv on gpu { } pool kv2 on gpu { }", 2, 32, two_pools},
        {"device gpu { kv cap 1; kv2 cap 2; }\npool kv on llm.gpu { } pool kv2 on llm.gpu { }", 2, 36, two_pools},
        {"device gpu { kv cap 1; }\npool kv on gpu { } pool kv on gpu { }", 2, 31,
         "`kv` of `gpu` is declared as a pool twice"},
        {"device gpu { kv cap 1; }\npool kv on nope.gpu { }", 2, 12,
         "no engine `nope`: `on ENGINE.DEVICE` names the engine that admits the pool's queue, declared above the pool"},
        {"device gpu { kv cap 1; }\npool kv on nope.xpu { }", 2, 12,
         "`xpu` is not a device: `on ENGINE.DEVICE` is the device the engine runs on"},
        {"device gpu { } device cpu { kv cap 1; }\npool kv on llm.cpu { }", 2, 12,
         "`llm` runs on `gpu`, not `cpu`: `on ENGINE.DEVICE` is the device the engine runs on"},
        {"device gpu { kv cap 1; }\npool kv on gpu { cap 2; }", 2, 18,
         "a pool on a device or an engine takes its capacity from it: write `NAME cap c;` there"},
        // Every capacity needs a pool, the devices' before the engines'.
        {"device gpu { }\ndevice cpu { a cap 1; b cap 2; }\npool a on cpu { }", 2, 23,
         "`b` of `cpu` is no pool: declare `pool b on cpu { … }`, or nothing can hold it"},
        {"device gpu { kv cap 1; }\npool kv on llm.gpu { }", 0, 0, ""},
    };
    for (const Refusal& c : cases) {
        // Engine `llm` on `gpu` has no capacities of its own here.
        Deployment d(c.text, {{"llm", "gpu"}});
        // An empty message means the text must link. Otherwise the result must equal the displayed
        // ParseError, so the code prefix and help line are compared too.
        EXPECT_EQ(d.link(), c.message.empty() ? "" : display(ParseError{c.message, c.line, c.col})) << c.text;
    }
}

TEST(LinkEngines, AnEnginesCapacityNeedsAPoolOnTheEngine) {
    Deployment unheld("device gpu { }", {{"llm", "gpu", {"slots"}}});
    unheld.parser.engines[0].capacities[0].position = 2;  // the `{` of `device gpu {`
    // Token 2 lies at column 12, so the refusal reads 1:12.
    EXPECT_EQ(unheld.link(),
              "1:12: `slots` of `llm` is no pool: declare `pool slots on llm { … }`, or nothing can hold it");
    // A pool of that name elsewhere does not hold it.
    Deployment elsewhere("device gpu { slots cap 1; } pool slots on gpu { }", {{"llm", "gpu", {"slots"}}});
    // A pool named `slots` on the device does not hold the engine's capacity `slots`.
    EXPECT_NE(elsewhere.link().find("`slots` of `llm` is no pool"), std::string::npos);
}

TEST(LinkEngines, NamesDeclaredInAQueueAreShownWithTheQueue) {
    // A device named with a queue prefix, `q.gpu`, is written back as `gpu`, with the queue named
    // after it.
    EXPECT_EQ(device::pool_on_as_written("kv", "gpu"), "`pool kv on gpu { … }`");
    EXPECT_EQ(device::pool_on_as_written("kv", "q.gpu"), "`pool kv on gpu { … }` in queue `q`");
    Deployment placed("");
    // A queue's device `q.gpu` with a capacity `kv` and no pool: with no items read, linking
    // refuses it at 1:1 and words it with the queue.
    placed.parser.devices.push_back({"q.gpu", {}, {{"kv", Expr::num(1), 0}}, 1, false});
    EXPECT_EQ(placed.link(), "1:1: `kv` of `gpu` of queue `q` is no pool: declare `pool kv on gpu { … }` in queue "
                             "`q`, or nothing can hold it");
}

}  // namespace
}  // namespace vorn::frontend::parser

namespace vorn::frontend::parser {
namespace {

using testing::dump;

// The places of engine `e` that read the queues, then those that keep `waiting.count`.
std::vector<std::string> waiting_places(const Deployment& d, std::size_t e) {
    // The order is budget, cost, chunk, each serve key, the native schedule's `only`, then
    // granule, the first state value and the request reuse.
    const ast::StepSpec& s = d.step(e);
    std::vector<std::string> out = {dump(s.budget), dump(s.cost), dump(s.chunk)};
    for (const Expr& k : std::get<ast::Serve::By>(s.serve.v).keys) out.push_back(dump(k));
    out.push_back(dump(*std::get<ast::Schedule::Native>(s.schedule.v).only));
    out.push_back(dump(*s.granule));
    out.push_back(dump(s.state.front().expr));
    out.push_back(dump(*s.request->reuse));
    return out;
}

TEST(WaitingCount, IsTheQueuesOfThePoolsTheEngineAdmits) {
    // `llm` admits `a`, `small` admits `other`, and `idle` on `tpu` admits nothing.
    Deployment d("device gpu { } device cpu { }\npool a on llm { } pool other on small { }",
                 {{"llm", "gpu", {"a"}}, {"small", "cpu", {"other"}}, {"idle", "tpu"}});
    ASSERT_EQ(d.read_items(), "");
    // A family admitted by `llm` after `a`, and a pool no engine admits.
    PoolDecl family;
    // The family `b` of 2 members is added after reading and links to `llm` by name; `free` has no
    // admitting engine.
    family.name = "b";
    family.count = 2;
    family.family = true;
    family.admit_via = ast::Ref{std::nullopt, "llm", {}};
    d.program.pools.push_back(std::move(family));
    d.program.pools.push_back(PoolDecl{.name = "free"});
    // Linking runs after the pools added by hand, so it sees both.
    ASSERT_EQ(d.linked(), "");

    // The pools that `llm` admits, in declaration order, with the family expanded to each member
    // and summed left to right: a, then b[0], then b[1].
    const std::string sum = "((queued(a) + queued(b[0])) + queued(b[1]))";
    const std::vector<std::string> kept = {"waiting.count", "waiting.count", "waiting.count"};
    const auto with_kept = [&](std::vector<std::string> v) {
        v.insert(v.end(), kept.begin(), kept.end());
        return v;
    };
    // The serve keys are `waiting.count` then `age`, and only the first is rewritten.
    EXPECT_EQ(waiting_places(d, 0), with_kept({sum, "(" + sum + " * 2)", sum, sum, "age", sum}));
    EXPECT_EQ(waiting_places(d, 1),
              with_kept({"queued(other)", "(queued(other) * 2)", "queued(other)", "queued(other)", "age",
                         "queued(other)"}));
    // An engine that admits nothing has nothing waiting.
    EXPECT_EQ(waiting_places(d, 2), with_kept({"0", "(0 * 2)", "0", "0", "age", "0"}));
}

TEST(WaitingCount, IsRewrittenThroughAWholeSchedule) {
    Deployment d("device gpu { }\npool a on llm { }", {{"llm", "gpu", {"a"}}});
    // Before linking, every expression of the schedule body, through both arms of the branch,
    // reads `waiting.count`.
    const Expr waiting = Expr::var("waiting.count");
    ast::IterStmt::Serve serve{waiting, ast::Serve{ast::Serve::By{{waiting}}}};
    ast::IterStmt::Admit admit{waiting, waiting};
    ast::IterStmt::Set set{"r", waiting};
    ast::IterStmt::Branch branch{waiting, {ast::IterStmt{serve}}, {ast::IterStmt{admit}, ast::IterStmt{set}}};
    auto& spec = *std::get<ast::StageKind::Step>(d.program.stages[0].kind.v).spec;
    spec.schedule.v = ast::Schedule::Body{{ast::IterStmt{branch}}};
    ASSERT_EQ(d.link(), "");

    const auto& body = std::get<ast::Schedule::Body>(d.step().schedule.v).stmts;
    const auto& b = std::get<ast::IterStmt::Branch>(body.at(0).v);
    const auto& s = std::get<ast::IterStmt::Serve>(b.then.at(0).v);
    const auto& a = std::get<ast::IterStmt::Admit>(b.otherwise.at(0).v);
    const auto& r = std::get<ast::IterStmt::Set>(b.otherwise.at(1).v);
    // All six places, namely the branch condition, the serve's `only` and key, the admit's `only`
    // and gate, and the set's value, become `queued(a)`.
    for (const Expr* e : {&b.cond, &*s.only, &std::get<ast::Serve::By>(s.by->v).keys.at(0), &*a.only, &*a.gate,
                          &r.value}) {
        EXPECT_EQ(dump(*e), "queued(a)");
    }
}

TEST(WaitingCount, AFamilysEngineMayNotReadIt) {
    Deployment reads("device gpu { }", {{"llm", "gpu", {}, true}});
    // Position 1 is the `gpu` token, at column 8 of `device gpu { }`, hence 1:8.
    reads.parser.engines[0].position = 1;  // `gpu`
    EXPECT_EQ(reads.link(),
              "1:8: `llm` is a family, and its `waiting.count` would read every member's queues, which no member's "
              "engine may: count a member's own with `queued(…)` where it has an index");
    // Reading it only where it is never rewritten is no read.
    Deployment apart("device gpu { }", {{"llm", "gpu", {}, true}});
    auto& spec = *std::get<ast::StageKind::Step>(apart.program.stages[0].kind.v).spec;
    // Every rewritten place is replaced so that none reads the count. Linking then succeeds, and
    // granule is left as written.
    spec.budget = spec.cost = spec.chunk = Expr::num(1);
    spec.serve.v = ast::Serve::Admission{};
    spec.schedule.v = ast::Schedule::Native{};
    ASSERT_EQ(apart.link(), "");
    EXPECT_EQ(dump(*apart.step().granule), "waiting.count");
}

}  // namespace
}  // namespace vorn::frontend::parser

namespace vorn::frontend::parser {
namespace {

// A deployment of device `gpu` (capacities `caps`) running engine `llm` (its own capacities
// `slots`, a budget that reads its queues), with `pools` declared after the engine.
std::string deployment(std::string_view pools, std::string_view slots = "slots cap 4;",
                       std::string_view caps = "kv cap 10;") {
    // The text's lines are: 1 `fn main`, 2 the device, 3 the engine with its capacities, 4 its
    // scheduler, 5 the pools (more lines if `pools` holds a newline), then the closing brace.
    return "fn main() {\n"
           "  device gpu { " + std::string(caps) + " }\n"
           "  engine llm on gpu { " + std::string(slots) + " tokens cap 100 + waiting.count; worker { forward (1); }\n"
           "    scheduler { advance running; admit waiting while (running.preempted == 0); } }\n"
           "  " + std::string(pools) + "\n"
           "}";
}

TEST(PoolsInAProgram, TheEngineReadsTheQueuesOfWhatItAdmits) {
    // `kv` through `llm.gpu` and `slots` on `llm` are both admitted by `llm`, so `waiting.count`
    // in the engine becomes the sum of their queues. `kv2` stands on nothing and adds no queue.
    const auto program = parse(deployment("pool kv on llm.gpu { } pool slots on llm { } pool kv2 { }"));
    ASSERT_TRUE(program.has_value()) << program.error().message;
    const auto& step = *std::get<ast::StageKind::Step>(program->stages.front().kind.v).spec;
    EXPECT_EQ(testing::dump(step.budget), "(100 + (queued(kv) + queued(slots)))");
    ASSERT_TRUE(step.memory.has_value());
    EXPECT_EQ(step.memory->name, "kv");
    // Capacities come from the owners: `kv` takes the device's 10 and `slots` the engine's 4.
    EXPECT_EQ(testing::dump(program->pools[0].cap), "10");
    EXPECT_EQ(testing::dump(program->pools[1].cap), "4");
    EXPECT_EQ(program->pools[1].admit_via->name, "llm");
    EXPECT_FALSE(program->pools[2].admit_via.has_value());
}

TEST(PoolsInAProgram, PlacementsAreCheckedAgainstTheDeclaredEnginesAndDevices) {
    struct Placed {
        std::string text;
        std::size_t line;
        std::size_t col;
        std::string message;
    };
    // The places, traced: the third pool's `gpu` at 6:15; the engine's unheld `slots` at 3:23; the
    // device's unheld `kv2` at 2:27; the name `k3`, for which the device has no capacity, at 6:8;
    // and the `llm` of a pool declared before its engine at 3:14.
    const Placed cases[] = {
        {deployment("pool kv on gpu { } pool slots on llm { }\n  pool kv2 on gpu { }", "slots cap 4;",
                    "kv cap 10; kv2 cap 20;"),
         6, 15,
         "error[E-device-two-pools]: `kv` and `kv2` are both on `gpu`: which is `llm`'s KV would be a choice the "
         "program did not make\nhelp: the device an engine runs on holds one pool, its KV: keep `kv` or `kv2` "
         "there, and declare the other on no device, above the engine (`pool NAME { cap …; }`)"},
        {deployment("pool kv on gpu { } pool kv2 { }"), 3, 23,
         "`slots` of `llm` is no pool: declare `pool slots on llm { … }`, or nothing can hold it"},
        {deployment("pool kv on gpu { }", "", "kv cap 10; kv2 cap 20;"), 2, 27,
         "`kv2` of `gpu` is no pool: declare `pool kv2 on gpu { … }`, or nothing can hold it"},
        {deployment("pool kv on gpu { }\n  pool k3 on gpu { }", ""), 6, 8,
         "error[E-pool-no-capacity]: `gpu` has no capacity `k3`\nhelp: the device an engine runs on holds one pool, "
         "its KV: declare `k3` on no device, above the engine (`pool k3 { cap …; }`)"},
        // Only an engine declared above the pool admits it.
        {"fn main() {\n  device gpu { kv cap 1; }\n  pool kv on llm.gpu { }\n  engine llm on gpu { }\n}", 3, 14,
         "no engine `llm`: `on ENGINE.DEVICE` names the engine that admits the pool's queue, declared above the pool"},
    };
    // Both sides are compared as displayed text, so place, message and help must all agree.
    for (const Placed& c : cases) {
        const auto program = parse(c.text);
        ASSERT_FALSE(program.has_value()) << c.text;
        EXPECT_EQ(display(program.error()), display(ParseError{c.message, c.line, c.col})) << c.text;
    }
}

}  // namespace
}  // namespace vorn::frontend::parser

namespace vorn::frontend::parser {
namespace {

// A pool read at `text` (the cursor after the word `pool`) with queue `q` declared, its device
// `q.gpu` holding `kv` and its engine `q` holding `slots`; `in_queue` reads it in `q`'s body.
std::string pool_read(std::string_view text, bool in_queue) {
    // The text begins after the word `pool`, so the pool's name is token 0.
    Parser p = testing::parser_for(text);
    p.queues.push_back(queue::QueueDecl{.name = "q"});
    // The queue's device, written `q.gpu`, holds `kv` with capacity 3, and its engine `q` holds
    // `slots` with capacity 5.
    p.devices.push_back({"q.gpu", {}, {{"kv", Expr::num(3), 0}}, 2, true});
    p.engines.push_back({"q", "q.gpu", {{"slots", Expr::num(5), 0}}, 0, 0, false, true});
    // Setting `queue_body` reads the pool as declared inside queue `q`.
    if (in_queue) p.queue_body = "q";
    const auto read = p.pool();
    if (!read) return display(read.error());
    // The outcome is the name, the capacity dump, `x` and the count, `family` when it is one, the
    // owner and the admitting engine when there is one, and the description of the newest
    // declaration.
    std::string out = read->decl.name + " " + testing::dump(read->decl.cap) + " x" + std::to_string(read->decl.count) +
                      (read->decl.family ? " family" : "");
    if (read->on) out += " on " + read->on->name + (read->on->engine ? " by " + *read->on->engine : "");
    out += " as " + p.declarations.back().described();
    return out;
}

TEST(PoolGrammar, AQueuesPoolStandsOnItsOwnDeviceOrEngine) {
    struct Case {
        std::string_view text;
        bool in_queue;
        std::string outcome;
    };
    // Inside `q`, both `gpu` and `q.gpu` resolve to the queue's device, and only `q.gpu` names `q`
    // as the admitter. Pools on the device or engine get count 2 and the family mark, while an
    // unplaced pool is a single member. `cpu` and `q.cpu` are refused at column 7, the owner's
    // first word. Outside the queue, `q` is refused at column 10 and a bare `gpu` at column 7.
    const Case cases[] = {
        {"kv on gpu { }", true, "kv 3 x2 family on q.gpu as a pool of queue `q`"},
        {"kv on q.gpu { }", true, "kv 3 x2 family on q.gpu by q as a pool of queue `q`"},
        {"slots on q { }", true, "slots 5 x2 family on q as a pool of queue `q`"},
        {"free { cap 1; }", true, "free 1 x1 as a pool of queue `q`"},
        {"kv on cpu { }", true,
         "1:7: a queue's pool is on its own device or its engine: `cpu` is not a device or the engine of queue `q`; "
         "write `on DEVICE` for a `device` above, or `on q`"},
        {"kv on q.cpu { }", true,
         "1:7: a queue's pool is on its own device or its engine: `cpu` is not a device or the engine of queue `q`; "
         "write `on DEVICE` for a `device` above, or `on q`"},
        {"slots on q { }", false,
         "1:10: `q` is a queue's engine, which admits the queue's own pools: declare `pool slots on q` in queue `q`"},
        {"kv on gpu { }", false,
         "1:7: no device or engine `gpu`: a pool is on one declared before it\nhelp: declare the device or the engine "
         "above the pool"},
    };
    // Each case reads with a fresh parser, so declarations never carry over between cases.
    for (const Case& c : cases) EXPECT_EQ(pool_read(c.text, c.in_queue), c.outcome) << c.text;
}

}  // namespace
}  // namespace vorn::frontend::parser
