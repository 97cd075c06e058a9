// Pool titles and notes, and which pools the deployment graph draws at a column.

#include "view/deployment/pools.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "program_builder.hpp"
#include "view/deployment/net.hpp"

using namespace vorn::view::deployment;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;
using Lines = std::vector<std::string>;

namespace {

// Appends s to an empty string n times, so any n of zero or less gives an empty string. The
// key-length cases use it to reach exact sizes: repeat("a", 12) is 12 characters, and repeat("é",
// 40) is 40 characters but 80 bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Registers the named attribute with b and wraps it as an expression that reads it. The queue,
// eviction and preemption lists in these tests are built from such keys.
ir::CExpr key(pb::ProgramBuilder& b, std::string name) { return pb::attr(b.attr(std::move(name))); }

}  // namespace

// Every case starts from pool "kv" with cap 100, which is why "cap 100" always comes first. The
// "all in order" case fixes the order of the remaining notes: block, queue by, queue every, evict,
// preempt, reserve held. An evict note appears only when cached is true. An uncached pool with
// keys set stays silent, and a cached pool with no evict set reads "evict lru".
TEST(DeploymentPools, NotesFollowThePoolsPolicies) {
    struct Case {
        const char* what;
        // A captureless lambda converts to this function pointer, so each case edits the pool
        // through the builder it is handed and can mint keys from it.
        void (*set)(pb::ProgramBuilder&, ir::CPool&);
        // Passed straight through as pool_notes' third argument; it is the switch that lets
        // eviction be noted at all.
        bool cached;
        Lines notes;
    } cases[] = {
        {"cap only", [](pb::ProgramBuilder&, ir::CPool&) {}, false, {"cap 100"}},
        {"infinite cap", [](pb::ProgramBuilder&, ir::CPool& c) { c.cap = std::numeric_limits<double>::infinity(); }, false, {"cap inf"}},
        {"block", [](pb::ProgramBuilder&, ir::CPool& c) { c.block = 16; }, false, {"cap 100", "block 16"}},
        {"queue every is plain",
         [](pb::ProgramBuilder&, ir::CPool& c) { c.queue_every = 1e-7; }, false, {"cap 100", "queue every (0.0000001)"}},
        {"uncached eviction stays silent",
         [](pb::ProgramBuilder& b, ir::CPool& c) { c.evict = {ir::CEvict::By{{key(b, "k")}}}; }, false, {"cap 100"}},
        {"cached lru", [](pb::ProgramBuilder&, ir::CPool&) {}, true, {"cap 100", "evict lru"}},
        {"cached by keys",
         [](pb::ProgramBuilder& b, ir::CPool& c) { c.evict = {ir::CEvict::By{{key(b, "k"), pb::neg(key(b, "j"))}}}; },
         true, {"cap 100", "evict by (k, -j)"}},
        {"lifo", [](pb::ProgramBuilder&, ir::CPool& c) { c.preempt = ir::Preempt::lifo(); }, false, {"cap 100", "preempt lifo"}},
        {"lifo key with tail",
         [](pb::ProgramBuilder&, ir::CPool& c) {
             // std::get below throws unless lifo() yields the By alternative. The expected note
             // then shows lifo as the key form "by (-admission)".
             c.preempt = ir::Preempt::lifo();
             // Setting tail switches the note from "preempt lifo" to the spelled-out key form with
             // "requeue tail" appended.
             std::get<ir::Preempt::By>(c.preempt.v).tail = true;
         },
         false, {"cap 100", "preempt by (-admission) requeue tail"}},
        {"by keys", [](pb::ProgramBuilder& b, ir::CPool& c) { c.preempt = {ir::Preempt::By{{key(b, "k")}, false}}; },
         false, {"cap 100", "preempt by (k)"}},
        {"leases whole",
         [](pb::ProgramBuilder& b, ir::CPool& c) {
             // All three lease parts are set, so the note shows keys, "every" and "suspend by".
             // The "leases bare" case shows that an empty period and an empty suspend list drop
             // out of the note.
             c.preempt = {ir::Preempt::Leases{{key(b, "k")}, 0.5, std::vector{key(b, "s")}}};
         },
         false, {"cap 100", "preempt leases by (k) every (0.5) suspend by (s)"}},
        {"leases bare", [](pb::ProgramBuilder& b, ir::CPool& c) { c.preempt = {ir::Preempt::Leases{{key(b, "k")}, {}, {}}}; },
         false, {"cap 100", "preempt leases by (k)"}},
        {"whole period", [](pb::ProgramBuilder& b, ir::CPool& c) { c.preempt = {ir::Preempt::Leases{{key(b, "k")}, 2, {}}}; },
         false, {"cap 100", "preempt leases by (k) every (2)"}},
        {"reserve held", [](pb::ProgramBuilder&, ir::CPool& c) { c.reserve_held = true; }, false, {"cap 100", "reserve held"}},
        {"all in order",
         [](pb::ProgramBuilder& b, ir::CPool& c) {
             // A fractional block prints as "block 0.5", while 16 printed as "block 16" without
             // decimals.
             c.block = 0.5;
             c.queue = std::vector{key(b, "q")};
             c.queue_every = 3;
             c.preempt = ir::Preempt::lifo();
             c.reserve_held = true;
         },
         true, {"cap 100", "block 0.5", "queue by (q)", "queue every (3)", "evict lru", "preempt lifo", "reserve held"}},
    };
    // Each case gets a fresh builder, so pool and attribute indices start over and no edit carries
    // into the next case.
    for (const auto& c : cases) {
        pb::ProgramBuilder b;
        auto pool = b.pool("kv", 100);
        // pool_at hands back a reference into b.p. The edit has to land there before pool_notes
        // reads the program.
        c.set(b, b.pool_at(pool));
        EXPECT_EQ(pool_notes(b.p, pool, c.cached), c.notes) << c.what;
    }
}

