// The words of the language: the reserved words, which no declaration may take, the functions an
// expression may call, and the retired words with what replaced them.

#include <algorithm>
#include <array>

#include "frontend/parser/parser.hpp"
#include "frontend/word_tables.hpp"
#include "ir/names.hpp"

namespace vorn::frontend::parser {

namespace {

// Ascending byte order, so that a lookup is a binary search.
constexpr std::array<std::string_view, 122> kWords = {
    "Cost", "Size", "admission", "admit", "advance", "arrivals", "arrive", "at", "batch",
    "bernoulli", "block", "budget", "by", "cache", "cap", "choose", "chunk", "claim", "closed",
    "connector", "cost", "decode", "def", "delay", "device", "drop", "each", "else", "end",
    "engine", "every", "evict", "exclusive", "execute", "fifo", "first", "fits", "fn", "fork",
    "forward", "from", "gauge", "given", "granule", "grow", "growing", "head", "held", "hidden",
    "hold", "horizon", "if", "in", "init", "iteration", "join", "latency", "lease", "leases",
    "let", "lifo", "link", "load", "loop", "lru", "mark", "memory", "most", "nic", "none",
    "observe", "of", "on", "only", "ordered", "per_token", "poisson", "pool", "preempt",
    "prefill", "prefix", "ps", "queue", "release", "renewal", "reply", "request", "requeue",
    "reserve", "reuse", "run", "save", "schedule", "scheduler", "seed", "send", "serve", "server",
    "session", "set", "shrink", "some", "spill", "stage", "state", "step", "sum", "suspend",
    "tail", "taking", "to", "tool", "trace", "transfer", "turn", "use", "via", "warmup", "when",
    "while", "worker", "workload",
};
static_assert(std::ranges::is_sorted(kWords));

struct Retired {
    std::string_view word;
    std::string_view explanation;
};

constexpr std::array<Retired, 6> kRetired = {{
    {"enter", "`enter` is now `hold`: `hold P (u) … at admission (x = e) { … } cache (ℓ);`"},
    {"admit", "`admit if … fit where x = e { … } keep (ℓ)` is now `hold … at admission (x = e) { … } cache (ℓ)`"},
    {"keep", "`keep` is now `cache`"},
    {"where", "`where x = e` is now `at admission (x = e)`"},
    {"fit", "`fit` is gone: the pools of a `hold` are the condition"},
    {"branch", "`branch (e)` is now `if (e)`, and `branch with (p)` is `if (~bernoulli(p))`"},
}};

// The front end's own functions besides the IR's aggregates, which an expression calls by their
// words (`total`, `count`, `largest`, `smallest`, `prefix_total`).
constexpr std::array<std::string_view, 2> kFrontendFunctions = {"cost", "blocksize"};
constexpr std::array<ir::Agg, 5> kAggs = {ir::Agg::Total, ir::Agg::Count, ir::Agg::Largest,
                                          ir::Agg::Smallest, ir::Agg::PrefixTotal};

}  // namespace

std::span<const std::string_view> words() { return kWords; }

bool is_function(std::string_view name) {
    if (ir::fun_from_name(name)) return true;
    if (std::ranges::find(kFrontendFunctions, name) != kFrontendFunctions.end()) return true;
    return std::ranges::any_of(kAggs, [&](ir::Agg g) { return ir::word(g) == name; });
}

bool is_reserved(std::string_view name) {
    return std::ranges::binary_search(kWords, name) || is_function(name) || ir::dist_from_name(name).has_value();
}

std::optional<std::string_view> retired(std::string_view word) {
    for (const Retired& r : kRetired) {
        if (r.word == word) return r.explanation;
    }
    return std::nullopt;
}

}  // namespace vorn::frontend::parser

namespace vorn::frontend {

std::span<const std::string_view> frontend_functions() { return parser::kFrontendFunctions; }

}  // namespace vorn::frontend
