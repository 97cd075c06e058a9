// The lints over a linked program: engine admissions that bound a cache they never read, stale
// header reads, constant guards, and reads of `cached` where no admission of the enclosing hold
// set it. The walks follow the nesting of expressions and blocks, and guard their recursion.

#include "frontend/lint.hpp"

#include <functional>

#include "ir/names.hpp"
#include "ir/opened_blocks.hpp"
#include "ir/print.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::lint {

using ir::CExpr;
using ir::CStmt;

namespace {

// Whether `p` holds for `e` or a part of it: cost operands, draw parameters, call arguments
// (a pool's or stage's index included), operands and the three parts of a conditional.
// Aggregates and registers have no parts.
bool any_part(const CExpr& e, const std::function<bool(const CExpr&)>& p) {
    // The predicate is tried on the node before any of its parts, so the search is depth first
    // with a node ahead of its parts, and it stops at the first true. When the stack runs low, the
    // same call is rerun through `on_more_stack`, so deep nesting does not change the result.
    if (platform::stack_low()) return platform::on_more_stack([&] { return any_part(e, p); });
    if (p(e)) return true;
    // A reference without an index adds nothing to search. When it has one, only that index
    // expression is searched.
    const auto ref_index = [&](const ir::CRef& r) { return r.index && any_part(*r.index, p); };
    switch (e.kind()) {
        case CExpr::Kind::Cost: return any_part(*e.as<CExpr::Cost>()->x, p);
        case CExpr::Kind::Sample:
            for (const CExpr& a : e.as<CExpr::Sample>()->args) {
                if (any_part(a, p)) return true;
            }
            return false;
        case CExpr::Kind::Call:
            for (const ir::CArg& a : e.as<CExpr::Call>()->args) {
                // Only three kinds of argument are searched: an expression argument, and the index
                // of a pool or stage reference. Any other kind of argument contributes nothing.
                if (const auto* x = std::get_if<ir::CArg::Expr>(&a.v); x && any_part(*x->e, p)) return true;
                if (const auto* r = std::get_if<ir::CArg::Pool>(&a.v); r && ref_index(r->r)) return true;
                if (const auto* r = std::get_if<ir::CArg::Stage>(&a.v); r && ref_index(r->r)) return true;
            }
            return false;
        case CExpr::Kind::Unary: return any_part(*e.as<CExpr::Unary>()->x, p);
        case CExpr::Kind::Binary: {
            const auto& b = *e.as<CExpr::Binary>();
            return any_part(*b.a, p) || any_part(*b.b, p);
        }
        case CExpr::Kind::Cond: {
            const auto& c = *e.as<CExpr::Cond>();
            return any_part(*c.c, p) || any_part(*c.a, p) || any_part(*c.b, p);
        }
        // Leaf kinds such as `Num`, `Attr` and `Ctx` fall here. They can match only through the
        // check on the node itself, made above.
        default: return false;
    }
}

// True when `e` or any part of it is an `Attr` node for exactly this slot. For example, `lint`
// passes `p.slot_cached` to find reads of `cached`.
bool reads_attr(const CExpr& e, ir::Slot slot) {
    return any_part(e, [slot](const CExpr& x) {
        const auto* a = x.as<CExpr::Attr>();
        return a && a->slot == slot;
    });
}

// True when `e` or any part of it is a `Ctx` node naming this context variable. Other context
// variables in the same expression do not count.
bool reads_ctx(const CExpr& e, ir::CtxVar v) {
    return any_part(e, [v](const CExpr& x) {
        const auto* c = x.as<CExpr::Ctx>();
        return c && c->var == v;
    });
}

// An empty list gives false. Otherwise the test stops at the first expression for which `p` holds.
bool any_reads(const std::vector<const CExpr*>& es, const std::function<bool(const CExpr&)>& p) {
    for (const CExpr* e : es) {
        if (p(*e)) return true;
    }
    return false;
}

// The first call of a function that reads run state, depth first, a node before its parts.
const CExpr* live_state_call(const CExpr& e) {
    // The predicate stores the match and then returns true, which stops `any_part`. So the first
    // match in that order is the one kept, not the last.
    const CExpr* found = nullptr;
    any_part(e, [&](const CExpr& x) {
        const auto* c = x.as<CExpr::Call>();
        // A call counts when its `Fun` value, compared as its `uint8_t` value, is `Queue` or any
        // enumerator after it.
        if (c && static_cast<std::uint8_t>(c->fun) >= static_cast<std::uint8_t>(ir::Fun::Queue)) found = &x;
        return found != nullptr;
    });
    return found;
}

using Findings = std::vector<std::string>;

// A hold is named by its first pool.
std::string hold_name(const ir::Program& p, const CStmt::Hold& h) {
    // A hold with no pools is shown as "?".
    return h.pools.empty() ? std::string("?") : ir::show_pool_ref(p, h.pools.front().pool);
}

// The place that reads an attribute at an admission: a hold's pool, or an engine.
struct Place {
    // True when the reader is an engine's admission of a request. False when it is the header of a
    // hold.
    bool engine = false;
    // For a hold, the bare pool text, which the caller's message puts in backquotes. For an
    // engine, the name is already wrapped in backquotes here.
    std::string name;
};

// Scans block `b` from statement `from` onward and returns the first place whose admission reads
// `slot`. A `set` of the same slot at this level ends the search with none. A `set` inside a
// nested block ends only that nested search, and the outer scan goes on. Only the given block and
// the blocks its statements open are searched, never the statements after the enclosing block.
std::optional<Place> header_using(const ir::Program& p, ir::BlockIdx b, std::size_t from, ir::Slot slot) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return header_using(p, b, from, slot); });
    const auto reads = [slot](const CExpr& e) { return reads_attr(e, slot); };
    const ir::Block& block = p.blocks[b];
    for (std::size_t i = from; i < block.size(); ++i) {
        const CStmt& s = block[i];
        std::optional<Place> found;
        switch (s.kind()) {
            case CStmt::Kind::Set:
                // From here on a later admission reads the new value, so the value being checked
                // can no longer reach one.
                if (s.as<CStmt::Set>()->slot == slot) return std::nullopt;
                break;
            case CStmt::Kind::Hold: {
                const auto& h = *s.as<CStmt::Hold>();
                for (const ir::HoldPool& hp : h.pools) {
                    // A read in a pool's units or reserve is reported under that pool's name. A
                    // read in the reuse bound or the cache is reported under the hold's first
                    // pool. A lease limit is not checked.
                    if (reads(hp.units) || (hp.reserve && reads(*hp.reserve))) {
                        return Place{false, ir::show_pool_ref(p, hp.pool)};
                    }
                }
                if ((h.reuse && reads(*h.reuse)) || (h.cache && reads(*h.cache))) return Place{false, hold_name(p, h)};
                break;
            }
            case CStmt::Kind::Branch: {
                const auto& br = *s.as<CStmt::Branch>();
                // The else block is searched only when the then block finds nothing.
                found = header_using(p, br.then_block, 0, slot);
                if (!found) found = header_using(p, br.else_block, 0, slot);
                break;
            }
            // Loop, while and fork bodies are each searched from their first statement.
            case CStmt::Kind::Loop: found = header_using(p, s.as<CStmt::Loop>()->body, 0, slot); break;
            case CStmt::Kind::While: found = header_using(p, s.as<CStmt::While>()->body, 0, slot); break;
            case CStmt::Kind::Fork: found = header_using(p, s.as<CStmt::Fork>()->body, 0, slot); break;
            case CStmt::Kind::Request: {
                const auto& r = *s.as<CStmt::Request>();
                // A stage index out of range, a stage with no step, or a step with no request has
                // no admission to read, so the statement is passed over.
                const ir::CStep* step = r.stage.base < p.stages.size() ? p.stages[r.stage.base].step() : nullptr;
                if (!step || !step->request) break;
                const auto admission = admission_reads(*step->request);
                const auto reads_var = [&](ir::CtxVar v) {
                    return any_reads(admission, [v](const CExpr& e) { return reads_ctx(e, v); });
                };
                // If the admission reads `Known`, it counts as reading both the request's input
                // and its output. Otherwise the input counts only if the admission reads `Input`,
                // and the output only if it reads `Output`. Example: an admission that reads
                // `Input`, for a request whose input expression reads the slot, gives an engine
                // `Place`.
                const bool known = reads_var(ir::CtxVar::Known);
                if (any_reads(admission, reads) || ((known || reads_var(ir::CtxVar::Input)) && reads(r.input)) ||
                    ((known || reads_var(ir::CtxVar::Output)) && reads(r.output))) {
                    return Place{true, platform::fill("`{}`", {platform::clipped(p.stages[r.stage.base].name)})};
                }
                break;
            }
            default: break;
        }
        // A place found in a nested block ends the whole scan. Finding none there lets the scan go
        // on to the next statement.
        if (found) return found;
    }
    return std::nullopt;
}

