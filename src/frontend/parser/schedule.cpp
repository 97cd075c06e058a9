// The scheduler language: an engine's `scheduler { … }` read into statements, its `let`s and
// per-run caps, the recognition of the native policies, the general body, the admission entries
// with their `taking`, and the walkers over schedules that engine linking uses.

#include <algorithm>
#include <iterator>
#include <utility>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "frontend/parser/try.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Expr;
using ast::IterStmt;
using device::Clause;
using device::SStmt;
using lexer::TokKind;

namespace {

// The `{}` is filled with the display of the token found where a statement should start.
constexpr std::string_view kStatements =
    "a schedule takes `advance running`, `admit waiting`, `exclusive prefill`, `if` and `set`; found {}";
constexpr std::string_view kServe = "in a schedule, `serve` is `advance running`";
constexpr std::string_view kAdvance = "`advance` takes `running`: `advance running;`";
constexpr std::string_view kAdmit = "`admit` takes `waiting`: `admit waiting;`";
constexpr std::string_view kTakingFirst =
    "`taking` names the pools the admission takes first: `taking reqs (1), kv (request.known)`";
constexpr std::string_view kLetInIf = "a schedule's `let` stands at its top, not in an `if`";
constexpr std::string_view kLetAfter =
    "a schedule's `let` stands before its statements: it is read as the iteration starts";
constexpr std::string_view kNoStatement = "a scheduler needs a statement: what the iteration does";
// `{0}` repeats the `let`'s name in the help text.
constexpr std::string_view kLetRead =
    "`{}` is a `let` of the schedule, read as the iteration starts: it is read only in `each at most`; name an "
    "expression read where it stands, as `only (p)` is, with `def {0}() { … }`, read as `{0}()`";
constexpr std::string_view kLetTooLarge =
    "`{}` passes {} terms once the `let`s it reads are written into it: a schedule's `let` is copied where its name "
    "stands, not computed once";
constexpr std::string_view kCapTooLarge =
    "an `each at most` passes {} terms once the schedule's `let`s are written into it: a schedule's `let` is copied "
    "where its name stands, not computed once";
// The most parts a `let` or a cap may have once the `let`s are written into it, as many as the
// tokens a program may have: a chain of `let`s that each read the one above twice doubles at
// every step, so the size is counted before anything is copied.
constexpr std::size_t kMaxWritten = 100000;

constexpr std::string_view kCapsDiffer =
    "the schedule's `each at most` differ, or some statements have one and others not: an iteration has one cap "
    "per run";
constexpr std::string_view kExclusive =
    "`exclusive prefill` takes back decodes already chosen, which a body cannot write: its schedule is "
    "`exclusive prefill; admit waiting while (running.preempted == 0);`";

// Passes the statement's word and the one it takes after it, or refuses the token found there.
Status word_pair(Parser& p, std::string_view second, std::string_view refusal) {
    // Passes the statement's first word without checking it, then requires `second`. A mismatch
    // reports `refusal` at the token found.
    p.advance();
    if (!p.eat_kw(second)) return p.err(refusal);
    return {};
}

// `WORD (E)` when the word stands at the cursor, `E` read in `clause` into `into`; nothing else.
Status optional_clause(Parser& p, std::string_view word, Clause clause, std::optional<Expr>& into) {
    // When the word is absent, `into` keeps whatever it held before.
    if (!p.eat_kw(word)) return {};
    TRY(e, p.paren_in(clause));
    into = std::move(*e);
    return {};
}

// The keys of `by (…)`, the cursor on `(`: one or more expressions separated by `,`.
Result<std::vector<Expr>> serve_keys(Parser& p) {
    // The nesting level taken by `nest` is held in `level` while the keys are read.
    TRY(level, p.nest());
    TRY_STATUS(p.expect(TokKind::LParen));
    std::vector<Expr> keys;
    // At least one key is read. A comma must be followed by another key, so `by (a,)` fails.
    do {
        TRY(key, p.expr_in(Clause::By));
        keys.push_back(std::move(*key));
    } while (p.eat(TokKind::Comma));
    TRY_STATUS(p.expect(TokKind::RParen));
    return keys;
}

// `prefix (KEY: LEN, …)`, the cursor on `(`.
Result<std::vector<ast::PrefixPair>> prefix_pairs(Parser& p) {
    TRY(level, p.nest());
    TRY_STATUS(p.expect(TokKind::LParen));
    std::vector<ast::PrefixPair> pairs;
    do {
        TRY(key, p.expr_in(Clause::Taking));
        TRY_STATUS(p.expect(TokKind::Colon));
        TRY(len, p.expr_in(Clause::Taking));
        pairs.push_back({std::move(*key), std::move(*len)});
    } while (p.eat(TokKind::Comma));
    TRY_STATUS(p.expect(TokKind::RParen));
    return pairs;
}

// What follows `taking`: the pools with their units and reserves, then `reuse`, `prefix` and
// `cache`, each optional and in that order.
Result<ast::RequestSpec> taking(Parser& p) {
    ast::RequestSpec spec;
    do {
        const std::size_t at = p.pos;
        const diagnostic::Span place = p.span();
        TRY(pool, p.ident());
        // These clause words cannot name a pool: for example, `taking reuse (x)` is refused at
        // `reuse`, because the pools must come first.
        if (*pool == "reuse" || *pool == "cache" || *pool == "prefix" || *pool == "reserve") {
            return p.err_at(at, kTakingFirst);
        }
        TRY(units, p.paren_in(Clause::Taking));
        std::optional<Expr> reserve;
        TRY_STATUS(optional_clause(p, "reserve", Clause::Taking, reserve));
        // The pool is kept as a reference with its name and place and no index.
        spec.pools.push_back({ast::Ref{place, std::move(*pool), {}}, std::move(*units), std::move(reserve)});
    } while (p.eat(TokKind::Comma));
    // The clauses must come in the order `reuse`, `prefix`, `cache`. One out of order is left
    // unread, and the caller's `;` check then fails on it.
    TRY_STATUS(optional_clause(p, "reuse", Clause::Taking, spec.reuse));
    if (p.eat_kw("prefix")) {
        TRY(pairs, prefix_pairs(p));
        spec.prefix = std::move(*pairs);
    }
    TRY_STATUS(optional_clause(p, "cache", Clause::Cache, spec.cache));
    return spec;
}

// A schedule's `let`s by name, each at its place in the list.
using LetIndex = platform::NameIndex<std::size_t, platform::NameWins::First>;

// The names of the first `n` of the `let`s, each with its place, the index brought up to them.
const platform::NameMap<std::size_t>& catch_up(LetIndex& index, std::span<const ast::Binding> lets, std::size_t n) {
    // Brings the index up to date with the first `n` `let`s. Each name maps to its place in
    // `lets`.
    return index.catch_up(
        n, [&](std::size_t i) -> const std::string& { return lets[i].name; }, [](std::size_t i) { return i; });
}
const platform::NameMap<std::size_t>& catch_up(LetIndex& index, std::span<const ast::Binding> lets) {
    return catch_up(index, lets, lets.size());
}

// `let NAME = E;` at the top of a schedule, the cursor on `let`.
Status schedule_let(Parser& p, std::vector<ast::Binding>& lets, LetIndex& index, std::vector<std::size_t>& places,
                    bool after_statement) {
    // Every `let` must come before the first statement.
    if (after_statement) return p.err(kLetAfter);
    p.advance();
    const std::size_t at = p.pos;
    TRY(name, p.ident());
    // `words()` must be sorted for this `binary_search`. A name is taken when it is one of those
    // words or an earlier `let` of this schedule.
    const bool taken = std::ranges::binary_search(words(), std::string_view(*name)) ||
                       catch_up(index, lets).contains(*name);
    if (taken) return p.err_at(at, platform::fill("`{}` cannot name a `let` here", {platform::clipped(*name)}));
    // The schedule scope is keyed by the engine being read, so `let` names are declared per
    // engine.
    VORN_ASSERT(p.engine_read.has_value(), "a schedule is read inside an engine's block");
    TRY_STATUS(p.declare_in(Scope::schedule(*p.engine_read), at, *name, DeclarationKind::Let));
    TRY_STATUS(p.expect(TokKind::Assign));
    TRY(value, p.expr_in(Clause::EachAtMost));
    TRY_STATUS(p.expect(TokKind::Semi));
    // `lets` and `places` stay parallel, with `places[i]` holding the name token of `lets[i]`, for
    // the size errors reported later.
    lets.push_back({std::move(*name), std::move(*value)});
    places.push_back(at);
    return {};
}

// The parts `e` has once the `let`s (their written sizes in `sizes`) are copied into it: every
// part counts one, and a read of a `let`, as a name or a reference argument, counts its size.
// `names` holds the `let`s that may be read, each with its place.
std::size_t written_size(const Expr& e, const platform::NameMap<std::size_t>& names, std::span<const std::size_t> sizes) {
    // A name that is not a visible `let` gives 0. `names` holds only `let`s whose sizes are
    // already in `sizes`, so the lookup stays in range.
    const auto size_of = [&](std::string_view name) -> std::size_t {
        const auto let = names.find(name);
        return let == names.end() ? 0 : sizes[let->second];
    };
    std::size_t n = 0;
    // Returning false keeps `any` walking. Any written size is at least 1, so a non-zero result
    // marks a `let`.
    e.any([&](const Expr& part) {
        const auto* var = part.as<Expr::Var>();
        const std::size_t let = var ? size_of(var->name) : 0;
        // A `let` read counts its size instead of 1. For example, `let a = x + 1` counts 3 parts.
        // `let b = a * a` then counts 1 + 3 + 3 = 7.
        n += let > 0 ? let : 1;
        if (const auto* call = part.as<Expr::Call>()) {
            for (const ast::Arg& a : call->args) {
                // A reference argument with no index that names a `let` adds that `let`'s size on
                // top of the call's own 1.
                if (const ast::Ref* r = a.as_ref(); r && !r->index) n += size_of(r->name);
            }
        }
        return false;
    });
    return n;
}

// The expressions of a statement that are read as the iteration runs, caps aside, in order.
std::vector<const Expr*> run_time_reads(const SStmt& s) {
    // `exclusive prefill` adds nothing here. An `if` adds only its condition, because `visit`
    // reaches its arms as separate statements.
    std::vector<const Expr*> out;
    const auto add = [&](const std::optional<Expr>& e) {
        if (e) out.push_back(&*e);
    };
    if (const auto* a = std::get_if<SStmt::Advance>(&s.v)) {
        add(a->only);
        if (a->by) {
            if (const auto* by = std::get_if<ast::Serve::By>(&a->by->v)) {
                for (const Expr& k : by->keys) out.push_back(&k);
            }
        }
    } else if (const auto* m = std::get_if<SStmt::Admit>(&s.v)) {
        add(m->only);
        add(m->gate);
    } else if (const auto* i = std::get_if<SStmt::If>(&s.v)) {
        out.push_back(&i->cond);
    } else if (const auto* set = std::get_if<SStmt::Set>(&s.v)) {
        out.push_back(&set->value);
    }
    return out;
}

// The first `let` read outside a cap: a schedule's `let` is fixed as the iteration starts, so
// only the caps, read then too, may read one.
std::optional<std::string> let_read_outside_caps(const std::vector<SStmt>& statements,
                                                 std::span<const ast::Binding> lets) {
    std::optional<std::string> found;
    device::visit(statements, [&](const SStmt& s) {
        // Once one read is found, the rest of the walk does nothing. The search order is
        // statements in visit order, then each statement's expressions, then the `let`s in
        // declaration order.
        if (found) return;
        for (const Expr* e : run_time_reads(s)) {
            for (const ast::Binding& let : lets) {
                if (expr_reads(*e, let.name)) {
                    found = let.name;
                    return;
                }
            }
        }
    });
    return found;
}

bool is_zero(const Expr& e) {
    // `unlocated` strips the location wrapper. Only the literal number 0 counts as zero.
    const auto* n = e.unlocated().as<Expr::Num>();
    return n && n->value == 0;
}

bool is_preempted(const Expr& e) {
    const auto* v = e.unlocated().as<Expr::Var>();
    return v && v->name == "preempted";
}

bool optional_reads(const std::optional<Expr>& e, std::string_view name) { return e && expr_reads(*e, name); }

bool serve_reads(const ast::Serve& serve, std::string_view name) {
    const auto* by = std::get_if<ast::Serve::By>(&serve.v);
    return by && std::ranges::any_of(by->keys, [&](const Expr& k) { return expr_reads(k, name); });
}

void substitute_serve(std::optional<ast::Serve>& serve, std::span<const ast::Binding> defs) {
    if (!serve) return;
    if (auto* by = std::get_if<ast::Serve::By>(&serve->v)) {
        for (Expr& k : by->keys) k.substitute(defs);
    }
}

void substitute_optional(std::optional<Expr>& e, std::span<const ast::Binding> defs) {
    if (e) e->substitute(defs);
}

}  // namespace

