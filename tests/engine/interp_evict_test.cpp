// Eviction: the order of least-recently-written and keyed eviction, pieces of one block, the
// `VORN_TRACE_EVICT` line, spilling into another pool through a stage, chains of pools spilling
// into one another however long, and the agreement of the faster methods with a rescan of every
// candidate per piece.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp_pool_support.hpp"
#include "platform/rng.hpp"
#include "small_thread.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes a run of `units` of session `serial`'s private chain into a pool's cache.
cache::NodeId put(Interp& in, ir::PoolIdx pool, std::uint64_t serial, double units, double time,
                  std::uint64_t seq) {
    const std::vector<interp::Segment> chain{{in.program.slot_serial, static_cast<double>(serial), kInf}};
    const std::vector<double> keys(in.program.attrs.size(), 0.0);
    auto& p = in.pools[pool];
    p.cached += p.cache.write(chain, {}, serial, units, time, keys, seq);
    return p.cache.seg_child(cache::kRoot, in.program.slot_serial, static_cast<double>(serial));
}

// Least recently written first; at one time, the lower write order first.
TEST(Evict, LeastRecentlyWritten) {
    struct Case {
        double t1, t2;
        std::uint64_t q1, q2;
        bool first_goes;
    };
    const Case cases[] = {{3, 5, 0, 1, true}, {5, 3, 0, 1, false}, {4, 4, 1, 0, false}, {4, 4, 0, 1, true}};
    for (const Case& c : cases) {
        auto b = bare();
        const auto kv = b.pool("kv", 20);
        Interp in(b.p, std::nullopt);
        const auto n1 = put(in, kv, 1, 10, c.t1, c.q1);
        const auto n2 = put(in, kv, 2, 10, c.t2, c.q2);
        in.evict_for(kv, 5);
        const auto& cache = in.pools[kv].cache;
        EXPECT_EQ(cache.node(n1).alive, !c.first_goes) << c.t1 << " " << c.t2;
        EXPECT_EQ(cache.node(n2).alive, c.first_goes) << c.t1 << " " << c.t2;
        EXPECT_EQ(in.pools[kv].cached, 10);
        EXPECT_EQ(in.pools[kv].evicted_entries, 1u);
        EXPECT_EQ(in.pools[kv].evicted_units, 10);
    }
}

// Keyed by `size`, the smallest run goes first, one block at a time: a run of 40 loses 16, 16
// and 8, and only its last piece removes it. The trace line names the clock, the writer and the
// piece.
TEST(Evict, BySizeInBlocks) {
    struct Case {
        double extra;
        const char* trace;
        std::uint64_t entries;
        double units;
    };
    const Case cases[] = {
        {10, "EVICT 2.5000 1 16\n", 0, 16},
        {40, "EVICT 2.5000 1 16\nEVICT 2.5000 1 16\nEVICT 2.5000 1 8\n", 1, 40},
        {50, "EVICT 2.5000 1 16\nEVICT 2.5000 1 16\nEVICT 2.5000 1 8\nEVICT 2.5000 2 16\n", 1, 56},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto kv = b.pool("kv", 104, 16);
        b.pool_at(kv).evict = ir::CEvict{ir::CEvict::By{{ctx(ir::CtxVar::Size)}}};
        Interp in(b.p, std::nullopt);
        put(in, kv, 2, 64, 0, 0);
        const auto small = put(in, kv, 1, 40, 1, 1);
        in.now = 2.5;
        in.env_flags.trace_evict = true;
        testing::internal::CaptureStderr();
        in.evict_for(kv, c.extra);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace) << c.extra;
        EXPECT_EQ(in.pools[kv].evicted_entries, c.entries) << c.extra;
        EXPECT_EQ(in.pools[kv].evicted_units, c.units) << c.extra;
        EXPECT_EQ(in.pools[kv].cached, 104 - c.units) << c.extra;
        EXPECT_EQ(in.pools[kv].cache.node(small).alive, c.entries == 0) << c.extra;
    }
}

