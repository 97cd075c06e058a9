/*
 * Tests the engine's statistics: a time-weighted average that can restart, running moments, a
 * logarithmic histogram whose buckets are about 1% wide, batch-means confidence half-widths,
 * windowed statistics of a step signal, and nearest-rank quantiles. Table cases cover edge inputs
 * such as empty lists, NaN, infinities, signed zeros and non-positive values. Longer generated
 * inputs are checked against separate recomputations: placing each value by bucket_of, fine
 * sampling of the step signal, and a full sort in the quantile's order.
 */
#include "engine/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/assert.hpp"

namespace vorn::engine::stats {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The bucket keys that bucket_of gives to non-positive, NaN or negative-infinite values (kMin) and
// to positive infinity (kMax).
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// set(t, level) changes the level from time t on, and mean(t) weighs each level by how long it
// lasted: level 2 over [0, 4] and level 6 over [4, 10] give (8 + 36) / 10 = 4.4.
TEST(TimeAverage, WeightsLevelsByDuration) {
    TimeAverage avg;
    avg.set(0.0, 2.0);
    avg.set(4.0, 6.0);
    EXPECT_DOUBLE_EQ(avg.mean(10.0), (2.0 * 4 + 6.0 * 6) / 10.0);
    EXPECT_DOUBLE_EQ(avg.mean(4.0), 2.0);
    // An empty or negative span reads the current level.
    EXPECT_EQ(avg.mean(0.0), 6.0);
    EXPECT_EQ(avg.mean(-1.0), 6.0);
    // Restarting keeps the level and measures from the restart.
    avg.restart(5.0);
    avg.set(7.0, 1.0);
    EXPECT_DOUBLE_EQ(avg.mean(9.0), (6.0 * 2 + 1.0 * 2) / 4.0);
    EXPECT_EQ(avg.start, 5.0);
}

// m2 is the sum of squared deviations from the mean, 4 + 1 + 0 + 1 + 4 = 10 for 1..5, and sum_sq
// is the plain sum of squares, 55. In the offset case the deviations are −6, −3, 3 and 6, so m2 is
// 90.
TEST(Moments, RunningMeanAndSquares) {
    struct Case {
        std::vector<double> xs;
        double mean, m2, sum_sq;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, 3.0, 10.0, 55.0},
        {{7}, 7.0, 0.0, 49.0},
        // Large offsets: the running update keeps the deviations exact here.
        {{1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16}, 1e9 + 10, 90.0,
         (1e9 + 4) * (1e9 + 4) + (1e9 + 7) * (1e9 + 7) + (1e9 + 13) * (1e9 + 13) +
             (1e9 + 16) * (1e9 + 16)},
    };
    for (const auto& c : cases) {
        Moments m;
        for (double x : c.xs) m.add(x);
        EXPECT_EQ(m.n, c.xs.size());
        EXPECT_DOUBLE_EQ(m.mean, c.mean);
        EXPECT_DOUBLE_EQ(m.m2, c.m2);
        EXPECT_DOUBLE_EQ(m.sum_sq, c.sum_sq);
    }
}

