// Randomized programs run to their end: engines with requests (connector blocks, extra request
// pools, prefix caching, admission by the engine, scheduler bodies), growing runs, plain holds
// with `grow`/`shrink`, leases with expiry, `release` and `preempt leases by` (with `every` and
// `suspend`), preemption by keys on plain pools and on an engine's memory, eviction with spill,
// forks and joins, closed populations; and, drawn apart, flows on links, processor sharing, keyed
// and ticking queues, `reserve held`, preempted holds with a lease, warm-up, gauges, claims,
// explicit and trace sessions. Each program must pass validation. The run is taken event by event
// and an oracle checks the accounting after each (and that the pools a settle pass or the level
// sampling skips have nothing to retry and levels that stay 0); it must end well or with one of
// the errors the generator provokes on purpose, never an internal error; a fully drained run
// leaves every pool as it found it; and the same program run again, also on another thread,
// writes the same report.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/cache.hpp"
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
    std::optional<ir::trace::Corpus> corpus;  // the trace the sessions replay, when they do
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

void add_extras(Built& out, std::uint64_t seed, ir::StageIdx d, ir::StageIdx gpu);

// The program of a seed. Without `extras` it is the program the generator has always made for the
// seed (the seeds that once failed name such programs); with them, the features of `add_extras`
// are drawn from a generator of their own, so the rest of the program stays as it was.
Built generate(std::uint64_t seed, bool extras = true) {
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
    if (extras) add_extras(out, seed, d, gpu);
    return out;
}

