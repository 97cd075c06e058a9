// Program text through the compile roads: text alone and paired, with every failure one message
// placed in its source (parse, link and validation failures), and the settings the roads apply.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "lib/compile.hpp"
#include "lib/run.hpp"
#include "platform/nesting.hpp"
#include "temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeployment =
    "fn main() {\n"
    "  pool kv { cap (4); }\n"
    "  stage gpu : fifo(2);\n"
    "  stage net : delay;\n"
    "  server {\n"
    "    hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n"
    "    run net (cost(net, 0.1));\n"
    "  }\n"
    "}\n";
// Poisson arrivals with a one-turn session; it is paired with kDeployment in most tests.
constexpr std::string_view kWorkload = "workload {\n  arrive poisson (2);\n  session { turn; }\n}\n";

// A horizon alone is enough for a paired compile to link.
RunSettings horizon(double h) {
    RunSettings s;
    s.horizon = h;
    return s;
}

// The deployment with the first `from` of each edit replaced by its `to`.
std::string edited(std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
    std::string d(kDeployment);
    // Each `from` must occur in the deployment: a failed find gives npos, and std::string::replace
    // throws std::out_of_range for that position.
    for (const auto& [from, to] : edits) d.replace(d.find(from), from.size(), to);
    return d;
}

std::string edited(std::string_view from, std::string_view to) { return edited({{from, to}}); }

TEST(CompileText, APairCompilesAndRunsTheSameByEveryRoad) {
    // The labels d.vn and w.vn only prefix messages.
    auto paired = compile_paired(kDeployment, kWorkload, "d.vn", "w.vn", horizon(50));
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->horizon, 50);
    auto report = run_ir(*paired, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    // The gpu stage must complete more than 50 requests over a horizon of 50.
    EXPECT_GT(report->stage("gpu")->completed, 50u);

    const fs::path dir = vorn::testing::own_temp_dir("vorn_compile_text");
    fs::create_directories(dir);
    std::ofstream(dir / "d.vn") << kDeployment;
    std::ofstream(dir / "w.vn") << kWorkload;
    auto loaded = load_paired(dir / "d.vn", dir / "w.vn", horizon(50));
    fs::remove_all(dir);
    ASSERT_TRUE(loaded) << loaded.error();
    // Compiling the texts and loading the same texts from files give equal programs, so the labels
    // do not reach the program.
    EXPECT_EQ(*loaded, *paired) << "labels name files in messages only";
}

