// The engine-surface name table, and the per-clause index from context variable to engine name.

#include "ir/engine_names.hpp"

#include <array>
#include <initializer_list>

#include "ir/names.hpp"

namespace vorn::ir {

namespace {

// Builds a bit mask in which bit i stands for Clause(i). For example, {Scheduler, Worker} sets
// bits 4 and 5, giving 48. The nine clauses fit in the sixteen bits.
constexpr std::uint16_t clauses(std::initializer_list<Clause> cs) {
    std::uint16_t bits = 0;
    for (Clause c : cs) bits = static_cast<std::uint16_t>(bits | (1u << static_cast<unsigned>(c)));
    return bits;
}

using enum Clause;
using enum CtxVar;

// What the engine reads before a batch is formed: its residents and its queue.
constexpr std::uint16_t kRunning = clauses({TokensCap, EachAtMost, Only, By, Scheduler});

// Row order matters. kNameIn keeps the first row per clause and variable, so Ndec in a Worker
// clause reads "batch.decoding", because running.decoding is not readable there. In Scheduler,
// Ndec reads "running.decoding". The waiting.count row has no variable and never enters the index.
constexpr std::array<EngineName, 20> kEngineNames = {{
    {"running.count", "residents", Nres, kRunning},
    {"running.decoding", "decoders", Ndec, kRunning},
    {"running.kv_decode", "kv_decode", Kvb, kRunning},
    {"running.kv_prefill", "kv_prefill", Kvp, kRunning},
    {"running.preempted", "preempted", Preempted, clauses({Scheduler})},
    {"waiting.count", "waiting.count", std::nullopt, kRunning},
    {"waiting.admitted", "admitted", Admitted, clauses({Scheduler})},
    {"batch.tokens", "tokens", Ntok, clauses({Scheduler, Worker})},
    {"batch.prefilled", "prefilled", Npre, clauses({Scheduler, Worker})},
    {"batch.decoding", "decoders", Ndec, clauses({Worker})},
    {"batch.kv_decode", "kv_decode", Kvb, clauses({Worker})},
    {"batch.kv_prefill", "kv_prefill", Kvp, clauses({Worker})},
    {"batch.attention", "attention", Attn, clauses({Worker})},
    {"request.input", "request.input", Input, clauses({Taking, Cache})},
    {"request.output", "request.output", Output, clauses({Taking, Cache})},
    {"request.known", "request.known", Known, clauses({Taking, Cache})},
    {"request.hit", "request.hit", Hit, clauses({Taking})},
    {"request.finished", "request.finished", Finished, clauses({Cache})},
    {"request.loaded", "request.loaded", Loaded, clauses({Taking})},
    {"request.preempted", "request.preempted", Requeued, clauses({Taking})},
}};

// For each clause and context variable, the engine name of the first row that stands for the
// variable and may be read in the clause; empty where no row does.
using ByVar = std::array<std::string_view, kCtxVarCount>;
// Filled at compile time. A slot is written only while still empty, so an earlier row wins over
// later rows for the same clause and variable. For example, Kvb in Worker becomes
// "batch.kv_decode".
constexpr std::array<ByVar, kClauseCount> kNameIn = [] {
    std::array<ByVar, kClauseCount> by_clause{};
    for (const EngineName& row : kEngineNames) {
        if (!row.ctx) continue;
        for (std::size_t c = 0; c < kClauseCount; ++c) {
            std::string_view& slot = by_clause[c][static_cast<std::size_t>(*row.ctx)];
            if (row.read_in(static_cast<Clause>(c)) && slot.empty()) slot = row.engine;
        }
    }
    return by_clause;
}();

// Indexed by the Clause value cast to a number, so this order must follow the enum's order.
constexpr std::array<std::string_view, kClauseCount> kClauseNames = {
    "tokens cap", "each at most", "only", "by", "scheduler", "worker", "taking", "cache", "per_token",
};

}  // namespace

std::string_view clause_name(Clause c) { return kClauseNames[static_cast<std::size_t>(c)]; }

std::span<const EngineName> engine_names() { return kEngineNames; }

// Falls back to name(v) when no row covers the pair. Every PerToken lookup falls back this way,
// since no row sets the PerToken bit.
std::string_view name_in(Clause clause, CtxVar v) {
    const std::string_view engine = kNameIn[static_cast<std::size_t>(clause)][static_cast<std::size_t>(v)];
    return engine.empty() ? name(v) : engine;
}

// For example, Nres gives "running.count", because that row is readable in TokensCap.
std::string_view tokens_cap_name(CtxVar v) { return name_in(Clause::TokensCap, v); }

std::string_view taking_name(CtxVar v) { return name_in(Clause::Taking, v); }

}  // namespace vorn::ir
