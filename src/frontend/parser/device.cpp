#include "frontend/parser/device.hpp"

#include <array>
#include <initializer_list>

#include "ir/names.hpp"

namespace vorn::frontend::parser::device {

namespace {

constexpr std::uint16_t clauses(std::initializer_list<Clause> cs) {
    std::uint16_t bits = 0;
    for (Clause c : cs) bits = static_cast<std::uint16_t>(bits | (1u << static_cast<unsigned>(c)));
    return bits;
}

using enum Clause;

// What the engine reads before a batch is formed: its residents and its queue.
constexpr std::uint16_t kRunning = clauses({TokensCap, EachAtMost, Only, By, Scheduler});

constexpr std::array<EngineName, 20> kEngineNames = {{
    {"running.count", "residents", kRunning},
    {"running.decoding", "decoders", kRunning},
    {"running.kv_decode", "kv_decode", kRunning},
    {"running.kv_prefill", "kv_prefill", kRunning},
    {"running.preempted", "preempted", clauses({Scheduler})},
    {"waiting.count", "waiting.count", kRunning},
    {"waiting.admitted", "admitted", clauses({Scheduler})},
    {"batch.tokens", "tokens", clauses({Scheduler, Worker})},
    {"batch.prefilled", "prefilled", clauses({Scheduler, Worker})},
    {"batch.decoding", "decoders", clauses({Worker})},
    {"batch.kv_decode", "kv_decode", clauses({Worker})},
    {"batch.kv_prefill", "kv_prefill", clauses({Worker})},
    {"batch.attention", "attention", clauses({Worker})},
    {"request.input", "request.input", clauses({Taking, Cache})},
    {"request.output", "request.output", clauses({Taking, Cache})},
    {"request.known", "request.known", clauses({Taking, Cache})},
    {"request.hit", "request.hit", clauses({Taking})},
    {"request.finished", "request.finished", clauses({Cache})},
    {"request.loaded", "request.loaded", clauses({Taking})},
    {"request.preempted", "request.preempted", clauses({Taking})},
}};

constexpr std::array<std::string_view, kClauseCount> kClauseNames = {
    "tokens cap", "each at most", "only", "by", "scheduler", "worker", "taking", "cache", "per_token",
};

}  // namespace

std::string_view clause_name(Clause c) { return kClauseNames[static_cast<std::size_t>(c)]; }

std::span<const EngineName> engine_names() { return kEngineNames; }

std::string_view name_in(Clause clause, ir::CtxVar v) {
    const std::string_view plain = ir::name(v);
    for (const EngineName& row : kEngineNames) {
        if (row.var == plain && row.read_in(clause)) return row.engine;
    }
    return plain;
}

std::string_view tokens_cap_name(ir::CtxVar v) { return name_in(Clause::TokensCap, v); }

std::string_view taking_name(ir::CtxVar v) { return name_in(Clause::Taking, v); }

}  // namespace vorn::frontend::parser::device
