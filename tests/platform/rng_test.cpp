#include "platform/rng.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vorn::platform {
namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                 0x6b206574u};

// Little-endian words of 32 key bytes.
std::array<std::uint32_t, 8> key_words(const std::array<std::uint8_t, 32>& bytes) {
    std::array<std::uint32_t, 8> w{};
    for (std::size_t i = 0; i < 8; ++i) {
        w[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    }
    return w;
}

std::array<std::uint32_t, 16> block_input(const std::array<std::uint32_t, 8>& key,
                                          std::array<std::uint32_t, 4> tail) {
    std::array<std::uint32_t, 16> in{};
    for (std::size_t i = 0; i < 4; ++i) in[i] = kSigma[i];
    for (std::size_t i = 0; i < 8; ++i) in[4 + i] = key[i];
    for (std::size_t i = 0; i < 4; ++i) in[12 + i] = tail[i];
    return in;
}

std::string to_hex(const std::array<std::uint32_t, 16>& words) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto w : words) {
        for (int b = 0; b < 4; ++b) {
            auto byte = static_cast<std::uint8_t>(w >> (8 * b));
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// Published keystream vectors: the all-zero key at block 0 and 1 (20 rounds), and the all-zero
// key and nonce at 8 and 12 rounds, serialised as bytes.
TEST(ChaChaBlock, MatchesPublishedKeystreams) {
    struct Case {
        const char* name;
        std::uint32_t counter;
        int rounds;
        const char* hex;  // a prefix of the 64-byte keystream block
    };
    const Case cases[] = {
        {"zero key, block 0, 20 rounds", 0, 20,
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"zero key, block 1, 20 rounds", 1, 20,
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
         "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        {"zero key, block 0, 12 rounds", 0, 12,
         "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"},
        {"zero key, block 0, 8 rounds", 0, 8,
         "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"},
    };
    for (const auto& c : cases) {
        auto out = chacha_block(block_input({}, {c.counter, 0, 0, 0}), c.rounds);
        std::string hex = to_hex(out);
        EXPECT_EQ(hex.substr(0, std::string(c.hex).size()), c.hex) << c.name;
    }
}

// The block function test with a non-trivial key, counter and nonce: the full output state.
TEST(ChaChaBlock, MatchesPublishedBlockState) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    auto out = chacha_block(block_input(key_words(key), {1, 0x09000000, 0x4a000000, 0}), 20);
    const std::array<std::uint32_t, 16> expected = {
        0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
        0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
        0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(out, expected);
}

// Four blocks at once are the four single blocks of consecutive counters, with the carry from
// word 12 into word 13 and the wrap of the 64-bit counter, under keys, nonces and round counts
// that the vectors above pin down.
TEST(ChaChaBlock, FourAtOnceAreConsecutiveSingleBlocks) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    struct Case {
        const char* name;
        std::array<std::uint32_t, 8> key;
        std::uint64_t counter;
        std::uint32_t nonce;
        int rounds;
    };
    const Case cases[] = {
        {"zero key from block 0", {}, 0, 0, 12},
        {"counted key, nonce, 20 rounds", key_words(bytes), 1, 0x4a000000, 20},
        {"carry into the high word", key_words(bytes), 0xfffffffeull, 0, 12},
        {"counter wraps", expand_seed(7), ~0ull - 1, 0, 12},
        {"8 rounds", expand_seed(9), 123456789, 0, 8},
    };
    for (const auto& c : cases) {
        auto tail = [&](std::uint64_t block) {
            return std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(block),
                                                static_cast<std::uint32_t>(block >> 32), c.nonce, 0};
        };
        const auto four = chacha_blocks4(block_input(c.key, tail(c.counter)), c.rounds);
        for (std::uint64_t j = 0; j < 4; ++j) {
            const auto one = chacha_block(block_input(c.key, tail(c.counter + j)), c.rounds);
            for (std::size_t i = 0; i < 16; ++i) {
                ASSERT_EQ(four[j * 16 + i], one[i]) << c.name << " block " << j << " word " << i;
            }
        }
    }
}

