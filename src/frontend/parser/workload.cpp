// The workload's grammar: the checks that keep each file of a pair to its own items, and the
// `workload { … }` block with its arrivals, `send`, `init`, `turn`, `trace`, `hidden` and
// `session`.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "frontend/outline/recorder.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::TokKind;

// The items a workload file may hold at its top level.
constexpr std::array<std::string_view, 6> kWorkloadItems = {"use", "let", "def", "pool", "stage", "workload"};

// Pairs each arrival word with its kind. `arrival` tests the rows in order and takes the first
// word the cursor is on.
struct ArrivalForm {
    std::string_view word;
    ast::Arrival::Kind kind;
};

constexpr std::array<ArrivalForm, 4> kArrivals = {{
    {"poisson", ast::Arrival::Kind::Poisson},
    {"renewal", ast::Arrival::Kind::Renewal},
    {"closed", ast::Arrival::Kind::Closed},
    {"batch", ast::Arrival::Kind::Batch},
}};

// The expression with its location wrappers removed.
const ast::Expr& bare(const ast::Expr& e) {
    // Follows `Located` wrappers, however deeply nested, down to the first expression that is not
    // one. A check can then look at an expression's shape wherever the parser placed location
    // markers.
    const ast::Expr* at = &e;
    while (const auto* located = std::get_if<ast::Expr::Located>(&at->v)) at = &*located->inner;
    return *at;
}

// `arrive KIND (E);` or `arrive none;`, the cursor after `arrive`.
Result<std::optional<ast::Arrival>> arrival(Parser& p) {
    // A matching row fixes the kind. If no row matches, the only other form accepted is `none;`,
    // which yields an empty optional that `workload_part` stores as the arrival.
    const auto form = std::ranges::find_if(kArrivals, [&](const ArrivalForm& f) { return p.is_kw(f.word); });
    if (form == kArrivals.end()) {
        TRY_STATUS(p.expect_kw("none"));
        TRY_STATUS(p.expect(TokKind::Semi));
        return std::optional<ast::Arrival>{};
    }
    p.advance();
    TRY_STATUS(p.expect(TokKind::LParen));
    TRY(value, p.expr());
    TRY_STATUS(p.expect(TokKind::RParen));
    TRY_STATUS(p.expect(TokKind::Semi));
    return std::optional<ast::Arrival>{ast::Arrival{form->kind, std::move(*value)}};
}

// `send (BINDING, …);`, the cursor on `send`.
Status send(Parser& p) {
    const std::size_t at = p.pos;
    // `send_at` is set only after a complete, well-formed `send`, so a second `send` fails here
    // before any of its tokens are read. `at` keeps the position of the `send` word for later
    // messages.
    if (p.send_at) return p.err("duplicate `send` in workload");
    p.advance();
    TRY_STATUS(p.expect(TokKind::LParen));
    if (p.current().tok.is(TokKind::RParen)) return p.err_at(at, "`send ()` sends nothing: leave it out");
    std::vector<Bound> bound;
    platform::NameMap<bool> named;  // the names of `bound`
    // Each binding is `NAME` or `NAME: E`. A bare name becomes a read of the variable of that
    // name, located at the name.
    do {
        const std::size_t name_at = p.pos;
        const diagnostic::Span span = p.span();
        TRY(n, p.ident());
        // `try_emplace` reports false for a name already present, so `send (a, b, a)` fails at the
        // second `a`.
        if (!named.try_emplace(*n, true).second) {
            return p.err_at(name_at, platform::fill("`send` names `{}` twice", {platform::clipped(*n)}));
        }
        if (!p.eat(TokKind::Colon)) {
            bound.push_back({*n, name_at, ast::Expr::located(span, ast::Expr::var(*n))});
            continue;
        }
        TRY(value, p.expr());
        // `a: a` is refused even when the value is wrapped in location markers, because `bare`
        // strips them. `a: a + 0` passes, since it is not a plain read.
        if (const auto* read = std::get_if<ast::Expr::Var>(&bare(*value).v); read && read->name == *n) {
            return p.err_at(name_at, platform::fill("`{}: {0}` sends `{0}` as it is: write `send ({0})`", {platform::clipped(*n)}));
        }
        bound.push_back({*n, name_at, std::move(*value)});
    } while (p.eat(TokKind::Comma));
    TRY_STATUS(p.expect(TokKind::RParen));
    TRY_STATUS(p.expect(TokKind::Semi));
    // The parser's state changes only after the closing `);`, so a failed `send` leaves no partial
    // list behind.
    p.send_at = at;
    p.sends = std::move(bound);
    return {};
}