TEST(LogHistogram, BucketOfValue) {
    struct Case {
        double x;
        std::int32_t want;
    };
    // Every case fits floor(ln x / kLogBucketWidth). 1.0099 stays in bucket 0 and 1.0101 moves to
    // 1. 0.995 gives −0.504 and falls to −1. 2.71 gives about 100.2, so bucket 100.
    const Case cases[] = {
        {1.0, 0},     {1.0099, 0},  {1.0101, 1},   {0.995, -1}, {2.71, 100},
        {0.0, kMin},  {-0.0, kMin}, {-3.0, kMin},  {kNaN, kMin}, {-kInf, kMin},
        {kInf, kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(LogHistogram::bucket_of(c.x), c.want) << c.x;
    // The smallest positive double still gets an ordinary, very negative bucket.
    auto tiny = LogHistogram::bucket_of(std::numeric_limits<double>::denorm_min());
    EXPECT_GT(tiny, kMin);
    EXPECT_LT(tiny, -74000);
    // The width is the literal double for ln 1.01.
    EXPECT_EQ(kLogBucketWidth, 0.009950330853168083);
    EXPECT_NEAR(kLogBucketWidth, std::log(1.01), 1e-17);
}

// Every quantile of an empty histogram is NaN, and so is the mean taken as sum over count.
TEST(LogHistogram, EmptyGivesNaN) {
    LogHistogram h;
    EXPECT_TRUE(std::isnan(h.quantile(0.5)));
    EXPECT_TRUE(std::isnan(h.quantile(0.0)));
    EXPECT_EQ(h.count(), 0u);
    EXPECT_TRUE(std::isnan(h.sum() / static_cast<double>(h.count())));
}

TEST(LogHistogram, QuantilesClampToBucketBounds) {
    struct Case {
        const char* name;
        std::vector<double> pushed;
        double q;
        double want;
    };
    std::vector<double> one_to_ten;
    for (int i = 10; i >= 1; --i) one_to_ten.push_back(i);  // pushed out of order
    // A quantile takes the bucket holding the nearest rank ceil(q·n) (at least 1, at most n) and
    // returns the bucket's geometric midpoint, clamped to the bucket's recorded min and max. The
    // non-positive bucket always yields its max. For 1..10 each value sits alone in a bucket, so q
    // = 0.91 gives rank ceil(9.1) = 10, which is the value 10.
    const Case cases[] = {
        {"single value q=0", {0.05}, 0.0, 0.05},
        {"single value q=0.5", {0.05}, 0.5, 0.05},
        {"single value q=1", {0.05}, 1.0, 0.05},
        {"repeated value", {0.05, 0.05, 0.05}, 0.99, 0.05},
        {"non-positive bucket", {0.0, -3.0}, 0.5, 0.0},
        {"non-positive bucket q=0", {0.0, -3.0}, 0.0, 0.0},
        {"only negatives clamp up to max", {-3.0, -1.0}, 0.5, -1.0},
        {"5th smallest of ten", one_to_ten, 0.5, 5.0},
        {"smallest of ten", one_to_ten, 0.0, 1.0},
        {"largest of ten", one_to_ten, 1.0, 10.0},
        {"rank rounds up", one_to_ten, 0.91, 10.0},
        {"negative q is the smallest", one_to_ten, -1.0, 1.0},
        {"NaN q is the smallest", one_to_ten, kNaN, 1.0},
        {"q above one is the largest", one_to_ten, 7.0, 10.0},
        // Two values in bucket 0: the geometric midpoint sqrt(1.01), inside [min, max].
        {"midpoint", {1.001, 1.009}, 0.5, std::exp(0.5 * kLogBucketWidth)},
        {"midpoint clamped to min", {1.006, 1.009}, 0.5, 1.006},
        {"midpoint clamped to max", {1.0, 1.003}, 0.5, 1.003},
    };
    for (const auto& c : cases) {
        LogHistogram h;
        for (double x : c.pushed) h.push(x);
        EXPECT_EQ(h.quantile(c.q), c.want) << c.name;
    }
}

TEST(LogHistogram, KeepsCountSumAndBounds) {
    LogHistogram h;
    for (double x : {1.001, 1.009, 1.005, 2.0, 0.0, -3.0}) h.push(x);
    h.push(kNaN);  // lands in the non-positive bucket and never replaces a bound
    EXPECT_EQ(h.count(), 7u);
    EXPECT_TRUE(std::isnan(h.sum()));
    // Three buckets: bucket 0 holds 1.001, 1.005 and 1.009; 2.0 sits alone near bucket 69; kMin
    // holds 0, −3 and the NaN.
    ASSERT_EQ(h.buckets().size(), 3u);
    const auto& zero = h.buckets().at(0);
    EXPECT_EQ(zero.count, 3u);
    EXPECT_EQ(zero.min, 1.001);
    EXPECT_EQ(zero.max, 1.009);
    const auto& low = h.buckets().at(kMin);
    EXPECT_EQ(low.count, 3u);
    EXPECT_EQ(low.min, -3.0);
    EXPECT_EQ(low.max, 0.0);
    EXPECT_EQ(h.buckets().begin()->first, kMin);  // walked first
    LogHistogram finite;
    for (double x : {0.5, 1.5, 4.0}) finite.push(x);
    EXPECT_EQ(finite.sum(), 6.0);
}

// Runs of one value (the gaps of one iteration) count in their bucket like any other push, and a
// copy of a histogram goes on counting in its own buckets, never in the original's.
TEST(LogHistogram, RepeatedValuesAndCopies) {
    LogHistogram h;
    ASSERT_EQ(LogHistogram::bucket_of(0.01999), LogHistogram::bucket_of(0.02));
    for (double x : {0.02, 0.02, 0.02, 0.5, 0.02, 0.0, -0.0, -0.0, 0.01999, 0.02}) h.push(x);
    EXPECT_EQ(h.count(), 10u);
    ASSERT_EQ(h.buckets().size(), 3u);
    // This reference points into h's own bucket map, so later pushes to h show up through it.
    const auto& small = h.buckets().at(LogHistogram::bucket_of(0.02));
    EXPECT_EQ(small.count, 6u);
    EXPECT_EQ(small.min, 0.01999);
    EXPECT_EQ(small.max, 0.02);
    EXPECT_EQ(h.buckets().at(LogHistogram::bucket_of(0.5)).count, 1u);
    EXPECT_EQ(h.buckets().at(kMin).count, 3u);

    // A copy compares equal at first and then counts apart from h. assigned's earlier 0.02 is
    // replaced by h's buckets, so after one more push it holds 7 + 1 = 8.
    LogHistogram copy = h;
    EXPECT_EQ(copy, h);
    copy.push(0.02);
    copy.push(0.02);
    EXPECT_EQ(copy.buckets().at(LogHistogram::bucket_of(0.02)).count, 8u);
    EXPECT_EQ(small.count, 6u);
    EXPECT_FALSE(copy == h);
    h.push(0.02);
    EXPECT_EQ(small.count, 7u);
    LogHistogram assigned;
    assigned.push(0.02);
    assigned = h;
    assigned.push(0.02);
    EXPECT_EQ(assigned.buckets().at(LogHistogram::bucket_of(0.02)).count, 8u);
    EXPECT_EQ(small.count, 7u);
}

// Whatever the order of the values (runs of close values, jumps back and forth between buckets,
// values between a bucket's bounds, zeros, NaN, infinities), every bucket holds exactly the
// count and bounds that placing each value by its logarithm gives.
TEST(LogHistogram, BucketsMatchPlacingEachValueByItsLogarithm) {
    // The reference model: a flat list of (bucket, count, min, max) built with bucket_of and
    // strict < and >. Bounds are compared bitwise below, so h must also keep the first of equal
    // values such as 0.0 and −0.0.
    struct Expect {
        std::uint64_t count = 0;
        double min = 0;
        double max = 0;
    };
    std::vector<double> values;
    double x = 0.0071;
    for (int i = 0; i < 3000; ++i) {
        // A slow drift inside a few buckets, with a jump to a far value every 7th push.
        x = 0.0071 + 0.0002 * std::sin(i * 0.37);
        values.push_back(i % 7 == 3 ? x * 40 : x);
        if (i % 97 == 0) values.push_back(i % 2 == 0 ? 0.0 : -x);
    }
    for (double v : {kNaN, kInf, 1e-300, 1e300, -0.0, 0.0071, 0.0071}) values.push_back(v);
    LogHistogram h;
    std::vector<std::pair<std::int32_t, Expect>> want;
    for (double v : values) {
        h.push(v);
        const std::int32_t k = LogHistogram::bucket_of(v);
        auto it = std::find_if(want.begin(), want.end(), [&](const auto& e) { return e.first == k; });
        if (it == want.end()) {
            want.push_back({k, Expect{0, v, v}});
            it = want.end() - 1;
        }
        it->second.count += 1;
        if (v < it->second.min) it->second.min = v;
        if (v > it->second.max) it->second.max = v;
    }
    // Sorted by key because buckets() walks keys in ascending order, with kMin first as checked
    // above.
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(h.buckets().size(), want.size());
    std::size_t i = 0;
    for (const auto& [k, b] : h.buckets()) {
        EXPECT_EQ(k, want[i].first);
        EXPECT_EQ(b.count, want[i].second.count) << k;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(b.min), std::bit_cast<std::uint64_t>(want[i].second.min)) << k;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(b.max), std::bit_cast<std::uint64_t>(want[i].second.max)) << k;
        ++i;
    }
    EXPECT_EQ(h.count(), values.size());
}