// Each `set` whose value contains a run-state call is checked for a later admission that reads the
// slot it writes. Each such `set` yields at most one finding. Statements that are not `set`s are
// passed over, except that the blocks they open are walked in turn.
void stale_header_read(const ir::Program& p, ir::BlockIdx b, Findings& out) {
    if (platform::stack_low()) return platform::on_more_stack([&] { stale_header_read(p, b, out); });
    const ir::Block& block = p.blocks[b];
    for (std::size_t i = 0; i < block.size(); ++i) {
        // A walk asked to stop ends; what it found is not read then.
        if (platform::stop_asked()) return;
        const CStmt& s = block[i];
        if (const auto* set = s.as<CStmt::Set>()) {
            // Only the first run-state call of the value is written into the message.
            const CExpr* call = live_state_call(set->e);
            if (!call) continue;
            // The search starts at the statement right after the `set`, so admissions earlier in
            // the block are never considered.
            const auto place = header_using(p, b, i + 1, set->slot);
            if (!place) continue;
            std::string written;
            // Renders the call, with indent 0 and the default namer, as the `{}` text that follows
            // "reads" in the message.
            ir::write_expr(p, written, *call, 0, ir::default_namer);
            const std::string attr = platform::clipped(p.attrs[set->slot]);
            out.push_back(place->engine
                              ? platform::fill("`{}` reads {} when the session reaches the `set`, and is read by the "
                                               "admission of {}, which happens when its scheduler admits the request. "
                                               "Read `request.hit` in `taking` if the admission's cached prefix is "
                                               "what you meant.",
                                               {attr, written, place->name})
                              : platform::fill("`{}` reads {} when the session reaches the `set`, and is used in the "
                                               "header of a hold on `{}`, which is read when the session is "
                                               "admitted. Write `at admission ({0} = …)` if the admission value is "
                                               "what you meant.",
                                               {attr, written, place->name}));
            continue;
        }
        // The blocks a statement opens, such as branch arms and loop bodies, are walked with the
        // same block-local rules.
        ir::each_opened_block(s, [&](ir::BlockIdx inner) { stale_header_read(p, inner, out); });
    }
}

