// The stack each entry point asks for holds its walks: compiles of the shapes that nest deepest
// and of the ones that grow after parsing (`let`s reading the one above, nested definition calls,
// aggregates written out, values given beside the text) measure how much of a cleared deep stack
// they touch, which stays within what the text's bound asks for; and the walks of a program at
// the nesting limit (run, draw, write, read back, destroy) stay within what a program asks for.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/depth_bound.hpp"
#include "ir/json/depth.hpp"
#include "ir/json/document.hpp"
#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "lib/run.hpp"
#include "platform/deep_stack.hpp"
#include "platform/nesting.hpp"

#include "deep_texts.hpp"

namespace vorn {
namespace {

using platform::kMaxNesting;

using deep_texts::deployment;
using deep_texts::kWorkload;

std::string repeat(std::size_t n, std::string_view part) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += part;
    return text;
}

// `n` `let`s, each `(…)` `depth` deep around the one above: a tree `n * depth` deep once they
// are written where they are read.
std::string let_chain(std::size_t n, std::size_t depth) {
    std::string text = "  let a0 = x0;\n";
    for (std::size_t i = 1; i <= n; ++i) {
        text += "  let a" + std::to_string(i) + " = " + repeat(depth, "(") + "a" + std::to_string(i - 1) + " + 1" +
                repeat(depth, ")") + ";\n";
    }
    return text;
}

struct Case {
    const char* what;
    std::string deployment;
    RunSettings settings;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    const auto add = [&](const char* what, std::string text, RunSettings settings = {}) {
        settings.horizon = 5;
        settings.seed = 7;
        all.push_back(Case{what, std::move(text), std::move(settings)});
    };
    add("parentheses at the limit", deployment(repeat(kMaxNesting - 10, "(") + "x" + repeat(kMaxNesting - 10, ")")));
    add("a chain at the limit", deployment("x" + repeat(kMaxNesting - 10, " + x")));
    add("conditionals at the limit", deployment(repeat(kMaxNesting - 10, "x > 0 ? x : ") + "x"));
    add("calls at the limit", deployment(repeat(kMaxNesting - 10, "max(1, ") + "x" + repeat(kMaxNesting - 10, ")")));
    // Grown past the limit after parsing: refused by validation after linking walked them.
    add("lets each reading the one above", deployment("x + a12", "", std::string("  let x0 = 1;\n") + let_chain(12, 3000)));
    add("many short lets each reading the one above", deployment("x + a600", "", std::string("  let x0 = 1;\n") + let_chain(600, 40)));
    add("nested definition calls", deployment(repeat(400, "f(") + "x" + repeat(400, ")"), "def f(v) { ((((v + 1)))) + ((v)) }\n"));
    add("an aggregate of 4,096 terms", deployment("sum i in 4096 (" + std::string("x") + repeat(5000, " + i") + ")"));
    std::string aggregate_lets = "  let b0 = 1;\n";
    for (int i = 1; i <= 3; ++i) {
        aggregate_lets += "  let b" + std::to_string(i) + " = sum k in 4096 (k) + b" + std::to_string(i - 1) + ";\n";
    }
    add("aggregates in lets each reading the one above", deployment("x + b3", "", aggregate_lets));
    add("a definition that writes an aggregate out at every call",
        deployment(repeat(8, "g(") + "x" + repeat(8, ")"), "def g(v) { sum k in 512 (k) + v }\n"));
    std::string independent;
    for (int i = 0; i < 40; ++i) independent += "  let c" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    add("many lets that read nothing, with a definition", deployment("x + g(c3)", "def g(v) { v + 1 }\n", independent));
    std::string through_calls = "  let a0 = x0;\n";
    for (int i = 1; i <= 12; ++i) {
        through_calls += "  let a" + std::to_string(i) + " = g(" + repeat(3000, "(") + "a" + std::to_string(i - 1) + repeat(3000, ")") + ");\n";
    }
    add("lets chained through a definition's calls", deployment("x + a12", "def g(v) { v + 1 }\n", std::string("  let x0 = 1;\n") + through_calls));
    std::string hidden = "  let b0 = " + repeat(3000, "(") + "1" + repeat(3000, ")") + ";\n";
    for (int i = 1; i <= 12; ++i) {
        hidden += "  let b" + std::to_string(i) + " = " + repeat(3000, "(") + "getb" + std::to_string(i - 1) + "()" + repeat(3000, ")") + ";\n";
    }
    std::string reading_defs;
    for (int i = 0; i < 12; ++i) reading_defs += "def getb" + std::to_string(i) + "() { b" + std::to_string(i) + " + 1 }\n";
    add("lets read by definitions' bodies", deployment("x + b12", reading_defs, hidden));
    RunSettings valued;
    EXPECT_FALSE(valued.set("n", "sum k in 4096 (k + " + repeat(2000, "(") + "1" + repeat(2000, ")") + ")").has_value());
    add("a value given beside the text", deployment("x + n", "use \"std/args\";\n", "  let n = args.number(\"n\", 1);\n"),
        std::move(valued));
    RunSettings defined;
    EXPECT_FALSE(defined.define("f", "1" + repeat(kMaxNesting - 10, " + 1")).has_value());
    add("a definition given beside the text", deployment("x + f()", "def f() { 1 }\n"), std::move(defined));
    return all;
}

// The most of a cleared deep stack `f` touches, measured before the call gives pages back.
template <class F>
std::size_t touched(F&& f) {
    platform::on_deep_stack([] {});  // this thread's deep stack exists, to be cleared
    platform::clear_deep_stack();
    return platform::on_deep_stack([&] {
        f();
        return platform::deep_stack_high_water();
    });
}

std::size_t compile_need(const Case& c) {
    frontend::DepthBound bound;
    bound.add(c.deployment);
    bound.add(kWorkload);
    for (const auto& def : c.settings.defs) bound.add_definition(def.second);
    for (const std::string& value : c.settings.set_texts) bound.add_value(value);
    return platform::stack_for_levels(bound.levels(), platform::kStackPerTextLevel);
}

TEST(StackNeed, EveryCompileStaysWithinWhatItsTextBounds) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        bool compiled = false;
        const std::size_t used = touched([&] {
            auto program = compile_paired(c.deployment, kWorkload, "d.vn", "w.vn", c.settings);
            compiled = program.has_value();
        });
        const std::size_t need = compile_need(c);
        std::printf("%-45s touched %8zu KiB of %8zu KiB asked (%s)\n", c.what, used / 1024, need / 1024,
                    compiled ? "compiled" : "refused");
        EXPECT_GT(used, std::size_t{0});
        EXPECT_LE(used, need);
    }
}

