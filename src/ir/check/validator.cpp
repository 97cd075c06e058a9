// `ir::Validator`'s checks: the moments in which each context variable and function may be read,
// expressions, calls and member references, engine guards, iterations, requests and connectors,
// and the walks that decide whether a block lets time pass and what a forked leg may contain.

#include "ir/check/validator.hpp"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "ir/check/helpers.hpp"
#include "ir/fold.hpp"
#include "ir/names.hpp"
#include "ir/print.hpp"
#include "ir/search.hpp"
#include "ir/types/cost_types.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

namespace {

// ---------------------------------------------------------------------------------------------
// Where each context variable exists. `now` is handled apart: it exists everywhere but in a gauge
// and a claim's `given`.

constexpr Moment kQueueKey[] = {Moment::QueueKey};
// `Moment` lists that `moments_of` hands out as spans; each is static storage, so the returned
// span stays valid after the call.
constexpr Moment kEvictKey[] = {Moment::EvictKey};
constexpr Moment kPsCapacity[] = {Moment::PsCapacity};
// `ntok` and `npre` are readable by a worker, a `scheduler` and a claim over iterations, all of
// which look at one engine iteration.
constexpr Moment kIterTokens[] = {Moment::Worker, Moment::Scheduler, Moment::ClaimIteration};
constexpr Moment kResidents[] = {Moment::Budget, Moment::Worker, Moment::ServeKey, Moment::Scheduler,
                                 Moment::ClaimIteration};
constexpr Moment kAttention[] = {Moment::Worker, Moment::ClaimIteration};
constexpr Moment kServePreempt[] = {Moment::ServeKey, Moment::PreemptKey};
constexpr Moment kServeKey[] = {Moment::ServeKey};
constexpr Moment kPreemptKey[] = {Moment::PreemptKey};
constexpr Moment kScheduler[] = {Moment::Scheduler};
constexpr Moment kClaimIteration[] = {Moment::ClaimIteration};
constexpr Moment kRequestSize[] = {Moment::Taking, Moment::GiveBack};
constexpr Moment kTaking[] = {Moment::Taking};
constexpr Moment kGiveBack[] = {Moment::GiveBack};

// Maps a context variable to the moments in which it exists. `now` gets an empty span because
// `ctx_var` handles it before looking here; the return after the switch covers a value outside the
// enum.
std::span<const Moment> moments_of(CtxVar v) {
    switch (v) {
        case CtxVar::Now: return {};
        case CtxVar::Waited: return kQueueKey;
        case CtxVar::Size:
        case CtxVar::Age:
        case CtxVar::Last:
        case CtxVar::Queued: return kEvictKey;
        case CtxVar::N: return kPsCapacity;
        case CtxVar::Ntok:
        case CtxVar::Npre: return kIterTokens;
        case CtxVar::Ndec:
        case CtxVar::Nres:
        case CtxVar::Kvb:
        case CtxVar::Kvp: return kResidents;
        case CtxVar::Attn: return kAttention;
        case CtxVar::Decoding:
        case CtxVar::Admission: return kServePreempt;
        case CtxVar::Remaining: return kServeKey;
        case CtxVar::Position: return kPreemptKey;
        case CtxVar::Admitted:
        case CtxVar::Preempted: return kScheduler;
        case CtxVar::Demand:
        case CtxVar::Served:
        case CtxVar::Arrived: return kClaimIteration;
        case CtxVar::Input:
        case CtxVar::Output:
        case CtxVar::Known: return kRequestSize;
        case CtxVar::Hit:
        case CtxVar::Loaded:
        case CtxVar::Requeued: return kTaking;
        case CtxVar::Finished: return kGiveBack;
    }
    return {};
}

// Passes when `v` exists at `m`. For `now` only the gauge and claim-`given` moments refuse. For
// any other variable the refusal lists every moment it exists in, joined with " or ": for `ntok`
// read at `Moment::Budget` none of Worker, Scheduler, ClaimIteration match, so the message names
// those three.
Fault ctx_var(CtxVar v, Moment m) {
    if (v == CtxVar::Now) {
        if (m == Moment::GaugeRead) {
            return "a gauge may not read `now`: it changes between events, and a gauge is held constant "
                   "between them";
        }
        if (m == Moment::ClaimGiven) {
            return "a claim's `given` may not read `now`: it is a condition on one session's attributes";
        }
        return std::nullopt;
    }
    const auto where = moments_of(v);
    for (Moment x : where) {
        if (x == m) return std::nullopt;
    }
    // An empty span here gives an empty list in the message rather than no message.
    std::string joined;
    for (std::size_t i = 0; i < where.size(); ++i) {
        if (i) joined += " or ";
        joined += display(where[i]);
    }
    return fmt::format("`{}` is read in {}, but it exists only in {}", name(v), display(m), joined);
}

// ---------------------------------------------------------------------------------------------
// Built-in functions: their argument kinds by position, and the moments that refuse them.

std::string_view arg_kind_phrase(ParamKind k) {
    switch (k) {
        case ParamKind::Number: return "an expression";
        case ParamKind::Pool: return "a pool";
        case ParamKind::Stage: return "a stage";
    }
    return "an expression";
}

// Turns an argument's syntactic kind into the parameter kind it satisfies, so `call` can compare
// it position by position with `params(f)`.
ParamKind arg_kind(const CArg& a) {
    switch (a.kind()) {
        case CArg::Kind::Expr: return ParamKind::Number;
        case CArg::Kind::Pool: return ParamKind::Pool;
        case CArg::Kind::Stage: return ParamKind::Stage;
    }
    return ParamKind::Number;
}

// The moment rules of a function: its message when `m` refuses it.
Fault fun_moment(Fun f, Moment m) {
    // Checks run in a fixed order, so the first matching rule gives the message. Arithmetic
    // functions pass everywhere, and both claim moments refuse all other functions. A claim over
    // iterations accepts only the six `live` ones. A gauge refuses four by name. `budget_left` is
    // refused in a budget and a preempt key. For example, `work(…)` in a claim over iterations is
    // refused by the `live` rule before the gauge rule is reached.
    if (is_arithmetic(f)) return std::nullopt;
    if (m == Moment::ClaimGiven || m == Moment::ClaimEnd) {
        return fmt::format("`{}(…)` reads the deployment's state, and {} reads {}", name(f), place(m),
                           m == Moment::ClaimGiven ? "the session's attributes and the constants"
                                                   : "the constants, `now` and the aggregates of the observations");
    }
    const bool live = f == Fun::Queue || f == Fun::Busy || f == Fun::Used || f == Fun::Free ||
                      f == Fun::Holders || f == Fun::Queued;
    if (m == Moment::ClaimIteration && !live) {
        return fmt::format(
            "a claim over iterations may not read `{}(…)`: it reads the deployment as the iteration starts "
            "through `queue`, `busy`, `used`, `free`, `holders` and `queued` (`work` drains between events, "
            "`budget_left` plans an iteration, `cachedin` is a session's)",
            name(f));
    }
    if (m == Moment::GaugeRead) {
        switch (f) {
            case Fun::Work:
                return "a gauge may not read `work(…)`: the work left drains between events, and a gauge is held "
                       "constant between them";
            case Fun::CachedIn: return "`cachedin` is the session's own cached prefix, and a gauge has no session";
            case Fun::Allocated: return "`allocated` is the session's own allocation, and a gauge has no session";
            case Fun::BudgetLeft:
                return "a gauge may not read `budget_left(…)`: it plans the next iteration, which evaluates the "
                       "engine's `tokens cap` and may draw";
            default: break;
        }
    }
    if (f == Fun::BudgetLeft && m == Moment::Budget) {
        return "an engine's `tokens cap` or `each at most` may not read `budget_left(…)`: budget_left plans an "
               "iteration from a `tokens cap`, so a `tokens cap` that reads it can read itself";
    }
    if (f == Fun::BudgetLeft && m == Moment::PreemptKey) {
        return "a preempt key may not read `budget_left(…)`: a victim is chosen while the iteration that would "
               "answer it is being planned";
    }
    return std::nullopt;
}

// Argument counts a `~` draw must supply: two for `Uniform`, `Erlang` and `H2`, one for the rest.
std::size_t sample_arity(DistKind d) {
    switch (d) {
        case DistKind::Uniform:
        case DistKind::Erlang:
        case DistKind::H2: return 2;
        case DistKind::Exp:
        case DistKind::Det:
        case DistKind::Bernoulli: return 1;
    }
    return 1;
}

// NaN and infinities fail `isfinite`; 3.0 passes and 2.5 fails because `trunc` changes it.
bool is_whole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// Whether the whole number `x` lies in 0 … count − 1.
bool member_number(double x, std::uint64_t count) {
    // With `count` 4, the values 0 and 3 pass; 4, −1 and 1.5 fail.
    return is_whole(x) && x >= 0 && x < static_cast<double>(count);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Expressions.

Fault Validator::attr(Slot slot) const {
    // Only a range check against the program's attribute table; moment rules are applied by
    // `expr`.
    if (slot >= p_.attrs.size()) return fmt::format("attribute slot {} out of range", slot);
    return std::nullopt;
}

// Recursively checks an expression read at moment `m` and returns the first fault in evaluation
// order. When the stack runs low, the same call is re-run on a fresh stack, so deep expressions do
// not overflow.
Fault Validator::expr(const CExpr& e, Moment m) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return expr(e, m); });
    switch (e.kind()) {
        case CExpr::Kind::Cost: {
            const auto& c = *e.as<CExpr::Cost>();
            // A cost first checks its target against the program, then checks its inner expression
            // at the same moment.
            if (auto f = validate_cost_target(p_, c.target)) return f;
            return expr(*c.x, m);
        }
        case CExpr::Kind::Num: return std::nullopt;
        case CExpr::Kind::Attr: {
            const Slot s = e.as<CExpr::Attr>()->slot;
            // Attribute reads split three ways. A statement and a claim's `given` may read any
            // attribute. The scheduler-side moments may read only attributes not listed in
            // `p_.hidden`. Moments with no session refuse every attribute.
            switch (m) {
                case Moment::Statement:
                case Moment::ClaimGiven: return attr(s);
                case Moment::HoldHeader:
                case Moment::QueueKey:
                case Moment::EvictKey:
                case Moment::ServeKey:
                case Moment::PreemptKey:
                case Moment::Taking:
                case Moment::GiveBack: {
                    if (auto f = attr(s)) return f;
                    // A linear scan of the hidden slots. The range check runs first, so
                    // `attr_name` below is given a valid slot.
                    for (Slot h : p_.hidden) {
                        if (h == s) {
                            return fmt::format("`{}` is hidden from the scheduler, but is read in {}",
                                               attr_name(p_, s), display(m));
                        }
                    }
                    return std::nullopt;
                }
                case Moment::PsCapacity:
                case Moment::Budget:
                case Moment::Worker:
                case Moment::Scheduler:
                    return fmt::format("`{}` is a session attribute, and {} has no session", attr_name(p_, s),
                                       place(m));
                case Moment::GaugeRead:
                    return fmt::format("`{}` is a session attribute, and a gauge has no session", attr_name(p_, s));
                case Moment::ClaimIteration:
                    return fmt::format(
                        "`{}` is a session attribute, and a claim over iterations reads the engine, not a session",
                        attr_name(p_, s));
                case Moment::ClaimEnd:
                    return fmt::format("`{}` is a session attribute, and a claim `at end` reads the run, not a session",
                                       attr_name(p_, s));
            }
            // Reached only for a moment outside the enum.
            return std::nullopt;
        }
        case CExpr::Kind::Ctx: return ctx_var(e.as<CExpr::Ctx>()->var, m);
        case CExpr::Kind::Sample: {
            const auto& s = *e.as<CExpr::Sample>();
            // Draws are refused for gauges and claims before the arity is checked, so a
            // wrong-arity draw in a claim reports the draw and not the count.
            if (m == Moment::GaugeRead) {
                return "a gauge may not draw (`~`): it reads the state, and a draw would move the run's streams";
            }
            if (m == Moment::ClaimGiven || m == Moment::ClaimIteration || m == Moment::ClaimEnd) {
                return "a claim may not draw (`~`): it reads and does not act, and a draw would move the run's "
                       "streams";
            }
            // For example, `~uniform` with one argument gives "takes 2 argument(s), got 1". The
            // arguments are checked only once the count matches.
            const std::size_t want = sample_arity(s.dist);
            if (s.args.size() != want) {
                return fmt::format("`~{}` takes {} argument(s), got {}", word(s.dist), want, s.args.size());
            }
            for (const auto& a : s.args) {
                if (auto f = expr(a, m)) return f;
            }
            return std::nullopt;
        }
        case CExpr::Kind::Call: return call(*e.as<CExpr::Call>(), m);
        case CExpr::Kind::Unary: return expr(*e.as<CExpr::Unary>()->x, m);
        case CExpr::Kind::Binary: {
            const auto& b = *e.as<CExpr::Binary>();
            // Both operands are checked; the left side's fault is reported first.
            if (auto f = expr(*b.a, m)) return f;
            return expr(*b.b, m);
        }
        case CExpr::Kind::Cond: {
            const auto& c = *e.as<CExpr::Cond>();
            if (auto f = expr(*c.c, m)) return f;
            if (auto f = expr(*c.a, m)) return f;
            return expr(*c.b, m);
        }
        case CExpr::Kind::Agg: {
            const auto& g = *e.as<CExpr::Agg>();
            // Aggregates belong to a claim `at end` only; the moment is checked before the
            // observation index.
            if (m != Moment::ClaimEnd) {
                return fmt::format(
                    "`{}(…)` aggregates the run's observations and is read only by a claim `at end`, but is read in {}",
                    word(g.agg), display(m));
            }
            if (g.obs >= p_.observes.size()) return fmt::format("observation {} out of range", g.obs);
            return std::nullopt;
        }
        case CExpr::Kind::Reg: {
            const RegIdx r = e.as<CExpr::Reg>()->reg;
            // A register index is range-checked at every moment. Statements, claim `given` and
            // give-back then refuse it, and every other moment may read it.
            if (r >= p_.registers.size()) return fmt::format("register {} out of range", r);
            if (m == Moment::Statement || m == Moment::ClaimGiven || m == Moment::GiveBack) {
                return fmt::format("`{}` is an engine's register (`state`), which its schedule reads; it is read in {}",
                                   shown(p_.registers[r].name), display(m));
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Checks a built-in call in four passes: the function against the moment, the argument count, each
// argument's kind against the signature by position, and then each argument's content.
// `budget_left` gets a last check on its stage.
Fault Validator::call(const CExpr::Call& c, Moment m) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return call(c, m); });
    if (auto f = fun_moment(c.fun, m)) return f;
    const auto sig = params(c.fun);
    if (c.args.size() != sig.size()) {
        return fmt::format("`{}` takes {} argument(s), got {}", name(c.fun), sig.size(), c.args.size());
    }
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        // The kinds are compared only after the count matches, so `sig[i]` is always in bounds.
        if (arg_kind(c.args[i]) != sig[i]) {
            return fmt::format("`{}` expects {} here", name(c.fun), arg_kind_phrase(sig[i]));
        }
    }
    for (const auto& a : c.args) {
        switch (a.kind()) {
            case CArg::Kind::Expr:
                if (auto f = expr(*std::get<CArg::Expr>(a.v).e, m)) return f;
                break;
            case CArg::Kind::Pool:
                // Pool and stage arguments go through `cref`, which checks the reference's range
                // and any index expression at the same moment.
                if (auto f = cref(std::get<CArg::Pool>(a.v).r, p_.pools.size(), "pool", m)) return f;
                break;
            case CArg::Kind::Stage:
                if (auto f = cref(std::get<CArg::Stage>(a.v).r, p_.stages.size(), "stage", m)) return f;
                break;
        }
    }
    if (c.fun == Fun::BudgetLeft) {
        // The reference is in range here: `cref` has passed.
        const CRef& r = std::get<CArg::Stage>(c.args[0].v).r;
        // Every stage the reference covers must be a step stage (an engine). For a reference with
        // base 5 and count 3, stages 5, 6 and 7 are tested, and the first non-step stage is
        // reported.
        for (std::uint64_t i = 0; i < r.count; ++i) {
            const CStage& s = p_.stages[r.base + i];
            if (s.step()) continue;
            // A stage that has an `index` is named as a member of its array rather than by name
            // alone.
            const std::string who =
                s.index ? fmt::format("a member of `{}`", shown(s.name)) : fmt::format("`{}`", shown(s.name));
            return fmt::format("`budget_left({})`: {} is a {} stage; only an engine has a token budget (`tokens cap`)",
                               shown(s.name), who, s.kind.word());
        }
    }
    return std::nullopt;
}

