// The validation driver: pass order, marker rewriting, and the unreached-stage pass.

#include <gtest/gtest.h>

#include "ir/check/driver.hpp"
#include "ir/check/stage_shares.hpp"
#include "ir/check/statement_pass.hpp"
#include "ir/check/whole_tokens.hpp"
#include "ir/types/cost_types.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// ---------------------------------------------------------------------------------------------
// Marker rewriting.

struct MarkerCase {
    // Text handed to `placed`; it may hold several markers, a broken one, or none.
    const char* message;
    const char* placed;     // with a locate that answers "12:5" for (3, 4) only
    const char* validated;  // with every marker written as block and statement
};

// Each row pairs one input with both results. A marker is replaced only when it is two unsigned
// decimal numbers split by one dot. Each number may have a leading plus and leading zeros, and
// must fit in 64 bits: 18446744073709551615 passes, one more stays as written. Spaces, a minus, a
// lone plus, a missing or third number, and an unclosed or doubled opening bracket leave the text
// as it is. A stray closing bracket after a good marker is kept as text.
const MarkerCase kMarkerCases[] = {
    {"at \u27e83.4\u27e9 here", "at 12:5 here", "at block 3, statement 4 here"},
    {"\u27e8x.4\u27e9", "\u27e8x.4\u27e9", "\u27e8x.4\u27e9"},
    {"\u27e83\u27e9", "\u27e83\u27e9", "\u27e83\u27e9"},
    {"\u27e83.\u27e9", "\u27e83.\u27e9", "\u27e83.\u27e9"},
    {"\u27e8-3.4\u27e9", "\u27e8-3.4\u27e9", "\u27e8-3.4\u27e9"},
    {"\u27e8+3.4\u27e9", "12:5", "block 3, statement 4"},
    {"\u27e8+3.+4\u27e9", "12:5", "block 3, statement 4"},
    {"\u27e8+.4\u27e9", "\u27e8+.4\u27e9", "\u27e8+.4\u27e9"},
    {"\u27e83.4.5\u27e9", "\u27e83.4.5\u27e9", "\u27e83.4.5\u27e9"},
    {"\u27e8 3.4\u27e9", "\u27e8 3.4\u27e9", "\u27e8 3.4\u27e9"},
    {"\u27e8003.04\u27e9!", "12:5!", "block 3, statement 4!"},
    {"\u27e818446744073709551616.1\u27e9", "\u27e818446744073709551616.1\u27e9", "\u27e818446744073709551616.1\u27e9"},
    {"\u27e818446744073709551615.1\u27e9", "block 18446744073709551615, statement 1",
     "block 18446744073709551615, statement 1"},
    {"open \u27e83.4 and no close", "open \u27e83.4 and no close", "open \u27e83.4 and no close"},
    {"\u27e81.2\u27e9 then \u27e83.4\u27e9.", "block 1, statement 2 then 12:5.",
     "block 1, statement 2 then block 3, statement 4."},
    {"\u27e83.4\u27e9\u27e9", "12:5\u27e9", "block 3, statement 4\u27e9"},
    {"\u27e8\u27e83.4\u27e9", "\u27e8\u27e83.4\u27e9", "\u27e8\u27e83.4\u27e9"},
    {"no marker at all", "no marker at all", "no marker at all"},
    {"", "", ""},
};

TEST(ValidateMarkers, PlacedReplacesWellFormedMarkersOnly) {
    // Answers only block 3, statement 4. Every other well-formed marker falls back to the
    // block-and-statement wording, as the overflow-edge and two-marker rows show.
    const Locate locate = [](BlockIdx b, std::uint64_t s) -> std::optional<std::string> {
        if (b == 3 && s == 4) return "12:5";
        return std::nullopt;
    };
    // Each case runs twice: with the partial locate, and with an empty `Locate`, which must write
    // every well-formed marker as block and statement.
    for (const auto& c : kMarkerCases) {
        const Invalid bad = Invalid::msg(c.message);
        EXPECT_EQ(placed(bad, locate), c.placed) << c.message;
        EXPECT_EQ(placed(bad, Locate{}), c.validated) << c.message;
    }
}

