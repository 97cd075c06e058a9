// The recorded lists of an observed quantity: how far they grow each time they fill, how far
// ahead of the written part they are made ready, and that every value keeps its stamp across
// the growths.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/interp/interp.hpp"

namespace vorn::engine::interp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// An accumulator whose lists hold `size` values, recorded over [from, to).
ObserveStat filled(std::size_t size, double from, double to) {
    ObserveStat st;
    st.span_from = from;
    st.span_to = to;
    st.values.assign(size, 1.0);
    return st;
}

TEST(ObserveStat, ListsGrowByThePaceOfRecording) {
    struct Case {
        const char* name;
        std::size_t size;
        double from, to, now;
        ObserveStat::Growth want;  // (capacity, sure)
    };
    const std::size_t k = 1024;
    const std::size_t reserve = std::size_t{1} << 18;
    const std::size_t big = std::size_t{1} << 17;
    const std::size_t cap = std::size_t{1} << 24;
    const Case cases[] = {
        {"first room", 0, 0, 100, 1, {1024, 0}},
        {"still small", 500, 0, 100, 1, {1024, 500}},
        {"no horizon: the least reserve, sure of what it holds", k, 0, kInf, 10, {reserve, k}},
        {"no horizon, past the least reserve: fourfold", big, 0, kInf, 10, {4 * big, big}},
        {"a pace within the least reserve", k, 0, 100, 10, {reserve, 9216}},
        {"a tenth of the span: ten times, and a quarter; nine tenths sure", 64 * k, 0, 100, 10, {819200, 589824}},
        {"measured from the warm-up", 64 * k, 50, 150, 60, {819200, 589824}},
        {"the pace reaches less than fourfold", big, 0, 100, 80, {4 * big, 147456}},
        {"the pace reaches less than it holds", big, 0, 100, 99, {4 * big, big}},
        {"at the span's end: the least reserve", k, 0, 100, 100, {reserve, k}},
        {"at the span's end: fourfold", big, 0, 100, 100, {4 * big, big}},
        {"before the span starts: fourfold", big, 50, 100, 50, {4 * big, big}},
        {"a wild pace is bounded", k, 0, 1e12, 1, {cap, cap}},
        {"the bound never cuts below fourfold", cap / 2, 0, 1e6, 1, {2 * cap, cap}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filled(c.size, c.from, c.to).next_growth(c.now), c.want) << c.name;
    }
}

TEST(ObserveStat, ValuesKeepTheirStampsAcrossGrowths) {
    // A run bounded by its horizon grows its lists once by its pace; an unbounded one past the
    // least reserve grows twice.
    for (const double to : {1e6, kInf}) {
        ObserveStat st;
        st.span_from = 0;
        st.span_to = to;
        const std::size_t n = 300000;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) * 0.5;
            st.record(static_cast<double>(i), {t, i * 3, static_cast<std::uint32_t>(i % 7)});
        }
        ASSERT_EQ(st.values.size(), n);
        ASSERT_GE(st.values.capacity(), n);
        ASSERT_EQ(st.times.size(), n);
        ASSERT_EQ(st.sessions.size(), n);
        ASSERT_EQ(st.turns.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(st.values[i], static_cast<double>(i)) << i;
            ASSERT_EQ(st.times[i], static_cast<double>(i) * 0.5) << i;
            ASSERT_EQ(st.sessions[i], i * 3) << i;
            ASSERT_EQ(st.turns[i], i % 7) << i;
        }
        EXPECT_EQ(st.moments.n, n);
    }
}

TEST(ObserveStat, ReadyStaysAheadOfTheWrittenPartWithinCapacity) {
    // Bounded and unbounded runs, and a copy whose lists were cut to their size.
    for (const double to : {1e6, kInf}) {
        ObserveStat st;
        st.span_to = to;
        std::size_t steps = 0;
        std::size_t last_ready = 0;
        for (std::size_t i = 0; i < 100000; ++i) {
            st.record(1.0, {static_cast<double>(i), i, 0});
            ASSERT_LE(st.ready, st.values.capacity()) << i;
            if (st.ready != last_ready) ++steps, last_ready = st.ready;
        }
        // The written part is mapped a stretch at a time, not all at once nor value by value.
        EXPECT_GT(steps, 2u) << to;
        EXPECT_LT(steps, 100u) << to;
        ObserveStat copy = st;
        copy.values.shrink_to_fit();
        copy.times.shrink_to_fit();
        for (std::size_t i = 0; i < 10; ++i) copy.record(2.0, {1e5, i, 1});
        ASSERT_EQ(copy.values.size(), 100010u);
        ASSERT_EQ(copy.turns.size(), 100010u);
        EXPECT_EQ(copy.values.back(), 2.0);
        EXPECT_EQ(copy.sessions.back(), 9u);
    }
}

}  // namespace
}  // namespace vorn::engine::interp
