// Statement lowering: a list of syntax-tree statements becomes one IR block (bodies become
// blocks of their own, numbered in pre-order), with each statement's side and source place; the
// server and route markers, typed declarations and kept arguments leave no statement. The
// lowering recurses along the nesting of blocks and guards its recursion.

#include <utility>

#include "frontend/link/linker.hpp"
#include "platform/assert.hpp"
#include "platform/interrupt.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::frontend::link {

using ast::Expr;
using ast::Stmt;
using ir::CStmt;

namespace {

using Names = std::vector<std::pair<std::string, Span>>;

// Null entries are skipped, so optional parts can be passed through `maybe` without checking them
// first.
void walk_all(std::initializer_list<const Expr*> exprs, Names& names) {
    for (const Expr* e : exprs) {
        if (e) stmt_names::walk(*e, names);
    }
}

// Points at the contained expression, or is null when the optional is empty, for use with
// `walk_all`.
const Expr* maybe(const std::optional<Expr>& e) { return e ? &*e : nullptr; }

// A statement's leading place: its reference's, else that of its leading expression.
std::optional<Span> lead(const std::optional<Span>& ref, const Expr& e) { return ref ? ref : stmt_span::expr_span(e); }

// Where a statement came from: its leading place and the names its expressions read.
StmtSpan place_of(const Stmt& s) {
    // Kinds not listed below, such as loop, fork, turn, end and join, get an empty place with no
    // span and no names.
    StmtSpan out;
    if (const auto* x = s.as<Stmt::Set>()) {
        out.span = stmt_span::expr_span(x->value);
        walk_all({&x->value}, out.names);
    } else if (const auto* x = s.as<Stmt::Observe>()) {
        out.span = stmt_span::expr_span(x->value);
        walk_all({&x->value}, out.names);
    } else if (const auto* x = s.as<Stmt::Hold>()) {
        // Only the first pool gives the span, and a hold with no pools leaves it unset. Names are
        // still gathered from every pool's units and reserve, and from reuse, cache and the lease
        // amount.
        if (!x->pools.empty()) out.span = lead(x->pools.front().pool.span, x->pools.front().units);
        for (const ast::PoolTake& p : x->pools) walk_all({&p.units, maybe(p.reserve)}, out.names);
        walk_all({maybe(x->reuse), maybe(x->cache), x->lease ? &x->lease->amount : nullptr}, out.names);
    } else if (const auto* x = s.as<Stmt::Grow>()) {
        out.span = lead(x->pool.span, x->units);
        walk_all({&x->units}, out.names);
    } else if (const auto* x = s.as<Stmt::Shrink>()) {
        // As a `grow`: the names of the amount.
        out.span = lead(x->pool.span, x->units);
        walk_all({&x->units}, out.names);
    } else if (const auto* x = s.as<Stmt::Load>()) {
        out.span = lead(x->pool.span, x->amount);
        walk_all({&x->amount}, out.names);
    } else if (const auto* x = s.as<Stmt::Drop>()) {
        out.span = x->pool.span;
    } else if (const auto* x = s.as<Stmt::Release>()) {
        out.span = x->pool.span;
    } else if (const auto* x = s.as<Stmt::Run>()) {
        // The span is the stage's place, else the work's. Names come from the work and the
        // optional latency.
        out.span = lead(x->stage.span, x->work);
        walk_all({&x->work, maybe(x->latency)}, out.names);
    } else if (const auto* x = s.as<Stmt::Branch>()) {
        out.span = stmt_span::expr_span(x->cond);
        walk_all({&x->cond}, out.names);
    } else if (const auto* x = s.as<Stmt::While>()) {
        // As an `if`: the place of the condition.
        out.span = stmt_span::expr_span(x->cond);
        walk_all({&x->cond}, out.names);
    } else if (const auto* x = s.as<Stmt::Engine>()) {
        // As a `run`: the engine's name, else its input.
        out.span = lead(x->engine.span, x->input);
        // The span is the engine's name, else its input. Both input and output contribute names.
        walk_all({&x->input, &x->output}, out.names);
    } else if (const auto* x = s.as<Stmt::Choose>()) {
        // The span comes from the count. Names come from the count and then from every key
        // expression, in order.
        out.span = stmt_span::expr_span(x->count);
        walk_all({&x->count}, out.names);
        for (const Expr& k : x->key) walk_all({&k}, out.names);
    }
    return out;
}

}  // namespace

