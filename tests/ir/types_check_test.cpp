// The cost-type pass of validation, step by step.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ir/types/cost_types.hpp"
#include "types_builder.hpp"

namespace vorn::ir {
namespace {

using namespace test;

// Expected messages shared by several cases below; each is compared whole against the message the
// pass returns.
constexpr const char* kDecl =
    "resource declarations, gauges and claims use ordinary quantities, not session resource costs";
constexpr const char* kUse =
    "resource use requires its cost type; convert the quantity with cost(resource, expression)";
constexpr const char* kIncompatible =
    "incompatible cost operands; convert the quantity with cost(resource, expression)";
constexpr const char* kServerBody = "a server body cannot contain workload statements";
constexpr const char* kJoint = "joint cost resources must be distinct, sorted, and non-nested";
constexpr const char* kRange = "cost resource is out of range";
constexpr const char* kWorkloadCost =
    "the workload cannot create or read a server resource's cost; send a size and convert it in the server";
constexpr const char* kRoots = "workload init and turn produce sizes, not costs";
constexpr const char* kChooseOrdinary = "choose requires ordinary quantities, not resource costs";

// Pools kv, kv2, spare; stages gpu, link; attributes c (a cost of kv), v (a value), s (a size).
struct Base {
    // A fresh builder per case. The expectations place init at block 0, turn at 1 and the session
    // at 2, so each block a case creates numbers from 3.
    ProgramBuilder b;
    // Pools are declared in order, so kv, kv2 and spare are pools 0, 1 and 2, which the cases
    // write as bare indices.
    PoolIdx kv = b.pool("kv");
    PoolIdx kv2 = b.pool("kv2");
    PoolIdx spare = b.pool("spare");
    // The two stages are 0 and 1; stage ranges in the target cases are checked against these two.
    StageIdx gpu = b.fifo("gpu");
    StageIdx link = b.fifo("link");
    // `c` holds a cost of pool 0, so only a `cost_pool(0, ...)` value may be assigned to it.
    Slot c = b.attr("c", ValueType::cost(CostTarget::pool(0)));
    Slot v = b.attr("v", ValueType::value());
    Slot s = b.attr("s", ValueType::size());
    BlockIdx session = b.p.session;
};

// A case leaves `expected` empty when the program must pass; otherwise it names the first failure
// with its message and, when set, its block and statement.
struct Case {
    const char* name;
    std::function<void(Base&)> build;
    std::optional<Invalid> expected;
};

Invalid bare(std::string m) { return Invalid::msg(std::move(m)); }
// Statement positions are the block index and the statement's index within that block, both
// counted from 0.
Invalid at(std::string m, BlockIdx b, std::uint64_t s) { return Invalid::at_stmt(std::move(m), b, s); }

// Each case builds on a new Base, so one case's changes to the program never reach another. The
// trace names the case in any failure.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Base base;
        c.build(base);
        EXPECT_EQ(validate_types(base.b.p), c.expected);
    }
}

TEST(ValidateTypes, ShapesAndBuiltins) {
    run_cases({
        {"a program that uses no resource passes", [](Base&) {}, std::nullopt},
        {"one type missing, before the built-ins are looked at",
         [](Base& t) {
             // Dropping the last type leaves one attribute untyped. Retyping `more` would fail on
             // its own, so the expected message shows the missing-type check runs before the
             // built-ins are checked.
             t.b.p.attr_types.pop_back();
             t.b.p.attr_types[t.b.p.slot_more] = ValueType::value();
         },
         bare("every attribute must have a size, value, or resource cost type")},
        {"a block of three statements with two sides",
         [](Base& t) {
             // Three statements with one side removed: sides must have one entry per statement,
             // not merely exist for the block.
             for (int i = 0; i < 3; ++i) t.b.add(t.session, set(t.v, num(1)));
             // Popping from the session's side list leaves two entries for three statements.
             t.b.p.sides[t.session].pop_back();
         },
         bare("every IR statement must declare its workload/server side")},
        {"a block without sides", [](Base& t) { t.b.p.sides.pop_back(); },
         bare("every IR statement must declare its workload/server side")},
        {"`more` typed as a value",
         [](Base& t) { t.b.p.attr_types[t.b.p.slot_more] = ValueType::value(); },
         bare("built-in `more` must have size type")},
        {"`serial` comes before `more`",
         [](Base& t) {
             // Both built-ins are wrong, and the failure must name `serial`, so `serial` is
             // checked first.
             t.b.p.attr_types[t.b.p.slot_more] = ValueType::value();
             t.b.p.attr_types[t.b.p.slot_serial] = ValueType::value();
         },
         bare("built-in `serial` must have size type")},
        {"`cached` typed as a size", [](Base& t) { t.b.p.attr_types[t.b.p.slot_cached] = ValueType::size(); },
         bare("built-in `cached` must have value type")},
        {"`computed` typed as a cost",
         [](Base& t) { t.b.p.attr_types[t.b.p.slot_computed] = ValueType::cost(CostTarget::pool(0)); },
         bare("built-in `computed` must have value type")},
    });
}