// Flags each branch whose guard is a numeric literal other than 0 or 1. For example, 0.3 gets the
// message suggesting `~bernoulli(0.3)`, while 2 or -0.5 get the plain message. Guards that are not
// literals are never flagged.
void constant_probability_guard(const ir::Program& p, ir::BlockIdx b, Findings& out) {
    if (platform::stack_low()) return platform::on_more_stack([&] { constant_probability_guard(p, b, out); });
    for (const CStmt& s : p.blocks[b]) {
        if (platform::stop_asked()) return;
        if (const auto* br = s.as<CStmt::Branch>()) {
            const auto* n = br->guard.as<CExpr::Num>();
            if (n && n->v != 0 && n->v != 1) {
                const std::string v = ir::show_num_exact(n->v);
                out.push_back(n->v > 0 && n->v < 1
                                  ? platform::fill("`if ({})` is not a test: a guard is 0 or 1, and a constant strictly "
                                                   "between them is a probability. Write `if (~bernoulli({0}))`.",
                                                   {v})
                                  : platform::fill("`if ({})` is not a test: a guard is 0 or 1.", {v}));
            }
        }
        // Nested blocks, including the arms of the branch just checked, are walked after the check
        // on the statement itself.
        ir::each_opened_block(s, [&](ir::BlockIdx inner) { constant_probability_guard(p, inner, out); });
    }
}

