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

constexpr double kInf = std::numeric_limits<double>::infinity();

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

void Interp::evict_for(ir::PoolIdx pool, double extra) {
    PoolState& p = pools[pool];
    if (fits(p, extra)) return;
    PoolScratch& sc = pool_scratch_;
    const std::size_t depth = sc.evict_depth;
    if (sc.evict_levels.size() <= depth) sc.evict_levels.resize(depth + 1);
    EvictLevel& level = sc.evict_levels[depth];
    sc.evict_depth += 1;
    p.evicting = true;

    const auto* by = std::get_if<ir::CEvict::By>(&program.pools[pool].evict.v);
    if (by == nullptr) {
        // Without a spill or a trace a piece is only units off the leaf and the pool's amounts:
        // the pieces of one leaf are taken in one go, the leaf staying first until it is gone.
        const bool plain = !program.pools[pool].spill && !env_flags.trace_evict;
        const double piece = p.block ? *p.block : kInf;
        while (!fits(p, extra)) {
            const cache::NodeId n = p.cache.lru_leaf();
            if (n == cache::kNoNode) break;
            if (!plain) {
                evict_entry(pool, n);
                continue;
            }
            const cache::Shortened r = p.cache.shorten_while(n, whole_pieces(p, n, extra, piece), [&](double take) {
                p.cached -= take;
                p.evicted_units += take;
                return !fits(p, extra);
            });
            if (!r.left) p.evicted_entries += 1;
        }
    } else {
        const std::size_t width = by->keys.size() + 1;
        const bool fixed = std::none_of(by->keys.begin(), by->keys.end(), [](const ir::CExpr& k) {
            return ir::find(k, changes_during_eviction) != nullptr;
        });
        const double excess = p.used + p.cached + extra - p.cap;
        const bool by_heap = fixed || (p.block && static_keys[pool] && excess > *p.block + kAmountEps);
        auto& keys = level.keys;
        auto& heap = level.heap;
        if (by_heap) {
            // Each candidate is keyed once; a heap of (row, node) yields the smallest.
            const auto after = [&keys, width](const std::pair<std::size_t, cache::NodeId>& a,
                                              const std::pair<std::size_t, cache::NodeId>& b) {
                return row_less(std::span<const double>(keys).subspan(b.first * width, width), b.second,
                                std::span<const double>(keys).subspan(a.first * width, width), a.second);
            };
            p.cache.leaves(level.leaves);
            keys.clear();
            heap.clear();
            for (std::size_t i = 0; i < level.leaves.size(); ++i) {
                entry_key(pool, level.leaves[i], keys);
                heap.emplace_back(i, level.leaves[i]);
            }
            std::make_heap(heap.begin(), heap.end(), after);
            while (!fits(p, extra) && !heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), after);
                const auto [row, n] = heap.back();
                heap.pop_back();
                const cache::Shortened r = evict_entry(pool, n);
                // The popped row is free: it takes the key of the node that stays a candidate.
                cache::NodeId again = cache::kNoNode;
                if (r.left) {
                    again = n;
                } else if (r.parent_leaf) {
                    again = r.parent;
                }
                if (again == cache::kNoNode) continue;
                level.key.clear();
                entry_key(pool, again, level.key);
                std::copy(level.key.begin(), level.key.end(), keys.begin() + static_cast<std::ptrdiff_t>(row * width));
                heap.emplace_back(row, again);
                std::push_heap(heap.begin(), heap.end(), after);
            }
        } else {
            // Every candidate is keyed again before every piece, in increasing node order.
            while (!fits(p, extra)) {
                p.cache.leaves(level.leaves);
                if (level.leaves.empty()) break;
                keys.clear();
                for (cache::NodeId n : level.leaves) entry_key(pool, n, keys);
                std::size_t best = 0;
                const std::span<const double> all(keys);
                for (std::size_t i = 1; i < level.leaves.size(); ++i) {
                    if (row_less(all.subspan(i * width, width), level.leaves[i], all.subspan(best * width, width),
                                 level.leaves[best])) {
                        best = i;
                    }
                }
                evict_entry(pool, level.leaves[best]);
            }
        }
    }

    p.evicting = false;
    sc.evict_depth -= 1;
}

cache::Shortened Interp::evict_entry(ir::PoolIdx pool, cache::NodeId node) {
    PoolState& p = pools[pool];
    PoolScratch& sc = pool_scratch_;
    const std::size_t depth = sc.evict_depth == 0 ? 0 : sc.evict_depth - 1;
    if (sc.evict_levels.size() <= depth) sc.evict_levels.resize(depth + 1);
    EvictLevel& level = sc.evict_levels[depth];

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

    if (!spilling) return r;
    CtxValues values;
    const EvalCtx c = eviction_ctx(*this, writer, level.node_keys, take, written, values);
    if (eval(spill->when, c, Stream::Evict) == 0) return r;
    const double work = eval(spill->work, c, Stream::Evict);
    PoolState& q = pools[spill->to];
    evict_for(spill->to, 0);
    const std::uint64_t seq = next_write++;
    const Segment seg{q.cache.private_seg(), static_cast<double>(writer_serial), kInf};
    q.cached += q.cache.spill_in(seg, writer_serial, entry, level.node_keys, seq, take, now);
    p.spills += 1;
    start_job(spill->via, kNoSlot, ir::RunMode::Plain, std::nullopt, ir::nan_max(work, 0.0), 0);
    return r;
}

}  // namespace vorn::engine::interp
