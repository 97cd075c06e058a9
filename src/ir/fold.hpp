#pragma once
// Constant folding and the small pure helpers on expressions that the validator, the simulator,
// the parser and the linker share. Nothing here reads run state.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ir/expr.hpp"

namespace vorn::ir {

// The value of an expression that needs no program or state, or none. Never fails: infinities
// and NaN fold like any other value.
std::optional<double> constant(const CExpr& e);

// Refuses an amount that folds to a value that is not >= 0. `what` names the statement (its word
// and the pool's or stage's name). An amount that does not fold passes: the run checks it.
std::optional<std::string> amount(std::string_view what, const CExpr& e);

// The eight arithmetic built-ins on numbers; none for a state function or a wrong count.
std::optional<double> arithmetic(Fun f, std::span<const double> xs);

// An aggregate over recorded values, in their recorded order.
double agg_of(Agg g, std::span<const double> xs);

// NaN-aware minimum and maximum: when one operand is NaN the other is the result.
inline double nan_min(double a, double b) { return a != a ? b : (b != b ? a : (b < a ? b : a)); }
inline double nan_max(double a, double b) { return a != a ? b : (b != b ? a : (b > a ? b : a)); }

// The value of a binary operation on folded operands (IEEE arithmetic, comparisons 1 or 0, NaN
// counting as non-zero in `&&` and `||`). Shared by folding and the simulator.
double binary_value(BinOp op, double a, double b);

}  // namespace vorn::ir
