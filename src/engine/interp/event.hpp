#pragma once
// The pending events of a run and the order in which the run takes them.

#include <cstdint>
#include <vector>

#include "platform/total_order.hpp"

namespace vorn::engine::interp {

// Event kinds (an entry's `kind`).
inline constexpr std::uint64_t kArrival = 0;
inline constexpr std::uint64_t kCompletion = 1;
inline constexpr std::uint64_t kLatencyEnd = 2;
inline constexpr std::uint64_t kIterationEnd = 3;
inline constexpr std::uint64_t kLeaseExpiry = 4;
inline constexpr std::uint64_t kLeaseTick = 5;
inline constexpr std::uint64_t kQueueTick = 6;
inline constexpr std::uint64_t kWarmupEnd = 7;

// One pending happening. Obsolete entries are never removed; their handler recognises them.
struct Entry {
    std::uint64_t kind = 0;      // 0 to 7, the constants above
    std::uint64_t key = 0;       // the stage, pool or session slot it concerns
    std::uint64_t payload1 = 0;
    std::uint64_t payload2 = 0;
    double time = 0;
    std::uint64_t ordinal = 0;   // stamped when pushed; breaks ties in push order
    bool operator==(const Entry&) const = default;
};

inline bool is_pool_tick(std::uint64_t kind) { return kind == kLeaseTick || kind == kQueueTick; }

// An entry's place among the entries of its time before push order decides: 0 for every event
// that is no pool tick, then the pool ticks by pool index, a queue tick before a lease tick of
// the same pool. Pool indices are far below 2^62, so the rank cannot wrap.
inline std::uint64_t tick_rank(const Entry& e) {
    return is_pool_tick(e.kind) ? 1 + 2 * e.key + (e.kind == kQueueTick ? 0 : 1) : 0;
}

// Whether `a` is taken before `b`: earlier time (IEEE total order); at one time every event before
// the pool ticks; pool ticks by pool index, a queue tick before a lease tick of the same pool;
// otherwise push order.
inline bool entry_before(const Entry& a, const Entry& b) {
    // Two ordered times that differ compare alike under `<` and the total order; only equal
    // times, zeros of both signs and NaNs need the total order's keys.
    if (a.time < b.time) return true;
    if (b.time < a.time) return false;
    const std::int64_t ta = platform::total_order_key(a.time);
    const std::int64_t tb = platform::total_order_key(b.time);
    if (ta != tb) return ta < tb;
    const std::uint64_t ra = tick_rank(a);
    const std::uint64_t rb = tick_rank(b);
    if (ra != rb) return ra < rb;
    return a.ordinal < b.ordinal;
}

// The pending entries, taken in the order of `entry_before`: the earliest of them may stand apart
// from a min-heap that holds the rest. An engine iteration's end is pushed when the iteration is
// planned and is mostly due before every other pending event, so it is taken again without
// climbing the heap or being sifted out of it; whatever comes before it sends it into the heap.
// Push order makes the order strict, so the entries come out in the same sequence whatever the
// heap's shape or the entry standing apart.
//
// The heap has four children per node: half the depth of a binary heap, so a new event climbs half
// as far and a taken one is replaced in half the steps. Entries are kept as they are, with no
// derived keys beside them: a run's queue holds an event per live session, and larger records
// cost more in fresh memory than the keys save. Its storage is kept, so a run that has reached
// its largest queue pushes and pops without allocating.
class EventQueue {
public:
    bool empty() const { return !has_first_ && heap_.empty(); }
    std::size_t size() const { return heap_.size() + (has_first_ ? 1 : 0); }
    const Entry& top() const { return has_first_ ? first_ : heap_.front(); }

    void push(const Entry& e) {
        if (has_first_) {
            if (!entry_before(e, first_)) {
                heap_push(e);
                return;
            }
            heap_push(first_);
        } else if (!heap_.empty() && !entry_before(e, heap_.front())) {
            heap_push(e);
            return;
        }
        first_ = e;
        has_first_ = true;
    }

    Entry pop() {
        if (has_first_) {
            has_first_ = false;
            return first_;
        }
        return heap_pop();
    }

private:
    static constexpr std::size_t kArity = 4;

    void heap_push(const Entry& e) {
        heap_.push_back(e);
        std::size_t i = heap_.size() - 1;
        while (i > 0) {
            const std::size_t parent = (i - 1) / kArity;
            if (!entry_before(e, heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = e;
    }

    // The hole left at the top sinks along the earliest children down to a leaf, and the last
    // entry climbs back from there: it came from the bottom and mostly belongs near it, so this
    // spares the comparison with it at every level on the way down.
    Entry heap_pop() {
        const Entry out = heap_.front();
        const Entry last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        if (n > 0) {
            std::size_t i = 0;
            for (;;) {
                const std::size_t first = kArity * i + 1;
                if (first >= n) break;
                const std::size_t end = first + kArity < n ? first + kArity : n;
                std::size_t child = first;
                for (std::size_t c = first + 1; c < end; ++c) {
                    if (entry_before(heap_[c], heap_[child])) child = c;
                }
                heap_[i] = heap_[child];
                i = child;
            }
            while (i > 0) {
                const std::size_t parent = (i - 1) / kArity;
                if (!entry_before(last, heap_[parent])) break;
                heap_[i] = heap_[parent];
                i = parent;
            }
            heap_[i] = last;
        }
        return out;
    }

    // When `has_first_`, `first_` comes before every entry of the heap.
    Entry first_;
    bool has_first_ = false;
    std::vector<Entry> heap_;
};

}  // namespace vorn::engine::interp
