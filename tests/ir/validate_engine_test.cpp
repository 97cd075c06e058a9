// The engine rules of the validator: `only` filters, scheduler bodies, requests and connectors.

#include <gtest/gtest.h>

#include "ir/check/validator.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// Turns a table's expected message into the validator's result type: a null pointer means the case
// is legal and becomes `std::nullopt`, and any other text must match the fault word for word.
std::optional<std::string> msg(const char* m) {
    return m ? std::optional<std::string>(m) : std::nullopt;
}

// Each case checks one `only` expression against the exact fault text. `q` is built only so that
// `work(q)` has a stage to name. `remaining`, a serve-key variable, is accepted. `waited` gets the
// moment-mismatch message. The clock and `work(…)` share one message, so the validator treats both
// the same way here.
TEST(ValidatorOnly, Filters) {
    ProgramBuilder b;
    const StageIdx q = b.fifo("q");
    const Validator v(b.p);
    struct Case {
        const char* what;
        CExpr e;
        const char* message;
    };
    const Case cases[] = {
        {"a serve-key variable", lt(ctx(CtxVar::Remaining), num(10)), nullptr},
        {"the moment first", ctx(CtxVar::Waited),
         "`waited` is read in an engine's `advance running by (…)` keys or an `only`, read for each running session, "
         "but it exists only in a pool's queue keys, read before selecting a waiting session"},
        {"a draw", lt(expo(1), num(1)),
         "an `only` may not draw (`~`): it is read for every resident at every iteration"},
        {"the clock", lt(ctx(CtxVar::Now), num(5)),
         "an `only` may not read `now` or `work(…)`: an engine whose requests it all excludes waits for the next "
         "event, and time passing is not one"},
        {"work", on_stage(Fun::Work, ref(q)),
         "an `only` may not read `now` or `work(…)`: an engine whose requests it all excludes waits for the next "
         "event, and time passing is not one"},
    };
    // `<< c.what` puts the case's label on a failed expectation, so a failure in the loop names
    // its row.
    for (const auto& c : cases) EXPECT_EQ(v.only(c.e), msg(c.message)) << c.what;
}

