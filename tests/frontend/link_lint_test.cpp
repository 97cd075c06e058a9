// The lints over small linked programs: engine admissions without cache, stale header reads,
// constant guards, and reads of `cached` in holds, each finding with its exact text.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lint.hpp"
#include "program_builder.hpp"

namespace vorn::frontend::lint {
namespace {

using namespace ir::pb;
using ir::CExpr;
using ir::CStmt;
using ir::BlockIdx;
using ir::CStep;
using ir::PoolIdx;
using ir::Slot;
using ir::StageIdx;

// Middle of every engine-admission finding, shared by `m1`; the bounded name appears both before
// and after it.
const std::string kM1Tail =
    "'s admission, which has no `cache` clause: it reads and keeps nothing of the cache, so `";

// Expected text for a `reuse` or `prefix` bound on an engine whose admission lacks `cache`;
// `m1("reuse", "E")` names `reuse` twice and `E` once.
std::string m1(const std::string& what, const std::string& engine) {
    return "`" + what + "` on engine `" + engine + "`" + kM1Tail + what +
           "` has nothing to bound. Write `cache (0)` to read the cached prefix and keep nothing, or `cache (ℓ)` to "
           "keep ℓ.";
}
// Finding for a constant guard strictly between 0 and 1, such as 0.5, which the message rewrites
// as a Bernoulli draw.
std::string m4(const std::string& v) {
    return "`if (" + v + ")` is not a test: a guard is 0 or 1, and a constant strictly between them is a "
           "probability. Write `if (~bernoulli(" + v + "))`.";
}
// Finding for a constant guard outside 0 and 1, such as 2 or -1; 0 and 1 themselves give none.
std::string m5(const std::string& v) { return "`if (" + v + ")` is not a test: a guard is 0 or 1."; }
// Finding for `cached` read directly in the body of a hold with no `cache` clause.
std::string m6(const std::string& hold) {
    return "`cached` is read in a hold on `" + hold +
           "` that has no `cache` clause: such a hold consumes nothing of the session's cached prefix, so `cached` "
           "is 0 there. Write `cache (0)` to consume the prefix and keep nothing, `cache (ℓ)` to keep ℓ of what was "
           "computed, or read `cached` above the hold, where the admission that set it is the enclosing hold's.";
}
// Finding for `cached` read in a hold's body after a nested hold, `prev` being the nested hold's
// pool and `hold` the enclosing one's.
std::string m7(const std::string& prev, const std::string& hold) {
    return "`cached` is read after the hold on `" + prev + "` in the body of the hold on `" + hold +
           "`: every admission sets it, so here it is the admission of `" + prev +
           "`. Read it above that hold (`set c = cached;`), as `tobu_nixl_pull.vn` does.";
}
// `m8` and `m9` are the hold counterparts of `m1`, for `prefix` and `reuse` on a hold without
// `cache`.
std::string m8(const std::string& hold) {
    return "`prefix` on a hold on `" + hold +
           "` that has no `cache` clause: such a hold reads and keeps nothing of the cache, so its chain says "
           "nothing. Write `cache (ℓ)` to read the chain's cached prefix and keep ℓ along it.";
}
std::string m9(const std::string& hold) {
    return "`reuse` on a hold on `" + hold +
           "` that has no `cache` clause: such a hold consumes nothing of the session's cached prefix, so the bound "
           "has nothing to bound. Write `cache (0)` to consume the prefix and keep nothing, or `cache (ℓ)` to keep ℓ.";
}

// A pool `kv`, an engine `E` and the attribute `h`.
struct Lints : ::testing::Test {
    // Each test gets a fresh builder with pools `kv` and `other` and attribute `h`; `other` serves
    // as the second or nested hold's pool.
    ProgramBuilder b;
    PoolIdx kv = b.pool("kv");
    PoolIdx other = b.pool("other");
    Slot h = b.attr("h");

