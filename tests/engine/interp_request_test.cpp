// Engine requests: the phases of a request (prefill, decode, the connector's load and save), the
// client latencies they produce, the request records, the growth of a request's memory as its
// prefill is served in chunks, and the preemption of requests when the memory runs out.

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp_pool_support.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;

// An engine serving in admission order (`By` without keys).
ir::CStep by_step(double cap, double chunk, ir::CExpr cost) {
    ir::CStep s = ir::pb::plain_step();
    s.budget = num(cap);
    s.chunk = num(chunk);
    s.cost = std::move(cost);
    s.serve = ir::CServe{ir::CServe::By{}};
    return s;
}

// Where a request's records go, added to the builder's program.
ir::RequestRecords records(ProgramBuilder& b) {
    ir::RequestRecords r;
    r.reused = b.observe("reused");
    r.prefill = b.observe("prefill");
    r.admitted = b.attr("admitted");
    r.first = b.attr("first");
    r.last_reused = b.attr("last_reused");
    r.last_prefill = b.attr("last_prefill");
    return r;
}

// Gives the engine the pool as its memory, and request clauses that take the prompt's tokens of it.
void with_memory(ProgramBuilder& b, ir::CStep& step, ir::PoolIdx kv) {
    step.memory = kv;
    ir::CRequest clauses;
    clauses.pools.push_back(take(ref(kv), units(kv, ctx(ir::CtxVar::Input))));
    clauses.records = records(b);
    step.request = clauses;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " [" << i << "]";
}

// A request without pools goes straight to its prefill and decode. The worker takes 0.5 s plus
// 0.01 s per token, so a prefill of 100 tokens lasts 1.5 and a decode step of one request 0.51.
// The first token comes at the end of the prefill; `tpot` spreads the decode steps over the
// tokens after the first.
TEST(Request, PrefillAndDecodeTiming) {
    struct Case {
        const char* what;
        std::uint64_t sessions;
        double input;
        double output;
        const char* trace;
        std::uint64_t iterations;
        std::vector<double> ttft, tpot, response, first;
    };
    const Case cases[] = {
        {"no input skips the prefill", 1, 0, 3,
         "ITER 0.0000 0:1:d1 | used 0 cached 0\n"
         "ITER 0.5100 0:1:d1 | used 0 cached 0\n"
         "ITER 1.0200 0:1:d1 | used 0 cached 0\n",
         3, {0.51}, {0.51}, {1.53}, {0}},
        {"one output token: the decode job has no work", 1, 100, 1, "ITER 0.0000 0:1:p100 | used 0 cached 0\n", 1,
         {1.5}, {}, {1.5}, {1.5}},
        {"a prefill, then two decode steps", 1, 100, 3,
         "ITER 0.0000 0:1:p100 | used 0 cached 0\n"
         "ITER 1.5000 0:1:d1 | used 0 cached 0\n"
         "ITER 2.0100 0:1:d1 | used 0 cached 0\n",
         3, {1.5}, {0.51}, {2.52}, {1.5}},
        {"two requests at one instant share the iterations", 2, 100, 2,
         "ITER 0.0000 0:1:p100 1:1:p100 | used 0 cached 0\n"
         "ITER 2.5000 0:1:d1 1:1:d1 | used 0 cached 0\n",
         2, {2.5, 2.5}, {0.52, 0.52}, {3.02, 3.02}, {2.5, 2.5}},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(c.sessions);
        const auto rec = records(b);
        const auto first = b.observe("first_at");
        ir::CStep step = by_step(512, 256, add(num(0.5), div(ctx(ir::CtxVar::Ntok), num(100))));
        ir::CRequest clauses;
        clauses.records = rec;
        step.request = clauses;
        const auto gpu = b.engine("gpu", step);
        b.add(b.p.session, turn(), ir::Side::Workload);
        b.session(request(gpu, c.input, c.output));
        b.session(observe(first, attr(rec.first)));
        b.add(b.p.session, turn(), ir::Side::Workload);
        EXPECT_EQ(invalid(b.p), "") << c.what;
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(trace, c.trace) << c.what;
        EXPECT_EQ(r->stages[0].iterations, c.iterations) << c.what;
        expect_near(r->client[0].samples, c.ttft, c.what);
        expect_near(r->client[1].samples, c.tpot, c.what);
        // The second `turn` replies at once: a response of 0 after each.
        std::vector<double> response;
        for (double x : c.response) {
            response.push_back(x);
            response.push_back(0);
        }
        std::vector<double> got = r->client[2].samples;
        std::sort(got.begin(), got.end(), std::greater<>());
        std::sort(response.begin(), response.end(), std::greater<>());
        expect_near(got, response, c.what);
        expect_near(r->observes[first].samples, c.first, c.what);
        // Without pools the `request` statement records the admission: nothing reused.
        expect_near(r->observes[rec.reused].samples, std::vector<double>(c.sessions, 0), c.what);
        expect_near(r->observes[rec.prefill].samples, std::vector<double>(c.sessions, c.input), c.what);
    }
}

