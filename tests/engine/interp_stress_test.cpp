// Randomized programs run to their end: engines with requests (connector blocks, extra request
// pools, prefix caching, admission by the engine, scheduler bodies), growing runs, plain holds
// with `grow`/`shrink`, leases with expiry, `release` and `preempt leases by` (with `every` and
// `suspend`), preemption by keys on plain pools and on an engine's memory, eviction with spill,
// forks and joins, and closed populations. Each program is built from fixed templates with
// parameters drawn from a seeded generator and must pass validation. A run may end with a run-time
// error meant for the user, but never with an internal error; and a run in which every session
// ended leaves every pool as it found it: nothing used, no holder, no waiter, no grower.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "interp_pool_support.hpp"
#include "ir/json/document.hpp"
#include "platform/assert.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The parameters of one random program, drawn from a seed.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    bool coin(double p = 0.5) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    // A whole number in [lo, hi].
    double whole(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <class T>
    const T& one_of(const std::vector<T>& xs) { return xs[static_cast<std::size_t>(pick(static_cast<int>(xs.size())))]; }

private:
    std::mt19937_64 rng_;
};

// A program and what the check after its run needs to know.
struct Built {
    ProgramBuilder b;
    std::string shape;  // the templates used, for the failure message
};

std::optional<double> maybe_block(Gen& g) {
    if (g.coin(0.6)) return std::nullopt;
    return g.one_of<double>({1, 4, 16});
}

ir::Preempt by_policy(Gen& g) {
    switch (g.pick(4)) {
        case 0: return ir::Preempt::lifo();
        case 1: return ir::Preempt{ir::Preempt::By{{ctx(ir::CtxVar::Admission)}, g.coin()}};
        case 2: return ir::Preempt{ir::Preempt::By{{neg(ctx(ir::CtxVar::Position))}, g.coin()}};
        default: return ir::Preempt{ir::Preempt::By{{ctx(ir::CtxVar::Decoding), neg(ctx(ir::CtxVar::Admission))}, true}};
    }
}

ir::Preempt lease_policy(Gen& g) {
    ir::Preempt::Leases l;
    l.keys = {g.coin() ? ctx(ir::CtxVar::Admission) : neg(ctx(ir::CtxVar::Position))};
    if (g.coin(0.7)) l.every = g.one_of<double>({0.5, 1, 3});
    if (l.every && g.coin(0.6)) l.suspend = std::vector<ir::CExpr>{g.coin() ? ctx(ir::CtxVar::Admission) : num(0)};
    return ir::Preempt{std::move(l)};
}

