// Holds and the prefix cache: reuse of what earlier holds left cached, what a release keeps
// (`cache`, `load`), the `release` and `drop` statements, runs cut off at admission, prefixes shared
// between sessions, an engine request's admission records, and admission by an engine.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp_pool_support.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;

constexpr double kInf = std::numeric_limits<double>::infinity();

// What a hold's release leaves in the cache of a pool without blocks, read back by `cachedin`.
TEST(Release, WhatTheCacheKeeps) {
    struct Case {
        const char* what;
        std::optional<double> cache;
        std::optional<double> load;
        double kept;
    };
    const Case cases[] = {
        {"cache 10", 10, std::nullopt, 10},
        {"cache 4", 4, std::nullopt, 4},
        {"cache beyond the allocation", 25, std::nullopt, 10},
        {"a load keeps only what is computed", 10, 4, 4},
        {"cache 0", 0, std::nullopt, 0},
        {"no cache", std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 100);
        const auto o = b.observe("o");
        std::vector<ir::CStmt> body;
        if (c.load) body.push_back(load(ref(kv), units(kv, *c.load)));
        HoldClauses h{{take(kv, 10)}, b.block(std::move(body))};
        if (c.cache) h.cache = units(kv, *c.cache);
        b.session(hold_with(std::move(h)));
        b.session(observe(o, pool_fn(ir::Fun::CachedIn, kv)));
        b.session(observe(o, pool_fn(ir::Fun::Used, kv)));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->observes[o].samples, (std::vector<double>{c.kept, 0})) << c.what;
    }
}

// A session's next hold reuses its own cached history: the reused units are admitted as computed
// (`cached`), need no new room, and a release with `cache 0` frees them.
TEST(Release, OwnHistoryIsReusedThenFreed) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto kv = b.pool("kv", 100);
    const auto o = b.observe("o");
    b.session(hold_with({{take(kv, 10)}, b.block(), std::nullopt, units(kv, 10)}));
    b.session(observe(o, pool_fn(ir::Fun::CachedIn, kv)));
    b.session(hold_with({{take(kv, 12)}, b.block({observe(o, attr(b.p.slot_cached)),
                                                   observe(o, pool_fn(ir::Fun::Used, kv))}),
                         std::nullopt, units(kv, 0)}));
    b.session(observe(o, pool_fn(ir::Fun::CachedIn, kv)));
    // A hold without `cache` neither reuses nor fills the cache.
    b.session(hold_with({{take(kv, 10)}, b.block(), std::nullopt, units(kv, 10)}));
    b.session(hold({take(kv, 10)}, b.block({observe(o, attr(b.p.slot_cached))})));
    b.session(observe(o, pool_fn(ir::Fun::CachedIn, kv)));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[o].samples, (std::vector<double>{10, 10, 12, 0, 0, 10}));
}

// `drop` frees the session's own cached runs; `release` gives a part back before the body ends,
// keeping what `cache` says, and the rest of the hold runs on.
TEST(Release, DropAndReleaseStatements) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto kv = b.pool("kv", 100);
    const auto slots = b.pool("slots", 4);
    const auto o = b.observe("o");
    b.session(hold_with({{take(kv, 10)}, b.block(), std::nullopt, units(kv, 10)}));
    b.session(observe(o, pool_fn(ir::Fun::CachedIn, kv)));
    b.session(drop(ref(kv)));
    b.session(observe(o, pool_fn(ir::Fun::CachedIn, kv)));
    b.session(hold_with({{take(kv, 10), take(slots, 1)},
                         b.block({release(ref(kv)), observe(o, pool_fn(ir::Fun::Used, kv)),
                                  observe(o, pool_fn(ir::Fun::CachedIn, kv)),
                                  observe(o, pool_fn(ir::Fun::Used, slots)), release(ref(kv))}),
                         std::nullopt,
                         ir::CExpr::cost(ir::CostTarget::joint({ir::CostTarget::pool(kv), ir::CostTarget::pool(slots)}),
                                         num(6))}));
    b.session(observe(o, pool_fn(ir::Fun::Used, slots)));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[o].samples, (std::vector<double>{10, 0, 0, 6, 1, 0}));
    EXPECT_EQ(r->pools[kv].admissions, 2u);
}

