#pragma once
// The run state of a pool and the records of holds: what a waiting hold asks for, what an
// admitted hold holds, and the leases that outlive their holds.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/interp/containers.hpp"
#include "engine/stats.hpp"
#include "ir/expr.hpp"
#include "platform/total_order.hpp"

namespace vorn::engine::interp {

// One segment of a prefix chain: the content's identifier and key, and its length in units.
struct Segment {
    std::uint64_t id = 0;
    double key = 0;
    double len = 0;
    bool operator==(const Segment&) const = default;
};

// A prefix chain, shared by the holds and cache entries that refer to it; never changed.
using Chain = std::shared_ptr<const std::vector<Segment>>;

// One pool part of a hold waiting for admission.
struct Wanted {
    const ir::HoldPool* clause = nullptr;   // the pool clause it comes from
    const ir::CExpr* units_expr = nullptr;
    ir::PoolIdx pool = 0;                   // the member the reference resolved to when queued
    double units = 0;
    const ir::CExpr* reserve_expr = nullptr;
    double need = 0;                        // max(units, evaluated reserve)
    double shared = 0;                      // reusable cached units other parts already hold
};

// A hold waiting for admission (kept in the session record while it is Queued).
struct Pending {
    std::vector<Wanted> wanted;             // the first part's pool is the queue it waits in
    Chain prefix;
    const ir::CExpr* reuse = nullptr;
    const ir::CExpr* cache = nullptr;
    ir::PoolIdx lease_pool = 0;
    const ir::CExpr* lease_expr = nullptr;  // absent when the hold has no lease
    ir::BlockIdx body = 0;
    double queued_at = 0;
    bool is_request = false;
    bool request_part = false;
};

// One pool's part of an admitted hold.
struct Held {
    std::vector<std::uint64_t> path;        // the cache nodes it holds, root side first
    ir::PoolIdx pool = 0;
    double allocated = 0;
    double computed = 0;
    double reserve = 0;
    double locked = 0;
};

// An admitted hold of a session (innermost last in the session's list).
struct Hold {
    std::vector<Held> parts;
    Chain prefix;
    const ir::CExpr* cache = nullptr;
    ir::PoolIdx lease_pool = 0;
    const ir::CExpr* lease_expr = nullptr;
    ir::BlockIdx body = 0;
    bool partial = false;                   // a `load` happened: release keeps computed units only
    bool is_request = false;
    bool request_part = false;
};

// A hold part kept after its hold ended.
struct Lease {
    std::vector<std::uint64_t> path;
    std::optional<std::vector<double>> attrs;  // attribute snapshot for its `cache` expression
    Chain prefix;
    std::uint64_t id = 0;
    ir::PoolIdx pool = 0;
    double allocated = 0;
    double computed = 0;
    const ir::CExpr* cache = nullptr;
    double locked = 0;
    double expires = 0;                     // +inf: never
    bool suspended = false;
};

// An element of a pool's queue of waiting holds.
struct WaitingHold {
    std::uint64_t session = 0;              // slot
    bool front = false;                     // pushed at the front, as a preempted hold is
};

// The run state of one pool.
struct PoolState {
    std::optional<double> block;
    std::optional<std::uint64_t> lease_tick;  // number of the pending lease tick
    std::optional<std::uint64_t> queue_tick;  // number of the pending queue tick
    std::vector<std::uint64_t> holders;       // one slot per admitted part, admission order
    Ring<WaitingHold> waiting;
    Ring<std::uint64_t> growers;              // slots blocked in a `grow` on this pool
    double cap = 0;
    double used = 0;
    double cached = 0;
    stats::TimeAverage used_avg;
    stats::TimeAverage cached_avg;
    stats::TimeAverage queue_avg;
    stats::TimeAverage holders_avg;
    stats::Moments wait;
    std::uint64_t admissions = 0;
    std::uint64_t evicted_entries = 0;
    double evicted_units = 0;
    std::uint64_t preemptions = 0;
    std::uint64_t spills = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stuck = 0;
};

// A list of floats ordered element by element by the IEEE total order, a proper prefix first.
struct KeyOrd {
    std::vector<double> keys;

    friend std::strong_ordering operator<=>(const KeyOrd& a, const KeyOrd& b) {
        const std::size_t n = a.keys.size() < b.keys.size() ? a.keys.size() : b.keys.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (auto c = platform::total_cmp(a.keys[i], b.keys[i]); c != 0) return c;
        }
        return a.keys.size() <=> b.keys.size();
    }
    friend bool operator==(const KeyOrd& a, const KeyOrd& b) { return (a <=> b) == 0; }
};

}  // namespace vorn::engine::interp
