// Stages and jobs: creating, beginning, completing and cancelling jobs; first-in first-out,
// processor-sharing and delay service; the waiting lists of engines; the per-stage statistics
// and the smoothed estimates. Work on a shared link moves as a flow (flows.cpp).
//
// A processor-sharing stage keeps a virtual time that grows at the rate each of its jobs is
// served; a job's finish tag is the virtual time at which its work is done, so the job with the
// smallest tag finishes first. Rates change only at the end of an instant, for the stages whose
// set of jobs changed during it, and each re-rate plans one completion under a new epoch: an
// earlier completion event then carries an old epoch and is dropped when it is taken.

#include <algorithm>
#include <limits>

#include "engine/interp/interp.hpp"
#include "ir/fold.hpp"

namespace vorn::engine::interp {

namespace {

// The order of an engine's waiting list: the owner's admission ticket, after every admitted
// session for a job without an owner or an owner never admitted.
std::uint64_t admission_key(const SlotTable<Session>& sessions, const Job& j) {
    if (j.owner == kNoSlot) return std::numeric_limits<std::uint64_t>::max();
    return sessions[j.owner].ticket.value_or(std::numeric_limits<std::uint64_t>::max());
}

// Advances a processor-sharing stage's virtual time to the clock. No time passed means no
// progress (without the test an infinite rate would make 0 × inf a NaN virtual time).
void advance(PsState& ps, double now) {
    const double dt = now - ps.since;
    if (dt > 0) ps.vtime = ps.vtime + dt * ps.rate;
    ps.since = now;
}

}  // namespace

void Interp::start_job(ir::StageIdx stage, std::uint64_t owner, ir::RunMode mode,
                       std::optional<ir::PoolIdx> growing, double work, double latency) {
    StageState& st = stages[stage];
    // A link's work is a flow, which takes its id itself: the job counter moves once per run.
    if (st.kind.tag() == Kind::Tag::Link) {
        const ir::StageIdx one[1] = {stage};
        start_flow(one, owner, work, latency);
        return;
    }
    const std::uint64_t id = next_job++;
    // No work and no latency: done at once, without a job (a NaN counts as positive).
    if (work <= 0 && latency <= 0) {
        if (owner != kNoSlot) {
            sessions[owner].status = Status::ready();
            ready.push_back(owner);
        }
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
    Job& job = insert_job(stage, id);
    job.owner = owner;
    job.growing = growing;
    job.target = target;
    job.work = work;
    job.created = now;
    job.mode = mode;
    if (latency > 0) {
        push_event(kLatencyEnd, stage, id, 0, now + latency);
    } else {
        begin_job(stage, id, job);
    }
}

void Interp::begin_job(ir::StageIdx stage, std::uint64_t id, Job& job) {
    StageState& st = stages[stage];
    Job* j = &job;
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
        case Kind::Tag::Ps: {
            PsState& ps = st.kind.as<PsState>();
            advance(ps, now);
            const double tag = j->work + ps.vtime;
            j->work = tag;
            j->started = true;
            j->start = now;
            ps.finish.push(tag, id);
            ps.active += 1;
            if (!ps.dirty) {
                ps.dirty = true;
                stage_ws_.ps_dirty.push_back(stage);
            }
            break;
        }
        case Kind::Tag::Delay:
            j->started = true;
            j->start = now;
            st.kind.as<DelayState>().started += 1;
            push_event(kCompletion, stage, id, 0, now + j->work);
            break;
        case Kind::Tag::Step: {
            j->started = true;
            j->start = now;
            const std::uint64_t key = admission_key(sessions, *j);
            auto& waiting = st.kind.as<StepState>().waiting;
            // Before the first job whose key is greater: after every job with an equal key. The
            // list is sorted by key (a resident's owner waits on its job, so its ticket stays), and
            // a new job's key is mostly the largest: the place is found from the back, and the last
            // job's kept key settles the commonest case at once.
            auto at = waiting.end();
            EngineState& engine = *st.engine;
            const bool after_back = engine.back_kept && !waiting.empty() && waiting.back() == engine.back_id &&
                                    engine.back_key <= key;
            while (!after_back && at != waiting.begin()) {
                const Job* o = st.jobs.find(*(at - 1));
                VORN_ASSERT(o != nullptr, "no entry found for key");
                if (admission_key(sessions, *o) <= key) break;
                --at;
            }
            const bool at_back = at == waiting.end();
            add_resident(stage, at, id);
            if (at_back) {
                engine.back_kept = true;
                engine.back_id = id;
                engine.back_key = key;
            }
            break;
        }
        case Kind::Tag::Link:
            VORN_FATAL("internal error: entered unreachable code: `start_job` hands a shared stage to `start_flow`");
    }
}

void Interp::fifo_fill(ir::StageIdx stage) {
    StageState& st = stages[stage];
    if (st.kind.tag() != Kind::Tag::Fifo) return;
    FifoState& f = st.kind.as<FifoState>();
    // Jobs are started in queue order; their completions are planned in the same order.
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
        cancel_flow(id);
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
            // The stage is re-rated even when the job was still in its latency, outside the
            // finish order: the re-rate plans its completion event anew either way.
            if (!ps.dirty) {
                ps.dirty = true;
                stage_ws_.ps_dirty.push_back(stage);
            }
            if (!job.started) break;
            ps.active -= 1;
            // Its entry stays in the heap; drop the dead ones once they outnumber the live.
            const std::size_t dead = ps.finish.size() - ps.active;
            if (dead > 64 && dead > ps.active) {
                ps.finish.compact([&](std::uint64_t x) { return st.jobs.find(x) != nullptr; });
            }
            break;
        }
        case Kind::Tag::Delay:
            // Its completion event finds no job and is ignored.
            if (job.started) st.kind.as<DelayState>().started -= 1;
            break;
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
        flow_completion(id, epoch);
        return;
    }
    if (tag == Kind::Tag::Ps && epoch != st.kind.as<PsState>().epoch) return;
    if (tag == Kind::Tag::Step) {
        VORN_FATAL("internal error: entered unreachable code: step jobs finish at iteration ends");
    }
    // The job is read in its cell and removed once it is done with: nothing below adds jobs.
    const Job* found = st.jobs.find(id);
    if (found == nullptr) return;
    const Job& job = *found;
    switch (tag) {
        case Kind::Tag::Fifo: {
            auto& serving = st.kind.as<FifoState>().serving;
            auto it = std::find(serving.begin(), serving.end(), id);
            if (it != serving.end()) serving.erase(it);
            break;
        }
        case Kind::Tag::Ps: {
            PsState& ps = st.kind.as<PsState>();
            advance(ps, now);
            // The current completion is always the heap's top: the finish order has not changed
            // since the re-rate that planned it. Its entry leaves with it.
            if (!ps.finish.empty() && ps.finish.top().id == id) ps.finish.pop();
            ps.active -= 1;
            // The clock snaps forward to the finishing job.
            if (ps.vtime < job.work) ps.vtime = job.work;
            if (!ps.dirty) {
                ps.dirty = true;
                stage_ws_.ps_dirty.push_back(stage);
            }
            break;
        }
        case Kind::Tag::Delay: st.kind.as<DelayState>().started -= 1; break;
        default: break;
    }
    job_done(stage, job);
    st.jobs.erase(id);
    if (tag == Kind::Tag::Fifo) fifo_fill(stage);
}

