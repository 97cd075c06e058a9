// KV connectors: the copies of a tier or a copy relation written as statements of the language
// and lowered as server-side blocks, the narrowing of an engine family's references to one
// member, and the refusal of a connector whose engine does not take the pool it loads into.

#include <algorithm>

#include "frontend/link/linker.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;
using ast::Stmt;
using ir::CExpr;

namespace {

// Narrows an unindexed reference to a family of `count` to member `member`; a reference with an
// index or to a single member stays. Answers whether it narrowed.
LinkResult<bool> narrow(ir::CRef& r, std::uint64_t member, std::uint64_t count, std::string_view engine) {
    // A reference that already carries an index, or names at most one member, is left as written
    // and reported as not narrowed, so callers can tell a change from a no-op.
    if (r.index || r.count <= 1) return false;
    // A family of another size has no member to match one for one, so the link fails and the
    // message names both sizes.
    if (r.count != count) {
        return link_error(platform::fill("`{}`: `{}` names a family of {}, and `{0}` is a family of {3}: one for one, or "
                                         "one for all",
                                         {platform::clipped(engine), "taking", std::to_string(r.count), std::to_string(count)}));
    }
    // Members lie one after another from `base`: with base 8, count 4 and member 2 the reference
    // becomes base 10, count 1, the third member alone.
    r.base += member;
    r.count = 1;
    return true;
}

Expr name(std::string text) { return Expr::var(std::move(text)); }

ast::Ref plain_ref(std::string n) { return ast::Ref{std::nullopt, std::move(n), {}}; }

// A cost of `amount` counted on the one reference `r`, a span of a single target.
Expr cost_of(const ast::Ref& r, Expr amount) { return Expr::cost(std::span<const ast::Ref>(&r, 1), std::move(amount)); }

Stmt run_on(ast::Ref stage, Expr work) {
    Stmt::Run r;
    r.stage = std::move(stage);
    r.work = std::move(work);
    return Stmt{std::move(r)};
}

// Narrows the statements of a family member's load block.
LinkResult<void> narrow_block(ir::Block& block, std::uint64_t member, std::uint64_t count, std::string_view engine) {
    // Narrows a pool reference and then its units expression; the units' own pool target follows
    // only when the pool reference itself was narrowed.
    const auto amount = [&](ir::CRef& pool, CExpr& units) -> LinkResult<void> {
        auto narrowed = narrow(pool, member, count, engine);
        if (!narrowed) return std::unexpected(std::move(narrowed.error()));
        if (auto ok = member_expr(units, member, count, engine); !ok) return ok;
        // The amount's units follow the pool it is counted on.
        auto* c = units.as<CExpr::Cost>();
        auto* target = c ? std::get_if<ir::CostTarget::Pool>(&c->target.v) : nullptr;
        // With the pool narrowed to member 2 of 4, a Cost target of base 8, count 4 becomes base
        // 10, count 1; had the pool carried an index, the target keeps the whole family.
        if (*narrowed && target && target->count > 1) {
            target->base += member;
            target->count = 1;
        }
        return {};
    };
    // Load and Grow narrow their pool and amount, and Release narrows only its pool. A Run indexes
    // its stages rather than narrowing them. Every other statement is left as it is.
    for (ir::CStmt& s : block) {
        if (auto* l = s.as<ir::CStmt::Load>()) {
            if (auto ok = amount(l->pool, l->units); !ok) return ok;
        } else if (auto* g = s.as<ir::CStmt::Grow>()) {
            if (auto ok = amount(g->pool, g->units); !ok) return ok;
        } else if (auto* r = s.as<ir::CStmt::Release>()) {
            if (auto n = narrow(r->pool, member, count, engine); !n) return std::unexpected(std::move(n.error()));
        } else if (auto* run = s.as<ir::CStmt::Run>()) {
            // An unindexed stage family of exactly `count` members gets the member's number as a
            // constant index. A family of any other size is left alone here, with no error, unlike
            // in `narrow`.
            const auto index = [&](ir::CRef& st) {
                if (count > 1 && !st.index && st.count == count) st.index = CExpr::num(static_cast<double>(member));
            };
            index(run->stage);
            for (ir::CRef& a : run->also) index(a);
            if (run->growing) {
                if (auto n = narrow(*run->growing, member, count, engine); !n) return std::unexpected(std::move(n.error()));
            }
        }
    }
    return {};
}

}  // namespace

