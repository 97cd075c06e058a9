// The `transfer` and `tool` statements: each runs a stage it finds by its role (or the stages
// named after `on`); a transfer then loads the target pool and releases the source, a tool runs
// on the stage the parser supplies when the session names none. Also the latency a transfer takes
// from the `serve` of the queues its stages name.

#include <algorithm>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Expr;
using ast::Ref;
using ast::Stmt;
using lexer::TokKind;

namespace {

// The placeholder stage of a transfer that reads its entry's source over the NICs; the KV-copy
// relation puts the NICs in its place.
constexpr std::string_view kPull = "@pull";

// The first `,` at the own level of the group that opens at `open`, or none: nesting counts
// `(`, `[` and `{` against their closers, and the search stops at the group's closer, at `;`
// and at the end.
std::optional<std::size_t> clause_comma(const Parser& p, std::size_t open) {
    // Depth starts at 0 and the token at `open` is the group's opener, which lifts it to 1, so the
    // group's own commas are the ones met at depth 1. In `(a, f(b, c))` only the comma after `a`
    // counts, because the one inside `f(…)` is at depth 2.
    std::size_t depth = 0;
    for (std::size_t i = open;; ++i) {
        const lexer::Tok& t = p.tokens[i].tok;
        if (t.is(TokKind::Eof) || t.is(TokKind::Semi)) return std::nullopt;
        if (t.is(TokKind::LParen) || t.is(TokKind::LBracket) || t.is(TokKind::LBrace)) {
            ++depth;
        } else if (t.is(TokKind::RParen) || t.is(TokKind::RBracket) || t.is(TokKind::RBrace)) {
            // A closer at depth 1 is the group's own closer, so the group has no comma of its own.
            // A closer met at depth 0 ends the search too, rather than letting the count fall
            // below 0.
            if (depth <= 1) return std::nullopt;
            --depth;
        } else if (t.is(TokKind::Comma) && depth == 1) {
            return i;
        }
    }
}

}  // namespace

// Goes through the stages in order and skips any stage that names no queue, or whose queue has no
// `latency`. It keeps the first kept queue's name and adds up every kept latency. For stages A
// (latency 2), B (none) and C (latency 3) it gives A's queue and `2 + 3`; when none is kept, both
// results are empty.
std::pair<std::optional<std::string>, std::optional<Expr>> Parser::serving(std::span<const Ref> stages) const {
    std::optional<std::string> first;
    std::optional<Expr> sum;
    for (const Ref& stage : stages) {
        const auto qi = queue_named(stage.name);
        if (!qi || !queues[*qi].latency) continue;
        const queue::QueueDecl* q = &queues[*qi];
        if (!first) first = q->name;
        // The sum is built left to right, one `Add` node per further queue, so three queues give
        // `(l1 + l2) + l3`.
        sum = sum ? Expr::binary(ir::BinOp::Add, std::move(*sum), *q->latency) : *q->latency;
    }
    return {std::move(first), std::move(sum)};
}

