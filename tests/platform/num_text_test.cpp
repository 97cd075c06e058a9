/*
 * Pins down each text form of a double (shortest plain digits, shortest digit-and-exponent, at
 * most two decimals) one table case at a time, then checks a total order over doubles and the
 * copying of Box and MaybeBox. A failing case prints its expected text, which names it.
 */
#include "platform/num_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/box.hpp"
#include "platform/total_order.hpp"

using namespace vorn::platform;

// No exponent is ever used, so 1e21 prints all 22 digits; 0.30000000000000004 keeps all 17
// significant digits because fewer would read back as another double.
TEST(NumText, ShortestPlainTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {3, "3"},           {-1, "-1"},          {0.1, "0.1"},          {1e15, "1000000000000000"},
        {1e-7, "0.0000001"}, {-0.0, "-0"},        {0.0, "0"},            {1.5, "1.5"},
        {123.456, "123.456"}, {1e21, "1000000000000000000000"},          {inf, "inf"},
        {-inf, "-inf"},     {std::nan(""), "NaN"}, {0.30000000000000004, "0.30000000000000004"},
        {-2.5e-3, "-0.0025"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_plain(c.x), c.want) << c.want;
}

TEST(NumText, ShortestExponentTable) {
    struct Case {
        double x;
        const char* want;
    } cases[] = {{1e15, "1e15"}, {1.5e-7, "1.5e-7"}, {1234.5, "1.2345e3"}, {0.0, "0e0"}, {-25, "-2.5e1"}};
    for (const auto& c : cases) EXPECT_EQ(shortest_exponent(c.x), c.want) << c.want;
}

TEST(NumText, TwoDecimalsTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {3.0, "3"},        {12, "12"},        {12.5, "12.5"},      {1.0 / 3, "0.33"},
        {0.125, "0.13"},   {-0.125, "-0.13"}, {-0.004, "0"},       {-0.0, "0"},
        {0.005, "0.01"},   {-2.5, "-2.5"},    {10.256, "10.26"},   {31.200000000000003, "31.2"},
        {0.1, "0.1"},      {99.996, "100"},   {-7.999, "-8"},      {1e20, "100000000000000000000"},
        {1e-9, "0"},       {0x1p60, "1152921504606846976"},        {123456.785, "123456.79"},
        {std::nan(""), "NaN"}, {inf, "inf"}, {-inf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(two_decimals(c.x), c.want) << c.want;
    std::string out = "x=";
    append_two_decimals(out, 2.0 / 3);
    EXPECT_EQ(out, "x=0.67");
}

TEST(TotalOrder, OrdersSignedZeroInfinityAndNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The order runs from negative NaN up through -0.0 before 0.0 to positive NaN.
    const double seq[] = {-nan, -inf, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
    for (std::size_t i = 0; i + 1 < std::size(seq); ++i) {
        EXPECT_TRUE(total_less(seq[i], seq[i + 1])) << i;
        EXPECT_FALSE(total_less(seq[i + 1], seq[i])) << i;
    }
    EXPECT_EQ(total_cmp(nan, nan), std::strong_ordering::equal);
}

TEST(Box, CopiesDeeply) {
    Box<int> a(1);
    Box<int> b = a;
    *b = 2;
    EXPECT_EQ(*a, 1);
    MaybeBox<int> m;
    EXPECT_FALSE(m.has_value());
    MaybeBox<int> n(5);
    MaybeBox<int> o = n;
    *o = 6;
    EXPECT_EQ(*n, 5);
    EXPECT_FALSE(m == n);
    EXPECT_TRUE(MaybeBox<int>() == m);
}
