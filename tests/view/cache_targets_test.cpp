// The pools that `cache` clauses fill.

#include "view/deployment/cache_targets.hpp"

#include <gtest/gtest.h>

#include "program_builder.hpp"
#include "view/deployment/pools.hpp"

using namespace vorn::view::deployment;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;
using Pools = std::vector<ir::PoolIdx>;

namespace {

// Pools a, b, c (indices 0, 1, 2) and a fifo stage s.
struct World {
    pb::ProgramBuilder b;
    // These are declared in this order so the initializers run a, bb, c and give them the pool
    // indices 0, 1, 2 that the expected lists use.
    ir::PoolIdx a, bb, c;
    ir::StageIdx s;
    World() : a(b.pool("a")), bb(b.pool("b")), c(b.pool("c")), s(b.fifo("s")) {}

    // Builds a hold that takes one unit of each pool, in the order given, around body. With cache
    // set, the hold's cache expression is the number 1; otherwise it stays as pb::hold left it.
    ir::CStmt hold(Pools pools, std::vector<ir::CStmt> body, bool cache) {
        std::vector<ir::HoldPool> hp;
        for (auto p : pools) hp.push_back(pb::take(p, 1));
        ir::CStmt st = pb::hold(std::move(hp), b.block(std::move(body)));
        if (cache) st.as<ir::CStmt::Hold>()->cache = pb::num(1);
        return st;
    }
    ir::CStmt grow(ir::PoolIdx p) { return pb::grow(pb::ref(p), pb::units(p, 1)); }
    // An engine whose request holds a and b with `cache`, and KV memory `memory`.
    ir::StageIdx engine(std::optional<ir::PoolIdx> memory) {
        // The cases below fix the targets. With memory bb, one of the request's own pools, only
        // {1} is returned; with memory c or no memory, both a and b are returned.
        auto e = b.engine("e");
        ir::CRequest rq;
        rq.pools = {pb::take(a, 1), pb::take(bb, 1)};
        rq.cache = pb::num(1);
        b.step(e).request = rq;
        b.step(e).memory = memory;
        return e;
    }
};

}  // namespace

TEST(DeploymentCacheTargets, CollectFollowsWhatEachCachedHoldGrows) {
    // Each case builds into a fresh World and names the pool indices collect must return. A cached
    // hold that grows nothing lists all its pools, and one that grows lists only those. Grows
    // inside an inner hold or a fork do not count for the outer hold.
    struct Case {
        const char* what;
        void (*build)(World&);
        Pools targets;
    } cases[] = {
        {"grows none: all pools", [](World& w) { w.b.session(w.hold({w.a, w.bb}, {}, true)); }, {0, 1}},
        {"grows b only", [](World& w) { w.b.session(w.hold({w.a, w.bb}, {w.grow(w.bb)}, true)); }, {1}},
        {"uncached hold marks nothing", [](World& w) { w.b.session(w.hold({w.a, w.bb}, {w.grow(w.bb)}, false)); }, {}},
        {"inner hold takes the grow",
         [](World& w) { w.b.session(w.hold({w.a, w.bb}, {w.hold({w.a}, {w.grow(w.a)}, false)}, true)); }, {0, 1}},
        {"a forked grow does not count",
         [](World& w) { w.b.session(w.hold({w.a, w.bb}, {pb::fork(w.b.block({w.grow(w.a)}))}, true)); }, {0, 1}},
        {"load, growing run, branch, loop and while count",
         [](World& w) {
             // Of the hold's a, bb and c, only bb (loaded in a branch and grown in a while whose
             // condition is 0) and c (the run's growing pool) are touched. So a drops out and the
             // result is {1, 2}.
             ir::CStmt::Run r;
             r.stage = pb::ref(w.s);
             r.work = pb::work(w.s, 1);
             r.growing = pb::ref(w.c);
             auto then_b = w.b.block({pb::load(pb::ref(w.bb), pb::units(w.bb, 1))});
             auto body = std::vector<ir::CStmt>{pb::branch(pb::num(1), then_b, w.b.block()),
                                                pb::loop(w.b.block({pb::run(r)})),
                                                pb::while_(pb::num(0), w.b.block({w.grow(w.bb)}))};
             w.b.session(w.hold({w.a, w.bb, w.c}, std::move(body), true));
         },
         {1, 2}},
        {"a pool marked twice is listed once, by key order",
         [](World& w) {
             // The first hold marks c and a, and the second marks a again. The result {2, 0} lists
             // a only once and is not sorted by index.
             auto first = w.hold({w.c, w.a}, {}, true);
             auto second = w.hold({w.a}, {w.grow(w.a)}, true);
             w.b.session(std::move(first));
             w.b.session(std::move(second));
         },
         {2, 0}},
        {"request with memory among its pools", [](World& w) { w.b.session(pb::request(w.engine(w.bb), 1, 1)); }, {1}},
        {"request with memory elsewhere", [](World& w) { w.b.session(pb::request(w.engine(w.c), 1, 1)); }, {0, 1}},
        {"request without memory", [](World& w) { w.b.session(pb::request(w.engine({}), 1, 1)); }, {0, 1}},
        {"connector blocks are walked",
         [](World& w) {
             // No session reaches this engine, so its hold of c is found only by walking the
             // connector's save block.
             auto e = w.b.engine("kv");
             ir::CConnector conn;
             conn.save = ir::ConnectorPart{pb::num(1), w.b.block({w.hold({w.c}, {}, true)})};
             w.b.step(e).connector = conn;
         },
         {2}},
    };
    for (const auto& c : cases) {
        World w;
        c.build(w);
        EXPECT_EQ(cache_targets::collect(w.b.p), c.targets) << c.what;
    }
}

TEST(DeploymentCacheTargets, ShowKeysJoinsWithACommaAndABlank) {
    pb::ProgramBuilder b;
    auto k = b.attr("k"), j = b.attr("j");
    // An empty key list gives an empty string. Each key is rendered as an expression, so a negated
    // sum shows with parentheses.
    EXPECT_EQ(show_keys(b.p, {}), "");
    EXPECT_EQ(show_keys(b.p, {pb::attr(k)}), "k");
    EXPECT_EQ(show_keys(b.p, {pb::attr(k), pb::neg(pb::add(pb::attr(j), pb::num(1)))}), "k, -(j + 1)");
}
