// The lowering of the program's declarations: engine registers, pools, and stages with their
// engines; members of a family become consecutive IR entries. Also the lookups of pool and stage
// families, a claim's stage, whole counts, and the refusal of a name declared twice.

#include <cmath>
#include <string>

#include "frontend/link/linker.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/saturate.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;
using ir::CExpr;

namespace {

// The largest count a closed population or a batch may have.
constexpr double kMaxCount = 1000000;

// The member of the family `target` that member `m` of a family of `count` refers to: one for
// one when the sizes are equal, one for all when `target` is a single declaration.
LinkResult<std::uint64_t> member_of(const Family& target, std::uint64_t m, std::uint64_t count, std::string_view from,
                                    std::string_view clause) {
    // Equal sizes map member `m` to the target's member `m`, and a single target serves every
    // member. A family of 4 against a target family of 4 starting at 10 maps member 2 to 12;
    // against a target family of 3 it is refused.
    if (target.count == count) return target.first + m;
    if (target.count == 1) return target.first;
    // `{0}` repeats `from` and `{3}` the referring family's count, so the message names both
    // sizes.
    return link_error(platform::fill("`{}`: `{}` names a family of {}, and `{0}` is a family of {3}: one for one, or one for all",
                                     {platform::clipped(from), clause, std::to_string(target.count), std::to_string(count)}));
}

// Each expression of `keys` lowered, in order.
LinkResult<std::vector<CExpr>> lowered(Linker& l, const std::vector<Expr>& keys) {
    // The first key that fails to lower ends the loop with its error, and the keys lowered before
    // it are dropped.
    std::vector<CExpr> out;
    out.reserve(keys.size());
    for (const Expr& k : keys) {
        auto e = l.expr(k);
        if (!e) return std::unexpected(std::move(e.error()));
        out.push_back(std::move(*e));
    }
    return out;
}

LinkResult<std::optional<std::vector<CExpr>>> lowered(Linker& l, const std::optional<std::vector<Expr>>& keys) {
    // An unwritten key list stays absent rather than becoming empty, so callers can tell the two
    // apart.
    if (!keys) return std::nullopt;
    auto out = lowered(l, *keys);
    if (!out) return std::unexpected(std::move(out.error()));
    return std::optional(std::move(*out));
}

// A constant written in an optional clause, folded under `label`; none when not written.
LinkResult<std::optional<double>> folded(Linker& l, const std::optional<Expr>& e, const std::string& label) {
    // An unwritten clause is not folded at all and yields none.
    if (!e) return std::nullopt;
    auto v = l.eval_const_named(*e, label);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional(*v);
}

// The members of all the declarations, each family counted whole.
template <class Decl>
std::size_t member_count(const std::vector<Decl>& decls) {
    std::size_t n = 0;
    // A single declaration counts 1 and a family its count; the total only sizes the reservation
    // for one IR entry per member.
    for (const Decl& d : decls) n += static_cast<std::size_t>(d.count);
    return n;
}

std::optional<std::uint32_t> member_index(bool family, std::uint64_t m) {
    // Only family members carry an index; a single declaration gets none even though its member
    // number is 0.
    if (!family) return std::nullopt;
    return static_cast<std::uint32_t>(m);
}

}  // namespace

// ---- Lookups ----

LinkError Linker::duplicate(std::string_view kind, std::string_view name, const std::optional<Span>& span) const {
    std::string message = platform::fill("duplicate {} `{}`", {kind, platform::clipped(name)});
    // The note is added only when the owner can find the first declaration of this kind and name.
    if (const auto first = declaration(kind, name)) {
        message += platform::fill("\nnote: first declared at {}:{}", {std::to_string(first->line), std::to_string(first->col)});
    }
    message += "\nhelp: rename or remove the duplicate declaration";
    return LinkError{span, std::move(message), std::nullopt};
}

