// Deep programs through the library's roads: each shape that nests (long operator chains in the
// server, in a `let`, in a program argument's value and in a `def` override's body, parentheses,
// negations, conditionals, aggregates written out) compiles and runs at sizes under the nesting
// limit, and is refused with the one message that names the limit just past it and far past it.
// Programs deep enough to need the reader's raised limit are written as IR, read back, run to the
// same report and drawn the same as the program they came from.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/json/document.hpp"
#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "lib/run.hpp"
#include "platform/nesting.hpp"

#include "deep_texts.hpp"
#include "small_thread.hpp"

namespace vorn {
namespace {

using platform::kMaxNesting;

using deep_texts::chain;
using deep_texts::deployment;
using deep_texts::kWorkload;
using deep_texts::nested;

// A deployment whose server nests `n` blocks opened by `open` and closed by `close` around the
// statement that sets `y`.
std::string server_nest(std::size_t n, std::string_view open, std::string_view close) {
    std::string text = "fn main() {\n  stage s : delay;\n  server (x) {\n    ";
    text += nested(n, open, "set y = x; ", close);
    text += "\n    run s (cost(s, 0.001));\n  }\n}\n";
    return text;
}

// One program: its deployment text and the settings it is compiled with (a refusal of a setting
// is the outcome by itself).
struct Built {
    std::string deployment;
    RunSettings settings;
    std::optional<std::string> refused;
};

RunSettings short_run() {
    RunSettings s;
    s.horizon = 5;
    s.seed = 7;
    return s;
}

struct Shape {
    const char* what;
    std::function<Built(std::size_t)> build;
    std::size_t under;  // a size that compiles and runs
    std::size_t past;   // a size just past the limit (a chain of n terms is n - 1 levels deep)
};

// For the shapes the linker reaches: a deployment of one engine whose parts are given (an empty
// part takes the default), its server sending every request to it.
std::string engine_deployment(std::string_view worker, std::string_view clauses = "", std::string_view admit = "",
                              std::string_view before_admit = "", std::string_view pool = "") {
    const auto part = [](std::string_view given, std::string_view otherwise) {
        return std::string(given.empty() ? otherwise : given);
    };
    return "fn main() {\n  device gpu { kv cap 100000; }\n  engine llm on gpu {\n    " +
           part(clauses, "tokens cap 2048;") + "\n    scheduler { " + part(before_admit, "advance running;") +
           " admit waiting " + part(admit, "taking kv (request.input + 64)") + "; }\n    worker { " +
           part(worker, "forward (0.003 + batch.tokens * 0.00003);") + " }\n  }\n  pool kv on gpu { block 16; " +
           std::string(pool) + " }\n  server (x) {\n    set y = x;\n    llm (10 + x, 5);\n  }\n}\n";
}

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"server set sum", [](std::size_t n) { return Built{deployment(chain(n, "x", " + x")), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 2},
        {"server set product and sum",
         [](std::size_t n) { return Built{deployment(chain(n / 2, "x", " * x") + chain(n - n / 2 + 1, "", " + x")), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 2},
        {"let sum",
         [](std::size_t n) { return Built{deployment("x + a", "", "  let a = " + chain(n, "1", " + 1") + ";\n"), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 2},
        {"sets value",
         [](std::size_t n) {
             Built b{deployment("x + n", "use \"std/args\";\n", "  let n = args.number(\"n\", 1);\n"), short_run(), {}};
             b.refused = b.settings.set("n", chain(n, "1", " + 1"));
             return b;
         },
         kMaxNesting - 10, kMaxNesting + 2},
        {"defs body",
         [](std::size_t n) {
             Built b{deployment("x + f()", "def f() { 1 }\n"), short_run(), {}};
             b.refused = b.settings.define("f", chain(n, "1", " + 1"));
             return b;
         },
         kMaxNesting - 10, kMaxNesting + 2},
        {"def body in the text",
         [](std::size_t n) { return Built{deployment("x + f()", "def f() { " + chain(n, "x", " + x") + " }\n"), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 2},
        {"parentheses", [](std::size_t n) { return Built{deployment(nested(n, "(", "x", ")")), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 1},
        {"negations", [](std::size_t n) { return Built{deployment(nested(n, "- ", "x", "")), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 1},
        {"conditionals",
         [](std::size_t n) { return Built{deployment(nested(n, "x > 0 ? x : ", "x", "")), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 1},
        {"calls", [](std::size_t n) { return Built{deployment(nested(n, "max(1, ", "x", ")")), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 1},
        {"nested ifs", [](std::size_t n) { return Built{server_nest(n, "if (x > 0) { ", "}"), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 2},
        // A `while` lets time pass on every pass: each level runs the stage first.
        {"nested whiles",
         [](std::size_t n) { return Built{server_nest(n, "while (x < 0) { run s (cost(s, 0.001)); ", "}"), short_run(), {}}; },
         kMaxNesting - 10, kMaxNesting + 2},
        // Declarations whose expressions nest, and blocks nested inside a fork's body.
        {"gauge sum",
         [](std::size_t n) {
             return Built{deployment("x", "", "  gauge g = " + chain(n, "busy(s)", " + busy(s)") + ";\n"), short_run(), {}};
         },
         kMaxNesting - 10, kMaxNesting + 2},
        {"claim sum",
         [](std::size_t n) {
             return Built{deployment("x", "", "  claim c : at end (" + chain(n, "1", " + 1") + " > 0);\n"), short_run(), {}};
         },
         kMaxNesting - 10, kMaxNesting + 2},
        {"ifs in a fork",
         [](std::size_t n) {
             std::string text = "fn main() {\n  stage s : delay;\n  server (x) {\n    fork { ";
             text += nested(n, "if (x > 0) { ", "set y = x; ", "}");
             text += " } join;\n    run s (cost(s, 0.001));\n  }\n}\n";
             return Built{text, short_run(), {}};
         },
         kMaxNesting - 10, kMaxNesting + 2},
        // The language's most aggregate terms, 4,096, written out as a chain, each as deep as its
        // body; a body past the limit is refused before anything is written out.
        {"aggregate of 4,096 terms",
         [](std::size_t n) { return Built{deployment("sum i in 4096 (" + chain(n, "x", " + i") + ")"), short_run(), {}}; },
         3, kMaxNesting + 2},
        // Deep where the linker and the queue expansion reach: gateways routing through `if` nests
        // into one another, an engine's clauses, a pool's keys, gauges and claims.
        {"ten gateways, each routing through an if nest into the next",
         [](std::size_t n) {
             std::string queues;
             for (std::size_t g = 0; g < 10; ++g) {
                 const std::string next = g + 1 < 10 ? "g" + std::to_string(g + 1) + ".route (); " : "set z = x; ";
                 queues += "  queue g" + std::to_string(g) + " : gateway { route { " + nested(n, "if (1) { ", next, "} ") + "} }\n";
             }
             return Built{deployment("x; g0.route ()", "", queues), short_run(), {}};
         },
         kMaxNesting - 10, kMaxNesting + 2},
        {"engine worker",
         [](std::size_t n) { return Built{engine_deployment("forward (" + chain(n, "0.001", " + batch.tokens * 0") + ");"), short_run(), {}}; },
         kMaxNesting - 20, kMaxNesting + 2},
        {"engine tokens cap",
         [](std::size_t n) { return Built{engine_deployment("", "tokens cap " + chain(n, "1024", " + 0") + ";"), short_run(), {}}; },
         kMaxNesting - 20, kMaxNesting + 2},
        {"engine admission units",
         [](std::size_t n) {
             return Built{engine_deployment("", "", "taking kv (request.input + " + chain(n, "1", " + 1") + ")"), short_run(), {}};
         },
         kMaxNesting - 20, kMaxNesting + 2},
        {"engine cap conditionals",
         [](std::size_t n) {
             const std::string cap = nested(n, "running.count < 8 ? 256 : ", "512", "");
             return Built{engine_deployment("", "", "each at most (" + cap + ") taking kv (request.input + 64)",
                                             "advance running each at most (" + cap + ");"),
                          short_run(), {}};
         },
         kMaxNesting - 20, kMaxNesting + 2},
        {"engine schedule ifs",
         [](std::size_t n) {
             return Built{engine_deployment("", "tokens cap 2048; state w = 0;", "taking kv (request.input + 64)",
                                             "advance running; " + nested(n, "if (running.count < 8) { ", "set w = w + 1; ", "} ")),
                          short_run(), {}};
         },
         kMaxNesting - 20, kMaxNesting + 2},
        {"pool keys",
         [](std::size_t n) {
             return Built{engine_deployment("", "", "taking kv (request.input + 64)", "advance running;",
                                             "evict by (" + chain(n, "last", " + 0") + "); queue by (" + chain(n, "waited", " * 1") + ");"),
                          short_run(), {}};
         },
         kMaxNesting - 20, kMaxNesting + 2},
        {"gauge",
         [](std::size_t n) { return Built{deployment("x", "", "  gauge g = " + chain(n, "1", " + 1") + ";\n"), short_run(), {}}; },
         kMaxNesting - 20, kMaxNesting + 2},
        {"claim at end",
         [](std::size_t n) { return Built{deployment("x", "", "  claim c : at end (" + chain(n, "now", " + 1") + " >= 0);\n"), short_run(), {}}; },
         kMaxNesting - 20, kMaxNesting + 2},
        {"claim given",
         [](std::size_t n) {
             return Built{deployment("x", "", "  claim c given (" + chain(n, "x", " + x") + " > 0) : at end (now >= 0);\n"), short_run(), {}};
         },
         kMaxNesting - 20, kMaxNesting + 2},
    };
    return all;
}

// The outcome of compiling and running a program: the report's JSON, or the one message. All of
// it (compiling, running, destroying the program) on a thread with a small stack: every walk
// along the program's nesting guards its own recursion.
std::expected<std::string, std::string> outcome(const Built& b) {
    if (b.refused) return std::unexpected(*b.refused);
    return support::on_small_thread([&]() -> std::expected<std::string, std::string> {
        auto program = compile_paired(b.deployment, kWorkload, "d.vn", "w.vn", b.settings);
        if (!program) return std::unexpected(program.error());
        auto report = run_ir(*program, std::nullopt);
        if (!report) return std::unexpected(report.error());
        return report->json();
    });
}

// Each shape is a case of its own, so that the shapes spread over the cores.
class DeepShape : public testing::TestWithParam<std::size_t> {};

TEST_P(DeepShape, RunsUnderTheLimitAndIsRefusedPastIt) {
    const Shape& s = shapes()[GetParam()];
    const auto ok = outcome(s.build(s.under));
    EXPECT_TRUE(ok.has_value()) << s.what << ": " << (ok ? "" : ok.error().substr(0, 400));
    for (const std::size_t size : {s.past, 3 * kMaxNesting / 2}) {
        const auto refused = outcome(s.build(size));
        ASSERT_FALSE(refused.has_value()) << s.what << " at " << size;
        // One message: the limit's, once, placed in the text it came from.
        const std::string& message = refused.error();
        const std::size_t at = message.find(platform::kNestingTooDeep);
        EXPECT_NE(at, std::string::npos) << s.what << " at " << size << ": " << message.substr(0, 400);
        EXPECT_EQ(message.find(platform::kNestingTooDeep, at + 1), std::string::npos) << s.what;
    }
}

// A deployment whose server nests `n` holds of the pool `kv`, which has no cap, around `inner`,
// then runs the stage.
std::string held_server(std::size_t n, std::string_view inner) {
    std::string text = "fn main() {\n  stage s : delay;\n  pool kv { cap inf; }\n  server (x) {\n    ";
    text += nested(n, "hold kv (cost(kv, 1)) { ", inner, "} ");
    text += "\n    run s (cost(s, 0.001));\n  }\n}\n";
    return text;
}

// A chain of nested holds is admitted and released at one instant, one hold after another, and
// runs however deep it is: every request is admitted once per hold. (A loop of holds that lets no
// time pass is refused; the engine's run tests build one, which the language refuses to write.)
TEST(DeepPrograms, NestedHoldsAdmittedAtOneInstantRun) {
    for (const std::size_t n : {std::size_t{1000}, kMaxNesting - 10}) {
        support::on_small_thread([&] {
            auto program = compile_paired(held_server(n, "set y = x; "), kWorkload, "d.vn", "w.vn", short_run());
            ASSERT_TRUE(program) << n << ": " << program.error().substr(0, 400);
            auto report = run_ir(*program, std::nullopt);
            ASSERT_TRUE(report) << n << ": " << report.error();
            ASSERT_GT(report->turns, 0u) << n;
            EXPECT_EQ(report->pools[0].admissions, n * report->turns) << n;
        });
    }
}

// The case of a shape is named by its words: "ten gateways, each routing ..." is
// `ten_gateways_each_routing_...`.
INSTANTIATE_TEST_SUITE_P(DeepPrograms, DeepShape, testing::Range(std::size_t{0}, shapes().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (const char c : std::string_view(shapes()[info.param].what)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) {
                                     name += c;
                                 } else if (!name.empty() && name.back() != '_') {
                                     name += '_';
                                 }
                             }
                             while (!name.empty() && name.back() == '_') name.pop_back();
                             return name;
                         });

// Refused where the limit is passed: at the operator that makes the chain's tree one level too
// deep, counting the levels of the blocks it stands in.
TEST(DeepPrograms, AChainIsRefusedAtTheOperatorPastTheLimit) {
    const std::string text = deployment(chain(2 * kMaxNesting, "x", " + x"));
    auto program = compile_paired(text, kWorkload, "d.vn", "w.vn", short_run());
    ASSERT_FALSE(program);
    const std::string& message = program.error();
    const std::string_view prefix = "d.vn: 4:";
    ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 200);
    const std::size_t col = std::stoul(message.substr(prefix.size()));
    EXPECT_TRUE(message.substr(message.find(": ", prefix.size()) + 2).starts_with(platform::kNestingTooDeep))
        << message.substr(0, 200);
    const std::size_t line = text.find("    set y = ");
    const std::size_t at = line + col - 1;
    ASSERT_EQ(text[at], '+');
    std::size_t operators_before = 0;
    for (std::size_t i = line; i < at; ++i) operators_before += text[i] == '+' ? 1 : 0;
    // The blocks around the statement take a few levels; the chain has the rest.
    EXPECT_LT(operators_before, kMaxNesting);
    EXPECT_GE(operators_before + 8, kMaxNesting);
}

// A program's file in compact form. The pretty text of a file grows with the square of its
// depth (4,096 aggregate terms: about 270 MB; a program at the limit: over a gigabyte); the reader
// takes both forms alike.
std::string compact(const ir::Program& program) {
    ir::json::ValueBuilder builder;
    ir::json::Codec<ir::Program>::write(builder, program);
    return builder.take().to_string();
}

// The program compiled, written as IR (pretty, or compact), read back: both run to the same
// report, and the program read is the one written.
void round_trip(const std::string& text, const char* what, bool pretty) {
    auto program = compile_paired(text, kWorkload, "d.vn", "w.vn", short_run());
    ASSERT_TRUE(program) << what << ": " << program.error().substr(0, 400);
    const std::string written = pretty ? ir::to_json(*program) : compact(*program);
    auto back = ir::from_json(written);
    ASSERT_TRUE(back) << what << ": " << back.error().substr(0, 400);
    EXPECT_TRUE(*back == *program) << what;
    if (pretty) {
        EXPECT_EQ(ir::to_json(*back), written) << what;
    }
    auto first = run_ir(*program, std::nullopt);
    auto second = run_ir(*back, std::nullopt);
    ASSERT_TRUE(first && second) << what;
    EXPECT_EQ(first->json(), second->json()) << what;
    // The drawing walks the same trees.
    auto drawn = draw(*program, "svg");
    ASSERT_TRUE(drawn) << what << ": " << drawn.error();
    EXPECT_EQ(draw(*back, "svg"), drawn) << what;
}

// On a thread with a small stack, where the programs are also destroyed.
void expect_round_trip(const std::string& text, const char* what, bool pretty) {
    support::on_small_thread([&] { round_trip(text, what, pretty); });
}

TEST(DeepPrograms, TheIrOfADeepProgramReadsBackAndRunsTheSame) {
    // Past the reader's former depth of 127 open arrays and objects, in the pretty layout that
    // `to_json` writes.
    expect_round_trip(deployment(chain(130, "x", " + x")), "a 130-term sum", true);
    expect_round_trip(deployment(chain(1000, "x", " + x")), "a 1,000-term sum", true);
    // The language's most aggregate terms, written out as a chain.
    expect_round_trip(deployment("sum i in 4096 (x + i)"), "4,096 aggregate terms", false);
}

// At the limit: an expression nested as deep as the parser accepts, found by trying the sizes
// below the limit (the blocks around it take a level or two).
void at_the_limit() {
    std::optional<std::size_t> deepest;
    for (std::size_t n = kMaxNesting; n + 20 > kMaxNesting; --n) {
        if (compile_paired(deployment(nested(n, "- ", "x", "")), kWorkload, "d.vn", "w.vn", short_run())) {
            deepest = n;
            break;
        }
    }
    ASSERT_TRUE(deepest);
    round_trip(deployment(nested(*deepest, "- ", "x", "")), "negations at the limit", false);
    round_trip(deployment(chain(*deepest + 1, "x", " + x")), "a sum at the limit", false);
    ASSERT_FALSE(compile_paired(deployment(chain(*deepest + 2, "x", " + x")), kWorkload, "d.vn", "w.vn", short_run()));
}

TEST(DeepPrograms, AProgramAtTheLimitReadsBackAndRunsTheSame) {
    support::on_small_thread([] { at_the_limit(); });
}

}  // namespace
}  // namespace vorn