// A name declared as a family of `kind` is indexed by `E.from`: for engine `dec`, a stage family
// `pre.nic` becomes `pre.nic[dec.from]`.
ast::Ref Linker::connector_ref(std::string_view engine, std::string_view kind, std::string n) const {
    ast::Ref r = plain_ref(std::move(n));
    if (declared_family(kind, r.name)) r.index = name(platform::fill("{}.{}", {engine, "from"}));
    return r;
}

LinkResult<ir::CConnector> Linker::connector(const ast::ConnectorSpec& spec, std::string_view engine,
                                             const std::optional<ast::Ref>& memory, bool family, std::uint64_t member) {
    VORN_ASSERT(!std::holds_alternative<ast::ConnectorKind::Unbound>(spec.kind.v),
                "the parser binds every connector to a tier or a copy relation");
    const auto* tier = std::get_if<ast::ConnectorKind::Tier>(&spec.kind.v);
    const auto* relation = std::get_if<ast::ConnectorKind::Relation>(&spec.kind.v);
    const auto named = [&](std::string_view what) { return platform::fill("{}.{}", {engine, what}); };
    ir::CConnector out;
    out.loaded = attr(named("loaded"));
    out.saved = attr(named("saved"));
    out.load_done = attr(named("load_done"));
    // The load block of a relation indexes the source's family by `E.from`: it must resolve there.
    if (relation) out.from = attr(named("from"));
    // The engine's member count, 1 when it is no stage family; `narrow` checks every reference
    // against this size.
    const auto found = stage_families.find(std::string(engine));
    const std::uint64_t n = found == stage_families.end() ? 1 : found->second.count;

    // Every block lowered here is the server's, whatever happens.
    struct Restore {
        Linker& l;
        ir::Side side;
        ~Restore() {
            l.side = side;
            l.engine_members.reset();
        }
    } restore{*this, side};
    side = ir::Side::Server;

    const Expr loaded = name(named("loaded"));
    // A tier's load runs on its stage for `E.loaded × per_token` and then loads the memory. A
    // relation's load joins first when pushing in a program that forks, then copies over both
    // NICs, loads the memory and releases the leased pool.
    if (spec.load) {
        VORN_ASSERT(memory.has_value(), "a connector that loads has a memory its request takes");
        const ast::Ref m = plain_ref(memory->name);
        std::vector<Stmt> copy;
        if (tier) {
            VORN_ASSERT(spec.per_token.has_value(), "a tier connector has its per-token time");
            copy.push_back(run_on(tier->stage, cost_of(tier->stage, Expr::binary(ir::BinOp::Mul, loaded, *spec.per_token))));
            copy.push_back(Stmt{Stmt::Load{m, cost_of(m, loaded)}});
        } else {
            // Whether any session or server statement satisfies `forks`: only then does a pushed
            // copy need the `Join` before it.
            const bool forked = std::ranges::any_of(program.session, forks) || std::ranges::any_of(program.server, forks);
            if (relation->push && forked) copy.push_back(Stmt{Stmt::Join{}});
            const ast::Ref source = connector_ref(engine, "stage", relation->source + ".nic");
            const ast::Ref reader = plain_ref(relation->reader + ".nic");
            const std::vector<ast::Ref> both{source, reader};
            Stmt::Run r;
            r.stage = source;
            r.also = {reader};
            r.work = Expr::cost(both, loaded);
            r.latency = relation->latency;
            r.share = relation->share;
            r.poster = relation->push ? 0 : 1;
            copy.push_back(Stmt{std::move(r)});
            copy.push_back(Stmt{Stmt::Load{m, cost_of(m, loaded)}});
            copy.push_back(Stmt{Stmt::Release{connector_ref(engine, "pool", relation->leased)}});
        }
        // The family size is visible only while the load amount and block are lowered; the reset
        // right after keeps it from leaking into the save below.
        if (family) engine_members = n;
        auto amount = expr(*spec.load);
        if (!amount) return std::unexpected(std::move(amount.error()));
        auto at = block(copy);
        if (!at) return std::unexpected(std::move(at.error()));
        engine_members.reset();
        // Each member's copy is narrowed after lowering, so a member's load touches only its own
        // pools and stages. A reference to a family of another size fails here.
        if (family) {
            if (auto ok = member_expr(*amount, member, n, engine); !ok) return std::unexpected(std::move(ok.error()));
            if (auto ok = narrow_block(blocks[*at], member, n, engine); !ok) return std::unexpected(std::move(ok.error()));
        }
        out.load = ir::ConnectorPart{std::move(*amount), *at};
    }
    if (spec.save) {
        VORN_ASSERT(tier != nullptr, "only a tier connector saves");
        VORN_ASSERT(spec.per_token.has_value(), "a tier connector has its per-token time");
        const ast::Ref& p = tier->pool;
        // What the request computed beyond what it found cached.
        const Expr fresh = Expr::call(
            "max", {ast::Arg::expr(Expr::num(0)),
                    ast::Arg::expr(Expr::binary(ir::BinOp::Sub, name(named("saved")), name("cached")))});
        // The hold takes `cachedin(p)` of the pool, grows it by `fresh`, runs the stage for `fresh
        // × per_token` and loads `fresh`; its cache counts `E.saved` on the same pool.
        Stmt::Hold h;
        h.pools.push_back(ast::PoolTake{p, cost_of(p, Expr::call("cachedin", {ast::Arg::ref(p)})), std::nullopt});
        h.body.push_back(Stmt{Stmt::Grow{p, cost_of(p, fresh)}});
        h.body.push_back(run_on(tier->stage, cost_of(tier->stage, Expr::binary(ir::BinOp::Mul, fresh, *spec.per_token))));
        h.body.push_back(Stmt{Stmt::Load{p, cost_of(p, fresh)}});
        h.cache = cost_of(p, name(named("saved")));
        auto amount = expr(*spec.save);
        if (!amount) return std::unexpected(std::move(amount.error()));
        auto at = block({Stmt{std::move(h)}});
        if (!at) return std::unexpected(std::move(at.error()));
        out.save = ir::ConnectorPart{std::move(*amount), *at};
    }
    // The slot that observes `E.loaded`, set whether or not the connector loads or saves.
    out.record = observe_slot(named("loaded"));
    return out;
}