// The histogram quantile stays within half a bucket of the exact one on a spread of values.
TEST(LogHistogram, WithinHalfABucketOfExactQuantile) {
    LogHistogram h;
    std::vector<double> values;
    double x = 0.001;
    for (int i = 0; i < 2000; ++i) {
        // Each step multiplies by 1.0037 and adds a little, so the 2000 values spread over many
        // buckets, several per bucket.
        x = x * 1.0037 + 1e-5;
        values.push_back(x);
        h.push(x);
    }
    for (double q : {0.01, 0.25, 0.5, 0.9, 0.99}) {
        double exact = quantile(values, q);
        // Clamping to the bucket's bounds keeps the midpoint within a factor of sqrt(1.01) ≈ 1.005
        // of any value in the bucket, hence the 0.0051 tolerance.
        EXPECT_NEAR(h.quantile(q) / exact, 1.0, 0.0051) << q;
    }
}

TEST(BatchMeans, Cases) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::uint64_t batches;
        double mean, half;
    };
    std::vector<double> ones_to_twenty;
    for (int i = 1; i <= 20; ++i) ones_to_twenty.push_back(i);
    // 39 values: 20 batches of one, the last 19 (huge) dropped.
    std::vector<double> v39 = ones_to_twenty;
    for (int i = 0; i < 19; ++i) v39.push_back(1e9);
    // 45 values: 20 batches of two (i, i), the last 5 dropped.
    std::vector<double> v45;
    for (int i = 1; i <= 20; ++i) {
        v45.push_back(i - 0.5);
        v45.push_back(i + 0.5);
    }
    for (int i = 0; i < 5; ++i) v45.push_back(1e9);
    const double half20 = 2.093 * std::sqrt(35.0 / 20.0);  // batch means 1..20: s² = 35
    // Each batch takes floor(n / batches) values in order and the rest is dropped. 39 values give
    // batches of one and 45 give pairs (i − 0.5, i + 0.5) with mean i, so both reduce to the batch
    // means 1..20. Fewer values than batches, or a single batch, give a NaN mean and an infinite
    // half-width. The half-widths use t = 2.093 for 20 batches and 2.0 for 4.
    const Case cases[] = {
        {"twenty singletons", ones_to_twenty, 20, 10.5, half20},
        {"39 values", v39, 20, 10.5, half20},
        {"45 values", v45, 20, 10.5, half20},
        {"identical batches", std::vector<double>(40, 3.25), 20, 3.25, 0.0},
        {"four batches use t = 2", {1, 2, 3, 4}, 4, 2.5, 2.0 * std::sqrt((5.0 / 3.0) / 4.0)},
        {"19 values", std::vector<double>(19, 1.0), 20, kNaN, kInf},
        {"one batch", {1, 2, 3}, 1, kNaN, kInf},
        {"none", {}, 20, kNaN, kInf},
    };
    for (const auto& c : cases) {
        auto [mean, half] = batch_means(c.values, c.batches);
        if (std::isnan(c.mean)) {
            EXPECT_TRUE(std::isnan(mean)) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(mean, c.mean) << c.name;
        }
        EXPECT_DOUBLE_EQ(half, c.half) << c.name;
    }
}

