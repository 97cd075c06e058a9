// The simulator's speed on an M/M/1 queue held as an IR file (mm1.json): Poisson arrivals at
// rate 0.9, one first-in first-out server with exponential service of mean 1, and one
// observation (the time in system) per session. The figure is the number of simulated sessions
// per second of wall-clock time, the report step included. Each run of the model is followed by
// a run of the same queue through the hand-written loop of mm1_reference.cpp, and `ratio` is how
// many times faster that loop simulates a session: the figure to track, since it holds when the
// machine's speed drifts and absolute times do not.

#include <chrono>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <benchmark/benchmark.h>

#include "engine/interp/interp.hpp"
#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "mm1_reference.hpp"

namespace {

using namespace vorn;

std::expected<ir::Program, std::string> load_model() {
    std::ifstream in(VORN_BENCH_DATA "/mm1.json", std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot read " VORN_BENCH_DATA "/mm1.json"));
    std::ostringstream text;
    text << in.rdbuf();
    return ir::from_json(text.str());
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The model's arrival rate, for the hand-written loop.
double arrival_rate(const ir::Program& program) {
    return std::get<ir::CArrival::Poisson>(program.arrival.v).rate;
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
    double interp_seconds = 0;
    double reference_sessions = 0;
    double reference_seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        engine::interp::Interp interp(*program, std::nullopt);
        auto report = std::move(interp).run();
        interp_seconds += seconds_since(start);
        if (!report) {
            state.SkipWithError(report.error().c_str());
            return;
        }
        sessions += static_cast<double>(report->arrivals);
        sojourn = report->stages[0].mean_wait + report->stages[0].mean_service;
        benchmark::DoNotOptimize(report);

        // The same queue by hand, right after, so that both see the same machine.
        state.PauseTiming();
        const Clock::time_point ref_start = Clock::now();
        const bench::Mm1Result ref =
            bench::mm1_reference(arrival_rate(*program), 1.0, program->horizon, program->seed);
        reference_seconds += seconds_since(ref_start);
        reference_sessions += static_cast<double>(ref.arrivals);
        benchmark::DoNotOptimize(ref);
        state.ResumeTiming();
    }
    state.counters["sessions/s"] = benchmark::Counter(sessions, benchmark::Counter::kIsRate);
    if (sessions > 0 && reference_seconds > 0) {
        // Seconds per session through the interpreter over seconds per session by hand.
        state.counters["ratio"] =
            (interp_seconds / sessions) / (reference_seconds / reference_sessions);
    }
    // At load 0.9 the mean time in system is 1 / (1 - 0.9) = 10.
    state.counters["mean_sojourn"] = sojourn;
}

// The model as stored: an observation per session.
void BM_MM1(benchmark::State& state) { run_model(state, true); }

// The same queue without its observation (the session block's last statement): the event loop
// alone, for comparison.
void BM_MM1_NoObservation(benchmark::State& state) { run_model(state, false); }

// The hand-written loop alone, at the model's rate, seed and the given horizon.
void BM_MM1_Reference(benchmark::State& state) {
    auto program = load_model();
    if (!program) {
        state.SkipWithError(program.error().c_str());
        return;
    }
    const double horizon = static_cast<double>(state.range(0));
    double sessions = 0;
    double sojourn = 0;
    for (auto _ : state) {
        const bench::Mm1Result ref =
            bench::mm1_reference(arrival_rate(*program), 1.0, horizon, program->seed);
        sessions += static_cast<double>(ref.arrivals);
        sojourn = ref.mean_sojourn;
        benchmark::DoNotOptimize(ref);
    }
    state.counters["sessions/s"] = benchmark::Counter(sessions, benchmark::Counter::kIsRate);
    state.counters["mean_sojourn"] = sojourn;
}

BENCHMARK(BM_MM1)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MM1_NoObservation)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MM1_Reference)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
