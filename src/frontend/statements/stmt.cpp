// The statement grammar: blocks, the dispatch of one statement, typed locals and `Cost` records,
// the keyword statements with the restrictions of the body being read, queue calls, retired words
// and `if` with its `else if` chains.

#include <algorithm>
#include <array>

#include "frontend/outline/recorder.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Expr;
using ast::Ref;
using ast::Stmt;
using lexer::TokKind;

namespace {

// The three refusals of `end` on the server side. stmt() tries them in this order, so an `end` in
// a hold inside an entry gets the entry's message.
constexpr std::string_view kEndInEntry =
    "`end` in a queue's entry: an entry is what a station does with a request; the `server` refuses a "
    "request, with `end;` there";
constexpr std::string_view kEndInHold =
    "`end` inside a `hold` in a server: the request would end while it holds what it was admitted with, "
    "before the hold releases it and caches; refuse it before the hold";
constexpr std::string_view kEndInFork =
    "`end` inside a `fork` in a server: a leg runs beside the request and cannot end the session it is a "
    "leg of";

// The pool statements: the word, whether an amount follows the pool, and the statement built.
struct PoolForm {
    std::string_view word;
    // Whether a parenthesised amount follows the pool. pool_operation fills the amount exactly
    // when this is true, and only those forms' make dereferences it.
    bool amount;
    Stmt (*make)(Ref pool, std::optional<Expr> amount);
};

// stmt() searches these words before any other keyword, so each of these five words always starts
// a pool statement there.
constexpr std::array<PoolForm, 5> kPoolForms = {{
    {"grow", true, [](Ref p, std::optional<Expr> a) { return Stmt{Stmt::Grow{std::move(p), std::move(*a)}}; }},
    {"shrink", true, [](Ref p, std::optional<Expr> a) { return Stmt{Stmt::Shrink{std::move(p), std::move(*a)}}; }},
    {"load", true, [](Ref p, std::optional<Expr> a) { return Stmt{Stmt::Load{std::move(p), std::move(*a)}}; }},
    {"drop", false, [](Ref p, std::optional<Expr>) { return Stmt{Stmt::Drop{std::move(p)}}; }},
    {"release", false, [](Ref p, std::optional<Expr>) { return Stmt{Stmt::Release{std::move(p)}}; }},
}};

// The statements that are a word and `;`, with the statement each gives.
Stmt bare(std::string_view word) {
    // Any word other than `join` or `end` gives Turn; stmt() calls this only with `end`, `turn` or
    // `join`.
    if (word == "join") return Stmt{Stmt::Join{}};
    if (word == "end") return Stmt{Stmt::End{}};
    return Stmt{Stmt::Turn{}};
}

// Whether token `i` came from a definition's expansion: an outline records only what the source
// itself writes there.
bool expanded(std::span<const Expanded> frames, std::size_t i) {
    // True when any expansion frame reports holding token `i`.
    return std::ranges::any_of(frames, [&](const Expanded& f) { return f.holds(i); });
}

// Who holds the statement being read, for an outline: a queue's entry (a gateway's `route`) or
// else the server.
outline::Caller caller_of(const Parser& p) {
    // In an entry, the caller is "route" when the entry is a gateway's route and "entry"
    // otherwise, paired with the queue's name.
    if (!p.entry) return {"server", std::nullopt};
    return {p.entry->route ? "route" : "entry", p.queues[p.entry->queue].name};
}

}  // namespace

// Reads `{ statements }`; when the current token is not `{`, expect reports the error. stmt_into_
// may append several Stmt values per statement. With an outline and a non-empty label, each
// statement that consumed tokens and whose first token was written in the source, not expanded, is
// recorded over tokens first..pos-1.
Result<std::vector<Stmt>> Parser::block(std::string_view label) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return block(label); });
    if (!current().tok.is(TokKind::LBrace)) TRY_STATUS(expect(TokKind::LBrace));
    TRY(level, nest());
    advance();
    std::vector<Stmt> out;
    while (!current().tok.is(TokKind::RBrace)) {
        // A stop request is checked before each statement, so a long block ends early with
        // kStopped.
        if (platform::stop_asked()) return err(platform::kStopped);
        const std::size_t first = pos;
        TRY_STATUS(stmt_into_(out));
        if (outline && !label.empty() && pos > first && !expanded(frames, first)) {
            outline->workload_item(tokens, first, pos - 1, label);
        }
    }
    advance();
    return out;
}