// Checks a reference to `count` consecutive entries of a table with `n` entries. An empty
// reference, or one running past `n`, is refused before its index is looked at.
Fault Validator::cref(const CRef& r, std::uint64_t n, std::string_view kind, Moment m) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return cref(r, n, kind, m); });
    if (r.count < 1 || !range_fits(r.base, r.count, n)) {
        return fmt::format("{} reference {}..{} out of range", kind, r.base, sum_text(r.base, r.count));
    }
    if (!r.index) return std::nullopt;
    const CExpr& index = *r.index;
    // Gauges and claims over iterations accept only a literal whole-number index inside the array.
    // An index computed from state is refused here even when its value would be in range.
    if (m == Moment::GaugeRead || m == Moment::ClaimIteration) {
        const auto* lit = index.as<CExpr::Num>();
        if (!lit || !member_number(lit->v, r.count)) {
            return fmt::format("{}'s {} index is a number in range (`kv[0]`, or an aggregate's `kv[k]`), not one read "
                               "from the state",
                               m == Moment::GaugeRead ? "a gauge" : "a claim", kind);
        }
    }
    // Any index that folds to a constant is range-checked. For `count` 4, an index `2 + 3` folds
    // to 5 and is reported as "0 to 3". A non-constant index is then checked as an ordinary
    // expression.
    if (auto v = constant(index); v && !member_number(*v, r.count)) {
        return fmt::format("{} index {}: a member of an array of {} is 0 to {}", kind, plain(*v), r.count,
                           r.count - 1);
    }
    return expr(index, m);
}