// The first blocks of four keys side by side are each key's first block alone.
TEST(ChaChaBlock, FirstBlocksOfFourKeysAreTheirSingleBlocks) {
    const std::array<std::array<std::uint32_t, 8>, 4> keys = {expand_seed(1), expand_seed(2), {},
                                                             expand_seed(~0ull)};
    for (int rounds : {8, 12, 20}) {
        const auto four = chacha_first_blocks4(keys, rounds);
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(four[j], chacha_block(block_input(keys[j], {0, 0, 0, 0}), rounds))
                << "key " << j << ", " << rounds << " rounds";
        }
    }
}

// Four seeds expanded side by side give each seed's key alone, in the order of the seeds.
TEST(ExpandSeed, FourSeedsAtOnceAreTheirSingleKeys) {
    const std::array<std::array<std::uint64_t, 4>, 2> cases = {{{0, 1, ~0ull, 0x8000000000000000ull},
                                                               {12345, 12345, 7, 6}}};
    for (const auto& seeds : cases) {
        const auto keys = expand_seeds4(seeds);
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(keys[j], expand_seed(seeds[j])) << "seed " << seeds[j];
    }
}

// A generator started with its key and first block stands where its first draw would leave it:
// it gives the words of one that computed them itself, across the refills after, and once both
// have drawn they compare equal.
TEST(Rng, StartedWithItsFirstBlockIsTheSameGenerator) {
    for (std::uint64_t seed : {0ull, 3ull, 12345ull}) {
        Rng made(seed);
        Rng started(seed);
        EXPECT_TRUE(started.fresh());
        EXPECT_EQ(started.seed(), seed);
        const auto key = expand_seed(seed);
        started.start_with(key, chacha_first_blocks4({key, key, key, key}, Rng::kRounds)[0]);
        EXPECT_FALSE(started.fresh());
        // Once both have drawn, they stand at the same place with the same unread words.
        ASSERT_EQ(started.next_u32(), made.next_u32()) << seed;
        EXPECT_EQ(started, made) << seed;
        for (int i = 1; i < 300; ++i) {
            ASSERT_EQ(started.next_u32(), made.next_u32()) << seed << " word " << i;
            ASSERT_EQ(started.block_counter(), made.block_counter()) << seed << " word " << i;
        }
        EXPECT_FALSE(made.fresh());
        made.reseed(seed + 1);
        EXPECT_TRUE(made.fresh());
    }
}

// Re-seeding gives the stream of a new generator, wherever the old one stood; generators compare
// equal by what they will give, whether or not their key has been expanded yet.
TEST(Rng, ReseedStartsTheNewStream) {
    for (int drawn : {0, 1, 17, 64, 100}) {
        Rng rng(3);
        for (int i = 0; i < drawn; ++i) rng.next_u32();
        rng.reseed(11);
        EXPECT_EQ(rng, Rng(11)) << drawn;
        EXPECT_EQ(rng.buffered(), 0u) << drawn;
        Rng fresh(11);
        for (int i = 0; i < 150; ++i) ASSERT_EQ(rng.next_u32(), fresh.next_u32()) << drawn << " " << i;
    }
    Rng a(5), b(5);
    b.next_u32();
    EXPECT_NE(a, b);
    a.next_u32();
    EXPECT_EQ(a, b);
    EXPECT_EQ(Rng(5), Rng(expand_seed(5)));
    EXPECT_NE(Rng(5), Rng(6));
}

