// The parser's services over the engine-surface names: the refusal, inside an engine clause, of
// the plain names that the table renames and of their retired short forms; the explanation of the
// clauses a name is read in; the members of a prefix.

#include <algorithm>
#include <array>

#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

namespace device {

namespace {

// Each row pairs a retired short name with the surface variable it meant; `retired_in_engine` maps
// a written name through it before looking the variable up in the engine table.
constexpr std::array<ShortName, 9> kShortNames = {{
    {"queued", "waiting"},
    {"n", "present"},
    {"ntok", "tokens"},
    {"ndec", "decoders"},
    {"npre", "prefilled"},
    {"nres", "residents"},
    {"kvb", "kv_decode"},
    {"kvp", "kv_prefill"},
    {"attn", "attention"},
}};

}  // namespace

std::span<const ShortName> short_names() { return kShortNames; }

// Splits the dotted name at its first dot and picks the explanation by prefix, then clause, then
// field. For example, "running.tokens" in `Clause::Worker` reaches the worker branch with
// `running` true and field "tokens", so the tail becomes ", and the batch's is `batch.tokens`".
std::string not_read_in(std::string_view engine, Clause clause) {
    const std::size_t dot = engine.find('.');
    VORN_ASSERT(dot != std::string_view::npos, "a list's value");
    const std::string_view prefix = engine.substr(0, dot);
    const std::string_view field = engine.substr(dot + 1);
    const std::string_view in = clause_name(clause);
    // Request fields are explained before the clause is looked at, so a `request.…` name gets the
    // same answer in every clause.
    if (prefix == "request") {
        if (field == "hit") return "`request.hit` is read at the request's admission, in `taking` and a connector's `load`";
        if (field == "loaded") {
            return "`request.loaded` is what the connector's `load` read at the request's admission, read in `taking`";
        }
        if (field == "finished") return "`request.finished` is read when the request gives its pools back, in `cache`";
        return platform::fill(
            "`{}` is the request's, read at its admission (`taking`, `reuse`, `prefix`) and in its `cache`, not in `{}`",
            {platform::clipped(engine), in});
    }
    // These two clauses are judged per request, so every non-request name gets one answer here
    // whatever its field.
    if (clause == Clause::Taking || clause == Clause::Cache) {
        return platform::fill(
            "`{}` is read for one request, which reads `request.…`, the session's attributes and the engine's pools, "
            "not `{}`",
            {in, platform::clipped(engine)});
    }
    // Reached only for prefixes other than `request` and for clauses other than `taking` and
    // `cache`.
    if (field == "admitted" || field == "preempted") {
        return platform::fill("`{}` is what the iteration's schedule did, read in its `if`, `while` and `set`, not in `{}`",
                              {platform::clipped(engine), in});
    }
    // `running.count` gets no batch tail.
    if (clause == Clause::Worker) {
        const bool running = prefix == "running";
        const std::string tail = running && field != "count" ? platform::fill(", and the batch's is `batch.{}`", {platform::clipped(field)}) : "";
        return platform::fill(
            "the worker reads what the scheduler scheduled, `batch.…`: `{}` counts the {}, in the batch or not{}",
            {platform::clipped(engine), running ? "residents" : "queues", tail});
    }
    if (clause == Clause::Scheduler) {
        return platform::fill(
            "`{}` is the formed batch's, read in `worker`; a schedule's statements read the batch so far as "
            "`batch.tokens` and `batch.prefilled`, and the residents' as `running.…`",
            {platform::clipped(engine)});
    }
    // Every clause not handled above falls through to here.
    const std::string_view tail = field == "prefilled" || field == "tokens"
                                      ? ", and as the batch so far in a schedule's `if`, `while` and `set`"
                                      : "";
    return platform::fill("`{}` is read before the batch is formed, so it reads no `batch.…`: `{}` is read in `worker`{}",
                          {in, platform::clipped(engine), tail});
}

std::vector<std::string_view> members(std::string_view prefix) {
    std::vector<std::string_view> out;
    for (const EngineName& row : engine_names()) {
        const std::string_view e = row.engine;
        // Requiring a dot right after the prefix keeps "run" from matching "running.tokens"; the
        // returned views point into the rows' engine strings.
        if (e.size() > prefix.size() && e.starts_with(prefix) && e[prefix.size()] == '.') {
            out.push_back(e.substr(prefix.size() + 1));
        }
    }
    return out;
}

}  // namespace device

// Joins with "`, `", so a caller that wraps the result in one outer pair of backticks shows each
// member quoted: members "a" and "b" give "a`, `b".
std::string Parser::list_value(std::string_view prefix) {
    std::string out;
    for (std::string_view m : device::members(prefix)) {
        if (!out.empty()) out += "`, `";
        out += m;
    }
    return out;
}

Status Parser::retired_in_engine(std::size_t at, std::string_view name) const {
    // Outside an engine clause nothing is refused.
    if (!clause) return {};
    const auto is_name = [&](const auto& d) { return d.name == name; };
    // A user's `def` or definition of the same word takes the name, so it is no longer the engine
    // variable.
    if (std::ranges::any_of(defined, is_name) || std::ranges::any_of(defs, is_name)) return {};
    std::string_view var = name;
    // A plain name that is no short form is looked up as itself.
    for (const device::ShortName& s : device::short_names()) {
        if (s.name == name) var = s.var;
    }
    const device::EngineName* first = nullptr;
    for (const device::EngineName& row : device::engine_names()) {
        if (row.var != var) continue;
        // Any row readable in this clause means the plain name was renamed here, and the message
        // gives the dotted name to use.
        if (row.read_in(*clause)) {
            return err_at(at, platform::fill("in an engine, `{}` is `{}` here: one value, one name", {platform::clipped(name), platform::clipped(row.engine)}));
        }
        if (!first) first = &row;
    }
    // A name that no row carries is not an engine name and passes.
    if (!first) return {};
    // Otherwise the first row with that variable is the one explained, through `not_read_in`.
    const std::string why = device::not_read_in(first->engine, *clause);
    return err_at(at, platform::fill("`{}` is `{}`, and {}", {platform::clipped(name), platform::clipped(first->engine), why}));
}

}  // namespace vorn::frontend::parser