TEST(ValidateMarkers, PlacedIgnoresThePlaceFields) {
    // The place fields (7, 7) differ from the marker's 0.1. The locate gets the marker's numbers:
    // 0 * 10 + 1 = 1, so the result is "see 1", not "see 77".
    const Invalid bad = Invalid::at_stmt("see \u27e80.1\u27e9", 7, 7);
    EXPECT_EQ(placed(bad, [](BlockIdx b, std::uint64_t s) -> std::optional<std::string> {
                  return std::to_string(b * 10 + s);
              }),
              "see 1");
}

// A pool that holds tokens because of a hold's `cache` and has a fractional cap: the whole-token
// pass cites the hold by its marker.
Program fractional_token_pool() {
    ProgramBuilder b;
    // The cap 100.5 is not whole; the hold's `cache` below is what makes this pool hold tokens.
    const PoolIdx kv = b.pool("kv", 100.5);
    CStmt::Hold h;
    h.pools.push_back(take(kv, 10));
    h.cache = units(kv, 10);
    h.body = b.block();
    // This hold is the session's first statement, so the fault's marker names block 2, statement
    // 0.
    b.session(hold(std::move(h)));
    return std::move(b.p);
}

TEST(ValidateMarkers, ValidateWritesMarkersAsBlockAndStatement) {
    const Program p = fractional_token_pool();
    // `validate_located` keeps the raw marker in its message, while `validate` must return exactly
    // that message run through `placed` with an empty `Locate`.
    const auto located = validate_located(p);
    ASSERT_TRUE(located.has_value());
    ASSERT_NE(located->message.find("\u27e82.0\u27e9"), std::string::npos) << located->message;
    const auto text = validate(p);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("\u27e8"), std::string::npos);
    EXPECT_NE(text->find("block 2, statement 0"), std::string::npos) << *text;
    EXPECT_EQ(*text, placed(*located, Locate{}));
}

// ---------------------------------------------------------------------------------------------
// Pass order.

TEST(ValidateDriver, AWellFormedProgramPasses) {
    ProgramBuilder b;
    const StageIdx s = b.fifo("s");
    const PoolIdx kv = b.pool("kv", 256, 16);
    // One hold taking 32 of `kv` around a single run; both entry points must accept it.
    b.session(hold({take(kv, 32)}, b.block({run(s, 1)})));
    EXPECT_EQ(validate_located(b.p), std::nullopt);
    EXPECT_EQ(validate(b.p), std::nullopt);
}

TEST(ValidateDriver, StatementsComeBeforeShares) {
    // The run spans two ps stages with work for `l1` alone, a types fault, and names no share, a
    // shares fault. The `choose` after it lacks keys, a statement fault. The statement fault is
    // returned though it comes later in the session, so the statement pass covers the whole
    // program before shares start.
    ProgramBuilder b;
    const StageIdx l1 = b.ps("l1", 10);
    const StageIdx l2 = b.ps("l2", 10);
    CStmt::Run r;
    r.stage = ref(l1);
    r.also = {ref(l2)};
    r.work = work(l1, 1);  // not the joint cost; the types pass would refuse it, but later
    b.session(run(std::move(r)));
    b.session(choose(b.attr("x"), num(2), {}));
    const auto bad = validate_located(b.p);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message, "session: a `choose` has no key");
    // The second statement of block 2, the session's block; no declaration is attached.
    EXPECT_EQ(bad->at, (StmtAt{2, 1}));
    EXPECT_FALSE(bad->decl.has_value());
}

TEST(ValidateDriver, SharesComeBeforeDeclarations) {
    ProgramBuilder b;
    const StageIdx l1 = b.ps("l1", 10);
    const StageIdx l2 = b.ps("l2", 10);
    CStmt::Run r;
    r.stage = ref(l1);
    r.also = {ref(l2)};
    // Work over both stages leaves only the missing share and the zero population; the share fault
    // wins.
    r.work = work(l1, 1, 2);
    b.session(run(std::move(r)));
    // A closed population of 0 is outside the range 1 to 1000000 that the declarations pass
    // enforces.
    b.p.arrival = CArrival{CArrival::Closed{0}};
    const auto bad = validate_located(b.p);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message,
              "the run over several stages from stage `l1` names no `share`: `share.maxmin` or `share.bottleneck`");
    EXPECT_EQ(bad->at, (StmtAt{2, 0}));
}

