#pragma once
// A pool's prefix cache: which units of the pool hold which content, so that a hold can reuse
// units that another hold, or an earlier turn of the same session, already computed.
//
// Content is named by a chain of segments (identifier, key, length). The cache is a tree of runs
// of units along such chains: a node is one run inside one segment; a child is linked to its
// parent either under `Seg` (the child starts the segment with that identifier and key) or under
// `Next` (the child continues the parent's segment where the parent stops). Besides the tree the
// arena keeps runs that were cut out of it: cache entries of their own (labelled with an entry
// key) and runs detached while their owner still held them.
//
// The cache keeps the structure and answers questions about it; the interpreter decides when to
// reuse, lock, write, cut, evict and spill, and keeps its pool's `used` and `cached` amounts from
// what the operations return. All amounts are 64-bit floats; two amounts within `kAmountEps`
// (tolerance.hpp) are equal and an amount of at most it is nothing.
//
// How the interpreter uses it:
// - Admission: `walk_total` (private walk, no limit) gives the reusable match; `lock` takes up to
//   a limit of it and returns the path the part then holds (`Held::path`) and the units that were
//   unheld before (`fresh`: they leave `cached`); `cut` keeps a longer match of the session's own
//   run apart as a separate entry; `locked_along` tells how much of a match other parts hold.
// - Release and revoke: `unlock` lets go of a held path, then `write` brings what the session
//   keeps cached along its chain to the target and returns the change in cached units.
// - Eviction: `leaves` are the candidates in increasing node order (`is_leaf` tests one, and
//   `lru_leaf` gives the one that least-recently-written order picks without a scan); `shorten`
//   takes a piece from a leaf and removes it when nothing is left; `spill_in` takes evicted units
//   into another pool's cache.
// - The `drop` statement: `drop_owner` frees a session's private cached runs.
// - Reading: `node(n)` exposes a node's fields (holders, len, detached, alive, entry, keys,
//   written, write_order, writer, ...) read-only; `children(n)` and `has_children(n)` its links.
//
// Speed: the simulator calls these in its hot loop, so nothing scans the arena. A hash index
// finds a node's first child under a `Seg` edge, each node knows its first `Next` child, leaves
// are kept in a bit set (read in increasing index order) and in a queue ordered like
// least-recently-written eviction, each session's owned nodes are linked together, and each node
// knows the entry key that maps to it. Every answer is the same, in value and in order, as a
// plain scan of the arena and of the children in insertion order would give. Removed slots are
// reused, the most recently freed first; node indices are not stable across removals, but a held
// node is never removed.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/tolerance.hpp"
#include "platform/assert.hpp"
#include "platform/mix.hpp"

namespace vorn::engine::cache {

// Index of a node in the arena.
using NodeId = std::uint64_t;
inline constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();
// The root: alive, no parent, no owner, no entry, length 0, the largest segment position.
inline constexpr NodeId kRoot = 0;

// The entry key that `unlock` gives a detached run still having children when its last holder
// lets go of it: from then on it is an ordinary cache entry that eviction may take.
inline constexpr std::uint64_t kOrphanEntry = std::numeric_limits<std::uint64_t>::max();

// One segment of a chain: what the key names (`id`), the key, and the units it covers
// (+infinity: without end).
struct Segment {
    std::uint64_t id = 0;
    double key = 0;
    double len = 0;
    bool operator==(const Segment&) const = default;
};

// A chain of segments, root side first.
using Chain = std::span<const Segment>;
// The writing session's attribute values, saved with a run for eviction keys.
using Keys = std::span<const double>;

// A key as segments are matched by: its 64-bit pattern, with -0.0 read as 0.0 (so -0.0 and 0.0
// match, and two NaN keys match exactly when their patterns are equal).
constexpr std::uint64_t key_bits(double key) {
    const auto bits = std::bit_cast<std::uint64_t>(key);
    return bits == 0x8000000000000000ull ? 0 : bits;
}

// The label of the link from a node to a child.
struct Edge {
    enum class Kind : std::uint8_t { Seg, Next };
    Kind kind = Kind::Next;
    std::uint64_t id = 0;  // Seg only
    double key = 0;        // Seg only

