#pragma once
// Saturating conversions from a 64-bit float to an integer type. A plain cast of a float that is
// NaN or out of the target's range is undefined behaviour in C++; these conversions instead
// truncate toward zero, send NaN to 0 and clamp everything beyond the range to its nearest end.
// Every place where a float becomes an integer (trace session keys, histogram buckets, phase
// counts, ranks) goes through one of them.

#include <concepts>
#include <cstdint>
#include <limits>

namespace vorn::platform {

// Truncates x toward zero into Int: NaN gives 0, values below the range give its minimum, values
// above give its maximum.
template <std::integral Int>
constexpr Int saturate(double x) {
    using Lim = std::numeric_limits<Int>;
    if (x != x) return 0;
    // The range's ends as doubles: the minimum of a signed type is a power of two and exact; one
    // past the maximum is a power of two as well, so every double strictly below it truncates to
    // a value that fits.
    constexpr double lo = static_cast<double>(Lim::min());
    constexpr double hi_excl = static_cast<double>(Lim::max() / 2 + 1) * 2.0;
    if (x <= lo) return Lim::min();
    if (x >= hi_excl) return Lim::max();
    // What remains lies in (min - 1, max + 1) and truncates into the range: for an unsigned type
    // the values in (-1, 0) have already gone to 0 through the first check, since min is 0.
    return static_cast<Int>(x);
}

constexpr std::uint64_t saturate_u64(double x) { return saturate<std::uint64_t>(x); }
constexpr std::uint32_t saturate_u32(double x) { return saturate<std::uint32_t>(x); }
constexpr std::int32_t saturate_i32(double x) { return saturate<std::int32_t>(x); }
constexpr std::int64_t saturate_i64(double x) { return saturate<std::int64_t>(x); }

}  // namespace vorn::platform