// The text inside "queue by (" is limited to 40 characters. Three keys of 12 with two ", "
// separators make exactly 40 and stay whole. With 12, 12 and 13 the text is 41, so it is cut after
// the last blank, keeping "a…, b…, " and then "…". With no blank at all, 40 characters are kept
// and " …" is added.
TEST(DeploymentPools, LongQueueKeysAreCutAtTheLastBlank) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string line;
    } cases[] = {
        {"exactly 40", {repeat("a", 12), repeat("b", 12), repeat("c", 12)},
         "queue by (" + repeat("a", 12) + ", " + repeat("b", 12) + ", " + repeat("c", 12) + ")"},
        {"41 cut at the last blank", {repeat("a", 12), repeat("b", 12), repeat("c", 13)},
         "queue by (" + repeat("a", 12) + ", " + repeat("b", 12) + ", …)"},
        {"long second key", {repeat("a", 12), repeat("b", 27)}, "queue by (" + repeat("a", 12) + ", …)"},
        {"no blank keeps 40", {repeat("x", 41)}, "queue by (" + repeat("x", 40) + " …)"},
        {"characters, not bytes, 40", {repeat("é", 40)}, "queue by (" + repeat("é", 40) + ")"},
        {"characters, not bytes, 41", {repeat("é", 41)}, "queue by (" + repeat("é", 40) + " …)"},
    };
    for (const auto& c : cases) {
        pb::ProgramBuilder b;
        auto pool = b.pool("q", 100);
        std::vector<ir::CExpr> keys;
        for (const auto& n : c.names) keys.push_back(key(b, n));
        b.pool_at(pool).queue = keys;
        auto notes = pool_notes(b.p, pool, false);
        // notes[0] is the cap line and notes[1] the queue line. The ASSERT stops the case before
        // notes[1] is read out of range.
        ASSERT_EQ(notes.size(), 2u) << c.what;
        EXPECT_EQ(notes[1], c.line) << c.what;
    }
}

TEST(DeploymentPools, TitleAndAdmittedByNameTheEngineAndTheAdmitter) {
    struct Case {
        const char* what;
        bool memory, admitted;
        std::string title;
        Lines notes;
    } cases[] = {
        {"memory admitted", true, true, "pool kv on d's device", {"cap 100", "admitted by e"}},
        {"memory alone", true, false, "pool kv on d's device", {"cap 100"}},
        {"admitted alone", false, true, "pool kv on e", {"cap 100"}},
        {"neither", false, false, "pool kv", {"cap 100"}},
    };
    for (const auto& c : cases) {
        pb::ProgramBuilder b;
        auto kv = b.pool("kv", 100);
        // The FIFO stage comes first, so the engines d, d2 and e take the stage indices after it.
        b.fifo("a");
        auto d = b.engine("d");
        auto d2 = b.engine("d2");
        auto e = b.engine("e");
        // The comma operator chains both assignments under the one if. Engines d and d2 both use
        // kv as memory, and the title names only d.
        if (c.memory) b.step(d).memory = kv, b.step(d2).memory = kv;
        // When memory is also set, admission shows as an "admitted by e" note. Without memory it
        // moves into the title as "pool kv on e" and no note is added.
        if (c.admitted) b.pool_at(kv).admit_via = e;
        EXPECT_EQ(pool_title(b.p, kv), c.title) << c.what;
        EXPECT_EQ(pool_notes(b.p, kv, false), c.notes) << c.what;
    }
}

namespace {

// Six columns; instances I (columns 0, 1) and J (columns 2, 3); columns 4 and 5 belong to none.
Net two_instances(bool i_members, bool j_members) {
    Net net;
    // Node i gets stage i, so column and stage index agree in every case below.
    for (int i = 0; i < 6; ++i) net.nodes.push_back(Node{.stage = ir::StageIdx(i)});
    net.instances.push_back(Instance{.name = "choose i", .nodes = {0, 1}, .members_only = i_members});
    net.instances.push_back(Instance{.name = "choose j", .nodes = {2, 3}, .members_only = j_members});
    return net;
}

}  // namespace