// The trace line of a piece of session 7's run at 2.5, and of a cut-off entry, which is named by
// its entry key.
TEST(Evict, TraceLine) {
    auto b = bare();
    const auto kv = b.pool("kv", 100, 16);
    Interp in(b.p, std::nullopt);
    const auto n = put(in, kv, 7, 32, 0, 0);
    in.now = 2.5;
    in.env_flags.trace_evict = true;
    testing::internal::CaptureStderr();
    in.evict_entry(kv, n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "EVICT 2.5000 7 16\n");

    const std::vector<interp::Segment> chain{{b.p.slot_serial, 8.0, kInf}};
    const std::vector<double> keys(b.p.attrs.size(), 0.0);
    in.pools[kv].cache.spill_in(chain[0], 8, 4611686018427387905ull, keys, 1, 16, 0);
    const auto entry = in.pools[kv].cache.entry_node(4611686018427387905ull);
    in.now = 1.0 / 3.0;
    testing::internal::CaptureStderr();
    in.evict_entry(kv, entry);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "EVICT 0.3333 4611686018427387905 16\n");
}

// Spilling: each evicted piece whose `when` holds moves into the target pool's cache and starts
// one job of the `work` on the `via` stage; the others are dropped.
TEST(Evict, Spill) {
    struct Case {
        const char* what;
        ir::CExpr when;
        double moved;
        std::uint64_t spills;
    };
    const Case cases[] = {
        {"when 0", num(0), 0, 0},
        {"when 1", num(1), 40, 3},
        {"whole blocks only", bin(ir::BinOp::Gt, ctx(ir::CtxVar::Size), num(10)), 32, 2},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto hbm = b.pool("hbm", 40, 16);
        const auto dram = b.pool("dram", 1000, 16);
        const auto copy = b.fifo("copy");
        b.pool_at(hbm).spill = ir::CSpill{dram, copy, work(copy, 2), c.when};
        Interp in(b.p, std::nullopt);
        put(in, hbm, 1, 40, 0, 0);
        in.evict_for(hbm, 40);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[hbm].cached, 0) << c.what;
        EXPECT_EQ(in.pools[hbm].spills, c.spills) << c.what;
        EXPECT_EQ(in.pools[dram].cached, c.moved) << c.what;
        EXPECT_EQ(in.stages[copy].jobs.size(), c.spills) << c.what;
        if (c.moved > 0) {
            // The spilled pieces make one run of session 1's private chain in the target.
            const auto n = in.pools[dram].cache.seg_child(cache::kRoot, b.p.slot_serial, 1.0);
            ASSERT_NE(n, cache::kNoNode) << c.what;
            EXPECT_EQ(in.pools[dram].cache.node(n).len, c.moved) << c.what;
            EXPECT_EQ(in.next_write, c.spills) << c.what;
        }
    }
}

// A pool that spills into itself, or two pools that spill into each other, would feed an eviction
// what it frees: a piece spilled into a pool whose eviction is under way is dropped instead.
TEST(Evict, SpillCyclesEnd) {
    for (bool self : {true, false}) {
        auto b = bare();
        const auto a = b.pool("a", 32, 16);
        const auto z = b.pool("z", 32, 16);
        const auto copy = b.fifo("copy");
        b.pool_at(a).spill = ir::CSpill{self ? a : z, copy, work(copy, 1), num(1)};
        b.pool_at(z).spill = ir::CSpill{a, copy, work(copy, 1), num(1)};
        Interp in(b.p, std::nullopt);
        put(in, a, 1, 32, 0, 0);
        put(in, z, 2, 32, 0, 1);
        in.evict_for(a, 32);
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[a].used + in.pools[a].cached, 0) << self;
        EXPECT_EQ(in.pools[a].evicted_units, 32) << self;
        if (!self) {
            // Both pieces of `a` go to `z`. The second finds `z` over its cap with the first, which
            // `z` evicts (least recently written: it was written first), and `a` cannot take it
            // back; `z` is left above its cap by the second piece until its next eviction.
            EXPECT_EQ(in.pools[a].spills, 2u);
            EXPECT_EQ(in.pools[z].spills, 0u);
            EXPECT_EQ(in.pools[z].evicted_units, 16);
            EXPECT_EQ(in.pools[z].cached, 48);
        } else {
            EXPECT_EQ(in.pools[a].spills, 0u);
        }
    }
}

