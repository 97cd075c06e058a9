#pragma once
// The run state of a pool and the records of holds: what a waiting hold asks for, what an
// admitted hold holds, and the leases that outlive their holds.
//
// Beside the fields every pool has, a pool keeps a few indexes that spare the simulator whole
// scans in its hot loop; each gives exactly the answer the scan would:
// - waiting holds carry a sequence number that grows from the back and shrinks from the front,
//   so the queue is sorted by it and a waiter's position is found by binary search;
// - when the pool's queue keys can only read the waiter's attributes (`fixed_keys`), each waiter's
//   keys are worked out once, when it is queued, and a heap orders the waiters by them;
// - the number of distinct sessions among the holders is counted as holders come and go;
// - under `reserve held`, the units parts keep in reserve are added up as parts come and go
//   (`Interp::add_reserve`, `Interp::drop_reserve`). While every part's reserve is a whole number
//   (and the total below 2^53) that total is exactly what adding them one by one in any order
//   gives; otherwise the reserve is summed over the sessions listed as reserving, in slot order,
//   which is the order a scan of every session would add it in. Whatever changes a held part's
//   `allocated` or `reserve` drops the part's reserve before and adds it again after.

#include <compare>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/cache.hpp"
#include "engine/interp/containers.hpp"
#include "engine/report_fields.hpp"
#include "engine/stats.hpp"
#include "ir/expr.hpp"
#include "platform/total_order.hpp"

namespace vorn::engine::interp {

// One segment of a prefix chain: the content's identifier and key, and its length in units.
using Segment = cache::Segment;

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
    double matched = 0;                     // reusable cached units, when `shared` was worked out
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
    // Queue bookkeeping: the waiter's sequence number in its queue, and its queue keys when the
    // pool's keys are worked out once per waiter.
    std::int64_t seq = 0;
    std::vector<double> keys;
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
    std::int64_t seq = 0;                   // increases from the front of the queue to its back
};

// A waiter in the heap of a pool whose queue keys are worked out once per waiter, with its keys
// in a row of the pool's `key_rows`: the heap's order never changes while an entry is in it. An
// entry is stale once its session no longer waits with that sequence number; stale entries are
// dropped when they reach the top, or all at once when they outnumber the waiters.
struct KeyedWaiter {
    std::int64_t seq = 0;
    std::uint64_t slot = 0;
    std::size_t row = 0;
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
    VORN_REPORT_POOL_COUNTERS(VORN_REPORT_MEMBER)  // admissions, ..., stuck: copied into the pool row
    cache::Trie cache{0};                     // made with the program's private segment at set-up

    // Indexes (see the top of this file).
    std::int64_t back_seq = 0;                // the sequence number of the next waiter at the back
    std::int64_t front_seq = -1;              // ... and of the next one pushed at the front
    bool fixed_keys = false;                  // queue keys read only attributes and constants
    std::vector<KeyedWaiter> by_key;          // heap of waiters by (keys, seq), when fixed_keys
    std::vector<double> key_rows;             // the keys of the heap's entries, one row each
    std::vector<std::size_t> free_rows;       // rows of entries that left the heap
    std::vector<std::uint32_t> holder_count;  // entries in `holders` per session slot
    std::uint64_t distinct = 0;               // slots with an entry in `holders`
    std::vector<std::uint64_t> reserving;     // sorted slots that may hold units in reserve
    double reserve_sum = 0;                   // the whole-number reserves of held parts, added up
    std::uint64_t reserve_odd = 0;            // held parts whose reserve is not a whole number
    bool evicting = false;                    // an eviction of this pool is under way
};

// A part of a session on a pool: a hold part, named by its hold frame and its place in the frame,
// or a lease, named by its place in the session's leases (`hold` is then `kLeasePart`). A lease
// matches no hold frame, so a fit test that leaves out "the part when it is a hold part" can take
// either kind as it is.
inline constexpr std::size_t kLeasePart = static_cast<std::size_t>(-1);

