#pragma once
// A keyed 128-bit hash of a stream of 64-bit words: SipHash-2-4 with its 128-bit output, each word
// taken as eight little-endian bytes. Under a key drawn from the operating system (`SipKey::drawn`)
// no input can be chosen to make two digests collide, since the input cannot know the key; two
// different inputs then share a digest with a chance of about one in 2^128 per pair. The walk
// that draws a program finds its records by such digests of the states it starts from.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::platform {

// One round of SipHash's mixing over its four lanes: every SipHash here, keyed or not, of any
// round counts, is made of it.
constexpr void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    bool operator==(const SipKey&) const = default;

    // A key of 128 random bits from the operating system (getrandom), different in each call.
    static SipKey drawn();
};

struct Digest {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    bool operator==(const Digest&) const = default;
};

class SipHash {
public:
    // `wide` gives the 128-bit output; otherwise `finish` gives SipHash-2-4's 64-bit output in
    // `a` (and 0 in `b`).
    explicit SipHash(const SipKey& key, bool wide = true)
        : v0_(key.k0 ^ 0x736f6d6570736575ull),
          v1_(key.k1 ^ 0x646f72616e646f6dull ^ (wide ? 0xee : 0)),
          v2_(key.k0 ^ 0x6c7967656e657261ull),
          v3_(key.k1 ^ 0x7465646279746573ull),
          wide_(wide) {}

    void word(std::uint64_t m) {
        v3_ ^= m;
        round();
        round();
        v0_ ^= m;
        ++words_;
    }
    // The bytes as whole words, the last one padded with zeros, after their length.
    void bytes(std::string_view s) {
        word(s.size());
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) word(load(s.data() + i, 8));
        if (i < s.size()) word(load(s.data() + i, s.size() - i));
    }
    // The words taken so far.
    std::size_t words() const { return words_; }

    Digest finish() const {
        SipHash h = *this;
        // The last block holds the length in bytes, mod 256, in its top byte.
        const std::uint64_t last = static_cast<std::uint64_t>((words_ * 8) & 0xff) << 56;
        h.v3_ ^= last;
        h.round();
        h.round();
        h.v0_ ^= last;
        h.v2_ ^= wide_ ? 0xee : 0xff;
        for (int i = 0; i < 4; ++i) h.round();
        Digest d{h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_, 0};
        if (!wide_) return d;
        h.v1_ ^= 0xdd;
        for (int i = 0; i < 4; ++i) h.round();
        d.b = h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
        return d;
    }

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::size_t words_ = 0;
    bool wide_;

    static std::uint64_t load(const char* p, std::size_t n) {
        std::uint64_t w = 0;
        for (std::size_t k = 0; k < n; ++k) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
        return w;
    }
    void round() { sip_round(v0_, v1_, v2_, v3_); }
};

}  // namespace vorn::platform