// A chain of pools, each spilling into the next, every pool after the first holding two runs
// (one above its cap of 1): one piece evicted from the first makes each pool in turn evict its
// older run into the next, and the last drop its older run. Each spill makes room in its target
// before it goes in, so the spills go in from the far end back: the run spilled into pool i + 1
// is written after the one spilled into pool i + 2. Chains of thousands of pools run on a thread
// of 256 KiB: the cascade keeps its levels off the machine's stack. The order is the same under
// least-recently-written eviction, keys worked out once (`last`), and keys worked out afresh
// (`last` and the pool's use, a function of run state).
TEST(Evict, SpillChainsOfAnyLength) {
    struct Case {
        std::size_t pools;
        int order;  // 0: least recently written; 1: by `last`; 2: by `last`, then `used(p0)`
    };
    const Case cases[] = {{2, 0}, {3, 1}, {6, 0}, {6, 1}, {6, 2}, {20000, 0}, {3000, 1}, {3000, 2}};
    for (const Case& c : cases) {
        const std::size_t n = c.pools;
        auto b = bare();
        std::vector<ir::PoolIdx> chain;
        for (std::size_t i = 0; i < n; ++i) chain.push_back(b.pool("p" + std::to_string(i), 1));
        const auto copy = b.fifo("copy");
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 1 < n) b.pool_at(chain[i]).spill = ir::CSpill{chain[i + 1], copy, work(copy, 1), num(1)};
            if (c.order == 1) b.pool_at(chain[i]).evict = ir::CEvict{ir::CEvict::By{{ctx(ir::CtxVar::Last)}}};
            if (c.order == 2) {
                b.pool_at(chain[i]).evict =
                    ir::CEvict{ir::CEvict::By{{ctx(ir::CtxVar::Last), pool_fn(ir::Fun::Used, chain[0])}}};
            }
        }
        Interp in(b.p, std::nullopt);
        // The first pool holds session 1's run; pool i >= 1 holds the runs of sessions 2i + 1
        // (written at time 1) and 2i + 2 (at time 2).
        const auto older = [](std::size_t i) { return i == 0 ? std::uint64_t{1} : 2 * i + 1; };
        const auto newer = [](std::size_t i) { return 2 * i + 2; };
        std::uint64_t seq = 0;
        put(in, chain[0], older(0), 1, 1, seq++);
        for (std::size_t i = 1; i < n; ++i) {
            put(in, chain[i], older(i), 1, 1, seq++);
            put(in, chain[i], newer(i), 1, 2, seq++);
        }
        in.next_write = seq;
        in.now = 3;
        support::on_small_thread([&] { in.evict_for(chain[0], 1); });
        ASSERT_FALSE(in.error) << *in.error;

        const auto has = [&](std::size_t i, std::uint64_t serial) {
            const auto& cache = in.pools[chain[i]].cache;
            return cache.seg_child(cache::kRoot, b.p.slot_serial, static_cast<double>(serial));
        };
        EXPECT_EQ(in.pools[chain[0]].cached, 0) << n;
        EXPECT_EQ(in.next_write, seq + n - 1) << n;
        EXPECT_EQ(in.stages[copy].jobs.size(), n - 1) << n;
        std::size_t wrong = 0;  // pools that break the pattern, counted rather than each reported
        for (std::size_t i = 0; i < n; ++i) {
            const interp::PoolState& p = in.pools[chain[i]];
            bool ok = p.evicted_entries == 1 && p.evicted_units == 1 && p.spills == (i + 1 < n ? 1u : 0u) &&
                      !p.evicting && has(i, older(i)) == cache::kNoNode;
            if (i > 0) {
                // The newer run stays; the older run of the pool before came in, the spills going
                // in from the far end back.
                const auto in_from = has(i, older(i - 1));
                ok = ok && p.cached == 2 && has(i, newer(i)) != cache::kNoNode && in_from != cache::kNoNode &&
                     p.cache.node(in_from).write_order == seq + (n - 1 - i) && p.cache.node(in_from).written == 3;
            }
            if (!ok && ++wrong <= 3) ADD_FAILURE() << "pool " << i << " of " << n << ", order " << c.order;
        }
        EXPECT_EQ(wrong, 0u) << n << " pools, order " << c.order;
    }
}

