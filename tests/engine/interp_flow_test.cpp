// Flows on links: max-min and bottleneck sharing, latency, stale completions, cancellation, the
// busy level and work of a link, and copies over several links.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp_support.hpp"

namespace vorn::engine::test {
namespace {

using interp::Interp;
using interp::kNoSlot;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A program whose explicit sessions each wait `at` seconds on a delay stage, then run one of two
// statements chosen by the attribute `kind` (0: `plain`, 1: `other`), and observe the clock.
struct Sessions {
    ProgramBuilder b = bare();
    ir::ObsIdx done = 0;
    ir::Slot at = 0;
    ir::Slot kind = 0;
    ir::Slot w = 0;
    ir::StageIdx wait = 0;

    Sessions() {
        done = b.observe("done");
        at = b.attr("at", ir::ValueType::size());
        kind = b.attr("kind", ir::ValueType::size());
        w = b.attr("w", ir::ValueType::size());
        wait = b.delay("wait");
    }

    struct One {
        double at;
        double kind;
        double work;
    };
    void make(const std::vector<One>& list, ir::CStmt plain, ir::CStmt other) {
        ir::CArrival::Sessions s;
        for (const One& o : list) s.sessions.push_back(ir::SessionInit{{{at, o.at}, {kind, o.kind}, {w, o.work}}, {}});
        b.p.arrival = ir::CArrival{std::move(s)};
        const auto a = b.block({std::move(other)});
        const auto p = b.block({std::move(plain)});
        b.session(run(ref(wait), work(wait, attr(at))));
        b.session(branch(ir::CExpr::binary(ir::BinOp::Eq, attr(kind), num(1)), a, p));
        b.session(observe(done, now()));
    }