// ---------------------------------------------------------------------------------------------
// Engines: `only` filters, scheduler bodies, requests and connectors.

Fault Validator::only(const CExpr& e) const {
    // An `only` is checked at the serve-key moment, so it sees what a serve key sees. It must also
    // neither draw nor read the clock.
    if (auto f = expr(e, Moment::ServeKey)) return f;
    if (draws(e)) return "an `only` may not draw (`~`): it is read for every resident at every iteration";
    if (reads_clock(e)) {
        return "an `only` may not read `now` or `work(…)`: an engine whose requests it all excludes waits for the "
               "next event, and time passing is not one";
    }
    return std::nullopt;
}

// Shared by `admit … while` gates, scheduler `if` guards and `set` values. They are read at the
// scheduler moment, must not draw or read the clock, and must not call `budget_left` on a stage
// range that includes this engine.
Fault Validator::guard(StageIdx engine, const CExpr& g, std::string_view label) const {
    if (auto f = expr(g, Moment::Scheduler)) return f;
    if (draws(g)) return fmt::format("{} may not draw (`~`): it is read at every iteration", label);
    if (reads_clock(g)) {
        return fmt::format("{} may not read `now` or `work(…)`: an engine whose `scheduler` schedules nothing waits "
                           "for an event, and the clock moving is none",
                           label);
    }
    const CExpr* own = find(g, [engine](const CExpr& x) {
        const auto* c = x.as<CExpr::Call>();
        if (!c || c->fun != Fun::BudgetLeft || c->args.size() != 1) return false;
        const auto* s = std::get_if<CArg::Stage>(&c->args[0].v);
        // `base <= engine` is tested first, so the unsigned subtraction cannot wrap. For base 2
        // and count 3, engines 2, 3 and 4 match.
        return s && s->r.base <= engine && engine - s->r.base < s->r.count;
    });
    if (own) {
        return fmt::format("{} may not read this engine's `budget_left(…)`: it plans an iteration, and the schedule "
                           "is the plan",
                           label);
    }
    return std::nullopt;
}

