// The benchmarks' IR files (written by engine_models.cpp) load and validate through
// the library, and the engine model that runs today does what its generator says.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "engine/interp/interp.hpp"
#include "lib/compile.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

const fs::path kBench = VORN_BENCH_DATA;

TEST(BenchModels, LoadThroughTheLibrary) {
    for (const char* name : {"mm1.json", "engine.json", "engine_runs.json"}) {
        auto program = load(kBench / name, RunSettings{});
        EXPECT_TRUE(program) << name << ": " << program.error();
    }
}

TEST(BenchModels, EngineRunsServeEveryTurnAndKeepItCached) {
    // 20 sessions of five turns: every turn is one admission of the KV pool and two jobs at the
    // engine (its prefill and its decode), and what a turn leaves cached stays in the pool.
    RunSettings settings;
    settings.arrivals = 20;
    auto program = load(kBench / "engine_runs.json", settings);
    ASSERT_TRUE(program) << program.error();
    engine::interp::Interp interp(*program, std::nullopt);
    auto report = std::move(interp).run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->ended, 20u);
    EXPECT_EQ(report->turns, 100u);
    const auto* gpu = report->stage("gpu");
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->completed, 200u);
    EXPECT_GT(gpu->iterations, 0u);
    const auto* kv = report->pool("kv");
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->admissions, 100u);
    EXPECT_GT(kv->mean_cached, 0);
}

}  // namespace
}  // namespace vorn
