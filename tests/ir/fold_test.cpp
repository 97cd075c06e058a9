/*
 * Tests the constant folder in ir/fold and its helpers. constant() gives a double for expressions
 * built only from numbers, and nullopt for Not, one-argument min, calls on pools, and anything
 * that reads attributes, context, draws, registers or aggregates. amount() returns an error
 * message for a negative or NaN constant. agg_of() reduces a list of numbers, and arithmetic()
 * evaluates pure functions given the right argument count. The last tests cover CostTarget
 * ordering and joining, word lookups, and the LIFO shape of Preempt. Every fold result is checked
 * through expect_same, so a sign of zero or a NaN counts.
 */
#include "ir/fold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ir/names.hpp"
#include "ir/program.hpp"

using namespace vorn::ir;

namespace {

// Expected results for division by zero. NaN results cannot be compared with ==, so expect_same
// tests them with isnan.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

CExpr num(double v) { return CExpr::num(v); }
CExpr bin(BinOp op, CExpr a, CExpr b) { return CExpr::binary(op, std::move(a), std::move(b)); }
// Wraps each operand with arg_expr. A call with a pool argument has to build its CArg list by
// hand, as the queued(pool) and min(pool) rows do.
CExpr call(Fun f, std::vector<CExpr> xs) {
    std::vector<CArg> args;
    for (auto& x : xs) args.push_back(arg_expr(std::move(x)));
    return CExpr::call(f, std::move(args));
}

// Compares optionals of doubles bit-for-bit in sign and NaN-ness.
void expect_same(std::optional<double> got, std::optional<double> want, const std::string& what) {
    // This is an ASSERT so the test stops before dereferencing an empty got when want has a value.
    // Two empty optionals pass.
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!want) return;
    // Only NaN-ness is compared, since NaN never equals itself. The sign of a NaN is not checked.
    if (std::isnan(*want)) {
        EXPECT_TRUE(std::isnan(*got)) << what;
    } else {
        EXPECT_EQ(*got, *want) << what;
        // EXPECT_EQ treats -0 and +0 as equal, so the sign bit is compared separately. This is
        // what makes abs(-0) have to give +0.
        EXPECT_EQ(std::signbit(*got), std::signbit(*want)) << what;
    }
}

}  // namespace

TEST(Constant, Table) {
    struct Case {
        const char* what;
        CExpr e;
        std::optional<double> want;
    };
    std::vector<Case> cases;
    cases.push_back({"2^10", bin(BinOp::Pow, num(2), num(10)), 1024});
    cases.push_back({"1/0", bin(BinOp::Div, num(1), num(0)), kInf});
    cases.push_back({"0/0", bin(BinOp::Div, num(0), num(0)), kNaN});
    // Not is left unfolded even when its operand is a constant, for both a true and a false
    // operand.
    cases.push_back({"!1", CExpr::unary(UnOp::Not, num(1)), std::nullopt});
    cases.push_back({"!0", CExpr::unary(UnOp::Not, num(0)), std::nullopt});
    cases.push_back({"-3", CExpr::unary(UnOp::Neg, num(3)), -3});
    cases.push_back({"-attr", CExpr::unary(UnOp::Neg, CExpr::attr(1)), std::nullopt});
    cases.push_back({"min(1,2)", call(Fun::Min, {num(1), num(2)}), 1});
    // min with a single argument is not folded. arithmetic() below likewise refuses Max with one
    // value.
    cases.push_back({"min(1)", call(Fun::Min, {num(1)}), std::nullopt});
    // A NaN operand is skipped by max and min in either position, so both rows give 2 instead of
    // NaN.
    cases.push_back({"max(nan,2)", call(Fun::Max, {bin(BinOp::Div, num(0), num(0)), num(2)}), 2});
    cases.push_back({"min(2,nan)", call(Fun::Min, {num(2), bin(BinOp::Div, num(0), num(0))}), 2});
    cases.push_back({"abs(-0)", call(Fun::Abs, {CExpr::unary(UnOp::Neg, num(0))}), 0.0});
    // sqrt of a negative number folds to NaN rather than being refused.
    cases.push_back({"sqrt(-1)", call(Fun::Sqrt, {num(-1)}), kNaN});
    cases.push_back({"ln(1)", call(Fun::Ln, {num(1)}), 0.0});
    cases.push_back({"floor(2.5)", call(Fun::Floor, {num(2.5)}), 2});
    cases.push_back({"ceil(2.5)", call(Fun::Ceil, {num(2.5)}), 3});
    cases.push_back({"exp(0)", call(Fun::Exp, {num(0)}), 1});
    {
        std::vector<CArg> args;
        args.push_back(arg_pool(ref(0)));
        // A call that takes a pool reference never folds, even with no other operands.
        cases.push_back({"queued(pool)", CExpr::call(Fun::Queued, std::move(args)), std::nullopt});
    }
    {
        std::vector<CArg> args;
        args.push_back(arg_pool(ref(0)));
        cases.push_back({"min(pool)", CExpr::call(Fun::Min, std::move(args)), std::nullopt});
    }
    // A constant condition picks its branch, and the branch not taken may be non-constant. A NaN
    // condition counts as true, so the nan row gives 7. A non-constant condition is refused even
    // when both branches are equal.
    cases.push_back({"cond 1 ? 1 : attr", CExpr::cond(num(1), num(1), CExpr::attr(3)), 1});
    cases.push_back({"cond 0 ? attr : 5", CExpr::cond(num(0), CExpr::attr(3), num(5)), 5});
    cases.push_back({"cond nan ? 7 : 5", CExpr::cond(bin(BinOp::Div, num(0), num(0)), num(7), num(5)), 7});
    cases.push_back({"cond attr ? 1 : 1", CExpr::cond(CExpr::attr(3), num(1), num(1)), std::nullopt});
    // Comparisons and logic give 1 or 0. nan != nan is 1 and nan == nan is 0, following IEEE
    // comparison. nan && 1 is 1, which shows NaN is truthy.
    cases.push_back({"1<2", bin(BinOp::Lt, num(1), num(2)), 1});
    cases.push_back({"0||0", bin(BinOp::Or, num(0), num(0)), 0});
    cases.push_back({"nan!=nan", bin(BinOp::Ne, bin(BinOp::Div, num(0), num(0)), bin(BinOp::Div, num(0), num(0))), 1});
    cases.push_back({"nan==nan", bin(BinOp::Eq, bin(BinOp::Div, num(0), num(0)), bin(BinOp::Div, num(0), num(0))), 0});
    cases.push_back({"nan&&1", bin(BinOp::And, bin(BinOp::Div, num(0), num(0)), num(1)), 1});
    cases.push_back({"2>=2", bin(BinOp::Ge, num(2), num(2)), 1});
    cases.push_back({"attr+1", bin(BinOp::Add, CExpr::attr(0), num(1)), std::nullopt});
    // A cost folds to its amount, 4, whatever its target is.
    cases.push_back({"cost(kv, 4)", CExpr::cost(CostTarget::pool(0), num(4)), 4});
    cases.push_back({"now", CExpr::ctx(CtxVar::Now), std::nullopt});
    cases.push_back({"draw", CExpr::sample(DistKind::Det, {num(1)}), std::nullopt});
    cases.push_back({"reg", CExpr::reg(0), std::nullopt});
    cases.push_back({"agg", CExpr::agg(Agg::Count, 0), std::nullopt});
    for (const auto& c : cases) expect_same(constant(c.e), c.want, c.what);
}

