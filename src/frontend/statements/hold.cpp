// `hold` statements with their pools, prefix, reuse, admission bindings, body, cache and lease;
// the cache tier a name designates, whether tokens call a drawing definition, the messages for
// an entry that reads its own pool wrongly; and pool operands: the pool a `hold`, `grow`, `shrink`, `drop`, `load`, `release`, `growing`
// or `lease` names, a queue's own pool by its dotted name only inside that queue's entries.

#include <algorithm>

#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Expr;
using ast::Stmt;
using lexer::TokKind;

namespace {

// Quoted as the clause's name in the messages that admission_bindings gives.
constexpr std::string_view kAdmission = "at admission";

}  // namespace

// Reads everything after the `hold` word, in this order: one or more comma-separated pool takes,
// an optional `prefix`, an optional `reuse`, an optional `at admission (…)`, the body block, an
// optional `cache` and an optional `lease`, then an optional `;`. Admission bindings are
// substituted into the header amounts, `cache` and `lease`. Each binding the body still reads
// becomes a leading `set` at the top of the body.
Result<Stmt> Parser::hold() {
    // Nested holds recurse through block() and stmt(). When the stack runs low, the same parse is
    // rerun through platform::on_more_stack.
    if (platform::stack_low()) return platform::on_more_stack([&] { return hold(); });
    Stmt::Hold hold;
    do {
        // Each take is a pool and its units in parentheses, with an optional reserve. For example,
        // `hold kv (n) reserve (2), scratch (1)` gives two takes, and only the first has a
        // reserve.
        TRY(pool, own_pool("hold"));
        TRY(units, paren_expr());
        // The retired word is refused with its new spelling, before anything after the units is
        // read.
        if (is_kw("fits")) return err("`fits` is now `reserve`");
        std::optional<Expr> reserve;
        if (eat_kw("reserve")) {
            TRY(r, paren_expr());
            reserve = std::move(*r);
        }
        hold.pools.push_back({std::move(*pool), std::move(*units), std::move(reserve)});
    } while (eat(TokKind::Comma));
    // `prefix (k1: l1, k2: l2)` gives one key/length pair per entry. At least one pair is needed,
    // because the loop reads a pair before it tests for a comma.
    if (eat_kw("prefix")) {
        TRY_STATUS(expect(TokKind::LParen));
        std::vector<ast::PrefixPair> pairs;
        do {
            TRY(key, expr());
            TRY_STATUS(expect(TokKind::Colon));
            TRY(len, expr());
            pairs.push_back({std::move(*key), std::move(*len)});
        } while (eat(TokKind::Comma));
        TRY_STATUS(expect(TokKind::RParen));
        hold.prefix = std::move(pairs);
    }
    if (eat_kw("reuse")) {
        TRY(reuse, paren_expr());
        hold.reuse = std::move(*reuse);
    }
    // admission_bindings pushes the token position of each binding here. Clearing it first keeps
    // positions from an earlier hold out of this one.
    binding_positions.clear();
    std::vector<ast::Binding> bound;
    if (current().tok.is(TokKind::Ident)) {
        // Any identifier here is first checked against the retired words, so a retired clause word
        // gets its own message rather than failing as a missing block.
        if (const auto why = retired(current().tok.text)) return err(*why);
        if (eat_kw("at")) {
            if (!is_kw("admission")) return err("expected `admission` after `at`");
            advance();
            TRY_STATUS(expect(TokKind::LParen));
            TRY(b, admission_bindings());
            bound = std::move(*b);
            // Admission bindings reach the amounts of the header, not the pools' member indexes.
            for (ast::PoolTake& take : hold.pools) {
                // Substitution replaces each bound name with its expression. With `hold kv (x) at
                // admission (x = len * 2)`, the take's units become `len * 2`.
                take.units.substitute(bound);
                if (take.reserve) take.reserve->substitute(bound);
            }
            if (hold.reuse) hold.reuse->substitute(bound);
            if (hold.prefix) {
                for (ast::PrefixPair& pair : *hold.prefix) {
                    pair.key.substitute(bound);
                    pair.len.substitute(bound);
                }
            }
        }
    }
    // The positions are taken out before the body is parsed, because a nested hold in the body
    // clears and refills the member. On success, admission_bindings has pushed exactly one
    // position per binding, so positions[i] matches bound[i].
    const std::vector<std::size_t> positions = std::exchange(binding_positions, {});
    // Counts enclosing holds while the body is read; stmt() refuses `end` on the server side while
    // the count is above zero. It is lowered before the error check, so a failed body leaves the
    // count as it was.
    ++hold_depth;
    auto body = block();
    --hold_depth;
    if (!body) return std::unexpected(std::move(body.error()));
    // A hold that binds nothing leaves its body as read: walking it would only repeat, at every
    // hold of a nest, the walk of everything nested inside.
    if (!bound.empty()) {
        ast::each_part_mut(
            *body, [&](Expr& e) { e.bind_unread(bound); },
            [&](platform::MaybeBox<Expr>& index) {
                if (index) index->bind_unread(bound);
            },
            [&](std::vector<ast::Arg>& args) {
                for (ast::Arg& a : args) a.substitute(bound);
            });
    }
    std::vector<Stmt> leading;
    // Every binding goes to `bindings`. Only the bindings the body still reads after the walk
    // above also go to read_bindings and get a leading `set name = expr;`. For example, with
    // bindings `a` and `b` where only `a` appears in the body, one Set is added, for `a`.
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const ast::Binding& b = bound[i];
        bindings.push_back({b.name, positions[i], b.expr});
        const bool read = std::ranges::any_of(*body, [&](const Stmt& s) { return stmt_reads(s, b.name); });
        if (!read) continue;
        read_bindings.push_back({b.name, positions[i], b.expr});
        leading.push_back(Stmt{Stmt::Set{b.name, b.expr}});
    }
    // The leading sets come first, so they run before any parsed statement of the body.
    hold.body = std::move(leading);
    std::ranges::move(*body, std::back_inserter(hold.body));
    if (is_kw("keep")) return err("`keep` is now `cache`");
    if (eat_kw("cache")) {
        TRY(cache, paren_expr());
        // `cache` and `lease` follow the body, but they still see the admission bindings.
        cache->substitute(bound);
        hold.cache = std::move(*cache);
    }
    if (eat_kw("lease")) {
        TRY(pool, own_pool("lease"));
        TRY(amount, paren_expr());
        amount->substitute(bound);
        hold.lease = ast::RefAmount{std::move(*pool), std::move(*amount)};
    }
    eat(TokKind::Semi);
    return Stmt{std::move(hold)};
}

