/*
 * Tests that each saturate function turns a double into an integer by truncating toward zero,
 * clamping to the target type's range and mapping NaN to zero. Each test checks every row of a
 * table of input and expected pairs, and prints the input with any failure.
 */
#include "platform/saturate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn::platform {
namespace {

// Used with both signs below, and each expects 0 rather than either bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Saturate, Unsigned64) {
    struct Case {
        double x;
        std::uint64_t want;
    };
    // 9007199254740993.0 is 2^53+1, which a double cannot hold, so the literal rounds to 2^53 and
    // converts to 9007199254740992.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.9, 0},
        {1.9, 1},
        {-0.5, 0},
        {-1.0, 0},
        {-1e300, 0},
        {-kInf, 0},
        {kNaN, 0},
        {-kNaN, 0},
        {9007199254740993.0, 9007199254740992ull},
        {18446744073709549568.0, 18446744073709549568ull},  // largest double below 2^64
        {18446744073709551616.0, ~0ull},                    // 2^64
        {1e300, ~0ull},
        {kInf, ~0ull},
    };
    for (const auto& c : cases) EXPECT_EQ(saturate_u64(c.x), c.want) << c.x;
}

TEST(Saturate, Unsigned32) {
    struct Case {
        double x;
        std::uint32_t want;
    };
    // 4294967295.5 truncates to the maximum; 4294967296.0 is 2^32, one past it, and clamps.
    const Case cases[] = {
        {kNaN, 0},           {-3.0, 0},          {2.9, 2},
        {4294967295.0, 4294967295u}, {4294967295.5, 4294967295u}, {4294967296.0, 4294967295u},
        {1e12, 4294967295u}, {kInf, 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(saturate_u32(c.x), c.want) << c.x;
}

TEST(Saturate, Signed32) {
    constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
    struct Case {
        double x;
        std::int32_t want;
    };
    // -2147483648.5 truncates toward zero to exactly the minimum, while -2147483649.0 lies below
    // it and clamps.
    const Case cases[] = {
        {kNaN, 0},           {-1.5, -1},        {1.5, 1},          {-0.9, 0},
        {-2147483648.0, lo}, {-2147483648.5, lo}, {-2147483649.0, lo}, {-kInf, lo},
        {-2147483647.5, -2147483647},
        {2147483647.0, hi},  {2147483647.9, hi}, {2147483648.0, hi},  {kInf, hi},
    };
    for (const auto& c : cases) EXPECT_EQ(saturate_i32(c.x), c.want) << c.x;
}

TEST(Saturate, Signed64) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    struct Case {
        double x;
        std::int64_t want;
    };
    // 9223372036854775808.0 is 2^63, one past the maximum; 9223372036854774784 is 2^63 - 1024, the
    // largest double below it, and converts exactly.
    const Case cases[] = {
        {kNaN, 0}, {-9223372036854775808.0, lo}, {-1e300, lo}, {9223372036854775808.0, hi},
        {9223372036854774784.0, 9223372036854774784ll}, {-2.5, -2},
    };
    for (const auto& c : cases) EXPECT_EQ(saturate_i64(c.x), c.want) << c.x;
}

}  // namespace
}  // namespace vorn::platform