// Anything declared outside a session body, such as gauges, claims, pool and stage keys, engine
// budgets, scheduler registers and arrival gaps, must be an ordinary quantity. A cost read from an
// attribute or made by conversion is refused with kDecl. An expression that fails to type reports
// its own failure instead.
TEST(ValidateTypes, DeclarationsHoldOrdinaryQuantities) {
    run_cases({
        {"a gauge reading a cost attribute",
         [](Base& t) { t.b.p.gauges.push_back({"g", mul(num(2), attr(t.c))}); }, bare(kDecl)},
        {"a gauge converting a quantity",
         [](Base& t) { t.b.p.gauges.push_back({"g", cost_pool(1, num(1))}); }, bare(kDecl)},
        {"an ill-typed gauge reports its type failure",
         [](Base& t) { t.b.p.gauges.push_back({"g", add(num(1), cost_pool(1, num(1)))}); }, bare(kIncompatible)},
        {"a claim's `given`",
         [](Base& t) { t.b.p.claims.push_back({"k", attr(t.c), ClaimKind{}, num(1)}); }, bare(kDecl)},
        {"a pool's queue key",
         [](Base& t) { t.b.p.pools[1].queue = std::vector<CExpr>{attr(t.v), attr(t.c)}; }, bare(kDecl)},
        {"a pool's eviction key",
         [](Base& t) { t.b.p.pools[2].evict = CEvict{CEvict::By{{attr(t.c)}}}; }, bare(kDecl)},
        {"a pool's lease preemption key",
         [](Base& t) { t.b.p.pools[0].preempt = Preempt{Preempt::Leases{{attr(t.c)}, 1.0, std::nullopt}}; },
         bare(kDecl)},
        {"a lease preemption's suspend keys are not this pass's",
         [](Base& t) {
             // Suspend keys holding a cost still pass, since this pass does not look at them.
             t.b.p.pools[0].preempt = Preempt{Preempt::Leases{{num(1)}, 1.0, std::vector<CExpr>{attr(t.c)}}};
         },
         std::nullopt},
        {"a spill's `when`",
         [](Base& t) { t.b.p.pools[0].spill = CSpill{1, 0, num(1), attr(t.c)}; }, bare(kDecl)},
        {"a ps stage's capacity",
         [](Base& t) {
             // Pushing a stage after the base's two gives it index 2.
             t.b.p.stages.push_back(CStage{"ps", std::nullopt, CStageKind{CStageKind::Ps{attr(t.c)}}});
         },
         bare(kDecl)},
        {"an engine's `tokens cap`",
         [](Base& t) {
             CStep st = plain_step();
             st.budget = attr(t.c);
             t.b.engine("e", std::move(st));
         },
         bare(kDecl)},
        {"a register set in the else arm of a scheduler's `if`",
         [](Base& t) {
             CStep st = plain_step();
             // The cost is assigned only in the else arm of a nested branch, so the search must
             // reach into both arms of scheduler iterations.
             st.iteration = std::vector<CIter>{
                 CIter{CIter::Admit{std::nullopt, num(1)}},
                 CIter{CIter::Branch{num(1), {CIter{CIter::Set{0, num(1)}}}, {CIter{CIter::Set{0, attr(t.c)}}}}},
             };
             t.b.engine("e", std::move(st));
         },
         bare(kDecl)},
        {"a renewal gap",
         [](Base& t) { t.b.p.arrival = CArrival{CArrival::Renewal{cost_stage(0, num(1))}}; }, bare(kDecl)},
    });
}

