// The linker's lowering of statement lists: blocks numbered in pre-order, every statement form
// with its operands, the sides the server markers switch, gateway routes, typed declarations,
// the statements that must not survive parsing, and the places recorded per statement.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_fixture.hpp"

namespace vorn::frontend::link {
namespace {

using namespace testing;
using parser::testing::kShare;
using ast::Stmt;
using ir::CExpr;
using ir::CStmt;
using ir::Side;

CExpr N(double v) { return CExpr::num(v); }

Stmt server(bool open) { return Stmt{Stmt::Server{open}}; }
Stmt route(std::optional<std::string> gateway) { return Stmt{Stmt::Route{std::move(gateway)}}; }
Stmt set(std::string name, double v) { return Stmt{Stmt::Set{std::move(name), ast::Expr::num(v)}}; }

// Attributes `a`, `b`, `c`, `x`, `y`, `z`, `w`, `n`, `k` (slots 9 to 17); pools `P` and `kv` (a
// family of 4); stages `S` and `E`.
class Blocks : public ::testing::Test {
protected:
    LinkFixture f;
    Linker* l = nullptr;

    void SetUp() override {
        f.program.pools = {pool_decl("P"), pool_decl("kv", 4, true)};
        f.program.stages = {stage_decl("S"), stage_decl("E")};
        f.set_in_init({"a", "b", "c", "x", "y", "z", "w", "n", "k"});
        l = &f.start();
    }

    ir::BlockIdx lower(const std::vector<Stmt>& list) {
        auto b = l->block(list);
        EXPECT_TRUE(b.has_value()) << (b ? "" : shown(b.error()));
        return b ? *b : 0;
    }

