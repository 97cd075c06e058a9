// The whole-token pass of validation: every amount counted in tokens must be a whole number.

#include "ir/check/whole_tokens.hpp"

#include <cmath>

#include <fmt/format.h>

#include "ir/check/helpers.hpp"
#include "ir/engine_names.hpp"
#include "ir/names.hpp"
#include "ir/print.hpp"
#include "platform/assert.hpp"
#include "platform/num_text.hpp"

namespace vorn::ir {

namespace {

// This advice ends every whole-token message.
constexpr std::string_view kRounding = "write the rounding it means: `floor(\u2026)` or `ceil(\u2026)` (#661)";

// What goes with one amount checked: where a failure belongs, the pool whose tokens it counts
// (for the explanation), a text naming the amount, and how context variables are written.
struct CheckCtx {
    // `at` places a statement's amount and `decl` places an engine's; `not_whole` uses `decl` only
    // when `at` is empty. `pool` adds the clause saying why that pool holds tokens.
    std::optional<StmtAt> at;
    std::optional<PoolIdx> pool;
    std::optional<Decl> decl;
    std::string label;
    CtxNamer namer = default_namer;
};

class WholeChecks {
public:
    // The analysis runs once, when the checks are built, and every check below reads its result.
    explicit WholeChecks(const Program& p) : p_(p), w_(whole::analyse(p)) {}

    std::optional<Invalid> run() {
        // Pools are checked first, then engines, then statements; the first failure found is the
        // answer.
        if (auto f = pools()) return f;
        if (auto f = engines()) return f;
        return statements();
    }

private:
    std::string pool_name(PoolIdx i) const { return ir::pool_name(p_, i); }
    std::string stage_name(StageIdx i) const { return ir::stage_name(p_, i); }

    // This is the same test the analysis uses, so infinities pass here too.
    static bool whole_number(double x) { return std::isinf(x) || (std::isfinite(x) && std::trunc(x) == x); }

    std::optional<Invalid> pools() const {
        for (PoolIdx i = 0; i < p_.pools.size(); ++i) {
            // Only token pools are checked. Their `cap`, and their `block` if present, must be
            // whole.
            if (!w_.kv[i]) continue;
            const CPool& pool = p_.pools[i];
            auto refuse = [&](std::string_view what, double value) {
                return Invalid::at_decl(
                    fmt::format("pool `{}` holds tokens ({}), and its {} {} is not a whole number of them; {}",
                                shown(pool.name), whole::Kv::said(*w_.kv[i], p_), what, platform::shortest_plain(value),
                                kRounding),
                    Decl::pool(i));
            };
            if (!whole_number(pool.cap)) return refuse("cap", pool.cap);
            if (pool.block && !whole_number(*pool.block)) return refuse("block", *pool.block);
        }
        return std::nullopt;
    }

    std::optional<Invalid> engines() const {
        for (StageIdx s = 0; s < p_.stages.size(); ++s) {
            const CStep* step = p_.stages[s].step();
            if (!step) continue;
            const std::string name = shown(p_.stages[s].name);
            // An engine's amounts are placed at its stage declaration. The namer chooses how
            // context variables are written in the quoted text.
            auto ctx = [&](std::string label, CtxNamer namer, std::optional<PoolIdx> pool = std::nullopt) {
                return CheckCtx{std::nullopt, pool, Decl::stage(s), std::move(label), namer};
            };
            const CtxNamer cap = tokens_cap_name;
            const CtxNamer taking = taking_name;
            // The `tokens cap`, `each at most` and granule are quoted with the `tokens cap` namer,
            // while request and connector amounts use the `taking` namer.
            if (auto f = check(ctx(fmt::format("engine `{}`'s `tokens cap`", name), cap), step->budget)) return f;
            if (auto f = check(ctx(fmt::format("engine `{}`'s `each at most`", name), cap), step->chunk)) return f;
            if (step->granule) {
                if (auto f = check(ctx(fmt::format("engine `{}`'s granule", name), cap), *step->granule)) return f;
            }
            if (step->request) {
                const CRequest& rq = *step->request;
                for (const HoldPool& hp : rq.pools) {
                    // Only the reference's base decides whether units are checked, while `reuse`,
                    // `cache` and `prefix` lengths are always checked.
                    if (!w_.holds_tokens(hp.pool.base)) continue;
                    auto c = ctx(fmt::format("what engine `{}` takes of `{}`", name, pool_name(hp.pool.base)), taking,
                                 hp.pool.base);
                    if (auto f = check(c, hp.units)) return f;
                }
                if (rq.reuse) {
                    if (auto f = check(ctx(fmt::format("engine `{}`'s `reuse`", name), taking), *rq.reuse)) return f;
                }
                if (rq.cache) {
                    if (auto f = check(ctx(fmt::format("engine `{}`'s `cache`", name), taking), *rq.cache)) return f;
                }
                if (rq.prefix) {
                    for (const PrefixSeg& seg : *rq.prefix) {
                        auto c = ctx(fmt::format("a segment of engine `{}`'s `prefix`", name), taking);
                        if (auto f = check(c, seg.len)) return f;
                    }
                }
            }
            if (step->connector) {
                const CConnector& cn = *step->connector;
                if (cn.load) {
                    auto c = ctx(fmt::format("engine `{}`'s connector's `{}`", name, "load"), taking);
                    if (auto f = check(c, cn.load->e)) return f;
                }
                if (cn.save) {
                    auto c = ctx(fmt::format("engine `{}`'s connector's `{}`", name, "save"), taking);
                    if (auto f = check(c, cn.save->e)) return f;
                }
            }
        }
        return std::nullopt;
    }

