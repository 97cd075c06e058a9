// From program text to a run: a deployment with pools and stages is parsed, linked with its run
// settings, validated and simulated; the same seed gives the same report byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "frontend/lexer.hpp"
#include "frontend/link/link.hpp"
#include "frontend/parser/parser.hpp"
#include "ir/check/driver.hpp"
#include "lib/run.hpp"
#include "platform/assert.hpp"

namespace vorn {
namespace {

using frontend::link::Overrides;

// One pool of capacity 4, a fifo(2) stage, a delay stage and a gauge; the session below uses the
// pool and both stages.
constexpr std::string_view kDeployment =
    "fn main() {\n  pool kv { cap (4); }\n  stage gpu : fifo(2);\n  stage net : delay;\n  gauge busy_kv = 1;\n}\n";

// The session a workload's turn runs on the deployment.
constexpr std::string_view kSession = "{ hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); } run net (cost(net, 0.1)); }";

// The deployment with a workload arriving at rate 2 whose session is `kSession`.
frontend::ast::Program program() {
    // The deployment text is parsed first, and the session and the workload are then attached to
    // its tree by hand.
    auto parsed = frontend::parser::parse_with(kDeployment, {}, {});
    VORN_ASSERT(parsed.has_value(), "the deployment parses");
    auto tokens = frontend::lexer::lex(kSession);
    VORN_ASSERT(tokens.has_value(), "the session lexes");
    // The session is parsed on its own, and the parser is given the deployment's stage names
    // before it reads the block.
    frontend::parser::Parser p(std::move(*tokens));
    p.stage_names = {"gpu", "net"};
    auto session = p.block();
    VORN_ASSERT(session.has_value(), "the session parses");
    parsed->session = std::move(*session);
    parsed->workload.emplace();
    // Sessions arrive as a Poisson process at rate 2.
    parsed->workload->arrival = frontend::ast::Arrival{frontend::ast::Arrival::Kind::Poisson, frontend::ast::Expr::num(2)};
    return std::move(*parsed);
}

Overrides settings(std::uint64_t seed) {
    Overrides o;
    // Without a horizon the link fails, as the last test shows.
    o.horizon = 200;
    o.warmup = 10;
    o.seed = seed;
    return o;
}

TEST(LinkRun, ALinkedDeploymentValidatesAndRuns) {
    const frontend::ast::Program parsed = program();
    auto linked = frontend::link::link_located(parsed, settings(3));
    ASSERT_TRUE(linked) << linked.error().message;
    const auto invalid = ir::validate(linked->program);
    ASSERT_FALSE(invalid) << *invalid;
    auto report = run_ir(linked->program, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    const auto* gpu = report->stage("gpu");
    ASSERT_NE(gpu, nullptr);
    EXPECT_GT(gpu->completed, 100u);
    // kSession asks cost(gpu, 0.5) per turn, so the mean service time is expected near 0.5.
    EXPECT_GT(gpu->mean_service, 0.4);
    EXPECT_LT(gpu->mean_service, 0.6);
    const auto* kv = report->pool("kv");
    ASSERT_NE(kv, nullptr);
    EXPECT_GT(kv->mean_holders, 0);
    // A pool of capacity 4 cannot average more than 4 holders.
    EXPECT_LE(kv->mean_holders, 4);
    EXPECT_EQ(report->seed, 3u);

    // Linking the same parse again with seed 3 must give identical JSON, while seed 4 must give
    // different JSON.
    auto again = run_ir(frontend::link::link_located(parsed, settings(3))->program, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->json(), report->json()) << "the same seed gives the same bytes";
    auto other = run_ir(frontend::link::link_located(parsed, settings(4))->program, std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_NE(other->json(), report->json());
}

TEST(LinkRun, WithoutAHorizonTheLinkFails) {
    // Overrides{} sets no horizon, and the link error lists the inputs that could supply one.
    auto linked = frontend::link::link_located(program(), Overrides{});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "no horizon: supply --horizon T, --instance FILE, or Overrides.horizon");
}

}  // namespace
}  // namespace vorn