// Two engines, each with its own register, let the cases tell "this engine's" register or budget
// apart from another engine's. Every check below runs against `e`.
TEST(ValidatorIteration, SchedulerBodies) {
    ProgramBuilder b;
    const StageIdx e = b.engine("e");
    const StageIdx f = b.engine("f");
    const RegIdx r = b.reg("r", e);
    const RegIdx s = b.reg("s", f);
    const Validator v(b.p);
    struct Case {
        const char* what;
        std::vector<CIter> body;
        const char* message;
    };
    // The first key, `admission`, is legal. The fault therefore comes from the second key, which
    // draws, so every key in the list is checked, not only the first.
    CIter::Serve by_draw;
    by_draw.by = std::vector<CExpr>{ctx(CtxVar::Admission), expo(1)};
    CIter::Serve by_now;
    by_now.by = std::vector<CExpr>{ctx(CtxVar::Now)};  // a key may read the clock; a guard may not
    CIter::Admit gate_draw;
    gate_draw.gate = lt(draw(DistKind::Uniform, {num(0), num(1)}), num(0.5));
    CIter::Admit gate_now;
    gate_now.gate = lt(ctx(CtxVar::Now), num(1));
    CIter::Admit gate_own_budget;
    // `gate_own_budget` and `gate_family_budget` are rejected with the same message.
    // `gate_other_budget` reads `f` alone and passes.
    gate_own_budget.gate = lt(num(0), on_stage(Fun::BudgetLeft, ref(e)));
    CIter::Admit gate_family_budget;
    // The family reference has two members and starts at `e`. Its index picks member 1, yet the
    // expected message still calls it this engine's budget, so a range that covers `e` counts as
    // `e`'s own.
    gate_family_budget.gate = lt(num(0), on_stage(Fun::BudgetLeft, at(e, 2, num(1))));
    CIter::Admit gate_other_budget;
    gate_other_budget.gate = lt(num(0), on_stage(Fun::BudgetLeft, ref(f)));
    CIter::Serve only_draw;
    only_draw.only = expo(1);
    // `{{by_draw}}` is a one-element body whose element is built from a `Serve`. A serve key may
    // read the clock but a gate may not. An `else` branch is checked like a `then` branch. When a
    // body holds two faults, only the first in body order is reported: the `set`'s draw comes
    // before the gate's clock.
    const Case cases[] = {
        {"serve and admit", {serve(), admit()}, nullptr},
        {"a serve key that draws", {{by_draw}},
         "an `advance running by (…)` key may not draw (`~`): it is read for every resident at every iteration, and "
         "the order would change under the scheduler's feet"},
        {"a serve key reading the clock", {{by_now}}, nullptr},
        {"an only that draws", {{only_draw}}, "an `only` may not draw (`~`): it is read for every resident at every "
                                              "iteration"},
        {"a gate that draws", {{gate_draw}}, "`admit waiting while (…)` may not draw (`~`): it is read at every "
                                             "iteration"},
        {"a gate reading the clock", {{gate_now}},
         "`admit waiting while (…)` may not read `now` or `work(…)`: an engine whose `scheduler` schedules nothing "
         "waits for an event, and the clock moving is none"},
        {"a gate reading its own budget", {{gate_own_budget}},
         "`admit waiting while (…)` may not read this engine's `budget_left(…)`: it plans an iteration, and the "
         "schedule is the plan"},
        {"a gate reading its family's budget", {{gate_family_budget}},
         "`admit waiting while (…)` may not read this engine's `budget_left(…)`: it plans an iteration, and the "
         "schedule is the plan"},
        {"a gate reading another engine's budget", {{gate_other_budget}}, nullptr},
        {"an if reading a session attribute", {iter_if(attr(b.p.slot_new), {serve()}, {admit()})},
         "`new` is a session attribute, and an engine's `scheduler` has no session"},
        {"an if that draws", {iter_if(draw(DistKind::Bernoulli, {num(0.5)}), {serve()}, {admit()})},
         "an `if` in a `scheduler` may not draw (`~`): it is read at every iteration"},
        {"inside an if's else", {iter_if(num(1), {serve()}, {{gate_now}})},
         "`admit waiting while (…)` may not read `now` or `work(…)`: an engine whose `scheduler` schedules nothing "
         "waits for an event, and the clock moving is none"},
        {"set of its own register", {iter_set(r, add(reg(r), ctx(CtxVar::Nres)))}, nullptr},
        {"set of a missing register", {iter_set(9, num(1))}, "register 9 out of range"},
        {"set of another engine's register", {iter_set(s, num(1))},
         "`set s`: the register is engine `f`'s; a schedule sets its own engine's"},
        {"set that reads the clock", {iter_set(r, ctx(CtxVar::Now))},
         "`set r` may not read `now` or `work(…)`: an engine whose `scheduler` schedules nothing waits for an event, "
         "and the clock moving is none"},
        {"the first fault in order", {iter_set(r, expo(1)), {gate_now}},
         "`set r` may not draw (`~`): it is read at every iteration"},
    };
    // The engine argument is the frame for the "own" rules. The same `iter_set(s, …)` would pass
    // if the body were checked for `f`.
    for (const auto& c : cases) EXPECT_EQ(v.iteration(e, c.body), msg(c.message)) << c.what;
}

// `always_serves` is true only when every path through the body reaches a `serve` or an `admit`.
// The `if` conditions are all constants, yet both branches are still followed: at 117 the
// condition `num(1)` is true, but the `else`, which only sets, still makes the result false.
TEST(ValidatorIteration, AlwaysServes) {
    EXPECT_TRUE(always_serves(serve()));
    EXPECT_TRUE(always_serves(admit()));
    EXPECT_FALSE(always_serves(iter_set(0, num(1))));
    EXPECT_TRUE(always_serves(iter_if(num(1), {serve()}, {serve()})));
    EXPECT_FALSE(always_serves(iter_if(num(1), {serve()}, {iter_set(0, num(1))})));
    // An empty `then` branch is a path that schedules nothing, so the result is false.
    EXPECT_FALSE(always_serves(iter_if(num(1), {}, {admit()})));
    // A `set` before the `admit` does no harm. The nested `if` serves on both sides, so every path
    // schedules.
    EXPECT_TRUE(always_serves(iter_if(num(1), {iter_set(0, num(1)), admit()},
                                      {iter_if(num(0), {serve()}, {admit()})})));
    // The nested `if` has an empty `else`, which leaves a path with nothing scheduled.
    EXPECT_FALSE(always_serves(iter_if(num(1), {admit()}, {iter_if(num(0), {serve()}, {})})));
}

// An engine `e` (stage 0) with memory `hbm` (pool 0) and a request taking it; pool `dram` (1).
struct EngineFixture {
    ProgramBuilder b;
    StageIdx e;
    PoolIdx hbm, dram;
    EngineFixture() {
        // `hbm` is built with two extra arguments and `dram` with the builder's defaults. With two
        // pools, pool indices 0 and 1 are the only valid ones.
        hbm = b.pool("hbm", 1000, 16);
        dram = b.pool("dram");
        e = b.engine("e");
        // Making `hbm` the engine's memory is what the connector cases compare against: a request
        // that takes `dram` instead does not take the memory.
        b.step(e).memory = hbm;
    }
    // Each pool is taken in units of `request.input`, a variable that exists at taking, so an
    // unedited request is legal. The cases then change one field at a time.
    CRequest request_taking(std::vector<CRef> pools) {
        CRequest r;
        for (auto& p : pools) r.pools.push_back(take(std::move(p), ctx(CtxVar::Input)));
        return r;
    }
};

