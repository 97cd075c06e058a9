#pragma once
// The run state of a stage: its service discipline with that discipline's state, the jobs present
// at it, and the statistics the report and the estimating functions read.

#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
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

struct Held;

// A value kept on the heap, or none, that is copied along with its owner: the room of a part that
// few owners have costs the others one pointer.
template <class T>
class Boxed {
public:
    Boxed() = default;
    static Boxed make() {
        Boxed b;
        b.p_ = std::make_unique<T>();
        return b;
    }
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    T* get() const { return p_.get(); }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    std::unique_ptr<T> p_;
};

// A time or a span of time that may be missing, in the room of one double: NaN stands for the
// missing value (the clock never reads NaN, and so neither do the spans between its readings).
class MaybeTime {
public:
    MaybeTime() = default;
    MaybeTime& operator=(double v) {
        v_ = v;
        return *this;
    }
    explicit operator bool() const { return !std::isnan(v_); }
    double operator*() const { return v_; }

private:
    double v_ = std::numeric_limits<double>::quiet_NaN();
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
    // Marks of engine planning (iteration.cpp): the stamp of the attempt that considered the job,
    // and a stamp noting it within one step of that attempt (passed over by a `serve`, or resident
    // before an admission). A stamp is never reused, so stale marks mean nothing.
    std::uint64_t given = 0;
    std::uint64_t noted = 0;
    // The owner's units held on the engine's memory pool when the planning attempt last worked
    // out the resident totals (read back for the batch while nothing has changed them since).
    double held = 0;
    // The serve keys last worked out for the job, for key lists that read nothing but the job's
    // mode and its owner's admission ticket, and the list they belong to (none yet). Neither
    // value changes while the job is at the engine, so the keys stand (see `Interp::order_by`).
    const ir::CExpr* keys_of = nullptr;
    std::array<double, 2> keys{};
    // The stamp of the last order under kept keys that placed the job, and its place there
    // (see `Interp::order_by`).
    std::uint64_t placed = 0;
    std::uint32_t rank = 0;
    // The owner's part that a growing job grows, found at its first hand-out. It stays in place
    // while the job is at the engine: the owner runs no statement meanwhile, and a preemption or
    // an end of the owner, which alone change its holds otherwise, takes the job away first.
    Held* part = nullptr;
    // The one part the owner's holds hold of the engine's memory pool (null when they hold none or
    // several), looked for at the job's first iteration (`memory_sought`): the owner's units there
    // are the part's. It stays in place while the job is at the engine, as `part` does.
    Held* memory_part = nullptr;
    bool memory_sought = false;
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
    // The sum of its flows' rates, in increasing flow id order, as the last solve left them.
    // Rates change only when the link's flows are solved again, so the sum holds until then.
    double carried = 0;
};
struct DelayState {
    std::uint64_t started = 0;              // jobs past their latency (each has its own event)
};

// The begun jobs of a processor-sharing stage by finish tag: a binary min-heap of (tag, id), tags
// in the IEEE total order and ties to the smaller id. A job that leaves the stage leaves its entry
// behind; entries whose job is gone are dropped when they reach the top or when the dead ones
// outnumber the live ones, so removal costs no search. The storage is kept between uses.
class FinishHeap {
public:
    struct Entry {
        std::int64_t key = 0;               // the tag's total-order key
        std::uint64_t id = 0;
        double tag = 0;
    };

    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const Entry& top() const { return heap_.front(); }

    void push(double tag, std::uint64_t id) {
        heap_.push_back(Entry{platform::total_order_key(tag), id, tag});
        sift_up(heap_.size() - 1);
    }
    void pop() {
        heap_.front() = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0);
    }
    // Keeps only the entries `live(id)` accepts.
    template <class Live>
    void compact(Live&& live) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < heap_.size(); ++i) {
            if (live(heap_[i].id)) heap_[out++] = heap_[i];
        }
        heap_.resize(out);
        for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
    }

private:
    static bool before(const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.id < b.id;
    }
    void sift_up(std::size_t i) {
        const Entry e = heap_[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!before(e, heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = e;
    }
    void sift_down(std::size_t i) {
        const Entry e = heap_[i];
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], e)) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = e;
    }

    std::vector<Entry> heap_;
};

struct PsState {
    bool dirty = false;
    double vtime = 0;
    double since = 0;
    double rate = 0;
    FinishHeap finish;                      // begun jobs by (finish tag, id); dead entries linger
    std::uint64_t active = 0;               // jobs in the finish order: the n that shares the rate
    std::uint64_t epoch = 0;
};
struct StepState {
    std::uint64_t next_iteration = 0;
    std::optional<Plan> running;
    // The running plan's jobs, in its order, as found while the stage's job table's places stood
    // at `running_places`: they are the jobs' addresses for as long as they stand there still.
    std::vector<Job*> running_jobs;
    std::uint64_t running_places = 0;
    std::uint64_t iteration = 0;
    std::vector<std::uint64_t> waiting;     // residents in admission-ticket order
};