// The attribute must already be interned. A missing name stops the program through the assertion
// rather than returning an error.
ir::Slot Linker::slot_of(const std::string& name) const {
    const auto found = attr_index.find(name);
    VORN_ASSERT(found != attr_index.end(), "every attribute a program sets is interned before its blocks are lowered");
    return found->second;
}

// The index `b` is taken before the contents are lowered, so blocks nested inside get higher
// indices, which gives pre-order numbering. `blocks`, `sides` and `spans` are parallel and each
// gets an empty entry now. On an error the entries stay empty.
LinkResult<ir::BlockIdx> Linker::block(const std::vector<Stmt>& statements) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return block(statements); });
    const ir::BlockIdx b = blocks.size();
    blocks.emplace_back();
    sides.emplace_back();
    spans.emplace_back();
    const ir::Side side_on_entry = side;
    const std::optional<ir::Side> stmt_side_on_entry = stmt_side;
    ir::Block lowered;
    std::vector<ir::Side> lowered_sides;
    std::vector<StmtSpan> lowered_spans;
    std::vector<ir::Side> saved_sides;
    std::vector<std::pair<std::string, std::uint64_t>> open_routes;
    // Restores the side and statement side that were in force on entry, so a nested block's
    // markers do not leak into the enclosing block. Besides the normal exit, the error paths of
    // kept arguments and statements call it as well.
    const auto leave = [&] {
        side = side_on_entry;
        stmt_side = stmt_side_on_entry;
    };
    for (const Stmt& s : statements) {
        if (platform::stop_asked()) return link_error(std::string(platform::kStopped));
        // Each statement is checked under the side in force before it, and `member` reads this
        // through `paired_station`.
        stmt_side = side;
        if (const auto* m = s.as<Stmt::Server>()) {
            // An opening server marker saves the current side and switches to Server, and a
            // closing one restores the saved side. A close with nothing saved falls back to the
            // block's entry side.
            if (m->open) {
                saved_sides.push_back(side);
                side = ir::Side::Server;
            } else if (saved_sides.empty()) {
                side = side_on_entry;
            } else {
                side = saved_sides.back();
                saved_sides.pop_back();
            }
            continue;
        }
        if (const auto* m = s.as<Stmt::Route>()) {
            // A gateway opens a route at the current count of lowered statements. The closing
            // marker records the half-open range it covers in this block, and only if that range
            // is non-empty. Opened with 2 statements lowered and closed at 5, the route covers
            // statements 2, 3 and 4.
            if (m->gateway) {
                open_routes.emplace_back(*m->gateway, lowered.size());
                continue;
            }
            VORN_ASSERT(!open_routes.empty(), "`expand` closes what it opens");
            auto [gateway, from] = std::move(open_routes.back());
            open_routes.pop_back();
            if (from < lowered.size()) routes.push_back(ir::Route{std::move(gateway), b, from, lowered.size()});
            continue;
        }
        if (const auto* d = s.as<Stmt::Declare>()) {
            // Records the attribute's slot and declared type for the program. The declaration
            // itself leaves no statement.
            declared.emplace_back(slot_of(d->name), d->type);
            continue;
        }
        if (const auto* u = s.as<Stmt::Unread>()) {
            for (const ast::Arg& a : u->args) {
                if (auto ok = unread(a); !ok) {
                    leave();
                    return std::unexpected(std::move(ok.error()));
                }
            }
            continue;
        }
        // The place and the side are pushed in step with `lowered`, so index i in each of the
        // three vectors describes the same statement.
        lowered_spans.push_back(place_of(s));
        lowered_sides.push_back(side);
        auto one = stmt(s);
        if (!one) {
            leave();
            return std::unexpected(std::move(one.error()));
        }
        lowered.push_back(std::move(*one));
    }
    // Writes go through index `b`, not a reference held across the loop, because nested `block`
    // calls append to these vectors and may reallocate them.
    blocks[b] = std::move(lowered);
    sides[b] = std::move(lowered_sides);
    spans[b] = std::move(lowered_spans);
    leave();
    return b;
}

