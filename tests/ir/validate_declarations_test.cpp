// The declaration pass: shared stages and multi-stage runs, lease pools, pools, stages and
// engines, registers, gauges, claims, arrivals, run settings, built-in and hidden slots.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ir/check/declaration_pass.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// Pools kv (cap 256, block 16; 0) and dram (1); stages q (fifo; 0), e (engine; 1), l1 and l2
// (ps 10; 2, 3); attribute x (9); observation obs (0).
struct G {
    ProgramBuilder b;
    PoolIdx kv = b.pool("kv", 256, 16);
    PoolIdx dram = b.pool("dram");
    StageIdx q = b.fifo("q");
    StageIdx e = b.engine("e");
    StageIdx l1 = b.ps("l1", 10);
    StageIdx l2 = b.ps("l2", 10);
    Slot x = b.attr("x");

    // Builds one run over several stages and adds it to the session. The first stage in `stages`
    // becomes the run's own stage and the rest go to `also`, so `stages` must not be empty. The
    // work is always the constant 1, so a case faults only through the stages, `share`, `poster`
    // and `mode` it passes. An empty `poster` leaves the run without one.
    void copy(std::vector<CRef> stages, std::optional<Share> share, std::optional<std::uint64_t> poster = {},
              RunMode mode = RunMode::Plain) {
        CStmt::Run r;
        r.stage = stages.front();
        // The order of `also` matters: a poster of k names element k of `stages`. For example, 0
        // is the run's own stage and 1 is the first `also`.
        r.also.assign(stages.begin() + 1, stages.end());
        r.work = num(1);
        r.share = share;
        r.poster = poster;
        r.mode = mode;
        b.session(run(std::move(r)));
    }
    // Gives pool `p` a `preempt leases by` policy and returns the policy so the caller can set or
    // clear `suspend`, `every` and `keys`. The policy has one key, and its two optionals start
    // empty. The "suspend without every" and "every 0" cases show that these are `suspend` and
    // `every`.
    Preempt::Leases& leases(PoolIdx p) {
        // The one default key reads `position`, which a preempt key may read, so this key alone
        // adds no fault. A case that only leases a pool then fails, if at all, through the lease
        // rules.
        b.pool_at(p).preempt = Preempt{Preempt::Leases{{ctx(CtxVar::Position)}, std::nullopt, std::nullopt}};
        return std::get<Preempt::Leases>(b.pool_at(p).preempt.v);
    }
    // A hold somewhere that leases `r`.
    void lease(CRef r) {
        CStmt::Hold h;
        // The hold takes one unit of `r` as well as leasing it. The lease amount 5 is arbitrary
        // and no case depends on it.
        h.pools = {take(r, num(1))};
        h.lease = CStmt::Lease{r, num(5)};
        h.body = b.block();
        // The hold sits in a new block of its own, not in the session. The "a leased pool" case
        // passes, so the pass looks for leasing holds in every block.
        b.block({hold(std::move(h))});
    }
    // The step data of engine `e`, which the stage cases change field by field. Its defaults
    // include a chunk of 512 and `exclusive prefill`, as the granule cases' messages show.
    CStep& step() { return b.step(e); }
};

// One table row. `build` changes a fresh fixture, and `message` is the exact text the pass must
// return.
struct Case {
    const char* what;
    std::function<void(G&)> build;
    const char* message;  // nullptr: the pass succeeds
};

// Runs each case on its own new fixture, so nothing one case changes reaches the next. Each case
// expects exactly one message. A program with several faults therefore reports only the first one
// found, and the order cases depend on that.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        G g;
        c.build(g);
        // The returned `Fault` compares equal to an optional string: empty on success, otherwise
        // the text of the first fault found.
        const Fault got = validate_declarations(g.b.p);
        if (c.message) {
            // `EXPECT_EQ` rather than `ASSERT_EQ`, so a failing case does not stop the rest of the
            // table. The `what` label says which row failed.
            EXPECT_EQ(got, std::optional<std::string>(c.message)) << c.what;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.what;
        }
    }
}

// The untouched fixture must pass. Every other case then differs from a valid program only by its
// own change, so the fault it expects can only come from that change.
TEST(ValidateDeclarations, AValidProgramPasses) {
    check({{"the fixture", [](G&) {}, nullptr}});
}

