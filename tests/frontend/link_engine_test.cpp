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
    LinkFixture f;
    Linker* l = nullptr;

    void SetUp() override {
        f.program.stages = {stage_decl("E"), stage_decl("F"), stage_decl("G", 2, true)};
        f.program.pools = {pool_decl("kv"), pool_decl("fam", 2, true)};
        f.program.lets = {{"big", expr_of("256")}, {"zero", expr_of("0")}};
        f.set_in_init({"x"});
        l = &f.start();
        l->registers.push_back(ir::Register{"r", 1, 0});
        l->register_index["r"] = 0;
    }

    std::string cap(std::string_view text) {
        auto r = l->per_run_cap(expr_of(text), "E");
        if (!r) return r.error().message;
        ir::Program shown_in;
        shown_in.attrs = l->attrs;
        return ir::show_expr(shown_in, *r);
    }
};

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
    for (const Case& c : cases) EXPECT_EQ(cap(c.text), c.want) << c.text;
}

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
    l->term_count = 0;
    ASSERT_TRUE(l->per_run_cap(expr_of("max(1, sum i in 1500 (x * i))"), "E"));
    EXPECT_EQ(l->term_count, 1500u);
    l->term_count = 0;
    ASSERT_TRUE(l->per_run_cap(expr_of("sum i in 1500 (i) > 0 ? max(1, x) : 4"), "E"));
    EXPECT_EQ(l->term_count, 1500u) << "a folded condition that is not lowered keeps its count";
    l->term_count = 0;
    ASSERT_TRUE(l->per_run_cap(expr_of("sum i in 1500 (x * i) > 0 ? 8 : 4"), "E"));
    EXPECT_EQ(l->term_count, 1500u) << "a condition that does not fold counts its terms once";
    // 1500 from the cap and 2596 more fill the program's limit of 4096 exactly.
    l->term_count = 2596;
    EXPECT_TRUE(l->per_run_cap(expr_of("max(1, sum i in 1500 (x * i))"), "E"));
    EXPECT_EQ(l->term_count, 4096u);
}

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
    std::vector<IterStmt> body;
    body.push_back(IterStmt{IterStmt::Serve{expr_of("x > 0"), ast::Serve{ast::Serve::DecodeFirst{}}}});
    body.push_back(IterStmt{IterStmt::Branch{expr_of("now > 1"), {IterStmt{IterStmt::Admit{std::nullopt, expr_of("x")}}},
                                             {IterStmt{IterStmt::Set{"r", expr_of("r + 1")}}}}});
    auto lowered = iteration(*l, 1, body);
    ASSERT_TRUE(lowered) << lowered.error().message;
    ASSERT_EQ(lowered->size(), 2u);
    const auto* s = std::get_if<ir::CIter::Serve>(&(*lowered)[0].v);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->by);
    EXPECT_EQ(s->by->size(), 1u);
    const auto* b = std::get_if<ir::CIter::Branch>(&(*lowered)[1].v);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->then_body.size(), 1u);
    EXPECT_EQ(b->then_body[0], (ir::CIter{ir::CIter::Admit{std::nullopt, CExpr::attr(9)}}));
    ASSERT_EQ(b->else_body.size(), 1u);
    const auto* set = std::get_if<ir::CIter::Set>(&b->else_body[0].v);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->reg, 0u);
}

TEST_F(EngineLowering, SchedulerSetRefusals) {
    using ast::IterStmt;
    const auto refusal = [&](ir::StageIdx stage, const char* name) {
        auto r = iteration(*l, stage, {IterStmt{IterStmt::Set{name, expr_of("1")}}});
        EXPECT_FALSE(r);
        EXPECT_FALSE(r ? false : r.error().span.has_value());
        return r ? std::string("lowered") : r.error().message;
    };
    EXPECT_EQ(refusal(0, "x"),
              "engine `E`: `set x` in its schedule: not one of its registers; a schedule sets a register, not a "
              "session attribute (declare it with `state x = …;`)");
    EXPECT_EQ(refusal(0, "r"),
              "engine `E`: `set r` in its schedule: the register is another engine's; a schedule sets its own "
              "engine's");
    EXPECT_EQ(refusal(7, "r"),
              "engine `?`: `set r` in its schedule: the register is another engine's; a schedule sets its own "
              "engine's");
}

TEST_F(EngineLowering, RequestTakesPoolsAndInternsRecords) {
    ast::RequestSpec spec;
    spec.pools.push_back(ast::PoolTake{ast::Ref{std::nullopt, "kv", {}}, expr_of("x"), std::nullopt});
    const std::size_t before = l->attrs.size();
    auto req = l->request_clauses("E", spec);
    ASSERT_TRUE(req) << req.error().message;
    ASSERT_EQ(req->pools.size(), 1u);
    EXPECT_EQ(req->pools[0].pool, ir::ref(0));
    EXPECT_FALSE(req->reuse || req->cache || req->prefix);
    ASSERT_EQ(l->attrs.size(), before + 4);
    EXPECT_EQ(l->attrs[before], "E.admitted");
    EXPECT_EQ(l->attrs[before + 3], "E.prefill");
    EXPECT_EQ(req->records.admitted, before);
    EXPECT_EQ(req->records.first, before + 1);
    EXPECT_EQ(req->records.last_reused, before + 2);
    EXPECT_EQ(req->records.last_prefill, before + 3);
    EXPECT_FALSE(l->engine_members || l->current_engine);
}

// A family engine's unindexed reference to a family of its size names the member later; on
// failure the family context is cleared all the same.
TEST_F(EngineLowering, RequestOfAFamilyEngine) {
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
    auto refused = l->request_clauses("E", spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "pool `fam` is a family of 2; index it");
    EXPECT_FALSE(l->engine_members || l->current_engine);
    spec.pools[0].pool.name = "fam";
    spec.cache = expr_of("missing");
    auto late = l->request_clauses("G", spec);
    ASSERT_FALSE(late);
    EXPECT_FALSE(l->engine_members || l->current_engine);
}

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

}  // namespace
}  // namespace vorn::frontend::link
