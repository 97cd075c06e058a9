// A drawing stops soon after its thread's interrupt asks, early, midway or late in a long drawing,
// and a drawing whose walk would pass its budget is refused with the budget's message, in time
// bounded by the budget rather than by the nest.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "platform/interrupt.hpp"
#include "view/budget.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kStopWorkload = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n";

std::optional<ir::Program> stop_program(const std::string& server, const std::string& stages = "  stage s : delay;\n") {
    const std::string text = "fn main() {\n" + stages + "  server (x) {\n" + server + "  }\n}\n";
    auto program = compile_paired(text, kStopWorkload, "d.vn", "w.vn", RunSettings{.horizon = 1.0});
    EXPECT_TRUE(program) << (program ? "" : program.error());
    if (!program) return std::nullopt;
    return std::move(*program);
}

// A chain of `n` stages run one after another: a drawing of many columns.
std::optional<ir::Program> column_chain(std::size_t n) {
    std::string stages, server;
    for (std::size_t i = 0; i < n; ++i) {
        stages += "  stage s" + std::to_string(i) + " : delay;\n";
        server += "    run s" + std::to_string(i) + " (cost(s" + std::to_string(i) + ", 1));\n";
    }
    return stop_program(server, stages);
}

// `depth` nested loops with a stage run innermost: a walk through many bodies.
std::optional<ir::Program> loop_nest(std::size_t depth) {
    std::string server;
    for (std::size_t i = 0; i < depth; ++i) server += "loop {\n";
    server += "run s (cost(s, 1));\n";
    for (std::size_t i = 0; i < depth; ++i) server += "}\n";
    return stop_program(server);
}

// `depth` nested loops, each of which may run a stage before the next level, `end;` innermost:
// each level's trial walks on to the levels under it, so that the statements walked grow with
// the square of the depth.
std::optional<ir::Program> branchy_nest(std::size_t depth) {
    std::string server;
    for (std::size_t i = 0; i < depth; ++i) server += "loop {\nif (x > " + std::to_string(i) + ") {\nrun s (cost(s, 1));\n}\n";
    server += "end;\n";
    for (std::size_t i = 0; i < depth; ++i) server += "}\n";
    return stop_program(server);
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processor time of a thread's clock, in seconds; -1 when the thread has ended.
double cpu_seconds(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The program of the first size, from `first` doubling up to `last`, whose drawing takes at least
// a second on this machine (to be drawn, or to be refused by the walk's budget), with that time;
// none when no size does.
template <class Make>
std::optional<std::pair<ir::Program, double>> long_drawing_of(Make make, std::size_t first, std::size_t last) {
    for (std::size_t n = first; n <= last; n *= 2) {
        std::optional<ir::Program> p = make(n);
        if (!p) return std::nullopt;
        const auto began = Clock::now();
        auto drawn = draw(*p, "svg");
        const double took = seconds_of(Clock::now() - began);
        if (!drawn && drawn.error() != view::too_large(true) && drawn.error() != view::too_large(false)) return std::nullopt;
        if (took >= 1.0) return std::pair{std::move(*p), took};
    }
    return std::nullopt;
}

TEST(DrawStop, AStopLandsSoonWhereverTheDrawingIs) {
    struct Case {
        const char* what;
        std::optional<std::pair<ir::Program, double>> drawing;
    };
    // The nest of loops is drawn in time in step with its depth and may not take a second below
    // the nesting limit on a fast machine; the chain of columns always does. The nest that may
    // run a stage at every level is walked in time that grows with the square of its depth, and
    // its walk copies ever larger states on its way back up, until the budget refuses it: a stop
    // lands there as soon, and wins over the refusal that would have come.
    Case cases[] = {
        {"many columns", long_drawing_of(column_chain, 256, 1 << 17)},
        {"a deep nest", long_drawing_of(loop_nest, 64, 8192)},
        {"a deep nest that may run a stage at every level", long_drawing_of(branchy_nest, 64, 8192)},
    };
    ASSERT_TRUE(cases[0].drawing) << "no chain of columns took a second to draw";
    for (auto& [what, drawing] : cases) {
        if (!drawing) continue;
        const auto& [program, took] = *drawing;
        // At the very start (while the program is still being copied for its one request),
        // early, midway, late and at the very end of the drawing.
        int stopped = 0;
        for (double share : {0.02, 0.1, 0.5, 0.85, 0.97}) {
            std::atomic<bool> stop{false};
            std::expected<std::string, std::string> result;
            Clock::time_point ended;
            double cpu_ended = 0;
            std::thread worker([&] {
                const platform::InterruptScope scope(platform::Interrupt{.stop = &stop});
                result = draw(program, "svg");
                cpu_ended = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
                ended = Clock::now();
            });
            clockid_t worker_cpu{};
            ASSERT_EQ(::pthread_getcpuclockid(worker.native_handle(), &worker_cpu), 0);
            std::this_thread::sleep_for(std::chrono::duration<double>(share * took));
            const double cpu_asked = cpu_seconds(worker_cpu);
            const auto asked = Clock::now();
            stop = true;
            worker.join();
            // A drawing that ran faster this time may have ended (or been refused) before the
            // stop came.
            if (ended < asked || cpu_asked < 0) continue;
            // The work done after the stop was asked for, in the drawing thread's processor time: a
            // machine whose every core is busy gives the thread less of it per second, and the
            // drawing is no further along.
            EXPECT_LT(cpu_ended - cpu_asked, 0.3) << what << " at " << share << " of " << took << " s";
            // Near the end the drawing may have passed its last look (or been refused) as the
            // stop came, and its outcome stands.
            if (result || result.error() == view::too_large(true) || result.error() == view::too_large(false)) continue;
            EXPECT_EQ(result.error(), platform::kStopped) << what;
            ++stopped;
        }
        // The early stop at least came while the drawing ran.
        EXPECT_GE(stopped, 1) << what;
    }
}

TEST(DrawStop, AWalkPastItsBudgetIsRefused) {
    // The statements walked grow with the square of the nest's depth: grow it until the walk's
    // budget refuses it, which must come before the nest is as deep as the nesting limit allows.
    for (std::size_t depth = 64; depth <= 8192; depth *= 2) {
        const auto program = branchy_nest(depth);
        ASSERT_TRUE(program);
        const auto began = Clock::now();
        auto drawn = draw(*program, "svg");
        const double took = seconds_of(Clock::now() - began);
        if (drawn) continue;
        // Refused by the count of statements walked or by the memory its records keep, each
        // message naming its limit.
        const bool by_steps = drawn.error() == view::too_large(false);
        EXPECT_TRUE(by_steps || drawn.error() == view::too_large(true)) << depth << " levels: " << drawn.error();
        const std::string limit = by_steps ? std::to_string(view::kMaxWalkSteps) : std::to_string(view::kMaxWalkBytes >> 20) + " MB";
        EXPECT_NE(drawn.error().find(limit), std::string::npos) << drawn.error();
        // Refused in time bounded by the budget, not by the nest.
        EXPECT_LT(took, 60.0);
        return;
    }
    ADD_FAILURE() << "no nest was refused";
}

}  // namespace
}  // namespace vorn