TEST(ValidateDeclarations, SharedStagesAndRuns) {
    check({
        {"stage shares fail bare", [](G& g) { g.copy({ref(g.l1), ref(g.l2)}, std::nullopt); },
         "the run over several stages from stage `l1` names no `share`: `share.maxmin` or `share.bottleneck`"},
        {"a shared fifo", [](G& g) { g.copy({ref(g.l1), ref(g.q)}, Share::MaxMin); },
         "stage `q` is held with another stage by one run, so its capacity is shared: it must be `ps(φ)` with a "
         "constant φ above 0"},
        {"a shared ps(0)",
         [](G& g) {
             // The next stage added after `l2` gets index 4, which `ref(4)` names on the next
             // line. The same holds for `expr` and `d` below.
             g.b.ps("zero", 0);
             // The run names a share, so the only fault left is the capacity: a `ps` with φ 0 is
             // refused just as a fifo is.
             g.copy({ref(g.l1), ref(4)}, Share::MaxMin);
         },
         "stage `zero` is held with another stage by one run, so its capacity is shared: it must be `ps(φ)` with a "
         "constant φ above 0"},
        {"a shared ps with an expression capacity",
         [](G& g) {
             // The capacity 1 + 1 is an expression, not a written constant. It is refused even
             // though it would come to 2.
             g.b.ps("expr", add(num(1), num(1)));
             // Here the new stage is the run's own stage and `l2` is the `also`. The capacity
             // check applies to every stage the run holds, not only the first.
             g.copy({ref(4), ref(g.l2)}, Share::MaxMin);
         },
         "stage `expr` is held with another stage by one run, so its capacity is shared: it must be `ps(φ)` with a "
         "constant φ above 0"},
        {"a shared delay",
         [](G& g) {
             // A delay stage takes no capacity argument, and it is still refused as a shared
             // stage.
             g.b.delay("d");
             g.copy({ref(g.l1), ref(4)}, Share::Bottleneck);
         },
         "stage `d` is held with another stage by one run, so its capacity is shared: it must be `ps(φ)` with a "
         "constant φ above 0"},
        {"shared stages in index order",
         [](G& g) {
             // `d` is stage 4 and the run lists it before `q`. The message names `q`, index 0, so
             // shared stages are checked in index order, not in the order the run lists them.
             g.b.delay("d");
             g.copy({ref(4), ref(g.q)}, Share::Bottleneck);
         },
         "stage `q` is held with another stage by one run, so its capacity is shared: it must be `ps(φ)` with a "
         "constant φ above 0"},
        {"posters 0 and 1 of a copy over two",
         [](G& g) {
             // Valid posters on two stages are 0 and 1, the run's own stage and its one `also`.
             // Two runs over the same pair add no fault of their own.
             g.copy({ref(g.l1), ref(g.l2)}, Share::MaxMin, 0);
             // Together with the "poster 2" case, this fixes the upper bound: a poster must be
             // below the number of stages the run holds.
             g.copy({ref(g.l1), ref(g.l2)}, Share::MaxMin, 1);
         },
         nullptr},
        {"poster 2 of a copy over two", [](G& g) { g.copy({ref(g.l1), ref(g.l2)}, Share::MaxMin, 2); },
         "a run on `l1` names its poster as stage 2 of 2: a poster is one of the stages of a copy over several"},
        {"a poster on one stage", [](G& g) { g.copy({ref(g.q)}, std::nullopt, 0); },
         "a run on `q` names its poster as stage 0 of 1: a poster is one of the stages of a copy over several"},
        {"a share on one stage", [](G& g) { g.copy({ref(g.q)}, Share::Bottleneck); },
         "a run on the one stage `q` names a `share`: a policy divides the stages a run holds at once, and a run on a "
         "shared stage takes its fabric's"},
        {"a decode run on a shared stage", [](G& g) { g.copy({ref(g.l1), ref(g.l2)}, Share::MaxMin, {}, RunMode::Decode); },
         "a run on the shared stage `l1` is plain: no `prefill`/`decode`, no `growing`"},
        {"a growing run on a stage another run shares",
         [](G& g) {
             // This copy is valid on its own, as the poster cases show. It marks `l1` and `l2` as
             // shared, so the fault comes from the run built below.
             g.copy({ref(g.l1), ref(g.l2)}, Share::MaxMin);
             CStmt::Run r;
             r.stage = ref(g.q, 4);
             r.work = num(1);
             // Setting `growing` is what makes this run not plain. The expected message names the
             // shared stage `l1`, not `q`.
             r.growing = ref(g.kv);
             g.b.session(run(std::move(r)));
         },
         "a run on the shared stage `l1` is plain: no `prefill`/`decode`, no `growing`"},
        {"a stage named twice", [](G& g) { g.copy({ref(g.l1), ref(g.l2), at(g.l1, 1, num(0))}, Share::MaxMin); },
         "stage `l1` is named twice in one run"},
        {"runs in block order",
         [](G& g) {
             // `l2` appears twice in one run. A duplicate is found even when it is not next to the
             // first stage in the list.
             g.copy({ref(g.l1), ref(g.l2), ref(g.l2)}, Share::MaxMin);
             // This one-stage run is appended as a later block. Alone it would fail once its share
             // is set on the next line.
             g.b.block({run(ref(g.q), num(1))});
             // `run(ref, num)` takes no share, so the share is set directly on the block's first
             // statement. The expected message is the duplicate `l2` from the earlier session run,
             // so runs are checked in block order.
             g.b.p.blocks.back()[0].as<CStmt::Run>()->share = Share::MaxMin;
         },
         "stage `l2` is named twice in one run"},
    });
}

TEST(ValidateDeclarations, LeasePools) {
    check({
        {"a leased pool", [](G& g) {
             // The default key plus a hold that leases the pool is the smallest valid lease setup.
             g.leases(g.dram);
             // Leases `dram` through a plain reference to the pool.
             g.lease(ref(g.dram));
         },
         nullptr},
        {"a pool leased through its family",
         [](G& g) {
             // A family of three pools named `f`. It starts at index 2, after `kv` and `dram`, so
             // `fam + 2` is its last member.
             const PoolIdx fam = g.b.pools("f", 3);
             g.leases(fam + 2);
             // The leased member is chosen at run time by attribute `x`. The case passes, so a
             // lease over a family member picked by an expression counts as leasing member 2.
             g.lease(at(fam, 3, attr(g.x)));
         },
         nullptr},
        {"suspend without every",
         [](G& g) { g.leases(g.dram).suspend = std::vector<CExpr>{ctx(CtxVar::Age)}; },
         "pool `dram`: `preempt leases by` `suspend` without `every`: a lease set aside comes back at a tick, and "
         "without ticks it would never come back"},
        {"every 0", [](G& g) { g.leases(g.dram).every = 0.0; },
         "pool `dram`: `preempt leases by` `every (0)`: a tick is a positive, finite number of seconds"},
        {"every inf", [](G& g) { g.leases(g.dram).every = INFINITY; },
         "pool `dram`: `preempt leases by` `every (inf)`: a tick is a positive, finite number of seconds"},
        {"every NaN", [](G& g) { g.leases(g.dram).every = NAN; },
         "pool `dram`: `preempt leases by` `every (NaN)`: a tick is a positive, finite number of seconds"},
        {"every with reserve held",
         [](G& g) {
             // `every` of 2 is a valid tick on its own. The fault comes only from combining it
             // with `reserve_held` on the same pool.
             g.leases(g.dram).every = 2.0;
             g.b.pool_at(g.dram).reserve_held = true;
         },
         "pool `dram`: `preempt leases by` `every` on a pool with `reserve held`: a growth let past the cap until the "
         "tick would take what the live holds reserved"},
        {"an engine's memory, before the holds are searched",
         [](G& g) {
             // `kv` is leased, but no hold leases it, so it would also fail with "no hold leases
             // it".
             g.leases(g.kv);
             // With `kv` as the engine's memory, the memory fault is the one reported. The
             // engine-memory check therefore runs before the holds are searched.
             g.step().memory = g.kv;
         },
         "pool `kv`: `preempt leases by` on an engine's memory: a lease there is KV another instance has still to "
         "read, which taking would lose; the engine preempts its residents by `preempt by`"},
        {"no hold leases it",
         [](G& g) {
             g.leases(g.dram);
             // The only hold leases `kv`, so `dram` stays unleased even though a hold exists.
             g.lease(ref(g.kv));
         },
         "pool `dram`: `preempt leases by` on a pool no hold leases: it has nothing to take, and a growth there waits "
         "as under `preempt none`"},
        {"lease pools before the pool checks",
         [](G& g) {
             // An empty queue-key list on `kv` would fail the pool checks ("queue by needs at
             // least one key").
             g.b.pool_at(g.kv).queue = std::vector<CExpr>{};
             // The expected message is `dram`'s lease fault, even though `kv` has the lower index.
             // All lease pools are checked as a step before any pool check.
             g.leases(g.dram);
         },
         "pool `dram`: `preempt leases by` on a pool no hold leases: it has nothing to take, and a growth there waits "
         "as under `preempt none`"},
    });
}

