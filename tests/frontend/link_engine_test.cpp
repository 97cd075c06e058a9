// The linker's lowering of engines: the per-run cap, serve orders, scheduler bodies with their
// register `set`s, the engine request's `taking` clause and its record slots, and `forks`.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/print.hpp"
#include "link_fixture.hpp"

namespace vorn::frontend::link {
namespace {

using namespace testing;
using ir::CExpr;

// Engines `E` (stage 0) and `F` (stage 1), a family `G` of 2 (stages 2, 3); pools `kv` and the
// family `fam` of 2; the constant `big = 256`; the attribute `x`; `F` owns the register `r`.
class EngineLowering : public ::testing::Test {
protected:
    // The fixture holds the program that `SetUp` fills in; `f.start()` then builds the linker from
    // it, so declarations must be in place before that call.
    LinkFixture f;
    // Points into `f` once `SetUp` has called `start()`, and stays null before then.
    Linker* l = nullptr;

    // Stages are indexed in declaration order, so `E` is stage 0 and `F` is stage 1. `G` comes
    // next as a family of 2, and `kv` and `fam` follow the same rule for pools.
    void SetUp() override {
        f.program.stages = {stage_decl("E"), stage_decl("F"), stage_decl("G", 2, true)};
        f.program.pools = {pool_decl("kv"), pool_decl("fam", 2, true)};
        // `zero` lets a condition fold to false through a constant, as in `zero ? 8 : 16`, which
        // gives 16.
        f.program.lets = {{"big", expr_of("256")}, {"zero", expr_of("0")}};
        // `x` is set in the session's init, so it is a session attribute; the expression tests
        // show such an attribute taking slot 9.
        f.set_in_init({"x"});
        l = &f.start();
        // The register is added to the started linker directly, so it is `F` (stage 1) that owns
        // `r`. `set r` is accepted in stage 1's schedule and refused in stage 0's.
        l->registers.push_back(ir::Register{"r", 1, 0});
        // The index has to agree with `r`'s position in `registers`; the lowered `set` reports
        // register 0.
        l->register_index["r"] = 0;
    }

    // Lowers `text` as engine `E`'s per-run cap and returns either the refusal message or the
    // printed result. `shown_in` borrows the linker's attribute names so that slot 9 prints as
    // `x`.
    std::string cap(std::string_view text) {
        auto r = l->per_run_cap(expr_of(text), "E");
        if (!r) return r.error().message;
        ir::Program shown_in;
        shown_in.attrs = l->attrs;
        return ir::show_expr(shown_in, *r);
    }
};

// `inf` lowers to 0, the kernel's "no cap", and a constant written as 0 or below is refused for
// the same reason. `0.5 - 1` folds to -0.5, and that value appears in the message. `zero ? 8 : 16`
// folds to 16, while `1 ? 0 : 8` folds to 0 and is refused. A condition that reads `x` stays
// unfolded, and in `max(big, now)` only `big` folds, to 256.
TEST_F(EngineLowering, PerRunCapTable) {
    const std::string nothing =
        "a run would be given nothing, and the kernel reads 0 as no cap; no cap is written `inf`";
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"inf", "0"},
        {"512", "512"},
        {"big", "256"},
        {"0", "engine `E`: `each at most (0)`: " + nothing},
        {"-1", "engine `E`: `each at most (-1)`: " + nothing},
        {"0.5 - 1", "engine `E`: `each at most (-0.5)`: " + nothing},
        {"zero ? 8 : 16", "16"},
        {"1 ? 0 : 8", "engine `E`: `each at most (0)`: " + nothing},
        {"x > 1 ? 8 : 16", "x > 1 ? 8 : 16"},
        {"max(1, x)", "max(1, x)"},
        {"max(x, 4)", "max(x, 4)"},
        {"max(big, now)", "max(256, now)"},
    };
    // Streaming the case text makes a failure name the row that broke.
    for (const Case& c : cases) EXPECT_EQ(cap(c.text), c.want) << c.text;
}