TEST(ValidateDriver, DeclarationsComeBeforeTypesAndCarryNoPlace) {
    ProgramBuilder b;
    const StageIdx s = b.fifo("s");
    b.session(run(ref(s), num(1)));  // an ordinary quantity as work: a cost-type fault
    b.p.arrival = CArrival{CArrival::Closed{0}};
    // The types pass is first shown to fail, so getting the declaration fault below proves
    // declarations run earlier. Declaration faults carry no place.
    ASSERT_TRUE(validate_types(b.p).has_value());
    const auto bad = validate_located(b.p);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message, "workload: 0 sessions: a closed population or a batch is from 1 to 1000000");
    EXPECT_FALSE(bad->at.has_value());
    EXPECT_FALSE(bad->decl.has_value());
}

TEST(ValidateDriver, TypesAndWholeComeBeforeTheUnreachedStage) {
    {
        ProgramBuilder b;
        // `idle` is never run, so the last pass would fail too; the types fault is returned
        // unchanged instead.
        b.fifo("idle");
        const StageIdx s = b.fifo("s");
        b.session(run(ref(s), num(1)));
        const auto types = validate_types(b.p);
        ASSERT_TRUE(types.has_value());
        EXPECT_EQ(validate_located(b.p), types);
    }
    {
        Program p = fractional_token_pool();
        // An unreached stage added to the fractional-pool program still leaves the whole-token
        // fault as the answer.
        p.stages.push_back(CStage{"idle", std::nullopt, CStageKind{CStageKind::Fifo{1}}});
        const auto whole = validate_whole(p);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(validate_located(p), whole);
    }
}

TEST(ValidateDriver, TheUnreachedStageIsTheLastPass) {
    ProgramBuilder b;
    const StageIdx s = b.fifo("s");
    // The engine is index 1 and nothing runs it. Every earlier pass accepts the program, so the
    // unreached-stage fault comes back, with no place and no declaration.
    b.engine("e");
    b.session(run(s, 1));
    const auto bad = validate_located(b.p);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message, unreached_message(b.p, 1));
    EXPECT_EQ(bad->message,
              "engine `e` is run by no statement: no request reaches it, so the deployment view would leave it out\n"
              "help: run it, or call an entry of its queue, from the server or a gateway's `route`; or remove it");
    EXPECT_FALSE(bad->at.has_value());
    EXPECT_FALSE(bad->decl.has_value());
}

// ---------------------------------------------------------------------------------------------
// The unreached stage.

