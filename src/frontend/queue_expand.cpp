// Queue expansion: every queue call replaced by its entry's statements with the call's arguments,
// member and KV source substituted, the calls among them expanded in turn, guarded against
// entries that call each other in a cycle and against expansions without bound. The walks recurse
// along the nesting of the bodies and of the calls, and guard their recursion.

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "frontend/parser/try.hpp"
#include "frontend/queue.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::queue {

namespace {

using ast::Arg;
using ast::Expr;
using ast::Ref;
using ast::Stmt;

// The placeholder stage of a transfer that reads its entry's source over the NICs.
constexpr std::string_view kPull = "@pull";

// Linear scan of the list, the fallback when no index of the names was given.
bool listed(std::span<const std::string> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// Whether `name` is in `names`, by look-up when the call gave the names' index, else in the list.
bool listed(const platform::NameMap<bool>* index, std::span<const std::string> names, std::string_view name) {
    // A null index falls back to the scan, so both forms give the same answer as long as the index
    // holds the same names as the list.
    return index ? index->contains(name) : listed(names, name);
}

// Qualifies a name by its queue: queue `q` and name `t` give `q.t`. Locals, own pools, NICs, the
// `from` record and marks all take this form.
std::string dotted(std::string_view queue, std::string_view name) { return platform::fill("{}.{}", {queue, name}); }

// A copy of an optional member index.
platform::MaybeBox<Expr> index_of(const std::optional<Expr>& e) {
    // An absent index stays absent; otherwise the held expression goes into the box.
    if (!e) return std::nullopt;
    return *e;
}

// Substitutes each element of `xs` with `f` into a new list; the first failure ends it.
template <class T, class F>
auto each(const std::vector<T>& xs, F f) -> std::expected<std::vector<T>, ExpandError> {
    // `TRY` leaves `y` holding `f(x)`'s result, read through `*y`; on a failure the partly built
    // list is never returned.
    std::vector<T> out;
    out.reserve(xs.size());
    for (const T& x : xs) {
        TRY(y, f(x));
        out.push_back(std::move(*y));
    }
    return out;
}

template <class T, class F>
auto maybe(const std::optional<T>& x, F f) -> std::expected<std::optional<T>, ExpandError> {
    // An absent value stays absent without calling `f`; a present one goes through `f`, and a
    // failure of `f` is returned as the failure of the whole.
    if (!x) return std::optional<T>{};
    TRY(y, f(*x));
    return std::optional<T>{std::move(*y)};
}

// Whether `name` is one the entry binds: `self`, a parameter or a local.
bool binds(const Ctx& ctx, std::string_view name) {
    // `self` counts as bound even in a queue that is not a family; `var` is what reports that
    // case.
    return name == "self" || listed(ctx.local_names, ctx.locals, name) || ctx.param(name) != nullptr;
}

}  // namespace

std::size_t size(std::span<const Stmt> statements) {
    // Calls name this function in full: a bare `size` of a vector would find `std::size`.
    if (platform::stack_low()) return platform::on_more_stack([&] { return queue::size(statements); });
    // When `stack_low` reports, the same walk is rerun through `on_more_stack`; the other
    // recursive walks below guard themselves the same way. Each statement counts as one plus the
    // statements of the bodies it holds, at every depth. A Branch with two statements in `then`
    // and one in `otherwise` counts 1 + 2 + 1 = 4. A call counts as one; its entry is not looked
    // into here.
    std::size_t n = 0;
    for (const Stmt& s : statements) {
        ++n;
        if (const auto* h = s.as<Stmt::Hold>()) n += queue::size(h->body);
        else if (const auto* b = s.as<Stmt::Branch>()) n += queue::size(b->then) + queue::size(b->otherwise);
        else if (const auto* l = s.as<Stmt::Loop>()) n += queue::size(l->body);
        else if (const auto* w = s.as<Stmt::While>()) n += queue::size(w->body);
        else if (const auto* f = s.as<Stmt::Fork>()) n += queue::size(f->body);
    }
    return n;
}

// ---- Substitution ----

std::string Ctx::local(const std::string& name) const {
    // Only names listed as the entry's locals are qualified: local `t` in queue `q` becomes `q.t`.
    // Any other name is kept as written.
    return listed(local_names, locals, name) ? dotted(queue->name, name) : name;
}

const std::pair<std::string, Expr>* Ctx::param(std::string_view name) const {
    // With an index, the map gives the parameter's position in `params`. An absent name gives
    // null, and so does a position past the end of `params`.
    if (param_at) {
        const auto at = param_at->find(name);
        return at == param_at->end() || at->second >= params.size() ? nullptr : &params[at->second];
    }
    // Without an index the parameters are searched in order, so for a duplicated name the first
    // one wins.
    const auto p = std::ranges::find(params, name, &std::pair<std::string, Expr>::first);
    return p == params.end() ? nullptr : &*p;
}

std::expected<void, ExpandError> Ctx::grow(std::size_t parts) const {
    // With no `Growth` there is no bound. Otherwise every unit of substitution is charged, and a
    // refused charge becomes an error that names the queue.
    if (growth == nullptr || growth->charge(parts)) return {};
    return std::unexpected(ExpandError{growth_refusal(platform::fill("a call of queue `{}`", {platform::clipped(queue->name)})), span});
}

std::expected<Expr, ExpandError> Ctx::var(const std::string& name) const {
    // `self` stands for the member's index, and that index exists only when the queue is a family.
    if (name == "self") {
        if (!self_index) {
            return std::unexpected(
                ExpandError{platform::fill("`self` inside queue `{}`, which is not a family", {platform::clipped(queue->name)}), span});
        }
        return *self_index;
    }
    if (const auto* p = param(name)) {
        // `param` returns a pointer into `params`, so the difference is the parameter's position
        // and the index into `param_parts`. A position with no recorded parts charges 1. With
        // `param_parts` {1, 1, 5}, reading the third parameter charges 5.
        const auto k = static_cast<std::size_t>(p - params.data());
        TRY_STATUS(grow(k < param_parts.size() ? param_parts[k] : 1));
        return p->second;
    }
    // Locals read as their qualified names; any other name is left for the caller's scope.
    if (listed(local_names, locals, name)) return Expr::var(dotted(queue->name, name));
    return Expr::var(name);
}

std::expected<Expr, ExpandError> Ctx::ref_var(const Ref& r) const {
    TRY(v, var(r.name));
    // The substituted value keeps the reference's place when it had one.
    if (r.span) return Expr::located(*r.span, std::move(*v));
    return std::move(*v);
}

std::expected<Ref, ExpandError> Ctx::reference(const Ref& r) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return reference(r); });
    // The cases are tried in order: the source KV named by `from`, the queue's own pools, the
    // queue's own stage, then every other reference.
    const std::string_view q = queue->name;
    if (from && r.name == from->first) {
        if (r.index) {
            return std::unexpected(ExpandError{
                platform::fill("`{}` is the KV this request leased on `{0}`: it takes no index", {platform::clipped(r.name)}), span});
        }
        // The name bound by `from` becomes the reference the caller passed, index and all, so it
        // cannot take a further index.
        return from->second;
    }
    if (listed(own_pools, queue->pools, r.name)) {
        if (r.index) {
            return std::unexpected(ExpandError{
                platform::fill("`{}[…]` inside queue `{}`: an own pool is the member's; write `{}`", {platform::clipped(r.name), platform::clipped(q), platform::clipped(r.name)}),
                span});
        }
        // An own pool is qualified by the queue and indexed by the member, e.g. pool `kv` in queue
        // `q` becomes `q.kv[self]`. In a queue that is not a family it stays unindexed.
        return Ref{r.span, dotted(q, r.name), index_of(self_index)};
    }
    if (r.name == q) {
        if (r.index) {
            return std::unexpected(ExpandError{
                platform::fill("`{}[…]` inside queue `{}`: the own stage is the member's; write `{}`", {platform::clipped(r.name), platform::clipped(q), platform::clipped(r.name)}),
                span});
        }
        // The own stage keeps its bare name and only gains the member's index.
        return Ref{r.span, r.name, index_of(self_index)};
    }
    // A reference to anything outside the entry passes unchanged. Its index is an expression of
    // the entry, so it is substituted.
    if (!r.index) return r;
    TRY(i, expr(*r.index));
    return Ref{r.span, r.name, std::move(*i)};
}