TEST(ValidateDeclarations, Pools) {
    // Several limits in this table differ from case to case. `block` must be above 0, but inf is
    // accepted. A queue tick must be positive and finite, and 1e-300 counts as positive. Queue,
    // preempt and suspend key lists each need at least one key, but an empty `evict by` list
    // passes.
    check({
        {"block 0", [](G& g) { g.b.pool_at(g.kv).block = 0.0; },
         "pool `kv`: `block (0)`: memory is handed out in blocks of a positive number of units"},
        {"negative block", [](G& g) { g.b.pool_at(g.kv).block = -16.0; },
         "pool `kv`: `block (-16)`: memory is handed out in blocks of a positive number of units"},
        {"block before queue tick",
         [](G& g) {
             // Both `block` and `queue_every` are invalid on `kv`. The message is the block one,
             // so within a pool `block` is checked before the queue tick.
             g.b.pool_at(g.kv).block = -1.0;
             g.b.pool_at(g.kv).queue_every = 0.0;
         },
         "pool `kv`: `block (-1)`: memory is handed out in blocks of a positive number of units"},
        {"infinite block", [](G& g) { g.b.pool_at(g.kv).block = INFINITY; }, nullptr},
        {"queue every 0", [](G& g) { g.b.pool_at(g.kv).queue_every = 0.0; },
         "pool `kv`: `queue … every (0)`: a tick is a positive, finite number of seconds"},
        {"queue every inf", [](G& g) { g.b.pool_at(g.kv).queue_every = INFINITY; },
         "pool `kv`: `queue … every (inf)`: a tick is a positive, finite number of seconds"},
        {"queue every 1e-300", [](G& g) { g.b.pool_at(g.kv).queue_every = 1e-300; }, nullptr},
        {"queue every on a pool an engine admits",
         [](G& g) {
             // 1.0 is a valid tick on its own. The fault comes only from pairing a queue tick with
             // an engine that admits the pool.
             g.b.pool_at(g.kv).queue_every = 1.0;
             // `admit_via` takes a stage index; `e` is the engine, so the name check passes and
             // the tick conflict is what is left.
             g.b.pool_at(g.kv).admit_via = g.e;
         },
         "pool `kv`: `queue … every` on a pool an engine admits: the engine's schedule admits its queue at each "
         "iteration"},
        {"a queue without keys", [](G& g) { g.b.pool_at(g.kv).queue = std::vector<CExpr>{}; },
         "pool `kv`: queue by needs at least one key"},
        {"a queue key that draws",
         [](G& g) { g.b.pool_at(g.kv).queue = std::vector<CExpr>{ctx(CtxVar::Waited), expo(1)}; },
         "pool `kv`: a queue key may not draw; sample into an attribute first"},
        {"a queue key read out of its moment",
         [](G& g) { g.b.pool_at(g.kv).queue = std::vector<CExpr>{ctx(CtxVar::Age)}; },
         "pool `kv`: `age` is read in a pool's queue keys, read before selecting a waiting session, but it exists "
         "only in an eviction key or spill clause, read for one cache entry"},
        {"preempt by without keys", [](G& g) { g.b.pool_at(g.kv).preempt = Preempt{Preempt::By{{}, false}}; },
         "pool `kv`: preempt by needs at least one key"},
        {"preempt leases by without keys",
         [](G& g) {
             // Clears the one default key, leaving an empty `preempt leases by` list.
             g.leases(g.dram).keys.clear();
             // The lease hold is needed, or the no-hold fault would be reported before the key
             // count is checked.
             g.lease(ref(g.dram));
         },
         "pool `dram`: preempt leases by needs at least one key"},
        {"a preempt key that draws",
         [](G& g) { g.b.pool_at(g.kv).preempt = Preempt{Preempt::By{{draw(DistKind::Det, {num(1)})}, false}}; },
         "pool `kv`: a preempt key may not draw (`~`): it is read for every candidate at every growth that does not "
         "fit; sample into an attribute first"},
        {"a preempt key reading computed",
         [](G& g) {
             // A preempt key may read `position`, as the next case shows, but not the slot
             // `computed`. This holds even when the read is wrapped in `neg`.
             g.b.pool_at(g.kv).preempt = Preempt{Preempt::By{{neg(attr(g.b.p.slot_computed))}, true}};
         },
         "pool `kv`: a preempt key reads `computed`, the position at the session's last preemption (0 for one never "
         "preempted); a preempt key reads `position`, where the candidate is now"},
        {"a preempt key reading position",
         [](G& g) { g.b.pool_at(g.kv).preempt = Preempt{Preempt::By{{neg(ctx(CtxVar::Position))}, true}}; }, nullptr},
        {"lifo", [](G& g) { g.b.pool_at(g.kv).preempt = Preempt::lifo(); }, nullptr},
        {"suspend by without keys",
         [](G& g) {
             // Keeps `l` as a reference, so the settings below change the pool's policy in place.
             auto& l = g.leases(g.dram);
             // A tick is needed, or the "suspend without every" fault would come first.
             l.every = 1.0;
             // An empty suspend list is the only fault left once the tick and the lease hold are
             // in place.
             l.suspend = std::vector<CExpr>{};
             g.lease(ref(g.dram));
         },
         "pool `dram`: suspend by needs at least one key"},
        {"a suspend key reading computed",
         [](G& g) {
             auto& l = g.leases(g.dram);
             l.every = 1.0;
             // The first key reads `position` and is allowed. The second reads `computed`, and the
             // message is the preempt-key one, so suspend keys are held to the same rule.
             l.suspend = std::vector<CExpr>{ctx(CtxVar::Position), attr(g.b.p.slot_computed)};
             g.lease(ref(g.dram));
         },
         "pool `dram`: a preempt key reads `computed`, the position at the session's last preemption (0 for one "
         "never preempted); a preempt key reads `position`, where the candidate is now"},
        {"evict by without keys", [](G& g) { g.b.pool_at(g.kv).evict = CEvict{CEvict::By{}}; }, nullptr},
        {"an evict key out of its moment",
         [](G& g) { g.b.pool_at(g.kv).evict = CEvict{CEvict::By{{ctx(CtxVar::Size), ctx(CtxVar::Waited)}}}; },
         "pool `kv`: `waited` is read in an eviction key or spill clause, read for one cache entry, but it exists "
         "only in a pool's queue keys, read before selecting a waiting session"},
        {"a spill to a missing pool", [](G& g) { g.b.pool_at(g.kv).spill = CSpill{9, 0, num(1), num(1)}; },
         "pool 9 out of range"},
        {"a spill via a missing stage", [](G& g) { g.b.pool_at(g.kv).spill = CSpill{1, 9, num(1), num(1)}; },
         "stage 9 out of range"},
        {"a spill's condition",
         [](G& g) { g.b.pool_at(g.kv).spill = CSpill{1, 0, ctx(CtxVar::Size), attr(g.x)}; }, nullptr},
        {"a spill's work",
         [](G& g) { g.b.pool_at(g.kv).spill = CSpill{1, 0, on_stage(Fun::BudgetLeft, ref(g.e)), num(1)}; }, nullptr},
        {"a spill's condition reading now",
         [](G& g) { g.b.pool_at(g.kv).spill = CSpill{1, 0, num(1), ctx(CtxVar::Now)}; }, nullptr},
        {"a spill's work reading a preempt-key variable",
         [](G& g) { g.b.pool_at(g.kv).spill = CSpill{1, 0, ctx(CtxVar::Position), num(1)}; },
         "pool `kv`: `position` is read in an eviction key or spill clause, read for one cache entry, but it exists "
         "only in a pool's preempt keys, read for each candidate victim"},
        {"admit_via a missing stage", [](G& g) { g.b.pool_at(g.kv).admit_via = 9; }, "stage 9 out of range"},
        {"admit_via a fifo", [](G& g) { g.b.pool_at(g.kv).admit_via = g.q; },
         "pool `kv`: `admit_via` names `q`, but `q` is a fifo stage: only an engine's `scheduler` admits, and nothing "
         "would admit `kv`"},
        {"pools in order",
         [](G& g) {
             // An empty queue list on `dram`, index 1, would fail on its own.
             g.b.pool_at(g.dram).queue = std::vector<CExpr>{};
             // `l1` is a ps stage, so `admit_via` fails on `kv`, index 0. The message names `kv`,
             // so pools are checked in index order whatever check each pool fails.
             g.b.pool_at(g.kv).admit_via = g.l1;
         },
         "pool `kv`: `admit_via` names `l1`, but `l1` is a ps stage: only an engine's `scheduler` admits, and nothing "
         "would admit `kv`"},
    });
}

