// Pool declarations: the name, the family size, where the pool stands (`on DEVICE`, `on ENGINE`,
// `on ENGINE.DEVICE`) with the capacity it takes from there, and its options; and the `pool`
// item, which records the placement and appends the pool to the program.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using lexer::TokKind;

// `( K , … )`: one or more key expressions.
Result<std::vector<Expr>> keys(Parser& p) {
    // The do-while reads at least one key, so `()` is refused where `expr` meets the `)`. A
    // trailing comma, as in `(a,)`, is refused the same way, because `expr` is called again after
    // each comma.
    TRY_STATUS(p.expect(TokKind::LParen));
    std::vector<Expr> out;
    do {
        TRY(k, p.expr());
        out.push_back(std::move(*k));
    } while (p.eat(TokKind::Comma));
    TRY_STATUS(p.expect(TokKind::RParen));
    return out;
}

// `by ( K , … )`, the word `by` required.
Result<std::vector<Expr>> by_keys(Parser& p) {
    // `by_keys` requires the word `by`, and `keys` requires the parentheses. Without `by`,
    // `expect_kw` fails before any parenthesis is read.
    TRY_STATUS(p.expect_kw("by"));
    return keys(p);
}

// An optional `every ( E )`.
Result<std::optional<Expr>> every(Parser& p) {
    // When the word is absent, no token is consumed and the result is an empty optional. Callers
    // store that empty value as it is.
    if (!p.eat_kw("every")) return std::optional<Expr>{};
    TRY(e, p.paren_expr());
    return std::optional<Expr>{std::move(*e)};
}

// What follows `preempt`: `none`, `lifo`, `by (…) [requeue tail|head]` or
// `leases by (…) [every (E)] [suspend by (…)]`.
Result<ast::PreemptOrder> preempt_order(Parser& p) {
    // The words are tried in the order `lifo`, `leases`, `by`. Any other word falls through to
    // `expect_kw("none")`, so a misspelled order is reported as a missing `none`. `none` yields a
    // default-built `PreemptOrder`.
    if (p.eat_kw("lifo")) {
        // The newest admission is preempted first: the same order as `by (-admission)`.
        std::vector<Expr> newest;
        // The single key is `-admission`, and the requeue flag is false, the same as `by
        // (-admission)` written with no `requeue`.
        newest.push_back(Expr::unary(ir::UnOp::Neg, Expr::var("admission")));
        return ast::PreemptOrder{ast::PreemptOrder::By{std::move(newest), false}};
    }
    if (p.eat_kw("leases")) {
        TRY(k, by_keys(p));
        TRY(e, every(p));
        // `suspend` is optional after `leases by (…)`. When present, it must be followed by `by
        // (…)`.
        std::optional<std::vector<Expr>> suspend;
        if (p.eat_kw("suspend")) {
            TRY(s, by_keys(p));
            suspend = std::move(*s);
        }
        return ast::PreemptOrder{ast::PreemptOrder::Leases{std::move(*k), std::move(*e), std::move(suspend)}};
    }
    if (p.eat_kw("by")) {
        TRY(k, keys(p));
        bool tail = false;
        // The flag is true only for `requeue tail`. `requeue head` and no `requeue` at all both
        // leave it false. After `requeue`, any other word is refused by `expect_kw("head")`.
        if (p.eat_kw("requeue")) {
            tail = p.eat_kw("tail");
            if (!tail) TRY_STATUS(p.expect_kw("head"));
        }
        return ast::PreemptOrder{ast::PreemptOrder::By{std::move(*k), tail}};
    }
    TRY_STATUS(p.expect_kw("none"));
    return ast::PreemptOrder{};
}