Built generate(std::uint64_t seed) {
    Gen g(seed);
    Built out;
    ProgramBuilder& b = out.b;
    b.p.observes.clear();
    b.p.seed = seed;
    // Iterations take at least 0.1 s, so a program that thrashes (preempting and restarting without
    // end, which the simulator models as written) still ends soon.
    b.p.horizon = 1e4;

    // Arrivals: a batch, a bounded Poisson stream, or a closed population with a bounded count.
    const int arrival = g.pick(3);
    const std::uint64_t n = static_cast<std::uint64_t>(g.whole(2, 12));
    switch (arrival) {
        case 0: b.p.arrival = batch(n); break;
        case 1:
            b.p.arrival = poisson(g.real(0.2, 5));
            b.p.arrivals = n + 4;
            break;
        default:
            // A closed population never drains: it runs to a short horizon.
            b.p.arrival = closed(static_cast<std::uint64_t>(g.whole(1, 4)));
            b.p.horizon = 200;
            break;
    }
    out.shape = fmt::format("arrival {} n {}", arrival, n);

    const auto d = b.delay("d");
    const auto f = b.fifo("f", static_cast<std::uint64_t>(g.whole(1, 2)));

    // The plain pool: preempt by keys, leases, or nothing; maybe spilling into a second pool.
    const double p_cap = g.one_of<double>({60, 100, 250});
    const auto p = b.pool("p", p_cap, maybe_block(g));
    const int p_policy = g.pick(3);
    if (p_policy == 1) b.pool_at(p).preempt = by_policy(g);
    if (p_policy == 2) b.pool_at(p).preempt = lease_policy(g);
    if (g.coin(0.3)) b.pool_at(p).evict = ir::CEvict{ir::CEvict::By{{ctx(ir::CtxVar::Size)}}};
    if (g.coin(0.3)) {
        const auto q = b.pool("q", g.one_of<double>({30, 200}), maybe_block(g));
        b.pool_at(p).spill = ir::CSpill{q, d, num(g.real(0, 2)), g.coin(0.7) ? num(1) : ge(ctx(ir::CtxVar::Size), num(8))};
    }
    out.shape += fmt::format(" p_policy {}", p_policy);

    // The engine's memory.
    const double kv_cap = g.one_of<double>({300, 800, 3000});
    const auto kv = b.pool("kv", kv_cap, maybe_block(g));
    const bool kv_preempt = g.coin(0.6);
    if (kv_preempt) b.pool_at(kv).preempt = by_policy(g);
    const bool extra_pool = g.coin(0.3);
    const auto extra = b.pool("extra", g.one_of<double>({50, 200}));

    // The engine.
    ir::CStep step = plain_step();
    step.budget = num(g.one_of<double>({64, 256, 512}));
    step.chunk = num(g.one_of<double>({0, 32, 128}));
    step.cost = add(num(0.1), mul(ctx(ir::CtxVar::Ntok), num(g.real(0.0001, 0.01))));
    if (g.coin(0.7)) {
        ir::CServe::By by;
        if (g.coin()) by.keys = {g.coin() ? ctx(ir::CtxVar::Decoding) : neg(ctx(ir::CtxVar::Remaining))};
        step.serve = ir::CServe{std::move(by)};
    }
    if (step.serve.kind() == ir::CServe::Kind::By && g.coin(0.3)) step.granule = num(g.one_of<double>({4, 16}));
    step.memory = kv;
    const int body = g.pick(4);
    if (body != 0) step.serve = ir::CServe{ir::CServe::By{}};
    if (body == 1) step.iteration = std::vector<ir::CIter>{ir::pb::serve(), ir::pb::admit()};
    if (body == 2) {
        ir::CIter::Serve decodes;
        decodes.only = eq(ctx(ir::CtxVar::Decoding), num(1));
        ir::CIter::Serve rest;
        step.iteration = std::vector<ir::CIter>{ir::CIter{decodes}, ir::pb::admit(), ir::CIter{rest}};
    }
    if (body == 3) {
        step.iteration = std::vector<ir::CIter>{
            iter_if(lt(ctx(ir::CtxVar::Nres), num(3)), {ir::pb::admit()}, {}), ir::pb::serve()};
    }
    ir::CRequest clauses;
    clauses.pools.push_back(take(ref(kv), units(kv, ctx(ir::CtxVar::Input))));
    if (extra_pool) clauses.pools.push_back(take(ref(extra), units(extra, num(g.whole(0, 40)))));
    if (g.coin(0.5)) clauses.cache = units(kv, ctx(ir::CtxVar::Known));
    if (b.pool_at(kv).block && g.coin(0.3)) clauses.prefix = std::vector<ir::PrefixSeg>{{num(7), units(kv, num(g.whole(10, 100)))}};
    clauses.records.reused = b.observe("reused");
    clauses.records.prefill = b.observe("prefill");
    clauses.records.admitted = b.attr("admitted");
    clauses.records.first = b.attr("first");
    clauses.records.last_reused = b.attr("last_reused");
    clauses.records.last_prefill = b.attr("last_prefill");
    step.request = clauses;
    const bool connector = g.coin(0.35);
    if (connector) {
        ir::CConnector conn;
        conn.loaded = b.attr("conn_loaded", ir::ValueType::size());
        conn.saved = b.attr("conn_saved", ir::ValueType::size());
        conn.load_done = b.attr("conn_load_done");
        conn.record = b.observe("record");
        if (g.coin(0.8)) {
            std::vector<ir::CStmt> lb = {load(ref(kv), units(kv, attr(conn.loaded))), run(d, g.real(0, 2))};
            if (g.coin(0.1)) lb.push_back(end());
            // A load fits in what the request holds: at most its input.
            conn.load = ir::ConnectorPart{units(kv, call(ir::Fun::Min, {ctx(ir::CtxVar::Input), num(g.whole(0, 120))})), b.block(std::move(lb))};
        }
        if (g.coin(0.7)) {
            std::vector<ir::CStmt> sb = {run(d, g.real(0, 2))};
            if (g.coin(0.1)) sb.push_back(end());
            conn.save = ir::ConnectorPart{units(kv, num(g.whole(0, 60))), b.block(std::move(sb))};
        }
        step.connector = conn;
    }
    const auto gpu = b.engine("gpu", step);
    if (g.coin(0.3)) b.pool_at(kv).admit_via = gpu;
    out.shape += fmt::format(" kv_preempt {} body {} connector {}", kv_preempt, body, connector);

    // A second engine for growing runs: its memory is a pool that its jobs hold and grow.
    const bool grower = g.coin(0.4);
    std::optional<ir::StageIdx> gpu2;
    std::optional<ir::PoolIdx> mem2;
    if (grower) {
        mem2 = b.pool("mem2", g.one_of<double>({100, 400}), maybe_block(g));
        if (g.coin(0.6)) b.pool_at(*mem2).preempt = by_policy(g);
        ir::CStep s2 = plain_step();
        s2.budget = num(g.one_of<double>({32, 256}));
        s2.chunk = num(g.one_of<double>({0, 64}));
        s2.memory = *mem2;
        s2.cost = num(0.1);
        if (g.coin()) s2.serve = ir::CServe{ir::CServe::By{}};
        gpu2 = b.engine("gpu2", s2);
    }

    // The session: a few statements from the templates, over one or two turns.
    const auto one_stmt = [&](int depth, auto& self) -> std::vector<ir::CStmt> {
        // A leg neither forks nor ends (validation refuses both).
        const int kind = depth > 0 ? g.pick(6) : g.pick(8);
        switch (kind) {
            case 0: {  // an engine request
                return {request(ref(gpu), num(g.whole(0, 400)), num(g.whole(1, 30)))};
            }
            case 1: {  // a plain hold, maybe growing, shrinking, caching and leasing
                std::vector<ir::CStmt> inner = {run(d, g.real(0, 3))};
                if (g.coin(0.5)) inner.push_back(grow(ref(p), units(p, num(g.whole(0, 60)))));
                if (g.coin(0.3)) inner.push_back(shrink(ref(p), units(p, num(g.whole(0, 30)))));
                if (g.coin(0.3)) inner.push_back(run(f, g.real(0, 1)));
                if (depth == 0 && g.coin(0.2)) inner.push_back(end());
                ir::CStmt::Hold h;
                // At most the capacity once rounded up to a block.
                h.pools = {take(ref(p), units(p, num(g.whole(1, static_cast<int>(p_cap) - 16))))};
                h.body = b.block(std::move(inner));
                if (g.coin(0.4)) h.cache = units(p, num(g.whole(0, 200)));
                if (h.cache && b.pool_at(p).block && !b.pool_at(p).spill && g.coin(0.5)) h.prefix = std::vector<ir::PrefixSeg>{{num(3), units(p, num(g.whole(5, 40)))}};
                const bool lease = g.coin(0.5);
                if (lease) h.lease = ir::CStmt::Lease{ref(p), num(g.coin(0.3) ? kInf : g.real(0, 10))};
                std::vector<ir::CStmt> r = {hold(std::move(h))};
                if (lease) {
                    if (g.coin(0.4)) r.push_back(grow(ref(p), units(p, num(g.whole(0, 30)))));
                    if (g.coin(0.3)) r.push_back(run(d, g.real(0, 4)));
                    if (g.coin(0.5)) r.push_back(release(ref(p)));
                }
                return r;
            }
            case 2: {  // a growing run at the second engine, inside a hold of its memory
                if (!gpu2) return {run(d, g.real(0, 2))};
                ir::CStmt::Run rr;
                rr.stage = ref(*gpu2);
                // A decode grows the hold by a token per step: it stays within the pool's capacity.
                rr.work = work(*gpu2, num(g.whole(1, 40)));
                rr.mode = g.coin() ? ir::RunMode::Prefill : ir::RunMode::Decode;
                rr.growing = ref(*mem2);
                const auto inner = b.block({run(rr)});
                return {hold({take(ref(*mem2), units(*mem2, num(g.whole(1, 50))))}, inner)};
            }
            case 7: {  // a fork whose leg holds and requests; joined later
                std::vector<ir::CStmt> leg = self(depth + 1, self);
                for (auto& s : self(depth + 1, self)) leg.push_back(std::move(s));
                std::vector<ir::CStmt> r = {fork(b.block(std::move(leg)))};
                for (auto& s : self(depth + 1, self)) r.push_back(std::move(s));
                r.push_back(join());
                return r;
            }
            case 4: {  // a nested hold of both pools, with a request inside
                const auto inner = b.block({request(ref(gpu), num(g.whole(1, 200)), num(g.whole(1, 10)))});
                return {hold({take(ref(p), units(p, num(g.whole(1, 40))))}, inner)};
            }
            default: return {run(d, g.real(0, 2))};
            case 6: {  // two requests in a row, the second extending the first's conversation
                return {request(ref(gpu), num(g.whole(1, 300)), num(g.whole(1, 20))),
                        request(ref(gpu), num(g.whole(300, 600)), num(g.whole(1, 20)))};
            }
            case 3: {  // a loop of a few requests
                const auto count = b.attr(fmt::format("i{}", g.pick(1000000)));
                const auto body_block = b.block({set(count, add(attr(count), num(1))),
                                                 request(ref(gpu), num(g.whole(1, 200)), num(g.whole(1, 8)))});
                return {while_(lt(attr(count), num(g.whole(1, 3))), body_block)};
            }
        }
    };
    const int turns = g.whole(1, 2);
    for (int t = 0; t < turns; ++t) {
        b.add(b.p.session, turn(), ir::Side::Workload);
        const int stmts = g.whole(1, 4);
        for (int i = 0; i < stmts; ++i) {
            for (auto& s : one_stmt(0, one_stmt)) b.session(std::move(s));
        }
    }
    // Something must run each stage, or validation refuses the program.
    b.session(run(d, 0.1));
    b.session(run(f, 0.1));
    b.session(request(ref(gpu), num(g.whole(1, 50)), num(2)));
    if (gpu2) {
        ir::CStmt::Run rr;
        rr.stage = ref(*gpu2);
        rr.work = work(*gpu2, num(10));
        rr.mode = ir::RunMode::Prefill;
        rr.growing = ref(*mem2);
        b.session(hold({take(ref(*mem2), units(*mem2, num(5)))}, b.block({run(rr)})));
    }
    // A pool under `preempt leases by` must be leased by some hold.
    if (p_policy == 2) {
        ir::CStmt::Hold h;
        h.pools = {take(ref(p), units(p, num(g.whole(1, 40))))};
        h.body = b.block({run(d, g.real(0, 1))});
        h.lease = ir::CStmt::Lease{ref(p), num(g.real(0, 5))};
        b.session(hold(std::move(h)));
    }
    b.session(hold({take(ref(extra), units(extra, num(1)))}, b.block({run(d, 0.1)})));
    return out;
}

