// The statement pass: version, block tree, per-statement rules, routes, workload roots, and the
// enclosure of the connector and session blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ir/check/statement_pass.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// Pools kv (cap 256, block 16; 0), m[0..1] (cap 256, block 16; 1-2), dram (3); stages q (fifo; 0),
// e (engine; 1), l (ps; 2); attribute x (9).
struct F {
    // The builder's first three blocks are init (0), turn (1) and the session (2), as the expected
    // StmtAt values show, so each block a case makes starts at index 3.
    ProgramBuilder b;
    PoolIdx kv = b.pool("kv", 256, 16);
    PoolIdx m = b.pools("m", 2, 256, 16);
    PoolIdx dram = b.pool("dram", 1000);
    StageIdx q = b.fifo("q");
    StageIdx e = b.engine("e");
    StageIdx l = b.ps("l", 10);
    Slot x = b.attr("x");
};

struct Case {
    const char* what;
    std::function<void(F&)> build;
    const char* message;  // nullptr: the pass succeeds
    // Empty when the error has no statement position, as for version, block tree and route errors.
    std::optional<StmtAt> at;
};

// Each case gets its own fixture, so blocks and indices start afresh. A null message expects the
// pass to return nothing. Otherwise the message, the position and the absence of a declaration
// must all match. A missing error makes ASSERT_TRUE return from check, which skips the remaining
// cases.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        F f;
        c.build(f);
        const auto got = validate_statements(f.b.p);
        if (!c.message) {
            // On an unexpected error, its message is printed next to the case name.
            EXPECT_EQ(got, std::nullopt) << c.what << ": " << (got ? got->message : "");
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->message, c.message) << c.what;
        EXPECT_EQ(got->at, c.at) << c.what;
        EXPECT_FALSE(got->decl.has_value()) << c.what;
    }
}

// Fills only the pool list and the body. The hold's other clauses keep their defaults, for a case
// to set.
CStmt::Hold hold_of(std::vector<HoldPool> pools, BlockIdx body) {
    CStmt::Hold h;
    h.pools = std::move(pools);
    h.body = body;
    return h;
}

// Plain is the mode for a non-engine stage; engine runs pass Prefill or Decode.
CStmt::Run run_of(CRef stage, CExpr w, RunMode mode = RunMode::Plain) {
    CStmt::Run r;
    r.stage = std::move(stage);
    r.work = std::move(w);
    r.mode = mode;
    return r;
}

TEST(ValidateStatements, VersionAndTree) {
    check({
        {"a version of 13 before anything else",
         [](F& f) {
             // Both the version and the session index are wrong, but only the version is reported,
             // so it is checked before the block tree.
             f.b.p.version = 13;
             f.b.p.session = 99;
         },
         "IR version 13 (this interpreter reads 14)", std::nullopt},
        {"two holds on one body",
         [](F& f) {
             // Block 3, the first made here, becomes the body of two holds, so the tree walk
             // reaches it twice.
             const BlockIdx body = f.b.block();
             f.b.session(hold({take(f.kv, 1)}, body));
             f.b.session(hold({take(f.kv, 1)}, body));
         },
         "block 3 is reached twice: a program's blocks form a tree, each the body of one statement", std::nullopt},
        {"a body that is also the session",
         [](F& f) { f.b.session(loop(f.b.p.session)); },
         "block 2 is reached twice: a program's blocks form a tree, each the body of one statement", std::nullopt},
        {"a branch with one block twice",
         [](F& f) {
             const BlockIdx both = f.b.block();
             // A branch whose then and else are the same block also reaches that block twice.
             f.b.session(branch(num(1), both, both));
         },
         "block 3 is reached twice: a program's blocks form a tree, each the body of one statement", std::nullopt},
        {"no blocks: the session is the last root pushed",
         [](F& f) {
             // With the block list emptied the roots remain, and the error names block 2. The
             // session's root is pushed after init and turn, so it is popped first.
             f.b.p.blocks.clear();
             f.b.p.sides.clear();
         },
         "block 2 out of range", std::nullopt},
        {"no blocks: the last connector block is the last root pushed",
         [](F& f) {
             f.b.p.blocks.clear();
             f.b.p.sides.clear();
             CConnector c;
             c.load = ConnectorPart{num(1), 7};
             c.save = ConnectorPart{num(1), 8};
             // The connector's blocks 7 (load) and 8 (save) become roots after the session. The
             // error names 8, so save is pushed last and popped first.
             f.b.step(f.e).connector = c;
         },
         "block 8 out of range", std::nullopt},
        {"the last pushed is popped first",
         [](F& f) {
             // turn names block 3 and so does the session, which also names block 99: popping the
             // session first meets 99 before block 3 is seen twice.
             const BlockIdx shared = f.b.block();
             f.b.add(f.b.p.turn, hold({take(f.kv, 1)}, shared), Side::Workload);
             f.b.session(hold({take(f.kv, 1)}, shared));
             f.b.session(loop(99));
         },
         "block 99 out of range", std::nullopt},
        {"else is popped before then",
         [](F& f) { f.b.session(branch(num(1), 98, 99)); }, "block 99 out of range", std::nullopt},
        {"a block no root reaches is still checked",
         [](F& f) {
             f.b.block();
             // Blocks 3 and 4 hang from no statement. Block 4 is still checked, and its error is
             // named for the session at block 4, statement 1.
             f.b.block({set(f.x, num(1)), choose(f.x, num(2), {})});
         },
         "session: a `choose` has no key", StmtAt{4, 1}},
        {"a block no root reaches may name missing blocks",
         [](F& f) { f.b.block({branch(num(1), 3, 99)}); }, "session: block 99 out of range", StmtAt{3, 0}},
        {"a cycle among unreached blocks ends",
         [](F& f) {
             const BlockIdx a = f.b.block();
             const BlockIdx c = f.b.block();
             f.b.add(a, loop(c));
             // Blocks 3 and 4 are each the loop body of the other, and no root reaches either. The
             // walk still stops, and block 3's loop is reported because nothing in the cycle lets
             // time pass.
             f.b.add(c, loop(a));
         },
         "session: a `loop` must let time pass on every pass through its body: a `run`, a `hold` whose body does, or "
         "`end` on every path",
         StmtAt{3, 0}},
        {"a loop whose body is its own block, with end, in an unreached block",
         [](F& f) {
             const BlockIdx a = f.b.block();
             f.b.add(a, end());
             // Block 3 is the body of its own loop. Its first statement is end, so every pass
             // ends, and being its own body raises no reached-twice error.
             f.b.add(a, loop(a));
         },
         nullptr, std::nullopt},
    });
}