TEST(ValidateTypes, ServerBodies) {
    run_cases({
        {"a workload statement in a server hold's body",
         [](Base& t) {
             // The body is block 3. Its server statement is index 0 and its workload statement
             // index 1, which is the position the failure names.
             const BlockIdx body = t.b.block();
             t.b.add(body, set(t.v, num(1)));
             t.b.add_workload(body, set(t.s, num(1)));
             t.b.add(t.session, hold({take(0, cost_pool(0, num(1)))}, body));
         },
         at(kServerBody, 3, 1)},
        {"depth first: the then-arm's nested block before the else-arm",
         [](Base& t) {
             // The expected failure is in block 5, not 4. The then-arm and the blocks it owns are
             // searched before the else-arm, even though the else-arm's block number is lower.
             const BlockIdx then_arm = t.b.block();  // 3
             const BlockIdx else_arm = t.b.block();  // 4
             const BlockIdx inner = t.b.block();     // 5
             t.b.add(then_arm, while_(num(1), inner));
             t.b.add_workload(inner, set(t.s, num(2)));
             t.b.add_workload(else_arm, set(t.s, num(3)));
             t.b.add(t.session, branch(num(1), then_arm, else_arm));
         },
         at(kServerBody, 5, 0)},
        {"a workload statement may own workload statements",
         [](Base& t) {
             // A workload loop owning workload statements passes: only a server statement's body
             // must stay free of workload statements.
             const BlockIdx body = t.b.block();
             t.b.add_workload(body, set(t.s, num(1)));
             t.b.add_workload(body, end());
             t.b.add_workload(t.session, loop(body));
         },
         std::nullopt},
        {"an unreached block that loops over itself",
         [](Base& t) {
             // A block that loops over itself and is never reached passes. The search must end on
             // a cycle rather than revisit the block.
             const BlockIdx self = t.b.block();
             t.b.add(self, loop(self));
         },
         std::nullopt},
        {"an unreached self-loop with a workload statement in it",
         [](Base& t) {
             // The same unreached self-loop with a workload statement at index 1 is caught, so
             // unreached blocks are searched too.
             const BlockIdx self = t.b.block();
             t.b.add(self, loop(self));
             t.b.add_workload(self, set(t.s, num(1)));
         },
         at(kServerBody, 3, 1)},
        {"two unreached blocks looping over each other",
         [](Base& t) {
             // Blocks 3 and 4 reach each other through a fork and both arms of a branch. The
             // workload statement at index 1 of block 4 is found once, without endless revisiting.
             const BlockIdx a = t.b.block(), b = t.b.block();
             t.b.add(a, fork(b));
             t.b.add(b, branch(num(1), a, a));
             t.b.add_workload(b, set(t.s, num(1)));
         },
         at(kServerBody, 4, 1)},
    });
}

TEST(ValidateTypes, CostTargetsOfAttributes) {
    // kv and kv2 are pools 0 and 1; link is stage 1.
    const CostTarget kv = CostTarget::pool(0), kv2 = CostTarget::pool(1), link = CostTarget::stage(1);
    // Each case declares one extra attribute `w` of the given cost type, so only the target's
    // shape and range decide the result.
    auto typed = [](CostTarget target) {
        return [target](Base& t) { t.b.attr("w", ValueType::cost(target)); };
    };
    // `pool(max, 2)` makes start plus count overflow; the range must still be refused, not wrap to
    // a small end.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    run_cases({
        {"a joint of one", typed(CostTarget::joint_of({kv})), bare(kJoint)},
        {"a joint of two equal members", typed(CostTarget::joint_of({kv, kv})), bare(kJoint)},
        {"a joint in descending order", typed(CostTarget::joint_of({kv2, kv})), bare(kJoint)},
        {"a nested joint", typed(CostTarget::joint_of({CostTarget::joint_of({kv, kv2}), link})), bare(kJoint)},
        {"a sorted joint", typed(CostTarget::joint_of({kv, kv2, link})), std::nullopt},
        {"a joint with a member out of range", typed(CostTarget::joint_of({kv, CostTarget::pool(3)})), bare(kRange)},
        {"an empty pool range", typed(CostTarget::pool(0, 0)), bare(kRange)},
        {"a pool range past the end", typed(CostTarget::pool(2, 2)), bare(kRange)},
        {"a range whose end overflows", typed(CostTarget::pool(max, 2)), bare(kRange)},
        {"a stage whose last member is the last stage", typed(CostTarget::stage(0, 2)), std::nullopt},
        {"a stage past the end", typed(CostTarget::stage(2)), bare(kRange)},
    });
}