// Candidates are taken in the order a rescan of every candidate before every piece gives, with
// its keys worked out in candidate order: the least-recently-written heap of the cache and the
// heap of keys worked out once per call give that order.
TEST(Evict, FastMethodsMatchARescan) {
    // Variants: least recently written, by `size`, by an attribute and the age; with and without
    // blocks.
    for (int variant = 0; variant < 6; ++variant) {
        auto b = bare();
        const auto prio = b.attr("prio");
        std::optional<double> block = variant % 2 == 0 ? std::optional<double>(4) : std::nullopt;
        const auto kv = b.pool("kv", 1e9, block);
        switch (variant / 2) {
            case 0: break;  // least recently written
            case 1: b.pool_at(kv).evict = ir::CEvict{ir::CEvict::By{{ctx(ir::CtxVar::Size)}}}; break;
            case 2:
                b.pool_at(kv).evict = ir::CEvict{ir::CEvict::By{
                    {ir::CExpr::call(ir::Fun::Floor, {arg_expr(attr(prio))}), neg(ctx(ir::CtxVar::Age))}}};
                break;
        }
        Interp in(b.p, std::nullopt);
        platform::Rng rng(100 + variant);
        const auto pick = [&](int lo, int hi) { return static_cast<double>(*rng.range_size(lo, hi)); };
        // Runs of many sessions under shared first segments, so that parents become candidates
        // when their children go.
        std::vector<double> keys(b.p.attrs.size(), 0.0);
        double total = 0;
        for (std::uint64_t s = 0; s < 300; ++s) {
            keys[prio] = pick(0, 5);
            const double head = block ? 8 : pick(3, 9);
            const double tail = block ? 4 * pick(1, 12) : pick(1, 40);
            const std::vector<interp::Segment> chain{{1000, pick(0, 9), head}, {1001, static_cast<double>(s), kInf}};
            const double d = in.pools[kv].cache.write(chain, {}, s, head + tail, pick(0, 20), keys, s);
            in.pools[kv].cached += d;
            total += d;
        }
        in.now = 25;
        in.pools[kv].cap = total;
        Interp ref = in;
        const double extra = total * 0.7;

        in.evict_for(kv, extra);

        // The rescan, by the definition.
        auto& rp = ref.pools[kv];
        const std::size_t width = variant / 2 == 2 ? 3 : 2;
        while (rp.used + rp.cached + extra > rp.cap + 1e-9) {
            const auto leaves = rp.cache.leaves();
            if (leaves.empty()) break;
            std::vector<double> all;
            for (auto n : leaves) ref.entry_key(kv, n, all);
            ASSERT_EQ(all.size(), leaves.size() * width);
            std::size_t best = 0;
            for (std::size_t i = 1; i < leaves.size(); ++i) {
                const interp::KeyOrd a{{all.begin() + static_cast<std::ptrdiff_t>(i * width),
                                        all.begin() + static_cast<std::ptrdiff_t>((i + 1) * width)}};
                const interp::KeyOrd m{{all.begin() + static_cast<std::ptrdiff_t>(best * width),
                                        all.begin() + static_cast<std::ptrdiff_t>((best + 1) * width)}};
                if (a < m) best = i;
            }
            ref.evict_entry(kv, leaves[best]);
        }

        const auto& got = in.pools[kv];
        EXPECT_GT(got.evicted_entries, 100u) << variant;
        EXPECT_EQ(got.evicted_entries, rp.evicted_entries) << variant;
        EXPECT_EQ(got.evicted_units, rp.evicted_units) << variant;
        EXPECT_EQ(got.cached, rp.cached) << variant;
        ASSERT_EQ(got.cache.size(), rp.cache.size()) << variant;
        std::size_t differ = 0;
        for (cache::NodeId n = 0; n < got.cache.size(); ++n) {
            const auto& g = got.cache.node(n);
            const auto& r = rp.cache.node(n);
            if (g.alive != r.alive || g.len != r.len) ++differ;
        }
        EXPECT_EQ(differ, 0u) << variant;
    }
}