// The message shows the constant first, as in `max(-2, …)` for `max(x, -2)`, so either argument
// order is judged the same way. `max(x, now)` has no constant at all and gets the general rule. An
// arity error is reported without the engine prefix. `(x > 1 ? 4 : 8) * 2` is refused because its
// `?:` is not outermost.
TEST_F(EngineLowering, PerRunCapRefusals) {
    const std::string rule =
        "an `each at most` is a constant, `inf`, or `max(k, e)` with `k` a constant above 0, so that no run is given "
        "0 or below, which the kernel reads as no cap; its condition may read the iteration (write the `?:` "
        "outermost: `c ? 8 : 16`, not `(c ? 4 : 8) * 2`)";
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"max(0, x)", "engine `E`: `each at most (max(0, …))`: a run could be given 0; " + rule},
        {"max(x, -2)", "engine `E`: `each at most (max(-2, …))`: a run could be given -2; " + rule},
        {"max(inf, x)", "engine `E`: `each at most (max(inf, …))` is no cap whatever it reads; write `inf`"},
        {"min(8, x)",
         "engine `E`: `each at most (min(…))` could give a run 0 or below; a cap that shrinks writes its floor: "
         "`max(1, min(k, e))`; " +
             rule},
        {"max(x, now)", "engine `E`: " + rule},
        {"max(1, x, 2)", "`max` takes 2 argument(s), got 3"},
        {"(x > 1 ? 4 : 8) * 2", "engine `E`: " + rule},
        {"x", "engine `E`: " + rule},
    };
    for (const Case& c : cases) EXPECT_EQ(cap(c.text), c.want) << c.text;
}

// A refusal takes its span from a located expression; an unlocated expression takes it from the
// explicit span argument. Both paths must come back with `at`.
TEST_F(EngineLowering, CapFailuresArePlacedAtTheCap) {
    const diagnostic::Span at{3, 7, 1};
    auto refused = l->per_run_cap(ast::Expr::located(at, expr_of("0")), "E");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().span, at);
    auto unknown = l->per_run_cap(ast::Expr::var("nosuch"), "E", at);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().span, at);
    EXPECT_TRUE(unknown.error().message.starts_with("unknown name `nosuch`")) << unknown.error().message;
}

// A cap's aggregate terms count once: the lowering counts them, the trial folds do not.
TEST_F(EngineLowering, CapTermsCountOnce) {
    // Resetting the counter means each check sees only the terms of the cap just lowered.
    l->term_count = 0;
    ASSERT_TRUE(l->per_run_cap(expr_of("max(1, sum i in 1500 (x * i))"), "E"));
    // The 1500 terms are counted once, even though the cap is also folded on trial.
    EXPECT_EQ(l->term_count, 1500u);
    l->term_count = 0;
    // The condition folds to true, since the sum over 0..1499 is above 0, so only `max(1, x)` is
    // lowered. The terms written out by the fold still count.
    ASSERT_TRUE(l->per_run_cap(expr_of("sum i in 1500 (i) > 0 ? max(1, x) : 4"), "E"));
    EXPECT_EQ(l->term_count, 1500u) << "a folded condition that is not lowered keeps its count";
    l->term_count = 0;
    // The condition reads `x`, so it does not fold and is lowered with its sum; the 1500 terms
    // must not be counted a second time.
    ASSERT_TRUE(l->per_run_cap(expr_of("sum i in 1500 (x * i) > 0 ? 8 : 4"), "E"));
    EXPECT_EQ(l->term_count, 1500u) << "a condition that does not fold counts its terms once";
    // 1500 from the cap and 2596 more fill the program's limit of 4096 exactly.
    l->term_count = 2596;
    EXPECT_TRUE(l->per_run_cap(expr_of("max(1, sum i in 1500 (x * i))"), "E"));
    EXPECT_EQ(l->term_count, 4096u);
    // 2597 + 1500 = 4097, one past the limit, so the same cap is now refused.
    l->term_count = 2597;
    auto over = l->per_run_cap(expr_of("max(1, sum i in 1500 (x * i))"), "E");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "`sum i in`: the program's aggregates write out 4097 terms, at most 4096");
}