std::expected<Arg, ExpandError> Ctx::arg(const Arg& a) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return arg(a); });
    if (const Expr* e = a.as_expr()) {
        TRY(x, expr(*e));
        return Arg::expr(std::move(*x));
    }
    const Ref& r = *a.as_ref();
    // An unindexed reference to a name the entry binds is a value, not a resource. A parameter `n`
    // passed on becomes its argument's expression, so the result turns from a reference into an
    // expression argument.
    if (!r.index && binds(*this, r.name)) {
        TRY(x, ref_var(r));
        return Arg::expr(std::move(*x));
    }
    TRY(x, reference(r));
    return Arg::ref(std::move(*x));
}

std::expected<Expr, ExpandError> Ctx::expr(const Expr& e) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return expr(e); });
    // Every node charges one unit. For `a + 1`, the Binary, the Var and the Num charge 3, plus the
    // parts of `a`'s argument if `a` is a parameter.
    TRY_STATUS(grow(1));
    const auto sub = [this](const Expr& x) { return expr(x); };
    const auto sub_arg = [this](const Arg& x) { return arg(x); };
    return std::visit(
        [&](const auto& x) -> std::expected<Expr, ExpandError> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Located>) {
                TRY(inner, expr(*x.inner));
                // A parameter read where its argument is placed already stands at the argument's
                // place: a chain of calls passing it on would otherwise wrap it once more at
                // every call.
                if (inner->template as<Expr::Located>() && x.inner->template as<Expr::Var>()) return std::move(*inner);
                return Expr::located(x.span, std::move(*inner));
            } else if constexpr (std::is_same_v<T, Expr::Num>) {
                // Numbers hold nothing to substitute.
                return e;
            } else if constexpr (std::is_same_v<T, Expr::Var>) {
                return var(x.name);
            } else if constexpr (std::is_same_v<T, Expr::Sample>) {
                TRY(args, each(x.args, sub));
                return Expr::sample(x.dist, std::move(*args));
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                // Every call but `cost` with arguments substitutes its arguments through `arg`,
                // which keeps references as references unless they name something the entry binds.
                if (x.fun != "cost" || x.args.empty()) {
                    TRY(args, each(x.args, sub_arg));
                    return Expr::call(x.fun, std::move(*args));
                }
                // `cost`'s resources stay references; its last argument is the amount, a value.
                std::vector<Arg> args;
                args.reserve(x.args.size());
                for (std::size_t i = 0; i < x.args.size(); ++i) {
                    const Arg& a = x.args[i];
                    // In `cost(gpu, n)`, `gpu` is resolved as a resource reference and `n` is read
                    // as a value.
                    const bool amount = i + 1 == x.args.size();
                    if (const Expr* v = a.as_expr()) {
                        TRY(y, expr(*v));
                        args.push_back(Arg::expr(std::move(*y)));
                    } else if (amount) {
                        // A bare name in the amount's place is read as a variable, even when the
                        // entry binds no such name; `var` then leaves the name as written.
                        TRY(y, ref_var(*a.as_ref()));
                        args.push_back(Arg::expr(std::move(*y)));
                    } else {
                        TRY(y, reference(*a.as_ref()));
                        args.push_back(Arg::ref(std::move(*y)));
                    }
                }
                return Expr::call(x.fun, std::move(args));
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                TRY(operand, expr(*x.operand));
                return Expr::unary(x.op, std::move(*operand));
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                TRY(left, expr(*x.left));
                TRY(right, expr(*x.right));
                return Expr::binary(x.op, std::move(*left), std::move(*right));
            } else if constexpr (std::is_same_v<T, Expr::Cond>) {
                TRY(c, expr(*x.cond));
                TRY(a, expr(*x.then));
                TRY(b, expr(*x.otherwise));
                return Expr::cond(std::move(*c), std::move(*a), std::move(*b));
            } else if constexpr (std::is_same_v<T, Expr::Over>) {
                // The body is substituted as a whole, so an index that shares a name with a
                // parameter, a local, `self` or the source would have its reads rewritten into
                // that binding. The index itself is never renamed.
                if (binds(*this, x.index) || (from && from->first == x.index)) {
                    return std::unexpected(ExpandError{
                        platform::fill("`{} {} in` inside queue `{}`: `{1}` is a name of the entry; give the index its own",
                                       {ast::word(x.agg), platform::clipped(x.index), platform::clipped(queue->name)}),
                        span});
                }
                TRY(count, expr(*x.count));
                TRY(body, expr(*x.body));
                return Expr::over(x.agg, x.index, std::move(*count), std::move(*body));
            } else {
                static_assert(std::is_same_v<T, Expr::Unread>);
                TRY(args, each(x.args, sub_arg));
                TRY(value, expr(*x.value));
                return Expr::unread(std::move(*args), std::move(*value));
            }
        },
        e.v);
}