TEST(BatchMeans, ZeroBatchesIsAnInternalError) {
    const std::vector<double> v = {1, 2, 3};
    // Zero batches raise Fatal instead of giving the NaN and infinity of the other degenerate
    // cases.
    EXPECT_THROW(batch_means(v, 0), vorn::Fatal);
}

TEST(TimeStats, Cases) {
    using Points = std::vector<std::pair<double, double>>;
    struct Case {
        const char* name;
        double t0, t1;
        Points points;
        std::uint64_t windows;
        TimeStats want;
    };
    // [0, 2] in 2 windows with levels 1 then 3: window means 1 and 3 (s² = 2, t = 2).
    // [0, 4] in 4 windows, (0.5, 2) then (2.5, 6): window means 1, 2, 4, 6.
    const double half4 = 2.0 * std::sqrt((2.25 * 2.25 + 1.25 * 1.25 + 0.75 * 0.75 + 2.75 * 2.75) /
                                         3.0 / 4.0);
    // [5, 10] in 20 windows: 8 windows at level 1 and 12 at level 3 around the mean 2.2.
    const double half_cut = 2.093 * std::sqrt((8 * 1.2 * 1.2 + 12 * 0.8 * 0.8) / 19.0 / 20.0);
    // Each point sets the level from its time on, and only the span [t0, t1] counts. In the cut
    // case, level 1 on [5, 7] and level 3 on [7, 10] give (2 + 9) / 5 = 2.2, and the 0.25-wide
    // windows split 8 and 12. In the shadowed case, the later point at time 3 replaces the earlier
    // one, even for the extremes, and the point at 12 lies past t1, so (3·1 + 7·2) / 10 = 1.7. A
    // single window gives a NaN windowed mean and an infinite ci.
    const Case cases[] = {
        {"constant level", 0, 10, {{0, 2}}, 20, {2, 0, 2, 2, 2}},
        {"cut before the window", 5, 10, {{0, 1}, {7, 3}}, 20, {2.2, half_cut, 2.2, 1, 3}},
        {"two windows", 0, 2, {{0, 1}, {1, 3}}, 2, {2, 2, 2, 1, 3}},
        {"segments across windows", 0, 4, {{0.5, 2}, {2.5, 6}}, 4, {3.25, half4, 3.25, 2, 6}},
        {"shadowed and late points ignored", 0, 10,
         {{0, 1}, {3, 100}, {3, 2}, {12, -50}}, 1, {kNaN, kInf, 1.7, 1, 2}},
        {"one window", 0, 10, {{0, 2}}, 1, {kNaN, kInf, 2, 2, 2}},
        {"no windows", 0, 10, {{0, 2}}, 0, {kNaN, kInf, kNaN, kNaN, kNaN}},
        {"no points", 0, 10, {}, 20, {kNaN, kInf, kNaN, kNaN, kNaN}},
        {"empty span", 10, 10, {{0, 2}}, 20, {kNaN, kInf, kNaN, kNaN, kNaN}},
        {"reversed span", 10, 5, {{0, 2}}, 20, {kNaN, kInf, kNaN, kNaN, kNaN}},
        {"every point after the window", 0, 10, {{11, 2}, {12, 3}}, 20,
         {kNaN, kInf, kNaN, kNaN, kNaN}},
        {"NaN level spoils the mean, not the extremes", 0, 10, {{0, kNaN}, {5, 2}}, 1,
         {kNaN, kInf, kNaN, 2, 2}},
        {"only NaN levels", 0, 10, {{0, kNaN}}, 1, {kNaN, kInf, kNaN, kNaN, kNaN}},
    };
    // A NaN is expected to stay NaN; any other figure must match exactly or within a relative
    // 1e-12.
    auto same = [](double got, double want) {
        if (std::isnan(want)) return std::isnan(got);
        return got == want || std::abs(got - want) <= 1e-12 * std::abs(want);
    };
    for (const auto& c : cases) {
        TimeStats s = time_stats(c.t0, c.t1, c.points, c.windows);
        EXPECT_TRUE(same(s.windowed_mean, c.want.windowed_mean)) << c.name << " windowed " << s.windowed_mean;
        EXPECT_TRUE(same(s.ci, c.want.ci)) << c.name << " ci " << s.ci;
        EXPECT_TRUE(same(s.mean, c.want.mean)) << c.name << " mean " << s.mean;
        EXPECT_TRUE(same(s.min, c.want.min)) << c.name << " min " << s.min;
        EXPECT_TRUE(same(s.max, c.want.max)) << c.name << " max " << s.max;
    }
}