// `spill POOL via STAGE ( E ) when ( E )`, the cursor after `spill`.
Result<ast::Spill> spill(Parser& p) {
    // The tokens are read in fixed order: target pool, `via`, stage, `(work)`, `when`,
    // `(condition)`. No part is optional.
    TRY(to, p.bare_reference());
    TRY_STATUS(p.expect_kw("via"));
    TRY(via, p.bare_reference());
    TRY(work, p.paren_expr());
    TRY_STATUS(p.expect_kw("when"));
    TRY(when, p.paren_expr());
    return ast::Spill{std::move(*to), std::move(*via), std::move(*work), std::move(*when)};
}

// One option of the pool's block, the cursor on its word; `placed` when the pool has an `on`.
Status option(Parser& p, ast::PoolDecl& pool, bool placed) {
    // The option word's position is saved before it is read, so the `cap` and `admit` refusals
    // point at the word itself.
    const std::size_t word_at = p.pos;
    TRY(word, p.ident());
    if (*word == "cap") {
        // For a placed pool, `Parser::pool` has already set `cap` from the owner through
        // `capacity_of`. A `cap` option here would compete with that value, so it is refused.
        if (placed) {
            return p.err_at(word_at, "a pool on a device or an engine takes its capacity from it: write `NAME cap c;` there");
        }
        TRY(e, p.expr());
        pool.cap = std::move(*e);
    } else if (*word == "admit") {
        // `admit` is refused for every pool, placed or not. Admission comes only from the `on`
        // clause, which `link_engines` turns into `admit_via`.
        return p.err_at(word_at,
                        "who admits a pool is said in its `on`: declare the capacity on the engine (`NAME cap c;` in "
                        "`engine E { … }`) and write `pool NAME on E { … }`, or `pool NAME on E.DEVICE` for the "
                        "device's; `on DEVICE` is admitted as soon as it fits");
    } else if (*word == "block") {
        TRY(e, p.expr());
        pool.block = std::move(*e);
    } else if (*word == "evict") {
        // `lru` resets `evict` to empty. Options may repeat, and the last one read wins, so `evict
        // lru;` after `evict by (…);` clears the keys.
        if (p.eat_kw("lru")) {
            pool.evict.reset();
        } else {
            TRY(k, by_keys(p));
            pool.evict = std::move(*k);
        }
    } else if (*word == "queue") {
        if (p.eat_kw("fifo")) {
            pool.queue.reset();
        } else {
            TRY(k, by_keys(p));
            pool.queue = std::move(*k);
        }
        // The `every (…)` clause is read after both `fifo` and `by (…)`, and `queue_every` is
        // assigned even when it is absent. A later `queue fifo;` therefore clears an earlier
        // `every`.
        TRY(e, every(p));
        pool.queue_every = std::move(*e);
    } else if (*word == "preempt") {
        TRY(order, preempt_order(p));
        pool.preempt = std::move(*order);
    } else if (*word == "spill") {
        TRY(s, spill(p));
        pool.spill = std::move(*s);
    } else if (*word == "reserve") {
        // `reserve` takes only the word `held`. It only ever sets the flag to true.
        TRY_STATUS(p.expect_kw("held"));
        pool.reserve_held = true;
    } else {
        // Placed after the word: what follows shows that the word was read as an option's.
        return p.err(platform::fill("unknown pool option `{}`", {platform::clipped(*word)}));
    }
    // Every option that was read must end with `;`. The unknown-word and refused branches above
    // return before this point.
    return p.expect(TokKind::Semi);
}

}  // namespace