// Reads a name being defined and records it in `defined`, with the span of its first token.
Result<std::string> Parser::definition() {
    const diagnostic::Span sp = span();
    TRY(n, name());
    defined.push_back({*n, sp});
    return std::move(*n);
}

// Parses one statement into `out`. It first handles the forms decided by the first one or two
// tokens, or that push several statements, and then hands the rest to stmt().
Status Parser::stmt_into_(std::vector<Stmt>& out) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return stmt_into_(out); });
    const lexer::Tok& t = current().tok;
    if (t.is(TokKind::Unread)) {
        advance();
        TRY_STATUS(expect(TokKind::LParen));
        TRY(args, unread_args());
        out.push_back(Stmt{Stmt::Unread{std::move(*args)}});
        return expect(TokKind::Semi);
    }
    // `NAME (` naming a statement definition is expanded in place, while an expression definition
    // is refused. A name that is not a definition falls through, for example to an engine call in
    // stmt().
    if (t.is(TokKind::Ident) && peek_at(1).tok.is(TokKind::LParen)) {
        if (const auto def = def_named(t.text)) {
            if (defs[*def].statements) return expand(*def);
            return err(platform::fill("`{}` is an expression (`def {0}(…) { … }`), not statements", {platform::clipped(t.text)}));
        }
    }
    if (t.is_word("tool") || t.is_word("transfer")) return transfer_or_tool(out);
    // `kvt.WORD` is always refused, at `kvt`: `l2_load` and `l2_store` get the connector message,
    // and any other word gets the list of what std/kvt declares.
    if (t.is_word("kvt") && peek_at(1).tok.is(TokKind::Dot)) {
        const std::size_t at = pos;
        advance();
        advance();
        TRY(w, ident());
        if (*w == "l2_load" || *w == "l2_store") {
            return err_at(at, platform::fill(
                                  "`kvt.{}` is an engine's connector now: `connector C { per_token (r); load (n); "
                                  "save (n); }` in the engine, which loads at a request's admission and saves at its "
                                  "end (docs/design/scheduler-worker.md)",
                                  {platform::clipped(*w)}));
        }
        return err_at(at, platform::fill(
                              "std/kvt has no statement `{}`; it declares `kvt.nixl_pull (…);` and `kvt.nixl_push (…);`",
                              {platform::clipped(*w)}));
    }
    if (t.is_word("prefill") || t.is_word("decode")) {
        return err(platform::fill(
            "`{}` is the mode of a `run` on a step engine, not a statement, except in an engine's `request`, where "
            "`{0} (e)` is `run E {0} (cost(E, e))`\nhelp: write `run E {0} (cost(E, T));` on the step engine `E`, "
            "or `run S (cost(S, W));` on another stage",
            {platform::clipped(t.text)}));
    }
    if (t.is_word("Size") || t.is_word("Cost")) return typed_local(out);
    TRY(s, stmt());
    // A `turn` is followed by a Request statement, so `turn;` leaves two statements in `out`.
    const bool turn = s->kind() == Stmt::Kind::Turn;
    out.push_back(std::move(*s));
    if (turn) out.push_back(Stmt{Stmt::Request{}});
    return {};
}

// `Size n = e;` and `Cost n = e;` each give a Declare and then a Set, and `Cost n = { … };` goes
// to cost_record. Size is refused on the server side before the name is read.
Status Parser::typed_local(std::vector<Stmt>& out) {
    const bool size = advance().text == "Size";
    if (size && side == Side::Server) {
        return err("a server cannot declare a request Size; calculate a separate value or Cost");
    }
    TRY(n, definition());
    TRY_STATUS(expect(TokKind::Assign));
    if (!size && current().tok.is(TokKind::LBrace)) return cost_record(out, *n);
    TRY(e, expr());
    TRY_STATUS(expect(TokKind::Semi));
    out.push_back(Stmt{Stmt::Declare{*n, size ? ast::DeclaredType::Size : ast::DeclaredType::Cost}});
    out.push_back(Stmt{Stmt::Set{std::move(*n), std::move(*e)}});
    return {};
}

