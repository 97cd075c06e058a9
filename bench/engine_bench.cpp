// The simulator's speed on one engine serving a chat workload (engine_models.cpp writes the two
// models and tells the workload): many sessions of five turns with think times, one engine that
// plans iterations under a token budget with chunked prefills and a native serve order, and a KV
// pool with a block size, LRU eviction and prefix reuse of a shared system prompt and each
// session's history.
//
// engine.json sends each turn as a `request` statement; engine_runs.json writes the same turn as
// a hold of the KV pool around a prefill run and a decode run, and is also run with a scheduler
// body that only serves (the same plans, through the body's statements). The figure is the number of
// simulated requests (one per turn) per second of wall-clock time, the report step included.
// The argument is the number of sessions; the run lasts until the last one ends.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/check/driver.hpp"
#include "lib/compile.hpp"
#include "run_fixture.hpp"

namespace {

using namespace vorn;

void run_model(benchmark::State& state, const char* file, bool body) {
    RunSettings settings;
    settings.arrivals = static_cast<std::uint64_t>(state.range(0));
    auto program = load(std::string(VORN_BENCH_DATA "/") + file, settings);
    if (!program) {
        state.SkipWithError(program.error().c_str());
        return;
    }
    if (body) {
        // The engine plans through a scheduler body that only serves: the same plans as its
        // native order, through the body's statements.
        std::get<ir::CStageKind::Step>(program->stages[0].kind.v).step.iteration =
            std::vector<ir::CIter>{ir::CIter{ir::CIter::Serve{}}};
        if (auto bad = ir::validate(*program)) {
            state.SkipWithError(bad->c_str());
            return;
        }
    }
    double requests = 0;
    double ttft = 0;
    double iterations = 0;
    bench::time_runs(state, *program, [&](const engine::report::Report& report) {
        requests += static_cast<double>(report.turns);
        ttft = report.client[0].mean;
        iterations = static_cast<double>(report.stages[0].iterations);
    });
    state.counters["requests/s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["mean_ttft"] = ttft;
    state.counters["iterations"] = iterations;
}

void BM_EngineRequests(benchmark::State& state) { run_model(state, "engine.json", false); }
void BM_EngineRuns(benchmark::State& state) { run_model(state, "engine_runs.json", false); }
void BM_EngineRunsBody(benchmark::State& state) { run_model(state, "engine_runs.json", true); }

BENCHMARK(BM_EngineRequests)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineRuns)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineRunsBody)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