    bool covers_engine(const CRef& r) const {
        // This visits at most `count` stages from `base`, stopping at the end of the stage list,
        // and a count of 0 covers nothing. With 3 stages, base 2 and count 2, only stage 2 is
        // looked at.
        for (std::uint64_t k = r.base; k < p_.stages.size() && k - r.base < r.count; ++k) {
            if (p_.stages[k].step()) return true;
        }
        return false;
    }

    std::optional<Invalid> statements() const {
        for (BlockIdx b = 0; b < p_.blocks.size(); ++b) {
            for (std::uint64_t i = 0; i < p_.blocks[b].size(); ++i) {
                if (auto f = statement(p_.blocks[b][i], StmtAt{b, i})) return f;
            }
        }
        return std::nullopt;
    }

    std::optional<Invalid> statement(const CStmt& s, StmtAt at) const {
        auto ctx = [&](std::string label, std::optional<PoolIdx> pool = std::nullopt) {
            return CheckCtx{at, pool, std::nullopt, std::move(label), default_namer};
        };
        switch (s.kind()) {
            case CStmt::Kind::Hold: {
                const auto& h = *s.as<CStmt::Hold>();
                for (const HoldPool& hp : h.pools) {
                    if (!w_.holds_tokens(hp.pool.base)) continue;
                    auto c = ctx(fmt::format("what `hold {}` takes", pool_name(hp.pool.base)), hp.pool.base);
                    if (auto f = check(c, hp.units)) return f;
                }
                if (h.reuse) {
                    if (auto f = check(ctx("a hold's `reuse`"), *h.reuse)) return f;
                }
                if (h.cache) {
                    if (auto f = check(ctx("a hold's `cache`"), *h.cache)) return f;
                }
                if (h.prefix) {
                    for (const PrefixSeg& seg : *h.prefix) {
                        if (auto f = check(ctx("a `prefix` segment"), seg.len)) return f;
                    }
                }
                return std::nullopt;
            }
            case CStmt::Kind::Grow:
            case CStmt::Kind::Shrink: {
                const bool grow = s.kind() == CStmt::Kind::Grow;
                const CRef& r = grow ? s.as<CStmt::Grow>()->pool : s.as<CStmt::Shrink>()->pool;
                const CExpr& units = grow ? s.as<CStmt::Grow>()->units : s.as<CStmt::Shrink>()->units;
                // Grow and shrink amounts are checked only when the base pool holds tokens.
                if (!w_.holds_tokens(r.base)) return std::nullopt;
                auto c = ctx(fmt::format("what `{} {}` moves", grow ? "grow" : "shrink", pool_name(r.base)), r.base);
                return check(c, units);
            }
            case CStmt::Kind::Load: {
                const auto& l = *s.as<CStmt::Load>();
                // No pool clause is passed for a load, and its units are always checked.
                return check(ctx(fmt::format("what `load {}` loads", pool_name(l.pool.base))), l.units);
            }
            case CStmt::Kind::Run: {
                const auto& r = *s.as<CStmt::Run>();
                // A run's work counts tokens only when its stage reference covers an engine or the
                // run is growing.
                if (!covers_engine(r.stage) && !r.growing) return std::nullopt;
                return check(ctx(fmt::format("what a run on `{}` computes", stage_name(r.stage.base))), r.work);
            }
            case CStmt::Kind::Request: {
                const auto& r = *s.as<CStmt::Request>();
                const std::string name = stage_name(r.stage.base);
                // The input is checked before the output, and only the first failure is reported.
                if (auto f = check(ctx(fmt::format("`{}`'s input", name)), r.input)) return f;
                return check(ctx(fmt::format("`{}`'s output", name)), r.output);
            }
            default: return std::nullopt;
        }
    }

    // Null for a slot out of range, so callers need not bound-check.
    const whole::AttrWhole* entry(Slot s) const { return s < w_.attr_whole.size() ? &w_.attr_whole[s] : nullptr; }

