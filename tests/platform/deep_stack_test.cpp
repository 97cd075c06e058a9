// The deep stack: work runs on a stack far larger than a caller's, switched to on the caller's own
// thread and kept for the next call, its value and its exceptions come back to the caller, and
// work already on it runs in place. Work that states its depth runs in place when the caller's
// stack holds it, and is refused, never run, when the stack it needs cannot be had.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/assert.hpp"
#include "platform/deep_stack.hpp"

namespace vorn::platform {
namespace {

// A recursion whose frames cannot be merged: each keeps a buffer alive across the call below.
std::size_t descend(std::size_t n) {
    volatile char frame[256];
    frame[0] = static_cast<char>(n);
    if (n == 0) return 0;
    const std::size_t below = descend(n - 1);
    return below + 1 + static_cast<std::size_t>(frame[0] != static_cast<char>(n));
}

TEST(DeepStack, RunsRecursionFarDeeperThanAThreadsDefaultStack) {
    // 200,000 frames of more than 256 bytes: over 50 MB, far past an 8 MB default stack.
    EXPECT_EQ(on_deep_stack([] { return descend(200000); }), 200000u);
    EXPECT_FALSE(on_deep_stack_now());
    EXPECT_TRUE(on_deep_stack([] { return on_deep_stack_now(); }));
}

TEST(DeepStack, GivesBackValuesAndExceptions) {
    EXPECT_EQ(on_deep_stack([] { return std::string("value"); }), "value");
    auto owned = on_deep_stack([] { return std::make_unique<int>(7); });
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, 7);
    int touched = 0;
    on_deep_stack([&] { touched = 3; });
    EXPECT_EQ(touched, 3);
    EXPECT_THROW(on_deep_stack([]() -> int { throw std::runtime_error("thrown"); }), std::runtime_error);
    try {
        on_deep_stack([] { VORN_FATAL("broken"); });
        ADD_FAILURE() << "no exception";
    } catch (const Fatal& f) {
        EXPECT_NE(std::string(f.what()).find("broken"), std::string::npos);
    }
}

TEST(DeepStack, NestedWorkRunsInPlaceAndThreadsRunApart) {
    // Called on the deep stack, the inner call runs on the same thread.
    const auto ids = on_deep_stack([] {
        const auto outer = std::this_thread::get_id();
        return std::pair(outer, on_deep_stack([] { return std::this_thread::get_id(); }));
    });
    EXPECT_EQ(ids.first, ids.second);
    // The switch keeps the thread: its thread-local state stays the caller's.
    EXPECT_EQ(ids.first, std::this_thread::get_id());
    // Several callers at once each get a deep stack of their own.
    std::size_t results[4] = {};
    std::thread threads[4];
    for (std::size_t i = 0; i < 4; ++i) {
        threads[i] = std::thread([&results, i] { results[i] = on_deep_stack([i] { return descend(20000 * (i + 1)); }); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i], 20000 * (i + 1));
}

TEST(DeepStack, StatedDepthRunsInPlaceWhenItFitsAndMovesWhenItDoesNot) {
    // A shallow walk fits the test's own stack; one of a hundred thousand levels does not.
    EXPECT_FALSE(on_stack_for(10, [] { return on_deep_stack_now(); }));
    EXPECT_TRUE(on_stack_for(100000, [] { return on_deep_stack_now(); }));
    EXPECT_EQ(on_stack_for(20000, [] { return descend(20000); }), 20000u);
    // The stack is kept: a second call of the same need reuses it, on a new thread too.
    std::size_t inner = 0;
    std::thread([&] { inner = on_stack_for(50000, [] { return descend(50000); }); }).join();
    EXPECT_EQ(inner, 50000u);
    EXPECT_THROW(on_stack_for(100000, []() -> int { throw std::runtime_error("thrown"); }), std::runtime_error);
}

TEST(DeepStack, AStackThatCannotBeHadIsARefusalThatNamesTheDepth) {
    // More than any address space holds: refused before anything runs.
    bool ran = false;
    try {
        on_stack_for(~std::size_t{0} / 2, [&] { ran = true; });
        ADD_FAILURE() << "no refusal";
    } catch (const StackUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("levels deep needs"), std::string::npos) << e.what();
        EXPECT_EQ(e.levels(), ~std::size_t{0} / 2);
    }
    EXPECT_FALSE(ran);
    // A need the system refuses (a terabyte-sized stack is past what the test's limits allow on
    // a machine that limits address space, and past the address space itself at 2^47 bytes).
    const std::size_t levels = (std::size_t{1} << 48) / kStackPerLevel;
    EXPECT_THROW(on_stack_for(levels, [&] { ran = true; }), StackUnavailable);
    EXPECT_FALSE(ran);
    // The thread goes on working after a refusal.
    EXPECT_EQ(on_stack_for(100000, [] { return descend(1000); }), 1000u);
}

}  // namespace
}  // namespace vorn::platform
