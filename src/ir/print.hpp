#pragma once
// The number and expression printers that messages, lints, views and reports share, so that one
// value or expression reads the same everywhere.

#include <cstdint>
#include <string>

#include "ir/names.hpp"
#include "ir/program.hpp"

namespace vorn::ir {

// Exact and brief: "nan", "inf", "-inf"; whole values below 1e15 in magnitude as integers ("-0"
// prints "0"); otherwise the shortest round-trip digits, in exponent form only when strictly
// shorter than the plain form.
std::string show_num_exact(double x);

// Rounded to 12 significant digits, unless the rounding would make a fraction whole.
std::string show_num(double x);

// How a printout writes the names of the program it reads (attributes, pools, stages,
// observations, registers): quoted as a message quotes a word (`platform::clipped`: escaped and cut
// short), since a name read from an IR file may hold any character and a name in program text may
// be of any length; or as they are, for a drawing that carries them as data.
enum class NameForm : std::uint8_t { Quoted, Raw };

// Appends the expression in the language's syntax, with the fewest parentheses that keep its
// meaning in a context of precedence `prec` (0 at the top).
void write_expr(const Program& p, std::string& out, const CExpr& e, std::uint8_t prec,
                CtxNamer namer = default_namer, NameForm form = NameForm::Quoted);

std::string show_expr(const Program& p, const CExpr& e, NameForm form = NameForm::Quoted);
std::string show_guard(const Program& p, const CExpr& guard, NameForm form = NameForm::Quoted);
std::string show_pool_ref(const Program& p, const CRef& r, NameForm form = NameForm::Quoted);
std::string show_stage_ref(const Program& p, const CRef& r, NameForm form = NameForm::Quoted);
std::string show_cost_target(const Program& p, const CostTarget& t, NameForm form = NameForm::Quoted);

}  // namespace vorn::ir