// The help depends on what the step has: no memory at all, a memory with a request, or a memory
// without one.
LinkError connector_untaken(std::string_view engine, const ast::StepSpec& spec) {
    std::string help;
    if (!spec.memory) {
        help = platform::fill("put a KV pool on `{}`'s device (`pool kv on gpu { block 16; }`) and take it in "
                              "`admit waiting`",
                              {platform::clipped(engine)});
    } else {
        // The pool's name without its engine's prefix.
        std::string_view pool = spec.memory->name;
        const std::string prefix = std::string(engine) + ".";
        if (pool.starts_with(prefix)) pool.remove_prefix(prefix.size());
        help = spec.request ? platform::fill("take `{}` in the `taking` of `{}`'s `admit waiting`: `{} (…)`, what a "
                                             "request holds of it once its KV is loaded",
                                             {platform::clipped(pool), platform::clipped(engine), platform::clipped(pool)})
                            : platform::fill("take `{}` in `{}`'s `admit waiting`: `taking {} (…)`, what a request "
                                             "holds of it once its KV is loaded",
                                             {platform::clipped(pool), platform::clipped(engine), platform::clipped(pool)});
    }
    return LinkError{std::nullopt,
                     platform::fill("engine `{}`'s connector loads into the engine's memory, the pool on its device, "
                                    "which its `taking` does not take\nhelp: {}",
                                    {platform::clipped(engine), help}),
                     diagnostic::Code::ConnectorUntaken};
}

