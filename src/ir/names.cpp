// The word tables of the IR's enumerations and the lookups into them.

#include "ir/names.hpp"

#include "ir/name_tables.hpp"

#include <array>

namespace vorn::ir {

namespace {

// Surface names of the built-in functions, indexed by the numeric value of a `Fun`. The
// static_assert below ties the length to `Fun::EstWait`, so the order must follow the enumeration
// exactly. `fun_from_name` turns a word back into a `Fun` by taking its position in this table.
constexpr std::array<std::string_view, kFunCount> kFunNames = {
    "min",  "max",      "abs",       "floor",   "ceil",    "sqrt",  "exp",         "ln",
    "queue", "busy",    "work",      "used",    "free",    "cachedin", "allocated", "holders",
    "queued", "price",  "budget_left", "est_lambda", "est_rho", "est_wait",
};

// Names of the context variables, indexed by `CtxVar`. A dotted entry such as "request.input" is
// one whole word in this table, not a path. Its length is fixed by `kCtxVarCount`, and a
// static_assert below checks it against the last enumerator.
constexpr std::array<std::string_view, kCtxVarCount> kCtxNames = {
    "now",       "waited",    "size",         "age",           "last",          "waiting",
    "present",   "tokens",    "decoders",     "prefilled",     "residents",     "kv_decode",
    "kv_prefill", "attention", "decoding",    "admission",     "remaining",     "position",
    "admitted",  "preempted", "demand",       "served",        "arrived",       "request.input",
    "request.output", "request.known", "request.hit", "request.finished", "request.loaded",
    "request.preempted",
};

using P = ParamKind;
// Each entry of `kFunParams` is a span over one of these arrays, so functions with the same
// signature share one list. The arrays have static storage, which keeps those spans valid for the
// whole run.
constexpr std::array<P, 2> kTwoNumbers = {P::Number, P::Number};
constexpr std::array<P, 1> kNumber = {P::Number};
constexpr std::array<P, 1> kStage = {P::Stage};
constexpr std::array<P, 1> kPool = {P::Pool};
// Only `price` uses this list: a stage, then two numbers.
constexpr std::array<P, 3> kPrice = {P::Stage, P::Number, P::Number};

// The parameters of each function, in the order of `Fun`.
constexpr std::array<std::span<const P>, kFunCount> kFunParams = {
    kTwoNumbers, kTwoNumbers, kNumber, kNumber, kNumber, kNumber, kNumber, kNumber,  // min … ln
    kStage, kStage, kStage,                                                          // queue busy work
    kPool, kPool, kPool, kPool, kPool, kPool,                                        // used … queued
    kPrice, kStage, kStage, kStage, kStage,                                          // price … est_wait
};

// The two halves of a moment's text: where the expression sits, and when it is read. `display`
// joins them with ", ".
struct MomentText {
    std::string_view place;
    std::string_view time;
};

// One entry per `Moment`, in enumeration order, indexed by value in `place` and `time_text`. For
// example, the second entry displays as "a hold's header, read at admission".
constexpr std::array<MomentText, kMomentCount> kMoments = {{
    {"a session statement, a run or a hold's cache", "read when the session gets there"},
    {"a hold's header", "read at admission"},
    {"a pool's queue keys", "read before selecting a waiting session"},
    {"an eviction key or spill clause", "read for one cache entry"},
    {"a ps stage's capacity", "read for the stage's jobs"},
    {"an engine's `tokens cap` or `each at most`", "read before the iteration is formed"},
    {"an engine's `worker`", "read after the iteration is formed"},
    {"an engine's `advance running by (…)` keys or an `only`", "read for each running session"},
    {"a pool's preempt keys", "read for each candidate victim"},
    {"an engine's `scheduler`", "read as the iteration is formed"},
    {"a gauge", "read on the deployment's state with no session"},
    {"a claim's `given`", "read on one session's attributes"},
    {"a claim over iterations", "read when an iteration starts"},
    {"a claim `at end`", "read when the run ends"},
    {"an engine's `taking`, `reuse` or `prefix`", "read when the scheduler admits the request"},
    {"an engine's `cache` or a connector's `save`", "read when the request gives its pools back"},
}};

// These back both `word(DistKind)` and the spans that name_tables.hpp exposes. `dist_from_name`
// also searches this table, so a word's position is its enumerator.
constexpr std::array<std::string_view, 6> kDistWords = {"exp", "det", "uniform", "erlang", "h2", "bernoulli"};
constexpr std::array<std::string_view, 5> kAggWords = {"total", "count", "largest", "smallest", "prefix_total"};
// The tables follow their enumerations: a value added without its word fails here.
static_assert(static_cast<std::size_t>(DistKind::Bernoulli) + 1 == kDistWords.size());
static_assert(static_cast<std::size_t>(Agg::PrefixTotal) + 1 == kAggWords.size());
static_assert(static_cast<std::size_t>(Fun::EstWait) + 1 == kFunNames.size());
static_assert(static_cast<std::size_t>(CtxVar::Requeued) + 1 == kCtxNames.size());
// `symbol(BinOp)` returns the entry at the operator's numeric value.
constexpr std::array<std::string_view, 13> kBinSymbols = {"+", "-",  "*", "/",  "^",  "<", "<=",
                                                          ">", ">=", "==", "!=", "&&", "||"};

}  // namespace

// Each lookup by value indexes its table directly, with no bounds check, so the argument must be a
// valid enumerator.
std::string_view name(Fun f) { return kFunNames[static_cast<std::size_t>(f)]; }
std::span<const ParamKind> params(Fun f) { return kFunParams[static_cast<std::size_t>(f)]; }

// Linear search with an exact, case-sensitive comparison. The first matching position is cast back
// to `Fun`, and an unknown word gives none.
std::optional<Fun> fun_from_name(std::string_view w) {
    for (std::size_t i = 0; i < kFunNames.size(); ++i) {
        if (kFunNames[i] == w) return static_cast<Fun>(i);
    }
    return std::nullopt;
}

std::string_view name(CtxVar v) { return kCtxNames[static_cast<std::size_t>(v)]; }
std::string_view word(DistKind d) { return kDistWords[static_cast<std::size_t>(d)]; }
std::string_view word(Agg g) { return kAggWords[static_cast<std::size_t>(g)]; }
std::span<const std::string_view> dist_words() { return kDistWords; }
std::span<const std::string_view> agg_words() { return kAggWords; }

// The "?" return is reached only by a value outside the three enumerators.
std::string_view word(RunMode m) {
    switch (m) {
        case RunMode::Plain: return "plain";
        case RunMode::Prefill: return "prefill";
        case RunMode::Decode: return "decode";
    }
    return "?";
}

// Every value other than `MaxMin` prints "bottleneck".
std::string_view word(Share s) { return s == Share::MaxMin ? "maxmin" : "bottleneck"; }
std::string_view symbol(BinOp op) { return kBinSymbols[static_cast<std::size_t>(op)]; }
// Every operator other than `Neg` prints "!".
std::string_view symbol(UnOp op) { return op == UnOp::Neg ? "-" : "!"; }

// Same exact-match search as `fun_from_name`, over the six distribution words.
std::optional<DistKind> dist_from_name(std::string_view w) {
    for (std::size_t i = 0; i < kDistWords.size(); ++i) {
        if (kDistWords[i] == w) return static_cast<DistKind>(i);
    }
    return std::nullopt;
}

std::string_view place(Moment m) { return kMoments[static_cast<std::size_t>(m)].place; }
std::string_view time_text(Moment m) { return kMoments[static_cast<std::size_t>(m)].time; }

std::string display(Moment m) {
    std::string s(place(m));
    s += ", ";
    s += time_text(m);
    return s;
}

}  // namespace vorn::ir