TEST(ValidateDeclarations, Stages) {
    // Returns a build step that installs `it` as engine `e`'s `scheduler` body. It sets an empty
    // `serve` order first: the "a body with exclusive prefill" case shows that a body alone still
    // meets the default `exclusive prefill`.
    const auto body = [](std::vector<CIter> it) {
        return [it = std::move(it)](G& g) {
            // Together with the granule cases, this shows that setting `serve` to an empty `By`
            // replaces the default `exclusive prefill`.
            g.step().serve = CServe{CServe::By{{}}};
            g.step().iteration = it;
        };
    };
    check({
        {"a ps capacity", [](G& g) { g.b.ps("s", attr(g.x)); },
         "stage `s`: `x` is a session attribute, and a ps stage's capacity has no session"},
        {"a delay's capacity", [](G& g) { g.b.delay("d"); }, nullptr},
        {"a tokens cap", [](G& g) { g.step().budget = on_stage(Fun::BudgetLeft, ref(g.e)); },
         "engine `e`: an engine's `tokens cap` or `each at most` may not read `budget_left(…)`: budget_left plans an "
         "iteration from a `tokens cap`, so a `tokens cap` that reads it can read itself"},
        {"an each at most", [](G& g) { g.step().chunk = ctx(CtxVar::Ntok); },
         "engine `e`: `tokens` is read in an engine's `tokens cap` or `each at most`, read before the iteration is "
         "formed, but it exists only in an engine's `worker`, read after the iteration is formed or an engine's "
         "`scheduler`, read as the iteration is formed or a claim over iterations, read when an iteration starts"},
        {"a worker", [](G& g) { g.step().cost = add(ctx(CtxVar::Ntok), attr(g.x)); },
         "engine `e`: `x` is a session attribute, and an engine's `worker` has no session"},
        {"the tokens cap before the worker",
         [](G& g) {
             // A worker that reads `x` would fail on its own, as the "a worker" case shows.
             g.step().cost = attr(g.x);
             // The tokens cap also reads `x`, and its message is the one reported, so within an
             // engine the tokens cap is checked before the worker.
             g.step().budget = attr(g.x);
         },
         "engine `e`: `x` is a session attribute, and an engine's `tokens cap` or `each at most` has no session"},
        {"a request",
         [](G& g) {
             CRequest r;
             // The same pool taken twice in one request is refused. The message asks for it once.
             r.pools = {take(g.kv, 1), take(g.kv, 1)};
             g.step().request = r;
         },
         "engine `e`: a request takes `kv` twice; take it once"},
        {"a connector",
         [](G& g) {
             CConnector c;
             // The fixture's request does not take the engine's memory, so any connector `load`
             // faults.
             c.load = ConnectorPart{num(1), 0};
             g.step().connector = c;
         },
         "engine `e`: a connector loads into the engine's memory, which its requests do not take"},
        {"a granule written as an expression", [](G& g) { g.step().granule = mul(num(2), num(32)); },
         "engine `e`: granule 2 * 32: a constant above 0, `inf` included"},
        {"a granule of 0", [](G& g) { g.step().granule = num(0); },
         "engine `e`: granule 0: a constant above 0, `inf` included"},
        {"a granule with exclusive prefill", [](G& g) { g.step().granule = num(16); },
         "engine `e`: `granule` with `exclusive prefill`: a prefill the granule refuses would still block every "
         "decode, and the engine would stop"},
        {"a granule of inf",
         [](G& g) {
             // Granule inf is accepted here because the chunk reads `nres` and holds no constant
             // to compare against. Setting `serve` removes the `exclusive prefill` conflict.
             g.step().granule = num(INFINITY);
             g.step().chunk = ctx(CtxVar::Nres);
             g.step().serve = CServe{CServe::By{{}}};
         },
         nullptr},
        {"a granule of inf with a finite each at most",
         [](G& g) {
             // The chunk keeps its default of 512, which the message quotes, and no finite chunk
             // can reach a granule of inf.
             g.step().granule = num(INFINITY);
             g.step().serve = CServe{CServe::By{{}}};
         },
         "engine `e`: granule inf with `each at most (512)`: a prompt longer than 512 tokens would never get a token"},
        {"a granule above each at most",
         [](G& g) {
             // Granule 64 above a chunk of 32: a prompt longer than 32 tokens could never fit one
             // granule into an iteration.
             g.step().granule = num(64);
             g.step().chunk = num(32);
             g.step().serve = CServe{CServe::By{{}}};
         },
         "engine `e`: granule 64 with `each at most (32)`: a prompt longer than 32 tokens would never get a token"},
        {"a granule equal to each at most",
         [](G& g) {
             // Equal granule and chunk pass, so the rule is granule ≤ chunk.
             g.step().granule = num(64);
             g.step().chunk = num(64);
             g.step().serve = CServe{CServe::By{{}}};
         },
         nullptr},
        {"a granule above the largest constant of a max",
         [](G& g) {
             g.step().granule = num(64);
             // The pass takes the largest constant found through the nested max, here max(16, 32)
             // = 32. It compares that with granule 64, so the fault is reported even though `nres`
             // could make the chunk larger.
             g.step().chunk = call(Fun::Max, {call(Fun::Max, {num(16), num(32)}), ctx(CtxVar::Nres)});
             g.step().serve = CServe{CServe::By{{}}};
         },
         "engine `e`: granule 64 with chunk max(32, …): a prompt longer than 32 would get no token in an iteration "
         "whose chunk is 32"},
        {"a max whose constant is 0",
         [](G& g) {
             g.step().granule = num(64);
             // The case expects no fault: a constant of 0 inside the max is not taken as a chunk
             // bound below the granule.
             g.step().chunk = call(Fun::Max, {ctx(CtxVar::Nres), num(0)});
             g.step().serve = CServe{CServe::By{{}}};
         },
         nullptr},
        {"a max whose constant is NaN",
         [](G& g) {
             g.step().granule = num(64);
             // 0 / 0 gives NaN. The case expects no fault, so a NaN constant inside the max is not
             // taken as a bound either.
             g.step().chunk = call(Fun::Max, {ctx(CtxVar::Nres), bin(BinOp::Div, num(0), num(0))});
             g.step().serve = CServe{CServe::By{{}}};
         },
         nullptr},
        {"a serve key that draws", [](G& g) { g.step().serve = CServe{CServe::By{{ctx(CtxVar::Admission), expo(1)}}}; },
         "engine `e`: an `advance running by (…)` key may not draw (`~`): it is read for every resident at every "
         "iteration, and the order would change under the scheduler's feet"},
        {"a body with exclusive prefill", [](G& g) { g.step().iteration = std::vector<CIter>{serve()}; },
         "engine `e`: `exclusive prefill` with a `scheduler` body (the IR's `iteration`): the rule takes back decodes "
         "already chosen, which a body cannot, and the two would answer one question twice"},
        {"a body's rules", body({admit(), iter_if(ctx(CtxVar::Now), {}, {})}),
         "engine `e`: an `if` in a `scheduler` may not read `now` or `work(…)`: an engine whose `scheduler` schedules "
         "nothing waits for an event, and the clock moving is none"},
        {"a body with a path that serves nothing", body({iter_if(lt(ctx(CtxVar::Nres), num(4)), {serve()}, {})}),
         "engine `e`: a `scheduler` with a path that neither advances `running` nor admits `waiting`: an engine "
         "whose schedule takes that path schedules nothing, and waits for an event that may never come"},
        {"a body that serves on both paths", body({iter_if(lt(ctx(CtxVar::Nres), num(4)), {serve()}, {admit()})}),
         nullptr},
        {"a memory out of range", [](G& g) { g.step().memory = 7; }, "pool 7 out of range"},
        {"stages in order",
         [](G& g) {
             // Pool 7 does not exist, and this is a fault on engine `e`, stage 1.
             g.step().memory = 7;
             // The later stage, index 4, has a capacity reading `x` and would fail on its own. The
             // message is the memory one, so stages are checked in index order.
             g.b.ps("later", attr(g.x));
         },
         "pool 7 out of range"},
    });
}

