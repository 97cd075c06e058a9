// Walks over nested blocks: whether a block lets time pass, and what a forked leg may not hold.
// Both must answer for blocks no root reaches, even when those name blocks outside the list or
// form cycles.

#include <gtest/gtest.h>

#include <random>

#include "ir/check/validator.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// `lets_time_pass` holds only when every path through the block lets time pass. Constant zero or
// negative work, empty requests and `while` bodies do not count, while unknown amounts do.
TEST(LetsTimePass, Statements) {
    ProgramBuilder b;
    const StageIdx s = b.fifo("s");
    const StageIdx e = b.engine("e");
    const PoolIdx ticking = b.pools("t", 2);
    // `queue_every` marks both pools of the family as ticking; `plain` follows them, at `ticking +
    // 2`.
    b.pool_at(ticking).queue_every = 1;
    b.pool_at(ticking + 1).queue_every = 1;
    const PoolIdx plain = b.pool("plain");
    const Slot x = b.attr("x");
    const BlockIdx empty = b.block();
    const BlockIdx passes = b.block({end()});

    // Builds a run on the FIFO stage with the given work and optional latency.
    const auto run_with = [&](CExpr work, std::optional<CExpr> latency) {
        CStmt::Run r;
        r.stage = ref(s);
        r.work = std::move(work);
        r.latency = std::move(latency);
        return run(std::move(r));
    };
    struct Case {
        const char* what;
        std::vector<CStmt> stmts;
        bool passes;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing", {}, false});
    cases.push_back({"set, observe and while", {set(x, num(1)), observe(0, num(1)), while_(num(0), empty)}, false});
    cases.push_back({"set, observe, while and end", {set(x, num(1)), observe(0, num(1)), while_(num(0), empty), end()},
                     true});
    cases.push_back({"a run of constant work 0", {run_with(num(0), std::nullopt)}, false});
    cases.push_back({"a run of constant work 1", {run_with(num(1), std::nullopt)}, true});
    // Work converted to a stage cost still counts as zero when its amount is constant zero.
    cases.push_back({"a run of work 0 converted to a cost", {run_with(work(s, 0), std::nullopt)}, false});
    cases.push_back({"a run of unknown work", {run_with(attr(x), std::nullopt)}, true});
    cases.push_back({"a run of work 0 with a latency", {run_with(num(0), num(0.5))}, true});
    cases.push_back({"a run of work 0 with latency 0", {run_with(num(0), num(0))}, false});
    cases.push_back({"a run of negative work", {run_with(num(-1), std::nullopt)}, false});
    cases.push_back({"a request of 0 and 0", {request(ref(e), num(0), num(0))}, false});
    cases.push_back({"a request of 0 and 1", {request(ref(e), num(0), num(1))}, true});
    cases.push_back({"a request of unknown input", {request(ref(e), attr(x), num(0))}, true});
    cases.push_back({"a hold whose body passes", {hold({take(plain, 1)}, passes)}, true});
    cases.push_back({"a hold whose body does not", {hold({take(plain, 1)}, empty)}, false});
    // A hold counts when its first take is on ticking pools only: a second ticking take does not
    // help, and a family of `ticking + 1` and `plain` fails.
    cases.push_back({"a hold on ticking pools", {hold({take(ref(ticking, 2), num(1))}, empty)}, true});
    cases.push_back({"a hold on a ticking member", {hold({take(ref(ticking), num(1))}, empty)}, true});
    cases.push_back({"a hold with a ticking second pool", {hold({take(plain, 1), take(ticking, 1)}, empty)}, false});
    cases.push_back({"a hold on a family with one ticking member", {hold({take(ref(ticking + 1, 2), num(1))}, empty)},
                     false});
    // A branch needs both sides to pass; a loop counts through its body, and a non-passing loop
    // body fails the block even with `end` after it.
    cases.push_back({"a branch passing on one side", {branch(num(1), passes, empty)}, false});
    cases.push_back({"a branch passing on both sides", {branch(num(1), passes, passes)}, true});
    cases.push_back({"a loop whose body passes, then nothing", {loop(passes)}, true});
    cases.push_back({"a loop whose body does not, then end", {loop(empty), end()}, false});
    // A forked leg's time does not count for the block that forks it.
    cases.push_back({"a fork of a passing leg", {fork(passes)}, false});
    cases.push_back({"grow, drop, turn, join", {grow(ref(plain), num(1)), drop(ref(plain)), turn(), join()}, false});
    for (auto& c : cases) {
        const BlockIdx blk = b.block(std::move(c.stmts));
        EXPECT_EQ(Validator(b.p).lets_time_pass(blk), c.passes) << c.what;
    }
}

// Cycles and the out-of-range block 99 must end the walk with a false answer instead of recursing
// forever.
TEST(LetsTimePass, EndsOnCyclesAndMissingBlocks) {
    ProgramBuilder b;
    // Block 3 is a loop whose body is itself; block 4 and 5 hold each other; block 6 names 99.
    const BlockIdx self = b.block();
    b.add(self, loop(self));
    const BlockIdx a = b.block();
    const BlockIdx c = b.block();
    b.add(a, hold({}, c));
    b.add(c, branch(num(1), a, a));
    const BlockIdx missing = b.block({hold({}, 99), loop(99)});
    const Validator v(b.p);
    EXPECT_FALSE(v.lets_time_pass(self));
    EXPECT_FALSE(v.lets_time_pass(a));
    EXPECT_FALSE(v.lets_time_pass(c));
    EXPECT_FALSE(v.lets_time_pass(missing));
    // A cycle that passes through an `end` first still lets time pass.
    const BlockIdx ends = b.block({end()});
    // With the branch first, both paths from `self` reach `end` before the loop back to itself.
    b.p.blocks[self].insert(b.p.blocks[self].begin(), branch(num(1), ends, ends));
    // This adds a side entry for the inserted statement.
    b.p.sides[self].push_back(Side::Server);
    EXPECT_TRUE(Validator(b.p).lets_time_pass(self));
}

// Blocks no root reaches may share bodies: 64 blocks, each a branch to the next on both sides,
// would take 2^64 steps to walk path by path.
TEST(LetsTimePass, SharedBodiesAreWalkedOnce) {
    ProgramBuilder b;
    const BlockIdx first = b.p.blocks.size();
    // Each block is created with a placeholder naming the next index, then overwritten by a branch
    // to that same index on both sides.
    for (int k = 0; k < 64; ++k) b.block({loop(first + k + 1)});
    for (BlockIdx k = first; k < first + 64; ++k) b.p.blocks[k][0] = branch(num(1), k + 1, k + 1);
    const BlockIdx last = b.block({end()});
    EXPECT_EQ(last, first + 64);
    const Validator v(b.p);
    EXPECT_TRUE(v.lets_time_pass(first));
    // Searching the fork leg descends the whole chain and finds the `end` in the last block.
    const auto leg = v.leg_may_not(loop(first));
    ASSERT_TRUE(leg.has_value());
    EXPECT_EQ(*leg, "`end`");
    // The same validator answers again, with fresh answers for a changed question.
    EXPECT_FALSE(v.lets_time_pass(first - 1));
}

// One validator keeps the answers that do not depend on where a walk started, so that a nest of
// loops is walked once; over random graphs of blocks (cycles, shared bodies, blocks outside the
// list), asked in random order, it answers as a fresh validator does for each question.
TEST(LetsTimePass, KeptAnswersAreTheAnswersOfAFreshWalk) {
    // A fixed seed makes any failure repeat; the message gives graph, block and question.
    std::mt19937 rng(7);
    for (int graph = 0; graph < 20000; ++graph) {
        ProgramBuilder b;
        const StageIdx s = b.fifo("s");
        const BlockIdx first = b.p.blocks.size();
        // Each graph has 2 to 8 blocks.
        const int n = 2 + static_cast<int>(rng() % 7);
        for (int k = 0; k < n; ++k) b.block();
        // Mostly blocks of the graph, now and then one outside the list.
        const auto any_block = [&] { return rng() % 10 == 0 ? BlockIdx{99} : first + rng() % n; };
        for (int k = 0; k < n; ++k) {
            const int stmts = static_cast<int>(rng() % 4);
            for (int i = 0; i < stmts; ++i) {
                // `end` and a run of work 1 let time pass, a run of work 0 does not, and the other
                // kinds name random blocks, which may be 99.
                switch (rng() % 7) {
                    case 0: b.add(first + k, end()); break;
                    case 1: b.add(first + k, run(s, 0)); break;
                    case 2: b.add(first + k, loop(any_block())); break;
                    case 3: b.add(first + k, hold({}, any_block())); break;
                    case 4: b.add(first + k, branch(num(1), any_block(), any_block())); break;
                    case 5: b.add(first + k, while_(num(0), any_block())); break;
                    default: b.add(first + k, run(s, 1)); break;
                }
            }
        }
        // `kept` answers every question of the graph, while a fresh validator is built for each
        // comparison.
        const Validator kept(b.p);
        for (int q = 0; q < 3 * n; ++q) {
            const BlockIdx asked = first + rng() % n;
            EXPECT_EQ(kept.lets_time_pass(asked), Validator(b.p).lets_time_pass(asked))
                << "graph " << graph << ", block " << asked - first << ", question " << q;
        }
    }
}

// `leg_may_not` returns the word for the first statement a forked leg may not hold, searching
// nested blocks with `then` before `else`; a fork is reported without looking into its own leg.
TEST(LegMayNot, FirstForbiddenStatement) {
    ProgramBuilder b;
    const StageIdx e = b.engine("e");
    struct Case {
        const char* what;
        // A plain function pointer works because none of the lambdas captures anything.
        CStmt (*make)(ProgramBuilder&, StageIdx);
        const char* word;  // nullptr: nothing
    };
    const Case cases[] = {
        {"turn", [](ProgramBuilder&, StageIdx) { return turn(); }, "`turn`"},
        {"end", [](ProgramBuilder&, StageIdx) { return end(); }, "`end`"},
        {"fork", [](ProgramBuilder& pb, StageIdx) { return fork(pb.block()); }, "fork"},
        {"join", [](ProgramBuilder&, StageIdx) { return join(); }, "`join`"},
        {"a request", [](ProgramBuilder&, StageIdx s) { return request(s, 1, 1); }, nullptr},
        {"end in an if in a loop",
         [](ProgramBuilder& pb, StageIdx s) {
             const BlockIdx inner = pb.block({end()});
             // The `end` sits in the `else` of a branch after an allowed request, inside a loop
             // body.
             const BlockIdx body = pb.block({request(s, 1, 1), branch(num(1), pb.block(), inner)});
             return loop(body);
         },
         "`end`"},
        {"then before else",
         [](ProgramBuilder& pb, StageIdx) { return branch(num(1), pb.block({join()}), pb.block({turn()})); },
         "`join`"},
        {"inside a hold", [](ProgramBuilder& pb, StageIdx) { return hold({}, pb.block({turn()})); }, "`turn`"},
        {"inside a while", [](ProgramBuilder& pb, StageIdx) { return while_(num(1), pb.block({fork(0)})); }, "fork"},
        {"a fork's own leg is not searched further: it is a fork",
         [](ProgramBuilder& pb, StageIdx) { return fork(pb.block({end()})); }, "fork"},
        {"a block outside the list", [](ProgramBuilder&, StageIdx) { return loop(99); }, nullptr},
        {"a self cycle",
         [](ProgramBuilder& pb, StageIdx) {
             const BlockIdx self = pb.block();
             pb.add(self, loop(self));
             return loop(self);
         },
         nullptr},
        {"a cycle holding end",
         [](ProgramBuilder& pb, StageIdx) {
             const BlockIdx self = pb.block();
             pb.add(self, loop(self));
             pb.add(self, end());
             return loop(self);
         },
         "`end`"},
    };
    for (const auto& c : cases) {
        const CStmt s = c.make(b, e);
        // A fresh validator per case, since each `make` adds blocks to the program.
        const auto got = Validator(b.p).leg_may_not(s);
        if (c.word) {
            EXPECT_EQ(got, std::optional<std::string_view>(c.word)) << c.what;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.what;
        }
    }
}

}  // namespace
}  // namespace vorn::ir
