// The stack guard: a recursion that checks the stack at each step goes as deep as it likes on a
// thread of any size, moving onto segments kept per thread; its values and exceptions come back
// to the caller; the switch touches neither the signal mask nor thread-local state; and where no
// segment can be had the step is refused, and a destructor's step reports it instead of throwing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/assert.hpp"
#include "platform/box.hpp"
#include "platform/stack_guard.hpp"

#include "idle_threads.hpp"

namespace vorn::platform {
namespace {

// A guarded recursion whose frames cannot be merged: each keeps a buffer alive across the call
// below.
std::size_t descend(std::size_t n) {
    if (stack_low()) return on_more_stack([n] { return descend(n); });
    volatile char frame[256];
    frame[0] = static_cast<char>(n);
    if (n == 0) return 0;
    const std::size_t below = descend(n - 1);
    return below + 1 + static_cast<std::size_t>(frame[0] != static_cast<char>(n));
}

std::string fmt_hex(std::uintptr_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// Runs `f` on a new thread whose stack is `bytes`, and returns what it returns.
template <class F>
auto on_thread_of(std::size_t bytes, F f) {
    struct Call {
        F* f;
        std::invoke_result_t<F&> result{};
    } call{&f};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    EXPECT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* c = static_cast<Call*>(p);
                      c->result = (*c->f)();
                      return nullptr;
                  },
                  &call),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return call.result;
}

// Runs `body(role)` in a new process, this test's binary started again for the test `test`
// alone with `role` in its environment, and returns the child's wait status. The child's main
// thread is fresh: its stack has grown no further than the test's own frames.
int in_new_process(const char* test, const std::string& role) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        setenv("VORN_STACK_GUARD_ROLE", role.c_str(), 1);
        const std::string filter = std::string("--gtest_filter=") + test;
        execl("/proc/self/exe", "stack_guard_test", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return status;
}

// The role this process was started for by `in_new_process`, or empty.
std::string role() {
    const char* r = std::getenv("VORN_STACK_GUARD_ROLE");
    return r ? r : "";
}

// A chain of links, each owning the next, built without recursion.
struct Link {
    MaybeBox<Link> next;
};
Link deep_chain(std::size_t n) {
    Link top;
    for (std::size_t i = 0; i < n; ++i) {
        Link up;
        up.next = MaybeBox<Link>(std::move(top));
        top = std::move(up);
    }
    return top;
}

// The writable mappings of exactly a segment's size in this process's map.
std::size_t segment_sized_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) == 3 && end - start == kSegmentBytes &&
            perms[0] == 'r' && perms[1] == 'w') {
            ++count;
        }
    }
    return count;
}

