// The checks after the whole program is read that a name means one thing: hold bindings against
// attributes and constants, what a hold's body sees of its bindings and where else they are
// read, declarations against attributes and bindings, and what the arguments of statements
// definitions read.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "frontend/parser/scans.hpp"
#include "frontend/parser/try.hpp"
#include "ir/names.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using ast::Stmt;

// The attributes every turn sets.
constexpr std::array<std::string_view, 9> kTurnAttributes = {"cached", "serial", "turn_no", "new",     "out",
                                                              "think",  "more",   "forced",  "computed"};

// Returns true when `name` equals the name of any of the `ir::kCtxVarCount` context variables,
// checked one by one through `ir::name`.
bool is_context_variable(std::string_view name) {
    for (std::size_t v = 0; v < ir::kCtxVarCount; ++v) {
        if (ir::name(static_cast<ir::CtxVar>(v)) == name) return true;
    }
    return false;
}

// Copies the binding names in their given order and keeps duplicates.
std::vector<std::string> let_names(std::span<const ast::Binding> lets) {
    std::vector<std::string> out;
    for (const ast::Binding& b : lets) out.push_back(b.name);
    return out;
}

// "{line}:{col}" of token `at`.
std::string place(const Parser& p, std::size_t at) {
    return std::to_string(p.tokens[at].line) + ":" + std::to_string(p.tokens[at].col);
}

// Calls `each` with every expression a pool declaration holds, in clause order.
template <class F>
void pool_expressions(const ast::PoolDecl& pool, F&& each) {
    // The cap is always visited; each optional clause is visited only when present.
    each(pool.cap);
    if (pool.block) each(*pool.block);
    if (pool.evict) std::ranges::for_each(*pool.evict, each);
    // Only the `By` and `Leases` preemption orders carry expressions; any other order adds none.
    if (const auto* by = std::get_if<ast::PreemptOrder::By>(&pool.preempt.v)) std::ranges::for_each(by->keys, each);
    if (const auto* leases = std::get_if<ast::PreemptOrder::Leases>(&pool.preempt.v)) {
        std::ranges::for_each(leases->keys, each);
        if (leases->every) each(*leases->every);
        if (leases->suspend) std::ranges::for_each(*leases->suspend, each);
    }
    if (pool.queue) std::ranges::for_each(*pool.queue, each);
    if (pool.queue_every) each(*pool.queue_every);
    if (pool.spill) {
        // The spill's work expression comes before its condition.
        each(pool.spill->work);
        each(pool.spill->when);
    }
}

// Calls `each` with every expression in a list of iteration statements and recurses into both arms
// of each branch. `each` is taken by reference, so every recursive call shares the same callable
// and any state it keeps.
template <class F>
void iteration_expressions(std::span<const ast::IterStmt> body, F& each) {
    // When the stack runs low, the same call continues on a fresh stack, so deeply nested branches
    // do not overflow it.
    if (platform::stack_low()) return platform::on_more_stack([&] { iteration_expressions(body, each); });
    for (const ast::IterStmt& s : body) {
        // A serve contributes its `only` filter and, when its order is `By`, its keys.
        if (const auto* serve = std::get_if<ast::IterStmt::Serve>(&s.v)) {
            if (serve->only) each(*serve->only);
            if (serve->by) {
                if (const auto* by = std::get_if<ast::Serve::By>(&serve->by->v)) std::ranges::for_each(by->keys, each);
            }
        } else if (const auto* admit = std::get_if<ast::IterStmt::Admit>(&s.v)) {
            if (admit->only) each(*admit->only);
            if (admit->gate) each(*admit->gate);
        } else if (const auto* branch = std::get_if<ast::IterStmt::Branch>(&s.v)) {
            // The condition is visited before the `then` arm, and the `then` arm before the
            // `otherwise` arm.
            each(branch->cond);
            iteration_expressions(branch->then, each);
            iteration_expressions(branch->otherwise, each);
        } else if (const auto* set = std::get_if<ast::IterStmt::Set>(&s.v)) {
            each(set->value);
        }
    }
}