TEST(ValidateStatements, RootNamesAndWorkloadRoots) {
    check({
        {"a set of serial in a nested session block",
         [](F& f) {
             // Observation 0 is in range, so the second statement fails, the set of serial. The
             // error is at block 3 and named session, though the block sits below a branch.
             const BlockIdx inner = f.b.block({observe(0, num(1)), set(f.b.p.slot_serial, num(3))});
             f.b.session(branch(num(1), inner, f.b.block()));
         },
         "session: `serial` is the session's number, which the run assigns; set another attribute", StmtAt{3, 1}},
        {"a statement rule in init",
         [](F& f) { f.b.add(f.b.p.init, set(99, num(1)), Side::Workload); },
         "init: attribute slot 99 out of range", StmtAt{0, 0}},
        {"a statement rule in turn",
         [](F& f) { f.b.add(f.b.p.turn, observe(4, num(1)), Side::Workload); },
         "turn: observation 4 out of range", StmtAt{1, 0}},
        {"a run directly in init",
         [](F& f) {
             f.b.add(f.b.p.init, set(f.x, num(1)), Side::Workload);
             // The set in init passes, and the run after it is refused at position 0, 1.
             f.b.add(f.b.p.init, run(f.q, 1), Side::Workload);
         },
         "init: workload blocks may only `set` and `observe`", StmtAt{0, 1}},
        {"init before turn",
         [](F& f) {
             f.b.add(f.b.p.turn, turn(), Side::Workload);
             // Turn's statement is added first, but init's is the one reported, so init is checked
             // before turn.
             f.b.add(f.b.p.init, end(), Side::Workload);
         },
         "init: workload blocks may only `set` and `observe`", StmtAt{0, 0}},
        {"a hold in turn",
         [](F& f) { f.b.add(f.b.p.turn, hold({take(f.kv, 1)}, f.b.block()), Side::Workload); },
         "turn: workload blocks may only `set` and `observe`", StmtAt{1, 0}},
        {"a bad run below init has the root name session",
         [](F& f) {
             const BlockIdx inner = f.b.block({run(ref(f.q), num(-1))});
             // Block 3 is reached from init, yet its error is named session. Its negative work is
             // reported ahead of the branch, which itself breaks the workload rule at 0, 0.
             f.b.add(f.b.p.init, branch(num(1), inner, f.b.block()), Side::Workload);
         },
         "session: `run q (-1)`: an amount of units, tokens or seconds is a number, and not negative", StmtAt{3, 0}},
        {"a good run below init is not seen by the workload rule",
         [](F& f) {
             const BlockIdx inner = f.b.block({run(f.q, 1)});
             // With a valid run in block 3, only the branch in init is refused. The workload rule
             // looks at init's own statements, not at the blocks below them.
             f.b.add(f.b.p.init, branch(num(1), inner, f.b.block()), Side::Workload);
         },
         "init: workload blocks may only `set` and `observe`", StmtAt{0, 0}},
    });
}

TEST(ValidateStatements, Routes) {
    // Puts two statements in the session (block 2) and adds a route from gateway gw over
    // statements from..to of the given block. The cases show that to is an exclusive end: 0..2
    // fits two statements, 1..1 is empty and refused, 1..3 runs past the end, and block 7 does not
    // exist.
    const auto with_route = [](std::uint64_t from, std::uint64_t to, BlockIdx block) {
        return [=](F& f) {
            f.b.session(run(f.q, 1));
            f.b.session(run(f.q, 1));
            f.b.p.routes.push_back(Route{"gw", block, from, to});
        };
    };
    check({
        {"a route inside its block", with_route(0, 2, 2), nullptr, std::nullopt},
        {"from equal to to", with_route(1, 1, 2),
         "gateway `gw`'s route names statements 1..1 of block 2, which it does not have", std::nullopt},
        {"past the block's end", with_route(1, 3, 2),
         "gateway `gw`'s route names statements 1..3 of block 2, which it does not have", std::nullopt},
        {"a block out of range", with_route(0, 1, 7),
         "gateway `gw`'s route names statements 0..1 of block 7, which it does not have", std::nullopt},
    });
}