struct PartRef {
    std::uint64_t slot = 0;
    std::size_t hold = 0;
    std::size_t part = 0;

    static PartRef lease(std::uint64_t slot, std::size_t index) { return PartRef{slot, kLeasePart, index}; }
    bool is_lease() const { return hold == kLeasePart; }
};

// How an eviction call picks its candidates (evict.cpp says when each is used).
enum class EvictMethod : std::uint8_t {
    Lru,     // the cache's least-recently-written leaf
    Heap,    // keys worked out once per candidate, the smallest from a heap
    Rescan,  // every candidate keyed again before every piece
};

// The state and scratch storage of one eviction call. A spill makes room in its target pool by
// an eviction call of its own, on the level above; the piece being spilled waits here meanwhile.
struct EvictLevel {
    std::vector<cache::NodeId> leaves;        // eviction candidates
    std::vector<double> keys;                 // their keys, one row per candidate
    std::vector<double> node_keys;            // the saved keys of the node being evicted
    std::vector<std::pair<std::size_t, cache::NodeId>> heap;  // (row in keys, node)
    std::vector<double> key;                  // one key being worked out
    // The call: its pool, the units it makes room for, and its method.
    ir::PoolIdx pool = 0;
    double extra = 0;
    EvictMethod method = EvictMethod::Lru;
    bool plain = false;                       // Lru without spill or trace: whole runs at once
    double piece = 0;                         // Lru: the block, or +inf
    std::size_t width = 0;                    // keys per candidate row
    // The piece taken last: its node, its row in the heap method, and what taking it left.
    cache::NodeId node = cache::kNoNode;
    std::size_t row = 0;
    cache::Shortened taken;
    // Its spill, while the target makes room: set from the piece's evaluation until it is in.
    bool spilling = false;
    std::uint64_t writer_serial = 0;
    std::optional<std::uint64_t> entry;
    double take = 0;
    double work = 0;
};

// Scratch storage of the pool operations, kept between uses so that they allocate nothing once
// the run has reached its largest sizes.
struct PoolScratch {
    Pending pending;                          // the refreshed copy of a waiting hold
    std::vector<double> keys;                 // queue keys of the best waiter so far
    std::vector<double> keys_other;           // ... and of the waiter compared with it
    std::vector<char> among;                  // per slot: in the set of waiters a tick serves
    // Eviction nests (a spill makes room in its target pool): one level per open call, the
    // innermost last. A deque, so that a level stays in place while levels are added above it.
    std::deque<EvictLevel> evict_levels;
    std::size_t evict_depth = 0;
    // Identifiers of `prefix` segment keys that are not attributes, by expression.
    std::unordered_map<const ir::CExpr*, std::uint64_t> seg_ids;
    const ir::CExpr* last_seg_key = nullptr;  // the key asked last, and its identifier
    std::uint64_t last_seg_id = 0;
    // Whether the amount asked last moves while its hold waits (see `ir::moves`).
    const ir::CExpr* last_amount = nullptr;
    bool last_amount_moves = false;
    std::vector<Segment> segments;            // a prefix chain being worked out
    // The private walk that refreshing a waiting hold's amounts made for its first part, for the
    // admission that follows at once: the session and the walk's limit say whose it is.
    cache::Walked first_walk;
    std::optional<std::uint64_t> first_walk_slot;
    double first_walk_limit = 0;
    cache::Walked other_walk;                 // the same for a later part, not kept
    cache::Walked own_walk;                   // the walk to a request's own entry, without a limit
    cache::Walked full_walk;                  // the walk to another part's match, without a limit
    // The storage of ended holds, for the next admissions: empty part lists and empty paths.
    std::vector<std::vector<Held>> spare_parts;
    std::vector<std::vector<Wanted>> spare_wanted;  // the lists of admitted holds' parts
    std::vector<std::vector<std::uint64_t>> spare_paths;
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
