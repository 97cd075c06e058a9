// The front end's speed: generated deployments and workloads (lets, pools, stages, definition
// calls, a long server body, a workload with sets and multi-turn sessions) compiled through
// `compile_paired`, from text to a validated program. The figure is tokens per second of
// wall-clock time, over the tokens of the two texts. A program whose definitions are called
// holds at most 100,000 tokens once they are expanded: the program with calls is the largest of
// its shape that fits, found before timing, and the larger ones call no definition. The sizes
// together show whether the time grows in proportion to the program.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend/lexer.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "lib/compile.hpp"

namespace {

using namespace vorn;

// One expression and one statement definition of each kind the items call.
constexpr std::string_view kDefinitions =
    "def scale(x) { x * 2 }\n"
    "def half(x) { x / 2 }\n"
    "def servers(k) { k + 1 }\n"
    "def between(lo, hi) { min(max(lo, 1), hi) }\n"
    "def note(v) { set seen = v; }\n";

// A deployment of `n` items: a `let`, a pool and a stage each, every pool held and every stage
// run by the server. With `calls`, every fifth item reaches its values through definition calls:
// its `let`, its pool's capacity, its stage's servers, its hold's units, its run's cost and a
// statement of its own.
std::string deployment(std::size_t n, bool calls) {
    std::string d(kDefinitions);
    d += "fn main() {\n  let c0 = 1;\n";
    const auto called = [&](std::size_t i) { return calls && i % 5 == 0; };
    auto out = std::back_inserter(d);
    for (std::size_t i = 1; i < n; ++i) {
        if (called(i)) {
            fmt::format_to(out, "  let c{} = half(c{}) + {};\n", i, i - 1, i % 7);
        } else {
            fmt::format_to(out, "  let c{} = c{} + 1;\n", i, i - 1);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (called(i)) {
            fmt::format_to(out, "  pool p{0} {{ cap (scale(4) + c{0}); }}\n  stage s{0} : fifo(servers({1}));\n", i, 1 + i % 3);
        } else {
            fmt::format_to(out, "  pool p{0} {{ cap (8 + c{0}); }}\n  stage s{0} : fifo(2);\n", i);
        }
    }
    d += "  server {\n";
    for (std::size_t i = 0; i < n; ++i) {
        if (called(i)) {
            fmt::format_to(out,
                           "    hold p{0} (cost(p{0}, between(1, 3))) {{ run s{0} (cost(s{0}, half(0.002 + c{0} / 1000))); "
                           "note(c{0}); }}\n",
                           i);
        } else {
            fmt::format_to(out, "    hold p{0} (cost(p{0}, 1)) {{ run s{0} (cost(s{0}, 0.002 + c{0} / 1000)); }}\n", i);
        }
    }
    d += "  }\n}\n";
    return d;
}

// A workload whose turns set `n / 10` attributes, and whose sessions run several turns.
std::string workload(std::size_t n) {
    std::string w = "workload {\n  arrive poisson (1);\n  init { set hist = 0; }\n  turn {\n";
    w += "    set new = floor(~uniform(40, 200));\n    set think = ~exp(5);\n";
    auto out = std::back_inserter(w);
    for (std::size_t j = 0; j < n / 10; ++j) fmt::format_to(out, "    set a{} = new + {};\n", j, j % 13);
    w += "  }\n  session {\n    turn;\n    while (turn_no < 4) {\n      set hist = hist + new;\n      turn;\n    }\n  }\n}\n";
    return w;
}

constexpr std::string_view kDeploymentLabel = "d.vn";
constexpr std::string_view kWorkloadLabel = "w.vn";

// The tokens of the program once its definitions are expanded, or none when it does not parse.
std::optional<std::size_t> expanded_tokens(const std::string& d, const std::string& w) {
    const frontend::paired::Paired pair(d, w, kDeploymentLabel, kWorkloadLabel);
    auto joined = pair.tokens();
    if (!joined) return std::nullopt;
    frontend::parser::Parser p(std::move(joined->tokens));
    p.paired = joined->lines;
    p.marked = frontend::paired::Marked{std::move(joined->deployment_marked), std::move(joined->workload_marked)};
    if (!p.program()) return std::nullopt;
    return p.tokens.size();
}

// The most items of a program with calls that still expands within the limit.
std::size_t largest_with_calls() {
    std::size_t fits = 1;
    std::size_t too_many = 1;
    while (expanded_tokens(deployment(too_many, true), workload(too_many))) {
        fits = too_many;
        too_many *= 2;
    }
    while (too_many - fits > 1) {
        const std::size_t mid = fits + (too_many - fits) / 2;
        (expanded_tokens(deployment(mid, true), workload(mid)) ? fits : too_many) = mid;
    }
    return fits;
}

void compile_generated(benchmark::State& state) {
    const bool calls = state.range(1) != 0;
    const std::size_t n = calls ? largest_with_calls() : static_cast<std::size_t>(state.range(0));
    const std::string d = deployment(n, calls);
    const std::string w = workload(n);
    const auto d_tokens = frontend::lexer::lex(d);
    const auto w_tokens = frontend::lexer::lex(w);
    const auto expanded = expanded_tokens(d, w);
    if (!d_tokens || !w_tokens || !expanded) {
        state.SkipWithError("the generated program does not parse");
        return;
    }
    const double count = static_cast<double>(d_tokens->size() + w_tokens->size());
    RunSettings settings;
    settings.horizon = 1;
    for (auto _ : state) {
        auto program = compile_paired(d, w, kDeploymentLabel, kWorkloadLabel, settings);
        if (!program) {
            state.SkipWithError(program.error().substr(0, 500).c_str());
            return;
        }
        benchmark::DoNotOptimize(program);
    }
    state.counters["items"] = static_cast<double>(n);
    state.counters["tokens"] = count;
    state.counters["expanded"] = static_cast<double>(*expanded);
    state.counters["tokens_per_s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}

// {items, calls}: with calls, the item count is the largest that fits and the first argument
// is not read.
BENCHMARK(compile_generated)
    ->Args({0, 1})
    ->Args({900, 0})
    ->Args({1800, 0})
    ->Args({3600, 0})
    ->Args({7200, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
