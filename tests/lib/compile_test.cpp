/*
 * Tests of the library's load and compile entry points: which refusal comes first when run
 * settings meet an IR file or paired text files, how far argument declarations are scanned, how
 * run settings are copied for inspection, and how present settings replace those stored in IR. A
 * fixture gives each test its own temporary directory of small files and removes it afterwards.
 * Helper functions build RunSettings with a program argument, a def override, or both. Error texts
 * are compared whole, so changing any message or the order of checks means changing the expected
 * strings here.
 */
#include "lib/compile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "frontend/growth.hpp"
#include "ir/json/document.hpp"
#include "temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Writes an empty-object file under two extensions that differ only in case, a deployment with an
// empty main, and a file that declares sessions but has no `workload { … }` block.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vorn::testing::own_temp_dir("vorn_lib_compile");
        fs::create_directories(dir_);
        std::ofstream(dir_ / "m.json") << "{}";  // never parsed by the refusals below
        // The upper-case copy is read as program text, not IR, so its `{}` fails to parse at 1:1
        // instead of being refused for its overrides.
        std::ofstream(dir_ / "m.JSON") << "{}";
        std::ofstream(dir_ / "d.vn") << "fn main() { }\n";
        // Pairing d.vn with this file reads and parses both, then fails at 1:1 of w.vn because no
        // workload block is declared.
        std::ofstream(dir_ / "w.vn") << "sessions poisson(1) { }\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// A program argument, which an IR file refuses with kArgsForIr.
RunSettings with_sets() {
    RunSettings s;
    s.set_num("n", 4);
    return s;
}

// A def override, which an IR file refuses with kDefsForIr.
RunSettings with_defs() {
    RunSettings s;
    s.define("rate", "3");
    return s;
}

// Both kinds of override; the expected kArgsForIr shows that arguments are checked before
// definitions.
RunSettings with_both() {
    RunSettings s = with_defs();
    s.set("n", "2*3");
    return s;
}

TEST_F(Files, RefusalsAndTheirOrder) {
    struct Case {
        const char* what;
        Compiled result;
        std::string message;
    };
    const std::string missing = (dir_ / "absent.json").string();
    // Every load runs while the array is built; each row pairs one call with the exact message it
    // must fail with, and several rows pin which check comes first.
    const Case cases[] = {
        {"sets for IR", load(dir_ / "m.json", with_sets()), std::string(kArgsForIr)},
        {"defs for IR", load(dir_ / "m.json", with_defs()), std::string(kDefsForIr)},
        {"both for IR", load(dir_ / "m.json", with_both()), std::string(kArgsForIr)},
        {"missing IR with sets", load(dir_ / "absent.json", with_sets()),
         "cannot read " + missing + ": No such file or directory"},
        {"upper-case extension is text", load(dir_ / "m.JSON", with_sets()),
         "1:1: executable declarations belong inside `fn main() { … }`; only `use`, `def` and "
         "constants belong outside it\n1 | {}\n  | ^"},
        {"IR deployment of a pair", load_paired(dir_ / "absent.json", dir_ / "absent.vn", {}),
         std::string(kPairedIr)},
        {"missing deployment of a pair", load_paired(dir_ / "absent.vn", dir_ / "w.vn", {}),
         "cannot read " + (dir_ / "absent.vn").string() + ": No such file or directory"},
        {"missing workload of a pair", load_paired(dir_ / "d.vn", dir_ / "absent.vn", {}),
         "cannot read " + (dir_ / "absent.vn").string() + ": No such file or directory"},
        {"both of a pair missing: the deployment is read first",
         load_paired(dir_ / "absent-d.vn", dir_ / "absent-w.vn", {}),
         "cannot read " + (dir_ / "absent-d.vn").string() + ": No such file or directory"},
        // A path is shown with its control characters escaped.
        {"missing file with an escape in its name", load(dir_ / "a\x1b[2Jb.vn", {}),
         "cannot read " + dir_.string() + "/a\\x1b[2Jb.vn: No such file or directory"},
        {"pair, read and parsed", load_paired(dir_ / "d.vn", dir_ / "w.vn", {}),
         (dir_ / "w.vn").string() + ": 1:1: a workload file declares `workload { … }`\n"
         "1 | sessions poisson(1) { }\n  | ^"},
    };
    // Each case must fail, and `what` names the failing row in the assertion output.
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error(), c.message) << c.what;
    }
}

