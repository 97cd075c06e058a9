// The enclosure checks: the walk of blocks with the holds that enclose each statement, the
// attribute slots a block may assign, and the ordering of reads of an engine's registers.

#include "ir/check/enclosure.hpp"

#include <utility>

#include <fmt/format.h>

#include "ir/check/helpers.hpp"
#include "ir/print.hpp"
#include "ir/search.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

namespace {

// A pool may preempt only when its preempt setting is of kind By; every other kind counts as not
// preempting.
bool may_preempt(const CPool& pool) { return pool.preempt.kind() == Preempt::Kind::By; }

// The first pool among the members of `r` that may preempt, if any (members outside the list are
// skipped).
const CPool* preempting_member(const Program& p, const CRef& r) {
    // Members are tried in order from base; wraparound of base + k or the end of the pool list
    // stops the search, so an out-of-range tail is never read.
    for (std::uint64_t k = 0; k < r.count; ++k) {
        if (r.base + k < r.base || r.base + k >= p.pools.size()) break;
        if (may_preempt(p.pools[r.base + k])) return &p.pools[r.base + k];
    }
    return nullptr;
}

// Renders an index expression through write_expr with default names and precedence 0, for use
// inside messages.
std::string index_text(const Program& p, const CExpr& index) {
    std::string out;
    write_expr(p, out, index, 0, default_namer);
    return out;
}

// True when find meets any subexpression of `e` that is an attribute read of slot `s`.
bool reads_slot(const CExpr& e, Slot s) {
    return find(e, [s](const CExpr& x) {
               const auto* a = x.as<CExpr::Attr>();
               return a && a->slot == s;
           }) != nullptr;
}

// Walks the block tree from one block, keeping the list of enclosing holds in `around`. It checks
// each grow, shrink, release, load, run with a growing pool, hold and fork against those holds and
// the session's leases. The first failure stops the walk and is placed at its statement.
class Walk {
public:
    // Leases and the caller's enclosing holds are grouped by RefGroup, so that `check` compares a
    // reference only with those in its group. `held_` stores positions in `around`, so `around`
    // must keep its order for the whole walk.
    Walk(const Program& p, std::span<const CRef* const> leases, const std::vector<Enclosing>& around)
        : p_(p), leases_(leases), open_(p.blocks.size(), 0) {
        for (const CRef* l : leases_) leased_[RefGroup::of(*l)].push_back(l);
        for (std::size_t i = 0; i < around.size(); ++i) held_[RefGroup::of(*around[i].ref)].push_back(i);
    }