TEST(ValidateDeclarations, Registers) {
    // Gives `e` a `serve` order and a one-statement `scheduler` body. Without a body, a register
    // on `e` fails as "which nothing sets".
    const auto scheduled = [](G& g) {
        g.step().serve = CServe{CServe::By{{}}};
        g.step().iteration = std::vector<CIter>{serve()};
    };
    check({
        {"a register of a scheduled engine",
         [=](G& g) {
             scheduled(g);
             // The third argument is the register's first value. The infinite and NaN cases below
             // show that it must be finite.
             g.b.reg("r", g.e, 4);
         },
         nullptr},
        {"a register on a fifo", [](G& g) { g.b.reg("r", g.q); },
         "state `r`: a register belongs to an engine (the IR's step stage)"},
        {"a register on no stage", [](G& g) { g.b.reg("r", 40); },
         "state `r`: a register belongs to an engine (the IR's step stage)"},
        {"a register of an engine without a body", [](G& g) { g.b.reg("r", g.e); },
         "state `r`: a register of an engine without a `scheduler` body (the IR's `iteration`), which nothing sets"},
        {"an infinite first value",
         [=](G& g) {
             scheduled(g);
             g.b.reg("r", g.e, INFINITY);
         },
         "state `r`: its first value is a finite number"},
        {"a NaN first value",
         [=](G& g) {
             scheduled(g);
             g.b.reg("r", g.e, NAN);
         },
         "state `r`: its first value is a finite number"},
        {"declared twice",
         [=](G& g) {
             // Makes `e` scheduled, so only the duplicate name can fault.
             scheduled(g);
             g.b.reg("r", g.e);
             g.b.reg("s", g.e);
             // The third declaration reuses `r` after `s`. Duplicates are found by name, not only
             // between neighbours.
             g.b.reg("r", g.e);
         },
         "state `r`: declared twice"},
        {"read in place before the register checks",
         [](G& g) {
             // A register on a fifo would fail its ownership check, as "a register on a fifo"
             // shows.
             g.b.reg("r", g.q);
             // `reg(0)` is the first declared register, `r`. The expected message is the
             // read-in-place fault, so that check runs before the register checks.
             g.b.ps("s", reg(0));
         },
         "`r` is engine `q`'s register, and stage `s`'s capacity would read it apart from `q`'s iteration, in an "
         "order the declarations would decide; a register is read by its engine, the keys of a pool it admits, the "
         "header of a hold whose first pool (where it waits) it admits, a gauge or a claim"},
        {"a register of no stage read in place is refused by its own check",
         [](G& g) {
             // The register's stage, 40, is out of range.
             g.b.reg("r", 40);
             // The same read as above, but the message is the register's ownership fault. The
             // read-in-place check does not report a register whose stage is out of range.
             g.b.ps("s", reg(0));
         },
         "state `r`: a register belongs to an engine (the IR's step stage)"},
    });
}

