// The role table and its lookups, and the check of one queue call against the declared queues
// that yields the statements replacing it.

#include "frontend/queue.hpp"

#include <algorithm>
#include <array>

#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::queue {

namespace {

// The columns follow `RoleSig`: role, verb, params, takes_from, link. `agg` and `decode` share the
// verb `decode` and differ only in `takes_from`, which is how `role_of_verb` tells `decode (…)
// from Q` from `decode (…)`. `l2` has no verb, so `role_of_verb` never returns it.
constexpr std::array<RoleSig, 6> kRoles{{
    {"gateway", "route", 0, false, false},
    {"prefill", "prefill", 1, false, false},
    {"agg", "decode", 1, false, false},
    {"decode", "decode", 1, true, false},
    {"link", "transfer", 1, false, true},
    {"l2", "", 0, false, false},
}};

// Builds the error side of the expected result, so each check in `call` can return it directly.
std::unexpected<ExpandError> fail(diagnostic::Span span, std::string message) {
    return std::unexpected(ExpandError{std::move(message), span});
}

// Why the call finds no entry: the form the queue has instead, or the statement a link without
// a `transfer` entry is used through.
std::string missing_entry(const QueueDecl& q, std::string_view verb, bool wants_from, bool link_transfer) {
    // Probes the opposite form of the entry. If the queue has the verb only with the other use of
    // `from`, the suffix names that form. For example, calling `decode (x) from P` on a queue with
    // only `decode (x)` gives ": `Q` has only `decode (…)`, without `from`". Otherwise a link
    // transfer gets the `transfer` hint, and any other call gets an empty suffix.
    const std::string_view name = q.name;
    if (q.entry(verb, !wants_from)) {
        return wants_from ? platform::fill(": `{}` has only `{} (…)`, without `from`", {platform::clipped(name), platform::clipped(verb)})
                          : platform::fill(": `{}` has only `{} (…) from …`", {platform::clipped(name), platform::clipped(verb)});
    }
    if (link_transfer) return platform::fill("; its `serve` is its cost: `transfer on {}[…] (n) from S to P (m);`", {platform::clipped(name)});
    return {};
}

}  // namespace

// `names_` is filled in the same order as the span, so `of` can index it by a queue's offset.
// Because `try_emplace` does not overwrite, `first_` keeps the earliest queue of a repeated name,
// and `params` keeps the first position of a repeated parameter.
QueueIndex::QueueIndex(std::span<const QueueDecl> queues) : queues_(queues) {
    names_.reserve(queues.size());
    for (std::size_t i = 0; i < queues.size(); ++i) {
        const QueueDecl& q = queues[i];
        first_.try_emplace(q.name, i);
        Names& n = names_.emplace_back();
        for (const std::string& pool : q.pools) n.pools.try_emplace(pool, true);
        for (const Entry& e : q.entries) {
            auto& locals = n.locals.emplace_back();
            for (const std::string& local : e.locals) locals.try_emplace(local, true);
            auto& params = n.params.emplace_back();
            for (std::size_t k = 0; k < e.params.size(); ++k) params.try_emplace(e.params[k], k);
        }
    }
}

const QueueDecl* QueueIndex::find(std::string_view name) const {
    const auto at = first_.find(name);
    return at == first_.end() ? nullptr : &queues_[at->second];
}

// The index is the address offset within the span, so `q` must be an element of that span and not
// a copy of one.
const QueueIndex::Names& QueueIndex::of(const QueueDecl& q) const {
    return names_[static_cast<std::size_t>(&q - queues_.data())];
}

const platform::NameMap<bool>& QueueIndex::pools(const QueueDecl& q) const { return of(q).pools; }

const platform::NameMap<bool>& QueueIndex::locals(const QueueDecl& q, const Entry& e) const {
    // The entry's offset in `q.entries` selects its map, so `e` must be an element of that vector.
    return of(q).locals[static_cast<std::size_t>(&e - q.entries.data())];
}

const platform::NameMap<std::size_t>& QueueIndex::params(const QueueDecl& q, const Entry& e) const {
    return of(q).params[static_cast<std::size_t>(&e - q.entries.data())];
}

std::span<const RoleSig> roles() { return kRoles; }

const RoleSig* RoleSig::named(std::string_view name) {
    const auto row = std::ranges::find(kRoles, name, &RoleSig::role);
    return row == kRoles.end() ? nullptr : &*row;
}