    static constexpr Edge seg(std::uint64_t id, double key) { return Edge{Kind::Seg, id, key}; }
    static constexpr Edge next() { return Edge{}; }
    constexpr bool is_seg() const { return kind == Kind::Seg; }
    // Whether this is a `Seg` edge for the segment identifier and key.
    constexpr bool matches(std::uint64_t seg_id, double seg_key) const {
        return kind == Kind::Seg && id == seg_id && key_bits(key) == key_bits(seg_key);
    }
};

// A run of units within one segment. Outside `Trie` a node is only read, through `Trie::node`.
class Node {
public:
    NodeId parent = kNoNode;  // none for the root, for detached runs and for cut-off entries
    Edge edge;                // the label of the link from `parent` (meaningless without one)
    std::optional<std::uint64_t> owner;  // serial whose private chain this run belongs to
    std::optional<std::uint64_t> entry;  // entry key, when the run is a cache entry of its own
    std::vector<std::uint64_t> holders;  // serials of the parts that hold this run, one per part
    std::vector<double> keys;            // the writer's attribute values at the last write
    std::uint64_t seg = 0;               // position of the run's segment in the writer's chain
    double start = 0;                    // offset of the run within its segment
    double len = 0;                      // units in the run
    double written = 0;                  // time of the last write
    std::uint64_t write_order = 0;       // write sequence of the last write
    std::uint64_t writer = 0;            // serial of the session that wrote the run
    bool detached = false;               // cut out of the tree while its owner still held it
    bool alive = false;                  // false once removed (the slot waits in the free list)

private:
    friend class Trie;
    // Children in insertion order, as a doubly linked list through the children.
    NodeId first_child_ = kNoNode;
    NodeId last_child_ = kNoNode;
    NodeId prev_sib_ = kNoNode;
    NodeId next_sib_ = kNoNode;
    std::size_t child_count_ = 0;
    // The first child under a `Next` edge, and how many children have a `Next` edge.
    NodeId first_next_ = kNoNode;
    std::size_t next_count_ = 0;
    // The nodes of one owner, linked together (order irrelevant).
    NodeId owner_prev_ = kNoNode;
    NodeId owner_next_ = kNoNode;
    // Whether the leaf queue holds an item with this key of the node's (`queued_written_`,
    // `queued_order_`): the item stays while the node is no leaf, and stands again when it is
    // one with the same key. Reading the queue drops items that stand for nothing.
    mutable bool queued_ = false;
    std::int64_t queued_written_ = 0;
    std::int64_t queued_order_ = 0;
    // Whether its place among the leaves waits for the end of a batch (see `Trie::begin_batch`).
    bool touch_due_ = false;
    // The entry key under which `spill_in` mapped this node, when it did.
    std::uint64_t map_key_ = 0;
    bool mapped_ = false;
};

// One child link as `Trie::children` yields it.
struct Child {
    Edge edge;
    NodeId node = kNoNode;
};

// One step of a walk: a node and the units taken from it.
struct Step {
    NodeId node = kNoNode;
    double units = 0;
    bool operator==(const Step&) const = default;
};

// The result of a walk: the nodes matched with the units taken from each, their total, the
// number of segments fully matched and the units matched into the next segment.
struct Walked {
    std::vector<Step> path;
    double total = 0;
    std::size_t segs_done = 0;
    double offset = 0;
};

// The result of a lock: the units matched (`total`), the units of the locked nodes that had no
// holder before (`fresh`: the pool's `cached` loses them), and the locked nodes, root side first.
struct Locked {
    double total = 0;
    double fresh = 0;
    std::vector<NodeId> path;
};

// The result of an unlock: units of nodes left without holders that stay cached (`unheld`), and
// units of detached childless nodes removed with their last holder (`freed`).
struct Unlocked {
    double unheld = 0;
    double freed = 0;
};

// The result of taking a piece from a leaf: whether it still has units, whether its removal made
// its parent an evictable leaf, and its parent before the removal (kNoNode when it had none).
struct Shortened {
    bool left = false;
    bool parent_leaf = false;
    NodeId parent = kNoNode;
};

namespace detail {

// An open-addressing hash map with linear probing and backward-shift deletion: one array, no
// allocation per insertion once it has grown. Iteration order is never used for results.
template <class K, class V, class H>
class FlatMap {
public:
    V* find(const K& key) {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask()) {
            Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) return &s.value;
        }
    }
    const V* find(const K& key) const { return const_cast<FlatMap*>(this)->find(key); }