TEST(UnreachedStage, WhatReachesAStage) {
    {
        ProgramBuilder b;
        // An empty stage list has nothing to report.
        EXPECT_EQ(unreached_stage(b.p), std::nullopt) << "no stages";
    }
    {
        ProgramBuilder b;
        const StageIdx f = b.stages("f", 4, CStageKind{CStageKind::Fifo{1}});
        // A run on one member of the four-stage family, picked by index 2, counts for all four.
        b.session(run(at(f, 4, num(2)), work(f, 1, 4)));
        EXPECT_EQ(unreached_stage(b.p), std::nullopt) << "a run on a family reaches all of it";
    }
    {
        ProgramBuilder b;
        const StageIdx a = b.fifo("a");
        const StageIdx c = b.ps("c", 1);
        CStmt::Run r;
        r.stage = ref(a);
        r.also = {ref(c)};
        r.work = work(a, 1);
        b.session(run(std::move(r)));
        // A stage named only in `also` counts as reached.
        EXPECT_EQ(unreached_stage(b.p), std::nullopt) << "`also` reaches";
    }
    {
        ProgramBuilder b;
        const StageIdx via = b.fifo("copy");
        const PoolIdx hbm = b.pool("hbm");
        const PoolIdx dram = b.pool("dram");
        // No statement runs anything; the spill from `hbm` to `dram` through `copy` alone reaches
        // `copy`.
        b.pool_at(hbm).spill = CSpill{dram, via, num(1), num(1)};
        EXPECT_EQ(unreached_stage(b.p), std::nullopt) << "a spill reaches its stage";
    }
    {
        ProgramBuilder b;
        b.fifo("a");
        const StageIdx e = b.engine("e");
        const StageIdx c = b.fifo("c");
        // A block no root reaches: the statements of every block count.
        b.block({request(e, 1, 1)});
        // Stage `a` (0) is the only one left. After a run of 0 nothing is reported, so the request
        // in the free block did reach `e`.
        b.session(run(c, 1));
        EXPECT_EQ(unreached_stage(b.p), std::optional<StageIdx>(0));
        b.session(run(0, 1));
        EXPECT_EQ(unreached_stage(b.p), std::nullopt) << "a request reaches its engine";
    }
    {
        ProgramBuilder b;
        const StageIdx e = b.engine("e");
        const StageIdx s = b.fifo("s");
        const PoolIdx kv = b.pool("kv");
        // Admitting `kv` and being read by `Queue` both leave `e` unreached; `s` is run, so `e` is
        // the stage reported.
        b.pool_at(kv).admit_via = e;
        b.session(set(b.attr("q"), on_stage(Fun::Queue, ref(e))));
        b.session(run(s, 1));
        EXPECT_EQ(unreached_stage(b.p), std::optional<StageIdx>(e)) << "admitting and being read do not reach";
    }
    {
        ProgramBuilder b;
        b.fifo("a");
        b.session(run(ref(5, 3), num(1)));  // outside the list: ignored, never a failure
        // Stage `a`, index 0, is still the one reported.
        EXPECT_EQ(unreached_stage(b.p), std::optional<StageIdx>(0));
    }
}

TEST(UnreachedStage, Messages) {
    // Each case builds one stage, an engine or a fifo by the flag, and checks the message for that
    // stage alone.
    struct Case {
        const char* name;
        bool engine;
        const char* message;
    };
    // As these cases show, names with a `.nic` suffix get the NIC wording whatever their kind,
    // with the text before the dot as the queue (empty for `.nic`). A bare `nic` engine and a
    // plain fifo get the run-by-no-statement wording, titled engine or stage by kind.
    const Case cases[] = {
        {"kv.nic", false,
         "error[E-nic-unused]: the NIC `kv.nic` carries no copy: no relation or `transfer` runs on it, so no request "
         "reaches it and the deployment view would leave it out\n"
         "help: remove the `nic` of `kv` (and what reads `kv.nic`), or copy the KV over it: `kvt.nixl_pull` or "
         "`kvt.nixl_push` between `kv` and another queue with a `nic`"},
        {".nic", true,
         "error[E-nic-unused]: the NIC `.nic` carries no copy: no relation or `transfer` runs on it, so no request "
         "reaches it and the deployment view would leave it out\n"
         "help: remove the `nic` of `` (and what reads `.nic`), or copy the KV over it: `kvt.nixl_pull` or "
         "`kvt.nixl_push` between `` and another queue with a `nic`"},
        {"nic", true,
         "engine `nic` is run by no statement: no request reaches it, so the deployment view would leave it out\n"
         "help: run it, or call an entry of its queue, from the server or a gateway's `route`; or remove it"},
        {"decode", false,
         "stage `decode` is run by no statement: no request reaches it, so the deployment view would leave it out\n"
         "help: run it, or call an entry of its queue, from the server or a gateway's `route`; or remove it"},
    };
    for (const auto& c : cases) {
        ProgramBuilder b;
        const StageIdx s = c.engine ? b.engine(c.name) : b.fifo(c.name);
        EXPECT_EQ(unreached_message(b.p, s), c.message) << c.name;
    }
}

}  // namespace
}  // namespace vorn::ir
