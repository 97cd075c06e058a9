#pragma once
// The report's rows described once: for each row type, its fields in order with their C++ type,
// where each shows (the JSON text, the Python attribute) and its docstring. The row structs, the
// JSON writer, the Python classes and the pool counters of the simulator are all generated from
// these lists (report.hpp, report.cpp, python/report.cpp, engine/interp/pool.hpp).
//
// Each list takes two macros: M(type, name, show, doc) for a member of the row, and
// D(name, getter, show, doc) for a value worked out from the row by `getter(row)`, which is no
// member. `doc` is the Python attribute's docstring, or nullptr for none. How a field is written
// follows from its type:
// - double: the report float (`null` when not finite, else the shortest plain digits);
// - unsigned integers: decimal digits; bool: `true` / `false`; strings: JSON strings;
// - std::optional<T>: `null` when absent, else T's form (so an optional index is `null` or digits);
// - ClaimResult and ir::ClaimKind: their words (`word`, `kind_word`), in Python as str too;
// - a described row (OverCap): a JSON object of its fields, in Python a tuple of them;
// - a list of described rows: a JSON array, or an object keyed by the rows' `kKey` field under
//   `kKeyed`; in Python a dict by name of objects reading the shared report (Observe, Gauge,
//   Claim) or a list of copies (Stage, Pool);
// - lists of numbers (Python only): Python lists.

namespace vorn::engine::report {

// Where a field shows.
enum Show : unsigned {
    kHidden = 0,   // nowhere: kept for the getters of other fields
    kJson = 1,     // a member of the row's JSON object
    kPython = 2,   // an attribute of the row's Python class
    kBoth = kJson | kPython,
    kKey = 4,      // in JSON, the key under which a keyed list holds the row
    kKeyed = 8,    // a list of rows written in JSON as an object keyed by their `kKey` field
    kIfAny = 16,   // left out of the JSON when empty or absent
};

}  // namespace vorn::engine::report

// Sessions served, and what the pool did to them: counted by the simulator on the pool's run
// state and copied into the pool's row as they are. M(type, name, show, doc) as above.
#define VORN_REPORT_POOL_COUNTERS(M)                                                                 \
    M(std::uint64_t, admissions, kBoth, nullptr)                                                     \
    M(std::uint64_t, evicted_entries, kBoth, nullptr)                                                \
    M(double, evicted_units, kBoth, nullptr)                                                         \
    M(std::uint64_t, preemptions, kBoth, nullptr)                                                    \
    M(std::uint64_t, spills, kBoth, nullptr)                                                         \
    M(std::uint64_t, rejected, kBoth, nullptr)                                                       \
    M(std::uint64_t, stuck, kBoth,                                                                   \
      "Sessions preempted a second time without progress past their\n"                              \
      "previous preemption: a livelock the run would otherwise hide.")

// One observation, the program's or the client's.
#define VORN_REPORT_OBSERVE_FIELDS(M, D)                                                             \
    M(std::string, name, kPython | kKey, nullptr)                                                    \
    M(std::uint64_t, count, kBoth, nullptr)                                                          \
    M(double, mean, kBoth, nullptr)                                                                  \
    M(double, ci, kBoth, "Batch-means 95 % half-width (+inf below 40 samples).")                    \
    M(double, cv2, kBoth, nullptr)                                                                   \
    M(double, p99, kBoth, nullptr)                                                                   \
    M(std::vector<double>, samples, kPython, nullptr)                                                \
    M(std::vector<double>, times, kPython, nullptr)                                                  \
    M(std::vector<std::uint64_t>, sessions, kPython, nullptr)                                        \
    M(std::vector<std::uint32_t>, turns, kPython, nullptr)

// One gauge; `points` are its (time, value) change points.
#define VORN_REPORT_GAUGE_FIELDS(M, D)                                                               \
    M(std::string, name, kPython | kKey, nullptr)                                                    \
    M(Points, points, kHidden, nullptr)                                                              \
    M(double, mean, kBoth, "Time average over `[warmup, end]`.")                                    \
    M(double, ci, kBoth, "Batch-means 95 % half-width over 20 equal windows.")                      \
    M(double, min, kBoth, nullptr)                                                                   \
    M(double, max, kBoth, nullptr)                                                                   \
    D(times, point_times, kPython, nullptr)                                                          \
    D(values, point_values, kPython, nullptr)

