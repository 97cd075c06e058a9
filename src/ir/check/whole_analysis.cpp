// Which pools hold tokens, and which attributes, registers and engine budgets may hold fractions.

#include <algorithm>
#include <cmath>
#include <utility>

#include "ir/check/whole_tokens.hpp"
#include "platform/assert.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

namespace {

bool is_whole_number(double x) { return std::isinf(x) || (std::isfinite(x) && std::trunc(x) == x); }

// The members a reference covers, at least its base.
template <class F>
void for_members(const CRef& r, F&& f) {
    // A count of 0 still visits the base, so base 4 with count 0 visits 4, and base 4 with count 2
    // visits 4 and 5.
    const std::uint64_t n = std::max<std::uint64_t>(r.count, 1);
    for (std::uint64_t k = 0; k < n; ++k) {
        // When `base + k` wraps past the largest index, the walk stops instead of continuing from
        // 0.
        if (r.base + k < r.base) break;  // past the end of the index space
        f(r.base + k);
    }
}

// Only one part is named even when several are present, and `cache` outranks `reuse`, which
// outranks `prefix`. A take with none of the three gives its pools no reason to hold tokens.
std::optional<whole::TakePart> take_part(const std::optional<CExpr>& reuse, const std::optional<CExpr>& cache,
                                         bool has_prefix) {
    if (cache) return whole::TakePart::Cache;
    if (reuse) return whole::TakePart::Reuse;
    if (has_prefix) return whole::TakePart::Prefix;
    return std::nullopt;
}

}  // namespace

std::vector<std::optional<whole::Kv>> kv_pools(const Program& p) {
    std::vector<std::optional<whole::Kv>> kv(p.pools.size());
    for (std::size_t i = 0; i < p.pools.size(); ++i) {
        // Each pool that declares a `block` starts out holding tokens; every other entry stays
        // empty, for the analysis to fill.
        if (p.pools[i].block) kv[i] = whole::Kv{whole::Kv::Block{}};
    }
    return kv;
}

namespace whole {

namespace {

class Analysis {
public:
    explicit Analysis(const Program& p) : p_(p) {}

    // The order matters: `fixed_point` reads which pools hold tokens, found by `pools`, and the
    // sets gathered by `initial`. Moving `w_` out leaves the analysis spent, so `run` is meant to
    // be called once.
    Whole run() {
        pools();
        initial();
        fixed_point();
        return std::move(w_);
    }

private:
    // Gives `why` to the pool unless an earlier reason holds it already.
    void give(PoolIdx i, const Kv& why) {
        // The first reason given is kept. That reason comes from a `block`, then engine memories
        // and requests in stage order, then holds, loads and growing runs in block order, then
        // spills. Indices out of range are ignored rather than written.
        if (i < w_.kv.size() && !w_.kv[i]) w_.kv[i] = why;
    }

    void give_ref(const CRef& r, const Kv& why) {
        for_members(r, [&](PoolIdx k) { give(k, why); });
    }