// Walks a scheduler body, recursing into both arms of each branch, and returns the first fault.
Fault Validator::iteration(StageIdx engine, const std::vector<CIter>& body) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return iteration(engine, body); });
    for (const CIter& s : body) {
        switch (s.kind()) {
            case CIter::Kind::Serve: {
                const auto& x = std::get<CIter::Serve>(s.v);
                if (x.only) {
                    if (auto f = only(*x.only)) return f;
                }
                if (x.by) {
                    // Every sort key of a `serve … by` is read at the serve-key moment and may not
                    // draw.
                    for (const auto& key : *x.by) {
                        if (auto f = expr(key, Moment::ServeKey)) return f;
                        if (draws(key)) return serve_key_draws();
                    }
                }
                break;
            }
            case CIter::Kind::Admit: {
                const auto& x = std::get<CIter::Admit>(s.v);
                if (x.only) {
                    if (auto f = only(*x.only)) return f;
                }
                if (x.gate) {
                    if (auto f = guard(engine, *x.gate, "`admit waiting while (…)`")) return f;
                }
                break;
            }
            case CIter::Kind::Branch: {
                const auto& x = std::get<CIter::Branch>(s.v);
                if (auto f = guard(engine, x.guard, "an `if` in a `scheduler`")) return f;
                if (auto f = iteration(engine, x.then_body)) return f;
                if (auto f = iteration(engine, x.else_body)) return f;
                break;
            }
            case CIter::Kind::Set: {
                const auto& x = std::get<CIter::Set>(s.v);
                if (x.reg >= p_.registers.size()) return fmt::format("register {} out of range", x.reg);
                const Register& r = p_.registers[x.reg];
                // A `set` may only target a register owned by the engine whose schedule is being
                // checked; the register index is range-checked first.
                if (r.stage != engine) {
                    return fmt::format("`set {}`: the register is engine `{}`'s; a schedule sets its own engine's",
                                       shown(r.name), stage_name(p_, r.stage));
                }
                if (auto f = guard(engine, x.e, fmt::format("`set {}`", shown(r.name)))) return f;
                break;
            }
        }
    }
    return std::nullopt;
}