TEST(Request, GeneratesAtLeastOneToken) {
    struct Case {
        double output;
        const char* message;
    };
    const Case cases[] = {
        {0.5, "`gpu (…, o)`: the request generates 0.5, and a request generates at least one token"},
        {0, "`gpu (…, o)`: the request generates 0, and a request generates at least one token"},
        // A negative amount is reported as such, and the request error does not replace it.
        {-1, "`gpu output (o)`: the amount is -1, not a number of units, tokens or seconds"},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto o = b.attr("o", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{o, c.output}}});
        const auto gpu = b.engine("gpu", by_step(512, 256, num(1)));
        b.session(request(ref(gpu), num(10), attr(o)));
        auto r = run_raw(b.p);
        ASSERT_FALSE(r) << c.output;
        EXPECT_EQ(r.error(), c.message);
    }
}

// A request whose engine has a connector: the load block runs when the connector loads something
// (it moves the loaded tokens into the memory and takes 2 s), and the prefill covers only what is
// left, at least one token; the save block (3 s) runs after the decode. Without a connector, or
// when the connector's `from` reads a negative value, nothing is loaded.
TEST(Request, ConnectorLoadAndSave) {
    struct Case {
        const char* what;
        bool connector;
        double load;
        double from;
        const char* first_iter;  // the first trace line
        double prefill;          // the `prefill` record
        double load_done;
        double loaded;           // the connector's `loaded` attribute after the request
        double end;              // when the request ends
        std::size_t saves;       // save blocks run
    };
    const Case cases[] = {
        {"no connector", false, 40, 0, "ITER 0.0000 0:0:p100 | used 100 cached 0\n", 100, 0, 0, 2, 0},
        {"a load of 40", true, 40, 0, "ITER 2.0000 0:0:p60 | used 100 cached 0\n", 60, 2, 40, 7, 1},
        {"a load of the whole prompt leaves one token to prefill", true, 100, 0,
         "ITER 2.0000 0:0:p1 | used 100 cached 0\n", 1, 2, 100, 7, 1},
        {"a negative `from` loads nothing", true, 40, -1, "ITER 0.0000 0:0:p100 | used 100 cached 0\n", 100, 0, 0,
         5, 1},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto ld = b.attr("ld", ir::ValueType::size());
        const auto fr = b.attr("fr", ir::ValueType::size());
        b.p.arrival = explicit_sessions({{{ld, c.load}, {fr, c.from}}});
        const auto kv = b.pool("kv", 1000);
        const auto d = b.delay("d");
        const auto rec = records(b);
        const auto seen = b.observe("seen");
        const auto record = b.observe("loaded_record");
        const auto saved_seen = b.observe("saved_seen");
        ir::CStep step = by_step(512, 256, num(1));
        step.memory = kv;
        ir::CRequest clauses;
        clauses.pools.push_back(take(ref(kv), units(kv, ctx(ir::CtxVar::Input))));
        clauses.records = rec;
        step.request = clauses;
        const auto loaded = b.attr("conn_loaded", ir::ValueType::size());
        const auto saved = b.attr("conn_saved", ir::ValueType::size());
        const auto load_done = b.attr("conn_load_done");
        if (c.connector) {
            ir::CConnector conn;
            conn.load = ir::ConnectorPart{units(kv, attr(ld)),
                                          b.block({load(ref(kv), units(kv, attr(loaded))), run(d, 2)})};
            conn.save = ir::ConnectorPart{units(kv, num(30)), b.block({observe(saved_seen, attr(saved)), run(d, 3)})};
            conn.loaded = loaded;
            conn.saved = saved;
            conn.load_done = load_done;
            conn.from = fr;
            conn.record = record;
            step.connector = conn;
        }
        const auto gpu = b.engine("gpu", step);
        b.session(request(gpu, 100, 2));
        // (Without a connector nothing runs the delay stage, which validation would refuse.)
        if (c.connector) {
            EXPECT_EQ(invalid(b.p), "") << c.what;
        }
        b.session(observe(seen, now()));
        b.session(observe(seen, attr(load_done)));
        b.session(observe(seen, attr(loaded)));
        b.session(observe(seen, pool_fn(ir::Fun::Used, kv)));
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(trace.substr(0, trace.find('\n') + 1), c.first_iter) << c.what;
        EXPECT_EQ(r->observes[seen].samples, (std::vector<double>{c.end, c.load_done, c.loaded, 0})) << c.what;
        EXPECT_EQ(r->observes[rec.prefill].samples, std::vector<double>{c.prefill}) << c.what;
        EXPECT_EQ(r->observes[saved_seen].samples, std::vector<double>(c.saves, 30)) << c.what;
        if (c.connector) {
            EXPECT_EQ(r->observes[record].samples, std::vector<double>{c.loaded}) << c.what;
        }
    }
}