// Three helpers are defined here. `with_expr` lowers an expression and builds from it. `on_pool`
// resolves the pool before lowering the amount, so a bad pool reports first. `body` lowers a
// nested block and builds from its index.
LinkResult<CStmt> Linker::stmt(const Stmt& s) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return stmt(s); });
    const auto with_expr = [&](const Expr& e, auto build) -> LinkResult<CStmt> {
        auto x = expr(e);
        if (!x) return std::unexpected(std::move(x.error()));
        return build(std::move(*x));
    };
    const auto on_pool = [&](const ast::Ref& r, const Expr& e, auto build) -> LinkResult<CStmt> {
        auto p = member(r, "pool");
        if (!p) return std::unexpected(std::move(p.error()));
        return with_expr(e, [&](ir::CExpr x) { return build(std::move(*p), std::move(x)); });
    };
    const auto body = [&](const std::vector<Stmt>& list, auto build) -> LinkResult<CStmt> {
        auto inner = block(list);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return build(*inner);
    };
    switch (s.kind()) {
        case Stmt::Kind::Turn: return CStmt{CStmt::Turn{}};
        case Stmt::Kind::Set: {
            const auto& x = *s.as<Stmt::Set>();
            // The slot is looked up before the value is lowered, so an attribute that was never
            // interned fails the assertion even when the value is also bad.
            const ir::Slot slot = slot_of(x.name);
            return with_expr(x.value, [&](ir::CExpr e) { return CStmt{CStmt::Set{slot, std::move(e)}}; });
        }
        case Stmt::Kind::Observe: {
            const auto& x = *s.as<Stmt::Observe>();
            // The observe slot is resolved only after the value has been lowered.
            return with_expr(x.value, [&](ir::CExpr e) { return CStmt{CStmt::Observe{observe_slot(x.name), std::move(e)}}; });
        }
        case Stmt::Kind::Hold: return hold(*s.as<Stmt::Hold>());
        case Stmt::Kind::Grow: {
            const auto& x = *s.as<Stmt::Grow>();
            return on_pool(x.pool, x.units, [](ir::CRef r, ir::CExpr e) { return CStmt{CStmt::Grow{std::move(r), std::move(e)}}; });
        }
        case Stmt::Kind::Shrink: {
            const auto& x = *s.as<Stmt::Shrink>();
            return on_pool(x.pool, x.units, [](ir::CRef r, ir::CExpr e) { return CStmt{CStmt::Shrink{std::move(r), std::move(e)}}; });
        }
        case Stmt::Kind::Load: {
            const auto& x = *s.as<Stmt::Load>();
            return on_pool(x.pool, x.amount, [](ir::CRef r, ir::CExpr e) { return CStmt{CStmt::Load{std::move(r), std::move(e)}}; });
        }
        case Stmt::Kind::Drop: {
            // Drop and release take only a pool, resolved with the same side check as every other
            // pool reference.
            auto p = member(s.as<Stmt::Drop>()->pool, "pool");
            if (!p) return std::unexpected(std::move(p.error()));
            return CStmt{CStmt::Drop{std::move(*p)}};
        }
        case Stmt::Kind::Release: {
            auto p = member(s.as<Stmt::Release>()->pool, "pool");
            if (!p) return std::unexpected(std::move(p.error()));
            return CStmt{CStmt::Release{std::move(*p)}};
        }
        case Stmt::Kind::Run: return run(*s.as<Stmt::Run>());
        case Stmt::Kind::Branch: {
            const auto& x = *s.as<Stmt::Branch>();
            auto guard = expr(x.cond);
            if (!guard) return std::unexpected(std::move(guard.error()));
            // The then block is lowered before the else block, so it gets the lower index. Both
            // are lowered even when one of them is empty.
            auto then_block = block(x.then);
            if (!then_block) return std::unexpected(std::move(then_block.error()));
            auto else_block = block(x.otherwise);
            if (!else_block) return std::unexpected(std::move(else_block.error()));
            return CStmt{CStmt::Branch{std::move(*guard), *then_block, *else_block}};
        }
        case Stmt::Kind::Loop:
            return body(s.as<Stmt::Loop>()->body, [](ir::BlockIdx b) { return CStmt{CStmt::Loop{b}}; });
        case Stmt::Kind::While: {
            const auto& x = *s.as<Stmt::While>();
            // The guard is lowered before the body block, and it is moved into the statement only
            // after the body has succeeded.
            return with_expr(x.cond, [&](ir::CExpr guard) {
                return body(x.body, [&](ir::BlockIdx b) { return CStmt{CStmt::While{std::move(guard), b}}; });
            });
        }
        case Stmt::Kind::Choose: {
            const auto& x = *s.as<Stmt::Choose>();
            // The slot, the count and each key are resolved in that order, and the first error
            // stops the statement.
            const ir::Slot slot = slot_of(x.var);
            auto count = expr(x.count);
            if (!count) return std::unexpected(std::move(count.error()));
            std::vector<ir::CExpr> key;
            for (const Expr& k : x.key) {
                auto lowered = expr(k);
                if (!lowered) return std::unexpected(std::move(lowered.error()));
                key.push_back(std::move(*lowered));
            }
            return CStmt{CStmt::Choose{slot, std::move(*count), std::move(key)}};
        }
        case Stmt::Kind::End: return CStmt{CStmt::End{}};
        case Stmt::Kind::Fork:
            return body(s.as<Stmt::Fork>()->body, [](ir::BlockIdx b) { return CStmt{CStmt::Fork{b}}; });
        case Stmt::Kind::Join: return CStmt{CStmt::Join{}};
        case Stmt::Kind::Engine: {
            const auto& x = *s.as<Stmt::Engine>();
            // An engine statement becomes a Request on a stage resolved through `member`. The
            // stage is resolved first, then the input, then the output.
            auto stage = member(x.engine, "stage");
            if (!stage) return std::unexpected(std::move(stage.error()));
            auto input = expr(x.input);
            if (!input) return std::unexpected(std::move(input.error()));
            auto output = expr(x.output);
            if (!output) return std::unexpected(std::move(output.error()));
            return CStmt{CStmt::Request{std::move(*stage), std::move(*input), std::move(*output)}};
        }
        // These kinds are expected to be rewritten by the parser, so meeting one here is reported
        // as a link error rather than a crash.
        case Stmt::Kind::Request: return link_error("`request` survived parsing: the parser splices the server in its place");
        case Stmt::Kind::Call:
        case Stmt::Kind::Mark: return link_error("a queue's entry call survived parsing: the parser expands it in place");
        // `block` consumes these kinds before calling `stmt`, so reaching this point ends the
        // program through the fatal check.
        case Stmt::Kind::Server:
        case Stmt::Kind::Route:
        case Stmt::Kind::Declare:
        case Stmt::Kind::Unread: break;
    }
    VORN_FATAL("markers and kept arguments are consumed by the block lowering");
}

