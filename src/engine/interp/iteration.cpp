// Engine iterations: planning which resident jobs get how many tokens within the engine's budget,
// timing the batch with the engine's worker, and handing the tokens out when the iteration ends.
//
// An engine runs at most one iteration at a time. Planning happens only at the end of an instant
// (`end_of_settle`), so every event of the instant is seen by the plan. An engine with a
// `scheduler` body plans by running it (scheduler_body.cpp); the others by the native planner here.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/tolerance.hpp"
#include "ir/fold.hpp"
#include "ir/search.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/total_order.hpp"

namespace vorn::engine::interp {

namespace {

// The arithmetic functions come first in `ir::Fun`; the rest read the run's state.
constexpr auto kFirstStateFun = ir::Fun::Queue;

// Whether a claim is checked at every iteration of the engine.
bool claims_iterations(const ir::Program& p, ir::StageIdx stage) {
    for (const ir::Claim& claim : p.claims) {
        if (const auto* e = std::get_if<ir::ClaimKind::EveryIteration>(&claim.kind.v); e && e->stage == stage) {
            return true;
        }
        if (const auto* s = std::get_if<ir::ClaimKind::SomeIteration>(&claim.kind.v); s && s->stage == stage) {
            return true;
        }
    }
    return false;
}

// Key vectors of `k` keys compared element by element in the IEEE total order: -1, 0 or 1.
int key_row_cmp(const double* a, const double* b, std::size_t k) {
    for (std::size_t m = 0; m < k; ++m) {
        const auto c = platform::total_cmp(a[m], b[m]);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace

bool keys_read_state(std::span<const ir::CExpr> keys) {
    for (const ir::CExpr& key : keys) {
        const ir::CExpr* hit = ir::find(key, [](const ir::CExpr& e) {
            if (const auto* c = e.as<ir::CExpr::Call>()) return c->fun >= kFirstStateFun;
            if (const auto* v = e.as<ir::CExpr::Ctx>()) {
                return v->var == ir::CtxVar::Nres || v->var == ir::CtxVar::Ndec || v->var == ir::CtxVar::Kvb ||
                       v->var == ir::CtxVar::Kvp;
            }
            return false;
        });
        if (hit) return true;
    }
    return false;
}

bool keys_read_mode_and_ticket(std::span<const ir::CExpr> keys) {
    for (const ir::CExpr& key : keys) {
        const ir::CExpr* other = ir::find(key, [](const ir::CExpr& e) {
            switch (e.kind()) {
                case ir::CExpr::Kind::Num:
                case ir::CExpr::Kind::Unary:
                case ir::CExpr::Kind::Binary:
                case ir::CExpr::Kind::Cond: return false;
                case ir::CExpr::Kind::Ctx: {
                    const ir::CtxVar var = e.as<ir::CExpr::Ctx>()->var;
                    return var != ir::CtxVar::Decoding && var != ir::CtxVar::Admission;
                }
                default: return true;
            }
        });
        if (other) return false;
    }
    return true;
}

const CtxValues& Interp::planning_totals(ir::StageIdx stage, std::optional<ir::PoolIdx> memory) {
    if (!planning_totals_stale) return iter_totals_;
    iter_totals_ = sum_residents(stage, memory);
    planning_totals_stale = false;
    planning_held_stale = false;
    return iter_totals_;
}

CtxValues Interp::sum_residents(ir::StageIdx stage, std::optional<ir::PoolIdx> memory) {
    // Each resident notes its owner's units, which the batch sums read back while nothing has
    // changed them.
    CtxValues v;
    StageState& st = stages[stage];
    if (st.kind.tag() != Kind::Tag::Step) return v;
    const auto& waiting = st.kind.as<StepState>().waiting;
    double decoders = 0;
    double kv_decode = 0;
    double kv_prefill = 0;
    for (std::uint64_t id : waiting) {
        Job* j = st.jobs.find(id);
        VORN_ASSERT(j != nullptr, "no entry found for key");
        const bool decode = j->mode == ir::RunMode::Decode;
        if (decode) decoders += 1;
        j->held = 0;
        if (memory && j->owner != kNoSlot) {
            j->held = held_by(*memory, j->owner);
            (decode ? kv_decode : kv_prefill) += j->held;
        }
    }
    v.set(ir::CtxVar::Nres, static_cast<double>(waiting.size()));
    v.set(ir::CtxVar::Ndec, decoders);
    v.set(ir::CtxVar::Kvb, kv_decode);
    v.set(ir::CtxVar::Kvp, kv_prefill);
    return v;
}

void Interp::serve_keys_of(const Job& j, std::span<const ir::CExpr> keys, CtxValues& values, double* row) {
    values.set(ir::CtxVar::Decoding, j.mode == ir::RunMode::Decode ? 1.0 : 0.0);
    values.set(ir::CtxVar::Admission,
               j.owner == kNoSlot ? 0.0 : static_cast<double>(sessions[j.owner].ticket.value_or(0)));
    values.set(ir::CtxVar::Remaining, j.work);
    EvalCtx c;
    c.session = j.owner;
    c.values = &values;
    for (std::size_t m = 0; m < keys.size(); ++m) row[m] = eval(keys[m], c, Stream::Default);
}

void Interp::order_by(ir::StageIdx stage, std::span<const ir::CExpr> keys, std::optional<ir::PoolIdx> memory,
                      std::vector<std::uint64_t>& out) {
    StageState& st = stages[stage];
    const auto& waiting = st.kind.as<StepState>().waiting;
    const std::uint64_t version_at_order = iter_jobs_version_;
    iter_jobs_version_ = kNoStamp;
    if (keys.empty()) {
        out.assign(waiting.begin(), waiting.end());
        return;
    }
    const std::size_t n = waiting.size();
    const std::size_t k = keys.size();
    // Keys that read only the job's mode and its owner's ticket are kept on the job and worked out
    // once per job: its mode never changes, nor does its owner's ticket while the job is at the
    // engine (tickets are handed out at admissions, and the owner of a job waits for none).
    if (keys.data() != iter_keys_seen_) {
        iter_keys_seen_ = keys.data();
        iter_keys_kept_ = k <= std::tuple_size_v<decltype(Job::keys)> && keys_read_mode_and_ticket(keys);
    }
    const bool kept = iter_keys_kept_;
    // Kept keys are read where they are kept; the others are worked out into `iter_keys_`.
    if (!kept) iter_keys_.resize(n * k);
    // Under kept keys the last order of the same engine and keys still orders the residents it
    // placed: their keys stand, and the waiting list only gains and loses jobs, so their places in
    // it keep their relative order, which breaks ties. Those residents are found by the stamp of
    // that order (`Job::placed`); only the others are sorted, then merged in.
    const bool again = kept && iter_placed_ != kNoStamp && iter_placed_stage_ == stage && iter_placed_keys_ == keys.data();
    // When its lists are the last written (only an order leaves `iter_jobs_version_` at the
    // version it found), and jobs only came since, at the back of the waiting list, that order is
    // extended instead.
    if (again && &out == &iter_candidates_ && iter_jobs_stage_ == stage && version_at_order != kNoStamp &&
        version_at_order == iter_placed_version_ && extend_order(st, keys, version_at_order)) {
        return;
    }
    const std::uint64_t before = iter_placed_;
    constexpr std::uint32_t kGone = ~std::uint32_t{0};
    iter_kept_at_.assign(again ? iter_placed_count_ : 0, kGone);
    iter_order_.clear();
    // The totals are worked out and copied once, and only when a key that may read them is worked
    // out: each job sets its own three variables over the last job's. Kept keys read none; the
    // batch then reads its jobs' units afresh.
    CtxValues values;
    bool have_totals = false;
    const std::uint64_t version = st.jobs.version();
    iter_jobs_.resize(n);
    Job** const found = iter_jobs_.data();
    std::uint32_t* const kept_at = iter_kept_at_.data();
    std::uint64_t top = 0;  // the largest id among the residents
    for (std::size_t i = 0; i < n; ++i) {
        Job* j = st.jobs.find(waiting[i]);
        VORN_ASSERT(j != nullptr, "no entry found for key");
        found[i] = j;
        if (waiting[i] > top) top = waiting[i];
        if (again && j->placed == before) {
            kept_at[j->rank] = static_cast<std::uint32_t>(i);
        } else {
            iter_order_.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // The keys are worked out in waiting order, as the jobs are listed in `iter_order_` before it
    // is sorted. A resident the last order placed has its kept keys already: that order worked
    // them out for the same key list.
    for (const std::uint32_t i : iter_order_) {
        Job* j = found[i];
        if (kept && j->keys_of == keys.data()) continue;
        double* row = kept ? j->keys.data() : &iter_keys_[i * k];
        if (!have_totals && !kept) {
            values = planning_totals(stage, memory);
            have_totals = true;
        }
        serve_keys_of(*j, keys, values, row);
        if (kept) j->keys_of = keys.data();
    }
    // The jobs found stay where they are while the table keeps its version: a serving pass
    // reads them through `iter_jobs_` instead of looking each up again.
    iter_jobs_stage_ = stage;
    iter_jobs_version_ = st.jobs.version() == version ? version : kNoStamp;
    // Key vectors compare element by element in the IEEE total order; equal vectors keep the
    // waiting order, so the position breaks ties and an unstable sort gives the stable order
    // without a buffer to allocate.
    const auto row = [&](std::size_t i) { return kept ? iter_jobs_[i]->keys.data() : &iter_keys_[i * k]; };
    const auto cmp = [&](std::size_t a, std::size_t b) { return key_row_cmp(row(a), row(b), k); };
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        const int c = cmp(a, b);
        return c != 0 ? c < 0 : a < b;
    };
    // The residents to sort (all of them, but for those the last order placed) are mostly in
    // order already (new ones join at the back): insertion moves each into place at the cost of
    // the positions it passes. Past a few passes per resident the rest is sorted at once. The
    // order is total, so both give the one sorted order.
    std::size_t moves = 0;
    const std::size_t budget = 8 * iter_order_.size();
    for (std::size_t i = 1; i < iter_order_.size() && moves <= budget; ++i) {
        const std::uint32_t x = iter_order_[i];
        std::size_t at = i;
        for (; at > 0 && less(x, iter_order_[at - 1]); --at) iter_order_[at] = iter_order_[at - 1];
        iter_order_[at] = x;
        moves += i - at;
    }
    if (moves > budget) std::sort(iter_order_.begin(), iter_order_.end(), less);
    if (iter_order_.size() < n) {
        // The residents the last order placed, in its order, and the others merged in: each goes
        // before the first placed one it sorts before.
        std::erase(iter_kept_at_, kGone);
        iter_merged_.clear();
        auto from = iter_kept_at_.begin();
        for (const std::uint32_t x : iter_order_) {
            const auto to = std::upper_bound(from, iter_kept_at_.end(), x, less);
            iter_merged_.insert(iter_merged_.end(), from, to);
            iter_merged_.push_back(x);
            from = to;
        }
        iter_merged_.insert(iter_merged_.end(), from, iter_kept_at_.end());
        iter_order_.swap(iter_merged_);
    }
    // Under kept keys every resident notes its place in this order for the next one.
    const std::uint64_t placed = kept ? next_plan_stamp() : kNoStamp;
    out.resize(n);
    iter_jobs_sorted_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t at = iter_order_[i];
        Job* j = iter_jobs_[at];
        out[i] = waiting[at];
        iter_jobs_sorted_[i] = j;
        if (kept) {
            j->placed = placed;
            j->rank = static_cast<std::uint32_t>(i);
        }
    }
    iter_jobs_.swap(iter_jobs_sorted_);
    iter_placed_ = placed;
    iter_placed_stage_ = stage;
    iter_placed_keys_ = keys.data();
    iter_placed_count_ = n;
    iter_placed_version_ = kept ? iter_jobs_version_ : kNoStamp;
    iter_placed_places_ = st.jobs.places();
    iter_placed_size_ = st.jobs.size();
    iter_placed_top_ = top;
}

bool Interp::extend_order(StageState& st, std::span<const ir::CExpr> keys, std::uint64_t version) {
    const auto& waiting = st.kind.as<StepState>().waiting;
    const std::size_t n = waiting.size();
    const std::size_t old = iter_placed_count_;
    const std::uint64_t now = st.jobs.version();
    if (iter_candidates_.size() != old || iter_jobs_.size() != old) return false;
    // Every insertion and every removal moves the version by one, and the table's size up or
    // down by one: the two give how many jobs came and left. New ids exceed every id the table
    // held before, and new jobs at the back of the waiting list keep it sorted as the order needs.
    const std::uint64_t moved = now - version;
    const std::uint64_t before_size = iter_placed_size_;
    const std::uint64_t size = st.jobs.size();
    if ((moved + size - before_size) % 2 != 0) return false;
    const std::uint64_t came = (moved + size - before_size) / 2;
    const std::uint64_t left = moved - came;
    if (came > moved || came > n || old + came != n + left) return false;
    std::uint64_t top = iter_placed_top_;
    for (std::size_t i = n - came; i < n; ++i) {
        if (waiting[i] <= iter_placed_top_) return false;
        if (waiting[i] > top) top = waiting[i];
    }
    std::size_t kept = old;
    if (left > 0) {
        // The jobs that left are those the table no longer finds (a removal may compact it, so
        // the others are found again).
        std::size_t q = 0;
        for (std::size_t p = 0; p < old; ++p) {
            const std::uint64_t id = iter_candidates_[p];
            Job* j = st.jobs.find(id);
            if (j == nullptr) continue;
            iter_candidates_[q] = id;
            iter_jobs_[q] = j;
            j->rank = static_cast<std::uint32_t>(q);
            ++q;
        }
        // Not the waiting list (never so while the waiting list is the table's jobs): the ranks
        // written keep the residents' order, so the full order still merges by them.
        if (q != n - came) return false;
        kept = q;
        iter_candidates_.resize(kept);
        iter_jobs_.resize(kept);
    } else if (st.jobs.places() != iter_placed_places_) {
        // Jobs only came, but their insertion moved the cells: the residents' addresses are gone.
        return false;
    }
    const std::size_t k = keys.size();
    // The newcomers, by waiting position, with their kept keys worked out.
    iter_order_.clear();
    iter_jobs_sorted_.resize(n - kept);
    for (std::size_t i = kept; i < n; ++i) {
        Job* j = st.jobs.find(waiting[i]);
        VORN_ASSERT(j != nullptr, "no entry found for key");
        iter_jobs_sorted_[i - kept] = j;
        iter_order_.push_back(static_cast<std::uint32_t>(i - kept));
        if (j->keys_of == keys.data()) continue;
        CtxValues values;
        serve_keys_of(*j, keys, values, j->keys.data());
        j->keys_of = keys.data();
    }
    if (error) {
        // The run ends: nothing is read from this order.
        iter_placed_version_ = kNoStamp;
        return true;
    }
    const auto cmp = [k](const Job* a, const Job* b) { return key_row_cmp(a->keys.data(), b->keys.data(), k); };
    // Newcomers sort by their keys, then by waiting position.
    Job* const* fresh = iter_jobs_sorted_.data();
    std::sort(iter_order_.begin(), iter_order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = cmp(fresh[a], fresh[b]);
        return c != 0 ? c < 0 : a < b;
    });
    // Merged from the back: a placed resident goes after a newcomer only when its keys are
    // greater, since its waiting position comes first. Every place from the first newcomer on is
    // noted again.
    iter_candidates_.resize(n);
    iter_jobs_.resize(n);
    std::size_t a = kept;
    std::size_t b = iter_order_.size();
    for (std::size_t p = n; b > 0; --p) {
        const std::uint32_t x = iter_order_[b - 1];
        Job* placed_job;
        if (a > 0 && cmp(iter_jobs_[a - 1], fresh[x]) > 0) {
            --a;
            placed_job = iter_jobs_[a];
            iter_candidates_[p - 1] = iter_candidates_[a];
        } else {
            --b;
            placed_job = fresh[x];
            iter_candidates_[p - 1] = waiting[kept + x];
        }
        iter_jobs_[p - 1] = placed_job;
        placed_job->placed = iter_placed_;
        placed_job->rank = static_cast<std::uint32_t>(p - 1);
    }
    iter_jobs_version_ = st.jobs.version() == now ? now : kNoStamp;
    iter_placed_version_ = iter_jobs_version_;
    iter_placed_places_ = st.jobs.places();
    iter_placed_count_ = n;
    iter_placed_size_ = st.jobs.size();
    iter_placed_top_ = top;
    return true;
}

GiveOutcome Interp::give(ir::StageIdx stage, std::uint64_t job, Job* j, GiveMode mode, double& left, Plan& plan,
                         double chunk, double budget, std::vector<std::pair<std::uint64_t, double>>& attention) {
    StageState& st = stages[stage];
    const ir::CStep& step = *program.stages[stage].step();
    if (j == nullptr) j = st.jobs.find(job);
    // A candidate listed before a growth preempted its owner has left the engine: nothing to give.
    if (j == nullptr) return GiveOutcome::Skipped;
    VORN_ASSERT(j->mode != ir::RunMode::Plain, "a plain job cannot be at an engine");
    const bool prefill = j->mode == ir::RunMode::Prefill;
    if (!prefill && mode != GiveMode::ExclusivePrefill) {
        if (const auto out = give_decode(job, *j, left, plan)) return *out;
    }
    const double w = j->work;
    const double want = prefill ? (chunk > 0 ? ir::nan_min(w, chunk) : w) : ir::nan_min(w, 1.0);
    double cap = left;
    const bool exclusive = mode != GiveMode::Shared;
    if (exclusive && prefill) cap = budget;
    if (mode == GiveMode::ExclusivePrefill && !prefill) return GiveOutcome::Skipped;
    double tokens = cap < want ? cap : want;  // a NaN cap keeps what the job wants
    if (prefill && tokens < w && step.granule) {
        const auto* lit = step.granule->as<ir::CExpr::Num>();
        VORN_ASSERT(lit != nullptr, "validation keeps the granule a constant");
        const double g = lit->v;
        if (!std::isfinite(g)) return GiveOutcome::BelowGranule;
        tokens = std::floor(tokens / g) * g;
        if (tokens <= 0) return GiveOutcome::BelowGranule;
    }
    if (tokens <= 0) return GiveOutcome::Skipped;
    double attention_value = tokens * tokens * 0.5;
    if (j->owner != kNoSlot && j->growing) {
        double computed = 0;
        Held* part = j->part;
        if (part != nullptr && !any_growers() && !(tokens + part->computed - part->allocated > kAmountEps)) {
            // The part found before holds the tokens already, and nobody waits to grow (the owner
            // included): nothing grows, as `grow_for_tokens` would find.
            computed = part->computed;
        } else {
            // The owner's part grows to hold the tokens first (`j` may not survive the growth).
            const std::uint64_t owner = j->owner;
            const ir::PoolIdx pool = *j->growing;
            const std::uint64_t grown_before = grown_now;
            const std::uint64_t version = st.jobs.version();
            const auto out = grow_for_tokens(stage, owner, pool, tokens, left, plan, computed, part);
            // Found again when jobs came or went: a growth may have added jobs to the table (a
            // spill starts one), moving `j`, or preempted its owner.
            j = st.jobs.version() == version ? j : st.jobs.find(job);
            if (j != nullptr && part != nullptr) {
                // The owner's units moved: its job notes them again, as the resident totals would.
                if (grown_now != grown_before && step.memory) j->held = held_by(*step.memory, owner);
                j->part = part;
            }
            if (out) return *out;
        }
        attention_value = (tokens * 0.5 + computed) * tokens;
    }
    if (prefill) {
        attention.emplace_back(job, attention_value);
        if (exclusive) {
            plan.clear();
            iter_plan_jobs_.clear();
            left = budget;
        }
    }
    plan.emplace_back(job, tokens);
    iter_plan_jobs_.push_back(j);
    left -= tokens;
    return prefill ? GiveOutcome::Prefilled : GiveOutcome::Decoded;
}

const Interp::PlanReads& Interp::plan_reads(ir::StageIdx stage, const ir::CStep& step) {
    if (iter_reads_.size() <= stage) iter_reads_.resize(program.stages.size());
    PlanReads& r = iter_reads_[stage];
    if (!r.known) {
        r.known = true;
        r.totals = keys_read_state(std::span(&step.budget, 1)) || keys_read_state(std::span(&step.chunk, 1));
        if (step.serve.kind() != ir::CServe::Kind::ExclusivePrefill) {
            r.serve_state = keys_read_state(std::get<ir::CServe::By>(step.serve.v).keys);
        }
        r.claims = claims_iterations(program, stage);
    }
    return r;
}

void Interp::plan_iteration(ir::StageIdx stage) {
    const ir::CStep& step = *program.stages[stage].step();
    const PlanReads reads = plan_reads(stage, step);
    // The resident totals of the attempt serve the budget and the chunk too. The demand is read
    // only by claims over this engine's iterations.
    planning_totals_stale = true;
    planning_held_stale = true;
    // Totals that neither the budget nor the chunk reads are worked out only when something else
    // reads them.
    auto [budget, chunk, demand] =
        pre_iteration(stage, step, reads.totals ? planning_totals(stage, step.memory) : kNoValues, reads.claims);
    if (error) return;
    preempted_flag = false;
    preempted_now = 0;
    double left = budget;
    Plan& plan = iter_plan_;
    plan.clear();
    iter_plan_jobs_.clear();
    iter_plan_places_ = stages[stage].jobs.places();
    iter_attention_.clear();
    iter_attempt_ = next_plan_stamp();

    // The registers as they were, kept in a scratch list: a body that plans nothing puts them back.
    const std::vector<double>* saved_registers = nullptr;
    double admissions = 0;
    if (step.iteration) {
        iter_registers_.assign(registers.begin(), registers.end());
        saved_registers = &iter_registers_;
        admissions = run_scheduler_body(stage, step, budget, chunk);
    } else {
        native_serve(stage, step, budget, chunk, left, reads.serve_state);
    }
    if (!error) finish_planning(stage, step, demand, saved_registers, admissions);
    // The totals belong to this attempt alone.
    planning_totals_stale = true;
    planning_held_stale = true;
}

void Interp::native_serve(ir::StageIdx stage, const ir::CStep& step, double budget, double chunk, double left,
                          bool reads_state) {
    Plan& plan = iter_plan_;
    const bool exclusive = step.serve.kind() == ir::CServe::Kind::ExclusivePrefill;
    GiveMode mode = GiveMode::Shared;
    if (exclusive) {
        mode = GiveMode::ExclusiveDecodes;
        const StageState& st = stages[stage];
        for (std::uint64_t id : st.kind.as<StepState>().waiting) {
            const Job* j = st.jobs.find(id);
            if (j && j->mode == ir::RunMode::Prefill) {
                mode = GiveMode::ExclusivePrefill;
                break;
            }
        }
    }
    std::span<const ir::CExpr> keys;
    if (!exclusive) keys = std::get<ir::CServe::By>(step.serve.v).keys;
    bool stop = false;
    // The candidates are sorted again only after something that can change their order or their
    // keys: an admission (new residents, other pool levels), a preemption (jobs leave), or growth
    // when a key reads state. Between those the order stands and a cursor walks it; every
    // candidate before the cursor has been given.
    bool sorted = false;
    std::size_t cursor = 0;
    for (;;) {
        Job* j = next_candidate(stage, keys, step.memory, kNoStamp, sorted, cursor);
        if (error) return;
        if (j != nullptr) {
            // Decodes that grow nothing are handed their tokens here, without the growth step.
            if (j->mode == ir::RunMode::Decode && mode != GiveMode::ExclusivePrefill) {
                const DecodeRun run = serve_decodes(stage, kNoStamp, cursor, j, left, plan);
                if (run == DecodeRun::Spent) break;
                if (run == DecodeRun::Passed) continue;
            }
            const std::uint64_t pick = iter_candidates_[cursor];
            j->given = iter_attempt_;
            // The counts, not the flag, which stays set after the first preemption of this planning.
            const double preempted_before = preempted_now;
            const std::uint64_t grown_before = grown_now;
            const GiveOutcome out = give(stage, pick, j, mode, left, plan, chunk, budget, iter_attention_);
            if (error) return;
            const bool preempted = preempted_now != preempted_before;
            const bool grew = grown_now != grown_before;
            if (preempted || grew) planning_totals_stale = true;
            if (preempted) planning_held_stale = true;
            if (preempted || (grew && reads_state)) sorted = false;
            if (out == GiveOutcome::Prefilled || out == GiveOutcome::Decoded) {
                if ((exclusive && out == GiveOutcome::Prefilled) || left <= 0) break;
                continue;
            }
            if (out == GiveOutcome::Skipped) continue;
            if (out == GiveOutcome::BelowGranule) {
                stop = true;
                continue;
            }
            break;
        }
        if (stop || preempted_flag || left <= 0) break;
        // An admission that fails changes nothing the totals read.
        if (!admit_bound(stage, exclusive ? budget : left)) break;
        planning_totals_stale = true;
        planning_held_stale = true;
        if (error) return;
        sorted = false;
    }
}

DecodeRun Interp::serve_decodes(ir::StageIdx stage, std::uint64_t passed, std::size_t& cursor, Job*& j, double& left,
                                Plan& plan) {
    // The walk reads the jobs the sort found, as `next_candidate` does; a hand-out here neither
    // adds nor removes a job, so they stand throughout.
    if (iter_jobs_stage_ != stage || iter_jobs_version_ != stages[stage].jobs.version()) return DecodeRun::Whole;
    Job* const* jobs = iter_jobs_.data();
    const std::uint64_t* ids = iter_candidates_.data();
    const std::size_t n = iter_candidates_.size();
    const std::uint64_t attempt = iter_attempt_;
    // What is left is kept here during the walk and handed back where it stops.
    double rest = left;
    DecodeRun run = DecodeRun::Passed;
    for (; cursor < n; ++cursor) {
        Job* c = jobs[cursor];
        // Given already or passed over, as `next_candidate` skips.
        if (c->given == attempt || c->noted == passed) continue;
        j = c;
        if (c->mode != ir::RunMode::Decode) break;
        const auto out = give_decode(ids[cursor], *c, rest, plan);
        if (!out) {
            run = DecodeRun::Whole;
            break;
        }
        c->given = attempt;
        if (*out == GiveOutcome::Decoded && rest <= 0) {
            run = DecodeRun::Spent;
            break;
        }
    }
    left = rest;
    return run;
}

void Interp::finish_planning(ir::StageIdx stage, const ir::CStep& step, double demand,
                             const std::vector<double>* saved_registers, double admissions) {
    Plan& plan = iter_plan_;
    StageState& st = stages[stage];
    // A preemption during planning removes jobs from the engine; nothing else does.
    if (preempted_flag) {
        plan.erase(std::remove_if(plan.begin(), plan.end(),
                                  [&](const auto& e) { return st.jobs.find(e.first) == nullptr; }),
                   plan.end());
    }

    if (plan.empty() && !preempted_flag) {
        st.engine->idle_with_work = !st.kind.as<StepState>().waiting.empty() || admits_waiting(stage);
        // A body that planned nothing, admitted nothing and preempted nobody leaves no trace.
        if (saved_registers && admissions == 0) registers = *saved_registers;
        return;
    }

    // Start the iteration.
    st.engine->idle_with_work = false;
    const auto& waiting = st.kind.as<StepState>().waiting;
    double tokens = 0;
    double decoders = 0;
    double prefilled = 0;
    double kv_decode = 0;
    double kv_prefill = 0;
    // The plan's jobs carry a fresh stamp, so that the attention sum tells them apart at once.
    // While the resident totals are current, every job of the plan noted its owner's units when
    // they were worked out.
    const std::uint64_t in_plan = next_plan_stamp();
    const bool held_noted = !planning_held_stale;
    // The jobs the hand-outs found, when no job left and none moved since the attempt began.
    const bool found = !preempted_flag && st.jobs.places() == iter_plan_places_ && iter_plan_jobs_.size() == plan.size();
    const std::size_t planned = plan.size();
    const std::pair<std::uint64_t, double>* entries = plan.data();
    // Otherwise the list is filled here, for the running iteration to read.
    if (!found) iter_plan_jobs_.resize(planned);
    Job** planned_jobs = iter_plan_jobs_.data();
    const bool has_memory = step.memory.has_value();
    const ir::PoolIdx memory = step.memory.value_or(0);
    for (std::size_t i = 0; i < planned; ++i) {
        const auto [id, t] = entries[i];
        Job* j = found ? planned_jobs[i] : (planned_jobs[i] = st.jobs.find(id));
        advance_computed(*j, t);
        j->noted = in_plan;
        const bool decode = j->mode == ir::RunMode::Decode;
        tokens += t;
        if (decode) {
            decoders += 1;
        } else {
            prefilled += t;
        }
        if (has_memory && j->owner != kNoSlot) {
            // The owner's units: as noted with the resident totals, else its one part's of the
            // pool, else summed over its holds.
            if (!j->memory_sought) {
                j->memory_part = sole_held(memory, j->owner);
                j->memory_sought = true;
            }
            double held = 0;
            if (held_noted) {
                held = j->held;
            } else if (j->memory_part != nullptr) {
                held += j->memory_part->allocated;
            } else {
                held = held_by(memory, j->owner);
            }
            (decode ? kv_decode : kv_prefill) += held;
        }
    }
    const std::uint64_t jobs_places = st.jobs.places();
    double attention = 0;
    for (const auto& [id, a] : iter_attention_) {
        const Job* j = st.jobs.find(id);
        if (j != nullptr && j->noted == in_plan) attention += a;
    }
    CtxValues batch;
    batch.set(ir::CtxVar::Ntok, tokens);
    batch.set(ir::CtxVar::Ndec, decoders);
    batch.set(ir::CtxVar::Npre, prefilled);
    batch.set(ir::CtxVar::Nres, static_cast<double>(waiting.size()));
    batch.set(ir::CtxVar::Kvb, kv_decode);
    batch.set(ir::CtxVar::Kvp, kv_prefill);
    batch.set(ir::CtxVar::Attn, attention);
    EvalCtx bc;
    bc.values = &batch;
    double duration = eval(step.cost, bc, Stream::Default);
    if (error) return;
    if (duration < 0) duration = 0;
    if (duration <= 0 && tokens > 0) {
        fail(fmt::format("engine `{}`: its `worker` is {} for an iteration of {} tokens; an iteration that "
                         "schedules tokens lasts a positive time",
                         platform::clipped(program.stages[stage].name), platform::shortest_plain(duration),
                         platform::shortest_plain(tokens)));
        return;
    }

    // Claims over iterations.
    CtxValues claim_values = batch;
    claim_values.set(ir::CtxVar::Demand, demand);
    claim_values.set(ir::CtxVar::Served, stage_served[stage]);
    claim_values.set(ir::CtxVar::Arrived, static_cast<double>(arrived));
    for (std::size_t i = 0; i < program.claims.size(); ++i) {
        const ir::Claim& claim = program.claims[i];
        const auto kind = claim.kind.kind();
        if (kind == ir::ClaimKind::Kind::AtEnd) continue;
        const ir::StageIdx on = kind == ir::ClaimKind::Kind::EveryIteration
                                    ? std::get<ir::ClaimKind::EveryIteration>(claim.kind.v).stage
                                    : std::get<ir::ClaimKind::SomeIteration>(claim.kind.v).stage;
        if (on != stage) continue;
        ClaimState& cs = claim_states[i];
        if (cs.given_failed) continue;
        EvalCtx cc;
        cc.values = &claim_values;
        const double v = eval(claim.expr, cc, Stream::Default);
        if (error) return;
        cs.checked += 1;
        if (v == 0) {
            cs.failures += 1;
            if (kind == ir::ClaimKind::Kind::EveryIteration && !cs.first) cs.first = now;
        } else if (kind == ir::ClaimKind::Kind::SomeIteration && !cs.first) {
            cs.first = now;
        }
    }

    stage_served[stage] += tokens;

    if (env_flags.trace_iter) {
        char clock[64];
        const auto end = std::to_chars(clock, clock + sizeof clock, now, std::chars_format::fixed, 4).ptr;
        std::string line = "ITER ";
        line.append(clock, end);
        for (const auto& [id, t] : plan) {
            const Job* j = st.jobs.find(id);
            std::uint64_t serial = kNoSlot;
            double turn = 0;
            if (j->owner != kNoSlot) {
                serial = sessions[j->owner].serial;
                turn = sessions[j->owner].attrs[program.slot_turn];
            }
            line += fmt::format(" {}:{}:{}{}", serial, platform::shortest_plain(turn),
                                j->mode == ir::RunMode::Decode ? "d" : "p", platform::shortest_plain(t));
        }
        double used = 0;
        double cached = 0;
        if (step.memory) {
            const double block = program.pools[*step.memory].block.value_or(1.0);
            used = pools[*step.memory].used / block;
            cached = pools[*step.memory].cached / block;
        }
        line += fmt::format(" | used {} cached {}\n", platform::shortest_plain(used), platform::shortest_plain(cached));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    if (run_log) {
        log::Iter ev;
        ev.stage = stage;
        ev.dur = duration;
        ev.tokens = tokens;
        for (const auto& [id, t] : plan) {
            const Job* j = st.jobs.find(id);
            if (j->owner != kNoSlot) ev.reqs.push_back(who(j->owner));
        }
        log(std::move(ev));
    }

    StepState& s = st.kind.as<StepState>();
    s.next_iteration += 1;
    // The plan's storage moves to the running iteration and comes back at its end.
    s.running.emplace();
    s.running->swap(plan);
    s.running_jobs.swap(iter_plan_jobs_);
    s.running_places = jobs_places;
    s.iteration = s.next_iteration;
    EngineState& engine = *st.engine;
    engine.iterations += 1;
    engine.prefill_only.set(now, prefilled > 0 && decoders <= 0 ? 1.0 : 0.0);
    engine.decode_only.set(now, decoders > 0 && prefilled <= 0 ? 1.0 : 0.0);
    engine.mixed.set(now, decoders > 0 && prefilled > 0 ? 1.0 : 0.0);
    engine.decodes.set(now, decoders);
    if (measuring && decoders > 0) {
        engine.decode_batch.add(decoders);
        engine.decode_step.add(duration);
    }
    push_event(kIterationEnd, stage, s.iteration, 0, now + duration);
}

// Built into the loop of `iteration_end`, its one caller, which books a token for nearly every
// resident at every iteration.
[[gnu::always_inline]] inline void Interp::engine_token(std::uint64_t slot, ir::StageIdx stage, bool decode,
                                                        const TokenRound& round) {
    Session& s = sessions[slot];
    const double turn = s.attrs[round.turn_slot];
    // The turn timing, booked on the main session (most tokens are a main session's own).
    const std::uint64_t m = s.leg.kind == Leg::Kind::Main ? slot : main_of(slot);
    if (m != kNoSlot) {
        Timing& t = m == slot ? s.timing : sessions[m].timing;
        if (t.phase != Timing::Phase::Done && turn == t.turn_no) {
            if (t.first_token) {
                t.after_first += 1;
            } else if (decode) {
                if (t.phase == Timing::Phase::PrefillServed) {
                    t.after_first += 1;
                    first_token(slot, t.prefill_end);
                } else {
                    first_token(slot, round.now);
                }
            } else {
                t.phase = Timing::Phase::PrefillServed;
                t.prefill_end = round.now;
            }
        }
    }
    // The inter-token gap.
    LastToken& last = s.last_token;
    bool chain_decode = false;
    if (last.state != LastToken::State::None && last.turn == turn) {
        if (decode || last.decode) {
            if (round.measuring) round.itl->push(round.now - last.at);
            chain_decode = last.decode;
        } else if (last.state == LastToken::State::Preempted && last.stage == stage && round.measuring) {
            round.itl->push(round.now - last.at);
        }
    }
    last.turn = turn;
    last.at = round.now;
    last.stage = stage;
    last.decode = decode || chain_decode;
    last.state = LastToken::State::Set;
}

void Interp::iteration_end(ir::StageIdx stage, std::uint64_t id) {
    StageState& st = stages[stage];
    if (st.kind.tag() != Kind::Tag::Step) VORN_FATAL("internal error: entered unreachable code");
    StepState& step = st.kind.as<StepState>();
    if (!step.running || step.iteration != id) return;  // none running, or a stale end
    iter_plan_.swap(*step.running);
    step.running.reset();
    EngineState& engine = *st.engine;
    engine.prefill_only.set(now, 0.0);
    engine.decode_only.set(now, 0.0);
    engine.mixed.set(now, 0.0);
    engine.decodes.set(now, 0.0);

    // A token touches the sessions and the stage's gap histogram, never a job, so each is booked
    // as its job is advanced; the finished jobs leave after every token is booked. Nothing a
    // token does moves the clock, the warm-up mark or the turn attribute's slot.
    const TokenRound round{now, measuring, program.slot_turn, &engine.itl};
    iter_finished_.clear();
    const std::size_t planned = iter_plan_.size();
    const std::pair<std::uint64_t, double>* entries = iter_plan_.data();
    const auto book = [&](Job* j, std::uint64_t job, double t) __attribute__((always_inline)) {
        const double work = j->work - t;
        j->work = work;
        const bool decode = j->mode == ir::RunMode::Decode;
        const bool finished = work <= kAmountEps;
        const std::uint64_t owner = j->owner;
        if (owner != kNoSlot && (decode || finished)) engine_token(owner, stage, decode, round);
        if (finished) iter_finished_.push_back(job);
    };
    // The jobs found at the start serve while no job left and none moved since; otherwise each is
    // found again, and one that left is passed over.
    if (st.jobs.places() == step.running_places && step.running_jobs.size() == planned) {
        Job* const* carried = step.running_jobs.data();
        for (std::size_t i = 0; i < planned; ++i) book(carried[i], entries[i].first, entries[i].second);
    } else {
        for (std::size_t i = 0; i < planned; ++i) {
            if (Job* j = st.jobs.find(entries[i].first)) book(j, entries[i].first, entries[i].second);
        }
    }
    // A finished job is reported from its cell, then leaves: reporting reads no other job.
    for (std::uint64_t job : iter_finished_) {
        const Job* j = st.jobs.find(job);
        if (!j) continue;
        auto it = std::find(step.waiting.begin(), step.waiting.end(), job);
        if (it != step.waiting.end()) step.waiting.erase(it);
        job_done(stage, *j);
        st.jobs.erase(job);
    }
}

}  // namespace vorn::engine::interp