// The first hold of each block, found once: the walk below asks for it at every level of a nest,
// which would otherwise walk the nest again each time.
using FirstHolds = std::vector<std::optional<std::optional<std::string>>>;

// Declared ahead because `first_hold` and `first_hold_in` call each other.
std::optional<std::string> first_hold_in(const ir::Program& p, ir::BlockIdx b, FirstHolds& known);

// The first hold a statement is or contains (not inside a fork).
std::optional<std::string> first_hold(const ir::Program& p, const CStmt& s, FirstHolds& known) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return first_hold(p, s, known); });
    switch (s.kind()) {
        // A hold is its own first hold. Kinds not listed, forks among them, yield none, so a hold
        // inside a fork never counts.
        case CStmt::Kind::Hold: return hold_name(p, *s.as<CStmt::Hold>());
        case CStmt::Kind::Branch: {
            const auto& br = *s.as<CStmt::Branch>();
            auto found = first_hold_in(p, br.then_block, known);
            // Holds in the then block come before holds in the else block.
            return found ? found : first_hold_in(p, br.else_block, known);
        }
        case CStmt::Kind::Loop: return first_hold_in(p, s.as<CStmt::Loop>()->body, known);
        case CStmt::Kind::While: return first_hold_in(p, s.as<CStmt::While>()->body, known);
        default: return std::nullopt;
    }
}

std::optional<std::string> first_hold_in(const ir::Program& p, ir::BlockIdx b, FirstHolds& known) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return first_hold_in(p, b, known); });
    // The outer optional empty means the block has not been computed yet. An inner none is a
    // computed answer: the block has no hold. `known` needs one entry per block, which is why
    // `lint` sizes it to `p.blocks.size()`.
    if (known[b]) return *known[b];
    std::optional<std::string> found;
    for (const CStmt& s : p.blocks[b]) {
        found = first_hold(p, s, known);
        if (found) break;
    }
    // Stored even when none, so a block without holds is not walked again.
    known[b] = found;
    return found;
}

// The innermost hold around the block being walked: its name as given by `hold_name`, and whether
// it has a `cache` clause.
struct Enclosing {
    std::string name;
    bool cache = false;
};