// Reads the record after `Cost name =`, starting at its `{`. Each `family: amount` field gives a
// Declare and a Set of `name.family`. For example, `Cost c = { gpu: 2, net: 1 };` gives `c.gpu`,
// set to a cost over [gpu] of 2, and `c.net`, set to a cost over [net] of 1.
Status Parser::cost_record(std::vector<Stmt>& out, const std::string& name) {
    advance();  // `{`
    std::vector<std::string> fields;
    while (!current().tok.is(TokKind::RBrace)) {
        TRY(r, reference());
        // A field names a bare family: `gpu[0]: 1` is refused.
        if (r->index) return err("a Cost field names a resource family without a member index");
        if (std::ranges::find(fields, r->name) != fields.end()) {
            return err(platform::fill("Cost `{}` repeats resource `{}`", {platform::clipped(name), platform::clipped(r->name)}));
        }
        TRY_STATUS(expect(TokKind::Colon));
        TRY(e, expr());
        const std::string declared = platform::fill("{}.{}", {name, r->name});
        fields.push_back(r->name);
        out.push_back(Stmt{Stmt::Declare{declared, ast::DeclaredType::Cost}});
        const std::array<Ref, 1> refs = {std::move(*r)};
        out.push_back(Stmt{Stmt::Set{declared, Expr::cost(refs, std::move(*e))}});
        // A trailing comma is allowed, because the loop then meets `}`. A missing comma ends the
        // record, so the next token must be `}`.
        if (!eat(TokKind::Comma)) break;
    }
    TRY_STATUS(expect(TokKind::RBrace));
    TRY_STATUS(expect(TokKind::Semi));
    // Emptiness is checked only after `}` and `;`, so `Cost c = {};` is read in full before it is
    // refused.
    if (fields.empty()) return err("a Cost record must name at least one resource");
    const std::optional<std::string> scope = cost_scope();
    // The key is qualified by cost_scope when that gives a scope, so the same name in two scopes
    // is kept apart.
    const std::string key = scope ? platform::fill("{}.{}", {*scope, name}) : name;
    // The first declaration registers the field list; a later one with the same key must repeat
    // the same fields in the same order. `{gpu: 1, net: 2}` followed by `{net: 2, gpu: 1}` is
    // refused, while the same order with other amounts passes.
    const auto [at, inserted] = costs.try_emplace(key, fields);
    if (!inserted && at->second != fields) {
        return err(platform::fill("Cost `{}` is redeclared with different resource fields or order", {platform::clipped(name)}));
    }
    return {};
}

// Reads the rest of a pool statement: the pool through own_pool, labelled with the statement's
// word, then `(amount)` only when amount is set, then `;`. Without an amount, the second value is
// empty.
Result<std::pair<Ref, std::optional<Expr>>> Parser::pool_operation(std::string_view label, bool amount) {
    TRY(pool, own_pool(label));
    std::optional<Expr> units;
    if (amount) {
        TRY(e, paren_expr());
        units = std::move(*e);
    }
    TRY_STATUS(expect(TokKind::Semi));
    return std::pair{std::move(*pool), std::move(units)};
}

