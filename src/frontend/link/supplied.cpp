// Where the language reads each name it supplies, and the message that keeps a declaration from
// taking such a name.

#include "frontend/link/supplied.hpp"

#include <array>
#include <unordered_map>
#include <vector>

#include "ir/names.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

namespace {

using M = ir::Moment;

// The moments at which each context variable is read, in the order of `ir::CtxVar`; `now`, read
// in every expression, has none here.
const std::array<std::vector<M>, ir::kCtxVarCount>& ctx_moments() {
    static const std::array<std::vector<M>, ir::kCtxVarCount> table = {{
        {},                                                            // now
        {M::QueueKey},                                                 // waited
        {M::EvictKey}, {M::EvictKey}, {M::EvictKey}, {M::EvictKey},    // size age last waiting
        {M::PsCapacity},                                               // present
        {M::Worker, M::Scheduler, M::ClaimIteration},                  // tokens
        {M::Budget, M::Worker, M::ServeKey, M::Scheduler, M::ClaimIteration},  // decoders
        {M::Worker, M::Scheduler, M::ClaimIteration},                  // prefilled
        {M::Budget, M::Worker, M::ServeKey, M::Scheduler, M::ClaimIteration},  // residents
        {M::Budget, M::Worker, M::ServeKey, M::Scheduler, M::ClaimIteration},  // kv_decode
        {M::Budget, M::Worker, M::ServeKey, M::Scheduler, M::ClaimIteration},  // kv_prefill
        {M::Worker, M::ClaimIteration},                                // attention
        {M::ServeKey, M::PreemptKey}, {M::ServeKey, M::PreemptKey},    // decoding admission
        {M::ServeKey},                                                 // remaining
        {M::PreemptKey},                                               // position
        {M::Scheduler}, {M::Scheduler},                                // admitted preempted
        {M::ClaimIteration}, {M::ClaimIteration}, {M::ClaimIteration}, // demand served arrived
        {M::Taking, M::GiveBack}, {M::Taking, M::GiveBack}, {M::Taking, M::GiveBack},  // input output known
        {M::Taking},                                                   // request.hit
        {M::GiveBack},                                                 // request.finished
        {M::Taking}, {M::Taking},                                      // request.loaded request.preempted
    }};
    return table;
}

constexpr std::string_view kEveryExpression = "every expression";

// Where the language reads `name`, or none for a name it does not supply.
std::optional<std::string> where_read(std::string_view name) {
    if (name == "inf") return std::string(kEveryExpression);
    // Every declared name is asked after: the context variables are found by hash.
    static const std::unordered_map<std::string_view, std::size_t> ctx_vars = [] {
        std::unordered_map<std::string_view, std::size_t> by_name;
        for (std::size_t i = 0; i < ir::kCtxVarCount; ++i) by_name.emplace(ir::name(static_cast<ir::CtxVar>(i)), i);
        return by_name;
    }();
    if (const auto found = ctx_vars.find(name); found != ctx_vars.end()) {
        if (static_cast<ir::CtxVar>(found->second) == ir::CtxVar::Now) return std::string(kEveryExpression);
        return read_in(ctx_moments()[found->second]);
    }
    if (name == "running" || name == "request" || name == "batch") {
        return platform::fill("an engine, as `{}.…`", {name});
    }
    if (name == "self") return "a queue's entry, as its member's index";
    return std::nullopt;
}

}  // namespace

std::string read_in(std::span<const ir::Moment> moments) {
    std::string out;
    for (const ir::Moment m : moments) {
        if (!out.empty()) out += ", or ";
        out += ir::display(m);
    }
    return out;
}

std::optional<std::string> takes_supplied(std::string_view name, std::string_view what) {
    const auto where = where_read(name);
    if (!where) return std::nullopt;
    return platform::fill(
        "`{}` is a name the language supplies, read in {}; {} named `{0}` would make the one word mean two "
        "things\nhelp: name it otherwise (docs/api/context.md lists the names the language supplies)",
        {platform::clipped(name), *where, what});
}

}  // namespace vorn::frontend::link