// The message quotes the label and the printed value in backticks, e.g. `hold kv (-0.5)`. Zero,
// infinity and non-constant amounts return nullopt, meaning they are accepted.
TEST(Amount, RefusesNegativeConstants) {
    auto neg = amount("hold kv", num(-1));
    ASSERT_TRUE(neg.has_value());
    EXPECT_EQ(*neg, "`hold kv (-1)`: an amount of units, tokens or seconds is a number, and not negative");
    auto nan = amount("run gpu", bin(BinOp::Div, num(0), num(0)));
    ASSERT_TRUE(nan.has_value());
    EXPECT_EQ(*nan, "`run gpu (NaN)`: an amount of units, tokens or seconds is a number, and not negative");
    auto frac = amount("grow kv", num(-0.5));
    ASSERT_TRUE(frac.has_value());
    EXPECT_EQ(*frac, "`grow kv (-0.5)`: an amount of units, tokens or seconds is a number, and not negative");
    EXPECT_FALSE(amount("hold kv", num(0)).has_value());
    EXPECT_FALSE(amount("hold kv", num(kInf)).has_value());
    EXPECT_FALSE(amount("hold kv", CExpr::attr(3)).has_value());
}

// PrefixTotal sorts ascending and weights the k-th of n values by n-k+1. For {3,1,2}: sorted 1,2,3
// gives 3·1+2·2+1·3 = 10. For {2,-1}: sorted -1,2 gives 2·-1+1·2 = 0. Empty totals give -0,
// Largest and Smallest of nothing give 0, and those two skip NaN.
TEST(AggOf, Table) {
    struct Case {
        Agg g;
        std::vector<double> xs;
        double want;
        bool negative_zero = false;
    } cases[] = {
        {Agg::PrefixTotal, {3, 1, 2}, 10},
        {Agg::PrefixTotal, {}, 0, true},
        {Agg::Total, {}, 0, true},
        {Agg::Total, {1, 2, 3.5}, 6.5},
        {Agg::Largest, {}, 0},
        {Agg::Smallest, {}, 0},
        {Agg::Largest, {1, kNaN, 3}, 3},
        {Agg::Smallest, {kNaN, 4, 2}, 2},
        {Agg::Count, {5, 5}, 2},
        // Ascending by total order: -0 before +0; NaN would sort last.
        {Agg::PrefixTotal, {2, -1}, 2 * -1 + 1 * 2},
    };
    for (const auto& c : cases) {
        double got = agg_of(c.g, c.xs);
        EXPECT_EQ(got, c.want) << word(c.g);
        // The sign is checked only on the rows flagged negative_zero, because EXPECT_EQ cannot
        // tell -0 from +0.
        if (c.negative_zero) {
            EXPECT_TRUE(std::signbit(got)) << word(c.g);
        }
    }
    // A NaN sorts last: it is weighted by 1 and the result is NaN, but the order of the others
    // is unaffected.
    EXPECT_TRUE(std::isnan(agg_of(Agg::PrefixTotal, std::vector<double>{kNaN, 1})));
}

