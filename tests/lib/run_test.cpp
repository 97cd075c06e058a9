/*
 * Runs IR programs built in code through run_ir and checks the report: the report gives back the
 * program's horizon, warmup and seed; a trace the program names is found against the base
 * directory passed in and is read again on every run; and runs on several threads give the same
 * JSON as one run alone. one_turn is the program all the tests share, and its traces come from the
 * test data directory.
 */
#include "lib/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_builder.hpp"
#include "temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace ir::pb;

const fs::path kData = fs::path(VORN_TEST_DATA) / "python";

// One turn per session: the service time on `gpu` is the turn's `new` tokens times 1 ms, so a
// replayed trace shows in the stage's mean service time.
ir::Program one_turn(std::optional<std::string> trace) {
    ProgramBuilder b;
    const auto gpu = b.fifo("gpu");
    b.add(b.p.session, turn(), ir::Side::Workload);
    // The work is slot_new × 0.001, so a turn with 120 new tokens takes 0.12 on gpu.
    b.add(b.p.session, run(ref(gpu), work(gpu, mul(attr(b.p.slot_new), num(0.001)))));
    // Observe 0 records each turn's new tokens, and the trace tests read these values back.
    b.add(b.p.session, observe(0, attr(b.p.slot_new)));
    b.add(b.p.session, end(), ir::Side::Workload);
    b.p.trace = std::move(trace);
    b.p.trace_ordered = true;
    b.p.horizon = 30;
    b.p.warmup = 1;
    b.p.seed = 11;
    return b.p;
}

TEST(RunIr, ReportsTheProgramsSettings) {
    const auto program = one_turn(std::nullopt);
    // No trace: the base directory is never looked at.
    auto report = run_ir(program, fs::path("/nonexistent"));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->horizon, 30);
    EXPECT_EQ(report->warmup, 1);
    EXPECT_EQ(report->seed, 11u);
    EXPECT_GT(report->arrivals, 0u);
    // The report holds three client metrics: the first is ttft and the last is response.
    ASSERT_EQ(report->client.size(), 3u);
    EXPECT_EQ(report->client[0].name, "ttft");
    EXPECT_EQ(report->client[2].name, "response");
}

TEST(RunIr, ReplaysTheTraceFoundAgainstTheBase) {
    auto report = run_ir(one_turn("two_sessions.csv"), kData);
    ASSERT_TRUE(report) << report.error();
    // Sessions take the trace's sessions in file order, cycling: 120 and 300 tokens on their
    // first turns.
    ASSERT_EQ(report->observes.size(), 1u);
    for (double x : report->observes[0].samples) EXPECT_TRUE(x == 120 || x == 300) << x;
    EXPECT_GT(report->observes[0].count, 2u);

    // Against the parent directory the file is missing, and the error gives the full path that was
    // tried.
    auto elsewhere = run_ir(one_turn("two_sessions.csv"), kData.parent_path());
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "cannot read trace " + (kData.parent_path() / "two_sessions.csv").string() +
                                     ": No such file or directory");
}

TEST(RunIr, ReadsTheTraceAfreshForEveryRun) {
    const fs::path dir = vorn::testing::own_temp_dir("vorn_lib_run_trace");
    fs::create_directories(dir);
    const auto program = one_turn("t.csv");
    // Rewriting the file between runs changes the observed mean from 100 to 500, so no earlier
    // read is reused.
    std::ofstream(dir / "t.csv") << "1,1,100,1,0\n";
    auto first = run_ir(program, dir);
    std::ofstream(dir / "t.csv") << "1,1,500,1,0\n";
    auto second = run_ir(program, dir);
    fs::remove_all(dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->observes[0].mean, 100);
    EXPECT_EQ(second->observes[0].mean, 500);
}

TEST(RunIr, ParallelRunsMatchASequentialOne) {
    const auto program = one_turn("two_sessions.csv");
    auto alone = run_ir(program, kData);
    ASSERT_TRUE(alone) << alone.error();
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (auto& text : texts) {
        threads.emplace_back([&] {
            auto r = run_ir(program, kData);
            // Each thread writes only its own slot, and a failure stores the error text, so it
            // shows up as a mismatch below.
            text = r ? r->json() : r.error();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& text : texts) EXPECT_EQ(text, alone->json());
}

}  // namespace
}  // namespace vorn