TEST(ValidateTypes, AmountsHandedToResources) {
    // Holds pool 0 with the given units as statement 0 of the session. The units pass only when
    // converted to pool 0's own cost.
    auto hold_units = [](CExpr units) {
        return [units](Base& t) {
            const BlockIdx body = t.b.block();
            t.b.add(t.session, hold({take(0, units)}, body));
        };
    };
    run_cases({
        {"hold units that are ordinary", hold_units(num(4)), at(kUse, 2, 0)},
        {"hold units converted to the pool's cost", hold_units(cost_pool(0, num(4))), std::nullopt},
        {"hold units converted to another pool's cost", hold_units(cost_pool(1, num(4))), at(kUse, 2, 0)},
        {"hold units that are ill-typed", hold_units(add(cost_pool(0, num(4)), num(1))), at(kIncompatible, 2, 0)},
        {"an ordinary reserve",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             // Units in the pool's cost, but a reserve given as plain 3, still fail with kUse.
             t.b.add(t.session, hold({HoldPool{ref(0), cost_pool(0, num(1)), num(3)}}, body));
         },
         at(kUse, 2, 0)},
        {"`reuse` in the joint cost of the hold's pools",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             // The takes list pool 1 before pool 0. The joint of pools 0 and 1, in sorted order,
             // is still accepted for `reuse`.
             CStmt h = hold({take(1, cost_pool(1, num(1))), take(0, cost_pool(0, num(1)))}, body);
             const CostTarget both = CostTarget::joint_of({CostTarget::pool(0), CostTarget::pool(1)});
             h.as<CStmt::Hold>()->reuse = CExpr::cost(both, num(1));
             t.b.add(t.session, std::move(h));
         },
         std::nullopt},
        {"`cache` in one pool's cost on a hold of two",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             // A hold over two pools needs `cache` in their joint cost; one pool's cost is
             // refused.
             CStmt h = hold({take(0, cost_pool(0, num(1))), take(1, cost_pool(1, num(1)))}, body);
             h.as<CStmt::Hold>()->cache = cost_pool(0, num(1));
             t.b.add(t.session, std::move(h));
         },
         at(kUse, 2, 0)},
        {"a lease duration that is a cost",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             CStmt h = hold({take(0, cost_pool(0, num(1)))}, body);
             h.as<CStmt::Hold>()->lease = CStmt::Lease{ref(0), cost_pool(0, num(1))};
             t.b.add(t.session, std::move(h));
         },
         at("a lease duration is seconds, not a resource cost", 2, 0)},
        {"a run over two stages with their joint cost",
         [](Base& t) {
             // A run over stage 0 plus stage 1 in `also` needs the sorted joint of both stages;
             // the next case shows stage 0's cost alone fails.
             const CostTarget both = CostTarget::joint_of({CostTarget::stage(0), CostTarget::stage(1)});
             CStmt r = run(ref(0), CExpr::cost(both, num(1)));
             r.as<CStmt::Run>()->also = {ref(1)};
             t.b.add(t.session, std::move(r));
         },
         std::nullopt},
        {"a run over two stages with the first stage's cost",
         [](Base& t) {
             CStmt r = run(ref(0), cost_stage(0, num(1)));
             r.as<CStmt::Run>()->also = {ref(1)};
             t.b.add(t.session, std::move(r));
         },
         at(kUse, 2, 0)},
        {"a run's latency that is a cost",
         [](Base& t) {
             // The leading assignment moves the run to index 1, so the failure's position shows
             // which statement is reported.
             t.b.add(t.session, set(t.v, num(1)));
             CStmt r = run(ref(1), cost_stage(1, num(1)));
             r.as<CStmt::Run>()->latency = cost_stage(1, num(1));
             t.b.add(t.session, std::move(r));
         },
         at("a run's latency is seconds, not a resource cost", 2, 1)},
        {"grow, shrink and load in their pool's cost",
         [](Base& t) {
             // Each of grow, shrink and load on its own pool, with amounts in that pool's cost,
             // passes.
             t.b.add(t.session, grow(0, cost_pool(0, num(1))));
             t.b.add(t.session, shrink(1, cost_pool(1, num(1))));
             t.b.add(t.session, load(2, cost_pool(2, num(1))));
         },
         std::nullopt},
        {"a load of an ordinary quantity",
         [](Base& t) {
             t.b.add(t.session, grow(0, cost_pool(0, num(1))));
             t.b.add(t.session, load(2, num(1)));
         },
         at(kUse, 2, 1)},
        {"a member index that is a cost",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             // The cost assignment is index 0 and the hold index 1. The failure lands on the hold,
             // whose member index `attr(c)` is a cost.
             t.b.add(t.session, set(t.c, cost_pool(0, num(1))));
             t.b.add(t.session, hold({HoldPool{ref(0, 2, attr(t.c)), cost_pool(0, num(1), 2), std::nullopt}}, body));
         },
         at("a resource index is not a resource cost", 2, 1)},
    });
}

