// Stages and jobs: first-in first-out, processor-sharing and delay service, the waiting lists of
// engines, job ids, cancellation, the smoothed estimates and the stage rows of the report.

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

using ir::CExpr;
using interp::Interp;
using interp::Job;
using interp::kNoSlot;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One job of a test program: the session waits `at` seconds on a delay stage, then runs `work`
// on the stage under test.
struct Arrive {
    double at;
    double work;
};

// A program of one explicit session per job: wait on the delay stage `wait`, run the job on
// `stage`, observe the clock into `done`. Sessions are made in list order, so the serial of a
// session is its job's position.
struct Staggered {
    ProgramBuilder b = bare();
    ir::StageIdx wait = 0;
    ir::ObsIdx done = 0;
    ir::Slot at = 0;
    ir::Slot w = 0;

    Staggered() {
        done = b.observe("done");
        at = b.attr("at", ir::ValueType::size());
        w = b.attr("w", ir::ValueType::size());
        wait = b.delay("wait");
    }

    // Makes the sessions and their statements once the stage under test is declared.
    void jobs(ir::StageIdx stage, const std::vector<Arrive>& list) {
        ir::CArrival::Sessions s;
        for (const Arrive& a : list) s.sessions.push_back(ir::SessionInit{{{at, a.at}, {w, a.work}}, {}});
        b.p.arrival = ir::CArrival{std::move(s)};
        b.session(run(ref(wait), work(wait, attr(at))));
        b.session(run(ref(stage), work(stage, attr(w))));
        b.session(observe(done, now()));
    }
};

// The completion time of every job, by its position in the list.
std::vector<double> completions(const report::Report& r, std::size_t n) {
    std::vector<double> out(n, kNaN);
    const auto& o = r.observes.at(0);
    for (std::size_t i = 0; i < o.samples.size(); ++i) out.at(o.sessions[i]) = o.samples[i];
    return out;
}

// Service disciplines with hand-computed completion times.
TEST(Stage, ServiceDisciplines) {
    enum class Make { Fifo1, Fifo2, Ps1, Ps2, Ps07, PsInf, Delay, TwicePresent };
    struct Case {
        const char* what;
        Make make;
        std::vector<Arrive> jobs;
        std::vector<double> done;
    };
    const Case cases[] = {
        // Two unit jobs sharing capacity 1 each progress at 1/2 and finish together.
        {"ps two together", Make::Ps1, {{0, 1}, {0, 1}}, {2, 2}},
        {"ps alone", Make::Ps1, {{0, 1}}, {1}},
        // Five jobs of 0.3 at rate 0.7 / 5 end together at 1.5 / 0.7, although the virtual time
        // reached at the first end falls one step short of their tag.
        {"ps five together", Make::Ps07, {{0, 0.3}, {0, 0.3}, {0, 0.3}, {0, 0.3}, {0, 0.3}},
         {1.5 / 0.7, 1.5 / 0.7, 1.5 / 0.7, 1.5 / 0.7, 1.5 / 0.7}},
        // A third job at 0.5 finds 0.75 left of each; three at 1/3 each: the first two end at
        // 0.5 + 2.25; the third then has 0.25 left, alone at rate 1.
        {"ps third lengthens", Make::Ps1, {{0, 1}, {0, 1}, {0.5, 1}}, {2.75, 2.75, 3}},
        // Capacity 2: two jobs of 1 and 3 at rate 1 each; the first ends at 1, the second then
        // has 2 left at rate 2.
        {"ps capacity 2", Make::Ps2, {{0, 1}, {0, 3}}, {1, 2}},
        // Infinite capacity serves every job the instant it begins, however many there are.
        {"ps capacity inf", Make::PsInf, {{0, 1}, {0, 2}, {0, 5}, {0.5, 2}}, {0, 0, 0, 0.5}},
        // A capacity that reads `present` without being exactly it: a processor-sharing stage
        // whose every job runs at rate 2.
        {"ps twice present", Make::TwicePresent, {{0, 1}, {0, 1}, {0.25, 3}}, {0.5, 0.5, 1.75}},
        // Capacity `present`: each job takes exactly its work, whatever the load.
        {"delay", Make::Delay, {{0, 1}, {0, 2}, {0.5, 3}, {0.5, 3}}, {1, 2, 3.5, 3.5}},
        {"fifo one server", Make::Fifo1, {{0, 1}, {0, 2}, {0.5, 1}}, {1, 3, 4}},
        // Two servers: the first two start at once, the third when the first of them ends.
        {"fifo two servers", Make::Fifo2, {{0, 1}, {0, 2}, {0, 1}}, {1, 2, 2}},
    };
    for (const Case& c : cases) {
        Staggered s;
        ir::StageIdx st = 0;
        switch (c.make) {
            case Make::Fifo1: st = s.b.fifo("srv", 1); break;
            case Make::Fifo2: st = s.b.fifo("srv", 2); break;
            case Make::Ps1: st = s.b.ps("srv", 1); break;
            case Make::Ps2: st = s.b.ps("srv", 2); break;
            case Make::Ps07: st = s.b.ps("srv", 0.7); break;
            case Make::PsInf: st = s.b.ps("srv", std::numeric_limits<double>::infinity()); break;
            case Make::Delay: st = s.b.delay("srv"); break;
            case Make::TwicePresent: st = s.b.ps("srv", mul(num(2), ctx(ir::CtxVar::N))); break;
        }
        s.jobs(st, c.jobs);
        auto r = run_valid(s.b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        const auto got = completions(*r, c.jobs.size());
        for (std::size_t i = 0; i < c.done.size(); ++i) {
            EXPECT_NEAR(got[i], c.done[i], 1e-12) << c.what << ", job " << i;
            // Jobs that end together end at one instant, to the bit.
            for (std::size_t k = 0; k < i; ++k) {
                if (c.done[k] == c.done[i]) {
                    EXPECT_EQ(got[k], got[i]) << c.what << ", jobs " << k << ", " << i;
                }
            }
        }
        // Jobs ending at one instant end in the order they were created (smaller id first).
        const auto& o = r->observes.at(0);
        for (std::size_t i = 1; i < o.samples.size(); ++i) {
            if (o.samples[i] == o.samples[i - 1]) {
                EXPECT_LT(o.sessions[i - 1], o.sessions[i]) << c.what;
            }
        }
        const auto* row = r->stage("srv");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->completed, c.jobs.size()) << c.what;
    }
}