    std::optional<Invalid> block(BlockIdx b, std::vector<Enclosing>& around) {
        // When the stack runs low, the same call is made again on more stack, so the result does
        // not depend on depth.
        if (platform::stack_low()) return platform::on_more_stack([&] { return block(b, around); });
        // Blocks reached from the roots form a tree; a block outside the list or one already being
        // walked (possible only in a program that skipped the tree check) is not walked again.
        if (b >= p_.blocks.size() || open_[b]) return std::nullopt;
        // `open_` flags only the blocks on the current path. Clearing it on return lets a block
        // reached from two places be walked each time.
        open_[b] = 1;
        std::optional<Invalid> bad;
        const Block& stmts = p_.blocks[b];
        // Statements are checked in order, and the loop ends at the first failure.
        for (std::uint64_t i = 0; i < stmts.size() && !bad; ++i) bad = stmt(b, i, stmts[i], around);
        open_[b] = 0;
        return bad;
    }

private:
    std::optional<Invalid> stmt(BlockIdx b, std::uint64_t i, const CStmt& s, std::vector<Enclosing>& around) {
        if (platform::stack_low()) return platform::on_more_stack([&] { return stmt(b, i, s, around); });
        // Turns a fault from `check` or `hold_header` into a failure placed at this block and
        // statement.
        const auto here = [&](Fault f) -> std::optional<Invalid> {
            if (!f) return std::nullopt;
            return Invalid::at_stmt(std::move(*f), b, i);
        };
        switch (s.kind()) {
            // Grow, shrink and release may act on a session lease as well as on a hold; load and a
            // run's growing pool need an enclosing hold.
            case CStmt::Kind::Grow: return here(check(s.as<CStmt::Grow>()->pool, "grow", true, around));
            case CStmt::Kind::Shrink: return here(check(s.as<CStmt::Shrink>()->pool, "shrink", true, around));
            case CStmt::Kind::Release: return here(check(s.as<CStmt::Release>()->pool, "release", true, around));
            case CStmt::Kind::Load: return here(check(s.as<CStmt::Load>()->pool, "load", false, around));
            case CStmt::Kind::Run: {
                const auto& r = *s.as<CStmt::Run>();
                if (r.growing) return here(check(*r.growing, "growing", false, around));
                return std::nullopt;
            }
            case CStmt::Kind::Hold: {
                const auto& h = *s.as<CStmt::Hold>();
                // The header rules see only the holds outside this one, because its own pools have
                // not yet joined `around`.
                if (auto f = hold_header(h, around)) return here(std::move(f));
                const std::size_t mark = around.size();
                for (const auto& entry : h.pools) {
                    // The position is recorded before the push, so it is the index the entry gets.
                    // An entry whose index moves carries kMovingIndex as its reason, and `check`
                    // refuses any statement inside that names the same member.
                    held_[RefGroup::of(entry.pool)].push_back(around.size());
                    around.push_back({&entry.pool, entry.pool.index && moves(*entry.pool.index)
                                                       ? std::optional<std::string_view>(kMovingIndex)
                                                       : std::nullopt});
                }
                // The body sees this hold's pools as the innermost holds.
                auto bad = block(h.body, around);
                // The holds' entries leave their groups in the reverse of their coming.
                for (auto it = h.pools.rbegin(); it != h.pools.rend(); ++it) held_[RefGroup::of(it->pool)].pop_back();
                // Truncating to the size before this hold keeps `around` matching the positions
                // still left in `held_`.
                around.resize(mark);
                return bad;
            }
            case CStmt::Kind::Branch: {
                const auto& x = *s.as<CStmt::Branch>();
                // Both arms are walked with the same holds; a failure in the then arm is returned
                // without walking the else arm.
                if (auto bad = block(x.then_block, around)) return bad;
                return block(x.else_block, around);
            }
            case CStmt::Kind::Loop: return block(s.as<CStmt::Loop>()->body, around);
            case CStmt::Kind::While: return block(s.as<CStmt::While>()->body, around);
            case CStmt::Kind::Fork: {
                // A fork inside any hold with a preempting member is refused before its leg is
                // walked.
                for (const Enclosing& e : around) {
                    if (const CPool* pool = preempting_member(p_, *e.ref)) {
                        return here(fmt::format("`fork` inside a hold of `{}`, which may preempt it: the hold runs "
                                                "again from its start and forks a second leg; fork before the hold",
                                                shown(pool->name)));
                    }
                }
                // The forked leg runs outside every hold around the fork.
                std::vector<Enclosing> none;
                // The leg is walked with `held_` and `around` both empty, so a pool statement in
                // it needs its own hold or, where allowed, a lease. `held_` is restored whether
                // the leg failed or not.
                RefGroups<std::size_t> outside = std::exchange(held_, {});
                auto bad = block(s.as<CStmt::Fork>()->body, none);
                held_ = std::move(outside);
                return bad;
            }
            default: return std::nullopt;
        }
    }

