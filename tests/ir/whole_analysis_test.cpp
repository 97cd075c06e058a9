// The whole-token analysis: which pools hold tokens and why, which attributes, registers and
// budgets may hold fractions, and the first part of an expression that may not be whole.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ir/check/whole_tokens.hpp"
#include "ir/print.hpp"
#include "types_builder.hpp"

namespace vorn::ir {
namespace {

using namespace test;

// Builds small programs with ProgramBuilder, runs whole::analyse on each and checks its results.
// These are the reason, if any, each pool holds tokens (kv, turned into text by whole::Kv::said)
// and the wholeness of each attribute slot (attr_whole). They also cover each register
// (register_whole) and each stage's budget (budgets). first_part is then asked, on a finished
// analysis, for the first part of an expression that may not be whole, and whole::reason turns
// such a part into an explanation. Each test makes its own builder, so no test shares state with
// another.
TEST(WholeAnalysis, WhyPoolsHoldTokens) {
    ProgramBuilder b;
    const PoolIdx s1 = b.pool("s1");               // 0: spilled to by `blk`, spills to `s2`
    const PoolIdx blk = b.pool("blk", 64, 16);     // 1: has a block size
    const PoolIdx s2 = b.pool("s2");               // 2: end of the spill chain
    const PoolIdx mem = b.pool("mem");             // 3: an engine's memory
    const PoolIdx fam = b.pool("fam");             // 4, 5: a family an engine's request takes
    b.pool("fam");
    const PoolIdx cached = b.pool("cached");       // 6: a hold's cache
    const PoolIdx loaded = b.pool("loaded");       // 7: a load
    const PoolIdx grown = b.pool("grown");         // 8: a growing run
    const PoolIdx plain = b.pool("plain");         // 9: only held plainly
    // The spill chain runs blk → s1 → s2: only blk's block size starts it, and each later pool's
    // reason names the pool that spills into it.
    b.p.pools[s1].spill = CSpill{s2, 0, num(1), num(1)};
    b.p.pools[blk].spill = CSpill{s1, 0, num(1), num(1)};

    CStep e0 = plain_step();
    e0.memory = mem;
    b.engine("e0", std::move(e0));
    CStep e1 = plain_step();
    // The request holds both members of the fam family and also takes mem. Both fam pools get the
    // `reuse` reason even though a prefix is set too, while mem keeps the reason from e0's memory,
    // as the expected list shows.
    e1.request = CRequest{{HoldPool{ref(fam, 2), num(1), std::nullopt}, take(mem, num(1))},
                          num(1), std::nullopt, std::vector<PrefixSeg>{{num(1), num(1)}}, {}};
    b.engine("e1", std::move(e1));

    const BlockIdx body = b.block();
    // This hold takes blk as well as cached, but only cached is credited to the hold's cache; blk
    // keeps its block reason.
    CStmt h = hold({take(cached, num(1)), take(blk, num(1))}, body);
    h.as<CStmt::Hold>()->cache = num(1);
    // A hold without a cache gives its pool no reason, so plain ends as nullopt. The ⟨2.n⟩
    // positions below count session statements from zero: this plain hold is ⟨2.0⟩, the cached
    // hold ⟨2.1⟩, the load ⟨2.2⟩ and the run ⟨2.3⟩.
    b.add(b.p.session, hold({take(plain, num(1))}, body));
    b.add(b.p.session, std::move(h));
    b.add(b.p.session, load(loaded, num(1)));
    CStmt r = run(ref(1), num(1), RunMode::Decode);
    r.as<CStmt::Run>()->growing = ref(grown);
    b.add(b.p.session, std::move(r));

    const whole::Whole w = whole::analyse(b.p);
    const std::vector<std::optional<std::string>> expected = {
        "pool `blk` spills to it",
        "its `block`",
        "pool `s1` spills to it",
        "the memory of engine `e0`",
        "engine `e1`'s `reuse`",
        "engine `e1`'s `reuse`",
        "the `cache` of the hold at \u27e82.1\u27e9",
        "the `load` at \u27e82.2\u27e9",
        "the growing run at \u27e82.3\u27e9",
        std::nullopt,
    };
    // kv has one entry per pool in creation order, so expected is indexed by PoolIdx.
    ASSERT_EQ(w.kv.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::optional<std::string> said;
        if (w.kv[i]) said = whole::Kv::said(*w.kv[i], b.p);
        EXPECT_EQ(said, expected[i]) << "pool " << i;
    }
    // Only a block size makes a pool hold tokens before anything is looked at.
    const auto initial = kv_pools(b.p);
    // kv_pools gives the seed before any propagation, in which only blk is set.
    for (std::size_t i = 0; i < initial.size(); ++i) EXPECT_EQ(initial[i].has_value(), i == blk) << i;
}

TEST(WholeAnalysis, TheRequestPartNamesTheClauseThatCaches) {
    struct Case {
        bool reuse, cache, prefix;
        const char* said;  // nullptr: the pool does not hold tokens
    };
    // The rows show the precedence: with cache set the reason names `cache`, otherwise `reuse`,
    // otherwise `prefix`. A request with none of them leaves its taken pool without tokens.
    const Case cases[] = {
        {true, true, true, "engine `e`'s `cache`"},
        {true, false, true, "engine `e`'s `reuse`"},
        {false, false, true, "engine `e`'s `prefix`"},
        {false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        ProgramBuilder b;
        const PoolIdx kv = b.pool("kv");
        CStep st = plain_step();
        st.request = CRequest{{take(kv, num(1))}, {}, {}, {}, {}};
        if (c.reuse) st.request->reuse = num(1);
        if (c.cache) st.request->cache = num(1);
        if (c.prefix) st.request->prefix = std::vector<PrefixSeg>{{num(1), num(1)}};
        b.engine("e", std::move(st));
        const whole::Whole w = whole::analyse(b.p);
        if (!c.said) {
            EXPECT_FALSE(w.kv[kv].has_value());
        } else {
            ASSERT_TRUE(w.kv[kv].has_value());
            EXPECT_EQ(whole::Kv::said(*w.kv[kv], b.p), c.said);
        }
    }
}

TEST(WholeAnalysis, InitialAndAssignedWholeness) {
    ProgramBuilder b;
    const Slot admitted = b.attr("admitted"), first = b.attr("first"), done = b.attr("load_done");
    const Slot half = b.attr("half"), two = b.attr("two"), endless = b.attr("endless"), nan = b.attr("nan");
    const Slot from_now = b.attr("from_now"), from_it = b.attr("from_it"), whole_sum = b.attr("whole_sum");
    CStep st = plain_step();
    // The admitted and first slots filled from request records come out fractional, like the
    // connector's load_done slot.
    st.request = CRequest{{}, {}, {}, {}, RequestRecords{0, 0, admitted, first, 0, 0}};
    st.connector = CConnector{};
    st.connector->load_done = done;
    b.engine("e", std::move(st));
    // Initial values decide wholeness: 1.5 and NaN are fractions, while 2 and infinity both count
    // as whole.
    const SessionInit session{{{half, 1.5}}, {{{two, 2}, {endless, INFINITY}}, {{nan, NAN}}}};
    b.p.arrival = CArrival{CArrival::Sessions{{session}}};
    // Assigned from an attribute that only later loses wholeness: a second round catches it.
    b.add(b.p.session, set(from_it, add(attr(from_now), num(1))));
    // from_now is given `now`, which is not a count, so it is recorded as AssignedAt{2, 1}, this
    // statement's position. from_it is then marked at its own statement, AssignedAt{2, 0}.
    b.add(b.p.session, set(from_now, ctx(CtxVar::Now)));
    // A sum of two whole attributes stays whole; slot_new is whole from the start.
    b.add(b.p.session, set(whole_sum, add(attr(two), attr(b.p.slot_new))));

    const whole::Whole w = whole::analyse(b.p);
    using K = whole::AttrWhole::Kind;
    struct Expect {
        Slot slot;
        whole::AttrWhole value;
    };
    const whole::AttrWhole frac{whole::AttrWhole::Fractional{}}, whole_{whole::AttrWhole::Whole{}};
    const Expect expected[] = {
        {b.p.slot_think, frac},
        {b.p.slot_new, whole_},
        {admitted, frac},
        {first, frac},
        {done, frac},
        {half, frac},
        {two, whole_},
        {endless, whole_},
        {nan, frac},
        {from_now, whole::AttrWhole{whole::AttrWhole::AssignedAt{2, 1}}},
        {from_it, whole::AttrWhole{whole::AttrWhole::AssignedAt{2, 0}}},
        {whole_sum, whole_},
    };
    // attr_whole is indexed by slot, and a failure names the attribute.
    for (const Expect& e : expected) EXPECT_EQ(w.attr_whole[e.slot], e.value) << b.p.attrs[e.slot];
    // slot_cached is checked only by kind.
    EXPECT_EQ(w.attr_whole[b.p.slot_cached].kind(), K::Whole);
}

TEST(WholeAnalysis, RegistersAndBudgets) {
    ProgramBuilder b;
    const Slot t = b.attr("t");
    b.add(b.p.session, set(t, ctx(CtxVar::Waited)));
    // e0's cap reads e2's budget, which is whole only once e2 is looked at.
    CStep e0 = plain_step();
    e0.budget = stage_call(Fun::BudgetLeft, ref(2));
    b.engine("e0", std::move(e0));
    CStep e1 = plain_step();
    e1.budget = div(ctx(CtxVar::Nres), num(2));
    b.engine("e1", std::move(e1));
    CStep e2 = plain_step();
    // e2's budget is register 0, whose initial 4 is whole and which the iteration below never
    // sets.
    e2.budget = CExpr::reg(0);
    // The branch sets register 1 from t, which holds a waited time and so is fractional, and
    // register 2 to 3. Of the two, only register 1 loses wholeness.
    e2.iteration = std::vector<CIter>{
        CIter{CIter::Branch{num(1), {CIter{CIter::Set{1, attr(t)}}}, {CIter{CIter::Set{2, num(3)}}}}},
    };
    b.engine("e2", std::move(e2));
    b.fifo("f");
    CStep e4 = plain_step();
    e4.budget = stage_call(Fun::BudgetLeft, ref(1));  // reads e1, whose cap divides
    b.engine("e4", std::move(e4));
    // The third field is each register's initial value: 4, 0 and infinity count as whole, 0.5 does
    // not, and r1 is spoiled by the Set from t.
    b.p.registers = {Register{"r0", 2, 4}, Register{"r1", 2, 0}, Register{"r2", 2, 0}, Register{"half", 2, 0.5},
                     Register{"big", 2, INFINITY}};

    const whole::Whole w = whole::analyse(b.p);
    // budgets has one entry per stage in the order e0, e1, e2, f, e4. The fifo reports false, e1
    // divides, and e4 inherits e1's cap that is not whole.
    EXPECT_EQ(w.register_whole, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(w.budgets, (std::vector<bool>{true, false, true, false, false}));
}

TEST(WholeAnalysis, FirstPartOfEachKind) {
    ProgramBuilder b;
    const PoolIdx kv = b.pool("kv", 64, 16);
    const PoolIdx loose = b.pool("loose");
    b.engine("e");
    b.fifo("f");
    const Slot w = b.attr("w"), frac = b.attr("frac");
    b.p.arrival = CArrival{CArrival::Sessions{{SessionInit{{{frac, 0.25}}, {}}}}};
    b.p.registers = {Register{"r", 0, 1}, Register{"q", 0, 0.5}};
    // One analysis serves every case below; first_part only reads it.
    const whole::Whole state = whole::analyse(b.p);

    struct Case {
        CExpr e;
        const char* part;  // the part's text; nullptr when the expression is whole
    };
    // Parts are judged by operation, not by value: sqrt(4) and 4 / 2 are flagged though they give
    // whole numbers. Floor, comparisons, logic and a condition's test are whole whatever their
    // inputs, and -infinity counts as whole. Attribute and register indices out of range print as
    // `?` and count as not whole, and min reports its fractional argument.
    const std::vector<Case> cases = {
        {num(3), nullptr},
        {num(-INFINITY), nullptr},
        {num(2.5), "2.5"},
        {num(NAN), "nan"},
        {attr(w), nullptr},
        {attr(frac), "frac"},
        {attr(99), "?"},
        {ctx(CtxVar::Nres), nullptr},
        {ctx(CtxVar::Input), nullptr},
        {ctx(CtxVar::Queued), nullptr},
        {ctx(CtxVar::Attn), "attention"},
        {ctx(CtxVar::Age), "age"},
        {CExpr::sample(DistKind::Det, {num(3)}), nullptr},
        {CExpr::sample(DistKind::Det, {num(3.5)}), "3.5"},
        {CExpr::sample(DistKind::Det, {}), nullptr},
        {CExpr::sample(DistKind::Bernoulli, {num(0.3)}), nullptr},
        {CExpr::sample(DistKind::Uniform, {num(1), num(2)}), "~uniform(1, 2)"},
        {call(Fun::Min, {num(1), attr(frac)}), "frac"},
        {call(Fun::Abs, {num(-2)}), nullptr},
        {call(Fun::Floor, {num(2.5)}), nullptr},
        {call(Fun::Sqrt, {num(4)}), "sqrt(4)"},
        {pool_call(Fun::Queued, ref(loose)), nullptr},
        {pool_call(Fun::Used, ref(kv)), nullptr},
        {pool_call(Fun::Free, ref(loose)), "free(loose)"},
        {pool_call(Fun::CachedIn, ref(kv, 2)), "cachedin(kv)"},  // the second member holds no tokens
        {stage_call(Fun::BudgetLeft, ref(0)), nullptr},
        {stage_call(Fun::BudgetLeft, ref(1)), "budget_left(f)"},
        {neg(num(0.5)), "0.5"},
        {CExpr::unary(UnOp::Not, num(0.5)), nullptr},
        {add(attr(frac), num(0.5)), "frac"},
        {bin(BinOp::Sub, num(1), mul(num(2), num(0.5))), "0.5"},
        {div(num(4), num(2)), "4 / 2"},
        {bin(BinOp::Pow, num(2), num(2)), "2 ^ 2"},
        {bin(BinOp::Lt, num(0.5), num(1)), nullptr},
        {bin(BinOp::Or, num(0.5), num(1)), nullptr},
        {CExpr::cond(num(0.5), num(1), num(2)), nullptr},
        {CExpr::cond(num(1), num(2), ctx(CtxVar::Now)), "now"},
        {cost_pool(kv, num(1.5)), "1.5"},
        {CExpr::agg(Agg::Count, 0), nullptr},
        {CExpr::agg(Agg::Total, 0), "total(obs)"},
        {CExpr::reg(0), nullptr},
        {CExpr::reg(1), "q"},
        {CExpr::reg(7), "?"},
    };
    for (const Case& c : cases) {
        const std::string text = show_expr(b.p, c.e);
        // first_part returns a pointer to the offending subexpression inside c.e, or nullptr when
        // every part is whole.
        const CExpr* part = state.first_part(c.e);
        if (!c.part) {
            EXPECT_EQ(part, nullptr) << text;
        } else {
            ASSERT_NE(part, nullptr) << text;
            EXPECT_EQ(show_expr(b.p, *part), c.part) << text;
        }
    }
    // Attributes being traced count as whole.
    const Slot visiting[] = {frac};
    // Passing frac as visiting overrides its fractional initial value of 0.25, so the sum comes
    // out whole.
    EXPECT_EQ(state.first_part(add(attr(frac), num(1)), visiting), nullptr);
}

TEST(WholeAnalysis, Reasons) {
    ProgramBuilder b;
    b.pool("kv");
    b.fifo("f");
    // Register r starts at 0.5, and pool kv has no block size and nothing uses it, so it holds no
    // tokens. The register and pool reasons below rely on both.
    b.p.registers = {Register{"r", 0, 0.5}};
    const Slot a = b.attr("a");
    struct Case {
        CExpr part;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {num(0.1), "`0.1` is a fraction"},
        {num(1e-7), "`0.0000001` is a fraction"},
        {num(NAN), "`NaN` is a fraction"},
        {attr(a), "`a` may not be whole"},
        {ctx(CtxVar::Now), "`now` is not a count"},
        {ctx(CtxVar::Attn), "`attention` is not a count"},
        {CExpr::sample(DistKind::H2, {num(1), num(2)}), "`~h2` draws a real number"},
        {pool_call(Fun::Used, ref(0)), "`used` reads a pool that holds no tokens, whose units may be fractions"},
        {pool_call(Fun::CachedIn, ref(0)), "`cachedin` reads a pool that holds no tokens, whose units may be fractions"},
        {stage_call(Fun::BudgetLeft, ref(0)), "`budget_left` reads a `tokens cap` that may not be whole"},
        {stage_call(Fun::EstWait, ref(0)), "`est_wait` may give a fraction"},
        {call(Fun::Ln, {num(2)}), "`ln` may give a fraction"},
        {div(num(1), num(2)), "`/` divides"},
        {bin(BinOp::Pow, num(1), num(2)), "`^` may give a fraction"},
        {CExpr::agg(Agg::PrefixTotal, 0), "`prefix_total` may give a fraction"},
        {CExpr::reg(0), "`r` may not be whole"},
        {add(num(1), num(2)), "it may be fractional"},
    };
    // reason writes 1e-7 in full decimals and names NaN. A part with no specific rule, such as 1 +
    // 2, gets the generic text, even though it is whole.
    for (const Case& c : cases) EXPECT_EQ(whole::reason(b.p, c.part), c.reason);
}

}  // namespace
}  // namespace vorn::ir
