#pragma once
// Running small programs in the simulator's tests: programs are built with the IR test builder,
// checked by validation (so that every test runs a program the library would accept), and run.

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/interp/interp.hpp"
#include "engine/report.hpp"
#include "ir/check/driver.hpp"
#include "program_builder.hpp"
#include "ir/trace.hpp"

namespace vorn::engine::test {

using namespace vorn::ir::pb;  // NOLINT: the builder's vocabulary reads best unqualified

using RunResult = std::expected<report::Report, std::string>;

// A program that validates and does nothing: no observation, no arrivals, horizon 100.
inline ProgramBuilder bare() {
    ProgramBuilder b;
    b.p.observes.clear();
    b.p.arrival = ir::CArrival{ir::CArrival::None{}};
    return b;
}

// Validation's verdict on a program, for the tests to assert on.
inline std::string invalid(const ir::Program& p) {
    auto v = ir::validate(p);
    return v ? *v : std::string();
}

// Runs a program that validation accepts.
inline RunResult run_valid(const ir::Program& p, std::optional<ir::trace::Corpus> corpus = std::nullopt) {
    EXPECT_EQ(invalid(p), "") << "the test program should be valid";
    interp::Interp in(p, std::move(corpus));
    return std::move(in).run();
}

// Runs a program as it is, whatever validation says of it: the simulator's own guards are tested
// on states validation would refuse before a run.
inline RunResult run_raw(const ir::Program& p, std::optional<ir::trace::Corpus> corpus = std::nullopt) {
    interp::Interp in(p, std::move(corpus));
    return std::move(in).run();
}

// Runs the program unvalidated with the iteration trace switched on; returns (result, the trace
// written).
inline std::pair<RunResult, std::string> run_traced(const ir::Program& p) {
    ::setenv("VORN_TRACE_ITER", "1", 1);
    testing::internal::CaptureStderr();
    RunResult r = run_raw(p);
    std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("VORN_TRACE_ITER");
    return {std::move(r), std::move(err)};
}

inline ir::CArrival renewal(ir::CExpr gap) { return ir::CArrival{ir::CArrival::Renewal{std::move(gap)}}; }
inline ir::CArrival poisson(double rate) { return ir::CArrival{ir::CArrival::Poisson{rate}}; }
inline ir::CArrival batch(std::uint64_t n) { return ir::CArrival{ir::CArrival::Batch{n}}; }
inline ir::CArrival closed(std::uint64_t n) { return ir::CArrival{ir::CArrival::Closed{n}}; }

inline ir::CExpr now() { return ctx(ir::CtxVar::Now); }
inline ir::CExpr div(ir::CExpr a, ir::CExpr b) { return bin(ir::BinOp::Div, std::move(a), std::move(b)); }
inline ir::CExpr sub(ir::CExpr a, ir::CExpr b) { return bin(ir::BinOp::Sub, std::move(a), std::move(b)); }
inline ir::CExpr eq(ir::CExpr a, ir::CExpr b) { return bin(ir::BinOp::Eq, std::move(a), std::move(b)); }
inline ir::CExpr ge(ir::CExpr a, ir::CExpr b) { return bin(ir::BinOp::Ge, std::move(a), std::move(b)); }
inline ir::CExpr agg(ir::Agg g, ir::ObsIdx o) { return ir::CExpr::agg(g, o); }
inline ir::CExpr cond(ir::CExpr c, ir::CExpr a, ir::CExpr b) {
    return ir::CExpr::cond(std::move(c), std::move(a), std::move(b));
}

inline ir::Claim at_end_claim(std::string name, ir::CExpr e, std::optional<ir::CExpr> given = std::nullopt) {
    return ir::Claim{std::move(name), std::move(given), ir::ClaimKind{ir::ClaimKind::AtEnd{}}, std::move(e)};
}

}  // namespace vorn::engine::test