// Each case puts one statement in the session, so errors sit at 2, 0. Amounts must be numbers no
// less than 0, so NaN fails just as -1 does. A loop whose only run has work 0 lets no time pass,
// while work 1 does. A choose's count is checked before its keys, and a bare while guard must be 0
// or 1.
TEST(ValidateStatements, SimpleStatementRules) {
    check({
        {"set out of range", [](F& f) { f.b.session(set(30, num(1))); }, "session: attribute slot 30 out of range",
         StmtAt{2, 0}},
        {"set's expression", [](F& f) { f.b.session(set(f.x, ctx(CtxVar::Waited))); },
         "session: `waited` is read in a session statement, a run or a hold's cache, read when the session gets "
         "there, but it exists only in a pool's queue keys, read before selecting a waiting session",
         StmtAt{2, 0}},
        {"observe out of range", [](F& f) { f.b.session(observe(1, num(1))); },
         "session: observation 1 out of range", StmtAt{2, 0}},
        {"grow's reference", [](F& f) { f.b.session(grow(ref(4), num(1))); },
         "session: pool reference 4..5 out of range", StmtAt{2, 0}},
        {"grow's amount", [](F& f) { f.b.session(grow(ref(f.kv), num(-1))); },
         "session: `grow kv (-1)`: an amount of units, tokens or seconds is a number, and not negative",
         StmtAt{2, 0}},
        {"shrink's amount", [](F& f) { f.b.session(shrink(at(f.m, 2, num(1)), units(f.m, -2.5, 2))); },
         "session: `shrink m (-2.5)`: an amount of units, tokens or seconds is a number, and not negative",
         StmtAt{2, 0}},
        {"load's amount", [](F& f) { f.b.session(load(ref(f.kv), num(NAN))); },
         "session: `load kv (NaN)`: an amount of units, tokens or seconds is a number, and not negative",
         StmtAt{2, 0}},
        {"drop's index", [](F& f) { f.b.session(drop(at(f.m, 2, num(2)))); },
         "session: pool index 2: a member of an array of 2 is 0 to 1", StmtAt{2, 0}},
        {"release's reference", [](F& f) { f.b.session(release(ref(f.m, 4))); },
         "session: pool reference 1..5 out of range", StmtAt{2, 0}},
        {"branch's guard", [](F& f) { f.b.session(branch(ctx(CtxVar::Ntok), f.b.block(), f.b.block())); },
         "session: `tokens` is read in a session statement, a run or a hold's cache, read when the session gets "
         "there, but it exists only in an engine's `worker`, read after the iteration is formed or an engine's "
         "`scheduler`, read as the iteration is formed or a claim over iterations, read when an iteration starts",
         StmtAt{2, 0}},
        {"a loop of work 0", [](F& f) { f.b.session(loop(f.b.block({run(f.q, 0)}))); },
         "session: a `loop` must let time pass on every pass through its body: a `run`, a `hold` whose body does, "
         "or `end` on every path",
         StmtAt{2, 0}},
        {"a loop of work 1", [](F& f) { f.b.session(loop(f.b.block({run(f.q, 1)}))); }, nullptr, std::nullopt},
        {"while 2", [](F& f) { f.b.session(while_(num(2), f.b.block({run(f.q, 1)}))); },
         "session: `while (2)`: the guard is not 0 or 1; write `~bernoulli(p)` for a continuation probability",
         StmtAt{2, 0}},
        {"while 0.5", [](F& f) { f.b.session(while_(num(0.5), f.b.block({run(f.q, 1)}))); },
         "session: `while (0.5)`: the guard is not 0 or 1; write `~bernoulli(p)` for a continuation probability",
         StmtAt{2, 0}},
        {"while inf", [](F& f) { f.b.session(while_(num(INFINITY), f.b.block({run(f.q, 1)}))); },
         "session: `while (inf)`: the guard is not 0 or 1; write `~bernoulli(p)` for a continuation probability",
         StmtAt{2, 0}},
        {"while 1, 0, x and 1 + 1",
         [](F& f) {
             f.b.session(while_(num(1), f.b.block({run(f.q, 1)})));
             f.b.session(while_(num(0), f.b.block({run(f.q, 1)})));
             f.b.session(while_(attr(f.x), f.b.block({run(f.q, 1)})));
             // A guard that is not a bare number is not judged here. An attribute, and even 1 + 1,
             // pass, while a bare 2 is refused above.
             f.b.session(while_(add(num(1), num(1)), f.b.block({run(f.q, 1)})));
         },
         nullptr, std::nullopt},
        {"a while that lets no time pass", [](F& f) { f.b.session(while_(num(1), f.b.block({set(f.x, num(1))}))); },
         "session: a `while` must let time pass on every pass through its body: a `run`, a `hold` whose body does, "
         "or `end` on every path",
         StmtAt{2, 0}},
        {"choose's slot", [](F& f) { f.b.session(choose(40, num(2), {attr(f.x)})); },
         "session: attribute slot 40 out of range", StmtAt{2, 0}},
        {"choose into serial", [](F& f) { f.b.session(choose(f.b.p.slot_serial, num(2), {attr(f.x)})); },
         "session: `serial` is the session's number, which the run assigns; set another attribute", StmtAt{2, 0}},
        {"choose's count before its keys", [](F& f) { f.b.session(choose(f.x, attr(50), {})); },
         "session: attribute slot 50 out of range", StmtAt{2, 0}},
        {"choose without key", [](F& f) { f.b.session(choose(f.x, num(2), {})); }, "session: a `choose` has no key",
         StmtAt{2, 0}},
        {"choose's second key", [](F& f) { f.b.session(choose(f.x, num(2), {attr(f.x), CExpr::agg(Agg::Count, 0)})); },
         "session: `count(…)` aggregates the run's observations and is read only by a claim `at end`, but is read in "
         "a session statement, a run or a hold's cache, read when the session gets there",
         StmtAt{2, 0}},
    });
}

