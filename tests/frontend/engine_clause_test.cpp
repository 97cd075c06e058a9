// Expressions read inside an engine's clauses: the engine-surface names each clause may read,
// the explanations of the ones it may not, and the refusal of plain context variables and their
// retired short names.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using device::Clause;

// One reading to check: the clause the parser is set to, the source text, and the expected outcome
// in the form read_in returns.
struct Case {
    Clause clause;
    const char* text;
    const char* outcome;  // the message with its place, or the name the text is read as
};

// The text read as one expression in `clause`: "=NAME" for a located read of NAME at 1:1, else
// the error shown with its place.
std::string read_in(Clause clause, std::string_view text, const std::vector<std::string>& defined = {}) {
    // Only the lex result is checked with EXPECT here; the texts in these tests are meant to lex.
    auto toks = lexer::lex(text);
    EXPECT_TRUE(toks.has_value()) << text;
    Parser p(std::move(*toks));
    // The clause is set before the expression is read, so names are resolved by that clause's
    // rows.
    p.clause = clause;
    // Names in `defined` are entered with an empty Span, since only their presence matters to
    // these tests.
    for (const std::string& d : defined) p.defined.push_back({d, diagnostic::Span{}});
    auto e = p.expr();
    if (!e) return display(e.error());
    // Requires the whole text to be one expression; any token left over is reported at its own
    // place.
    if (auto st = p.expect(lexer::TokKind::Eof); !st) return display(st.error());
    const Expr& inner = e->unlocated();
    // For a call, the first argument is reported. It is shown as `ref` when it is not an
    // expression, as with `f(n)` in `worker`.
    if (const auto* call = inner.as<Expr::Call>()) {
        const Expr* arg = call->args.at(0).as_expr();
        return arg ? "=f(" + arg->unlocated().as<Expr::Var>()->name + ")" : "=f(ref)";
    }
    const auto* var = inner.as<Expr::Var>();
    // Any expression other than a plain name or a call comes back as "a tree", which no expected
    // outcome matches.
    return var ? "=" + var->name : "a tree";
}

