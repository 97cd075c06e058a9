// Enclosure (what statements act on inside which holds), assigned slots, and where an engine's
// registers may be read.

#include <gtest/gtest.h>

#include <functional>

#include "ir/check/enclosure.hpp"
#include "ir/check/statement_pass.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// Pools kv[0..1] (0-1), dram (2), pp (3, `preempt by`), pl (4, `preempt leases by`);
// attributes x (9), y (10).
struct F {
    // Field order fixes the indices: `kv` takes pools 0 and 1, so `dram`, `pp` and `pl` follow at
    // 2, 3 and 4.
    ProgramBuilder b;
    PoolIdx kv = b.pools("kv", 2);
    PoolIdx dram = b.pool("dram");
    PoolIdx pp = b.pool("pp");
    PoolIdx pl = b.pool("pl");
    Slot x = b.attr("x");
    Slot y = b.attr("y");
    // `pp` may preempt whole holds, while `pl` preempts only leases; the hold-header and fork
    // cases rely on this split.
    F() {
        b.pool_at(pp).preempt = Preempt::lifo();
        b.pool_at(pl).preempt = Preempt{Preempt::Leases{{ctx(CtxVar::Size)}, std::nullopt, std::nullopt}};
    }
    // Names a member of the two-pool family by an index expression. A hold and a statement match
    // only when they write the same expression.
    CRef kv_at(CExpr index) { return at(kv, 2, std::move(index)); }
};

struct Case {
    const char* what;
    // Adds the case's statements to a fresh fixture, so cases never share program state.
    std::function<void(F&)> build;
    const char* message;
    // Compared only when a message is expected.
    std::optional<StmtAt> at;
};

// Runs the whole statement pass, so that the enclosure sees the program's leases and its failure
// carries the "session: " prefix.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A new fixture per case keeps block and slot numbers identical across cases, so the
        // expected places hold in each.
        F f;
        c.build(f);
        const auto got = validate_statements(f.b.p);
        // A null message means the program must pass; on failure the unexpected message is
        // printed.
        if (!c.message) {
            EXPECT_EQ(got, std::nullopt) << c.what << ": " << (got ? got->message : "");
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->message, c.message) << c.what;
        EXPECT_EQ(got->at, c.at) << c.what;
    }
}

// Takes one of `r` and leases `r` for 10. The lease, not the empty body, is what lets `grow`,
// `shrink` and `release` outside any hold act on `r`.
CStmt leasing_hold(CRef r, BlockIdx body) {
    CStmt::Hold h;
    h.pools = {take(r, num(1))};
    h.lease = CStmt::Lease{r, num(10)};
    h.body = body;
    return hold(std::move(h));
}

