// From a deployment with a device and an engine, paired with a workload whose server calls the
// engine, to a run: parsed, linked, validated and simulated, reproducibly for one seed.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "frontend/link/link.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "ir/check/driver.hpp"
#include "lib/run.hpp"

namespace vorn {
namespace {

using frontend::link::Overrides;

constexpr std::string_view kDeployment =
    "fn main() {\n"
    "  device gpu { kv cap 1000; iter(n) = 0.002 + n * 0.0001; }\n"
    "  engine llm on gpu {\n"
    "    tokens cap 2048;\n"
    "    scheduler {\n"
    "      advance running decode first;\n"
    "      admit waiting while (running.preempted == 0) taking kv (request.input + request.output);\n"
    "    }\n"
    "    worker { forward (iter(batch.tokens)); }\n"
    "  }\n"
    "  pool kv on gpu { }\n"
    "  server (p, o) { llm (p, o); }\n"
    "}\n";

constexpr std::string_view kWorkload =
    "workload {\n"
    "  arrive poisson (2);\n"
    "  init { set p = 100; set o = 20; }\n"
    "  send (p, o);\n"
    "  session { turn; turn; }\n"
    "}\n";

std::expected<frontend::link::Linked, std::string> linked(const Overrides& o) {
    auto parsed = frontend::parser::parse_paired(frontend::paired::Paired(kDeployment, kWorkload, "d.vn", "w.vn"), {}, {});
    if (!parsed) return std::unexpected(parsed.error());
    auto l = frontend::link::link_located(*parsed, o);
    if (!l) return std::unexpected(l.error().message);
    return std::move(*l);
}

Overrides settings(std::uint64_t seed) {
    Overrides o;
    o.horizon = 300;
    o.warmup = 10;
    o.seed = seed;
    return o;
}

TEST(LinkEngineRun, AnEngineCalledByTheServerLinksValidatesAndRuns) {
    auto l = linked(settings(5));
    ASSERT_TRUE(l) << l.error();
    const auto invalid = ir::validate(l->program);
    ASSERT_FALSE(invalid) << *invalid;
    auto report = run_ir(l->program, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    const auto* llm = report->stage("llm");
    ASSERT_NE(llm, nullptr);
    EXPECT_GT(llm->iterations, 100u);
    ASSERT_FALSE(report->client.empty());
    EXPECT_EQ(report->client[0].name, "ttft");
    EXPECT_GT(report->client[0].count, 100u);
    EXPECT_GT(report->client[0].mean, 0);
    const auto* kv = report->pool("kv");
    ASSERT_NE(kv, nullptr);
    EXPECT_GT(kv->mean_holders, 0);

    auto again = linked(settings(5));
    ASSERT_TRUE(again);
    auto second = run_ir(again->program, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->json(), report->json()) << "the same seed gives the same bytes";
}

TEST(LinkEngineRun, WithoutAHorizonTheEngineProgramFailsToLink) {
    auto l = linked(Overrides{});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "no horizon: supply --horizon T, --instance FILE, or Overrides.horizon");
}

}  // namespace
}  // namespace vorn