// Parses one statement by its first word, in this order: the pool words, `if`, bare words,
// `set`/`observe`, `run`, `hold`, `loop`/`fork`, `while`, `mark`, `choose` and `request`. It then
// looks at the next token for an engine call or a queue call. Anything left is reported as retired
// or unknown.
Result<Stmt> Parser::stmt() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return stmt(); });
    if (!current().tok.is(TokKind::Ident)) {
        return err(platform::fill("expected a statement, found {}", {lexer::display(current().tok)}));
    }
    const std::size_t at = pos;
    const std::string word = current().tok.text;
    const auto pool_form = std::ranges::find(kPoolForms, word, &PoolForm::word);
    if (pool_form != kPoolForms.end()) {
        advance();
        TRY(operation, pool_operation(word, pool_form->amount));
        return pool_form->make(std::move(operation->first), std::move(operation->second));
    }
    if (word == "if") {
        advance();
        return if_rest();
    }
    if (word == "end" || word == "turn" || word == "join") {
        // A bare word has no expression to place a later refusal at: refused where it stands.
        if (workload_block && word != "turn") {
            return err_at(at, platform::fill("{}: workload blocks may only `set` and `observe`", {*workload_block}));
        }
        if (word == "end" && side == Side::Server) {
            if (entry) return err(kEndInEntry);
            if (hold_depth > 0) return err(kEndInHold);
            if (fork_depth > 0) return err(kEndInFork);
        }
        if (word == "turn") {
            if (workload_block) {
                return err_at(at, platform::fill("`turn;` ends a turn of the session: it is written in the workload's "
                                                 "`session { … }`, not in its `{}` block",
                                                 {*workload_block}));
            }
            if (side == Side::Server) {
                return err("`turn` is the session's: the next turn is the workload's decision, not the server's");
            }
            // Records that a session wrote `turn;`.
            if (side == Side::Session) session_turn = true;
        }
        advance();
        TRY_STATUS(expect(TokKind::Semi));
        return bare(word);
    }
    if (word == "set" || word == "observe") {
        advance();
        const std::size_t name_at = pos;
        // `set` defines a name and records it in `defined`. `observe` reads a plain identifier and
        // declares it in program scope as an observation, placed at the name.
        TRY(n, word == "set" ? definition() : ident());
        if (word == "observe") TRY_STATUS(declare_in(Scope::program(), name_at, *n, DeclarationKind::Observation));
        TRY_STATUS(expect(TokKind::Assign));
        TRY(e, expr());
        TRY_STATUS(expect(TokKind::Semi));
        if (word == "set") return Stmt{Stmt::Set{std::move(*n), std::move(*e)}};
        return Stmt{Stmt::Observe{std::move(*n), std::move(*e)}};
    }
    if (word == "run") {
        advance();
        return run();
    }
    if (word == "hold") {
        advance();
        return hold();
    }
    if (word == "loop" || word == "fork") {
        advance();
        const bool fork = word == "fork";
        // fork_depth counts enclosing forks, and stmt() refuses `end` in a server while it is
        // above zero. It is lowered before the error check, like hold_depth.
        if (fork) ++fork_depth;
        auto body = block();
        if (fork) --fork_depth;
        if (!body) return std::unexpected(std::move(body.error()));
        if (fork) return Stmt{Stmt::Fork{std::move(*body)}};
        return Stmt{Stmt::Loop{std::move(*body)}};
    }
    if (word == "while") {
        advance();
        TRY(c, paren_expr());
        TRY(body, block());
        return Stmt{Stmt::While{std::move(*c), std::move(*body)}};
    }
    if (word == "mark") {
        // Checked before the word is consumed, so the error points at `mark`.
        if (!entry) return err("`mark` is a queue entry's statement: it names a moment the caller reads");
        advance();
        TRY(n, ident());
        TRY_STATUS(expect(TokKind::Semi));
        return Stmt{Stmt::Mark{std::move(*n)}};
    }
    // Reads `choose NAME in COUNT by (k1, k2, …);`. The token ranges of the count, of each key and
    // of the parentheses are kept for the outline; key ranges are collected only when there is an
    // outline.
    if (word == "choose") {
        advance();
        TRY(n, definition());
        TRY_STATUS(expect_kw("in"));
        const std::size_t count_at = pos;
        TRY(count, expr());
        const std::pair<std::size_t, std::size_t> count_tokens{count_at, pos - 1};
        TRY_STATUS(expect_kw("by"));
        const std::size_t open = pos;
        TRY_STATUS(expect(TokKind::LParen));
        std::vector<Expr> keys;
        std::vector<std::pair<std::size_t, std::size_t>> key_tokens;  // filled for an outline only
        do {
            const std::size_t key_at = pos;
            TRY(k, expr());
            keys.push_back(std::move(*k));
            if (outline) key_tokens.emplace_back(key_at, pos - 1);
        } while (eat(TokKind::Comma));
        const std::size_t close = pos;
        TRY_STATUS(expect(TokKind::RParen));
        TRY_STATUS(expect(TokKind::Semi));
        // Recorded only when the `choose` word itself was written in the source.
        if (outline && !expanded(frames, at)) {
            outline->choose(tokens, at, pos - 1, *n, count_tokens, key_tokens, {open, close}, caller_of(*this));
        }
        return Stmt{Stmt::Choose{std::move(*n), std::move(*count), std::move(keys)}};
    }
    if (word == "request") {
        return err(
            "`request` is replaced by `turn;`: a turn draws its attributes and waits for the server; put gateway "
            "routing in `server { gw.route(); }`");
    }
    const lexer::Tok& next = peek_at(1).tok;
    // `NAME (` where NAME is an engine goes to engine_call with the cursor still on NAME.
    if (next.is(TokKind::LParen) && engine_named(word)) {
        return engine_call();
    }
    // `NAME.` or `NAME[` is a queue call. It is refused in a session and in a workload block,
    // where the message shows `NAME.verb` or `NAME[…]`.
    if (next.is(TokKind::Dot) || next.is(TokKind::LBracket)) {
        if (side == Side::Session) return err("queue entries belong in `server`; a session describes turns with `turn;`");
        if (workload_block) {
            return err_at(at, platform::fill("`{}` calls a queue's entry, which is written in `server { … }` or in "
                                             "another entry of a queue, not in the workload's `{}` block",
                                             {next.is(TokKind::Dot) ? word + "." + peek_at(2).tok.text : word + "[…]",
                                              *workload_block}));
        }
        return queue_call();
    }
    // A retired word gets its own message, placed at the word.
    if (const auto why = retired(word)) return err_at(at, *why);
    return err_at(at, platform::fill("unknown statement `{}`", {platform::clipped(word)}));
}

