#pragma once
// A live session or forked leg: its random streams, attributes, statement stack, holds, leases,
// engine request and turn timing. Records live in slots that are reused when a session ends, and
// a reused record keeps the storage of its lists.

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/interp/pool.hpp"
#include "engine/interp/stage.hpp"
#include "ir/program.hpp"
#include "platform/rng.hpp"

namespace vorn::engine::interp {

// The state of a session, with the payload of its variant.
struct Status {
    enum class Tag : std::uint8_t { Ready, Queued, InStage, Growing, Joining, Ended };
    Tag tag = Tag::Ready;
    std::uint64_t place = 0;                // Queued, Growing: the pool; InStage: the stage
    std::uint64_t job = 0;                  // InStage: the job id
    double amount = 0;                      // Growing: the amount asked for
    bool resume = false;                    // Growing: a stage job to resume after the growth
    std::uint64_t resume_stage = 0;
    std::uint64_t resume_job = 0;

    static Status ready() { return {}; }
    static Status joining() { return {Tag::Joining}; }
    static Status ended() { return {Tag::Ended}; }
    static Status queued(std::uint64_t pool) { return {Tag::Queued, pool}; }
    static Status in_stage(std::uint64_t stage, std::uint64_t job) { return {Tag::InStage, stage, job}; }
};

// Re-seeds a generator in place with the seed of one session stream (`substream`), without the
// temporary and copy of an assignment: a session's streams are made at every spawn and turn, and
// many are never drawn from, so the key is expanded on the first draw.
inline void reseed(platform::Rng& rng, std::uint64_t seed) { rng.reseed(seed); }

// The name of a status variant, without payload.
const char* status_name(Status::Tag t);

// One level of the statement stack: the next statement is (block, pos).
struct Frame {
    enum class Kind : std::uint8_t { Block, Loop, Hold };
    ir::BlockIdx block = 0;
    std::uint64_t pos = 0;
    Kind kind = Kind::Block;
};

// Turn timing for the client latencies (kept on main sessions).
struct Timing {
    enum class Phase : std::uint8_t { Started, PrefillServed, Done };
    Phase phase = Phase::Done;
    double prefill_end = 0;                 // PrefillServed's time
    std::optional<double> first_token;
    double turn_no = 0;                     // the `turn_no` attribute when the turn began
    double start = 0;
    std::uint64_t after_first = 0;          // tokens after the first
    std::uint64_t reply_depth = 0;
    ir::BlockIdx reply_block = 0;
    std::uint64_t reply_pos = 0;
};

// The session's last produced token, for inter-token gaps.
struct LastToken {
    enum class State : std::uint8_t { None, Set, Preempted };
    double turn = 0;
    double at = 0;
    ir::StageIdx stage = 0;
    bool decode = false;
    State state = State::None;
};

// An engine request in progress.
struct EngineRequest {
    enum class Phase : std::uint8_t { Start, Loading, Loaded, Prefilling, Decoding, Saving };
    ir::StageIdx engine = 0;
    std::optional<ir::PoolIdx> memory;
    const ir::CRequest* clauses = nullptr;
    double input = 0;
    double output = 0;
    double known = 0;
    double generated = 0;
    double hit = 0;
    double loaded = 0;
    std::uint64_t mark = 0;
    bool preempted = false;
    bool finished = false;
    bool first_seen = false;
    Phase phase = Phase::Start;
};

// Whether a record is a main session or a forked leg, and of whom.
struct Leg {
    enum class Kind : std::uint8_t { Main, LegOf, Orphan };
    Kind kind = Kind::Main;
    std::uint64_t parent = 0;               // LegOf: the parent's slot
};

// The fields read at every iteration a session's job serves in (its leg, attributes, last token,
// turn timing and engine request) come first, in the record's first cache lines; the streams,
// read once per turn or draw, come last.
struct alignas(64) Session {
    Leg leg;
    std::vector<double> attrs;
    LastToken last_token;
    Timing timing;
    std::optional<EngineRequest> request;
    Status status = Status::ended();
    std::uint64_t serial = 0;
    std::vector<Hold> holds;
    std::vector<Frame> frames;
    std::vector<Lease> leases;
    std::optional<Pending> pending;
    double ready_at = 0;                    // NaN for a new session
    std::uint64_t ready_count = 0;
    std::vector<std::pair<ir::PoolIdx, double>> held_pools;
    bool stuck_counted = false;
    std::vector<std::pair<ir::PoolIdx, Chain>> prefix_chains;
    std::uint32_t leg_index = 0;
    std::optional<std::uint64_t> ticket;
    std::uint64_t turns = 0;
    std::uint64_t forks = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> trace_row;     // (trace session, next row)
    std::optional<std::pair<std::uint64_t, std::uint64_t>> explicit_row;  // (session init, next row)
    std::uint32_t live_legs = 0;
    platform::Rng turn_rng{0};
    platform::Rng session_rng{0};

    // Empties the record for a new occupant, keeping the storage of its lists. The streams are
    // set by the caller.
    void clear();
};

}  // namespace vorn::engine::interp