// ---- Admission entries ----

bool Admission::takes_alike(const Admission& other) const {
    // An entry without `taking` is never alike, not even to another entry without `taking`. Token
    // lists are compared token for token, ignoring their positions.
    if (!taking_tokens || !other.taking_tokens) return false;
    return std::ranges::equal(*taking_tokens, *other.taking_tokens,
                              [](const lexer::Token& a, const lexer::Token& b) { return a.tok == b.tok; });
}

// ---- Statements ----

Result<std::optional<Expr>> Parser::each_at_most() {
    // Without `each`, this yields no cap. Once `each` is read, `at most (E)` must follow.
    if (!eat_kw("each")) return std::nullopt;
    TRY_STATUS(expect_kw("at"));
    TRY_STATUS(expect_kw("most"));
    TRY(cap, paren_in(Clause::EachAtMost));
    return std::optional<Expr>(std::move(*cap));
}

Result<SStmt> Parser::schedule_stmt() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return schedule_stmt(); });
    // Every statement starts with an identifier. Anything else is refused with the list of
    // statements allowed.
    if (!current().tok.is(TokKind::Ident)) return err(platform::fill(kStatements, {lexer::display(current().tok)}));
    const std::string word = current().tok.text;
    if (word == "if") {
        advance();
        return schedule_if();
    }
    if (word == "set") {
        advance();
        TRY(name, ident());
        TRY_STATUS(expect(TokKind::Assign));
        // Unlike the other clauses, the value is read with plain `expr()`, under whatever clause
        // the caller has set.
        TRY(value, expr());
        TRY_STATUS(expect(TokKind::Semi));
        return SStmt{SStmt::Set{std::move(*name), std::move(*value)}};
    }
    if (word == "advance") {
        TRY_STATUS(word_pair(*this, "running", kAdvance));
        SStmt::Advance a;
        TRY_STATUS(optional_clause(*this, "only", Clause::Only, a.only));
        // At most one ordering is read: `by (…)`, `decode first` or `admission`. With none, `by`
        // stays empty.
        if (eat_kw("by")) {
            TRY(keys, serve_keys(*this));
            a.by = ast::Serve{ast::Serve::By{std::move(*keys)}};
        } else if (eat_kw("decode")) {
            TRY_STATUS(expect_kw("first"));
            a.by = ast::Serve{ast::Serve::DecodeFirst{}};
        } else if (eat_kw("admission")) {
            a.by = ast::Serve{ast::Serve::Admission{}};
        }
        TRY(cap, each_at_most());
        a.cap = std::move(*cap);
        TRY_STATUS(expect(TokKind::Semi));
        return SStmt{std::move(a)};
    }
    if (word == "admit") {
        TRY_STATUS(word_pair(*this, "waiting", kAdmit));
        SStmt::Admit a;
        TRY_STATUS(optional_clause(*this, "only", Clause::Only, a.only));
        // The `while` gate is read in the scheduler clause, unlike the `only` filter.
        TRY_STATUS(optional_clause(*this, "while", Clause::Scheduler, a.gate));
        TRY(cap, each_at_most());
        a.cap = std::move(*cap);
        // The entry records the cursor at this point, after any cap and before `taking`.
        Admission entry{pos, std::nullopt, std::nullopt};
        if (is_kw("taking")) {
            advance();
            const std::size_t from = pos;
            TRY(spec, taking(*this));
            // The exact `taking` tokens are kept so that `takes_alike` can compare two admissions
            // by their text.
            entry.taking_tokens.emplace(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                        tokens.begin() + static_cast<std::ptrdiff_t>(pos));
            entry.taking = std::move(*spec);
        }
        // Admissions are appended across the whole parse, in the order they are read.
        admissions.push_back(std::move(entry));
        TRY_STATUS(expect(TokKind::Semi));
        return SStmt{std::move(a)};
    }
    if (word == "exclusive") {
        advance();
        TRY_STATUS(expect_kw("prefill"));
        TRY(cap, each_at_most());
        TRY_STATUS(expect(TokKind::Semi));
        return SStmt{SStmt::ExclusivePrefill{std::move(*cap)}};
    }
    // `serve` and retired words get their own messages before the general refusal.
    if (word == "serve") return err(kServe);
    if (const auto why = retired(word)) return err(*why);
    return err(platform::fill(kStatements, {lexer::display(current().tok)}));
}

