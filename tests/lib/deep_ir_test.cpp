// Programs whose IR nests deeper than one text can: the blocks a session nests around its `turn`
// and the blocks the server nests add up in the IR, a scheduler's `if`s nest as deep as its text
// allows, and the library's own constructors build expressions as deep as the limit and scheduler
// bodies deeper than any text. Each program is written as IR by the library, read back (which validates it), run,
// drawn as svg and as tikz and written again, all on a thread with a small stack.

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/json/document.hpp"
#include "ir/program.hpp"
#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "lib/run.hpp"
#include "platform/nesting.hpp"

#include "deep_texts.hpp"
#include "small_thread.hpp"

namespace vorn {
namespace {

using deep_texts::chain;
using deep_texts::nested;
using platform::kMaxNesting;

// As deep as one text nests, with room for the blocks around the nest.
constexpr std::size_t kTextDeep = kMaxNesting - 10;

// A workload whose session nests `n` blocks opened by `open` around its `turn`.
std::string workload(std::size_t n, std::string_view open = "if (x > 0) { ") {
    std::string text = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { ";
    text += nested(n, open, "turn; ", "} ");
    text += "}\n}\n";
    return text;
}

// A deployment whose server runs `body` (which sets `y` and runs stage `s`), with `top` inside
// `fn main` before the server.
std::string deployment(std::string_view body, std::string_view top = "") {
    std::string text = "fn main() {\n  stage s : delay;\n";
    text += top;
    text += "  server (x) {\n    ";
    text += body;
    text += "\n  }\n}\n";
    return text;
}

const std::string kRun = "set y = x; run s (cost(s, 0.001 + 0 * y)); ";

// A deployment with an engine whose scheduler is `scheduler`, its tokens cap `cap`, and a gauge
// reading `gauge`.
std::string engine_deployment(std::string_view scheduler, std::string_view cap = "4096",
                              std::string_view gauge = "used(kv)") {
    std::string text = "fn main() {\n  device gpu {\n    kv cap 200000;\n    iter(n) = 0.004 + n * 0.00002;\n  }\n";
    text += "  engine llm on gpu {\n    tokens cap ";
    text += cap;
    text += ";\n    scheduler { ";
    text += scheduler;
    text += " }\n    worker { forward (iter(batch.tokens)); }\n  }\n  pool kv on gpu { block 16; }\n  gauge g = ";
    text += gauge;
    text += ";\n  server (p, hidden o) { llm (p, o); }\n}\n";
    return text;
}

constexpr std::string_view kEngineWorkload =
    "workload {\n  arrive poisson (2);\n  turn { set p = 20; set o = 3; }\n  send (p, o);\n  session { turn; }\n}\n";
const std::string kServe = "advance running; admit waiting taking kv (request.input); ";

RunSettings short_run() {
    RunSettings s;
    s.horizon = 3;
    s.seed = 7;
    return s;
}

// The program compiled on a thread whose stack holds the compiler's walks whatever they are: the
// compiler's own guards are the business of its own suites; this file's are the IR's roads.
Compiled compile_roomy(const std::string& deployment, const std::string& workload) {
    return support::on_small_thread([&] { return compile_paired(deployment, workload, "d.vn", "w.vn", short_run()); },
                                    std::size_t{1} << 30);
}

// A program changed by the library's constructors after it is compiled.
using Change = std::function<void(ir::Program&)>;

struct Case {
    const char* what;
    std::string deployment;
    std::string workload;
    bool drawn;  // whether the drawing is asked for (nested loops draw in time that grows with depth)
    Change change;
};

// The server's `set y = …` statement.
ir::CStmt::Set& server_set(ir::Program& p) {
    for (auto& block : p.blocks) {
        for (auto& s : block) {
            if (auto* set = s.as<ir::CStmt::Set>(); set && set->slot < p.attrs.size() && p.attrs[set->slot] == "y") {
                return *set;
            }
        }
    }
    ADD_FAILURE() << "no `set y`";
    static ir::CStmt::Set none;
    return none;
}

// `e` inside `n` more levels that leave its value as it is, alternately `… + 0` and `1 ? … : 0`.
ir::CExpr deeper(ir::CExpr e, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            e = ir::CExpr::binary(ir::BinOp::Add, std::move(e), ir::CExpr::num(0));
        } else {
            e = ir::CExpr::cond(ir::CExpr::num(1), std::move(e), ir::CExpr::num(0));
        }
    }
    return e;
}

// As deep as a text may nest an expression: the deepest expression an IR file may hold.
constexpr std::size_t kIrDeep = kMaxNesting;

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"19,980 nested ifs across session and server", deployment(nested(kTextDeep, "if (x > 0) { ", kRun, "} ")),
         workload(kTextDeep), true, {}},
        {"whiles in the server", deployment(nested(kTextDeep, "while (x < 0) { run s (cost(s, 0.001)); ", kRun, "} ") + kRun),
         workload(kTextDeep), false, {}},
        {"nested loops in the server", deployment(nested(kTextDeep, "loop { ", kRun, "} ")), workload(1), false, {}},
        {"a fork around nested ifs",
         deployment("fork { " + nested(kTextDeep, "if (x > 0) { ", kRun, "} ") + "} join; " + std::string(kRun)),
         workload(kTextDeep), true, {}},
        {"nested ifs in a scheduler", engine_deployment(nested(2000, "if (running.count >= 0) { ", kServe, "} else { advance running; } ")),
         std::string(kEngineWorkload), true, {}},
        {"a deep tokens cap", engine_deployment(kServe, chain(kTextDeep, "4096", " + 0")), std::string(kEngineWorkload),
         true, {}},
        {"a deep gauge", engine_deployment(kServe, "4096", chain(kTextDeep, "used(kv)", " + 0")),
         std::string(kEngineWorkload), true, {}},
        {"a scheduler gate", engine_deployment("advance running; admit waiting while (" +
                                               chain(kTextDeep, "running.count", " + 0") + " >= 0) taking kv (request.input);"),
         std::string(kEngineWorkload), true, {}},
        {"a server expression as deep as the limit", deployment(kRun), workload(1), true,
         [](ir::Program& p) {
             auto& set = server_set(p);
             set.e = deeper(std::move(set.e), kIrDeep);
         }},
        {"a tokens cap as deep as the limit", engine_deployment(kServe), std::string(kEngineWorkload), true,
         [](ir::Program& p) {
             for (auto& stage : p.stages) {
                 if (auto* step = std::get_if<ir::CStageKind::Step>(&stage.kind.v)) {
                     step->step.budget = deeper(std::move(step->step.budget), kIrDeep);
                 }
             }
         }},
        {"scheduler ifs deeper than a text", engine_deployment(kServe), std::string(kEngineWorkload), true,
         [](ir::Program& p) {
             for (auto& stage : p.stages) {
                 auto* step = std::get_if<ir::CStageKind::Step>(&stage.kind.v);
                 if (!step || !step->step.iteration) continue;
                 const std::vector<ir::CIter> leaf = *step->step.iteration;
                 std::vector<ir::CIter> body = leaf;
                 // 12,000 levels: three levels of the file each, under the reader's limit.
                 for (std::size_t i = 0; i < 12000; ++i) {
                     ir::CIter::Branch b{ir::CExpr::num(1), std::move(body), leaf};
                     body = {};
                     body.push_back(ir::CIter{std::move(b)});
                 }
                 step->step.iteration = std::move(body);
             }
         }},
    };
    return all;
}

