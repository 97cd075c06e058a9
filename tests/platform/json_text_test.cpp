// The JSON text pieces every writer shares: string literals, unsigned integers and the report's
// float form.
#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace {

using namespace vorn::platform;

TEST(JsonString, Escapes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain_name", "\"plain_name\""},
        {"", "\"\""},
        {" ", "\" \""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b\x1b", "\"\\u000b\\u001b\""},
        {"mid\x01" "dle", "\"mid\\u0001dle\""},
        {"/\x7f\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.json;
        // Starting from "x" checks that append_json_string adds to the end instead of replacing.
        std::string out = "x";
        append_json_string(out, c.text);
        EXPECT_EQ(out, "x" + c.json);
    }
}

TEST(JsonUnsigned, Digits) {
    for (const auto& [v, text] : {std::pair<std::uint64_t, const char*>{0, "0"}, {7, "7"}, {4294967296, "4294967296"},
                                  {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}}) {
        std::string out;
        append_unsigned(out, v);
        EXPECT_EQ(out, text);
    }
}

TEST(ReportFloat, Forms) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* text;
    };
    // NaN and both infinities become null, 1e21 and 1e-7 are written in plain digits, and -0.0
    // keeps its sign.
    for (const Case c : {Case{100, "100"}, Case{0.5, "0.5"}, Case{0, "0"}, Case{-0.0, "-0"}, Case{1e21,
                         "1000000000000000000000"}, Case{1e-7, "0.0000001"}, Case{-2.5, "-2.5"}, Case{kNaN, "null"},
                         Case{kInf, "null"}, Case{-kInf, "null"}}) {
        std::string out;
        append_report_float(out, c.x);
        EXPECT_EQ(out, c.text) << c.x;
    }
}

}  // namespace