// With blocks of 16, a cached match of 40 units reuses 32: what the cache holds is taken in whole
// blocks, and the hold of 17 allocates 32.
TEST(Admission, ReuseInWholeBlocks) {
    auto b = bare();
    b.p.arrival = ir::CArrival{ir::CArrival::None{}};
    const auto doc = b.attr("doc", ir::ValueType::size());
    const auto kv = b.pool("kv", 100, 16);
    const auto o = b.observe("o");
    b.session(hold_with({{take(kv, 17)},
                         b.block({observe(o, attr(b.p.slot_cached)), observe(o, pool_fn(ir::Fun::Used, kv)),
                                  observe(o, pool_fn(ir::Fun::CachedIn, kv))}),
                         std::nullopt, units(kv, 17), std::vector<ir::PrefixSeg>{{attr(doc), num(100)}}}));
    ASSERT_EQ(invalid(b.p), "");
    Interp in(b.p, std::nullopt);
    // Another session (serial 99) left 40 units of the document 0 in the cache.
    const std::vector<interp::Segment> chain{{doc, 0, 100}};
    const std::vector<double> keys(b.p.attrs.size(), 0.0);
    in.pools[kv].cached += in.pools[kv].cache.write(chain, {}, 99, 40, 0, keys, 0);
    in.spawn_with({}, std::nullopt);
    settle(in);
    ASSERT_FALSE(in.error) << *in.error;
    // The session finds all 40 units of the document again in whole blocks (`cachedin`).
    EXPECT_EQ(in.observes[o].values, (std::vector<double>{32, 32, 32}));
    // The release keeps the runs as they are: only a session's own runs are trimmed to what its
    // `cache` keeps, and these belong to no session.
    EXPECT_EQ(in.pools[kv].used, 0);
    EXPECT_EQ(in.pools[kv].cached, 40);
}

// A hold that reuses less of its own history than the cache holds cuts the longer run off as an
// entry of its own, with the keys 2^62, 2^62 + 1, ...
TEST(Admission, CutKeepsTheLongerRunApart) {
    auto b = bare();
    b.p.arrival = ir::CArrival{ir::CArrival::None{}};
    const auto kv = b.pool("kv", 100);
    const auto o = b.observe("o");
    b.session(hold_with({{take(kv, 10)}, b.block(), std::nullopt, units(kv, 10)}));
    for (int i = 0; i < 2; ++i) {
        b.session(hold_with({{take(kv, 10)}, b.block({observe(o, attr(b.p.slot_cached))}), units(kv, 4), units(kv, 10)}));
    }
    ASSERT_EQ(invalid(b.p), "");
    Interp in(b.p, std::nullopt);
    in.spawn_with({}, std::nullopt);
    settle(in);
    ASSERT_FALSE(in.error) << *in.error;
    EXPECT_EQ(in.observes[o].values, (std::vector<double>{4, 4}));
    EXPECT_EQ(in.next_cut_key, 2u);
    // Each cut left 6 units apart; the session's own run is 10 again after each release.
    std::vector<std::pair<std::uint64_t, double>> entries;
    const auto& cache = in.pools[kv].cache;
    for (cache::NodeId n = 1; n < cache.size(); ++n) {
        const auto& x = cache.node(n);
        if (x.alive && x.entry) entries.emplace_back(*x.entry, x.len);
    }
    std::sort(entries.begin(), entries.end());
    const std::uint64_t base = std::uint64_t{1} << 62;
    EXPECT_EQ(entries, (std::vector<std::pair<std::uint64_t, double>>{{base, 6}, {base + 1, 6}}));
    EXPECT_EQ(in.pools[kv].cached, 22);
    EXPECT_EQ(in.pools[kv].used, 0);

    // The dump line groups the cached runs by their writer's state; the writer has ended.
    ::setenv("VORN_DUMP_POOLS", "", 1);
    testing::internal::CaptureStderr();
    in.dump_pools();
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("VORN_DUMP_POOLS");
    EXPECT_EQ(err, "POOL kv used 0 cached 22 by status {\"gone\": (3, 22.0)}\n");
}