// What one run showed.
struct Outcome {
    bool valid = false;
    std::string invalid_why;
    bool ok = false;
    std::string error;       // the run's error, or the exception's text
    bool internal = false;   // the run ended in an internal error or another exception
    std::vector<std::string> broken;  // accounting invariants broken at the end
    bool drained = false;    // every session ended
};

Outcome run_one(std::uint64_t seed) {
    Outcome o;
    Built built = generate(seed);
    const ir::Program& p = built.b.p;
    const std::string why = invalid(p);
    if (!why.empty()) {
        o.invalid_why = why;
        return o;
    }
    o.valid = true;
    if (const char* dump = std::getenv("VORN_STRESS_DUMP")) {
        std::FILE* fp = std::fopen(dump, "w");
        if (fp) {
            std::fputs(ir::to_json(p).c_str(), fp);
            std::fclose(fp);
        }
    }
    Interp in(p, std::nullopt);
    try {
        auto r = std::move(in).run();
        o.ok = r.has_value();
        if (!r) o.error = r.error();
    } catch (const Fatal& e) {
        o.internal = true;
        o.error = e.what();
        return o;
    } catch (const std::exception& e) {
        o.internal = true;
        o.error = std::string("exception: ") + e.what();
        return o;
    }
    if (o.error.find("internal error") != std::string::npos) o.internal = true;
    if (!o.ok) return o;
    // Every session and every leg ended (an orphaned leg is not counted among the live sessions).
    o.drained = in.live_count == 0;
    for (const auto& s : in.sessions) {
        if (s.status.tag != interp::Status::Tag::Ended) o.drained = false;
    }
    if (!o.drained) return o;
    for (std::size_t k = 0; k < in.pools.size(); ++k) {
        const auto& ps = in.pools[k];
        const std::string& name = p.pools[k].name;
        if (std::abs(ps.used) > 1e-9) o.broken.push_back(fmt::format("{}: used {}", name, ps.used));
        if (!ps.holders.empty()) o.broken.push_back(fmt::format("{}: {} holders", name, ps.holders.size()));
        if (!ps.waiting.empty()) o.broken.push_back(fmt::format("{}: {} waiting", name, ps.waiting.size()));
        if (!ps.growers.empty()) o.broken.push_back(fmt::format("{}: {} growers", name, ps.growers.size()));
        if (ps.cached < -1e-9) o.broken.push_back(fmt::format("{}: cached {}", name, ps.cached));
    }
    return o;
}