TEST(ValidateDeclarations, GaugesAndClaims) {
    // Builds a claim in field order name, given, kind, expression. `given` is optional, and an
    // empty one means the claim has no condition.
    const auto claim = [](std::string name, ClaimKind kind, CExpr e, std::optional<CExpr> given = std::nullopt) {
        return Claim{std::move(name), std::move(given), std::move(kind), std::move(e)};
    };
    check({
        {"a gauge", [](G& g) { g.b.p.gauges.push_back({"g", on_pool(Fun::Used, at(g.kv, 1, num(0)))}); }, nullptr},
        {"a gauge reading now", [](G& g) { g.b.p.gauges.push_back({"g", ctx(CtxVar::Now)}); },
         "gauge `g`: a gauge may not read `now`: it changes between events, and a gauge is held constant between "
         "them"},
        {"a gauge declared twice",
         [](G& g) {
             // A gauge named `g`.
             g.b.p.gauges.push_back({"g", num(1)});
             g.b.p.gauges.push_back({"h", num(1)});
             // `g` again, after `h`. The duplicate is found by name and reported under that name.
             g.b.p.gauges.push_back({"g", num(2)});
         },
         "gauge `g`: declared twice"},
        {"a gauge named like an observation",
         [](G& g) {
             // Declares an observation called `ttft`, so the gauge below reuses a name already
             // taken.
             g.b.observe("ttft");
             g.b.p.gauges.push_back({"ttft", num(1)});
         },
         "gauge `ttft`: is also an `observe`: one name would be two statistics"},
        {"its expression first",
         [](G& g) {
             // `obs` is also the fixture's observation name. The reported fault is the draw, so a
             // gauge's expression is checked before its name.
             g.b.p.gauges.push_back({"obs", expo(1)});
         },
         "gauge `obs`: a gauge may not draw (`~`): it reads the state, and a draw would move the run's streams"},
        {"a claim declared twice, before its given",
         [=](G& g) {
             // A valid claim `c` with no given.
             g.b.p.claims.push_back(claim("c", {ClaimKind::AtEnd{}}, num(1)));
             // This second `c` has a given that reads `now`, which would fail alone. The duplicate
             // is reported first, so names are checked before givens.
             g.b.p.claims.push_back(claim("c", {ClaimKind::AtEnd{}}, num(1), ctx(CtxVar::Now)));
         },
         "claim `c`: declared twice"},
        {"a given reading now",
         [=](G& g) { g.b.p.claims.push_back(claim("c", {ClaimKind::AtEnd{}}, num(1), ctx(CtxVar::Now))); },
         "claim `c`: a claim's `given` may not read `now`: it is a condition on one session's attributes"},
        {"a claim over iterations of a missing stage",
         [=](G& g) { g.b.p.claims.push_back(claim("c", {ClaimKind::EveryIteration{9}}, num(1))); },
         "claim `c`: stage 9 out of range"},
        {"a claim over iterations of a ps member",
         [=](G& g) {
             // A family of two ps stages starting at index 4, so `rep + 1` is its second member.
             // The message names it `rep[1]`.
             const StageIdx rep = g.b.stages("rep", 2, CStageKind{CStageKind::Ps{num(1)}});
             g.b.p.claims.push_back(claim("c", {ClaimKind::SomeIteration{rep + 1}}, num(1)));
         },
         "claim `c`: stage `rep[1]` is not an engine: only an engine has iterations"},
        {"a claim over iterations of a fifo",
         [=](G& g) { g.b.p.claims.push_back(claim("c", {ClaimKind::SomeIteration{g.q}}, num(1))); },
         "claim `c`: stage `q` is not an engine: only an engine has iterations"},
        {"a claim over iterations reading the iteration",
         [=](G& g) {
             // `served` and `demand` exist in a claim over iterations, so a claim that reads them
             // passes.
             g.b.p.claims.push_back(
                 claim("c", {ClaimKind::EveryIteration{g.e}}, lt(ctx(CtxVar::Served), ctx(CtxVar::Demand))));
         },
         nullptr},
        {"a claim over iterations reading an aggregate",
         [=](G& g) { g.b.p.claims.push_back(claim("c", {ClaimKind::EveryIteration{g.e}}, CExpr::agg(Agg::Total, 0))); },
         "claim `c`: `total(…)` aggregates the run's observations and is read only by a claim `at end`, but is read "
         "in a claim over iterations, read when an iteration starts"},
        {"a claim at end reading an aggregate",
         [=](G& g) { g.b.p.claims.push_back(claim("c", {ClaimKind::AtEnd{}}, CExpr::agg(Agg::Total, 0))); }, nullptr},
        {"a claim at end reading the iteration",
         [=](G& g) { g.b.p.claims.push_back(claim("c", {ClaimKind::AtEnd{}}, ctx(CtxVar::Served))); },
         "claim `c`: `served` is read in a claim `at end`, read when the run ends, but it exists only in a claim over "
         "iterations, read when an iteration starts"},
        {"gauges before claims",
         [=](G& g) {
             // An at-end claim reading `served` would fail on its own.
             g.b.p.claims.push_back(claim("c", {ClaimKind::AtEnd{}}, ctx(CtxVar::Served)));
             // The gauge reading `now` is added after the claim, yet its fault is reported. Gauges
             // are checked before claims whatever order they were added in.
             g.b.p.gauges.push_back({"g", ctx(CtxVar::Now)});
         },
         "gauge `g`: a gauge may not read `now`: it changes between events, and a gauge is held constant between "
         "them"},
    });
}