// Calls `each` with every expression a stage declaration holds: a server count or capacity, or
// the expressions of an engine's step (budget, cost, caps, serve keys, schedule, registers and
// request).
template <class F>
void stage_expressions(const ast::StageDecl& stage, F&& each) {
    // A FIFO stage gives its server count and a PS stage its capacity; neither has a step, so the
    // check below returns for both.
    if (const auto* fifo = std::get_if<ast::StageKind::Fifo>(&stage.kind.v)) each(fifo->servers);
    if (const auto* ps = std::get_if<ast::StageKind::Ps>(&stage.kind.v)) each(ps->capacity);
    const auto* step = std::get_if<ast::StageKind::Step>(&stage.kind.v);
    if (!step) return;
    // The spec is dereferenced unchecked, so a `Step` kind must carry one.
    const ast::StepSpec& spec = *step->spec;
    // Budget, cost and chunk are always visited; granule only when present.
    each(spec.budget);
    each(spec.cost);
    each(spec.chunk);
    if (spec.granule) each(*spec.granule);
    if (const auto* by = std::get_if<ast::Serve::By>(&spec.serve.v)) std::ranges::for_each(by->keys, each);
    // A native schedule contributes only its optional `only` filter.
    if (const auto* native = std::get_if<ast::Schedule::Native>(&spec.schedule.v); native && native->only) {
        each(*native->only);
    }
    // A body schedule passes `each` as an lvalue, because `iteration_expressions` takes its
    // callable by reference.
    if (const auto* body = std::get_if<ast::Schedule::Body>(&spec.schedule.v)) iteration_expressions(body->stmts, each);
    // Each register's initial expression.
    for (const ast::Binding& b : spec.state) each(b.expr);
    if (spec.request) {
        // Each pool the request takes contributes its unit count and, if given, its reserve.
        for (const ast::PoolTake& t : spec.request->pools) {
            each(t.units);
            if (t.reserve) each(*t.reserve);
        }
        if (spec.request->reuse) each(*spec.request->reuse);
        if (spec.request->prefix) {
            for (const ast::PrefixPair& pair : *spec.request->prefix) {
                each(pair.key);
                each(pair.len);
            }
        }
        if (spec.request->cache) each(*spec.request->cache);
    }
    if (spec.connector) {
        // Pointers to the three connector members let one loop visit each member that is set.
        for (const auto* e : {&spec.connector->per_token, &spec.connector->load, &spec.connector->save}) {
            if (*e) each(**e);
        }
    }
}

}  // namespace

// Finds the first live value that `e` reads, depth-first and left to right. It returns `cached`, a
// context variable not shadowed by a program set or a `let` constant, or a non-arithmetic call
// rendered as `name(…)`. For example, with `x` in `sets`, `x + cached` skips `x` and returns
// "cached".
std::optional<std::string> live_read(const Expr& e, std::span<const std::string> sets, std::span<const std::string> lets) {
    // The stack guard lets deeply nested expressions continue on a fresh stack.
    if (platform::stack_low()) return platform::on_more_stack([&] { return live_read(e, sets, lets); });
    using E = Expr;
    // Location wrappers are transparent: only the inner expression is searched.
    if (const auto* x = e.as<E::Located>()) return live_read(*x->inner, sets, lets);
    const auto var = [&](std::string_view name) -> std::optional<std::string> {
        // `cached` is tested before `sets` and `lets`, so a set or a constant of that name never
        // hides it.
        if (name == "cached") return std::string(name);
        // `inf` is never live.
        if (name == "inf") return std::nullopt;
        if (is_context_variable(name) && !holds(sets, name) && !holds(lets, name)) return std::string(name);
        return std::nullopt;
    };
    if (const auto* x = e.as<E::Var>()) return var(x->name);
    // Stops at the first part that yields a name, so the order of the parts decides which name is
    // reported.
    const auto first = [&](std::initializer_list<const Expr*> parts) -> std::optional<std::string> {
        for (const Expr* part : parts) {
            if (auto found = live_read(*part, sets, lets)) return found;
        }
        return std::nullopt;
    };
    if (const auto* x = e.as<E::Sample>()) {
        for (const Expr& a : x->args) {
            if (auto found = live_read(a, sets, lets)) return found;
        }
        return std::nullopt;
    }
    if (const auto* x = e.as<E::Unary>()) return first({&*x->operand});
    if (const auto* x = e.as<E::Binary>()) return first({&*x->left, &*x->right});
    if (const auto* x = e.as<E::Cond>()) return first({&*x->cond, &*x->then, &*x->otherwise});
    if (const auto* x = e.as<E::Over>()) return first({&*x->count, &*x->body});
    if (const auto* x = e.as<E::Unread>()) return first({&*x->value});
    if (const auto* x = e.as<E::Call>()) {
        // An unknown or non-arithmetic function counts as live as a whole. An arithmetic function
        // is searched argument by argument.
        const auto fun = ir::fun_from_name(x->fun);
        if (!fun || !ir::is_arithmetic(*fun)) return x->fun + "(…)";
        for (std::size_t i = 0; i < x->args.size(); ++i) {
            const ast::Arg& a = x->args[i];
            if (const Expr* value = a.as_expr()) {
                if (auto found = live_read(*value, sets, lets)) return found;
                continue;
            }
            const ast::Ref& r = *a.as_ref();
            // A reference argument counts only when it has no index and its position takes a
            // number; it is then judged by the same rules as a plain variable.
            if (r.index || !ast::takes_number(x->fun, i, x->args.size())) continue;
            if (auto found = var(r.name)) return found;
        }
    }
    // Literals, other expression kinds, and arithmetic calls whose arguments read nothing live all
    // end here.
    return std::nullopt;
}