// What the fixed templates above never make, appended to the session and the deployment: flows
// over two links, a processor-sharing stage, a pool with queue keys and a queue tick, a pool
// under `reserve held`, plain holds with a lease that preemption queues again, warm-up, gauges,
// claims, and sessions that are explicit (with turn rows) or replay a trace.
void add_extras(Built& out, std::uint64_t seed, ir::StageIdx d, ir::StageIdx gpu) {
    Gen x(seed * 0x9E3779B97F4A7C15ULL + 0x5EED);
    ProgramBuilder& b = out.b;
    std::string shape = " extras";

    if (x.coin(0.5)) {  // flows on links, under one sharing policy
        const ir::Share share = x.coin() ? ir::Share::MaxMin : ir::Share::Bottleneck;
        const auto la = b.ps("la", x.one_of<double>({5, 10, 40}));
        const auto lb = b.ps("lb", x.one_of<double>({2, 4, 40}));
        std::optional<ir::CExpr> latency;
        if (x.coin(0.3)) latency = num(x.real(0, 1));
        b.session(copy(la, {lb}, num(x.whole(0, 40)), share, std::move(latency)));
        b.session(run(la, x.whole(0, 30)));
        shape += share == ir::Share::MaxMin ? " maxmin" : " bottleneck";
    }
    if (x.coin(0.5)) {  // a processor-sharing stage of fixed or load-dependent capacity
        const bool fixed = x.coin();
        const auto ps = b.ps("ps", fixed ? num(x.one_of<double>({0.5, 1, 3}))
                                         : call(ir::Fun::Min, {ctx(ir::CtxVar::N), num(2)}));
        b.session(run(ps, x.real(0, 3)));
        shape += fixed ? " ps" : " ps_min";
    }
    if (x.coin(0.5)) {  // a queue ordered by keys, admitted at the settle passes or by its tick
        const double cap = x.one_of<double>({20, 50});
        const auto qp = b.pool("qp", cap);
        if (x.coin(0.6)) {
            b.pool_at(qp).queue = std::vector<ir::CExpr>{x.coin() ? neg(ctx(ir::CtxVar::Waited))
                                                                  : neg(attr(b.p.slot_serial))};
        }
        if (x.coin(0.6)) b.pool_at(qp).queue_every = x.one_of<double>({0.25, 1});
        b.session(hold({take(ref(qp), units(qp, num(x.whole(1, static_cast<int>(cap)))))},
                       b.block({run(d, x.real(0, 2))})));
        shape += fmt::format(" queue keys {} every {}", b.pool_at(qp).queue.has_value(),
                             b.pool_at(qp).queue_every.has_value());
    }
    if (x.coin(0.5)) {  // `reserve held`: a hold keeps room for what it may grow to
        const auto rp = b.pool("rp", 100);
        b.pool_at(rp).reserve_held = true;
        b.session(hold({take(ref(rp), units(rp, num(x.whole(1, 20))), units(rp, num(x.whole(20, 60))))},
                       b.block({run(d, x.real(0, 1)), grow(ref(rp), units(rp, num(x.whole(0, 40)))),
                                run(d, x.real(0, 1))})));
        shape += " reserve_held";
    }
    if (x.coin(0.4)) {  // plain holds with a lease, preempted by a later holder's growth
        const auto lp = b.pool("lp", 64);
        b.pool_at(lp).preempt = ir::Preempt{ir::Preempt::By{{ctx(ir::CtxVar::Admission)}, x.coin(0.3)}};
        ir::CStmt::Hold h;
        h.pools = {take(lp, 30)};
        h.lease = ir::CStmt::Lease{ref(lp), num(x.real(0.5, 5))};
        h.body = b.block({run(d, x.real(0.5, 2)), grow(ref(lp), units(lp, 30)), run(d, x.real(0, 1))});
        b.session(hold(std::move(h)));
        shape += " preempted_lease";
    }
    if (x.coin(0.4)) {
        b.p.warmup = x.real(0, 3);
        shape += " warmup";
    }
    if (x.coin(0.5)) {
        b.p.gauges.push_back(ir::Gauge{"g_used", on_pool(ir::Fun::Used, ref(0))});
        b.p.gauges.push_back(ir::Gauge{"g_queue", on_stage(ir::Fun::Queue, ref(d))});
        shape += " gauges";
    }
    if (x.coin(0.5)) {
        // The base program's first observation counts the reused prefixes of the engine's requests.
        b.p.claims.push_back(at_end_claim("c_end", lt(agg(ir::Agg::Count, 0), num(x.whole(0, 300)))));
        b.p.claims.push_back(ir::Claim{"c_every", std::nullopt, ir::ClaimKind{ir::ClaimKind::EveryIteration{gpu}},
                                       lt(ctx(ir::CtxVar::Ntok), num(x.whole(1, 600)))});
        b.p.claims.push_back(ir::Claim{"c_some", std::nullopt, ir::ClaimKind{ir::ClaimKind::SomeIteration{gpu}},
                                       ge(ctx(ir::CtxVar::Ntok), num(x.whole(1, 600)))});
        shape += " claims";
    }
    switch (x.pick(4)) {
        case 0: {  // explicit sessions, each with attribute values and rows for its turns
            const auto e = b.attr("e", ir::ValueType::size());
            ir::CArrival::Sessions list;
            const int n = static_cast<int>(x.whole(1, 6));
            for (int i = 0; i < n; ++i) {
                ir::SessionInit init{{{e, x.whole(0, 9)}}, {}};
                const int rows = static_cast<int>(x.whole(0, 3));
                for (int t = 0; t < rows; ++t) init.turns.push_back({{e, x.whole(0, 9)}});
                list.sessions.push_back(std::move(init));
            }
            b.p.arrival = ir::CArrival{std::move(list)};
            b.p.arrivals = std::nullopt;
            b.session(observe(b.observe("e_seen"), attr(e)));
            shape += " explicit";
            break;
        }
        case 1: {  // sessions that replay a trace, drawn or in order
            ir::trace::Corpus corpus;
            const int n = static_cast<int>(x.whole(1, 4));
            for (int i = 0; i < n; ++i) {
                ir::trace::TraceSession ts;
                const int rows = static_cast<int>(x.whole(1, 3));
                for (int t = 0; t < rows; ++t) ts.turns.push_back({x.whole(1, 300), x.whole(1, 20), x.real(0, 2), 0});
                corpus.sessions.push_back(std::move(ts));
            }
            out.corpus = std::move(corpus);
            b.p.trace = "stress.csv";
            b.p.trace_ordered = x.coin();
            b.session(request(ref(gpu), attr(b.p.slot_new), add(attr(b.p.slot_out), num(1))));
            shape += " trace";
            break;
        }
        default: break;
    }
    out.shape += shape;
}