    void pools() {
        w_.kv = kv_pools(p_);
        // Stages whose `step()` is null have nothing to mark and are skipped.
        for (StageIdx s = 0; s < p_.stages.size(); ++s) {
            const CStep* step = p_.stages[s].step();
            if (!step) continue;
            if (step->memory) give(*step->memory, Kv{Kv::Memory{s}});
            if (step->request) {
                const CRequest& rq = *step->request;
                // A request marks its pools only when it has a `cache`, `reuse` or `prefix`; the
                // units it merely takes do not make a pool hold tokens.
                if (auto part = take_part(rq.reuse, rq.cache, rq.prefix.has_value())) {
                    for (const HoldPool& hp : rq.pools) give_ref(hp.pool, Kv{Kv::Request{s, *part}});
                }
            }
        }
        for (BlockIdx b = 0; b < p_.blocks.size(); ++b) {
            for (std::uint64_t i = 0; i < p_.blocks[b].size(); ++i) {
                const CStmt& s = p_.blocks[b][i];
                if (const auto* h = s.as<CStmt::Hold>()) {
                    if (auto part = take_part(h->reuse, h->cache, h->prefix.has_value())) {
                        for (const HoldPool& hp : h->pools) give_ref(hp.pool, Kv{Kv::Hold{b, i, *part}});
                    }
                } else if (const auto* l = s.as<CStmt::Load>()) {
                    give_ref(l->pool, Kv{Kv::Load{b, i}});
                } else if (const auto* r = s.as<CStmt::Run>(); r && r->growing) {
                    give_ref(*r->growing, Kv{Kv::Growing{b, i}});
                }
            }
        }
        // What spills from a pool of tokens is tokens, down every chain of spills.
        for (bool changed = true; changed;) {
            // Each pass marks the still-empty target of any spill from a token pool, so a chain
            // a→b→c is covered after at most two passes. Each change fills one empty entry, so the
            // loop ends. Spill targets out of range are skipped.
            changed = false;
            for (PoolIdx i = 0; i < p_.pools.size(); ++i) {
                const auto& spill = p_.pools[i].spill;
                if (!spill || !w_.kv[i] || spill->to >= w_.kv.size() || w_.kv[spill->to]) continue;
                w_.kv[spill->to] = Kv{Kv::Spill{i}};
                changed = true;
            }
        }
    }

    void fractional(Slot s) {
        if (s < w_.attr_whole.size()) w_.attr_whole[s] = AttrWhole{AttrWhole::Fractional{}};
    }

    void initial() {
        // Every attribute starts whole and can only be demoted later. The seeds are the think
        // slot, the request's admitted and first-token records, the connector's load time, and the
        // session values with a fractional part.
        w_.attr_whole.assign(p_.attrs.size(), AttrWhole{AttrWhole::Whole{}});
        fractional(p_.slot_think);
        for (const CStage& stage : p_.stages) {
            const CStep* step = stage.step();
            if (!step) continue;
            // Times: when the request was admitted, its first token, when the load finished.
            if (step->request) {
                fractional(step->request->records.admitted);
                fractional(step->request->records.first);
            }
            if (step->connector) fractional(step->connector->load_done);
            // Only the register assignments inside scheduler bodies are collected; `fixed_point`
            // re-examines them each round.
            if (step->iteration) collect_sets(*step->iteration);
        }
        w_.register_whole.resize(p_.registers.size());
        for (std::size_t r = 0; r < p_.registers.size(); ++r) {
            // A register starts whole exactly when its initial value is whole, so an initial value
            // of 0.5 is fractional from the start.
            w_.register_whole[r] = is_whole_number(p_.registers[r].init);
        }
        // Every budget starts as not whole; the first round of `fixed_point` raises the flag for
        // each engine whose `tokens cap` has no fractional part.
        w_.budgets.assign(p_.stages.size(), false);
        if (const auto* sessions = std::get_if<CArrival::Sessions>(&p_.arrival.v)) {
            auto supply = [&](const AttrValues& values) {
                for (const auto& [slot, value] : values) {
                    if (!is_whole_number(value)) fractional(slot);
                }
            };
            for (const SessionInit& s : sessions->sessions) {
                supply(s.attrs);
                for (const AttrValues& turn : s.turns) supply(turn);
            }
        }
    }

    // The register assignments of a scheduler body, both arms of an `if` in order.
    void collect_sets(const std::vector<CIter>& body) {
        // When the stack runs low, the recursion continues on a fresh stack, so deeply nested
        // branches do not overflow it.
        if (platform::stack_low()) return platform::on_more_stack([&] { collect_sets(body); });
        for (const CIter& it : body) {
            if (const auto* set = std::get_if<CIter::Set>(&it.v)) {
                reg_sets_.emplace_back(set->reg, &set->e);
            } else if (const auto* br = std::get_if<CIter::Branch>(&it.v)) {
                collect_sets(br->then_body);
                collect_sets(br->else_body);
            }
        }
    }