// arithmetic() takes the values as a span. Sqrt needs exactly one and Max exactly two here. Used
// and EstWait read pool or stage state, so they are refused whatever the count.
TEST(Arithmetic, RefusesStateFunctionsAndWrongCounts) {
    const double one[] = {4};
    const double two[] = {4, 9};
    EXPECT_EQ(arithmetic(Fun::Sqrt, one), 2);
    EXPECT_FALSE(arithmetic(Fun::Sqrt, two).has_value());
    EXPECT_FALSE(arithmetic(Fun::Max, one).has_value());
    EXPECT_EQ(arithmetic(Fun::Max, two), 9);
    EXPECT_FALSE(arithmetic(Fun::Used, one).has_value());
    EXPECT_FALSE(arithmetic(Fun::EstWait, two).has_value());
}

// Pools sort before stages, then by index, and pool(1,1) sorts before pool(1,2). A joint target
// sorts before any pool.
TEST(CostTargetOrder, SortsAndJoins) {
    std::vector<CostTarget> ts = {CostTarget::stage(2), CostTarget::pool(5), CostTarget::pool(1)};
    std::sort(ts.begin(), ts.end());
    EXPECT_EQ(ts, (std::vector<CostTarget>{CostTarget::pool(1), CostTarget::pool(5), CostTarget::stage(2)}));
    EXPECT_LT(CostTarget::pool(1, 1), CostTarget::pool(1, 2));
    EXPECT_LT(CostTarget::joint_of({CostTarget::pool(1)}), CostTarget::pool(0));
    // A joint list that is a proper prefix of another sorts first.
    EXPECT_LT(CostTarget::joint_of({CostTarget::pool(1)}),
              CostTarget::joint_of({CostTarget::pool(1), CostTarget::stage(0)}));

    // joint() sorts and removes duplicates. A single distinct member collapses to that member, and
    // an empty list stays an empty joint.
    EXPECT_EQ(CostTarget::joint({CostTarget::stage(1), CostTarget::pool(2), CostTarget::pool(2)}),
              CostTarget::joint_of({CostTarget::pool(2), CostTarget::stage(1)}));
    EXPECT_EQ(CostTarget::joint({CostTarget::pool(2), CostTarget::pool(2)}), CostTarget::pool(2));
    EXPECT_EQ(CostTarget::joint({}), CostTarget::joint_of({}));
}

// dist_from_name is case-sensitive and rejects the empty string.
TEST(Words, NamesAndKinds) {
    EXPECT_EQ(dist_from_name("exp"), DistKind::Exp);
    EXPECT_EQ(dist_from_name("h2"), DistKind::H2);
    EXPECT_FALSE(dist_from_name("Exp").has_value());
    EXPECT_FALSE(dist_from_name("").has_value());
    EXPECT_EQ(name(Fun::BudgetLeft), "budget_left");
    EXPECT_EQ(name(Fun::CachedIn), "cachedin");
    EXPECT_EQ(name(CtxVar::Queued), "waiting");
    EXPECT_EQ(name(CtxVar::Requeued), "request.preempted");
    EXPECT_EQ(name(CtxVar::Finished), "request.finished");

    // A Ps stage whose parameter is the context variable N shows the word delay. With a constant
    // parameter it shows ps.
    CStageKind ps_present{CStageKind::Ps{CExpr::ctx(CtxVar::N)}};
    CStageKind ps_two{CStageKind::Ps{CExpr::num(2)}};
    CStageKind fifo{CStageKind::Fifo{1}};
    EXPECT_STREQ(ps_present.word(), "delay");
    EXPECT_STREQ(ps_two.word(), "ps");
    EXPECT_STREQ(fifo.word(), "fifo");
}

// lifo() is a By with one key, -admission, and tail false. is_lifo checks that exact shape, so a
// tail flag, an unnegated key or None each fail it.
TEST(Preempt, LifoIsStructural) {
    Preempt l = Preempt::lifo();
    EXPECT_TRUE(Preempt::is_lifo(l));
    auto* by = std::get_if<Preempt::By>(&l.v);
    ASSERT_NE(by, nullptr);
    ASSERT_EQ(by->keys.size(), 1u);
    EXPECT_EQ(by->keys[0], CExpr::unary(UnOp::Neg, CExpr::ctx(CtxVar::Admission)));

    Preempt tail = l;
    std::get<Preempt::By>(tail.v).tail = true;
    EXPECT_FALSE(Preempt::is_lifo(tail));
    Preempt other{Preempt::By{{CExpr::ctx(CtxVar::Admission)}, false}};
    EXPECT_FALSE(Preempt::is_lifo(other));
    EXPECT_FALSE(Preempt::is_lifo(Preempt{Preempt::None{}}));
}