TEST(Enclosed, StatementsOutsideAHold) {
    check({
        {"grow with no hold and no lease", [](F& f) { f.b.session(grow(ref(f.dram), num(1))); },
         "session: `grow dram` outside a hold of `dram`: it acts on an enclosing hold's allocation, or on the "
         "session's lease of it",
         StmtAt{2, 0}},
        {"grow inside a hold", [](F& f) { f.b.session(hold({take(f.dram, 1)}, f.b.block({grow(ref(f.dram), num(1))}))); },
         nullptr, std::nullopt},
        {"grow deep inside a hold",
         [](F& f) {
             // The shrink sits three levels below the hold, through a branch arm, a while body and
             // a loop; the enclosure follows each of them.
             const BlockIdx inner = f.b.block({shrink(ref(f.dram), num(1)), run(ref(0), num(1))});
             const BlockIdx mid = f.b.block({while_(num(1), f.b.block({run(ref(0), num(1)), loop(inner)}))});
             f.b.session(hold({take(f.dram, 1)}, f.b.block({branch(num(1), mid, f.b.block())})));
             // Declares stage 0 for the runs' `ref(0)`. Declaring it after the blocks is fine,
             // since the check reads the finished program.
             f.b.fifo("q");
         },
         nullptr, std::nullopt},
        {"grow with a lease anywhere in the program",
         [](F& f) {
             // The grow comes first and the lease sits in a block no session statement reaches,
             // yet the lease still covers the grow.
             f.b.session(grow(ref(f.dram), num(1)));
             f.b.block({leasing_hold(ref(f.dram), f.b.block())});
         },
         nullptr, std::nullopt},
        {"release and shrink with a lease",
         [](F& f) {
             // Release and shrink, like grow, may act on a lease that appears later in the
             // session.
             f.b.session(release(ref(f.dram)));
             f.b.session(shrink(ref(f.dram), num(1)));
             f.b.session(leasing_hold(ref(f.dram), f.b.block()));
         },
         nullptr, std::nullopt},
        {"load may not act on a lease",
         [](F& f) {
             f.b.session(leasing_hold(ref(f.dram), f.b.block()));
             // `load` needs an enclosing hold. The earlier lease does not count, and the fault is
             // at the load, statement 1.
             f.b.session(load(ref(f.dram), num(1)));
         },
         "session: `load dram` outside a hold of `dram`: it acts on an enclosing hold's allocation", StmtAt{2, 1}},
        {"nor may growing",
         [](F& f) {
             const StageIdx e = f.b.engine("e");
             CStmt::Run r;
             r.stage = ref(e);
             r.mode = RunMode::Decode;
             r.work = num(1);
             // `growing` on a decode run follows the same rule as `load`: a lease does not stand
             // in for a hold.
             r.growing = ref(f.dram);
             f.b.session(leasing_hold(ref(f.dram), f.b.block()));
             f.b.session(run(std::move(r)));
         },
         "session: `growing dram` outside a hold of `dram`: it acts on an enclosing hold's allocation", StmtAt{2, 1}},
        {"drop is not checked", [](F& f) { f.b.session(drop(ref(f.dram))); }, nullptr, std::nullopt},
        {"a member where the hold names the family",
         [](F& f) { f.b.session(hold({take(f.kv_at(attr(f.x)), num(1))}, f.b.block({shrink(ref(f.kv), num(1))}))); },
         "session: `shrink kv` outside a hold of `kv`: write the pool as the hold does, index included", StmtAt{3, 0}},
        {"another index",
         [](F& f) {
             // The hold takes `kv[x]` but the grow names `kv[y]`. They are not written alike, so
             // the grow in the hold body, block 3, gets the index hint.
             f.b.session(hold({take(f.kv_at(attr(f.x)), num(1))}, f.b.block({grow(f.kv_at(attr(f.y)), num(1))})));
         },
         "session: `grow kv[…]` outside a hold of `kv[…]`: write the pool as the hold does, index included",
         StmtAt{3, 0}},
        {"the same index", [](F& f) {
             // Written with the same index `x`, the grow is enclosed.
             f.b.session(hold({take(f.kv_at(attr(f.x)), num(1))}, f.b.block({grow(f.kv_at(attr(f.x)), num(1))})));
         },
         nullptr, std::nullopt},
        {"a lease of another member counts for the hint, for grow",
         [](F& f) {
             // With no hold at all, a lease of `kv[1]` turns the plain message into the index
             // hint, because the grow names the family while the lease names a member.
             f.b.session(grow(ref(f.kv), num(1)));
             f.b.session(leasing_hold(f.kv_at(num(1)), f.b.block()));
         },
         "session: `grow kv` outside a hold of `kv`: write the pool as the hold does, index included", StmtAt{2, 0}},
        {"a lease of another member does not count for load",
         [](F& f) {
             // For `load`, which ignores leases, the lease of `kv[1]` adds no hint and the plain
             // message stays.
             f.b.session(load(ref(f.kv), num(1)));
             f.b.session(leasing_hold(f.kv_at(num(1)), f.b.block()));
         },
         "session: `load kv` outside a hold of `kv`: it acts on an enclosing hold's allocation", StmtAt{2, 0}},
        {"an index that moves",
         [](F& f) {
             // `floor(now)` reads the clock, so even when written alike the two may name different
             // members; the fault is at the grow.
             const CExpr moving = call(Fun::Floor, {ctx(CtxVar::Now)});
             f.b.session(hold({take(f.kv_at(moving), num(1))}, f.b.block({grow(f.kv_at(moving), num(1))})));
         },
         "session: `grow kv[floor(now)]`: the hold's index reads the state or the clock, which moves between "
         "admission and this statement, so the two may name different members; name the member in an attribute",
         StmtAt{3, 0}},
        {"nested holds on the same moving member",
         [](F& f) {
             // `queued(dram)` reads pool state. With two nested holds on it, the fault is still
             // the grow in the innermost block, block 3.
             const CExpr moving = on_pool(Fun::Queued, ref(f.dram));
             const BlockIdx inner = f.b.block({grow(f.kv_at(moving), num(1))});
             const BlockIdx outer = f.b.block({hold({take(f.kv_at(moving), num(1))}, inner)});
             f.b.session(hold({take(f.kv_at(moving), num(1))}, outer));
         },
         "session: `grow kv[queued(dram)]`: the hold's index reads the state or the clock, which moves between "
         "admission and this statement, so the two may name different members; name the member in an attribute",
         StmtAt{3, 0}},
    });
}