// Walks blocks carrying the innermost enclosing hold and `previous`, which names the first hold
// already passed inside that hold's body. That hold may lie earlier in this block, earlier in an
// outer block, or in a loop body whose later pass comes back around. Each hold met here also gets
// its own `prefix` and `reuse` checks.
void cached_in_a_hold_without_cache(const ir::Program& p, ir::BlockIdx b, const std::optional<Enclosing>& enclosing,
                                    std::optional<std::string> previous, FirstHolds& known, Findings& out) {
    if (platform::stack_low()) {
        return platform::on_more_stack(
            [&] { cached_in_a_hold_without_cache(p, b, enclosing, std::move(previous), known, out); });
    }
    for (const CStmt& s : p.blocks[b]) {
        if (platform::stop_asked()) return;
        // Only the expressions this statement evaluates itself, as listed by `exprs_of`, are
        // tested here. Statements in nested blocks are tested by the recursion below.
        const bool reads = any_reads(exprs_of(s), [&](const CExpr& e) { return reads_attr(e, p.slot_cached); });
        // Inside a hold with no `cache` clause and before any inner hold, `cached` is read where
        // it is 0. If the enclosing hold has a `cache` clause, no finding is made here.
        if (enclosing && reads && !previous && !enclosing->cache) {
            out.push_back(platform::fill(
                "`cached` is read in a hold on `{}` that has no `cache` clause: such a hold consumes nothing of the "
                "session's cached prefix, so `cached` is 0 there. Write `cache (0)` to consume the prefix and keep "
                "nothing, `cache (ℓ)` to keep ℓ of what was computed, or read `cached` above the hold, where the "
                "admission that set it is the enclosing hold's.",
                {enclosing->name}));
        } else if (enclosing && reads && previous) {
            // After an inner hold, a read is reported whether or not the enclosing hold has a
            // `cache` clause.
            out.push_back(platform::fill(
                "`cached` is read after the hold on `{}` in the body of the hold on `{}`: every admission sets it, "
                "so here it is the admission of `{0}`. Read it above that hold (`set c = cached;`), as "
                "`tobu_nixl_pull.vn` does.",
                {*previous, enclosing->name}));
        }
        switch (s.kind()) {
            case CStmt::Kind::Hold: {
                const auto& h = *s.as<CStmt::Hold>();
                const std::string name = hold_name(p, h);
                if (h.prefix && !h.cache) {
                    out.push_back(platform::fill(
                        "`prefix` on a hold on `{}` that has no `cache` clause: such a hold reads and keeps nothing of "
                        "the cache, so its chain says nothing. Write `cache (ℓ)` to read the chain's cached prefix "
                        "and keep ℓ along it.",
                        {name}));
                }
                if (h.reuse && !h.cache) {
                    out.push_back(platform::fill(
                        "`reuse` on a hold on `{}` that has no `cache` clause: such a hold consumes nothing of the "
                        "session's cached prefix, so the bound has nothing to bound. Write `cache (0)` to consume the "
                        "prefix and keep nothing, or `cache (ℓ)` to keep ℓ.",
                        {name}));
                }
                // The hold's body starts a fresh scope: this hold becomes the enclosing one, and
                // no inner hold has been passed yet.
                cached_in_a_hold_without_cache(p, h.body, Enclosing{name, h.cache.has_value()}, std::nullopt, known, out);
                break;
            }
            case CStmt::Kind::Branch: {
                const auto& br = *s.as<CStmt::Branch>();
                cached_in_a_hold_without_cache(p, br.then_block, enclosing, previous, known, out);
                cached_in_a_hold_without_cache(p, br.else_block, enclosing, previous, known, out);
                break;
            }
            case CStmt::Kind::Loop:
            case CStmt::Kind::While: {
                const ir::BlockIdx body =
                    s.kind() == CStmt::Kind::Loop ? s.as<CStmt::Loop>()->body : s.as<CStmt::While>()->body;
                // A later pass of the loop reads after the body's first hold.
                std::optional<std::string> inner = previous;
                // Example: inside a hold on `h`, the body `while (…) { set c = cached; hold q {…}
                // }` is walked with `previous` set to `q`. The read on a later pass then follows
                // `q` and is reported. Outside any hold, nothing here is reported, so the lookup
                // is skipped.
                if (!inner && enclosing) inner = first_hold_in(p, body, known);
                cached_in_a_hold_without_cache(p, body, enclosing, inner, known, out);
                break;
            }
            case CStmt::Kind::Fork:
                // A fork body is walked with no enclosing hold and no `previous`. Its reads are
                // never reported against an outer hold, and its holds never become `previous`
                // either, since `first_hold` ignores forks.
                cached_in_a_hold_without_cache(p, s.as<CStmt::Fork>()->body, std::nullopt, std::nullopt, known, out);
                break;
            default: break;
        }
        // Only the first hold passed is kept. Later holds in the block never replace it, so
        // messages name that first one.
        if (!previous) previous = first_hold(p, s, known);
    }
}

}  // namespace