    // Attributes and registers only lose wholeness; an engine's budget flag is set once its
    // `tokens cap` has no fractional part and cleared for good once something it reads loses
    // wholeness, so the rounds are few. The bound only guards against a broken invariant.
    void fixed_point() {
        // For 3 attributes, 1 register and 2 stages, the bound is (3+1+2)·(2·2+2) = 36 rounds.
        const std::size_t bound = (p_.attrs.size() + p_.registers.size() + 2) * (2 * p_.stages.size() + 2);
        for (std::size_t round = 0;; ++round) {
            VORN_ASSERT(round <= bound, "whole-token analysis did not settle");
            bool changed = false;
            for (StageIdx s = 0; s < p_.stages.size(); ++s) {
                const CStep* step = p_.stages[s].step();
                if (!step) continue;
                // Each round recomputes the budget from the current attribute and register state.
                // It can rise to whole in the first round and fall back later once an attribute or
                // register it reads is demoted.
                const bool whole = w_.first_part(step->budget) == nullptr;
                if (whole != w_.budgets[s]) {
                    w_.budgets[s] = whole;
                    changed = true;
                }
            }
            for (BlockIdx b = 0; b < p_.blocks.size(); ++b) {
                for (std::uint64_t i = 0; i < p_.blocks[b].size(); ++i) {
                    const auto* set = p_.blocks[b][i].as<CStmt::Set>();
                    if (!set || set->slot >= w_.attr_whole.size()) continue;
                    AttrWhole& a = w_.attr_whole[set->slot];
                    // Only a still-whole attribute moves, and it becomes `AssignedAt` the first
                    // fractional `set` found. Each attribute therefore changes at most once, and
                    // that `set` is the one the messages trace to.
                    if (a.kind() == AttrWhole::Kind::Whole && w_.first_part(set->e)) {
                        a = AttrWhole{AttrWhole::AssignedAt{b, i}};
                        changed = true;
                    }
                }
            }
            for (const auto& [reg, e] : reg_sets_) {
                // A register is demoted at most once and never regains wholeness.
                if (reg < w_.register_whole.size() && w_.register_whole[reg] && w_.first_part(*e)) {
                    w_.register_whole[reg] = false;
                    changed = true;
                }
            }
            if (!changed) return;
        }
    }