#define VORN_REPORT_CLAIM_FIELDS(M, D)                                                               \
    M(std::string, name, kBoth, nullptr)                                                             \
    M(ir::ClaimKind, kind, kBoth, "`every_iteration`, `some_iteration` or `at_end`.")               \
    M(ClaimResult, result, kBoth,                                                                    \
      "`holds`, `fails`, `witnessed`, `not_witnessed`, `not_evaluated` or\n"                         \
      "`out_of_scope`.")                                                                             \
    M(std::uint64_t, checked, kBoth, "Iterations read (an iteration claim), or 1 when a claim `at end` was.") \
    M(std::uint64_t, failures, kBoth, nullptr)                                                       \
    M(std::optional<double>, first, kBoth, "The time of the first failure, or of the first witness, or `None`.") \
    M(std::optional<std::string>, note, kBoth, "Why the claim was not read, or `None`.")

#define VORN_REPORT_STAGE_FIELDS(M, D)                                                               \
    M(std::string, name, kBoth, nullptr)                                                             \
    M(std::optional<std::uint32_t>, index, kBoth,                                                    \
      "The member's index in a stage array (`rep[1]`), `None` for a single\n"                        \
      "stage.")                                                                                      \
    M(double, mean_number, kBoth, "Time-average jobs present (waiting and in service).")            \
    M(double, utilization, kBoth,                                                                    \
      "Fraction of time with at least one job present; on a shared stage,\n"                         \
      "the time-average capacity its flows carry (`Σ rate / φ`).")                                   \
    M(std::uint64_t, completed, kBoth, nullptr)                                                      \
    M(double, throughput, kBoth, nullptr)                                                            \
    M(double, mean_wait, kBoth, nullptr)                                                             \
    M(double, mean_service, kBoth, nullptr)                                                          \
    M(std::uint64_t, iterations, kBoth, "Step stages: iterations run (0 otherwise).")               \
    M(double, prefill_only, kBoth,                                                                   \
      "Step stages: the fraction of the measured time an iteration of\n"                             \
      "prefill only, of decodes only, or of both was running (0 otherwise;\n"                        \
      "the rest of the time the engine was idle).")                                                  \
    M(double, decode_only, kBoth, nullptr)                                                           \
    M(double, mixed, kBoth, nullptr)                                                                 \
    M(double, mean_decodes, kBoth,                                                                   \
      "Step stages: time-average decodes in the running iteration (0 while\n"                        \
      "none runs).")                                                                                 \
    M(double, mean_decode_batch, kBoth,                                                              \
      "Step stages: the decodes of an iteration that carried any, and its\n"                         \
      "duration, averaged over such iterations started after warm-up (NaN\n"                         \
      "otherwise): the batch a decode is in and the step it waits for.")                             \
    M(double, mean_decode_step, kBoth, nullptr)                                                      \
    M(double, mean_itl, kBoth,                                                                       \
      "Step stages: the gaps between a turn's successive tokens (a session's\n"                      \
      "tokens with the same `turn_no`) that end on this stage after warm-up,\n"                      \
      "wherever the earlier token was: their mean, and their median and\n"                           \
      "99th percentile within 0.5 % (NaN without any). A turn's tokens are\n"                        \
      "its decodes' and its prefills' ends; a prefill's end is the next\n"                           \
      "token after a decode, or after a preemption on the previous token's\n"                        \
      "stage, and its gap holds the preemption; otherwise it is the first,\n"                        \
      "and replaces any before it (a decoder's recompute replaces a\n"                               \
      "prefiller's dropped token). A turn's gaps add up to its last token\n"                         \
      "less its first.")                                                                             \
    M(double, itl_p50, kBoth, nullptr)                                                               \
    M(double, itl_p99, kBoth, nullptr)                                                               \
    M(bool, idle_with_work, kBoth,                                                                   \
      "Step stages: the run ended with the stage holding residents or a\n"                           \
      "waiting queue it serves, and its last try at an iteration scheduled\n"                        \
      "nothing (a body or `serve only` that served and admitted nobody).")

