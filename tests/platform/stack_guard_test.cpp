// The stack guard: a recursion that checks the stack at each step goes as deep as it likes on a
// thread of any size, moving onto segments kept per thread; its values and exceptions come back
// to the caller; the switch touches neither the signal mask nor thread-local state; and where no
// segment can be had the step is refused, and a destructor's step reports it instead of throwing.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/assert.hpp"
#include "platform/stack_guard.hpp"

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
        on_more_stack([] { VORN_FATAL("broken"); }, std::size_t{1} << 40);
        ADD_FAILURE() << "no exception";
    } catch (const Fatal& e) {
        EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos);
    }
    // The thread goes on working afterwards.
    EXPECT_EQ(descend(100'000), 100'000u);
}

TEST(StackGuard, TheSwitchKeepsTheThreadAndItsSignalMask) {
    thread_local int marker = 0;
    marker = 5;
    const auto outer = std::this_thread::get_id();
    const auto [id, seen] = on_more_stack([] { return std::pair(std::this_thread::get_id(), marker); },
                                          std::size_t{1} << 40);
    EXPECT_EQ(id, outer);
    EXPECT_EQ(seen, 5);
    // A signal blocked on a segment stays blocked once the work is back on the thread's own
    // stack: the switch neither saves nor restores the mask.
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    on_more_stack(
        [] {
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGUSR2);
            pthread_sigmask(SIG_BLOCK, &block, nullptr);
        },
        std::size_t{1} << 40);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(StackGuard, ThreadsHaveSegmentsOfTheirOwn) {
    std::thread threads[4];
    std::size_t results[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        threads[i] = std::thread([&results, i] { results[i] = descend(20'000 * (i + 1)); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i], 20'000 * (i + 1));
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
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator maps memory of its own, which the limit refuses";
#endif
    // In a child under an address-space limit that leaves no room for a segment.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread([] {
            // This thread's first segment is mapped before the limit; the next ones cannot be.
            on_more_stack([] {}, std::size_t{1} << 40);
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

TEST(StackGuard, ASwitchCostsLittle) {
    // Far below a system call's cost: the switch is a handful of register moves.
    constexpr int kCalls = 200'000;
    int sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) sum += on_more_stack([i] { return i & 1; }, std::size_t{1} << 40);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(sum, kCalls / 2);
    const double each = std::chrono::duration<double, std::micro>(took).count() / kCalls;
    EXPECT_LT(each, 2.0);
}

}  // namespace
}  // namespace vorn::platform