// Walks statements in order and returns the first name in `bound` that is read while it is not in
// `shadow`. `shadow` holds the names an enclosing hold's body binds again, so reads of those names
// there refer to the inner binding.
std::optional<std::string> stray_read(std::span<const Stmt> statements, std::span<const std::string> bound,
                                      std::span<const std::string> shadow) {
                                          if (platform::stack_low()) return platform::on_more_stack([&] { return stray_read(statements, bound, shadow); });
    // Tries the bound names in their given order and returns the first unshadowed one that the
    // predicate reports.
    const auto hit = [&](auto&& reads) -> std::optional<std::string> {
        for (const std::string& b : bound) {
            if (!holds(shadow, b) && reads(b)) return b;
        }
        return std::nullopt;
    };
    for (const Stmt& s : statements) {
        std::optional<std::string> found;
        // A `set` of a bound name that is already shadowed is skipped entirely, including its
        // value expression.
        if (const auto* set = s.as<Stmt::Set>(); set && holds(bound, set->name) && holds(shadow, set->name)) {
            continue;
        }
        // The hold's header is checked against the outer shadow. The body is walked with a copy of
        // the shadow, extended by each bound name the body binds itself, so sibling statements
        // keep the original shadow.
        if (const auto* hold = s.as<Stmt::Hold>()) {
            found = hit([&](const std::string& b) { return header_reads(s, b); });
            if (!found) {
                std::vector<std::string> inner(shadow.begin(), shadow.end());
                for (const std::string& b : bound) {
                    if (binds_in_body(hold->body, b)) inner.push_back(b);
                }
                found = stray_read(hold->body, bound, inner);
            }
        } else if (const auto* branch = s.as<Stmt::Branch>()) {
            found = hit([&](const std::string& b) { return expr_reads(branch->cond, b); });
            if (!found) found = stray_read(branch->then, bound, shadow);
            if (!found) found = stray_read(branch->otherwise, bound, shadow);
        } else if (const auto* loop = s.as<Stmt::While>()) {
            found = hit([&](const std::string& b) { return expr_reads(loop->cond, b); });
            if (!found) found = stray_read(loop->body, bound, shadow);
        } else if (const auto* loop = s.as<Stmt::Loop>()) {
            // A `Loop` or a `Fork` has only its body walked; no expression of its own is checked.
            found = stray_read(loop->body, bound, shadow);
        } else if (const auto* fork = s.as<Stmt::Fork>()) {
            found = stray_read(fork->body, bound, shadow);
        } else {
            // Any other statement is checked through `stmt_reads` for each bound name.
            found = hit([&](const std::string& b) { return stmt_reads(s, b); });
        }
        if (found) return found;
    }
    return std::nullopt;
}

// Lists the names of definitions that are not also `let` constants, in definition order, keeping
// duplicates.
std::vector<std::string> Parser::program_sets(std::span<const ast::Binding> lets) const {
    const std::vector<std::string> constants = let_names(lets);
    // The views point into `constants`, which lives until the function returns.
    const std::unordered_set<std::string_view> constant_set(constants.begin(), constants.end());
    std::vector<std::string> out;
    for (const ast::Definition& d : defined) {
        if (!constant_set.contains(d.name)) out.push_back(d.name);
    }
    return out;
}

