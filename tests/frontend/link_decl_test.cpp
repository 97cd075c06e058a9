// The lowering of declarations: engine registers, pools and stages with the family index rules,
// and the lookups and checks around them (duplicates, pool and stage spans, a claim's stage,
// whole counts).

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_fixture.hpp"

namespace vorn::frontend::link {
namespace {

using ast::Expr;
using testing::expr_of;
using testing::LinkFixture;
using testing::pool_decl;
using testing::shown;
using testing::stage_decl;

// Serves as an infinite constant for registers and pool caps.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an unindexed reference. The optional span is where a lookup failure is placed.
ast::Ref ref(std::string name, std::optional<Span> span = std::nullopt) { return ast::Ref{span, std::move(name), {}}; }

ast::Ref indexed(std::string name, Expr index) {
    ast::Ref r = ref(std::move(name));
    r.index = std::move(index);
    return r;
}

// An engine with a general schedule (no statement) and the given registers.
ast::StageDecl engine_decl(std::string name, std::vector<ast::Binding> state = {}, std::size_t count = 1,
                           bool family = false) {
    ast::StepSpec spec;
    // A `Body` schedule with no statements, the general schedule of the comment above.
    spec.schedule = ast::Schedule{ast::Schedule::Body{}};
    spec.state = std::move(state);
    // The family flag is passed through. Registers on a family with more than one member are
    // refused in `LinkRegisters.Refusals`.
    ast::StageDecl s = stage_decl(std::move(name), count, family);
    s.kind = ast::StageKind{ast::StageKind::Step{std::move(spec)}};
    return s;
}

ast::StageDecl fifo_decl(std::string name, Expr servers) {
    ast::StageDecl s = stage_decl(std::move(name));
    s.kind = ast::StageKind{ast::StageKind::Fifo{std::move(servers)}};
    return s;
}

// Renders an error as text, prefixed by `line:col: ` when it has a span, as the `1:1:`
// expectations show.
std::string failure(const LinkError& e) { return shown(e); }

// `0/0` written at 1:1.
Expr nan_at() { return Expr::located(Span{1, 1, 3}, expr_of("0/0")); }

// The note cites the first declaration of the name, and only when that one has a span. Here
// `pools[0]` sits at 3:5, so both the second and the third duplicate cite 3:5. The returned error
// carries the span passed in.
TEST(LinkDuplicate, TheNoteCitesTheFirstDeclarationWhenItHasAPlace) {
    LinkFixture f;
    f.program.pools = {pool_decl("kv"), pool_decl("kv"), pool_decl("kv")};
    f.program.pools[0].span = Span{3, 5, 2};
    f.program.pools[2].span = Span{9, 1, 2};
    Linker& l = f.start();
    const std::string placed = "duplicate pool `kv`\nnote: first declared at 3:5\nhelp: rename or remove the duplicate declaration";
    EXPECT_EQ(l.duplicate("pool", "kv", Span{4, 5, 2}), (LinkError{Span{4, 5, 2}, placed, std::nullopt}));
    EXPECT_EQ(l.duplicate("pool", "kv", Span{9, 1, 2}).message, placed) << "a third cites the first too";

    // Here the first `kv` has no span, so its message has no note. The first `s` is placed at 2:9,
    // so the stage duplicate cites it.
    LinkFixture unplaced;
    unplaced.program.pools = {pool_decl("kv"), pool_decl("kv")};
    unplaced.program.stages = {stage_decl("s"), stage_decl("s")};
    unplaced.program.stages[0].span = Span{2, 9, 1};
    Linker& u = unplaced.start();
    EXPECT_EQ(u.duplicate("pool", "kv", std::nullopt),
              (LinkError{std::nullopt, "duplicate pool `kv`\nhelp: rename or remove the duplicate declaration", std::nullopt}));
    EXPECT_EQ(u.duplicate("stage", "s", Span{3, 9, 1}).message,
              "duplicate stage `s`\nnote: first declared at 2:9\nhelp: rename or remove the duplicate declaration");
}

// A span is the family's first flat index and its member count. `a` takes pool 0, so `kv`'s four
// members start at 1. `s` takes stage 0, so `gpu` is `{1, 3}`.
TEST(LinkSpans, PoolAndStageReferencesNameTheirFamilies) {
    LinkFixture f;
    f.program.pools = {pool_decl("a"), pool_decl("kv", 4, true)};
    f.program.stages = {stage_decl("s"), stage_decl("gpu", 3, true)};
    Linker& l = f.start();
    EXPECT_EQ(l.pool_span(ref("kv")), (Family{1, 4}));
    EXPECT_EQ(l.pool_span(indexed("kv", Expr::num(9))), (Family{1, 4})) << "the index is not looked at";
    EXPECT_EQ(l.stage_span(ref("gpu")), (Family{1, 3}));

    // A stage name looked up as a pool, and a pool name looked up as a stage, are both unknown.
    // The error is placed at the reference's span.
    const Span at{2, 7, 3};
    auto stage_as_pool = l.pool_span(ref("gpu", at));
    ASSERT_FALSE(stage_as_pool);
    EXPECT_EQ(stage_as_pool.error().span, at);
    EXPECT_TRUE(stage_as_pool.error().message.starts_with("unknown pool `gpu`\n")) << stage_as_pool.error().message;
    auto unknown_stage = l.stage_span(ref("kv", at));
    ASSERT_FALSE(unknown_stage);
    EXPECT_EQ(unknown_stage.error().span, at);
    EXPECT_TRUE(unknown_stage.error().message.starts_with("unknown stage `kv`\n")) << unknown_stage.error().message;
}

// The result is the flat stage index. `s` is 0 and `e`'s members are 1 to 3, so `e[1]` is 2 and
// `e[one + 1]`, with `one` = 1, is 3. `now` is not a constant, so that index is refused.
TEST(LinkClaimStage, AMemberIsNamedByAConstantIndex) {
    LinkFixture f;
    f.program.lets = {ast::Binding{"one", Expr::num(1)}};
    f.program.stages = {stage_decl("s"), stage_decl("e", 3, true)};
    Linker& l = f.start();
    EXPECT_EQ(l.claim_stage(ref("s")), 0u);
    EXPECT_EQ(l.claim_stage(indexed("e", Expr::num(1))), 2u) << "member 1 is the family's second";
    EXPECT_EQ(l.claim_stage(indexed("e", expr_of("one + 1"))), 3u);
    const Span at{5, 3, 1};
    ast::Ref live = indexed("e", expr_of("now"));
    live.span = at;
    EXPECT_EQ(l.claim_stage(live).error(),
              (LinkError{at, "the stage `e[…]` of a claim is a member named by a constant index", std::nullopt}));
    EXPECT_FALSE(l.claim_stage(ref("e"))) << "a family without an index is refused by the reference";
}

// `2 * 3` shows that a folded expression is accepted.
TEST(LinkConstCount, AWholeNumberFromOneToAMillion) {
    LinkFixture f;
    Linker& l = f.start();
    for (std::string_view ok : {"1", "1000000", "2 * 3"}) {
        EXPECT_TRUE(l.const_count(expr_of(ok), "the batch size")) << ok;
    }
    EXPECT_EQ(l.const_count(expr_of("1000000"), "the batch size"), 1000000u);
    // Each pair gives the text and how the value appears in the message: `1e7` is shown folded, as
    // `10000000`.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"0", "0"}, {"2.5", "2.5"}, {"1000001", "1000001"}, {"inf", "inf"}, {"-3", "-3"}, {"1e7", "10000000"},
    };
    for (const auto& [text, shown_as] : refused) {
        auto n = l.const_count(expr_of(text), "the closed population");
        ASSERT_FALSE(n) << text;
        EXPECT_EQ(n.error(), (LinkError{std::nullopt,
                                        "the closed population is " + std::string(shown_as) +
                                            ": a count is a whole number from 1 to 1000000",
                                        std::nullopt}));
    }
    // A NaN has its own message, placed at the `0/0` written by `nan_at`.
    auto nan = l.const_count(nan_at(), "the batch size");
    ASSERT_FALSE(nan);
    EXPECT_EQ(failure(nan.error()),
              "1:1: the batch size is NaN\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not");
}

// Registers are numbered in declaration order and tied to their engine's flat stage index. `d`
// takes stages 0 and 1, so `e` is 2 and `one` is 3. `r` folds `k * 3` to 6 and `w` stays infinite.
// `register_index` maps each name to its position.
TEST(LinkRegisters, AreFoldedInDeclarationOrderOnTheirEnginesStage) {
    LinkFixture f;
    f.program.lets = {ast::Binding{"k", Expr::num(2)}};
    f.program.stages = {stage_decl("d", 2, true), engine_decl("e", {{"r", expr_of("k * 3")}, {"q", Expr::num(1)}}),
                        engine_decl("one", {{"w", expr_of("inf")}}, 1, true)};
    Linker& l = f.start();
    ASSERT_TRUE(l.lower_registers());
    EXPECT_EQ(l.registers, (std::vector<ir::Register>{{"r", 2, 6}, {"q", 2, 1}, {"w", 3, kInf}}))
        << "a family of one member may have registers";
    EXPECT_EQ(l.register_index.at("q"), 1u);
}

// Each case builds a program whose register `x` (or `waiting`) is refused, and gives the refusal's
// full text.
TEST(LinkRegisters, Refusals) {
    const std::string taken = "`state x`: the name is taken; a register's name is its own";
    struct Case {
        std::string what;
        std::function<void(ast::Program&)> setup;
        std::string message;
    };
    // A count above 1 also marks the engine as a family, which is the case refused first.
    const auto engine_with = [](std::string reg, std::size_t count = 1) {
        return [reg, count](ast::Program& p) { p.stages.push_back(engine_decl("e", {{reg, Expr::num(1)}}, count, count > 1)); };
    };
    // Runs two setups in order, so the colliding declaration is added before the engine.
    const auto then = [](auto first, auto second) {
        return [first, second](ast::Program& p) {
            first(p);
            second(p);
        };
    };
    const Case cases[] = {
        {"engine family", engine_with("x", 2),
         "engine `e`: `state x` on an engine family; which member's register an expression read would be a guess"},
        {"let", then([](ast::Program& p) { p.lets.push_back({"x", Expr::num(1)}); }, engine_with("x")), "engine `e`: " + taken},
        {"attribute", then([](ast::Program& p) { p.session.push_back(ast::Stmt{ast::Stmt::Set{"x", Expr::num(1)}}); }, engine_with("x")),
         "engine `e`: " + taken},
        {"pool", then([](ast::Program& p) { p.pools.push_back(pool_decl("x")); }, engine_with("x")), "engine `e`: " + taken},
        {"stage", then([](ast::Program& p) { p.stages.push_back(stage_decl("x")); }, engine_with("x")), "engine `e`: " + taken},
        {"context variable", engine_with("waiting"), "engine `e`: `state waiting`: the name is taken; a register's name is its own"},
        {"earlier register",
         [](ast::Program& p) { p.stages.push_back(engine_decl("e", {{"x", Expr::num(1)}, {"x", Expr::num(2)}})); },
         "engine `e`: " + taken},
        {"NaN", [](ast::Program& p) { p.stages.push_back(engine_decl("e", {{"x", nan_at()}})); },
         "1:1: `state x` is NaN\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not"},
    };
    // A fresh fixture per case keeps the declarations of one case out of the next.
    for (const Case& c : cases) {
        LinkFixture f;
        c.setup(f.program);
        auto r = f.start().lower_registers();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(failure(r.error()), c.message) << c.what;
    }
}

// Every member of the `kv` family gets the same folded clauses: cap `n` = 8, block `n * 2` = 16,
// queue every `n / 4` = 2. The pool list is flattened to `kv[0]`, `kv[1]`, `host`.
TEST(LinkPools, ClausesAreLoweredForEveryMember) {
    LinkFixture f;
    f.program.lets = {ast::Binding{"n", Expr::num(8)}};
    ast::PoolDecl kv = pool_decl("kv", 2, true, expr_of("n * 2"));
    kv.cap = expr_of("n");
    kv.evict = std::vector<Expr>{expr_of("age"), expr_of("size")};
    kv.preempt = ast::PreemptOrder{ast::PreemptOrder::Leases{{expr_of("position")}, expr_of("-2"), std::nullopt}};
    kv.queue = std::vector<Expr>{expr_of("waited")};
    kv.queue_every = expr_of("n / 4");
    kv.reserve_held = true;
    ast::PoolDecl host = pool_decl("host");
    host.cap = Expr::num(kInf);
    host.spill = ast::Spill{ref("kv"), ref("link"), expr_of("size"), expr_of("age > 1")};
    f.program.pools = {kv, host};
    f.program.stages = {stage_decl("other"), stage_decl("link")};
    Linker& l = f.start();
    l.stmt_side = ir::Side::Server;
    auto pools = l.lower_pools();
    ASSERT_TRUE(pools) << failure(pools.error());
    ASSERT_EQ(pools->size(), 3u);
    for (std::uint32_t m = 0; m < 2; ++m) {
        const ir::CPool& p = (*pools)[m];
        EXPECT_EQ(p.name, "kv");
        EXPECT_EQ(p.index, m);
        EXPECT_EQ(p.cap, 8);
        EXPECT_EQ(p.block, 16);
        ASSERT_EQ(p.evict.kind(), ir::CEvict::Kind::By);
        EXPECT_EQ(std::get<ir::CEvict::By>(p.evict.v).keys.size(), 2u);
        ASSERT_EQ(p.preempt.kind(), ir::Preempt::Kind::Leases);
        // -2 passes through unchanged.
        EXPECT_EQ(std::get<ir::Preempt::Leases>(p.preempt.v).every, -2) << "`every` has no sign test";
        EXPECT_EQ(p.queue, (std::vector<ir::CExpr>{ir::CExpr::ctx(ir::CtxVar::Waited)}));
        EXPECT_EQ(p.queue_every, 2);
        EXPECT_TRUE(p.reserve_held);
        EXPECT_FALSE(p.spill || p.admit_via);
    }
    // `host` is not a family, so it has no index. Its spill names the family `kv`, which resolves
    // to flat pool 0, and `link` is stage 1 after `other`.
    const ir::CPool& h = (*pools)[2];
    EXPECT_EQ(h.index, std::nullopt);
    EXPECT_EQ(h.cap, kInf);
    EXPECT_EQ(h.evict.kind(), ir::CEvict::Kind::Lru);
    ASSERT_TRUE(h.spill);
    EXPECT_EQ(h.spill->to, 0u) << "a spill to a family targets its first member";
    EXPECT_EQ(h.spill->via, 1u);
}

// `kv` has 4 members and the engines follow stage `d`, so they start at flat index 1. Four engines
// pair one for one with indexes 1 to 4. One engine serves all four members through index 1. Two
// engines match neither rule and are refused.
TEST(LinkPools, AdmittingEnginesMatchOneForOneOrOneForAll) {
    struct Case {
        std::size_t engines;
        std::vector<std::optional<ir::StageIdx>> admit_via;  // empty: refused
    };
    const Case cases[] = {
        {4, {1, 2, 3, 4}},
        {1, {1, 1, 1, 1}},
        {2, {}},
    };
    for (const Case& c : cases) {
        LinkFixture f;
        ast::PoolDecl kv = pool_decl("kv", 4, true);
        kv.admit_via = indexed("e", Expr::num(0));  // a written index plays no part
        f.program.pools = {kv};
        f.program.stages = {stage_decl("d"), stage_decl("e", c.engines, c.engines > 1)};
        auto pools = f.start().lower_pools();
        if (c.admit_via.empty()) {
            ASSERT_FALSE(pools);
            EXPECT_EQ(failure(pools.error()),
                      "`kv`: `on` names a family of 2, and `kv` is a family of 4: one for one, or one for all");
            continue;
        }
        ASSERT_TRUE(pools) << failure(pools.error());
        std::vector<std::optional<ir::StageIdx>> got;
        for (const ir::CPool& p : *pools) got.push_back(p.admit_via);
        EXPECT_EQ(got, c.admit_via) << c.engines;
    }
}

// Each case changes one clause of a single pool. An empty message means the pool is accepted.
// Otherwise only the start of the failure text is compared.
TEST(LinkPools, ConstantClausesAreChecked) {
    const std::string nan_help = " is NaN\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not";
    struct Case {
        std::string what;
        std::function<void(ast::PoolDecl&)> set;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"block 0", [](ast::PoolDecl& p) { p.block = Expr::num(0); }, "pool `kv`: block must be positive"},
        {"block -1", [](ast::PoolDecl& p) { p.block = Expr::num(-1); }, "pool `kv`: block must be positive"},
        {"block inf", [](ast::PoolDecl& p) { p.block = Expr::num(kInf); }, ""},
        {"block NaN", [](ast::PoolDecl& p) { p.block = nan_at(); }, "1:1: pool `kv`: block" + nan_help},
        {"cap NaN", [](ast::PoolDecl& p) { p.cap = nan_at(); }, "1:1: pool `kv`: cap" + nan_help},
        {"queue every NaN", [](ast::PoolDecl& p) { p.queue_every = nan_at(); }, "1:1: pool `kv`: queue every" + nan_help},
        {"queue every 0", [](ast::PoolDecl& p) { p.queue_every = Expr::num(0); }, ""},
        {"lease every NaN",
         [](ast::PoolDecl& p) { p.preempt = ast::PreemptOrder{ast::PreemptOrder::Leases{{}, nan_at(), std::nullopt}}; },
         "1:1: pool `kv`: every" + nan_help},
        {"spill to no pool",
         [](ast::PoolDecl& p) { p.spill = ast::Spill{ref("s", Span{2, 4, 1}), ref("s"), Expr::num(1), Expr::num(1)}; },
         "2:4: unknown pool `s`\nhelp: declare this pool"},
        {"admitted by no stage", [](ast::PoolDecl& p) { p.admit_via = ref("kv", Span{3, 1, 2}); },
         "3:1: unknown stage `kv`\nhelp: declare this stage"},
    };
    for (const Case& c : cases) {
        LinkFixture f;
        ast::PoolDecl kv = pool_decl("kv");
        c.set(kv);
        f.program.pools = {kv};
        f.program.stages = {stage_decl("s")};
        auto pools = f.start().lower_pools();
        if (c.message.empty()) {
            EXPECT_TRUE(pools) << c.what << ": " << failure(pools.error());
            continue;
        }
        ASSERT_FALSE(pools) << c.what;
        EXPECT_TRUE(failure(pools.error()).starts_with(c.message)) << c.what << ": " << failure(pools.error());
    }
}

