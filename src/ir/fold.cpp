// Constant folding of expressions and the pure helpers on them: arithmetic, aggregates, amounts
// and the normalising of joint cost targets.

#include "ir/fold.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "ir/names.hpp"
#include "ir/program.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"
#include "platform/total_order.hpp"

namespace vorn::ir {

// Comparisons and logic give 1.0 or 0.0. Any comparison with NaN is false except Ne, which is
// true. And and Or treat NaN as non-zero, because NaN != 0 holds. Division by zero follows IEEE
// rules and gives an infinity or NaN.
double binary_value(BinOp op, double a, double b) {
    switch (op) {
        case BinOp::Add: return a + b;
        case BinOp::Sub: return a - b;
        case BinOp::Mul: return a * b;
        case BinOp::Div: return a / b;
        case BinOp::Pow: return std::pow(a, b);
        case BinOp::Lt: return a < b ? 1.0 : 0.0;
        case BinOp::Le: return a <= b ? 1.0 : 0.0;
        case BinOp::Gt: return a > b ? 1.0 : 0.0;
        case BinOp::Ge: return a >= b ? 1.0 : 0.0;
        case BinOp::Eq: return a == b ? 1.0 : 0.0;
        case BinOp::Ne: return a != b ? 1.0 : 0.0;
        case BinOp::And: return (a != 0 && b != 0) ? 1.0 : 0.0;
        case BinOp::Or: return (a != 0 || b != 0) ? 1.0 : 0.0;
    }
    // Reached only for an op value outside the enum.
    return 0;
}

// Min and Max need exactly two values and every other arithmetic function exactly one. A wrong
// count or a run-state function yields nullopt rather than a value. std::log gives NaN for
// negatives and -inf for 0.
std::optional<double> arithmetic(Fun f, std::span<const double> xs) {
    if (!is_arithmetic(f)) return std::nullopt;
    const std::size_t want = (f == Fun::Min || f == Fun::Max) ? 2 : 1;
    if (xs.size() != want) return std::nullopt;
    switch (f) {
        case Fun::Min: return nan_min(xs[0], xs[1]);
        case Fun::Max: return nan_max(xs[0], xs[1]);
        case Fun::Abs: return std::fabs(xs[0]);
        case Fun::Floor: return std::floor(xs[0]);
        case Fun::Ceil: return std::ceil(xs[0]);
        case Fun::Sqrt: return std::sqrt(xs[0]);
        case Fun::Exp: return std::exp(xs[0]);
        case Fun::Ln: return std::log(xs[0]);
        default: return std::nullopt;
    }
}

// Folds only numbers, the inner expression of a Cost (its target is ignored), negation, binaries,
// conditionals and arithmetic calls. Anything that reads attributes, context, samples, aggregates
// or registers yields nullopt. When the stack is low, the call is re-run through on_more_stack so
// that deeply nested expressions can still be folded.
std::optional<double> constant(const CExpr& e) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return constant(e); });
    switch (e.kind()) {
        case CExpr::Kind::Num: return e.as<CExpr::Num>()->v;
        case CExpr::Kind::Cost: return constant(*e.as<CExpr::Cost>()->x);
        case CExpr::Kind::Attr:
        case CExpr::Kind::Ctx:
        case CExpr::Kind::Sample:
        case CExpr::Kind::Agg:
        case CExpr::Kind::Reg: return std::nullopt;
        case CExpr::Kind::Unary: {
            const auto& u = *e.as<CExpr::Unary>();
            // Not is never folded, even on a constant operand.
            if (u.op == UnOp::Not) return std::nullopt;
            auto x = constant(*u.x);
            if (!x) return std::nullopt;
            return -*x;
        }
        case CExpr::Kind::Binary: {
            const auto& b = *e.as<CExpr::Binary>();
            auto x = constant(*b.a);
            if (!x) return std::nullopt;
            auto y = constant(*b.b);
            if (!y) return std::nullopt;
            // Both operands must fold. For example, 2*3 folds to 6.
            return binary_value(b.op, *x, *y);
        }
        case CExpr::Kind::Cond: {
            const auto& c = *e.as<CExpr::Cond>();
            auto g = constant(*c.c);
            if (!g) return std::nullopt;
            // Only the guard and the branch it selects must fold. So cond(1, 5, attr) folds to 5.
            return *g != 0 ? constant(*c.a) : constant(*c.b);  // NaN counts as non-zero
        }
        case CExpr::Kind::Call: {
            const auto& c = *e.as<CExpr::Call>();
            // Built-ins take at most two arguments; a longer list cannot fold anyway.
            double values[2];
            // A call with no arguments reaches arithmetic with an empty span, which it rejects. A
            // pool or stage argument stops the fold at the get_if below.
            if (c.args.size() > 2) return std::nullopt;
            for (std::size_t i = 0; i < c.args.size(); ++i) {
                const auto* ex = std::get_if<CArg::Expr>(&c.args[i].v);
                if (!ex) return std::nullopt;
                auto v = constant(*ex->e);
                if (!v) return std::nullopt;
                values[i] = *v;
            }
            return arithmetic(c.fun, std::span<const double>(values, c.args.size()));
        }
    }
    return std::nullopt;
}

