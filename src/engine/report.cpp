#include "engine/report.hpp"

#include <charconv>
#include <cmath>

#include "platform/num_text.hpp"

namespace vorn::engine::report {

std::string_view word(ClaimResult r) {
    switch (r) {
        case ClaimResult::Holds: return "holds";
        case ClaimResult::Fails: return "fails";
        case ClaimResult::Witnessed: return "witnessed";
        case ClaimResult::NotWitnessed: return "not_witnessed";
        case ClaimResult::NotEvaluated: return "not_evaluated";
        case ClaimResult::OutOfScope: return "out_of_scope";
    }
    return "?";
}

std::string_view kind_word(const ir::ClaimKind& k) {
    switch (k.kind()) {
        case ir::ClaimKind::Kind::EveryIteration: return "every_iteration";
        case ir::ClaimKind::Kind::SomeIteration: return "some_iteration";
        case ir::ClaimKind::Kind::AtEnd: return "at_end";
    }
    return "?";
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0d: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

namespace {

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Appends `"key":` after a comma, or without one for the first member of an object.
void key(std::string& out, std::string_view k, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += k;
    out += "\":";
}

void append_observe_member(std::string& out, const ObserveReport& r) {
    append_json_string(out, r.name);
    out += ":{\"count\":";
    append_u64(out, r.count);
    key(out, "mean");
    append_json_float(out, r.mean);
    key(out, "ci");
    append_json_float(out, r.ci);
    key(out, "cv2");
    append_json_float(out, r.cv2);
    key(out, "p99");
    append_json_float(out, r.p99);
    out.push_back('}');
}

void append_observes(std::string& out, const std::vector<ObserveReport>& rows) {
    out.push_back('{');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_observe_member(out, rows[i]);
    }
    out.push_back('}');
}

}  // namespace

void append_json_index(std::string& out, std::optional<std::uint32_t> index) {
    if (index) {
        append_u64(out, *index);
    } else {
        out += "null";
    }
}

std::string json_index(std::optional<std::uint32_t> index) {
    std::string out;
    append_json_index(out, index);
    return out;
}

void append_json_float(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    platform::append_plain(out, x);
}

std::string Report::json() const {
    std::string out;
    out.reserve(512 + 256 * (observes.size() + gauges.size() + claims.size()) +
                512 * (stages.size() + pools.size()));
    out += "{\"vorn_version\":";
    append_json_string(out, kVersion);
    key(out, "horizon");
    append_json_float(out, horizon);
    key(out, "end");
    append_json_float(out, end);
    key(out, "warmup");
    append_json_float(out, warmup);
    key(out, "seed");
    append_u64(out, seed);
    key(out, "events");
    append_u64(out, events);
    key(out, "arrivals");
    append_u64(out, arrivals);
    key(out, "ended");
    append_u64(out, ended);
    key(out, "turns");
    append_u64(out, turns);
    key(out, "mean_live");
    append_json_float(out, mean_live);

    key(out, "observes");
    append_observes(out, observes);
    key(out, "client");
    append_observes(out, client);

    key(out, "gauges");
    out.push_back('{');
    for (std::size_t i = 0; i < gauges.size(); ++i) {
        const GaugeReport& g = gauges[i];
        if (i > 0) out.push_back(',');
        append_json_string(out, g.name);
        out += ":{\"mean\":";
        append_json_float(out, g.mean);
        key(out, "ci");
        append_json_float(out, g.ci);
        key(out, "min");
        append_json_float(out, g.min);
        key(out, "max");
        append_json_float(out, g.max);
        out.push_back('}');
    }
    out.push_back('}');

    if (!claims.empty()) {
        key(out, "claims");
        out.push_back('[');
        for (std::size_t i = 0; i < claims.size(); ++i) {
            const ClaimReport& c = claims[i];
            if (i > 0) out.push_back(',');
            out += "{\"name\":";
            append_json_string(out, c.name);
            key(out, "kind");
            append_json_string(out, kind_word(c.kind));
            key(out, "result");
            append_json_string(out, word(c.result));
            key(out, "checked");
            append_u64(out, c.checked);
            key(out, "failures");
            append_u64(out, c.failures);
            key(out, "first");
            if (c.first) {
                append_json_float(out, *c.first);
            } else {
                out += "null";
            }
            key(out, "note");
            if (c.note) {
                append_json_string(out, *c.note);
            } else {
                out += "null";
            }
            out.push_back('}');
        }
        out.push_back(']');
    }

    key(out, "stages");
    out.push_back('[');
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const StageReport& s = stages[i];
        if (i > 0) out.push_back(',');
        out += "{\"name\":";
        append_json_string(out, s.name);
        key(out, "index");
        append_json_index(out, s.index);
        key(out, "mean_number");
        append_json_float(out, s.mean_number);
        key(out, "utilization");
        append_json_float(out, s.utilization);
        key(out, "completed");
        append_u64(out, s.completed);
        key(out, "throughput");
        append_json_float(out, s.throughput);
        key(out, "mean_wait");
        append_json_float(out, s.mean_wait);
        key(out, "mean_service");
        append_json_float(out, s.mean_service);
        key(out, "iterations");
        append_u64(out, s.iterations);
        key(out, "prefill_only");
        append_json_float(out, s.prefill_only);
        key(out, "decode_only");
        append_json_float(out, s.decode_only);
        key(out, "mixed");
        append_json_float(out, s.mixed);
        key(out, "mean_decodes");
        append_json_float(out, s.mean_decodes);
        key(out, "mean_decode_batch");
        append_json_float(out, s.mean_decode_batch);
        key(out, "mean_decode_step");
        append_json_float(out, s.mean_decode_step);
        key(out, "mean_itl");
        append_json_float(out, s.mean_itl);
        key(out, "itl_p50");
        append_json_float(out, s.itl_p50);
        key(out, "itl_p99");
        append_json_float(out, s.itl_p99);
        key(out, "idle_with_work");
        append_bool(out, s.idle_with_work);
        out.push_back('}');
    }
    out.push_back(']');

