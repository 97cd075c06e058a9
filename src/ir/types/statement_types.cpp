// Every amount handed to a resource must be a cost of that resource, the workload stays away from
// the server's resources, and sizes stay the workload's.

#include "ir/types/statement_types.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ir/search.hpp"
#include "ir/check/helpers.hpp"
#include "ir/types/cost_types.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir::types {

namespace {

using Typed = std::expected<CostType, Invalid>;

// Checks every statement of every block, in block order. `b_`, `i_` and `side_` track the
// statement under check, so `fail` pins each message there. The first failure ends the pass.
class StatementTypes {
public:
    // One flag per declared pool and per declared stage. Each stays false until a server statement
    // uses it.
    explicit StatementTypes(const Program& p)
        : p_(p), pool_used_(p.pools.size(), false), stage_used_(p.stages.size(), false) {}

    std::optional<Invalid> run() {
        // Marking must finish before any rule runs. The workload checks in stmt_type ask
        // `touches`, and a server statement may use a resource later in the program than the
        // workload statement that reads its cost.
        mark_server_resources();
        for (b_ = 0; b_ < p_.blocks.size(); ++b_) {
            for (i_ = 0; i_ < p_.blocks[b_].size(); ++i_) {
                // `sides` must hold one entry for each statement of each block; it is indexed here
                // without a bounds check.
                side_ = p_.sides[b_][i_];
                if (auto f = statement(p_.blocks[b_][i_])) return f;
            }
        }
        return std::nullopt;
    }

private:
    // ---- The server's resources ----

    static void mark(std::vector<bool>& used, std::uint64_t base, std::uint64_t count) {
        // Marks the range from base to base + count, clipped to the vector's size. The test k -
        // base < count avoids computing base + count, which could overflow. For example, base 2,
        // count 3 and size 4 marks 2 and 3.
        for (std::uint64_t k = base; k < used.size() && k - base < count; ++k) used[k] = true;
    }

    void mark_server_resources() {
        for (BlockIdx b = 0; b < p_.blocks.size(); ++b) {
            for (std::size_t i = 0; i < p_.blocks[b].size(); ++i) {
                // Only server statements mark a resource. Workload uses never make a resource the
                // server's.
                if (p_.sides[b][i] != Side::Server) continue;
                const CStmt& s = p_.blocks[b][i];
                switch (s.kind()) {
                    // A hold marks each pool it holds.
                    case CStmt::Kind::Hold:
                        for (const HoldPool& hp : s.as<CStmt::Hold>()->pools) {
                            mark(pool_used_, hp.pool.base, hp.pool.count);
                        }
                        break;
                    case CStmt::Kind::Grow: mark_ref(pool_used_, s.as<CStmt::Grow>()->pool); break;
                    case CStmt::Kind::Shrink: mark_ref(pool_used_, s.as<CStmt::Shrink>()->pool); break;
                    case CStmt::Kind::Load: mark_ref(pool_used_, s.as<CStmt::Load>()->pool); break;
                    case CStmt::Kind::Run: {
                        const auto& r = *s.as<CStmt::Run>();
                        mark_ref(stage_used_, r.stage);
                        for (const CRef& a : r.also) mark_ref(stage_used_, a);
                        if (r.growing) mark_ref(pool_used_, *r.growing);
                        break;
                    }
                    case CStmt::Kind::Request: {
                        const CRef& st = s.as<CStmt::Request>()->stage;
                        mark_ref(stage_used_, st);
                        // An engine's request takes the pools of its `taking` clause.
                        for (std::uint64_t k = st.base; k < p_.stages.size() && k - st.base < st.count; ++k) {
                            // Stages in the range that have no step, or whose step has no request
                            // clause, add no pools.
                            const CStep* step = p_.stages[k].step();
                            if (!step || !step->request) continue;
                            for (const HoldPool& hp : step->request->pools) mark_ref(pool_used_, hp.pool);
                        }
                        break;
                    }
                    default: break;
                }
            }
        }
    }

    static void mark_ref(std::vector<bool>& used, const CRef& r) { mark(used, r.base, r.count); }