// Admission order lowers to a `By` with no keys. Decode-first lowers to one key that is 0 for a
// decoding request and 1 otherwise. `by (x, now)` gives the attribute at slot 9 and the `now`
// context variable, and an unknown name among the keys refuses the whole order.
TEST_F(EngineLowering, ServeOrders) {
    auto admission = serve(*l, ast::Serve{ast::Serve::Admission{}});
    ASSERT_TRUE(admission);
    EXPECT_EQ(*admission, ir::CServe{ir::CServe::By{}});
    auto decode = serve(*l, ast::Serve{ast::Serve::DecodeFirst{}});
    ASSERT_TRUE(decode);
    std::vector<CExpr> key;
    key.push_back(CExpr::cond(CExpr::ctx(ir::CtxVar::Decoding), CExpr::num(0), CExpr::num(1)));
    EXPECT_EQ(*decode, ir::CServe{ir::CServe::By{key}});
    auto by = serve(*l, ast::Serve{ast::Serve::By{{expr_of("x"), expr_of("now")}}});
    ASSERT_TRUE(by);
    std::vector<CExpr> keys;
    keys.push_back(CExpr::attr(9));
    keys.push_back(CExpr::ctx(ir::CtxVar::Now));
    EXPECT_EQ(*by, ir::CServe{ir::CServe::By{keys}});
    auto bad = serve(*l, ast::Serve{ast::Serve::By{{expr_of("x"), expr_of("nope")}}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("unknown name `nope`"));
    auto exclusive = serve(*l, ast::Serve{ast::Serve::ExclusivePrefill{}});
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(exclusive->kind(), ir::CServe::Kind::ExclusivePrefill);
}

TEST_F(EngineLowering, SchedulerBody) {
    using ast::IterStmt;
    // One guarded serve, then a branch whose `then` arm admits and whose `else` arm sets `r`.
    std::vector<IterStmt> body;
    body.push_back(IterStmt{IterStmt::Serve{expr_of("x > 0"), ast::Serve{ast::Serve::DecodeFirst{}}}});
    body.push_back(IterStmt{IterStmt::Branch{expr_of("now > 1"), {IterStmt{IterStmt::Admit{std::nullopt, expr_of("x")}}},
                                             {IterStmt{IterStmt::Set{"r", expr_of("r + 1")}}}}});
    // The body is lowered for stage 1, `F`, the stage that owns `r`, so the `set` is accepted.
    auto lowered = iteration(*l, 1, body);
    ASSERT_TRUE(lowered) << lowered.error().message;
    ASSERT_EQ(lowered->size(), 2u);
    const auto* s = std::get_if<ir::CIter::Serve>(&(*lowered)[0].v);
    ASSERT_NE(s, nullptr);
    // `by` holds the single decode-first key.
    ASSERT_TRUE(s->by);
    EXPECT_EQ(s->by->size(), 1u);
    const auto* b = std::get_if<ir::CIter::Branch>(&(*lowered)[1].v);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->then_body.size(), 1u);
    EXPECT_EQ(b->then_body[0], (ir::CIter{ir::CIter::Admit{std::nullopt, CExpr::attr(9)}}));
    ASSERT_EQ(b->else_body.size(), 1u);
    const auto* set = std::get_if<ir::CIter::Set>(&b->else_body[0].v);
    ASSERT_NE(set, nullptr);
    // The `set` names register 0, which is `r`'s entry in `register_index`.
    EXPECT_EQ(set->reg, 0u);
}

TEST_F(EngineLowering, SchedulerSetRefusals) {
    using ast::IterStmt;
    // Lowers a one-statement schedule that sets `name` in `stage` and returns either the refusal
    // message or "lowered". It also checks that a refusal carries no span.
    const auto refusal = [&](ir::StageIdx stage, const char* name) {
        auto r = iteration(*l, stage, {IterStmt{IterStmt::Set{name, expr_of("1")}}});
        EXPECT_FALSE(r);
        EXPECT_FALSE(r ? false : r.error().span.has_value());
        return r ? std::string("lowered") : r.error().message;
    };
    // `x` is a session attribute, not a register, so the help points to `state`.
    EXPECT_EQ(refusal(0, "x"),
              "engine `E`: `set x` in its schedule: not one of its registers; a schedule sets a register, not a "
              "session attribute (declare it with `state x = …;`)");
    // Stage 0 is `E`, which does not own `r`.
    EXPECT_EQ(refusal(0, "r"),
              "engine `E`: `set r` in its schedule: the register is another engine's; a schedule sets its own "
              "engine's");
    // Stage 7 is not declared, so the message names the engine `?`.
    EXPECT_EQ(refusal(7, "r"),
              "engine `?`: `set r` in its schedule: the register is another engine's; a schedule sets its own "
              "engine's");
}

