// The whole-token pass of validation: its checks in order and both forms of its message.

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "ir/check/driver.hpp"
#include "ir/check/whole_tokens.hpp"
#include "ir/types/cost_types.hpp"
#include "types_builder.hpp"

namespace vorn::ir {
namespace {

using namespace test;

// Checks validate_whole, the pass that rejects token amounts that may not be whole numbers. Each
// test gives a fresh Base fixture to one case at a time, lets the case edit the program, and
// compares the single Invalid (or nullopt) that comes back with the expected one. Because only one
// fault is returned, the expected value also fixes which fault wins when several exist. Messages
// take two forms: not_whole places the fault at the amount itself, and traced names the attribute
// whose assignment brings the fraction in. The last test runs the same pass inside the full
// validate, after infer_types; kHelp is the advice that closes every message.
const std::string kHelp = "write the rounding it means: `floor(\u2026)` or `ceil(\u2026)` (#661)";

// Pools kv (a block of 16: holds tokens) and loose (no token use); a fifo stage gpu; attributes
// a and b (values).
struct Base {
    ProgramBuilder b;
    // The second argument is the cap and the third the block; having a block is what makes kv hold
    // tokens, which is why its messages cite `its block`.
    PoolIdx kv = b.pool("kv", 1024, 16);
    // The cap of 10.5 is fractional on purpose: any case that makes loose hold tokens fails on
    // this cap unless the case first sets the cap to 10, as several cases below do.
    PoolIdx loose = b.pool("loose", 10.5);
    StageIdx gpu = b.fifo("gpu");
    Slot a = b.attr("a");
    Slot bb = b.attr("b");
    // Statements added here are the ones the expected positions place in block 2; for example
    // at(..., 2, 1) is the second statement added to the session.
    BlockIdx session = b.p.session;

    // A hold in the session whose units on `pool` are `units`; returns its position.
    std::uint64_t hold_units(PoolIdx pool, CExpr units) {
        // Each call makes a new, empty body block, so two holds never share a body.
        const BlockIdx body = b.block();
        // Returns the index b.add gives the hold in the session, so a hold added after one `set`
        // sits at position 1.
        return b.add(session, hold({take(pool, std::move(units))}, body));
    }
};

// One table row: the name goes to SCOPED_TRACE, build edits the fixture's program, and an empty
// expected means the program must pass.
struct Case {
    const char* name;
    std::function<void(Base&)> build;
    std::optional<Invalid> expected;
};

// The three helpers build the expected Invalid at a statement (block, position) or at a pool or
// stage declaration; pool 0 is kv and pool 1 is loose, in declaration order.
Invalid at(std::string m, BlockIdx b, std::uint64_t s) { return Invalid::at_stmt(std::move(m), b, s); }
Invalid on_pool(std::string m, PoolIdx p) { return Invalid::at_decl(std::move(m), Decl::pool(p)); }
Invalid on_stage(std::string m, StageIdx s) { return Invalid::at_decl(std::move(m), Decl::stage(s)); }

// The common form of the message.
std::string not_whole(const std::string& label, const std::string& clause, const std::string& text,
                      const std::string& why) {
    // An empty clause drops the parentheses. Example: not_whole("a `prefix` segment", "", "3 / 2",
    // "`/` divides") gives "a `prefix` segment is a number of tokens, and `3 / 2` may not be a
    // whole number (`/` divides); " followed by kHelp.
    return label + " is a number of tokens" + (clause.empty() ? "" : " (" + clause + ")") + ", and `" + text +
           "` may not be a whole number (" + why + "); " + kHelp;
}

// The form of a fraction traced to the assignment that brings it in.
std::string traced(const std::string& attr, const std::string& label, const std::string& text,
                   const std::string& why) {
    // Unlike not_whole, the label is always parenthesised and the message leads with the attribute
    // name in backticks; text is the fractional source, such as `1.5`, rather than the amount that
    // reads the attribute.
    return "`" + attr + "` is a number of tokens (" + label + "), and `" + text + "` may not be a whole number (" +
           why + "); " + kHelp;
}

// The clause that explains why kv holds tokens; most cases on kv pass it to not_whole.
const std::string kKvBlock = "`kv` holds tokens: its `block`";

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Base for each case keeps one case's edits to pools, attributes or arrival from
        // reaching the next.
        Base base;
        c.build(base);
        EXPECT_EQ(validate_whole(base.b.p), c.expected);
    }
}

