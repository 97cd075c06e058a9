// From deployments with devices and engines, paired with a workload whose server calls them, to
// a run: a single engine, and a prefill/decode pair of queues pulling KV over their NICs; each is
// parsed, linked, validated and simulated, reproducibly for one seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "frontend/link/link.hpp"
#include "frontend/one_engine.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "ir/check/driver.hpp"
#include "lib/run.hpp"

namespace vorn {
namespace {

using frontend::link::Overrides;

const std::string kDeployment =
    "fn main() {\n" + std::string(vorn::testing::kOneEngine) + "  server (p, o) { llm (p, o); }\n}\n";

constexpr std::string_view kWorkload =
    "workload {\n"
    "  arrive poisson (2);\n"
    "  init { set p = 100; set o = 20; }\n"
    "  send (p, o);\n"
    "  session { turn; turn; }\n"
    "}\n";

// A prefill queue and a decode queue, each with an engine on its own device; the decode engine
// pulls the prefill's KV over the two queues' NICs.
constexpr std::string_view kPrefillDecode =
    "use \"std/kvt\"; use \"std/share\";\n"
    "fn main() {\n"
    "  queue P : prefill {\n"
    "    device g { kv cap 100000; }\n"
    "    pool kv on g { }\n"
    "    pool held { cap (100000); }\n"
    "    nic ps(100000);\n"
    "    engine on g {\n"
    "      tokens cap 2048;\n"
    "      worker { forward (0.002 + batch.tokens * 0.0001); }\n"
    "      scheduler { advance running; admit waiting while (running.preempted == 0) taking kv (request.input); }\n"
    "    }\n"
    "    prefill (n) { hold held (cost(held, n)) { P (n, 1); } lease held (10); }\n"
    "  }\n"
    "  queue D : decode {\n"
    "    device g { kv cap 100000; }\n"
    "    pool kv on g { }\n"
    "    nic ps(100000);\n"
    "    engine on g {\n"
    "      tokens cap 2048;\n"
    "      worker { forward (0.002 + batch.tokens * 0.0001); }\n"
    "      scheduler { advance running; admit waiting while (running.preempted == 0) taking kv (request.input + 32); }\n"
    "      connector P { load (request.input); }\n"
    "    }\n"
    "    decode (n) from P { D (n, o); }\n"
    "  }\n"
    "  kvt.nixl_pull (P, D, share = share.maxmin);\n"
    "  server (p, hidden o) { P.prefill (p); D.decode (p) from P; }\n"
    "}\n";

// The workload of the pair, sending the output the server hides.
constexpr std::string_view kHiddenOutput =
    "workload {\n"
    "  arrive poisson (2);\n"
    "  init { set p = 100; set o = 20; }\n"
    "  send (p, o);\n"
    "  session { turn; turn; }\n"
    "}\n";

std::expected<frontend::link::Linked, std::string> linked(const Overrides& o, std::string_view deployment = kDeployment,
                                                          std::string_view workload = kWorkload) {
    auto parsed = frontend::parser::parse_paired(frontend::paired::Paired(deployment, workload, "d.vn", "w.vn"), {}, {});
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

TEST(LinkEngineRun, APrefillDecodePairPullingOverNicsRuns) {
    auto l = linked(settings(7), kPrefillDecode, kHiddenOutput);
    ASSERT_TRUE(l) << l.error();
    const auto invalid = ir::validate(l->program);
    ASSERT_FALSE(invalid) << *invalid;
    auto report = run_ir(l->program, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    for (const char* engine : {"P", "D"}) {
        const auto* s = report->stage(engine);
        ASSERT_NE(s, nullptr) << engine;
        EXPECT_GT(s->iterations, 50u) << engine;
    }
    // Every copy crosses both queues' NICs, and the decode engine records each load.
    for (const char* nic : {"P.nic", "D.nic"}) {
        const auto* s = report->stage(nic);
        ASSERT_NE(s, nullptr) << nic;
        EXPECT_GT(s->completed, 500u) << nic;
    }
    ASSERT_FALSE(report->observes.empty());
    const auto loaded = std::ranges::find(report->observes, std::string("D.loaded"), &engine::report::ObserveReport::name);
    ASSERT_NE(loaded, report->observes.end());
    EXPECT_EQ(loaded->count, report->stage("P.nic")->completed) << "one load per copy";
    EXPECT_EQ(loaded->mean, 100) << "the prompt's tokens are loaded";
    EXPECT_GT(report->client[0].count, 500u) << "ttft";

    auto again = linked(settings(7), kPrefillDecode, kHiddenOutput);
    ASSERT_TRUE(again);
    auto second = run_ir(again->program, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->json(), report->json()) << "the same seed gives the same bytes";
}

// The driver hands the hidden-attribute check what each engine's admission reads: an admission
// sized by the output a hidden attribute gives is refused; one sized by the input is not.
TEST(LinkEngineRun, AnAdmissionReadingAHiddenOutputIsRefused) {
    std::string deployment(kDeployment);
    deployment.replace(deployment.find("server (p, o)"), 13, "server (p, hidden o)");
    const std::size_t at = deployment.find("request.input + request.output");
    ASSERT_NE(at, std::string::npos);
    std::string reads_input = deployment;
    reads_input.replace(at, 30, "request.input + 32");
    auto passed = linked(settings(1), reads_input, kWorkload);
    EXPECT_TRUE(passed) << passed.error();

    auto refused = linked(settings(1), deployment, kWorkload);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(
        "`o` is hidden from the scheduler, but the server's admission reads it before a run reveals it\nhelp: "))
        << refused.error();
}

}  // namespace
}  // namespace vorn
