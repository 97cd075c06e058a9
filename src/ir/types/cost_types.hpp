#pragma once
// Cost types. A quantity is ordinary (a request size or a value the server computes) or the cost
// of a resource: an amount in the units of a pool, a stage, or several of them at once, made by a
// cost conversion `cost(resource, expression)` or read from an attribute of that type. This module
// infers the type of every expression and attribute, and checks that a program uses them
// consistently: only a cost of a resource may be charged to it, declarations hold ordinary
// quantities, the workload never makes or reads a server resource's cost, and no cost attribute
// is read before every path has assigned it.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ir/check/invalid.hpp"
#include "ir/program.hpp"

namespace vorn::ir {

// The cost type of an expression: nothing for an ordinary quantity, else the resource it costs.
using CostType = std::optional<CostTarget>;

// The cost type of an expression, or the message of its first ill-typed part. Computed bottom-up
// with an explicit work stack, the right-most child first, so deep expressions need no recursion.
[[nodiscard]] std::expected<CostType, std::string> cost_type(const Program& p, const CExpr& e);

// Whether the expression holds a cost conversion or reads an attribute of cost type.
[[nodiscard]] bool contains_cost(const Program& p, const CExpr& e);

// Replaces `attr_types`: built-ins and the workload's assigned attributes are sizes, everything
// else a value, until an assignment of a cost makes the attribute that cost. Returns nothing, or
// the message of a conflict. The linker calls it once on every program it lowers.
[[nodiscard]] std::optional<std::string> infer_types(Program& p);

// Refuses an empty or out-of-range `Pool` or `Stage` target, and a `Joint` that is not a sorted
// list of two or more distinct plain targets; then checks each member of a `Joint`.
[[nodiscard]] std::optional<std::string> validate_cost_target(const Program& p, const CostTarget& t);

// The declarations' expressions (arrival gap, pool keys and spill, stage capacities, engines'
// amounts and scheduler bodies, gauges, claims) must be ordinary. Failures carry no place.
[[nodiscard]] std::optional<Invalid> declaration_types(const Program& p);

// Every cost attribute is assigned on every path before it is read, walking `init`, `turn`, then
// `session`. Failures are placed at the reading statement.
[[nodiscard]] std::optional<Invalid> costs_are_initialized(const Program& p);

// The cost-type pass of validation: shapes of `attr_types` and `sides`, built-in types,
// declarations, server bodies, cost targets, the per-statement rules, explicit sessions, and
// the initialization of costs before use.
[[nodiscard]] std::optional<Invalid> validate_types(const Program& p);

namespace types {

// The blocks a statement owns, in order: at most two.
struct Children {
    std::array<BlockIdx, 2> blocks{};
    std::size_t count = 0;

    const BlockIdx* begin() const { return blocks.data(); }
    const BlockIdx* end() const { return blocks.data() + count; }
    std::size_t size() const { return count; }
};

// `Hold`: its body; `Branch`: both blocks, first then second; `Loop`, `While`, `Fork`: their block;
// anything else: none.
Children children(const CStmt& s);

// The pool and stage references a statement names, in order: a hold's pools then its lease's
// pool; the pool of `grow`, `shrink`, `load`, `drop`, `release`; a run's stage, its `also` stages,
// then its `growing` pool. Every other statement (a request included) names none.
std::vector<const CRef*> references(const CStmt& s);

}  // namespace types

}  // namespace vorn::ir