// True when the statement is sure to serve or admit on every path. A branch counts only when both
// arms contain such a statement, so an empty arm, or an arm holding only `set`s, makes it false.
bool always_serves(const CIter& s) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return always_serves(s); });
    switch (s.kind()) {
        case CIter::Kind::Serve:
        case CIter::Kind::Admit: return true;
        case CIter::Kind::Set: return false;
        case CIter::Kind::Branch: {
            const auto& b = std::get<CIter::Branch>(s.v);
            bool then_serves = false;
            // The `||` short-circuits, so once an arm is found to serve, its remaining statements
            // are not walked.
            for (const auto& x : b.then_body) then_serves = then_serves || always_serves(x);
            bool else_serves = false;
            for (const auto& x : b.else_body) else_serves = else_serves || always_serves(x);
            return then_serves && else_serves;
        }
    }
    return false;
}

Fault Validator::request(StageIdx engine, const CRequest& r) const {
    (void)engine;
    // `twice[i]` flags a pool entry whose reference repeats an earlier one. It is consulted only
    // after that entry's own range check has passed.
    const auto twice = repeated_refs(r.pools.size(), [&](std::size_t i) -> const CRef& { return r.pools[i].pool; });
    for (std::size_t i = 0; i < r.pools.size(); ++i) {
        const HoldPool& entry = r.pools[i];
        // Pools, units and `reserve` are all read at the taking moment and may not draw.
        if (auto f = cref(entry.pool, p_.pools.size(), "pool", Moment::Taking)) return f;
        if (twice[i]) return fmt::format("a request takes `{}` twice; take it once", show_pool_ref(p_, entry.pool));
        if (auto f = expr(entry.units, Moment::Taking)) return f;
        if (draws(entry.units)) return "a request's units may not draw";
        if (entry.reserve) {
            if (auto f = expr(*entry.reserve, Moment::Taking)) return f;
            if (draws(*entry.reserve)) return "a request's `reserve` may not draw";
        }
    }
    if (r.reuse) {
        if (auto f = expr(*r.reuse, Moment::Taking)) return f;
        if (draws(*r.reuse)) return "a request's `reuse` may not draw";
        // `reuse` may not read `hit` or `loaded`, because those values are computed from `reuse`
        // itself.
        const CExpr* hit = find(*r.reuse, [](const CExpr& x) {
            const auto* c = x.as<CExpr::Ctx>();
            return c && (c->var == CtxVar::Hit || c->var == CtxVar::Loaded);
        });
        if (hit) {
            return fmt::format("a request's `reuse` reads `{}`, which the admission computes from it",
                               name(hit->as<CExpr::Ctx>()->var));
        }
    }
    if (r.cache) {
        // `cache` is read when the request gives its pools back, so it is checked at the give-back
        // moment.
        if (auto f = expr(*r.cache, Moment::GiveBack)) return f;
    }
    if (r.prefix) {
        for (const auto& seg : *r.prefix) {
            for (const CExpr* part : {&seg.key, &seg.len}) {
                if (auto f = expr(*part, Moment::Taking)) return f;
                // Prefix keys and lengths must stay fixed for a given request, so any part that
                // `moves` reports is refused.
                if (moves(*part)) {
                    return "a request's `prefix` segment reads the state, the clock or a draw; a key names content, an "
                           "attribute or a number";
                }
            }
        }
    }
    // The request's record targets must be valid observation indices and valid attribute slots.
    for (ObsIdx o : {r.records.reused, r.records.prefill}) {
        if (o >= p_.observes.size()) return fmt::format("a request's record {} is not an observation", o);
    }
    for (Slot s : {r.records.admitted, r.records.first, r.records.last_reused, r.records.last_prefill}) {
        if (auto f = attr(s)) return f;
    }
    return std::nullopt;
}

