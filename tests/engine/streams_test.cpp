#include "engine/streams.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <utility>

namespace vorn::engine::interp {
namespace {

// Seeds of session streams, computed by an independent implementation of the chain.
TEST(Streams, SubstreamSeedReferenceValues) {
    struct Case {
        std::uint64_t seed, serial, turn, kind, want;
    };
    const Case cases[] = {
        {1, 0, 0, 1, 4585330820673184961ull},
        {1, 0, 0, 2, 10430974457111710706ull},
        {1, 0, 1, 1, 9361919802298821421ull},
        {1, 7, 0, 3, 3197356272501240361ull},
        {0, 0, 0, 0, 2391539541053276776ull},
        {~0ull, ~0ull, ~0ull, ~0ull, 11269807374177827287ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(substream_seed(c.seed, c.serial, c.turn, c.kind), c.want)
            << c.seed << " " << c.serial << " " << c.turn << " " << c.kind;
        EXPECT_EQ(substream(c.seed, c.serial, c.turn, c.kind), platform::Rng(c.want));
    }
}

// Every input moves the seed, and the inputs are not interchangeable: the streams of serial 1
// turn 2 and serial 2 turn 1 differ.
TEST(Streams, SubstreamSeedsAreDistinct) {
    std::set<std::uint64_t> seen;
    int made = 0;
    for (std::uint64_t seed : {1ull, 2ull})
        for (std::uint64_t serial = 0; serial < 4; ++serial)
            for (std::uint64_t turn = 0; turn < 4; ++turn)
                for (std::uint64_t kind = 1; kind <= 3; ++kind) {
                    seen.insert(substream_seed(seed, serial, turn, kind));
                    ++made;
                }
    EXPECT_EQ(static_cast<int>(seen.size()), made);
}

TEST(Streams, RunSeeds) {
    struct Case {
        std::uint64_t s;
        RunSeeds want;
    };
    const Case cases[] = {
        {0, {0, 0x5851f42d4c957f2dull, 0x2545f4914f6cdd1dull, 0x6a09e667f3bcc908ull}},
        {1, {1, 0x5851f42d4c957f2cull, 0x2545f4914f6cdd1cull, 0x6a09e667f3bcc909ull}},
        {~0ull, {~0ull, ~0x5851f42d4c957f2dull, ~0x2545f4914f6cdd1dull, ~0x6a09e667f3bcc908ull}},
    };
    for (const auto& c : cases) {
        RunSeeds got = run_seeds(c.s);
        EXPECT_EQ(got.arrival, c.want.arrival);
        EXPECT_EQ(got.system, c.want.system);
        EXPECT_EQ(got.evict, c.want.evict);
        EXPECT_EQ(got.trace, c.want.trace);
    }
}

// A session's own stream started from a batch gives the words its own first draw would have
// computed, whatever order the sessions start in (within a batch, across batches, going back to
// an earlier batch); a generator whose seed is not the stream's is left to start itself.
TEST(Streams, StartedSessionStreamsGiveTheirOwnWords) {
    const std::uint64_t seed = 9;
    SessionStreamStarts starts;
    for (std::uint64_t serial : {0ull, 2ull, 1ull, 9ull, 3ull, 8ull, 4ull, 7ull, 1ull, 100ull}) {
        platform::Rng started = substream(seed, serial, 0, kSessionStream);
        starts.start(started, seed, serial);
        EXPECT_FALSE(started.fresh()) << serial;
        platform::Rng own = substream(seed, serial, 0, kSessionStream);
        ASSERT_EQ(started.next_u32(), own.next_u32()) << serial;
        EXPECT_EQ(own, started) << serial;
        for (int i = 1; i < 100; ++i) ASSERT_EQ(started.next_u32(), own.next_u32()) << serial << " word " << i;
    }
    // A leg's stream (another kind) and another run's stream are not the batch's.
    for (platform::Rng other : {substream(seed, 5, 0, kLegStream), substream(seed + 1, 5, 0, kSessionStream)}) {
        starts.start(other, seed, 5);
        EXPECT_TRUE(other.fresh());
    }
}

// One set of starts serving runs of different seeds in turn gives each run's own streams: the
// part of the seed chain it keeps for a run is worked out again for another seed.
TEST(Streams, StartsFollowTheSeedTheyAreAskedFor) {
    SessionStreamStarts starts;
    const std::array<std::pair<std::uint64_t, std::uint64_t>, 5> asks = {
        {{9, 0}, {10, 4}, {10, 5}, {9, 8}, {~0ull, 12}}};
    for (const auto& [seed, serial] : asks) {
        EXPECT_EQ(starts.run_base(seed), run_stream_base(seed)) << seed;
        EXPECT_EQ(turn_stream_base_of_run(starts.run_base(seed), serial, 3), turn_stream_base(seed, serial, 3));
        platform::Rng started = substream(seed, serial, 0, kSessionStream);
        starts.start(started, seed, serial);
        EXPECT_FALSE(started.fresh()) << seed << " " << serial;
        platform::Rng own = substream(seed, serial, 0, kSessionStream);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(started.next_u32(), own.next_u32()) << seed << " word " << i;
    }
}

}  // namespace
}  // namespace vorn::engine::interp
