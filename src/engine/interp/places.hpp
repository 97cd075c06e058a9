#pragma once
// `Places`: the pools and stages of a run, with the sets that let the end of an instant visit only
// those that need it. A run of many pools and stages touches few of them per event, so each visit
// of the settle goes over a set instead of every pool or stage:
// - the retry set: every pool with growers or waiters (and maybe some that had them), which a
//   settle pass retries in index order;
// - the pool and stage level sets: every pool or stage whose levels may be off zero or were not
//   sampled since they last changed, which the sampling visits;
// - the plan set: every engine with residents or with waiters at a pool it admits (and maybe some
//   that had them), which the end of the instant looks at in index order.
// The mutators below are the only ways a pool or stage at rest starts to need a visit (a holder,
// a waiter, a grower, cached units spilled in, a job, a resident), and each one puts it in its
// sets; everything else only changes places that are in them already (a pool with a holder, a
// stage with a job). A place leaves a set when a visit finds it at rest: a level sampled at 0 is
// kept by skipping the sampling (an area starts at +0, and adding +0 leaves it as it is), while a
// place whose level is off zero is sampled at every instant, so that its areas add up in the same
// order as a sampling of every place would add them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/interp/containers.hpp"
#include "engine/interp/pool.hpp"
#include "engine/interp/stage.hpp"
#include "ir/program.hpp"

namespace vorn::engine::interp {

class Places {
public:
    std::vector<PoolState> pools;
    std::vector<StageState> stages;

    // Sizes the sets and the admission maps for the program, once `pools` and `stages` are made:
    // no pool or engine has anything to retry or plan yet, and the first sampling looks at every
    // pool and stage.
    void prepare_places(const ir::Program& program);

    // ----- the mutators that wake a place at rest ---------------------------------------------
    void add_holder(ir::PoolIdx pool, std::uint64_t slot);
    void remove_holder(ir::PoolIdx pool, std::uint64_t slot);
    void replace_holder(ir::PoolIdx pool, std::uint64_t from, std::uint64_t to);
    // Puts a waiting hold in the pool's queue, at the front or the back.
    void enqueue_waiter(ir::PoolIdx pool, const WaitingHold& w, bool front) {
        PoolState& q = pools[pool];
        if (front) {
            q.waiting.push_front(w);
        } else {
            q.waiting.push_back(w);
        }
        retry_set_.insert(pool);
        pool_levels_.push(pool);
        if (const auto engine = admitting_[pool]) plan_set_.insert(*engine);
    }
    // Puts a session blocked in a `grow` at the back of the pool's growers.
    void add_grower(ir::PoolIdx pool, std::uint64_t slot) {
        pools[pool].growers.push_back(slot);
        retry_set_.insert(pool);
    }
    // Adds cached units to a pool (a spilled piece coming in).
    void add_cached(ir::PoolIdx pool, double units) {
        pools[pool].cached += units;
        pool_levels_.push(pool);
    }
    // A new job at the stage, empty or moved in.
    Job& insert_job(ir::StageIdx stage, std::uint64_t id) {
        stage_levels_.push(stage);
        return stages[stage].jobs.insert(id);
    }
    Job& insert_job(ir::StageIdx stage, std::uint64_t id, Job job) {
        stage_levels_.push(stage);
        return stages[stage].jobs.insert(id, std::move(job));
    }
    // A job that becomes a resident of the engine, placed in its waiting list before `at`.
    void add_resident(ir::StageIdx stage, std::vector<std::uint64_t>::iterator at, std::uint64_t id) {
        stages[stage].kind.as<StepState>().waiting.insert(at, id);
        plan_set_.insert(stage);
    }

    // ----- the visits -------------------------------------------------------------------------
    // The pools whose holds the engine admits.
    std::span<const ir::PoolIdx> admitted_by(ir::StageIdx engine) const { return admitted_by_[engine]; }
    // Whether a pool that the engine admits has holds waiting.
    bool admits_waiting(ir::StageIdx engine) const {
        for (const ir::PoolIdx k : admitted_by_[engine]) {
            if (!pools[k].waiting.empty()) return true;
        }
        return false;
    }
    // Calls `retry(k)` on every pool with growers or waiters, in index order, a pool that gains
    // one during the pass on its turn; false (the pass stops) when `retry` says so. Pools left
    // with neither leave the set after the pass, all at once.
    template <class Retry>
    bool retry_pass(Retry&& retry) {
        const auto idle = [this](std::size_t k) { return pools[k].growers.empty() && pools[k].waiting.empty(); };
        bool any_idle = false;
        for (std::size_t pos = 0; pos < retry_set_.size();) {
            const std::size_t k = retry_set_[pos];
            if (!idle(k) && !retry(static_cast<ir::PoolIdx>(k))) return false;
            any_idle = any_idle || idle(k);
            pos = retry_set_.lower_bound(k + 1);
        }
        if (any_idle) retry_set_.retain([&](std::size_t k) { return !idle(k); });
        return true;
    }
    // Calls `plan(i)` on every idle engine with residents or with waiters at a pool it admits, in
    // index order, an engine that gains one during the pass on its turn; false (the pass stops)
    // when `plan` says so. Engines left with neither leave the set after the pass.
    template <class Plan>
    bool plan_pass(Plan&& plan) {
        const auto wanted = [this](std::size_t i) {
            return !stages[i].kind.as<StepState>().waiting.empty() || admits_waiting(i);
        };
        for (std::size_t pos = 0; pos < plan_set_.size();) {
            const std::size_t i = plan_set_[pos];
            if (!stages[i].kind.as<StepState>().running && wanted(i) && !plan(static_cast<ir::StageIdx>(i))) {
                return false;
            }
            pos = plan_set_.lower_bound(i + 1);
        }
        plan_set_.retain(wanted);
        return true;
    }
    // Calls `sample(k)` on every pool of the pool level set and `sample(i)` on every stage of the
    // stage level set; each says whether a level it set is off zero, and those that are not leave.
    template <class SamplePool, class SampleStage>
    void sample_pass(SamplePool&& sample_pool, SampleStage&& sample_stage) {
        pool_levels_.retain([&](std::size_t k) { return sample_pool(static_cast<ir::PoolIdx>(k)); });
        stage_levels_.retain([&](std::size_t i) { return sample_stage(static_cast<ir::StageIdx>(i)); });
    }

    // Membership, for the checks of the simulator's tests.
    bool retries(ir::PoolIdx pool) const { return retry_set_.has(pool); }
    bool samples_pool(ir::PoolIdx pool) const { return pool_levels_.has(pool); }
    bool samples_stage(ir::StageIdx stage) const { return stage_levels_.has(stage); }
    bool plans(ir::StageIdx stage) const { return plan_set_.has(stage); }

private:
    IndexSet retry_set_;
    IndexSet pool_levels_;
    IndexSet stage_levels_;
    IndexSet plan_set_;
    std::vector<std::vector<ir::PoolIdx>> admitted_by_;
    std::vector<std::optional<ir::StageIdx>> admitting_;  // by pool: the engine that admits it
};

}  // namespace vorn::engine::interp