// The run-time errors a generated program may end with, each provoked on purpose by a template
// above: any other message fails the test.
struct Expected {
    std::string_view part;   // a part of the message
    std::string_view why;    // what in the generator provokes it
};
constexpr Expected kExpectedErrors[] = {
    {"run: failed to drain ", "a bounded Poisson stream whose sessions thrash under preemption past the horizon"},
    {"run: horizon ", "a bounded Poisson stream that has not all arrived by the horizon"},
    {"run: arrivals drained at ", "warm-up longer than a short run of a bounded stream"},
    {"`grow p`: the lease would hold ", "`grow` of a lease beyond its pool's capacity"},
    {"`grow p`: the session holds no `p` and leases none", "`grow` after a `release` or a revoked lease"},
    {"`load kv (", "a connector's load into a request whose memory it exceeds"},
    {"the instant t = ", "a closed population whose sessions a pool refuses at once"},
    {"while a leg it forked runs: `join` before the end", "an `end` in a hold's body between a `fork` and its `join`"},
    {"the run ends with sessions that wait for each other", "a leg and its session holding what the other needs"},
};

// The broken accounting found in the state between two events (empty when none).
class Oracle {
public:
    explicit Oracle(const ir::Program& p) : program_(p) {
        // Each plain hold's body block names its statement.
        for (const auto& block : p.blocks) {
            for (const ir::CStmt& st : block) {
                if (const auto* h = st.as<ir::CStmt::Hold>()) hold_of_body_[h->body] = h;
            }
        }
    }

    void check(const Interp& in) {
        if (in.now < last_now_) note(fmt::format("the clock went back from {} to {}", last_now_, in.now));
        if (in.now > program_.horizon) note(fmt::format("an event at {} past the horizon", in.now));
        last_now_ = in.now;
        now_ = in.now;
        events_ = in.events;
        check_sessions(in);
        for (std::size_t k = 0; k < in.pools.size(); ++k) check_pool(in, k);
        for (std::size_t st = 0; st < in.stages.size(); ++st) check_stage(in, st);
        check_links(in);
    }

    std::vector<std::string> broken;

private:
    void note(std::string what) {
        if (broken.size() < 8) broken.push_back(fmt::format("at {} after {} events: {}", now_, events_, what));
    }