// Least-recently-written eviction in pieces of a block, whole amounts or not, stopping inside a
// run or taking runs whole: the pool's amounts and every run come out as one piece at a time
// from the least recently written leaf gives them, bit for bit.
TEST(Evict, LeastRecentlyWrittenPiecesMatchOneAtATime) {
    struct Case {
        double block, extra, first, second, third;
    };
    const Case cases[] = {
        {16, 40, 100, 64, 30},    // stops inside the first run
        {16, 130, 100, 64, 30},   // the first run whole, then inside the second
        {16, 5000, 100, 64, 30},  // everything
        {16, 16, 100, 64, 30},    // a single piece
        {4, 37.5, 100, 64, 30},   // a fractional amount: piece by piece
        {0.1, 7, 10.5, 6, 3},     // a fractional block
        {16, 40, 100.25, 64, 30}, // a fractional run
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto kv = b.pool("kv", c.first + c.second + c.third, c.block);
        Interp in(b.p, std::nullopt);
        put(in, kv, 1, c.first, 0, 0);
        put(in, kv, 2, c.second, 1, 1);
        put(in, kv, 3, c.third, 2, 2);
        Interp ref = in;

        in.evict_for(kv, c.extra);

        auto& rp = ref.pools[kv];
        while (rp.used + rp.cached + c.extra > rp.cap + 1e-9) {
            const auto n = rp.cache.lru_leaf();
            if (n == cache::kNoNode) break;
            ref.evict_entry(kv, n);
        }
        const auto& got = in.pools[kv];
        EXPECT_GT(got.evicted_units, 0) << c.extra;
        EXPECT_EQ(got.evicted_units, rp.evicted_units) << c.extra;
        EXPECT_EQ(got.evicted_entries, rp.evicted_entries) << c.extra;
        EXPECT_EQ(got.cached, rp.cached) << c.extra;
        ASSERT_EQ(got.cache.size(), rp.cache.size()) << c.extra;
        for (cache::NodeId n = 0; n < got.cache.size(); ++n) {
            EXPECT_EQ(got.cache.node(n).alive, rp.cache.node(n).alive) << c.extra << " " << n;
            EXPECT_EQ(got.cache.node(n).len, rp.cache.node(n).len) << c.extra << " " << n;
        }
        EXPECT_EQ(got.cache.lru_leaf(), rp.cache.lru_leaf()) << c.extra;
    }
}

// A key that draws is worked out afresh for every candidate before every piece, from the
// eviction stream, in candidate order.
TEST(Evict, DrawingKeysTakeTheEvictionStream) {
    auto b = bare();
    const auto kv = b.pool("kv", 30);
    b.pool_at(kv).evict = ir::CEvict{ir::CEvict::By{{draw(ir::DistKind::Uniform, {num(0), num(1)})}}};
    Interp in(b.p, std::nullopt);
    for (std::uint64_t s = 0; s < 3; ++s) put(in, kv, s, 10, 0, s);
    platform::Rng copy = in.evict_rng;
    in.evict_for(kv, 20);
    // Three draws choose the first piece, two the second.
    std::vector<double> u;
    for (int i = 0; i < 5; ++i) u.push_back(static_cast<double>(copy.next_u64() >> 11) * 0x1.0p-53);
    const std::size_t first = std::min_element(u.begin(), u.begin() + 3) - u.begin();
    std::vector<std::uint64_t> left;
    for (std::uint64_t s = 0; s < 3; ++s) {
        if (s != first) left.push_back(s);
    }
    const std::uint64_t second = u[3] <= u[4] ? left[0] : left[1];
    const auto& cache = in.pools[kv].cache;
    for (std::uint64_t s = 0; s < 3; ++s) {
        const auto n = cache.seg_child(cache::kRoot, b.p.slot_serial, static_cast<double>(s));
        EXPECT_EQ(n != cache::kNoNode, s != first && s != second) << s;
    }
    EXPECT_EQ(in.evict_rng, copy);
}

}  // namespace
}  // namespace vorn::engine::test
