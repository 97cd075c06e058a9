// Stage shares: the fabrics of stages that multi-stage runs join, found with a union-find
// forest, and the one sharing policy each fabric's runs name.

#include "ir/check/stage_shares.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ir/check/helpers.hpp"
#include "ir/names.hpp"

namespace vorn::ir {

namespace {

// A union-find forest over the stages; finding a root halves the path on the way.
class Forest {
public:
    // Each stage starts as its own root, so a stage that no run joins stays a set of one.
    explicit Forest(std::size_t n) : parent_(n) {
        for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
    }
    // Finding a root halves the path as it goes. Each visited node is pointed at its grandparent
    // before the walk moves there, so later finds on the same chain take fewer steps.
    std::size_t root(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }
    // Makes the root of y the parent of the root of x.
    void join(std::size_t x, std::size_t y) {
        // Joining two stages that are already in one set, or a stage with itself, gives rx == ry.
        // The root's parent is then set to itself and the forest does not change.
        const std::size_t rx = root(x);
        const std::size_t ry = root(y);
        parent_[rx] = ry;
    }

private:
    std::vector<std::size_t> parent_;
};

// A multi-stage run kept for the policy pass. `first` is its first listed stage, absent when every
// member lies past the stage list. `block` and `stmt` place a failure at the run.
struct Recorded {
    std::optional<StageIdx> first;
    std::optional<Share> share;
    BlockIdx block;
    std::uint64_t stmt;
};

// Every member a reference covers (at least its base), leaving out positions past the list.
void list_members(const CRef& r, std::size_t n, std::vector<StageIdx>& out) {
    // A count of 0 still lists the base, so base 2, count 0 gives {2}. The `s < r.base` test stops
    // at wraparound: base 2^64−1, count 3 stops at k = 1, where s becomes 0.
    const std::uint64_t count = r.count == 0 ? 1 : r.count;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t s = r.base + k;
        if (s < r.base || s >= n) break;
        out.push_back(s);
    }
}

}  // namespace

// There are two passes. First every multi-stage run's stages are joined; then each run's policy is
// set against its fabric's root. Joining everything first means two runs whose fabrics are linked
// only by a later run are still held to one policy.
std::expected<std::vector<std::optional<Share>>, Invalid> stage_shares(const Program& p) {
    const std::size_t n = p.stages.size();
    Forest forest(n);
    std::vector<Recorded> runs;
    std::vector<StageIdx> listed;
    for (BlockIdx b = 0; b < p.blocks.size(); ++b) {
        for (std::uint64_t i = 0; i < p.blocks[b].size(); ++i) {
            const auto* r = p.blocks[b][i].as<CStmt::Run>();
            // Runs with an empty `also` join nothing, are not recorded and need no `share`.
            if (!r || r->also.empty()) continue;
            listed.clear();
            list_members(r->stage, n, listed);
            for (const CRef& a : r->also) list_members(a, n, listed);
            // Joining neighbours links all listed stages into one set: {3, 5, 7} gives join(3, 5)
            // and join(5, 7).
            for (std::size_t k = 1; k < listed.size(); ++k) forest.join(listed[k - 1], listed[k]);
            runs.push_back({listed.empty() ? std::nullopt : std::optional<StageIdx>(listed[0]), r->share, b, i});
        }
    }

    std::vector<std::optional<Share>> policy(n);
    for (const Recorded& run : runs) {
        const std::string_view first = run.first ? std::string_view(p.stages[*run.first].name) : "?";
        // A missing `share` is refused even when the run lists no member in range. This test comes
        // before the `first` test for that reason.
        if (!run.share) {
            return std::unexpected(Invalid::at_stmt(
                fmt::format("the run over several stages from stage `{}` names no `share`: `share.maxmin` or "
                            "`share.bottleneck`",
                            shown(first)),
                run.block, run.stmt));
        }
        // A run whose members all lie past the stage list has no fabric to set a policy on.
        if (!run.first) continue;
        const std::size_t root = forest.root(*run.first);
        // The first run on a fabric sets its policy, and later runs naming the same policy pass.
        // For example, `maxmin` and then `maxmin` passes, while `maxmin` and then `bottleneck`
        // fails at the second run.
        if (!policy[root] || *policy[root] == *run.share) {
            policy[root] = run.share;
            continue;
        }
        // This is the failure path only. It collects the fabric's stage names in stage order, each
        // name once even when several stages share it.
        std::vector<std::string_view> names;
        for (std::size_t s = 0; s < n; ++s) {
            if (forest.root(s) != root) continue;
            bool seen = false;
            for (auto nm : names) seen = seen || nm == p.stages[s].name;
            if (!seen) names.push_back(p.stages[s].name);
        }
        std::string joined;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k) joined += "`, `";
            joined += shown(names[k]);
        }
        return std::unexpected(Invalid::at_stmt(
            fmt::format("this run names `share.{}`, and an earlier run on its fabric `share.{}`: runs join the stages "
                        "`{}`, so their flows are solved together, and one fabric has one policy",
                        word(*run.share), word(*policy[root]), joined),
            run.block, run.stmt));
    }

    // Each stage takes its root's policy. A stage that no multi-stage run lists keeps its own
    // root, which no run set, so it stays absent.
    std::vector<std::optional<Share>> out(n);
    for (std::size_t s = 0; s < n; ++s) out[s] = policy[forest.root(s)];
    return out;
}

}  // namespace vorn::ir