    // A statement's pool reference against the holds around it and the session's leases.
    Fault check(const CRef& r, std::string_view verb, bool leases_allowed, const std::vector<Enclosing>& around) const {
        // The innermost hold of the same pool decides: the group's positions, from the last.
        const auto held = held_.find(RefGroup::of(r));
        const std::vector<std::size_t> no_positions;
        const std::vector<std::size_t>& positions = held == held_.end() ? no_positions : held->second;
        // The positions are read from the last pushed, and the first entry with the same reference
        // decides. Without a reason the statement is accepted; with one, the moving-index message
        // is returned. Entries of the group with a different reference are passed over.
        for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
            const Enclosing& e = around[*at];
            if (!same_ref(*e.ref, r)) continue;
            if (!e.reason) return std::nullopt;
            return fmt::format("`{} {}[{}]`: the hold's index reads {}, which moves between admission and this "
                               "statement, so the two may name different members; name the member in an attribute",
                               verb, pool_name(p_, r.base), index_text(p_, *r.index), *e.reason);
        }
        // A lease is consulted only for grow, shrink and release, and only an exact same_ref match
        // accepts.
        if (leases_allowed) {
            if (const auto leased = leased_.find(RefGroup::of(r)); leased != leased_.end()) {
                for (const CRef* l : leased->second) {
                    if (same_ref(*l, r)) return std::nullopt;
                }
            }
        }
        // Nothing matched. The hint depends on whether some hold, or an allowed lease, names the
        // same base with another reference: for example, `pool[i]` is held and `release pool[j]`
        // asks for the pool to be written as the hold does.
        bool same_base = false;
        for (const Enclosing& e : around) same_base = same_base || e.ref->base == r.base;
        if (leases_allowed) {
            for (const CRef* l : leases_) same_base = same_base || l->base == r.base;
        }
        const std::string text =
            r.index ? fmt::format("{}[…]", pool_name(p_, r.base)) : pool_name(p_, r.base);
        std::string_view suffix = same_base        ? ": write the pool as the hold does, index included"
                                  : leases_allowed ? ": it acts on an enclosing hold's allocation, or on the session's "
                                                     "lease of it"
                                                   : ": it acts on an enclosing hold's allocation";
        return fmt::format("`{0} {1}` outside a hold of `{1}`{2}", verb, text, suffix);
    }

    // The lease, preemption and changed-index rules of a hold, before its body is walked.
    Fault hold_header(const CStmt::Hold& h, const std::vector<Enclosing>& around) const {
        // A lease must name one of this hold's own pools exactly as written, index included.
        if (h.lease) {
            bool own = false;
            for (const auto& entry : h.pools) own = own || same_ref(entry.pool, h.lease->pool);
            if (!own) {
                return fmt::format("`lease {}`: the hold does not take that pool (write it as the hold does, index "
                                   "included)",
                                   pool_name(p_, h.lease->pool.base));
            }
        }
        // The preempting pool is looked for first among the enclosing holds and then among this
        // hold's pools; the first one found is named.
        const CPool* preempting = nullptr;
        for (const Enclosing& e : around) {
            if (!preempting) preempting = preempting_member(p_, *e.ref);
        }
        for (const auto& entry : h.pools) {
            if (!preempting) preempting = preempting_member(p_, entry.pool);
        }
        if (preempting) {
            for (const auto& entry : h.pools) {
                if (!entry.pool.index) continue;
                const CExpr& index = *entry.pool.index;
                // Under preemption the hold is admitted again and its index is read again, so an
                // index that moves or reads `cached` or `computed` is refused.
                if (moves(index) || reads_slot(index, p_.slot_cached) || reads_slot(index, p_.slot_computed)) {
                    return fmt::format("`hold {}`: `{}` may preempt it, and it is admitted anew and reads the index "
                                       "again, which reads the state, the clock, or the `cached` and `computed` that "
                                       "admission and preemption set; name the member in another attribute",
                                       show_pool_ref(p_, entry.pool), shown(preempting->name));
                }
            }
        }
        bool any_index = false;
        for (const auto& entry : h.pools) any_index = any_index || entry.pool.index;
        // With no indexed pool, nothing the body assigns can change a member, so the body is not
        // scanned.
        if (!any_index) return std::nullopt;
        // `assigned` may list a slot more than once and counts every slot for a turn, so the test
        // errs toward refusing.
        const std::vector<Slot> changed = assigned(p_, h.body);
        for (const auto& entry : h.pools) {
            if (!entry.pool.index) continue;
            // The message names the first indexed entry, and the first changed slot its index
            // reads.
            for (Slot s : changed) {
                if (!reads_slot(*entry.pool.index, s)) continue;
                return fmt::format("`hold {}[{}]`: its body changes `{}`, which the index reads, so the member read at "
                                   "admission, at a statement inside and after a preemption may differ; set it before "
                                   "the hold",
                                   pool_name(p_, entry.pool.base), index_text(p_, *entry.pool.index),
                                   attr_name(p_, s));
            }
        }
        return std::nullopt;
    }