LinkResult<void> member_expr(CExpr& e, std::uint64_t member, std::uint64_t count, std::string_view engine) {
    // On a low stack the same call goes on with more of it, so a deeply nested expression does not
    // exhaust the stack.
    if (platform::stack_low()) return platform::on_more_stack([&] { return member_expr(e, member, count, engine); });
    const auto walk = [&](CExpr& x) { return member_expr(x, member, count, engine); };
    switch (e.kind()) {
        // Only the amount is walked; a Cost's own pool target is narrowed by `narrow_block`, not
        // here.
        case CExpr::Kind::Cost: return walk(*e.as<CExpr::Cost>()->x);
        case CExpr::Kind::Unary: return walk(*e.as<CExpr::Unary>()->x);
        case CExpr::Kind::Sample:
            for (CExpr& a : e.as<CExpr::Sample>()->args) {
                if (auto ok = walk(a); !ok) return ok;
            }
            return {};
        case CExpr::Kind::Call:
            for (ir::CArg& a : e.as<CExpr::Call>()->args) {
                if (auto* x = std::get_if<ir::CArg::Expr>(&a.v)) {
                    if (auto ok = walk(*x->e); !ok) return ok;
                    continue;
                }
                // Any argument that is no expression is read as a pool reference or else a stage
                // reference, and narrowed like any other.
                ir::CRef& r = std::holds_alternative<ir::CArg::Pool>(a.v) ? std::get<ir::CArg::Pool>(a.v).r
                                                                          : std::get<ir::CArg::Stage>(a.v).r;
                if (auto n = narrow(r, member, count, engine); !n) return std::unexpected(std::move(n.error()));
            }
            return {};
        case CExpr::Kind::Binary: {
            auto& b = *e.as<CExpr::Binary>();
            if (auto ok = walk(*b.a); !ok) return ok;
            return walk(*b.b);
        }
        case CExpr::Kind::Cond: {
            auto& c = *e.as<CExpr::Cond>();
            if (auto ok = walk(*c.c); !ok) return ok;
            if (auto ok = walk(*c.a); !ok) return ok;
            return walk(*c.b);
        }
        // Numbers, names and every other kind hold no reference to narrow.
        default: return {};
    }
}

// Narrows each held pool and walks its units and reserve, then the reuse, cache and prefix segment
// keys and lengths; the first error stops the walk and leaves earlier narrowing in place.
LinkResult<void> request_member(ir::CRequest& r, std::uint64_t member, std::uint64_t count, std::string_view engine) {
    const auto walk = [&](CExpr& x) { return member_expr(x, member, count, engine); };
    for (ir::HoldPool& p : r.pools) {
        if (auto n = narrow(p.pool, member, count, engine); !n) return std::unexpected(std::move(n.error()));
        if (auto ok = walk(p.units); !ok) return ok;
        if (p.reserve) {
            if (auto ok = walk(*p.reserve); !ok) return ok;
        }
    }
    if (r.reuse) {
        if (auto ok = walk(*r.reuse); !ok) return ok;
    }
    if (r.cache) {
        if (auto ok = walk(*r.cache); !ok) return ok;
    }
    if (r.prefix) {
        for (ir::PrefixSeg& seg : *r.prefix) {
            if (auto ok = walk(seg.key); !ok) return ok;
            if (auto ok = walk(seg.len); !ok) return ok;
        }
    }
    return {};
}

}  // namespace vorn::frontend::link