std::uint64_t stress_count() {
    if (const char* s = std::getenv("VORN_STRESS_PROGRAMS")) return std::strtoull(s, nullptr, 10);
    return 300;
}

TEST(InterpStress, RandomProgramsEndCleanly) {
    const std::uint64_t count = stress_count();
    std::uint64_t valid = 0, ok = 0, drained = 0;
    std::uint64_t first = 1;
    if (const char* s = std::getenv("VORN_STRESS_SEED")) first = std::strtoull(s, nullptr, 10);
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const auto started = std::chrono::steady_clock::now();
        if (std::getenv("VORN_STRESS_VERBOSE")) std::fprintf(stderr, "seed %llu\n", (unsigned long long)seed);
        const Outcome o = run_one(seed);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (std::getenv("VORN_STRESS_VERBOSE") && took > 0.2) std::fprintf(stderr, "seed %llu took %g\n", (unsigned long long)seed, took);
        // A generous bound: a program that hangs never ends, and sanitizer builds run slowly.
        EXPECT_LT(took, 30.0) << "seed " << seed << " runs too long";
        if (!o.valid) {
            ADD_FAILURE() << "seed " << seed << " builds an invalid program: " << o.invalid_why;
            continue;
        }
        valid += 1;
        EXPECT_FALSE(o.internal) << "seed " << seed << ": " << o.error;
        if (o.ok) ok += 1;
        if (o.drained) drained += 1;
        EXPECT_TRUE(o.broken.empty()) << "seed " << seed << ": " << fmt::format("{}", fmt::join(o.broken, "; "));
        if (std::getenv("VORN_STRESS_VERBOSE") && !o.ok) std::fprintf(stderr, "seed %llu: %s\n", (unsigned long long)seed, o.error.c_str());
    }
    // Many programs must run to their end with every session ended, or the invariants are checked
    // on too few.
    EXPECT_GT(drained * 3, count) << "valid " << valid << " ok " << ok << " drained " << drained;
}

// Seeds whose programs once broke the simulator: a second preemption during one planning left a
// stale candidate (72), a closed population refused at once replaced sessions forever at one
// instant (5 in an earlier generator, 299 now), and a scheduler body's `admit` re-admitted the
// requests its own growth had just preempted, without end (2815).
TEST(InterpStress, SeedsThatOnceFailed) {
    for (const std::uint64_t seed : {72u, 102u, 299u, 2815u}) {
        const Outcome o = run_one(seed);
        ASSERT_TRUE(o.valid) << seed << ": " << o.invalid_why;
        EXPECT_FALSE(o.internal) << seed << ": " << o.error;
        EXPECT_TRUE(o.broken.empty()) << seed;
    }
}

}  // namespace
}  // namespace vorn::engine::test