    const Program& p_;
    // A span over the caller's leases, which must outlive the Walk.
    std::span<const CRef* const> leases_;
    RefGroups<const CRef*> leased_;
    // For each group, the positions in the walk's list of enclosing holds that hold its pools.
    RefGroups<std::size_t> held_;
    // One flag per block, set while that block is on the current path.
    std::vector<char> open_;
};

// Appends the slots that statements of block `b` and its nested hold, branch, loop and while
// blocks may assign, duplicates included. A fork's body falls under default and is not entered.
void assigned_into(const Program& p, BlockIdx b, std::vector<Slot>& out, std::vector<char>& open) {
    if (platform::stack_low()) return platform::on_more_stack([&] { assigned_into(p, b, out, open); });
    // Out-of-range blocks and blocks already on the path are skipped, as in Walk::block.
    if (b >= p.blocks.size() || open[b]) return;
    open[b] = 1;
    for (const CStmt& s : p.blocks[b]) {
        switch (s.kind()) {
            case CStmt::Kind::Set: out.push_back(s.as<CStmt::Set>()->slot); break;
            case CStmt::Kind::Choose: out.push_back(s.as<CStmt::Choose>()->var); break;
            case CStmt::Kind::Turn:
                // A turn counts as assigning every attribute slot.
                for (Slot k = 0; k < p.attrs.size(); ++k) out.push_back(k);
                break;
            case CStmt::Kind::Hold:
                // A hold counts as assigning `cached` and `computed`, which the hold rules treat
                // as set by admission and preemption.
                out.push_back(p.slot_cached);
                out.push_back(p.slot_computed);
                assigned_into(p, s.as<CStmt::Hold>()->body, out, open);
                break;
            case CStmt::Kind::Branch:
                assigned_into(p, s.as<CStmt::Branch>()->then_block, out, open);
                assigned_into(p, s.as<CStmt::Branch>()->else_block, out, open);
                break;
            case CStmt::Kind::Loop: assigned_into(p, s.as<CStmt::Loop>()->body, out, open); break;
            case CStmt::Kind::While: assigned_into(p, s.as<CStmt::While>()->body, out, open); break;
            default: break;
        }
    }
    open[b] = 0;
}

}  // namespace

std::optional<Invalid> enclosed(const Program& p, BlockIdx block, std::vector<Enclosing>& enclosing,
                                std::span<const CRef* const> leases) {
    // The caller's `enclosing` is extended and truncated during the walk, so on return it holds
    // the same entries as before.
    Walk walk(p, leases, enclosing);
    return walk.block(block, enclosing);
}