// Two sessions with one prefix share the cached runs of a pool with blocks: the second locks the
// runs the first holds, and that takes no new room, even in a full pool.
TEST(Admission, SharedPrefixCountsOnce) {
    auto b = bare();
    const auto late = b.attr("late", ir::ValueType::size());
    const auto doc = b.attr("doc", ir::ValueType::size());
    b.p.arrival = explicit_sessions({{{late, 0}}, {{late, 1}}});
    const auto kv = b.pool("kv", 32, 16);
    const auto d = b.delay("d");
    const auto o = b.observe("o");
    const std::vector<ir::PrefixSeg> prefix{{attr(doc), num(64)}};
    // The first session fills the cache with the document, then holds it for 5 s.
    const auto first = b.block({hold_with({{take(kv, 32)}, b.block(), std::nullopt, units(kv, 32), prefix}),
                                hold_with({{take(kv, 32)}, b.block({run(d, 5)}), std::nullopt, units(kv, 32), prefix})});
    // The second comes at 1 and asks the same 32 units.
    const auto second = b.block({run(ref(d), work(d, attr(late))),
                                 hold_with({{take(kv, 32)},
                                            b.block({observe(o, now()), observe(o, attr(b.p.slot_cached)),
                                                     observe(o, pool_fn(ir::Fun::Used, kv)),
                                                     observe(o, pool_fn(ir::Fun::Holders, kv))}),
                                            std::nullopt, units(kv, 32), prefix})});
    b.session(branch(eq(attr(late), num(0)), first, second));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[o].samples, (std::vector<double>{1, 32, 32, 2}));
    EXPECT_EQ(r->pools[kv].admissions, 3u);
    EXPECT_EQ(r->pools[kv].evicted_entries, 0u);
}

// A part that reuses only the start of a cached run that another part holds locks the whole run
// but counts just the units it reuses. When the other holder lets go, the whole run stays in
// `used` while the remaining part was given less: `used` exceeds the units given to the parts until
// the run's last holder releases it.
TEST(Admission, RunHeldWholeByAShorterReuse) {
    auto b = bare();
    const auto late = b.attr("late", ir::ValueType::size());
    const auto doc = b.attr("doc", ir::ValueType::size());
    b.p.arrival = explicit_sessions({{{late, 0}}, {{late, 1}}});
    const auto kv = b.pool("kv", 200, 16);
    const auto d = b.delay("d");
    const auto o = b.observe("o");
    const std::vector<ir::PrefixSeg> prefix{{attr(doc), num(64)}};
    // The first session caches a 64-unit run of the document, then holds all of it until 5.
    const auto first = b.block({hold_with({{take(kv, 64)}, b.block(), std::nullopt, units(kv, 64), prefix}),
                                hold_with({{take(kv, 64)}, b.block({run(d, 5)}), std::nullopt, units(kv, 64), prefix})});
    // The second comes at 1 and asks 16 units: it reuses 16 of the run and holds the run to 6.
    const auto second = b.block({run(ref(d), work(d, attr(late))),
                                 hold_with({{take(kv, 16)},
                                            b.block({observe(o, attr(b.p.slot_cached)),
                                                     observe(o, pool_fn(ir::Fun::Used, kv)), run(d, 5),
                                                     observe(o, now()), observe(o, pool_fn(ir::Fun::Allocated, kv)),
                                                     observe(o, pool_fn(ir::Fun::Used, kv)),
                                                     observe(o, pool_fn(ir::Fun::Holders, kv))}),
                                            std::nullopt, units(kv, 16), prefix}),
                                 observe(o, pool_fn(ir::Fun::Used, kv)), observe(o, pool_fn(ir::Fun::CachedIn, kv))});
    b.session(branch(eq(attr(late), num(0)), first, second));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Reused 16; used 64 while both hold the run; at 6 the second alone holds it: 16 given, 64 used;
    // after its release nothing is used and the whole run is cached again.
    EXPECT_EQ(r->observes[o].samples, (std::vector<double>{16, 64, 6, 16, 64, 1, 0, 64}));
}