// `session { … }`, the cursor on `session`: the body read on the session's side.
Status session(Parser& p) {
    // `side` is Session only while the block is read. It is put back to Other before the result is
    // checked, so a failing block does not leave the parser on the session's side. `session_turn`
    // starts false for each session.
    const std::size_t at = p.pos;
    if (p.session_body) return p.err("duplicate session in workload");
    p.advance();
    p.side = Side::Session;
    p.session_turn = false;
    auto statements = p.block("session");
    p.side = Side::Other;
    if (!statements) return std::unexpected(std::move(statements.error()));
    p.session_body = Body{at, std::move(*statements)};
    return {};
}

// One item of the block into `w`, the cursor on its first token.
Status workload_part(Parser& p, ast::Workload& w) {
    const lexer::Tok& t = p.current().tok;
    if (t.is_word("hidden")) {
        // Only the first `hidden` records its position, but every `hidden` list appends its names
        // to `w.hidden`.
        if (!p.hidden_at) p.hidden_at = p.pos;
        p.advance();
        do {
            TRY(n, p.ident());
            w.hidden.push_back(std::move(*n));
        } while (p.eat(TokKind::Comma));
        return p.expect(TokKind::Semi);
    }
    if (t.is_word("arrive")) {
        p.advance();
        TRY(a, arrival(p));
        w.arrival = std::move(*a);
        return {};
    }
    if (t.is_word("send")) return send(p);
    if (t.is_word("init") || t.is_word("turn")) {
        const bool init = t.is_word("init");
        p.advance();
        const Restore<std::optional<std::string_view>> in_block(p.workload_block, init ? "init" : "turn");
        TRY(statements, p.block(init ? "init" : "turn"));
        (init ? w.init : w.turn) = std::move(*statements);
        return {};
    }
    if (t.is_word("trace")) {
        p.advance();
        TRY(file, p.string());
        // `ordered` is an optional word after the file string.
        const bool ordered = p.eat_kw("ordered");
        TRY_STATUS(p.expect(TokKind::Semi));
        w.trace = ast::Trace{std::move(*file), ordered};
        return {};
    }
    if (t.is_word("session")) return session(p);
    return p.err(platform::fill("unexpected {} in workload", {lexer::display(t)}));
}

}  // namespace

// Only an identifier at the start of an item is checked, and only when `paired` is set. At or
// before line `*paired` the one refusal is `workload`; after it, the workload-file rules below
// apply.
Status Parser::paired_item() {
    const lexer::Token& t = current();
    if (!paired || !t.tok.is(TokKind::Ident)) return {};
    if (t.line <= *paired) {
        if (!t.tok.is_word("workload")) return {};
        return err(diagnostic::message(diagnostic::Code::WorkloadInDeployment,
                                       "the workload is the workload file's: this deployment is paired with one, so "
                                       "it declares none"));
    }
    // The items of a workload file pass, and `session` gets its own message. Any other reserved
    // word, found by binary search in the sorted `words()`, is refused. An identifier that is not
    // a reserved word passes and is left to the rest of the grammar.
    if (std::ranges::find(kWorkloadItems, t.tok.text) != kWorkloadItems.end()) return {};
    if (t.tok.is_word("session")) return err("`session` belongs inside `workload { … }`: the sequence of a session's turns");
    if (!std::ranges::binary_search(words(), t.tok.text)) return {};
    return err(platform::fill("`{}` is the deployment file's: a workload file declares its constants and inputs "
                              "(`let`), definitions (`def`), its own stages and pools and `workload { … }`",
                              {platform::clipped(t.tok.text)}));
}

Status Parser::workload_item(ast::Program& program) {
    advance();
    if (!paired) {
        return err(diagnostic::message(diagnostic::Code::WorkloadInDeployment,
                                       "a workload is a file of its own, given when the program runs: `--workload "
                                       "W.vn` (zuveve: `workload=`)\nhelp: move `workload { … }`, with the `let`s, "
                                       "`def`s, stages and pools only it reads, to a file of its own"));
    }
    // `program.workload` is set only after the closing brace, so a second block in the same file
    // fails here.
    if (program.workload) {
        return err(diagnostic::message(diagnostic::Code::OneWorkload,
                                       "duplicate workload\nhelp: a workload file has one `workload { … }`: its "
                                       "arrivals and sessions, one client"));
    }
    TRY_STATUS(expect(TokKind::LBrace));
    ast::Workload w;
    // The block runs until `}`. The outline records an item's tokens from `first` to `pos - 1`,
    // and only when the item consumed at least one token, so the range is never empty.
    while (!eat(TokKind::RBrace)) {
        const std::size_t first = pos;
        TRY_STATUS(workload_part(*this, w));
        if (outline && pos > first) outline->workload_item(tokens, first, pos - 1, "workload");
    }
    program.workload = std::move(w);
    return {};
}

}  // namespace vorn::frontend::parser
