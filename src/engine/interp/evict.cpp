// Eviction: making room in a pool by taking cached units that nobody holds, in the order of the
// pool's `evict` clause, and spilling the evicted pieces into another pool through a stage.
//
// The order is the one a rescan of every candidate per evicted piece gives. It is reached with
// less work where that gives the same answer:
// - least-recently-written eviction reads the cache's own heap of candidates (`lru_leaf`), whose
//   order is exactly that key's;
// - keys that cannot change during one call (no draw, no aggregate, no function of run state) are
//   worked out once per candidate and call, and a heap yields the smallest; only the piece just
//   evicted, or the parent it left as a new candidate, is keyed again;
// - any other key is worked out afresh for every candidate before every piece, in candidate
//   order, since its draws and the state it reads make each evaluation count.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "engine/interp/interp.hpp"
#include "engine/tolerance.hpp"
#include "ir/fold.hpp"
#include "ir/search.hpp"
#include "platform/num_text.hpp"

namespace vorn::engine::interp {

namespace {

bool fits(const PoolState& p, double extra) { return p.used + p.cached + extra <= p.cap + kAmountEps; }

// A part of an eviction key whose value may change while one eviction call runs: a draw, an
// aggregate, or any function of run state (spilling starts jobs, which moves the estimates).
bool changes_during_eviction(const ir::CExpr& e) {
    switch (e.kind()) {
        case ir::CExpr::Kind::Sample:
        case ir::CExpr::Kind::Agg: return true;
        case ir::CExpr::Kind::Call: return e.as<ir::CExpr::Call>()->fun >= ir::Fun::Queue;
        default: return false;
    }
}

// Amounts that are whole numbers below this add and subtract exactly in any grouping.
constexpr double kExactWhole = 1099511627776.0;  // 2^40

bool exact_whole(double x) { return x == std::trunc(x) && std::fabs(x) < kExactWhole; }

// The units to take from a leaf at once, least-recently-written eviction taking whole pieces of
// `piece`: the pieces that make the pool fit, together. When the pool's amounts, the leaf and the
// piece are whole numbers the sums come out as piece by piece, and whether the pool fits after
// some pieces is known beforehand; otherwise a single piece.
double whole_pieces(const PoolState& p, cache::NodeId leaf, double extra, double piece) {
    const double len = p.cache.node(leaf).len;
    if (!(exact_whole(piece) && piece >= 1 && exact_whole(p.used) && exact_whole(p.cached) && exact_whole(extra) &&
          exact_whole(p.cap) && exact_whole(p.evicted_units) && exact_whole(len))) {
        return piece;
    }
    const auto over = static_cast<std::int64_t>(p.used + p.cached + extra - p.cap);
    const auto each = static_cast<std::int64_t>(piece);
    if (over <= each) return piece;
    return static_cast<double>((over + each - 1) / each * each);
}

// Key rows compare element by element by the IEEE total order (every row of a pool has the same
// length), then by node index.
bool row_less(std::span<const double> a, cache::NodeId na, std::span<const double> b, cache::NodeId nb) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto c = platform::total_cmp(a[i], b[i]); c != 0) return c < 0;
    }
    return na < nb;
}

// The heap method's order: a max-heap of "comes after", so that the smallest row is on top.
struct HeapAfter {
    using Item = std::pair<std::size_t, cache::NodeId>;  // (row in keys, node)
    const std::vector<double>* keys;
    std::size_t width;

    bool operator()(const Item& a, const Item& b) const {
        const std::span<const double> all(*keys);
        return row_less(all.subspan(b.first * width, width), b.second, all.subspan(a.first * width, width), a.second);
    }
};

}  // namespace

std::uint64_t Interp::node_writer(ir::PoolIdx pool, cache::NodeId node) const {
    const cache::Node& x = pools[pool].cache.node(node);
    if (x.entry) return kNoSlot;
    const std::uint64_t slot = slot_of.find(x.writer);
    return slot == SerialMap::kAbsent ? kNoSlot : slot;
}

// The context an eviction or spill expression is read in for one cache entry: its writer's
// session when the writer lives (else the attribute values saved with the entry), its size, its
// age and time of last write, and whether its writer waits in a queue.
static EvalCtx eviction_ctx(const Interp& in, std::uint64_t writer, const std::vector<double>& saved,
                            double size, double written, CtxValues& values) {
    values.set(ir::CtxVar::Size, size);
    values.set(ir::CtxVar::Age, in.now - written);
    values.set(ir::CtxVar::Last, written);
    const bool queued = writer != kNoSlot && in.sessions[writer].status.tag == Status::Tag::Queued;
    values.set(ir::CtxVar::Queued, queued ? 1.0 : 0.0);
    if (writer == kNoSlot) {
        VORN_ASSERT(saved.size() >= in.program.attrs.size(), "a cache entry keeps its writer's attributes");
        return EvalCtx{kNoSlot, &saved, &values};
    }
    return EvalCtx{writer, nullptr, &values};
}