TEST(ValidateStatements, ForksAndJoins) {
    check({
        {"a fork and no join", [](F& f) { f.b.session(fork(f.b.block({request(f.e, 1, 1)}))); },
         "session: a program that forks a leg and never joins: a session may not end while its leg runs",
         StmtAt{2, 0}},
        {"a leg with a request, then a join",
         [](F& f) {
             // A leg may be forked when a join follows later in the program.
             f.b.session(fork(f.b.block({request(f.e, 1, 1)})));
             f.b.session(join());
         },
         nullptr, std::nullopt},
        {"a leg ending inside an if inside a loop",
         [](F& f) {
             // The end sits two blocks down, in a branch inside the loop's body, yet the error is
             // reported at the fork, session statement 0.
             const BlockIdx stop = f.b.block({end()});
             const BlockIdx body = f.b.block({run(f.q, 1), branch(num(1), stop, f.b.block())});
             f.b.session(fork(f.b.block({loop(body)})));
             f.b.session(join());
         },
         "session: a `fork`'s leg may not `end`: a leg is a part of the request beside it, and the session turns, "
         "ends, forks and joins",
         StmtAt{2, 0}},
        {"a leg that forks",
         [](F& f) {
             // A fork inside a leg is refused, and the error is again reported at the outer fork.
             f.b.session(fork(f.b.block({fork(f.b.block())})));
             f.b.session(join());
         },
         "session: a `fork`'s leg may not fork: a leg is a part of the request beside it, and the session turns, "
         "ends, forks and joins",
         StmtAt{2, 0}},
        {"a join in an unreached block counts",
         [](F& f) {
             f.b.session(fork(f.b.block({request(f.e, 1, 1)})));
             // The join sits in a block that no statement reaches, yet it still counts as the
             // program's join, so the fork is accepted.
             f.b.block({join()});
         },
         nullptr, std::nullopt},
        {"a join without a fork", [](F& f) { f.b.session(join()); },
         "session: a `join` in a program that forks no leg waits for nothing", StmtAt{2, 0}},
    });
}

// Runs on the engine e need prefill or decode, and the fifo q refuses them. ref(f.q, 2) covers q
// and e together, a mix that fits neither rule.
TEST(ValidateStatements, Runs) {
    check({
        {"an engine run must say prefill or decode",
         [](F& f) { f.b.session(run(ref(f.e), num(1))); },
         "session: `prefill`/`decode` are required on an engine and not allowed on another stage", StmtAt{2, 0}},
        {"a fifo run may not", [](F& f) { f.b.session(run(ref(f.q), num(1), RunMode::Decode)); },
         "session: `prefill`/`decode` are required on an engine and not allowed on another stage", StmtAt{2, 0}},
        {"a family mixing an engine and a stage", [](F& f) { f.b.session(run(ref(f.q, 2), num(1), RunMode::Prefill)); },
         "session: `prefill`/`decode` are required on an engine and not allowed on another stage", StmtAt{2, 0}},
        {"growing on a fifo",
         [](F& f) {
             CStmt::Run r = run_of(ref(f.q), num(1));
             r.growing = ref(f.kv);
             // growing is accepted only on an engine. On the fifo q it is refused, even though kv
             // is in range.
             f.b.session(run(std::move(r)));
         },
         "session: `growing` needs an engine", StmtAt{2, 0}},
        {"also's reference",
         [](F& f) {
             CStmt::Run r = run_of(ref(f.l), num(1));
             // q is in range but stage 9 is not. The message prints a reference as a start..end
             // range, here 9..10 for a single stage.
             r.also = {ref(f.q), ref(9)};
             f.b.session(run(std::move(r)));
         },
         "session: stage reference 9..10 out of range", StmtAt{2, 0}},
        {"negative work", [](F& f) { f.b.session(run(ref(f.e), num(-4), RunMode::Prefill)); },
         "session: `run e (-4)`: an amount of units, tokens or seconds is a number, and not negative", StmtAt{2, 0}},
        {"a latency on an engine",
         [](F& f) {
             CStmt::Run r = run_of(ref(f.e), num(1), RunMode::Decode);
             // The engine run is otherwise valid with Decode, so the latency alone causes the
             // error.
             r.latency = num(1);
             f.b.session(run(std::move(r)));
         },
         "session: a run's `latency` is a wait before a transfer, not before an engine's iteration", StmtAt{2, 0}},
        {"a negative latency",
         [](F& f) {
             CStmt::Run r = run_of(ref(f.l), num(1));
             // A latency is allowed on the ps stage l, but like other amounts it may not be
             // negative. The message prints it as `run l latency (-3)`.
             r.latency = num(-3);
             f.b.session(run(std::move(r)));
         },
         "session: `run l latency (-3)`: an amount of units, tokens or seconds is a number, and not negative",
         StmtAt{2, 0}},
        {"growing's reference",
         [](F& f) {
             CStmt::Run r = run_of(ref(f.e), num(1), RunMode::Decode);
             // growing is allowed on this engine run, but pool 9 does not exist.
             r.growing = ref(9);
             f.b.session(run(std::move(r)));
         },
         "session: pool reference 9..10 out of range", StmtAt{2, 0}},
    });
}