TEST(EngineClauses, PlainNamesTheTableRenamesAreRefused) {
    // Plain names that a row renames are refused at their own column, as `kvb` is at 1:5 in "1 +
    // kvb". The message depends on the clause: the row's engine name when the clause reads it,
    // otherwise an explanation of where it is read. The last five cases are names no row renames,
    // so they are read unchanged.
    const Case cases[] = {
        {Clause::Worker, "decoders", "1:1: in an engine, `decoders` is `batch.decoding` here: one value, one name"},
        {Clause::TokensCap, "decoders", "1:1: in an engine, `decoders` is `running.decoding` here: one value, one name"},
        {Clause::Worker, "residents",
         "1:1: `residents` is `running.count`, and the worker reads what the scheduler scheduled, `batch.…`: "
         "`running.count` counts the residents, in the batch or not"},
        {Clause::Scheduler, "ntok", "1:1: in an engine, `ntok` is `batch.tokens` here: one value, one name"},
        {Clause::By, "1 + kvb", "1:5: in an engine, `kvb` is `running.kv_decode` here: one value, one name"},
        {Clause::Worker, "f(attn)", "1:3: in an engine, `attn` is `batch.attention` here: one value, one name"},
        {Clause::Only, "admitted",
         "1:1: `admitted` is `waiting.admitted`, and `waiting.admitted` is what the iteration's schedule did, read in "
         "its `if`, `while` and `set`, not in `only`"},
        {Clause::PerToken, "residents",
         "1:1: `residents` is `running.count`, and `per_token` is read before the batch is formed, so it reads no "
         "`batch.…`: `running.count` is read in `worker`"},
        {Clause::Taking, "npre",
         "1:1: `npre` is `batch.prefilled`, and `taking` is read for one request, which reads `request.…`, the "
         "session's attributes and the engine's pools, not `batch.prefilled`"},
        // No row stands for `present` or `waiting`, nor for a name the table does not rename.
        {Clause::Scheduler, "n", "=n"},
        {Clause::Scheduler, "queued", "=queued"},
        {Clause::Worker, "f(n)", "=f(ref)"},
        {Clause::Worker, "now", "=now"},
        {Clause::Worker, "decoding", "=decoding"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_in(c.clause, c.text), c.outcome) << c.text;
}

// A name the program defines is read as that name, whether it is entered through `defined` or
// through `defs`.
TEST(EngineClauses, NamesTheProgramDefinesAreNeverRefused) {
    for (const char* name : {"decoders", "ntok", "residents"}) {
        EXPECT_EQ(read_in(Clause::Worker, name, {name}), std::string("=") + name);
        auto toks = lexer::lex(name);
        Parser p(std::move(*toks));
        p.clause = Clause::Worker;
        // The designated initializer sets only the name and leaves every other field of the
        // definition at its default.
        p.defs.push_back({.name = name});
        EXPECT_TRUE(p.expr()) << name;
    }
    // Outside an engine clause nothing is refused.
    auto toks = lexer::lex("decoders + ntok");
    // This parser's clause is never set, so the renamed plain names are accepted.
    Parser p(std::move(*toks));
    EXPECT_TRUE(p.expr());
}

TEST(EngineClauses, DottedNamesReadTheirVariableWhereTheClauseMayReadThem) {
    // A dotted name read where its row is allowed becomes that row's variable. `running.count`
    // becomes `residents`, and `batch.decoding` becomes `decoders`. Rows whose variable is the
    // dotted name itself, such as `waiting.count` and `request.hit`, read as the same text.
    const Case cases[] = {
        {Clause::TokensCap, "running.count", "=residents"},
        {Clause::TokensCap, "f(running.count)", "=f(residents)"},
        {Clause::Scheduler, "running.preempted", "=preempted"},
        {Clause::By, "waiting.count", "=waiting.count"},
        {Clause::Worker, "batch.decoding", "=decoders"},
        {Clause::Scheduler, "batch.tokens", "=tokens"},
        {Clause::Taking, "request.hit", "=request.hit"},
        {Clause::Cache, "request.finished", "=request.finished"},
        {Clause::Taking, "request.preempted", "=request.preempted"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_in(c.clause, c.text), c.outcome) << c.text;
}

TEST(EngineClauses, DottedNamesOutsideTheirClausesAreExplained) {
    // A dotted name read outside its clauses is refused at its first column with a clause-specific
    // reason. An unknown member is placed at the member instead: `foo` in `running.foo` is at 1:9,
    // and the missing member after `batch.` is at 1:7, where the text ends.
    const Case cases[] = {
        {Clause::TokensCap, "batch.tokens",
         "1:1: `tokens cap` is read before the batch is formed, so it reads no `batch.…`: `batch.tokens` is read in "
         "`worker`, and as the batch so far in a schedule's `if`, `while` and `set`"},
        {Clause::EachAtMost, "1 + batch.attention",
         "1:5: `each at most` is read before the batch is formed, so it reads no `batch.…`: `batch.attention` is read "
         "in `worker`"},
        {Clause::Scheduler, "running.foo",
         "1:9: `running.foo`: `running` has `count`, `decoding`, `kv_decode`, `kv_prefill`, `preempted`"},
        {Clause::Worker, "request.x", "1:9: `request.x`: `request` has `input`, `output`, `known`, `hit`, `finished`, "
                                      "`loaded`, `preempted`"},
        {Clause::Worker, "waiting.count",
         "1:1: the worker reads what the scheduler scheduled, `batch.…`: `waiting.count` counts the queues, in the "
         "batch or not"},
        {Clause::Worker, "running.decoding",
         "1:1: the worker reads what the scheduler scheduled, `batch.…`: `running.decoding` counts the residents, in "
         "the batch or not, and the batch's is `batch.decoding`"},
        {Clause::Worker, "waiting.admitted",
         "1:1: `waiting.admitted` is what the iteration's schedule did, read in its `if`, `while` and `set`, not in "
         "`worker`"},
        {Clause::Taking, "running.count",
         "1:1: `taking` is read for one request, which reads `request.…`, the session's attributes and the engine's "
         "pools, not `running.count`"},
        {Clause::Scheduler, "batch.decoding",
         "1:1: `batch.decoding` is the formed batch's, read in `worker`; a schedule's statements read the batch so far "
         "as `batch.tokens` and `batch.prefilled`, and the residents' as `running.…`"},
        {Clause::Worker, "request.input",
         "1:1: `request.input` is the request's, read at its admission (`taking`, `reuse`, `prefix`) and in its "
         "`cache`, not in `worker`"},
        {Clause::PerToken, "request.hit",
         "1:1: `request.hit` is read at the request's admission, in `taking` and a connector's `load`"},
        {Clause::Taking, "request.finished",
         "1:1: `request.finished` is read when the request gives its pools back, in `cache`"},
        {Clause::Cache, "request.loaded",
         "1:1: `request.loaded` is what the connector's `load` read at the request's admission, read in `taking`"},
        {Clause::Worker, "batch.", "1:7: expected identifier, found Eof"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_in(c.clause, c.text), c.outcome) << c.text;
}

// In every clause, every row is read where the table says and explained elsewhere; the members of
// a prefix are the rows that begin with it.
TEST(EngineClauses, EveryRowInEveryClause) {
    // Checks every row in every clause against the table. A readable row must read as its
    // variable, and any other must fail with exactly not_read_in's text, so the messages and the
    // table cannot disagree.
    for (std::size_t c = 0; c < device::kClauseCount; ++c) {
        const auto clause = static_cast<Clause>(c);
        for (const device::EngineName& row : device::engine_names()) {
            const std::string got = read_in(clause, row.engine);
            if (row.read_in(clause)) {
                EXPECT_EQ(got, "=" + std::string(row.var)) << row.engine;
            } else {
                // The expected text starts with "1:1: " because the engine name is the whole text,
                // starting at column 1.
                EXPECT_EQ(got, "1:1: " + device::not_read_in(row.engine, clause)) << row.engine;
            }
        }
    }
    // list_value joins a prefix's members with "`, `" and leaves off the outer backticks, which
    // the message around it supplies.
    EXPECT_EQ(Parser::list_value("batch"), "tokens`, `prefilled`, `decoding`, `kv_decode`, `kv_prefill`, `attention");
    EXPECT_EQ(Parser::list_value("waiting"), "count`, `admitted");
    // A prefix must match whole: `runnin` finds no members, though it begins `running`.
    EXPECT_TRUE(device::members("runnin").empty());
    // not_read_in given a bare prefix, which names no row, throws Fatal.
    EXPECT_THROW((void)device::not_read_in("running", Clause::Worker), Fatal);
}

}  // namespace
}  // namespace vorn::frontend::parser