TEST(ValidateTypes, SidesAndAssignments) {
    // Has the server take pool 0 as session statement 0. That puts pool 0 among the resources a
    // workload cost check looks at.
    auto server_takes_kv = [](Base& t) {
        const BlockIdx body = t.b.block();
        t.b.add(t.session, hold({take(0, cost_pool(0, num(1)))}, body));
    };
    run_cases({
        {"a workload cost assigned in the `turn` root",
         [](Base& t) {
             // A cost of pool 1 assigned by the workload in block 1, `turn`, is refused with
             // kRoots. The same statement in the session tree passes, because no server statement
             // uses pool 1 there.
             const Slot w = t.b.attr("w", ValueType::cost(CostTarget::pool(1)));
             t.b.add_workload(t.b.p.turn, set(w, cost_pool(1, num(1))));
         },
         at(kRoots, 1, 0)},
        {"the same assignment in the session tree",
         [](Base& t) {
             const Slot w = t.b.attr("w", ValueType::cost(CostTarget::pool(1)));
             t.b.add_workload(t.session, set(w, cost_pool(1, num(1))));
         },
         std::nullopt},
        {"a server statement in `init`",
         [](Base& t) { t.b.add(t.b.p.init, set(t.v, num(1))); },
         at("init and turn belong to the workload", 0, 0)},
        {"a turn on the server's side",
         [](Base& t) { t.b.add(t.session, turn()); },
         at("a turn belongs to the workload, not the server", 2, 0)},
        {"the workload reads the cost of a pool the server holds",
         [&](Base& t) {
             // The server holds pool 0 and assigns `c`, a pool 0 cost, at index 1. The workload's
             // read of `c` at index 2 is refused.
             server_takes_kv(t);
             t.b.add(t.session, set(t.c, cost_pool(0, num(1))));
             t.b.add_workload(t.session, observe(attr(t.c)));
         },
         at(kWorkloadCost, 2, 2)},
        {"the workload converts to a pool no server statement uses",
         [&](Base& t) {
             // Pool 2 is never used by the server, so the workload may convert to its cost.
             server_takes_kv(t);
             t.b.add_workload(t.session, observe(cost_pool(2, num(1))));
         },
         std::nullopt},
        {"the workload converts to a pool an engine's request takes",
         [](Base& t) {
             CStep st = plain_step();
             // An engine's request taking pool 1 counts as server use of pool 1. The workload's
             // conversion at index 1 is then refused.
             st.request = CRequest{{take(1, num(1))}, std::nullopt, std::nullopt, std::nullopt, {}};
             const StageIdx e = t.b.engine("e", std::move(st));
             t.b.add(t.session, request(e, num(1), num(1)));
             t.b.add_workload(t.session, observe(cost_pool(1, num(1))));
         },
         at(kWorkloadCost, 2, 1)},
        {"the server assigns a request size",
         [](Base& t) { t.b.add(t.session, set(t.s, num(1))); },
         at("the server cannot assign request size `s`; sizes are workload-owned and read-only in the server", 2, 0)},
        {"the workload assigns a value",
         [](Base& t) { t.b.add_workload(t.session, set(t.v, num(1))); },
         at("workload assignment `v` must declare a size type", 2, 0)},
        {"a number assigned to a cost attribute",
         [](Base& t) { t.b.add(t.session, set(t.c, num(5))); },
         at("assignment changes the type of `c`", 2, 0)},
        {"a cost assigned to a value attribute",
         [](Base& t) { t.b.add(t.session, set(t.v, cost_pool(0, num(5)))); },
         at("assignment changes the type of `v`", 2, 0)},
        {"an ill-typed observation",
         [](Base& t) { t.b.add(t.session, observe(add(num(1), cost_pool(0, num(1))))); },
         at(kIncompatible, 2, 0)},
        {"a cost as an `if` guard",
         [](Base& t) {
             const BlockIdx a = t.b.block(), b = t.b.block();
             t.b.add(t.session, branch(cost_pool(0, num(1)), a, b));
         },
         at("a control-flow predicate is not a resource cost", 2, 0)},
        {"a cost as a `while` guard",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             t.b.add(t.session, while_(cost_pool(0, num(1)), body));
         },
         at("a control-flow predicate is not a resource cost", 2, 0)},
    });
}

