#pragma once
// The run log: what happened to each session and engine during a run, stamped with simulated
// time, up to a fixed number of events, and its JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ir/expr.hpp"

namespace vorn::engine::log {

// The session an event concerns: its serial, and the leg index when a forked leg acts.
struct Who {
    std::optional<std::uint32_t> leg;
    std::uint64_t session = 0;
    bool operator==(const Who&) const = default;
};

struct Arrive { Who who; bool operator==(const Arrive&) const = default; };
struct Fork { Who who; bool operator==(const Fork&) const = default; };
struct Turn { Who who; std::uint32_t turn = 0; bool operator==(const Turn&) const = default; };
struct Wait { Who who; ir::PoolIdx pool = 0; bool operator==(const Wait&) const = default; };
struct Admit { Who who; ir::PoolIdx pool = 0; bool operator==(const Admit&) const = default; };
struct Refuse { Who who; bool operator==(const Refuse&) const = default; };
struct Run {
    Who who;
    std::vector<ir::StageIdx> stages;
    ir::RunMode mode = ir::RunMode::Plain;
    bool operator==(const Run&) const = default;
};
struct Done { Who who; ir::StageIdx stage = 0; bool operator==(const Done&) const = default; };
struct Preempt { Who who; ir::PoolIdx pool = 0; bool operator==(const Preempt&) const = default; };
struct Revoke { Who who; ir::PoolIdx pool = 0; bool operator==(const Revoke&) const = default; };
struct Iter {
    ir::StageIdx stage = 0;
    double dur = 0;
    double tokens = 0;
    std::vector<Who> reqs;   // the owners of the jobs the iteration gives tokens to, in order
    bool operator==(const Iter&) const = default;
};
struct End { Who who; bool operator==(const End&) const = default; };

// The twelve kinds of logged event; the variant's index is the discriminant.
using EventKind = std::variant<Arrive, Fork, Turn, Wait, Admit, Refuse, Run, Done, Preempt, Revoke,
                               Iter, End>;

struct Named {
    std::string name;
    std::optional<std::uint32_t> index;
    bool operator==(const Named&) const = default;
};

class Log {
public:
    Log(std::vector<Named> stages, std::vector<Named> pools, std::uint64_t cap)
        : stages(std::move(stages)), pools(std::move(pools)), cap(cap) {}

    // Appends the event at time t while fewer than `cap` are held; otherwise drops it, counts it
    // and marks the log truncated.
    void push(EventKind event, double t);

    // One line of JSON without blanks. A stop asked of this thread (`platform::interrupted()`)
    // ends the text early, cut short: the caller that asked for the stop discards it.
    std::string json() const;

    std::vector<Named> stages;
    std::vector<Named> pools;
    std::vector<std::pair<EventKind, double>> events;
    std::uint64_t cap = 0;
    bool truncated = false;
    std::uint64_t dropped = 0;  // the events left out past `cap` (the JSON says only `truncated`)
};

}  // namespace vorn::engine::log
