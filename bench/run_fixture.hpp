#pragma once
// The timing loop the simulator's benchmarks share: each iteration builds an interpreter over the
// program, runs it to its report and hands the report to `note`, which gathers the counters; a
// refused run ends the benchmark with its message.

#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "engine/interp/interp.hpp"
#include "engine/report.hpp"
#include "ir/program.hpp"

namespace vorn::bench {

template <class Note>
void time_runs(benchmark::State& state, const ir::Program& program, Note&& note) {
    for (auto _ : state) {
        engine::interp::Interp interp(program, std::nullopt);
        auto report = std::move(interp).run();
        if (!report) {
            state.SkipWithError(report.error().c_str());
            return;
        }
        note(*report);
        benchmark::DoNotOptimize(report);
    }
}

}  // namespace vorn::bench