    // Inserts a key that is not in the map.
    void insert(const K& key, V value) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(key, std::move(value));
        ++count_;
    }

    bool erase(const K& key) {
        if (slots_.empty()) return false;
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask()) {
            if (!slots_[i].used) return false;
            if (slots_[i].key == key) break;
        }
        // Shift later members of the probe run back into the hole.
        for (std::size_t j = (i + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
            const std::size_t h = home(slots_[j].key);
            if (((j - h) & mask()) >= ((j - i) & mask())) {
                slots_[i] = std::move(slots_[j]);
                i = j;
            }
        }
        slots_[i].used = false;
        --count_;
        return true;
    }

    std::size_t size() const { return count_; }

private:
    struct Slot {
        K key{};
        V value{};
        bool used = false;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const K& key) const { return static_cast<std::size_t>(H{}(key)) & mask(); }

    void place(const K& key, V value) {
        std::size_t i = home(key);
        while (slots_[i].used) i = (i + 1) & mask();
        slots_[i].key = key;
        slots_[i].value = std::move(value);
        slots_[i].used = true;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (Slot& s : old)
            if (s.used) place(s.key, std::move(s.value));
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

struct U64Hash {
    std::uint64_t operator()(std::uint64_t x) const { return platform::mix64(x); }
};

// A child under a `Seg` edge, as the index keys it: parent, segment identifier, key pattern.
struct SegKey {
    NodeId parent = 0;
    std::uint64_t id = 0;
    std::uint64_t bits = 0;
    bool operator==(const SegKey&) const = default;
};

struct SegKeyHash {
    std::uint64_t operator()(const SegKey& k) const {
        return platform::mix64(platform::mix64(k.parent ^ (k.id * 0x9e3779b97f4a7c15ull)) ^ k.bits);
    }
};

// The first child under one `Seg` edge (in insertion order) and how many children share it.
struct SegSlot {
    NodeId first = kNoNode;
    std::size_t count = 0;
};

// A set of node indices read in increasing order: a bit per node and a summary bit per word.
class IndexSet {
public:
    void reserve_index(std::size_t n) {
        const std::size_t words = n / 64 + 1;
        if (words > words_.size()) {
            words_.resize(words, 0);
            summary_.resize(words / 64 + 1, 0);
        }
    }
    bool test(std::size_t i) const {
        return i / 64 < words_.size() && ((words_[i / 64] >> (i % 64)) & 1u) != 0;
    }
    void set(std::size_t i) {
        reserve_index(i);
        std::uint64_t& w = words_[i / 64];
        if (((w >> (i % 64)) & 1u) == 0) {
            w |= std::uint64_t{1} << (i % 64);
            summary_[i / 4096] |= std::uint64_t{1} << ((i / 64) % 64);
            ++count_;
        }
    }
    void reset(std::size_t i) {
        if (i / 64 >= words_.size()) return;
        std::uint64_t& w = words_[i / 64];
        if (((w >> (i % 64)) & 1u) != 0) {
            w &= ~(std::uint64_t{1} << (i % 64));
            if (w == 0) summary_[i / 4096] &= ~(std::uint64_t{1} << ((i / 64) % 64));
            --count_;
        }
    }
    std::size_t size() const { return count_; }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t sw = 0; sw < summary_.size(); ++sw) {
            for (std::uint64_t s = summary_[sw]; s != 0; s &= s - 1) {
                const std::size_t w = sw * 64 + static_cast<std::size_t>(std::countr_zero(s));
                for (std::uint64_t b = words_[w]; b != 0; b &= b - 1)
                    f(static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
            }
        }
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> summary_;
    std::size_t count_ = 0;
};

}  // namespace detail

