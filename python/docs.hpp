#pragma once
// The module's docstrings. A docstring that starts with "name(signature)\n--\n\n" gives the object
// its `__text_signature__`; CPython strips that head from `__doc__`.

namespace zuveve::docs {

// Functions.

inline constexpr const char* compile =
    "compile(path=None, *, source=None, workload=None, workload_source=None, sets=..., defs=..., "
    "seed=None, horizon=None, warmup=None, arrivals=None, trace=None)\n--\n\n"
    "compile(path=None, *, source=None, workload=None, workload_source=None, sets={}, defs={}, "
    "seed=None, horizon=None, warmup=None, arrivals=None, trace=None)\n"
    "\n"
    "Compile a program file or program text to its IR: `path` names the file\n"
    "(an IR file when its extension is `.json`), `source` holds the text.\n"
    "With the workload file `workload` or the workload text `workload_source`\n"
    "the deployment runs that workload, as `vorn run FILE --workload W` does\n"
    "(docs/design/paired-workload.md). Source models require `horizon`.\n"
    "\n"
    "Settings are supplied here, separately from the model, with the options\n"
    "of `vorn run`: `sets` supply inputs declared with `args.number` (a number\n"
    "or expression text) and `defs` the bodies of expression definitions, by\n"
    "name; `seed`, `horizon`, `warmup`, `arrivals` and `trace` replace what\n"
    "the program holds, as `--seed`, `--horizon`, `--warmup`, `--arrivals`\n"
    "and a trace file do. `sets` and `defs` apply to program text only.\n"
    "\n"
    "This build compiles IR files; program text is not supported yet.";

inline constexpr const char* run =
    "run(program)\n--\n\n"
    "`run(program)`: run it. The run does not hold the GIL, so runs in\n"
    "threads proceed in parallel.";

inline constexpr const char* read_trace =
    "read_trace(path)\n--\n\n"
    "`read_trace(path)`: a trace's sessions, each a list of its turns\n"
    "`(new, out, think, forced)`: the corpus a replay draws its sessions\n"
    "from, read as a replay reads it. A relative path is read from the\n"
    "current directory.";

// Program.

inline constexpr const char* program =
    "A compiled program: its IR, and the directory a relative trace is read\n"
    "against (the program file's, as `vorn run` does; none for text).";

inline constexpr const char* to_json =
    "to_json($self)\n--\n\n"
    "The IR as JSON (`vorn ir`).";

inline constexpr const char* from_json =
    "from_json(s)\n--\n\n"
    "An IR read from JSON; it is validated, and a relative trace in it is\n"
    "read against the current directory.";

// Rng.

inline constexpr const char* rng =
    "Rng(seed)\n--\n\n"
    "The generator a run draws from: the ChaCha12 stream, its key expanded\n"
    "from the 64-bit `seed` by PCG32. A run seeded s draws its arrivals from\n"
    "a generator made with the seed s. A session's draws come from the\n"
    "simulator's `substream` of the seed, the session serial, the turn and\n"
    "the kind of draw (`engine/interp`), seeded by splitmix64 over the seed\n"
    "mixed alone and then with each of the three. A Python check that\n"
    "reproduces a run's draws uses this class rather than a port of it.";

// The constructor's own signature, which `inspect.signature(Rng)` reads.
inline constexpr const char* rng_init = "__init__($self, seed)\n--\n\n";
inline constexpr const char* next_u32 = "next_u32($self)\n--\n\n";
inline constexpr const char* next_u64 = "next_u64($self)\n--\n\n";
inline constexpr const char* random_f64 =
    "random_f64($self)\n--\n\n"
    "The generator's standard float draw: 53 random bits, in [0, 1).";
inline constexpr const char* range_u32 =
    "range_u32($self, low, high)\n--\n\n"
    "An inclusive-range draw over 32-bit unsigned values, `low` to `high`.\n"
    "It serves as well for machine-word values below 2^32: the simulator\n"
    "draws a machine-word range below 2^32 as a 32-bit one.";
inline constexpr const char* range_u64 =
    "range_u64($self, low, high)\n--\n\n"
    "An inclusive-range draw over 64-bit unsigned values, `low` to `high`.";
inline constexpr const char* range_f64 =
    "range_f64($self, low, high)\n--\n\n"
    "An inclusive-range draw over floats, `low` to `high`.";

// Report.

inline constexpr const char* report =
    "What a run reports: the fields of `vorn run --json`, by the same names\n"
    "(`REPORT_VERSION`), with each observation's samples.";
inline constexpr const char* vorn_version =
    "The vorn that ran (`__version__`), as `vorn run --json` records it.";
inline constexpr const char* observes = "The observations by name, in the program's order.";
inline constexpr const char* client =
    "What each turn's client saw: `ttft`, `tpot` and `response`, in\n"
    "that order, whatever the program observes.";
inline constexpr const char* gauges = "The gauges by name, in the program's order.";
inline constexpr const char* claims = "The claims by name, in the program's order.";
inline constexpr const char* stages =
    "One row per stage (a replicated stage has a row per replica, under\n"
    "one name).";
inline constexpr const char* json =
    "json($self)\n--\n\n"
    "The summary `vorn run --json` prints.";
inline constexpr const char* observe =
    "observe($self, name)\n--\n\n"
    "The observation `name`, or `None` (`vorn::Report::observe`).";
inline constexpr const char* gauge =
    "gauge($self, name)\n--\n\n"
    "The gauge `name`, or `None` (`vorn::Report::gauge`).";
inline constexpr const char* claim =
    "claim($self, name)\n--\n\n"
    "The claim `name`, or `None` (`vorn::Report::claim`).";
inline constexpr const char* stage =
    "stage($self, name)\n--\n\n"
    "The first stage named `name`, or `None`.";
inline constexpr const char* stages_named =
    "stages_named($self, name)\n--\n\n"
    "Every row of the stage `name`: a replicated stage's members, in\n"
    "index order.";
inline constexpr const char* pool =
    "pool($self, name)\n--\n\n"
    "The first pool named `name`, or `None`.";
inline constexpr const char* pools_named =
    "pools_named($self, name)\n--\n\n"
    "Every row of the pool `name`: a pool array's members, in index\n"
    "order.";

// Observe, Gauge, Claim.

inline constexpr const char* observe_class =
    "One observation, the program's or the client's: its statistics as\n"
    "`vorn run --json` prints them, and its samples as `vorn run --dump` writes\n"
    "them. Each access to `samples`, `times`, `sessions` or `turns` makes a\n"
    "new list: bind it once.";
inline constexpr const char* observe_ci = "Batch-means 95 % half-width (+inf below 40 samples).";

inline constexpr const char* gauge_class =
    "One gauge: its statistics as `vorn run --json` prints them, and its\n"
    "change points as `vorn run --dump` writes them (`times`, `values`; each\n"
    "access makes a new list).";
inline constexpr const char* gauge_mean = "Time average over `[warmup, end]`.";
inline constexpr const char* gauge_ci = "Batch-means 95 % half-width over 20 equal windows.";

inline constexpr const char* claim_class =
    "One claim: what the run found of it, by the names of `vorn run --json`.";
inline constexpr const char* claim_kind = "`every_iteration`, `some_iteration` or `at_end`.";
inline constexpr const char* claim_result =
    "`holds`, `fails`, `witnessed`, `not_witnessed`, `not_evaluated` or\n"
    "`out_of_scope`.";
inline constexpr const char* claim_checked =
    "Iterations read (an iteration claim), or 1 when a claim `at end` was.";
inline constexpr const char* claim_first =
    "The time of the first failure, or of the first witness, or `None`.";
inline constexpr const char* claim_note = "Why the claim was not read, or `None`.";

// Stage rows.

inline constexpr const char* stage_index =
    "The member's index in a stage array (`rep[1]`), `None` for a single\n"
    "stage.";
inline constexpr const char* stage_mean_number = "Time-average jobs present (waiting and in service).";
inline constexpr const char* stage_utilization =
    "Fraction of time with at least one job present; on a shared stage,\n"
    "the time-average capacity its flows carry (`Σ rate / φ`).";
inline constexpr const char* stage_iterations = "Step stages: iterations run (0 otherwise).";
inline constexpr const char* stage_prefill_only =
    "Step stages: the fraction of the measured time an iteration of\n"
    "prefill only, of decodes only, or of both was running (0 otherwise;\n"
    "the rest of the time the engine was idle).";
inline constexpr const char* stage_mean_decodes =
    "Step stages: time-average decodes in the running iteration (0 while\n"
    "none runs).";
inline constexpr const char* stage_mean_decode_batch =
    "Step stages: the decodes of an iteration that carried any, and its\n"
    "duration, averaged over such iterations started after warm-up (NaN\n"
    "otherwise): the batch a decode is in and the step it waits for.";
inline constexpr const char* stage_mean_itl =
    "Step stages: the gaps between a turn's successive tokens (a session's\n"
    "tokens with the same `turn_no`) that end on this stage after warm-up,\n"
    "wherever the earlier token was: their mean, and their median and\n"
    "99th percentile within 0.5 % (NaN without any). A turn's tokens are\n"
    "its decodes' and its prefills' ends; a prefill's end is the next\n"
    "token after a decode, or after a preemption on the previous token's\n"
    "stage, and its gap holds the preemption; otherwise it is the first,\n"
    "and replaces any before it (a decoder's recompute replaces a\n"
    "prefiller's dropped token). A turn's gaps add up to its last token\n"
    "less its first.";
inline constexpr const char* stage_idle_with_work =
    "Step stages: the run ended with the stage holding residents or a\n"
    "waiting queue it serves, and its last try at an iteration scheduled\n"
    "nothing (a body or `serve only` that served and admitted nobody).";

// Pool rows.

inline constexpr const char* pool_index =
    "The member's index in a pool array (`kvD[1]`), `None` for a single\n"
    "pool.";
inline constexpr const char* pool_stuck =
    "Sessions preempted a second time without progress past their\n"
    "previous preemption: a livelock the run would otherwise hide.";
inline constexpr const char* pool_over_cap =
    "The run ended with the head of a queue asking this pool for more\n"
    "than its cap: the queue's pool and what the head asks. A hold whose\n"
    "units or `reserve` read the deployment's state is not rejected when\n"
    "it joins the queue, and waits (#364).";
inline constexpr const char* pool_growing_at_end =
    "Holds waiting to grow in this pool when the run ends: a growth that\n"
    "did not fit and that the pool's `preempt` did not make room for\n"
    "waits, for room another holder may free (#238).";
inline constexpr const char* pool_growing_stalled =
    "Every session with an allocation in this pool is one of those\n"
    "waiting to grow in it: none will free room, so they wait for ever\n"
    "(a hold around one on the same pool, or holders waiting on each\n"
    "other).";

}  // namespace zuveve::docs