// A `taking` of the single pool `kv` resolves to pool 0. A spec without `reuse`, `cache` or
// `prefix` leaves all three unset.
TEST_F(EngineLowering, RequestTakesPoolsAndInternsRecords) {
    ast::RequestSpec spec;
    spec.pools.push_back(ast::PoolTake{ast::Ref{std::nullopt, "kv", {}}, expr_of("x"), std::nullopt});
    const std::size_t before = l->attrs.size();
    auto req = l->request_clauses("E", spec);
    ASSERT_TRUE(req) << req.error().message;
    ASSERT_EQ(req->pools.size(), 1u);
    EXPECT_EQ(req->pools[0].pool, ir::ref(0));
    EXPECT_FALSE(req->reuse || req->cache || req->prefix);
    // Four record attributes are interned in a fixed order after the existing ones: `E.admitted`,
    // then the first and last-reused records, then `E.prefill`. The slots in `records` must point
    // at them.
    ASSERT_EQ(l->attrs.size(), before + 4);
    EXPECT_EQ(l->attrs[before], "E.admitted");
    EXPECT_EQ(l->attrs[before + 3], "E.prefill");
    EXPECT_EQ(req->records.admitted, before);
    EXPECT_EQ(req->records.first, before + 1);
    EXPECT_EQ(req->records.last_reused, before + 2);
    EXPECT_EQ(req->records.last_prefill, before + 3);
    // The engine context used while lowering the clauses is cleared again once it returns.
    EXPECT_FALSE(l->engine_members || l->current_engine);
}

// A family engine's unindexed reference to a family of its size names the member later; on
// failure the family context is cleared all the same.
TEST_F(EngineLowering, RequestOfAFamilyEngine) {
    // `G` is a family of 2, so an unindexed `fam`, also a family of 2, is accepted and resolves to
    // the whole family, `ref(1, 2)`.
    ast::RequestSpec spec;
    spec.pools.push_back(ast::PoolTake{ast::Ref{std::nullopt, "fam", {}}, expr_of("1"), expr_of("2")});
    spec.prefix = std::vector<ast::PrefixPair>{{expr_of("x"), expr_of("4")}};
    spec.reuse = expr_of("3");
    spec.cache = expr_of("x");
    auto ok = l->request_clauses("G", spec);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->pools[0].pool, ir::ref(1, 2));
    ASSERT_TRUE(ok->prefix);
    EXPECT_EQ(ok->prefix->size(), 1u);
    // The same spec for the single engine `E` must index `fam`.
    auto refused = l->request_clauses("E", spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "pool `fam` is a family of 2; index it");
    EXPECT_FALSE(l->engine_members || l->current_engine);
    spec.pools[0].pool.name = "fam";
    // Only `cache` now fails, on an unknown name, so the refusal comes after the family context
    // has been set. It must still be cleared.
    spec.cache = expr_of("missing");
    auto late = l->request_clauses("G", spec);
    ASSERT_FALSE(late);
    EXPECT_FALSE(l->engine_members || l->current_engine);
}

// Reports whether any top-level statement of the parsed block has a fork; the cases put the fork
// under `loop`, `if`'s `else` and `while`.
TEST(Forks, FindsAForkAtAnyDepth) {
    const auto any = [](std::string_view text) {
        for (const ast::Stmt& s : block_of(text)) {
            if (forks(s)) return true;
        }
        return false;
    };
    EXPECT_TRUE(any("{ loop { if (1) { set a = 1; } else { fork { set b = 2; } } } }"));
    EXPECT_TRUE(any("{ while (1) { fork { end; } } }"));
    EXPECT_FALSE(any("{ set a = 1; loop { if (a) { set b = 2; } } }"));
}

