#pragma once
// The words of the IR's enumerations: surface names of functions and context variables, the
// words of distributions, aggregates, operators, run modes and sharing policies, and the display
// texts of evaluation moments.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ir/expr.hpp"

namespace vorn::ir {

std::string_view name(Fun f);
std::string_view name(CtxVar v);
std::string_view word(DistKind d);
std::string_view word(Agg g);
std::string_view word(RunMode m);   // "plain", "prefill", "decode"
std::string_view word(Share s);     // "maxmin", "bottleneck"
std::string_view symbol(BinOp op);  // "+", "<=", "&&", ...
std::string_view symbol(UnOp op);   // "-", "!"

// Exactly "exp", "det", "uniform", "erlang", "h2", "bernoulli"; anything else is none.
std::optional<DistKind> dist_from_name(std::string_view w);

// What each parameter of a built-in function takes: a number, a pool or a stage.
enum class ParamKind : std::uint8_t { Number, Pool, Stage };

// The parameters of a built-in function, in order: `min` and `max` take two numbers, the other
// arithmetic functions one, `price` a stage and two numbers, the others one pool or one stage.
std::span<const ParamKind> params(Fun f);

// The function whose surface name is `w`, or none.
std::optional<Fun> fun_from_name(std::string_view w);

// Whether the function is one of the eight arithmetic functions (`Min` ... `Ln`).
inline bool is_arithmetic(Fun f) { return static_cast<int>(f) < static_cast<int>(Fun::Queue); }

// A moment's place and time texts, and its display "{place}, {time}".
std::string_view place(Moment m);
std::string_view time_text(Moment m);
std::string display(Moment m);

// How a printer spells a context variable; `name(CtxVar)` is the default.
using CtxNamer = std::string_view (*)(CtxVar);
inline std::string_view default_namer(CtxVar v) { return name(v); }

}  // namespace vorn::ir