Status Parser::transfer_or_tool(std::vector<Stmt>& out) {
    // The keyword's position and span are kept so that later refusals, the role lookup and the
    // supplied `tool` stage can all point back at the keyword.
    const std::size_t keyword_at = pos;
    const diagnostic::Span keyword_span = span();
    const bool tool = current().tok.is_word("tool");
    const std::string keyword = current().tok.text;
    advance();

    Stmt::Run run;
    bool named_on = false;
    platform::MaybeBox<Expr> index;
    // After the keyword comes an index `[e]`, a list `on S, T, …` of declared stages, or neither.
    // Only the first two choose the stage here; the third leaves it to the pull, the supplied tool
    // or the role below.
    if (current().tok.is(TokKind::LBracket)) {
        advance();
        TRY(i, expr());
        TRY_STATUS(expect(TokKind::RBracket));
        index = std::move(*i);
    } else if (eat_kw("on")) {
        named_on = true;
        TRY(first, declared_stage(keyword));
        run.stage = std::move(*first);
        while (eat(TokKind::Comma)) {
            TRY(more, declared_stage(keyword));
            run.also.push_back(std::move(*more));
        }
    }
    // A pull needs all of these: it is a transfer, it has no `on` and no index, its work opens
    // with `(`, the current entry has a `from`, and that entry's queue has NICs.
    const bool pull = !tool && !named_on && !index && current().tok.is(TokKind::LParen) && entry && entry->from &&
                      queues[entry->queue].has_nic;
    if (pull) {
        run.stage = Ref{keyword_span, std::string(kPull), {}};
    } else if (!named_on) {
        // The parser supplies the `tool` stage only to a `tool` with no index, on the session
        // side, when no stage has been declared with the name `tool`.
        const bool supplied = tool && !index && side == Side::Session &&
                              std::ranges::find(stage_names, "tool") == stage_names.end();
        if (supplied) {
            run.stage = Ref{keyword_span, "tool", {}};
            // Only the first supplied `tool` keyword is recorded, because a later one never
            // overwrites `tool_at`.
            if (!tool_at) tool_at = keyword_at;
        } else {
            // The role's refusals are placed at the keyword.
            const std::size_t resume = std::exchange(pos, keyword_at);
            auto role = role_stage(tool, keyword);
            pos = resume;
            if (!role) return std::unexpected(std::move(role.error()));
            run.stage = Ref{keyword_span, std::move(*role), std::move(index)};
        }
    }

    // A clause comma is searched for only when the work opens with `(`, starting at that `(`. So
    // `transfer (w, latency (l))` finds one, while a bare work expression never does.
    const std::optional<std::size_t> comma =
        current().tok.is(TokKind::LParen) ? clause_comma(*this, pos) : std::nullopt;
    // The token right after the comma names the clause, so a pull that writes `latency` or `share`
    // here is refused at the keyword.
    const bool pull_option =
        pull && comma && (tokens[*comma + 1].tok.is_word("latency") || tokens[*comma + 1].tok.is_word("share"));
    if (pull_option) {
        return err_at(keyword_at,
                      platform::fill("`transfer … from {}` runs over the NICs of its KV-copy relation, whose `latency` "
                                     "and `share` it takes: write them on the relation, `kvt.nixl_pull (…)` or "
                                     "`kvt.nixl_push (…)`",
                                     {platform::clipped(*entry->from)}));
    }
    std::optional<Expr> latency;
    // Several stages, or a comma in the work, send the parse through the work clauses, which also
    // give the share and the latency. Otherwise the work is a single expression with neither.
    if (!run.also.empty() || comma) {
        const std::string label = named_on ? platform::fill("{} on {}", {keyword, stage_list(run.stage, run.also)})
                                           : keyword;
        TRY(work, work_clauses(!run.also.empty(), label));
        run.work = std::move(work->work);
        run.share = work->share;
        latency = std::move(work->latency);
    } else {
        TRY(work, expr());
        run.work = std::move(*work);
    }
    // A pull keeps its work bare. Every other run wraps it in `cost` over all its stages: the main
    // stage first, then the `also` stages in order.
    if (!pull) {
        std::vector<Ref> stages{run.stage};
        stages.insert(stages.end(), run.also.begin(), run.also.end());
        run.work = Expr::cost(stages, std::move(run.work));
    }
    if (eat_kw("growing")) {
        TRY(pool, own_pool("growing"));
        run.growing = std::move(*pool);
    }
    // A tool ends at `;` and takes its latency only from its own clauses. The queues' `serve` is
    // read only for transfers.
    if (tool) {
        TRY_STATUS(expect(TokKind::Semi));
        run.latency = std::move(latency);
        out.push_back(Stmt{std::move(run)});
        return {};
    }

    if (!is_kw("from")) {
        const std::string name = run.stage.name;
        return err_at(keyword_at,
                      platform::fill("`transfer` without `from P to Q (n)`: a KV transfer leaves the lease (or hold) on "
                                     "P and enters the hold on Q\nhelp: write `transfer (w) from P to Q (n);`, or `run "
                                     "{} (cost({}, w));` for a link that only takes time",
                                     {run.stage.index ? platform::clipped(name) + "[…]" : platform::clipped(name), platform::clipped(name)}));
    }
    advance();
    // `growing` is refused only once `from` has been read, so the message can name the transfer
    // form.
    if (run.growing) return err_at(keyword_at, "`transfer … from P to Q`: a transfer does not grow a pool");
    const std::size_t source_at = pos;
    TRY(source, own_pool("transfer … from"));
    // For a pull, the source must be exactly the entry's `from` pool, and it must have no index.
    if (pull && (source->name != *entry->from || source->index)) {
        return err_at(source_at, platform::fill("`transfer … from {}`: a read takes from the entry's source, `from {}`",
                                                {platform::clipped(source->name), platform::clipped(*entry->from)}));
    }
    TRY_STATUS(expect_kw("to"));
    TRY(target, own_pool("transfer … to"));
    TRY(amount, paren_expr());
    TRY_STATUS(expect(TokKind::Semi));

    std::vector<Ref> stages{run.stage};
    stages.insert(stages.end(), run.also.begin(), run.also.end());
    auto [served_by, served_latency] = serving(stages);
    // A latency written on the transfer and one taken from a queue's `serve` are refused together.
    // A transfer may still have neither, which leaves its latency empty.
    if (latency && served_by) {
        return err_at(keyword_at, platform::fill("`transfer on {}` names a `latency` and `{}`'s `serve` has one: the "
                                                 "wait is written once, on the link or on the transfer",
                                                 {stage_list(run.stage, run.also), platform::clipped(*served_by)}));
    }
    run.latency = latency ? std::move(latency) : std::move(served_latency);
    // A transfer emits three statements in order: its run, then a load of `amount` into the target
    // (costed over the target alone), then the release of the source.
    out.push_back(Stmt{std::move(run)});
    out.push_back(Stmt{Stmt::Load{*target, Expr::cost(std::span<const Ref>(&*target, 1), std::move(*amount))}});
    out.push_back(Stmt{Stmt::Release{std::move(*source)}});
    return {};
}

}  // namespace vorn::frontend::parser