TEST(StackGuard, AGuardedRecursionGoesDeepOnAnyThread) {
    // 200,000 levels of 300 bytes and more: far past the main thread's 8 MiB, on several segments.
    EXPECT_EQ(descend(200'000), 200'000u);
    EXPECT_GE(stack_segments_reached(), 3u);
    // Back on the thread's own stack, only the first segment is kept for the next call.
    EXPECT_LE(stack_segments_held(), 1u);
    for (const std::size_t bytes : {std::size_t{128} << 10, std::size_t{256} << 10, std::size_t{512} << 10}) {
        EXPECT_EQ(on_thread_of(bytes, [] { return descend(50'000); }), 50'000u) << bytes;
    }
}

TEST(StackGuard, ShallowWorkStaysInPlace) {
    std::thread([] {
        EXPECT_EQ(descend(100), 100u);
        EXPECT_EQ(stack_segments_reached(), 0u);
        EXPECT_EQ(at_entry([] { return descend(100); }), 100u);
        EXPECT_EQ(stack_segments_reached(), 0u);
    }).join();
    // A thread too small for the red zone enters a segment once, at the entry point.
    EXPECT_EQ(on_thread_of(std::size_t{128} << 10,
                           [] { return at_entry([] { return descend(1000); }) + stack_segments_reached(); }),
              1001u);
}

TEST(StackGuard, ValuesAndExceptionsComeBackToTheCaller) {
    std::size_t depth = 0;
    const auto deep_value = [&](auto&& self, std::size_t n) -> std::unique_ptr<std::string> {
        if (stack_low()) return on_more_stack([&] { return self(self, n); });
        volatile char frame[512];
        frame[0] = 1;
        if (n == 0) {
            depth = stack_segments_reached();
            return std::make_unique<std::string>("value");
        }
        auto below = self(self, n - 1);
        return frame[0] == 1 ? std::move(below) : nullptr;
    };
    const auto owned = deep_value(deep_value, 60'000);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, "value");
    EXPECT_GT(depth, 1u);
    const auto deep_throw = [&](auto&& self, std::size_t n) -> int {
        if (stack_low()) return on_more_stack([&] { return self(self, n); });
        volatile char frame[512];
        frame[0] = 1;
        if (n == 0) throw std::runtime_error("thrown");
        return self(self, n - 1) + frame[0];
    };
    EXPECT_THROW(deep_throw(deep_throw, 30'000), std::runtime_error);
    try {
        testing::on_next_segment([] { VORN_FATAL("broken"); });
        ADD_FAILURE() << "no exception";
    } catch (const Fatal& e) {
        EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos);
    }
    // The thread goes on working afterwards.
    EXPECT_EQ(descend(100'000), 100'000u);
}

TEST(StackGuard, ACarriedCallBringsBackItsValueItsErrorOrItsThreadsEnd) {
    // Each call is made on a thread of its own and taken back on this one.
    const auto carried = [](auto f) {
        CarriedCall<decltype(f)> call(f);
        pthread_t thread;
        EXPECT_EQ(pthread_create(
                      &thread, nullptr,
                      [](void* p) -> void* {
                          CarriedCall<decltype(f)>::run(p);
                          return nullptr;
                      },
                      &call),
                  0);
        pthread_join(thread, nullptr);
        return call.returned() ? std::optional<int>(call.take()) : std::nullopt;
    };
    EXPECT_EQ(carried([] { return 7; }), 7);
    EXPECT_THROW(carried([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
    // A thread ended from inside the call ends as it was asked to (a swallowed forced unwind
    // would abort the process); the call is then known not to have returned.
    EXPECT_EQ(carried([]() -> int {
                  pthread_exit(nullptr);
              }),
              std::nullopt);
    int ignored = 0;
    auto ends = [&]() -> int { pthread_exit(&ignored); };
    CarriedCall<decltype(ends)> unreturned(ends);
    EXPECT_THROW(unreturned.take(), std::runtime_error);
}

TEST(StackGuard, TheSwitchKeepsTheThreadAndItsSignalMask) {
    thread_local int marker = 0;
    marker = 5;
    const auto outer = std::this_thread::get_id();
    const auto [id, seen] = testing::on_next_segment([] { return std::pair(std::this_thread::get_id(), marker); });
    EXPECT_EQ(id, outer);
    EXPECT_EQ(seen, 5);
    // A signal blocked on a segment stays blocked once the work is back on the thread's own
    // stack: the switch neither saves nor restores the mask.
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    testing::on_next_segment([] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
    });
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(StackGuard, ThreadsHaveSegmentsOfTheirOwn) {
    // Four threads at their deepest at once, each on a segment: four mappings, none of them a
    // thread's own stack, each held by its thread alone.
    constexpr std::size_t kThreads = 4;
    std::latch deepest(kThreads);
    struct Seen {
        std::size_t result = 0;
        std::size_t held = 0;
        // The ends of the mappings that hold the deepest frame and the thread's first frame.
        std::uintptr_t segment = 0;
        std::uintptr_t own = 0;
    } seen[kThreads];
    std::thread threads[kThreads];
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads[i] = std::thread([&deepest, &seen, i] {
            char own = 0;
            seen[i].own = detail::read_stack_mapping(reinterpret_cast<std::uintptr_t>(&own)).high;
            const auto down = [&](auto&& self, std::size_t n) -> std::size_t {
                if (stack_low()) return on_more_stack([&] { return self(self, n); });
                volatile char frame[256];
                frame[0] = 1;
                if (n == 0) {
                    seen[i].segment = detail::read_stack_mapping(reinterpret_cast<std::uintptr_t>(&frame[0])).high;
                    seen[i].held = stack_segments_held();
                    // Every thread holds its segments until all have reached their deepest.
                    deepest.arrive_and_wait();
                    return 0;
                }
                return self(self, n - 1) + static_cast<std::size_t>(frame[0]);
            };
            seen[i].result = down(down, 40'000 * (i + 1));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i].result, 40'000 * (i + 1));
        EXPECT_GE(seen[i].held, 1u) << i;
        EXPECT_NE(seen[i].segment, 0u) << i;
        EXPECT_NE(seen[i].segment, seen[i].own) << i;
        for (std::size_t j = 0; j < kThreads; ++j) {
            if (j != i) {
                EXPECT_NE(seen[i].segment, seen[j].segment) << i << " " << j;
                EXPECT_NE(seen[i].segment, seen[j].own) << i << " " << j;
            }
        }
    }
}

TEST(StackGuard, TheMainThreadsLimitIsReadAsItIsNow) {
    // In a child, so that the test's own limit stays: a first call, then a lower stack limit;
    // the next entry sees it, and work that would have fitted the old limit moves onto segments.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (getpid() != static_cast<pid_t>(gettid())) _exit(3);
        at_entry([] { return descend(10); });
        const rlimit low{std::size_t{2} << 20, RLIM_INFINITY};
        if (setrlimit(RLIMIT_STACK, &low) != 0) _exit(4);
        // 6 MiB of frames: within the first 8 MiB, past the 2 MiB the limit now allows, which
        // would end the child with a fault if the old limit were still believed.
        const std::size_t got = at_entry([] { return descend(20'000); });
        _exit(got == 20'000 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StackGuard, NoSegmentIsARefusalAndADropReportsIt) {
#if VORN_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's allocator maps memory of its own, which the limit refuses";
#endif
    // In a child under an address-space limit that leaves no room for a segment.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread([] {
            // This thread's first segment is mapped before the limit; the next ones cannot be.
            testing::on_next_segment([] {});
            rlimit now{};
            getrlimit(RLIMIT_AS, &now);
            const rlimit tight{std::size_t{1} << 20, now.rlim_max};
            if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(4);
            try {
                descend(1'000'000);
                _exit(5);
            } catch (const StackUnavailable& e) {
                if (std::strstr(e.what(), "of stack, which cannot be had") == nullptr) _exit(6);
            }
            // A step that must not throw is told instead.
            const bool ran = on_more_stack([] {
                const auto drop = [](auto&& self, std::size_t n) -> bool {
                    volatile char frame[256];
                    frame[0] = 1;
                    if (n == 0) return true;
                    bool deeper = true;
                    const bool done = drop_with_stack([&] { deeper = self(self, n - 1); });
                    return done ? deeper && frame[0] == 1 : false;
                };
                return drop(drop, 1'000'000);
            });
            _exit(ran ? 7 : 0);
        }).join();
        _exit(8);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StackGuard, AProcessMapIsReadALineAtATime) {
    // A mapped file's path may make its line of any length; a part of such a line that reads like
    // a mapping holding the address is not one.
    const std::string long_path = "/" + std::string(500, 'a') + "/" + std::string(60, '0') + "-7000 rw-p 0 0 0";
    struct Case {
        std::string maps;
        std::uintptr_t address;
        detail::MappedStack expected;
    };
    const Case cases[] = {
        {"1000-2000 r-xp 00000000 fe:00 1 /bin/x\n3000-5000 rw-p 00000000 00:00 0 [stack]\n", 0x4000, {0x5000, 0x2000}},
        {"1000-2000 r--p 00000000 fe:00 1 " + long_path + "\n6000-8000 rw-p 00000000 00:00 0 [stack]\n", 0x6500,
         {0x8000, 0x2000}},
        // The last line without its newline; a line that is not a mapping.
        {"not a mapping\n1000-2000 r--p 0 0 0\n2000-3000 rw-p 0 0 0", 0x2fff, {0x3000, 0x2000}},
        {"1000-2000 r--p 0 0 0\n", 0x2000, {0, 0}},
        {"", 0x1000, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::find_stack_mapping(c.maps, c.address), c.expected) << c.maps;
}

TEST(StackGuard, TheMainStackIsFoundPastAMappedFileWithALongPath) {
    // The stack as the map names it, and the end of the mapping below it.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto read_map = [] {
        std::ifstream maps("/proc/self/maps");
        std::vector<std::string> lines;
        for (std::string line; std::getline(maps, line);) lines.push_back(line);
        return lines;
    };
    detail::MappedStack truth;
    for (const std::string& line : read_map()) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
        if (start <= here && here < end) {
            truth.high = end;
            break;
        }
        truth.below = end;
    }
    ASSERT_NE(truth.high, 0u);
    // A file whose path ends in a run of zeros, a dash and an address inside the stack, under
    // directories that make its line more than 600 characters long: a piece of the line read
    // from within the zeros looks like a mapping from 0 to that address.
    char dir[] = "/tmp/vorn-maps-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = dir;
    std::vector<std::string> made{path};
    for (int i = 0; i < 2; ++i) {
        path += "/" + std::string(200, 'a');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        made.push_back(path);
    }
    path += "/" + std::string(120, '0') + "-" + fmt_hex(truth.high - 0x1000) + " rw-p 00000000 00:00 0";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    // The file's line is split where a reader of 512-byte pieces would split it.
    bool split_in_zeros = false;
    for (const std::string& line : read_map()) {
        if (line.find(path) != std::string::npos) {
            split_in_zeros = line.size() > 600 && line.substr(511, 4) == "0000";
        }
    }
    const detail::MappedStack found = detail::read_stack_mapping(here);
    munmap(mapped, 4096);
    unlink(path.c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
    ASSERT_TRUE(split_in_zeros);
    EXPECT_EQ(found, truth);
}

TEST(StackGuard, ADropSeesALoweredLimitOnTheMainThread) {
    // A deep tree made on a thread, then the main thread's stack limit lowered, then the tree
    // dropped on the main thread with no entry point between: the drop moves onto segments
    // before it reaches the new limit.
    if (const std::string r = role(); !r.empty()) {
        std::optional<Link> tree;
        std::thread([&tree] { tree.emplace(deep_chain(200'000)); }).join();
        read_stack_limit();
        const rlimit low{std::stoul(r), RLIM_INFINITY};
        if (setrlimit(RLIMIT_STACK, &low) != 0) _exit(4);
        tree.reset();
        _exit(0);
    }
    for (const std::size_t limit : {std::size_t{1} << 20, std::size_t{512} << 10, std::size_t{300} << 10}) {
        const int status = in_new_process("StackGuard.ADropSeesALoweredLimitOnTheMainThread", std::to_string(limit));
        ASSERT_TRUE(WIFEXITED(status)) << limit << ": the child died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << limit;
    }
}

TEST(StackGuard, AThreadGivesBackTheStackOfItsDeepWork) {
    std::thread([] {
        std::size_t deepest = 0;
        const auto down = [&](auto&& self, std::size_t n) -> std::size_t {
            if (stack_low()) return on_more_stack([&] { return self(self, n); });
            volatile char frame[256];
            frame[0] = 1;
            if (n == 0) {
                deepest = testing::first_segment_resident_bytes();
                return 0;
            }
            return self(self, n - 1) + static_cast<std::size_t>(frame[0]);
        };
        EXPECT_EQ(down(down, 100'000), 100'000u);
        // The first segment was used in full, and keeps no more than a warm top afterwards.
        EXPECT_GT(deepest, std::size_t{8} << 20);
        EXPECT_EQ(stack_segments_held(), 1u);
        EXPECT_LE(testing::first_segment_resident_bytes(), kRedZone + (std::size_t{512} << 10));
        // Shallow work on the segment afterwards stays within it.
        EXPECT_EQ(testing::on_next_segment([&] { return down(down, 100); }), 100u);
        EXPECT_LE(testing::first_segment_resident_bytes(), kRedZone + (std::size_t{512} << 10));
    }).join();
}


TEST(StackGuard, IdleThreadsKeepLittleOfTheirDeepWork) {
#if VORN_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in a quarantine of its own";
#else
    // Deep enough that the stack of the work is several segments and its heap many times the
    // margin allowed, on any machine.
    constexpr std::size_t kDeep = 60'000;
    constexpr std::size_t kMargin = std::size_t{3} << 19;  // 1.5 MiB a thread
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::size_t default_stack = 0;
    pthread_attr_getstacksize(&attr, &default_stack);
    pthread_attr_destroy(&attr);
    for (const std::size_t stack : {std::size_t{256} << 10, std::size_t{0}}) {
        // The process warmed first (the allocator's arenas, the thread stacks glibc caches), by
        // shallow work only: what deep work left would count as the baseline.
        (void)support::held_by_eight_idle(stack, 100);
        const auto [shallow, shallow_counted] = support::held_by_eight_idle(stack, 100);
        const auto [deep, deep_counted] = support::held_by_eight_idle(stack, kDeep);
        EXPECT_TRUE(shallow_counted && deep_counted) << "a descent lost its count";
        // A thread of its own size keeps the stack its deep work touched, as any thread does.
        const std::size_t allowed = 8 * (kMargin + (stack == 0 ? default_stack : 0));
        EXPECT_LE(deep, shallow + allowed) << "stack " << (stack == 0 ? default_stack : stack) << ": shallow " << shallow
                                           << ", deep " << deep;
    }
#endif
}

TEST(StackGuard, AStepIsGivenAsMuchStackAsASegmentHoldsAndNoMore) {
    // As much as a segment holds less its red zone: a recursion with no checks of its own may use
    // nearly all of it.
    const auto unchecked = [](auto&& self, std::size_t bytes) -> std::size_t {
        volatile char frame[4000];
        frame[0] = 1;
        if (bytes <= sizeof frame) return frame[0];
        return self(self, bytes - sizeof frame) + frame[0];
    };
    EXPECT_GT(on_more_stack([&] { return unchecked(unchecked, kMostRoom - (std::size_t{64} << 10)); }, kMostRoom),
              1000u);
    EXPECT_THROW(on_more_stack([] { return 0; }, kMostRoom + 1), Fatal);
}

TEST(StackGuard, ATreeDroppedAsItsThreadEndsUsesTheThreadsSegments) {
    // A thread-local tree made before the thread's first deep work is destroyed after the other
    // thread-local objects made since: its drop still finds the thread's record of its stacks,
    // and the segments it uses go back to the system with the thread.
    struct Holder {
        std::optional<Link> tree;
    };
    const std::size_t before = segment_sized_mappings();
    std::thread([] {
        thread_local Holder holder;
        holder.tree.emplace(deep_chain(300'000));
        EXPECT_EQ(descend(100'000), 100'000u);
    }).join();
    EXPECT_EQ(segment_sized_mappings(), before);
}

TEST(StackGuard, ASwitchCostsLittle) {
    // Far below a system call's cost: the switch is a handful of register moves.
    constexpr int kCalls = 200'000;
    int sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) sum += testing::on_next_segment([i] { return i & 1; });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(sum, kCalls / 2);
    const double each = std::chrono::duration<double, std::micro>(took).count() / kCalls;
    EXPECT_LT(each, 2.0);
}

}  // namespace
}  // namespace vorn::platform
