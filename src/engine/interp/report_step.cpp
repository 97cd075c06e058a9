// The report step: the final state of a run reduced to its report.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/stats.hpp"

namespace vorn::engine::interp {

namespace {

// Stands for a mean that has no samples behind it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty set of samples reports NaN instead of a mean, so a stage or pool that saw nothing is
// not shown as averaging zero.
double mean_or_nan(const stats::Moments& m) { return m.n > 0 ? m.mean : kNaN; }

}  // namespace

// Each ask is rounded up to the pool's block size before it is compared with the cap, but the note
// keeps the unrounded ask; e.g. block 16, ask 100 rounds to 112, and with cap 110 the note records
// 100.
void note_over_cap(const ir::Program& p, ir::PoolIdx queue, std::span<const std::pair<ir::PoolIdx, double>> asks,
                   std::vector<OverCapNote>& out) {
    for (const auto& [pool, a] : asks) {
        double rounded = a;
        if (const auto& b = p.pools[pool].block) rounded = *b * std::ceil(a / *b);
        if (rounded > p.pools[pool].cap) out.push_back({pool, queue, a});
    }
}

// A failed `given` overrides every claim kind: the result is OutOfScope, the note names the
// failing session, and the kind's own check is skipped.
report::ClaimReport Interp::claim_report(std::size_t index) {
    const ir::Claim& c = program.claims[index];
    const ClaimState& st = claim_states[index];
    report::ClaimReport r;
    r.name = c.name;
    r.kind = c.kind;
    r.checked = st.checked;
    r.failures = st.failures;
    r.first = st.first;
    r.result = report::ClaimResult::Holds;
    if (st.given_failed) {
        r.result = report::ClaimResult::OutOfScope;
        r.note = fmt::format("session {} fails `given`", *st.given_failed);
        return r;
    }
    switch (c.kind.kind()) {
        case ir::ClaimKind::Kind::EveryIteration:
            // An every-iteration claim holds exactly when no check failed.
            r.result = st.failures > 0 ? report::ClaimResult::Fails : report::ClaimResult::Holds;
            break;
        case ir::ClaimKind::Kind::SomeIteration:
            // A some-iteration claim is witnessed once a first witnessing time was recorded.
            r.result = st.first ? report::ClaimResult::Witnessed : report::ClaimResult::NotWitnessed;
            break;
        case ir::ClaimKind::Kind::AtEnd:
            // An end-of-run claim is judged only when no session is live; otherwise it is left
            // unevaluated, with a note counting the live sessions (e.g. "3 sessions live at the
            // end").
            if (live_count > 0) {
                r.result = report::ClaimResult::NotEvaluated;
                r.note = fmt::format("{} session{} live at the end", live_count, live_count == 1 ? "" : "s");
                break;
            }
            // The expression is evaluated once, with no session context; a value of zero fails it,
            // with the failure stamped at the current time.
            r.checked = 1;
            if (eval(c.expr, EvalCtx::none(), Stream::Default) == 0) {
                r.result = report::ClaimResult::Fails;
                r.failures = 1;
                r.first = now;
            }
            break;
    }
    return r;
}

report::Report Interp::report() {
    // Every time average below is taken up to this moment.
    const double end = now;
    report::Report r;

    r.observes.reserve(observes.size());
    for (std::size_t i = 0; i < observes.size(); ++i) {
        r.observes.push_back(observes[i].take_report(program.observes[i]));
    }
    // The client rows come in a fixed order: entry 0 is time to first token, 1 time per output
    // token, 2 the whole response.
    r.client.push_back(client[0].take_report("ttft"));
    r.client.push_back(client[1].take_report("tpot"));
    r.client.push_back(client[2].take_report("response"));

    for (std::size_t i = 0; i < program.gauges.size(); ++i) {
        report::GaugeReport g;
        g.name = program.gauges[i].name;
        // The gauge's points are moved into its report row, and its statistics are then computed
        // over the span from warmup to the end.
        g.points = std::move(gauge_points[i]);
        const stats::TimeStats ts = stats::time_stats(program.warmup, end, g.points, 20);
        g.mean = ts.mean;
        g.ci = ts.ci;
        g.min = ts.min;
        g.max = ts.max;
        r.gauges.push_back(std::move(g));
    }

    for (std::size_t i = 0; i < program.claims.size(); ++i) r.claims.push_back(claim_report(i));

    // A stage that is no engine reports the counters of an engine that never ran an iteration.
    const EngineState no_engine;
    r.stages.reserve(program.stages.size());
    for (std::size_t k = 0; k < program.stages.size(); ++k) {
        const StageState& s = stages[k];
        const EngineState& e = s.engine ? *s.engine : no_engine;
        const ir::CStage& d = program.stages[k];
        report::StageReport row;
        row.name = d.name;
        row.index = d.index;
        row.mean_number = s.number.mean(end);
        row.utilization = s.busy.mean(end);
        row.completed = s.completed;
        // Completions per unit of time after the warmup.
        row.throughput = static_cast<double>(s.completed) / (end - program.warmup);
        row.mean_wait = mean_or_nan(s.wait);
        row.mean_service = mean_or_nan(s.service);
        row.iterations = e.iterations;
        row.prefill_only = e.prefill_only.mean(end);
        row.decode_only = e.decode_only.mean(end);
        row.mixed = e.mixed.mean(end);
        row.mean_decodes = e.decodes.mean(end);
        row.mean_decode_batch = mean_or_nan(e.decode_batch);
        row.mean_decode_step = mean_or_nan(e.decode_step);
        // The inter-token latency mean is NaN when no latency was recorded.
        row.mean_itl = e.itl.count() > 0 ? e.itl.sum() / static_cast<double>(e.itl.count()) : kNaN;
        row.itl_p50 = e.itl.quantile(0.5);
        row.itl_p99 = e.itl.quantile(0.99);
        row.idle_with_work = e.idle_with_work;
        r.stages.push_back(std::move(row));
    }

    // Queue heads that ask a pool for more than its cap (`note_over_cap` per head, pools in index
    // order).
    const std::vector<OverCapNote> notes = over_cap_notes();

    for (std::size_t j = 0; j < program.pools.size(); ++j) {
        const PoolState& p = pools[j];
        const ir::CPool& d = program.pools[j];
        report::PoolReport row;
        row.name = d.name;
        row.index = d.index;
        row.mean_used = p.used_avg.mean(end);
        row.mean_cached = p.cached_avg.mean(end);
        row.mean_queue = p.queue_avg.mean(end);
        row.mean_holders = p.holders_avg.mean(end);
        row.mean_wait = mean_or_nan(p.wait);
// The counter list expands to one copy per counter, field by field of the same name, so a counter
// added to the list is copied here with no further change.
#define VORN_COPY_COUNTER(type, name, show, doc) row.name = p.name;
        VORN_REPORT_POOL_COUNTERS(VORN_COPY_COUNTER)
#undef VORN_COPY_COUNTER
        for (const OverCapNote& n : notes) {
            // Only the first note that names this pool is reported.
            if (n.pool == j) {
                row.over_cap = report::OverCap{display_name(program.pools[n.queue]), n.amount};
                break;
            }
        }
        // Sessions waiting to grow here, and whether every session with units here is one of them.
        std::uint64_t growing = 0;
        // Set when a live session that is not growing here has a hold part or a lease on the pool.
        bool others_hold = false;
        for (const Session& s : sessions) {
            if (s.status.tag == Status::Tag::Ended) continue;
            const bool grows_here = s.status.tag == Status::Tag::Growing && s.status.place == j;
            if (grows_here) ++growing;
            bool has_units = false;
            for (const Hold& h : s.holds) {
                for (const Held& part : h.parts) has_units = has_units || part.pool == j;
            }
            for (const Lease& l : s.leases) has_units = has_units || l.pool == j;
            if (has_units && !grows_here) others_hold = true;
        }
        row.growing_at_end = growing;
        // Growth is stalled when sessions wait to grow here and no other live session has units in
        // the pool that it could give back.
        row.growing_stalled = growing > 0 && !others_hold;
        r.pools.push_back(std::move(row));
    }

    r.mean_live = live.mean(end);
    r.horizon = program.horizon;
    r.end = end;
    r.warmup = program.warmup;
    r.seed = program.seed;
    r.events = events;
    r.arrivals = arrived;
    r.ended = ended;
    r.turns = turns;
    // The log goes to the report, and the reset leaves the interpreter without one.
    r.log = std::move(run_log);
    run_log.reset();
    return r;
}

}  // namespace vorn::engine::interp
