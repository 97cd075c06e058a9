/*
 * Each constant is the docstring of one function, class or method of the Python module. Functions
 * and methods open with a signature head; the class texts for `Program`, `Report`, `Observe`,
 * `Gauge` and `Claim` have none, so their `__doc__` is the whole text. Only `compile` and `draw`
 * repeat their call form after the head, because their defaults are written differently in the
 * head and in the readable text.
 */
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
    "and a trace file do. `sets` and `defs` apply to program text only.";

// As in `compile`, the head gives `sets` and `defs` the default `...`, while the first line
// readers see once the head is stripped spells it `{}`. The last sentence rules out a workload,
// `sets` and `defs` when `path` is a compiled `Program`.
inline constexpr const char* draw =
    "draw(path=None, *, source=None, workload=None, workload_source=None, sets=..., defs=..., "
    "format='tikz')\n--\n\n"
    "draw(path=None, *, source=None, workload=None, workload_source=None, sets={}, defs={}, "
    "format='tikz')\n"
    "\n"
    "The deployment view as `vorn draw` prints it: what one request runs\n"
    "through, as a TikZ picture (`format='tikz'`) or an SVG document\n"
    "(`format='svg'`). `path`, `source`, `workload`, `workload_source`,\n"
    "`sets` and `defs` name the program as for `compile`; a drawing needs no\n"
    "`horizon`. `path` may be a compiled `Program`, drawn from its IR as a\n"
    "`.json` file is: it takes no workload, `sets` or `defs`.";

// The head is stripped, so `__doc__` begins with the backquoted call form `run(program)` rather
// than repeating the signature bare.
inline constexpr const char* run =
    "run(program)\n--\n\n"
    "`run(program)`: run it. The run does not hold the GIL, so runs in\n"
    "threads proceed in parallel.";

// Each turn is the 4-tuple `(new, out, think, forced)`, and a session is the list of them in
// order; the text gives no types for the four fields.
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

// `$self` in a head marks the bound parameter, which `inspect.signature` leaves out, so on an
// instance this method shows no parameters.
inline constexpr const char* to_json =
    "to_json($self)\n--\n\n"
    "The IR as JSON (`vorn ir`).";

// No `$self` here: the head shows `s` as the only parameter, as a call made without an instance
// takes it.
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
// Head only: once it is stripped, `next_u32` and `next_u64` carry no text beyond their signatures.
inline constexpr const char* next_u32 = "next_u32($self)\n--\n\n";
inline constexpr const char* next_u64 = "next_u64($self)\n--\n\n";
// Half-open at 1, unlike the three range draws below, which include both `low` and `high`.
inline constexpr const char* random_f64 =
    "random_f64($self)\n--\n\n"
    "The generator's standard float draw: 53 random bits, in [0, 1).";
// The second paragraph lets a Python check draw a machine-word range below 2^32, for example `low`
// 0 and `high` 9, through this 32-bit call and still match the simulator.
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
inline constexpr const char* json =
    "json($self)\n--\n\n"
    "The summary `vorn run --json` prints.";
// `observe`, `gauge` and `claim` each name the `vorn::Report` method whose lookup they mirror, and
// each gives `None` for a name the report lacks.
inline constexpr const char* observe =
    "observe($self, name)\n--\n\n"
    "The observation `name`, or `None` (`vorn::Report::observe`).";
inline constexpr const char* gauge =
    "gauge($self, name)\n--\n\n"
    "The gauge `name`, or `None` (`vorn::Report::gauge`).";
inline constexpr const char* claim =
    "claim($self, name)\n--\n\n"
    "The claim `name`, or `None` (`vorn::Report::claim`).";
// Only the first match: a replicated stage has several rows under one name, and `stages_named`
// returns all of them in index order.
inline constexpr const char* stage =
    "stage($self, name)\n--\n\n"
    "The first stage named `name`, or `None`.";
inline constexpr const char* stages_named =
    "stages_named($self, name)\n--\n\n"
    "Every row of the stage `name`: a replicated stage's members, in\n"
    "index order.";
// As with stages, this is the first of possibly several rows; `pools_named` gives every member of
// a pool array.
inline constexpr const char* pool =
    "pool($self, name)\n--\n\n"
    "The first pool named `name`, or `None`.";
inline constexpr const char* pools_named =
    "pools_named($self, name)\n--\n\n"
    "Every row of the pool `name`: a pool array's members, in index\n"
    "order.";

// Observe, Gauge, Claim (the classes).

inline constexpr const char* observe_class =
    "One observation, the program's or the client's: its statistics as\n"
    "`vorn run --json` prints them, and its samples as `vorn run --dump` writes\n"
    "them. Each access to `samples`, `times`, `sessions` or `turns` makes a\n"
    "new list: bind it once.";

// Unlike `observe_class`, the dumped lists here are only `times` and `values`, and each access
// builds a new list again.
inline constexpr const char* gauge_class =
    "One gauge: its statistics as `vorn run --json` prints them, and its\n"
    "change points as `vorn run --dump` writes them (`times`, `values`; each\n"
    "access makes a new list).";

// No signature head and no samples: a claim carries only what the run found of it, under the
// `--json` names.
inline constexpr const char* claim_class =
    "One claim: what the run found of it, by the names of `vorn run --json`.";

// The attributes of the report classes have their docstrings in their rows' descriptions
// (engine/report_fields.hpp).

}  // namespace zuveve::docs