Result<std::vector<SStmt>> Parser::schedule_block() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return schedule_block(); });
    // `expect` fails on any token but `{`, so here it only reports the error.
    if (!current().tok.is(TokKind::LBrace)) TRY_STATUS(expect(TokKind::LBrace));
    TRY(level, nest());
    advance();
    std::vector<SStmt> out;
    while (!current().tok.is(TokKind::RBrace)) {
        // A `let` inside an `if` block is refused here. Top-level `let`s are read in `schedule`.
        if (is_kw("let")) return err(kLetInIf);
        TRY(s, schedule_stmt());
        out.push_back(std::move(*s));
    }
    advance();
    return out;
}

Result<SStmt> Parser::schedule_if() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return schedule_if(); });
    TRY(cond, paren_expr());
    TRY(then, schedule_block());
    SStmt::If s{std::move(*cond), std::move(*then), {}};
    if (eat_kw("else")) {
        // An `else if` becomes an `else` holding one nested `if`. Each link of the chain takes
        // another nesting level.
        if (is_kw("if")) {
            TRY(level, nest());
            advance();
            TRY(inner, schedule_if());
            s.otherwise.push_back(std::move(*inner));
        } else {
            TRY(otherwise, schedule_block());
            s.otherwise = std::move(*otherwise);
        }
    }
    return SStmt{std::move(s)};
}