    // No finding reads as "(none)"; several findings come back joined by newlines, which is how
    // the expected strings below are built.
    std::string found() { return lint(b.p).value_or("(none)"); }
    // Builds a hold taking `units` from one pool; leaving `cache` empty gives a hold without a
    // `cache` clause, which the hold lints look for.
    CStmt hold_of(PoolIdx p, CExpr units, BlockIdx body, std::optional<CExpr> cache = std::nullopt) {
        CStmt::Hold out;
        out.pools.push_back(take(ref(p), std::move(units)));
        out.body = body;
        out.cache = std::move(cache);
        return hold(std::move(out));
    }
};

TEST_F(Lints, CleanProgramHasNone) {
    b.session(set(h, num(1)));
    EXPECT_EQ(lint(b.p), std::nullopt);
}

TEST_F(Lints, EngineAdmissionWithoutCache) {
    // An engine request with `reuse` and `prefix` but no `cache` gives two findings, `reuse`
    // first; setting the step's `cache` to 0 clears both.
    CStep step = plain_step();
    step.request = ir::CRequest{};
    step.request->pools.push_back(take(ref(kv), num(1)));
    step.request->reuse = num(4);
    step.request->prefix = std::vector<ir::PrefixSeg>{{num(1), num(2)}};
    const StageIdx e = b.engine("E", step);
    EXPECT_EQ(found(), m1("reuse", "E") + "\n" + m1("prefix", "E"));
    b.step(e).request->cache = num(0);
    EXPECT_EQ(lint(b.p), std::nullopt);
    // The members of a family repeat one finding, and the adjacent copies collapse.
    step.request->prefix.reset();
    b.stages("F", 2, ir::CStageKind{ir::CStageKind::Step{step}});
    EXPECT_EQ(found(), m1("reuse", "F"));
}

TEST_F(Lints, ConstantGuards) {
    struct Case {
        double guard;
        std::optional<std::string> want;
    } cases[] = {{0, std::nullopt}, {1, std::nullopt}, {0.5, m4("0.5")}, {2, m5("2")}, {-1, m5("-1")}};
    // A fresh builder per case, so each expectation sees only that case's guard: 0 and 1 give
    // nothing, 0.5 gives `m4`, 2 and -1 give `m5`.
    for (const Case& c : cases) {
        ProgramBuilder p;
        const BlockIdx body = p.block({branch(num(c.guard), p.block(), p.block())});
        p.session(loop(body));  // found inside a loop's body too
        p.session(while_(num(0.5), p.block()));  // a while's condition is no guard
        EXPECT_EQ(lint(p.p), c.want) << c.guard;
    }
}

TEST_F(Lints, StaleHeaderRead) {
    // `h` takes `queued(kv)` when set and is then the units of a hold on `kv` that has a `cache`
    // clause, so only the stale read is found.
    const CExpr live = on_pool(ir::Fun::Queued, ref(kv));
    b.session(set(h, add(num(1), live)));
    b.session(hold_of(kv, attr(h), b.block(), num(0)));
    EXPECT_EQ(found(),
              "`h` reads queued(kv) when the session reaches the `set`, and is used in the header of a hold on `kv`, "
              "which is read when the session is admitted. Write `at admission (h = …)` if the admission value is "
              "what you meant.");
    // A second `set` between them ends the search.
    ProgramBuilder q;
    const Slot x = q.attr("x");
    const PoolIdx p = q.pool("p");
    q.session(set(x, on_pool(ir::Fun::Queued, ref(p))));
    q.session(set(x, num(2)));
    CStmt::Hold later;
    later.pools.push_back(take(ref(p), attr(x)));
    later.body = q.block();
    later.cache = num(0);
    q.session(hold(later));
    EXPECT_EQ(lint(q.p), std::nullopt);
    // Context variables are no live state.
    ProgramBuilder r;
    const Slot y = r.attr("y");
    r.session(set(y, ctx(ir::CtxVar::Now)));
    // Reuses the hold from above with `r`'s pool and `y` as units, so only the source of the units
    // differs from the stale case.
    later.pools[0] = take(ref(r.pool("p")), attr(y));
    later.body = r.block();
    r.session(hold(later));
    EXPECT_EQ(lint(r.p), std::nullopt);
}

TEST_F(Lints, StaleReadAtAnEngineAdmission) {
    CStep step = plain_step();
    step.request = ir::CRequest{};
    step.request->pools.push_back(take(ref(kv), ctx(ir::CtxVar::Input)));
    step.request->cache = num(0);
    const StageIdx e = b.engine("E", step);
    // `h` takes `free(kv)` and is then the request's first argument, which the expected text says
    // the admission of `E` reads.
    b.session(set(h, on_pool(ir::Fun::Free, ref(kv))));
    b.session(request(ref(e), attr(h), num(1)));
    EXPECT_EQ(found(),
              "`h` reads free(kv) when the session reaches the `set`, and is read by the admission of `E`, which "
              "happens when its scheduler admits the request. Read `request.hit` in `taking` if the admission's "
              "cached prefix is what you meant.");
    // The output is read only when the admission reads `request.output` or `request.known`.
    ProgramBuilder q;
    const Slot x = q.attr("x");
    const PoolIdx p = q.pool("p");
    CStep s2 = plain_step();
    s2.request = ir::CRequest{};
    s2.request->pools.push_back(take(ref(p), ctx(ir::CtxVar::Input)));
    s2.request->cache = num(0);
    const StageIdx e2 = q.engine("E", s2);
    q.session(set(x, on_pool(ir::Fun::Free, ref(p))));
    // Here `x` is the second argument, and the admission reads only its `input` units and a
    // `cache` of 0.
    q.session(request(ref(e2), num(1), attr(x)));
    EXPECT_EQ(lint(q.p), std::nullopt);
}

TEST_F(Lints, CachedInHolds) {
    // Five placements in session order yield just `m6("kv")` then `m7("other", "kv")`; the other
    // three are quiet.
    const Slot cached = b.p.slot_cached;
    // Directly in a hold without `cache`: M6; with `cache`: nothing.
    b.session(hold_of(kv, num(1), b.block({set(h, attr(cached))})));
    b.session(hold_of(other, num(1), b.block({set(h, attr(cached))}), num(0)));
    // After a nested hold: M7 whatever the clauses.
    b.session(hold_of(kv, num(1), b.block({hold_of(other, num(1), b.block(), num(0)), set(h, attr(cached))}), num(0)));
    // Outside every hold, and at the top of a fork: nothing.
    b.session(set(h, attr(cached)));
    b.session(hold_of(kv, num(1), b.block({fork(b.block({set(h, attr(cached))}))}), num(0)));
    EXPECT_EQ(found(), m6("kv") + "\n" + m7("other", "kv"));
}

TEST_F(Lints, CachedAtTheTopOfALoopAfterItsHold) {
    const Slot cached = b.p.slot_cached;
    // The read comes before the nested hold in the body, but the loop repeats the body, so from
    // the second pass on it follows the hold on `other`, hence `m7`.
    const BlockIdx body = b.block({set(h, attr(cached)), hold_of(other, num(1), b.block(), num(0))});
    b.session(hold_of(kv, num(1), b.block({loop(body)}), num(0)));
    EXPECT_EQ(found(), m7("other", "kv"));
}

TEST_F(Lints, PrefixAndReuseOnAHoldWithoutCache) {
    // Unlike the engine case, where `reuse` comes before `prefix`, the hold findings put `prefix`
    // (`m8`) before `reuse` (`m9`).
    CStmt::Hold hd;
    hd.pools.push_back(take(ref(kv), num(1)));
    hd.reuse = num(2);
    hd.prefix = std::vector<ir::PrefixSeg>{{num(1), num(2)}};
    hd.body = b.block();
    b.session(hold(hd));
    EXPECT_EQ(found(), m8("kv") + "\n" + m9("kv"));
}

// Roots in the order session, init, turn; within one, stale reads, then guards, then `cached`;
// a finding equal to the one before is dropped.
TEST_F(Lints, FindingOrder) {
    // In the session the guard 2 (`m5`) comes before the `cached` finding (`m6`) though the hold
    // was added first, and the second guard 2 is dropped as a repeat; then come init's 0.5 (`m4`)
    // and turn's 3 (`m5`).
    b.add(b.p.turn, branch(num(3), b.block(), b.block()));
    b.add(b.p.init, branch(num(0.5), b.block(), b.block()));
    b.session(hold_of(kv, num(1), b.block({set(h, attr(b.p.slot_cached))})));
    b.session(branch(num(2), b.block(), b.block()));
    b.session(branch(num(2), b.block(), b.block()));
    EXPECT_EQ(found(), m5("2") + "\n" + m6("kv") + "\n" + m4("0.5") + "\n" + m5("3"));
}

// The distinct numbers mark which expressions each collector returns and in what order.
TEST(LintCollections, ExprsOfAndAdmissionReads) {
    CStmt::Hold hd;
    hd.pools.push_back(take(ref(0), num(1), num(2)));
    hd.reuse = num(3);
    hd.cache = num(4);
    hd.prefix = std::vector<ir::PrefixSeg>{{num(9), num(9)}};
    hd.lease = CStmt::Lease{ref(0), num(5)};
    std::vector<double> seen;
    const CStmt s = hold(hd);
    // `exprs_of` yields the take's two expressions, `reuse`, `cache` and the lease's 5, giving 1
    // to 5, and not the prefix's 9s.
    for (const CExpr* e : exprs_of(s)) seen.push_back(e->as<CExpr::Num>()->v);
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5}));
    ir::CRequest r;
    r.pools = hd.pools;
    r.reuse = num(3);
    r.cache = num(4);
    r.prefix = std::vector<ir::PrefixSeg>{{num(6), num(7)}};
    seen.clear();
    // `admission_reads` yields the take's expressions, `reuse` and the prefix segment, giving 1,
    // 2, 3, 6, 7, and skips `cache` (4).
    for (const CExpr* e : admission_reads(r)) seen.push_back(e->as<CExpr::Num>()->v);
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 6, 7}));
}

}  // namespace
}  // namespace vorn::frontend::lint