LinkResult<Family> Linker::pool_span(const ast::Ref& r) const {
    const auto found = pool_families.find(r.name);
    // An unknown pool is refused and placed at the reference's span.
    if (found == pool_families.end()) return std::unexpected(placed(unknown("pool", r.name), r.span));
    return found->second;
}

LinkResult<Family> Linker::stage_span(const ast::Ref& r) const {
    const auto found = stage_families.find(r.name);
    if (found == stage_families.end()) return std::unexpected(placed(unknown("stage", r.name), r.span));
    return found->second;
}

LinkResult<ir::StageIdx> Linker::claim_stage(const ast::Ref& r) {
    auto c = cref(r, stage_families, "stage");
    if (!c) return std::unexpected(std::move(c.error()));
    // Without an index the claim names the family's first stage.
    if (!c->index) return c->base;
    // Only an index that lowered to a plain number is accepted; any other index expression is
    // refused below.
    if (const auto* n = c->index->as<CExpr::Num>()) {
        // A negative member number counts as the family's first.
        return c->base + platform::saturate<std::uint64_t>(n->v);
    }
    return std::unexpected(LinkError{
        r.span, platform::fill("the stage `{}[…]` of a claim is a member named by a constant index", {platform::clipped(r.name)}), std::nullopt});
}

LinkResult<std::uint64_t> Linker::const_count(const Expr& e, std::string_view what) {
    auto v = eval_const_named(e, what);
    if (!v) return std::unexpected(std::move(v.error()));
    // Accepted counts are whole numbers from 1 to 1000000: 3 passes, while 0, 0.5 and 1000001 are
    // refused. NaN is already refused by `eval_const_named`.
    if (*v >= 1 && *v <= kMaxCount && std::trunc(*v) == *v) return platform::saturate<std::uint64_t>(*v);
    return link_error(platform::fill("{} is {}: a count is a whole number from {} to {}",
                                     {what, platform::shortest_plain(*v), "1", "1000000"}));
}

// ---- Registers ----

LinkResult<void> Linker::lower_registers() {
    // `first` is the position of each declaration's first member in the stage order. It advances
    // by every declaration's count, engines or not, so a register records the same stage index
    // that `lower_stages` gives its engine.
    std::uint64_t first = 0;
    for (const ast::StageDecl& s : program.stages) {
        const auto* step = std::get_if<ast::StageKind::Step>(&s.kind.v);
        if (step) {
            for (const ast::Binding& reg : step->spec->state) {
                // Registers are allowed only on a single engine, because an expression read on a
                // family could not tell which member's register it means.
                if (s.count != 1) {
                    return link_error(platform::fill(
                        "engine `{}`: `state {}` on an engine family; which member's register an expression read would "
                        "be a guess",
                        {platform::clipped(s.name), platform::clipped(reg.name)}));
                }
                // A register's name must neither resolve already nor name a pool or stage family.
                if (resolve(reg.name) || pool_families.contains(reg.name) || stage_families.contains(reg.name)) {
                    return link_error(platform::fill("engine `{}`: `state {}`: the name is taken; a register's name is its own",
                                                     {platform::clipped(s.name), platform::clipped(reg.name)}));
                }
                // The initial value is folded now as a constant, and NaN is refused under the
                // label "`state name`".
                auto init = eval_const_named(reg.expr, platform::fill("`state {}`", {platform::clipped(reg.name)}));
                if (!init) return std::unexpected(std::move(init.error()));
                // The register's index is its position in `registers`, so the map and the vector
                // stay in step because both grow together here.
                register_index.emplace(reg.name, static_cast<ir::RegIdx>(registers.size()));
                registers.push_back(ir::Register{reg.name, first, *init});
            }
        }
        // This runs for every declaration, including fifo, ps and delay stages, so the register
        // indices follow the full stage order.
        first += s.count;
    }
    return {};
}

// ---- Pools ----

