// Engines lowered as the link driver lowers them: the memory pool of each member, a register no
// schedule sets, the granule, the request narrowed per member with its observations shared by
// the family, and the lints' text as the link's failure.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/link/link.hpp"
#include "link_fixture.hpp"

namespace vorn::frontend::link {
namespace {

using ast::Expr;
using testing::expr_of;
using testing::LinkFixture;
using testing::pool_decl;
using testing::shown;
using testing::stage_decl;

// Tests that lower engine (step) stages, either through `LinkFixture::lower_stages` alone or
// through a full `link_located`, and then read the lowered `CStep` of each member. `engine` builds
// a step stage with a native schedule. `spec_of` and `step_at` reach through the AST and IR
// variants, and `std::get` throws `bad_variant_access` if a stage is not a step. An engine
// declared with a count above 1 is a family, lowered into consecutive stage entries, one per
// member. The tests check how each member is matched to a memory pool, a request pool and a
// connector, and which records the family members share.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a reference that carries only the name; its other parts are empty.
ast::Ref ref(std::string name) { return ast::Ref{std::nullopt, std::move(name), {}}; }

// An engine with a native schedule, a budget, a cost and no cap per run.
ast::StageDecl engine(std::string name, std::size_t count = 1) {
    ast::StepSpec spec;
    spec.budget = Expr::num(64);
    spec.cost = Expr::num(0.01);
    spec.chunk = Expr::var("inf");
    spec.schedule = ast::Schedule{ast::Schedule::Native{}};
    ast::StageDecl s = stage_decl(std::move(name), count, count > 1);
    s.kind = ast::StageKind{ast::StageKind::Step{std::move(spec)}};
    return s;
}

ast::StepSpec& spec_of(ast::StageDecl& s) { return *std::get<ast::StageKind::Step>(s.kind.v).spec; }

// `at` throws on an index past the lowered stages.
const ir::CStep& step_at(const std::vector<ir::CStage>& stages, std::size_t i) {
    return std::get<ir::CStageKind::Step>(stages.at(i).kind.v).step;
}

// A request of engine members taking `units` of `kv`.
ast::RequestSpec taking_kv(std::string_view units) {
    ast::RequestSpec r;
    r.pools.push_back(ast::PoolTake{ref("kv"), expr_of(units), std::nullopt});
    return r;
}

TEST(LinkEngineDecl, MemoryFamiliesMatchOneForOneOrOneForAll) {
    struct Case {
        std::size_t pools;
        std::vector<std::optional<ir::PoolIdx>> memory;  // empty: refused
    };
    // The pool `w` comes first, so `kv`'s members begin at 1.
    const Case cases[] = {{2, {1, 2}}, {1, {1, 1}}, {3, {}}};
    for (const Case& c : cases) {
        LinkFixture f;
        f.program.pools = {pool_decl("w"), pool_decl("kv", c.pools, c.pools > 1)};
        f.program.stages = {engine("e", 2)};
        spec_of(f.program.stages[0]).memory = ref("kv");
        auto stages = f.start().lower_stages();
        if (c.memory.empty()) {
            ASSERT_FALSE(stages);
            EXPECT_EQ(shown(stages.error()), "`e`: `memory` names a family of 3, and `e` is a family of 2: one for one, or one for all");
            continue;
        }
        ASSERT_TRUE(stages) << shown(stages.error());
        ASSERT_EQ(stages->size(), 2u);
        EXPECT_EQ((std::vector<std::optional<ir::PoolIdx>>{step_at(*stages, 0).memory, step_at(*stages, 1).memory}), c.memory)
            << c.pools;
    }
}

TEST(LinkEngineDecl, ARegisterOfANativeScheduleIsSetByNothing) {
    LinkFixture f;
    f.program.stages = {engine("e")};
    // Neither register is set by the native schedule; only the first, `r`, is named in the
    // message.
    spec_of(f.program.stages[0]).state = {ast::Binding{"r", Expr::num(1)}, ast::Binding{"q", Expr::num(2)}};
    auto stages = f.start().lower_stages();
    ASSERT_FALSE(stages);
    EXPECT_EQ(shown(stages.error()),
              "engine `e`: register `r` is set by nothing: a schedule that sets it is written with `set r = …;`")
        << "the first register is named";
}

TEST(LinkEngineDecl, AGranuleIsAPositiveConstant) {
    const std::string help = ": a prefill takes a multiple of it, so it is above 0 (`inf` for whole or nothing)";
    const struct {
        const char* granule;
        std::optional<double> lowered;  // none: refused with `message`
        std::string message;
    } cases[] = {
        {"16", 16, ""},
        {"k * 2", 8, ""},
        {"inf", kInf, ""},
        {"0.5", 0.5, ""},
        {"0", std::nullopt, "engine `e`: granule 0" + help},
        {"-1", std::nullopt, "engine `e`: granule -1" + help},
        {"k - 4", std::nullopt, "engine `e`: granule 0" + help},
    };
    for (const auto& c : cases) {
        LinkFixture f;
        f.program.lets = {ast::Binding{"k", Expr::num(4)}};
        f.program.stages = {engine("e")};
        spec_of(f.program.stages[0]).granule = expr_of(c.granule);
        auto stages = f.start().lower_stages();
        if (!c.lowered) {
            ASSERT_FALSE(stages) << c.granule;
            EXPECT_EQ(shown(stages.error()), c.message) << c.granule;
            continue;
        }
        ASSERT_TRUE(stages) << c.granule << ": " << shown(stages.error());
        EXPECT_EQ(step_at(*stages, 0).granule, ir::CExpr::num(*c.lowered)) << c.granule;
    }
}

// A deployment holding only `fn main()`, to which the test adds pools and stages.
LinkFixture& deployment(LinkFixture& f) {
    // The parse fills `f.program`; tests then overwrite its pools and stages.
    f.parse("fn main() {\n}\n");
    return f;
}

// `link_located` needs a horizon, so the full-link tests supply 100.
Overrides with_horizon() {
    Overrides o;
    o.horizon = 100;
    return o;
}

TEST(LinkEngineDecl, AFamilysRequestIsNarrowedPerMemberAndItsObservationsAreShared) {
    LinkFixture f;
    // Pool `w` is index 0 and `kv`'s members are 1 and 2. Stage `s` is 0, `e`'s members are 1 and
    // 2, and `g` is 3.
    deployment(f).program.pools = {pool_decl("w"), pool_decl("kv", 2, true)};
    f.program.stages = {stage_decl("s"), engine("e", 2), engine("g")};
    spec_of(f.program.stages[1]).request = taking_kv("2");
    spec_of(f.program.stages[2]).request = taking_kv("1");
    // `g` takes the single pool `w` rather than `kv`.
    spec_of(f.program.stages[2]).request->pools[0].pool = ref("w");
    auto linked = link_located(f.program, with_horizon());
    ASSERT_TRUE(linked) << shown(linked.error());
    const ir::Program& p = linked->program;
    ASSERT_EQ(p.stages.size(), 4u);
    const ir::CRequest& first = *step_at(p.stages, 1).request;
    const ir::CRequest& second = *step_at(p.stages, 2).request;
    ASSERT_EQ(first.pools.size(), 1u);
    ASSERT_EQ(second.pools.size(), 1u);
    EXPECT_EQ(first.pools[0].pool, (ir::CRef{1, 1, {}})) << "member 0 takes the first pool";
    EXPECT_EQ(second.pools[0].pool, (ir::CRef{2, 1, {}})) << "member 1 takes the second";
    EXPECT_EQ(first.records, second.records) << "the members share their observations and record slots";
    EXPECT_EQ(p.observes.at(first.records.reused), "e.reused");
    EXPECT_EQ(p.observes.at(first.records.prefill), "e.prefill");

    // Another engine has observations of its own.
    const ir::CRequest& single = *step_at(p.stages, 3).request;
    EXPECT_EQ(single.pools[0].pool, (ir::CRef{0, 1, {}}));
    EXPECT_EQ(p.observes.at(single.records.reused), "g.reused");
    EXPECT_NE(single.records.reused, first.records.reused);
}

TEST(LinkEngineDecl, AFamilysRequestOfAnotherSizeIsRefused) {
    LinkFixture f;
    // The engine is a family of 2 but `kv` is a family of 3, so the unindexed `kv` cannot be
    // narrowed per member and must be indexed.
    deployment(f).program.pools = {pool_decl("kv", 3, true)};
    f.program.stages = {engine("e", 2)};
    spec_of(f.program.stages[0]).request = taking_kv("1");
    auto linked = link_located(f.program, with_horizon());
    ASSERT_FALSE(linked);
    EXPECT_EQ(shown(linked.error()), "pool `kv` is a family of 3; index it")
        << "an unindexed family names the member only when its size is the engine's";
}

TEST(LinkEngineDecl, LintFindingsAreTheLinksFailureWithRepeatsCollapsed) {
    const std::string reuse =
        "`reuse` on engine `e`'s admission, which has no `cache` clause: it reads and keeps nothing of the cache, so "
        "`reuse` has nothing to bound. Write `cache (0)` to read the cached prefix and keep nothing, or `cache (ℓ)` to "
        "keep ℓ.";
    const std::string prefix =
        "`prefix` on engine `e`'s admission, which has no `cache` clause: it reads and keeps nothing of the cache, so "
        "`prefix` has nothing to bound. Write `cache (0)` to read the cached prefix and keep nothing, or `cache (ℓ)` to "
        "keep ℓ.";
    LinkFixture f;
    deployment(f).program.pools = {pool_decl("kv")};
    f.program.stages = {engine("e")};
    ast::RequestSpec r = taking_kv("1");
    r.reuse = Expr::num(4);
    // Without a `cache` clause both `reuse` and `prefix` are lint findings. They are reported
    // together, joined by a newline, and with no span.
    r.prefix = std::vector<ast::PrefixPair>{ast::PrefixPair{Expr::num(1), Expr::num(2)}};
    spec_of(f.program.stages[0]).request = r;
    auto linked = link_located(f.program, with_horizon());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, reuse + "\n" + prefix) << "reuse first, then prefix";
    EXPECT_FALSE(linked.error().span);

