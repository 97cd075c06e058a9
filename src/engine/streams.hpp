#pragma once
// The seeds of a run's random streams. A run seeded s owns four generators whose seeds are s
// mixed with fixed constants, and every session owns streams seeded from s, its serial, a turn or
// fork number and the kind of stream, so that its draws depend on nothing but those four numbers
// (not on the order in which sessions run).

#include <array>
#include <cstdint>

#include "platform/mix.hpp"
#include "platform/rng.hpp"

namespace vorn::engine::interp {

// The constants mixed into the run seed for the run-wide generators other than arrivals.
inline constexpr std::uint64_t kSystemSeedMix = 0x5851f42d4c957f2dull;
inline constexpr std::uint64_t kEvictSeedMix = 0x2545f4914f6cdd1dull;
inline constexpr std::uint64_t kTraceSeedMix = 0x6a09e667f3bcc908ull;

// The seeds of the four run-wide generators for the run seed s.
struct RunSeeds {
    std::uint64_t arrival;  // Poisson gaps and renewal gap expressions
    std::uint64_t system;   // draws without a session: gauges, claims, capacities, engine plans
    std::uint64_t evict;    // draws in eviction and spill keys
    std::uint64_t trace;    // the choice of a trace session for a new session
};

constexpr RunSeeds run_seeds(std::uint64_t s) {
    return RunSeeds{s, s ^ kSystemSeedMix, s ^ kEvictSeedMix, s ^ kTraceSeedMix};
}

// Kinds of per-session stream.
inline constexpr std::uint64_t kTurnStream = 1;     // a session's turn_rng
inline constexpr std::uint64_t kSessionStream = 2;  // a main session's session_rng
inline constexpr std::uint64_t kLegStream = 3;      // a forked leg's session_rng

// SplitMix64's increment (its finaliser is `platform::mix64`).
inline constexpr std::uint64_t kSplitMixGamma = 0x9e3779b97f4a7c15ull;

// The seed of one session stream: SplitMix64 over the run seed alone, then over the result mixed
// with each of serial, turn and kind in that order.
// The chain is split in two: `turn_stream_base` over seed, serial and turn, which the streams of
// one turn of one session share, then `stream_seed` over that and the kind.
// The first link, over the run seed alone, is `run_stream_base`, which every stream of a run shares.
constexpr std::uint64_t run_stream_base(std::uint64_t seed) { return platform::mix64(seed + kSplitMixGamma); }
constexpr std::uint64_t turn_stream_base_of_run(std::uint64_t run_base, std::uint64_t serial,
                                                std::uint64_t turn) {
    const std::uint64_t z = platform::mix64((run_base ^ serial) + kSplitMixGamma);
    return platform::mix64((z ^ turn) + kSplitMixGamma);
}
constexpr std::uint64_t turn_stream_base(std::uint64_t seed, std::uint64_t serial, std::uint64_t turn) {
    return turn_stream_base_of_run(run_stream_base(seed), serial, turn);
}
constexpr std::uint64_t stream_seed(std::uint64_t base, std::uint64_t kind) {
    return platform::mix64((base ^ kind) + kSplitMixGamma);
}
constexpr std::uint64_t substream_seed(std::uint64_t seed, std::uint64_t serial,
                                       std::uint64_t turn, std::uint64_t kind) {
    return stream_seed(turn_stream_base(seed, serial, turn), kind);
}

// A new generator for one session stream.
inline platform::Rng substream(std::uint64_t seed, std::uint64_t serial, std::uint64_t turn,
                               std::uint64_t kind) {
    return platform::Rng(substream_seed(seed, serial, turn, kind));
}

// The starts of the own streams (`kSessionStream`) of main sessions, worked out for four
// consecutive serials at a time (a batch: serials 4k to 4k + 3). In many models every session
// draws from its own stream soon after it arrives, and four first blocks cost little more side by
// side than one alone; a session that never draws leaves its start unused. The words are the ones
// the stream's own first draw would compute: only when they are computed changes.
class SessionStreamStarts {
public:
    // Starts the fresh own stream `rng` of the main session `serial` of a run seeded `seed`, from
    // the batch that holds the serial (worked out now unless it is the batch at hand). A generator
    // whose seed is not that stream's is left to start itself.
    void start(platform::Rng& rng, std::uint64_t seed, std::uint64_t serial) {
        const std::uint64_t first = serial - serial % kBatch;
        if (first != first_ || !ready_) {
            const std::uint64_t base = run_base(seed);
            for (std::uint64_t i = 0; i < kBatch; ++i) {
                seeds_[i] = stream_seed(turn_stream_base_of_run(base, first + i, 0), kSessionStream);
            }
            keys_ = platform::expand_seeds4(seeds_);
            blocks_ = platform::chacha_first_blocks4(keys_, platform::Rng::kRounds);
            first_ = first;
            ready_ = true;
        }
        const std::uint64_t i = serial - first;
        if (seeds_[i] == rng.seed()) rng.start_with(keys_[i], blocks_[i]);
    }

    // `run_stream_base(seed)`, worked out again only when the seed differs from the last asked.
    std::uint64_t run_base(std::uint64_t seed) {
        if (!based_ || seed != seed_) {
            seed_ = seed;
            run_base_ = run_stream_base(seed);
            based_ = true;
        }
        return run_base_;
    }

private:
    static constexpr std::uint64_t kBatch = 4;
    std::uint64_t first_ = 0;  // the first serial of the batch at hand
    bool ready_ = false;       // whether there is a batch at hand
    bool based_ = false;          // whether run_base_ has been worked out
    std::uint64_t seed_ = 0;      // the run seed last asked for its base
    std::uint64_t run_base_ = 0;  // run_stream_base(seed_)
    std::array<std::uint64_t, kBatch> seeds_{};
    std::array<std::array<std::uint32_t, 8>, kBatch> keys_{};
    std::array<std::array<std::uint32_t, 16>, kBatch> blocks_{};
};

}  // namespace vorn::engine::interp