    // Counts once, every live session in one place, every hold with its statement's clauses.
    void check_sessions(const Interp& in) {
        std::uint64_t live_main = 0;
        for (std::size_t slot = 0; slot < in.sessions.size(); ++slot) {
            const interp::Session& s = in.sessions[slot];
            using Tag = interp::Status::Tag;
            if (s.status.tag == Tag::Ended) continue;
            if (s.leg.kind == interp::Leg::Kind::Main) live_main += 1;
            if (s.status.tag == Tag::InStage) {
                const bool link = in.stages[s.status.place].kind.tag() == interp::Kind::Tag::Link;
                const bool there = link ? in.flows.find(s.status.job) != nullptr
                                        : in.stages[s.status.place].jobs.find(s.status.job) != nullptr;
                if (!there) note(fmt::format("slot {} is at stage {} in a job it lacks", slot, s.status.place));
            }
            if (s.status.tag == Tag::Queued) {
                if (!s.pending) note(fmt::format("slot {} is queued without a pending hold", slot));
                std::size_t found = 0;
                const auto& waiting = in.pools[s.status.place].waiting;
                for (std::size_t i = 0; i < waiting.size(); ++i) found += waiting[i].session == slot ? 1 : 0;
                if (found != 1) note(fmt::format("slot {} is queued {} times", slot, found));
            }
            if (s.pending && !s.pending->is_request && !s.pending->request_part) {
                same_clauses(slot, s.pending->body, s.pending->lease_expr, s.pending->lease_pool, s.pending->cache,
                             "pending");
            }
            for (const interp::Hold& h : s.holds) {
                if (h.is_request || h.request_part) continue;
                same_clauses(slot, h.body, h.lease_expr, h.lease_pool, h.cache, "admitted");
            }
            for (const interp::Lease& l : s.leases) {
                if (l.allocated < -1e-9) note(fmt::format("slot {} leases {}", slot, l.allocated));
            }
        }
        if (live_main != in.live_count) note(fmt::format("{} live sessions counted {}", live_main, in.live_count));
        if (in.live_count > in.arrived) note(fmt::format("{} live of {} arrived", in.live_count, in.arrived));
        if (in.ended + in.live_count > in.arrived) {
            note(fmt::format("{} ended and {} live of {} arrived", in.ended, in.live_count, in.arrived));
        }
        // A job with an owner is the one its owner waits on.
        for (std::size_t st = 0; st < in.stages.size(); ++st) {
            in.stages[st].jobs.for_each([&](std::uint64_t id, const interp::Job& j) {
                if (j.owner == interp::kNoSlot) return;
                const interp::Status& o = in.sessions[j.owner].status;
                const bool in_it = o.tag == interp::Status::Tag::InStage && o.place == st && o.job == id;
                const bool resumes = o.tag == interp::Status::Tag::Growing && o.resume && o.resume_stage == st &&
                                     o.resume_job == id;
                if (!in_it && !resumes) note(fmt::format("job {} at stage {} is not its owner's", id, st));
            });
        }
    }

    // A plain hold, queued or admitted, carries the clauses of the statement that made it.
    void same_clauses(std::size_t slot, ir::BlockIdx body, const ir::CExpr* lease, ir::PoolIdx lease_pool,
                      const ir::CExpr* cache, const char* what) {
        const auto it = hold_of_body_.find(body);
        if (it == hold_of_body_.end()) {
            note(fmt::format("slot {}: a {} hold of body {} that no statement makes", slot, what, body));
            return;
        }
        const ir::CStmt::Hold& h = *it->second;
        if (lease != (h.lease ? &h.lease->limit : nullptr)) {
            note(fmt::format("slot {}: a {} hold of body {} lost its lease clause", slot, what, body));
        }
        if (h.lease && !h.lease->pool.index && lease_pool != h.lease->pool.base) {
            note(fmt::format("slot {}: a {} hold of body {} leases pool {}", slot, what, body, lease_pool));
        }
        if (cache != (h.cache ? &*h.cache : nullptr)) {
            note(fmt::format("slot {}: a {} hold of body {} lost its cache clause", slot, what, body));
        }
    }

