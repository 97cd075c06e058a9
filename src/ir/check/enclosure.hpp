#pragma once
// How statements and expressions sit inside each other:
// - `enclosed` walks a block and the blocks below it with the pool references whose holds enclose
//   the statement at hand, and refuses statements that act on an allocation the session does not
//   hold there, hold indices that may name another member when a hold is admitted anew, leases on
//   pools a hold does not take, and forks that a preemption could run twice;
// - `assigned` lists the attribute slots a block may change;
// - `registers_read_in_place` refuses reads of an engine's register that are not ordered with that
//   engine's iterations.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ir/check/invalid.hpp"
#include "ir/check/validator.hpp"

namespace vorn::ir {

// A pool reference whose hold encloses a statement; `reason` is set when the reference's index
// moves between admission and the statement.
struct Enclosing {
    const CRef* ref = nullptr;
    std::optional<std::string_view> reason;
};

inline constexpr std::string_view kMovingIndex = "the state or the clock";

// Walks `block` (which must exist). `enclosing` is extended and restored by the walk; `leases` are
// the references on which the session may hold a lease. A failure is placed at its statement.
std::optional<Invalid> enclosed(const Program& p, BlockIdx block, std::vector<Enclosing>& enclosing,
                                std::span<const CRef* const> leases);

// The attribute slots `block` (which must exist) may change, in statement order, with repeats.
std::vector<Slot> assigned(const Program& p, BlockIdx block);

// Where each register may be read, as set against its engine's iterations. Passes at once when the
// program has no registers.
Fault registers_read_in_place(const Program& p);

// The expressions of a scheduler body, in order.
std::vector<const CExpr*> body_exprs(const std::vector<CIter>& body);

}  // namespace vorn::ir
