#include "platform/rng.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace vorn::platform {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                 0x6b206574u};

// Four lanes of 32-bit words; GCC and Clang lower the operations to the machine's vector
// instructions (SSE2 on every x86-64).
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

// The block functions are also built for x86-64 processors with AVX-512, chosen when the program
// loads on one: twice the vector registers hold the four-block state without spilling it, and a
// rotation is one instruction. The words are the same either way.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define VORN_BLOCK_CLONES __attribute__((target_clones("arch=x86-64-v4", "default")))
#else
#define VORN_BLOCK_CLONES
#endif

template <int N>
inline Lanes rotl_lanes(Lanes v) {
    return (v << N) | (v >> (32 - N));
}

// The quarter round on four lanes at once: a, b, c and d are either rows of one block's state
// (the lanes then run the four quarter rounds of one round) or one state word of four blocks.
inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    a += b; d = rotl_lanes<16>(d ^ a);
    c += d; b = rotl_lanes<12>(b ^ c);
    a += b; d = rotl_lanes<8>(d ^ a);
    c += d; b = rotl_lanes<7>(b ^ c);
}

}  // namespace

VORN_BLOCK_CLONES
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int rounds) {
    // The state as four rows of four words: a column round is one quarter round on the rows;
    // rotating rows 1, 2 and 3 by one, two and three lanes lines the diagonals up as columns.
    Lanes in[4];
    for (std::size_t r = 0; r < 4; ++r) {
        in[r] = Lanes{input[4 * r], input[4 * r + 1], input[4 * r + 2], input[4 * r + 3]};
    }
    Lanes a = in[0], b = in[1], c = in[2], d = in[3];
    for (int i = 0; i < rounds; i += 2) {
        quarter_round(a, b, c, d);
        b = __builtin_shuffle(b, Lanes{1, 2, 3, 0});
        c = __builtin_shuffle(c, Lanes{2, 3, 0, 1});
        d = __builtin_shuffle(d, Lanes{3, 0, 1, 2});
        quarter_round(a, b, c, d);
        b = __builtin_shuffle(b, Lanes{3, 0, 1, 2});
        c = __builtin_shuffle(c, Lanes{2, 3, 0, 1});
        d = __builtin_shuffle(d, Lanes{1, 2, 3, 0});
    }
    const Lanes rows[4] = {a + in[0], b + in[1], c + in[2], d + in[3]};
    std::array<std::uint32_t, 16> out;
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t j = 0; j < 4; ++j) out[4 * r + j] = rows[r][j];
    }
    return out;
}

namespace {

// The rounds over four blocks held word by word, one block per lane, then the input added back.
// Built into each of its callers, for each processor they are built for.
[[gnu::always_inline]] inline void rounds4(const Lanes (&in)[16], Lanes (&out)[16], int rounds) {
    Lanes s[16];
    for (std::size_t i = 0; i < 16; ++i) s[i] = in[i];
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(s[0], s[4], s[8], s[12]);
        quarter_round(s[1], s[5], s[9], s[13]);
        quarter_round(s[2], s[6], s[10], s[14]);
        quarter_round(s[3], s[7], s[11], s[15]);
        quarter_round(s[0], s[5], s[10], s[15]);
        quarter_round(s[1], s[6], s[11], s[12]);
        quarter_round(s[2], s[7], s[8], s[13]);
        quarter_round(s[3], s[4], s[9], s[14]);
    }
    for (std::size_t i = 0; i < 16; ++i) out[i] = s[i] + in[i];
}

}  // namespace

VORN_BLOCK_CLONES
std::array<std::uint32_t, 64> chacha_blocks4(const std::array<std::uint32_t, 16>& input,
                                             int rounds) {
    // Word i of every block in lane j of in[i]; only the counter words differ between lanes.
    Lanes in[16];
    for (std::size_t i = 0; i < 16; ++i) in[i] = Lanes{input[i], input[i], input[i], input[i]};
    const std::uint64_t first = (std::uint64_t{input[13]} << 32) | input[12];
    for (std::uint32_t j = 0; j < 4; ++j) {
        const std::uint64_t block = first + j;
        in[12][j] = static_cast<std::uint32_t>(block);
        in[13][j] = static_cast<std::uint32_t>(block >> 32);
    }
    Lanes words[16];
    rounds4(in, words, rounds);
    std::array<std::uint32_t, 64> out;
    for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t j = 0; j < 4; ++j) out[j * 16 + i] = words[i][j];
    }
    return out;
}

VORN_BLOCK_CLONES
std::array<std::array<std::uint32_t, 16>, 4> chacha_first_blocks4(
    const std::array<std::array<std::uint32_t, 8>, 4>& keys, int rounds) {
    // Word i of every block in lane j of in[i]; the key words differ between lanes, the counter
    // and stream words are 0 in all.
    Lanes in[16];
    for (std::size_t i = 0; i < 4; ++i) in[i] = Lanes{kSigma[i], kSigma[i], kSigma[i], kSigma[i]};
    for (std::size_t i = 0; i < 8; ++i) in[4 + i] = Lanes{keys[0][i], keys[1][i], keys[2][i], keys[3][i]};
    for (std::size_t i = 12; i < 16; ++i) in[i] = Lanes{0, 0, 0, 0};
    Lanes words[16];
    rounds4(in, words, rounds);
    std::array<std::array<std::uint32_t, 16>, 4> out;
    for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t j = 0; j < 4; ++j) out[j][i] = words[i][j];
    }
    return out;
}

