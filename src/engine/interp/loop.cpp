// The run: its start, the event loop, the ready-queue drain with its livelock guard, gauges,
// warm-up, the end of each instant, and the checks and dump at the end.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "engine/dist.hpp"
#include "engine/interp/interp.hpp"
#include "engine/report.hpp"
#include "ir/print.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/json_text.hpp"
#include "platform/num_text.hpp"

namespace vorn::engine::interp {

namespace {

// Formats a number in its shortest plain decimal text, for the run's error messages.
std::string plain(double x) { return platform::shortest_plain(x); }

}  // namespace

// Every pushed entry carries a fresh ordinal, one more than the last, so the entries record the
// order in which they were pushed.
void Interp::push_event(std::uint64_t kind, std::uint64_t key, std::uint64_t p1, std::uint64_t p2,
                        double time) {
    queue.push(Entry{kind, key, p1, p2, time, next_ordinal});
    next_ordinal += 1;
}

// Runs `begin`, then steps through events in slices of up to `kStopSlice`, and always ends in
// `finish`, which turns a recorded error into the unexpected result.
std::expected<report::Report, std::string> Interp::run() && {
    if (!begin()) return std::move(*this).finish();
    // Slices of events, with a look at the thread's interrupt between two.
    for (bool more = true; more;) {
        // `more` takes the result of each `step`; once the slice is full, `step` is not called
        // again and `more` stays true, so the outer loop starts another slice.
        for (std::uint64_t i = 0; i < kStopSlice && (more = step()); ++i) {
        }
        // The interrupt is looked at only while events remain. A run that has already run out of
        // events ends normally even if the thread was interrupted.
        if (more && platform::interrupted()) {
            fail(std::string(kInterrupted));
            break;
        }
    }
    return std::move(*this).finish();
}

// Settles instant 0 in the same way `step` settles each event: it schedules the warm-up end and
// the first arrival or spawns the initial sessions, then drains the ready queue and ends the
// instant.
bool Interp::begin() {
    if (program.warmup > 0) push_event(kWarmupEnd, 0, 0, 0, program.warmup);
    switch (program.arrival.kind()) {
        // A Poisson workload's first arrival comes at time 0. A renewal workload's first arrival
        // comes only after one drawn gap, and a bad gap records an error instead.
        case ir::CArrival::Kind::Poisson: push_event(kArrival, 0, 0, 0, 0.0); break;
        case ir::CArrival::Kind::Renewal: {
            const auto& r = std::get<ir::CArrival::Renewal>(program.arrival.v);
            if (auto g = renewal_gap(r.gap)) push_event(kArrival, 0, 0, 0, *g);
            break;
        }
        case ir::CArrival::Kind::Closed: {
            const std::uint64_t n = std::get<ir::CArrival::Closed>(program.arrival.v).n;
            for (std::uint64_t i = 0; i < n; ++i) spawn_with({}, std::nullopt);
            break;
        }
        case ir::CArrival::Kind::Batch: {
            const std::uint64_t n = std::get<ir::CArrival::Batch>(program.arrival.v).n;
            for (std::uint64_t i = 0; i < n; ++i) spawn_with({}, std::nullopt);
            break;
        }
        case ir::CArrival::Kind::Sessions: {
            const auto& list = std::get<ir::CArrival::Sessions>(program.arrival.v).sessions;
            for (std::size_t i = 0; i < list.size(); ++i) {
                std::optional<std::uint64_t> explicit_index;
                // Only an entry that lists its own turns is spawned with its index in the list.
                // The others spawn with just their attributes.
                if (!list[i].turns.empty()) explicit_index = i;
                spawn_with(list[i].attrs, explicit_index);
            }
            break;
        }
        case ir::CArrival::Kind::None: break;
    }
    if (error) return false;
    run_ready();
    if (error) return false;
    end_of_settle();
    return !error;
}

// Returns false, leaving the event in the queue, when no events remain, when every requested
// arrival came and none is live, or when the next event lies past the horizon. Gauges are read
// before `now` moves to a later time, so each gauge point records a level at the instant that is
// ending.
bool Interp::step() {
    if (queue.empty()) return false;
    if (program.arrivals && arrived >= *program.arrivals && live_count == 0) return false;
    const double t = queue.top().time;
    if (t > program.horizon) return false;
    if (t > now) {
        read_gauges();
        if (error) return false;
    }
    const Entry e = queue.pop();
    now = e.time;
    events += 1;
    handle(e);
    if (error) return false;
    run_ready();
    if (error) return false;
    end_of_settle();
    return !error;
}

// The checks run in a fixed order: a recorded error, the final gauge read, sessions waiting on
// each other, then the arrival and drain checks. The pool dump and the report come only if all of
// these pass.
std::expected<report::Report, std::string> Interp::finish() && {
    const auto failed = [&]() { return std::unexpected(std::move(*error)); };
    if (error) return failed();
    read_gauges();
    if (error) return failed();
    if (auto stuck = waiting_for_each_other()) return std::unexpected(std::move(*stuck));
    if (auto bad = end_checks()) return std::unexpected(std::move(*bad));
    if (env_flags.dump_pools) dump_pools();
    return report();
}

// Without an arrival limit the run counts as ending at the horizon, so `now` is moved there. With
// a limit, every arrival must have come and drained after the warm-up. For example, with warm-up
// 10 and the last session draining at 8, the run fails.
std::optional<std::string> Interp::end_checks() {
    if (!program.arrivals) {
        now = program.horizon;
        return std::nullopt;
    }
    const std::uint64_t n = *program.arrivals;
    if (arrived < n) {
        return fmt::format("run: horizon {} reached before requested arrivals: got {}, requested {}",
                           plain(program.horizon), arrived, n);
    }
    if (live_count > 0) {
        return fmt::format("run: failed to drain {} active sessions within horizon {}", live_count,
                           plain(program.horizon));
    }
    if (now <= program.warmup) {
        return fmt::format("run: arrivals drained at {} before or at warmup {}; no measurement interval", plain(now),
                           plain(program.warmup));
    }
    return std::nullopt;
}

// Drains the ready queue, then retries the pools, which can make more sessions ready, and repeats
// until the queue stays empty or an error is set.
void Interp::run_ready() {
    for (;;) {
        while (!ready.empty()) {
            const std::uint64_t slot = ready.pop_front();
            Session& s = sessions[slot];
            // The first pop of a session at a new instant resets its count to 1. With
            // `ready_limit` 3, a fourth pop at the same `now` fails the run. Every pop counts,
            // including a pop that then skips `exec`.
            if (!(s.ready_at == now)) {
                s.ready_at = now;
                s.ready_count = 1;
            } else {
                s.ready_count += 1;
                if (s.ready_count > ready_limit) {
                    fail(fmt::format("the instant t = {} does not settle: session {} became ready {} times without "
                                     "time passing (a `run` of zero work, or a `hold` admitted and released, inside "
                                     "a loop)",
                                     plain(now), s.serial, s.ready_count));
                    return;
                }
            }
            // A session whose status changed after it was queued is popped but not executed.
            if (s.status.tag == Status::Tag::Ready) {
                exec(slot);
                if (error) return;
            }
        }
        retry_pools();
        if (error || ready.empty()) return;
    }
}

void Interp::retry_pools() {
    // Only a pool with growers or waiters has anything to retry; those are visited in index order,
    // as a pass over every pool would visit them.
    retry_pass([this](ir::PoolIdx k) {
        // At each pool, growers are retried before waiting requests are admitted. The callback
        // returns false once an error is set.
        retry_growers(k);
        if (error) return false;
        try_admit(k);
        return !error;
    });
}

// Keeps each gauge as a step series of (time, value) points. Values are compared by their bits, so
// -0 and +0 differ and a NaN matches a NaN with the same bits. For example, from (0,5),(3,7), a
// reading of 5 at time 3 overwrites the last point to (3,5), which then equals (0,5) and is
// dropped.
void Interp::read_gauges() {
    for (std::size_t i = 0; i < program.gauges.size(); ++i) {
        const double v = eval(program.gauges[i].expr, EvalCtx::none(), Stream::Default);
        auto& points = gauge_points[i];
        const auto same = [](double a, double b) {
            return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
        };
        if (!points.empty() && points.back().first == now) {
            points.back().second = v;
            if (points.size() >= 2 && same(points[points.size() - 2].second, v)) points.pop_back();
        } else if (!points.empty() && same(points.back().second, v)) {
            // unchanged
        } else {
            points.emplace_back(now, v);
        }
    }
}

// The gap must be finite and strictly positive, so a zero, negative, infinite or NaN gap fails the
// run and yields nothing.
std::optional<double> Interp::renewal_gap(const ir::CExpr& gap) {
    const double x = eval(gap, EvalCtx::none(), Stream::Arrival);
    if (std::isfinite(x) && x > 0) return x;
    fail(fmt::format("`arrive renewal({})`: the interarrival time is {}, not a positive time",
                     ir::show_expr(program, gap), plain(x)));
    return std::nullopt;
}

void Interp::handle(const Entry& e) {
    switch (e.kind) {
        case kArrival: arrival(); break;
        case kCompletion: completion(e.key, e.payload1, e.payload2); break;
        case kLatencyEnd: latency_end(e.key, e.payload1); break;
        case kIterationEnd: {
            StageState& st = stages[e.key];
            VORN_ASSERT(st.kind.tag() == Kind::Tag::Step, "an iteration ends at an engine");
            const StepState& step = st.kind.as<StepState>();
            // The event is skipped when the engine no longer runs or has moved on to a later
            // iteration than the one the event was scheduled for.
            if (!step.running || step.iteration != e.payload1) break;  // stale
            iteration_end(e.key, e.payload1);
            break;
        }
        case kLeaseExpiry: {
            lease_expiry(e.key, e.payload1, e.payload2);
            break;
        }
        case kLeaseTick: pool_tick(e.key); break;
        case kQueueTick:
            VORN_ASSERT(program.pools[e.key].queue_every.has_value(), "a queue tick");
            VORN_ASSERT(pools[e.key].queue_tick.has_value(), "a tick was due");
            queue_tick(e.key);
            break;
        case kWarmupEnd: warmup_end(); break;
        default: VORN_FATAL(fmt::format("an event of kind {}", e.kind));
    }
}

// The next arrival is scheduled before this one spawns. With a limit of 3 and `arrived` already at
// 2, no next arrival is pushed. A limit of 0 is tested first because `*limit - 1` would wrap
// around.
void Interp::arrival() {
    const auto& limit = program.arrivals;
    const bool reached = limit && (*limit == 0 || arrived >= *limit - 1);
    switch (program.arrival.kind()) {
        case ir::CArrival::Kind::Poisson:
            if (!reached) {
                const double rate = std::get<ir::CArrival::Poisson>(program.arrival.v).rate;
                const std::uint64_t w = arrival_rng.next_u64();
                // Draws an exponential gap with mean 1/rate by the inverse transform. For example,
                // rate 2 and a variate of 0.5 give a gap of ln 2 / 2 ≈ 0.347.
                push_event(kArrival, 0, 0, 0, now - std::log(dist::one_minus_unit_variate(w)) / rate);
            }
            break;
        case ir::CArrival::Kind::Renewal:
            if (!reached) {
                if (auto g = renewal_gap(std::get<ir::CArrival::Renewal>(program.arrival.v).gap)) {
                    push_event(kArrival, 0, 0, 0, now + *g);
                }
            }
            break;
        default: VORN_FATAL("only Poisson and renewal workloads schedule arrivals");
    }
    spawn_with({}, std::nullopt);
}

// Restarts every time-average at `now`, so the reported levels and busy times cover only the
// measured interval after warm-up.
void Interp::warmup_end() {
    measuring = true;
    live.restart(now);
    for (StageState& st : stages) {
        st.number.restart(now);
        st.busy.restart(now);
        if (EngineState* engine = st.engine.get()) {
            engine->prefill_only.restart(now);
            engine->decode_only.restart(now);
            engine->mixed.restart(now);
            engine->decodes.restart(now);
        }
    }
    for (PoolState& p : pools) {
        p.used_avg.restart(now);
        p.cached_avg.restart(now);
        p.queue_avg.restart(now);
        p.holders_avg.restart(now);
    }
}

// While another event is due at this instant, planning waits until the last event of the instant.
// Re-rating, flow rescheduling and sampling still run after each event. A failed plan pass returns
// before any of them.
void Interp::end_of_settle() {
    // An idle engine with residents, or with waiters at a pool it admits, plans an iteration
    // (in index order), unless another event is due at this instant.
    const bool due = !queue.empty() && queue.top().time <= now;
    if (!due && !plan_pass([this](ir::StageIdx i) {
            plan_iteration(i);
            return !error;
        })) {
        return;
    }
    if (!stage_ws_.ps_dirty.empty()) {
        rerate_ps();
        if (error) return;
    }
    if (flows_changed) flows_reschedule();
    sample_levels();
}

double Interp::distinct_holders(ir::PoolIdx pool) {
    // Counted as holders come and go (`add_holder`, `remove_holder`).
    return static_cast<double>(pools[pool].distinct);
}

void Interp::sample_levels() {
    live.set(now, static_cast<double>(live_count));
    // A pool or stage whose levels were 0 when last sampled and that nothing woke since would only
    // add a zero to each area, which leaves it as it is (an area starts at +0 and a sum is -0 only
    // when both terms are), and keep its level: only the members of the level sets are sampled
    // (places.hpp), and each leaves when it is sampled at 0.
    sample_pass(
        [this](ir::PoolIdx k) {
            PoolState& p = pools[k];
            p.used_avg.set(now, p.used);
            p.cached_avg.set(now, p.cached);
            p.queue_avg.set(now, static_cast<double>(p.waiting.size()));
            p.holders_avg.set(now, distinct_holders(k));
            return !(p.used_avg.value == 0 && p.cached_avg.value == 0 && p.queue_avg.value == 0 &&
                     p.holders_avg.value == 0);
        },
        [this](ir::StageIdx i) {
            StageState& st = stages[i];
            st.number.set(now, static_cast<double>(st.jobs.size()));
            // A link's busy level is the rate it carries. Any other stage counts 1 while something
            // is started at it and 0 otherwise.
            const double busy = st.kind.tag() == Kind::Tag::Link ? carried_rate(i) : (any_started(i) ? 1.0 : 0.0);
            st.busy.set(now, busy);
            return !(st.number.value == 0 && st.busy.value == 0);
        });
}

// Called only for sessions left blocked, so a session that is not queued at a pool is waiting at a
// `join`.
std::string Interp::waiting_at(std::uint64_t slot) const {
    const Session& s = sessions[slot];
    const std::string name = s.leg.kind == Leg::Kind::Main ? fmt::format("session {}", s.serial)
                                                           : fmt::format("a leg of session {}", s.serial);
    if (s.status.tag == Status::Tag::Queued) {
        return fmt::format("{} waits at `{}`", name, platform::clipped(program.pools[s.status.place].name));
    }
    return fmt::format("{} waits at a `join`", name);
}

// Starts with every queued or joining session marked blocked, then clears any that can still
// progress until nothing changes. Only a remaining set that includes a joining session is
// reported. A set of queued sessions alone returns nothing.
std::optional<std::string> Interp::waiting_for_each_other() const {
    const std::size_t n = sessions.size();
    std::vector<char> blocked(n, 0);
    bool any = false;
    for (std::size_t s = 0; s < n; ++s) {
        const auto tag = sessions[s].status.tag;
        blocked[s] = (tag == Status::Tag::Queued || tag == Status::Tag::Joining) ? 1 : 0;
        any = any || blocked[s];
    }
    if (!any) return std::nullopt;

    // A finite lease on the pool will expire, which frees units even if every holder is blocked.
    const auto leased_finite = [&](ir::PoolIdx q) {
        for (const Session& s : sessions) {
            if (s.status.tag == Status::Tag::Ended) continue;
            for (const Lease& l : s.leases) {
                if (l.pool == q && std::isfinite(l.expires)) return true;
            }
        }
        return false;
    };
    // A queued session with no pending request, or whose wanted amounts all fit, can go on. For a
    // pool that is short, it can go on if some holder is unblocked or a finite lease exists on
    // that pool.
    const auto can_progress = [&](std::size_t s) {
        const Session& x = sessions[s];
        if (x.status.tag == Status::Tag::Queued) {
            if (!x.pending) return true;
            bool short_pool = false;
            for (const Wanted& w : x.pending->wanted) {
                // The amount is rounded up to a whole number of blocks. For example, need 5, units
                // 3 and block 4 give 8.
                double a = std::max(w.need, w.units);
                if (const auto& b = program.pools[w.pool].block) a = std::ceil(a / *b) * *b;
                if (fits_for(w.pool, a)) continue;
                short_pool = true;
                for (std::uint64_t h : pools[w.pool].holders) {
                    if (!blocked[h]) return true;
                }
                if (leased_finite(w.pool)) return true;
            }
            return !short_pool;
        }
        // Joining: it can go on when it has no live leg or one of them is not blocked.
        for (std::size_t l = 0; l < n; ++l) {
            const Session& leg = sessions[l];
            if (leg.leg.kind == Leg::Kind::LegOf && leg.leg.parent == s && leg.status.tag != Status::Tag::Ended) {
                if (!blocked[l]) return true;
            }
        }
        // No live leg left, or all of them blocked: it progresses only in the first case.
        for (std::size_t l = 0; l < n; ++l) {
            const Session& leg = sessions[l];
            if (leg.leg.kind == Leg::Kind::LegOf && leg.leg.parent == s && leg.status.tag != Status::Tag::Ended) {
                return false;
            }
        }
        return true;
    };

    // Each pass can only unblock sessions, so the loop ends after at most n + 1 passes.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t s = 0; s < n; ++s) {
            if (blocked[s] && can_progress(s)) {
                blocked[s] = 0;
                changed = true;
            }
        }
    }
    std::string list;
    bool joining = false;
    for (std::size_t s = 0; s < n; ++s) {
        if (!blocked[s]) continue;
        joining = joining || sessions[s].status.tag == Status::Tag::Joining;
        if (!list.empty()) list += "; ";
        list += waiting_at(s);
    }
    if (!joining) return std::nullopt;
    return fmt::format("the run ends with sessions that wait for each other: {}. A leg waits for memory that a "
                       "lease holds until its session's copy, and the session waits for the leg inside a hold "
                       "another leg needs: a hold-and-wait cycle, which a finite `lease` (the prefiller's lease "
                       "expiry) breaks",
                       list);
}