std::expected<Stmt, ExpandError> Ctx::stmt(const Stmt& s) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return stmt(s); });
    const auto sub = [this](const Expr& x) { return expr(x); };
    const auto sub_ref = [this](const Ref& x) { return reference(x); };
    const auto sub_arg = [this](const Arg& x) { return arg(x); };
    return std::visit(
        [&](const auto& x) -> std::expected<Stmt, ExpandError> {
            using T = std::decay_t<decltype(x)>;
            // These statements carry nothing of the entry to substitute and are returned as they
            // are.
            if constexpr (std::is_same_v<T, Stmt::Server> || std::is_same_v<T, Stmt::Route> ||
                          std::is_same_v<T, Stmt::Turn> || std::is_same_v<T, Stmt::Request> ||
                          std::is_same_v<T, Stmt::End> || std::is_same_v<T, Stmt::Join>) {
                return s;
            } else if constexpr (std::is_same_v<T, Stmt::Declare>) {
                // Declarations, assignments and `choose` targets rename their variable as the
                // entry's local, so their reads (through `var`) and writes stay in step.
                return Stmt{Stmt::Declare{local(x.name), x.type}};
            } else if constexpr (std::is_same_v<T, Stmt::Set>) {
                TRY(v, expr(x.value));
                return Stmt{Stmt::Set{local(x.name), std::move(*v)}};
            } else if constexpr (std::is_same_v<T, Stmt::Observe>) {
                TRY(v, expr(x.value));
                // An observation keeps its name as written; only its value is substituted.
                return Stmt{Stmt::Observe{x.name, std::move(*v)}};
            } else if constexpr (std::is_same_v<T, Stmt::Hold>) {
                // Every part of the hold is substituted: its pool takes, its optional terms, its
                // prefix pairs, its lease and its body. The body goes through `stmts`, so pulls
                // and growth charges apply inside it too.
                Stmt::Hold h;
                h.pools.reserve(x.pools.size());
                for (const ast::PoolTake& t : x.pools) {
                    TRY(pool, reference(t.pool));
                    TRY(units, expr(t.units));
                    TRY(reserve, maybe(t.reserve, sub));
                    h.pools.push_back({std::move(*pool), std::move(*units), std::move(*reserve)});
                }
                TRY(reuse, maybe(x.reuse, sub));
                TRY(cache, maybe(x.cache, sub));
                h.reuse = std::move(*reuse);
                h.cache = std::move(*cache);
                if (x.prefix) {
                    std::vector<ast::PrefixPair> pairs;
                    pairs.reserve(x.prefix->size());
                    for (const ast::PrefixPair& p : *x.prefix) {
                        TRY(key, expr(p.key));
                        TRY(len, expr(p.len));
                        pairs.push_back({std::move(*key), std::move(*len)});
                    }
                    h.prefix = std::move(pairs);
                }
                if (x.lease) {
                    TRY(pool, reference(x.lease->ref));
                    TRY(amount, expr(x.lease->amount));
                    h.lease = ast::RefAmount{std::move(*pool), std::move(*amount)};
                }
                TRY(body, stmts(x.body));
                h.body = std::move(*body);
                return Stmt{std::move(h)};
            } else if constexpr (std::is_same_v<T, Stmt::Grow> || std::is_same_v<T, Stmt::Shrink>) {
                TRY(pool, reference(x.pool));
                TRY(units, expr(x.units));
                return Stmt{T{std::move(*pool), std::move(*units)}};
            } else if constexpr (std::is_same_v<T, Stmt::Load>) {
                TRY(pool, reference(x.pool));
                TRY(amount, expr(x.amount));
                return Stmt{Stmt::Load{std::move(*pool), std::move(*amount)}};
            } else if constexpr (std::is_same_v<T, Stmt::Drop> || std::is_same_v<T, Stmt::Release>) {
                TRY(pool, reference(x.pool));
                return Stmt{T{std::move(*pool)}};
            } else if constexpr (std::is_same_v<T, Stmt::Run>) {
                // The run is copied first so that the fields not rewritten below, such as its
                // share and its poster, are kept.
                Stmt::Run r = x;
                TRY(stage, reference(x.stage));
                TRY(growing, maybe(x.growing, sub_ref));
                TRY(also, each(x.also, sub_ref));
                TRY(work, expr(x.work));
                TRY(latency, maybe(x.latency, sub));
                r.stage = std::move(*stage);
                r.growing = std::move(*growing);
                r.also = std::move(*also);
                r.work = std::move(*work);
                r.latency = std::move(*latency);
                return Stmt{std::move(r)};
            } else if constexpr (std::is_same_v<T, Stmt::Branch>) {
                TRY(c, expr(x.cond));
                TRY(then, stmts(x.then));
                TRY(otherwise, stmts(x.otherwise));
                return Stmt{Stmt::Branch{std::move(*c), std::move(*then), std::move(*otherwise)}};
            } else if constexpr (std::is_same_v<T, Stmt::Loop> || std::is_same_v<T, Stmt::Fork>) {
                TRY(body, stmts(x.body));
                return Stmt{T{std::move(*body)}};
            } else if constexpr (std::is_same_v<T, Stmt::While>) {
                TRY(c, expr(x.cond));
                TRY(body, stmts(x.body));
                return Stmt{Stmt::While{std::move(*c), std::move(*body)}};
            } else if constexpr (std::is_same_v<T, Stmt::Choose>) {
                TRY(count, expr(x.count));
                TRY(key, each(x.key, sub));
                return Stmt{Stmt::Choose{local(x.var), std::move(*count), std::move(*key)}};
            } else if constexpr (std::is_same_v<T, Stmt::Call>) {
                // A call is only substituted here: its queue, arguments, source and target.
                // Replacing it by its entry is left to `expand_into`.
                TRY(q, reference(x.queue));
                TRY(args, each(x.args, sub));
                TRY(source, maybe(x.from, sub_ref));
                std::optional<ast::RefAmount> to;
                if (x.to) {
                    TRY(pool, reference(x.to->ref));
                    TRY(amount, expr(x.to->amount));
                    to = ast::RefAmount{std::move(*pool), std::move(*amount)};
                }
                return Stmt{Stmt::Call{std::move(*q), x.verb, std::move(*args), std::move(*source), std::move(to)}};
            } else if constexpr (std::is_same_v<T, Stmt::Engine>) {
                TRY(engine, reference(x.engine));
                TRY(input, expr(x.input));
                TRY(output, expr(x.output));
                return Stmt{Stmt::Engine{std::move(*engine), std::move(*input), std::move(*output)}};
            } else if constexpr (std::is_same_v<T, Stmt::Mark>) {
                // A mark becomes an assignment of `now` to the queue-qualified name, e.g. `mark t`
                // in queue `q` becomes `q.t = now`.
                return Stmt{Stmt::Set{dotted(queue->name, x.name), Expr::var("now")}};
            } else {
                static_assert(std::is_same_v<T, Stmt::Unread>);
                TRY(args, each(x.args, sub_arg));
                return Stmt{Stmt::Unread{std::move(*args)}};
            }
        },
        s.v);
}