TEST(Enclosed, HoldHeaders) {
    check({
        {"a lease on a pool the hold does not take",
         [](F& f) {
             // The hold takes `kv[x]` but the lease names the family `kv`, which is not written as
             // the hold does.
             CStmt::Hold h;
             h.pools = {take(f.kv_at(attr(f.x)), num(1))};
             h.lease = CStmt::Lease{ref(f.kv), num(1)};
             h.body = f.b.block();
             f.b.session(hold(std::move(h)));
         },
         "session: `lease kv`: the hold does not take that pool (write it as the hold does, index included)",
         StmtAt{2, 0}},
        {"an index reading cached inside a hold of a preempting pool",
         [](F& f) {
             // The inner hold indexes `kv` by the cached slot and sits inside a hold of `pp`,
             // which preempts. The fault is at that inner hold, block 4, statement 0.
             const BlockIdx inner = f.b.block({hold({take(f.kv_at(attr(f.b.p.slot_cached)), num(1))}, f.b.block())});
             f.b.session(hold({take(f.pp, 1)}, inner));
         },
         "session: `hold kv[cached]`: `pp` may preempt it, and it is admitted anew and reads the index again, which "
         "reads the state, the clock, or the `cached` and `computed` that admission and preemption set; name the "
         "member in another attribute",
         StmtAt{4, 0}},
        {"the same inside a pool that preempts leases only",
         [](F& f) {
             // `pl` preempts leases only, so the same inner hold passes.
             const BlockIdx inner = f.b.block({hold({take(f.kv_at(attr(f.b.p.slot_cached)), num(1))}, f.b.block())});
             f.b.session(hold({take(f.pl, 1)}, inner));
         },
         nullptr, std::nullopt},
        {"an own pool that preempts, and an index that moves",
         [](F& f) {
             // `pp` appears after `kv[now]` in the same hold's list; an own pool that preempts
             // still counts, wherever it is listed.
             f.b.session(hold({take(f.dram, 1), take(f.kv_at(ctx(CtxVar::Now)), num(1)), take(f.pp, 1)}, f.b.block()));
         },
         "session: `hold kv[now]`: `pp` may preempt it, and it is admitted anew and reads the index again, which "
         "reads the state, the clock, or the `cached` and `computed` that admission and preemption set; name the "
         "member in another attribute",
         StmtAt{2, 0}},
        {"a body that sets the index",
         [](F& f) {
             // Setting `y` is harmless. Setting `x`, which the index reads, is reported at the
             // hold itself.
             f.b.session(hold({take(f.kv_at(attr(f.x)), num(1))}, f.b.block({set(f.y, num(1)), set(f.x, num(0))})));
         },
         "session: `hold kv[x]`: its body changes `x`, which the index reads, so the member read at admission, at a "
         "statement inside and after a preemption may differ; set it before the hold",
         StmtAt{2, 0}},
        {"a turn changes every attribute, in slot order",
         [](F& f) {
             // `turn` assigns every slot. The message names `new`, the first slot the index reads
             // in slot order, not `x`, which comes first in the expression.
             const BlockIdx body = f.b.block({turn()});
             f.b.session(hold({take(f.kv_at(add(attr(f.x), attr(f.b.p.slot_new))), num(1))}, body));
         },
         "session: `hold kv[x + new]`: its body changes `new`, which the index reads, so the member read at "
         "admission, at a statement inside and after a preemption may differ; set it before the hold",
         StmtAt{2, 0}},
        {"a nested hold changes cached",
         [](F& f) {
             // A nested hold assigns `cached`, so the outer hold indexed by `cached` is refused.
             const BlockIdx body = f.b.block({hold({take(f.dram, 1)}, f.b.block())});
             f.b.session(hold({take(f.kv_at(attr(f.b.p.slot_cached)), num(1))}, body));
         },
         "session: `hold kv[cached]`: its body changes `cached`, which the index reads, so the member read at "
         "admission, at a statement inside and after a preemption may differ; set it before the hold",
         StmtAt{2, 0}},
        {"a choose in a branch changes its variable",
         [](F& f) {
             // `choose` assigns `y` in the else arm of a branch; a change on either arm is enough.
             const BlockIdx arm = f.b.block({choose(f.y, num(2), {attr(f.y)})});
             const BlockIdx body = f.b.block({branch(num(1), f.b.block(), arm)});
             f.b.session(hold({take(f.kv_at(attr(f.y)), num(1))}, body));
         },
         "session: `hold kv[y]`: its body changes `y`, which the index reads, so the member read at admission, at a "
         "statement inside and after a preemption may differ; set it before the hold",
         StmtAt{2, 0}},
        {"a fork's leg changes nothing for the hold",
         [](F& f) {
             // The fork's leg sets `x`, but assignments in a leg do not count for the hold, so
             // this passes.
             const BlockIdx body = f.b.block({fork(f.b.block({set(f.x, num(1))})), join()});
             f.b.session(hold({take(f.kv_at(attr(f.x)), num(1))}, body));
         },
         nullptr, std::nullopt},
    });
}