// An infinite cap counts as acceptable while NaN does not, and loose only fails once a load or a
// spill makes it hold tokens.
TEST(ValidateWhole, Pools) {
    run_cases({
        {"nothing to refuse", [](Base&) {}, std::nullopt},
        {"a fractional cap on a pool with a block", [](Base& t) { t.b.p.pools[t.kv].cap = 100.5; },
         on_pool("pool `kv` holds tokens (its `block`), and its cap 100.5 is not a whole number of them; " + kHelp, 0)},
        {"a fractional block", [](Base& t) { t.b.p.pools[t.kv].block = 2.5; },
         on_pool("pool `kv` holds tokens (its `block`), and its block 2.5 is not a whole number of them; " + kHelp, 0)},
        {"a NaN cap", [](Base& t) { t.b.p.pools[t.kv].cap = NAN; },
         on_pool("pool `kv` holds tokens (its `block`), and its cap NaN is not a whole number of them; " + kHelp, 0)},
        {"an infinite cap holds tokens and passes", [](Base& t) { t.b.p.pools[t.kv].cap = INFINITY; }, std::nullopt},
        {"a load makes a fractional cap fail",
         [](Base& t) { t.b.add(t.session, load(t.loose, num(2))); },
         on_pool("pool `loose` holds tokens (the `load` at \u27e82.0\u27e9), and its cap 10.5 is not a whole number "
                 "of them; " + kHelp, 1)},
        {"a spill makes its target hold tokens",
         [](Base& t) { t.b.p.pools[t.kv].spill = CSpill{t.loose, t.gpu, num(1), num(1)}; },
         on_pool("pool `loose` holds tokens (pool `kv` spills to it), and its cap 10.5 is not a whole number of "
                 "them; " + kHelp, 1)},
    });
}

