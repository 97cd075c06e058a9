// The engine-surface names and how engines write context variables.

#include <string>

#include <gtest/gtest.h>

#include "frontend/parser/device.hpp"
#include "ir/names.hpp"
#include "ir/print.hpp"

namespace vorn::frontend::parser::device {
namespace {

using ir::CtxVar;

// Checks tokens_cap_name variable by variable. The four variables with `running.…` rows come back
// under those engine names. Every other variable comes back under the plain word listed for it,
// including those whose rows the `tokens cap` clause does not read.
TEST(EngineNames, TokensCapWritesTheRunningNames) {
    struct Case {
        CtxVar v;
        const char* written;
    };
    const Case cases[] = {
        {CtxVar::Nres, "running.count"},
        {CtxVar::Ndec, "running.decoding"},
        {CtxVar::Kvb, "running.kv_decode"},
        {CtxVar::Kvp, "running.kv_prefill"},
        // Rows that stand for these are not read in `tokens cap`.
        {CtxVar::Preempted, "preempted"},
        {CtxVar::Admitted, "admitted"},
        {CtxVar::Ntok, "tokens"},
        {CtxVar::Npre, "prefilled"},
        {CtxVar::Attn, "attention"},
        // `waiting.count` stands for no context variable: `waiting` keeps its name.
        {CtxVar::Queued, "waiting"},
        {CtxVar::Now, "now"},
        {CtxVar::Input, "request.input"},
    };
    // Streaming ir::name(c.v) labels a failing case with the variable's surface name rather than
    // its enum value.
    for (const Case& c : cases) EXPECT_EQ(tokens_cap_name(c.v), c.written) << ir::name(c.v);
}

// For each pair of clause and variable, the test decides whether name_in renamed the variable. It
// counts as renamed when some row's engine name equals the result and the result differs from the
// variable's surface name. A renamed result must come from that variable's own row, in a clause
// that reads the row; any other result must be the surface name unchanged.
TEST(EngineNames, EveryVariableHasANameInEveryClause) {
    // Outside `tokens cap` only the rows of the clause rename; everything else keeps its surface
    // name, and no clause maps a variable to the engine name of another variable.
    for (std::size_t c = 0; c < kClauseCount; ++c) {
        // Both casts walk the enums by index from 0 up to their counts, so each clause and each
        // variable is visited once.
        const auto clause = static_cast<Clause>(c);
        for (std::size_t i = 0; i < ir::kCtxVarCount; ++i) {
            const auto v = static_cast<CtxVar>(i);
            const std::string_view got = name_in(clause, v);
            bool renamed = false;
            for (const EngineName& row : engine_names()) {
                // The second test keeps a row out when its engine name matches only because the
                // result is the surface name itself. Without it, an unrenamed name that happens to
                // equal a row's engine name would be checked as a rename.
                if (row.engine == got && got != ir::name(v)) {
                    renamed = true;
                    // A rename to a row that belongs to another variable fails here, which is how
                    // two variables are kept off one engine name.
                    EXPECT_EQ(row.var, ir::name(v)) << clause_name(clause) << ": " << got;
                    // A rename outside the clauses that read its row fails here.
                    EXPECT_TRUE(row.read_in(clause)) << clause_name(clause) << ": " << got;
                }
            }
            if (!renamed) {
                // Reached only when no row matched; the variable must then be written under its
                // surface name.
                EXPECT_EQ(got, ir::name(v)) << clause_name(clause);
            }
        }
    }
}

// One variable can take different engine names in different clauses. `Ndec` is `batch.decoding` in
// `worker` but `running.decoding` in the scheduler. `Nres` is `residents` in both `worker` and
// `per_token`.
TEST(EngineNames, ClausesPickTheirOwnRow) {
    struct Case {
        Clause clause;
        CtxVar v;
        const char* written;
    };
    const Case cases[] = {
        {Clause::Worker, CtxVar::Ndec, "batch.decoding"},
        {Clause::Scheduler, CtxVar::Ndec, "running.decoding"},
        {Clause::Worker, CtxVar::Nres, "residents"},
        {Clause::Scheduler, CtxVar::Preempted, "running.preempted"},
        {Clause::Scheduler, CtxVar::Admitted, "waiting.admitted"},
        {Clause::Scheduler, CtxVar::Ntok, "batch.tokens"},
        {Clause::Worker, CtxVar::Attn, "batch.attention"},
        {Clause::Taking, CtxVar::Hit, "request.hit"},
        {Clause::Taking, CtxVar::Finished, "request.finished"},
        {Clause::PerToken, CtxVar::Nres, "residents"},
    };
    // The clause name is streamed so a failure shows which clause chose the wrong row.
    for (const Case& c : cases) EXPECT_EQ(name_in(c.clause, c.v), c.written) << clause_name(c.clause);
}

// Pins the table's length and the engine names at a few indices, then counts for each clause how
// many rows it reads.
TEST(EngineNames, TheTable) {
    const auto rows = engine_names();
    // ASSERT stops the test on a wrong length before rows[19] below is indexed.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0].engine, "running.count");
    EXPECT_EQ(rows[5].engine, "waiting.count");
    // Row 5 is the one row whose variable is its own engine name; the loop at the end of this test
    // checks that no context variable has that name.
    EXPECT_EQ(rows[5].var, "waiting.count");
    EXPECT_EQ(rows[19].engine, "request.preempted");
    // What each clause may read, counted over the table.
    struct Count {
        Clause clause;
        int rows;
    };
    // The expected counts add up to 45 readings over 20 rows (5·4 + 9 + 6 + 6 + 4 + 0), so many
    // rows are read in more than one clause. `per_token` reads none.
    const Count counts[] = {
        {Clause::TokensCap, 5}, {Clause::EachAtMost, 5}, {Clause::Only, 5}, {Clause::By, 5},
        {Clause::Scheduler, 9}, {Clause::Worker, 6},     {Clause::Taking, 6}, {Clause::Cache, 4},
        {Clause::PerToken, 0},
    };
    for (const Count& c : counts) {
        int n = 0;
        // read_in returns a bool, which adds 0 or 1 to the count.
        for (const EngineName& row : rows) n += row.read_in(c.clause);
        EXPECT_EQ(n, c.rows) << clause_name(c.clause);
    }
    // Every row's variable is a context variable's surface name, except `waiting.count`.
    for (const EngineName& row : rows) {
        bool known = false;
        // Scans every context variable's surface name for the row's variable; `|=` keeps a match
        // once found.
        for (std::size_t i = 0; i < ir::kCtxVarCount; ++i) known |= ir::name(static_cast<CtxVar>(i)) == row.var;
        // `known` must be false for `waiting.count` and true for each of the other 19 rows.
        EXPECT_EQ(known, row.engine != "waiting.count") << row.engine;
    }
    // clause_name gives the clause as written in source: two words for `tokens cap`, and an
    // underscore in `per_token`.
    EXPECT_EQ(clause_name(Clause::TokensCap), "tokens cap");
    EXPECT_EQ(clause_name(Clause::PerToken), "per_token");
}

// tokens_cap_name has the signature the expression printer takes for naming context variables. The
// same tree prints with engine names through it, and with surface names without it.
TEST(EngineNames, ServesAsTheExpressionPrintersNamer) {
    ir::Program p;
    const ir::CExpr e = ir::CExpr::binary(ir::BinOp::Div, ir::CExpr::ctx(CtxVar::Nres), ir::CExpr::num(2));
    std::string out;
    // Passing tokens_cap_name as the namer makes `Nres` print as `running.count`.
    ir::write_expr(p, out, e, 0, tokens_cap_name);
    EXPECT_EQ(out, "running.count / 2");
    // show_expr, given no namer, prints the same tree with the surface name `residents`.
    EXPECT_EQ(ir::show_expr(p, e), "residents / 2");
}

}  // namespace
}  // namespace vorn::frontend::parser::device