TEST(ValidateTypes, Choose) {
    // Builds one choose statement on the given side. Its target is `c` when `var_is_cost`,
    // otherwise the slot passed, so each case changes one part at a time.
    auto choose = [](Side side, bool var_is_cost, Slot var_of_kind, CExpr count, std::vector<CExpr> keys) {
        return [=](Base& t) {
            const Slot var = var_is_cost ? t.c : var_of_kind;
            t.b.add(t.session, {CStmt::Choose{var, count, keys}}, side);
        };
    };
    const Slot v = 10, s = 11;  // the base's `v` and `s`
    // An ill-typed key or count fails with kIncompatible, not kChooseOrdinary: a key whose type
    // fails counts as no cost before its own failure is reported.
    run_cases({
        {"the workload chooses into a value", choose(Side::Workload, false, v, num(2), {num(1)}),
         at("workload choose must declare a size type", 2, 0)},
        {"the server chooses into a size", choose(Side::Server, false, s, num(2), {num(1)}),
         at("the server cannot assign request size `s`", 2, 0)},
        {"a choice into a cost", choose(Side::Server, true, v, num(2), {num(1)}),
         at("choose produces an index, not a resource cost", 2, 0)},
        {"a count that is a cost", choose(Side::Server, false, v, cost_pool(0, num(2)), {num(1)}),
         at(kChooseOrdinary, 2, 0)},
        {"a key that is a cost", choose(Side::Server, false, v, num(2), {num(1), cost_pool(0, num(2))}),
         at(kChooseOrdinary, 2, 0)},
        {"an ill-typed key counts as no cost, then reports its failure",
         choose(Side::Server, false, v, num(2), {add(num(1), cost_pool(0, num(1))), num(3)}),
         at(kIncompatible, 2, 0)},
        {"an ill-typed count", choose(Side::Server, false, v, add(num(1), cost_pool(0, num(1))), {num(1)}),
         at(kIncompatible, 2, 0)},
        {"ordinary count and keys", choose(Side::Server, false, v, num(2), {attr(v), num(1)}), std::nullopt},
    });
}

TEST(ValidateTypes, ExplicitSessionsAndInitialization) {
    // Replaces the arrival with explicit sessions. Each SessionInit pairs slots with values, and
    // slot 10 is the base's `v`, a server value that explicit sessions may not supply.
    auto sessions = [](std::vector<SessionInit> ss) {
        return [ss](Base& t) { t.b.p.arrival = CArrival{CArrival::Sessions{ss}}; };
    };
    run_cases({
        {"a turn supplying a server value",
         sessions({SessionInit{{{11, 3}}, {{{11, 1}}, {{10, 2}}}}}),
         bare("explicit sessions may supply request sizes, not server value `v`")},
        {"sessions supplying sizes only", sessions({SessionInit{{{11, 3}}, {{{3, 5}}}}}), std::nullopt},
        {"a cost read before it is assigned",
         [](Base& t) {
             // The value assignment is index 0, the read of `c` in grow index 1, and the
             // assignment of `c` only index 2, so the read comes first.
             t.b.add(t.session, set(t.v, num(1)));
             t.b.add(t.session, grow(0, attr(t.c)));
             t.b.add(t.session, set(t.c, cost_pool(0, num(1))));
         },
         at("cost `c` is read before every path converts and assigns it", 2, 1)},
    });
}

