// Long reads and compiles stop when the thread's interrupt asks: a FIFO nobody writes to, a long
// program text, a large IR text; and a file past the size bound is refused without being read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ir/json/reader.hpp"
#include "lib/compile.hpp"
#include "lib/files.hpp"
#include "lib/run.hpp"
#include "platform/interrupt.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder of this test's own, removed at the end.
struct Folder {
    // The directory mkdtemp created; the destructor removes it along with everything in it.
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "vorn-interrupt-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place, so it is given the string's own writable
        // buffer.
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
};

// With no InterruptScope open on this thread, interrupted() reports false.
TEST(Interrupt, NoScopeNeverStops) { EXPECT_FALSE(platform::interrupted()); }

TEST(Interrupt, ScopesNestAndTheInnerOneWins) {
    std::atomic<bool> outer{false};
    std::atomic<bool> inner{true};
    const platform::InterruptScope a(platform::Interrupt{.stop = &outer});
    EXPECT_FALSE(platform::interrupted());
    {
        const platform::InterruptScope b(platform::Interrupt{.stop = &inner});
        EXPECT_TRUE(platform::interrupted());
    }
    EXPECT_FALSE(platform::interrupted());
    // The flag is read at each call, not when the scope opened, so setting the outer one now takes
    // effect.
    outer = true;
    EXPECT_TRUE(platform::interrupted());
}

// The poll runs at most once per kPollEvery slice. The 1,000 checks inside the first slice call it
// 0 times. After one slice it runs, calls becomes 1, and it answers false. After another slice
// calls is 2, 2 >= 2 answers true, and interrupted() then stays true without polling again.
TEST(Interrupt, PollRunsAtMostOncePerSlice) {
    int calls = 0;
    // The lambda captures nothing, so the counter reaches it through the context pointer.
    auto poll = [](void* c) {
        ++*static_cast<int*>(c);
        return *static_cast<int*>(c) >= 2;
    };
    const platform::InterruptScope scope(platform::Interrupt{.poll = poll, .context = &calls});
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(platform::interrupted());
    EXPECT_EQ(calls, 0);  // the first slice has not passed
    // The extra 5 ms makes sure the slice has surely passed.
    std::this_thread::sleep_for(platform::kPollEvery + 5ms);
    EXPECT_FALSE(platform::interrupted());
    EXPECT_EQ(calls, 1);
    std::this_thread::sleep_for(platform::kPollEvery + 5ms);
    EXPECT_TRUE(platform::interrupted());
    EXPECT_TRUE(platform::interrupted());  // stays stopped without polling again
    EXPECT_EQ(calls, 2);
}

TEST(Interrupt, FifoWithoutWriterStopsSoonAfterTheRequest) {
    const Folder folder;
    const fs::path fifo = folder.path / "trace.csv";
    // No one ever opens this FIFO for writing, so a read of it waits and can only end by noticing
    // the stop.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    // The flag is set 100 ms in, while the read is already waiting, so the read has to check the
    // interrupt while it waits.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    std::expected<std::string, std::string> text;
    {
        const platform::InterruptScope scope(platform::Interrupt{.stop = &stop});
        text = read_text(fifo);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), platform::kStopped);
    // 600 ms allows up to 500 ms after the 100 ms request.
    EXPECT_LT(took, 600ms);
    // The trace reader says the same, through its own message.
    const platform::InterruptScope scope(platform::Interrupt{.stop = &stop});
    auto corpus = read_trace(fifo);
    ASSERT_FALSE(corpus);
    // read_trace wraps kStopped in its own message, so the test only checks that the message
    // contains it.
    EXPECT_NE(corpus.error().find(platform::kStopped), std::string::npos) << corpus.error();
}

// No scope is open here, so the read waits for the writer, which opens the FIFO 80 ms later, and
// returns all it wrote.
TEST(Interrupt, FifoIsReadWhenItsWriterComes) {
    const Folder folder;
    const fs::path fifo = folder.path / "text.vn";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(80ms);
        // This open waits until the reader has the FIFO open, so it pairs with the open inside
        // read_text.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "abc\n", 4), 4);
        ::close(fd);
    });
    auto text = read_text(fifo);
    writer.join();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "abc\n");
}

TEST(Interrupt, FileBeyondTheBoundIsRefusedUnread) {
    const Folder folder;
    const fs::path big = folder.path / "big.json";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: no disk is used, and the refusal comes from the size alone.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxFileBytes + 1)), 0);
    ::close(fd);
    // The file is one byte past kMaxFileBytes, so read_text refuses it with kFileTooLarge.
    auto text = read_text(big);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), kFileTooLarge);
    // load reports the same refusal in its own message, which names the 1 GiB bound.
    auto program = load(big, RunSettings{});
    ASSERT_FALSE(program);
    EXPECT_NE(program.error().find("larger than 1 GiB"), std::string::npos) << program.error();
}

TEST(Interrupt, LongTextsStopWhenAsked) {
    // The flag is set before any compile starts, and each text is large, so every compile below is
    // expected to stop rather than finish.
    std::atomic<bool> stop{true};
    std::string comments;
    for (int i = 0; i < 20000; ++i) comments += "// a comment line\n";
    std::string block = "/*" + std::string(1 << 20, 'x') + "*/";
    std::string ir = "[";
    // ir is one outer array holding 10,001 empty arrays, so the value is long but flat.
    for (int i = 0; i < 10000; ++i) ir += "[],";
    ir += "[]]";
    // One token, comment or run of whitespace may fill the text: each is read in pieces.
    const std::string run(4 << 20, 'a');
    const std::string blanks = std::string(4 << 20, ' ') + "1";
    const std::string line = "// " + run;
    const std::string word = "let " + run;
    const std::string quoted = "\"" + run + "\"";
    const std::string digits = std::string(4 << 20, '1');
    const platform::InterruptScope scope(platform::Interrupt{.stop = &stop});
    for (const std::string* text : std::initializer_list<const std::string*>{&comments, &block, &blanks, &line, &word, &quoted, &digits}) {
        auto program = compile_source(*text, RunSettings{});
        ASSERT_FALSE(program);
        EXPECT_NE(program.error().find(platform::kStopped), std::string::npos) << program.error();
    }
    // The IR reader likewise; a stop is not placed in the text.
    const std::string ir_blanks = std::string(4 << 20, '\n') + "[]";
    // quoted, a 4 MiB string, is also a JSON string, so the IR reader gets it too.
    for (const std::string* text : std::initializer_list<const std::string*>{&ir, &ir_blanks, &quoted}) {
        ir::json::Reader reader(*text);
        auto skipped = reader.skip_value();
        ASSERT_FALSE(skipped);
        EXPECT_EQ(skipped.error(), platform::kStopped);
    }
}

// The value itself is read whole, and the stop only appears while finish() passes the 4 MiB of
// trailing blanks; a stop there must not count as a clean end.
TEST(Interrupt, AStopDuringTrailingWhitespaceIsNoSuccess) {
    std::atomic<bool> stop{true};
    const std::string text = "[]" + std::string(4 << 20, ' ');
    const platform::InterruptScope scope(platform::Interrupt{.stop = &stop});
    ir::json::Reader reader(text);
    ASSERT_TRUE(reader.skip_value());
    auto finished = reader.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), platform::kStopped);
}

}  // namespace
}  // namespace vorn
