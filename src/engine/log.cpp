// The run log: appending events, and its JSON text.

#include "engine/log.hpp"

#include "engine/report.hpp"
#include "platform/interrupt.hpp"
#include "platform/json_text.hpp"

namespace vorn::engine::log {

// Keeps at most `cap` events. With a cap of 3, the fourth and each later push leaves `events` at
// three entries, sets `truncated` and adds one to `dropped`. A cap of 0 keeps no event but still
// counts every push.
void Log::push(EventKind event, double t) {
    if (events.size() < cap) {
        events.emplace_back(std::move(event), t);
    } else {
        truncated = true;
        dropped += 1;
    }
}

namespace {

// Events written between two looks at a stop: a look is a load, and a few thousand events take
// well under a millisecond to write.
constexpr std::size_t kEventsPerLook = 4096;

// Writes `"list":[...],` with a trailing comma, so json() can follow with `"truncated"` directly.
// An absent index becomes `null`: one stage "a" with index 1 gives
// `"stages":[{"name":"a","index":1}],`.
void append_named(std::string& out, std::string_view list, const std::vector<Named>& entries) {
    out += "\"";
    out += list;
    out += "\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += "{\"name\":";
        platform::append_json_string(out, entries[i].name);
        out += ",\"index\":";
        report::append_json_index(out, entries[i].index);
        out.push_back('}');
    }
    out += "],";
}

// `,"ev":"{word}"`, then the session's serial and its leg when present.
void session(std::string& out, std::string_view ev, const Who& who) {
    out += ",\"ev\":\"";
    out += ev;
    out += "\",\"s\":";
    platform::append_unsigned(out, who.session);
    // A session without a leg gets no `leg` key at all, not a `null`.
    if (who.leg) {
        out += ",\"leg\":";
        platform::append_unsigned(out, *who.leg);
    }
}

// The leading comma is needed because every event object already opens with its `"t"` member
// before any of these.
void number(std::string& out, std::string_view key, std::uint64_t v) {
    out += ",\"";
    out += key;
    out += "\":";
    platform::append_unsigned(out, v);
}

// Cases follow the order of EventKind's alternatives. Each case's std::get must name the
// alternative at that index, or it throws std::bad_variant_access.
void append_event(std::string& out, const EventKind& event) {
    switch (event.index()) {
        case 0: session(out, "arrive", std::get<Arrive>(event).who); break;
        case 1: session(out, "fork", std::get<Fork>(event).who); break;
        case 2: {
            const auto& e = std::get<Turn>(event);
            session(out, "turn", e.who);
            number(out, "turn", e.turn);
            break;
        }
        case 3: {
            const auto& e = std::get<Wait>(event);
            session(out, "wait", e.who);
            number(out, "pool", e.pool);
            break;
        }
        case 4: {
            const auto& e = std::get<Admit>(event);
            session(out, "admit", e.who);
            number(out, "pool", e.pool);
            break;
        }
        case 5: session(out, "refuse", std::get<Refuse>(event).who); break;
        case 6: {
            const auto& e = std::get<Run>(event);
            session(out, "run", e.who);
            out += ",\"stages\":[";
            for (std::size_t i = 0; i < e.stages.size(); ++i) {
                if (i > 0) out.push_back(',');
                platform::append_unsigned(out, e.stages[i]);
            }
            out.push_back(']');
            // Any other mode, such as Plain, writes no `mode` key.
            if (e.mode == ir::RunMode::Prefill) out += ",\"mode\":\"prefill\"";
            if (e.mode == ir::RunMode::Decode) out += ",\"mode\":\"decode\"";
            break;
        }
        case 7: {
            const auto& e = std::get<Done>(event);
            session(out, "done", e.who);
            number(out, "stage", e.stage);
            break;
        }
        case 8: {
            const auto& e = std::get<Preempt>(event);
            session(out, "preempt", e.who);
            number(out, "pool", e.pool);
            break;
        }
        case 9: {
            const auto& e = std::get<Revoke>(event);
            session(out, "revoke", e.who);
            number(out, "pool", e.pool);
            break;
        }
        case 10: {
            // Iter has no Who, so it writes its own `ev` and no `s`. Each request becomes
            // `[session]` or `[session,leg]`: session 7 on leg 2 gives `[7,2]`.
            const auto& e = std::get<Iter>(event);
            out += ",\"ev\":\"iter\"";
            number(out, "stage", e.stage);
            out += ",\"dur\":";
            platform::append_report_float(out, e.dur);
            out += ",\"tokens\":";
            platform::append_report_float(out, e.tokens);
            out += ",\"reqs\":[";
            for (std::size_t i = 0; i < e.reqs.size(); ++i) {
                if (i > 0) out.push_back(',');
                out.push_back('[');
                platform::append_unsigned(out, e.reqs[i].session);
                if (e.reqs[i].leg) {
                    out.push_back(',');
                    platform::append_unsigned(out, *e.reqs[i].leg);
                }
                out.push_back(']');
            }
            out.push_back(']');
            break;
        }
        case 11: session(out, "end", std::get<End>(event).who); break;
    }
}

}  // namespace

// Writes `{"version":0,"stages":[...],"pools":[...],"truncated":...,"events":[...]}`. Each event
// is an object whose time `t` comes first, then its kind's members.
std::string Log::json() const {
    std::string out = "{\"version\":0,";
    append_named(out, "stages", stages);
    append_named(out, "pools", pools);
    out += "\"truncated\":";
    out += truncated ? "true" : "false";
    out += ",\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        // A stop asked of this thread ends the text here: the caller that asked throws it away.
        if (i % kEventsPerLook == 0 && platform::interrupted()) return out;
        if (i > 0) out.push_back(',');
        out += "{\"t\":";
        platform::append_report_float(out, events[i].second);
        append_event(out, events[i].first);
        out.push_back('}');
    }
    out += "]}";
    return out;
}

}  // namespace vorn::engine::log