// Reference values of the stream from an independent implementation.
TEST(Rng, ReferenceValues) {
    {
        Rng rng(0);
        const std::uint32_t expected[] = {3442241407u, 3140108210u, 2384947579u, 3321986196u};
        for (auto e : expected) EXPECT_EQ(rng.next_u32(), e);
    }
    {
        Rng rng(1);
        const std::uint64_t expected[] = {17971643333364160609ull, 12751046405260142922ull,
                                          7894741264938617306ull};
        for (auto e : expected) EXPECT_EQ(rng.next_u64(), e);
    }
    {
        Rng rng(1);
        for (int i = 0; i < 63; ++i) rng.next_u32();
        EXPECT_EQ(rng.next_u64(), 489772658123450880ull);
    }
    {
        Rng rng(0);
        EXPECT_EQ(rng.random_f64(), 0.7311134158637046);
    }
}

// The stream is the 12-round keystream of blocks 0, 1, 2, ... under the expanded key, read word
// by word; the buffer holds four blocks and is refilled from the next counter.
TEST(Rng, StreamIsConsecutiveTwelveRoundBlocks) {
    for (std::uint64_t seed : {0ull, 1ull, 42ull, ~0ull}) {
        const auto key = expand_seed(seed);
        Rng rng(seed);
        for (std::uint32_t block = 0; block < 9; ++block) {
            auto expected = chacha_block(block_input(key, {block, 0, 0, 0}), 12);
            for (std::size_t i = 0; i < 16; ++i) {
                ASSERT_EQ(rng.next_u32(), expected[i]) << "seed " << seed << " block " << block;
            }
        }
    }
}

TEST(Rng, BufferIsFilledOnFirstDraw) {
    Rng rng(5);
    EXPECT_EQ(rng.block_counter(), 0u);
    EXPECT_EQ(rng.buffered(), 0u);
    rng.next_u32();
    EXPECT_EQ(rng.block_counter(), 4u);
    EXPECT_EQ(rng.buffered(), 63u);
    for (int i = 0; i < 63; ++i) rng.next_u32();
    EXPECT_EQ(rng.block_counter(), 4u);
    EXPECT_EQ(rng.buffered(), 0u);
    rng.next_u32();
    EXPECT_EQ(rng.block_counter(), 8u);
}

// A 64-bit draw joins two consecutive words, low first, wherever it falls in the buffer.
TEST(Rng, SixtyFourBitDrawsJoinConsecutiveWords) {
    for (int offset : {0, 1, 2, 61, 62, 63, 64, 65, 127}) {
        Rng words(9);
        Rng mixed(9);
        for (int i = 0; i < offset; ++i) {
            words.next_u32();
            mixed.next_u32();
        }
        for (int k = 0; k < 3; ++k) {
            std::uint64_t lo = words.next_u32();
            std::uint64_t hi = words.next_u32();
            EXPECT_EQ(mixed.next_u64(), (hi << 32) | lo) << "offset " << offset;
        }
        EXPECT_EQ(words, mixed);
    }
}

TEST(Rng, SameSeedSameStreamDifferentSeedDifferentStream) {
    Rng a(123), b(123), c(124);
    bool differs = false;
    for (int i = 0; i < 200; ++i) {
        auto x = a.next_u64();
        EXPECT_EQ(x, b.next_u64());
        differs |= x != c.next_u64();
    }
    EXPECT_TRUE(differs);
    EXPECT_NE(expand_seed(0), expand_seed(1));
}

TEST(Rng, RandomF64IsTopFiftyThreeBits) {
    Rng rng(77), twin(77);
    for (int i = 0; i < 1000; ++i) {
        double f = rng.random_f64();
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
        EXPECT_EQ(f, std::ldexp(static_cast<double>(twin.next_u64() >> 11), -53));
    }
}

// Words that a range draw leaves unread: the twin generator, drawn `words` times, must match.
void expect_consumed(Rng rng_after, Rng twin, int words, const char* what) {
    for (int i = 0; i < words; ++i) twin.next_u32();
    EXPECT_EQ(rng_after, twin) << what << ": expected " << words << " word(s) consumed";
}

