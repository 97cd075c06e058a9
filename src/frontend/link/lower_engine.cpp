// Engine lowering: the per-run cap, serve orders, general scheduler bodies, the engine request's
// `taking` clause with its record slots, and the fork search the connector lowering asks.

#include <cmath>
#include <limits>

#include "frontend/link/linker.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;
using ir::CExpr;

namespace {

// Appended to most cap refusals below, so every message states the whole rule.
constexpr std::string_view kCapRule =
    "an `each at most` is a constant, `inf`, or `max(k, e)` with `k` a constant above 0, so that no run is given 0 "
    "or below, which the kernel reads as no cap; its condition may read the iteration (write the `?:` outermost: "
    "`c ? 8 : 16`, not `(c ? 4 : 8) * 2`)";

// A refusal at `place`, which may be empty, with no third field set.
std::unexpected<LinkError> at(const std::optional<Span>& place, std::string message) {
    return std::unexpected(LinkError{place, std::move(message), std::nullopt});
}

}  // namespace

// Checks in order: unwrap places, fold or split a top-level `?:`, lower the whole cap, then accept
// a constant above 0 or `max(k, e)` with a finite `k` above 0. It refuses `min(…)` and every other
// shape. For example, `max(e, 3)` is accepted, `max(0, e)` is refused, and `8` becomes the number
// 8.
LinkResult<CExpr> Linker::per_run_cap(const Expr& cap, std::string_view engine, std::optional<Span> place) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return per_run_cap(cap, engine, place); });
    // Each nested place replaces the outer one, so messages point at the innermost located part.
    if (const auto* l = cap.as<Expr::Located>()) return per_run_cap(*l->inner, engine, l->span);
    if (const auto* c = cap.as<Expr::Cond>()) {
        // The trial fold may count terms; the counter is restored before the condition is lowered,
        // so its terms are counted once.
        const std::uint64_t before = term_count;
        const auto folded = eval_const(*c->cond);
        // A condition that folds picks its branch: 0 takes `otherwise`, any other number takes
        // `then`. `1 ? 8 : 16` is checked as `8`. A NaN result is not treated as a choice.
        if (folded && !std::isnan(*folded)) return per_run_cap(*folded == 0 ? *c->otherwise : *c->then, engine, place);
        term_count = before;  // the condition is lowered below, and counts its terms there
        auto cond = expr(*c->cond);
        if (!cond) return std::unexpected(std::move(cond.error()));
        // Each branch must be a valid cap on its own. So `c ? 8 : 16` passes, while `(c ? 4 : 8) *
        // 2` is not a `?:` at the top and reaches the rules below.
        auto then = per_run_cap(*c->then, engine, place);
        if (!then) return then;
        auto otherwise = per_run_cap(*c->otherwise, engine, place);
        if (!otherwise) return otherwise;
        return CExpr::cond(std::move(*cond), std::move(*then), std::move(*otherwise));
    }
    // The cap is lowered before it is judged, so a lowering error is reported first, at the cap's
    // place.
    auto lowered = expr(cap);
    if (!lowered) return std::unexpected(placed(std::move(lowered.error()), place));
    // The expression is lowered already: the trial folds below must not count its terms again.
    const std::uint64_t after = term_count;
    // Each trial fold restores the term counter to its value after lowering, so a fold that counts
    // terms leaves the count unchanged.
    const auto trial = [&](const Expr& e) {
        auto v = eval_const(e);
        term_count = after;
        return v;
    };
    if (const auto v = trial(cap)) {
        // Infinity is written as 0, which the kernel reads as no cap. For example, `inf` becomes 0
        // and `8` stays 8; 0 or a negative value is refused below.
        if (*v > 0) return CExpr::num(std::isinf(*v) ? 0 : *v);
        return at(place, platform::fill("engine `{}`: `each at most ({})`: a run would be given nothing, and the kernel "
                                        "reads 0 as no cap; no cap is written `inf`",
                                        {platform::clipped(engine), platform::shortest_plain(*v)}));
    }
    const auto* call = cap.unlocated().as<Expr::Call>();
    // `min` is refused whatever its arguments, because it can fall to 0 or below.
    if (call && call->fun == "min") {
        return at(place, platform::fill("engine `{}`: `each at most (min(…))` could give a run 0 or below; a cap that "
                                        "shrinks writes its floor: `max(1, min(k, e))`; {}",
                                        {platform::clipped(engine), kCapRule}));
    }
    if (call && call->fun == "max" && call->args.size() == 2) {
        std::optional<double> k;
        // The first argument that folds becomes `k`. For `max(e, 3)`, `e` fails to fold and `3`
        // gives `k = 3`. An indexed reference is never tried and stays as the failed placeholder.
        for (const ast::Arg& a : call->args) {
            LinkResult<double> v = link_error("");
            if (const Expr* e = a.as_expr()) {
                v = trial(*e);
            } else if (const ast::Ref* r = a.as_ref(); r && !r->index) {
                v = trial(Expr::var(r->name));
            }
            if (v) {
                k = *v;
                break;
            }
        }
        // If neither argument folds, `k` stays empty and the general refusal at the end applies.
        if (k) {
            // Written as a negation, so a NaN `k` is refused too.
            if (!(*k > 0)) {
                const std::string shown = platform::shortest_plain(*k);
                return at(place, platform::fill("engine `{}`: `each at most (max({}, …))`: a run could be given {1}; {}",
                                                {platform::clipped(engine), shown, kCapRule}));
            }
            if (std::isinf(*k)) {
                return at(place, platform::fill("engine `{}`: `each at most (max(inf, …))` is no cap whatever it reads; "
                                                "write `inf`",
                                                {platform::clipped(engine)}));
            }
            // The whole `max` expression lowered above is kept, not `k`; `k` only proves the floor
            // is above 0.
            return lowered;
        }
    }
    return at(place, platform::fill("engine `{}`: {}", {platform::clipped(engine), kCapRule}));
}