void Interp::entry_key(ir::PoolIdx pool, cache::NodeId node, std::vector<double>& out) {
    const cache::Node& x = pools[pool].cache.node(node);
    const auto* by = std::get_if<ir::CEvict::By>(&program.pools[pool].evict.v);
    if (by != nullptr) {
        CtxValues values;
        const EvalCtx c = eviction_ctx(*this, node_writer(pool, node), x.keys, x.len, x.written, values);
        for (const ir::CExpr& k : by->keys) out.push_back(eval(k, c, Stream::Evict));
    } else {
        out.push_back(x.written);
    }
    out.push_back(static_cast<double>(pools[pool].cache.node(node).write_order));
}

// One eviction call opens a level (`open_eviction`) and takes pieces until the pool fits or no
// candidate is left. A piece that spills into a pool without room opens that pool's eviction on
// the level above and waits on its own level until that one closes; then it goes into the target
// and the lower call goes on. Every step happens in the order a call nested per spill would take
// it, on a stack of levels rather than the machine's, so a chain of pools that spill into one
// another may be as long as the program makes it.
void Interp::evict_for(ir::PoolIdx pool, double extra) {
    if (fits(pools[pool], extra)) return;
    PoolScratch& sc = pool_scratch_;
    const std::size_t base = sc.evict_depth;
    open_eviction(pool, extra);
    while (sc.evict_depth > base) {
        EvictLevel& level = sc.evict_levels[sc.evict_depth - 1];
        if (level.spilling) {
            // The eviction the spill opened in its target is over.
            spill_piece(level);
            after_piece(level);
            continue;
        }
        const cache::NodeId n = next_candidate(level);
        if (n == cache::kNoNode) {
            pools[level.pool].evicting = false;
            sc.evict_depth -= 1;
            continue;
        }
        take_piece(level, n);
        if (level.spilling) {
            const ir::PoolIdx to = program.pools[level.pool].spill->to;
            if (!fits(pools[to], 0)) {
                open_eviction(to, 0);
                continue;
            }
            spill_piece(level);
        }
        after_piece(level);
    }
}

cache::Shortened Interp::evict_entry(ir::PoolIdx pool, cache::NodeId node) {
    // A piece taken outside an eviction call keeps its spill on a level of its own.
    PoolScratch& sc = pool_scratch_;
    EvictLevel& level = push_evict_level();
    level.pool = pool;
    take_piece(level, node);
    if (level.spilling) {
        evict_for(program.pools[pool].spill->to, 0);
        spill_piece(level);
    }
    sc.evict_depth -= 1;
    return level.taken;
}

EvictLevel& Interp::push_evict_level() {
    PoolScratch& sc = pool_scratch_;
    if (sc.evict_levels.size() <= sc.evict_depth) sc.evict_levels.emplace_back();
    EvictLevel& level = sc.evict_levels[sc.evict_depth];
    sc.evict_depth += 1;
    level.spilling = false;
    return level;
}

void Interp::open_eviction(ir::PoolIdx pool, double extra) {
    EvictLevel& level = push_evict_level();
    PoolState& p = pools[pool];
    p.evicting = true;
    level.pool = pool;
    level.extra = extra;

    const auto* by = std::get_if<ir::CEvict::By>(&program.pools[pool].evict.v);
    if (by == nullptr) {
        level.method = EvictMethod::Lru;
        // Without a spill or a trace a piece is only units off the leaf and the pool's amounts:
        // the pieces of one leaf are taken in one go, the leaf staying first until it is gone.
        level.plain = !program.pools[pool].spill && !env_flags.trace_evict;
        level.piece = p.block ? *p.block : kInf;
        return;
    }
    level.width = by->keys.size() + 1;
    const bool fixed = std::none_of(by->keys.begin(), by->keys.end(), [](const ir::CExpr& k) {
        return ir::find(k, changes_during_eviction) != nullptr;
    });
    const double excess = p.used + p.cached + extra - p.cap;
    if (!(fixed || (p.block && static_keys[pool] && excess > *p.block + kAmountEps))) {
        level.method = EvictMethod::Rescan;
        return;
    }
    // Each candidate is keyed once; a heap of (row, node) yields the smallest.
    level.method = EvictMethod::Heap;
    p.cache.leaves(level.leaves);
    level.keys.clear();
    level.heap.clear();
    for (std::size_t i = 0; i < level.leaves.size(); ++i) {
        entry_key(pool, level.leaves[i], level.keys);
        level.heap.emplace_back(i, level.leaves[i]);
    }
    std::make_heap(level.heap.begin(), level.heap.end(), HeapAfter{&level.keys, level.width});
}