    void check_pool(const Interp& in, std::size_t k) {
        const interp::PoolState& ps = in.pools[k];
        const ir::CPool& cp = program_.pools[k];
        const auto* leases = std::get_if<ir::Preempt::Leases>(&cp.preempt.v);
        // Only a lease grown under `preempt leases by` with `every` may take a pool above its cap,
        // until the pool's next lease tick.
        const bool may_exceed = leases && leases->every;
        if (ps.used < -1e-9) note(fmt::format("{}: used {}", cp.name, ps.used));
        if (ps.cached < -1e-9) note(fmt::format("{}: cached {}", cp.name, ps.cached));
        if (!may_exceed && ps.used > ps.cap + 1e-9) note(fmt::format("{}: used {} of a cap of {}", cp.name, ps.used, ps.cap));
        // A settle pass skips only pools with neither waiters nor growers; the sampling only pools
        // whose levels were all 0 when last sampled and are still, bit for bit (after an error the
        // instant was left unsampled).
        if ((!ps.waiting.empty() || !ps.growers.empty()) && !in.retries(k)) {
            note(fmt::format("{}: waiters or growers, but no retry at a settle pass", cp.name));
        }
        const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
        if (!in.error && !in.samples_pool(k) &&
            !(ps.used_avg.value == 0 && same(ps.used_avg.value, ps.used) && ps.cached_avg.value == 0 &&
              same(ps.cached_avg.value, ps.cached) && ps.queue_avg.value == 0 && ps.waiting.empty() &&
              ps.holders_avg.value == 0 && ps.distinct == 0)) {
            note(fmt::format("{}: levels left unsampled: used {}, cached {}, {} waiting, {} holders", cp.name,
                             ps.used, ps.cached, ps.waiting.size(), ps.distinct));
        }
        // One holder entry per admitted part and per unsuspended lease.
        std::size_t parts = 0;
        double given = 0;
        double unlocked = 0;  // what the parts and leases hold beyond their locked prefix
        for (const interp::Session& s : in.sessions) {
            if (s.status.tag == interp::Status::Tag::Ended) continue;
            for (const interp::Hold& h : s.holds) {
                for (const interp::Held& part : h.parts) {
                    if (part.pool != k) continue;
                    parts += 1;
                    given += part.allocated;
                    unlocked += part.allocated - part.locked;
                    if (part.allocated < -1e-9 || part.computed < -1e-9) {
                        note(fmt::format("{}: a part of {} allocated, {} computed", cp.name, part.allocated,
                                         part.computed));
                    }
                }
            }
            for (const interp::Lease& l : s.leases) {
                if (l.pool != k || l.suspended) continue;
                parts += 1;
                given += l.allocated;
                unlocked += l.allocated - l.locked;
            }
        }
        if (parts != ps.holders.size()) note(fmt::format("{}: {} holder entries for {} parts", cp.name, ps.holders.size(), parts));
        // Without a block size every prefix is private to its session, so nothing is shared and the
        // units held are at most what the parts and leases were given.
        if (!cp.block && ps.used > given + 1e-6) {
            note(fmt::format("{}: used {} beyond the {} given", cp.name, ps.used, given));
        }
        // In every pool, `used` is what the parts and leases hold beyond their locked prefixes plus
        // every held cache run once, whole. A run that a part matched only in part but that
        // another part already held is locked whole while the part counts just the matched units
        // in `locked`; when the earlier holder lets go, the whole run stays in `used` until its last
        // holder releases it. So in a pool with a block size `used` may exceed what the parts were
        // given, by the unmatched rest of such runs, and this is the exact amount.
        double held_runs = 0;
        for (std::size_t n = 0; n < ps.cache.size(); ++n) {
            const cache::Node& node = ps.cache.node(n);
            if (node.alive && !node.holders.empty()) held_runs += node.len;
        }
        const double expect = unlocked + held_runs;
        if (std::abs(ps.used - expect) > 1e-6 * std::max(1.0, std::abs(expect))) {
            note(fmt::format("{}: used {}, but the parts hold {} beyond their locked prefixes and the held "
                             "cache runs {}", cp.name, ps.used, unlocked, held_runs));
        }
        for (std::size_t i = 0; i < ps.waiting.size(); ++i) {
            const interp::Status& st = in.sessions[ps.waiting[i].session].status;
            if (st.tag != interp::Status::Tag::Queued || st.place != k) {
                note(fmt::format("{}: waiter {} is not queued there", cp.name, ps.waiting[i].session));
            }
        }
    }