// The pool, the units and the optional reserve are resolved in that order. The reserve stays empty
// when the source gives none.
LinkResult<ir::HoldPool> Linker::taken_pool(const ast::PoolTake& p) {
    auto pool = member(p.pool, "pool");
    if (!pool) return std::unexpected(std::move(pool.error()));
    auto units = expr(p.units);
    if (!units) return std::unexpected(std::move(units.error()));
    ir::HoldPool taken{std::move(*pool), std::move(*units), std::nullopt};
    if (p.reserve) {
        auto reserve = expr(*p.reserve);
        if (!reserve) return std::unexpected(std::move(reserve.error()));
        taken.reserve = std::move(*reserve);
    }
    return taken;
}

// Each pair is lowered as its key and then its length, and pairs keep their source order. The
// first error stops the whole list.
LinkResult<std::vector<ir::PrefixSeg>> Linker::prefix_segs(const std::vector<ast::PrefixPair>& pairs) {
    std::vector<ir::PrefixSeg> out;
    for (const ast::PrefixPair& pair : pairs) {
        auto key = expr(pair.key);
        if (!key) return std::unexpected(std::move(key.error()));
        auto len = expr(pair.len);
        if (!len) return std::unexpected(std::move(len.error()));
        out.push_back(ir::PrefixSeg{std::move(*key), std::move(*len)});
    }
    return out;
}