// Reads `Q.verb (args)` or `Q[i].verb (args)`, then an optional `from SOURCE`, an optional `to
// TARGET (amount)`, and a required `;`.
Result<Stmt> Parser::queue_call() {
    const std::size_t at = pos;
    const diagnostic::Span sp = span();
    TRY(n, ident());
    Stmt::Call call{Ref{sp, *n, {}}, {}, {}, {}, {}};
    std::optional<std::pair<std::size_t, std::size_t>> brackets;
    if (eat(TokKind::LBracket)) {
        TRY(level, nest());
        TRY(index, expr());
        // Holds the positions of `[` (just after the name) and `]` (where the index expression
        // stopped), for the outline.
        brackets.emplace(at + 1, pos);
        TRY_STATUS(expect(TokKind::RBracket));
        call.queue.index = std::move(*index);
        // `Q[i]` must be followed by `.verb`; a bare indexed queue is refused at Q.
        if (!current().tok.is(TokKind::Dot)) {
            return err_at(at, platform::fill("`{}[…]` as a statement: a queue's entry is `{0}[i].verb (…)`", {platform::clipped(*n)}));
        }
    }
    TRY_STATUS(expect(TokKind::Dot));
    TRY(verb, ident());
    call.verb = std::move(*verb);
    TRY_STATUS(expect(TokKind::LParen));
    // An empty argument list is allowed, as in `q.f ();`.
    if (!current().tok.is(TokKind::RParen)) {
        do {
            TRY(a, expr());
            call.args.push_back(std::move(*a));
        } while (eat(TokKind::Comma));
    }
    TRY_STATUS(expect(TokKind::RParen));
    if (eat_kw("from")) {
        const std::size_t from_at = pos;
        TRY(source, reference());
        // The source must be undotted: `from gpu.kv` is refused, with `from gpu[…]` suggested.
        if (const std::size_t dot = source->name.find('.'); dot != std::string::npos) {
            return err_at(from_at, platform::fill("`from {}`: a call takes from a queue, `from {}[…]`",
                                                  {platform::clipped(source->name), platform::clipped(source->name.substr(0, dot))}));
        }
        call.from = std::move(*source);
    }
    if (eat_kw("to")) {
        TRY(target, reference());
        TRY(amount, paren_expr());
        call.to = ast::RefAmount{std::move(*target), std::move(*amount)};
    }
    TRY_STATUS(expect(TokKind::Semi));
    // Only calls written in the source are recorded, with the source's name or nothing.
    if (outline && !expanded(frames, at)) {
        const std::optional<std::string> from = call.from ? std::optional(call.from->name) : std::nullopt;
        outline->call(tokens, at, pos - 1, brackets, call.verb, from, caller_of(*this));
    }
    return Stmt{std::move(call)};
}

// Reads what follows `if`: the condition, the then-block, and an optional `else` block or `else
// if`. An `else if` becomes the only statement of `otherwise`, so `if (a) {…} else if (b) {…} else
// {…}` nests as Branch(a, …, [Branch(b, …, …)]). Each `else if` recurses once, hence the stack
// check.
Result<Stmt> Parser::if_rest() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return if_rest(); });
    TRY(c, paren_expr());
    TRY(then, block());
    Stmt::Branch branch{std::move(*c), std::move(*then), {}};
    if (eat_kw("else")) {
        if (is_kw("if")) {
            TRY(level, nest());
            advance();
            TRY(inner, if_rest());
            branch.otherwise.push_back(std::move(*inner));
        } else {
            TRY(otherwise, block());
            branch.otherwise = std::move(*otherwise);
        }
    }
    return Stmt{std::move(branch)};
}

}  // namespace vorn::frontend::parser