TEST(ValidateWhole, HoldsAndTheirSources) {
    run_cases({
        {"units adding two whole attributes", [](Base& t) { t.hold_units(t.kv, add(attr(t.a), attr(t.bb))); },
         std::nullopt},
        {"units dividing by two",
         [](Base& t) { t.hold_units(t.kv, div(attr(t.b.p.slot_new), num(2))); },
         at(not_whole("what `hold kv` takes", kKvBlock, "new / 2", "`/` divides"), 2, 0)},
        {"the same division rounded up",
         [](Base& t) { t.hold_units(t.kv, call(Fun::Ceil, {div(attr(t.b.p.slot_new), num(2))})); },
         std::nullopt},
        {"a fraction on a pool that holds no tokens", [](Base& t) { t.hold_units(t.loose, num(0.5)); }, std::nullopt},
        {"an attribute set from `now`, traced to its assignment",
         [](Base& t) {
             // The hold sits at position 1, but a `now` brought in through an attribute is
             // reported at the `set` at position 0.
             t.b.add(t.session, set(t.a, ctx(CtxVar::Now)));
             t.hold_units(t.kv, attr(t.a));
         },
         at(traced("a", "what `hold kv` takes; " + kKvBlock, "now", "`now` is not a count"), 2, 0)},
        {"the think time, placed at the hold",
         [](Base& t) {
             // This `set` only shifts the hold to position 1; the think time is read directly in
             // the amount, so the fault stays at the hold.
             t.b.add(t.session, set(t.a, num(1)));
             t.hold_units(t.kv, add(num(1), attr(t.b.p.slot_think)));
         },
         at(not_whole("what `hold kv` takes", kKvBlock, "1 + think", "`think` is the trace's seconds"), 2, 1)},
        {"a chain traced to the attribute that brings the fraction in",
         [](Base& t) {
             // b = 1.5 at position 0 is the reported source, even though a = b * 2 would give 3:
             // the pass follows the chain to the fraction rather than evaluating it.
             t.b.add(t.session, set(t.bb, num(1.5)));
             t.b.add(t.session, set(t.a, mul(attr(t.bb), num(2))));
             t.hold_units(t.kv, attr(t.a));
         },
         at(traced("b", "what `hold kv` takes: `a`; " + kKvBlock, "1.5", "`1.5` is a fraction"), 2, 0)},
        {"a chain ending at the think time is placed at the amount",
         [](Base& t) {
             // A chain ending at the trace's think time has no assignment of a fraction to blame,
             // so the fault is placed at the hold, position 1, with text `a`.
             t.b.add(t.session, set(t.a, attr(t.b.p.slot_think)));
             t.hold_units(t.kv, attr(t.a));
         },
         at(not_whole("what `hold kv` takes", kKvBlock, "a", "`think` is the trace's seconds"), 2, 1)},
        {"an explicit session's fraction",
         [](Base& t) {
             // An explicit session giving a = 1.5 has no statement to point at, so the fault is
             // placed at the hold that reads a.
             t.b.p.arrival = CArrival{CArrival::Sessions{{SessionInit{{{t.a, 1.5}}, {}}}}};
             t.hold_units(t.kv, attr(t.a));
         },
         at(not_whole("what `hold kv` takes", kKvBlock, "a", "`a` is a time, or an explicit session's fraction"), 2, 0)},
        {"an explicit session's whole value",
         [](Base& t) {
             // The same arrival with a whole value 2 passes.
             t.b.p.arrival = CArrival{CArrival::Sessions{{SessionInit{{{t.a, 2}}, {}}}}};
             t.hold_units(t.kv, attr(t.a));
         },
         std::nullopt},
        {"a pool that any hold caches holds tokens for every hold",
         [](Base& t) {
             // The first hold, at position 0, takes 1 of loose and caches 1; its cache is what
             // makes loose hold tokens for the second hold too.
             const BlockIdx body = t.b.block();
             CStmt h = hold({take(t.loose, num(1))}, body);
             h.as<CStmt::Hold>()->cache = num(1);
             t.b.add(t.session, std::move(h));
             // A whole cap keeps the pool check quiet, so the uniform draw in the second hold, at
             // position 1, is what gets reported.
             t.b.p.pools[t.loose].cap = 10;
             t.hold_units(t.loose, CExpr::sample(DistKind::Uniform, {num(1), num(2)}));
         },
         at(not_whole("what `hold loose` takes", "`loose` holds tokens: the `cache` of the hold at \u27e82.0\u27e9",
                      "~uniform(1, 2)", "`~uniform` draws a real number"),
            2, 1)},
        {"draws: `det` as whole as its argument, `bernoulli` whole",
         [](Base& t) {
             // det(3) is whole because its argument is, and a bernoulli draw is always 0 or 1, so
             // their sum passes.
             t.hold_units(t.kv, add(CExpr::sample(DistKind::Det, {num(3)}),
                                    CExpr::sample(DistKind::Bernoulli, {num(0.5)})));
         },
         std::nullopt},
        {"a `det` of a fraction",
         [](Base& t) { t.hold_units(t.kv, CExpr::sample(DistKind::Det, {num(2.5)})); },
         at(not_whole("what `hold kv` takes", kKvBlock, "~det(2.5)", "`2.5` is a fraction"), 2, 0)},
        {"a hold's prefix lengths, not its keys",
         [](Base& t) {
             // The cap is whole so that only the prefix is checked.
             t.b.p.pools[t.loose].cap = 10;
             const BlockIdx body = t.b.block();
             CStmt h = hold({take(t.loose, num(2))}, body);
             // The first member of each segment is a key and may be fractional (0.5 passes); the
             // second member, a length, is checked, so 3 / 2 fails.
             h.as<CStmt::Hold>()->prefix = std::vector<PrefixSeg>{{num(0.5), num(2)}, {num(1), div(num(3), num(2))}};
             t.b.add(t.session, std::move(h));
         },
         at(not_whole("a `prefix` segment", "", "3 / 2", "`/` divides"), 2, 0)},
    });
}

