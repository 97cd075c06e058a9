// Flows on links: work that crosses one or more shared links at one rate, the links dividing
// their capacity among their flows by their fabric's policy (max-min fair or bottleneck).
//
// A flow holds a job under its id at every link it crosses. Its remaining work falls linearly at
// its rate; rates change only at the end of an instant, when the set of flows changed: the
// connected group of links around the changed ones is solved again, and the one flow that
// finishes first gets a completion event under a new flow epoch, which makes every earlier
// completion event stale.

#include <algorithm>
#include <limits>

#include "engine/interp/interp.hpp"
#include "ir/fold.hpp"
#include "platform/total_order.hpp"

namespace vorn::engine::interp {

void Interp::flows_advance() {
    const double dt = now - flows_since;
    if (dt > 0) {
        flows.for_each([&](std::uint64_t, Flow& f) { f.remaining = ir::nan_max(f.remaining - f.rate * dt, 0.0); });
    }
    flows_since = now;
}

void Interp::start_flow(std::span<const ir::StageIdx> stage_list, std::uint64_t owner, double work,
                        double latency) {
    VORN_ASSERT(!stage_list.empty(), "a flow crosses a stage");
    const std::uint64_t id = next_job++;
    // No work and no latency: done at once, without a flow (a NaN counts as positive).
    if (work <= 0 && latency <= 0) {
        if (owner != kNoSlot) {
            sessions[owner].status = Status::ready();
            ready.push_back(owner);
        }
        return;
    }
    const ir::StageIdx first = stage_list.front();
    if (owner != kNoSlot) {
        sessions[owner].status = Status::in_stage(first, id);
        if (run_log) {
            log(log::Run{who(owner), std::vector<ir::StageIdx>(stage_list.begin(), stage_list.end()),
                         ir::RunMode::Plain});
        }
    }
    flows_advance();
    const bool at_once = latency <= 0;
    for (std::size_t i = 0; i < stage_list.size(); ++i) {
        const ir::StageIdx s = stage_list[i];
        StageState& st = stages[s];
        if (st.kind.tag() != Kind::Tag::Link) {
            VORN_FATAL("internal error: entered unreachable code: a flow holds shared stages only");
        }
        // A stage listed twice holds the flow's one job.
        if (st.jobs.find(id) != nullptr) continue;
        Job job;
        job.owner = i == 0 ? owner : kNoSlot;
        job.work = work;
        job.created = now;
        job.start = now;
        job.started = at_once;
        insert_job(s, id, std::move(job));
    }
    Flow& f = flows.insert(id, Flow{StageList(stage_list), work, 0.0, at_once});
    if (!at_once) {
        // The flow takes part in no solve until its latency is over.
        push_event(kLatencyEnd, first, id, 0, now + latency);
        return;
    }
    flows_dirty.insert(flows_dirty.end(), f.stages.begin(), f.stages.end());
    flows_changed = true;
}

void Interp::flow_done(std::uint64_t id) {
    flows_advance();
    Flow f;
    if (flows.take(id, f)) {
        flows_dirty.insert(flows_dirty.end(), f.stages.begin(), f.stages.end());
        // The jobs complete at every stage; only the first stage's wakes the owner.
        for (const ir::StageIdx s : f.stages) {
            Job job;
            if (stages[s].jobs.take(id, job)) job_done(s, job);
        }
    }
    flows_changed = true;
}

void Interp::flow_completion(std::uint64_t id, std::uint64_t epoch) {
    if (epoch == flow_epoch) flow_done(id);
}

void Interp::flow_latency_end(ir::StageIdx stage, std::uint64_t id) {
    (void)stage;
    flows_advance();
    Flow* f = flows.find(id);
    if (f == nullptr) return;
    f->started = true;
    for (const ir::StageIdx s : f->stages) {
        if (Job* j = stages[s].jobs.find(id)) {
            j->started = true;
            j->start = now;
        }
    }
    if (f->remaining <= 0) {
        flow_done(id);
        return;
    }
    flows_dirty.insert(flows_dirty.end(), f->stages.begin(), f->stages.end());
    flows_changed = true;
}

void Interp::cancel_flow(std::uint64_t id) {
    flows_advance();
    Flow f;
    if (!flows.take(id, f)) return;
    flows_dirty.insert(flows_dirty.end(), f.stages.begin(), f.stages.end());
    for (const ir::StageIdx s : f.stages) {
        Job gone;
        stages[s].jobs.take(id, gone);
    }
    flows_changed = true;
}

void Interp::flows_reschedule() {
    flows_changed = false;
    flows_advance();
    StageWorkspace& ws = stage_ws_;
    if (ws.seen.size() < stages.size()) {
        ws.seen.resize(stages.size(), 0);
        ws.residual.resize(stages.size(), 0.0);
        ws.crossing.resize(stages.size(), 0);
    }

    // The connected group of links around the dirty ones: links are joined by the flows they
    // share. Every flow met is affected.
    ws.stack.clear();
    ws.component.clear();
    ws.affected.clear();
    for (const ir::StageIdx s : flows_dirty) {
        if (!ws.seen[s]) {
            ws.seen[s] = 1;
            ws.stack.push_back(s);
        }
    }
    flows_dirty.clear();
    while (!ws.stack.empty()) {
        const ir::StageIdx s = ws.stack.back();
        ws.stack.pop_back();
        ws.component.push_back(s);
        stages[s].jobs.for_each([&](std::uint64_t id, const Job&) {
            ws.affected.push_back(id);
            const Flow* f = flows.find(id);
            VORN_ASSERT(f != nullptr, "no entry found for key");
            for (const ir::StageIdx t : f->stages) {
                if (!ws.seen[t]) {
                    ws.seen[t] = 1;
                    ws.stack.push_back(t);
                }
            }
        });
    }
    for (const ir::StageIdx s : ws.component) ws.seen[s] = 0;
    std::sort(ws.affected.begin(), ws.affected.end());
    ws.affected.erase(std::unique(ws.affected.begin(), ws.affected.end()), ws.affected.end());
    ws.affected_flows.clear();
    for (const std::uint64_t id : ws.affected) {
        Flow* f = flows.find(id);
        VORN_ASSERT(f != nullptr, "no entry found for key");
        ws.affected_flows.push_back(f);
    }

    for (const ir::Share policy : {ir::Share::MaxMin, ir::Share::Bottleneck}) {
        // The policy's flows, in increasing id order; flows still in their latency keep rate 0.
        ws.policy_flows.clear();
        for (Flow* f : ws.affected_flows) {
            const StageState& first = stages[f->stages.front()];
            if (first.kind.tag() != Kind::Tag::Link || first.kind.as<LinkState>().share != policy) continue;
            if (f->started) ws.policy_flows.push_back(f);
        }
        ws.policy_stages.clear();
        for (const ir::StageIdx s : ws.component) {
            if (stages[s].kind.tag() != Kind::Tag::Link) {
                VORN_FATAL("internal error: entered unreachable code: a flow holds shared stages only");
            }
            if (stages[s].kind.as<LinkState>().share == policy) ws.policy_stages.push_back(s);
        }
        if (ws.policy_flows.empty()) continue;

        if (policy == ir::Share::Bottleneck) {
            // Each flow runs at its tightest link's equal share among that link's started flows;
            // capacity a flow cannot use is not handed to the others.
            for (const ir::StageIdx s : ws.policy_stages) {
                std::uint64_t started = 0;
                stages[s].jobs.for_each([&](std::uint64_t, const Job& j) { started += j.started ? 1 : 0; });
                ws.crossing[s] = started;
            }
            for (Flow* f : ws.policy_flows) {
                double rate = kInf;
                for (const ir::StageIdx s : f->stages) {
                    const double q = stages[s].kind.as<LinkState>().capacity / static_cast<double>(ws.crossing[s]);
                    rate = ir::nan_min(rate, q);
                }
                f->rate = rate;
            }
            for (const ir::StageIdx s : ws.policy_stages) ws.crossing[s] = 0;
            continue;
        }

        // Max-min fairness by progressive filling: the link with the smallest fair share fixes
        // the rate of every open flow crossing it, which then leaves the other links' shares.
        for (const ir::StageIdx s : ws.policy_stages) {
            ws.residual[s] = stages[s].kind.as<LinkState>().capacity;
            ws.crossing[s] = 0;
        }
        for (const Flow* f : ws.policy_flows) {
            for (const ir::StageIdx s : f->stages) ws.crossing[s] += 1;
        }
        ws.fixed.assign(ws.policy_flows.size(), 0);
        std::size_t open = ws.policy_flows.size();
        while (open > 0) {
            bool found = false;
            ir::StageIdx best = 0;
            double best_share = 0;
            for (const ir::StageIdx s : ws.policy_stages) {
                if (ws.crossing[s] == 0) continue;
                const double fair = ws.residual[s] / static_cast<double>(ws.crossing[s]);
                const auto order = platform::total_cmp(fair, best_share);
                if (!found || order < 0 || (order == 0 && s < best)) {
                    found = true;
                    best = s;
                    best_share = fair;
                }
            }
            VORN_ASSERT(found, "an open flow holds a stage");
            const double share = ir::nan_max(best_share, 0.0);
            for (std::size_t i = 0; i < ws.policy_flows.size(); ++i) {
                if (ws.fixed[i]) continue;
                Flow* f = ws.policy_flows[i];
                if (std::find(f->stages.begin(), f->stages.end(), best) == f->stages.end()) continue;
                f->rate = share;
                ws.fixed[i] = 1;
                open -= 1;
                for (const ir::StageIdx t : f->stages) {
                    ws.residual[t] = ws.residual[t] - share;
                    ws.crossing[t] -= 1;
                }
            }
        }
        for (const ir::StageIdx s : ws.policy_stages) ws.crossing[s] = 0;
    }

    // Only the component's flows changed: the rates its links carry are summed again, each
    // link's flows in increasing id order (the affected flows hold every flow of the component).
    for (const ir::StageIdx s : ws.component) stages[s].kind.as<LinkState>().carried = 0;
    for (const Flow* f : ws.affected_flows) {
        for (std::size_t i = 0; i < f->stages.size(); ++i) {
            const ir::StageIdx s = f->stages[i];
            // A link listed twice holds the flow once.
            if (std::find(f->stages.begin(), f->stages.begin() + i, s) != f->stages.begin() + i) continue;
            LinkState& link = stages[s].kind.as<LinkState>();
            link.carried = link.carried + f->rate;
        }
    }

    flow_epoch += 1;
    // The flow that finishes first, ties to the smaller id.
    bool any = false;
    std::uint64_t first_id = 0;
    double first_at = 0;
    flows.for_each([&](std::uint64_t id, const Flow& f) {
        if (!(f.rate > 0)) return;
        const double at = now + f.remaining / f.rate;
        if (!any || platform::total_less(at, first_at)) {
            any = true;
            first_id = id;
            first_at = at;
        }
    });
    if (any) push_event(kCompletion, flows.find(first_id)->stages.front(), first_id, flow_epoch, first_at);
}

double Interp::carried_rate(ir::StageIdx stage) const {
    const LinkState& link = stages[stage].kind.as<LinkState>();
    return link.carried / link.capacity;
}

double Interp::link_work(ir::StageIdx stage) const {
    const double t = now;
    double sum = -0.0;
    stages[stage].jobs.for_each([&](std::uint64_t id, const Job&) {
        if (const Flow* f = flows.find(id)) sum += ir::nan_max(f->remaining - f->rate * (t - flows_since), 0.0);
    });
    return sum;
}

}  // namespace vorn::engine::interp