namespace connectors {

// Engine `E` (single) and `G` (a family of 2); the memory pools `kv` and `mem` (a family of 2);
// a tier `t` with pool `tkv`, a tier family `tf` of 2; relation queues `q` (NIC and leased pool
// families of 2) and `r` (single NIC).
class Connectors : public ::testing::Test {
protected:
    // `SetUp` does not start the linker, so a test can change the program first, for instance a
    // family size or the session body.
    LinkFixture f;
    Linker* l = nullptr;

    void SetUp() override {
        // Stages are indexed with each family member taking one index: `E` 0, `G` 1–2, `t` 3, `tf`
        // 4–5, `q.nic` 6–7, `r.nic` 8. The pools go the same way: `kv` 0, `mem` 1–2, `tkv` 3,
        // `q.kv` 4–5.
        f.program.stages = {stage_decl("E"),  stage_decl("G", 2, true),     stage_decl("t"),
                            stage_decl("tf", 2, true), stage_decl("q.nic", 2, true), stage_decl("r.nic")};
        f.program.pools = {pool_decl("kv"), pool_decl("mem", 2, true), pool_decl("tkv"), pool_decl("q.kv", 2, true)};
    }

    // Builds a tier connector named `l2` on `stage` with pool `tkv`. It has a per-token cost of
    // 0.5 and `load` and `save` clauses only when asked for.
    ast::ConnectorSpec tier(const char* stage, bool load, bool save) {
        ast::ConnectorSpec c;
        c.name = "l2";
        c.kind.v = ast::ConnectorKind::Tier{ast::Ref{std::nullopt, stage, {}}, ast::Ref{std::nullopt, "tkv", {}}};
        c.per_token = expr_of("0.5");
        if (load) c.load = expr_of("10");
        if (save) c.save = expr_of("20");
        return c;
    }

    // Builds the relation connector `kvt` from source `q` through the leased pool `q.kv` to the
    // reader `r`. It always has a `load` clause, and `push` picks the direction.
    ast::ConnectorSpec relation(bool push) {
        ast::ConnectorSpec c;
        c.name = "kvt";
        ast::ConnectorKind::Relation rel;
        rel.source = "q";
        rel.leased = "q.kv";
        rel.reader = "r";
        rel.push = push;
        c.kind.v = rel;
        c.load = expr_of("10");
        return c;
    }

    static ast::Ref ref_to(const char* name) { return ast::Ref{std::nullopt, name, {}}; }
};

TEST_F(Connectors, TierWithBothClauses) {
    l = &f.start();
    // The load block runs on `t` and then loads into `kv`, which is pool 0.
    auto c = l->connector(tier("t", true, true), "E", ref_to("kv"), false, 0);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->load && c->save);
    const ir::Block& load = l->blocks[c->load->block];
    ASSERT_EQ(load.size(), 2u);
    EXPECT_EQ(load[0].kind(), ir::CStmt::Kind::Run);
    ASSERT_EQ(load[1].kind(), ir::CStmt::Kind::Load);
    EXPECT_EQ(load[1].as<ir::CStmt::Load>()->pool, ir::ref(0));
    const ir::Block& save = l->blocks[c->save->block];
    ASSERT_EQ(save.size(), 1u);
    // The save block is one `Hold` with a cache; the `Hold`'s own body has three statements.
    const auto* hold = save[0].as<ir::CStmt::Hold>();
    ASSERT_NE(hold, nullptr);
    EXPECT_TRUE(hold->cache.has_value());
    EXPECT_EQ(l->blocks[hold->body].size(), 3u);
    EXPECT_EQ(l->attrs[c->loaded], "E.loaded");
    EXPECT_EQ(l->attrs[c->saved], "E.saved");
    EXPECT_EQ(l->attrs[c->load_done], "E.load_done");
    EXPECT_FALSE(c->from);
    // The connector registers `E.loaded` as an observation, and `record` is its slot.
    EXPECT_EQ(l->observes[c->record], "E.loaded");
    // The connector lowers its blocks on the server side and must hand the linker back in the
    // workload side it started from.
    EXPECT_EQ(l->side, ir::Side::Workload) << "the server-side flag is put back";
    EXPECT_EQ(l->sides[c->load->block], (std::vector<ir::Side>{ir::Side::Server, ir::Side::Server}));
    // Only `save`: no load, and no memory is needed.
    auto saving = l->connector(tier("t", false, true), "E", std::nullopt, false, 0);
    ASSERT_TRUE(saving);
    EXPECT_FALSE(saving->load);
}