TEST(CompileText, FailuresArePlacedInTheirSource) {
    struct Case {
        const char* what;
        Compiled got;
        std::string want;
    };
    RunSettings unknown_def = horizon(1);
    // define returns nullopt when it accepts an override; `f` is not declared by the program, so
    // the compile fails with help saying the program declares none.
    ASSERT_EQ(unknown_def.define("f", "1"), std::nullopt);
    // A placed message has line:col, the source line and carets under the named token; a paired
    // failure is prefixed with its file's label, and a failure without a place is given bare.
    const Case cases[] = {
        {"parse failure drawn with length 1", compile_source("fn main() { pool p[10001] { } }", horizon(1)),
         "1:20: array size 10001 is more than a family holds (10000): every member is a pool or stage of its "
         "own\n1 | fn main() { pool p[10001] { } }\n  |                    ^"},
        {"parse failure without a place is bare", compile_source("fn main() { }", unknown_def),
         "unknown `def` override `f`\nhelp: an override replaces the body of a declared `def NAME(...) { expr "
         "}`; the program declares: none"},
        {"coded failure of a pair is labelled with its file",
         compile_paired("fn main() {\n  server { }\n  server { }\n}\n", kWorkload, "d.vn", "w.vn", horizon(1)),
         "d.vn: 3:10: error[E-one-server]: duplicate server\n3 |   server { }\n  |          ^\nhelp: a deployment has "
         "one `server`, where each request enters: write one `server { … }` with both bodies, or route each "
         "request to one in a gateway (`queue gw : gateway { route { … } }`, `gw.route();`)"},
        {"link failure at its span", compile_paired(edited("run net", "run nat"), kWorkload, "d.vn", "w.vn", horizon(1)),
         "d.vn: 7:9: link error: unknown stage `nat`\n7 |     run nat (cost(net, 0.1));\n  |         ^^^\n"
         "help: did you mean stage `net`?\nnote: `net` declared at 4:9"},
        {"link failure without a span, text alone", compile_source("fn main() { }", {}),
         "link error: no horizon: supply --horizon T, --instance FILE, or Overrides.horizon"},
        {"validation failure at the statement's first named mention",
         compile_paired(edited("cap (4)", "cap (0)"), kWorkload, "d.vn", "w.vn", horizon(1)),
         "d.vn: 6:10: session: a hold on pool `kv` waits for 1 units, more than its cap 0\n"
         "6 |     hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  |          ^^"},
        {"another failure of a program with an unreached stage stays at its statement",
         compile_paired(edited({{"cap (4)", "cap (0)"}, {"run net (cost(net, 0.1));", ""}}), kWorkload, "d.vn",
                        "w.vn", horizon(1)),
         "d.vn: 6:10: session: a hold on pool `kv` waits for 1 units, more than its cap 0\n"
         "6 |     hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  |          ^^"},
        {"pool failure at the pool's declaration, its statement marker placed",
         compile_paired(edited({{"cap (4)", "cap (4.5)"}, {"0.5)); }", "0.5)); } cache (cost(kv, 1));"}}),
                        kWorkload, "d.vn", "w.vn", horizon(1)),
         "d.vn: 2:8: pool `kv` holds tokens (the `cache` of the hold at 6:10), and its cap 4.5 is not a whole "
         "number of them; write the rounding it means: `floor(…)` or `ceil(…)` (#661)\n"
         "2 |   pool kv { cap (4.5); }\n  |        ^^"},
        {"engine failure at the engine's declaration",
         compile_paired("fn main() {\n"
                        "  device gpu { kv cap 1000; }\n"
                        "  engine llm on gpu {\n"
                        "    tokens cap 2048.5;\n"
                        "    scheduler { admit waiting taking kv (request.input); }\n"
                        "    worker { forward (0.001 * batch.tokens); }\n"
                        "  }\n"
                        "  pool kv on gpu { }\n"
                        "  server (p, o) { llm (p, o); }\n"
                        "}\n",
                        "workload {\n  arrive poisson (2);\n  init { set p = 10; set o = 2; }\n  send (p, o);\n"
                        "  session { turn; }\n}\n",
                        "d.vn", "w.vn", horizon(1)),
         "d.vn: 3:10: engine `llm`'s `tokens cap` is a number of tokens, and `2048.5` may not be a whole number "
         "(`2048.5` is a fraction); write the rounding it means: `floor(…)` or `ceil(…)` (#661)\n"
         "3 |   engine llm on gpu {\n  |          ^^^"},
        {"unreached stage at its declaration",
         compile_paired(edited("run net (cost(net, 0.1));", ""), kWorkload, "d.vn", "w.vn", horizon(1)),
         "d.vn: 4:9: stage `net` is run by no statement: no request reaches it, so the deployment view would "
         "leave it out\n4 |   stage net : delay;\n  |         ^^^\nhelp: run it, or call an entry of its queue, "
         "from the server or a gateway's `route`; or remove it"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error(), c.want) << c.what;
    }
}