// Returns pointers into `s`, so they are valid only while `s` is. Kinds not listed return an empty
// vector.
std::vector<const CExpr*> exprs_of(const CStmt& s) {
    std::vector<const CExpr*> out;
    switch (s.kind()) {
        case CStmt::Kind::Set: out.push_back(&s.as<CStmt::Set>()->e); break;
        case CStmt::Kind::Observe: out.push_back(&s.as<CStmt::Observe>()->e); break;
        case CStmt::Kind::Hold: {
            const auto& h = *s.as<CStmt::Hold>();
            for (const ir::HoldPool& hp : h.pools) {
                out.push_back(&hp.units);
                if (hp.reserve) out.push_back(&*hp.reserve);
            }
            if (h.reuse) out.push_back(&*h.reuse);
            if (h.cache) out.push_back(&*h.cache);
            // Of a lease, only its limit expression is taken.
            if (h.lease) out.push_back(&h.lease->limit);
            break;
        }
        case CStmt::Kind::Grow: out.push_back(&s.as<CStmt::Grow>()->units); break;
        case CStmt::Kind::Shrink: out.push_back(&s.as<CStmt::Shrink>()->units); break;
        case CStmt::Kind::Load: out.push_back(&s.as<CStmt::Load>()->units); break;
        case CStmt::Kind::Run: {
            const auto& r = *s.as<CStmt::Run>();
            out.push_back(&r.work);
            if (r.latency) out.push_back(&*r.latency);
            break;
        }
        case CStmt::Kind::Branch: out.push_back(&s.as<CStmt::Branch>()->guard); break;
        case CStmt::Kind::While: out.push_back(&s.as<CStmt::While>()->guard); break;
        case CStmt::Kind::Choose: {
            const auto& c = *s.as<CStmt::Choose>();
            out.push_back(&c.count);
            // The count comes first, then every key in order.
            for (const CExpr& k : c.key) out.push_back(&k);
            break;
        }
        case CStmt::Kind::Request: {
            const auto& r = *s.as<CStmt::Request>();
            out.push_back(&r.input);
            out.push_back(&r.output);
            break;
        }
        default: break;
    }
    return out;
}

// Returns pointers into `r`. Pools come first, in order, then the reuse bound, then each prefix
// segment's key followed by its length.
std::vector<const CExpr*> admission_reads(const ir::CRequest& r) {
    std::vector<const CExpr*> out;
    for (const ir::HoldPool& hp : r.pools) {
        out.push_back(&hp.units);
        if (hp.reserve) out.push_back(&*hp.reserve);
    }
    if (r.reuse) out.push_back(&*r.reuse);
    if (r.prefix) {
        for (const ir::PrefixSeg& seg : *r.prefix) {
            out.push_back(&seg.key);
            out.push_back(&seg.len);
        }
    }
    return out;
}

std::optional<std::string> lint(const ir::Program& p) {
    Findings found;
    for (const ir::CStage& stage : p.stages) {
        const ir::CStep* step = stage.step();
        // Only engines whose request has no `cache` clause are checked. A `reuse` and a `prefix`
        // on the same admission give two findings.
        if (!step || !step->request || step->request->cache) continue;
        const auto m1 = [&](std::string_view what) {
            found.push_back(platform::fill(
                "`{}` on engine `{}`'s admission, which has no `cache` clause: it reads and keeps nothing of the "
                "cache, so `{0}` has nothing to bound. Write `cache (0)` to read the cached prefix and keep "
                "nothing, or `cache (ℓ)` to keep ℓ.",
                {what, platform::clipped(stage.name)}));
        };
        if (step->request->reuse) m1("reuse");
        if (step->request->prefix) m1("prefix");
    }
    // One memo serves all three root blocks, since a block's first hold does not depend on which
    // walk asks for it.
    FirstHolds known(p.blocks.size());
    // Findings come in this order: engine findings first, then for each of `session`, `init` and
    // `turn` the three walks in turn.
    for (const ir::BlockIdx root : {p.session, p.init, p.turn}) {
        stale_header_read(p, root, found);
        constant_probability_guard(p, root, found);
        cached_in_a_hold_without_cache(p, root, std::nullopt, std::nullopt, known, found);
    }
    std::string text;
    const std::string* last = nullptr;
    // Only a finding equal to the one just before it is dropped. The same text found again later,
    // with a different finding between, appears twice. `last` points into `found`, which is not
    // changed during the loop.
    for (const std::string& f : found) {
        if (last && *last == f) continue;
        if (last) text += '\n';
        text += f;
        last = &f;
    }
    // No findings gives none. Otherwise the findings are joined by newlines, with none after the
    // last.
    if (!last) return std::nullopt;
    return text;
}

}  // namespace vorn::frontend::lint
