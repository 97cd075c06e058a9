// The simulator's cost of stages that no job is at: nine families of stages (three first-in
// first-out, three processor-sharing, three delay), each request visiting one member of each
// family, drawn at random, for a hundredth of a second. The argument is the size of a family
// (10 or 10,000): a request touches nine stages whatever the size, so the stages at rest should
// cost nothing per event and the two figures should be close. The figure is simulated requests
// per second of wall-clock time, set-up and report step included. Each run admits 2,000 requests
// arriving at 100 per second.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/compile.hpp"
#include "run_fixture.hpp"

namespace {

using namespace vorn;

constexpr std::uint64_t kRequests = 2000;
constexpr int kFamilies = 9;

const char* discipline(int family) {
    static const char* const kinds[3] = {"fifo", "ps(1)", "delay"};
    return kinds[family % 3];
}

// "k0, k1, ..., k8": the members each request visits, one per family.
std::string members() {
    std::string text;
    for (int f = 0; f < kFamilies; ++f) text += fmt::format("{}k{}", f > 0 ? ", " : "", f);
    return text;
}

std::string deployment(std::int64_t size) {
    std::string text = "fn main() {\n";
    for (int f = 0; f < kFamilies; ++f) text += fmt::format("  stage f{}[{}] : {};\n", f, size, discipline(f));
    text += fmt::format("  server ({}) {{\n", members());
    for (int f = 0; f < kFamilies; ++f) text += fmt::format("    run f{0}[k{0}] (cost(f{0}[k{0}], 0.01));\n", f);
    text += "  }\n}\n";
    return text;
}

std::string workload(std::int64_t size) {
    std::string text = "workload {\n  arrive poisson (100);\n  turn {";
    for (int f = 0; f < kFamilies; ++f) text += fmt::format(" set k{} = floor(~uniform(0, {}));", f, size);
    text += fmt::format(" }}\n  send ({});\n  session {{ turn; }}\n}}\n", members());
    return text;
}

void BM_IdleStages(benchmark::State& state) {
    RunSettings settings;
    settings.horizon = 1e6;
    settings.arrivals = kRequests;
    auto program = compile_paired(deployment(state.range(0)), workload(state.range(0)), "deployment", "workload",
                                  settings);
    if (!program) {
        state.SkipWithError(program.error().c_str());
        return;
    }
    double requests = 0;
    double events = 0;
    bench::time_runs(state, *program, [&](const engine::report::Report& report) {
        requests += static_cast<double>(report.turns);
        events = static_cast<double>(report.events);
    });
    state.counters["requests/s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["events"] = events;
}

BENCHMARK(BM_IdleStages)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