// A request whose memory part starts at one block grows with its prefill, served in chunks of
// 256: the part's computed units move by the tokens of each planned chunk, the last chunk lands
// exactly on the prompt, and each decode step moves them by one. A `run … growing` inside a hold
// does the same.
TEST(Request, MemoryGrowsWithTheChunkedPrefill) {
    const char* kTrace =
        "ITER 0.0000 0:0:p256 | used 16 cached 0\n"
        "ITER 1.0000 0:0:p256 | used 32 cached 0\n"
        "ITER 2.0000 0:0:p256 | used 48 cached 0\n"
        "ITER 3.0000 0:0:p232 | used 63 cached 0\n";
    for (const bool as_request : {true, false}) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 4096, 16);
        ir::CStep step = by_step(512, 256, num(1));
        step.memory = kv;
        ir::CRequest clauses;
        clauses.pools.push_back(take(ref(kv), units(kv, num(16))));
        clauses.records = records(b);
        step.request = clauses;
        const auto gpu = b.engine("gpu", step);
        if (as_request) {
            b.session(request(gpu, 1000, 3));
        } else {
            ir::CStmt::Run r;
            r.stage = ref(gpu);
            r.work = work(gpu, 1000);
            r.mode = ir::RunMode::Prefill;
            r.growing = ref(kv);
            b.session(hold({take(kv, 16)}, b.block({run(std::move(r))})));
        }
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << as_request << ": " << r.error();
        EXPECT_EQ(trace.substr(0, std::string(kTrace).size()), kTrace) << as_request;

        // The computed units after each planning: at 0, then at each iteration end.
        b.p.arrival = ir::CArrival{ir::CArrival::None{}};
        Interp in(b.p, std::nullopt);
        in.spawn_with({}, std::nullopt);
        settle(in);
        std::vector<double> computed;
        for (double t = 0; t < 20; t += 1) {
            advance(in, t);
            ASSERT_FALSE(in.error) << *in.error;
            const auto& holds = in.sessions[0].holds;
            if (holds.empty() || in.sessions[0].status.tag == interp::Status::Tag::Ended) break;
            computed.push_back(holds[0].parts[0].computed);
        }
        const std::vector<double> want = as_request ? std::vector<double>{256, 512, 768, 1000, 1001, 1002}
                                                    : std::vector<double>{256, 512, 768, 1000};
        EXPECT_EQ(computed, want) << as_request;
        EXPECT_EQ(in.pools[kv].used, 0) << as_request;
    }
}

// A `run … growing` of a pool the session does not hold ends the run with a message.
TEST(Request, GrowingRunOutsideAHold) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto kv = b.pool("kv", 100);
    const auto gpu = b.engine("gpu", by_step(512, 256, num(1)));
    ir::CStmt::Run r;
    r.stage = ref(gpu);
    r.work = work(gpu, 10);
    r.mode = ir::RunMode::Decode;
    r.growing = ref(kv);
    b.session(run(std::move(r)));
    auto res = run_raw(b.p);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "`growing kv` outside a hold of it");
}