    // The end of an instant skips only stages at rest: the sampling only stages whose two levels
    // were 0 when last sampled and are still, bit for bit, with no job present (after an error the
    // instant was left unsampled); the planning only engines with neither residents nor waiters at
    // a pool they admit.
    void check_stage(const Interp& in, std::size_t st) {
        const interp::StageState& s = in.stages[st];
        const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
        if (!in.error && !in.samples_stage(st)) {
            const double busy = s.kind.tag() == interp::Kind::Tag::Link ? in.carried_rate(st)
                                                                         : (in.any_started(st) ? 1.0 : 0.0);
            if (!(s.number.value == 0 && s.jobs.size() == 0 && s.busy.value == 0 && same(s.busy.value, busy))) {
                note(fmt::format("stage {}: levels left unsampled: {} jobs, busy {} (sampled {}, {})", st,
                                 s.jobs.size(), busy, s.number.value, s.busy.value));
            }
        }
        if (s.kind.tag() == interp::Kind::Tag::Step && !in.plans(st) &&
            (!s.kind.as<interp::StepState>().waiting.empty() || in.admits_waiting(st))) {
            note(fmt::format("stage {}: residents or waiters, but no planning at the end of an instant", st));
        }
    }

    // A link never carries more than its capacity.
    void check_links(const Interp& in) {
        for (std::size_t st = 0; st < in.stages.size(); ++st) {
            if (in.stages[st].kind.tag() != interp::Kind::Tag::Link) continue;
            const double cap = in.stages[st].kind.as<interp::LinkState>().capacity;
            double carried = 0;
            in.flows.for_each([&](std::uint64_t, const interp::Flow& f) {
                if (f.rate < 0 || f.remaining < -1e-9) note(fmt::format("a flow at rate {} with {} left", f.rate, f.remaining));
                for (ir::StageIdx x : f.stages) carried += x == st ? f.rate : 0;
            });
            if (carried > cap * (1 + 1e-9) + 1e-12) note(fmt::format("link {} carries {} of {}", st, carried, cap));
        }
    }

    const ir::Program& program_;
    std::map<ir::BlockIdx, const ir::CStmt::Hold*> hold_of_body_;
    double last_now_ = 0;
    double now_ = 0;
    std::uint64_t events_ = 0;
};

// What one run showed.
struct Outcome {
    bool valid = false;
    std::string invalid_why;
    bool ok = false;
    std::string error;       // the run's error, or the exception's text
    bool internal = false;   // the run ended in an internal error or another exception
    std::vector<std::string> broken;  // accounting broken between events or at the end
    bool drained = false;    // every session ended
    std::string json;        // the report's JSON with its log, when the run ended well
    bool lease_preempted = false;  // a hold with a lease was preempted
    std::string shape;
};

constexpr std::uint64_t kLogCap = 100000;

// The report JSON (with the run's log) of a plain run, or the run's error.
std::string plain_run(const ir::Program& p, const std::optional<ir::trace::Corpus>& corpus) {
    Interp in(p, corpus);
    in.keep_log(kLogCap);
    auto r = std::move(in).run();
    return r ? r->json() : "error: " + r.error();
}