// ref(f.e, 2) covers e and l, and the message names l, the member that is not an engine. The
// output 2 * 0.25 folds to 0.5, under the one token a request must generate. Input 0 with output 1
// passes.
TEST(ValidateStatements, Requests) {
    check({
        {"a request to a fifo", [](F& f) { f.b.session(request(f.q, 1, 1)); },
         "session: a request is to an engine, and `q` is a stage", StmtAt{2, 0}},
        {"a request to a family with a ps member", [](F& f) { f.b.session(request(ref(f.e, 2), num(1), num(1))); },
         "session: a request is to an engine, and `l` is a stage", StmtAt{2, 0}},
        {"a negative input", [](F& f) { f.b.session(request(f.e, -1, 1)); },
         "session: `e input (-1)`: an amount of units, tokens or seconds is a number, and not negative",
         StmtAt{2, 0}},
        {"a negative output", [](F& f) { f.b.session(request(f.e, 1, -1)); },
         "session: `e output (-1)`: an amount of units, tokens or seconds is a number, and not negative",
         StmtAt{2, 0}},
        {"no output token", [](F& f) { f.b.session(request(ref(f.e), num(8), mul(num(2), num(0.25)))); },
         "session: a request to `e` generates 2 * 0.25: a request generates at least one token", StmtAt{2, 0}},
        {"an output of 1", [](F& f) { f.b.session(request(f.e, 0, 1)); }, nullptr, std::nullopt},
    });
}

// Reference range errors come before duplicate checks: the case with kv twice and pool 9 reports
// pool 9.
TEST(ValidateStatements, Holds) {
    check({
        {"no pool", [](F& f) { f.b.session(hold({}, f.b.block())); }, "session: a `hold` takes at least one pool",
         StmtAt{2, 0}},
        {"no pool, in a nested block",
         [](F& f) {
             const BlockIdx inner = f.b.block({hold({}, f.b.block())});  // block 4, its body block 3
             f.b.session(hold({take(f.kv, 1)}, inner));
         },
         "session: a `hold` takes at least one pool", StmtAt{4, 0}},
        {"an entry's reference", [](F& f) { f.b.session(hold({take(ref(9), num(1))}, f.b.block())); },
         "session: pool reference 9..10 out of range", StmtAt{2, 0}},
        {"references before duplicates",
         [](F& f) { f.b.session(hold({take(f.kv, 1), take(f.kv, 1), take(ref(9), num(1))}, f.b.block())); },
         "session: pool reference 9..10 out of range", StmtAt{2, 0}},
        {"a pool twice",
         [](F& f) { f.b.session(hold({take(f.kv, 1), take(f.dram, 1), take(f.kv, 2)}, f.b.block())); },
         "session: a hold takes `kv` twice; hold it once, with the units (and any reserve) added", StmtAt{2, 0}},
        {"a member twice",
         [](F& f) {
             // Both entries name m at index x, and equal index expressions count as one member
             // taken twice. Members 0 and 1 in the next case are distinct.
             f.b.session(hold({take(at(f.m, 2, attr(f.x)), num(1)), take(at(f.m, 2, attr(f.x)), num(1))}, f.b.block()));
         },
         "session: a hold takes `m[x]` twice; hold it once, with the units (and any reserve) added", StmtAt{2, 0}},
        {"two different members",
         [](F& f) { f.b.session(hold({take(at(f.m, 2, num(0)), num(1)), take(at(f.m, 2, num(1)), num(1))}, f.b.block())); },
         nullptr, std::nullopt},
        {"units that draw", [](F& f) { f.b.session(hold({take(ref(f.kv), expo(4))}, f.b.block())); },
         "session: a hold's units may not draw; sample into an attribute first", StmtAt{2, 0}},
        {"units read at admission",
         [](F& f) { f.b.session(hold({take(ref(f.kv), on_pool(Fun::Used, ref(f.kv)))}, f.b.block())); }, nullptr,
         std::nullopt},
        {"negative units", [](F& f) { f.b.session(hold({take(f.kv, -1)}, f.b.block())); },
         "session: `hold kv (-1)`: an amount of units, tokens or seconds is a number, and not negative",
         StmtAt{2, 0}},
        {"a reserve that draws",
         [](F& f) { f.b.session(hold({take(ref(f.kv), num(1), expo(1))}, f.b.block())); },
         "session: a hold's `reserve` may not draw; sample into an attribute first", StmtAt{2, 0}},
        {"a hidden attribute in the header",
         [](F& f) {
             f.b.p.hidden = {f.x};
             // x is hidden, and reading it in a hold's units counts as reading it in the header,
             // at admission.
             f.b.session(hold({take(ref(f.kv), attr(f.x))}, f.b.block()));
         },
         "session: `x` is hidden from the scheduler, but is read in a hold's header, read at admission",
         StmtAt{2, 0}},
        {"a reuse that draws",
         [](F& f) {
             CStmt::Hold h = hold_of({take(f.kv, 1)}, f.b.block());
             // The reuse clause may not draw, just like units and reserve.
             h.reuse = expo(1);
             f.b.session(hold(std::move(h)));
         },
         "session: a hold's `reuse` may not draw; sample into an attribute first", StmtAt{2, 0}},
        {"a cache is read in a statement",
         [](F& f) {
             CStmt::Hold h = hold_of({take(f.kv, 1)}, f.b.block());
             // The cache is read when the session gets there, and admission does not exist at that
             // point.
             h.cache = ctx(CtxVar::Admission);
             f.b.session(hold(std::move(h)));
         },
         "session: `admission` is read in a session statement, a run or a hold's cache, read when the session gets "
         "there, but it exists only in an engine's `advance running by (…)` keys or an `only`, read for each running "
         "session or a pool's preempt keys, read for each candidate victim",
         StmtAt{2, 0}},
        {"a lease's reference",
         [](F& f) {
             CStmt::Hold h = hold_of({take(f.kv, 1)}, f.b.block());
             // The lease names pool 8, which does not exist.
             h.lease = CStmt::Lease{ref(8), num(1)};
             f.b.session(hold(std::move(h)));
         },
         "session: pool reference 8..9 out of range", StmtAt{2, 0}},
        {"a lease's limit",
         [](F& f) {
             CStmt::Hold h = hold_of({take(f.kv, 1)}, f.b.block());
             // The lease's limit is read like a session statement, where size does not exist.
             h.lease = CStmt::Lease{ref(f.kv), ctx(CtxVar::Size)};
             f.b.session(hold(std::move(h)));
         },
         "session: `size` is read in a session statement, a run or a hold's cache, read when the session gets there, "
         "but it exists only in an eviction key or spill clause, read for one cache entry",
         StmtAt{2, 0}},
        {"a body out of range, in a block no root reaches",
         [](F& f) { f.b.block({hold({take(f.kv, 1)}, 77)}); }, "session: block 77 out of range", StmtAt{3, 0}},
    });
}