LinkResult<std::vector<ir::CPool>> Linker::lower_pools() {
    std::vector<ir::CPool> pools;
    pools.reserve(member_count(program.pools));
    for (const ast::PoolDecl& d : program.pools) {
        ir::CPool p;
        p.name = d.name;
        // `cap` is always folded and NaN is refused, but no range is checked here.
        auto cap = eval_const_named(d.cap, platform::fill("pool `{}`: cap", {platform::clipped(d.name)}));
        if (!cap) return std::unexpected(std::move(cap.error()));
        p.cap = *cap;
        auto block = folded(*this, d.block, platform::fill("pool `{}`: block", {platform::clipped(d.name)}));
        if (!block) return std::unexpected(std::move(block.error()));
        // An unwritten block is allowed; a written block must be above 0, so 0 and negatives are
        // refused and `inf` passes.
        if (*block && !(**block > 0)) return link_error(platform::fill("pool `{}`: block must be positive", {platform::clipped(d.name)}));
        p.block = *block;
        if (d.evict) {
            auto keys = lowered(*this, *d.evict);
            if (!keys) return std::unexpected(std::move(keys.error()));
            p.evict = ir::CEvict{ir::CEvict::By{std::move(*keys)}};
        }
        // Only the `By` and `Leases` orders set `p.preempt`; any other order leaves it as
        // default-constructed.
        if (const auto* by = std::get_if<ast::PreemptOrder::By>(&d.preempt.v)) {
            auto keys = lowered(*this, by->keys);
            if (!keys) return std::unexpected(std::move(keys.error()));
            p.preempt = ir::Preempt{ir::Preempt::By{std::move(*keys), by->tail}};
        } else if (const auto* leases = std::get_if<ast::PreemptOrder::Leases>(&d.preempt.v)) {
            auto keys = lowered(*this, leases->keys);
            if (!keys) return std::unexpected(std::move(keys.error()));
            auto every = folded(*this, leases->every, platform::fill("pool `{}`: every", {platform::clipped(d.name)}));
            if (!every) return std::unexpected(std::move(every.error()));
            auto suspend = lowered(*this, leases->suspend);
            if (!suspend) return std::unexpected(std::move(suspend.error()));
            p.preempt = ir::Preempt{ir::Preempt::Leases{std::move(*keys), *every, std::move(*suspend)}};
        }
        auto queue = lowered(*this, d.queue);
        if (!queue) return std::unexpected(std::move(queue.error()));
        p.queue = std::move(*queue);
        auto queue_every = folded(*this, d.queue_every, platform::fill("pool `{}`: queue every", {platform::clipped(d.name)}));
        if (!queue_every) return std::unexpected(std::move(queue_every.error()));
        p.queue_every = *queue_every;
        // Spill's target pool and engine are taken as the first members of their families,
        // whatever the sizes of those families.
        if (d.spill) {
            auto to = pool_span(d.spill->to);
            if (!to) return std::unexpected(std::move(to.error()));
            auto via = stage_span(d.spill->via);
            if (!via) return std::unexpected(std::move(via.error()));
            auto work = expr(d.spill->work);
            if (!work) return std::unexpected(std::move(work.error()));
            auto when = expr(d.spill->when);
            if (!when) return std::unexpected(std::move(when.error()));
            p.spill = ir::CSpill{to->first, via->first, std::move(*work), std::move(*when)};
        }
        std::optional<Family> admit;
        // The admitting engine family is resolved once per declaration, and each member's engine
        // is then picked below through `member_of`.
        if (d.admit_via) {
            auto engine = stage_span(*d.admit_via);
            if (!engine) return std::unexpected(std::move(engine.error()));
            admit = *engine;
        }
        p.reserve_held = d.reserve_held;
        for (std::uint64_t m = 0; m < d.count; ++m) {
            // Each member is a copy of the shared lowering in which only `index` and `admit_via`
            // differ, so a pool family of 3 becomes 3 consecutive entries.
            ir::CPool member = p;
            member.index = member_index(d.family, m);
            if (admit) {
                auto via = member_of(*admit, m, d.count, d.name, "on");
                if (!via) return std::unexpected(std::move(via.error()));
                member.admit_via = *via;
            }
            pools.push_back(std::move(member));
        }
    }
    return pools;
}

