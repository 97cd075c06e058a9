// The link driver: the passes that turn a parsed program and its run settings into an IR
// program, in a fixed order; the first failure ends the link, so the order decides which fault
// of a program is reported.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "frontend/link/hidden.hpp"
#include "frontend/link/link.hpp"
#include "frontend/lint.hpp"
#include "frontend/paired.hpp"
#include "frontend/link/supplied.hpp"
#include "frontend/parser/scans.hpp"
#include "ir/types/cost_types.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/name_index.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;

// Registers with the linker every name that the statements assign, as parser::assigned_in lists
// them. link_located calls it for the workload's init and turn and for the session, before any
// pass that reads l.attrs or l.attr_index.
void collect_attrs(const std::vector<ast::Stmt>& statements, Linker& linker) {
    std::vector<std::string> names;
    parser::assigned_in(statements, names);
    for (const std::string& n : names) linker.attr(n);
}

namespace {

// Moves the error out of a failed result into an unexpected, so that a pass can return another
// pass's failure whatever the two result types are. It is only called on a result that holds an
// error.
template <class T>
std::unexpected<LinkError> fail(LinkResult<T>& r) {
    return std::unexpected(std::move(r.error()));
}

// Every name the caller sets must be a declared program argument, and the first unknown name ends
// the check. With no sets, no map is built. Example: args `a`, `b` and a set of `c` give
// "available arguments: a, b"; a program with no args gives "(none)".
LinkResult<void> check_arguments(const ast::Program& program, const Overrides& overrides) {
    if (overrides.sets.empty()) return {};
    platform::NameMap<bool> declared;
    for (const ast::ProgramArg& a : program.args) declared.try_emplace(a.name, true);
    for (const auto& [name, value] : overrides.sets) {
        if (declared.contains(name)) continue;
        // The list of declared names is built only once an unknown name is found, and that finding
        // ends the check.
        std::string available;
        for (const ast::ProgramArg& a : program.args) {
            if (!available.empty()) available += ", ";
            available += a.name;
        }
        if (available.empty()) available = "(none)";
        return link_error(platform::fill(
            "unknown program argument `{}`\nhelp: only inputs declared with `args.number` can be supplied; available "
            "arguments: {}",
            {platform::clipped(name), available}));
    }
    return {};
}

// The flat indexes of each declaration's members; a name declared twice is refused.
template <class Decl>
LinkResult<void> families(const Linker& l, const std::vector<Decl>& decls, std::string_view kind,
                          std::unordered_map<std::string, Family>& into) {
    // `next` is the running flat index. Example: pools with counts 2 and 3 get Family{0,2} and
    // Family{2,3}, so the members of the second pool sit at flat indexes 2 to 4.
    std::uint64_t next = 0;
    for (const Decl& d : decls) {
        // emplace fails on a name that is already in the map, so the second declaration of a name
        // is reported at its own span.
        if (!into.emplace(d.name, Family{next, d.count}).second) {
            return std::unexpected(l.duplicate(kind, d.name, std::optional<Span>(d.span)));
        }
        next += d.count;
    }
    return {};
}

// Checks every name in l.attrs and every `let` name against takes_supplied. A non-empty message
// from it becomes the error, placed at the declaration the linker finds for that name.
LinkResult<void> supplied_names(const Linker& l) {
    // Placed where the name is first declared: the `set`, the parameter or the `let`.
    const auto refused = [&](std::optional<std::string> m, std::string_view name) -> LinkResult<void> {
        if (m) return std::unexpected(LinkError{l.declaration("name", name), std::move(*m), std::nullopt});
        return {};
    };
    for (const std::string& a : l.attrs) {
        if (auto r = refused(takes_supplied(a, "a session attribute"), a); !r) return r;
    }
    for (const ast::Binding& let : l.program.lets) {
        if (auto r = refused(takes_supplied(let.name, "a `let` constant"), let.name); !r) return r;
    }
    return {};
}

// Appends to `out` every name `e` reads: each `Var`, and each reference without an index, at any
// depth (an `Unread`'s arguments too).
void names_read(const Expr& e, std::vector<std::string_view>& out);

// An expression argument recurses. An indexed reference adds only the names its index reads, not
// its own name. An unindexed reference adds its own name.
void names_read(const ast::Arg& a, std::vector<std::string_view>& out) {
    if (const Expr* e = a.as_expr()) return names_read(*e, out);
    const ast::Ref& r = *a.as_ref();
    if (r.index) return names_read(*r.index, out);
    out.push_back(r.name);
}

void names_read(const Expr& e, std::vector<std::string_view>& out) {
    // Deep nesting continues on more stack instead of recursing further on the current one.
    if (platform::stack_low()) return platform::on_more_stack([&] { names_read(e, out); });
    if (const auto* x = e.as<Expr::Located>()) return names_read(*x->inner, out);
    if (const auto* x = e.as<Expr::Var>()) return out.push_back(x->name);
    // Kinds not listed here, such as numbers, read no names and add nothing.
    if (const auto* x = e.as<Expr::Sample>()) {
        for (const Expr& a : x->args) names_read(a, out);
    } else if (const auto* x = e.as<Expr::Call>()) {
        for (const ast::Arg& a : x->args) names_read(a, out);
    } else if (const auto* x = e.as<Expr::Unary>()) {
        names_read(*x->operand, out);
    } else if (const auto* x = e.as<Expr::Binary>()) {
        names_read(*x->left, out);
        names_read(*x->right, out);
    } else if (const auto* x = e.as<Expr::Cond>()) {
        names_read(*x->cond, out);
        names_read(*x->then, out);
        names_read(*x->otherwise, out);
    } else if (const auto* x = e.as<Expr::Over>()) {
        names_read(*x->count, out);
        names_read(*x->body, out);
    } else if (const auto* x = e.as<Expr::Unread>()) {
        for (const ast::Arg& a : x->args) names_read(a, out);
        names_read(*x->value, out);
    }
}

// Folds the `let`s in order; a declared argument that the caller sets takes its last value.
LinkResult<void> fold_lets(Linker& l, const Overrides& overrides) {
    const ast::Program& program = l.program;
    // The first argument declared by each `let`.
    std::unordered_map<std::size_t, const ast::ProgramArg*> args;
    // try_emplace keeps the first argument found for each `let` index.
    for (const ast::ProgramArg& a : program.args) args.try_emplace(a.let, &a);
    // The caller's last value of each argument.
    platform::NameMap<const Expr*> given;
    // insert_or_assign makes a name that is set twice keep its last value: setting `x` to 1 and
    // then to 2 folds 2.
    for (const auto& [name, e] : overrides.sets) given.insert_or_assign(name, &e);
    // The `let`s are folded in declaration order, so each one can read the constants that earlier
    // `let`s stored in l.consts.
    for (std::size_t i = 0; i < program.lets.size(); ++i) {
        const ast::Binding& let = program.lets[i];
        const auto found = args.find(i);
        const ast::ProgramArg* arg = found == args.end() ? nullptr : found->second;
        // The `let`'s own expression is used unless it declares an argument that the caller set.
        const Expr* value = &let.expr;
        const std::string* argument = nullptr;
        if (arg) {
            if (const auto at = given.find(arg->name); at != given.end()) {
                value = at->second;
                argument = &arg->name;
            }
        }
        // A paired program marks each file's names: the caller's value reads the earlier `let`s of
        // the file that declares the argument, as that file alone would. Only the names the value
        // reads are looked up: a binding of any other name would change nothing.
        ast::Expr read_in_file;
        if (argument) {
            std::vector<ast::Binding> marked;
            for (const std::string_view mark : {paired::kDeploymentMark, paired::kWorkloadMark}) {
                // Only marks that the `let`'s name begins with apply.
                if (!let.name.starts_with(mark)) continue;
                std::vector<std::string_view> read;
                names_read(*value, read);
                platform::NameMap<bool> bound;
                for (const std::string_view name : read) {
                    const std::string in_file = std::string(mark) + std::string(name);
                    // A name read by the caller's value is rebound only when the mark followed by
                    // that name is a folded constant and the bare name is not one. Example: with
                    // mark M and a value that reads `n`, where l.consts holds M plus `n` but not
                    // `n`, the value's `n` becomes the variable M plus `n`.
                    if (!l.consts.contains(in_file) || l.consts.contains(std::string(name))) continue;
                    // The `bound` map skips a name the value reads more than once, so each name
                    // gets one binding.
                    if (!bound.try_emplace(std::string(name), true).second) continue;
                    marked.push_back({std::string(name), Expr::var(in_file)});
                }
            }
            if (!marked.empty()) {
                // The substitution works on a copy, so the caller's override expression is left as
                // it is.
                read_in_file = *value;
                read_in_file.substitute(marked);
                value = &read_in_file;
            }
        }
        // The label names what failed in the fold's error: "the value" for a caller's value, and
        // "`let name`" otherwise.
        const std::string label = argument ? std::string("the value") : platform::fill("`let {}`", {platform::clipped(let.name)});
        auto v = l.eval_const_named(*value, label);
        if (!v) {
            // A `let`'s own failure passes through unchanged. A caller's value is reported by its
            // argument name through link_error, which drops the span and the code of the inner
            // error.
            if (!argument) return fail(v);
            return link_error(platform::fill("the program argument `{}`: {}", {platform::clipped(*argument), v.error().message}));
        }
        // Later `let`s, the attribute conflict check in link_located and cost_record_names all
        // read the stored value.
        l.consts[let.name] = *v;
    }
    return {};
}

LinkResult<ir::CArrival> arrival(Linker& l) {
    const auto& workload = l.program.workload;
    // Without a workload or an arrival clause the arrival is a default-built CArrival.
    if (!workload || !workload->arrival) return ir::CArrival{};
    const ast::Arrival& a = *workload->arrival;
    switch (a.kind) {
        case ast::Arrival::Kind::Poisson: {
            // A poisson rate must fold to a constant.
            auto rate = l.eval_const_named(a.value, "the poisson rate");
            if (!rate) return fail(rate);
            return ir::CArrival{ir::CArrival::Poisson{*rate}};
        }
        case ast::Arrival::Kind::Renewal: {
            // A trial fold: when it fails its written terms are not counted, as the lowering
            // below writes them out again.
            const std::uint64_t before = l.term_count;
            if (auto gap = l.eval_const(a.value)) return ir::CArrival{ir::CArrival::Renewal{ir::CExpr::num(*gap)}};
            l.term_count = before;
            // When the gap does not fold, it is lowered as an IR expression and kept in the
            // renewal as written.
            auto gap = l.expr(a.value);
            if (!gap) return fail(gap);
            return ir::CArrival{ir::CArrival::Renewal{std::move(*gap)}};
        }
        case ast::Arrival::Kind::Closed: {
            // The closed population and the batch size must both fold to constant counts.
            auto n = l.const_count(a.value, "the closed population");
            if (!n) return fail(n);
            return ir::CArrival{ir::CArrival::Closed{*n}};
        }
        case ast::Arrival::Kind::Batch: {
            auto n = l.const_count(a.value, "the batch size");
            if (!n) return fail(n);
            return ir::CArrival{ir::CArrival::Batch{*n}};
        }
    }
    // Reached only for a kind outside the enumerators the switch lists.
    return ir::CArrival{};
}

LinkResult<void> run_settings(ir::Program& p, const Overrides& overrides) {
    // A horizon is required. Warmup defaults to 0 and seed to 1. Example: horizon 100 with warmup
    // 100 is refused, while warmup 99 passes.
    if (!overrides.horizon) return link_error("no horizon: supply --horizon T, --instance FILE, or Overrides.horizon");
    p.horizon = *overrides.horizon;
    p.warmup = overrides.warmup.value_or(0);
    p.seed = overrides.seed.value_or(1);
    p.arrivals = overrides.arrivals;
    if (p.warmup >= p.horizon) return link_error("warmup must be below the horizon");
    return {};
}

// Each engine with a request and what its admission reads, by engine name.
hidden_in_server::Admissions request_map(const ast::Program& program) {
    hidden_in_server::Admissions out;
    for (const ast::StageDecl& s : program.stages) {
        const auto* step = std::get_if<ast::StageKind::Step>(&s.kind.v);
        if (!step || !step->spec->request) continue;
        const ast::RequestSpec& r = *step->spec->request;
        // operator[] creates the entry even when nothing is pushed, so every step with a request
        // appears in the map.
        std::vector<Expr>& reads = out[s.name];
        // The connector's `load` is read as the request is admitted, before any run reveals it.
        if (step->spec->connector && step->spec->connector->load) reads.push_back(*step->spec->connector->load);
        for (const ast::PoolTake& t : r.pools) {
            reads.push_back(t.units);
            if (t.reserve) reads.push_back(*t.reserve);
        }
        if (r.reuse) reads.push_back(*r.reuse);
        if (r.prefix) {
            for (const ast::PrefixPair& pp : *r.prefix) {
                reads.push_back(pp.key);
                reads.push_back(pp.len);
            }
        }
    }
    return out;
}

LinkResult<std::vector<ir::Slot>> hidden(Linker& l) {
    const ast::Program& program = l.program;
    std::vector<ir::Slot> slots;
    // Without a workload there are no hidden slots and the check below is skipped.
    if (!program.workload) return slots;
    for (const std::string& name : program.workload->hidden) {
        // The workload sends, and so sets, every name it hides; a name it never sets is refused
        // here rather than trusted, so a program the assembly let through still fails cleanly.
        const auto at = l.attr_index.find(name);
        if (at == l.attr_index.end()) {
            return link_error(platform::fill("`hidden {}`: the workload neither sends nor sets `{0}`", {platform::clipped(name)}));
        }
        // Slots are kept in the order of the workload's `hidden` list.
        slots.push_back(at->second);
    }
    // The check runs only after every hidden name has been found as an attribute. It receives each
    // engine's admission reads from request_map.
    auto checked = hidden_in_server::check(program.workload->init, program.workload->turn, program.session, program.server,
                                           program.workload->hidden, request_map(program));
    if (!checked) return fail(checked);
    return slots;
}

LinkResult<std::vector<ir::Gauge>> gauges(Linker& l) {
    std::vector<ir::Gauge> out;
    for (const ast::GaugeDecl& g : l.program.gauges) {
        auto e = l.expr(g.expr);
        if (!e) {
            // The error's span and code are kept, and only the message is prefixed with the
            // gauge's name.
            LinkError err = std::move(e.error());
            err.message = platform::fill("gauge `{}`: {}", {platform::clipped(g.name), err.message});
            return std::unexpected(std::move(err));
        }
        out.push_back(ir::Gauge{g.name, std::move(*e)});
    }
    return out;
}

LinkResult<ir::Claim> claim(Linker& l, const ast::ClaimDecl& c) {
    ir::Claim out;
    out.name = c.name;
    // The optional `given` is lowered first, then the iteration kind, then the expression, so the
    // first of these that fails is the one reported.
    if (c.given) {
        auto g = l.expr(*c.given);
        if (!g) return fail(g);
        out.given = std::move(*g);
    }
    if (const auto* every = std::get_if<ast::ClaimOver::EveryIteration>(&c.over.v)) {
        auto s = l.claim_stage(every->stage);
        if (!s) return fail(s);
        out.kind = ir::ClaimKind{ir::ClaimKind::EveryIteration{*s}};
    } else if (const auto* some = std::get_if<ast::ClaimOver::SomeIteration>(&c.over.v)) {
        auto s = l.claim_stage(some->stage);
        if (!s) return fail(s);
        out.kind = ir::ClaimKind{ir::ClaimKind::SomeIteration{*s}};
    }
    auto e = l.expr(c.expr);
    if (!e) return fail(e);
    out.expr = std::move(*e);
    return out;
}

LinkResult<std::vector<ir::Claim>> claims(Linker& l) {
    std::vector<ir::Claim> out;
    for (const ast::ClaimDecl& c : l.program.claims) {
        auto lowered = claim(l, c);
        if (!lowered) {
            LinkError err = std::move(lowered.error());
            err.message = platform::fill("claim `{}`: {}", {platform::clipped(c.name), err.message});
            // The claim's name is added to the message and the error is passed through `placed`
            // with the claim's span.
            return std::unexpected(placed(std::move(err), c.span));
        }
        out.push_back(std::move(*lowered));
    }
    return out;
}

LinkResult<void> connectors(Linker& l, std::vector<ir::CStage>& stages) {
    for (const ast::StageDecl& s : l.program.stages) {
        const auto* step = std::get_if<ast::StageKind::Step>(&s.kind.v);
        if (!step || !step->spec->connector) continue;
        const ast::StepSpec& spec = *step->spec;
        std::optional<ast::Ref> memory;
        // The memory reference is kept only when the step names a memory and its request takes
        // from a pool of that same name.
        if (spec.memory && spec.request &&
            std::ranges::any_of(spec.request->pools, [&](const ast::PoolTake& t) { return t.pool.name == spec.memory->name; })) {
            memory = spec.memory;
        }
        // A connector with a `load` but no such memory is refused at the stage's span.
        if (!memory && spec.connector->load) return std::unexpected(placed(connector_untaken(s.name, spec), s.span));
        // Each member `m` of the stage's family is written at flat index first + m. Example: a
        // family starting at 4 with count 3 fills stages 4, 5 and 6. The std::get requires that
        // lowering put a Step at each of these indexes.
        const std::uint64_t first = l.stage_families.at(s.name).first;
        for (std::uint64_t m = 0; m < s.count; ++m) {
            auto c = l.connector(*spec.connector, s.name, memory, s.family, m);
            if (!c) return fail(c);
            std::get<ir::CStageKind::Step>(stages[first + m].kind.v).step.connector = std::move(*c);
        }
    }
    return {};
}

void request_observations(Linker& l, std::vector<ir::CStage>& stages) {
    for (ir::CStage& s : stages) {
        auto* step = std::get_if<ir::CStageKind::Step>(&s.kind.v);
        if (!step || !step->step.request) continue;
        ir::RequestRecords& records = step->step.request->records;
        // Slots are named after the stage: a stage `gen` gets `gen.reused` and `gen.prefill`.
        records.reused = l.observe_slot(platform::fill("{}.{}", {s.name, "reused"}));
        records.prefill = l.observe_slot(platform::fill("{}.{}", {s.name, "prefill"}));
    }
}

LinkResult<void> cost_record_names(const Linker& l, const ir::Program& p) {
    // With no cost records nothing is built.
    if (l.program.costs.empty()) return {};
    std::unordered_set<std::string_view> stations;
    // The station names are views into p's strings, so p.pools and p.stages must be in place
    // before this runs, as link_located ensures.
    for (const ir::CPool& x : p.pools) stations.insert(x.name);
    for (const ir::CStage& x : p.stages) stations.insert(x.name);
    for (const ast::CostRecord& r : l.program.costs) {
        const std::string& name = r.key;
        // A cost record's key may not equal an attribute, a pool or stage of the lowered program,
        // or a folded constant.
        const bool taken = l.attr_index.contains(name) || stations.contains(name) || l.consts.contains(name);
        if (taken) {
            return link_error(platform::fill(
                "Cost record `{}` conflicts with a scalar attribute, constant, or resource; give it a separate name", {platform::clipped(name)}));
        }
    }
    return {};
}

LinkResult<void> declared_types(const Linker& l, const ir::Program& p) {
    for (const auto& [slot, declared] : l.declared) {
        // p.attr_types must already be filled by ir::infer_types, which link_located runs first.
        // at() requires every declared slot to have a type.
        const ir::ValueType::Kind kind = p.attr_types.at(slot).kind();
        const bool is_size = declared == ast::DeclaredType::Size;
        // A slot declared Size needs the Size kind, and any other declaration needs the Cost kind.
        if (is_size ? kind == ir::ValueType::Kind::Size : kind == ir::ValueType::Kind::Cost) continue;
        return link_error(platform::fill(
            "`{}` is declared {} but its assignments do not have that type; a Cost needs a named resource conversion",
            {platform::clipped(p.attrs.at(slot)), is_size ? "Size" : "Cost"}));
    }
    return {};
}

ir::Slot builtin(const Linker& l, std::string_view name) {
    const auto at = l.attr_index.find(std::string(name));
    // link_located registers ir::kBuiltinAttrs before any other name, and the lookup asserts that
    // the name was found.
    VORN_ASSERT(at != l.attr_index.end(), "no entry found for key");
    return at->second;
}

}  // namespace