// The names program text declares are read only as far as a program's text may go, the
// deployment and the workload sharing that room as a compile does: a declaration past it is
// not read, however long the text.
TEST_F(Files, DeclaredArgumentsWithinTheTokenLimit) {
    // The call is left unclosed so that each declaration adds exactly kDeclaring tokens and
    // nothing more.
    const auto declaring = [](std::string_view name) { return fmt::format("args.number(\"{}\"\n", name); };
    constexpr std::size_t kDeclaring = 5;  // `args` `.` `number` `(` and the string
    // Each `x` line counts as one token, so the filler's length sets where the second declaration
    // falls.
    const auto filler = [](std::size_t tokens) {
        std::string text;
        for (std::size_t i = 0; i < tokens; ++i) text += "x\n";
        return text;
    };
    const auto write = [&](const char* file, const std::string& text) {
        std::ofstream(dir_ / file) << text;
        return dir_ / file;
    };
    // With over = 0 the two declarations and the filler fill the token limit exactly, so both
    // names are read; with over = 1 the second declaration starts one token past it and is
    // dropped.
    const std::size_t room = frontend::kMaxTextTokens - 2 * kDeclaring;
    for (const std::size_t over : {0, 1}) {
        const auto one = write("long.vn", declaring("a") + filler(room + over) + declaring("b"));
        // Paired, the deployment holds `a` and the filler while the workload holds `b`, so `b`
        // falls on the same boundary because the limit is shared.
        const auto deployment = write("long_d.vn", declaring("a") + filler(room + over));
        const auto workload = write("long_w.vn", declaring("b"));
        const std::vector<std::string> want = over == 0 ? std::vector<std::string>{"a", "b"}
                                                        : std::vector<std::string>{"a"};
        // A nullopt workload means the deployment is a single text on its own.
        EXPECT_EQ(declared_arguments(one, std::nullopt), want) << over;
        EXPECT_EQ(declared_arguments(deployment, workload), want) << over;
    }
    // Ten times the limit is read no further.
    const auto long_text = write("longer.vn", declaring("a") + filler(10 * frontend::kMaxTextTokens) + declaring("b"));
    EXPECT_EQ(declared_arguments(long_text, std::nullopt), std::vector<std::string>{"a"});
}

// Settings with only horizon, seed and trace pass; a program argument is refused before a def.
TEST(RefuseTextOverrides, ArgumentsBeforeDefinitions) {
    EXPECT_TRUE(refuse_text_overrides({}));
    RunSettings only_run;
    only_run.horizon = 3;
    only_run.seed = 9;
    only_run.trace = "t.csv";
    EXPECT_TRUE(refuse_text_overrides(only_run));
    EXPECT_EQ(refuse_text_overrides(with_sets()).error(), kArgsForIr);
    EXPECT_EQ(refuse_text_overrides(with_defs()).error(), kDefsForIr);
    EXPECT_EQ(refuse_text_overrides(with_both()).error(), kArgsForIr);
}

TEST(Inspected, HorizonIsTheGivenOneOrTheLargestFinite) {
    RunSettings s = with_both();
    s.warmup = 2;
    s.seed = 5;
    s.arrivals = 7;
    s.trace = "t.csv";
    // The returned copy gets the largest finite double as its horizon when none is set, and every
    // other field is copied unchanged.
    RunSettings copy = inspected(s);
    EXPECT_EQ(copy.horizon, 1.7976931348623157e308);
    EXPECT_FALSE(s.horizon);  // the caller's value is untouched
    EXPECT_EQ(copy.warmup, s.warmup);
    EXPECT_EQ(copy.seed, s.seed);
    EXPECT_EQ(copy.arrivals, s.arrivals);
    EXPECT_EQ(copy.trace, s.trace);
    EXPECT_EQ(copy.sets, s.sets);
    EXPECT_EQ(copy.defs, s.defs);
    s.horizon = 12.5;
    // A horizon that is present is kept as given.
    EXPECT_EQ(inspected(s).horizon, 12.5);
}