// ---- The block and its rules ----

Status Parser::schedule(ast::StepSpec& spec) {
    // Errors about the schedule as a whole point at its opening `{`.
    const std::size_t open = pos;
    TRY_STATUS(expect(TokKind::LBrace));
    std::vector<ast::Binding> lets;
    LetIndex let_index;
    std::vector<std::size_t> let_places;
    std::vector<SStmt> statements;
    {
        // The scheduler clause stays set only while the block is read. The checks below run
        // outside it.
        const auto in = in_clause(Clause::Scheduler);
        while (!current().tok.is(TokKind::RBrace)) {
            if (is_kw("let")) {
                // `after_statement` becomes true once any statement has been read, and any later
                // `let` is then refused.
                TRY_STATUS(schedule_let(*this, lets, let_index, let_places, !statements.empty()));
                continue;
            }
            TRY(s, schedule_stmt());
            statements.push_back(std::move(*s));
        }
        advance();
    }
    // A block of `let`s only, or an empty block, is refused.
    if (statements.empty()) return err_at(open, kNoStatement);

    // Each `let` reads the ones above it as their values.
    std::vector<std::size_t> sizes;
    LetIndex above_index;  // the `let`s above the one being read
    // Each `let` is sized against the `let`s above it and then has them written into it. Because
    // those were already written out, each value ends up free of `let` names.
    for (std::size_t i = 0; i < lets.size(); ++i) {
        const std::span<const ast::Binding> above = std::span(lets).first(i);
        const platform::NameMap<std::size_t>& above_names = catch_up(above_index, lets, i);
        const std::size_t size = written_size(lets[i].expr, above_names, sizes);
        if (size > kMaxWritten) {
            return err_at(let_places[i], platform::fill(kLetTooLarge, {lets[i].name, std::to_string(kMaxWritten)}));
        }
        // `growth` is a budget shared across the parse. Writing each `let` out is charged against
        // it.
        if (!growth.charge(size)) {
            return err_at(let_places[i],
                          growth_refusal(platform::fill("the schedule's `let {}` with the `let`s it reads", {platform::clipped(lets[i].name)})));
        }
        sizes.push_back(size);
        lets[i].expr.substitute(above, above_names);
    }
    if (!lets.empty()) {
        // This uses the `let` names as declared. Statements other than caps have not had `let`s
        // substituted into them.
        if (const auto read = let_read_outside_caps(statements, lets)) {
            return err_at(open, platform::fill(kLetRead, {*read}));
        }
        bool too_large = false;
        std::size_t caps_written = 0;
        // Every cap is measured, including caps inside `if` arms. A single cap over the limit is
        // refused, and the sum of all caps is charged to `growth`.
        const platform::NameMap<std::size_t>& let_names = catch_up(let_index, lets);
        device::visit(statements, [&](const SStmt& s) {
            const std::optional<Expr>* cap = s.cap();
            const std::size_t size = cap && *cap ? written_size(**cap, let_names, sizes) : 0;
            too_large = too_large || size > kMaxWritten;
            caps_written += size;
        });
        if (too_large) return err_at(open, platform::fill(kCapTooLarge, {std::to_string(kMaxWritten)}));
        if (!growth.charge(caps_written)) {
            return err_at(open, growth_refusal("the schedule's `each at most` with the `let`s they read"));
        }
        // Only caps get the `let`s written in, and with every `let` visible.
        device::visit_mut(statements, [&](SStmt& s) {
            if (std::optional<Expr>* cap = s.cap(); cap && *cap) (*cap)->substitute(lets, let_names);
        });
    }

    // One cap per run: every statement that can carry one carries the same, or none does.
    std::vector<const std::optional<Expr>*> caps;
    // Caps come from `advance`, `admit` and `exclusive prefill`, at any depth. For example,
    // `advance running each at most (8); admit waiting;` differ, because one has a cap and the
    // other has none.
    device::visit(statements, [&](const SStmt& s) {
        if (const std::optional<Expr>* cap = s.cap()) caps.push_back(cap);
    });
    for (const std::optional<Expr>* cap : caps) {
        const std::optional<Expr>& first = *caps.front();
        const bool alike = first.has_value() == cap->has_value() && (!first || Expr::same_syntax(*first, **cap));
        if (!alike) return err_at(open, kCapsDiffer);
    }
    // When the shared cap is present, it becomes the step's `chunk`.
    if (!caps.empty() && *caps.front()) {
        TRY(chunk, per_run_cap(open, **caps.front()));
        spec.chunk = std::move(*chunk);
    }
    return write_schedule(std::move(statements), open, spec);
}