std::expected<std::vector<Stmt>, ExpandError> Ctx::stmts(std::span<const Stmt> body) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return stmts(body); });
    // `stmts` turns a `@pull` run into a real transfer and, for queues that take a source, records
    // the source member before each engine statement; every other statement goes through `stmt`.
    std::vector<Stmt> out;
    out.reserve(body.size());
    for (const Stmt& s : body) {
        const auto* run = s.as<Stmt::Run>();
        if (run && run->stage.name == kPull) {
            // The transfer reads the source's KV over the NICs of the relation the queue reads
            // through: the source's NIC and this member's, at the relation's latency and share.
            const std::string_view q = queue->name;
            // A pull needs the relation through which the queue reads; without it the error spells
            // out the declarations that would supply one.
            if (!queue->takes) {
                return std::unexpected(ExpandError{
                    platform::fill("`{}`'s `transfer` names no NIC and `{}` pulls from no queue, nor is pushed to: "
                                   "declare `kvt.nixl_pull (SOURCE, {});` or `kvt.nixl_push (SOURCE, {});` "
                                   "(`use \"std/kvt\";`), or write `transfer on …`",
                                   {platform::clipped(q), platform::clipped(q), platform::clipped(q), platform::clipped(q)}),
                    span});
            }
            // The transfer's stage is indexed by the source member, which comes from the call's
            // `from`.
            if (!from) return std::unexpected(ExpandError{"a read takes `from` the entry's source", span});
            TRY(work, expr(run->work));
            const Takes& takes = *queue->takes;
            const std::string source_nic = dotted(takes.from, "nic");
            const std::string own_nic = dotted(q, "nic");
            // The cost spans both NICs: the source's NIC unindexed, and this member's NIC at
            // `self`'s index.
            const std::array<Ref, 2> nics{Ref{std::nullopt, source_nic, {}}, Ref{std::nullopt, own_nic, index_of(self_index)}};
            Stmt::Run pull;
            // The run is staged on the source NIC, at the member of the source that the call
            // named.
            pull.stage = Ref{span, source_nic, from->second.index};
            pull.also.push_back(Ref{span, own_nic, index_of(self_index)});
            pull.work = Expr::cost(nics, std::move(*work));
            pull.latency = takes.latency;
            pull.share = takes.share;
            // The poster is the queue whose latency the relation's is: the reader for a pull,
            // the source for a push.
            pull.poster = takes.push ? 0 : 1;
            out.push_back(Stmt{std::move(pull)});
            // The `@pull` run is replaced by the transfer, not kept beside it.
            continue;
        }
        if (s.as<Stmt::Engine>() && queue->takes) {
            // The request records which member of the source its KV came from: none (-1), the
            // member the call named, or the single source queue (0).
            Expr member = Expr::num(from ? 0 : -1);
            if (from && from->second.index) member = *from->second.index;
            out.push_back(Stmt{Stmt::Set{dotted(queue->name, "from"), std::move(member)}});
        }
        // Each statement is charged before the stop request is checked, and both come before its
        // substitution.
        TRY_STATUS(grow(1));
        if (platform::stop_asked()) return std::unexpected(ExpandError{std::string(platform::kStopped), span});
        TRY(done, stmt(s));
        out.push_back(std::move(*done));
    }
    return out;
}