LinkResult<ir::CServe> serve(Linker& l, const ast::Serve& s) {
    // Admission order carries no keys.
    if (std::holds_alternative<ast::Serve::Admission>(s.v)) return ir::CServe{ir::CServe::By{}};
    if (std::holds_alternative<ast::Serve::DecodeFirst>(s.v)) {
        // Decoding requests sort first.
        std::vector<CExpr> keys;
        // The key is 0 for a decoding request and 1 otherwise.
        keys.push_back(CExpr::cond(CExpr::ctx(ir::CtxVar::Decoding), CExpr::num(0), CExpr::num(1)));
        return ir::CServe{ir::CServe::By{std::move(keys)}};
    }
    // Keys are lowered in order, and the first key that fails ends the lowering with its error.
    if (const auto* by = std::get_if<ast::Serve::By>(&s.v)) {
        std::vector<CExpr> keys;
        for (const Expr& k : by->keys) {
            auto key = l.expr(k);
            if (!key) return std::unexpected(std::move(key.error()));
            keys.push_back(std::move(*key));
        }
        return ir::CServe{ir::CServe::By{std::move(keys)}};
    }
    // Any alternative not matched above lowers to exclusive prefill.
    return ir::CServe{ir::CServe::ExclusivePrefill{}};
}

namespace {

// An absent expression stays absent without error; a present one is lowered and any failure is
// passed on.
LinkResult<std::optional<CExpr>> maybe(Linker& l, const std::optional<Expr>& e) {
    if (!e) return std::optional<CExpr>{};
    auto lowered = l.expr(*e);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    return std::optional<CExpr>{std::move(*lowered)};
}

// The name of the engine whose first stage index is `stage`, or "?".
std::string engine_name(const Linker& l, ir::StageIdx stage) {
    // A linear search of the stage table. The name is used only in refusal messages.
    for (const auto& [name, family] : l.stage_families) {
        if (family.first == stage) return name;
    }
    return "?";
}

LinkResult<ir::CIter> iter_stmt(Linker& l, ir::StageIdx stage, const ast::IterStmt& s) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return iter_stmt(l, stage, s); });
    if (const auto* sv = std::get_if<ast::IterStmt::Serve>(&s.v)) {
        auto only = maybe(l, sv->only);
        if (!only) return std::unexpected(std::move(only.error()));
        ir::CIter::Serve out{std::move(*only), std::nullopt};
        // Only a keyed order can appear here, so just its keys are kept. Admission order gives an
        // empty key list.
        if (sv->by) {
            auto by = serve(l, *sv->by);
            if (!by) return std::unexpected(std::move(by.error()));
            auto* keys = std::get_if<ir::CServe::By>(&by->v);
            VORN_ASSERT(keys != nullptr, "the parser refuses `exclusive prefill` in a body");
            out.by = std::move(keys->keys);
        }
        return ir::CIter{std::move(out)};
    }
    if (const auto* ad = std::get_if<ast::IterStmt::Admit>(&s.v)) {
        auto only = maybe(l, ad->only);
        if (!only) return std::unexpected(std::move(only.error()));
        auto gate = maybe(l, ad->gate);
        if (!gate) return std::unexpected(std::move(gate.error()));
        return ir::CIter{ir::CIter::Admit{std::move(*only), std::move(*gate)}};
    }
    // Both arms are lowered through `iteration`, which calls back into this function for nested
    // statements.
    if (const auto* br = std::get_if<ast::IterStmt::Branch>(&s.v)) {
        auto guard = l.expr(br->cond);
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto then = iteration(l, stage, br->then);
        if (!then) return std::unexpected(std::move(then.error()));
        auto otherwise = iteration(l, stage, br->otherwise);
        if (!otherwise) return std::unexpected(std::move(otherwise.error()));
        return ir::CIter{ir::CIter::Branch{std::move(*guard), std::move(*then), std::move(*otherwise)}};
    }
    // Every other alternative has been handled above, so this is a `set`.
    const auto& set = std::get<ast::IterStmt::Set>(s.v);
    const std::string engine = engine_name(l, stage);
    // A `set` must name a register, and the register must belong to this engine: its stage must
    // equal the engine's first stage index.
    const auto found = l.register_index.find(set.name);
    if (found == l.register_index.end()) {
        return link_error(platform::fill("engine `{}`: `set {}` in its schedule: not one of its registers; a schedule "
                                         "sets a register, not a session attribute (declare it with `state {1} = …;`)",
                                         {platform::clipped(engine), platform::clipped(set.name)}));
    }
    if (l.registers[found->second].stage != stage) {
        return link_error(platform::fill("engine `{}`: `set {}` in its schedule: the register is another engine's; a "
                                         "schedule sets its own engine's",
                                         {platform::clipped(engine), platform::clipped(set.name)}));
    }
    // The value is lowered only after both checks pass.
    auto value = l.expr(set.value);
    if (!value) return std::unexpected(std::move(value.error()));
    return ir::CIter{ir::CIter::Set{found->second, std::move(*value)}};
}

}  // namespace