    // Uses the same clipped range as `mark`. A reference counts as server-used if any one resource
    // in its range is marked.
    static bool any(const std::vector<bool>& used, std::uint64_t base, std::uint64_t count) {
        for (std::uint64_t k = base; k < used.size() && k - base < count; ++k) {
            if (used[k]) return true;
        }
        return false;
    }

    // Pool and stage targets test their ranges. A joint target touches when any member does,
    // checked recursively; when the stack runs low, the call moves to more stack, which covers
    // deeply nested joints.
    bool touches(const CostTarget& t) const {
        if (platform::stack_low()) return platform::on_more_stack([&] { return touches(t); });
        switch (t.kind()) {
            case CostTarget::Kind::Pool: {
                const auto& x = std::get<CostTarget::Pool>(t.v);
                return any(pool_used_, x.base, x.count);
            }
            case CostTarget::Kind::Stage: {
                const auto& x = std::get<CostTarget::Stage>(t.v);
                return any(stage_used_, x.base, x.count);
            }
            case CostTarget::Kind::Joint:
                for (const CostTarget& m : std::get<CostTarget::Joint>(t.v).targets) {
                    if (touches(m)) return true;
                }
                return false;
        }
        return false;
    }

    // ---- Types of a statement's expressions ----

    bool in_workload_root() const { return b_ == p_.init || b_ == p_.turn; }

    // The message is pinned to the statement currently under check.
    Invalid fail(std::string m) const { return Invalid::at_stmt(std::move(m), b_, i_); }

    // Null for a slot past the inferred types.
    const ValueType* attr_type(Slot s) const { return s < p_.attr_types.size() ? &p_.attr_types[s] : nullptr; }

    // The type the statement rules use: the cost type, with the workload kept from costs in its
    // roots and from every cost of a resource the server uses.
    Typed stmt_type(const CExpr& e) const {
        // The checks apply in order. First, a typing error becomes a failure at this statement.
        // Next, a cost anywhere in an expression in the init or turn root block is refused, even
        // inside a comparison that types as ordinary; this tests only the root blocks themselves,
        // not the blocks they open. Last, workload expressions may not convert to, or read, a cost
        // of any resource the server uses.
        auto t = cost_type(p_, e);
        if (!t) return std::unexpected(fail(std::move(t.error())));
        if (in_workload_root() && contains_cost(p_, e)) {
            return std::unexpected(fail("workload init and turn produce sizes, not costs"));
        }
        if (side_ == Side::Workload) {
            // A cost conversion or a cost attribute matches when its target touches a server-used
            // pool or stage.
            const CExpr* hit = find(e, [&](const CExpr& x) {
                if (const auto* c = x.as<CExpr::Cost>()) return touches(c->target);
                if (const auto* a = x.as<CExpr::Attr>()) {
                    const ValueType* vt = attr_type(a->slot);
                    const auto* cost = vt ? std::get_if<ValueType::Cost>(&vt->v) : nullptr;
                    return cost && touches(cost->target);
                }
                return false;
            });
            if (hit) {
                return std::unexpected(fail("the workload cannot create or read a server resource's cost; "
                                            "send a size and convert it in the server"));
            }
        }
        return std::move(*t);
    }

    // An amount handed to a resource must be a cost of exactly that resource.
    std::optional<Invalid> amount(const CExpr& e, const CostTarget& expected) const {
        auto t = stmt_type(e);
        if (!t) return std::move(t.error());
        // Equality is exact, so an ordinary quantity is refused here as well as a cost of another
        // target.
        if (*t != expected) {
            return fail("resource use requires its cost type; convert the quantity with cost(resource, expression)");
        }
        return std::nullopt;
    }

    // An expression that must be an ordinary quantity, refused with `message` when it is a cost.
    std::optional<Invalid> ordinary(const CExpr& e, std::string_view message) const {
        auto t = stmt_type(e);
        if (!t) return std::move(t.error());
        // Any cost type is refused, with the caller's message.
        if (*t) return fail(std::string(message));
        return std::nullopt;
    }