TEST(ValidateDeclarations, ArrivalsSessionsAndSlots) {
    // Returns a build step that sets a renewal arrival with gap `gap`.
    const auto renewal = [](CExpr gap) {
        return [gap = std::move(gap)](G& g) { g.b.p.arrival = CArrival{CArrival::Renewal{gap}}; };
    };
    // The zero and inf limits apply to a gap written as a constant. `1 + -1` passes, so the gap is
    // not folded before it is checked, and a gap that draws is allowed.
    check({
        {"a renewal gap that draws", renewal(add(num(1), expo(2))), nullptr},
        {"a renewal gap reading an attribute", renewal(attr(9)),
         "renewal arrival may use only constants and sampled distributions"},
        {"a renewal gap reading the state", renewal(on_pool(Fun::Used, ref(0))),
         "renewal arrival may use only constants and sampled distributions"},
        {"a renewal gap reading a register of nothing", renewal(reg(0)), "register 0 out of range"},
        {"a renewal gap read out of its moment", renewal(ctx(CtxVar::Ntok)),
         "`tokens` is read in a session statement, a run or a hold's cache, read when the session gets there, but it "
         "exists only in an engine's `worker`, read after the iteration is formed or an engine's `scheduler`, read "
         "as the iteration is formed or a claim over iterations, read when an iteration starts"},
        {"a renewal gap of 0", renewal(num(0)), "`arrive renewal(0)`: an interarrival time must be positive"},
        {"a renewal gap of inf", renewal(num(INFINITY)), "`arrive renewal(inf)`: an interarrival time must be positive"},
        {"a renewal gap that folds to 0", renewal(add(num(1), num(-1))), nullptr},
        {"a Poisson rate of 0", [](G& g) { g.b.p.arrival = CArrival{CArrival::Poisson{0}}; },
         "`arrive poisson(…)`: the rate is 0; a rate must be positive and finite"},
        {"a Poisson rate of inf", [](G& g) { g.b.p.arrival = CArrival{CArrival::Poisson{INFINITY}}; },
         "`arrive poisson(…)`: the rate is inf; a rate must be positive and finite"},
        {"a Poisson rate of 0.25", [](G& g) { g.b.p.arrival = CArrival{CArrival::Poisson{0.25}}; }, nullptr},
        {"a closed population of 0", [](G& g) { g.b.p.arrival = CArrival{CArrival::Closed{0}}; },
         "workload: 0 sessions: a closed population or a batch is from 1 to 1000000"},
        {"a closed population of 1000000", [](G& g) { g.b.p.arrival = CArrival{CArrival::Closed{1000000}}; },
         nullptr},
        {"a batch of 1000001", [](G& g) { g.b.p.arrival = CArrival{CArrival::Batch{1000001}}; },
         "workload: 1000001 sessions: a closed population or a batch is from 1 to 1000000"},
        {"an arrival limit of 0 before its kind",
         [](G& g) {
             // A closed population of 4 is valid on its own.
             g.b.p.arrival = CArrival{CArrival::Closed{4}};
             // An arrival limit of 0 is reported before the check that limits apply only to
             // poisson or renewal workloads.
             g.b.p.arrivals = 0;
         },
         "run: arrivals must be positive"},
        {"an arrival limit with a closed population",
         [](G& g) {
             // A closed population takes no arrival limit; the limit is refused, not ignored.
             g.b.p.arrival = CArrival{CArrival::Closed{4}};
             g.b.p.arrivals = 10;
         },
         "run: arrivals applies only to poisson or renewal workloads"},
        {"an arrival limit with no arrival",
         [](G& g) {
             // No arrival at all also refuses a limit.
             g.b.p.arrival = CArrival{CArrival::None{}};
             g.b.p.arrivals = 10;
         },
         "run: arrivals applies only to poisson or renewal workloads"},
        {"an arrival limit with renewals",
         [](G& g) {
             // Renewal workloads accept a limit, here 10.
             g.b.p.arrival = CArrival{CArrival::Renewal{num(1)}};
             g.b.p.arrivals = 10;
         },
         nullptr},
        {"an explicit session's attribute",
         [](G& g) {
             // Each session entry pairs an attribute slot with a value. `slot_new` is in range;
             // slot 30 is not.
             g.b.p.arrival = CArrival{CArrival::Sessions{{SessionInit{{{g.b.p.slot_new, 4}, {30, 1}}, {}}}}};
         },
         "attribute slot 30 out of range"},
        {"an explicit session's turn",
         [](G& g) {
             // The second session has no attributes and one turn. Slots are checked inside turns
             // too: `slot_out` passes and slot 31 does not.
             g.b.p.arrival = CArrival{CArrival::Sessions{
                 {SessionInit{{{g.b.p.slot_new, 4}}, {}}, SessionInit{{}, {{{g.b.p.slot_out, 2}}, {{31, 1}}}}}}};
         },
         "attribute slot 31 out of range"},
        {"a built-in slot", [](G& g) { g.b.p.slot_more = 50; }, "attribute slot 50 out of range"},
        {"built-in slots in order",
         [](G& g) {
             // Both built-in slots are out of range.
             g.b.p.slot_computed = 51;
             // The message names 52, so `slot_forced` is checked ahead of `slot_computed`.
             g.b.p.slot_forced = 52;
         },
         "attribute slot 52 out of range"},
        {"a hidden slot out of range", [](G& g) { g.b.p.hidden = {9, 60}; }, "hidden: attribute slot 60 out of range"},
        {"hiding cached", [](G& g) { g.b.p.hidden = {g.b.p.slot_cached}; },
         "hidden `cached`: the scheduler sets it, so it cannot be hidden from the scheduler"},
        {"hiding computed", [](G& g) { g.b.p.hidden = {9, g.b.p.slot_computed}; },
         "hidden `computed`: the scheduler sets it, so it cannot be hidden from the scheduler"},
        {"hiding x twice", [](G& g) { g.b.p.hidden = {9, g.b.p.slot_new, 9}; }, "hidden `x` twice"},
    });
}