// Completion times on a processor-sharing stage agree with a plain simulation that tracks each
// job's remaining work (no virtual time, no finish tags).
TEST(Stage, ProcessorSharingMatchesRemainingWorkModel) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> when(0, 20);
    std::uniform_real_distribution<double> size(0.05, 4);
    for (int round = 0; round < 5; ++round) {
        const double capacity = 0.5 + round;
        std::vector<Arrive> jobs(40);
        for (Arrive& a : jobs) a = {when(gen), size(gen)};

        // The model: between events every present job loses capacity / n of work per second.
        std::vector<double> expect(jobs.size(), kNaN);
        std::vector<double> left(jobs.size(), 0);
        std::vector<char> present(jobs.size(), 0);
        double t = 0;
        for (;;) {
            std::size_t n = 0;
            for (char p : present) n += p ? 1 : 0;
            double next_arrival = std::numeric_limits<double>::infinity();
            std::size_t who = 0;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (std::isnan(expect[i]) && !present[i] && jobs[i].at < next_arrival) {
                    next_arrival = jobs[i].at;
                    who = i;
                }
            }
            double next_done = std::numeric_limits<double>::infinity();
            std::size_t first = 0;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (present[i] && t + left[i] * n / capacity < next_done) {
                    next_done = t + left[i] * n / capacity;
                    first = i;
                }
            }
            if (std::isinf(next_arrival) && std::isinf(next_done)) break;
            const double to = std::min(next_arrival, next_done);
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (present[i]) left[i] -= (to - t) * capacity / n;
            }
            t = to;
            if (next_done <= next_arrival) {
                present[first] = 0;
                expect[first] = t;
            } else {
                present[who] = 1;
                left[who] = jobs[who].work;
            }
        }

        Staggered s;
        const auto st = s.b.ps("srv", capacity);
        s.b.p.horizon = 1000;
        s.jobs(st, jobs);
        auto r = run_valid(s.b.p);
        ASSERT_TRUE(r) << r.error();
        const auto got = completions(*r, jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            EXPECT_NEAR(got[i], expect[i], 1e-9 * (1 + expect[i])) << "round " << round << ", job " << i;
        }
    }
}