    ir::Slot slot(std::string_view name) { return l->attr_index.at(std::string(name)); }
};

TEST_F(Blocks, BodiesAreNumberedInPreOrder) {
    // An empty list still takes a block number, here 0, so the next list lowered starts at 1.
    EXPECT_EQ(lower({}), 0u);
    // Pre-order numbering: the outer list is 1, the `if`'s then-body 2, the `hold` body inside it
    // 3, and only then the empty else-body 4, which is why the branch reads (c, 2, 4).
    const ir::BlockIdx b = lower(block_of("{ if (c) { hold P (1) { } } }"));
    ASSERT_EQ(b, 1u);
    ASSERT_EQ(l->blocks.size(), 5u);
    EXPECT_EQ(l->blocks[b], (ir::Block{CStmt{CStmt::Branch{CExpr::attr(slot("c")), 2, 4}}}));
    // The hold names pool 0 with amount 1 and no reserve; its body is block 3, and the other
    // optional parts are absent.
    EXPECT_EQ(l->blocks[2], (ir::Block{CStmt{CStmt::Hold{{ir::HoldPool{ir::ref(0), N(1), std::nullopt}}, std::nullopt, 3,
                                                         std::nullopt, std::nullopt, std::nullopt}}}));
    EXPECT_TRUE(l->blocks[3].empty());
    EXPECT_TRUE(l->blocks[4].empty());
    // One side and one place per statement, in every block.
    for (std::size_t i = 0; i < l->blocks.size(); ++i) {
        // `sides` and `spans` are indexed like `blocks`, with one entry per lowered statement.
        EXPECT_EQ(l->sides[i].size(), l->blocks[i].size());
        EXPECT_EQ(l->spans[i].size(), l->blocks[i].size());
    }
}

TEST_F(Blocks, AHoldsBodyFollowsItsHeaderAndPrecedesItsLease) {
    // The lease reads `x`: an error there would come after the body's block was taken.
    const ir::BlockIdx b =
        lower(block_of("{ hold P (x) reserve (2), kv[1] (3) prefix (k: 4) reuse (y) { fork { join; } } cache (z) lease kv[0] (w); }"));
    // The hold is the only statement of block `b`.
    const auto* h = l->blocks[b][0].as<CStmt::Hold>();
    ASSERT_NE(h, nullptr);
    // `P` takes `x` with reserve 2. `kv[1]` becomes pool 1 of a family of 4, indexed by 1, with no
    // reserve.
    EXPECT_EQ(h->pools, (std::vector<ir::HoldPool>{{ir::ref(0), CExpr::attr(slot("x")), N(2)}, {ir::ref(1, 4, N(1)), N(3), std::nullopt}}));
    EXPECT_EQ(h->reuse, CExpr::attr(slot("y")));
    EXPECT_EQ(h->cache, CExpr::attr(slot("z")));
    EXPECT_EQ(h->prefix, (std::vector<ir::PrefixSeg>{{CExpr::attr(slot("k")), N(4)}}));
    // Numbering follows lowering order. The hold's body is taken right after its header, the
    // `fork` inside it takes `b + 2`, and the lease's operands are lowered only after both.
    EXPECT_EQ(h->body, b + 1);
    EXPECT_EQ(l->blocks[b + 1], (ir::Block{CStmt{CStmt::Fork{b + 2}}}));
    EXPECT_EQ(h->lease, (CStmt::Lease{ir::ref(1, 4, N(0)), CExpr::attr(slot("w"))}));
}

TEST_F(Blocks, EveryStatementFormLowersItsOperands) {
    const ir::BlockIdx b = lower(block_of(
        "{ set x = 1; observe o = x; grow kv[0] (2); shrink P (1); drop P; release kv[3]; load P (3); "
        "run S, E decode (x, latency = 2, share = share.maxmin) growing P; while (x < 2) { end; } "
        "choose n in 4 by (1, y); loop { join; } }",
        kShare));
    const CExpr x = CExpr::attr(slot("x"));
    // The expected run is built field by field: `S` as its stage, `E` in `also`, `growing P` as
    // pool 0, and the `decode` mode and `share.maxmin` as enum values.
    CStmt::Run run;
    run.stage = ir::ref(0);
    run.also = {ir::ref(1)};
    run.mode = ir::RunMode::Decode;
    run.work = x;
    run.latency = N(2);
    run.growing = ir::ref(0);
    run.share = ir::Share::MaxMin;
    // Eleven statements lower one to one in source order. `observe o` becomes index 0 into
    // `l->observes`, `kv[3]` keeps its index as an expression, and the `while` and `loop` bodies
    // take `b + 1` and `b + 2` in that order.
    const ir::Block want = {
        CStmt{CStmt::Set{slot("x"), N(1)}},
        CStmt{CStmt::Observe{0, x}},
        CStmt{CStmt::Grow{ir::ref(1, 4, N(0)), N(2)}},
        CStmt{CStmt::Shrink{ir::ref(0), N(1)}},
        CStmt{CStmt::Drop{ir::ref(0)}},
        CStmt{CStmt::Release{ir::ref(1, 4, N(3))}},
        CStmt{CStmt::Load{ir::ref(0), N(3)}},
        CStmt{run},
        CStmt{CStmt::While{CExpr::binary(ir::BinOp::Lt, x, N(2)), b + 1}},
        CStmt{CStmt::Choose{slot("n"), N(4), {N(1), CExpr::attr(slot("y"))}}},
        CStmt{CStmt::Loop{b + 2}},
    };
    EXPECT_EQ(l->blocks[b], want);
    EXPECT_EQ(l->observes, (std::vector<std::string>{"o"}));
    // The two bodies hold the `end` and `join` statements unchanged.
    EXPECT_EQ(l->blocks[b + 1], (ir::Block{CStmt{CStmt::End{}}}));
    EXPECT_EQ(l->blocks[b + 2], (ir::Block{CStmt{CStmt::Join{}}}));
}

TEST_F(Blocks, AnEngineCallBecomesARequest) {
    std::vector<Stmt> list{Stmt{Stmt::Engine{ast::Ref{std::nullopt, "E", {}}, ast::Expr::var("x"), ast::Expr::num(5)}}};
    const ir::BlockIdx b = lower(list);
    // `E` is the second stage declared, so the request names it as `ir::ref(1)`, with `x` and 5
    // lowered as its two operands.
    EXPECT_EQ(l->blocks[b], (ir::Block{CStmt{CStmt::Request{ir::ref(1), CExpr::attr(slot("x")), N(5)}}}));
}

TEST_F(Blocks, ServerMarkersSwitchTheSideOfTheStatementsBetweenThem) {
    std::vector<Stmt> hold = block_of("{ hold P (1) { set b = 1; } }");
    // Markers add no statement, so five entries lower to three. `set a` and the `hold` between the
    // markers are on the server side; `set c`, after the close, is on the workload side.
    std::vector<Stmt> list{server(true), set("a", 1), hold[0], server(false), set("c", 1)};
    const ir::BlockIdx b = lower(list);
    EXPECT_EQ(l->sides[b], (std::vector<Side>{Side::Server, Side::Server, Side::Workload}));
    // The hold's body takes the side that is current when it is lowered.
    EXPECT_EQ(l->sides[b + 1], (std::vector<Side>{Side::Server}));
    // After the list, lowering restores the linker's side and clears `stmt_side`, so the next list
    // starts as this one did.
    EXPECT_EQ(l->side, Side::Workload);
    EXPECT_EQ(l->stmt_side, std::nullopt);

    // A close without an open returns to the side the list began with; one left open is dropped.
    l->side = Side::Server;
    // The list starts on the server side. The leading close has nothing to close and keeps that
    // side, and the two opens and one close also end on the server side, so both sets are server
    // statements.
    const ir::BlockIdx c = lower({server(false), set("a", 1), server(true), server(true), server(false), set("b", 1)});
    EXPECT_EQ(l->sides[c], (std::vector<Side>{Side::Server, Side::Server}));
    l->side = Side::Workload;
    // From the workload side, the trailing open covers no statement, and the side after the list
    // is workload again.
    const ir::BlockIdx d = lower({server(true), set("a", 1), server(false), set("b", 1), server(true)});
    EXPECT_EQ(l->sides[d], (std::vector<Side>{Side::Server, Side::Workload}));
    EXPECT_EQ(l->side, Side::Workload);
}

TEST_F(Blocks, TheLoweringSideDecidesTheSideChecks) {
    // Per the message below, this interface makes `a` a name the workload sets. A server-side read
    // of `a` is then refused, while the same read on the workload side lowers.
    f.program.interface = ast::Interface{{}, {}, {"a"}, {"a", "serial"}};
    const std::vector<Stmt> reads_a = block_of("{ set b = a; }");
    EXPECT_TRUE(l->block(reads_a).has_value());
    std::vector<Stmt> on_server{server(true), reads_a[0], server(false)};
    auto refused = l->block(on_server);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shown(refused.error()),
              "1:11: the server reads `a`, which the workload sets; a request carries nothing\nhelp: add `a` to "
              "`server (…)` and bind it in the workload's `send (…)`");
    // A refused list still leaves the linker on the workload side.
    EXPECT_EQ(l->side, Side::Workload);
}

TEST_F(Blocks, RoutesCoverTheStatementsBetweenTheirMarkers) {
    // Route markers nest like brackets. `g2` opens inside `g1`, so the first close ends `g2` over
    // statement 2 and the second ends `g1` over statements 1 and 2. `g3` closes with nothing
    // between its markers and is not recorded.
    const ir::BlockIdx b = lower({set("a", 1), route("g1"), set("a", 2), route("g2"), set("a", 3), route(std::nullopt),
                                  route(std::nullopt), route("g3"), route(std::nullopt)});
    // Routes are listed as they close, innermost first, each as (gateway, block, first statement,
    // one past the last).
    EXPECT_EQ(l->routes, (std::vector<ir::Route>{{"g2", b, 2, 3}, {"g1", b, 1, 3}}));
}

TEST_F(Blocks, TypedDeclarationsAndKeptArgumentsLeaveNoStatement) {
    std::vector<Stmt> list{Stmt{Stmt::Declare{"x", ast::DeclaredType::Cost}},
                           Stmt{Stmt::Unread{{ast::Arg::ref(ast::Ref{std::nullopt, "kv", {}})}}}, set("x", 1)};
    const ir::BlockIdx b = lower(list);
    // Only `set x` becomes a statement. The declaration goes to `declared` with its slot and type,
    // and the kept `kv` only has to resolve.
    EXPECT_EQ(l->blocks[b].size(), 1u);
    EXPECT_EQ(l->declared, (std::vector<std::pair<ir::Slot, ast::DeclaredType>>{{slot("x"), ast::DeclaredType::Cost}}));
    // A kept argument still resolves its name, so an unknown one is refused at its own span, 2:4.
    std::vector<Stmt> bad{Stmt{Stmt::Unread{{ast::Arg::ref(ast::Ref{diagnostic::Span{2, 4, 2}, "qq", {}})}}}};
    EXPECT_EQ(shown(l->block(bad).error()),
              "2:4: unknown name `qq`\nhelp: declare a `let` constant or assign a session attribute before using it");
}

TEST_F(Blocks, StatementsThatMustNotSurviveParsingAreRefused) {
    const struct {
        Stmt stmt;
        std::string want;
    } cases[] = {
        {Stmt{Stmt::Request{}}, "`request` survived parsing: the parser splices the server in its place"},
        {Stmt{Stmt::Call{ast::Ref{std::nullopt, "q", {}}, "get", {}, std::nullopt, std::nullopt}},
         "a queue's entry call survived parsing: the parser expands it in place"},
        {Stmt{Stmt::Mark{"m"}}, "a queue's entry call survived parsing: the parser expands it in place"},
    };
    for (const auto& c : cases) {
        // Nested in a loop's body, so the refusal ends the enclosing block too.
        std::vector<Stmt> list{Stmt{Stmt::Loop{{set("a", 1), c.stmt}}}};
        auto r = l->block(list);
        ASSERT_FALSE(r.has_value());
        // The refusal carries no span, and `Mark` is refused with the same message as a queue's
        // entry call.
        EXPECT_EQ(r.error(), (LinkError{std::nullopt, c.want, std::nullopt}));
    }
}

TEST_F(Blocks, OperandErrorsEndTheBlockAtTheirPlaces) {
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"{ grow kv (1); }", "1:8: pool `kv` is a family of 4; index it"},
        {"{ run S (1) growing kv[9]; }", "1:21: pool `kv[9]` is out of range: `kv` has 4 member(s)"},
        {"{ if (x) { } else { set a = qq; } }", "1:29: unknown name `qq`\nhelp: declare a `let` constant or assign a session attribute before using it"},
        {"{ hold P (1) { } lease kv (1) }", "1:24: pool `kv` is a family of 4; index it"},
        {"{ run T (1); }", "1:7: unknown stage `T`\nhelp: declare this stage or use the name of an existing stage"},
    };
    for (const auto& c : cases) {
        auto r = l->block(block_of(c.text));
        // Each error is reported at the line and column of the offending operand, including one
        // inside an `else` body and one in a lease after the hold's body.
        EXPECT_EQ(r ? "lowered" : shown(r.error()), c.want) << c.text;
    }
}

