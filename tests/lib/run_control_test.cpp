// What a caller asks of a run besides its program: a stop flag that ends it early (the run's own,
// or the interrupt the caller opened), and a log bounded to a number of events, with the events
// past the bound counted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/interp/interp.hpp"
#include "lib/run.hpp"
#include "platform/interrupt.hpp"
#include "program_builder.hpp"

namespace vorn {
namespace {

using namespace ir::pb;

// Sessions of one turn each on a FIFO stage, until `horizon`.
ir::Program queue(double horizon) {
    ProgramBuilder b;
    const auto gpu = b.fifo("gpu");
    b.add(b.p.session, turn(), ir::Side::Workload);
    b.add(b.p.session, run(ref(gpu), work(gpu, num(0.01))));
    b.add(b.p.session, end(), ir::Side::Workload);
    b.p.horizon = horizon;
    b.p.seed = 5;
    return b.p;
}

TEST(RunControl, AFlagNeverSetChangesNothing) {
    const auto program = queue(5000);
    std::atomic<bool> stop{false};
    auto plain = run_ir(program, std::nullopt);
    auto watched = run_ir(program, std::nullopt, RunControl{.stop = &stop, .log_cap = std::nullopt});
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(watched) << watched.error();
    EXPECT_GT(plain->events, 2 * engine::interp::Interp::kStopSlice);
    EXPECT_EQ(plain->json(), watched->json());
    EXPECT_FALSE(watched->log);
}

TEST(RunControl, AFlagSetBeforehandEndsTheRunAfterOneSlice) {
    std::atomic<bool> stop{true};
    auto report = run_ir(queue(5000), std::nullopt, RunControl{.stop = &stop, .log_cap = std::nullopt});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "the run was interrupted");
    // a run that ends within its first slice is not interrupted
    auto short_run = run_ir(queue(1), std::nullopt, RunControl{.stop = &stop, .log_cap = std::nullopt});
    ASSERT_TRUE(short_run) << short_run.error();
    EXPECT_LT(short_run->events, engine::interp::Interp::kStopSlice);
}

TEST(RunControl, AFlagSetByAnotherThreadStopsALongRunSoon) {
    std::atomic<bool> stop{false};
    const auto program = queue(1e12);  // far longer than the test waits
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto report = run_ir(program, std::nullopt, RunControl{.stop = &stop, .log_cap = std::nullopt});
    const auto took = std::chrono::steady_clock::now() - start;
    setter.join();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "the run was interrupted");
    EXPECT_LT(took, std::chrono::seconds(5));
}

// Without a flag of its own, a run looks at the interrupt its caller opened: a poll (as the
// Python module's, which looks for signals) that asks to stop ends a long run soon, and the poll
// is called while the events go on, at most once per poll interval.
TEST(RunControl, TheCallersPollStopsARunWithoutAFlag) {
    struct Polls {
        int calls = 0;
        int stop_at = 0;
    } polls{0, 3};
    const auto poll = [](void* c) {
        auto* p = static_cast<Polls*>(c);
        return ++p->calls >= p->stop_at;
    };
    const platform::InterruptScope scope(platform::Interrupt{.poll = poll, .context = &polls});
    const auto start = std::chrono::steady_clock::now();
    auto report = run_ir(queue(1e12), std::nullopt);  // far longer than the test waits
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "the run was interrupted");
    EXPECT_EQ(polls.calls, polls.stop_at);
    EXPECT_GE(took, (polls.stop_at - 1) * platform::kPollEvery);
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A caller's flag set beforehand ends the run after its first slice, as the run's own does; a
// flag given to the run is the one it looks at, over the caller's.
TEST(RunControl, TheCallersFlagStopsARunAndTheRunsOwnComesFirst) {
    const auto program = queue(5000);
    const auto plain = run_ir(program, std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    std::atomic<bool> caller{true};
    const platform::InterruptScope scope(platform::Interrupt{.stop = &caller});
    auto report = run_ir(program, std::nullopt);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "the run was interrupted");
    std::atomic<bool> own{false};
    auto whole = run_ir(program, std::nullopt, RunControl{.stop = &own, .log_cap = std::nullopt});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->json(), plain->json());
}

TEST(RunControl, TheLogKeepsUpToItsCapAndCountsTheRest) {
    const auto program = queue(100);
    auto whole = run_ir(program, std::nullopt, RunControl{.stop = nullptr, .log_cap = 1'000'000});
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE(whole->log);
    const auto& all = whole->log->events;
    ASSERT_GT(all.size(), 100u);
    EXPECT_FALSE(whole->log->truncated);
    EXPECT_EQ(whole->log->dropped, 0u);

    auto cut = run_ir(program, std::nullopt, RunControl{.stop = nullptr, .log_cap = 100});
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_TRUE(cut->log);
    EXPECT_TRUE(cut->log->truncated);
    EXPECT_EQ(cut->log->cap, 100u);
    EXPECT_EQ(cut->log->dropped, all.size() - 100);
    ASSERT_EQ(cut->log->events.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(cut->log->events[i], all[i]) << i;
    // the log changes nothing else of the report
    auto plain = run_ir(program, std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    cut->log.reset();
    EXPECT_EQ(cut->json(), plain->json());
}

}  // namespace
}  // namespace vorn