// Every `run` takes one id from the job counter, a run of nothing included, and a run on a shared
// link too (the flow takes the id itself).
TEST(Stage, JobIdsOnePerRun) {
    auto b = bare();
    const auto srv = b.fifo("srv");
    const auto l = b.ps("l", 10);
    const auto m = b.ps("m", 10);
    ir::CStmt::Run copy;
    copy.stage = ref(l);
    copy.also.push_back(ref(m));
    copy.work = work(l, 1);
    copy.share = ir::Share::MaxMin;
    b.session(run(std::move(copy)));
    Interp in(b.p, std::nullopt);
    const std::uint64_t slot = in.take_slot();
    in.sessions[slot].status = interp::Status::ready();

    in.start_job(srv, slot, ir::RunMode::Plain, std::nullopt, 0, 0);
    EXPECT_EQ(in.next_job, 1u);
    EXPECT_TRUE(in.stages[srv].jobs.empty()) << "nothing to do makes no job";
    EXPECT_EQ(in.sessions[slot].status.tag, interp::Status::Tag::Ready);
    ASSERT_EQ(in.ready.size(), 1u);
    in.ready.pop_front();

    in.start_job(l, slot, ir::RunMode::Plain, std::nullopt, 5, 0);
    EXPECT_EQ(in.next_job, 2u);
    ASSERT_NE(in.flows.find(1), nullptr);
    EXPECT_NE(in.stages[l].jobs.find(1), nullptr);
    EXPECT_EQ(in.sessions[slot].status.tag, interp::Status::Tag::InStage);
    EXPECT_EQ(in.sessions[slot].status.place, l);
    EXPECT_EQ(in.sessions[slot].status.job, 1u);

    in.start_job(srv, kNoSlot, ir::RunMode::Plain, std::nullopt, 2, 0);
    EXPECT_EQ(in.next_job, 3u);
    EXPECT_NE(in.stages[srv].jobs.find(2), nullptr);
}

// Jobs at an engine wait in the order of their owners' admission tickets, a job without an
// owner or an owner never admitted after all, ties in the order they began.
TEST(Stage, EngineWaitingListByTicket) {
    auto b = bare();
    const auto gpu = b.engine("gpu");
    Interp in(b.p, std::nullopt);
    const std::optional<std::uint64_t> tickets[] = {7, 3, std::nullopt, 3, 1};
    std::vector<std::uint64_t> slots;
    for (const auto& t : tickets) {
        const std::uint64_t slot = in.take_slot();
        in.sessions[slot].ticket = t;
        slots.push_back(slot);
    }
    // Job ids 0..4 for the sessions above, then 5 for a job without an owner, begun in between.
    for (std::size_t i = 0; i < 3; ++i) in.start_job(gpu, slots[i], ir::RunMode::Prefill, std::nullopt, 4, 0);
    in.start_job(gpu, kNoSlot, ir::RunMode::Decode, std::nullopt, 1, 0);
    for (std::size_t i = 3; i < 5; ++i) in.start_job(gpu, slots[i], ir::RunMode::Prefill, std::nullopt, 4, 0);
    const auto& waiting = in.stages[gpu].kind.as<interp::StepState>().waiting;
    // Ticket 1 (id 5), ticket 3 (ids 1 and 4, in the order begun), ticket 7 (id 0), then no
    // ticket (id 2) and no owner (id 3), in the order begun.
    EXPECT_EQ(waiting, (std::vector<std::uint64_t>{5, 1, 4, 0, 2, 3}));
    for (std::uint64_t id : waiting) EXPECT_TRUE(in.stages[gpu].jobs.find(id)->started);
}