// ---- Stages and engines ----

namespace {

LinkResult<ir::CStageKind> fifo(Linker& l, const ast::StageDecl& s, const Expr& servers) {
    auto n = l.eval_const_named(servers, platform::fill("stage `{}`: fifo server count", {platform::clipped(s.name)}));
    if (!n) return std::unexpected(std::move(n.error()));
    // Refused at the stage's declaration; a writer who wanted no contention (`fifo(inf)`) is
    // shown the stage kind that has none.
    if (!(*n >= 1) || std::isinf(*n) || std::trunc(*n) != *n) {
        return std::unexpected(LinkError{
            s.span,
            platform::fill("stage `{0}`: fifo servers must be a positive integer\nhelp: a stage without contention, "
                           "where every job starts at once, is a delay stage: `stage {0} : delay;`",
                           {platform::clipped(s.name)}),
            std::nullopt});
    }
    return ir::CStageKind{ir::CStageKind::Fifo{platform::saturate<std::uint64_t>(*n)}};
}

// What an engine's members share, lowered once: everything but `memory` and the request's
// member adaptation.
struct LoweredStep {
    // The lowering that every member of the engine copies.
    ir::CStep step;
    // The memory pool family, still to be narrowed to one pool per member by `member_of`.
    std::optional<Family> memory;
};

LinkResult<LoweredStep> engine_step(Linker& l, const ast::StageDecl& s) {
    const ast::StepSpec& spec = *std::get<ast::StageKind::Step>(s.kind.v).spec;
    LoweredStep out;
    ir::CStep& step = out.step;
    // The parts are lowered in this order, and the first failure returns without lowering the
    // rest.
    auto budget = l.expr(spec.budget);
    if (!budget) return std::unexpected(std::move(budget.error()));
    step.budget = std::move(*budget);
    auto cost = l.expr(spec.cost);
    if (!cost) return std::unexpected(std::move(cost.error()));
    step.cost = std::move(*cost);
    auto chunk = l.per_run_cap(spec.chunk, s.name);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    step.chunk = std::move(*chunk);
    if (spec.granule) {
        auto g = l.eval_const_named(*spec.granule, platform::fill("engine `{}`: granule", {platform::clipped(s.name)}));
        if (!g) return std::unexpected(std::move(g.error()));
        // 0 and negatives are refused while `inf` passes, and the granule is stored as a constant
        // expression.
        if (!(*g > 0)) {
            return link_error(platform::fill(
                "engine `{}`: granule {}: a prefill takes a multiple of it, so it is above 0 (`inf` for whole or nothing)",
                {platform::clipped(s.name), platform::shortest_plain(*g)}));
        }
        step.granule = CExpr::num(*g);
    }
    auto served = serve(l, spec.serve);
    if (!served) return std::unexpected(std::move(served.error()));
    step.serve = std::move(*served);
    if (spec.request) {
        auto request = l.request_clauses(s.name, *spec.request);
        if (!request) return std::unexpected(std::move(request.error()));
        step.request = std::move(*request);
    }
    if (spec.connector) {
        // With a connector, `l.attr` is called for `name.loaded`, `name.saved` and
        // `name.load_done` before the schedule is lowered.
        for (std::string_view what : {"loaded", "saved", "load_done"}) l.attr(platform::fill("{}.{}", {s.name, what}));
    }
    if (spec.memory) {
        auto memory = l.pool_span(*spec.memory);
        if (!memory) return std::unexpected(std::move(memory.error()));
        out.memory = *memory;
    }
    if (const auto* native = std::get_if<ast::Schedule::Native>(&spec.schedule.v)) {
        // A native schedule sets no register, so any `state` is refused, and the message names the
        // first one.
        if (!spec.state.empty()) {
            const std::string& reg = spec.state.front().name;
            return link_error(platform::fill(
                "engine `{}`: register `{}` is set by nothing: a schedule that sets it is written with `set {1} = …;`",
                {platform::clipped(s.name), platform::clipped(reg)}));
        }
        // With `only`, the iteration is built from the same condition twice: a `Serve` step, then
        // an `Admit` step paired with the negation of the `Preempted` context value. Without
        // `only`, `step.iteration` is left unset.
        if (native->only) {
            auto only = l.expr(*native->only);
            if (!only) return std::unexpected(std::move(only.error()));
            std::vector<ir::CIter> iter;
            iter.push_back(ir::CIter{ir::CIter::Serve{*only, std::nullopt}});
            iter.push_back(ir::CIter{ir::CIter::Admit{std::move(*only), CExpr::unary(ir::UnOp::Not, CExpr::ctx(ir::CtxVar::Preempted))}});
            step.iteration = std::move(iter);
        }
    } else {
        // The body's statements are lowered with the index of the engine family's first stage.
        auto iter = iteration(l, l.stage_families.at(s.name).first, std::get<ast::Schedule::Body>(spec.schedule.v).stmts);
        if (!iter) return std::unexpected(std::move(iter.error()));
        step.iteration = std::move(*iter);
    }
    return out;
}

}  // namespace