Status Parser::write_schedule(std::vector<SStmt> statements, std::size_t at, ast::StepSpec& spec) {
    // A native policy is recognised only in a two-statement schedule whose second statement is
    // `admit waiting while (…)` with a gate that tests that nothing is preempted.
    if (statements.size() == 2) {
        const auto* admit = std::get_if<SStmt::Admit>(&statements[1].v);
        if (admit && admit->gate && device::not_preempted(*admit->gate)) {
            // `exclusive prefill` followed by an unfiltered `admit` is the native
            // exclusive-prefill policy.
            if (std::holds_alternative<SStmt::ExclusivePrefill>(statements[0].v) && !admit->only) {
                spec.serve = ast::Serve{ast::Serve::ExclusivePrefill{}};
                spec.schedule = ast::Schedule{ast::Schedule::Native{}};
                return {};
            }
            const auto* advance = std::get_if<SStmt::Advance>(&statements[0].v);
            // `advance` and `admit` must have the same `only` filter, both absent or alike in
            // syntax. The native serve order is the advance's `by`, defaulting to `admission`.
            const bool one_filter = advance && advance->only.has_value() == admit->only.has_value() &&
                                    (!advance->only || Expr::same_syntax(*advance->only, *admit->only));
            if (one_filter) {
                spec.serve = advance->by.value_or(ast::Serve{ast::Serve::Admission{}});
                spec.schedule = ast::Schedule{ast::Schedule::Native{advance->only}};
                return {};
            }
        }
    }
    bool exclusive = false;
    // Any other schedule becomes a general body, which cannot hold `exclusive prefill` at any
    // depth.
    device::visit(statements, [&](const SStmt& s) { exclusive |= std::holds_alternative<SStmt::ExclusivePrefill>(s.v); });
    if (exclusive) return err_at(at, kExclusive);
    spec.schedule = ast::Schedule{ast::Schedule::Body{device::kernel(std::move(statements))}};
    return {};
}