// ---- Expansion ----

std::expected<void, ExpandError> expand(std::vector<Stmt>& statements, std::span<const QueueDecl> queues,
                                        Growth* growth) {
    // One call stack and one counter serve the whole expansion, so the bound counts statements
    // across every call, at every depth.
    CallStack stack;
    std::size_t counter = 0;
    return expand_at(statements, QueueIndex(queues), stack, counter, growth);
}

namespace {

// Appends to `out` the statements of `in`, each queue call replaced by its entry's statements
// expanded in their turn. A call's statements are written straight into `out` rather than
// gathered level by level, so that a chain of calls N deep writes each statement once, not once
// per level above it.
std::expected<void, ExpandError> expand_into(std::vector<Stmt>& in, std::vector<Stmt>& out,
                                             const QueueIndex& queues, CallStack& stack,
                                             std::size_t& counter, Growth* growth) {
    // Nested bodies are expanded in place first, so calls inside a hold, branch or loop are
    // replaced there and the statement holding them stays in `out` as a whole.
    if (platform::stack_low()) {
        return platform::on_more_stack([&] { return expand_into(in, out, queues, stack, counter, growth); });
    }
    const auto nested = [&](std::vector<Stmt>& body) { return expand_at(body, queues, stack, counter, growth); };
    for (Stmt& s : in) {
        // A stop request ends the walk between statements, with an empty span.
        if (platform::stop_asked()) return std::unexpected(ExpandError{std::string(platform::kStopped), {}});
        if (auto* h = s.as<Stmt::Hold>()) {
            TRY_STATUS(nested(h->body));
        } else if (auto* b = s.as<Stmt::Branch>()) {
            TRY_STATUS(nested(b->then));
            TRY_STATUS(nested(b->otherwise));
        } else if (auto* l = s.as<Stmt::Loop>()) {
            TRY_STATUS(nested(l->body));
        } else if (auto* w = s.as<Stmt::While>()) {
            TRY_STATUS(nested(w->body));
        } else if (auto* f = s.as<Stmt::Fork>()) {
            TRY_STATUS(nested(f->body));
        }
        const auto* c = s.as<Stmt::Call>();
        if (!c) {
            // Everything but a call is moved to `out` as it is; the call itself never reaches
            // `out`, only what it expands to.
            out.push_back(std::move(s));
            continue;
        }
        const diagnostic::Span span = c->queue.span.value_or(diagnostic::Span{});
        // The key tells apart the same entry called with a source and without one, except for
        // `transfer`, whose source does not count. So `q.read from s` and a plain `q.read` are
        // different keys.
        CallKey key{c->queue.name, c->verb, c->from.has_value() && c->verb != "transfer"};
        // A key already on the stack means this call is nested inside a call of the same entry.
        if (stack.contains(key)) {
            return std::unexpected(ExpandError{
                platform::fill("`{}.{}`: the entries call each other in a cycle", {platform::clipped(key.queue), platform::clipped(key.verb)}), span});
        }
        TRY(body, call(c->queue, c->verb, c->args, c->from, c->to, queues, span, growth));
        // The entry's statements are counted before their own calls are expanded, and those are
        // counted again when each expands. An entry that calls another twice therefore adds that
        // entry's size twice.
        counter += queue::size(*body);
        if (counter > kMaxExpanded) {
            return std::unexpected(ExpandError{
                platform::fill("`{}.{}`: the queue calls expand to more than {} statements; an entry that calls "
                               "others more than once multiplies them",
                               {platform::clipped(key.queue), platform::clipped(key.verb), std::to_string(kMaxExpanded)}),
                span});
        }
        const bool route = key.verb == "route";
        // A routed call is wrapped: server on and a route to the queue before, the route cleared
        // and server off after.
        if (route) {
            out.push_back(Stmt{Stmt::Server{true}});
            out.push_back(Stmt{Stmt::Route{key.queue}});
        }
        stack.insert(key);
        auto expanded = expand_into(*body, out, queues, stack, counter, growth);
        // The key is taken off before the result is checked, so a failure deeper down leaves the
        // stack as it was before this call.
        stack.erase(key);
        if (!expanded) return expanded;
        if (route) {
            out.push_back(Stmt{Stmt::Route{std::nullopt}});
            out.push_back(Stmt{Stmt::Server{false}});
        }
    }
    return {};
}

}  // namespace

std::expected<void, ExpandError> expand_at(std::vector<Stmt>& statements, std::span<const QueueDecl> queues,
                                           CallStack& stack, std::size_t& counter, Growth* growth) {
    // Builds an index of the declarations and forwards, keeping the caller's stack and counter.
    return expand_at(statements, QueueIndex(queues), stack, counter, growth);
}

std::expected<void, ExpandError> expand_at(std::vector<Stmt>& statements, const QueueIndex& queues,
                                           CallStack& stack, std::size_t& counter, Growth* growth) {
    if (platform::stack_low()) {
        return platform::on_more_stack([&] { return expand_at(statements, queues, stack, counter, growth); });
    }
    // The list is taken out and rebuilt in `out`. On a failure the function returns before the
    // assignment, leaving `statements` empty.
    std::vector<Stmt> in = std::exchange(statements, {});
    std::vector<Stmt> out;
    out.reserve(in.size());
    TRY_STATUS(expand_into(in, out, queues, stack, counter, growth));
    statements = std::move(out);
    return {};
}

}  // namespace vorn::frontend::queue