// Each hold binding is tested against the scheduler's attributes, then the `let` constants, then
// the program's sets. The first test that matches picks the wording, and the first clashing
// binding in order is the one reported.
Status Parser::check_binding_names(const std::vector<ast::Binding>& lets) {
    if (bindings.empty()) return {};
    const std::vector<std::string> constants = let_names(lets);
    const std::vector<std::string> sets = program_sets(lets);
    const std::unordered_set<std::string_view> constant_set(constants.begin(), constants.end());
    const std::unordered_set<std::string_view> set_names(sets.begin(), sets.end());
    for (const Bound& b : bindings) {
        std::string_view what;
        if (holds(kTurnAttributes, b.name)) {
            what = "an attribute the scheduler sets";
        } else if (constant_set.contains(b.name)) {
            what = "a `let` constant";
        } else if (set_names.contains(b.name)) {
            what = "an attribute the program sets";
        } else {
            continue;
        }
        // `{0}` reuses the binding's name as the template's first argument.
        return err_at(b.at, platform::fill("`{}` is {}; a binding named `{0}` would make the one word mean two "
                                           "things\nhelp: rename the binding",
                                           {platform::clipped(b.name), what}));
    }
    return {};
}

// Runs two passes over the bindings a hold's body reads. First, each binding's expression must not
// read the binding's own name or any live value. Then no bound name may be read outside its hold:
// in the session, the workload's init or turn, any pool or stage, or the arrival.
Status Parser::check_body_bindings(ast::Program& program) {
    if (read_bindings.empty()) return {};
    const std::vector<std::string> constants = let_names(program.lets);
    const std::vector<std::string> sets = program_sets(program.lets);
    for (const Bound& b : read_bindings) {
        // A binding that reads itself is reported before any live read it may also make.
        if (expr_reads(b.expr, b.name)) return err_at(b.at, platform::fill("the binding `{}` reads itself", {platform::clipped(b.name)}));
        const auto live = live_read(b.expr, sets, constants);
        if (!live) continue;
        // A live name that is `cached` or begins with `cachedin` gets the hint about `cached`;
        // every other live name gets the hint about `set`.
        const bool cached = *live == "cached" || (live->size() > 7 && live->starts_with("cachedin"));
        return err_at(b.at, platform::fill("the body reads `{}`, and `{0}` reads `{}`: the body sees a binding that "
                                           "reads only attributes and constants\nhelp: {}",
                                           {platform::clipped(b.name), platform::clipped(*live),
                                            cached ? "in the body read `cached`, the units the admission consumed"
                                                   : "name what the body needs with a `set` in the body"}));
    }
    std::vector<std::string> bound;
    for (const Bound& b : read_bindings) bound.push_back(b.name);
    // The names are sorted and deduplicated, so `search` reports the alphabetically first bound
    // name that an expression reads.
    sort_unique(bound);
    if (bound.empty()) return {};

    // The statement lists are walked with an empty shadow, in a fixed order: the session, then the
    // workload's init, then its turn. The first stray name found wins.
    std::optional<std::string> stray = stray_read(program.session, bound, {});
    if (!stray && program.workload) stray = stray_read(program.workload->init, bound, {});
    if (!stray && program.workload) stray = stray_read(program.workload->turn, bound, {});
    const auto search = [&](const Expr& e) {
        // Once a stray name is found, every later expression is ignored.
        if (stray) return;
        const auto read = std::ranges::find_if(bound, [&](const std::string& b) { return expr_reads(e, b); });
        if (read != bound.end()) stray = *read;
    };
    for (const ast::PoolDecl& pool : program.pools) pool_expressions(pool, search);
    for (const ast::StageDecl& stage : program.stages) stage_expressions(stage, search);
    if (program.workload && program.workload->arrival) search(program.workload->arrival->value);
    if (!stray) return {};
    // The error points at the first binding of that name; the lookup always succeeds because
    // `bound` was built from `read_bindings`.
    const auto first = std::ranges::find(read_bindings, *stray, &Bound::name);
    return err_at(first->at, platform::fill("`{}` is read outside the body of the hold that binds it\nhelp: a header's "
                                            "binding is the header's and its body's; name a value the rest of the "
                                            "program reads with `set`",
                                            {platform::clipped(*stray)}));
}

