#pragma once
// The IEEE 754 total order on 64-bit floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// Used wherever floats are sorted, so that sorting never depends on NaN's unordered compares.

#include <bit>
#include <compare>
#include <cstdint>

namespace vorn::platform {

// Maps a double to an integer whose signed order is the total order of the doubles.
constexpr std::int64_t total_order_key(double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    // Negative values: flip every bit except the sign so larger magnitudes sort lower.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

constexpr std::strong_ordering total_cmp(double a, double b) {
    return total_order_key(a) <=> total_order_key(b);
}

constexpr bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace vorn::platform