namespace {

// PCG32 (XSH RR output) run over the seed as its state: each key word is the output after one
// LCG step. Every 4-byte chunk of the key is the output's little-endian bytes, which is the
// output itself as a little-endian word.
inline std::uint32_t pcg_step(std::uint64_t& state) {
    constexpr std::uint64_t kMul = 6364136223846793005ull;
    constexpr std::uint64_t kInc = 11634580027462260723ull;
    state = state * kMul + kInc;
    auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    auto rot = static_cast<int>(state >> 59);
    return std::rotr(xorshifted, rot);
}

}  // namespace

std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed) {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = seed;
    for (auto& word : key) word = pcg_step(state);
    return key;
}

std::array<std::array<std::uint32_t, 8>, 4> expand_seeds4(const std::array<std::uint64_t, 4>& seeds) {
    // The four chains of multiplications are independent: stepped side by side, their latencies
    // overlap instead of adding up.
    std::array<std::array<std::uint32_t, 8>, 4> keys{};
    std::array<std::uint64_t, 4> states = seeds;
    for (std::size_t w = 0; w < 8; ++w) {
        for (std::size_t k = 0; k < 4; ++k) keys[k][w] = pcg_step(states[k]);
    }
    return keys;
}

bool operator==(const Rng& a, const Rng& b) {
    if (a.key() != b.key() || a.counter_ != b.counter_ || a.index_ != b.index_ ||
        a.filled_ != b.filled_) {
        return false;
    }
    for (std::size_t i = a.index_; i < a.filled_; ++i) {
        if (a.buffer_[i] != b.buffer_[i]) return false;
    }
    return true;
}

void Rng::fill_next() {
    if (!keyed_) {
        key_ = expand_seed(seed_);
        keyed_ = true;
    }
    if (index_ >= kBufferWords) {
        counter_ += kBufferBlocks;
        index_ = 0;
        filled_ = 0;
    }
    std::array<std::uint32_t, 16> input{};
    for (std::size_t i = 0; i < 4; ++i) input[i] = kSigma[i];
    for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key_[i];
    // Words 14 and 15 (the stream id) stay 0.
    const std::uint64_t block = counter_ - kBufferBlocks + filled_ / kBlockWords;
    input[12] = static_cast<std::uint32_t>(block);
    input[13] = static_cast<std::uint32_t>(block >> 32);
    if (filled_ == 0 && counter_ == kBufferBlocks) {
        // The first block of the first buffer, alone.
        const auto out = chacha_block(input, kRounds);
        for (std::size_t i = 0; i < kBlockWords; ++i) buffer_[i] = out[i];
        filled_ = kBlockWords;
        return;
    }
    // The rest of the buffer: four blocks from here, of which those past its end are not kept.
    const auto out = chacha_blocks4(input, kRounds);
    for (std::size_t i = 0; filled_ + i < kBufferWords; ++i) buffer_[filled_ + i] = out[i];
    filled_ = kBufferWords;
}

// The integer ranges use widening multiplication: a draw x scaled by the range size r gives the
// candidate in the high half of x·r. When the low half lies in the zone where the candidate may be
// one too small, a second draw decides whether the carry out of the fraction reaches it. This
// costs one draw, or two on the borderline, and never loops.

std::expected<std::uint32_t, std::string> Rng::range_u32(std::uint32_t low, std::uint32_t high) {
    if (low > high) return std::unexpected(std::string(kEmptyRange));
    const std::uint32_t range = high - low + 1u;  // wraps to 0 for the full range
    if (range == 0) return next_u32();
    const std::uint64_t product = std::uint64_t{next_u32()} * range;
    std::uint32_t result = static_cast<std::uint32_t>(product >> 32);
    const auto lo_order = static_cast<std::uint32_t>(product);
    if (lo_order > static_cast<std::uint32_t>(0u - range)) {
        const auto new_hi = static_cast<std::uint32_t>((std::uint64_t{next_u32()} * range) >> 32);
        const std::uint32_t sum = lo_order + new_hi;
        if (sum < lo_order) result += 1;  // the low halves overflowed 32 bits
    }
    return low + result;
}

std::expected<std::uint64_t, std::string> Rng::range_u64(std::uint64_t low, std::uint64_t high) {
    using U128 = unsigned __int128;
    if (low > high) return std::unexpected(std::string(kEmptyRange));
    const std::uint64_t range = high - low + 1u;
    if (range == 0) return next_u64();
    const U128 product = U128{next_u64()} * range;
    std::uint64_t result = static_cast<std::uint64_t>(product >> 64);
    const auto lo_order = static_cast<std::uint64_t>(product);
    if (lo_order > 0u - range) {
        const auto new_hi = static_cast<std::uint64_t>((U128{next_u64()} * range) >> 64);
        const std::uint64_t sum = lo_order + new_hi;
        if (sum < lo_order) result += 1;
    }
    return low + result;
}

std::expected<double, std::string> Rng::range_f64(double low, double high) {
    // `low <= high` is false for a NaN bound; the difference is infinite or NaN for an infinite
    // bound or a span beyond the largest finite double.
    if (!(low <= high)) return std::unexpected(std::string(kEmptyRange));
    const double scale = high - low;
    if (!std::isfinite(scale)) return std::unexpected(std::string(kEmptyRange));
    const double f = static_cast<double>(next_u64() >> 12) * 0x1p-52;  // [0, 1 - 2^-52]
    return low + scale * f;
}

std::expected<std::size_t, std::string> Rng::range_size(std::size_t low, std::size_t high) {
    if (low > high) return std::unexpected(std::string(kEmptyRange));
    if (high <= std::numeric_limits<std::uint32_t>::max()) {
        return range_u32(static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high));
    }
    return range_u64(low, high);
}

}  // namespace vorn::platform
