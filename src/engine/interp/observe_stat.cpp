// The accumulator of one observed quantity: its lists of values with their stamps, how they grow
// and are mapped ahead of writing over a long run, and its figures for the report.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/interp/interp.hpp"
#include "engine/stats.hpp"
#include "platform/memory.hpp"

namespace vorn::engine::interp {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Moves the list into fresh storage for `n` entries. Large lists are written page after page as
// the run goes on: the storage of the first `sure` entries, which the list is sure to fill, is
// advised to use huge pages, which spare a fault per 4 KiB, before the old entries are copied in,
// so that the copy writes them too. The rest keeps small pages, so that a huge page the list
// never fills does not count in the process's memory. The pages the copy writes are mapped in
// one call first, as those ahead of the written part are (`map_ahead`), not a fault at a time.
template <class T>
void regrow(std::vector<T>& list, std::size_t n, std::size_t sure) {
    std::vector<T> next;
    next.reserve(n);
    platform::advise_huge_pages(next.data(), sure * sizeof(T));
    platform::prefault(next.data(), list.size() * sizeof(T));
    next.insert(next.end(), list.begin(), list.end());
    list.swap(next);
}

// The part of a projected count of values the lists are taken to be sure to reach.
constexpr double kSureShare = 0.9;

// The lists' first room, and the least they reserve when it fills.
constexpr std::size_t kFirstRoom = 1024;
constexpr std::size_t kFirstReserve = std::size_t{1} << 18;

// The number of entries past the written part whose pages are mapped ahead of writing, beyond
// the part a list is sure to fill: a fault costs more than mapping a page in a batch on some
// hosts, and a short stretch keeps what is mapped and never written small.
constexpr std::size_t kMapAhead = std::size_t{1} << 14;

// Maps the pages of the list's entries [from, to), which its capacity holds.
template <class T>
void map_ahead(const std::vector<T>& list, std::size_t from, std::size_t to) {
    platform::prefault(list.data() + from, (to - from) * sizeof(T));
}

// The figures of an accumulator: count, mean and cv2 from its moments, ci and p99 from its values.
report::ObserveReport reduce(const stats::Moments& moments, std::span<const double> values, std::string name) {
    report::ObserveReport r;
    r.name = std::move(name);
    const std::uint64_t n = moments.n;
    r.count = n;
    r.mean = n > 0 ? moments.mean : kNaN;
    r.cv2 = n >= 2 ? (moments.m2 / static_cast<double>(n - 1)) / (moments.mean * moments.mean) : kNaN;
    r.ci = values.size() >= 40 ? stats::batch_means(values, 20).second : kInf;
    r.p99 = stats::quantile(values, 0.99);
    return r;
}

}  // namespace

ObserveStat::Growth ObserveStat::next_growth(double now) const {
    const std::size_t size = values.size();
    if (size < kFirstRoom) return {kFirstRoom, size};
    // Past the first room the lists reserve at least a quarter million values: storage beyond the
    // written part is address space, not memory, until its pages are mapped a stretch ahead of
    // writing, and every growth copies the whole list into fresh pages. A run of up to that many
    // values copies its lists once, while they are small.
    Growth g{std::max(size * 4, kFirstReserve), size};
    // A run bounded by its horizon records at a pace: the lists are made to hold what that pace
    // reaches by the horizon, with a quarter more for slack, so that a steady run copies them
    // once or twice rather than at every fourfold growth; nine tenths of what the pace reaches
    // is taken as sure. The projection is bounded, since an early burst can make it wild.
    constexpr double kMostProjected = 1u << 24;
    if (std::isfinite(span_to) && now > span_from && span_to > now) {
        const double reached = static_cast<double>(size) * ((span_to - span_from) / (now - span_from));
        g.capacity = std::max(g.capacity, static_cast<std::size_t>(std::min(reached * 1.25, kMostProjected)));
        g.sure = std::max(size, static_cast<std::size_t>(std::min(reached * kSureShare, kMostProjected)));
        g.sure = std::min(g.sure, g.capacity);
    }
    return g;
}

void ObserveStat::grow(double now) {
    const Growth g = next_growth(now);
    regrow(values, g.capacity, g.sure);
    regrow(times, g.capacity, g.sure);
    regrow(sessions, g.capacity, g.sure);
    regrow(turns, g.capacity, g.sure);
}

void ObserveStat::make_room(double now) {
    const std::size_t size = values.size();
    if (size >= values.capacity()) grow(now);
    // A list can have grown on its own (a copied accumulator): the smallest capacity bounds all.
    const std::size_t capacity =
        std::min({values.capacity(), times.capacity(), sessions.capacity(), turns.capacity()});
    const std::size_t to = std::min(capacity, size + kMapAhead);
    if (to <= size) {
        ready = size + 1;
        return;
    }
    map_ahead(values, size, to);
    map_ahead(times, size, to);
    map_ahead(sessions, size, to);
    map_ahead(turns, size, to);
    ready = to;
}

report::ObserveReport ObserveStat::report(std::string name) const {
    report::ObserveReport r = reduce(moments, values, std::move(name));
    r.samples = values;
    r.times = times;
    r.sessions = sessions;
    r.turns = turns;
    return r;
}

report::ObserveReport ObserveStat::take_report(std::string name) {
    report::ObserveReport r = reduce(moments, values, std::move(name));
    r.samples = std::move(values);
    r.times = std::move(times);
    r.sessions = std::move(sessions);
    r.turns = std::move(turns);
    values.clear();
    times.clear();
    sessions.clear();
    turns.clear();
    return r;
}

}  // namespace vorn::engine::interp