TEST(RngRange, RefusalsDrawNothing) {
    struct Case {
        const char* name;
        std::function<bool(Rng&)> draw;  // true when refused
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double big = std::numeric_limits<double>::max();
    auto refused = [](const auto& r) {
        return !r.has_value() && r.error() == "an empty or unbounded range";
    };
    const Case cases[] = {
        {"u32 6..5", [&](Rng& g) { return refused(g.range_u32(6, 5)); }},
        {"u64 max..0", [&](Rng& g) { return refused(g.range_u64(~0ull, 0)); }},
        {"size 2^33..1", [&](Rng& g) { return refused(g.range_size(1ull << 33, 1)); }},
        {"f64 2..1", [&](Rng& g) { return refused(g.range_f64(2.0, 1.0)); }},
        {"f64 nan low", [&](Rng& g) { return refused(g.range_f64(nan, 1.0)); }},
        {"f64 nan high", [&](Rng& g) { return refused(g.range_f64(0.0, nan)); }},
        {"f64 inf high", [&](Rng& g) { return refused(g.range_f64(0.0, inf)); }},
        {"f64 -inf low", [&](Rng& g) { return refused(g.range_f64(-inf, 0.0)); }},
        {"f64 inf..inf", [&](Rng& g) { return refused(g.range_f64(inf, inf)); }},
        {"f64 infinite difference", [&](Rng& g) { return refused(g.range_f64(-big, big)); }},
    };
    for (const auto& c : cases) {
        for (int warm : {0, 5}) {  // before and after the buffer is first filled
            Rng rng(3), twin(3);
            for (int i = 0; i < warm; ++i) {
                rng.next_u32();
                twin.next_u32();
            }
            EXPECT_TRUE(c.draw(rng)) << c.name;
            EXPECT_EQ(rng, twin) << c.name;
        }
    }
    EXPECT_EQ(kEmptyRange, "an empty or unbounded range");
}

TEST(RngRange, U32Cases) {
    Rng rng(11), twin(11);
    // A single value still consumes one word.
    EXPECT_EQ(rng.range_u32(5, 5).value(), 5u);
    expect_consumed(rng, twin, 1, "5..5");
    twin = rng;
    // The full range returns the next word unchanged.
    std::uint32_t w = Rng(twin).next_u32();
    EXPECT_EQ(rng.range_u32(0, 0xFFFFFFFFu).value(), w);
    expect_consumed(rng, twin, 1, "full range");
    twin = rng;
    // A power-of-two size never reaches the borderline: the top bits of one word.
    for (int k = 1; k < 32; k += 5) {
        Rng probe = twin;
        std::uint32_t x = probe.next_u32();
        std::uint32_t size = 1u << k;
        EXPECT_EQ(rng.range_u32(10, 10 + size - 1).value(), 10 + (x >> (32 - k))) << k;
        expect_consumed(rng, twin, 1, "power of two");
        twin = rng;
    }
}

// With r = 2^32 − 1 (the range 0 .. 2^32 − 2) the borderline is hit for nearly every word x:
// x·r = (x − 1)·2^32 + (2^32 − x), and the second word y adds a carry exactly when y > x.
TEST(RngRange, U32BorderlineTakesSecondWord) {
    Rng rng(21), twin(21);
    int carries = 0;
    for (int i = 0; i < 200; ++i) {
        Rng probe = twin;
        std::uint32_t x = probe.next_u32();
        std::uint32_t y = probe.next_u32();
        ASSERT_GE(x, 2u);  // x in {0, 1} would take one word; not seen in this stream
        std::uint32_t expected = x - 1 + (y > x ? 1 : 0);
        carries += y > x;
        EXPECT_EQ(rng.range_u32(0, 0xFFFFFFFEu).value(), expected);
        expect_consumed(rng, twin, 2, "borderline");
        twin = rng;
    }
    EXPECT_GT(carries, 0);
    EXPECT_LT(carries, 200);
}

TEST(RngRange, U64BorderlineTakesSecondDraw) {
    Rng rng(22), twin(22);
    int carries = 0;
    for (int i = 0; i < 200; ++i) {
        Rng probe = twin;
        std::uint64_t x = probe.next_u64();
        std::uint64_t y = probe.next_u64();
        ASSERT_GE(x, 2u);
        carries += y > x;
        EXPECT_EQ(rng.range_u64(0, ~0ull - 1).value(), x - 1 + (y > x ? 1 : 0));
        expect_consumed(rng, twin, 4, "borderline");
        twin = rng;
    }
    EXPECT_GT(carries, 0);
    EXPECT_LT(carries, 200);
}

TEST(RngRange, U64Cases) {
    Rng rng(12), twin(12);
    EXPECT_EQ(rng.range_u64(~0ull, ~0ull).value(), ~0ull);
    expect_consumed(rng, twin, 2, "max..max");
    twin = rng;
    std::uint64_t w = Rng(twin).next_u64();
    EXPECT_EQ(rng.range_u64(0, ~0ull).value(), w);
    expect_consumed(rng, twin, 2, "full range");
    twin = rng;
    Rng probe = twin;
    std::uint64_t x = probe.next_u64();
    EXPECT_EQ(rng.range_u64(1000, 1000 + (1ull << 40) - 1).value(), 1000 + (x >> 24));
    expect_consumed(rng, twin, 2, "2^40");
}

// Machine-word ranges below 2^32 draw exactly like 32-bit ranges; wider ones like 64-bit ones.
TEST(RngRange, SizeRangeChoosesWidthByUpperBound) {
    struct Case {
        std::size_t low, high;
        bool narrow;
    };
    const Case cases[] = {
        {0, 0, true}, {0, 9, true}, {3, 0xFFFFFFFFull, true}, {0, 0x100000000ull, false},
        {5, ~std::size_t{0}, false},
    };
    for (const auto& c : cases) {
        Rng a(31), b(31);
        for (int i = 0; i < 20; ++i) {
            std::size_t got = a.range_size(c.low, c.high).value();
            std::size_t want =
                c.narrow ? b.range_u32(static_cast<std::uint32_t>(c.low),
                                       static_cast<std::uint32_t>(c.high))
                               .value()
                         : b.range_u64(c.low, c.high).value();
            EXPECT_EQ(got, want) << c.low << ".." << c.high;
        }
        EXPECT_EQ(a, b);
    }
}

TEST(RngRange, F64Cases) {
    Rng rng(13), twin(13);
    EXPECT_EQ(rng.range_f64(1.0, 1.0).value(), 1.0);
    expect_consumed(rng, twin, 2, "1..1");
    twin = rng;
    // Over [0, 1] the draw is the top 52 bits of one 64-bit draw scaled by 2^-52.
    for (int i = 0; i < 100; ++i) {
        Rng probe = twin;
        double f = std::ldexp(static_cast<double>(probe.next_u64() >> 12), -52);
        EXPECT_EQ(rng.range_f64(0.0, 1.0).value(), f);
        twin = rng;
    }
    for (int i = 0; i < 1000; ++i) {
        double v = rng.range_f64(-2.5, 7.25).value();
        ASSERT_GE(v, -2.5);
        ASSERT_LE(v, 7.25);
    }
}

// The range draws are unbiased enough to fill ten cells evenly.
TEST(RngRange, SmallRangeIsUniform) {
    Rng rng(99);
    std::vector<int> cells(10, 0);
    const int n = 100000;
    for (int i = 0; i < n; ++i) cells[rng.range_u32(0, 9).value()] += 1;
    for (int c : cells) {
        EXPECT_NEAR(c, n / 10, 600);  // about 6 standard deviations
    }
}

}  // namespace
}  // namespace vorn::platform
