// The front end's speed: generated deployments and a workload (lets, pools, stages and a long
// server body) compiled through `compile_paired`, from text to a validated program. The figure
// is tokens per second of wall-clock time. A program whose definitions are called holds at most
// 100,000 tokens once they are expanded, so the programs with definition calls stay below that,
// and the larger ones, of over 100,000 tokens, call none; the sizes together show whether the
// time grows in proportion to the program.

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend/lexer.hpp"
#include "lib/compile.hpp"

namespace {

using namespace vorn;

// A deployment with `n` lets, pools and stages, each pool held and each stage run once by the
// server; with `calls`, every tenth pool and stage takes its amount through a definition call.
std::string deployment(std::size_t n, bool calls) {
    std::string d = "def scale(x) { x * 2 }\ndef half(x) { x / 2 }\nfn main() {\n  let c0 = 1;\n";
    for (std::size_t i = 1; i < n; ++i) fmt::format_to(std::back_inserter(d), "  let c{} = c{} + 1;\n", i, i - 1);
    for (std::size_t i = 0; i < n; ++i) {
        fmt::format_to(std::back_inserter(d), "  pool p{} {{ cap ({} + c{}); }}\n  stage s{} : fifo(2);\n", i,
                       calls && i % 10 == 0 ? "scale(4)" : "8", i, i);
    }
    d += "  server {\n";
    for (std::size_t i = 0; i < n; ++i) {
        fmt::format_to(std::back_inserter(d), "    hold p{0} (cost(p{0}, 1)) {{ run s{0} (cost(s{0}, {1}(0.002 + c{0} / 1000))); }}\n",
                       i, calls && i % 10 == 0 ? "half" : "");
    }
    d += "  }\n}\n";
    return d;
}

constexpr std::string_view kWorkload = "workload {\n  arrive poisson (1);\n  session { turn; }\n}\n";

void compile_generated(benchmark::State& state) {
    const std::string text = deployment(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const auto tokens = frontend::lexer::lex(text);
    const auto workload_tokens = frontend::lexer::lex(kWorkload);
    if (!tokens || !workload_tokens) {
        state.SkipWithError("the generated program does not lex");
        return;
    }
    const double count = static_cast<double>(tokens->size() + workload_tokens->size());
    RunSettings settings;
    settings.horizon = 1;
    for (auto _ : state) {
        auto program = compile_paired(text, kWorkload, "d.vn", "w.vn", settings);
        if (!program) {
            state.SkipWithError(program.error().substr(0, 500).c_str());
            return;
        }
        benchmark::DoNotOptimize(program);
    }
    state.counters["tokens"] = count;
    state.counters["tokens_per_s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(compile_generated)
    ->Args({1500, 1})
    ->Args({1500, 0})
    ->Args({3000, 0})
    ->Args({6000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