    // Reports only typing failures. Both costs and ordinary quantities are accepted.
    std::optional<Invalid> only_failures(const CExpr& e) const {
        auto t = stmt_type(e);
        if (!t) return std::move(t.error());
        return std::nullopt;
    }

    // ---- The rules ----

    std::optional<Invalid> statement(const CStmt& s) const {
        // Every referenced resource's index must be ordinary. This runs before the kind's own
        // rules.
        for (const CRef* r : references(s)) {
            if (r->index) {
                if (auto f = ordinary(*r->index, "a resource index is not a resource cost")) return f;
            }
        }
        // Any server-side statement in the init or turn root block is refused, whatever its kind.
        if (side_ == Side::Server && in_workload_root()) return fail("init and turn belong to the workload");

        switch (s.kind()) {
            case CStmt::Kind::Turn:
                if (side_ == Side::Server) return fail("a turn belongs to the workload, not the server");
                return std::nullopt;
            case CStmt::Kind::Set: return set(*s.as<CStmt::Set>());
            case CStmt::Kind::Observe: return only_failures(s.as<CStmt::Observe>()->e);
            case CStmt::Kind::Hold: return hold(*s.as<CStmt::Hold>());
            case CStmt::Kind::Grow: {
                const auto& g = *s.as<CStmt::Grow>();
                // Grow, shrink and load each need a cost of exactly their pool range.
                return amount(g.units, CostTarget::pool(g.pool.base, g.pool.count));
            }
            case CStmt::Kind::Shrink: {
                const auto& g = *s.as<CStmt::Shrink>();
                return amount(g.units, CostTarget::pool(g.pool.base, g.pool.count));
            }
            case CStmt::Kind::Load: {
                const auto& g = *s.as<CStmt::Load>();
                return amount(g.units, CostTarget::pool(g.pool.base, g.pool.count));
            }
            case CStmt::Kind::Run: return run(*s.as<CStmt::Run>());
            case CStmt::Kind::Branch:
                return ordinary(s.as<CStmt::Branch>()->guard, "a control-flow predicate is not a resource cost");
            case CStmt::Kind::While:
                return ordinary(s.as<CStmt::While>()->guard, "a control-flow predicate is not a resource cost");
            case CStmt::Kind::Choose: return choose(*s.as<CStmt::Choose>());
            case CStmt::Kind::Drop:
            case CStmt::Kind::Release:
            case CStmt::Kind::Loop:
            case CStmt::Kind::End:
            case CStmt::Kind::Fork:
            case CStmt::Kind::Join:
            // These kinds carry no expression that this pass types.
            case CStmt::Kind::Request: return std::nullopt;
        }
        return std::nullopt;
    }

    // The expression is typed before the slot is looked at, so its own failures come first. A
    // workload writing a Value slot is refused, and so is a server writing a Size slot. The
    // expression's type must then equal the slot's: a slot inferred as a cost of pool P refuses an
    // ordinary value, and a Size or Value slot refuses any cost.
    std::optional<Invalid> set(const CStmt::Set& s) const {
        auto t = stmt_type(s.e);
        if (!t) return std::move(t.error());
        const ValueType* vt = attr_type(s.slot);
        if (!vt) return std::nullopt;  // statement validation refuses the slot
        const std::string& name = p_.attrs[s.slot];
        const auto kind = vt->kind();
        if (side_ == Side::Workload && kind == ValueType::Kind::Value) {
            return fail(fmt::format("workload assignment `{}` must declare a size type", shown(name)));
        }
        if (kind == ValueType::Kind::Size && side_ == Side::Server) {
            return fail(fmt::format("the server cannot assign request size `{}`; "
                                    "sizes are workload-owned and read-only in the server",
                                    shown(name)));
        }
        CostType expected;
        // `expected` stays empty, meaning ordinary, for Size and Value slots.
        if (const auto* c = std::get_if<ValueType::Cost>(&vt->v)) expected = c->target;
        if (*t != expected) return fail(fmt::format("assignment changes the type of `{}`", shown(name)));
        if (side_ == Side::Workload && kind == ValueType::Kind::Cost && in_workload_root()) {
            return fail("workload init and turn produce sizes, not costs");
        }
        return std::nullopt;
    }