// The initialization walk on its own, over programs the earlier steps need not accept.
TEST(CostsAreInitialized, PathsThatAssign) {
    // `build` sets up where `c` is assigned; `read_after` then appends the read, so its index is
    // known only after building.
    struct Init {
        const char* name;
        std::function<void(Base&)> build;  // leaves the read of `c` as the last statement of the session
        bool passes;
    };
    // Returns the new statement's index in the session, which the expected failure must name.
    auto read_after = [](Base& t) { return t.b.add(t.session, observe(attr(t.c))); };
    auto assign = [](Base& t, BlockIdx b) { t.b.add(b, set(t.c, cost_pool(0, num(1)))); };
    // After a statement, `c` counts as assigned only if both arms of an `if`, a hold's body,
    // `init` or `turn` assigned it. Assignments in loop, `while` and fork bodies, or in one arm
    // only, do not count.
    const std::vector<Init> cases = {
        {"assigned in both arms of an `if`",
         [&](Base& t) {
             const BlockIdx a = t.b.block(), b = t.b.block();
             assign(t, a);
             assign(t, b);
             t.b.add(t.session, branch(num(1), a, b));
         },
         true},
        {"assigned in the first arm only",
         [&](Base& t) {
             const BlockIdx a = t.b.block(), b = t.b.block();
             assign(t, a);
             t.b.add(t.session, branch(num(1), a, b));
         },
         false},
        {"assigned in the second arm only",
         [&](Base& t) {
             const BlockIdx a = t.b.block(), b = t.b.block();
             assign(t, b);
             t.b.add(t.session, branch(num(1), a, b));
         },
         false},
        {"assigned in a loop", [&](Base& t) {
             const BlockIdx a = t.b.block();
             assign(t, a);
             t.b.add(t.session, loop(a));
         },
         false},
        {"assigned in a `while`", [&](Base& t) {
             const BlockIdx a = t.b.block();
             assign(t, a);
             t.b.add(t.session, while_(num(1), a));
         },
         false},
        {"assigned in a forked leg", [&](Base& t) {
             const BlockIdx a = t.b.block();
             assign(t, a);
             t.b.add(t.session, fork(a));
         },
         false},
        {"assigned in a hold's body", [&](Base& t) {
             const BlockIdx a = t.b.block();
             assign(t, a);
             t.b.add(t.session, hold({take(0, cost_pool(0, num(1)))}, a));
         },
         true},
        {"assigned in `init`", [&](Base& t) { assign(t, t.b.p.init); }, true},
        {"assigned in `turn`", [&](Base& t) { assign(t, t.b.p.turn); }, true},
        {"never assigned", [](Base&) {}, false},
    };
    for (const Init& c : cases) {
        SCOPED_TRACE(c.name);
        Base t;
        c.build(t);
        const std::uint64_t read = read_after(t);
        auto f = costs_are_initialized(t.b.p);
        if (c.passes) {
            EXPECT_EQ(f, std::nullopt);
        } else {
            // The expected failure always names the read appended last, in the session block.
            EXPECT_EQ(f, at("cost `c` is read before every path converts and assigns it", t.session, read));
        }
    }
}