// Three requests of 4 prompt and 4 output tokens on a memory of 10 units, each admitted with 4.
// The first two are admitted at 0 and prefill together (0 to 1); their first decode steps (1 to
// 2) grow them to 5 each, filling the memory. At 2 the first cannot grow and, the earliest
// admitted, is its own victim: it has 5 tokens computed, so it now knows 6 and has generated 2;
// its memory goes back and it asks again, at the front of the queue (ahead of the third, waiting
// since 0) or, under `tail`, at the back. The iteration spent preempting ends at 3, when the
// queue's head is admitted into the 5 free units.
TEST(Request, PreemptedWhenMemoryRunsOut) {
    for (const bool tail : {false, true}) {
        auto b = bare();
        b.p.arrival = ir::CArrival{ir::CArrival::None{}};
        const auto kv = b.pool("kv", 10);
        b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::By{{ctx(ir::CtxVar::Admission)}, tail}};
        ir::CStep step = by_step(8192, 0, num(1));
        with_memory(b, step, kv);
        const auto gpu = b.engine("gpu", step);
        b.session(request(gpu, 4, 4));
        EXPECT_EQ(invalid(b.p), "");
        Interp in(b.p, std::nullopt);
        for (int i = 0; i < 3; ++i) in.spawn_with({}, std::nullopt);
        settle(in);
        advance(in, 2);
        ASSERT_FALSE(in.error) << *in.error;

        const auto& victim = in.sessions[0];
        ASSERT_TRUE(victim.request.has_value()) << tail;
        EXPECT_EQ(victim.request->known, 6) << tail;
        EXPECT_EQ(victim.request->generated, 2) << tail;
        EXPECT_TRUE(victim.request->preempted) << tail;
        EXPECT_TRUE(victim.holds.empty()) << tail;
        EXPECT_EQ(victim.status.tag, interp::Status::Tag::Queued) << tail;
        EXPECT_EQ(victim.last_token.state, interp::LastToken::State::Preempted) << tail;
        EXPECT_EQ(in.pools[kv].preemptions, 1u) << tail;
        EXPECT_EQ(in.pools[kv].used, 5) << tail;
        const auto& waiting = in.pools[kv].waiting;
        ASSERT_EQ(waiting.size(), 2u) << tail;
        EXPECT_EQ(waiting[0].session, tail ? 2u : 0u) << tail;
        EXPECT_EQ(waiting[1].session, tail ? 0u : 2u) << tail;
        // The other request keeps its 5 units and its place at the engine.
        EXPECT_EQ(in.sessions[1].holds.at(0).parts.at(0).allocated, 5) << tail;
        EXPECT_EQ(in.sessions[1].status.tag, interp::Status::Tag::InStage) << tail;

        advance(in, 3);
        ASSERT_FALSE(in.error) << *in.error;
        const std::uint64_t admitted = tail ? 2 : 0;
        const std::uint64_t waits = tail ? 0 : 2;
        EXPECT_FALSE(in.sessions[admitted].holds.empty()) << tail;
        EXPECT_EQ(in.sessions[waits].status.tag, interp::Status::Tag::Queued) << tail;
    }
}