TEST(ValidatorRequest, Rules) {
    EngineFixture fx;
    // Adds the first attribute slot, which the `attr(9)` units and prefix keys below read. Without
    // it, those reads would fault on the slot range.
    fx.b.attr("x");
    const Validator v(fx.b.p);
    struct Case {
        const char* what;
        CRequest r;
        const char* message;
    };
    // The list is a vector because cases are built by changing one request step by step. Each
    // `push_back` copies the request as it is at that moment, so a later change does not reach an
    // earlier case.
    std::vector<Case> cases;
    cases.push_back({"taking the memory", fx.request_taking({ref(fx.hbm)}), nullptr});
    // `ref(5)` is one member, so the message prints the half-open range 5..6, which lies past both
    // pools.
    cases.push_back({"a pool outside the list", fx.request_taking({ref(5)}), "pool reference 5..6 out of range"});
    // A repeated pool is caught even when another pool sits between the two copies.
    cases.push_back({"twice", fx.request_taking({ref(fx.hbm), ref(fx.dram), ref(fx.hbm)}),
                     "a request takes `hbm` twice; take it once"});
    {
        CRequest r = fx.request_taking({ref(fx.hbm)});
        r.pools[0].units = add(ctx(CtxVar::Input), expo(1));
        cases.push_back({"units that draw", r, "a request's units may not draw"});
        // A session attribute is readable at taking, because admission happens for a particular
        // session's request.
        r.pools[0].units = attr(9);
        cases.push_back({"a session attribute in taking", r, nullptr});
        r.pools[0].units = ctx(CtxVar::Finished);
        cases.push_back({"a give-back variable in taking", r,
                         "`request.finished` is read in an engine's `taking`, `reuse` or `prefix`, read when the "
                         "scheduler admits the request, but it exists only in an engine's `cache` or a connector's "
                         "`save`, read when the request gives its pools back"});
    }
    {
        CRequest r = fx.request_taking({ref(fx.hbm)});
        r.pools[0].reserve = expo(1);
        cases.push_back({"a reserve that draws", r, "a request's `reserve` may not draw"});
    }
    {
        CRequest r = fx.request_taking({ref(fx.hbm)});
        r.reuse = expo(1);
        cases.push_back({"a reuse that draws", r, "a request's `reuse` may not draw"});
        // `request.known` is accepted. Only `request.loaded` is named in the fault, because
        // admission computes it from `reuse`, so reading it here would be circular.
        r.reuse = add(ctx(CtxVar::Known), ctx(CtxVar::Loaded));
        cases.push_back({"a reuse reading what admission computes", r,
                         "a request's `reuse` reads `request.loaded`, which the admission computes from it"});
        r.reuse = ctx(CtxVar::Hit);
        cases.push_back({"a reuse reading the hit", r,
                         "a request's `reuse` reads `request.hit`, which the admission computes from it"});
    }
    {
        CRequest r = fx.request_taking({ref(fx.hbm)});
        r.cache = ctx(CtxVar::Finished);
        cases.push_back({"a cache read when giving back", r, nullptr});
        r.cache = ctx(CtxVar::Hit);
        cases.push_back({"a cache reading a taking variable", r,
                         "`request.hit` is read in an engine's `cache` or a connector's `save`, read when the request "
                         "gives its pools back, but it exists only in an engine's `taking`, `reuse` or `prefix`, read "
                         "when the scheduler admits the request"});
    }
    {
        CRequest r = fx.request_taking({ref(fx.hbm)});
        // Each segment is a key and a length. The first segment is legal, so the fault comes from
        // the second, whose length reads `request.hit`. The message puts that under "the state,
        // the clock or a draw".
        r.prefix = std::vector<PrefixSeg>{{attr(9), ctx(CtxVar::Input)}, {attr(9), ctx(CtxVar::Hit)}};
        cases.push_back({"a prefix length reading the hit", r,
                         "a request's `prefix` segment reads the state, the clock or a draw; a key names content, an "
                         "attribute or a number"});
        // Here the key, not the length, is at fault: `used(dram)` reads pool state.
        r.prefix = std::vector<PrefixSeg>{{on_pool(Fun::Used, ref(fx.dram)), num(10)}};
        cases.push_back({"a prefix key reading the state", r,
                         "a request's `prefix` segment reads the state, the clock or a draw; a key names content, an "
                         "attribute or a number"});
    }
    {
        CRequest r = fx.request_taking({ref(fx.hbm)});
        // Slot 4 exists in the program but is not an observation. The validator separates "no such
        // slot" from "not an observation".
        r.records.prefill = 4;
        cases.push_back({"a record that is no observation", r, "a request's record 4 is not an observation"});
        // `prefill` goes back to 0 before `last_reused` is set to 40, a slot past the fixture's
        // attributes, so the expected fault is `last_reused`'s range error.
        r.records.prefill = 0;
        r.records.last_reused = 40;
        cases.push_back({"a record slot out of range", r, "attribute slot 40 out of range"});
    }
    for (const auto& c : cases) EXPECT_EQ(v.request(fx.e, c.r), msg(c.message)) << c.what;
}