// Lowers the statements in order and stops at the first failure. Nothing partial is returned.
LinkResult<std::vector<ir::CIter>> iteration(Linker& l, ir::StageIdx stage, const std::vector<ast::IterStmt>& body) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return iteration(l, stage, body); });
    std::vector<ir::CIter> out;
    for (const ast::IterStmt& s : body) {
        auto lowered = iter_stmt(l, stage, s);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        out.push_back(std::move(*lowered));
    }
    return out;
}

LinkResult<ir::CRequest> Linker::request_clauses(std::string_view engine, const ast::RequestSpec& spec) {
    const auto family = stage_families.find(std::string(engine));
    // An engine that is not a stage family counts as one member and leaves `current_engine` unset.
    engine_members = family == stage_families.end() ? 1 : family->second.count;
    if (family != stage_families.end()) current_engine = static_cast<ir::StageIdx>(family->second.first);
    // Both are cleared however the lowering ends.
    struct Clear {
        Linker& l;
        ~Clear() {
            l.engine_members.reset();
            l.current_engine.reset();
        }
    } clear{*this};

    ir::CRequest out;
    // Order: the pools taken, the prefix, `reuse`, `cache`, and only after all of them succeed,
    // the record slots.
    for (const ast::PoolTake& p : spec.pools) {
        auto taken = taken_pool(p);
        if (!taken) return std::unexpected(std::move(taken.error()));
        out.pools.push_back(std::move(*taken));
    }
    if (spec.prefix) {
        auto segs = prefix_segs(*spec.prefix);
        if (!segs) return std::unexpected(std::move(segs.error()));
        out.prefix = std::move(*segs);
    }
    auto reuse = maybe(*this, spec.reuse);
    if (!reuse) return std::unexpected(std::move(reuse.error()));
    out.reuse = std::move(*reuse);
    auto cache = maybe(*this, spec.cache);
    if (!cache) return std::unexpected(std::move(cache.error()));
    out.cache = std::move(*cache);
    // Record slots are session attributes named after the engine. For engine `gpu` they are
    // `gpu.admitted`, `gpu.first`, `gpu.reused` and `gpu.prefill`. `attr` interns a name only when
    // it is new, so lowering the same engine again gives the same slots.
    const auto named = [&](std::string_view what) { return attr(platform::fill("{}.{}", {engine, what})); };
    out.records.admitted = named("admitted");
    out.records.first = named("first");
    out.records.last_reused = named("reused");
    out.records.last_prefill = named("prefill");
    return out;
}

// Searches the bodies of holds, loops, whiles and both arms of a branch. Every other kind of
// statement counts as not forking.
bool forks(const ast::Stmt& s) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return forks(s); });
    const auto any = [](const std::vector<ast::Stmt>& body) {
        for (const ast::Stmt& b : body) {
            if (forks(b)) return true;
        }
        return false;
    };
    switch (s.kind()) {
        case ast::Stmt::Kind::Fork: return true;
        case ast::Stmt::Kind::Hold: return any(s.as<ast::Stmt::Hold>()->body);
        case ast::Stmt::Kind::Loop: return any(s.as<ast::Stmt::Loop>()->body);
        case ast::Stmt::Kind::While: return any(s.as<ast::Stmt::While>()->body);
        case ast::Stmt::Kind::Branch: {
            const auto& b = *s.as<ast::Stmt::Branch>();
            return any(b.then) || any(b.otherwise);
        }
        default: return false;
    }
}

}  // namespace vorn::frontend::link