// The expectation shows that a plain `stage_decl` lowers to `Ps` over context `N`. `waiting` in a
// ps stage lowers to context `Queued`. Each family member is its own stage with its member index,
// so even a family of one gets index 0, while a stage outside any family gets none.
TEST(LinkStages, KindsAndFamilies) {
    LinkFixture f;
    f.program.stages = {fifo_decl("f", expr_of("3")), stage_decl("d", 2, true), stage_decl("one", 1, true)};
    ast::StageDecl ps = stage_decl("p");
    ps.kind = ast::StageKind{ast::StageKind::Ps{expr_of("waiting")}};
    f.program.stages.push_back(ps);
    Linker& l = f.start();
    auto stages = l.lower_stages();
    ASSERT_TRUE(stages) << failure(stages.error());
    const ir::CStageKind delay{ir::CStageKind::Ps{ir::CExpr::ctx(ir::CtxVar::N)}};
    EXPECT_EQ(*stages, (std::vector<ir::CStage>{
                           {"f", std::nullopt, {ir::CStageKind::Fifo{3}}},
                           {"d", 0, delay},
                           {"d", 1, delay},
                           {"one", 0, delay},
                           {"p", std::nullopt, {ir::CStageKind::Ps{ir::CExpr::ctx(ir::CtxVar::Queued)}}},
                       }));
}