// A pool's prefix cache. See the top of this file for how it is used.
class Trie {
public:
    // An empty cache (root only). `private_seg` is the segment identifier of private chains:
    // a session's private chain is the single segment (private_seg, serial as a float, +inf).
    // Without `keep_keys` no run saves its writer's attribute values (`keys` stays empty), for a
    // pool whose eviction order and spills never read them.
    explicit Trie(std::uint64_t private_seg, bool keep_keys = true);

    // ---- Reading ------------------------------------------------------------------------------

    std::uint64_t private_seg() const { return private_seg_; }
    // Slots in the arena, live and free; node indices are below this.
    std::size_t size() const { return nodes_.size(); }
    // A node's fields. A broken index is a fatal error.
    const Node& node(NodeId n) const {
        VORN_ASSERT(n < nodes_.size(), "prefix cache: node index out of range");
        return nodes_[n];
    }
    bool has_children(NodeId n) const { return node(n).child_count_ != 0; }
    std::size_t child_count(NodeId n) const { return node(n).child_count_; }

    // The children of a node, in insertion order.
    class Children {
    public:
        class iterator {
        public:
            using value_type = Child;
            using difference_type = std::ptrdiff_t;
            Child operator*() const { return Child{(*nodes_)[at_].edge, at_}; }
            iterator& operator++() {
                at_ = (*nodes_)[at_].next_sib_;
                return *this;
            }
            iterator operator++(int) {
                iterator old = *this;
                ++*this;
                return old;
            }
            bool operator==(const iterator& o) const { return at_ == o.at_; }

        private:
            friend class Children;
            iterator(const std::vector<Node>* nodes, NodeId at) : nodes_(nodes), at_(at) {}
            const std::vector<Node>* nodes_ = nullptr;
            NodeId at_ = kNoNode;
        };
        iterator begin() const { return iterator(nodes_, first_); }
        iterator end() const { return iterator(nodes_, kNoNode); }

    private:
        friend class Trie;
        Children(const std::vector<Node>* nodes, NodeId first) : nodes_(nodes), first_(first) {}
        const std::vector<Node>* nodes_;
        NodeId first_;
    };
    Children children(NodeId n) const { return Children(&nodes_, node(n).first_child_); }

    // The first child of `parent` under the edge `Seg`(id, key), or kNoNode.
    NodeId seg_child(NodeId parent, std::uint64_t id, double key) const;
    // The first child of `parent` under a `Next` edge, or kNoNode.
    NodeId next_child(NodeId parent) const { return node(parent).first_next_; }
    // The removed slots, the next to be reused last.
    std::span<const NodeId> free_slots() const { return free_; }
    // The node that `spill_in` created for an entry key, or kNoNode.
    NodeId entry_node(std::uint64_t entry_key) const;

    // ---- Matching -----------------------------------------------------------------------------

    // Follows `chain` from the root as far as the cache holds it, taking at most `limit` units
    // (+infinity: no limit). A `private_walk` stops before a run that `serial` owns and that only
    // `serial` holds (a session's own run that only it holds is not a hit).
    Walked walk(Chain chain, bool private_walk, double limit, std::uint64_t serial) const;
    // The same into `out`, reusing its storage.
    void walk(Chain chain, bool private_walk, double limit, std::uint64_t serial,
              Walked& out) const;
    // Only the total of that walk, without building its path.
    double walk_total(Chain chain, bool private_walk, double limit, std::uint64_t serial) const;
    // The node a longer match along `chain` would continue on after `walked`, or kNoNode.
    NodeId next_on(Chain chain, const Walked& walked) const;
    // The units of a private walk (up to `limit`) taken from nodes that some part holds.
    double locked_along(Chain chain, std::uint64_t serial, double limit) const;
    // The same from that walk, made by `walk` since the cache last changed.
    double locked_along(const Walked& walked) const;

    // ---- Holding ------------------------------------------------------------------------------

