// The keyed hash against SipHash-2-4's published outputs (the reference key 00 01 .. 0f), and the
// keys drawn from the operating system.

#include "platform/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>

namespace vorn::platform {
namespace {

// k0 holds the first eight key bytes with byte 00 lowest, and k1 holds the next eight, both
// little-endian.
constexpr SipKey kReference{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

TEST(KeyedHash, MatchesPublishedOutputs) {
    // The messages of no bytes and of the eight bytes 00 .. 07, one word.
    struct Case {
        const char* what;
        // wide asks for the 128-bit digest; for the 64-bit cases the expected second word is 0.
        bool wide;
        bool one_word;
        Digest expected;
    } cases[] = {
        {"64-bit, empty", false, false, {0x726fdb47dd0e0e31ull, 0}},
        {"64-bit, 8 bytes", false, true, {0x93f5f5799a932462ull, 0}},
        {"128-bit, empty", true, false, {0xe6a825ba047f81a3ull, 0x930255c71472f66dull}},
    };
    for (const auto& c : cases) {
        SipHash h(kReference, c.wide);
        // The eight bytes 00 .. 07 go in as a single little-endian word, which is the same value
        // as k0.
        if (c.one_word) h.word(0x0706050403020100ull);
        EXPECT_EQ(h.finish(), c.expected) << c.what;
    }
}

TEST(KeyedHash, EveryWordItsOrderTheCountAndTheKeyChangeTheDigest) {
    const auto digest = [](const SipKey& key, std::initializer_list<std::uint64_t> words) {
        SipHash h(key);
        for (std::uint64_t w : words) h.word(w);
        return h.finish();
    };
    const Digest base = digest(kReference, {1, 2, 3});
    // Recomputing the same words must give the same digest, so each difference below comes from
    // the input alone.
    EXPECT_EQ(digest(kReference, {1, 2, 3}), base);
    const std::pair<const char*, Digest> others[] = {
        {"a word changed", digest(kReference, {1, 2, 4})},
        {"words swapped", digest(kReference, {2, 1, 3})},
        {"a word fewer", digest(kReference, {1, 2})},
        {"a zero word more", digest(kReference, {1, 2, 3, 0})},
        {"another key", digest(SipKey{kReference.k0 ^ 1, kReference.k1}, {1, 2, 3})},
    };
    for (const auto& [what, other] : others) {
        // Both halves, a and b, must change for every variant.
        EXPECT_NE(other.a, base.a) << what;
        EXPECT_NE(other.b, base.b) << what;
    }
}

TEST(KeyedHash, BytesAreMarkedByTheirLength) {
    // Texts that pad to the same words stay apart.
    const auto digest = [](std::initializer_list<std::string_view> texts) {
        SipHash h(kReference);
        for (auto t : texts) h.bytes(t);
        return h.finish();
    };
    // "ab" and "ab\0", and an empty text placed before or after "abcdefgh", would pad to the same
    // words if only the bytes were hashed; the length marking is what separates them.
    EXPECT_NE(digest({"ab"}), digest({std::string_view("ab\0", 3)}));
    EXPECT_NE(digest({"abcdefgh", ""}), digest({"", "abcdefgh"}));
    EXPECT_NE(digest({"abcdefgh"}), digest({"abcdefghabcdefgh"}));
    EXPECT_EQ(digest({"abcdefghi"}), digest({"abcdefghi"}));
}

TEST(KeyedHash, DrawnKeysDiffer) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (int i = 0; i < 64; ++i) {
        // 64 draws yielding 64 distinct pairs shows that drawn() does not hand back a fixed or
        // repeated key.
        const SipKey k = SipKey::drawn();
        seen.emplace(k.k0, k.k1);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vorn::platform
