// Declarations hold ordinary quantities: a pool's keys, a stage's capacity, an engine's amounts and
// scheduler, gauges and claims are read outside any session, where no session's cost exists.

#include <span>

#include "ir/types/cost_types.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

namespace {

// Holds only a reference to the program, so the program must outlive the checker; each check reads
// it and none writes it.
class DeclarationTypes {
public:
    explicit DeclarationTypes(const Program& p) : p_(p) {}

    // Checks in a fixed order (renewal gap, pools, stages, gauges, claims) and returns the first
    // failure, so later declarations are not looked at once one fails; an arrival that is not a
    // renewal has no gap to check.
    std::optional<Invalid> run() {
        if (const auto* r = std::get_if<CArrival::Renewal>(&p_.arrival.v)) {
            if (auto f = check(r->gap)) return f;
        }
        for (const CPool& pool : p_.pools) {
            if (auto f = pool_types(pool)) return f;
        }
        for (const CStage& stage : p_.stages) {
            if (auto f = stage_types(stage)) return f;
        }
        for (const Gauge& g : p_.gauges) {
            if (auto f = check(g.expr)) return f;
        }
        for (const Claim& c : p_.claims) {
            if (auto f = check(c.expr)) return f;
            // A claim's given expression is optional and checked only when present, after the
            // claim's own expression.
            if (c.given) {
                if (auto f = check(*c.given)) return f;
            }
        }
        return std::nullopt;
    }

private:
    // The expression must first be well typed, so a type error is reported with its own message
    // before the general one about costs; a well-typed expression that converts to a cost or reads
    // a cost attribute is still refused.
    std::optional<Invalid> check(const CExpr& e) const {
        auto t = cost_type(p_, e);
        if (!t) return Invalid::msg(std::move(t.error()));
        if (contains_cost(p_, e)) {
            return Invalid::msg(
                "resource declarations, gauges and claims use ordinary quantities, not session resource costs");
        }
        return std::nullopt;
    }

    // Stops at the first failing expression in span order; an empty span passes.
    std::optional<Invalid> check_all(std::span<const CExpr> es) const {
        for (const CExpr& e : es) {
            if (auto f = check(e)) return f;
        }
        return std::nullopt;
    }

    std::optional<Invalid> pool_types(const CPool& pool) const {
        if (pool.queue) {
            if (auto f = check_all(*pool.queue)) return f;
        }
        if (const auto* by = std::get_if<CEvict::By>(&pool.evict.v)) {
            if (auto f = check_all(by->keys)) return f;
        }
        // A `Leases` preemption's `suspend` keys are not checked here.
        if (const auto* by = std::get_if<Preempt::By>(&pool.preempt.v)) {
            if (auto f = check_all(by->keys)) return f;
        }
        if (const auto* leases = std::get_if<Preempt::Leases>(&pool.preempt.v)) {
            if (auto f = check_all(leases->keys)) return f;
        }
        // Both the spill's work and its when are checked, work first.
        if (pool.spill) {
            if (auto f = check(pool.spill->work)) return f;
            if (auto f = check(pool.spill->when)) return f;
        }
        return std::nullopt;
    }

    std::optional<Invalid> stage_types(const CStage& stage) const {
        // A Ps stage has only its capacity to check and returns there; other kinds are checked
        // through their step, and a stage without one has nothing to check.
        if (const auto* ps = std::get_if<CStageKind::Ps>(&stage.kind.v)) return check(ps->capacity);
        const CStep* step = stage.step();
        if (!step) return std::nullopt;
        if (auto f = check(step->budget)) return f;
        if (auto f = check(step->cost)) return f;
        if (auto f = check(step->chunk)) return f;
        if (step->granule) {
            if (auto f = check(*step->granule)) return f;
        }
        if (const auto* by = std::get_if<CServe::By>(&step->serve.v)) {
            if (auto f = check_all(by->keys)) return f;
        }
        // The scheduler body comes last, so its result is the stage's result.
        if (step->iteration) return iteration(*step->iteration);
        return std::nullopt;
    }

    // A scheduler body, statement by statement, both arms of an `if` in order.
    std::optional<Invalid> iteration(std::span<const CIter> body) const {
        // Branches nest scheduler bodies through recursion here; when the stack runs low the same
        // call is rerun on more stack.
        if (platform::stack_low()) return platform::on_more_stack([&] { return iteration(body); });
        for (const CIter& it : body) {
            switch (it.kind()) {
                case CIter::Kind::Serve: {
                    const auto& s = std::get<CIter::Serve>(it.v);
                    if (s.only) {
                        if (auto f = check(*s.only)) return f;
                    }
                    if (s.by) {
                        if (auto f = check_all(*s.by)) return f;
                    }
                    break;
                }
                case CIter::Kind::Admit: {
                    const auto& a = std::get<CIter::Admit>(it.v);
                    if (a.only) {
                        if (auto f = check(*a.only)) return f;
                    }
                    if (a.gate) {
                        if (auto f = check(*a.gate)) return f;
                    }
                    break;
                }
                // The guard is checked before either arm, then the then-arm before the else-arm.
                case CIter::Kind::Branch: {
                    const auto& b = std::get<CIter::Branch>(it.v);
                    if (auto f = check(b.guard)) return f;
                    if (auto f = iteration(b.then_body)) return f;
                    if (auto f = iteration(b.else_body)) return f;
                    break;
                }
                case CIter::Kind::Set:
                    if (auto f = check(std::get<CIter::Set>(it.v).e)) return f;
                    break;
            }
        }
        return std::nullopt;
    }

    const Program& p_;
};

}  // namespace

// A fresh checker per call, so no state carries over between programs.
std::optional<Invalid> declaration_types(const Program& p) { return DeclarationTypes(p).run(); }

}  // namespace vorn::ir