Outcome run_one(std::uint64_t seed, bool extras = true) {
    Outcome o;
    Built built = generate(seed, extras);
    o.shape = built.shape;
    const ir::Program& p = built.b.p;
    const std::string why = invalid(p);
    if (!why.empty()) {
        o.invalid_why = why + " (" + built.shape + ")";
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
    Interp in(p, built.corpus);
    in.keep_log(kLogCap);
    Oracle oracle(p);
    try {
        // Step by step, the oracle looking at the state after every event.
        if (in.begin()) {
            oracle.check(in);
            while (in.step()) oracle.check(in);
        }
        oracle.check(in);
        auto r = std::move(in).finish();
        o.ok = r.has_value();
        if (r) o.json = r->json();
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
    o.broken = std::move(oracle.broken);
    for (std::size_t k = 0; k < in.pools.size(); ++k) {
        if (p.pools[k].name == "lp" && in.pools[k].preemptions > 0) o.lease_preempted = true;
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

// The reason the generator gives for the error, or nullptr when it is none of the listed ones.
const Expected* expected_error(const std::string& message) {
    for (const Expected& e : kExpectedErrors) {
        if (message.find(e.part) != std::string::npos) return &e;
    }
    return nullptr;
}

std::uint64_t stress_count() {
    if (const char* s = std::getenv("VORN_STRESS_PROGRAMS")) return std::strtoull(s, nullptr, 10);
    return 300;
}

// The words of a program's shape that name what `add_extras` added.
constexpr const char* kFeatures[] = {"maxmin",     "bottleneck", " ps",    "ps_min", "keys true",
                                     "every true", "reserve_held", "preempted_lease", "warmup",
                                     "gauges",     "claims",     "explicit", "trace"};

// Every program runs to its end without an internal error, with its accounting sound after every
// event, ending well or with one of the listed errors; and a second run of the same program,
// alongside a third in another thread, writes the same report JSON byte for byte.
TEST(InterpStress, RandomProgramsEndCleanly) {
    const std::uint64_t count = stress_count();
    std::uint64_t valid = 0, ok = 0, drained = 0, lease_preempted = 0;
    std::map<std::string, std::uint64_t> features;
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
        if (o.lease_preempted) lease_preempted += 1;
        for (const char* f : kFeatures) {
            if (o.shape.find(f) != std::string::npos) features[f] += 1;
        }
        EXPECT_TRUE(o.broken.empty()) << "seed " << seed << " (" << o.shape
                                      << "): " << fmt::format("{}", fmt::join(o.broken, "; "));
        if (!o.ok && !o.internal) {
            EXPECT_NE(expected_error(o.error), nullptr) << "seed " << seed << " ends with an error the generator "
                                                        << "does not provoke on purpose: " << o.error;
        }
        if (std::getenv("VORN_STRESS_VERBOSE") && !o.ok) std::fprintf(stderr, "seed %llu: %s\n", (unsigned long long)seed, o.error.c_str());
        if (o.internal || seed % 3 != 0) continue;
        // Every third seed again, in this thread and in another at the same time.
        const Built again = generate(seed);
        std::string other;
        std::thread t([&] { other = plain_run(again.b.p, again.corpus); });
        const std::string here = plain_run(again.b.p, again.corpus);
        t.join();
        const std::string first_json = o.ok ? o.json : "error: " + o.error;
        EXPECT_EQ(here, first_json) << "seed " << seed << ": a second run differs";
        EXPECT_EQ(other, first_json) << "seed " << seed << ": a run in another thread differs";
    }
    // Many programs must run to their end with every session ended, or the invariants are checked
    // on too few; and every feature the extras add must be met.
    EXPECT_GT(drained * 3, count) << "valid " << valid << " ok " << ok << " drained " << drained;
    if (count >= 100) {
        EXPECT_GT(lease_preempted, 0u);
        for (const char* f : kFeatures) {
            EXPECT_GT(features[f], count / 20) << f;
        }
    }
}

// Seeds whose programs once broke the simulator: a second preemption during one planning left a
// stale candidate (72), a closed population refused at once replaced sessions forever at one
// instant (5 in an earlier generator, 299 now), and a scheduler body's `admit` re-admitted the
// requests its own growth had just preempted, without end (2815).
TEST(InterpStress, SeedsThatOnceFailed) {
    for (const std::uint64_t seed : {72u, 102u, 299u, 2815u}) {
        const Outcome o = run_one(seed, false);
        ASSERT_TRUE(o.valid) << seed << ": " << o.invalid_why;
        EXPECT_FALSE(o.internal) << seed << ": " << o.error;
        EXPECT_TRUE(o.broken.empty()) << seed;
    }
}

}  // namespace
}  // namespace vorn::engine::test