Fault Validator::connector(StageIdx engine, const CConnector& c) const {
    // An engine index outside the stage table, or one naming a non-step stage, leaves `step` and
    // `req` null; the connector then has no memory to load into and no pools to save from.
    const CStep* step = engine < p_.stages.size() ? p_.stages[engine].step() : nullptr;
    const CRequest* req = step && step->request ? &*step->request : nullptr;
    bool takes_memory = false;
    if (step && step->memory && req) {
        // The request counts as taking the engine's memory when any of its pool references starts
        // at the memory pool.
        for (const auto& entry : req->pools) takes_memory = takes_memory || entry.pool.base == *step->memory;
    }
    if (c.load) {
        if (!takes_memory) return "a connector loads into the engine's memory, which its requests do not take";
        if (auto f = expr(c.load->e, Moment::Taking)) return f;
        // A `load` defines `request.loaded`, so its expression may not read that same variable.
        const CExpr* loaded = find(c.load->e, [](const CExpr& x) {
            const auto* v = x.as<CExpr::Ctx>();
            return v && v->var == CtxVar::Loaded;
        });
        if (loaded) return "a connector's `load` says what `request.loaded` is: it reads `request.hit`, not itself";
        if (draws(c.load->e)) return "a connector's load may not draw";
        if (auto f = block_index(c.load->block)) return f;
    }
    if (c.save) {
        // A `save` runs when a request gives its pools back, so it needs a request that takes at
        // least one pool.
        if (!req || req->pools.empty()) {
            return "a connector saves before a request gives its pools back, and its requests take none";
        }
        if (auto f = expr(c.save->e, Moment::GiveBack)) return f;
        if (auto f = block_index(c.save->block)) return f;
    }
    // The record and attribute-slot checks run whether or not `load` or `save` are present.
    if (c.record >= p_.observes.size()) return fmt::format("a connector's record {} is not an observation", c.record);
    if (auto f = attr(c.loaded)) return f;
    if (auto f = attr(c.load_done)) return f;
    if (c.from) {
        if (auto f = attr(*c.from)) return f;
    }
    return attr(c.saved);
}

