#pragma once
// A 64-bit mixer: a bijection of 64-bit words whose every output bit depends on every input bit.
// It is SplitMix64's finaliser; it hashes integer keys and derives stream seeds.

#include <cstdint>

namespace vorn::platform {

constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

}  // namespace vorn::platform
