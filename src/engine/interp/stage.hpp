#pragma once
// The run state of a stage: its service discipline with that discipline's state, the jobs present
// at it, and the statistics the report and the estimating functions read.

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/interp/containers.hpp"
#include "engine/stats.hpp"
#include "ir/expr.hpp"
#include "platform/total_order.hpp"

namespace vorn::engine::interp {

inline constexpr std::uint64_t kNoSlot = std::numeric_limits<std::uint64_t>::max();

// A float ordered by the IEEE total order (-0 before +0, NaN after +inf).
struct OrdF64 {
    double v = 0;
    friend std::strong_ordering operator<=>(OrdF64 a, OrdF64 b) { return platform::total_cmp(a.v, b.v); }
    friend bool operator==(OrdF64 a, OrdF64 b) { return platform::total_cmp(a.v, b.v) == 0; }
};

// A piece of work at a stage.
struct Job {
    std::uint64_t owner = kNoSlot;          // the waiting session's slot; kNoSlot for none
    std::optional<ir::PoolIdx> growing;     // the pool of the run's `growing` clause
    double target = 0;                      // computed units at creation plus the work
    bool started = false;
    double start = 0;
    double work = 0;                        // work left (a ps job: its finish tag once begun)
    double created = 0;
    ir::RunMode mode = ir::RunMode::Plain;
};

// The tokens an engine iteration hands out, job by job, in the order it handed them out.
using Plan = std::vector<std::pair<std::uint64_t, double>>;

// Run-time service disciplines.
struct FifoState {
    std::uint64_t servers = 1;
    Ring<std::uint64_t> queue;              // waiting job ids, oldest first
    std::vector<std::uint64_t> serving;     // job ids in service
};
struct LinkState {
    ir::Share share = ir::Share::MaxMin;
    double capacity = 0;
};
struct DelayState {};
struct PsState {
    bool dirty = false;
    double vtime = 0;
    double since = 0;
    double rate = 0;
    std::set<std::pair<OrdF64, std::uint64_t>> finish;
    std::uint64_t epoch = 0;
};
struct StepState {
    std::uint64_t next_iteration = 0;
    std::optional<Plan> running;
    std::uint64_t iteration = 0;
    std::vector<std::uint64_t> waiting;     // residents in admission-ticket order
};

struct Kind {
    enum class Tag : std::uint8_t { Fifo, Link, Delay, Ps, Step };
    std::variant<FifoState, LinkState, DelayState, PsState, StepState> v;
    Tag tag() const { return static_cast<Tag>(v.index()); }
    template <class T>
    T& as() { return *std::get_if<T>(&v); }
    template <class T>
    const T& as() const { return *std::get_if<T>(&v); }
};

// Work moving over one or more links at a rate the links share with other flows.
struct Flow {
    std::vector<ir::StageIdx> stages;       // the run's stage, then its `also` stages
    double remaining = 0;
    double rate = 0;
};

struct StageState {
    std::optional<double> last_start;
    std::optional<double> gap_ewma;
    double service_ewma = 0;
    double wait_ewma = 0;
    std::uint64_t done = 0;                 // completions over the whole run
    Kind kind;
    JobTable<Job> jobs;
    stats::TimeAverage number;              // jobs present
    stats::TimeAverage busy;                // 1 while a job is started (a link: carried rate)
    std::uint64_t completed = 0;            // completions while measuring
    stats::Moments wait;
    stats::Moments service;
    // Engine counters.
    std::uint64_t iterations = 0;
    stats::TimeAverage prefill_only;
    stats::TimeAverage decode_only;
    stats::TimeAverage mixed;
    stats::TimeAverage decodes;
    stats::Moments decode_batch;
    stats::Moments decode_step;
    stats::LogHistogram itl;
    bool idle_with_work = false;
};

}  // namespace vorn::engine::interp