// Only constant amounts are checked; a non-constant amount always passes here. The test !(v >= 0)
// rejects NaN as well as negatives, while -0.0 passes because -0.0 >= 0 holds.
std::optional<std::string> amount(std::string_view what, const CExpr& e) {
    auto v = constant(e);
    if (v && !(*v >= 0)) {
        return fmt::format("`{} ({})`: an amount of units, tokens or seconds is a number, and not negative",
                           what, platform::shortest_plain(*v));
    }
    return std::nullopt;
}

// Largest and Smallest of an empty list give 0, and Count gives the list length.
double agg_of(Agg g, std::span<const double> xs) {
    switch (g) {
        case Agg::Total: {
            // Starting at -0.0 keeps the sum of an empty list, or of only negative zeros, at -0.0.
            // A +0.0 start would turn it into +0.0.
            double s = -0.0;
            for (double x : xs) s += x;
            return s;
        }
        case Agg::Count: return static_cast<double>(xs.size());
        case Agg::Largest:
        case Agg::Smallest: {
            if (xs.empty()) return 0;
            double m = xs[0];
            for (std::size_t i = 1; i < xs.size(); ++i) {
                m = g == Agg::Largest ? nan_max(m, xs[i]) : nan_min(m, xs[i]);
            }
            return m;
        }
        // After an ascending sort by total_less, the j-th value is weighted n - j, which equals
        // the sum of all prefix sums. For example, {3,1,2} sorts to 1,2,3 and gives 3*1 + 2*2 +
        // 1*3 = 10, the same as the prefix sums 1 + 3 + 6.
        case Agg::PrefixTotal: {
            std::vector<double> sorted(xs.begin(), xs.end());
            std::stable_sort(sorted.begin(), sorted.end(), platform::total_less);
            const double n = static_cast<double>(sorted.size());
            double s = -0.0;
            for (std::size_t j = 0; j < sorted.size(); ++j) {
                s += (n - static_cast<double>(j)) * sorted[j];
            }
            return s;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Cost targets.

std::strong_ordering CostTarget::operator<=>(const CostTarget& o) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return *this <=> o; });
    // Comparing variant indices first gives Joint < Pool < Stage before any field is looked at.
    if (auto c = v.index() <=> o.v.index(); c != 0) return c;
    switch (kind()) {
        case Kind::Joint: {
            const auto& a = std::get<Joint>(v).targets;
            const auto& b = std::get<Joint>(o.v).targets;
            // Joints are ordered element by element, recursing into this operator for each pair.
            return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
        }
        case Kind::Pool: {
            const auto& a = std::get<Pool>(v);
            const auto& b = std::get<Pool>(o.v);
            if (auto c = a.base <=> b.base; c != 0) return c;
            return a.count <=> b.count;
        }
        case Kind::Stage: {
            const auto& a = std::get<Stage>(v);
            const auto& b = std::get<Stage>(o.v);
            if (auto c = a.base <=> b.base; c != 0) return c;
            return a.count <=> b.count;
        }
    }
    return std::strong_ordering::equal;
}

CostTarget CostTarget::joint(std::vector<CostTarget> targets) {
    std::stable_sort(targets.begin(), targets.end(),
                     [](const CostTarget& a, const CostTarget& b) { return a < b; });
    // std::unique removes only adjacent equal targets, so the sort must come first. For example,
    // [Stage 2, Pool 1, Pool 1] becomes a Joint of [Pool 1, Stage 2]. An empty list gives a Joint
    // with no targets.
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (targets.size() == 1) return std::move(targets[0]);
    return joint_of(std::move(targets));
}

// ---------------------------------------------------------------------------------------------
// Pools and stages.

Preempt Preempt::lifo() {
    // The single key is the negated Admission context variable.
    std::vector<CExpr> keys;
    keys.push_back(CExpr::unary(UnOp::Neg, CExpr::ctx(CtxVar::Admission)));
    return Preempt{By{std::move(keys), false}};
}

// Structural equality with a freshly built lifo(), so only that exact key list with a false flag
// counts.
bool Preempt::is_lifo(const Preempt& p) { return p == lifo(); }

const char* CStageKind::word() const {
    switch (kind()) {
        case Kind::Fifo: return "fifo";
        // Only a capacity that is exactly a bare Ctx N node reads "delay". For example, N+0 still
        // reads "ps".
        case Kind::Ps: {
            const auto& cap = std::get<Ps>(v).capacity;
            const auto* c = cap.as<CExpr::Ctx>();
            return (c && c->var == CtxVar::N) ? "delay" : "ps";
        }
        case Kind::Step: return "step";
    }
    // Reached only for a kind outside the enum.
    return "?";
}

}  // namespace vorn::ir