// ---- Walkers ----

namespace device {

// Returns null for `if` and `set`, which cannot carry a cap. A non-null pointer to an empty
// optional means the statement could carry a cap but has none.
const std::optional<Expr>* SStmt::cap() const {
    if (const auto* a = std::get_if<Advance>(&v)) return &a->cap;
    if (const auto* m = std::get_if<Admit>(&v)) return &m->cap;
    if (const auto* x = std::get_if<ExclusivePrefill>(&v)) return &x->cap;
    return nullptr;
}

// The mutable overload reuses the const lookup and casts the result back, which is valid because
// `*this` is not const here.
std::optional<Expr>* SStmt::cap() { return const_cast<std::optional<Expr>*>(std::as_const(*this).cap()); }

// Pre-order: `f` sees an `if` before anything in its `then` arm, which comes before its `else`
// arm.
void visit(const std::vector<SStmt>& statements, const std::function<void(const SStmt&)>& f) {
    if (platform::stack_low()) return platform::on_more_stack([&] { visit(statements, f); });
    for (const SStmt& s : statements) {
        f(s);
        if (const auto* i = std::get_if<SStmt::If>(&s.v)) {
            visit(i->then, f);
            visit(i->otherwise, f);
        }
    }
}

void visit_mut(std::vector<SStmt>& statements, const std::function<void(SStmt&)>& f) {
    if (platform::stack_low()) return platform::on_more_stack([&] { visit_mut(statements, f); });
    for (SStmt& s : statements) {
        f(s);
        if (auto* i = std::get_if<SStmt::If>(&s.v)) {
            visit_mut(i->then, f);
            visit_mut(i->otherwise, f);
        }
    }
}

// Consumes `statements`, moving each part into the body. `exclusive prefill` must already have
// been refused, as `write_schedule` does.
std::vector<IterStmt> kernel(std::vector<SStmt> statements) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return kernel(std::move(statements)); });
    std::vector<IterStmt> out;
    out.reserve(statements.size());
    for (SStmt& s : statements) {
        if (auto* a = std::get_if<SStmt::Advance>(&s.v)) {
            out.push_back({IterStmt::Serve{std::move(a->only), std::move(a->by)}});
        } else if (auto* m = std::get_if<SStmt::Admit>(&s.v)) {
            out.push_back({IterStmt::Admit{std::move(m->only), std::move(m->gate)}});
        } else if (auto* i = std::get_if<SStmt::If>(&s.v)) {
            // The `then` and `else` arms are converted recursively, so nested `if`s become nested
            // branches.
            out.push_back({IterStmt::Branch{std::move(i->cond), kernel(std::move(i->then)), kernel(std::move(i->otherwise))}});
        } else if (auto* set = std::get_if<SStmt::Set>(&s.v)) {
            out.push_back({IterStmt::Set{std::move(set->name), std::move(set->value)}});
        } else {
            VORN_FATAL("`exclusive prefill` is refused before the body is written");
        }
    }
    return out;
}

