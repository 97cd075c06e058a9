#pragma once
// The seedable generator behind every random draw: the ChaCha stream cipher with 12 rounds, used
// as a keystream of 32-bit words. The 256-bit key is expanded from a 64-bit seed by PCG32; the
// block layout is the original one (a 64-bit block counter in words 12 and 13, a 64-bit stream id,
// always 0, in words 14 and 15).
//
// Output is consumed from a buffer of four blocks (64 words) as a single stream of 32-bit words;
// a 64-bit draw takes two consecutive words, low half first, even when they straddle a refill.
// The key is expanded and the buffer computed only on the first draw, so a generator that is made
// (or re-seeded) and never drawn from costs only the storing of its seed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorn::platform {

// The refusal of every range draw whose bounds are empty, NaN or unbounded.
inline constexpr std::string_view kEmptyRange = "an empty or unbounded range";

// One ChaCha block: `rounds` rounds (an even number: pairs of column and diagonal rounds) over
// the 16 input words, then the input added word-wise. Exposed for testing the core against
// published vectors and for checking the round count.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int rounds);

// Four consecutive ChaCha blocks at once, those of block counters c, c + 1, c + 2 and c + 3 where
// c is the 64-bit counter in words 12 and 13 of `input`: the same words as four calls of
// chacha_block, one block after the other, computed on vectors of four words, one lane per block.
std::array<std::uint32_t, 64> chacha_blocks4(const std::array<std::uint32_t, 16>& input,
                                             int rounds);

// The first blocks (block counter 0, stream id 0) of four keys at once, one lane per key: the same
// words as chacha_block for each key alone. Generators made from different seeds start with these.
std::array<std::array<std::uint32_t, 16>, 4> chacha_first_blocks4(
    const std::array<std::array<std::uint32_t, 8>, 4>& keys, int rounds);

// The 32-byte key, as eight little-endian words, that PCG32 expands from a 64-bit seed.
std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed);
// The keys of four seeds at once: the same words as expand_seed for each seed alone.
std::array<std::array<std::uint32_t, 8>, 4> expand_seeds4(const std::array<std::uint64_t, 4>& seeds);

class Rng {
public:
    static constexpr int kRounds = 12;
    static constexpr std::size_t kBlockWords = 16;
    static constexpr std::size_t kBufferBlocks = 4;
    static constexpr std::size_t kBufferWords = kBlockWords * kBufferBlocks;

    explicit Rng(std::uint64_t seed) : seed_(seed), keyed_(false) {}
    // A generator over an explicit key, starting at block 0.
    explicit Rng(const std::array<std::uint32_t, 8>& key) : key_(key) {}

    // Starts over as a generator made from `seed`, keeping the buffer's storage as it is: its
    // words are computed again before any is read.
    void reseed(std::uint64_t seed) {
        seed_ = seed;
        keyed_ = false;
        counter_ = 0;
        index_ = kBufferWords;
        filled_ = kBufferWords;
    }

    // Whether nothing was drawn since the generator was made or re-seeded from a seed; `seed()`
    // is then that seed.
    bool fresh() const { return !keyed_; }
    std::uint64_t seed() const { return seed_; }

    // Makes a fresh generator stand where its first draw would leave it before taking a word:
    // `key` must be `expand_seed(seed())` and `first` the first block of that key, worked out
    // elsewhere (for several generators at once by chacha_first_blocks4).
    void start_with(const std::array<std::uint32_t, 8>& key, const std::array<std::uint32_t, 16>& first) {
        key_ = key;
        keyed_ = true;
        counter_ = kBufferBlocks;
        index_ = 0;
        for (std::size_t i = 0; i < kBlockWords; ++i) buffer_[i] = first[i];
        filled_ = kBlockWords;
    }

    // The next 32-bit word of the stream.
    std::uint32_t next_u32() {
        if (index_ >= filled_) [[unlikely]] fill_next();
        return buffer_[index_++];
    }

    // The next two words as one value, the first word as the low half.
    std::uint64_t next_u64() {
        if (index_ + 1 < filled_) [[likely]] {
            std::uint64_t lo = buffer_[index_];
            std::uint64_t hi = buffer_[index_ + 1];
            index_ += 2;
            return (hi << 32) | lo;
        }
        std::uint64_t lo = next_u32();
        std::uint64_t hi = next_u32();
        return (hi << 32) | lo;
    }

    // A float in [0, 1): the top 53 bits of one 64-bit draw scaled by 2^-53.
    double random_f64() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

    // Uniform draws over the inclusive range [low, high]. A refused range (low > high; for floats
    // also a NaN or infinite bound or an infinite difference) draws nothing and gives kEmptyRange.
    std::expected<std::uint32_t, std::string> range_u32(std::uint32_t low, std::uint32_t high);
    std::expected<std::uint64_t, std::string> range_u64(std::uint64_t low, std::uint64_t high);
    std::expected<double, std::string> range_f64(double low, double high);
    // A machine-word range: drawn as a 32-bit range when `high` is below 2^32, otherwise as a
    // 64-bit one, so that small index ranges consume the same words on every platform.
    std::expected<std::size_t, std::string> range_size(std::size_t low, std::size_t high);

    // The counter of the next block the buffer will be refilled from (for tests and diagnostics).
    std::uint64_t block_counter() const { return counter_; }
    // Words still unread in the buffer (0 before the first draw).
    std::size_t buffered() const { return kBufferWords - index_; }

    // Equal generators give the same words from here on: the same key, at the same place, with
    // the same unread words.
    friend bool operator==(const Rng& a, const Rng& b);

private:
    // Computes the next blocks of the buffer, starting a new buffer when this one is used up.
    // A new generator's first buffer is computed as the stream reaches it: its first block
    // alone, since most sessions' streams draw a few words, then its other three at once. Later
    // buffers are computed whole, four blocks at once.
    void fill_next();

    // The key, expanded from seed_ on the first draw when keyed_ is false.
    std::array<std::uint32_t, 8> key() const { return keyed_ ? key_ : expand_seed(seed_); }

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t seed_ = 0;
    bool keyed_ = true;
    std::uint64_t counter_ = 0;         // the first block of the next buffer
    std::size_t index_ = kBufferWords;  // the buffer starts empty
    std::size_t filled_ = kBufferWords; // words of the buffer computed so far
    std::array<std::uint32_t, kBufferWords> buffer_{};
};

}  // namespace vorn::platform