// Reads `name = expr` pairs up to and including the closing `)`; the caller has already consumed
// the `(`. Each binding's position is pushed before its name is read, so every binding that is
// kept has exactly one entry.
Result<std::vector<ast::Binding>> Parser::admission_bindings() {
    std::vector<ast::Binding> bound;
    do {
        const std::size_t at = pos;
        binding_positions.push_back(at);
        TRY(n, name());
        // A name that link::takes_supplied reports on is refused with that message, placed at the
        // binding's name.
        if (const auto supplied = link::takes_supplied(*n, "a binding")) return err_at(at, *supplied);
        // Names must be distinct within one clause: `(a = 1, a = 2)` is refused at the second `a`.
        if (std::ranges::find(bound, *n, &ast::Binding::name) != bound.end()) {
            return err(platform::fill("`{}` is bound twice in one `{}`", {platform::clipped(*n), kAdmission}));
        }
        TRY_STATUS(expect(TokKind::Assign));
        TRY(e, expr());
        // A drawing expression is refused, because substitution copies it into every place its
        // name is used.
        if (e->any(Expr::draws)) {
            return err(platform::fill(
                "`{}` draws a sample: a `{}` binding is substituted, so a name used twice would draw twice",
                {platform::clipped(*n), kAdmission}));
        }
        // Earlier bindings are substituted into this one. So `(a = 2, b = a + 1)` stores `b` as `2
        // + 1`, and a binding may read the bindings before it.
        e->substitute(bound);
        bound.push_back({std::move(*n), std::move(*e)});
    } while (eat(TokKind::Comma));
    // Every pair i < j is checked, because the substitution above covers only earlier names. A
    // binding that reads a later name, as in `(a = b + 1, b = 2)`, is refused.
    for (std::size_t i = 0; i < bound.size(); ++i) {
        for (std::size_t j = i + 1; j < bound.size(); ++j) {
            if (!expr_reads(bound[i].expr, bound[j].name)) continue;
            return err_at(binding_positions.front(),
                          platform::fill("`{}` reads `{}`, which is bound after it: a binding sees the ones before it",
                                         {platform::clipped(bound[i].name), platform::clipped(bound[j].name)}));
        }
    }
    TRY_STATUS(expect(TokKind::RParen));
    return bound;
}