std::vector<Slot> assigned(const Program& p, BlockIdx block) {
    std::vector<Slot> out;
    std::vector<char> open(p.blocks.size(), 0);
    assigned_into(p, block, out, open);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Registers read in place.

std::vector<const CExpr*> body_exprs(const std::vector<CIter>& body) {
    // Collects, in order, the filters, serve keys, admit gates, branch guards and set expressions
    // of an iteration body, descending into both arms of each branch. The pointers point into
    // `body`.
    if (platform::stack_low()) return platform::on_more_stack([&] { return body_exprs(body); });
    std::vector<const CExpr*> out;
    for (const CIter& s : body) {
        switch (s.kind()) {
            case CIter::Kind::Serve: {
                const auto& x = std::get<CIter::Serve>(s.v);
                if (x.only) out.push_back(&*x.only);
                if (x.by) {
                    for (const auto& k : *x.by) out.push_back(&k);
                }
                break;
            }
            case CIter::Kind::Admit: {
                const auto& x = std::get<CIter::Admit>(s.v);
                if (x.only) out.push_back(&*x.only);
                if (x.gate) out.push_back(&*x.gate);
                break;
            }
            case CIter::Kind::Branch: {
                const auto& x = std::get<CIter::Branch>(s.v);
                out.push_back(&x.guard);
                for (const CExpr* e : body_exprs(x.then_body)) out.push_back(e);
                for (const CExpr* e : body_exprs(x.else_body)) out.push_back(e);
                break;
            }
            case CIter::Kind::Set: out.push_back(&std::get<CIter::Set>(s.v).e); break;
        }
    }
    return out;
}

namespace {

// Searches `exprs` in order for a register read that `allowed` refuses; the message names `label`.
template <class Allowed>
Fault refuse_registers(const Program& p, const std::vector<const CExpr*>& exprs, std::string_view label,
                       Allowed&& allowed) {
    // Expressions are searched in the given order, and within each the first register read that
    // `allowed` refuses gives the message.
    for (const CExpr* e : exprs) {
        const CExpr* bad = find(*e, [&](const CExpr& x) {
            const auto* r = x.as<CExpr::Reg>();
            // A register outside the list, or one whose engine is not a stage, is refused by the
            // register declarations themselves; this check leaves it to them.
            if (!r || r->reg >= p.registers.size()) return false;
            const Register& reg = p.registers[r->reg];
            if (reg.stage >= p.stages.size()) return false;
            return !allowed(reg);
        });
        if (bad) {
            // `bad` is the node the search matched, so it is a register read whose index is inside
            // the list.
            const Register& reg = p.registers[bad->as<CExpr::Reg>()->reg];
            const std::string engine = stage_name(p, reg.stage);
            return fmt::format("`{0}` is engine `{1}`'s register, and {2} would read it apart from `{1}`'s iteration, "
                               "in an order the declarations would decide; a register is read by its engine, the keys "
                               "of a pool it admits, the header of a hold whose first pool (where it waits) it admits, "
                               "a gauge or a claim",
                               shown(reg.name), engine, label);
        }
    }
    return std::nullopt;
}

// Whether every member of `r` is a pool that the engine at `stage` admits.
bool admits_all(const Program& p, const CRef& r, StageIdx stage) {
    // An empty reference, or one that range_fits rejects, admits nothing.
    if (r.count < 1 || !range_fits(r.base, r.count, p.pools.size())) return false;
    for (std::uint64_t k = 0; k < r.count; ++k) {
        const auto& via = p.pools[r.base + k].admit_via;
        // Every member must name exactly this stage in admit_via; a member with no admit_via fails
        // the test.
        if (!via || *via != stage) return false;
    }
    return true;
}

void push_header(std::vector<const CExpr*>& out, const std::vector<HoldPool>& pools, const std::optional<CExpr>& reuse) {
    for (const auto& entry : pools) {
        out.push_back(&entry.units);
        if (entry.reserve) out.push_back(&*entry.reserve);
    }
    if (reuse) out.push_back(&*reuse);
}

}  // namespace

Fault registers_read_in_place(const Program& p) {
    // With no registers declared there is no read to refuse.
    if (p.registers.empty()) return std::nullopt;

    for (PoolIdx i = 0; i < p.pools.size(); ++i) {
        const CPool& pool = p.pools[i];
        // A pool's keys are its queue order, its evict-by keys, its preempt-by keys, its lease
        // keys and suspend keys, and its spill's work and when.
        std::vector<const CExpr*> keys;
        if (pool.queue) {
            for (const auto& k : *pool.queue) keys.push_back(&k);
        }
        if (const auto* by = std::get_if<CEvict::By>(&pool.evict.v)) {
            for (const auto& k : by->keys) keys.push_back(&k);
        }
        if (const auto* by = std::get_if<Preempt::By>(&pool.preempt.v)) {
            for (const auto& k : by->keys) keys.push_back(&k);
        }
        if (const auto* leases = std::get_if<Preempt::Leases>(&pool.preempt.v)) {
            for (const auto& k : leases->keys) keys.push_back(&k);
            if (leases->suspend) {
                for (const auto& k : *leases->suspend) keys.push_back(&k);
            }
        }
        if (pool.spill) {
            keys.push_back(&pool.spill->work);
            keys.push_back(&pool.spill->when);
        }
        // A pool's keys may read only the registers of the engine that admits the pool; a pool
        // with no admit_via may read none.
        const auto admitted_here = [&pool](const Register& r) { return pool.admit_via && *pool.admit_via == r.stage; };
        if (auto f = refuse_registers(p, keys, fmt::format("pool `{}`'s keys", shown(pool.name)), admitted_here)) return f;
    }

    // A Ps stage's capacity may read no register at all.
    const auto none = [](const Register&) { return false; };
    for (StageIdx i = 0; i < p.stages.size(); ++i) {
        const CStage& stage = p.stages[i];
        if (const auto* ps = std::get_if<CStageKind::Ps>(&stage.kind.v)) {
            if (auto f = refuse_registers(p, {&ps->capacity}, fmt::format("stage `{}`'s capacity", shown(stage.name)), none)) {
                return f;
            }
            continue;
        }
        const CStep* step = stage.step();
        if (!step) continue;
        const std::string label = fmt::format("engine `{}`", shown(stage.name));
        // The budget, chunk, cost, serve keys and iteration expressions of an engine may read only
        // that engine's own registers.
        std::vector<const CExpr*> own = {&step->budget, &step->chunk, &step->cost};
        if (const auto* by = std::get_if<CServe::By>(&step->serve.v)) {
            for (const auto& k : by->keys) own.push_back(&k);
        }
        if (step->iteration) {
            for (const CExpr* e : body_exprs(*step->iteration)) own.push_back(e);
        }
        const auto its_own = [i](const Register& r) { return r.stage == i; };
        if (auto f = refuse_registers(p, own, label, its_own)) return f;

        // Admission expressions may read the registers of an engine that admits every member of
        // the request's first pool. For example, if that reference spans pools 2 and 3 and both
        // are admitted via stage 5, they may read stage 5's registers.
        if (step->request && !step->request->pools.empty()) {
            const CRequest& req = *step->request;
            std::vector<const CExpr*> admission;
            push_header(admission, req.pools, req.reuse);
            if (req.prefix) {
                for (const auto& seg : *req.prefix) {
                    admission.push_back(&seg.key);
                    admission.push_back(&seg.len);
                }
            }
            if (step->connector && step->connector->load) admission.push_back(&step->connector->load->e);
            const CRef& first = req.pools[0].pool;
            const auto admits = [&p, &first](const Register& r) { return admits_all(p, first, r.stage); };
            if (auto f = refuse_registers(p, admission, fmt::format("{}'s admission", label), admits)) return f;
        }
    }

    // Holds are found by scanning every block directly, not by walking the tree, so the header of
    // a hold in an unreached block is checked too.
    for (const Block& block : p.blocks) {
        for (const CStmt& s : block) {
            const auto* h = s.as<CStmt::Hold>();
            if (!h || h->pools.empty()) continue;
            std::vector<const CExpr*> header;
            push_header(header, h->pools, h->reuse);
            const CRef& first = h->pools[0].pool;
            const auto admits = [&p, &first](const Register& r) { return admits_all(p, first, r.stage); };
            if (auto f = refuse_registers(p, header, "a hold's header", admits)) return f;
        }
    }

    // Only every-iteration and some-iteration claims name an engine whose registers they may read;
    // other claims are not checked here.
    for (const Claim& c : p.claims) {
        std::optional<StageIdx> engine;
        if (const auto* k = std::get_if<ClaimKind::EveryIteration>(&c.kind.v)) engine = k->stage;
        if (const auto* k = std::get_if<ClaimKind::SomeIteration>(&c.kind.v)) engine = k->stage;
        if (!engine) continue;
        const auto of_engine = [&engine](const Register& r) { return r.stage == *engine; };
        if (auto f = refuse_registers(p, {&c.expr}, fmt::format("claim `{}`", shown(c.name)), of_engine)) return f;
    }
    return std::nullopt;
}

}  // namespace vorn::ir
