// The IR file's float notation and its round trip through the reader.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "ir/json/reader.hpp"
#include "platform/num_text_json.hpp"

namespace {

using vorn::ir::json::Number;
using vorn::ir::json::Reader;
using vorn::platform::ir_float;

// A double and the exact text ir_float must produce for it.
struct FloatCase {
    double value;
    const char* text;
};

// As the table shows, magnitudes from 1e-5 up to 1e15 and a little beyond are plain decimals with
// at least one fractional digit. From 1e16 up and below 1e-5 an exponent is used, with "e+" or
// "e-" and no padding. Digits are the shortest that still read back, so 0.1 is "0.1".
TEST(JsonFloat, NotationTable) {
    const FloatCase cases[] = {
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {-2.0, "-2.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {3.0, "3.0"},
        {0.25, "0.25"},
        {123.456, "123.456"},
        {1.2345e-5, "0.000012345"},
        {999999999999999.9, "999999999999999.9"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1.25e100, "-1.25e+100"},
        {1e21, "1e+21"},
        {100.0, "100.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ir_float(c.value), c.text) << c.text;
    }
}

double read_back(const std::string& text) {
    // Parses with the same Reader the IR files use, so the round trip tests writer and reader
    // together.
    Reader r(text);
    Number n;
    EXPECT_TRUE(r.number(n)) << text;
    return n.as_double();
}

TEST(JsonFloat, EveryWrittenFloatReadsBackBitForBit) {
    // A fixed seed keeps the run reproducible. Random bit patterns spread over every exponent,
    // subnormals included.
    std::mt19937_64 gen(12345);
    int checked = 0;
    while (checked < 20000) {
        const double x = std::bit_cast<double>(gen());
        // Only finite values are counted toward the 20000.
        if (!std::isfinite(x)) continue;
        ++checked;
        const std::string text = ir_float(x);
        // Compares bit patterns, so a difference in the last bit or in the sign of zero fails.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read_back(text)), std::bit_cast<std::uint64_t>(x)) << text;
    }
    // Values near the edges of the two notations and of the range.
    const double edges[] = {1e15, 9.999999999999998e15, 1e16, 1e-5, 9.99999e-6, 1e-6,
                            std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(), -0.0, 0.30000000000000004};
    for (double x : edges) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read_back(ir_float(x))), std::bit_cast<std::uint64_t>(x))
            << ir_float(x);
    }
}

}  // namespace