std::string RoleSig::entry() const {
    // For example, the `decode` row gives "`decode (…) from Q`", and the `gateway` row, with no
    // parameters, gives "`route`".
    return platform::fill("`{}{}{}`", {platform::clipped(verb), params != 0 ? " (…)" : "", takes_from ? " from Q" : ""});
}

const RoleSig* role_of_verb(std::string_view verb, bool has_from) {
    for (const RoleSig& row : kRoles) {
        // Rows with an empty verb are skipped, so `l2` never matches, even for an empty verb.
        if (!row.verb.empty() && row.verb == verb && row.takes_from == has_from) return &row;
    }
    return nullptr;
}

const Entry* QueueDecl::entry(std::string_view verb, bool has_from) const {
    const auto e = std::ranges::find_if(entries, [&](const Entry& x) { return x.verb == verb && x.from.has_value() == has_from; });
    return e == entries.end() ? nullptr : &*e;
}

std::expected<std::vector<ast::Stmt>, ExpandError> call(const ast::Ref& queue, std::string_view verb,
                                                        std::span<const ast::Expr> args,
                                                        const std::optional<ast::Ref>& from,
                                                        const std::optional<ast::RefAmount>& to,
                                                        std::span<const QueueDecl> queues, diagnostic::Span span,
                                                        Growth* growth) {
    // This form builds a fresh index on every call. A caller making many calls can build one
    // `QueueIndex` and use the overload below.
    return call(queue, verb, args, from, to, QueueIndex(queues), span, growth);
}