// Walks the non-`let` declarations in order. Each is tested against the built-in turn attributes,
// then the attributes the program sets, then the hold bindings; the first clash is returned as an
// error.
Status Parser::check_declared_names(const std::vector<ast::Binding>& lets) {
    const std::vector<std::string> constants = let_names(lets);
    // The first definition of each name that is not a constant, found by look-up.
    const std::unordered_set<std::string_view> constant_set(constants.begin(), constants.end());
    std::unordered_map<std::string_view, const ast::Definition*> sets_of;
    for (const ast::Definition& def : defined) {
        // `try_emplace` keeps the first definition of a name, so the message cites the earliest
        // one.
        if (!constant_set.contains(def.name)) sets_of.try_emplace(def.name, &def);
    }
    // The first hold binding of each name.
    std::unordered_map<std::string_view, const Bound*> bound;
    // As with the sets, only the first binding of each name is kept.
    for (const Bound& b : bindings) bound.try_emplace(b.name, &b);
    for (const Declaration& d : declarations) {
        // `let` declarations are not checked here.
        if (d.kind == DeclarationKind::Let) continue;
        if (holds(kTurnAttributes, d.name)) {
            return err_at(d.at, one_word(d, "a built-in attribute",
                                         "name the declaration otherwise (docs/api/attributes.md lists the built-in "
                                         "attributes)"));
        }
        if (const auto found = sets_of.find(d.name); found != sets_of.end()) {
            const ast::Definition* set = found->second;
            const std::string at = std::to_string(set->span.line) + ":" + std::to_string(set->span.col);
            return err_at(d.at, one_word(d, platform::fill("an attribute the program sets at {}", {at}),
                                         "rename the declaration or the attribute"));
        }
        if (const auto binding = bound.find(d.name); binding != bound.end()) {
            return err_at(d.at, one_word(d, platform::fill("a hold's binding at {}", {place(*this, binding->second->at)}),
                                         "rename the declaration or the binding"));
        }
    }
    return {};
}

// Checks each deferred call in order. Every read must be `inf`, not a context variable, or defined
// by a `let` or a `set`. When the call takes turns, no argument may read a value the turn assigns,
// because the argument would see the value after the turn instead of the current one.
Status Parser::check_deferred(ast::Program& program, const Served& served) {
    if (deferred.empty()) return {};
    // Starts from the scheduler's turn attributes and adds every name that the workload's turn
    // statements assign.
    std::vector<std::string> turn_sets(kTurnAttributes.begin(), kTurnAttributes.end());
    if (program.workload) assigned_in(program.workload->turn, turn_sets);
    const std::vector<std::string> constants = let_names(program.lets);
    // Unlike `program_sets`, this list holds all definitions, including those that are also
    // constants.
    std::unordered_set<std::string_view> defines_set(constants.begin(), constants.end());
    for (const ast::Definition& d : defined) defines_set.insert(d.name);
    const auto defines = [&](std::string_view name) { return defines_set.contains(name); };
    for (const Deferred& call : deferred) {
        for (const std::string& r : call.reads) {
            // The first undefined context-variable read is reported through `live_message`, with
            // an empty second argument.
            if (r == "inf" || !is_context_variable(r) || defines(r)) continue;
            return std::unexpected(ParseError{live_message(call.name, "", r), call.line, call.col});
        }
        // Only calls marked as taking turns get the second check.
        if (!call.turns) continue;
        // A read counts as assigned by the turn when the turn attributes, the server's assignments
        // or the served names contain it.
        const auto assigned = std::ranges::find_if(call.reads, [&](const std::string& r) {
            return holds(turn_sets, r) || holds(served.server_assigned, r) || holds(served.served, r);
        });
        if (assigned == call.reads.end()) continue;
        return std::unexpected(ParseError{
            platform::fill("an argument of `{}` reads `{}`, which its {} assigns: it would read the new `{1}`, not this "
                           "one\nhelp: `set` the value under another name first and pass that",
                           {platform::clipped(call.name), platform::clipped(*assigned), "`turn;`"}),
            call.line, call.col});
    }
    return {};
}

}  // namespace vorn::frontend::parser