Result<PoolRead> Parser::pool() {
    // The name's position and span are taken before `ident` consumes the name. Declaration errors
    // and the pool's span then point at the name.
    const std::size_t name_at = pos;
    const diagnostic::Span name_span = span();
    TRY(n, ident());
    // Inside a queue body, the name is declared in that queue's scope. Everywhere else, it is
    // declared in the program's scope.
    const Scope scope = queue_body ? Scope::queue(*queue_body) : Scope::program();
    TRY_STATUS(declare_in(scope, name_at, *n, DeclarationKind::Pool));
    // With no `[N]`, the defaults are count 1 and not a family. `pool P[4]` gives count 4 and a
    // family. A placed pool overwrites both from `capacity_of`.
    TRY(size, array_count());

    PoolRead read;
    ast::PoolDecl& pool = read.decl;
    pool.name = *n;
    // An unplaced pool with no `cap` option keeps an unbounded capacity.
    pool.cap = Expr::num(std::numeric_limits<double>::infinity());
    pool.span = name_span;
    pool.count = size->value_or(1);
    pool.family = size->has_value();

    if (is_kw("on")) {
        // A pool whose name stands on a line after `*paired` is refused any `on`. The message
        // reads those lines as the workload file's.
        if (paired && tokens[name_at].line > *paired) {
            return err_at(name_at, "a workload file's pool is its own: `pool NAME { cap …; }`, on no device or engine, "
                                   "which are the deployment file's");
        }
        // `[N]` is refused with `on`, because the pool's member count and family come from its
        // owner through `capacity_of`.
        if (size->has_value()) {
            return err_at(name_at, "a pool on a device or an engine is a family as its owner is: write no `[N]` (a "
                                   "family of engines is a queue family, `queue Q[N]`)");
        }
        // This skips `on`, which `is_kw` only looked at.
        advance();
        const std::size_t owner_at = pos;
        TRY(first, ident());
        device::On on{*first, std::nullopt, owner_at};
        // In `on E.gpu`, the first word moves into `engine` and the second becomes the owner,
        // giving engine `E` and device `gpu`.
        if (eat(TokKind::Dot)) {
            TRY(second, ident());
            on.engine = std::move(on.name);
            on.name = std::move(*second);
        }
        // Outside a queue, an owner that is both an engine and a queue is refused. That queue's
        // pools belong inside its own body.
        if (!queue_body) {
            const bool queue_engine = engine_named(on.name) && queue_named(on.name);
            if (queue_engine) {
                return err_at(owner_at, platform::fill("`{}` is a queue's engine, which admits the queue's own pools: "
                                                       "declare `pool {} on {0}` in queue `{0}`",
                                                       {platform::clipped(on.name), platform::clipped(*n)}));
            }
        } else {
            // Inside queue `Q`, `on gpu` becomes `Q.gpu` when a device by that name exists.
            // Otherwise the owner must be `Q` itself, the queue's engine, and any other name is
            // refused.
            const std::string own = platform::fill("{}.{}", {*queue_body, on.name});
            if (device_named(own)) {
                on.name = own;
            } else if (on.name != *queue_body) {
                return err_at(owner_at, platform::fill("a queue's pool is on its own device or its engine: `{}` is "
                                                       "not a device or the engine of queue `{}`; write `on DEVICE` "
                                                       "for a `device` above, or `on {1}`",
                                                       {platform::clipped(on.name), platform::clipped(*queue_body)}));
            }
        }
        // Only the dotted form names an admitting engine. `check_admitted_by` requires that engine
        // to be already declared and to run on the named device.
        if (on.engine) TRY_STATUS(check_admitted_by(owner_at, *on.engine, on.name));
        TRY(capacity, capacity_of(name_at, owner_at, *n, on.name));
        pool.cap = std::move(capacity->expr);
        pool.count = capacity->members;
        pool.family = capacity->family;
        read.on = std::move(on);
    }

    TRY_STATUS(expect(TokKind::LBrace));
    while (!current().tok.is(TokKind::RBrace)) {
        TRY_STATUS(option(*this, pool, read.on.has_value()));
    }
    // This consumes the closing `}`. The loop exits only when the current token is `}`.
    advance();
    return read;
}

// The index passed to `pool_on` is the number of pools before `push_back`, which is the slot this
// pool will take. `link_engines` later reads `program.pools[index]`, so the call must stay before
// the push.
Status Parser::pool_item(ast::Program& program) {
    advance();
    TRY(read, pool());
    if (read->on) TRY_STATUS(pool_on(program.pools.size(), read->decl.name, std::move(*read->on)));
    program.pools.push_back(std::move(read->decl));
    return {};
}

}  // namespace vorn::frontend::parser