struct Outcome {
    std::string report;
    std::string svg;
    std::string tikz;
};

// A program's file in compact form: the pretty text of a file grows with the square of its depth.
std::string compact(const ir::Program& program) {
    ir::json::ValueBuilder builder;
    ir::json::Codec<ir::Program>::write(builder, program);
    return builder.take().to_string();
}

// The program compiled, then the whole road of its IR on a small thread: change, write, read
// back, compare, write again, run both, draw both, destroy both.
std::expected<Outcome, std::string> road(const Case& c) {
    auto program = compile_roomy(c.deployment, c.workload);
    if (!program) return std::unexpected("compile: " + program.error().substr(0, 400));
    ir::Program compiled = std::move(*program);
    return support::on_small_thread([&]() -> std::expected<Outcome, std::string> {
        ir::Program changed = std::move(compiled);
        if (c.change) c.change(changed);
        const std::string written = compact(changed);
        auto back = ir::from_json(written);
        if (!back) return std::unexpected("read: " + back.error().substr(0, 400));
        if (!(*back == changed)) return std::unexpected("the program read is not the one written");
        if (compact(*back) != written) return std::unexpected("written again, the file differs");
        auto first = run_ir(changed, std::nullopt);
        auto second = run_ir(*back, std::nullopt);
        if (!first) return std::unexpected("run: " + first.error().substr(0, 400));
        if (!second) return std::unexpected("run read: " + second.error().substr(0, 400));
        Outcome out;
        out.report = first->json();
        if (second->json() != out.report) return std::unexpected("the program read runs to another report");
        if (c.drawn) {
            for (const char* format : {"svg", "tikz"}) {
                auto drawn = draw(*back, format);
                if (!drawn) return std::unexpected(std::string(format) + ": " + drawn.error().substr(0, 400));
                if (draw(changed, format) != drawn) return std::unexpected(std::string(format) + " differs");
                (format == std::string_view("svg") ? out.svg : out.tikz) = std::move(*drawn);
            }
        }
        return out;
    });
}