bool not_preempted(const Expr& e) {
    const Expr& x = e.unlocated();
    // Matches `!preempted`, `preempted == 0` and `0 == preempted`. Operands are unwrapped of their
    // location too, but nothing more complex matches.
    if (const auto* u = x.as<Expr::Unary>()) return u->op == ir::UnOp::Not && is_preempted(*u->operand);
    const auto* b = x.as<Expr::Binary>();
    if (!b || b->op != ir::BinOp::Eq) return false;
    return (is_preempted(*b->left) && is_zero(*b->right)) || (is_zero(*b->left) && is_preempted(*b->right));
}

bool body_reads(const IterStmt& s, std::string_view name) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return body_reads(s, name); });
    if (const auto* serve = std::get_if<IterStmt::Serve>(&s.v)) {
        return optional_reads(serve->only, name) || (serve->by && serve_reads(*serve->by, name));
    }
    if (const auto* admit = std::get_if<IterStmt::Admit>(&s.v)) {
        return optional_reads(admit->only, name) || optional_reads(admit->gate, name);
    }
    if (const auto* branch = std::get_if<IterStmt::Branch>(&s.v)) {
        const auto reads = [&](const IterStmt& t) { return body_reads(t, name); };
        return expr_reads(branch->cond, name) || std::ranges::any_of(branch->then, reads) ||
               std::ranges::any_of(branch->otherwise, reads);
    }
    // Any statement left at this point is a `set`. Its value is the only thing it reads.
    return expr_reads(std::get<IterStmt::Set>(s.v).value, name);
}

