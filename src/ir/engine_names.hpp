#pragma once
// The engine-surface names: the dotted names an engine's clauses read (`running.count`,
// `batch.tokens`, `request.hit`, ...), the context variable each stands for, and the clauses that
// may read it. The parser reads engine clauses through this table; validation messages and the
// deployment view use it to write a context variable the way an engine's text writes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ir/expr.hpp"

namespace vorn::ir {

// The engine clauses whose expressions may read engine-surface names. The admission's `taking`,
// `reuse` and `prefix` and a connector's `load` are read in `Taking`; the request's `cache` and a
// connector's `save` in `Cache`; a connector's `per_token` in `PerToken`, where no engine-surface
// name may be read.
enum class Clause : std::uint8_t {
    TokensCap, EachAtMost, Only, By, Scheduler, Worker, Taking, Cache, PerToken,
};
inline constexpr std::size_t kClauseCount = 9;

// "tokens cap", "each at most", "only", "by", "scheduler", "worker", "taking", "cache",
// "per_token".
std::string_view clause_name(Clause c);

// One row of the table: the name an engine writes, the surface name of the context variable it
// stands for and that variable (`waiting.count` stands for itself and for no variable: engine
// linking replaces it), and the clauses that may read it.
struct EngineName {
    std::string_view engine;
    std::string_view var;
    std::optional<CtxVar> ctx;  // the variable `var` names; none for `waiting.count`
    std::uint16_t clauses = 0;  // bit i set: readable in Clause(i)

    constexpr bool read_in(Clause c) const { return (clauses >> static_cast<unsigned>(c)) & 1u; }
};

// The table's twenty rows, in order.
std::span<const EngineName> engine_names();

// The engine name of the first row that stands for `v` and may be read in `clause`; the plain
// surface name of `v` when no row does. Never fails.
std::string_view name_in(Clause clause, CtxVar v);

// How an engine's `tokens cap` writes a context variable: `running.count` for `residents`,
// `running.decoding` for `decoders`, `running.kv_decode`, `running.kv_prefill`; every other
// variable under its own surface name. Usable as a `CtxNamer`.
std::string_view tokens_cap_name(CtxVar v);

// How an engine's `taking` clause (and what is printed with it: `reuse`, `cache`, `prefix`, a
// connector's `load` and `save`) writes a context variable. Usable as a `CtxNamer`.
std::string_view taking_name(CtxVar v);

}  // namespace vorn::ir