TEST(CompileText, SettingsReachTheProgram) {
    RunSettings s = horizon(30);
    s.warmup = 2;
    s.seed = 7;
    s.arrivals = 11;
    s.trace = "rows.csv";
    // A workload that replays no trace is refused one.
    auto refused = compile_paired(kDeployment, kWorkload, "d.vn", "w.vn", s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kTraceForNoReplay);
    std::string replaying(kWorkload);
    // Adding a trace line before the session makes the workload replay one, and the caller's
    // rows.csv then replaces the t.csv written in the text.
    replaying.insert(replaying.find("  session"), "  trace \"t.csv\";\n");
    auto program = compile_paired(kDeployment, replaying, "d.vn", "w.vn", s);
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(program->horizon, 30);
    EXPECT_EQ(program->warmup, 2);
    EXPECT_EQ(program->seed, 7u);
    EXPECT_EQ(program->arrivals, 11u);
    EXPECT_EQ(program->trace, "rows.csv") << "the caller's trace is set before validation";

    // A program argument's value sizes the pool; a `def` override replaces a body.
    const std::string with_args =
        "use \"std/args\";\ndef width() { 2 }\nfn main() {\n  let n = args.number(\"n\", 4);\n"
        "  pool kv { cap (n); }\n  stage gpu : fifo(width());\n  server {\n"
        "    hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); }\n  }\n}\n";
    RunSettings o = horizon(5);
    // The value of `n` is an expression, so the pool's cap comes out as 6, not the default 4.
    ASSERT_EQ(o.set("n", "2*3"), std::nullopt);
    // Replaces the body of `width`, which the text defines as 2.
    ASSERT_EQ(o.define("width", "5"), std::nullopt);
    auto overridden_program = compile_paired(with_args, kWorkload, "d.vn", "w.vn", o);
    ASSERT_TRUE(overridden_program) << overridden_program.error();
    // kv is the program's only pool, so it is at index 0.
    EXPECT_EQ(overridden_program->pools.at(0).cap, 6);
}

TEST(CompileText, ViewingTwinsNeedNoHorizon) {
    // A viewing compile with no horizon gets the largest finite double, while the plain compile
    // below fails with "no horizon".
    auto viewed = compile_paired_inspected(kDeployment, kWorkload, "d.vn", "w.vn", {});
    ASSERT_TRUE(viewed) << viewed.error();
    EXPECT_EQ(viewed->horizon, 1.7976931348623157e308);
    auto given = compile_paired_inspected(kDeployment, kWorkload, "d.vn", "w.vn", horizon(9));
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(given->horizon, 9);
    auto plain = compile_paired(kDeployment, kWorkload, "d.vn", "w.vn", {});
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().find("no horizon"), std::string::npos) << plain.error();
}

TEST(CompileText, EveryViewingTwinGivesAHorizon) {
    const fs::path dir = vorn::testing::own_temp_dir("vorn_compile_viewing");
    fs::create_directories(dir);
    std::ofstream(dir / "m.vn") << "fn main() { }\n";
    std::ofstream(dir / "d.vn") << kDeployment;
    std::ofstream(dir / "w.vn") << kWorkload;
    // Each pair is the settings given and the horizon expected: none gives the largest finite
    // double, and horizon(9) gives 9.
    for (const auto& [given, want] : {std::pair{RunSettings{}, 1.7976931348623157e308}, {horizon(9), 9.0}}) {
        const Compiled twins[] = {
            compile_inspected("fn main() { }", given),
            compile_paired_inspected(kDeployment, kWorkload, "d.vn", "w.vn", given),
            load_inspected(dir / "m.vn", given),
            load_paired_inspected(dir / "d.vn", dir / "w.vn", given),
        };
        // The index names the twin that failed: 0 text, 1 paired text, 2 file, 3 paired files.
        for (std::size_t i = 0; i < std::size(twins); ++i) {
            ASSERT_TRUE(twins[i]) << i << ": " << twins[i].error();
            EXPECT_EQ(twins[i]->horizon, want) << i;
        }
    }
    fs::remove_all(dir);
}

TEST(CompileText, DeepNestingIsOneMessage) {
    // 200000 opening parentheses or unary minuses go far past kMaxNesting, and the compile must
    // give one message instead of exhausting the stack.
    for (const std::string_view unit : {"(", "-"}) {
        // This prefix is 20 characters long, so the i-th unit opens at column 20 + i.
        std::string text = "fn main() { let x = ";
        for (int i = 0; i < 200000; ++i) text += unit;
        text += "1";
        // Parentheses are closed so that depth is the only fault; unary minus needs no closing.
        if (unit == "(") text.append(200000, ')');
        text += "; }";
        // A horizon is given so the failure cannot come from linking.
        auto got = compile_source(text, horizon(1));
        ASSERT_FALSE(got);
        // The level past the limit opens at column 20 + kMaxNesting + 1.
        EXPECT_TRUE(got.error().starts_with(fmt::format("1:{}: {}\n1 | ", 21 + platform::kMaxNesting,
                                                        platform::kNestingTooDeep)))
            << got.error().substr(0, 200);
    }
}

}  // namespace
}  // namespace vorn