// ---------------------------------------------------------------------------------------------
// Blocks: time passing and forked legs. Both walk nested blocks; a block that no root reaches may
// name a block outside the list or one already being walked (a cycle), which answers "no time
// passes" and "holds nothing", so the walks always end.

Fault Validator::block_index(BlockIdx b) const {
    // Walks treat a block out of range as answering no. This check is what reports the fault
    // itself.
    if (b >= p_.blocks.size()) return fmt::format("block {} out of range", b);
    return std::nullopt;
}

// Prepares the shared walk state. The arrays are resized only when the block count changes.
// Bumping `generation` makes every stamp from an earlier walk stale without clearing the arrays.
// If the counter wraps to 0, the stamps are cleared and counting restarts at 1, so stamp 0 never
// matches a live walk.
void Validator::start_walk() const {
    const std::size_t n = p_.blocks.size();
    if (walk_.open.size() != n) {
        walk_.open.assign(n, 0);
        walk_.stamp.assign(n, 0);
        walk_.answer.assign(n, 0);
        // `passes` survives across walks and is cleared only when the block count changes: it
        // keeps answers that did not depend on where a walk started.
        walk_.passes.assign(n, 0);
        walk_.generation = 0;
    }
    walk_.cycled = false;
    if (++walk_.generation == 0) {
        walk_.stamp.assign(n, 0);
        walk_.generation = 1;
    }
}

// Public entry to the time walk; it starts a fresh walk so that in-walk answers from earlier walks
// are not reused.
bool Validator::lets_time_pass(BlockIdx b) const {
    start_walk();
    return block_passes_time(b);
}

// Answers whether running block `b` lets time pass. `passes[b]` is 0 for unknown, 1 for no and 2
// for yes.
bool Validator::block_passes_time(BlockIdx b) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return block_passes_time(b); });
    if (b >= p_.blocks.size()) return false;
    if (walk_.passes[b] != 0) return walk_.passes[b] == 2;
    // Reaching a block that is still open (a cycle) answers no. Reaching one already finished in
    // this walk returns its in-walk answer. Either way the result depends on this walk, so
    // `cycled` is set.
    if (walk_.open[b] || walk_.stamp[b] == walk_.generation) {
        // An answer that depends on where this walk started (any answer kept in the walk alone
        // is one: the others are in `passes`).
        walk_.cycled = true;
        return !walk_.open[b] && walk_.answer[b] != 0;
    }
    // The caller's `cycled` flag is set aside so that this block sees only cycles met beneath it;
    // it is merged back afterwards.
    const bool cycled_before = std::exchange(walk_.cycled, false);
    walk_.open[b] = 1;
    bool passes = false;
    for (const CStmt& s : p_.blocks[b]) {
        if (const auto* loop = s.as<CStmt::Loop>()) {
            // Nothing after a `loop` runs: its body decides for the rest of the block.
            passes = block_passes_time(loop->body);
            break;
        }
        // The first statement that lets time pass decides the block; later statements are not
        // examined.
        if (stmt_passes_time(s)) {
            passes = true;
            break;
        }
    }
    walk_.open[b] = 0;
    walk_.stamp[b] = walk_.generation;
    walk_.answer[b] = passes ? 1 : 0;
    // Only a block whose sub-walk met no cycle is cached across walks. For example, if block A's
    // `loop` body is A, the inner visit finds A open and answers no with `cycled` set, so A's "no"
    // stays in the per-walk `answer` only.
    if (!walk_.cycled) walk_.passes[b] = passes ? 2 : 1;
    walk_.cycled = walk_.cycled || cycled_before;
    return passes;
}