// Only an engine has an engine's counters and waiting list; a copy of a run has its own, holding
// what the original held, and the two then go their own ways.
TEST(Stage, EngineStateOnlyAtEnginesAndCopiedWithTheRun) {
    auto b = bare();
    const auto fifo = b.fifo("fifo");
    const auto gpu = b.engine("gpu");
    Interp in(b.p, std::nullopt);
    EXPECT_EQ(in.stages[fifo].engine.get(), nullptr);
    ASSERT_NE(in.stages[gpu].engine.get(), nullptr);
    EXPECT_FALSE(in.stages[fifo].last_start);
    const std::uint64_t slot = in.take_slot();
    in.sessions[slot].ticket = 1;
    in.start_job(gpu, slot, ir::RunMode::Prefill, std::nullopt, 4, 0);
    in.stages[gpu].engine->iterations = 5;

    Interp copy = in;
    ASSERT_NE(copy.stages[gpu].engine.get(), nullptr);
    EXPECT_NE(copy.stages[gpu].engine.get(), in.stages[gpu].engine.get());
    EXPECT_EQ(copy.stages[fifo].engine.get(), nullptr);
    auto& waiting = in.stages[gpu].kind.as<interp::StepState>().waiting;
    auto& copied = copy.stages[gpu].kind.as<interp::StepState>().waiting;
    EXPECT_NE(&waiting, &copied);
    EXPECT_EQ(copied, waiting);
    EXPECT_EQ(copied.size(), 1u);
    copy.stages[gpu].engine->iterations += 1;
    copied.clear();
    EXPECT_EQ(in.stages[gpu].engine->iterations, 5u);
    EXPECT_EQ(waiting.size(), 1u);
}

// Cancelling jobs: no statistics are booked, a processor-sharing stage re-rates for the jobs
// left, and the cancelled job's completion event is ignored.
TEST(Stage, RemoveJob) {
    auto b = bare();
    const auto ps = b.ps("ps", 1);
    const auto fifo = b.fifo("fifo");
    const auto dl = b.delay("dl");
    Interp in(b.p, std::nullopt);

    for (int i = 0; i < 3; ++i) in.start_job(ps, kNoSlot, ir::RunMode::Plain, std::nullopt, 1, 0);
    in.end_of_settle();
    EXPECT_DOUBLE_EQ(in.stages[ps].kind.as<interp::PsState>().rate, 1.0 / 3);
    // The first job's completion is planned at 3; cancel it and a second one.
    in.remove_job(ps, 0);
    in.remove_job(ps, 2);
    in.remove_job(ps, 2);  // a second cancel finds nothing
    in.end_of_settle();
    const auto& st = in.stages[ps].kind.as<interp::PsState>();
    EXPECT_EQ(st.active, 1u);
    EXPECT_DOUBLE_EQ(st.rate, 1.0);
    EXPECT_EQ(in.stages[ps].jobs.size(), 1u);

    // Fifo: cancelling the job in service starts the next one; cancelling a queued one keeps the
    // order of the others.
    for (int i = 0; i < 4; ++i) in.start_job(fifo, kNoSlot, ir::RunMode::Plain, std::nullopt, 1, 0);
    in.remove_job(fifo, 3);  // in service
    in.remove_job(fifo, 5);  // queued
    const auto& f = in.stages[fifo].kind.as<interp::FifoState>();
    EXPECT_EQ(f.serving, (std::vector<std::uint64_t>{4}));
    ASSERT_EQ(f.queue.size(), 1u);
    EXPECT_EQ(f.queue[0], 6u);

    in.start_job(dl, kNoSlot, ir::RunMode::Plain, std::nullopt, 1, 0);
    in.remove_job(dl, 7);
    EXPECT_FALSE(in.any_started(dl));

    // Run the events left: the processor-sharing job 1 alone at rate 1 ends at 1 (the event its
    // first re-rate planned at 3 is stale), the fifo jobs 4 and 6 after each other; cancelled
    // jobs book nothing.
    while (!in.queue.empty()) {
        const auto e = in.queue.pop();
        in.now = e.time;
        in.handle(e);
        in.end_of_settle();
    }
    EXPECT_EQ(in.stages[ps].completed, 1u);
    EXPECT_EQ(in.stages[fifo].completed, 2u);
    EXPECT_EQ(in.stages[dl].completed, 0u);
    EXPECT_TRUE(in.stages[ps].jobs.empty());
}

