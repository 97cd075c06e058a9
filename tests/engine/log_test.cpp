// The run log: its cap and its JSON text.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log.hpp"

namespace vorn::engine::log {
namespace {

// Builds the actor for a session's main line: with no leg index, the event JSON carries only "s"
// and leaves "leg" out, as the Arrive and Turn cases expect.
Who main(std::uint64_t s) { return Who{std::nullopt, s}; }
// Who takes the leg first and the session second, so leg(3, 0) prints as "s":3,"leg":0.
Who leg(std::uint64_t s, std::uint32_t l) { return Who{l, s}; }

// Two stages (one without an index, one with index 1) and one pool without an index; an absent
// index prints as null. The cap of 100 means a single pushed event is never dropped.
Log empty_log(std::uint64_t cap = 100) {
    return Log({{"gpu", std::nullopt}, {"rep", 1u}}, {{"kv", std::nullopt}}, cap);
}

// With no events pushed, the JSON still has every key in a fixed order: version, stages, pools,
// truncated (false), and the empty events list last.
TEST(Log, EmptyLog) {
    EXPECT_EQ(empty_log().json(),
              "{\"version\":0,\"stages\":[{\"name\":\"gpu\",\"index\":null},{\"name\":\"rep\",\"index\":1}],"
              "\"pools\":[{\"name\":\"kv\",\"index\":null}],\"truncated\":false,\"events\":[]}");
}

// With cap 2 the first two pushes are kept and the third is dropped; it only sets truncated, so
// the kept events still have times 0 and 1.
TEST(Log, CapTruncates) {
    Log l = empty_log(2);
    l.push(Arrive{main(0)}, 0);
    l.push(Arrive{main(1)}, 1);
    EXPECT_FALSE(l.truncated);
    l.push(Arrive{main(2)}, 2);
    EXPECT_TRUE(l.truncated);
    ASSERT_EQ(l.events.size(), 2u);
    EXPECT_EQ(l.events[1].second, 1);
    EXPECT_NE(l.json().find("\"truncated\":true,\"events\":[{\"t\":0,"), std::string::npos);
}

TEST(Log, EventTexts) {
    struct Case {
        EventKind event;
        double t;
        const char* json;
    };
    // Each event prints "t" and "ev", then the session and any leg, then its own fields. A Plain
    // run leaves "mode" out while Prefill and Decode print it. A NaN duration and an infinite time
    // both print as null, and Iter lists each request as [session] or [session, leg].
    const Case cases[] = {
        {Arrive{main(3)}, 0.5, "{\"t\":0.5,\"ev\":\"arrive\",\"s\":3}"},
        {Fork{leg(3, 0)}, 1, "{\"t\":1,\"ev\":\"fork\",\"s\":3,\"leg\":0}"},
        {Turn{main(3), 2}, 1, "{\"t\":1,\"ev\":\"turn\",\"s\":3,\"turn\":2}"},
        {Wait{leg(4, 1), 0}, 1, "{\"t\":1,\"ev\":\"wait\",\"s\":4,\"leg\":1,\"pool\":0}"},
        {Admit{main(4), 5}, 1, "{\"t\":1,\"ev\":\"admit\",\"s\":4,\"pool\":5}"},
        {Refuse{main(4)}, 1, "{\"t\":1,\"ev\":\"refuse\",\"s\":4}"},
        {engine::log::Run{main(4), {1, 2}, ir::RunMode::Plain}, 1, "{\"t\":1,\"ev\":\"run\",\"s\":4,\"stages\":[1,2]}"},
        {engine::log::Run{main(4), {0}, ir::RunMode::Prefill}, 1,
         "{\"t\":1,\"ev\":\"run\",\"s\":4,\"stages\":[0],\"mode\":\"prefill\"}"},
        {engine::log::Run{leg(4, 2), {0}, ir::RunMode::Decode}, 1,
         "{\"t\":1,\"ev\":\"run\",\"s\":4,\"leg\":2,\"stages\":[0],\"mode\":\"decode\"}"},
        {Done{main(4), 7}, 1, "{\"t\":1,\"ev\":\"done\",\"s\":4,\"stage\":7}"},
        {Preempt{main(4), 1}, 1, "{\"t\":1,\"ev\":\"preempt\",\"s\":4,\"pool\":1}"},
        {Revoke{main(4), 1}, 1, "{\"t\":1,\"ev\":\"revoke\",\"s\":4,\"pool\":1}"},
        {Iter{2, 0.01, 128, {main(3), leg(4, 1)}}, 1.25,
         "{\"t\":1.25,\"ev\":\"iter\",\"stage\":2,\"dur\":0.01,\"tokens\":128,\"reqs\":[[3],[4,1]]}"},
        {Iter{0, std::numeric_limits<double>::quiet_NaN(), 0, {}}, 2,
         "{\"t\":2,\"ev\":\"iter\",\"stage\":0,\"dur\":null,\"tokens\":0,\"reqs\":[]}"},
        {End{main(9)}, std::numeric_limits<double>::infinity(), "{\"t\":null,\"ev\":\"end\",\"s\":9}"},
    };
    for (const auto& c : cases) {
        Log l = empty_log();
        l.push(c.event, c.t);
        const std::string json = l.json();
        // "\"events\":[" is 10 characters long, so the substring starts at the event itself and
        // ends with the closing "]}".
        const std::string events = json.substr(json.find("\"events\":[") + 10);
        EXPECT_EQ(events, std::string(c.json) + "]}");
    }
}

TEST(Log, EventsInOrderAndNamesEscaped) {
    // A quote in a stage name must come out escaped as \" in the JSON, and an empty pool list
    // prints as [].
    Log l({{"a\"b", std::nullopt}}, {}, 10);
    // Events print in the order they were pushed, each with its own time.
    l.push(Arrive{main(0)}, 0);
    l.push(End{main(0)}, 3);
    EXPECT_EQ(l.json(),
              "{\"version\":0,\"stages\":[{\"name\":\"a\\\"b\",\"index\":null}],\"pools\":[],\"truncated\":false,"
              "\"events\":[{\"t\":0,\"ev\":\"arrive\",\"s\":0},{\"t\":3,\"ev\":\"end\",\"s\":0}]}");
}

}  // namespace
}  // namespace vorn::engine::log