TEST(ValidateStatements, HoldPrefixes) {
    // Builds a hold on kv, which has blocks of 16, with the given prefix. When dram_entry is set,
    // dram is taken first, so the need for a pool with blocks is met by the second entry.
    const auto with_prefix = [](std::vector<PrefixSeg> (*segs)(F&), bool dram_entry = false) {
        return [=](F& f) {
            std::vector<HoldPool> pools = {take(f.kv, 1)};
            if (dram_entry) pools.insert(pools.begin(), take(f.dram, 1));
            CStmt::Hold h = hold_of(std::move(pools), f.b.block());
            h.prefix = segs(f);
            f.b.session(hold(std::move(h)));
        };
    };
    // Each prefix segment pairs a key with a length. A key must read the same while the hold waits
    // and when it is admitted, so now is refused, and a length may not read cached. Only the last
    // segment may be endless, and serial with an endless length is the default chain.
    check({
        {"a key and a length", with_prefix([](F& f) { return std::vector<PrefixSeg>{{attr(f.x), num(100)}}; }), nullptr,
         std::nullopt},
        {"a key that moves",
         with_prefix([](F&) { return std::vector<PrefixSeg>{{ctx(CtxVar::Now), num(100)}}; }),
         "session: a `prefix` segment's key reads the state, the clock, a draw, or the `cached` and `computed` "
         "admission sets; a key names content, so it is an attribute or a number, read the same while the hold waits "
         "and when it is admitted",
         StmtAt{2, 0}},
        {"a length reading cached",
         with_prefix([](F& f) { return std::vector<PrefixSeg>{{attr(f.x), attr(f.b.p.slot_cached)}}; }),
         "session: a `prefix` segment's length reads the state, the clock, a draw, or the `cached` and `computed` "
         "admission sets; a key names content, so it is an attribute or a number, read the same while the hold waits "
         "and when it is admitted",
         StmtAt{2, 0}},
        {"empty", with_prefix([](F&) { return std::vector<PrefixSeg>{}; }),
         "session: an empty `prefix`: a chain has a segment", StmtAt{2, 0}},
        {"an endless first segment",
         with_prefix([](F& f) { return std::vector<PrefixSeg>{{attr(f.x), num(INFINITY)}, {attr(f.x), num(5)}}; }),
         "session: a `prefix` segment other than the last is endless (`inf`): no segment after it would be reached",
         StmtAt{2, 0}},
        {"an endless last segment",
         with_prefix([](F& f) { return std::vector<PrefixSeg>{{attr(f.x), num(5)}, {attr(f.x), num(INFINITY)}}; }),
         nullptr, std::nullopt},
        {"the session's own chain",
         with_prefix([](F& f) { return std::vector<PrefixSeg>{{attr(f.b.p.slot_serial), num(INFINITY)}}; }),
         "session: `prefix (serial: inf)` is the chain of a hold without `prefix`, the session's own; leave the clause "
         "out",
         StmtAt{2, 0}},
        {"serial with a finite length",
         with_prefix([](F& f) { return std::vector<PrefixSeg>{{attr(f.b.p.slot_serial), num(1e6)}}; }), nullptr,
         std::nullopt},
        {"no pool with blocks",
         [](F& f) {
             // dram has no block size, so the chain has nowhere to be cached in blocks.
             CStmt::Hold h = hold_of({take(f.dram, 1)}, f.b.block());
             h.prefix = std::vector<PrefixSeg>{{attr(f.x), num(4)}};
             f.b.session(hold(std::move(h)));
         },
         "session: a hold with `prefix` takes no pool with `block`: a chain is cached in blocks, and a pool without "
         "them caches per session",
         StmtAt{2, 0}},
        {"one pool with blocks is enough",
         with_prefix([](F& f) { return std::vector<PrefixSeg>{{attr(f.x), num(4)}}; }, true), nullptr, std::nullopt},
        {"a spilled-to pool",
         [](F& f) {
             // The spill is set on m's first member and sends to dram. The hold takes kv and dram,
             // and dram is refused because it is spilled to.
             f.b.pool_at(f.m).spill = CSpill{f.dram, f.q, num(1), num(1)};
             CStmt::Hold h = hold_of({take(f.kv, 1), take(f.dram, 1)}, f.b.block());
             h.prefix = std::vector<PrefixSeg>{{attr(f.x), num(4)}};
             f.b.session(hold(std::move(h)));
         },
         "session: a hold with `prefix` on `dram`, which spills or is spilled to: a spilled block keeps its session's "
         "entry, not a chain of shared segments; not supported yet",
         StmtAt{2, 0}},
        {"a family with a spilling member",
         [](F& f) {
             // Only m's second member spills, but the index x could pick any member, so the hold
             // is refused under the name m[x].
             f.b.pool_at(f.m + 1).spill = CSpill{f.dram, f.q, num(1), num(1)};
             CStmt::Hold h = hold_of({take(at(f.m, 2, attr(f.x)), units(f.m, 1, 2))}, f.b.block());
             h.prefix = std::vector<PrefixSeg>{{attr(f.x), num(4)}};
             f.b.session(hold(std::move(h)));
         },
         "session: a hold with `prefix` on `m[x]`, which spills or is spilled to: a spilled block keeps its session's "
         "entry, not a chain of shared segments; not supported yet",
         StmtAt{2, 0}},
    });
}