// An engine "gpu" on `kv` whose requests take their prompt there, leave up to 1,000 units in its
// cache and keep `records`.
ir::StageIdx caching_engine(ProgramBuilder& b, ir::PoolIdx kv, const ir::RequestRecords& records) {
    ir::CStep step = plain_step();
    step.memory = kv;
    ir::CRequest req;
    req.pools.push_back(take(ref(kv), units(kv, ctx(ir::CtxVar::Input))));
    req.cache = num(1000);
    req.records = records;
    step.request = std::move(req);
    return b.engine("gpu", std::move(step));
}

// An engine request's memory hold: admission refreshes the request's hit from the cache and
// records what was reused and what is left to prefill, when it was admitted, and the wait. A
// request whose prompt the cache holds whole still computes the prompt's last token, which yields
// its first output token: the admission reuses all of the prompt but one token. A prompt the
// cache holds only part of reuses all that part.
TEST(Admission, RequestHoldRecords) {
    struct Case {
        const char* what;
        double cached;  // units its own earlier turn left in the cache
        double input;
        double hit;     // the cached units that count, in whole blocks of 16
        double reused;  // the record, and the memory part's computed units
        double prefill;
        double allocated;  // the prompt, in blocks of 16
    };
    const Case cases[] = {
        {"part of the prompt is cached", 40, 100, 32, 32, 68, 112},
        {"the whole prompt is cached", 40, 32, 32, 31, 1, 32},
        {"the cache holds more than the prompt", 64, 48, 64, 47, 1, 48},
        {"a one-token prompt found whole computes that token", 16, 1, 16, 0, 1, 16},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = ir::CArrival{ir::CArrival::None{}};
        const auto kv = b.pool("kv", 1000, 16);
        const auto rec = ir::RequestRecords{b.observe("reused"), b.observe("prefill"), b.attr("admitted"),
                                            b.attr("first"),     b.attr("last_reused"), b.attr("last_prefill")};
        const auto gpu = caching_engine(b, kv, rec);
        Interp in(b.p, std::nullopt);
        const ir::CRequest& clauses = *b.p.stages[gpu].step()->request;
        in.spawn_with({}, std::nullopt);
        in.ready.clear();
        const std::uint64_t slot = 0;
        const std::vector<interp::Segment> own{{b.p.slot_serial, 0, kInf}};
        const std::vector<double> keys(b.p.attrs.size(), 0.0);
        in.pools[kv].cached += in.pools[kv].cache.write(own, {}, 0, c.cached, 0, keys, 0);
        in.now = 3;
        interp::EngineRequest r;
        r.engine = gpu;
        r.memory = kv;
        r.clauses = &clauses;
        r.input = c.input;
        r.output = 5;
        r.known = c.input;
        in.sessions[slot].request = r;
        interp::Pending p;
        p.wanted = in.wanted(clauses.pools, slot);
        p.prefix = in.chain_of(clauses.prefix, slot);
        p.cache = &*clauses.cache;
        p.queued_at = 1;
        p.is_request = true;
        in.enqueue_hold(slot, std::move(p), false);
        in.try_admit(kv);
        ASSERT_FALSE(in.error) << c.what << ": " << *in.error;

        const auto& s = in.sessions[slot];
        EXPECT_EQ(s.status.tag, interp::Status::Tag::Ready) << c.what;
        EXPECT_EQ(s.request->hit, c.hit) << c.what;
        EXPECT_EQ(in.observes[rec.reused].values, std::vector<double>{c.reused}) << c.what;
        EXPECT_EQ(in.observes[rec.prefill].values, std::vector<double>{c.prefill}) << c.what;
        EXPECT_EQ(s.attrs[rec.admitted], 3) << c.what;
        EXPECT_EQ(s.attrs[rec.last_reused], c.reused) << c.what;
        EXPECT_EQ(s.attrs[rec.last_prefill], c.prefill) << c.what;
        ASSERT_EQ(s.holds.size(), 1u) << c.what;
        EXPECT_TRUE(s.holds[0].is_request) << c.what;
        EXPECT_EQ(s.holds[0].parts[0].allocated, c.allocated) << c.what;
        EXPECT_EQ(s.holds[0].parts[0].computed, c.reused) << c.what;
        EXPECT_EQ(s.frames.size(), 1u) << c.what;  // a request's hold pushes no body
        EXPECT_EQ(in.pools[kv].used, c.allocated) << c.what;
        EXPECT_EQ(in.pools[kv].wait.mean, 2) << c.what;
    }
}