LinkResult<std::vector<ir::CStage>> Linker::lower_stages() {
    std::vector<ir::CStage> stages;
    stages.reserve(member_count(program.stages));
    for (const ast::StageDecl& s : program.stages) {
        std::optional<ir::CStageKind> kind;  // none for an engine, whose members differ
        std::optional<LoweredStep> engine;
        // Fifo, ps and delay stages get one kind that all their members share, and anything else
        // is lowered as an engine.
        if (const auto* f = std::get_if<ast::StageKind::Fifo>(&s.kind.v)) {
            auto k = fifo(*this, s, f->servers);
            if (!k) return std::unexpected(std::move(k.error()));
            kind = std::move(*k);
        } else if (const auto* ps = std::get_if<ast::StageKind::Ps>(&s.kind.v)) {
            auto capacity = expr(ps->capacity);
            if (!capacity) return std::unexpected(std::move(capacity.error()));
            kind = ir::CStageKind{ir::CStageKind::Ps{std::move(*capacity)}};
        } else if (std::holds_alternative<ast::StageKind::Delay>(s.kind.v)) {
            // A delay stage becomes a ps stage whose capacity is the `CtxVar::N` context value.
            kind = ir::CStageKind{ir::CStageKind::Ps{CExpr::ctx(ir::CtxVar::N)}};
        } else {
            auto step = engine_step(*this, s);
            if (!step) return std::unexpected(std::move(step.error()));
            engine = std::move(*step);
        }
        for (std::uint64_t m = 0; m < s.count; ++m) {
            // Members of a non-engine declaration differ only in their index.
            if (kind) {
                stages.push_back(ir::CStage{s.name, member_index(s.family, m), *kind});
                continue;
            }
            ir::CStep step = engine->step;
            // Memory is picked per member: an engine family of 2 against a pool family of 2
            // starting at 5 gets pools 5 and 6.
            if (engine->memory) {
                auto memory = member_of(*engine->memory, m, s.count, s.name, "memory");
                if (!memory) return std::unexpected(std::move(memory.error()));
                step.memory = *memory;
            }
            // `request_member` runs for each member of a family of two or more, and its failure
            // ends the whole lowering.
            if (step.request && s.count >= 2) {
                auto adapted = request_member(*step.request, m, s.count, s.name);
                if (!adapted) return std::unexpected(std::move(adapted.error()));
            }
            stages.push_back(ir::CStage{s.name, member_index(s.family, m), ir::CStageKind{ir::CStageKind::Step{std::move(step)}}});
        }
    }
    return stages;
}

}  // namespace vorn::frontend::link