bool step_reads(const ast::StepSpec& step, std::string_view name) {
    // `budget`, `cost` and `chunk` are checked first, then the serve order, then the schedule.
    if (expr_reads(step.budget, name) || expr_reads(step.cost, name) || expr_reads(step.chunk, name)) return true;
    if (serve_reads(step.serve, name)) return true;
    if (const auto* native = std::get_if<ast::Schedule::Native>(&step.schedule.v)) {
        return optional_reads(native->only, name);
    }
    // A schedule that is not `Native` is taken to be a `Body`.
    const auto& body = std::get<ast::Schedule::Body>(step.schedule.v).stmts;
    return std::ranges::any_of(body, [&](const IterStmt& s) { return body_reads(s, name); });
}

// Writes `defs` into every expression the body reads, at any depth. This mirrors what `body_reads`
// searches.
void substitute_body(std::vector<IterStmt>& body, std::span<const ast::Binding> defs) {
    if (platform::stack_low()) return platform::on_more_stack([&] { substitute_body(body, defs); });
    for (IterStmt& s : body) {
        if (auto* serve = std::get_if<IterStmt::Serve>(&s.v)) {
            substitute_optional(serve->only, defs);
            substitute_serve(serve->by, defs);
        } else if (auto* admit = std::get_if<IterStmt::Admit>(&s.v)) {
            substitute_optional(admit->only, defs);
            substitute_optional(admit->gate, defs);
        } else if (auto* branch = std::get_if<IterStmt::Branch>(&s.v)) {
            branch->cond.substitute(defs);
            substitute_body(branch->then, defs);
            substitute_body(branch->otherwise, defs);
        } else {
            std::get<IterStmt::Set>(s.v).value.substitute(defs);
        }
    }
}

}  // namespace device

}  // namespace vorn::frontend::parser