// 2.5, inf, 0 and -1 are each refused at the stage's own span. A NaN has its own message. 1e300 is
// accepted and saturates to the largest unsigned 64-bit value.
TEST(LinkStages, FifoServersArePositiveIntegers) {
    for (std::string_view bad : {"2.5", "inf", "0", "-1"}) {
        LinkFixture f;
        f.program.stages = {fifo_decl("s", expr_of(bad))};
        auto stages = f.start().lower_stages();
        ASSERT_FALSE(stages) << bad;
        // Placed at the stage, with the kind of stage that has no contention.
        const ast::StageDecl& decl = f.program.stages.front();
        EXPECT_EQ(stages.error(), (LinkError{decl.span,
                                             "stage `s`: fifo servers must be a positive integer\nhelp: a stage without "
                                             "contention, where every job starts at once, is a delay stage: `stage s : "
                                             "delay;`",
                                             std::nullopt}));
    }
    LinkFixture huge;
    huge.program.stages = {fifo_decl("s", expr_of("1e300"))};
    auto saturated = huge.start().lower_stages();
    ASSERT_TRUE(saturated) << failure(saturated.error());
    EXPECT_EQ((*saturated)[0].kind, (ir::CStageKind{ir::CStageKind::Fifo{std::numeric_limits<std::uint64_t>::max()}}))
        << "a count beyond the integers saturates";
    LinkFixture f;
    f.program.stages = {fifo_decl("s", nan_at())};
    auto nan = f.start().lower_stages();
    ASSERT_FALSE(nan);
    EXPECT_TRUE(failure(nan.error()).starts_with("1:1: stage `s`: fifo server count is NaN\n")) << failure(nan.error());
}

}  // namespace
}  // namespace vorn::frontend::link
