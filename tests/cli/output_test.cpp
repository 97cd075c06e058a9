// The files `Outputs` empties in place (reached through another process's descriptor under
// /proc): once one is emptied its write runs to its end whatever the stop, which lands right after
// it, before the next file is emptied; a write that fails once its file was emptied says so, and
// how much of the text the file holds. The stop, or the loss of room, is raised from the hook
// called after each piece of such a write, so each case lands at a known piece without timing.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/output.hpp"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A folder of the case's own, removed with everything in it at the end.
struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "vorn-outputs-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Another process that holds files open for writing on its descriptors and waits, doing nothing,
// until the case ends it; `/proc/PID/fd/N` reaches each file through it.
class Holder {
public:
    explicit Holder(const std::vector<fs::path>& files) {
        for (const auto& file : files) fds_.push_back(::open(file.c_str(), O_WRONLY | O_APPEND));
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the case's process, should that end first.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        for (const int fd : fds_) ::close(fd);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return pid_ > 0 && std::ranges::none_of(fds_, [](int fd) { return fd < 0; }); }
    fs::path descriptor(std::size_t i) const { return fmt::format("/proc/{}/fd/{}", pid_, fds_.at(i)); }

private:
    std::vector<int> fds_;
    pid_t pid_ = -1;
};

// The file size limit, lowered for a case and put back after it, with the kernel's SIGXFSZ
// ignored meanwhile so that a write past it fails (as the tool has it) rather than ending the test.
class SizeLimit {
public:
    SizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &disposition_);
    }
    SizeLimit(const SizeLimit&) = delete;
    SizeLimit& operator=(const SizeLimit&) = delete;
    ~SizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::sigaction(SIGXFSZ, &disposition_, nullptr);
    }
    void lower_to(rlim_t bytes) const {
        rlimit now = before_;
        now.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }

private:
    rlimit before_{};
    struct sigaction disposition_{};
};

// Three files emptied in the order they are given: the dump (a line), the log (several pieces)
// and the report, each holding bytes of its own before. At the `at`-th piece written (counting
// from 1, over all the emptied files), the case stops the command or lowers the size limit to
// what the file being written holds.
enum class Event { Stop, SizeLimit };
struct Case {
    const char* name;
    Event event;
    int at;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"AStopAsTheDumpIsWrittenLandsAfterIt", Event::Stop, 1},
    {"AStopAsTheFirstPieceOfTheLogIsWrittenLandsAfterTheWholeLog", Event::Stop, 2},
    {"TheSizeLimitReachedAfterTheFirstPieceOfTheLogSaysItWasEmptied", Event::SizeLimit, 2},
};

class EmptiedInPlace : public testing::TestWithParam<Case> {};

TEST_P(EmptiedInPlace, IsWrittenWholeOrSaysWhatItHolds) {
    const Case& c = GetParam();
    Folder folder;
    const std::vector<std::string> names{"dump", "log", "report"};
    const std::vector<std::string> texts{"kind,name,time\n", std::string(3 * 1024 * 1024 + 17, 'L'),
                                         "report\n"};
    std::vector<fs::path> files;
    for (const auto& name : names) {
        files.push_back(folder.path / name);
        write_file(files.back(), "before: " + name + "\n");
    }
    Holder holder(files);
    ASSERT_TRUE(holder.ready());

    std::atomic<bool> stop{false};
    const SizeLimit limit;
    Outputs outputs(&stop);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto slot = outputs.open(holder.descriptor(i), "the " + names[i]);
        ASSERT_TRUE(slot.has_value()) << slot.error();
        outputs.set(*slot, texts[i]);
    }
    int pieces = 0;
    std::uintmax_t held_at_event = 0;
    outputs.after_each_piece([&] {
        if (++pieces != c.at) return;
        if (c.event == Event::Stop) {
            stop = true;
        } else {
            held_at_event = fs::file_size(files[1]);
            limit.lower_to(held_at_event);
        }
    });
    const auto committed = outputs.commit();

    ASSERT_FALSE(committed.has_value());
    EXPECT_GE(pieces, c.at);
    // The report, emptied last, is never reached.
    EXPECT_EQ(read_file(files[2]), "before: report\n");
    EXPECT_EQ(read_file(files[0]), texts[0]);
    const std::string sent_dump = fmt::format("the dump to {}", holder.descriptor(0).string());
    if (c.event == Event::Stop) {
        EXPECT_EQ(committed.error(), "stopped");
        EXPECT_TRUE(outputs.stopped());
        if (c.at == 1) {
            // stopped before the log was emptied
            EXPECT_EQ(read_file(files[1]), "before: log\n");
            EXPECT_EQ(outputs.sent(), fmt::format(" (already sent: {})", sent_dump));
        } else {
            EXPECT_EQ(read_file(files[1]), texts[1]);
            EXPECT_EQ(outputs.sent(), fmt::format(" (already sent: {}, the log to {})", sent_dump,
                                                  holder.descriptor(1).string()));
        }
    } else {
        EXPECT_FALSE(outputs.stopped());
        ASSERT_GT(held_at_event, 0U);
        ASSERT_LT(held_at_event, texts[1].size());
        EXPECT_EQ(read_file(files[1]), texts[1].substr(0, held_at_event));
        EXPECT_EQ(committed.error(),
                  fmt::format("cannot write {}: File too large (it was emptied, and holds {} of the log's {} bytes) "
                              "(already sent: {})",
                              holder.descriptor(1).string(), held_at_event, texts[1].size(), sent_dump));
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, EmptiedInPlace, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::cli
