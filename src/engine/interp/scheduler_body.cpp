// Scheduler bodies: running an engine's `scheduler` statements (serve, admit, if, set) over one
// planning attempt, as the plan of an iteration in place of the engine's own planner.

#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::engine::interp {

namespace {

// The planning state of one attempt, which a scheduler body reads and changes.
struct PlanState {
    ir::StageIdx stage = 0;
    const ir::CStep* step = nullptr;
    double budget = 0;
    double chunk = 0;
    double left = 0;
    double admissions = 0;
    bool stop = false;
    Plan* plan = nullptr;
    std::vector<std::pair<std::uint64_t, double>>* attention = nullptr;
};

// Runs a scheduler body. The jobs the attempt has considered carry its stamp (`Job::given`); the
// jobs a `serve` passed over, or that were residents before an admission, carry the stamp of that
// step (`Job::noted`). The candidate lists are the interpreter's scratch lists.
class BodyRunner {
public:
    BodyRunner(Interp& in, PlanState& st) : in_(in), st_(st) {}

    void run(const std::vector<ir::CIter>& body) {
        if (platform::stack_low()) return platform::on_more_stack([&] { run(body); });
        for (const ir::CIter& s : body) {
            if (in_.error) return;
            switch (s.kind()) {
                case ir::CIter::Kind::Serve: serve(std::get<ir::CIter::Serve>(s.v)); break;
                case ir::CIter::Kind::Admit: admit(std::get<ir::CIter::Admit>(s.v)); break;
                case ir::CIter::Kind::Branch: {
                    const auto& b = std::get<ir::CIter::Branch>(s.v);
                    const bool yes = guard(b.guard, "an `if` in a `scheduler`");
                    if (in_.error) return;
                    run(yes ? b.then_body : b.else_body);
                    break;
                }
                case ir::CIter::Kind::Set: {
                    const auto& x = std::get<ir::CIter::Set>(s.v);
                    const double v = plan_value(x.e);
                    in_.registers[x.reg] = v;
                    if (!std::isfinite(v) && !in_.error) {
                        in_.fail(fmt::format("engine `{}`: `set {}` read {}; a register holds a finite number",
                                             engine_name(), platform::clipped(in_.program.registers[x.reg].name),
                                             platform::shortest_plain(v)));
                    }
                    break;
                }
            }
        }
    }

private:
    // The engine as its messages quote it.
    std::string engine_name() const { return platform::clipped(in_.program.stages[st_.stage].name); }

    std::span<const ir::CExpr> serve_keys() const {
        const auto* by = std::get_if<ir::CServe::By>(&st_.step->serve.v);
        if (!by) VORN_FATAL("internal error: entered unreachable code: refused with a body");
        return by->keys;
    }

    double plan_value(const ir::CExpr& e) {
        CtxValues v = in_.planning_totals(st_.stage, st_.step->memory);
        double tokens = 0;
        double prefilled = 0;
        const StageState& stage = in_.stages[st_.stage];
        for (const auto& [id, t] : *st_.plan) {
            tokens += t;
            const Job* j = stage.jobs.find(id);
            if (j && j->mode == ir::RunMode::Prefill) prefilled += t;
        }
        v.set(ir::CtxVar::Ntok, tokens);
        v.set(ir::CtxVar::Npre, prefilled);
        v.set(ir::CtxVar::Admitted, st_.admissions);
        v.set(ir::CtxVar::Preempted, in_.preempted_now);
        EvalCtx c;
        c.values = &v;
        return in_.eval(e, c, Stream::Default);
    }

    bool guard(const ir::CExpr& e, std::string_view what) {
        const double v = plan_value(e);
        if (v != 0 && v != 1 && !in_.error) {
            in_.fail(fmt::format("engine `{}`: {} read {}; a test is 1 or 0", engine_name(), what,
                                 platform::shortest_plain(v)));
        }
        return v == 1;
    }

    bool serves(std::uint64_t job, const ir::CExpr& e) {
        const StageState& stage = in_.stages[st_.stage];
        const Job* j = stage.jobs.find(job);
        VORN_ASSERT(j != nullptr, "no entry found for key");
        CtxValues v = in_.planning_totals(st_.stage, st_.step->memory);
        v.set(ir::CtxVar::Decoding, j->mode == ir::RunMode::Decode ? 1.0 : 0.0);
        v.set(ir::CtxVar::Admission,
              j->owner == kNoSlot ? 0.0 : static_cast<double>(in_.sessions[j->owner].ticket.value_or(0)));
        v.set(ir::CtxVar::Remaining, j->work);
        EvalCtx c;
        c.session = j->owner;
        c.values = &v;
        return in_.eval(e, c, Stream::Default) != 0;  // NaN serves
    }

    // Hands tokens to the job. Tells whether this hand-out preempted someone, and whether it grew
    // a pool (a growth can change what state-reading keys and the resident totals read).
    GiveOutcome give(std::uint64_t job, Job* j, bool& preempted, bool& grew) {
        // The counts, not the flag: after the first preemption of this planning the flag stays set,
        // and a later one must still be seen (its victims' jobs leave the candidate list).
        const double preempted_before = in_.preempted_now;
        const std::uint64_t grown_before = in_.grown_now;
        const GiveOutcome out =
            in_.give(st_.stage, job, j, GiveMode::Shared, st_.left, *st_.plan, st_.chunk, st_.budget, *st_.attention);
        preempted = in_.preempted_now != preempted_before;
        grew = in_.grown_now != grown_before;
        if (preempted || grew) in_.planning_totals_stale = true;
        if (preempted) in_.planning_held_stale = true;
        return out;
    }