// The window accumulators add up to the whole area: the windowed statistics agree with the
// plain mean on an irregular signal whose window edges fall between points.
TEST(TimeStats, WindowsCoverTheSpanExactlyOnce) {
    std::vector<std::pair<double, double>> points;
    double t = 0.0;
    for (int i = 0; i < 500; ++i) {
        // The levels are (i·7919) mod 13, covering 0..12. The steps vary from 0.013 to 0.029, so
        // the window edges fall between points.
        points.emplace_back(t, (i * 7919) % 13);
        t += 0.013 + 0.001 * (i % 17);
    }
    const double t0 = 0.37, t1 = t - 0.21;
    TimeStats s = time_stats(t0, t1, points, 20);
    // Rebuild the window means independently by fine sampling of the level.
    const double w = (t1 - t0) / 20;
    std::vector<double> means(20, 0.0);
    std::size_t p = 0;
    const int steps = 200000;
    // 200000 midpoint samples, 10000 per window. Each adds its level divided by 10000, so a
    // window's total is its own mean. p moves to the last point at or before the sample.
    for (int i = 0; i < steps; ++i) {
        double x = t0 + (i + 0.5) * (t1 - t0) / steps;
        while (p + 1 < points.size() && points[p + 1].first <= x) ++p;
        means[static_cast<std::size_t>((x - t0) / w)] += points[p].second / (steps / 20);
    }
    auto [mean, half] = batch_means(means, 20);
    EXPECT_NEAR(s.mean, mean, 2e-3);
    EXPECT_NEAR(s.ci, half, 2e-2 * half);
    // With equal windows the mean of the window means is the mean over the whole span, and the two
    // must agree exactly.
    EXPECT_EQ(s.windowed_mean, s.mean);
    EXPECT_EQ(s.min, 0.0);
    EXPECT_EQ(s.max, 12.0);
}