// Formats dump amounts. Magnitudes below 1e-4 or at least 1e16 use exponent form, and zero stays
// plain. When the plain text has no point, ".0" is appended.
std::string dump_units(double x) {
    if (x != x) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    const double a = std::fabs(x);
    if (a != 0 && (a < 1e-4 || a >= 1e16)) return platform::shortest_exponent(x);
    std::string s = platform::shortest_plain(x);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Sorts the groups by label and writes them as a brace-enclosed map, with each label as a JSON
// string mapped to (count, units).
std::string dump_summary(std::vector<DumpGroup> groups) {
    std::sort(groups.begin(), groups.end(), [](const DumpGroup& a, const DumpGroup& b) { return a.label < b.label; });
    std::string out = "{";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) out += ", ";
        platform::append_json_string(out, groups[i].label);
        out += fmt::format(": ({}, {})", groups[i].count, dump_units(groups[i].units));
    }
    out += "}";
    return out;
}

// Writes one line per pool to standard error, giving its used and cached units and its cache
// groups summarized by status.
void Interp::dump_pools() const {
    for (std::size_t k = 0; k < pools.size(); ++k) {
        const std::string line = fmt::format("POOL {} used {} cached {} by status {}\n", program.pools[k].name,
                                             plain(pools[k].used), plain(pools[k].cached),
                                             dump_summary(cache_groups(k)));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace vorn::engine::interp