    std::vector<double> ends(const report::Report& r, std::size_t n) const {
        std::vector<double> out(n, kNaN);
        const auto& o = r.observes.at(0);
        for (std::size_t i = 0; i < o.samples.size(); ++i) out.at(o.sessions[i]) = o.samples[i];
        return out;
    }
};

// Completion times on links, computed by hand.
TEST(Flow, SharingCases) {
    struct Case {
        const char* what;
        ir::Share share;
        std::vector<Sessions::One> sessions;  // kind 0: a run on `a` alone; 1: a copy over a and b
        std::vector<double> ends;
    };
    const Case cases[] = {
        // Capacity 10 on a: 5 each; the first ends at 2, the second then gets 10 and ends at 3.
        {"max-min on one link", ir::Share::MaxMin, {{0, 0, 10}, {0, 0, 20}}, {2, 3}},
        // Equal flows end together; the smaller flow id first.
        {"a tie", ir::Share::MaxMin, {{0, 0, 10}, {0, 0, 10}, {0, 1, 10}}, {3, 3, 3}},
        // The first flow alone would end at 1; a second from 0.5 halves its rate, so the event
        // planned at 1 is stale: it ends at 1.5, the second (5 left) at 2.
        {"a new flow makes the planned end stale", ir::Share::MaxMin, {{0, 0, 10}, {0.5, 0, 10}}, {1.5, 2}},
        // A copy over a (10) and b (4) is held to 4 by b; under max-min the plain run on a gets
        // the 6 left; the copy ends at 10.
        {"max-min hands out what a bottleneck leaves", ir::Share::MaxMin, {{0, 1, 40}, {0, 0, 25}}, {10, 25.0 / 6}},
        // Under bottleneck sharing each gets min over its links of capacity / started flows:
        // the copy min(10 / 2, 4 / 1) = 4, the plain run 10 / 2 = 5; the 1 left on a is not
        // handed out. The plain run ends at 5, the copy at 10.
        {"bottleneck leaves capacity unused", ir::Share::Bottleneck, {{0, 1, 40}, {0, 0, 25}}, {10, 5}},
        // Alone, a copy moves at its slowest link's capacity.
        {"a copy alone", ir::Share::Bottleneck, {{0, 1, 8}}, {2}},
        // Zero work completes at once, without a flow.
        {"nothing to move", ir::Share::MaxMin, {{1, 0, 0}, {0, 0, 10}}, {1, 1}},
    };
    for (const Case& c : cases) {
        Sessions s;
        s.b.p.horizon = 100;
        const auto a = s.b.ps("a", 10);
        const auto bl = s.b.ps("b", 4);
        s.make(c.sessions, run(ref(a), work(a, attr(s.w))), copy(a, {bl}, attr(s.w), c.share));
        auto r = run_valid(s.b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        const auto got = s.ends(*r, c.sessions.size());
        for (std::size_t i = 0; i < c.ends.size(); ++i) {
            EXPECT_NEAR(got[i], c.ends[i], 1e-12) << c.what << ", session " << i;
        }
        const auto& o = r->observes.at(0);
        for (std::size_t i = 1; i < o.samples.size(); ++i) {
            if (o.samples[i] == o.samples[i - 1]) {
                EXPECT_LT(o.sessions[i - 1], o.sessions[i]) << c.what;
            }
        }
    }
}

// Rates straight from the solve, on links a (10) and b (4): f0 over a, f1 over a and b, f2 over b.
TEST(Flow, SolvedRates) {
    struct Case {
        ir::Share share;
        double rates[3];
    };
    const Case cases[] = {
        // b's fair share 2 is the smallest: f1 and f2 get 2; a has 8 left for f0.
        {ir::Share::MaxMin, {8, 2, 2}},
        // Each flow alone: f0 10 / 2, f1 min(10 / 2, 4 / 2), f2 4 / 2.
        {ir::Share::Bottleneck, {5, 2, 2}},
    };
    for (const Case& c : cases) {
        auto b = bare();
        const auto la = b.ps("a", 10);
        const auto lb = b.ps("b", 4);
        b.session(copy(la, {lb}, num(1), c.share));
        Interp in(b.p, std::nullopt);
        const ir::StageIdx f0[] = {la};
        const ir::StageIdx f1[] = {la, lb};
        const ir::StageIdx f2[] = {lb};
        in.start_flow(f0, kNoSlot, 100, 0);
        in.start_flow(f1, kNoSlot, 100, 0);
        in.start_flow(f2, kNoSlot, 100, 0);
        EXPECT_TRUE(in.flows_changed);
        in.end_of_settle();
        EXPECT_FALSE(in.flows_changed);
        for (std::uint64_t id = 0; id < 3; ++id) EXPECT_EQ(in.flows.find(id)->rate, c.rates[id]) << id;
        // The busy level of a link is the rate it carries over its capacity.
        EXPECT_EQ(in.carried_rate(la), (c.rates[0] + c.rates[1]) / 10);
        EXPECT_EQ(in.carried_rate(lb), (c.rates[1] + c.rates[2]) / 4);
        // One completion is planned: the flow that ends first, the smaller id on a tie.
        ASSERT_EQ(in.queue.size(), 1u);
        EXPECT_EQ(in.queue.top().kind, interp::kCompletion);
        EXPECT_EQ(in.queue.top().payload2, in.flow_epoch);
        // f0 is the fastest under both policies.
        EXPECT_EQ(in.queue.top().payload1, 0u);
        EXPECT_EQ(in.queue.top().key, la);
        EXPECT_EQ(in.queue.top().time, 100 / c.rates[0]);
    }
}

// Max-min rates on random fabrics are feasible and fair: no link carries more than its capacity,
// and every flow crosses a full link on which no flow is faster.
TEST(Flow, MaxMinIsFeasibleAndFair) {
    std::mt19937_64 gen(11);
    for (int round = 0; round < 20; ++round) {
        auto b = bare();
        std::uniform_real_distribution<double> cap(1, 50);
        const std::size_t nlinks = 2 + round % 5;
        std::vector<ir::StageIdx> links;
        const char* names[] = {"l0", "l1", "l2", "l3", "l4", "l5"};
        for (std::size_t i = 0; i < nlinks; ++i) links.push_back(b.ps(names[i], cap(gen)));
        // One run over every link puts them all in one fabric.
        b.session(copy(links[0], std::vector<ir::StageIdx>(links.begin() + 1, links.end()), num(1),
                       ir::Share::MaxMin));
        Interp in(b.p, std::nullopt);
        const std::size_t nflows = 3 + round;
        std::vector<std::vector<ir::StageIdx>> paths;
        for (std::size_t f = 0; f < nflows; ++f) {
            std::vector<ir::StageIdx> path = links;
            std::shuffle(path.begin(), path.end(), gen);
            path.resize(1 + gen() % nlinks);
            paths.push_back(path);
            in.start_flow(path, kNoSlot, 1000, 0);
        }
        in.end_of_settle();
        std::vector<double> carried(b.p.stages.size(), 0);
        for (std::size_t f = 0; f < nflows; ++f) {
            const double rate = in.flows.find(f)->rate;
            EXPECT_GT(rate, 0);
            for (auto s : paths[f]) carried[s] += rate;
        }
        for (auto s : links) {
            const double c = std::get<ir::CStageKind::Ps>(b.p.stages[s].kind.v).capacity.as<ir::CExpr::Num>()->v;
            EXPECT_LE(carried[s], c * (1 + 1e-12)) << "round " << round;
        }
        for (std::size_t f = 0; f < nflows; ++f) {
            const double rate = in.flows.find(f)->rate;
            bool has_bottleneck = false;
            for (auto s : paths[f]) {
                const double c = std::get<ir::CStageKind::Ps>(b.p.stages[s].kind.v).capacity.as<ir::CExpr::Num>()->v;
                if (carried[s] < c * (1 - 1e-9)) continue;
                bool fastest = true;
                for (std::size_t g = 0; g < nflows; ++g) {
                    if (std::find(paths[g].begin(), paths[g].end(), s) != paths[g].end() &&
                        in.flows.find(g)->rate > rate * (1 + 1e-9)) {
                        fastest = false;
                    }
                }
                has_bottleneck = has_bottleneck || fastest;
            }
            EXPECT_TRUE(has_bottleneck) << "round " << round << ", flow " << f;
        }
    }
}

// A latency holds a flow out of the solve: it does not progress, its link is not busy, and it
// counts as waiting at every link it crosses.
TEST(Flow, LatencyBeforeTheFlow) {
    auto b = bare();
    b.p.arrival = batch(1);
    b.p.horizon = 10;
    const auto la = b.ps("a", 10);
    const auto lb = b.ps("b", 20);
    const auto done = b.observe("done");
    b.session(copy(la, {lb}, num(10), ir::Share::MaxMin, num(1)));
    b.session(observe(done, now()));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Waits 1, then moves 10 at rate 10 (a's capacity): ends at 2.
    ASSERT_EQ(r->observes.at(0).samples, (std::vector<double>{2}));
    const auto* ra = r->stage("a");
    const auto* rb = r->stage("b");
    ASSERT_TRUE(ra && rb);
    for (const auto* row : {ra, rb}) {
        EXPECT_EQ(row->completed, 1u);
        EXPECT_DOUBLE_EQ(row->mean_wait, 1);
        EXPECT_DOUBLE_EQ(row->mean_service, 1);
        EXPECT_DOUBLE_EQ(row->mean_number, 2 / 10.0);
    }
    // a is full for 1 s; b carries 10 of 20 for 1 s.
    EXPECT_DOUBLE_EQ(ra->utilization, 1 / 10.0);
    EXPECT_DOUBLE_EQ(rb->utilization, 0.5 / 10.0);
}

// A copy's run logs the whole stage list once, and its owner wakes once.
TEST(Flow, CopyLogsItsStagesAndWakesOnce) {
    auto b = bare();
    b.p.arrival = batch(1);
    b.p.horizon = 10;
    const auto la = b.ps("a", 10);
    const auto lb = b.ps("b", 10);
    const auto lc = b.ps("c", 10);
    b.session(copy(la, {lc, lb}, num(5), ir::Share::Bottleneck));
    Interp in(b.p, std::nullopt);
    in.keep_log(100);
    auto r = std::move(in).run();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->log.has_value());
    std::size_t runs = 0;
    std::size_t dones = 0;
    for (const auto& [event, t] : r->log->events) {
        if (const auto* run_event = std::get_if<log::Run>(&event)) {
            ++runs;
            EXPECT_EQ(run_event->stages, (std::vector<ir::StageIdx>{la, lc, lb}));
            EXPECT_EQ(t, 0);
        }
        if (const auto* d = std::get_if<log::Done>(&event)) {
            ++dones;
            EXPECT_EQ(d->stage, la);
            EXPECT_EQ(t, 0.5);
        }
    }
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(dones, 1u);
    EXPECT_EQ(r->ended, 1u);
}

// Cancelling a flow removes its job at every link, books nothing, and gives its share back.
TEST(Flow, CancelGivesTheShareBack) {
    auto b = bare();
    const auto la = b.ps("a", 10);
    const auto lb = b.ps("b", 10);
    b.session(copy(la, {lb}, num(1), ir::Share::MaxMin));
    Interp in(b.p, std::nullopt);
    const ir::StageIdx both[] = {la, lb};
    const ir::StageIdx one[] = {la};
    in.start_flow(both, kNoSlot, 30, 0);
    in.start_flow(one, kNoSlot, 30, 0);
    in.end_of_settle();
    EXPECT_EQ(in.flows.find(1)->rate, 5);
    const std::uint64_t epoch = in.flow_epoch;

    in.now = 1;
    EXPECT_EQ(in.link_work(la), 25 + 25);
    in.remove_job(la, 0);
    EXPECT_EQ(in.flows.find(0), nullptr);
    EXPECT_EQ(in.stages[la].jobs.find(0), nullptr);
    EXPECT_EQ(in.stages[lb].jobs.find(0), nullptr);
    EXPECT_TRUE(in.stages[lb].jobs.empty());
    in.end_of_settle();
    EXPECT_EQ(in.flow_epoch, epoch + 1);
    EXPECT_EQ(in.flows.find(1)->rate, 10);
    EXPECT_EQ(in.flows.find(1)->remaining, 25);
    EXPECT_EQ(in.stages[la].completed, 0u);
    EXPECT_EQ(in.stages[lb].completed, 0u);
    // An empty link has no work left, written as -0.
    EXPECT_TRUE(std::signbit(in.link_work(lb)) && in.link_work(lb) == 0);

    // The flow left ends at 1 + 25 / 10; the event the first solve planned at 6 is stale and
    // ignored.
    std::vector<double> ends;
    while (!in.queue.empty()) {
        const auto e = in.queue.pop();
        in.now = e.time;
        const std::size_t before = in.flows.size();
        in.handle(e);
        if (in.flows.size() < before) ends.push_back(in.now);
        in.end_of_settle();
    }
    EXPECT_EQ(ends, (std::vector<double>{3.5}));
    EXPECT_EQ(in.stages[la].completed, 1u);
    EXPECT_TRUE(in.flows.empty());
}

// A flow in its latency is cancelled before it starts: its latency end finds nothing.
TEST(Flow, CancelDuringLatency) {
    auto b = bare();
    const auto la = b.ps("a", 10);
    const auto lb = b.ps("b", 10);
    b.session(copy(la, {lb}, num(1), ir::Share::MaxMin));
    Interp in(b.p, std::nullopt);
    const ir::StageIdx both[] = {la, lb};
    in.start_flow(both, kNoSlot, 30, 2);
    EXPECT_FALSE(in.flows_changed) << "a flow in its latency joins no solve";
    EXPECT_FALSE(in.stages[la].jobs.find(0)->started);
    in.remove_job(la, 0);
    in.end_of_settle();
    ASSERT_EQ(in.queue.size(), 1u);
    const auto e = in.queue.pop();
    EXPECT_EQ(e.kind, interp::kLatencyEnd);
    in.now = e.time;
    in.handle(e);
    EXPECT_FALSE(in.flows_changed);
    EXPECT_TRUE(in.flows.empty());
    EXPECT_TRUE(in.queue.empty());
}

}  // namespace
}  // namespace vorn::engine::test