    // Locks what a private walk of up to `limit` units matches for the part of `serial`: the last
    // node, when matched in part and unheld, is split first so that only the matched units are
    // locked; a node matched in part that others hold is locked whole and counts only its
    // matched units in `total`.
    Locked lock(Chain chain, std::uint64_t serial, double limit);
    // The same into `out`, reusing the storage of its path.
    void lock(Chain chain, std::uint64_t serial, double limit, Locked& out);
    // The same from that private walk, made by `walk` for `serial` since the cache last changed.
    void lock(const Walked& walked, std::uint64_t serial, Locked& out);
    // Lets the part of `serial` go of a held path, from its last node to its first: `serial` is
    // removed once from each node's holders (the last holder takes its place). A node left
    // without holders is removed when it is detached and childless (`freed`), is labelled with
    // kOrphanEntry when it is detached with children, and counts as `unheld` in both other cases.
    // Every node must be alive and held by `serial` (fatal otherwise).
    Unlocked unlock(std::span<const NodeId> path, std::uint64_t serial);

    // ---- Writing ------------------------------------------------------------------------------

    // Keeps the cache's longer match apart when a hold reuses less than it: the node a longer
    // match along `chain` would continue on after a non-private walk of `limit` units, when it is
    // unheld and owned by `serial`, is taken out of the tree, and it and every node below it get
    // `entry_key` and the keys `keys`. It stays in the arena as a separate entry (not mapped).
    void cut(Chain chain, std::uint64_t entry_key, std::uint64_t serial, Keys keys, double limit);
    // A batch of holding and writing calls (`unlock`, `write`) with no question about the leaves
    // in between: a node's place among the leaves is brought up to date once, at `end_batch`,
    // whatever changed it in between. Eviction and the leaf questions need the batch ended.
    void begin_batch() { batching_ = true; }
    void end_batch();
    // Brings what the part of `serial` keeps cached along `chain` to `target` units, after the
    // part's `held` path was unlocked; returns units added minus units removed. With a target of
    // nothing it only frees the session's own unheld, childless, unlabelled, attached runs along
    // `held`. Otherwise it detaches the session's older run that only it still holds, stamps the
    // matched runs with `time`, `seq` and `keys` up to the target, trims the session's own tail
    // beyond the target, or extends the chain up to the target.
    double write(Chain chain, std::span<const NodeId> held, std::uint64_t serial, double target,
                 double time, Keys keys, std::uint64_t seq);
    // Takes in `units` spilled from another pool and returns them. With an entry key: lengthens
    // the live node mapped to it, or makes a new entry node outside the tree and maps it. Without:
    // the root's child under `Seg`(segment) takes them in (made when missing; made anew, the old
    // one detached, when it is `writer`'s run that only `writer` holds), at the end of its run of
    // `Next` children: an unheld childless last node is lengthened, else gets a new `Next` child.
    double spill_in(const Segment& segment, std::uint64_t writer,
                    std::optional<std::uint64_t> entry_key, Keys keys, std::uint64_t seq,
                    double units, double time);

    // ---- Eviction and removal -----------------------------------------------------------------