cache::NodeId Interp::next_candidate(EvictLevel& level) {
    PoolState& p = pools[level.pool];
    const double extra = level.extra;
    switch (level.method) {
        case EvictMethod::Lru:
            while (!fits(p, extra)) {
                const cache::NodeId n = p.cache.lru_leaf();
                if (n == cache::kNoNode || !level.plain) return n;
                const cache::Shortened r =
                    p.cache.shorten_while(n, whole_pieces(p, n, extra, level.piece), [&](double take) {
                        p.cached -= take;
                        p.evicted_units += take;
                        return !fits(p, extra);
                    });
                if (!r.left) p.evicted_entries += 1;
            }
            return cache::kNoNode;
        case EvictMethod::Heap: {
            if (fits(p, extra) || level.heap.empty()) return cache::kNoNode;
            std::pop_heap(level.heap.begin(), level.heap.end(), HeapAfter{&level.keys, level.width});
            const auto [row, n] = level.heap.back();
            level.heap.pop_back();
            level.row = row;
            return n;
        }
        case EvictMethod::Rescan: {
            // Every candidate is keyed again before every piece, in increasing node order.
            if (fits(p, extra)) return cache::kNoNode;
            p.cache.leaves(level.leaves);
            if (level.leaves.empty()) return cache::kNoNode;
            const std::size_t width = level.width;
            level.keys.clear();
            for (cache::NodeId n : level.leaves) entry_key(level.pool, n, level.keys);
            std::size_t best = 0;
            const std::span<const double> all(level.keys);
            for (std::size_t i = 1; i < level.leaves.size(); ++i) {
                if (row_less(all.subspan(i * width, width), level.leaves[i], all.subspan(best * width, width),
                             level.leaves[best])) {
                    best = i;
                }
            }
            return level.leaves[best];
        }
    }
    return cache::kNoNode;
}

void Interp::after_piece(EvictLevel& level) {
    if (level.method != EvictMethod::Heap) return;
    // The popped row is free: it takes the key of the node that stays a candidate.
    const cache::Shortened& r = level.taken;
    cache::NodeId again = cache::kNoNode;
    if (r.left) {
        again = level.node;
    } else if (r.parent_leaf) {
        again = r.parent;
    }
    if (again == cache::kNoNode) return;
    level.key.clear();
    entry_key(level.pool, again, level.key);
    const auto row = static_cast<std::ptrdiff_t>(level.row * level.width);
    std::copy(level.key.begin(), level.key.end(), level.keys.begin() + row);
    level.heap.emplace_back(level.row, again);
    std::push_heap(level.heap.begin(), level.heap.end(), HeapAfter{&level.keys, level.width});
}

void Interp::take_piece(EvictLevel& level, cache::NodeId node) {
    const ir::PoolIdx pool = level.pool;
    PoolState& p = pools[pool];

    // A spill into a pool whose own eviction is under way (a cycle of spills, or a pool spilling
    // into itself) would feed that eviction what it frees, for ever: such a piece is dropped.
    const auto& spill = program.pools[pool].spill;
    const bool spilling = spill && !pools[spill->to].evicting;

    // What the spill needs of the node is taken before the piece goes: the node may go with it.
    const cache::Node& x = p.cache.node(node);
    const double piece = p.block ? *p.block : x.len;
    const double take = std::min(piece, x.len);
    const std::uint64_t writer_serial = x.writer;
    const std::optional<std::uint64_t> entry = x.entry;
    const double written = x.written;
    std::uint64_t writer = kNoSlot;
    if (spilling) {
        level.node_keys.assign(x.keys.begin(), x.keys.end());
        writer = node_writer(pool, node);
    }

    const cache::Shortened r = p.cache.shorten(node, take);
    level.node = node;
    level.taken = r;
    level.spilling = false;

    if (env_flags.trace_evict) {
        char clock[64];
        const auto end = std::to_chars(clock, clock + sizeof clock, now, std::chars_format::fixed, 4).ptr;
        std::string line = "EVICT ";
        line.append(clock, end);
        line += ' ';
        line += std::to_string(entry ? *entry : writer_serial);
        line += ' ';
        line += platform::shortest_plain(take);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    if (!r.left) p.evicted_entries += 1;
    p.cached -= take;
    p.evicted_units += take;

    if (!spilling) return;
    CtxValues values;
    const EvalCtx c = eviction_ctx(*this, writer, level.node_keys, take, written, values);
    if (eval(spill->when, c, Stream::Evict) == 0) return;
    level.work = eval(spill->work, c, Stream::Evict);
    level.writer_serial = writer_serial;
    level.entry = entry;
    level.take = take;
    level.spilling = true;
}

void Interp::spill_piece(EvictLevel& level) {
    level.spilling = false;
    const ir::CSpill& spill = *program.pools[level.pool].spill;
    PoolState& q = pools[spill.to];
    const std::uint64_t seq = next_write++;
    const Segment seg{q.cache.private_seg(), static_cast<double>(level.writer_serial), kInf};
    add_cached(spill.to, q.cache.spill_in(seg, level.writer_serial, level.entry, level.node_keys, seq, level.take, now));
    pools[level.pool].spills += 1;
    start_job(spill.via, kNoSlot, ir::RunMode::Plain, std::nullopt, ir::nan_max(level.work, 0.0), 0);
}

}  // namespace vorn::engine::interp
