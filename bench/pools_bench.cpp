// The simulator's cost of pools that nothing uses: one server holding a small pool that sessions
// queue at, beside a number of pools no statement names (the argument: 0, 5,000, 20,000). The
// pools at rest should cost nothing per event, so the three figures should be close; the
// figure is simulated sessions per second of wall-clock time, set-up and report step included.
// Each run admits 40,000 sessions arriving at 900 per second on a stage that serves one in a
// millisecond, so the pool's queue is often not empty.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/compile.hpp"
#include "run_fixture.hpp"

namespace {

using namespace vorn;

constexpr std::uint64_t kSessions = 40000;

std::string deployment(std::int64_t idle) {
    std::string text = "fn main() {\n  stage gpu : fifo;\n  pool kv { cap 2; }\n";
    for (std::int64_t i = 0; i < idle; ++i) text += "  pool idle" + std::to_string(i) + " { cap 10; }\n";
    text += "  server (n) { hold kv (cost(kv, 1)) { run gpu (cost(gpu, n * 0.001)); } }\n}\n";
    return text;
}

constexpr const char* kWorkload = R"(workload {
  arrive poisson (900);
  turn { set n = 1; }
  send (n);
  session { turn; }
}
)";

void BM_IdlePools(benchmark::State& state) {
    RunSettings settings;
    settings.horizon = 1e6;
    settings.arrivals = kSessions;
    auto program = compile_paired(deployment(state.range(0)), kWorkload, "deployment", "workload", settings);
    if (!program) {
        state.SkipWithError(program.error().c_str());
        return;
    }
    double sessions = 0;
    double mean_queue = 0;
    bench::time_runs(state, *program, [&](const engine::report::Report& report) {
        sessions += static_cast<double>(report.turns);
        mean_queue = report.pools[0].mean_queue;
    });
    state.counters["sessions/s"] = benchmark::Counter(sessions, benchmark::Counter::kIsRate);
    state.counters["mean_queue"] = mean_queue;
}

BENCHMARK(BM_IdlePools)->Arg(0)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