TEST(Enclosed, Forks) {
    check({
        {"a fork inside a hold of a preempting pool",
         [](F& f) {
             // The fork is in the hold body, block 4. Preempting `pp` would rerun the hold and
             // fork a second time.
             f.b.session(hold({take(f.pp, 1)}, f.b.block({fork(f.b.block()), join()})));
         },
         "session: `fork` inside a hold of `pp`, which may preempt it: the hold runs again from its start and forks a "
         "second leg; fork before the hold",
         StmtAt{4, 0}},
        {"a fork after the hold",
         [](F& f) {
             // A fork after the hold passes even though a preempting pool was held earlier in the
             // session.
             f.b.session(hold({take(f.pp, 1)}, f.b.block()));
             f.b.session(fork(f.b.block()));
             f.b.session(join());
         },
         nullptr, std::nullopt},
        {"a leg does not see the holds around its fork",
         [](F& f) {
             // The leg starts with no enclosing holds, so its grow fails in the leg's own block,
             // block 3.
             const BlockIdx leg = f.b.block({grow(ref(f.dram), num(1))});
             f.b.session(hold({take(f.dram, 1)}, f.b.block({fork(leg), join()})));
         },
         "session: `grow dram` outside a hold of `dram`: it acts on an enclosing hold's allocation, or on the "
         "session's lease of it",
         StmtAt{3, 0}},
        {"the hold around the fork holds again after it",
         [](F& f) {
             // After `join` the grow in the hold body is enclosed by the hold of `dram` again.
             f.b.session(hold({take(f.dram, 1)}, f.b.block({fork(f.b.block()), join(), grow(ref(f.dram), num(1))})));
         },
         nullptr, std::nullopt},
        {"a hold ends with its body",
         [](F& f) {
             // The hold's body is empty, so the grow that follows it in the session, statement 1,
             // is outside it.
             f.b.session(hold({take(f.kv_at(num(0)), num(1)), take(f.dram, 1)}, f.b.block()));
             f.b.session(grow(ref(f.dram), num(1)));
         },
         "session: `grow dram` outside a hold of `dram`: it acts on an enclosing hold's allocation, or on the "
         "session's lease of it",
         StmtAt{2, 1}},
    });
}