TEST(Quantile, NearestRank) {
    struct Case {
        const char* name;
        std::vector<double> values;
        double q;
        double want;
        bool negative_zero = false;
    };
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    // The quantile returns the element at nearest rank ceil(q·n), clamped to 1..n, in an order
    // with NaNs of either sign last and −0 before +0. For a hundred values, 0.99 gives rank 99,
    // and for {0, −0}, q = 0.5 gives rank 1, which is −0.
    const Case cases[] = {
        {"median of three", {3, 1, 2}, 0.5, 2},
        {"0.99 of three", {3, 1, 2}, 0.99, 3},
        {"0 of three", {3, 1, 2}, 0.0, 1},
        {"1 of three", {3, 1, 2}, 1.0, 3},
        {"0.99 of a hundred is the 99th", hundred, 0.99, 99},
        {"negative q", {3, 1, 2}, -0.5, 1},
        {"NaN q", {3, 1, 2}, kNaN, 1},
        {"q above one", {3, 1, 2}, 5.0, 3},
        {"-0 before +0", {0.0, -0.0}, 0.5, 0.0, true},
        {"NaN last", {kNaN, 2, 1}, 0.0, 1},
        {"NaN is the largest", {kNaN, 2, 1}, 1.0, kNaN},
        {"negative NaN last too", {-kNaN, 5}, 0.5, 5},
        {"infinities", {kInf, -kInf, 0}, 0.0, -kInf},
        {"empty", {}, 0.5, kNaN},
    };
    for (const auto& c : cases) {
        const std::vector<double> before = c.values;
        double got = quantile(c.values, c.q);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.name;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
            if (c.want == 0.0) {
                EXPECT_EQ(std::signbit(got), c.negative_zero) << c.name;
            }
        }
        // The input is left as it was.
        ASSERT_EQ(c.values.size(), before.size());
        // The bits are compared so that even a reordered −0 and +0, or a changed NaN, in the
        // caller's list would be caught.
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(c.values[i]),
                      std::bit_cast<std::uint64_t>(before[i]));
        }
    }
}