std::string dump(const StmtSpan& s) {
    // Renders a place as its column (or `-`) followed by `name@col+len` for each read name, so a
    // failed comparison prints readably.
    std::string out = s.span ? std::to_string(s.span->col) : "-";
    for (const auto& [name, at] : s.names) out += " " + name + "@" + std::to_string(at.col) + "+" + std::to_string(at.len);
    return out;
}

// Each statement's place: its reference's or leading expression's, and the names it reads.
TEST_F(Blocks, EachStatementRecordsItsPlaceAndTheNamesItReads) {
    using Names = std::vector<std::pair<std::string, diagnostic::Span>>;
    const auto at = [](std::size_t col, std::size_t len = 1) { return diagnostic::Span{1, col, len}; };
    const struct {
        std::string text;
        std::optional<diagnostic::Span> span;
        Names names;
    } cases[] = {
        // Numbers carry no place of their own: the first located part is the name.
        {"{ set z = 1 + x * x; }", at(15), {{"x", at(15)}}},
        {"{ observe o = y; }", at(15), {{"y", at(15)}}},
        {"{ hold P (x) reserve (y) reuse (a) { } cache (z) lease P (w); }", at(8),
         {{"x", at(11)}, {"y", at(23)}, {"a", at(33)}, {"z", at(47)}, {"w", at(59)}}},
        {"{ grow P (x); }", at(8), {{"x", at(11)}}},
        {"{ shrink P (a + b); }", at(10), {{"a", at(13)}, {"b", at(17)}}},
        {"{ load P (y); }", at(8), {{"y", at(11)}}},
        {"{ drop P; }", at(8), {}},
        {"{ release P; }", at(11), {}},
        {"{ run S (x, latency = y); }", at(7), {{"x", at(10)}, {"y", at(23)}}},
        {"{ if (x < y) { } }", at(7), {{"x", at(7)}, {"y", at(11)}}},
        {"{ while (c < a) { } }", at(10), {{"c", at(10)}, {"a", at(14)}}},
        {"{ choose k in n by (a, b); }", at(15), {{"n", at(15)}, {"a", at(21)}, {"b", at(24)}}},
        {"{ end; }", std::nullopt, {}},
        {"{ loop { } }", std::nullopt, {}},
    };
    // The place is the statement's reference or its first located expression: `hold P` at 8,
    // `release P` at 11, `choose k in n` at `n` (15) rather than at the bound `k`, and no place
    // for `end` or `loop`. Names read are listed once each, in source order.
    for (const auto& c : cases) {
        auto b = l->block(block_of(c.text));
        ASSERT_TRUE(b.has_value()) << c.text << ": " << shown(b.error());
        // Each text holds a single statement, so only entry 0 is compared.
        ASSERT_EQ(l->spans[*b].size(), 1u) << c.text;
        EXPECT_EQ(l->spans[*b][0], (StmtSpan{c.span, c.names})) << c.text << ": " << dump(l->spans[*b][0]);
    }
}