TEST(ValidateWhole, OtherStatements) {
    // Declares an engine stage "e"; it takes stage index 1 because gpu is stage 0.
    auto engine = [](Base& t) { return t.b.engine("e"); };
    run_cases({
        {"a grow on a pool of tokens",
         [](Base& t) { t.b.add(t.session, grow(t.kv, ctx(CtxVar::Waited))); },
         at(not_whole("what `grow kv` moves", kKvBlock, "waited", "`waited` is not a count"), 2, 0)},
        {"a shrink on a pool without tokens", [](Base& t) { t.b.add(t.session, shrink(t.loose, num(0.5))); },
         std::nullopt},
        {"a load, always",
         [](Base& t) {
             // The cap is made whole so that the reported fault is the loaded amount: a load's
             // amount is checked even on a pool with no block.
             t.b.p.pools[t.loose].cap = 10;
             t.b.add(t.session, load(t.loose, call(Fun::Sqrt, {num(2)})));
         },
         at(not_whole("what `load loose` loads", "", "sqrt(2)", "`sqrt` may give a fraction"), 2, 0)},
        {"a run on an engine",
         [&](Base& t) {
             const StageIdx e = engine(t);
             // The 0.5 run on gpu passes because gpu is a fifo stage, not an engine; only the
             // later run on e, position 1, fails.
             t.b.add(t.session, run(ref(t.gpu), num(0.5)));
             t.b.add(t.session, run(ref(e), bin(BinOp::Pow, num(2), num(3)), RunMode::Prefill));
         },
         at(not_whole("what a run on `e` computes", "", "2 ^ 3", "`^` may give a fraction"), 2, 1)},
        {"a run covering an engine through its family",
         [&](Base& t) {
             engine(t);
             // A reference with base gpu and count 2 covers stages 0 and 1, so it reaches engine
             // e, and the message names the reference by gpu.
             t.b.add(t.session, run(CRef{t.gpu, 2, MaybeBox<CExpr>(num(1))}, num(0.5), RunMode::Decode));
         },
         at(not_whole("what a run on `gpu` computes", "", "0.5", "`0.5` is a fraction"), 2, 0)},
        {"a request's output",
         [&](Base& t) {
             const StageIdx e = engine(t);
             // The input `new` passes; only the output amount, out / 2, is reported.
             t.b.add(t.session, request(e, attr(t.b.p.slot_new), div(attr(t.b.p.slot_out), num(2))));
         },
         at(not_whole("`e`'s output", "", "out / 2", "`/` divides"), 2, 0)},
    });
}

