#pragma once
// The result of one run: its totals, one row per observation, client latency, gauge, claim,
// stage and pool, and the run log when one was kept; and the report's JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/log.hpp"
#include "ir/program.hpp"

namespace vorn::engine::report {

// The library's version text, written into every report.
inline constexpr std::string_view kVersion = "0.1.7-dev.3";

// When and by whom one observed value was recorded.
struct Stamp {
    double time = 0;
    std::uint64_t session = 0;
    std::uint32_t turn = 0;
    bool operator==(const Stamp&) const = default;
};

struct ObserveReport {
    std::string name;
    std::uint64_t count = 0;
    double mean = 0;
    double ci = 0;
    double cv2 = 0;
    double p99 = 0;
    std::vector<double> samples;
    std::vector<Stamp> stamps;
};

struct GaugeReport {
    std::string name;
    std::vector<std::pair<double, double>> points;  // (time, value) change points
    double mean = 0;
    double ci = 0;
    double min = 0;
    double max = 0;
};

enum class ClaimResult : std::uint8_t { Holds, Fails, Witnessed, NotWitnessed, NotEvaluated, OutOfScope };
// "holds", "fails", "witnessed", "not_witnessed", "not_evaluated", "out_of_scope".
std::string_view word(ClaimResult r);
// "every_iteration", "some_iteration", "at_end".
std::string_view kind_word(const ir::ClaimKind& k);

struct ClaimReport {
    std::string name;
    ir::ClaimKind kind;
    ClaimResult result = ClaimResult::Holds;
    std::uint64_t checked = 0;
    std::uint64_t failures = 0;
    std::optional<double> first;
    std::optional<std::string> note;
};

struct StageReport {
    std::string name;
    std::optional<std::uint32_t> index;
    double mean_number = 0;
    double utilization = 0;
    std::uint64_t completed = 0;
    double throughput = 0;
    double mean_wait = 0;
    double mean_service = 0;
    std::uint64_t iterations = 0;
    double prefill_only = 0;
    double decode_only = 0;
    double mixed = 0;
    double mean_decodes = 0;
    double mean_decode_batch = 0;
    double mean_decode_step = 0;
    double mean_itl = 0;
    double itl_p50 = 0;
    double itl_p99 = 0;
    bool idle_with_work = false;
};

// A queue whose head asked this pool for more than its cap: the queue's pool and the amount.
struct OverCap {
    std::string queue;   // the display name of the queue's pool
    double need = 0;
};

struct PoolReport {
    std::string name;
    std::optional<std::uint32_t> index;
    double mean_used = 0;
    double mean_cached = 0;
    double mean_queue = 0;
    double mean_holders = 0;
    double mean_wait = 0;
    std::uint64_t admissions = 0;
    std::uint64_t evicted_entries = 0;
    double evicted_units = 0;
    std::uint64_t preemptions = 0;
    std::uint64_t spills = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stuck = 0;
    std::optional<OverCap> over_cap;
    std::uint64_t growing_at_end = 0;
    bool growing_stalled = false;
};

struct Report {
    double horizon = 0;
    double end = 0;
    double warmup = 0;
    std::uint64_t seed = 0;
    std::uint64_t events = 0;
    std::uint64_t arrivals = 0;
    std::uint64_t ended = 0;
    std::uint64_t turns = 0;
    double mean_live = 0;
    std::vector<ObserveReport> observes;
    std::vector<ObserveReport> client;   // ttft, tpot, response
    std::vector<GaugeReport> gauges;
    std::vector<ClaimReport> claims;
    std::vector<StageReport> stages;
    std::vector<PoolReport> pools;
    std::optional<log::Log> log;

    // The report as one line of compact JSON, keys in a fixed order.
    std::string json() const;

    // The first row named `name` (byte for byte), or nullptr.
    const PoolReport* pool(std::string_view name) const;
    const StageReport* stage(std::string_view name) const;
    // Every row named `name`, in row order.
    std::vector<const PoolReport*> pools_named(std::string_view name) const;
    std::vector<const StageReport*> stages_named(std::string_view name) const;
};

// `null`, or the index in decimal digits.
std::string json_index(std::optional<std::uint32_t> index);
// The text as a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r, \u00xx for the other
// characters below U+0020, everything else unchanged.
std::string json_string(std::string_view text);

// Appending forms of the writers above, and of a float field (`null` when not finite, else the
// shortest round-trip digits without exponent).
void append_json_string(std::string& out, std::string_view text);
void append_json_index(std::string& out, std::optional<std::uint32_t> index);
void append_json_float(std::string& out, double x);

}  // namespace vorn::engine::report