// An engine admits the pools that name it: the first pool in index order with a waiter decides;
// while the waiter's amounts are read, `budget_left` of the engine reads the bound.
TEST(Admission, ByAnEngine) {
    struct Case {
        const char* what;
        double used0;             // units already used in the first pool
        bool waiter0;             // the first pool has a waiter
        bool admitted;
        std::uint64_t pool;       // where the admitted hold is
    };
    const Case cases[] = {
        {"the first pool has no waiter", 0, false, true, 1},
        {"the first pool's waiter fits", 0, true, true, 0},
        {"the first pool's waiter does not fit", 95, true, false, 0},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = ir::CArrival{ir::CArrival::None{}};
        const auto gpu = b.engine("gpu");
        const auto p0 = b.pool("p0", 100);
        const auto p1 = b.pool("p1", 100);
        b.pool_at(p0).admit_via = gpu;
        b.pool_at(p1).admit_via = gpu;
        const auto which = b.attr("which", ir::ValueType::size());
        const auto o = b.observe("o");
        const ir::CExpr bound_units = on_stage(ir::Fun::BudgetLeft, ref(gpu));
        b.session(branch(
            eq(attr(which), num(0)),
            b.block({hold({take(ref(p0), units(p0, bound_units))}, b.block({observe(o, pool_fn(ir::Fun::Allocated, p0))}))}),
            b.block({hold({take(ref(p1), units(p1, bound_units))}, b.block({observe(o, pool_fn(ir::Fun::Allocated, p1))}))})));
        Interp in(b.p, std::nullopt);
        in.pools[p0].used = c.used0;
        if (c.waiter0) in.spawn_with(std::vector<std::pair<ir::Slot, double>>{{which, 0}}, std::nullopt);
        in.spawn_with(std::vector<std::pair<ir::Slot, double>>{{which, 1}}, std::nullopt);
        in.run_ready();
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_EQ(in.pools[p0].waiting.size() + in.pools[p1].waiting.size(), c.waiter0 ? 2u : 1u) << c.what;
        EXPECT_EQ(in.admit_bound(gpu, 7), c.admitted) << c.what;
        ASSERT_FALSE(in.error) << *in.error;
        EXPECT_FALSE(in.bound_active);
        if (c.admitted) {
            // The hold was admitted for the bound's 7 units, and its body ran at once.
            EXPECT_EQ(in.observes[o].values, std::vector<double>{7}) << c.what;
            EXPECT_EQ(in.pools[c.pool].admissions, 1u) << c.what;
            EXPECT_EQ(in.pools[1 - c.pool].admissions, 0u) << c.what;
            EXPECT_EQ(in.pools[c.pool].used, 0) << c.what;  // given back at the body's end
        } else {
            EXPECT_TRUE(in.observes[o].values.empty()) << c.what;
            EXPECT_EQ(in.pools[p1].waiting.size(), 1u) << c.what;
        }
    }
}

// A session that ends inside a hold gives its units back, and the cache keeps what its `cache`
// says, until an admission needs the room.
TEST(Release, SessionEndGivesHoldsBack) {
    auto b = bare();
    b.p.arrival = batch(2);
    const auto kv = b.pool("kv", 10);
    const auto d = b.delay("d");
    // The first session ends inside its hold at 1; the second waits for its units.
    b.session(hold_with({{take(kv, 8)}, b.block({run(d, 1), end()}), std::nullopt, units(kv, 5)}));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pools[kv].admissions, 2u);
    EXPECT_EQ(r->ended, 2u);
    EXPECT_EQ(r->pools[kv].mean_wait, 0.5);
    // The second admission needs 8 of the 10 units: the 5 the first session left cached go.
    EXPECT_EQ(r->pools[kv].evicted_entries, 1u);
    EXPECT_EQ(r->pools[kv].evicted_units, 5);
}

}  // namespace
}  // namespace vorn::engine::test