TEST(DeploymentPools, SpansAndCrossesFollowTheInstancesAFlowRunsThrough) {
    struct Case {
        const char* what;
        std::vector<NodeIdx> span;
        bool i_members, j_members;
        bool spans, crosses;
    } cases[] = {
        {"I I J", {0, 1, 2}, false, false, true, true},
        {"I J I plain", {0, 2, 1}, false, false, false, false},
        {"I J I members I", {0, 2, 1}, true, false, false, true},
        {"I J I members J", {0, 2, 1}, false, true, false, true},
        {"I none J", {0, 4, 2}, true, true, false, true},
        {"inside I", {0, 1}, true, true, false, false},
        {"I then none, members", {1, 5}, true, false, false, true},
        {"I then none, plain", {1, 5}, false, false, false, false},
        {"none alone", {4, 5}, true, true, false, false},
        {"empty", {}, true, true, false, false},
    };
    for (const auto& c : cases) {
        Net net = two_instances(c.i_members, c.j_members);
        EXPECT_EQ(net.spans(c.span), c.spans) << c.what;
        EXPECT_EQ(net.crosses(c.span), c.crosses) << c.what;
    }
    // Three nodes with no stage and no instances give neither spans nor crosses, even over several
    // columns.
    Net bare;
    for (int i = 0; i < 3; ++i) bare.nodes.push_back(Node{});
    EXPECT_FALSE(bare.spans({0, 1, 2}));
    EXPECT_FALSE(bare.crosses({0, 1, 2}));
}

// The expected lists keep the nodes' held order (3, 0, 1, 2) and only filter it. A column draws
// its own instance's listed pools plus pools no instance lists. A crossing flow removes the
// unlisted pools. A spanning flow removes everything.
TEST(DeploymentPools, DrawnAndResidentPoolsDependOnInstancesFlowsAndHolds) {
    using Pools = std::vector<ir::PoolIdx>;
    // Pools: 0 listed by I and J, 1 listed by J only, 2 and 3 by none.
    auto base = [] {
        Net net = two_instances(true, false);
        net.instances[0].pools = {0};
        net.instances[1].pools = {0, 1};
        // Every node holds all four pools, so only the instance, flow and hold rules decide what
        // each column draws.
        for (auto& n : net.nodes) n.held = {3, 0, 1, 2};
        return net;
    };
    struct Case {
        const char* what;
        void (*edit)(Net&);
        NodeIdx node;
        Pools drawn, resident;
    } cases[] = {
        {"own instance's pools and free pools", [](Net&) {}, 0, {3, 0, 2}, {3, 0, 2}},
        {"a pool listed first by I is not J's", [](Net&) {}, 2, {3, 1, 2}, {3, 1, 2}},
        {"no instance keeps free pools only", [](Net&) {}, 4, {3, 2}, {3, 2}},
        {"spanning flow draws nothing", [](Net& n) { n.flow_spans = {{1, 2}}; }, 1, {}, {}},
        {"crossing flow drops free pools", [](Net& n) { n.flow_spans = {{1, 5}}; }, 1, {0}, {0}},
        {"crossing needs members only", [](Net& n) { n.flow_spans = {{3, 5}}; }, 3, {3, 1, 2}, {3, 1, 2}},
        {"a hold over two columns is shared",
         [](Net& n) { n.holds = {HoldSpan{3, {{3, 4}, {3, 5}, {2, 4}}}}; }, 4, {3, 2}, {2}},
        {"another column on a spanning flow does not share",
         [](Net& n) {
             n.flow_spans = {{1, 2}};
             // Pool 3 is held at columns 4 and 2, but column 2 lies on the spanning flow {1, 2}.
             // That pair does not count as sharing, so column 4 keeps pool 3 resident.
             n.holds = {HoldSpan{3, {{3, 4}, {3, 2}}}};
         },
         4, {3, 2}, {3, 2}},
        {"no stage, no resident pools", [](Net& n) { n.nodes[4].stage.reset(); }, 4, {3, 2}, {}},
    };
    for (const auto& c : cases) {
        // base() rebuilds the net for each case, so one case's flow_spans, holds or stage reset
        // never reach the next.
        Net net = base();
        c.edit(net);
        EXPECT_EQ(net.drawn_pools(c.node), c.drawn) << c.what;
        // resident_pools is drawn_pools minus shared holds. In the shared case, pool 3 sits at
        // columns 4 and 5, so column 4 keeps only pool 2. A column with no stage has no resident
        // pools at all.
        EXPECT_EQ(net.resident_pools(c.node), c.resident) << c.what;
    }
}