    const Program& p_;
    Whole w_;
    // These point into `p_`'s expressions, so the program must outlive the analysis.
    std::vector<std::pair<RegIdx, const CExpr*>> reg_sets_;
};

// Context variables that count things (or order them) are whole; times and the attention
// measure are not.
bool is_count(CtxVar v) {
    // `Now`, `Waited`, `Age`, `Last` and `Attn` may be fractional; every other context variable
    // counts as whole.
    switch (v) {
        case CtxVar::Now:
        case CtxVar::Waited:
        case CtxVar::Age:
        case CtxVar::Last:
        case CtxVar::Attn: return false;
        default: return true;
    }
}

}  // namespace

Whole analyse(const Program& p) { return Analysis(p).run(); }

// This returns the first sub-expression that may not be whole, or null when the whole tree is
// whole. Slots in `visiting` count as whole, which lets a trace through an assignment ignore
// attributes already passed. The last operand is followed by looping, not recursion, which saves
// stack.
const CExpr* Whole::first_part(const CExpr& root, std::span<const Slot> visiting) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return first_part(root, visiting); });
    const CExpr* e = &root;
    for (;;) {
        switch (e->kind()) {
            case CExpr::Kind::Num: return is_whole_number(e->as<CExpr::Num>()->v) ? nullptr : e;
            case CExpr::Kind::Attr: {
                const Slot s = e->as<CExpr::Attr>()->slot;
                if (std::find(visiting.begin(), visiting.end(), s) != visiting.end()) return nullptr;
                if (s < attr_whole.size() && attr_whole[s].kind() == AttrWhole::Kind::Whole) return nullptr;
                return e;
            }
            case CExpr::Kind::Ctx: return is_count(e->as<CExpr::Ctx>()->var) ? nullptr : e;
            case CExpr::Kind::Sample: {
                const auto& d = *e->as<CExpr::Sample>();
                // A Bernoulli draw counts as whole. A `Det` draw is as whole as its first
                // argument, and with no argument it is whole. Every other distribution may be
                // fractional.
                if (d.dist == DistKind::Bernoulli) return nullptr;
                if (d.dist != DistKind::Det) return e;
                if (d.args.empty()) return nullptr;
                e = &d.args[0];
                continue;
            }
            case CExpr::Kind::Call: {
                const auto& c = *e->as<CExpr::Call>();
                switch (c.fun) {
                    case Fun::Min:
                    case Fun::Max:
                    case Fun::Abs:
                        // Only expression arguments are searched, left to right; pool and stage
                        // arguments of these functions are ignored.
                        for (const CArg& a : c.args) {
                            if (const auto* x = std::get_if<CArg::Expr>(&a.v)) {
                                if (const CExpr* f = first_part(*x->e, visiting)) return f;
                            }
                        }
                        return nullptr;
                    // Rounding functions and counters are always whole, whatever their arguments.
                    case Fun::Floor:
                    case Fun::Ceil:
                    case Fun::Queue:
                    case Fun::Busy:
                    case Fun::Holders:
                    case Fun::Queued: return nullptr;
                    case Fun::Used:
                    case Fun::Free:
                    case Fun::CachedIn:
                    case Fun::Allocated:
                    // `used(p)` is whole only when every member that `p` covers holds tokens.
                    // `budget_left` is whole only when every stage it names has a whole budget
                    // flag; a member out of range makes it not whole.
                    case Fun::BudgetLeft: {
                        const bool budget = c.fun == Fun::BudgetLeft;
                        bool whole = true;
                        for (const CArg& a : c.args) {
                            const CRef* r = nullptr;
                            if (const auto* x = std::get_if<CArg::Pool>(&a.v)) r = &x->r;
                            if (const auto* x = std::get_if<CArg::Stage>(&a.v)) r = &x->r;
                            if (!r) continue;
                            for_members(*r, [&](std::uint64_t k) {
                                if (budget ? !(k < budgets.size() && budgets[k]) : !holds_tokens(k)) whole = false;
                            });
                        }
                        return whole ? nullptr : e;
                    }
                    // Any other function is taken to be possibly fractional.
                    default: return e;
                }
            }
            case CExpr::Kind::Unary: {
                const auto& u = *e->as<CExpr::Unary>();
                // `Not` counts as whole. Any other unary operator takes the wholeness of its
                // operand.
                if (u.op == UnOp::Not) return nullptr;
                e = u.x.get();
                continue;
            }
            case CExpr::Kind::Binary: {
                const auto& b = *e->as<CExpr::Binary>();
                switch (b.op) {
                    case BinOp::Add:
                    case BinOp::Sub:
                    case BinOp::Mul:
                        // The left operand is searched first, so in `0.5 + x` the blame falls on
                        // `0.5` even when `x` is also fractional.
                        if (const CExpr* f = first_part(*b.a, visiting)) return f;
                        e = b.b.get();
                        continue;
                    case BinOp::Div:
                    // Division and powers are never trusted to be whole, not even `4 / 2`.
                    case BinOp::Pow: return e;
                    // Any other binary operator counts as whole.
                    default: return nullptr;
                }
            }
            case CExpr::Kind::Cond: {
                const auto& c = *e->as<CExpr::Cond>();
                // Only the parts `a` and `b` are searched, `a` first.
                if (const CExpr* f = first_part(*c.a, visiting)) return f;
                e = c.b.get();
                continue;
            }
            case CExpr::Kind::Cost: e = e->as<CExpr::Cost>()->x.get(); continue;
            // Among aggregates, only `Count` is whole.
            case CExpr::Kind::Agg: return e->as<CExpr::Agg>()->agg == Agg::Count ? nullptr : e;
            case CExpr::Kind::Reg: {
                const RegIdx r = e->as<CExpr::Reg>()->reg;
                // A register index out of range counts as not whole.
                return r < register_whole.size() && register_whole[r] ? nullptr : e;
            }
        }
        // This is reached only when the switch above has no case for the kind.
        VORN_FATAL("an expression of no known kind");
    }
}

}  // namespace whole

}  // namespace vorn::ir