TEST(DeepIr, EachDeepProgramReadsBackRunsAndDraws) {
    for (const Case& c : cases()) {
        const auto out = road(c);
        ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error();
        EXPECT_NE(out->report.find("\"arrivals\""), std::string::npos) << c.what << ": " << out->report.substr(0, 200);
        if (c.drawn) {
            EXPECT_NE(out->svg.find("<svg"), std::string::npos) << c.what;
            EXPECT_FALSE(out->tikz.empty()) << c.what;
        }
    }
}

// An expression deeper than a text may nest one is refused when its file is read, with the
// text's message, as deeply nested blocks are.
TEST(DeepIr, AnExpressionPastTheLimitIsRefusedWhenRead) {
    const auto program = compile_roomy(deployment(kRun), workload(1));
    ASSERT_TRUE(program) << program.error().substr(0, 400);
    for (const std::size_t levels : {kMaxNesting + 1, std::size_t{18000}}) {
        support::on_small_thread([&] {
            ir::Program p = *program;
            auto& set = server_set(p);
            set.e = deeper(std::move(set.e), levels);
            const auto back = ir::from_json(compact(p));
            ASSERT_FALSE(back.has_value()) << levels;
            EXPECT_EQ(back.error(), platform::kNestingTooDeep) << levels;
        });
    }
}

// The blocks of the session and of the server are one nest in the IR: the session's block holds
// the server's statements, as deep as both texts together.
TEST(DeepIr, TheSessionAndTheServerNestOneInTheOther) {
    const Case& c = cases().front();
    auto program = compile_roomy(c.deployment, c.workload);
    ASSERT_TRUE(program) << program.error().substr(0, 400);
    support::on_small_thread([&] {
        // The depth of the block nest from the session's block down.
        std::size_t depth = 0;
        ir::BlockIdx b = program->session;
        for (;;) {
            std::optional<ir::BlockIdx> inner;
            for (const auto& s : program->blocks[b]) {
                if (const auto* br = s.as<ir::CStmt::Branch>()) inner = br->then_block;
            }
            if (!inner) break;
            ++depth;
            b = *inner;
        }
        EXPECT_EQ(depth, 2 * kTextDeep);
    });
}

// A file whose cost targets nest (a joint of joints, deeper than any valid file) is refused by its
// validation, and the program it read is destroyed, all on a small stack.
TEST(DeepIr, NestedJointTargetsAreRefusedAndDestroyed) {
    auto program = compile_roomy(deployment(kRun), workload(1));
    ASSERT_TRUE(program) << program.error().substr(0, 400);
    support::on_small_thread([&] {
        ir::CostTarget t = ir::CostTarget::stage(0);
        for (std::size_t i = 0; i < 10000; ++i) {
            std::vector<ir::CostTarget> two;
            two.push_back(std::move(t));
            two.push_back(ir::CostTarget::stage(0));
            t = ir::CostTarget::joint_of(std::move(two));
        }
        auto& set = server_set(*program);
        set.e = ir::CExpr::cost(std::move(t), std::move(set.e));
        auto back = ir::from_json(compact(*program));
        ASSERT_FALSE(back.has_value());
        EXPECT_NE(back.error().find("joint"), std::string::npos) << back.error().substr(0, 400);
    });
}

}  // namespace
}  // namespace vorn
