// The cost type of expressions, and the statement helpers the type checks walk with.

#include <gtest/gtest.h>

#include "ir/types/cost_types.hpp"
#include "types_builder.hpp"

namespace vorn::ir {
namespace {

using namespace test;

// Expected error text shared by binary operators whose operands mix a cost with an ordinary
// number, name two different targets, or where the operator rejects costs outright: power,
// conjunction, cost times cost, and any division with a cost divisor.
constexpr const char* kIncompatible =
    "incompatible cost operands; convert the quantity with cost(resource, expression)";
// Expected error text wherever a cost stands in a place that needs a plain number: converting a
// cost again, logical `Not`, a reference index, the parameters of a draw, or the condition of a
// `cond`.
constexpr const char* kNotOrdinary = "a resource cost is not an ordinary quantity";
// Expected error text for a `cond` whose two branches disagree, including a cost on one side and a
// number on the other.
constexpr const char* kBranches = "both branches must have the same cost type";

// `x` is declared as a cost of pool 0, `y` as a value and `z` as a size; the cases below treat
// both of the last two as ordinary quantities with no cost target.
struct Fixture {
    ProgramBuilder b;
    PoolIdx kv = b.pool("kv");
    PoolIdx kv2 = b.pool("kv2");
    StageIdx gpu = b.fifo("gpu");
    Slot x = b.attr("x", ValueType::cost(CostTarget::pool(0)));  // a cost of kv
    Slot y = b.attr("y", ValueType::value());
    Slot z = b.attr("z", ValueType::size());
};

// One expression with its expected outcome; `type` is empty both for an ordinary quantity and for
// the failing cases, where only `error` is compared.
struct TypeCase {
    const char* name;
    CExpr e;
    std::optional<CostTarget> type;  // when `error` is empty
    std::string error;
};

TEST(CostType, RulesOfEachNode) {
    Fixture f;
    const Slot x = f.x, y = f.y, z = f.z;
    const CostTarget kv = CostTarget::pool(0), kv2 = CostTarget::pool(1);
    const CostTarget gpu = CostTarget::stage(0);
    std::vector<TypeCase> cases;
    // `ok` records an expected type with an empty error; `bad` records the exact message, so the
    // text must match what `cost_type` reports.
    auto ok = [&](const char* n, CExpr e, std::optional<CostTarget> t) { cases.push_back({n, std::move(e), t, ""}); };
    auto bad = [&](const char* n, CExpr e, std::string m) { cases.push_back({n, std::move(e), {}, std::move(m)}); };

    // Leaves that are not attributes never carry a cost target.
    ok("number", num(2), {});
    ok("context variable", ctx(CtxVar::Now), {});
    ok("aggregate", CExpr::agg(Agg::Total, 0), {});
    ok("register", CExpr::reg(0), {});
    ok("cost attribute", attr(x), kv);
    ok("value attribute", attr(y), {});
    ok("size attribute", attr(z), {});
    // Slot 99 lies past the fixture's attributes, and the message names that index.
    bad("attribute without type", attr(99), "attribute 99 has no type");
    // A conversion takes its target from the conversion alone, so converting a size of `z` yields
    // a cost of kv.
    ok("conversion", cost_pool(0, attr(z)), kv);
    ok("conversion to a stage", cost_stage(0, num(1)), gpu);
    bad("conversion of a cost", cost_pool(1, attr(x)), kNotOrdinary);
    // Addition and subtraction need both sides to have the same target; a bare number is not
    // silently converted.
    bad("cost plus number", add(attr(x), num(1)), kIncompatible);
    ok("cost plus same cost", add(attr(x), cost_pool(0, num(1))), kv);
    bad("cost minus other cost", bin(BinOp::Sub, attr(x), cost_pool(1, num(1))), kIncompatible);
    // Scaling keeps the cost's target whichever side it is on, but two costs cannot be multiplied.
    ok("cost times number", mul(attr(x), num(2)), kv);
    ok("number times cost", mul(num(2), attr(x)), kv);
    bad("cost times cost", mul(attr(x), attr(x)), kIncompatible);
    ok("cost divided by number", div(attr(x), num(2)), kv);
    bad("number divided by cost", div(num(2), attr(x)), kIncompatible);
    bad("cost divided by cost", div(attr(x), attr(x)), kIncompatible);
    // Comparing two costs of one target gives an ordinary result, not a cost.
    ok("costs of one pool compared", bin(BinOp::Lt, attr(x), cost_pool(0, num(3))), {});
    bad("cost compared with number", bin(BinOp::Ge, attr(x), num(3)), kIncompatible);
    bad("costs of two pools compared", bin(BinOp::Eq, attr(x), cost_pool(1, num(3))), kIncompatible);
    ok("numbers compared", bin(BinOp::Ne, num(1), attr(y)), {});
    bad("cost to a power", bin(BinOp::Pow, attr(x), num(2)), kIncompatible);
    bad("cost in a conjunction", bin(BinOp::And, num(1), attr(x)), kIncompatible);
    ok("power of numbers", bin(BinOp::Pow, num(2), num(3)), {});
    // Negation keeps the target, while logical `Not` demands a plain number.
    ok("negated cost", neg(attr(x)), kv);
    bad("negation of a cost", CExpr::unary(UnOp::Not, attr(x)), kNotOrdinary);
    // `min` and `max` accept two costs of one target; a mix, or two targets, fails with the
    // function's name in the message.
    bad("min of cost and number", call(Fun::Min, {attr(x), num(3)}), "min expects ordinary quantities, not resource costs");
    ok("min of two costs", call(Fun::Min, {attr(x), cost_pool(0, num(3))}), kv);
    bad("max of two different costs", call(Fun::Max, {attr(x), cost_pool(1, num(3))}),
        "max expects ordinary quantities, not resource costs");
    // Rounding keeps the target; `sqrt` does not accept a cost.
    ok("floor of cost", call(Fun::Floor, {attr(x)}), kv);
    ok("ceil of number", call(Fun::Ceil, {num(2.5)}), {});
    bad("sqrt of cost", call(Fun::Sqrt, {attr(x)}), "sqrt expects ordinary quantities, not resource costs");
    ok("sqrt of number", call(Fun::Sqrt, {num(4)}), {});
    // A pool or stage state function returns an ordinary quantity, but the index expression inside
    // its reference must not be a cost.
    ok("state function on a pool", pool_call(Fun::Used, ref(0)), {});
    bad("pool index that is a cost", pool_call(Fun::Used, ref(0, 2, attr(x))), kNotOrdinary);
    bad("stage index that is a cost", stage_call(Fun::Busy, ref(0, 1, attr(x))), kNotOrdinary);
    bad("draw of a cost", CExpr::sample(DistKind::Uniform, {num(1), attr(x)}), kNotOrdinary);
    ok("draw of numbers", CExpr::sample(DistKind::Exp, {num(1)}), {});
    // Both the condition and the branch agreement are checked; with matching cost branches, the
    // result is that cost.
    bad("cost in one branch", CExpr::cond(num(1), attr(x), num(0)), kBranches);
    bad("cost as a condition", CExpr::cond(attr(x), num(1), num(2)), kNotOrdinary);
    ok("same cost in both branches", CExpr::cond(attr(y), attr(x), cost_pool(0, num(1))), kv);
    bad("different costs in the branches", CExpr::cond(attr(y), attr(x), cost_pool(1, num(1))), kBranches);
    ok("joint cost", CExpr::cost(CostTarget::joint_of({kv, kv2}), num(1)), CostTarget::joint_of({kv, kv2}));
    // The right operand is typed first, so its failure is the one reported.
    bad("two failing operands", add(CExpr::cond(num(1), attr(x), num(0)), call(Fun::Min, {attr(x), num(3)})),
        "min expects ordinary quantities, not resource costs");
    // The error raised inside `add` passes up unchanged through `neg` and `mul`.
    bad("failure below a good node", mul(num(2), neg(add(attr(x), num(1)))), kIncompatible);

    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // `cost_type` answers either a target, with empty meaning ordinary, or an error string.
        auto t = cost_type(f.b.p, c.e);
        if (c.error.empty()) {
            ASSERT_TRUE(t.has_value()) << t.error();
            EXPECT_EQ(*t, c.type);
        } else {
            ASSERT_FALSE(t.has_value());
            EXPECT_EQ(t.error(), c.error);
        }
    }
}

// `contains_cost` reports whether any subexpression is a cost: conversions, cost attributes in
// `cond` branches, reference indices and draw parameters. An unknown slot counts as no cost rather
// than an error.
TEST(CostType, ContainsCostLooksEverywhereButLeaves) {
    Fixture f;
    struct Case {
        const char* name;
        CExpr e;
        bool expected;
    };
    const Case cases[] = {
        {"conversion", cost_pool(0, num(1)), true},
        {"cost attribute deep in a condition", CExpr::cond(num(1), num(2), add(num(1), attr(f.x))), true},
        {"cost attribute as a pool index", pool_call(Fun::Used, ref(0, 2, attr(f.x))), true},
        {"cost attribute in a draw", CExpr::sample(DistKind::Exp, {attr(f.x)}), true},
        {"value attribute", add(attr(f.y), attr(f.z)), false},
        {"unknown attribute", attr(99), false},
        {"leaves", add(CExpr::reg(0), ctx(CtxVar::Now)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains_cost(f.b.p, c.e), c.expected) << c.name;
}

// `types::children` lists the block indices a statement names, with `then` before `else`;
// statements that name no block give an empty list.
TEST(CostTypeHelpers, ChildrenInOrder) {
    ProgramBuilder b;
    struct Case {
        const char* name;
        CStmt s;
        std::vector<BlockIdx> blocks;
    };
    const Case cases[] = {
        {"hold", hold({}, 7), {7}},
        {"branch", branch(num(1), 4, 3), {4, 3}},
        {"loop", loop(5), {5}},
        {"while", while_(num(1), 6), {6}},
        {"fork", fork(8), {8}},
        {"set", set(9, num(1)), {}},
        {"run", run(ref(0), num(1)), {}},
        {"request", request(0, num(1), num(1)), {}},
    };
    for (const Case& c : cases) {
        // `Children` is only iterated, so it is copied into a vector for comparison.
        const types::Children kids = types::children(c.s);
        EXPECT_EQ(std::vector<BlockIdx>(kids.begin(), kids.end()), c.blocks) << c.name;
    }
}

// `types::references` yields pointers to each `CRef` a statement uses, in a fixed order: hold
// pools, then the lease, and for a run, the stage, then `also`, then `growing`.
TEST(CostTypeHelpers, ReferencesInOrder) {
    CStmt::Hold h;
    h.pools = {take(3, num(1)), take(1, num(1))};
    h.lease = CStmt::Lease{ref(1), num(5)};
    CStmt::Run r;
    r.stage = ref(2);
    r.also = {ref(4), ref(0)};
    r.growing = ref(6);
    struct Case {
        const char* name;
        CStmt s;
        std::vector<std::uint64_t> bases;
    };
    const Case cases[] = {
        {"hold pools then lease", {h}, {3, 1, 1}},
        {"run stage, also, growing", {r}, {2, 4, 0, 6}},
        {"grow", grow(5, num(1)), {5}},
        {"shrink", shrink(4, num(1)), {4}},
        {"load", load(3, num(1)), {3}},
        {"drop", {CStmt::Drop{ref(2)}}, {2}},
        {"release", {CStmt::Release{ref(1)}}, {1}},
        {"request names none", request(0, num(1), num(1)), {}},
        {"set names none", set(9, num(1)), {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint64_t> got;
        // Only `base` is compared, so the order of the pointers is what the test checks.
        for (const CRef* x : types::references(c.s)) got.push_back(x->base);
        EXPECT_EQ(got, c.bases) << c.name;
    }
}

}  // namespace
}  // namespace vorn::ir
