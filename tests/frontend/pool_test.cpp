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