// Lists long enough to be selected by their keys' top bits give the element a full sort in the
// quantile's order would put at the rank: signed zeros, infinities, NaNs of either sign,
// duplicates and values spread over many magnitudes.
TEST(Quantile, LongListsMatchTheFullSort) {
    std::vector<double> spread;
    std::uint64_t state = 12345;
    for (int i = 0; i < 100000; ++i) {
        // A 64-bit linear congruential step; its top 53 bits, scaled by 2^−53, give u in [0, 1).
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(state >> 11) * 0x1p-53;
        // Ten value kinds in turn: exponential-like values, magnitudes from 2^−40 to 2^39,
        // negatives, signed zeros, quarter steps, rare infinities, rare NaNs of either sign, and a
        // tight cluster just above 10.
        switch (i % 10) {
            case 0: spread.push_back(-std::log1p(-u)); break;
            case 1: spread.push_back(std::ldexp(u, static_cast<int>(state % 80) - 40)); break;
            case 2: spread.push_back(-u * 7); break;
            case 3: spread.push_back(i % 20 == 3 ? 0.0 : -0.0); break;
            case 4: spread.push_back(std::round(u * 16) / 4); break;
            case 5: spread.push_back(i % 1000 == 5 ? kInf : i % 1000 == 15 ? -kInf : 1.5); break;
            case 6: spread.push_back(i % 500 == 6 ? kNaN : i % 500 == 16 ? -kNaN : u); break;
            default: spread.push_back(10 + 1e-9 * u); break;
        }
    }
    // 35000 −0.0 followed by 35000 +0.0. q = 0.5 gives rank 35000, the last −0. q = 0.5000143
    // gives rank ceil(35001.001) = 35002, a +0.
    std::vector<double> zeros(70000, -0.0);
    for (std::size_t i = 35000; i < zeros.size(); ++i) zeros[i] = 0.0;
    // The order spelled out: NaNs last, otherwise by value, and -0 before +0.
    const auto less = [](double a, double b) {
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
        if (a != b) return a < b;
        return std::signbit(a) && !std::signbit(b);
    };
    for (const std::vector<double>* values : {&spread, &zeros}) {
        std::vector<double> sorted = *values;
        std::sort(sorted.begin(), sorted.end(), less);
        for (double q : {0.0, 1e-5, 0.1, 0.3, 0.5, 0.5000143, 0.9, 0.99, 0.9951, 0.99999, 1.0}) {
            const auto n = static_cast<double>(sorted.size());
            const auto r = static_cast<std::size_t>(std::ceil(q * n));
            // q = 0 gives rank 0, which is read as the first element, matching the quantile's
            // lower clamp.
            const double want = sorted[r == 0 ? 0 : r - 1];
            const double got = quantile(*values, q);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << q;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << q;
            }
        }
    }
}

}  // namespace
}  // namespace vorn::engine::stats