TEST(ValidateStatements, HoldCapacity) {
    // Makes a case that holds one entry on r in the session, with the given amount and an optional
    // reserve. ref(0) is kv and ref(3) is dram.
    const auto hold_on = [](CRef r, CExpr amount, std::optional<CExpr> reserve = std::nullopt) {
        return [r = std::move(r), amount = std::move(amount), reserve = std::move(reserve)](F& f) {
            f.b.session(hold({take(r, amount, reserve)}, f.b.block()));
        };
    };
    // Sets the caps of m's two members and gives both the same block size. It runs before hold_on
    // in the cases that combine the two.
    const auto family = [](double cap0, double cap1, std::optional<double> block) {
        return [=](F& f) {
            f.b.pool_at(f.m).cap = cap0;
            f.b.pool_at(f.m + 1).cap = cap1;
            f.b.pool_at(f.m).block = block;
            f.b.pool_at(f.m + 1).block = block;
        };
    };
    // Runs two builders in order on one fixture.
    const auto both = [](auto a, auto b) {
        return [=](F& f) {
            a(f);
            b(f);
        };
    };
    // A need rounds up to whole blocks. 300 units in blocks of 16 is 19 blocks, or 304 units,
    // which is over 256. 250 becomes 16 blocks, exactly 256, and fits. A reserve above the units
    // becomes the need, here 400 or 320. Units that do not fold to a number, with no reserve, are
    // not checked. A family with no index fails only when every member is too small, an attribute
    // index fails only when no member fits, and a constant index checks its own member.
    check({
        {"300 units in blocks of 16 over a cap of 256", hold_on(ref(0), num(300)),
         "session: a hold on pool `kv` waits for 300 units (304 in blocks of 16), more than its cap 256",
         StmtAt{2, 0}},
        {"250 units round up to the cap", hold_on(ref(0), num(250)), nullptr, std::nullopt},
        {"257 units", hold_on(ref(0), num(257)),
         "session: a hold on pool `kv` waits for 257 units (272 in blocks of 16), more than its cap 256",
         StmtAt{2, 0}},
        {"a reserve that fills whole blocks", hold_on(ref(0), num(100), num(400)),
         "session: a hold on pool `kv` waits for 400 units, more than its cap 256", StmtAt{2, 0}},
        {"a reserve alone", hold_on(ref(0), attr(9), num(320)),
         "session: a hold on pool `kv` waits for 320 units, more than its cap 256", StmtAt{2, 0}},
        {"units that do not fold and no reserve", hold_on(ref(0), add(attr(9), num(1000))), nullptr, std::nullopt},
        {"a fractional need", hold_on(ref(3), num(1000.5)),
         "session: a hold on pool `dram` waits for 1000.5 units, more than its cap 1000", StmtAt{2, 0}},
        {"a family without index", both(family(256, 256, 16), hold_on(ref(1, 2), num(300))),
         "session: a hold on pool `m` waits for 300 units (304 in blocks of 16), more than the cap of every member "
         "(`m`: 256)",
         StmtAt{2, 0}},
        {"a family with a larger second member", both(family(256, 512, 16), hold_on(ref(1, 2), num(300))), nullptr,
         std::nullopt},
        {"an attribute index checks every member", both(family(256, 512, 16), hold_on(at(1, 2, attr(9)), num(300))),
         nullptr, std::nullopt},
        {"a constant index checks its member", both(family(512, 256, 16), hold_on(at(1, 2, num(1)), num(300))),
         "session: a hold on pool `m` waits for 300 units (304 in blocks of 16), more than its cap 256", StmtAt{2, 0}},
        {"the constant index's member fits", both(family(256, 512, 16), hold_on(at(1, 2, num(1)), num(300))), nullptr,
         std::nullopt},
        {"the first member's cap, without blocks", both(family(300, 100, std::nullopt), hold_on(ref(1, 2), num(320))),
         "session: a hold on pool `m` waits for 320 units, more than the cap of every member (`m`: 300)",
         StmtAt{2, 0}},
        {"an infinite cap", [](F& f) {
             f.b.pool_at(f.dram).cap = INFINITY;
             // An infinite cap admits any finite need, even 1e300.
             f.b.session(hold({take(f.dram, 1e300)}, f.b.block()));
         },
         nullptr, std::nullopt},
        {"the second entry", [](F& f) { f.b.session(hold({take(f.dram, 5), take(f.kv, 1000)}, f.b.block())); },
         "session: a hold on pool `kv` waits for 1000 units (1008 in blocks of 16), more than its cap 256",
         StmtAt{2, 0}},
    });
}

