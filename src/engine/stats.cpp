#include "engine/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/assert.hpp"
#include "platform/saturate.hpp"
#include "platform/total_order.hpp"

namespace vorn::engine::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rank ceil(q × n) as an unsigned count: NaN and negative products give 0, huge ones the
// largest count.
std::uint64_t rank_of(double q, std::uint64_t n) {
    return platform::saturate_u64(std::ceil(q * static_cast<double>(n)));
}

}  // namespace

std::int32_t LogHistogram::bucket_of(double x) {
    if (!(x > 0.0)) return kNonPositiveBucket;
    return platform::saturate_i32(std::floor(std::log(x) / kLogBucketWidth));
}

void LogHistogram::push(double x) {
    auto [it, inserted] = buckets_.try_emplace(bucket_of(x), Bucket{0, x, x});
    Bucket& b = it->second;
    b.count += 1;
    if (x < b.min) b.min = x;
    if (x > b.max) b.max = x;
    count_ += 1;
    sum_ += x;
}

double LogHistogram::quantile(double q) const {
    if (count_ == 0) return kNaN;
    std::uint64_t r = std::min(rank_of(q, count_), count_);
    if (r == 0) r = 1;
    std::uint64_t running = 0;
    for (const auto& [k, b] : buckets_) {
        running += b.count;
        if (running < r) continue;
        double mid = k == kNonPositiveBucket
                         ? 0.0
                         : std::exp((static_cast<double>(k) + 0.5) * kLogBucketWidth);
        if (mid < b.min) mid = b.min;
        if (mid > b.max) mid = b.max;
        return mid;
    }
    VORN_FATAL("histogram bucket counts do not add up to its count");
}

std::pair<double, double> batch_means(std::span<const double> values, std::uint64_t batches) {
    VORN_ASSERT(batches > 0, "batch means over zero batches");
    const std::uint64_t n = values.size();
    if (n < batches || batches == 1) return {kNaN, kInf};
    const std::uint64_t size = n / batches;
    const double b = static_cast<double>(batches);
    std::vector<double> means(batches);
    double total = -0.0;
    for (std::uint64_t i = 0; i < batches; ++i) {
        double sum = -0.0;
        for (std::uint64_t j = 0; j < size; ++j) sum += values[i * size + j];
        means[i] = sum / static_cast<double>(size);
        total += means[i];
    }
    const double mean = total / b;
    double squares = 0.0;
    for (std::uint64_t i = 0; i < batches; ++i) {
        const double d = means[i] - mean;
        squares += d * d;
    }
    const double s2 = squares / (b - 1.0);
    // Student's t at 97.5 % for 19 degrees of freedom; 2 otherwise.
    const double t = batches == 20 ? 2.093 : 2.0;
    return {mean, t * std::sqrt(s2 / b)};
}

TimeStats time_stats(double t0, double t1, std::span<const std::pair<double, double>> points,
                     std::uint64_t windows) {
    TimeStats out{kNaN, kInf, kNaN, kNaN, kNaN};
    if (windows == 0 || points.empty() || !(t1 - t0 > 0.0)) return out;
    const double span = t1 - t0;
    const double w = span / static_cast<double>(windows);
    std::vector<double> acc(windows, 0.0);
    double area = 0.0;
    double lo = kInf;
    double hi = -kInf;
    bool covered = false;
    auto window_start = [&](std::uint64_t j) { return t0 + static_cast<double>(j) * w; };
    auto window_end = [&](std::uint64_t j) {
        return j + 1 == windows ? t1 : t0 + static_cast<double>(j + 1) * w;
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [time, v] = points[i];
        const double s = std::max(time, t0);
        const double e = i + 1 < points.size() ? std::min(points[i + 1].first, t1) : t1;
        if (!(e > s)) continue;
        covered = true;
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
        area += (e - s) * v;
        // The first window the segment can touch; one earlier is also tried, in case rounding
        // in the division placed s just past a window's true start.
        std::uint64_t j = std::min(platform::saturate_u64((s - t0) / w), windows - 1);
        if (j > 0) --j;
        for (; j < windows; ++j) {
            const double a = window_start(j);
            if (a >= e) break;
            const double overlap = std::min(e, window_end(j)) - std::max(s, a);
            if (overlap > 0.0) acc[j] += v * overlap;
        }
    }
    // A signal with no segment inside the window has no statistics: leave them NaN rather than
    // report a zero mean and inverted extremes.
    if (!covered) return out;
    out.mean = area / span;
    if (lo <= hi) {
        out.min = lo;
        out.max = hi;
    }
    if (windows >= 2) {
        for (double& a : acc) a /= w;
        out.ci = batch_means(acc, windows).second;
        out.windowed_mean = area / span;
    }
    return out;
}

double quantile(std::span<const double> values, double q) {
    if (values.empty()) return kNaN;
    std::vector<double> sorted(values.begin(), values.end());
    // Total order with -0 before +0; every NaN, whatever its sign bit, sorts last.
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
        const bool a_nan = std::isnan(a);
        const bool b_nan = std::isnan(b);
        if (a_nan || b_nan) return !a_nan && b_nan;
        return platform::total_less(a, b);
    });
    const std::uint64_t n = sorted.size();
    const std::uint64_t r = rank_of(q, n);
    const std::uint64_t index = r == 0 ? 0 : std::min(r, n) - 1;
    return sorted[index];
}

}  // namespace vorn::engine::stats