TEST(Enclosed, WalksEndOnCycles) {
    F f;
    const BlockIdx self = f.b.block();
    // The block loops into itself; `enclosed`, called directly with no leases, must still end.
    f.b.add(self, loop(self));
    f.b.add(self, grow(ref(f.dram), num(1)));
    std::vector<Enclosing> around;
    // The walk stops at the repeated block and still reports the grow at statement 1. No hold is
    // entered, so `around` stays empty.
    const auto got = enclosed(f.b.p, self, around, {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->at, (StmtAt{self, 1}));
    EXPECT_TRUE(around.empty());
}

TEST(Enclosed, TheEnclosingListIsRestored) {
    F f;
    const BlockIdx body = f.b.block({grow(ref(f.dram), num(1))});
    const BlockIdx top = f.b.block({hold({take(f.dram, 1)}, body), shrink(ref(f.kv), num(1))});
    const CRef outer = ref(f.kv);
    // `around` starts with one entry for the family `kv`. Whatever the hold of `dram` adds for its
    // body is removed again, so the trailing shrink of `kv` is enclosed by this entry and the list
    // ends as it began.
    std::vector<Enclosing> around = {{&outer, std::nullopt}};
    EXPECT_EQ(enclosed(f.b.p, top, around, {}), std::nullopt);
    ASSERT_EQ(around.size(), 1u);
    EXPECT_EQ(around[0].ref, &outer);
}

TEST(Assigned, SlotsInStatementOrder) {
    F f;
    // `assigned` lists slots in statement order and keeps duplicates.
    const Slot x = f.x, y = f.y;
    const BlockIdx leg = f.b.block({set(5, num(1))});
    const BlockIdx arm1 = f.b.block({set(x, num(1))});
    const BlockIdx arm2 = f.b.block({choose(y, num(2), {num(1)})});
    const BlockIdx body = f.b.block({set(y, num(0))});
    const BlockIdx looped = f.b.block({set(4, num(0))});
    const BlockIdx top = f.b.block({set(x, num(1)), fork(leg), branch(num(1), arm1, arm2), hold({take(f.dram, 1)}, body),
                                    loop(looped), while_(num(1), looped), observe(0, num(1))});
    // Traced: `set x` gives `x`; the fork's leg (slot 5) is skipped; the branch gives `x` from
    // `arm1`, then `y` from `arm2`; the hold adds 0 and 8 before its body's `y`; the loop and the
    // while each give 4; `observe` adds nothing.
    EXPECT_EQ(assigned(f.b.p, top), (std::vector<Slot>{x, x, y, 0, 8, y, 4, 4}));
    const BlockIdx turning = f.b.block({turn()});
    // `turn` assigns every slot from 0 up to `y` (10), in order.
    EXPECT_EQ(assigned(f.b.p, turning), (std::vector<Slot>{0, 1, 2, 3, 4, 5, 6, 7, 8, x, y}));
    const BlockIdx self = f.b.block();
    f.b.add(self, set(x, num(1)));
    f.b.add(self, loop(self));
    // The self-loop adds `x` once, since the walk ends at the repeated block.
    EXPECT_EQ(assigned(f.b.p, self), (std::vector<Slot>{x}));
}

// ---------------------------------------------------------------------------------------------
// Registers read in place.

TEST(RegistersReadInPlace, Places) {
    struct RCase {
        // Each case adds one reading of register `r` to the shared base program; a null message
        // means it must pass.
        const char* what;
        std::function<void(ProgramBuilder&)> build;
        const char* message;
    };
    // Engines e (0) and f (1) with a register r of e; pool kv (0).
    const std::vector<RCase> cases = {
        {"in its own engine's tokens cap", [](ProgramBuilder& b) { b.step(0).budget = reg(0); }, nullptr},
        {"in its own engine's scheduler",
         [](ProgramBuilder& b) { b.step(0).iteration = std::vector<CIter>{iter_if(lt(reg(0), num(1)), {}, {})}; },
         nullptr},
        {"in another engine's tokens cap", [](ProgramBuilder& b) { b.step(1).budget = reg(0); },
         "`r` is engine `e`'s register, and engine `f` would read it apart from `e`'s iteration, in an order the "
         "declarations would decide; a register is read by its engine, the keys of a pool it admits, the header of a "
         "hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"in another engine's scheduler body",
         [](ProgramBuilder& b) {
             CIter::Serve s;
             s.by = std::vector<CExpr>{ctx(CtxVar::Admission), reg(0)};
             // The serve's `by` keys read `r` in `f`'s scheduler, alongside the admission context.
             b.step(1).iteration = std::vector<CIter>{admit(), {s}};
         },
         "`r` is engine `e`'s register, and engine `f` would read it apart from `e`'s iteration, in an order the "
         "declarations would decide; a register is read by its engine, the keys of a pool it admits, the header of a "
         "hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"in a ps capacity", [](ProgramBuilder& b) { b.ps("s", reg(0)); },
         "`r` is engine `e`'s register, and stage `s`'s capacity would read it apart from `e`'s iteration, in an "
         "order the declarations would decide; a register is read by its engine, the keys of a pool it admits, the "
         "header of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"in the keys of a pool e admits",
         [](ProgramBuilder& b) {
             // `e` admits `kv`, so `e`'s register may appear in `kv`'s queue keys.
             b.pool_at(0).admit_via = 0;
             b.pool_at(0).queue = std::vector<CExpr>{reg(0)};
         },
         nullptr},
        {"in the spill of a pool no engine admits",
         [](ProgramBuilder& b) {
             // No engine admits `kv`, so a register in its spill counts as pool keys read apart
             // from `e`.
             b.pool_at(0).queue = std::vector<CExpr>{num(1)};
             b.pool_at(0).spill = CSpill{0, 0, num(1), reg(0)};
         },
         "`r` is engine `e`'s register, and pool `kv`'s keys would read it apart from `e`'s iteration, in an order "
         "the declarations would decide; a register is read by its engine, the keys of a pool it admits, the header "
         "of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"in the suspend keys of a pool f admits",
         [](ProgramBuilder& b) {
             // `f` admits `kv`, so `e`'s register in the lease-preemption keys is refused.
             b.pool_at(0).admit_via = 1;
             b.pool_at(0).preempt =
                 Preempt{Preempt::Leases{{num(1)}, 1.0, std::vector<CExpr>{reg(0)}}};
         },
         "`r` is engine `e`'s register, and pool `kv`'s keys would read it apart from `e`'s iteration, in an order "
         "the declarations would decide; a register is read by its engine, the keys of a pool it admits, the header "
         "of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"in f's admission of a pool e admits",
         [](ProgramBuilder& b) {
             // `f`'s request takes from `kv`, which `e` admits, so the register in the take amount
             // passes.
             b.pool_at(0).admit_via = 0;
             CRequest r;
             r.pools = {take(ref(0), reg(0))};
             b.step(1).request = r;
         },
         nullptr},
        {"in f's admission of a pool f admits",
         [](ProgramBuilder& b) {
             // Here `f` admits `kv`, so the register in `f`'s prefix is refused as `f`'s
             // admission.
             b.pool_at(0).admit_via = 1;
             CRequest r;
             r.pools = {take(ref(0), num(1))};
             r.prefix = std::vector<PrefixSeg>{{num(1), reg(0)}};
             b.step(1).request = r;
         },
         "`r` is engine `e`'s register, and engine `f`'s admission would read it apart from `e`'s iteration, in an "
         "order the declarations would decide; a register is read by its engine, the keys of a pool it admits, the "
         "header of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"in f's connector load",
         [](ProgramBuilder& b) {
             // `f`'s request takes from `kv`, which no engine admits, and the connector load reads
             // `r`; this is reported as `f`'s admission.
             CRequest r;
             r.pools = {take(ref(0), num(1))};
             b.step(1).request = r;
             CConnector c;
             c.load = ConnectorPart{reg(0), 0};
             b.step(1).connector = c;
         },
         "`r` is engine `e`'s register, and engine `f`'s admission would read it apart from `e`'s iteration, in an "
         "order the declarations would decide; a register is read by its engine, the keys of a pool it admits, the "
         "header of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"a connector load of a request that takes nothing is not searched",
         [](ProgramBuilder& b) {
             // An empty request takes no pool, so the connector load that reads `r` is not looked
             // at.
             b.step(1).request = CRequest{};
             CConnector c;
             c.load = ConnectorPart{reg(0), 0};
             b.step(1).connector = c;
         },
         nullptr},
        {"in a hold's header whose first pool e admits",
         [](ProgramBuilder& b) {
             // The hold's first pool is `kv`, admitted by `e`, so the header may read `r`.
             b.pool_at(0).admit_via = 0;
             b.session(hold({take(ref(0), reg(0))}, b.block()));
         },
         nullptr},
        {"in a hold's reuse whose first pool nobody admits",
         [](ProgramBuilder& b) {
             // The first pool taken is `other`, admitted by nobody; `e` admitting the second pool
             // does not help. The hold sits in a block no session reaches and is searched anyway.
             const PoolIdx other = b.pool("other");
             b.pool_at(0).admit_via = 0;
             CStmt::Hold h;
             h.pools = {take(other, 1), take(ref(0), num(1))};
             h.reuse = reg(0);
             h.body = b.block();
             b.block({hold(std::move(h))});
         },
         "`r` is engine `e`'s register, and a hold's header would read it apart from `e`'s iteration, in an order "
         "the declarations would decide; a register is read by its engine, the keys of a pool it admits, the header "
         "of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"a hold's cache is not searched",
         [](ProgramBuilder& b) {
             // A `cache` reading `r` passes even though no engine admits `kv`.
             CStmt::Hold h;
             h.pools = {take(ref(0), num(1))};
             h.cache = reg(0);
             h.body = b.block();
             b.session(hold(std::move(h)));
         },
         nullptr},
        {"in a claim over e's iterations",
         [](ProgramBuilder& b) { b.p.claims.push_back(Claim{"c", std::nullopt, {ClaimKind::EveryIteration{0}}, reg(0)}); },
         nullptr},
        {"in a claim over f's iterations",
         [](ProgramBuilder& b) { b.p.claims.push_back(Claim{"c", std::nullopt, {ClaimKind::SomeIteration{1}}, reg(0)}); },
         "`r` is engine `e`'s register, and claim `c` would read it apart from `e`'s iteration, in an order the "
         "declarations would decide; a register is read by its engine, the keys of a pool it admits, the header of a "
         "hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"in a gauge, a claim at end and a given",
         [](ProgramBuilder& b) {
             // A gauge, a claim at end and a claim's given part may all read `r`.
             b.p.gauges.push_back(Gauge{"g", reg(0)});
             b.p.claims.push_back(Claim{"c", reg(0), {ClaimKind::AtEnd{}}, reg(0)});
         },
         nullptr},
        {"pools before stages",
         [](ProgramBuilder& b) {
             // Both `f`'s budget and `kv`'s evict keys read `r`. The pool fault is the one
             // reported, so pools are searched before stages.
             b.step(1).budget = reg(0);
             b.pool_at(0).evict = CEvict{CEvict::By{{reg(0)}}};
         },
         "`r` is engine `e`'s register, and pool `kv`'s keys would read it apart from `e`'s iteration, in an order "
         "the declarations would decide; a register is read by its engine, the keys of a pool it admits, the header "
         "of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"a register of no stage is left to its own check",
         [](ProgramBuilder& b) {
             // Register 1 belongs to stage 99, which the program lacks, and register 7 is not
             // declared; neither gives a fault here.
             b.reg("lost", 99);
             b.step(1).budget = reg(1);
             b.p.claims.push_back(Claim{"c", std::nullopt, {ClaimKind::SomeIteration{1}}, reg(7)});
         },
         nullptr},
    };
    for (const auto& c : cases) {
        ProgramBuilder b;
        // Base program for every case: engines `e` (0) and `f` (1), pool `kv`, and register `r` of
        // stage 0.
        b.engine("e");
        b.engine("f");
        b.pool("kv");
        b.reg("r", 0);
        c.build(b);
        const Fault got = registers_read_in_place(b.p);
        if (c.message) {
            EXPECT_EQ(got, std::optional<std::string>(c.message)) << c.what;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.what;
        }
    }
}

TEST(RegistersReadInPlace, NothingToCheckWithoutRegisters) {
    ProgramBuilder b;
    // `reg(3)` names an undeclared register; with no registers at all the pass reports nothing.
    b.ps("s", reg(3));
    EXPECT_EQ(registers_read_in_place(b.p), std::nullopt);
}

TEST(BodyExprs, Order) {
    CIter::Serve s;
    s.only = num(1);
    s.by = std::vector<CExpr>{num(2), num(3)};
    CIter::Admit a;
    a.gate = num(4);
    // `body_exprs` visits the serve's `only`, then its `by` keys; then an if's condition, its then
    // arm, then its else arm; admit gates and set values in place; the plain `admit()` adds none.
    // Traced order: 1, 2, 3, 5, 4, 6, 7, 8.
    const std::vector<CIter> body = {{s}, iter_if(num(5), {{a}, iter_set(0, num(6))}, {iter_set(0, num(7))}), admit(),
                                     iter_set(0, num(8))};
    std::vector<double> seen;
    for (const CExpr* e : body_exprs(body)) seen.push_back(e->as<CExpr::Num>()->v);
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 5, 4, 6, 7, 8}));
}

}  // namespace
}  // namespace vorn::ir