// The message for an entry of queue `queue` that reads its own pool by its dotted name; short_name
// is the spelling to use inside that queue.
std::string own_pool_dotted(std::string_view queue, std::string_view verb, std::string_view read,
                            std::string_view short_name) {
    return platform::fill("`{}.{}` reads `{}`, its own pool: inside the queue write `{}`",
                          {platform::clipped(queue), platform::clipped(verb), platform::clipped(read), platform::clipped(short_name)});
}

std::string pool_as_number(std::string_view queue, std::string_view verb, std::string_view read,
                           std::string_view pool) {
    // `{3}` reuses the fourth argument, so both suggested reads name `pool`.
    return platform::fill("`{}.{}` reads `{}` as a number, but a pool is none: read `queued({})` or `holders({3})`",
                          {platform::clipped(queue), platform::clipped(verb), platform::clipped(read), platform::clipped(pool)});
}

// Finds the queue that a cache name designates. Only queues that play "l2" and have at least one
// pool count, and the name may be the bare queue name or `queue.firstpool`. For queue `mem` with
// pools `blocks, tmp`, both `mem` and `mem.blocks` give {"mem", "mem.blocks"}, while `mem.tmp`
// gives nothing. The first match in declaration order wins.
std::optional<std::pair<std::string, std::string>> Parser::cache_of(std::string_view name) const {
    for (const queue::QueueDecl& q : queues) {
        if (q.pools.empty() || std::ranges::find(q.roles, "l2") == q.roles.end()) continue;
        std::string qualified = platform::fill("{}.{}", {q.name, q.pools.front()});
        if (name == q.name || name == qualified) return std::pair{q.name, std::move(qualified)};
    }
    return std::nullopt;
}

// A token-level check for `NAME (` where NAME is a drawing definition. A range of fewer than two
// tokens cannot hold such a pair. Any matching adjacent pair counts, whatever surrounds it.
bool Parser::draws_through(std::span<const Def> definitions, std::span<const lexer::Token> range) {
    if (range.size() < 2 || definitions.empty()) return false;
    for (const Def& d : definitions) {
        if (!d.draws) continue;
        for (std::size_t i = 0; i + 1 < range.size(); ++i) {
            if (range[i].tok.is_word(d.name) && range[i + 1].tok.is(TokKind::LParen)) return true;
        }
    }
    return false;
}

bool Parser::calls_drawing(std::span<const lexer::Token> range) const {
    // defs_called yields indexes into defs; the range calls a drawing definition if any of those
    // definitions draws.
    return std::ranges::any_of(defs_called(range), [&](std::size_t d) { return defs[d].draws; });
}

// Reads a pool reference for a pool statement. An undotted name passes unchanged. A dotted name
// passes only while an entry of the queue before the dot is being parsed. For example, `hold
// gpu.kv (1)` in the server fails with "`hold gpu.kv`: `kv` is a pool of queue `gpu`…", reported
// at the reference's first token.
Result<ast::Ref> Parser::own_pool(std::string_view label) {
    const std::size_t at = pos;
    TRY(r, reference());
    const std::size_t dot = r->name.find('.');
    if (dot == std::string::npos) return std::move(*r);
    const std::string queue = r->name.substr(0, dot);
    if (entry && queues[entry->queue].name == queue) return std::move(*r);
    return err_at(at, platform::fill("`{} {}`: `{}` is a pool of queue `{}`, and only `{3}`'s entries hold it; "
                                     "call one (`{3}.verb (…)`)",
                                     {label, platform::clipped(r->name), platform::clipped(r->name.substr(dot + 1)), platform::clipped(queue)}));
}

}  // namespace vorn::frontend::parser