TEST(RunSettings, DefineReplacesAndOverriddenListsNames) {
    RunSettings s;
    s.define("a", "1");
    s.define("b", "2");
    // Redefining `a` drops its earlier entry and appends the new body, so defs holds `b` and then
    // `a`.
    s.define("a", "3");
    ASSERT_EQ(s.defs.size(), 2u);
    EXPECT_EQ(s.defs[1], (std::pair<std::string, std::string>{"a", "3"})) << "a replaced body comes last";
    s.set_num("x", 1);
    s.set("y", "2*3");
    s.set_num("x", 2);
    // overridden lists the set names in call order, repeats included, so `x` appears twice.
    EXPECT_EQ(overridden(s), (std::vector<std::string>{"x", "y", "x"}));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The stored IR programs used by the LoadIr tests sit in the python subdirectory of
// VORN_TEST_DATA.
const fs::path kData = fs::path(VORN_TEST_DATA) / "python";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// With empty settings, load must equal a direct parse of the file; chat.json stores horizon 20, an
// arrival limit of 40 and no trace.
TEST(LoadIr, ReadsTheStoredProgram) {
    auto program = load(kData / "chat.json", {});
    ASSERT_TRUE(program) << program.error();
    auto direct = ir::from_json(file_text(kData / "chat.json"));
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*program, *direct);
    EXPECT_EQ(program->horizon, 20);
    EXPECT_EQ(program->arrivals, 40u);
    EXPECT_FALSE(program->trace);
}

TEST(LoadIr, PresentSettingsReplaceWhatIsStored) {
    RunSettings s;
    s.horizon = 50;
    s.warmup = 5;
    s.seed = 99;
    s.arrivals = 3;
    s.trace = "rows.csv";
    // A program that replays no trace is refused one.
    auto refused = load(kData / "chat.json", s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kTraceForNoReplay);
    // replay.json accepts a trace, and every present field replaces its stored value.
    auto program = load(kData / "replay.json", s);
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(program->horizon, 50);
    EXPECT_EQ(program->warmup, 5);
    EXPECT_EQ(program->seed, 99u);
    EXPECT_EQ(program->arrivals, 3u);
    EXPECT_EQ(program->trace, "rows.csv");

    // Absent settings keep the stored arrival limit and trace.
    auto replay = load(kData / "replay.json", RunSettings{.horizon = 7.0});
    ASSERT_TRUE(replay) << replay.error();
    // With only a horizon given, the trace stored in replay.json is kept, and so is its absence of
    // an arrival limit.
    EXPECT_EQ(replay->trace, "two_sessions.csv");
    EXPECT_EQ(replay->horizon, 7);
    EXPECT_FALSE(replay->arrivals);
    auto limited = load(kData / "chat.json", RunSettings{.seed = 1});
    ASSERT_TRUE(limited) << limited.error();
    // With only a seed given, chat.json keeps its stored arrival limit of 40.
    EXPECT_EQ(limited->arrivals, 40u);
}

TEST(LoadIr, SettingsAreValidatedWithTheProgram) {
    // A warm-up past the stored horizon: the stored program is valid, the result is not.
    for (const RunSettings& s : {RunSettings{.warmup = 25.0}, RunSettings{.horizon = 1.0},
                                 RunSettings{.horizon = std::numeric_limits<double>::infinity()}}) {
        auto program = load(kData / "chat.json", s);
        ASSERT_FALSE(program);
        // A warmup of 25 passes chat.json's stored horizon of 20, and a horizon of 1 or infinity
        // fails the same check.
        EXPECT_EQ(program.error(), "run: need 0 <= warmup < horizon");
    }
}

TEST(LoadIr, ViewingKeepsTheStoredHorizon) {
    // Without a horizon in the settings, the inspected load keeps the 20 stored in the file.
    auto viewed = load_inspected(kData / "chat.json", {});
    ASSERT_TRUE(viewed) << viewed.error();
    EXPECT_EQ(viewed->horizon, 20);
}

TEST(LoadIr, ReaderMessagesPassThrough) {
    const fs::path dir = vorn::testing::own_temp_dir("vorn_lib_load_ir");
    fs::create_directories(dir);
    std::ofstream(dir / "empty.json") << "";
    std::ofstream(dir / "old.json") << R"({"version": 13})";
    auto empty = load(dir / "empty.json", {});
    auto old = load(dir / "old.json", {});
    // The directory is removed before the assertions, so a failing assertion cannot leave it
    // behind.
    fs::remove_all(dir);
    ASSERT_FALSE(empty);
    // Reader messages pass through unchanged, for an empty file and for a version the reader does
    // not accept.
    EXPECT_EQ(empty.error(), "IR: EOF while parsing a value at line 1 column 0");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "IR version 13 (this interpreter reads 14)");
}

}  // namespace
}  // namespace vorn
