/*
 * Tests for reading session traces from CSV files. `read_trace` parses one named file into
 * sessions of turns. `load_trace` takes the trace named in a program and joins a relative name to
 * an optional base directory before reading it. Error messages quote the path as it was joined, so
 * a name that stays relative also stays relative in the message. `run_ir` checks the program's IR
 * version before it reads any trace.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "ir/program.hpp"
#include "lib/run.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(VORN_TEST_DATA) / "python";

// Changes the working directory for one test and restores it.
class InDirectory {
public:
    // The current path is saved before the change. The destructor puts it back even when an ASSERT
    // leaves the test early, so later tests in the process see the directory they started in.
    explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// A default program whose only set field is `trace`; nullopt stands for a program that replays no
// trace.
ir::Program replaying(std::optional<std::string> trace) {
    ir::Program p;
    p.trace = std::move(trace);
    return p;
}

TEST(ReadTrace, SessionsOfTheFile) {
    auto corpus = read_trace(kData / "two_sessions.csv");
    ASSERT_TRUE(corpus) << corpus.error();
    ASSERT_EQ(corpus->sessions.size(), 2u);
    EXPECT_EQ(corpus->sessions[0].turns.size(), 2u);
    // The optional sixth column, `forced`, is read as a number like the others.
    EXPECT_EQ(corpus->sessions[1].turns[0].new_tokens, 300.0);
    EXPECT_EQ(corpus->sessions[1].turns[0].forced, 1.0);
}

TEST(ReadTrace, MessagesNameThePathRead) {
    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {kData / "absent.csv", "cannot read trace " + (kData / "absent.csv").string() +
                                   ": No such file or directory"},
        {kData, "cannot read trace " + kData.string() + ": Is a directory"},
        {kData / "empty.csv",
         "trace " + (kData / "empty.csv").string() +
             ": empty trace\nhelp: add a data row using session,turn,new,out,think[,forced]"},
        {kData / "short_row.csv",
         "trace " + (kData / "short_row.csv").string() +
             ": line 2: expected 5 or 6 fields, got 4\nhelp: use session,turn,new,out,think[,forced]"},
    };
    for (const auto& c : cases) {
        auto corpus = read_trace(c.path);
        ASSERT_FALSE(corpus) << c.path;
        EXPECT_EQ(corpus.error(), c.message);
    }
}

TEST(LoadTrace, NoTraceReadsNothing) {
    // With no trace to read, the result is a success holding an empty optional, and the base, a
    // folder that does not exist, is never used.
    auto corpus = load_trace(replaying(std::nullopt), fs::path("/nonexistent"));
    ASSERT_TRUE(corpus);
    EXPECT_FALSE(corpus->has_value());
}

TEST(LoadTrace, RelativePathsJoinTheBaseDirectory) {
    // One level up, so that "python/two_sessions.csv" joined to it names the same file as the
    // first case.
    const auto parent = kData.parent_path();  // tests/data
    struct Case {
        std::string trace;
        std::optional<fs::path> base;
        bool ok;
        std::string message;  // when not ok
    };
    const Case cases[] = {
        {"two_sessions.csv", kData, true, ""},
        {"python/two_sessions.csv", parent, true, ""},
        // an absolute path is read unchanged whatever the base
        {(kData / "two_sessions.csv").string(), fs::path("/nonexistent"), true, ""},
        {"absent.csv", kData, false,
         "cannot read trace " + (kData / "absent.csv").string() + ": No such file or directory"},
        {"empty.csv", kData, false,
         "trace " + (kData / "empty.csv").string() +
             ": empty trace\nhelp: add a data row using session,turn,new,out,think[,forced]"},
        // an empty base (the directory of a bare file name) leaves the path relative
        {"absent.csv", fs::path(""), false, "cannot read trace absent.csv: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto corpus = load_trace(replaying(c.trace), c.base);
        if (c.ok) {
            ASSERT_TRUE(corpus) << c.trace << ": " << corpus.error();
            ASSERT_TRUE(corpus->has_value());
            EXPECT_EQ((*corpus)->sessions.size(), 2u);
        } else {
            ASSERT_FALSE(corpus) << c.trace;
            EXPECT_EQ(corpus.error(), c.message);
        }
    }
}

// With a nullopt base the name is read as given, against the directory `InDirectory` switched to.
TEST(LoadTrace, WithoutBaseReadsFromTheCurrentDirectory) {
    InDirectory here(kData);
    auto corpus = load_trace(replaying("two_sessions.csv"), std::nullopt);
    ASSERT_TRUE(corpus) << corpus.error();
    EXPECT_EQ((*corpus)->sessions.size(), 2u);
    auto missing = load_trace(replaying("absent.csv"), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read trace absent.csv: No such file or directory");
}

TEST(RunIr, InvalidProgramIsRefusedBeforeItsTraceIsRead) {
    ir::Program p = replaying("absent.csv");
    // The version check comes first: the message names version 13, not the missing absent.csv.
    p.version = 13;
    auto report = run_ir(p, kData);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "IR version 13 (this interpreter reads 14)");
}

}  // namespace
}  // namespace vorn