    // `cache (0)` clears both findings and the program links.
    r.cache = Expr::num(0);
    spec_of(f.program.stages[0]).request = r;
    auto cached = link_located(f.program, with_horizon());
    EXPECT_TRUE(cached) << shown(cached.error());
}

// A tier connector of engine `e` on the stage `l2` and the pool `l2kv`, loading 3 and saving 5.
ast::ConnectorSpec tier_connector() {
    ast::ConnectorSpec c;
    c.name = "l2";
    c.kind = ast::ConnectorKind{ast::ConnectorKind::Tier{ref("l2"), ref("l2kv")}};
    c.per_token = Expr::num(0.001);
    c.load = Expr::num(3);
    c.save = Expr::num(5);
    return c;
}

// Engine `e` (a family of `count`) with memory `kv` and the tier connector, behind the tier's
// own stage and pool.
void with_connector(LinkFixture& f, std::size_t count, bool takes_memory) {
    deployment(f).program.pools = {pool_decl("l2kv"), pool_decl("kv", count, count > 1)};
    f.program.stages = {stage_decl("l2"), engine("e", count)};
    f.program.stages[0].kind = ast::StageKind{ast::StageKind::Delay{}};
    // The engine's span is set so that the connector refusal carries the place "4:10".
    f.program.stages[1].span = Span{4, 10, 1};
    ast::StepSpec& spec = spec_of(f.program.stages[1]);
    spec.memory = ref("kv");
    spec.request = taking_kv("1");
    // Redirecting the request to `l2kv` leaves the memory pool `kv` untaken.
    if (!takes_memory) spec.request->pools[0].pool = ref("l2kv");
    spec.connector = tier_connector();
}

TEST(LinkEngineDecl, EveryMemberGetsItsConnectorInTheConnectorPass) {
    LinkFixture f;
    with_connector(f, 2, true);
    auto linked = link_located(f.program, with_horizon());
    ASSERT_TRUE(linked) << shown(linked.error());
    const ir::Program& p = linked->program;
    ASSERT_EQ(p.stages.size(), 3u);
    std::vector<ir::BlockIdx> loads;
    // Members 1 and 2 are the two halves of family `e`. Each gets folded load and save expressions
    // and no source, and both share the attribute slot `e.loaded`.
    for (std::size_t i : {1u, 2u}) {
        const ir::CStep& step = step_at(p.stages, i);
        ASSERT_TRUE(step.connector) << i;
        ASSERT_TRUE(step.connector->load) << i;
        ASSERT_TRUE(step.connector->save) << i;
        EXPECT_EQ(step.connector->load->e, ir::CExpr::num(3));
        EXPECT_EQ(step.connector->save->e, ir::CExpr::num(5));
        EXPECT_FALSE(step.connector->from) << "a tier has no source to index";
        EXPECT_EQ(p.attrs.at(step.connector->loaded), "e.loaded");
        EXPECT_EQ(p.attrs.at(step.connector->load_done), "e.load_done");
        loads.push_back(step.connector->load->block);
    }
    // Each member has its own load block, but both share the `loaded` slot.
    EXPECT_NE(loads[0], loads[1]) << "each member loads into its own pool, so each has its own block";
    EXPECT_EQ(step_at(p.stages, 1).connector->loaded, step_at(p.stages, 2).connector->loaded);
}

TEST(LinkEngineDecl, AConnectorLoadingUntakenMemoryIsRefusedAtTheEngine) {
    LinkFixture f;
    with_connector(f, 1, false);
    auto linked = link_located(f.program, with_horizon());
    ASSERT_FALSE(linked);
    // The refusal has its own diagnostic code and is placed at the engine's span. Its help names
    // the missing `kv` take.
    EXPECT_EQ(linked.error().code, diagnostic::Code::ConnectorUntaken);
    EXPECT_EQ(shown(linked.error()),
              "4:10: engine `e`'s connector loads into the engine's memory, the pool on its device, which its `taking` "
              "does not take\nhelp: take `kv` in the `taking` of `e`'s `admit waiting`: `kv (…)`, what a request holds "
              "of it once its KV is loaded");

    // Without a `load`, nothing is loaded into memory and the connector only saves.
    LinkFixture saving;
    with_connector(saving, 1, false);
    // With `load` removed, the same untaken-memory setup links, and the connector only saves.
    spec_of(saving.program.stages[1]).connector->load.reset();
    auto saved = link_located(saving.program, with_horizon());
    ASSERT_TRUE(saved) << shown(saved.error());
    const ir::CStep& step = step_at(saved->program.stages, 1);
    ASSERT_TRUE(step.connector);
    EXPECT_FALSE(step.connector->load);
    EXPECT_TRUE(step.connector->save);
}

}  // namespace
}  // namespace vorn::frontend::link