LinkResult<Linked> link_located(const ast::Program& program, const Overrides& overrides) {
    // A program without `main` is refused before any other check, including the check of the
    // caller's arguments.
    if (!program.has_main) return link_error("missing `fn main()`: definitions do not execute by themselves");
    if (auto r = check_arguments(program, overrides); !r) return fail(r);

    Linker l(program);
    // The builtin names are registered before the names that programs assign.
    for (std::string_view b : ir::kBuiltinAttrs) l.attr(b);
    // Pool and stage families must exist before pools, stages and connectors are lowered, since
    // connectors reads stage_families.
    if (auto r = families(l, program.pools, "pool", l.pool_families); !r) return fail(r);
    if (auto r = families(l, program.stages, "stage", l.stage_families); !r) return fail(r);
    if (program.workload) {
        collect_attrs(program.workload->init, l);
        collect_attrs(program.workload->turn, l);
    }
    collect_attrs(program.session, l);
    // Runs once the builtin and assigned attribute names are all registered.
    if (auto r = supplied_names(l); !r) return fail(r);
    if (auto r = fold_lets(l, overrides); !r) return fail(r);
    // The `let`s are folded first, so a fold failure is reported before a clash between a `let`
    // and an attribute.
    for (const ast::Binding& let : program.lets) {
        if (l.attr_index.contains(let.name)) {
            return link_error(platform::fill("`{}` is both a `let` constant and a session attribute", {platform::clipped(let.name)}));
        }
    }
    if (auto r = l.lower_registers(); !r) return fail(r);

    ir::Program p;
    // Pools and stages are lowered on the server side. The side is cleared afterwards, so the
    // workload and session blocks are lowered without it.
    l.stmt_side = ir::Side::Server;
    auto pools = l.lower_pools();
    if (!pools) return fail(pools);
    auto stages = l.lower_stages();
    if (!stages) return fail(stages);
    l.stmt_side = std::nullopt;

    auto arrived = arrival(l);
    if (!arrived) return fail(arrived);
    if (program.workload && program.workload->trace) {
        p.trace = program.workload->trace->file;
        p.trace_ordered = program.workload->trace->ordered;
    }

    // An empty static block stands in for a missing workload's init and turn, so both still lower.
    static const std::vector<ast::Stmt> kNone;
    auto init = l.block(program.workload ? program.workload->init : kNone);
    if (!init) return fail(init);
    auto turn = l.block(program.workload ? program.workload->turn : kNone);
    if (!turn) return fail(turn);
    auto session = l.block(program.session);
    // A stop request is checked before the session's result, so a stop is reported even when the
    // session failed.
    if (platform::interrupted()) return link_error(std::string(platform::kStopped));
    if (!session) return fail(session);

    // The run settings are checked only after all blocks lower, so a missing horizon is reported
    // after any fault in them.
    if (auto r = run_settings(p, overrides); !r) return fail(r);
    auto hidden_slots = hidden(l);
    if (platform::interrupted()) return link_error(std::string(platform::kStopped));
    if (!hidden_slots) return fail(hidden_slots);
    // The observations the engines record (a connector's loads, a request's reuse and prefill)
    // exist before the gauges and claims that may read them; a connector's failure is still
    // reported after theirs.
    auto connected = connectors(l, *stages);
    // Observation slots are added only when every connector lowered.
    if (connected) request_observations(l, *stages);
    auto gauged = gauges(l);
    if (!gauged) return fail(gauged);
    auto claimed = claims(l);
    if (!claimed) return fail(claimed);
    if (!connected) return fail(connected);

    // Each builtin attribute's slot is recorded in its own field of the program.
    p.slot_cached = builtin(l, "cached");
    p.slot_serial = builtin(l, "serial");
    p.slot_turn = builtin(l, "turn_no");
    p.slot_new = builtin(l, "new");
    p.slot_out = builtin(l, "out");
    p.slot_think = builtin(l, "think");
    p.slot_more = builtin(l, "more");
    p.slot_forced = builtin(l, "forced");
    p.slot_computed = builtin(l, "computed");

    // The linker's tables are moved into the program here. From this point l keeps only what is
    // read later: attr_index, consts, declared and spans.
    p.version = ir::kIrVersion;
    p.attrs = std::move(l.attrs);
    p.sides = std::move(l.sides);
    p.observes = std::move(l.observes);
    p.blocks = std::move(l.blocks);
    p.routes = std::move(l.routes);
    p.pools = std::move(*pools);
    p.stages = std::move(*stages);
    p.arrival = std::move(*arrived);
    p.init = *init;
    p.turn = *turn;
    p.session = *session;
    p.hidden = std::move(*hidden_slots);
    p.gauges = std::move(*gauged);
    p.claims = std::move(*claimed);
    p.registers = l.registers;

    // The passes over every statement look, between them, whether the work was asked to stop.
    if (platform::interrupted()) return link_error(std::string(platform::kStopped));
    // Needs p.pools and p.stages, which are set just above.
    if (auto r = cost_record_names(l, p); !r) return fail(r);
    // infer_types returns a message on failure, and it must run before declared_types reads
    // p.attr_types.
    if (auto m = ir::infer_types(p)) return link_error(std::move(*m));
    if (platform::interrupted()) return link_error(std::string(platform::kStopped));
    if (auto r = declared_types(l, p); !r) return fail(r);
    if (platform::interrupted()) return link_error(std::string(platform::kStopped));
    auto found = lint::lint(p);
    // The stop check comes before the lint result, so a stop takes precedence over a lint finding.
    if (platform::interrupted()) return link_error(std::string(platform::kStopped));
    if (found) return link_error(std::move(*found));
    // The program is returned together with the spans the linker gathered.
    return Linked{std::move(p), std::move(l.spans)};
}

}  // namespace vorn::frontend::link