// Many cancellations on a busy processor-sharing stage: the dead entries of the finish order are
// dropped without disturbing the order of the live ones.
TEST(Stage, ProcessorSharingManyCancellations) {
    auto b = bare();
    const auto ps = b.ps("ps", 1);
    Interp in(b.p, std::nullopt);
    // 300 jobs of works 300, 299, ..., 1 (ids 0 to 299); cancel every job whose id is not a
    // multiple of 3, so that the dead entries come to outnumber the live ones.
    for (int i = 0; i < 300; ++i) in.start_job(ps, kNoSlot, ir::RunMode::Plain, std::nullopt, 300.0 - i, 0);
    in.end_of_settle();
    for (std::uint64_t id = 0; id < 300; ++id) {
        if (id % 3 != 0) in.remove_job(ps, id);
    }
    in.end_of_settle();
    // Ids 0, 3, ..., 297 are left, with works 300, 297, ..., 3: they finish smallest work first.
    std::vector<std::uint64_t> order;
    while (!in.queue.empty()) {
        const auto e = in.queue.pop();
        in.now = e.time;
        const std::size_t before = in.stages[ps].jobs.size();
        in.handle(e);
        if (in.stages[ps].jobs.size() < before) order.push_back(e.payload1);
        in.end_of_settle();
    }
    ASSERT_EQ(order.size(), 100u);
    for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], 297 - 3 * k);
    EXPECT_EQ(in.stages[ps].completed, 100u);
}

// The smoothed estimates follow each completion; `est_rho` is (1 / gap) × service, capped.
TEST(Stage, SmoothedEstimates) {
    auto b = bare();
    const auto srv = b.fifo("srv");
    Interp in(b.p, std::nullopt);
    const auto est = [&](ir::Fun f) {
        return in.eval(on_stage(f, ref(srv)), interp::EvalCtx::none(), interp::Stream::Default);
    };
    const auto done = [&](double created, double start, double end) {
        Job j;
        j.created = created;
        j.started = true;
        j.start = start;
        in.now = end;
        in.job_done(srv, j);
    };
    const auto& st = in.stages[srv];

    EXPECT_EQ(est(ir::Fun::EstLambda), 0);
    EXPECT_EQ(est(ir::Fun::EstRho), 0);
    EXPECT_EQ(est(ir::Fun::EstWait), 0);

    in.measuring = false;
    done(0, 0, 3);
    // One completion: no gap yet, so no rate; the first values are taken as they are.
    EXPECT_EQ(est(ir::Fun::EstLambda), 0);
    EXPECT_EQ(est(ir::Fun::EstRho), 0);
    EXPECT_EQ(st.service_ewma, 3);
    EXPECT_EQ(st.done, 1u);
    EXPECT_EQ(st.completed, 0u) << "not measuring";

    in.measuring = true;
    done(1, 10, 13);  // waited 9, served 3, began 10 after the first
    EXPECT_NEAR(st.wait_ewma, 0.09, 1e-15);
    EXPECT_NEAR(st.service_ewma, 3, 1e-15);
    EXPECT_EQ(*st.gap_ewma, 10);
    EXPECT_DOUBLE_EQ(est(ir::Fun::EstLambda), 0.1);
    EXPECT_NEAR(est(ir::Fun::EstWait), 0.09, 1e-15);
    EXPECT_EQ(st.completed, 1u);

    // With gap 10 and service 3 exactly, (1 / 10) × 3 is 0.30000000000000004, one step above
    // 3 / 10.
    in.stages[srv].service_ewma = 3;
    EXPECT_EQ(est(ir::Fun::EstRho), 0.30000000000000004);
    // Service longer than the gap: capped at 0.99; a NaN product too.
    in.stages[srv].service_ewma = 25;
    EXPECT_EQ(est(ir::Fun::EstRho), 0.99);
    in.stages[srv].service_ewma = kNaN;
    EXPECT_EQ(est(ir::Fun::EstRho), 0.99);

    // A job that never started counts from its creation: no wait, service since creation.
    in.stages[srv].service_ewma = 3;
    Job never;
    never.created = 20;
    in.now = 22;
    in.job_done(srv, never);
    EXPECT_NEAR(st.service_ewma, 0.99 * 3 + 0.01 * 2, 1e-15);
    EXPECT_NEAR(*st.gap_ewma, 10, 1e-12);  // began 20, 10 after the second
    EXPECT_EQ(*st.last_start, 20);
}