TEST(ValidateStatements, Connectors) {
    // Engine e with memory kv and a request taking kv and dram; its connector's blocks 3 (load)
    // and 4 (save).
    const auto engine = [](bool from) {
        // Sets up e with kv as its memory and a request taking kv and dram. Its connector has a
        // load part guarded by hit and a save part guarded by finished, and from names x when
        // asked.
        return [=](F& f) {
            CRequest r;
            r.pools = {take(f.kv, 1), take(f.dram, 1)};
            f.b.step(f.e).memory = f.kv;
            f.b.step(f.e).request = r;
            CConnector c;
            c.load = ConnectorPart{ctx(CtxVar::Hit), f.b.block()};
            c.save = ConnectorPart{ctx(CtxVar::Finished), f.b.block()};
            if (from) c.from = f.x;
            f.b.step(f.e).connector = c;
        };
    };
    const auto then = [](auto a, auto b) {
        return [=](F& f) {
            a(f);
            b(f);
        };
    };
    // In save, grow is allowed on any pool the request takes. In load, it is allowed only on the
    // engine's memory.
    check({
        {"a grow in save on a pool the request takes",
         then(engine(false), [](F& f) { f.b.add(4, grow(ref(f.dram), units(f.dram, 1))); }), nullptr, std::nullopt},
        {"a grow in save on another pool",
         then(engine(false), [](F& f) { f.b.add(4, grow(ref(f.m), units(f.m, 1))); }),
         "a connector: `grow m` outside a hold of `m`: it acts on an enclosing hold's allocation, or on the session's "
         "lease of it",
         StmtAt{4, 0}},
        {"a grow in load on the memory",
         then(engine(false), [](F& f) { f.b.add(3, grow(ref(f.kv), units(f.kv, 1))); }), nullptr, std::nullopt},
        {"a grow in load on another pool the request takes",
         then(engine(false), [](F& f) { f.b.add(3, grow(ref(f.dram), units(f.dram, 1))); }),
         "a connector: `grow dram` outside a hold of `dram`: it acts on an enclosing hold's allocation, or on the "
         "session's lease of it",
         StmtAt{3, 0}},
        {"a release in load with `from` makes a lease",
         then(engine(true),
              [](F& f) {
                  // The release at load's top level, with from set, makes a lease of dram, so the
                  // shrink after it is accepted.
                  f.b.add(3, release(ref(f.dram)));
                  f.b.add(3, shrink(ref(f.dram), units(f.dram, 1)));
              }),
         nullptr, std::nullopt},
        {"a release in load without `from`",
         then(engine(false), [](F& f) { f.b.add(3, release(ref(f.dram))); }),
         "a connector: `release dram` outside a hold of `dram`: it acts on an enclosing hold's allocation, or on the "
         "session's lease of it",
         StmtAt{3, 0}},
        {"a release nested in load does not make a lease",
         then(engine(true),
              [](F& f) {
                  // The release sits in a branch's block, not at load's top level, so no lease
                  // forms. The error is reported at that inner block, 5, 0.
                  const BlockIdx inner = f.b.block({release(ref(f.dram))});
                  f.b.add(3, branch(num(1), inner, f.b.block()));
              }),
         "a connector: `release dram` outside a hold of `dram`: it acts on an enclosing hold's allocation, or on the "
         "session's lease of it",
         StmtAt{5, 0}},
        {"load before save",
         then(engine(false),
              [](F& f) {
                  // Save's statement is added first, but load's block 3 is reported, so block 3 is
                  // checked before block 4.
                  f.b.add(4, load(ref(f.m), units(f.m, 1)));
                  f.b.add(3, load(ref(f.m), units(f.m, 1)));
              }),
         "a connector: `load m` outside a hold of `m`: it acts on an enclosing hold's allocation", StmtAt{3, 0}},
        {"connectors before the session",
         then(engine(false),
              [](F& f) {
                  // A grow of kv outside a hold also fails in the session, as the next case shows.
                  // The connector's error is reported instead, so connectors are checked before
                  // the session.
                  f.b.session(grow(ref(f.kv), units(f.kv, 1)));
                  f.b.add(4, grow(ref(f.m), units(f.m, 1)));
              }),
         "a connector: `grow m` outside a hold of `m`: it acts on an enclosing hold's allocation, or on the session's "
         "lease of it",
         StmtAt{4, 0}},
        {"the session",
         [](F& f) { f.b.session(hold({take(f.dram, 1)}, f.b.block({grow(ref(f.kv), units(f.kv, 1))}))); },
         "session: `grow kv` outside a hold of `kv`: it acts on an enclosing hold's allocation, or on the session's "
         "lease of it",
         StmtAt{3, 0}},
    });
}

TEST(ValidateStatements, ConnectorsListedInStageOrder) {
    F f;
    CConnector c;
    // e2 is made after e, so it has the higher stage index. It gets a connector with only a save
    // part, block 3.
    c.save = ConnectorPart{num(1), f.b.block()};
    const StageIdx e2 = f.b.engine("e2");
    f.b.step(e2).connector = c;
    c.load = ConnectorPart{num(1), f.b.block()};
    // c, now with load block 4 added, goes to e. e2's connector is expected to keep only block 3.
    f.b.step(f.e).connector = c;
    // Connectors come back in stage order, e then e2, not in the order they were set.
    // connector_blocks lists load before save, so 4 comes before 3.
    const auto list = connectors(f.b.p);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].engine, f.e);
    EXPECT_EQ(list[1].engine, e2);
    EXPECT_EQ(connector_blocks(*list[0].connector), (std::vector<BlockIdx>{4, 3}));
    EXPECT_EQ(connector_blocks(*list[1].connector), (std::vector<BlockIdx>{3}));
}

}  // namespace
}  // namespace vorn::ir