TEST(StmtSpans, AMessageIsPlacedAtTheFirstMentionOfItsFirstQuotedName) {
    const diagnostic::Span own{3, 1, 4}, first{3, 9, 2}, second{3, 20, 2}, other{3, 14, 1};
    const StmtSpan s{own, {{"kv", first}, {"x", other}}};
    const StmtSpan twice{own, {{"kv", first}, {"kv", second}}};
    // The first backquoted name in the message decides, at its first mention: `kv` before `x`
    // gives `first`, and `x` first gives `other`.
    EXPECT_EQ(StmtSpan::of(s, "`kv` is held twice; `x` too"), first);
    EXPECT_EQ(StmtSpan::of(twice, "`kv` is held twice"), first);
    EXPECT_EQ(StmtSpan::of(s, "the reserve of `x` exceeds `kv`"), other);
    // A message with no backquote, or whose name is not among those read, falls back to the
    // statement's own span. An unclosed backquote still yields `kv`, and an empty span with no
    // names gives nothing.
    EXPECT_EQ(StmtSpan::of(s, "no quoted name"), own);
    EXPECT_EQ(StmtSpan::of(s, "`zz` is not mentioned"), own);
    EXPECT_EQ(StmtSpan::of(s, "an open `kv"), first);
    EXPECT_EQ(StmtSpan::of(StmtSpan{}, "`kv`"), std::nullopt);
}

