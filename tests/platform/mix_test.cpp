// The 64-bit mixer against the published SplitMix64 outputs, and as a hash of small keys.

#include "platform/mix.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace vorn::platform {
namespace {

// SplitMix64's state increment: each output is the mixer applied to the state after adding it.
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

// The published SplitMix64 sequence for the seed 1234567, and the first output for the seed 0.
TEST(Mix, MatchesPublishedSplitMixSequence) {
    const std::uint64_t expected[] = {6457827717110365317ull, 3203168211198807973ull,
                                      9817491932198370423ull, 4593380528125082431ull,
                                      16408922859458223821ull};
    std::uint64_t state = 1234567;
    for (auto e : expected) {
        state += kGamma;
        EXPECT_EQ(mix64(state), e);
    }
    EXPECT_EQ(mix64(kGamma), 0xe220a8397b1dcdafull);
    static_assert(mix64(0) == 0, "the mixer fixes zero");
}

// Consecutive keys, as node indices are, spread over the low bits a hash table uses.
TEST(Mix, ConsecutiveKeysSpreadOverLowBits) {
    std::set<std::uint64_t> low;
    for (std::uint64_t k = 1; k <= 256; ++k) low.insert(mix64(k) & 0xffff);
    EXPECT_GT(low.size(), 250u);
}

}  // namespace
}  // namespace vorn::platform