    // Whether a node is an eviction candidate: not the root, alive, no holders, no children,
    // and more than `kAmountEps` units.
    bool is_leaf(NodeId n) const { return leaves_.test(n); }
    std::size_t leaf_count() const { return leaves_.size(); }
    // The eviction candidates in increasing index order.
    std::vector<NodeId> leaves() const;
    void leaves(std::vector<NodeId>& out) const;
    template <class F>
    void for_each_leaf(F&& f) const {
        leaves_.for_each(std::forward<F>(f));
    }
    // The candidate that least-recently-written eviction takes first: the smallest `written`,
    // then the smallest `write_order` as a float (both by the IEEE total order), then the
    // smallest index; kNoNode when there is no candidate.
    NodeId lru_leaf() const {
        VORN_ASSERT(!batching_, "prefix cache: a leaf question inside a batch");
        return first_leaf();
    }
    // Takes `units` from a leaf: its `len` shrinks by them, and when at most `kAmountEps` is left the
    // node is removed. The leaf must be a candidate (fatal otherwise).
    Shortened shorten(NodeId n, double units);
    // Takes pieces of at most `piece` units from a leaf, one after another, as repeated `shorten`
    // calls would: after each piece `taken(units)` is called, and the pieces stop when it returns
    // false or when the leaf is removed. A leaf that stays keeps its place among the leaves.
    template <class F>
    Shortened shorten_while(NodeId n, double piece, F&& taken) {
        VORN_ASSERT(n < nodes_.size() && is_leaf(n), "prefix cache: evicting from a node that is not a leaf");
        Node& x = nodes_[n];
        for (;;) {
            const double units = std::min(piece, x.len);
            x.len -= units;
            if (x.len <= kAmountEps) {
                Shortened r;
                r.parent = x.parent;
                remove(n);
                r.parent_leaf = r.parent != kNoNode && is_leaf(r.parent);
                taken(units);
                return r;
            }
            if (!taken(units)) return Shortened{true, false, x.parent};
        }
    }
    // Removes a childless node: unlinked from its parent, its entry mapping dropped, not alive,
    // `len` 0, and its slot pushed on the free list.
    void remove(NodeId n);
    // Frees the runs of `serial`'s private chain that nobody holds: repeatedly removes every
    // alive node (in index order) owned by `serial` that has no entry, is not detached and has no
    // holders and no children, until none is left. Returns the units freed.
    double drop_owner(std::uint64_t serial);

private:
    // Where a walk stopped: what `Walked` holds except the path, and its last step.
    struct WalkEnd {
        double total = 0;
        std::size_t segs_done = 0;
        double offset = 0;
        NodeId last = kNoNode;
        double last_units = 0;
    };
    // The fields a new node is made with; the rest start empty.
    struct Fresh {
        std::uint64_t seg = 0;
        double start = 0;
        double len = 0;
        double written = 0;
        std::uint64_t write_order = 0;
        std::uint64_t writer = 0;
        Keys keys;
        std::optional<std::uint64_t> entry;
    };
    struct HeapItem {
        std::int64_t written = 0;  // total-order key of `written`
        std::int64_t order = 0;    // total-order key of `write_order` as a float
        NodeId node = kNoNode;
    };

    template <class F>
    WalkEnd walk_with(Chain chain, bool private_walk, double limit, std::uint64_t serial,
                      F&& on_step) const;
    NodeId next_on_end(Chain chain, const WalkEnd& end) const;
    bool held_only_by(const Node& x, std::uint64_t serial) const;
    bool droppable(NodeId n, std::uint64_t serial) const;

    NodeId alloc();
    NodeId new_node(const Fresh& f);
    NodeId add_child(NodeId parent, Edge edge, NodeId child);
    void split(NodeId n, double at);
    void unlink(NodeId n);
    void detach(NodeId n);
    void link_child(NodeId parent, NodeId child);
    void unlink_child(NodeId child);
    void stamp(NodeId n, double time, std::uint64_t seq, Keys keys);

    void owner_insert(NodeId n);
    void owner_erase(NodeId n);

    void touch(NodeId n);
    void touch_now(NodeId n);
    static bool heap_less(const HeapItem& a, const HeapItem& b);
    bool stands(const HeapItem& item) const;
    void let_go(const HeapItem& item) const;
    NodeId first_leaf() const;
    void compact_queue();

    std::uint64_t private_seg_;
    bool keep_keys_ = true;
    std::vector<Node> nodes_;
    std::vector<NodeId> free_;
    detail::FlatMap<std::uint64_t, NodeId, detail::U64Hash> entries_;
    detail::FlatMap<detail::SegKey, detail::SegSlot, detail::SegKeyHash> seg_index_;
    detail::FlatMap<std::uint64_t, NodeId, detail::U64Hash> owners_;  // serial -> first owned
    detail::IndexSet leaves_;
    // The leaf queue: items in increasing order from `ordered_head_` on (a leaf whose key comes
    // after every item there joins at the end, as new write stamps do), and a heap (smallest on
    // top) of the items that came out of order. Items whose node is no longer a leaf with that
    // key stay until they come first or the queue is compacted.
    mutable std::vector<HeapItem> ordered_;
    mutable std::size_t ordered_head_ = 0;
    mutable std::vector<HeapItem> heap_;
    // Nodes whose place among the leaves waits for the end of the batch under way.
    bool batching_ = false;
    std::vector<NodeId> due_;
    // Scratch storage kept between calls.
    Walked scratch_walk_;
    std::vector<NodeId> scratch_a_;
    std::vector<NodeId> scratch_b_;
};

}  // namespace vorn::engine::cache
