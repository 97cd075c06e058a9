// The plain-text summary of a report and its CSV dump.

#include "summary.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/assert.hpp"
#include "platform/interrupt.hpp"
#include "platform/num_text.hpp"
#include "platform/unicode.hpp"

namespace vorn::cli {

namespace {

using namespace engine::report;

// Rows of the dump written between two looks at a stop.
constexpr std::size_t kRowsPerLook = 4096;

// A number of the dump: every digit it needs to read back.
std::string num(double x) { return platform::shortest_plain(x); }

// A figure of the summary: six significant digits, and `-` for one that has no value (the mean
// of no samples, the half-width of too few, the wait of a stage that served nothing). A zero of
// either sign reads `0`: `-0` says nothing more to a reader and looks like a fault.
std::string fig(double x) {
    if (!std::isfinite(x)) return "-";
    if (x == 0) return "0";
    return fmt::format("{:.6g}", x);
}

// A row's name with its member index: `gpu[1]`.
std::string member(const std::string& name, const std::optional<std::uint32_t>& index) {
    return index ? fmt::format("{}[{}]", name, *index) : name;
}

// One line of a section: the name padded to the summary's name column, then the figures.
struct Line {
    std::string name;
    std::string figures;
};

struct Section {
    std::string_view heading;
    std::vector<Line> lines;
};

// A latency or observation with no sample has no mean, interval or percentile to show.
std::string observe_figures(const ObserveReport& o) {
    if (o.count == 0) return "count 0";
    return fmt::format("count {}, mean {} ± {}, p99 {}", o.count, fig(o.mean), fig(o.ci), fig(o.p99));
}

std::vector<Section> sections(const Report& r) {
    std::vector<Section> out;
    auto& client = out.emplace_back(Section{"client", {}});
    for (const auto& o : r.client) client.lines.push_back({o.name, observe_figures(o)});
    auto& observes = out.emplace_back(Section{"observations", {}});
    for (const auto& o : r.observes) observes.lines.push_back({o.name, observe_figures(o)});
    auto& gauges = out.emplace_back(Section{"gauges", {}});
    for (const auto& g : r.gauges) gauges.lines.push_back({g.name, fmt::format("mean {} ± {}", fig(g.mean), fig(g.ci))});
    auto& claims = out.emplace_back(Section{"claims", {}});
    // A claim that was not read says why after its result.
    for (const auto& c : r.claims) {
        claims.lines.push_back({c.name, c.note ? fmt::format("{} ({})", word(c.result), *c.note)
                                               : std::string(word(c.result))});
    }
    auto& stages = out.emplace_back(Section{"stages", {}});
    for (const auto& s : r.stages) {
        std::string figures = fmt::format("utilization {}, throughput {}, mean wait {}", fig(s.utilization),
                                          fig(s.throughput), fig(s.mean_wait));
        // An engine that ended with work it no longer schedules looks healthy by its figures.
        if (s.idle_with_work) figures += ", idle with work";
        stages.lines.push_back({member(s.name, s.index), std::move(figures)});
    }
    auto& pools = out.emplace_back(Section{"pools", {}});
    for (const auto& p : r.pools) {
        // Requests the pool turned away are lost to the figures above, so a pool that rejected
        // any says how many; so are the requests of a pool that stopped serving: holders that all
        // wait to grow, or a queue head asking for more than the cap.
        std::string figures = fmt::format("mean used {}, admissions {}, evictions {}, preemptions {}",
                                          fig(p.mean_used), p.admissions, p.evicted_entries, p.preemptions);
        if (p.rejected > 0) figures += fmt::format(", rejected {}", p.rejected);
        if (p.growing_stalled) figures += ", stalled";
        if (p.over_cap) figures += fmt::format(", over cap: {} asks {}", p.over_cap->queue, fig(p.over_cap->need));
        pools.lines.push_back({member(p.name, p.index), std::move(figures)});
    }
    return out;
}

std::size_t width(std::string_view text) { return platform::Chars(text).size(); }

// A CSV field: quoted, with its quotes doubled, when it holds a separator, a quote or a line break.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void observe_rows(std::string& out, std::string_view kind, const std::vector<ObserveReport>& rows) {
    for (const auto& o : rows) {
        VORN_ASSERT(o.samples.size() == o.times.size() && o.samples.size() == o.sessions.size() &&
                        o.samples.size() == o.turns.size(),
                    "one time, session and turn per observed sample");
        const std::string name = csv_field(o.name);
        for (std::size_t i = 0; i < o.samples.size(); ++i) {
            if (i % kRowsPerLook == 0 && platform::interrupted()) return;
            out += fmt::format("{},{},{},{},{},{}\n", kind, name, num(o.times[i]), o.sessions[i], o.turns[i],
                               num(o.samples[i]));
        }
    }
}

}  // namespace

std::string summary(const Report& r) {
    std::string out = fmt::format("vorn {}, seed {}: horizon {}, warmup {}, end {}\n", version(r), r.seed,
                                  fig(r.horizon), fig(r.warmup), fig(r.end));
    out += fmt::format("events {}, arrivals {}, sessions ended {}, turns {}, mean live {}\n", r.events,
                       r.arrivals, r.ended, r.turns, fig(r.mean_live));
    const auto all = sections(r);
    std::size_t column = 0;
    for (const auto& section : all) {
        for (const auto& line : section.lines) column = std::max(column, width(line.name));
    }
    for (const auto& section : all) {
        if (section.lines.empty()) continue;
        out += fmt::format("\n{}\n", section.heading);
        for (const auto& line : section.lines) {
            out += fmt::format("  {}{}  {}\n", line.name, std::string(column - width(line.name), ' '), line.figures);
        }
    }
    return out;
}

std::string dump_csv(const Report& r) {
    std::string out = "kind,name,time,session,turn,value\n";
    observe_rows(out, "observe", r.observes);
    observe_rows(out, "client", r.client);
    for (const auto& g : r.gauges) {
        const std::string name = csv_field(g.name);
        for (std::size_t i = 0; i < g.points.size(); ++i) {
            if (i % kRowsPerLook == 0 && platform::interrupted()) return out;
            const auto& [time, value] = g.points[i];
            out += fmt::format("gauge,{},{},,,{}\n", name, num(time), num(value));
        }
    }
    return out;
}

}  // namespace vorn::cli
