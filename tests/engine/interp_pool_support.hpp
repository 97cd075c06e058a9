#pragma once
// Helpers of the pool tests: explicit sessions with given attributes, holds with their clauses,
// and driving an interpreter event by event, so that its pools can be inspected between events.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "interp_support.hpp"

namespace vorn::engine::test {

// An arrival of explicit sessions, one per list of (attribute, value) pairs.
inline ir::CArrival explicit_sessions(std::vector<ir::AttrValues> attrs) {
    ir::CArrival::Sessions s;
    for (auto& a : attrs) s.sessions.push_back(ir::SessionInit{std::move(a), {}});
    return ir::CArrival{std::move(s)};
}

// A hold of the given pools with its optional clauses.
struct HoldClauses {
    std::vector<ir::HoldPool> pools = {};
    ir::BlockIdx body = 0;
    std::optional<ir::CExpr> reuse = std::nullopt;
    std::optional<ir::CExpr> cache = std::nullopt;
    std::optional<std::vector<ir::PrefixSeg>> prefix = std::nullopt;
};
inline ir::CStmt hold_with(HoldClauses s) {
    ir::CStmt::Hold h;
    h.pools = std::move(s.pools);
    h.body = s.body;
    h.reuse = std::move(s.reuse);
    h.cache = std::move(s.cache);
    h.prefix = std::move(s.prefix);
    return ir::CStmt{std::move(h)};
}

inline ir::CExpr pool_fn(ir::Fun f, ir::PoolIdx p) { return on_pool(f, ref(p)); }

// Runs the ready sessions and ends the instant, as the run loop does after an event.
inline void settle(interp::Interp& in) {
    in.run_ready();
    if (!in.error) in.end_of_settle();
}

// Takes the events due up to `until` one by one, as the run loop does.
inline void advance(interp::Interp& in, double until) {
    while (!in.error && !in.queue.empty() && in.queue.top().time <= until) {
        const interp::Entry e = in.queue.pop();
        in.now = e.time;
        in.events += 1;
        in.handle(e);
        if (in.error) return;
        settle(in);
    }
}

// The text of the report's pool rows: from `"pools":[` to the end.
inline std::string pool_rows(const report::Report& r) {
    const std::string j = r.json();
    const auto at = j.find("\"pools\":[");
    return at == std::string::npos ? std::string() : j.substr(at);
}

}  // namespace vorn::engine::test