// Two requests of 4 prompt and 3 output tokens on a memory of 9 units under `preempt` of the
// latest admitted. Both prefill at 0 (used 8). At 1 the first grows to 5; the second cannot grow
// and is its own victim (its request asks again at the front). At 2 it is admitted again and
// preempted again before it computed anything (stuck), while the first grows to 6 and finishes at
// 3. The second then prefills its 5 known tokens (3 to 4) and decodes its last (4 to 5).
// Inter-token gaps: the first's decode tokens at 2 and 3 (1 each); the second's prefill end at 4
// follows its preemption, so it counts from its last token at 1 (3); its decode token at 5 (1).
TEST(Request, PreemptedRequestRunsAgainEndToEnd) {
    auto b = bare();
    b.p.arrival = batch(2);
    const auto kv = b.pool("kv", 9);
    b.pool_at(kv).preempt = ir::Preempt::lifo();
    ir::CStep step = by_step(8192, 0, num(1));
    with_memory(b, step, kv);
    const auto gpu = b.engine("gpu", step);
    const auto used = b.observe("used");
    b.session(request(gpu, 4, 3));
    b.session(observe(used, pool_fn(ir::Fun::Used, kv)));
    EXPECT_EQ(invalid(b.p), "");
    auto [r, trace] = run_traced(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(trace,
              "ITER 0.0000 0:0:p4 1:0:p4 | used 8 cached 0\n"
              "ITER 1.0000 0:0:d1 | used 5 cached 0\n"
              "ITER 2.0000 0:0:d1 | used 6 cached 0\n"
              "ITER 3.0000 1:0:p5 | used 5 cached 0\n"
              "ITER 4.0000 1:0:d1 | used 6 cached 0\n");
    EXPECT_EQ(r->pools[kv].preemptions, 2u);
    EXPECT_EQ(r->pools[kv].stuck, 1u);
    EXPECT_EQ(r->stages[0].iterations, 5u);
    EXPECT_DOUBLE_EQ(r->stages[0].mean_itl, 1.5);
    // Each request gives its memory back as it ends, and the pools are retried at once: after the
    // first ends, the second is already admitted again (4 units); after the second, nothing.
    EXPECT_EQ(r->observes[used].samples, (std::vector<double>{4, 0}));
}

// A pool the request needs only once its load has run is asked for then, as a hold of its own,
// and given back with the request: the request takes 40 − `loaded` units of `extra`, none at
// admission (the connector loads 40) and 40 after the load.
TEST(Request, ExtraPoolAfterTheLoad) {
    auto b = bare();
    b.p.arrival = batch(1);
    const auto kv = b.pool("kv", 1000);
    const auto extra = b.pool("extra", 100);
    const auto d = b.delay("d");
    const auto rec = records(b);
    const auto seen = b.observe("seen");
    ir::CStep step = by_step(512, 256, num(1));
    step.memory = kv;
    ir::CRequest clauses;
    clauses.pools.push_back(take(ref(kv), units(kv, ctx(ir::CtxVar::Input))));
    clauses.pools.push_back(take(ref(extra), units(extra, sub(num(40), ctx(ir::CtxVar::Loaded)))));
    clauses.records = rec;
    step.request = clauses;
    const auto loaded = b.attr("conn_loaded", ir::ValueType::size());
    ir::CConnector conn;
    conn.load = ir::ConnectorPart{units(kv, num(40)),
                                  b.block({observe(seen, pool_fn(ir::Fun::Used, extra)), run(d, 2)})};
    conn.save = ir::ConnectorPart{units(kv, num(30)), b.block({observe(seen, pool_fn(ir::Fun::Used, extra))})};
    conn.loaded = loaded;
    conn.saved = b.attr("conn_saved", ir::ValueType::size());
    conn.load_done = b.attr("conn_load_done");
    conn.record = b.observe("record");
    step.connector = conn;
    const auto gpu = b.engine("gpu", step);
    b.session(request(gpu, 100, 2));
    b.session(observe(seen, pool_fn(ir::Fun::Used, extra)));
    auto r = run_raw(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->observes[seen].samples, (std::vector<double>{0, 40, 0}));
    EXPECT_EQ(r->pools[extra].admissions, 2u);  // the part of 0 at admission, then the extra hold
}

// Many requests on a memory too small for all of them at once, with a prefix cache and
// preemption of the latest admitted: every session ends, every turn gets its first token and its
// decode tokens, and once all have ended the memory holds nothing (only cached units stay).
// Each session sends two turns; the second's prompt extends the first's conversation.
TEST(Request, ManyRequestsDrainTheMemory) {
    for (const bool tail : {false, true}) {
        auto b = bare();
        b.p.arrival = poisson(5);
        b.p.arrivals = 200;
        b.p.horizon = 1e6;
        const auto kv = b.pool("kv", 2048, 16);
        b.pool_at(kv).preempt = ir::Preempt{ir::Preempt::By{{neg(ctx(ir::CtxVar::Admission))}, tail}};
        ir::CStep step = by_step(256, 128, add(num(0.01), mul(ctx(ir::CtxVar::Ntok), num(0.0001))));
        step.memory = kv;
        ir::CRequest clauses;
        clauses.pools.push_back(take(ref(kv), units(kv, ctx(ir::CtxVar::Input))));
        clauses.cache = units(kv, ctx(ir::CtxVar::Known));
        const auto rec = records(b);
        clauses.records = rec;
        step.request = clauses;
        const auto gpu = b.engine("gpu", step);
        // Two turns: the second reuses what the first left cached (its own chain).
        for (int i = 0; i < 2; ++i) {
            b.add(b.p.session, turn(), ir::Side::Workload);
            b.session(request(gpu, 300 + 350 * i, 50));
        }
        b.p.gauges.push_back(ir::Gauge{"used", pool_fn(ir::Fun::Used, kv)});
        EXPECT_EQ(invalid(b.p), "");
        auto r = run_raw(b.p);
        ASSERT_TRUE(r) << tail << ": " << r.error();
        EXPECT_EQ(r->ended, 200u) << tail;
        EXPECT_EQ(r->turns, 400u) << tail;
        EXPECT_EQ(r->client[0].count, 400u) << tail;
        EXPECT_EQ(r->client[1].count, 400u) << tail;
        // Turns reuse what the session left cached: a second turn its first turn's tokens, and a
        // preempted request what it had computed; never more than a request can know (700).
        const auto& reused = r->observes[rec.reused].samples;
        EXPECT_GT(*std::max_element(reused.begin(), reused.end()), 0) << tail;
        EXPECT_LE(*std::max_element(reused.begin(), reused.end()), 700) << tail;
        EXPECT_GT(r->pools[kv].preemptions, 0u) << tail;  // the memory did run out
        // The gauge's last change point: the memory once the last session has ended.
        ASSERT_FALSE(r->gauges[0].points.empty()) << tail;
        EXPECT_EQ(r->gauges[0].points.back().second, 0) << tail;
        EXPECT_GT(r->gauges[0].max, 0) << tail;
    }
}

// Requests whose memory the engine admits itself: the planner admits the first request, serves
// its whole prompt of 300, admits the second with what is left of the budget of 512 and gives it
// 212 tokens; the rest of that prompt shares the next iteration with the first one's decode step,
// whose token grows its memory by one unit. A scheduler body that serves the residents and then
// admits waiting requests plans the same.
TEST(Request, AdmittedByTheEngine) {
    for (const bool body : {false, true}) {
        auto b = bare();
        b.p.arrival = batch(2);
        const auto kv = b.pool("kv", 1000);
        ir::CStep step = by_step(512, 0, num(1));
        with_memory(b, step, kv);
        if (body) step.iteration = std::vector<ir::CIter>{ir::pb::serve(), ir::pb::admit()};
        const auto gpu = b.engine("gpu", step);
        b.pool_at(kv).admit_via = gpu;
        b.session(request(gpu, 300, 2));
        EXPECT_EQ(invalid(b.p), "") << body;
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << body << ": " << r.error();
        EXPECT_EQ(trace,
                  "ITER 0.0000 0:0:p300 1:0:p212 | used 600 cached 0\n"
                  "ITER 1.0000 0:0:d1 1:0:p88 | used 601 cached 0\n"
                  "ITER 2.0000 1:0:d1 | used 301 cached 0\n")
            << body;
        EXPECT_EQ(r->pools[kv].admissions, 2u) << body;
        EXPECT_EQ(r->ended, 2u) << body;
    }
}

// A session that ends inside its connector's load or save block, with its request in progress,
// gives the request's memory back; the statements after its request never run.
TEST(Request, SessionEndsInsideAConnectorBlock) {
    for (const bool in_load : {true, false}) {
        auto b = bare();
        b.p.arrival = batch(1);
        const auto kv = b.pool("kv", 1000);
        const auto d = b.delay("d");
        const auto after = b.observe("after");
        ir::CStep step = by_step(512, 256, num(1));
        with_memory(b, step, kv);
        ir::CConnector conn;
        conn.load = ir::ConnectorPart{units(kv, num(40)), in_load ? b.block({run(d, 2), end()}) : b.block({run(d, 2)})};
        conn.save = ir::ConnectorPart{units(kv, num(30)), in_load ? b.block({run(d, 3)}) : b.block({run(d, 3), end()})};
        conn.loaded = b.attr("conn_loaded", ir::ValueType::size());
        conn.saved = b.attr("conn_saved", ir::ValueType::size());
        conn.load_done = b.attr("conn_load_done");
        conn.record = b.observe("record");
        step.connector = conn;
        const auto gpu = b.engine("gpu", step);
        b.session(request(gpu, 100, 2));
        b.session(observe(after, now()));
        b.p.gauges.push_back(ir::Gauge{"used", pool_fn(ir::Fun::Used, kv)});
        auto r = run_raw(b.p);
        ASSERT_TRUE(r) << in_load << ": " << r.error();
        EXPECT_EQ(r->ended, 1u) << in_load;
        EXPECT_EQ(r->observes[after].count, 0u) << in_load;
        // Held from 0 and given back at the end: at 2 in the load block; in the save block at 7
        // (load 0 to 2, prefill 2 to 3, decode 3 to 4, whose planning grows the memory by one
        // token at 3, save 4 to 7).
        const std::vector<std::pair<double, double>> used =
            in_load ? std::vector<std::pair<double, double>>{{0, 100}, {2, 0}}
                    : std::vector<std::pair<double, double>>{{0, 100}, {3, 101}, {7, 0}};
        EXPECT_EQ(r->gauges[0].points, used) << in_load;
        EXPECT_EQ(r->stages[1].iterations, in_load ? 0u : 2u) << in_load;
    }
}

// The connector's save amount is read after the decode, with its own label in the error.
TEST(Request, NegativeSaveAmount) {
    auto b = bare();
    const auto sv = b.attr("sv");
    b.p.arrival = batch(1);
    b.add(b.p.init, set(sv, num(-1)));
    const auto kv = b.pool("kv", 1000);
    ir::CStep step = by_step(512, 256, num(1));
    with_memory(b, step, kv);
    ir::CConnector conn;
    conn.save = ir::ConnectorPart{attr(sv), b.block({})};
    conn.loaded = b.attr("conn_loaded", ir::ValueType::size());
    conn.saved = b.attr("conn_saved", ir::ValueType::size());
    conn.load_done = b.attr("conn_load_done");
    conn.record = b.observe("record");
    step.connector = conn;
    const auto gpu = b.engine("gpu", step);
    b.session(request(gpu, 10, 2));
    auto r = run_raw(b.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`connector of gpu save (sv)`: the amount is -1, not a number of units, tokens or seconds");
}

// Two preemptions while one iteration is planned: four requests fill a memory of four blocks of
// 16 with their prompts; at the first decode step the first request's token needs a fifth block
// and preempts the latest admitted (3), and the second's token then preempts the next latest (2).
// The planner must see the second preemption as it saw the first, and not hand tokens to a job
// that left the engine. The same holds for a scheduler body that serves the residents.
TEST(Request, TwoPreemptionsInOnePlanning) {
    for (const bool body : {false, true}) {
        auto b = bare();
        b.p.arrival = batch(4);
        const auto kv = b.pool("kv", 64, 16);
        b.pool_at(kv).preempt = ir::Preempt::lifo();
        ir::CStep step = by_step(512, 0, num(1));
        with_memory(b, step, kv);
        if (body) step.iteration = std::vector<ir::CIter>{ir::pb::serve(), ir::pb::admit()};
        const auto gpu = b.engine("gpu", step);
        b.session(request(gpu, 16, 3));
        EXPECT_EQ(invalid(b.p), "") << body;
        auto [r, trace] = run_traced(b.p);
        ASSERT_TRUE(r) << body << ": " << r.error();
        const auto second = trace.find("ITER 1.0000 ");
        ASSERT_NE(second, std::string::npos) << trace;
        EXPECT_EQ(trace.substr(second, trace.find('\n', second) - second + 1),
                  "ITER 1.0000 0:0:d1 1:0:d1 | used 4 cached 0\n")
            << body;
        EXPECT_GE(r->pools[kv].preemptions, 2u) << body;
        EXPECT_EQ(r->ended, 4u) << body;
    }
}


// A request larger than its engine's memory is refused and its session ends at once; a closed
// population replaces it at the same instant, and the replacement is refused in turn. The run
// must stop with a message rather than replace sessions forever at t = 0. A population whose
// sessions live a while is unaffected.
TEST(Request, ClosedPopulationRefusedForeverDoesNotSettle) {
    for (const double input : {200.0, 50.0}) {
        auto b = bare();
        b.p.arrival = closed(2);
        b.p.horizon = 10;
        const auto kv = b.pool("kv", 100);
        ir::CStep step = by_step(512, 0, num(1));
        with_memory(b, step, kv);
        const auto gpu = b.engine("gpu", step);
        b.add(b.p.session, turn(), ir::Side::Workload);
        b.session(request(gpu, input, 2));
        EXPECT_EQ(invalid(b.p), "") << input;
        auto r = run_raw(b.p);
        if (input > 100) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(),
                      "the instant t = 0 does not settle: the closed population of 2 replaced 2001 sessions that "
                      "ended without time passing (a session refused by a pool, or one that ends before any `run`)");
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_GE(r->client[0].count, 2u);
        }
    }
}

}  // namespace
}  // namespace vorn::engine::test
