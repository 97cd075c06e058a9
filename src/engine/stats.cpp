#include "engine/stats.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <limits>

#include "platform/assert.hpp"
#include "platform/memory.hpp"
#include "platform/saturate.hpp"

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

const LogHistogram::Bucket& LogHistogram::Buckets::at(std::int32_t k) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), k,
                                     [](const Entry& e, std::int32_t key) { return e.first < key; });
    VORN_ASSERT(it != entries_.end() && it->first == k, "no histogram bucket of that number");
    return it->second;
}

std::size_t LogHistogram::Buckets::place(std::int32_t k) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), k,
                               [](const Entry& e, std::int32_t key) { return e.first < key; });
    if (it == entries_.end() || it->first != k) it = entries_.insert(it, Entry{k, Bucket{}});
    return static_cast<std::size_t>(it - entries_.begin());
}

void LogHistogram::push_new(double x) {
    last_ = buckets_.place(bucket_of(x));
    Bucket& b = buckets_.entries_[last_].second;
    if (b.count == 0) {
        b.min = x;
        b.max = x;
    }
    b.count += 1;
    if (x < b.min) b.min = x;
    if (x > b.max) b.max = x;
    last_min_ = b.min;
    last_max_ = b.max;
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

namespace {

// The sort key of the quantile's order as an unsigned integer: the total order with -0 before +0,
// and every NaN, whatever its sign bit and payload, last and equal to every other NaN.
std::uint64_t quantile_key(double x) {
    if (std::isnan(x)) return std::numeric_limits<std::uint64_t>::max();
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The element of rank `index` (from 0) of the values in the quantile's order; reorders them.
double select(std::vector<double>& values, std::uint64_t index) {
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(index);
    std::nth_element(values.begin(), nth, values.end(),
                     [](double a, double b) { return quantile_key(a) < quantile_key(b); });
    return *nth;
}

// Lists shorter than this are selected in a whole copy; longer ones by their keys' top bits first.
constexpr std::size_t kRadixSelectFrom = std::size_t{1} << 16;
constexpr int kRadixBits = 16;

}  // namespace

double quantile(std::span<const double> values, double q) {
    if (values.empty()) return kNaN;
    const std::uint64_t n = values.size();
    const std::uint64_t r = rank_of(q, n);
    const std::uint64_t index = r == 0 ? 0 : std::min(r, n) - 1;
    if (n < kRadixSelectFrom) {
        std::vector<double> copy(values.begin(), values.end());
        return select(copy, index);
    }
    // Long lists: count the values by the top bits of their keys, then select within the one
    // group that holds the rank, so that only that group is copied. Values of equal keys are the
    // same double (or both NaN), so the element found is the one a full sort would put there.
    constexpr int kShift = 64 - kRadixBits;
    // The counts take fresh pages (half a megabyte) at every call: mapped in one call rather than
    // faulted in one by one as they are cleared.
    std::vector<std::uint64_t> counts;
    counts.reserve(std::size_t{1} << kRadixBits);
    platform::prefault(counts.data(), counts.capacity() * sizeof(std::uint64_t));
    counts.resize(std::size_t{1} << kRadixBits, 0);
    for (const double x : values) counts[quantile_key(x) >> kShift] += 1;
    std::uint64_t below = 0;
    std::size_t group = 0;
    while (below + counts[group] <= index) below += counts[group++];
    std::vector<double> members;
    members.reserve(counts[group]);
    for (const double x : values) {
        if ((quantile_key(x) >> kShift) == group) members.push_back(x);
    }
    return select(members, index - below);
}

}  // namespace vorn::engine::stats