    void serve(const ir::CIter::Serve& s) {
        const std::span<const ir::CExpr> keys = s.by ? std::span<const ir::CExpr>(*s.by) : serve_keys();
        const bool reads_state = keys_read_state(keys);
        const std::uint64_t attempt = in_.iter_attempt_;
        const std::uint64_t passed = in_.next_plan_stamp();
        JobTable<Job>& jobs = in_.stages[st_.stage].jobs;
        // The order stands until something changes a key; a cursor walks it meanwhile. Every
        // candidate before the cursor was given or passed over.
        bool sorted = false;
        std::size_t cursor = 0;
        while (st_.left > 0) {
            Job* j = in_.next_candidate(st_.stage, keys, st_.step->memory, passed, sorted, cursor);
            if (in_.error || j == nullptr) return;
            // Decodes that grow nothing are handed their tokens in a row when no filter picks them.
            if (!s.only && j->mode == ir::RunMode::Decode) {
                const DecodeRun run = in_.serve_decodes(st_.stage, passed, cursor, j, st_.left, *st_.plan);
                if (run == DecodeRun::Spent) return;
                if (run == DecodeRun::Passed) continue;
            }
            const std::uint64_t job = in_.iter_candidates_[cursor];
            if (s.only) {
                const bool yes = serves(job, *s.only);
                if (in_.error) return;
                if (!yes) {
                    jobs.find(job)->noted = passed;
                    continue;
                }
            }
            j->given = attempt;
            bool preempted = false;
            bool grew = false;
            const GiveOutcome out = give(job, j, preempted, grew);
            if (preempted || (grew && reads_state)) sorted = false;
            if (in_.error || out == GiveOutcome::PlanningEnds) return;
            if (out == GiveOutcome::BelowGranule) st_.stop = true;
        }
    }

    void admit(const ir::CIter::Admit& a) {
        if (st_.left <= 0 || st_.stop) return;
        std::vector<std::uint64_t>& candidates = in_.iter_candidates_;
        const std::uint64_t attempt = in_.iter_attempt_;
        const bool exclusive = st_.step->serve.kind() == ir::CServe::Kind::ExclusivePrefill;
        // A pass that preempted ends the loop, as it ends the native planner's: the memory a
        // preemption frees would admit the victim again, whose growth preempts another, and the
        // instant would never end.
        const double preempted_at_start = in_.preempted_now;
        do {
            if (a.gate) {
                const bool open = guard(*a.gate, "`admit waiting while (…)`");
                if (in_.error || !open) return;
            }
            StageState& stage = in_.stages[st_.stage];
            const auto& waiting = stage.kind.as<StepState>().waiting;
            // The residents before this admission carry its stamp.
            const std::uint64_t before = in_.next_plan_stamp();
            for (std::uint64_t id : waiting) {
                Job* j = stage.jobs.find(id);
                VORN_ASSERT(j != nullptr, "no entry found for key");
                j->noted = before;
            }
            // An admission that fails changes nothing the totals read.
            if (!in_.admit_bound(st_.stage, st_.left)) return;
            in_.planning_totals_stale = true;
            in_.planning_held_stale = true;
            if (in_.error) return;
            st_.admissions += 1;
            if (exclusive) {
                candidates.assign(waiting.begin(), waiting.end());
                in_.iter_jobs_version_ = Interp::kNoStamp;
            } else {
                in_.order_by(st_.stage, serve_keys(), st_.step->memory, candidates);
                if (in_.error) return;
            }
            for (std::uint64_t job : candidates) {
                Job* j = stage.jobs.find(job);
                // A job a preemption took away during this loop gets nothing.
                if (j == nullptr || j->noted == before || j->given == attempt) continue;
                if (st_.left <= 0) return;
                if (a.only) {
                    const bool yes = serves(job, *a.only);
                    if (in_.error) return;
                    if (!yes) continue;
                }
                j = stage.jobs.find(job);
                j->given = attempt;
                bool preempted = false;
                bool grew = false;
                const GiveOutcome out = give(job, j, preempted, grew);
                if (in_.error || out == GiveOutcome::PlanningEnds) return;
                if (out == GiveOutcome::BelowGranule) {
                    st_.stop = true;
                    return;
                }
            }
        } while (st_.left > 0 && !st_.stop && in_.preempted_now == preempted_at_start);
    }

    Interp& in_;
    PlanState& st_;
};

}  // namespace

double Interp::run_scheduler_body(ir::StageIdx stage, const ir::CStep& step, double budget, double chunk) {
    PlanState ps;
    ps.stage = stage;
    ps.step = &step;
    ps.budget = budget;
    ps.chunk = chunk;
    ps.left = budget;
    ps.plan = &iter_plan_;
    ps.attention = &iter_attention_;
    BodyRunner(*this, ps).run(*step.iteration);
    return ps.admissions;
}

}  // namespace vorn::engine::interp