void Interp::latency_end(ir::StageIdx stage, std::uint64_t id) {
    StageState& st = stages[stage];
    Job* j = st.jobs.find(id);
    if (!j) return;
    if (st.kind.tag() == Kind::Tag::Link) {
        flow_latency_end(stage, id);
        return;
    }
    begin_job(stage, id, *j);
}

void Interp::rerate_ps() {
    auto& dirty = stage_ws_.ps_dirty;
    if (dirty.empty()) return;
    std::sort(dirty.begin(), dirty.end());
    for (const ir::StageIdx stage : dirty) {
        StageState& st = stages[stage];
        PsState& ps = st.kind.as<PsState>();
        const std::uint64_t n = ps.active;
        double capacity = 0;
        if (n > 0) {
            const auto& kind = std::get<ir::CStageKind::Ps>(program.stages[stage].kind.v);
            CtxValues values;
            values.set(ir::CtxVar::N, static_cast<double>(n));
            EvalCtx c;
            c.values = &values;
            capacity = eval(kind.capacity, c, Stream::Default);
        }
        advance(ps, now);
        ps.rate = n > 0 ? capacity / static_cast<double>(n) : 0.0;
        ps.epoch += 1;
        ps.dirty = false;
        if (n > 0 && ps.rate > 0) {
            // Entries of jobs that left are dropped as they surface.
            while (!ps.finish.empty() && st.jobs.find(ps.finish.top().id) == nullptr) ps.finish.pop();
            VORN_ASSERT(!ps.finish.empty(), "a busy stage has a job to finish");
            const FinishHeap::Entry& first = ps.finish.top();
            const double delay = ir::nan_max((first.tag - ps.vtime) / ps.rate, 0.0);
            push_event(kCompletion, stage, first.id, ps.epoch, now + delay);
        }
    }
    dirty.clear();
}

bool Interp::any_started(ir::StageIdx stage) const {
    const StageState& st = stages[stage];
    switch (st.kind.tag()) {
        case Kind::Tag::Fifo: return !st.kind.as<FifoState>().serving.empty();
        case Kind::Tag::Ps: return st.kind.as<PsState>().active > 0;
        case Kind::Tag::Delay: return st.kind.as<DelayState>().started > 0;
        // An engine's started jobs are its residents: begun jobs join the waiting list, and leave
        // it when they finish or are removed.
        case Kind::Tag::Step: return !st.kind.as<StepState>().waiting.empty();
        default: break;
    }
    bool any = false;
    st.jobs.for_each([&](std::uint64_t, const Job& j) { any = any || j.started; });
    return any;
}

}  // namespace vorn::engine::interp