bool Validator::stmt_passes_time(const CStmt& s) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return stmt_passes_time(s); });
    // An expression that does not fold to a constant is treated as possibly positive, so an
    // unknown amount counts as letting time pass.
    const auto positive_or_unknown = [](const CExpr& e) {
        auto v = constant(e);
        return !v || *v > 0;
    };
    switch (s.kind()) {
        case CStmt::Kind::End: return true;
        case CStmt::Kind::Run: {
            const auto& r = *s.as<CStmt::Run>();
            // `run 0` with no latency, or with a latency that folds to 0, does not pass time; `run
            // x` with non-constant `x` does.
            if (positive_or_unknown(r.work)) return true;
            return r.latency && positive_or_unknown(*r.latency);
        }
        case CStmt::Kind::Request: {
            const auto& r = *s.as<CStmt::Request>();
            return positive_or_unknown(r.input) || positive_or_unknown(r.output);
        }
        case CStmt::Kind::Hold: {
            const auto& h = *s.as<CStmt::Hold>();
            if (!h.pools.empty()) {
                // A pool with a queue tick admits only at its ticks, so waiting for it takes time.
                const CRef& first = h.pools[0].pool;
                // Time passes while waiting only if every pool the first reference covers has a
                // `queue_every` tick. A reference out of range, or an empty one, counts as having
                // no ticks, and the body then decides.
                bool ticks = first.count >= 1 && range_fits(first.base, first.count, p_.pools.size());
                for (std::uint64_t i = 0; ticks && i < first.count; ++i) {
                    ticks = p_.pools[first.base + i].queue_every.has_value();
                }
                if (ticks) return true;
            }
            return block_passes_time(h.body);
        }
        case CStmt::Kind::Branch: {
            const auto& b = *s.as<CStmt::Branch>();
            // A branch lets time pass only when both arms do; a missing arm index answers no
            // through the range check in `block_passes_time`.
            return block_passes_time(b.then_block) && block_passes_time(b.else_block);
        }
        case CStmt::Kind::Loop: return block_passes_time(s.as<CStmt::Loop>()->body);
        default: return false;
    }
}

namespace {

// The words of the statements a leg may not hold; 0 stands for none.
constexpr std::string_view kLegWords[] = {"", "`turn`", "`end`", "fork", "`join`"};

}  // namespace

// Returns the word of the first statement a forked leg may not contain, found in `s` or in any
// block nested inside it. A fresh walk is started because the leg walk reuses the `stamp` and
// `answer` arrays with a different meaning than the time walk.
std::optional<std::string_view> Validator::leg_may_not(const CStmt& s) const {
    start_walk();
    // Codes 1 to 4 index `kLegWords`; 0 means the statement is allowed.
    const std::uint8_t w = leg_word(s);
    if (w == 0) return std::nullopt;
    return kLegWords[w];
}

// Returns the first forbidden word in block `b`. An out-of-range block, or one already open in
// this walk (a cycle), answers 0, which keeps the recursion finite.
std::uint8_t Validator::leg_word_in(BlockIdx b) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return leg_word_in(b); });
    if (b >= p_.blocks.size() || walk_.open[b]) return 0;
    // A block already finished in this walk returns its stored word without walking it again.
    if (walk_.stamp[b] == walk_.generation) return walk_.answer[b];
    walk_.open[b] = 1;
    std::uint8_t w = 0;
    for (const CStmt& s : p_.blocks[b]) {
        // Statements are scanned in order and the first non-zero code wins, so the message names
        // the earliest forbidden statement.
        w = leg_word(s);
        if (w) break;
    }
    walk_.open[b] = 0;
    walk_.stamp[b] = walk_.generation;
    walk_.answer[b] = w;
    return w;
}

std::uint8_t Validator::leg_word(const CStmt& s) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return leg_word(s); });
    switch (s.kind()) {
        case CStmt::Kind::Turn: return 1;
        case CStmt::Kind::End: return 2;
        case CStmt::Kind::Fork: return 3;
        case CStmt::Kind::Join: return 4;
        // Compound statements take their code from their nested blocks; for a branch, the `then`
        // arm is tried before the `else` arm.
        case CStmt::Kind::Hold: return leg_word_in(s.as<CStmt::Hold>()->body);
        case CStmt::Kind::Branch: {
            const auto& b = *s.as<CStmt::Branch>();
            if (auto w = leg_word_in(b.then_block)) return w;
            return leg_word_in(b.else_block);
        }
        case CStmt::Kind::Loop: return leg_word_in(s.as<CStmt::Loop>()->body);
        case CStmt::Kind::While: return leg_word_in(s.as<CStmt::While>()->body);
        default: return 0;
    }
}

// Answers whether any block holds a statement of `kind`, reached or not. Fork uses the `has_fork_`
// cache and every other kind uses `has_join_`, so the scan runs once per cache for each validator.
bool Validator::program_has(CStmt::Kind kind) const {
    std::optional<bool>& known = kind == CStmt::Kind::Fork ? has_fork_ : has_join_;
    if (!known) {
        known = false;
        for (const Block& b : p_.blocks) {
            // The cache is set to false before the scan, so an empty block list answers false.
            for (const CStmt& s : b) known = *known || s.kind() == kind;
        }
    }
    return *known;
}

}  // namespace vorn::ir
