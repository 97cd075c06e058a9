#pragma once
// The running records and small numerical routines that turn what a run recorded into the
// figures of its report: time-weighted averages of levels, running moments of samples, batch
// means with their confidence half-width, time statistics of a piecewise-constant signal, exact
// nearest-rank quantiles and a compact histogram with 1 % logarithmic buckets.

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace vorn::engine::stats {

// The time-weighted average of a piecewise-constant level, measured from `start`.
struct TimeAverage {
    double value = 0.0;  // the current level
    double since = 0.0;  // the time of the last change
    double area = 0.0;   // integral of the level from start to since
    double start = 0.0;  // the start of the measured span

    // Sets a new level at time t, first accounting for the old level up to t.
    void set(double t, double v) {
        area += (t - since) * value;
        since = t;
        value = v;
    }

    // Restarts the measured span at time t, keeping the current level.
    void restart(double t) {
        area = 0.0;
        since = t;
        start = t;
    }

    // The average over [start, t]; the current level when that span is empty.
    double mean(double t) const {
        const double span = t - start;
        if (span <= 0.0) return value;
        return (area + (t - since) * value) / span;
    }

    bool operator==(const TimeAverage&) const = default;
};

// Running count, mean, sum of squared deviations from the mean and sum of squares of samples.
struct Moments {
    std::uint64_t n = 0;
    double mean = 0.0;
    double m2 = 0.0;
    double sum_sq = 0.0;

    void add(double x) {
        n += 1;
        const double old_mean = mean;
        mean = old_mean + (x - old_mean) / static_cast<double>(n);
        m2 = m2 + (x - mean) * (x - old_mean);
        sum_sq = sum_sq + x * x;
    }

    bool operator==(const Moments&) const = default;
};

// ln 1.01, the width of one histogram bucket on the log scale: the correctly rounded double,
// written out so that every build agrees on it.
inline constexpr double kLogBucketWidth = 0.009950330853168083;

// The bucket that holds every value at or below zero, and NaN.
inline constexpr std::int32_t kNonPositiveBucket = std::numeric_limits<std::int32_t>::min();

// A histogram with logarithmic buckets: bucket k > kNonPositiveBucket holds [1.01^k, 1.01^(k+1)).
// It keeps, per occupied bucket, the count and the smallest and largest value received, so that
// a quantile is exact when its bucket holds a single distinct value and otherwise within half a
// bucket (0.5 %).
class LogHistogram {
public:
    struct Bucket {
        std::uint64_t count = 0;
        double min = 0.0;
        double max = 0.0;
        bool operator==(const Bucket&) const = default;
    };

    // The occupied buckets, by bucket number in increasing order, in one sorted list: a run's
    // values fill few buckets, which a search of one list finds faster than a tree.
    class Buckets {
    public:
        using Entry = std::pair<std::int32_t, Bucket>;

        std::size_t size() const { return entries_.size(); }
        std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
        std::vector<Entry>::const_iterator end() const { return entries_.end(); }
        // The bucket numbered k, which must be occupied.
        const Bucket& at(std::int32_t k) const;

        bool operator==(const Buckets&) const = default;

    private:
        friend class LogHistogram;
        // The position of bucket k, made with no values in it when it is not there yet.
        std::size_t place(std::int32_t k);

        std::vector<Entry> entries_;
    };

    static std::int32_t bucket_of(double x);

    // Adds a value. A value within the bounds of the last bucket's values (never true of NaN;
    // -0 and +0 share their bucket) is already inside them: that test is made here, inline, and
    // only other values go on to find their bucket.
    void push(double x) {
        count_ += 1;
        sum_ += x;
        if (x >= last_min_ && x <= last_max_) {
            buckets_.entries_[last_].second.count += 1;
            return;
        }
        push_new(x);
    }
    // The q-quantile (q in [0, 1]) by the buckets; NaN when nothing was pushed.
    double quantile(double q) const;

    const Buckets& buckets() const { return buckets_; }
    std::uint64_t count() const { return count_; }
    double sum() const { return sum_; }

    friend bool operator==(const LogHistogram& a, const LogHistogram& b) {
        return a.buckets_ == b.buckets_ && a.count_ == b.count_ && a.sum_ == b.sum_;
    }

private:
    static constexpr std::size_t kNoBucket = static_cast<std::size_t>(-1);

    // Counts a value outside the last bucket's bounds (already added to the count and sum) in
    // the bucket its logarithm names.
    void push_new(double x);

    Buckets buckets_;
    std::uint64_t count_ = 0;
    double sum_ = 0.0;
    // The position of the bucket of the last value pushed. The gaps between tokens of one
    // iteration are mostly close to one another: a value between the smallest and the largest
    // of that bucket belongs there too (the logarithm never decreases), which needs neither the
    // logarithm nor the search.
    std::size_t last_ = kNoBucket;
    // That bucket's smallest and largest value, kept beside the position so that the test needs
    // no look into the list; NaN while there is no such bucket, which no value passes.
    double last_min_ = std::numeric_limits<double>::quiet_NaN();
    double last_max_ = std::numeric_limits<double>::quiet_NaN();
};

// Time statistics of a piecewise-constant signal over a window. Without any part of the signal
// inside the window every figure is NaN and ci is +inf.
struct TimeStats {
    double windowed_mean;
    double ci;
    double mean;
    double min;
    double max;
};

// The mean of batch means over `batches` consecutive batches of the values, and its 95 %
// half-width; (NaN, +inf) when there are fewer values than batches or only one batch. `batches`
// must be positive.
std::pair<double, double> batch_means(std::span<const double> values, std::uint64_t batches);

// Time-weighted statistics over [t0, t1] of the signal whose value points[i].second holds from
// points[i].first until the next point's time (the last until t1); points are in time order.
// The confidence half-width comes from `windows` equal windows treated as batches.
TimeStats time_stats(double t0, double t1, std::span<const std::pair<double, double>> points,
                     std::uint64_t windows);

// The exact nearest-rank q-quantile of the values (NaN for none); the input is left unchanged.
double quantile(std::span<const double> values, double q);

}  // namespace vorn::engine::stats