TEST_F(Connectors, FamilyMemberNarrowsTheLoadBlock) {
    l = &f.start();
    // `G` is passed with member 1. The unindexed `tf` (stages 4–5) is narrowed to `tf[1]`, and the
    // family `mem` (pools 1–2) to its pool 2.
    auto c = l->connector(tier("tf", true, false), "G", ref_to("mem"), true, 1);
    ASSERT_TRUE(c) << c.error().message;
    const ir::Block& load = l->blocks[c->load->block];
    const auto* run = load[0].as<ir::CStmt::Run>();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->stage, ir::ref(4, 2, CExpr::num(1)));
    const auto* ld = load[1].as<ir::CStmt::Load>();
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->pool, ir::ref(2));
    // The load's cost is charged to the narrowed pool 2, not to the family.
    EXPECT_EQ(ld->units.as<CExpr::Cost>()->target, ir::CostTarget::pool(2));
    EXPECT_FALSE(l->engine_members);
    // An engine not declared as a family keeps the block as lowered.
    auto single = l->connector(tier("t", true, false), "E", ref_to("kv"), false, 0);
    ASSERT_TRUE(single);
    EXPECT_EQ(l->blocks[single->load->block][0].as<ir::CStmt::Run>()->stage, ir::ref(3));
}

TEST_F(Connectors, FamilyOfAnotherSizeIsRefused) {
    // `G` becomes a family of 3, so `mem`, a family of 2, no longer matches member for member.
    f.program.stages[1].count = 3;
    l = &f.start();
    auto c = l->connector(tier("t", true, false), "G", ref_to("mem"), true, 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "pool `mem` is a family of 2; index it");
    // The side and the family context are put back on failure too.
    EXPECT_EQ(l->side, ir::Side::Workload);
    EXPECT_FALSE(l->engine_members);
}

// The source's NIC and leased pool are families, so both read `E.from`, which nothing in the
// program sets: the connector interns it before its block is lowered.
TEST_F(Connectors, RelationPushAndPull) {
    // A session that forks is what makes the pushed load block start with a `Join`;
    // `PushWithoutForkHasNoJoin` checks the same call without one.
    f.program.session = block_of("{ fork { set a = 1; } }");
    l = &f.start();
    auto push = l->connector(relation(true), "E", ref_to("kv"), false, 0);
    ASSERT_TRUE(push) << push.error().message;
    ASSERT_TRUE(push->from);
    EXPECT_EQ(l->attrs[*push->from], "E.from");
    // `E.from` is interned right after the connector's `load_done` record.
    EXPECT_EQ(*push->from, push->load_done + 1);
    const ir::Block& pushed = l->blocks[push->load->block];
    ASSERT_EQ(pushed.size(), 4u);
    EXPECT_EQ(pushed[0].kind(), ir::CStmt::Kind::Join);
    const auto* run = pushed[1].as<ir::CStmt::Run>();
    ASSERT_NE(run, nullptr);
    // The run is on `q.nic`, the family at stages 6–7, indexed by `E.from`; `r.nic` (stage 8) runs
    // with it.
    EXPECT_EQ(run->stage, ir::ref(6, 2, CExpr::attr(*push->from)));
    EXPECT_EQ(run->also, (std::vector<ir::CRef>{ir::ref(8)}));
    EXPECT_EQ(run->poster, 0u);
    EXPECT_EQ(pushed[2].kind(), ir::CStmt::Kind::Load);
    // The block ends by releasing the `q.kv` member that `E.from` names.
    EXPECT_EQ(pushed[3], (ir::CStmt{ir::CStmt::Release{ir::ref(4, 2, CExpr::attr(*push->from))}}));

    auto pull = l->connector(relation(false), "E", ref_to("kv"), false, 0);
    ASSERT_TRUE(pull) << pull.error().message;
    const ir::Block& pulled = l->blocks[pull->load->block];
    // The pulled block starts with its run, whose `poster` is 1 instead of push's 0, and has three
    // statements to push's four.
    ASSERT_EQ(pulled.size(), 3u);
    EXPECT_EQ(pulled[0].as<ir::CStmt::Run>()->poster, 1u);
}