// A small first-in first-out program's stage row, byte for byte, with and without a warm-up.
// Two sessions at time 0 each run 1 s on one server; the second waits 1 s. Over a horizon of
// 10: two jobs present on [0, 1), one on [1, 2); the server busy on [0, 2).
TEST(Stage, FifoRowInReportJson) {
    struct Case {
        double warmup;
        const char* row;
    };
    const Case cases[] = {
        {0,
         "{\"name\":\"srv\",\"index\":null,\"mean_number\":0.3,\"utilization\":0.2,\"completed\":2,"
         "\"throughput\":0.2,\"mean_wait\":0.5,\"mean_service\":1,\"iterations\":0,\"prefill_only\":0,"
         "\"decode_only\":0,\"mixed\":0,\"mean_decodes\":0,\"mean_decode_batch\":null,"
         "\"mean_decode_step\":null,\"mean_itl\":null,\"itl_p50\":null,\"itl_p99\":null,"
         "\"idle_with_work\":false}"},
        // Measured from 1.5: one job present and the server busy on [1.5, 2), 0.5 / 8.5; only
        // the second completion counts.
        {1.5,
         "{\"name\":\"srv\",\"index\":null,\"mean_number\":0.058823529411764705,"
         "\"utilization\":0.058823529411764705,\"completed\":1,\"throughput\":0.11764705882352941,"
         "\"mean_wait\":1,\"mean_service\":1,\"iterations\":0,\"prefill_only\":0,"
         "\"decode_only\":0,\"mixed\":0,\"mean_decodes\":0,\"mean_decode_batch\":null,"
         "\"mean_decode_step\":null,\"mean_itl\":null,\"itl_p50\":null,\"itl_p99\":null,"
         "\"idle_with_work\":false}"},
    };
    for (const Case& c : cases) {
        auto b = bare();
        b.p.arrival = batch(2);
        b.p.horizon = 10;
        b.p.warmup = c.warmup;
        const auto srv = b.fifo("srv");
        b.session(run(srv, 1));
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        const std::string json = r->json();
        EXPECT_NE(json.find(std::string(",\"stages\":[") + c.row + "],"), std::string::npos)
            << "warm-up " << c.warmup << ": " << json;
    }
}

// The rows of processor-sharing and delay stages: utilization is the time some job is in
// service, and `work` reads what is left.
TEST(Stage, SharedAndDelayRows) {
    auto b = bare();
    b.p.arrival = batch(2);
    b.p.horizon = 8;
    const auto ps = b.ps("ps", 1);
    const auto dl = b.delay("dl");
    const auto left = b.observe("left");
    // Each session runs 1 on the processor-sharing stage (both end at 2), then 3 on the delay
    // stage (both end at 5) and reads the work left at the processor-sharing stage.
    b.session(run(ps, 1));
    b.session(run(dl, 3));
    b.session(observe(left, on_stage(ir::Fun::Work, ref(ps))));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    const auto* p = r->stage("ps");
    const auto* d = r->stage("dl");
    ASSERT_TRUE(p && d);
    EXPECT_DOUBLE_EQ(p->mean_number, 2 * 2 / 8.0);
    EXPECT_DOUBLE_EQ(p->utilization, 2 / 8.0);
    EXPECT_DOUBLE_EQ(p->mean_service, 2);
    EXPECT_DOUBLE_EQ(p->mean_wait, 0);
    EXPECT_DOUBLE_EQ(d->mean_number, 2 * 3 / 8.0);
    EXPECT_DOUBLE_EQ(d->utilization, 3 / 8.0);
    EXPECT_DOUBLE_EQ(d->throughput, 2 / 8.0);
    const auto& o = r->observes.at(0);
    ASSERT_EQ(o.samples.size(), 2u);
    for (double v : o.samples) {
        EXPECT_EQ(v, 0);
        EXPECT_TRUE(std::signbit(v)) << "an empty stage's work is -0";
    }
}

// A latency is waited out before service begins: it counts as waiting, and the stage is not
// busy meanwhile.
TEST(Stage, LatencyBeforeService) {
    auto b = bare();
    b.p.arrival = batch(1);
    b.p.horizon = 10;
    const auto ps = b.ps("ps", 2);
    ir::CStmt::Run r0;
    r0.stage = ref(ps);
    r0.work = work(ps, 4);
    r0.latency = num(3);
    b.session(run(std::move(r0)));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    const auto* row = r->stage("ps");
    ASSERT_NE(row, nullptr);
    EXPECT_DOUBLE_EQ(row->mean_wait, 3);
    EXPECT_DOUBLE_EQ(row->mean_service, 2);
    EXPECT_DOUBLE_EQ(row->mean_number, 5 / 10.0);
    EXPECT_DOUBLE_EQ(row->utilization, 2 / 10.0);
}

}  // namespace
}  // namespace vorn::engine::test