    key(out, "pools");
    out.push_back('[');
    for (std::size_t i = 0; i < pools.size(); ++i) {
        const PoolReport& p = pools[i];
        if (i > 0) out.push_back(',');
        out += "{\"name\":";
        append_json_string(out, p.name);
        key(out, "index");
        append_json_index(out, p.index);
        key(out, "mean_used");
        append_json_float(out, p.mean_used);
        key(out, "mean_cached");
        append_json_float(out, p.mean_cached);
        key(out, "mean_queue");
        append_json_float(out, p.mean_queue);
        key(out, "mean_holders");
        append_json_float(out, p.mean_holders);
        key(out, "mean_wait");
        append_json_float(out, p.mean_wait);
        key(out, "admissions");
        append_u64(out, p.admissions);
        key(out, "evicted_entries");
        append_u64(out, p.evicted_entries);
        key(out, "evicted_units");
        append_json_float(out, p.evicted_units);
        key(out, "preemptions");
        append_u64(out, p.preemptions);
        key(out, "spills");
        append_u64(out, p.spills);
        key(out, "rejected");
        append_u64(out, p.rejected);
        key(out, "stuck");
        append_u64(out, p.stuck);
        key(out, "over_cap");
        if (p.over_cap) {
            out += "{\"queue\":";
            append_json_string(out, p.over_cap->queue);
            key(out, "need");
            append_json_float(out, p.over_cap->need);
            out.push_back('}');
        } else {
            out += "null";
        }
        key(out, "growing_at_end");
        append_u64(out, p.growing_at_end);
        key(out, "growing_stalled");
        append_bool(out, p.growing_stalled);
        out.push_back('}');
    }
    out.push_back(']');

    if (log) {
        key(out, "log");
        out += log->json();
    }
    out.push_back('}');
    return out;
}

const PoolReport* Report::pool(std::string_view name) const {
    for (const PoolReport& p : pools) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

const StageReport* Report::stage(std::string_view name) const {
    for (const StageReport& s : stages) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

std::vector<const PoolReport*> Report::pools_named(std::string_view name) const {
    std::vector<const PoolReport*> out;
    for (const PoolReport& p : pools) {
        if (p.name == name) out.push_back(&p);
    }
    return out;
}

std::vector<const StageReport*> Report::stages_named(std::string_view name) const {
    std::vector<const StageReport*> out;
    for (const StageReport& s : stages) {
        if (s.name == name) out.push_back(&s);
    }
    return out;
}

}  // namespace vorn::engine::report