// `request_takes_memory` picks `hbm` or `dram` for the engine's request, and `request` false
// leaves the engine with no request at all. `edit` is a captureless lambda, stored as a function
// pointer, that changes the default connector before it is checked.
TEST(ValidatorConnector, Rules) {
    struct Case {
        const char* what;
        bool request_takes_memory;
        bool request;
        void (*edit)(CConnector&);
        const char* message;
    };
    const Case cases[] = {
        {"load and save", true, true, [](CConnector&) {}, nullptr},
        {"a load whose requests miss the memory", false, true, [](CConnector&) {},
         "a connector loads into the engine's memory, which its requests do not take"},
        {"a load without a request", false, false, [](CConnector& c) { c.save.reset(); },
         "a connector loads into the engine's memory, which its requests do not take"},
        {"a load reading itself", true, true,
         [](CConnector& c) { c.load->e = add(ctx(CtxVar::Hit), ctx(CtxVar::Loaded)); },
         "a connector's `load` says what `request.loaded` is: it reads `request.hit`, not itself"},
        {"a load that draws", true, true, [](CConnector& c) { c.load->e = expo(1); },
         "a connector's load may not draw"},
        {"a load block out of range", true, true, [](CConnector& c) { c.load->block = 99; },
         "block 99 out of range"},
        {"a save without a request", false, false, [](CConnector& c) { c.load.reset(); },
         "a connector saves before a request gives its pools back, and its requests take none"},
        {"a save reading a taking variable", true, true, [](CConnector& c) { c.save->e = ctx(CtxVar::Hit); },
         "`request.hit` is read in an engine's `cache` or a connector's `save`, read when the request gives its "
         "pools back, but it exists only in an engine's `taking`, `reuse` or `prefix`, read when the scheduler admits "
         "the request"},
        {"a save block out of range", true, true, [](CConnector& c) { c.save->block = 99; }, "block 99 out of range"},
        {"a record", true, true, [](CConnector& c) { c.record = 3; },
         "a connector's record 3 is not an observation"},
        {"loaded before load_done", true, true,
         [](CConnector& c) {
             // Both slots are out of range, but the fault names 50. So `loaded` is checked before
             // `load_done`, and the cases that follow chain the order on through `from` and
             // `saved`.
             c.loaded = 50;
             c.load_done = 51;
         },
         "attribute slot 50 out of range"},
        {"load_done before from", true, true,
         [](CConnector& c) {
             c.load_done = 51;
             c.from = 52;
         },
         "attribute slot 51 out of range"},
        {"from before saved", true, true,
         [](CConnector& c) {
             c.from = 52;
             c.saved = 53;
         },
         "attribute slot 52 out of range"},
        {"saved", true, true, [](CConnector& c) { c.saved = 53; }, "attribute slot 53 out of range"},
    };
    // A fresh fixture for each case keeps one case's request and blocks out of the next case's
    // program.
    for (const auto& c : cases) {
        EngineFixture fx;
        // Two blocks give load and save separate valid targets. Block 99 lies past both.
        const BlockIdx lb = fx.b.block();
        const BlockIdx sb = fx.b.block();
        if (c.request) {
            // The request takes a single pool. Taking `dram` leaves the engine's memory (`hbm`)
            // untaken, which is what the load and save rules look for.
            fx.b.step(fx.e).request = fx.request_taking({ref(c.request_takes_memory ? fx.hbm : fx.dram)});
        }
        CConnector conn;
        // By default the load reads `request.hit` and the save reads `request.finished`. Each is
        // legal at its own moment, so an unedited connector passes. The "without a request" cases
        // also remove the other part, so that the remaining part's fault is the one reported.
        conn.load = ConnectorPart{ctx(CtxVar::Hit), lb};
        conn.save = ConnectorPart{ctx(CtxVar::Finished), sb};
        c.edit(conn);
        // The validator is built only after the request and blocks are added, so its program
        // includes them.
        const Validator v(fx.b.p);
        EXPECT_EQ(v.connector(fx.e, conn), msg(c.message)) << c.what;
    }
}

}  // namespace
}  // namespace vorn::ir