// An engine's state is larger than any other discipline's and few stages are engines, so it is
// kept apart and the other stages do not pay for its room.
struct Kind {
    enum class Tag : std::uint8_t { Fifo, Link, Delay, Ps, Step };
    std::variant<FifoState, LinkState, DelayState, PsState, Boxed<StepState>> v;
    Tag tag() const { return static_cast<Tag>(v.index()); }
    template <class T>
    T& as() {
        if constexpr (std::is_same_v<T, StepState>) {
            return **std::get_if<Boxed<StepState>>(&v);
        } else {
            return *std::get_if<T>(&v);
        }
    }
    template <class T>
    const T& as() const {
        if constexpr (std::is_same_v<T, StepState>) {
            return **std::get_if<Boxed<StepState>>(&v);
        } else {
            return *std::get_if<T>(&v);
        }
    }
};

// The stages a flow crosses: a short list kept inline (a copy rarely crosses more than a few
// links), spilling to the heap beyond that.
class StageList {
public:
    static constexpr std::size_t kInline = 6;

    StageList() = default;
    explicit StageList(std::span<const ir::StageIdx> xs) {
        for (ir::StageIdx x : xs) push_back(x);
    }

    void push_back(ir::StageIdx x) {
        if (n_ < kInline) {
            inline_[n_] = x;
        } else {
            if (n_ == kInline) more_.assign(inline_.begin(), inline_.end());
            more_.push_back(x);
        }
        ++n_;
    }
    void clear() {
        n_ = 0;
        more_.clear();
    }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const ir::StageIdx* begin() const { return n_ <= kInline ? inline_.data() : more_.data(); }
    const ir::StageIdx* end() const { return begin() + n_; }
    ir::StageIdx operator[](std::size_t i) const { return begin()[i]; }
    ir::StageIdx front() const { return begin()[0]; }
    std::span<const ir::StageIdx> span() const { return {begin(), n_}; }

private:
    std::array<ir::StageIdx, kInline> inline_{};
    std::vector<ir::StageIdx> more_;
    std::size_t n_ = 0;
};

// Work moving over one or more links at a rate the links share with other flows.
struct Flow {
    StageList stages;                       // the run's stage, then its `also` stages
    double remaining = 0;
    double rate = 0;
    bool started = false;                   // its latency is over (its jobs have started)
};

// The flows of a run by id. Flow ids come from the job counter, so they only increase: the
// table of jobs serves, iterating in increasing id order.
using FlowTable = JobTable<Flow>;

// Book-keeping of the stage and flow code that the report never reads: the processor-sharing
// stages waiting to be re-rated at the end of the instant, and the scratch lists of the flow
// solve, kept between uses so that a solve allocates nothing once they have grown.
struct StageWorkspace {
    std::vector<ir::StageIdx> ps_dirty;     // each dirty stage once, in the order it became dirty
    std::vector<char> seen;                 // per stage: reached by the current component search
    std::vector<ir::StageIdx> stack;
    std::vector<ir::StageIdx> component;
    std::vector<std::uint64_t> affected;    // flow ids of the component, ascending
    std::vector<Flow*> affected_flows;      // the same flows
    std::vector<Flow*> policy_flows;        // flows of the policy being solved, by id
    std::vector<ir::StageIdx> policy_stages;
    std::vector<double> residual;           // per stage: capacity not yet handed out
    std::vector<std::uint64_t> crossing;    // per stage: open flows crossing it
    std::vector<char> fixed;                // per policy flow: its rate is settled
};

// The counters and marks of an engine (a stage that runs iterations), made only for the stages
// that are engines, so that a run of many other stages keeps each stage's state small.
struct EngineState {
    std::uint64_t iterations = 0;
    stats::TimeAverage prefill_only;
    stats::TimeAverage decode_only;
    stats::TimeAverage mixed;
    stats::TimeAverage decodes;
    stats::Moments decode_batch;
    stats::Moments decode_step;
    stats::LogHistogram itl;
    bool idle_with_work = false;
    // The id and waiting-order key of the job last placed at the back of the waiting list. While
    // that job is still the last, its key stands (its owner's ticket does not change while it
    // waits on it), and a new job's place is found without looking the last one up.
    bool back_kept = false;
    std::uint64_t back_id = 0;
    std::uint64_t back_key = 0;
};

struct StageState {
    MaybeTime last_start;
    MaybeTime gap_ewma;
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
    Boxed<EngineState> engine;              // an engine's counters; null for every other stage
};

}  // namespace vorn::engine::interp