// Parts are lowered in a fixed order: pools, reuse, cache, prefix, the body block, then the lease.
// The lease comes after the body, so errors inside the body report first.
LinkResult<CStmt> Linker::hold(const Stmt::Hold& h) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return hold(h); });
    CStmt::Hold out;
    const auto lower = [&](const Expr& e) -> LinkResult<ir::CExpr> { return expr(e); };
    for (const ast::PoolTake& p : h.pools) {
        auto taken = taken_pool(p);
        if (!taken) return std::unexpected(std::move(taken.error()));
        out.pools.push_back(std::move(*taken));
    }
    if (h.reuse) {
        auto reuse = lower(*h.reuse);
        if (!reuse) return std::unexpected(std::move(reuse.error()));
        out.reuse = std::move(*reuse);
    }
    if (h.cache) {
        auto cache = lower(*h.cache);
        if (!cache) return std::unexpected(std::move(cache.error()));
        out.cache = std::move(*cache);
    }
    if (h.prefix) {
        auto segs = prefix_segs(*h.prefix);
        if (!segs) return std::unexpected(std::move(segs.error()));
        out.prefix = std::move(*segs);
    }
    auto inner = block(h.body);
    if (!inner) return std::unexpected(std::move(inner.error()));
    out.body = *inner;
    if (h.lease) {
        auto pool = member(h.lease->ref, "pool");
        if (!pool) return std::unexpected(std::move(pool.error()));
        auto amount = lower(h.lease->amount);
        if (!amount) return std::unexpected(std::move(amount.error()));
        out.lease = CStmt::Lease{std::move(*pool), std::move(*amount)};
    }
    return CStmt{std::move(out)};
}

// The main stage is resolved first, then every extra stage, the work, the optional growing pool
// and the optional latency. Mode, share and poster are copied over without lowering.
LinkResult<CStmt> Linker::run(const Stmt::Run& r) {
    CStmt::Run out;
    auto stage = member(r.stage, "stage");
    if (!stage) return std::unexpected(std::move(stage.error()));
    out.stage = std::move(*stage);
    for (const ast::Ref& a : r.also) {
        auto also = member(a, "stage");
        if (!also) return std::unexpected(std::move(also.error()));
        out.also.push_back(std::move(*also));
    }
    auto work = expr(r.work);
    if (!work) return std::unexpected(std::move(work.error()));
    out.work = std::move(*work);
    if (r.growing) {
        auto growing = member(*r.growing, "pool");
        if (!growing) return std::unexpected(std::move(growing.error()));
        out.growing = std::move(*growing);
    }
    if (r.latency) {
        auto latency = expr(*r.latency);
        if (!latency) return std::unexpected(std::move(latency.error()));
        out.latency = std::move(*latency);
    }
    out.mode = r.mode;
    out.share = r.share;
    if (r.poster) out.poster = *r.poster;
    return CStmt{std::move(out)};
}

}  // namespace vorn::frontend::link
