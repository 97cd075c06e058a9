#pragma once
// SipHash with a choice of round counts: SipHash-c-d of a byte string under a 128-bit key (k0, k1).
// The simulator names the content of a `prefix` segment whose key is not an attribute by
// SipHash-1-3, both keys 0, of the key expression's canonical text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/keyed_hash.hpp"

namespace vorn::engine::interp {

template <int C, int D>
constexpr std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
    const auto round = [&]() { platform::sip_round(v0, v1, v2, v3); };
    const auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i) round();
        v0 ^= m;
    };

    const std::size_t n = bytes.size();
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        std::uint64_t m = 0;
        for (std::size_t k = 0; k < 8; ++k)
            m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
        compress(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; at + k < n; ++k)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    compress(last);

    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vorn::engine::interp
