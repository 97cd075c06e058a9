#pragma once
// What `vorn run` prints and writes of a report besides its JSON: the plain-text summary, and the
// CSV of every observation sample and gauge change point (`--dump`).

#include <string>

#include "engine/report.hpp"

namespace vorn::cli {

// The totals, then one line per client latency, observation, gauge, claim, stage and pool, under
// a heading per kind (kinds without rows are left out); a pool that rejected requests says how
// many, a pool whose holders all wait to grow says `stalled`, a pool whose queue head asks more
// than its cap says so, an engine that ended idle with work says `idle with work`, and a claim
// that was not read says why. Figures with six significant digits;
// one that has no value (not finite: no samples, a half-width below 40 samples, a stage that
// served nothing) shows as `-`. The JSON and the dump keep every digit.
std::string summary(const engine::report::Report& report);

// The CSV text: the header `kind,name,time,session,turn,value`, then one row per sample of each
// program observation (kind `observe`), of each client latency (`client`) and per change point of
// each gauge (`gauge`, without session and turn), in the report's order. A stop asked of this
// thread cuts the text short; the caller that asked discards it.
std::string dump_csv(const engine::report::Report& report);

}  // namespace vorn::cli