    std::optional<Invalid> hold(const CStmt::Hold& h) const {
        // Each pool's units and reserve must be costs of that pool alone. Reuse and cache must be
        // costs of the joint target of all held pools, in hold order. For example, holding pools A
        // and B means units for A need cost(A, …) and reuse needs a cost of joint(A, B). The lease
        // limit must be ordinary.
        std::vector<CostTarget> targets;
        targets.reserve(h.pools.size());
        for (const HoldPool& hp : h.pools) {
            const CostTarget target = CostTarget::pool(hp.pool.base, hp.pool.count);
            if (auto f = amount(hp.units, target)) return f;
            if (hp.reserve) {
                if (auto f = amount(*hp.reserve, target)) return f;
            }
            targets.push_back(target);
        }
        if (h.reuse || h.cache) {
            // The joint target is built only when reuse or cache needs it, and it takes the
            // per-pool targets in order.
            const CostTarget all = CostTarget::joint(std::move(targets));
            if (h.reuse) {
                if (auto f = amount(*h.reuse, all)) return f;
            }
            if (h.cache) {
                if (auto f = amount(*h.cache, all)) return f;
            }
        }
        if (h.lease) {
            if (auto f = ordinary(h.lease->limit, "a lease duration is seconds, not a resource cost")) return f;
        }
        return std::nullopt;
    }

    std::optional<Invalid> run(const CStmt::Run& r) const {
        std::vector<CostTarget> targets;
        targets.reserve(1 + r.also.size());
        // Work must be a cost of the joint target of the main stage followed by its `also` stages.
        // A run without `also` still wants a joint of its single stage.
        targets.push_back(CostTarget::stage(r.stage.base, r.stage.count));
        for (const CRef& a : r.also) targets.push_back(CostTarget::stage(a.base, a.count));
        if (auto f = amount(r.work, CostTarget::joint(std::move(targets)))) return f;
        if (r.latency) {
            if (auto f = ordinary(*r.latency, "a run's latency is seconds, not a resource cost")) return f;
        }
        return std::nullopt;
    }

    // When the variable's slot is known: the workload must choose into a Size slot, the server may
    // not write a Size slot, and a Cost slot is refused on either side. An unknown slot skips
    // these checks.
    std::optional<Invalid> choose(const CStmt::Choose& c) const {
        const ValueType* vt = attr_type(c.var);
        if (vt) {
            const auto kind = vt->kind();
            if (side_ == Side::Workload && kind != ValueType::Kind::Size) {
                return fail("workload choose must declare a size type");
            }
            if (side_ == Side::Server && kind == ValueType::Kind::Size) {
                return fail(fmt::format("the server cannot assign request size `{}`", attr_name(p_, c.var)));
            }
            if (kind == ValueType::Kind::Cost) return fail("choose produces an index, not a resource cost");
        }
        // The count goes through stmt_type, so its failures come first.
        auto count = stmt_type(c.count);
        if (!count) return std::move(count.error());
        bool costly = count->has_value();
        for (const CExpr& k : c.key) {
            // A key that fails to type does not block the cost check. Its failure is reported by
            // only_failures below, after the cost message.
            auto t = cost_type(p_, k);  // a key that fails to type counts as no cost here
            if (t && *t) costly = true;
        }
        if (costly) return fail("choose requires ordinary quantities, not resource costs");
        for (const CExpr& k : c.key) {
            if (auto f = only_failures(k)) return f;
        }
        return std::nullopt;
    }

    const Program& p_;
    std::vector<bool> pool_used_;
    std::vector<bool> stage_used_;
    BlockIdx b_ = 0;
    std::size_t i_ = 0;
    // The defaults hold only until `run` sets the position and side for each statement.
    Side side_ = Side::Server;
};

}  // namespace

std::optional<Invalid> statement_types(const Program& p) { return StatementTypes(p).run(); }

}  // namespace vorn::ir::types
