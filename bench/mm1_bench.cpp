// The simulator's speed on an M/M/1 queue held as an IR file (mm1.json): Poisson arrivals at
// rate 0.9, one first-in first-out server with exponential service of mean 1, and one
// observation (the time in system) per session. The figure is the number of simulated sessions
// per second of wall-clock time, the report step included.

#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "engine/interp/interp.hpp"
#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"

namespace {

using namespace vorn;

std::expected<ir::Program, std::string> load_model() {
    std::ifstream in(VORN_BENCH_DATA "/mm1.json", std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot read " VORN_BENCH_DATA "/mm1.json"));
    std::ostringstream text;
    text << in.rdbuf();
    return ir::from_json(text.str());
}

void run_model(benchmark::State& state, bool observe) {
    auto program = load_model();
    if (!program) {
        state.SkipWithError(program.error().c_str());
        return;
    }
    // The horizon is a run setting: each case sets its own.
    program->horizon = static_cast<double>(state.range(0));
    if (!observe) {
        program->blocks[program->session].pop_back();
        program->sides[program->session].pop_back();
    }
    if (auto bad = ir::validate(*program)) {
        state.SkipWithError(bad->c_str());
        return;
    }
    double sessions = 0;
    double sojourn = 0;
    for (auto _ : state) {
        engine::interp::Interp interp(*program, std::nullopt);
        auto report = std::move(interp).run();
        if (!report) {
            state.SkipWithError(report.error().c_str());
            return;
        }
        sessions += static_cast<double>(report->arrivals);
        sojourn = report->stages[0].mean_wait + report->stages[0].mean_service;
        benchmark::DoNotOptimize(report);
    }
    state.counters["sessions/s"] = benchmark::Counter(sessions, benchmark::Counter::kIsRate);
    // At load 0.9 the mean time in system is 1 / (1 - 0.9) = 10.
    state.counters["mean_sojourn"] = sojourn;
}

// The model as stored: an observation per session.
void BM_MM1(benchmark::State& state) { run_model(state, true); }

// The same queue without its observation (the session block's last statement): the event loop
// alone, for comparison.
void BM_MM1_NoObservation(benchmark::State& state) { run_model(state, false); }

BENCHMARK(BM_MM1)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MM1_NoObservation)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