TEST(StmtSpans, WalksVisitTheReadPartsInSourceOrder) {
    const struct {
        std::string text;
        std::vector<std::string> names;
        std::optional<std::size_t> first_col;
    } cases[] = {
        {"x + (y * x)", {"x", "y"}, 1},
        {"-a + b", {"a", "b"}, 2},
        {"c ? a : b", {"c", "a", "b"}, 1},
        // A call is placed at its name; a bare name as its argument is a reference, not a read.
        {"min(a, b) + queued(kv[i])", {}, 1},
        {"min(a + 1, 2) + b", {"a", "b"}, 1},
        {"~uniform(a, b)", {"a", "b"}, 2},
        {"sum i in n (i * a)", {"n", "i", "a"}, 1},
    };
    // Each name is collected once, at its first read, so `x + (y * x)` yields x then y. An
    // aggregate's bound `i` is collected like any other read, and the first located column skips a
    // leading `-` or `~`.
    for (const auto& c : cases) {
        const ast::Expr e = expr_of(c.text);
        std::vector<std::pair<std::string, diagnostic::Span>> names;
        stmt_names::walk(e, names);
        std::vector<std::string> got;
        for (const auto& n : names) got.push_back(n.first);
        EXPECT_EQ(got, c.names) << c.text;
        const auto span = stmt_span::expr_span(e);
        EXPECT_EQ(span ? std::optional<std::size_t>(span->col) : std::nullopt, c.first_col) << c.text;
    }
    // Unlocated parts add nothing.
    std::vector<std::pair<std::string, diagnostic::Span>> names;
    // Nodes built here by the `ast::Expr` factories carry no spans, so they contribute no names
    // and no place.
    stmt_names::walk(ast::Expr::binary(ir::BinOp::Add, ast::Expr::var("a"), ast::Expr::num(1)), names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(stmt_span::expr_span(ast::Expr::var("a")), std::nullopt);
}

TEST(StmtSpans, ListsAreWrittenInBackquotesOrAsNothing) {
    // An empty list is written as the word `nothing`; otherwise each item is backquoted and the
    // items are joined by commas.
    EXPECT_EQ(written_list(std::vector<std::string>{}), "nothing");
    EXPECT_EQ(written_list(std::vector<std::string>{"a"}), "`a`");
    EXPECT_EQ(written_list(std::vector<std::string>{"a", "b.c"}), "`a`, `b.c`");
}

}  // namespace
}  // namespace vorn::frontend::link