TEST(ValidateWhole, Engines) {
    // Builds a case that edits a plain step before declaring it as engine "e", so every expected
    // fault is on stage 1.
    auto with_engine = [](std::function<void(CStep&, Base&)> edit) {
        return [edit](Base& t) {
            CStep st = plain_step();
            edit(st, t);
            t.b.engine("e", std::move(st));
        };
    };
    run_cases({
        {"a `tokens cap` written with the engine's names",
         with_engine([](CStep& st, Base&) { st.budget = div(ctx(CtxVar::Nres), num(2)); }),
         on_stage(not_whole("engine `e`'s `tokens cap`", "", "running.count / 2", "`/` divides"), 1)},
        {"an engine's own amounts come before any statement",
         with_engine([](CStep& st, Base& t) {
             // The hold of 0.5 on kv would fail too, but the engine's budget is reported instead,
             // because engine amounts are checked before statements.
             st.budget = mul(ctx(CtxVar::Ndec), ctx(CtxVar::Now));
             t.hold_units(t.kv, num(0.5));
         }),
         on_stage(not_whole("engine `e`'s `tokens cap`", "", "running.decoding * now", "`now` is not a count"), 1)},
        {"a granule",
         with_engine([](CStep& st, Base&) { st.granule = num(0.5); }),
         on_stage(not_whole("engine `e`'s granule", "", "0.5", "`0.5` is a fraction"), 1)},
        {"what a request takes of a pool of tokens",
         with_engine([](CStep& st, Base& t) {
             // Only the kv take is reported; the 0.5 taken of loose is not, because loose has no
             // block.
             std::vector<HoldPool> pools = {take(t.loose, num(0.5)), take(t.kv, div(ctx(CtxVar::Input), num(2)))};
             st.request = CRequest{std::move(pools), {}, {}, {}, {}};
         }),
         on_stage(not_whole("what engine `e` takes of `kv`", kKvBlock, "request.input / 2", "`/` divides"), 1)},
        {"a request's prefix segment",
         with_engine([](CStep& st, Base& t) {
             // As with holds, the key `now` is allowed and only the length 0.5 is reported.
             const std::vector<PrefixSeg> prefix = {{ctx(CtxVar::Now), num(0.5)}};
             st.request = CRequest{{take(t.kv, num(1))}, {}, {}, prefix, {}};
         }),
         on_stage(not_whole("a segment of engine `e`'s `prefix`", "", "0.5", "`0.5` is a fraction"), 1)},
        {"a connector's save",
         with_engine([](CStep& st, Base& t) {
             st.memory = t.kv;
             st.connector = CConnector{};
             // The load reads the hit count and passes; the save scales a count by 0.5, and that
             // is what is reported.
             st.connector->load = ConnectorPart{ctx(CtxVar::Hit), 0};
             st.connector->save = ConnectorPart{mul(ctx(CtxVar::Finished), num(0.5)), 0};
         }),
         on_stage(not_whole("engine `e`'s connector's `save`", "", "request.finished * 0.5", "`0.5` is a fraction"), 1)},
        {"an earlier engine reading a later engine's budget that is not whole",
         [](Base& t) {
             CStep first = plain_step();
             // early is stage 1 and ref(2) is late, so early's chunk depends on a budget declared
             // after it.
             first.chunk = stage_call(Fun::BudgetLeft, ref(2));
             t.b.engine("early", std::move(first));
             CStep second = plain_step();
             // late's budget is the current time, so the budget_left that reads it may not be
             // whole, and early is reported under `each at most`.
             second.budget = ctx(CtxVar::Now);
             t.b.engine("late", std::move(second));
         },
         on_stage(not_whole("engine `early`'s `each at most`", "", "budget_left(late)",
                            "`budget_left` reads a `tokens cap` that may not be whole"),
                  1)},
        {"an earlier engine reading a later engine's whole budget",
         [](Base& t) {
             CStep first = plain_step();
             first.budget = stage_call(Fun::BudgetLeft, ref(2));
             t.b.engine("early", std::move(first));
             CStep second = plain_step();
             // A count plus one is whole, so early's budget, read from a later engine, passes.
             second.budget = add(ctx(CtxVar::Nres), num(1));
             t.b.engine("late", std::move(second));
         },
         std::nullopt},
    });
}

}  // namespace
}  // namespace vorn::ir

namespace vorn::ir {
namespace {

// Through the whole validation: a well-formed program whose only fault is a token pool's
// fractional cap, with the statement that makes it hold tokens written out by number.
TEST(ValidateWhole, RunsAsAPassOfTheWholeValidation) {
    ProgramBuilder b;
    // No block here: kv holds tokens only because of the load inside the hold's body.
    const PoolIdx kv = b.pool("kv", 10.5);
    const BlockIdx body = b.block();
    // This body is block 3, and the load at its position 0 is what the message cites.
    b.add(body, load(kv, cost_pool(kv, num(1))));
    b.add(b.p.session, hold({take(kv, cost_pool(kv, num(2)))}, body));
    // Types must infer cleanly first, so the only fault left for validate is the cap; ASSERT stops
    // the test otherwise.
    ASSERT_EQ(infer_types(b.p), std::nullopt);
    // Through validate, the source is written as "block 3, statement 0", not in the bracketed form
    // the pass alone gives.
    EXPECT_EQ(validate(b.p), "pool `kv` holds tokens (the `load` at block 3, statement 0), and its cap 10.5 is not a "
                             "whole number of them; " + kHelp);
    // A whole cap clears the only fault, and validation then passes.
    b.p.pools[kv].cap = 10;
    EXPECT_EQ(validate(b.p), std::nullopt);
}

}  // namespace
}  // namespace vorn::ir
