// The engine-surface table keyed by context variable: each row's variable leads back to the row.

#include <string_view>

#include <gtest/gtest.h>

#include "ir/engine_names.hpp"
#include "ir/names.hpp"

namespace vorn::ir {
namespace {

TEST(EngineNamesByVar, EveryRowIsWhatItsClausesNameItsVariable) {
    for (const EngineName& row : engine_names()) {
        if (!row.ctx) continue;
        EXPECT_EQ(name(*row.ctx), row.var) << row.engine;
        for (std::size_t c = 0; c < kClauseCount; ++c) {
            const auto clause = static_cast<Clause>(c);
            if (!row.read_in(clause)) continue;
            EXPECT_EQ(name_in(clause, *row.ctx), row.engine) << clause_name(clause);
        }
    }
}

TEST(EngineNamesByVar, OnlyWaitingCountStandsForNoVariable) {
    for (const EngineName& row : engine_names()) {
        if (row.ctx) continue;
        EXPECT_EQ(row.engine, "waiting.count");
        EXPECT_EQ(row.var, row.engine);
        // No variable is written `waiting.count` in any clause, `waiting` keeps its own name.
        for (std::size_t c = 0; c < kClauseCount; ++c) {
            const auto clause = static_cast<Clause>(c);
            for (std::size_t i = 0; i < kCtxVarCount; ++i) {
                EXPECT_NE(name_in(clause, static_cast<CtxVar>(i)), row.engine) << clause_name(clause);
            }
        }
    }
}

TEST(EngineNamesByVar, TakingWritesTheRequestNames) {
    struct Case {
        CtxVar v;
        std::string_view written;
    };
    const Case cases[] = {
        {CtxVar::Hit, "request.hit"},
        {CtxVar::Requeued, "request.preempted"},
        // The running and batch rows are not read in `taking`.
        {CtxVar::Preempted, "preempted"},
        {CtxVar::Nres, "residents"},
        {CtxVar::Ntok, "tokens"},
        {CtxVar::Queued, "waiting"},
    };
    for (const Case& c : cases) EXPECT_EQ(taking_name(c.v), c.written) << name(c.v);
}

}  // namespace
}  // namespace vorn::ir
