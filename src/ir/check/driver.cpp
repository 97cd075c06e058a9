// The validation driver: the passes run in order, the unreached-stage pass, and the rewriting of
// statement markers in a failure's message.

#include "ir/check/driver.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ir/check/declaration_pass.hpp"
#include "ir/check/helpers.hpp"
#include "ir/check/stage_shares.hpp"
#include "ir/check/statement_pass.hpp"
#include "ir/check/whole_tokens.hpp"
#include "ir/json/depth.hpp"
#include "ir/types/cost_types.hpp"
#include "platform/stack_guard.hpp"
#include "platform/nesting.hpp"

namespace vorn::ir {

namespace {

// Statement markers are written ⟨block.statement⟩; these are the UTF-8 forms of the opening and
// closing angle brackets.
constexpr std::string_view kOpen = "\u27e8";
constexpr std::string_view kClose = "\u27e9";

// An unsigned decimal that fits 64 bits: digits only after an optional leading plus, not empty.
std::optional<std::uint64_t> parse_index(std::string_view s) {
    // The plus is dropped before the digit check, so "+7" parses as 7, while "-7", "+" alone and
    // "" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    // The loop has already refused every non-digit, so from_chars fails here only on overflow:
    // "18446744073709551616" gives nothing and its marker stays as written.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string block_statement(BlockIdx b, std::uint64_t s) { return fmt::format("block {}, statement {}", b, s); }

template <class Replace>
std::string rewrite_markers(std::string_view message, Replace&& replace) {
    std::string out;
    out.reserve(message.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = message.find(kOpen, pos);
        if (open == std::string_view::npos) {
            out.append(message.substr(pos));
            break;
        }
        out.append(message.substr(pos, open - pos));
        const std::size_t inner = open + kOpen.size();
        const std::size_t close = message.find(kClose, inner);
        if (close == std::string_view::npos) {
            out.append(message.substr(open));
            break;
        }
        const std::string_view body = message.substr(inner, close - inner);
        // Only the first dot splits, so "1.2.3" leaves "2.3" as the statement text, which
        // parse_index refuses, and the marker is kept.
        const std::size_t dot = body.find('.');
        std::optional<std::uint64_t> block;
        std::optional<std::uint64_t> stmt;
        if (dot != std::string_view::npos) {
            block = parse_index(body.substr(0, dot));
            stmt = parse_index(body.substr(dot + 1));
        }
        if (block && stmt) {
            out += replace(*block, *stmt);
        } else {
            out.append(message.substr(open, close + kClose.size() - open));
        }
        // Scanning resumes after the closer in the original message, so replacement text is never
        // scanned for markers again.
        pos = close + kClose.size();
    }
    return out;
}

}  // namespace

namespace {

std::optional<Invalid> validate_within_limit(const Program& p) {
    // The depth check runs first and its failure is placed at a statement only when
    // too_deep_for_file reports one; otherwise it carries no place.
    if (auto deep = json::too_deep_for_file(p)) {
        std::string message(platform::kNestingTooDeep);
        if (deep->at) return Invalid::at_stmt(std::move(message), deep->at->first, deep->at->second);
        return Invalid::msg(std::move(message));
    }
    if (auto bad = validate_statements(p)) return bad;
    // stage_shares gives a value or an error; its error is returned as the failure itself.
    if (auto shares = stage_shares(p); !shares) return std::move(shares.error());
    if (auto bad = validate_declarations_located(p)) return bad;
    if (auto bad = validate_types(p)) return bad;
    if (auto bad = validate_whole(p)) return bad;
    // The unreached-stage failure carries no place, only its message.
    if (auto s = unreached_stage(p)) return Invalid::msg(unreached_message(p, *s));
    return std::nullopt;
}

}  // namespace

std::optional<Invalid> validate_located(const Program& p) {
    // The whole run of passes goes through platform::at_entry, and the result of
    // validate_within_limit is returned as it is.
    return platform::at_entry([&] { return validate_within_limit(p); });
}

std::optional<std::string> validate(const Program& p) {
    auto bad = validate_located(p);
    if (!bad) return std::nullopt;
    // With block_statement as the replacement, a marker for block 2, statement 5 reads "block 2,
    // statement 5".
    return rewrite_markers(bad->message, block_statement);
}

std::string placed(const Invalid& invalid, const Locate& locate) {
    // Falls back to "block {}, statement {}" when `locate` is empty or gives nothing for that
    // pair.
    return rewrite_markers(invalid.message, [&locate](BlockIdx b, std::uint64_t s) {
        if (locate) {
            if (auto text = locate(b, s)) return std::move(*text);
        }
        return block_statement(b, s);
    });
}

std::optional<StageIdx> unreached_stage(const Program& p) {
    const std::size_t n = p.stages.size();
    std::vector<char> reached(n, 0);
    const auto mark = [&](const CRef& r) {
        // References outside the stage list (refused by earlier passes) mark what lies inside it.
        for (std::uint64_t k = 0; k < r.count; ++k) {
            const std::uint64_t s = r.base + k;
            // `s < r.base` catches wraparound of base + k. The loop stops at the first index past
            // the list, so an overlapping reference still marks its part inside: with base 3,
            // count 4 and n = 5, stages 3 and 4 are marked.
            if (s < r.base || s >= n) break;
            reached[s] = 1;
        }
    };
    for (const CPool& pool : p.pools) {
        // The stage that a pool spills through counts as reached; a `via` past the stage list is
        // ignored.
        if (pool.spill && pool.spill->via < n) reached[pool.spill->via] = 1;
    }
    for (const Block& block : p.blocks) {
        for (const CStmt& s : block) {
            // Only a run (its stage and every reference in `also`) and a request mark stages; no
            // other statement reaches one.
            if (const auto* r = s.as<CStmt::Run>()) {
                mark(r->stage);
                for (const CRef& a : r->also) mark(a);
            } else if (const auto* q = s.as<CStmt::Request>()) {
                mark(q->stage);
            }
        }
    }
    // Returns the lowest unmarked index: with four stages and only 0 and 2 marked, the result is
    // 1.
    for (StageIdx i = 0; i < n; ++i) {
        if (!reached[i]) return i;
    }
    return std::nullopt;
}

std::string unreached_message(const Program& p, StageIdx stage) {
    const CStage& s = p.stages[stage];
    const std::string_view name = s.name;
    constexpr std::string_view kNic = ".nic";
    // A name ending in ".nic" is taken as the NIC of the queue named by the rest, so "gpu0.nic"
    // gives queue "gpu0" and the E-nic-unused message.
    if (name.size() >= kNic.size() && name.ends_with(kNic)) {
        const std::string_view queue = name.substr(0, name.size() - kNic.size());
        return fmt::format("error[{0}]: the NIC `{1}` carries no copy: no relation or `transfer` runs on it, so no "
                           "request reaches it and the deployment view would leave it out\n"
                           "help: remove the `nic` of `{2}` (and what reads `{1}`), or copy the KV over it: "
                           "`kvt.nixl_pull` or `kvt.nixl_push` between `{2}` and another queue with a `nic`",
                           "E-nic-unused", shown(name), shown(queue));
    }
    // Otherwise the message says "engine" when the stage has a step and "stage" when it does not.
    return fmt::format("{} `{}` is run by no statement: no request reaches it, so the deployment view would leave it "
                       "out\nhelp: run it, or call an entry of its queue, from the server or a gateway's `route`; or "
                       "remove it",
                       s.step() ? "engine" : "stage", shown(name));
}

}  // namespace vorn::ir