TEST(ValidateDeclarations, RunSettings) {
    // A horizon and warmup pair, and whether the pass must accept it.
    struct Settings {
        double horizon, warmup;
        bool ok;
    };
    // The horizon must be positive and finite: 1e-9 passes, while 0, inf and NaN fail. The warmup
    // must satisfy 0 ≤ warmup < horizon: 99.5 against 100 passes, while 100, −1 and NaN fail.
    // Every failure gives the same message.
    const Settings cases[] = {
        {100, 0, true},        {100, 99.5, true},  {100, 100, false}, {100, -1, false},
        {100, NAN, false},     {INFINITY, 0, false}, {NAN, 0, false}, {0, 0, false},
        {1e-9, 0, true},
    };
    for (const auto& c : cases) {
        G g;
        // Each pair is applied to a fresh fixture, so only these two fields differ from a valid
        // program.
        g.b.p.horizon = c.horizon;
        g.b.p.warmup = c.warmup;
        const Fault got = validate_declarations(g.b.p);
        if (c.ok) {
            // The two values are streamed after the check, so a failure shows which pair broke it.
            EXPECT_EQ(got, std::nullopt) << c.horizon << " " << c.warmup;
        } else {
            EXPECT_EQ(got, std::optional<std::string>("run: need 0 <= warmup < horizon")) << c.horizon << " " << c.warmup;
        }
    }
    // The run settings are the last step: anything else is reported first.
    G g;
    // Warmup 500 is set together with a hidden `cached` slot, so the hidden fault is what the
    // settings step has to lose to.
    g.b.p.warmup = 500;
    // `cached` cannot be hidden. That fault is expected, so it is reported ahead of the run
    // settings.
    g.b.p.hidden = {g.b.p.slot_cached};
    EXPECT_EQ(validate_declarations(g.b.p),
              std::optional<std::string>("hidden `cached`: the scheduler sets it, so it cannot be hidden from the scheduler"));
}

TEST(ValidateDeclarations, StepOrder) {
    // Each pair: the earlier step's fault wins over the later one's.
    check({
        {"shared stages before runs",
         [](G& g) {
             // `q` fails as a shared stage, and poster 5 is also out of range for two stages. The
             // shared-stage fault wins.
             g.copy({ref(g.q), ref(g.l1)}, Share::MaxMin, 5);
         },
         "stage `q` is held with another stage by one run, so its capacity is shared: it must be `ps(φ)` with a "
         "constant φ above 0"},
        {"runs before lease pools",
         [](G& g) {
             // A share on one stage fails the runs step.
             g.copy({ref(g.q)}, Share::MaxMin);
             // `dram` is leased but no hold leases it. The runs step reports first.
             g.leases(g.dram);
         },
         "a run on the one stage `q` names a `share`: a policy divides the stages a run holds at once, and a run on a "
         "shared stage takes its fabric's"},
        {"pools before stages",
         [](G& g) {
             // The tokens cap reading `x` would fail in the stage step.
             g.step().budget = attr(g.x);
             // A negative queue tick on `dram`. The pool step comes before the stage step, so this
             // message wins.
             g.b.pool_at(g.dram).queue_every = -1.0;
         },
         "pool `dram`: `queue … every (-1)`: a tick is a positive, finite number of seconds"},
        {"stages before registers",
         [](G& g) {
             // A register on a fifo would fail in the register step.
             g.b.reg("r", g.q);
             // Pool 8 does not exist. The stage step reports first.
             g.step().memory = 8;
         },
         "pool 8 out of range"},
        {"registers before gauges",
         [](G& g) {
             // A gauge reading `now` would fail in the gauge step.
             g.b.p.gauges.push_back({"g", ctx(CtxVar::Now)});
             // The register is added after the gauge, yet its fault is reported: the register step
             // comes first.
             g.b.reg("r", g.q);
         },
         "state `r`: a register belongs to an engine (the IR's step stage)"},
        {"claims before arrivals",
         [](G& g) {
             // A closed population of 0 would fail in the arrivals step.
             g.b.p.arrival = CArrival{CArrival::Closed{0}};
             // Built directly, without the helper used in the gauges and claims test. The claim
             // names a fifo and wins over the arrival fault.
             g.b.p.claims.push_back(Claim{"c", std::nullopt, {ClaimKind::EveryIteration{g.q}}, num(1)});
         },
         "claim `c`: stage `q` is not an engine: only an engine has iterations"},
        {"arrivals before the arrival limit",
         [](G& g) {
             // The invalid population is reported before the arrival limit of 0.
             g.b.p.arrival = CArrival{CArrival::Closed{0}};
             g.b.p.arrivals = 0;
         },
         "workload: 0 sessions: a closed population or a batch is from 1 to 1000000"},
        {"the arrival limit before explicit sessions",
         [](G& g) {
             // Slot 40 is out of range in the explicit session, and explicit sessions take no
             // arrival limit.
             g.b.p.arrival = CArrival{CArrival::Sessions{{SessionInit{{{40, 1}}, {}}}}};
             // The limit is 1, which is positive, so the fault is that explicit sessions take no
             // limit. That step reports before the session slots are checked.
             g.b.p.arrivals = 1;
         },
         "run: arrivals applies only to poisson or renewal workloads"},
        {"built-in slots before hidden ones",
         [](G& g) {
             // Slot 70 is out of range in the hidden list.
             g.b.p.hidden = {70};
             // The built-in slot 71 is reported instead, so built-in slots are checked before
             // hidden ones.
             g.b.p.slot_serial = 71;
         },
         "attribute slot 71 out of range"},
    });
}

}  // namespace
}  // namespace vorn::ir
