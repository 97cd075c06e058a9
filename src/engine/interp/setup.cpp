// Building the state of a run: pools, stages, generators, accumulators, and the small shared
// helpers of the interpreter.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/streams.hpp"
#include "ir/check/stage_shares.hpp"
#include "ir/search.hpp"

namespace vorn::engine::interp {

namespace {

// The run-time discipline of a stage from its declaration and its fabric's sharing policy.
Kind kind_of(const ir::CStage& stage, std::optional<ir::Share> share) {
    // A PS stage with a numeric capacity on a shared fabric becomes a link. A PS stage whose
    // capacity is the context variable `N` becomes a pure delay. Any other PS stage stays
    // processor sharing.
    switch (stage.kind.kind()) {
        case ir::CStageKind::Kind::Fifo: {
            FifoState f;
            f.servers = std::get<ir::CStageKind::Fifo>(stage.kind.v).servers;
            return Kind{std::move(f)};
        }
        case ir::CStageKind::Kind::Ps: {
            const ir::CExpr& cap = std::get<ir::CStageKind::Ps>(stage.kind.v).capacity;
            if (const auto* n = cap.as<ir::CExpr::Num>(); n && share) {
                return Kind{LinkState{*share, n->v}};
            }
            if (const auto* c = cap.as<ir::CExpr::Ctx>(); c && c->var == ir::CtxVar::N) {
                return Kind{DelayState{}};
            }
            return Kind{PsState{}};
        }
        case ir::CStageKind::Kind::Step: return Kind{Boxed<StepState>::make()};
    }
    VORN_FATAL("a stage kind");
}

}  // namespace

// Counts distinct slots by sorting a copy and removing repeats, so the input is left as it is. For
// example {3, 1, 3} gives 2.
std::uint64_t sessions_in(std::span<const std::uint64_t> slots) {
    if (slots.empty()) return 0;
    std::vector<std::uint64_t> v(slots.begin(), slots.end());
    std::sort(v.begin(), v.end());
    return static_cast<std::uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
}

// Returns true for samples, aggregates and the listed state-reading calls. The constructor marks a
// pool's eviction keys as non-static when any subexpression matches.
bool static_key(const ir::CExpr& e) {
    switch (e.kind()) {
        case ir::CExpr::Kind::Sample:
        case ir::CExpr::Kind::Agg: return true;
        case ir::CExpr::Kind::Call:
            switch (e.as<ir::CExpr::Call>()->fun) {
                case ir::Fun::Queue:
                case ir::Fun::Busy:
                case ir::Fun::Work:
                case ir::Fun::Used:
                case ir::Fun::Free:
                case ir::Fun::CachedIn:
                case ir::Fun::Allocated:
                case ir::Fun::Holders:
                case ir::Fun::Queued:
                case ir::Fun::BudgetLeft: return true;
                default: return false;
            }
        default: return false;
    }
}

std::string display_name(const ir::CPool& pool) {
    // A pool with an index is shown with it, as in `kv[2]`.
    if (pool.index) return fmt::format("{}[{}]", pool.name, *pool.index);
    return pool.name;
}

const char* status_name(Status::Tag t) {
    switch (t) {
        case Status::Tag::Ready: return "Ready";
        case Status::Tag::Queued: return "Queued";
        case Status::Tag::InStage: return "InStage";
        case Status::Tag::Growing: return "Growing";
        case Status::Tag::Joining: return "Joining";
        case Status::Tag::Ended: return "Ended";
    }
    // Reached only for a tag value outside the enum.
    return "?";
}

void Session::clear() {
    last_token = LastToken{};
    pending.reset();
    request.reset();
    // NaN in `ready_at` marks a session that has not yet been ready. The random streams are left
    // for the caller to reseed.
    ready_at = std::numeric_limits<double>::quiet_NaN();
    ready_count = 0;
    held_pools.clear();
    stuck_counted = false;
    prefix_chains.clear();
    leg = Leg{};
    leg_index = 0;
    timing = Timing{};
    serial = 0;
    ticket.reset();
    turns = 0;
    forks = 0;
    attrs.clear();
    frames.clear();
    holds.clear();
    leases.clear();
    status = Status::ready();
    trace_row.reset();
    explicit_row.reset();
    live_legs = 0;
}

EnvFlags read_env_flags() {
    // A variable counts as set whenever it is present, even with an empty value.
    const auto present = [](const char* name) { return std::getenv(name) != nullptr; };
    EnvFlags f;
    f.trace_iter = present("VORN_TRACE_ITER");
    f.trace_evict = present("VORN_TRACE_EVICT");
    f.dump_pools = present("VORN_DUMP_POOLS");
    return f;
}

Interp::Interp(const ir::Program& program, std::optional<ir::trace::Corpus> corpus)
    : program(program),
      corpus(std::move(corpus)),
      arrival_rng(run_seeds(program.seed).arrival),
      system_rng(run_seeds(program.seed).system),
      evict_rng(run_seeds(program.seed).evict),
      trace_rng(run_seeds(program.seed).trace) {
    pools.resize(program.pools.size());
    static_keys.resize(program.pools.size());
    // A session may become ready once per statement that it runs through without time passing
    // (a chain of nested holds is admitted one hold after another), and a thousand times more;
    // only a loop goes past that.
    std::uint64_t statements = 0;
    for (const ir::Block& b : program.blocks) statements += b.size();
    ready_limit = kReadyLimit + statements;
    for (std::size_t i = 0; i < program.pools.size(); ++i) {
        const ir::CPool& p = program.pools[i];
        pools[i].block = p.block;
        pools[i].cap = p.cap;
        bool is_static = true;
        // A pool with no `by` eviction keys counts as static.
        if (const auto* by = std::get_if<ir::CEvict::By>(&p.evict.v)) {
            for (const ir::CExpr& k : by->keys) {
                if (ir::find(k, static_key)) is_static = false;
            }
        }
        static_keys[i] = is_static ? 1 : 0;
    }
    // Runs after each pool's block, capacity and static flag are set.
    prepare_pools();

    auto shares = ir::stage_shares(program);
    // Only step stages get an engine state.
    VORN_ASSERT(shares.has_value(), "a linked program's fabrics have one policy each");
    stages.resize(program.stages.size());
    for (std::size_t i = 0; i < program.stages.size(); ++i) {
        stages[i].kind = kind_of(program.stages[i], (*shares)[i]);
        if (stages[i].kind.tag() == Kind::Tag::Step) stages[i].engine = Boxed<EngineState>::make();
    }
    prepare_places(program);

    env_flags = read_env_flags();

    observes.resize(program.observes.size());
    // When arrivals are not bounded, observations are recorded over the span from warmup to
    // horizon.
    if (!program.arrivals) {
        // A run bounded by its horizon records its values over the measured span.
        for (ObserveStat& o : observes) o.span_from = program.warmup, o.span_to = program.horizon;
        for (ObserveStat& o : client) o.span_from = program.warmup, o.span_to = program.horizon;
    }
    kept_values.resize(program.observes.size());
    for (const ir::Claim& c : program.claims) {
        // The visitor returns false so the search walks the whole claim expression. Values are
        // kept only for observes an aggregate in a claim reads.
        ir::find(c.expr, [&](const ir::CExpr& e) {
            if (const auto* a = e.as<ir::CExpr::Agg>(); a && a->obs < kept_values.size()) {
                if (!kept_values[a->obs]) kept_values[a->obs].emplace();
            }
            return false;
        });
    }
    gauge_points.resize(program.gauges.size());
    claim_states.resize(program.claims.size());
    stage_served.assign(program.stages.size(), 0.0);
    registers.reserve(program.registers.size());
    // Registers start at their declared initial values.
    for (const ir::Register& r : program.registers) registers.push_back(r.init);

    // With no warmup, measuring starts at the beginning of the run.
    measuring = program.warmup <= 0;
}

void Interp::keep_log(std::uint64_t cap) {
    std::vector<log::Named> st;
    std::vector<log::Named> po;
    for (const ir::CStage& s : program.stages) st.push_back({s.name, s.index});
    for (const ir::CPool& p : program.pools) po.push_back({p.name, p.index});
    run_log.emplace(std::move(st), std::move(po), cap);
}

log::Who Interp::who(std::uint64_t slot) const {
    const Session& s = sessions[slot];
    log::Who w;
    w.session = s.serial;
    // Only legs carry a leg index; main sessions are identified by serial alone.
    if (s.leg.kind != Leg::Kind::Main) w.leg = s.leg_index;
    return w;
}

}  // namespace vorn::engine::interp