    const whole::AttrWhole::AssignedAt* assigned_at(Slot s) const {
        const whole::AttrWhole* a = entry(s);
        return a ? std::get_if<whole::AttrWhole::AssignedAt>(&a->v) : nullptr;
    }

    std::string attr_name(Slot s) const { return ir::attr_name(p_, s); }

    // Checks one amount. A fraction that comes from an attribute assigned somewhere is traced
    // back, through attributes assigned from attributes, to the assignment that brings it in.
    std::optional<Invalid> check(const CheckCtx& ctx, const CExpr& e) const {
        // A null result means every part is whole and there is nothing to report.
        const CExpr* first = w_.first_part(e);
        if (!first) return std::nullopt;

        std::optional<std::string> clause;
        // The clause is added only when the amount has a pool that holds tokens.
        if (ctx.pool && w_.holds_tokens(*ctx.pool)) {
            clause = fmt::format("`{}` holds tokens: {}", pool_name(*ctx.pool),
                                 whole::Kv::said(*w_.kv[*ctx.pool], p_));
        }
        std::string text;
        write_expr(p_, text, e, 0, ctx.namer);

        std::optional<Slot> ended_at;  // the attribute whose entry is not a statement
        // Suppose the amount reads `x`, set by `x = y + 1`, and `y` is set by `y = z / 2`. The
        // search finds `y` in the first `set` and follows it, then finds `z / 2` in the second.
        // The message is then placed at `y`'s `set` with the reason "`/` divides".
        if (const auto* read = first->as<CExpr::Attr>()) {
            if (assigned_at(read->slot)) {
                std::vector<Slot> visiting{read->slot};
                Slot traced = read->slot;
                for (;;) {
                    const auto at = *assigned_at(traced);
                    const auto* set = p_.blocks.at(at.block).at(at.stmt).as<CStmt::Set>();
                    VORN_ASSERT(set, "an attribute's fraction is traced to a statement that is not a `set`");
                    // `visiting` holds every slot on the path, so an assignment that reads an
                    // attribute already passed yields null rather than looping.
                    const CExpr* part = w_.first_part(set->e, visiting);
                    // Null means the only fractional source lies on the path. The generic message
                    // below then blames the attribute that was read.
                    if (!part) break;
                    if (const auto* next = part->as<CExpr::Attr>()) {
                        visiting.push_back(next->slot);
                        if (assigned_at(next->slot)) {
                            traced = next->slot;
                            continue;
                        }
                        // The trace ends at an attribute that was never demoted by a `set`, so its
                        // fraction is explained below as a seed.
                        ended_at = next->slot;
                        break;
                    }
                    std::string label = ctx.label;
                    // The amount's text is added unless it is just the traced attribute's name.
                    if (text != attr_name(traced)) label += fmt::format(": `{}`", text);
                    if (clause) label += fmt::format("; {}", *clause);
                    // The failure is placed at the `set` that brings the fraction in, not at the
                    // amount.
                    return Invalid::at_stmt(
                        fmt::format("`{}` is a number of tokens ({}), and `{}` may not be a whole number ({}); {}",
                                    attr_name(traced), label, show_expr(p_, set->e), whole::reason(p_, *part),
                                    kRounding),
                        at.block, at.stmt);
                }
            } else {
                // The attribute read was not demoted by a `set`, so the explanation below looks at
                // its own entry.
                ended_at = read->slot;
            }
        }

        std::string why;
        const whole::AttrWhole* fractional = ended_at ? entry(*ended_at) : nullptr;
        if (fractional && fractional->kind() == whole::AttrWhole::Kind::Fractional) {
            // A seeded attribute is explained as the trace's think seconds or as a time or session
            // value. Any other first part takes its reason from `whole::reason`.
            why = *ended_at == p_.slot_think
                      ? fmt::format("`{}` is the trace's seconds", attr_name(*ended_at))
                      : fmt::format("`{}` is a time, or an explicit session's fraction", attr_name(*ended_at));
        } else {
            why = whole::reason(p_, *first);
        }
        return not_whole(ctx, text, why, clause);
    }

    // The common message: the amount, why it counts tokens, its text and why it may not be whole.
    static Invalid not_whole(const CheckCtx& ctx, std::string_view text, std::string_view why,
                             const std::optional<std::string>& clause) {
        // The clause, when present, is wrapped in parentheses after "a number of tokens".
        return Invalid{fmt::format("{} is a number of tokens{}, and `{}` may not be a whole number ({}); {}", ctx.label,
                                   clause ? fmt::format(" ({})", *clause) : std::string(), text, why, kRounding),
                       ctx.at, ctx.at ? std::nullopt : ctx.decl};
    }

    const Program& p_;
    whole::Whole w_;
};

}  // namespace

// Returns nothing when every amount counted in tokens is whole, and otherwise the first failure
// found.
std::optional<Invalid> validate_whole(const Program& p) { return WholeChecks(p).run(); }

}  // namespace vorn::ir