TEST(StackNeed, TheWalksOfAProgramAtTheLimitStayWithinWhatAProgramAsks) {
    const std::size_t need = platform::stack_for_levels(platform::kProgramLevels);
    RunSettings s;
    s.horizon = 5;
    s.seed = 7;
    for (const std::string& text : {deployment(repeat(kMaxNesting - 10, "(") + "x" + repeat(kMaxNesting - 10, ")")),
                                    deployment("x" + repeat(kMaxNesting - 10, " + x")),
                                    deployment(repeat(kMaxNesting - 10, "- ") + "x")}) {
        std::optional<ir::Program> program;
        platform::on_deep_stack([&] {
            auto compiled = compile_paired(text, kWorkload, "d.vn", "w.vn", s);
            ASSERT_TRUE(compiled.has_value()) << compiled.error();
            program.emplace(std::move(*compiled));
        });
        std::string file;
        const std::vector<std::pair<const char*, std::function<void()>>> walks = {
            {"run", [&] { EXPECT_TRUE(run_ir(*program, std::nullopt).has_value()); }},
            {"draw", [&] { EXPECT_TRUE(draw(*program, "tikz").has_value()); }},
            {"write", [&] { file = ir::to_json(*program); }},
            {"read back", [&] { EXPECT_TRUE(ir::from_json(file).has_value()); }},
            {"destroy", [&] { program.reset(); }},
        };
        for (const auto& [what, walk] : walks) {
            SCOPED_TRACE(what);
            const std::size_t used = touched(walk);
            std::printf("%-10s touched %8zu KiB of %8zu KiB asked\n", what, used / 1024, need / 1024);
            EXPECT_LE(used, need);
        }
        EXPECT_LE(platform::stack_for_levels(ir::json::text_nesting(file)), need);
    }
}

// The flat measure of an IR file's nesting: strings (with escaped quotes) are skipped, and the
// measure stops one past the reader's limit.
TEST(StackNeed, TheFileNestingIsMeasuredFlat) {
    struct Row {
        std::string text;
        std::size_t depth;
    };
    const std::vector<Row> rows = {
        {"{}", 1},
        {"{\"a\": [[1], {\"b\": []}]}", 4},
        {"{\"a\": \"[[[\\\"{{\"}", 1},
        {repeat(50, "[") + repeat(50, "]") + "[]", 50},
        {repeat(platform::kMaxJsonDepth + 100, "["), platform::kMaxJsonDepth + 1},
    };
    for (const Row& r : rows) EXPECT_EQ(ir::json::text_nesting(r.text), r.depth) << r.text.substr(0, 40);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Runs `f` on a new thread with a stack of 8 MiB, the usual size of a thread's stack.
void on_ordinary_thread(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{8} << 20), 0);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

// Whether everything a caller does with a program (compile, validate, run, draw, write, read
// back, destroy) leaves a new thread with an ordinary stack without a deep stack of its own: a
// shallow program is walked in place, a deep one moves.
bool stays_in_place(std::string deployment) {
    bool in_place = false;
    on_ordinary_thread([&] {
        RunSettings settings;
        settings.horizon = 5;
        {
            auto program = compile_paired(deployment, kWorkload, "d.vn", "w.vn", settings);
            ASSERT_TRUE(program) << program.error();
            ASSERT_TRUE(run_ir(*program, std::nullopt));
            ASSERT_TRUE(draw(*program, "svg"));
            auto back = ir::from_json(ir::to_json(*program));
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, *program);
        }
        in_place = platform::deep_stack_high_water() == 0;
    });
    return in_place;
}

TEST(StackNeed, AShallowProgramIsWalkedInPlaceAndADeepOneMoves) {
    EXPECT_TRUE(stays_in_place(deployment("x + 1")));
    EXPECT_TRUE(stays_in_place(deployment(repeat(20, "(") + "x" + repeat(20, ")"))));
    EXPECT_FALSE(stays_in_place(deployment(repeat(3000, "(") + "x" + repeat(3000, ")"))));
}

}  // namespace
}  // namespace vorn