// A queue whose head asked a pool for more than its cap: the queue's pool (its display name) and
// the amount.
#define VORN_REPORT_OVER_CAP_FIELDS(M, D)                                                            \
    M(std::string, queue, kBoth, nullptr)                                                            \
    M(double, need, kBoth, nullptr)

#define VORN_REPORT_POOL_FIELDS(M, D)                                                                \
    M(std::string, name, kBoth, nullptr)                                                             \
    M(std::optional<std::uint32_t>, index, kBoth,                                                    \
      "The member's index in a pool array (`kvD[1]`), `None` for a single\n"                         \
      "pool.")                                                                                       \
    M(double, mean_used, kBoth, nullptr)                                                             \
    M(double, mean_cached, kBoth, nullptr)                                                           \
    M(double, mean_queue, kBoth, nullptr)                                                            \
    M(double, mean_holders, kBoth, nullptr)                                                          \
    M(double, mean_wait, kBoth, nullptr)                                                             \
    VORN_REPORT_POOL_COUNTERS(M)                                                                     \
    M(std::optional<OverCap>, over_cap, kBoth,                                                       \
      "The run ended with the head of a queue asking this pool for more\n"                           \
      "than its cap: the queue's pool and what the head asks. A hold whose\n"                        \
      "units or `reserve` read the deployment's state is not rejected when\n"                        \
      "it joins the queue, and waits (#364).")                                                       \
    M(std::uint64_t, growing_at_end, kBoth,                                                          \
      "Holds waiting to grow in this pool when the run ends: a growth that\n"                        \
      "did not fit and that the pool's `preempt` did not make room for\n"                            \
      "waits, for room another holder may free (#238).")                                             \
    M(bool, growing_stalled, kBoth,                                                                  \
      "Every session with an allocation in this pool is one of those\n"                              \
      "waiting to grow in it: none will free room, so they wait for ever\n"                          \
      "(a hold around one on the same pool, or holders waiting on each\n"                            \
      "other).")

// The run's totals and its rows; `client` holds ttft, tpot and response, in that order.
#define VORN_REPORT_FIELDS(M, D)                                                                     \
    D(vorn_version, version, kBoth, "The vorn that ran (`__version__`), as `vorn run --json` records it.") \
    M(double, horizon, kBoth, nullptr)                                                               \
    M(double, end, kBoth, nullptr)                                                                   \
    M(double, warmup, kBoth, nullptr)                                                                \
    M(std::uint64_t, seed, kBoth, nullptr)                                                           \
    M(std::uint64_t, events, kBoth, nullptr)                                                         \
    M(std::uint64_t, arrivals, kBoth, nullptr)                                                       \
    M(std::uint64_t, ended, kBoth, nullptr)                                                          \
    M(std::uint64_t, turns, kBoth, nullptr)                                                          \
    M(double, mean_live, kBoth, nullptr)                                                             \
    M(std::vector<ObserveReport>, observes, kBoth | kKeyed, "The observations by name, in the program's order.") \
    M(std::vector<ObserveReport>, client, kBoth | kKeyed,                                            \
      "What each turn's client saw: `ttft`, `tpot` and `response`, in\n"                             \
      "that order, whatever the program observes.")                                                  \
    M(std::vector<GaugeReport>, gauges, kBoth | kKeyed, "The gauges by name, in the program's order.") \
    M(std::vector<ClaimReport>, claims, kBoth | kIfAny, "The claims by name, in the program's order.") \
    M(std::vector<StageReport>, stages, kBoth,                                                       \
      "One row per stage (a replicated stage has a row per replica, under\n"                         \
      "one name).")                                                                                  \
    M(std::vector<PoolReport>, pools, kBoth, nullptr)                                                \
    M(std::optional<log::Log>, log, kJson | kIfAny, nullptr)

// A member declaration, for generating a row struct (or the simulator's counters) from a list.
#define VORN_REPORT_MEMBER(type, name, show, doc) type name{};
#define VORN_REPORT_NO_MEMBER(name, getter, show, doc)
