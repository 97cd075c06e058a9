// Stages and jobs: creating, beginning, completing and cancelling jobs, first-in first-out and
// delay service, and the per-stage statistics and estimates.
//
// Processor-sharing stages, engines and shared links are not served yet: a `run` on one of them
// is refused where the statement runs, and the paths below that only they reach record the same
// refusal.

#include <algorithm>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"

namespace vorn::engine::interp {

namespace {

const char* feature_of(Kind::Tag t) {
    switch (t) {
        case Kind::Tag::Ps: return "processor-sharing stages";
        case Kind::Tag::Step: return "engines";
        case Kind::Tag::Link: return "shared links";
        default: return "this stage kind";
    }
}

}  // namespace

void Interp::start_job(ir::StageIdx stage, std::uint64_t owner, ir::RunMode mode,
                       std::optional<ir::PoolIdx> growing, double work, double latency) {
    const std::uint64_t id = next_job++;
    // No work and no latency: done at once, without a job (a NaN counts as positive).
    if (work <= 0 && latency <= 0) {
        if (owner != kNoSlot) {
            sessions[owner].status = Status::ready();
            ready.push_back(owner);
        }
        return;
    }
    StageState& st = stages[stage];
    if (st.kind.tag() == Kind::Tag::Link) {
        unsupported(fmt::format("run {}", program.stages[stage].name), feature_of(Kind::Tag::Link));
        return;
    }
    if (owner != kNoSlot) {
        sessions[owner].status = Status::in_stage(stage, id);
        if (run_log) log(log::Run{who(owner), {stage}, mode});
    }
    double target = 0;
    if (owner != kNoSlot && growing) {
        const Session& s = sessions[owner];
        bool found = false;
        for (auto h = s.holds.rbegin(); h != s.holds.rend() && !found; ++h) {
            for (const Held& part : h->parts) {
                if (part.pool == *growing) {
                    target = part.computed + work;
                    found = true;
                    break;
                }
            }
        }
        VORN_ASSERT(found, "a growing run is inside a hold of its pool");
    } else {
        growing.reset();
    }
    Job job;
    job.owner = owner;
    job.growing = growing;
    job.target = target;
    job.work = work;
    job.created = now;
    job.mode = mode;
    st.jobs.insert(id, std::move(job));
    if (latency > 0) {
        push_event(kLatencyEnd, stage, id, 0, now + latency);
    } else {
        begin_job(stage, id);
    }
}

void Interp::begin_job(ir::StageIdx stage, std::uint64_t id) {
    StageState& st = stages[stage];
    Job* j = st.jobs.find(id);
    VORN_ASSERT(j != nullptr, "no entry found for key");
    if (j->work <= 0) {
        Job done;
        st.jobs.take(id, done);
        job_done(stage, done);
        return;
    }
    switch (st.kind.tag()) {
        case Kind::Tag::Fifo:
            st.kind.as<FifoState>().queue.push_back(id);
            fifo_fill(stage);
            break;
        case Kind::Tag::Delay:
            j->started = true;
            j->start = now;
            push_event(kCompletion, stage, id, 0, now + j->work);
            break;
        case Kind::Tag::Ps:
        case Kind::Tag::Step:
            unsupported(fmt::format("run {}", program.stages[stage].name), feature_of(st.kind.tag()));
            break;
        case Kind::Tag::Link:
            VORN_FATAL("internal error: entered unreachable code: `start_job` hands a shared stage to `start_flow`");
    }
}

void Interp::fifo_fill(ir::StageIdx stage) {
    StageState& st = stages[stage];
    if (st.kind.tag() != Kind::Tag::Fifo) return;
    FifoState& f = st.kind.as<FifoState>();
    while (f.serving.size() < f.servers && !f.queue.empty()) {
        const std::uint64_t id = f.queue.pop_front();
        Job* j = st.jobs.find(id);
        VORN_ASSERT(j != nullptr, "no entry found for key");
        j->started = true;
        j->start = now;
        f.serving.push_back(id);
        push_event(kCompletion, stage, id, 0, now + j->work);
    }
}

void Interp::job_done(ir::StageIdx stage, const Job& job) {
    StageState& st = stages[stage];
    const double s = job.started ? job.start : job.created;
    const double service = now - s;
    const double wait = s - job.created;
    if (st.done > 0) {
        st.service_ewma = 0.99 * st.service_ewma + 0.01 * service;
        st.wait_ewma = 0.99 * st.wait_ewma + 0.01 * wait;
    } else {
        st.service_ewma = service;
        st.wait_ewma = wait;
    }
    if (st.last_start) {
        const double gap = s - *st.last_start;
        st.gap_ewma = st.gap_ewma ? 0.01 * gap + 0.99 * *st.gap_ewma : gap;
    }
    st.last_start = s;
    st.done += 1;
    if (measuring) {
        st.completed += 1;
        st.wait.add(wait);
        st.service.add(service);
    }
    if (job.owner != kNoSlot) {
        sessions[job.owner].status = Status::ready();
        ready.push_back(job.owner);
        if (run_log) log(log::Done{who(job.owner), stage});
    }
}

void Interp::remove_job(ir::StageIdx stage, std::uint64_t id) {
    StageState& st = stages[stage];
    if (st.kind.tag() == Kind::Tag::Link) {
        unsupported(fmt::format("run {}", program.stages[stage].name), feature_of(Kind::Tag::Link));
        return;
    }
    Job job;
    if (!st.jobs.take(id, job)) return;
    switch (st.kind.tag()) {
        case Kind::Tag::Fifo: {
            FifoState& f = st.kind.as<FifoState>();
            auto it = std::find(f.serving.begin(), f.serving.end(), id);
            if (it != f.serving.end()) {
                f.serving.erase(it);
                fifo_fill(stage);
            } else {
                f.queue.erase_if([id](std::uint64_t x) { return x == id; });
            }
            break;
        }
        case Kind::Tag::Ps: {
            PsState& ps = st.kind.as<PsState>();
            ps.finish.erase({OrdF64{job.work}, id});
            ps.dirty = true;
            break;
        }
        case Kind::Tag::Delay: break;
        case Kind::Tag::Step: {
            StepState& step = st.kind.as<StepState>();
            auto it = std::find(step.waiting.begin(), step.waiting.end(), id);
            if (it != step.waiting.end()) step.waiting.erase(it);
            if (step.running) {
                auto& plan = *step.running;
                plan.erase(std::remove_if(plan.begin(), plan.end(), [id](const auto& e) { return e.first == id; }),
                           plan.end());
            }
            break;
        }
        case Kind::Tag::Link: break;
    }
}

void Interp::completion(ir::StageIdx stage, std::uint64_t id, std::uint64_t epoch) {
    StageState& st = stages[stage];
    const Kind::Tag tag = st.kind.tag();
    if (tag == Kind::Tag::Link) {
        unsupported(fmt::format("run {}", program.stages[stage].name), feature_of(tag));
        return;
    }
    if (tag == Kind::Tag::Ps && epoch != st.kind.as<PsState>().epoch) return;
    if (tag == Kind::Tag::Step) {
        VORN_FATAL("internal error: entered unreachable code: step jobs finish at iteration ends");
    }
    Job job;
    if (!st.jobs.take(id, job)) return;
    switch (tag) {
        case Kind::Tag::Fifo: {
            auto& serving = st.kind.as<FifoState>().serving;
            auto it = std::find(serving.begin(), serving.end(), id);
            if (it != serving.end()) serving.erase(it);
            break;
        }
        case Kind::Tag::Ps: unsupported(fmt::format("run {}", program.stages[stage].name), feature_of(tag)); return;
        default: break;
    }
    job_done(stage, job);
    if (tag == Kind::Tag::Fifo) fifo_fill(stage);
}

void Interp::latency_end(ir::StageIdx stage, std::uint64_t id) {
    StageState& st = stages[stage];
    if (st.kind.tag() == Kind::Tag::Link) {
        unsupported(fmt::format("run {}", program.stages[stage].name), feature_of(Kind::Tag::Link));
        return;
    }
    if (!st.jobs.find(id)) return;
    begin_job(stage, id);
}

bool Interp::any_started(ir::StageIdx stage) const {
    const StageState& st = stages[stage];
    if (st.kind.tag() == Kind::Tag::Fifo) return !st.kind.as<FifoState>().serving.empty();
    bool any = false;
    st.jobs.for_each([&](std::uint64_t, const Job& j) { any = any || j.started; });
    return any;
}

}  // namespace vorn::engine::interp