TEST_F(Connectors, PushWithoutForkHasNoJoin) {
    l = &f.start();
    auto push = l->connector(relation(true), "E", ref_to("kv"), false, 0);
    ASSERT_TRUE(push);
    EXPECT_EQ(l->blocks[push->load->block][0].kind(), ir::CStmt::Kind::Run);
}

// The help text depends on how much of the step is written. With no memory it points to adding a
// KV pool. With a memory named but no request, it points to taking it in `admit waiting`. With an
// empty request, it points into its `taking`. The error never has a span.
TEST(ConnectorUntaken, ThreeHelps) {
    const std::string head =
        "engine `E`'s connector loads into the engine's memory, the pool on its device, which its `taking` does not "
        "take\nhelp: ";
    ast::StepSpec spec;
    LinkError e = connector_untaken("E", spec);
    EXPECT_EQ(e.code, diagnostic::Code::ConnectorUntaken);
    EXPECT_FALSE(e.span);
    EXPECT_EQ(e.message, head + "put a KV pool on `E`'s device (`pool kv on gpu { block 16; }`) and take it in "
                                "`admit waiting`");
    spec.memory = ast::Ref{std::nullopt, "E.kv", {}};
    EXPECT_EQ(connector_untaken("E", spec).message,
              head + "take `kv` in `E`'s `admit waiting`: `taking kv (…)`, what a request holds of it once its KV is "
                     "loaded");
    spec.request = ast::RequestSpec{};
    EXPECT_EQ(connector_untaken("E", spec).message,
              head + "take `kv` in the `taking` of `E`'s `admit waiting`: `kv (…)`, what a request holds of it once "
                     "its KV is loaded");
}

TEST(MemberNarrowing, RequestAndExpressions) {
    ir::CRequest r;
    // An unindexed family of 2 at base 4, read again inside the pool's own units expression.
    r.pools.push_back(ir::HoldPool{ir::ref(4, 2), CExpr::call(ir::Fun::Free, {ir::arg_pool(ir::ref(4, 2))}), std::nullopt});
    r.pools.push_back(ir::HoldPool{ir::ref(9), CExpr::num(1), std::nullopt});
    r.reuse = CExpr::call(ir::Fun::Queued, {ir::arg_pool(ir::ref(0, 2, CExpr::num(0)))});
    // Narrowing to member 1 of `G` turns `ref(4, 2)` into pool 5 everywhere, including in the
    // units.
    ASSERT_TRUE(request_member(r, 1, 2, "G"));
    EXPECT_EQ(r.pools[0].pool, ir::ref(5));
    EXPECT_EQ(r.pools[0].units, CExpr::call(ir::Fun::Free, {ir::arg_pool(ir::ref(5))}));
    EXPECT_EQ(r.pools[1].pool, ir::ref(9)) << "one for all";
    EXPECT_EQ(*r.reuse, CExpr::call(ir::Fun::Queued, {ir::arg_pool(ir::ref(0, 2, CExpr::num(0)))})) << "indexed stays";
    // A stage family of 3 cannot be narrowed member for member for an engine family of 2, so
    // `member_expr` refuses it.
    CExpr e = CExpr::binary(ir::BinOp::Add, CExpr::num(1), CExpr::call(ir::Fun::Busy, {ir::arg_stage(ir::ref(0, 3))}));
    auto refused = member_expr(e, 1, 2, "G");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "`G`: `taking` names a family of 3, and `G` is a family of 2: one for one, or one "
                                       "for all");
}

}  // namespace connectors

}  // namespace
}  // namespace vorn::frontend::link