std::expected<std::vector<ast::Stmt>, ExpandError> call(const ast::Ref& queue, std::string_view verb,
                                                        std::span<const ast::Expr> args,
                                                        const std::optional<ast::Ref>& from,
                                                        const std::optional<ast::RefAmount>& to,
                                                        const QueueIndex& queues, diagnostic::Span span,
                                                        Growth* growth) {
    const std::string_view qn = queue.name;
    const QueueDecl* q = queues.find(qn);
    if (!q) return fail(span, platform::fill("`{}.{}`: no queue `{}` is declared", {platform::clipped(qn), platform::clipped(verb), platform::clipped(qn)}));
    // Whether a call has an index must match whether the queue is a family, in both directions.
    if (queue.index && !q->family) {
        return fail(span, platform::fill("`{}[…].{}`: `{}` is one queue, not a family", {platform::clipped(qn), platform::clipped(verb), platform::clipped(qn)}));
    }
    if (!queue.index && q->family) {
        return fail(span, platform::fill("`{}.{}`: `{}` is a family of {}; index it",
                                         {platform::clipped(qn), platform::clipped(verb), platform::clipped(qn), std::to_string(q->members)}));
    }

    // A link's `transfer` takes its `from` as the pool it reads, so it selects the plain entry.
    const RoleSig* link = role_of_verb(verb, false);
    // For the link row's `transfer`, the `from` names the pool that is read, so it does not select
    // the `from` form of the entry.
    const bool link_transfer = link && link->link;
    const bool wants_from = from.has_value() && !link_transfer;
    const Entry* e = q->entry(verb, wants_from);
    if (!e) {
        return fail(span, platform::fill("`{}.{}`: queue `{}` has no such entry{}",
                                         {platform::clipped(qn), platform::clipped(verb), platform::clipped(qn), missing_entry(*q, verb, wants_from, link_transfer)}));
    }

    if (wants_from) {
        const std::string& written = from->name;
        // Only the part before the first `.` is compared with the entry's declared source. With
        // `from P`, both `P` and `P.kv` pass and `R.kv` fails. With no `.`, `find` returns npos
        // and the whole name is compared.
        const std::string first = written.substr(0, written.find('.'));
        if (first != *e->from) {
            const QueueDecl* source = queues.find(*e->from);
            const std::string shown = source && source->family ? *e->from + "[…]" : *e->from;
            const std::string coded = diagnostic::message(
                diagnostic::Code::CallFrom, "`{}.{} (…) from {}`: the entry takes the KV `from {}`",
                {qn, verb, written, *e->from});
            return fail(span, platform::fill("{}\nhelp: call it `from {}`; or, to take the KV from `{}`, write the "
                                             "entry `{} (…) from {2}` and the relation from `{2}` to `{4}`",
                                             {coded, shown, first, platform::clipped(verb), platform::clipped(qn)}));
        }
    }

    // The argument count must equal the parameter count exactly.
    if (args.size() != e->params.size()) {
        return fail(span, platform::fill("`{}.{}` takes {} argument(s), got {}",
                                         {platform::clipped(qn), platform::clipped(verb), std::to_string(e->params.size()), std::to_string(args.size())}));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].any(ast::Expr::draws)) {
            return fail(span, platform::fill("`{}.{}`: the argument for `{}` draws a sample; a parameter is "
                                             "substituted, so a name used twice would draw twice",
                                             {platform::clipped(qn), platform::clipped(verb), platform::clipped(e->params[i])}));
        }
    }

    // A source that names no queue is passed on as written. A queue source must lease a pool,
    // every one of its entries must always lease, and its index must match its family form. It
    // then becomes `S.leased` with the written index; `from P[i]` where `P` leases `kv` becomes
    // `P.kv` indexed by `i`.
    std::optional<ast::Ref> source;
    if (from) {
        const std::string_view sn = from->name;
        const QueueDecl* s = queues.find(sn);
        if (!s) {
            source = *from;
        } else {
            if (!s->leased) {
                return fail(span, platform::fill("`from {}`: no entry of `{}` leases a pool, so it has nothing to take",
                                                 {platform::clipped(sn), platform::clipped(sn)}));
            }
            for (const Entry& other : s->entries) {
                if (other.always_leases) continue;
                return fail(span, platform::fill("`from {}`: `{}.{}` leases nothing, so a request that went through "
                                                 "it would have no KV to take; a `from` needs every entry of `{}` to "
                                                 "lease `{}`",
                                                 {platform::clipped(sn), platform::clipped(sn), platform::clipped(other.verb), platform::clipped(sn), platform::clipped(*s->leased)}));
            }
            if (from->index && !s->family) {
                return fail(span, platform::fill("`from {}[…]`: `{}` is one queue, not a family", {platform::clipped(sn), platform::clipped(sn)}));
            }
            if (!from->index && s->family) {
                return fail(span, platform::fill("`from {}`: `{}` is a family of {}; index it",
                                                 {platform::clipped(sn), platform::clipped(sn), std::to_string(s->members)}));
            }
            source = ast::Ref{from->span, platform::fill("{}.{}", {sn, *s->leased}), from->index};
        }
    }

    // `to` must appear exactly for a link's `transfer`, and `to` requires `from`. A transfer
    // without `to`, or with `to` but no `from`, gets the first message. `to` on any other verb
    // gets the second.
    if (link_transfer != to.has_value() || (to && !from)) {
        if (link_transfer) {
            return fail(span, platform::fill("`{}.transfer (n) from S to P (m)`: a transfer names the pool it takes "
                                             "from and the pool it fills",
                                             {platform::clipped(qn)}));
        }
        return fail(span, platform::fill("`to` belongs to a link's `transfer`, not to `{}`", {platform::clipped(verb)}));
    }

    Ctx ctx;
    if (queue.index) ctx.self_index = *queue.index;
    for (std::size_t i = 0; i < args.size(); ++i) {
        ctx.params.emplace_back(e->params[i], args[i]);
        std::size_t parts = 0;
        // The visitor never returns true, so `any` walks the whole argument and serves here only
        // to count its parts for the growth budget.
        args[i].any([&](const ast::Expr&) {
            ++parts;
            return false;
        });
        ctx.param_parts.push_back(parts);
    }
    ctx.growth = growth;
    // The source binding is made only when the entry declares a source and the call resolved one.
    if (e->from && source) ctx.from.emplace(*e->from, *source);
    ctx.queue = q;
    ctx.locals = e->locals;
    // These pointers refer into `queues`, which outlives `ctx` because `ctx` lives only within
    // this call.
    ctx.param_at = &queues.params(*q, *e);
    ctx.local_names = &queues.locals(*q, *e);
    ctx.own_pools = &queues.pools(*q);
    ctx.span = span;
    auto out = ctx.stmts(e->body);
    if (!out) return std::unexpected(std::move(out.error()));
    // A transfer ends with a load of the target pool, costed by the amount, and a release of the
    // source. The earlier check that `to` comes with `from` guarantees that `source` is set here.
    if (to) {
        const std::array<ast::Ref, 1> target{to->ref};
        out->push_back(ast::Stmt{ast::Stmt::Load{to->ref, ast::Expr::cost(target, to->amount)}});
        out->push_back(ast::Stmt{ast::Stmt::Release{*source}});
    }
    return out;
}

}  // namespace vorn::frontend::queue
