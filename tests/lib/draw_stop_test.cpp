// A drawing whose walk would pass its budget is refused with the budget's message, in time bounded
// by the budget rather than by the nest.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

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

// `depth` nested loops, each holding a pool over the next: every way through the nest holds the
// pool anew, and the ways multiply with each level.
std::optional<ir::Program> held_nest(std::size_t depth) {
    std::string server;
    for (std::size_t i = 0; i < depth; ++i) server += "loop {\nhold p (cost(p, 1)) {\n";
    server += "run s (cost(s, 1));\n";
    for (std::size_t i = 0; i < depth; ++i) server += "}\n}\n";
    return stop_program(server, "  stage s : delay;\n  pool p { cap (8); }\n");
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(DrawStop, AWalkPastItsBudgetIsRefused) {
    // Each level of the nest multiplies the ways through it: grow it until the walk's budget
    // refuses it, which must come long before the nest is as deep as this loop goes.
    for (std::size_t depth = 4; depth <= 64; depth += 2) {
        const auto program = held_nest(depth);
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
