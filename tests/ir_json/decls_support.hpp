#pragma once
// Reading and writing single IR-file records in tests: the outcome of a read, a read that must
// succeed, tables of read cases, and the write-read-write round trip.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/json/codec.hpp"

namespace vorn::ir::json::test_io {

// The outcome of reading a text as T: "ok" or the placed message.
template <class T>
std::string outcome(std::string_view text) {
    auto v = read_text<T>(text);
    return v ? "ok" : v.error();
}

// Reads a text that must read, as T (none, and a test failure, when it does not).
template <class T>
std::optional<T> read_ok(std::string_view text) {
    auto v = read_text<T>(text);
    EXPECT_TRUE(v) << text << "\n" << (v ? "" : v.error());
    if (!v) return std::nullopt;
    return std::move(*v);
}

struct ReadCase {
    const char* what;
    std::string text;
    std::string expected;  // "ok" or the message
};

template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text), c.expected) << c.what << ": " << c.text;
}

// Writes a value, reads the text back to an equal value and writes that to the same text.
template <class T>
void expect_round_trip(const T& v) {
    const std::string text = write_text(v);
    auto back = read_text<T>(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, v) << text;
    EXPECT_EQ(write_text(*back), text);
}

}  // namespace vorn::ir::json::test_io