// Random nests of `if`s, loops, `while`s, forked legs and holds that assign and read several cost
// attributes, each checked against a walk that copies every attribute's flag at each part it
// forgets or joins: the first read found unassigned is the same, at the same statement.
TEST(CostsAreInitialized, NestsAgreeWithAWalkThatCopiesEveryFlag) {
    // A fixed seed makes every run build the same 400 programs.
    std::uint32_t state = 2024;
    const auto next = [&](std::uint32_t n) {
        // Multiply-and-add wrapping at 2^32 via uint32 arithmetic; the bits above the low eight,
        // reduced modulo n, pick a value in [0, n).
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    constexpr std::size_t kCosts = 4;
    std::size_t failures = 0;
    for (int run = 0; run < 400; ++run) {
        SCOPED_TRACE(run);
        Base t;
        // `c` and three more pool 0 cost attributes named c1 to c3; the expected message prints
        // the name of the one read.
        std::vector<Slot> costs = {t.c};
        for (std::size_t k = 1; k < kCosts; ++k) {
            costs.push_back(t.b.attr("c" + std::to_string(k), ValueType::cost(CostTarget::pool(0))));
        }
        std::optional<Invalid> expected;
        using Flags = std::vector<bool>;
        // Fills block `b` with statements in the order the walk visits them, and carries the flags.
        std::function<void(BlockIdx, Flags&, int)> fill = [&](BlockIdx b, Flags& flags, int depth) {
            // One to four statements per block. At depth 4 or more only kinds 0 and 1, assign and
            // read, are drawn, which bounds the nesting.
            const std::uint32_t count = 1 + next(4);
            for (std::uint32_t n = 0; n < count; ++n) {
                // The index is taken before the statement is added. A nested block's statements go
                // to other blocks, so this index is the one the owning statement gets.
                const std::uint64_t index = t.b.p.blocks[b].size();
                const std::uint32_t kind = depth >= 4 ? next(2) : next(7);
                const std::size_t k = next(kCosts);
                if (kind == 0) {
                    t.b.add(b, set(costs[k], cost_pool(0, num(1))));
                    flags[k] = true;
                } else if (kind == 1) {
                    t.b.add(b, observe(attr(costs[k])));
                    // Only the first unassigned read in fill order is kept. Fill order is
                    // depth-first with then before else, which is the order the walk must report.
                    if (!flags[k] && !expected) {
                        expected = at(fmt::format("cost `{}` is read before every path converts and assigns it",
                                                  t.b.p.attrs[costs[k]]),
                                      b, index);
                    }
                } else if (kind == 2) {
                    const BlockIdx then_block = t.b.block(), else_block = t.b.block();
                    // Each arm starts from the flags before the `if`. Afterwards a cost counts as
                    // assigned only if both arms assigned it, e.g. true and false join to false.
                    Flags other = flags;
                    fill(then_block, flags, depth + 1);
                    fill(else_block, other, depth + 1);
                    for (std::size_t j = 0; j < kCosts; ++j) flags[j] = flags[j] && other[j];
                    t.b.add(b, branch(num(1), then_block, else_block));
                } else if (kind == 6) {
                    const BlockIdx body = t.b.block();
                    // A hold's body fills the caller's flags directly, so its assignments carry
                    // past the hold.
                    fill(body, flags, depth + 1);
                    t.b.add(b, hold({take(0, cost_pool(0, num(1)))}, body));
                } else {
                    const BlockIdx body = t.b.block();
                    // Loop, `while` and fork bodies are filled with a copy that is then dropped.
                    // Their reads see the flags on entry, but their assignments do not carry out.
                    Flags copy = flags;
                    fill(body, copy, depth + 1);
                    t.b.add(b, kind == 3 ? loop(body) : kind == 4 ? while_(num(1), body) : fork(body));
                }
            }
        };
        Flags flags(kCosts, false);
        fill(t.session, flags, 0);
        // Counts runs that expect a failure.
        failures += expected.has_value();
        EXPECT_EQ(costs_are_initialized(t.b.p), expected);
    }
    // Requiring both some failing and some passing runs keeps the comparison from holding
    // trivially.
    EXPECT_GT(failures, 0u);
    EXPECT_LT(failures, 400u);
}

TEST(CostsAreInitialized, WhereReadsAreSearched) {
    const std::string msg = "cost `c` is read before every path converts and assigns it";
    struct Where {
        const char* name;
        std::function<void(Base&)> build;
        std::optional<Invalid> expected;
    };
    // A read is searched in member indices, a hold's `cache`, which is checked before its body
    // runs, prefix keys, choose keys and `while` bodies. A lease's duration is checked after the
    // body, so an assignment in the body counts. A request's amounts and value attributes are
    // never reported.
    const std::vector<Where> cases = {
        {"a member index",
         [](Base& t) { t.b.add(t.session, {CStmt::Drop{ref(0, 2, attr(t.c))}}); }, at(msg, 2, 0)},
        {"a hold's `cache`, before its body assigns",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             t.b.add(body, set(t.c, cost_pool(0, num(1))));
             CStmt h = hold({take(0, cost_pool(0, num(1)))}, body);
             h.as<CStmt::Hold>()->cache = attr(t.c);
             t.b.add(t.session, std::move(h));
         },
         at(msg, 2, 0)},
        {"a lease's duration, after its body assigns",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             t.b.add(body, set(t.c, cost_pool(0, num(1))));
             CStmt h = hold({take(0, cost_pool(0, num(1)))}, body);
             h.as<CStmt::Hold>()->lease = CStmt::Lease{ref(0), attr(t.c)};
             t.b.add(t.session, std::move(h));
         },
         std::nullopt},
        {"a prefix segment's key",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             CStmt h = hold({take(0, cost_pool(0, num(1)))}, body);
             h.as<CStmt::Hold>()->prefix = std::vector<PrefixSeg>{{num(1), num(4)}, {attr(t.c), num(4)}};
             t.b.add(t.session, std::move(h));
         },
         at(msg, 2, 0)},
        {"a choice's key",
         [](Base& t) { t.b.add(t.session, {CStmt::Choose{t.v, num(2), {num(1), attr(t.c)}}}); }, at(msg, 2, 0)},
        {"a read inside a `while` body",
         [](Base& t) {
             const BlockIdx body = t.b.block();
             t.b.add(body, set(t.v, num(1)));
             // The failure is at block 3, index 1: the read inside the `while` body, after the
             // value assignment at index 0.
             t.b.add(body, run(ref(0), attr(t.c)));
             t.b.add(t.session, while_(num(1), body));
         },
         at(msg, 3, 1)},
        {"a request's amounts are not searched",
         [](Base& t) { t.b.add(t.session, request(0, attr(t.c), attr(t.c))); }, std::nullopt},
        {"a value attribute is never a failure",
         [](Base& t) { t.b.add(t.session, observe(attr(t.v))); }, std::nullopt},
    };
    // Calls the initialization walk alone, so these programs need not pass the earlier validation
    // steps.
    for (const Where& c : cases) {
        SCOPED_TRACE(c.name);
        Base t;
        c.build(t);
        EXPECT_EQ(costs_are_initialized(t.b.p), c.expected);
    }
}

}  // namespace
}  // namespace vorn::ir
