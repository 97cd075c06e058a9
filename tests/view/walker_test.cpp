// The statement walker's helpers: evaluation against known attributes, the look-ahead over blocks,
// re-aiming a load block's references at the requested member, ownership, and what the walk keeps
// of an implicit hold.

#include "view/deployment/walker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ir/print.hpp"
#include "net_dump.hpp"
#include "program_builder.hpp"

using namespace vorn::view::deployment;
using vorn::view::deployment::testing::dump;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

namespace {

// Used as an attribute value in Known and as a constant reference index, where NaN must not upset
// either.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// Short form for a binary expression built by pb::bin.
ir::CExpr b2(ir::BinOp op, ir::CExpr a, ir::CExpr b) { return pb::bin(op, std::move(a), std::move(b)); }

}  // namespace

// eval gives an optional value plus whether any attribute was read. An absent attribute is unknown
// but still counts as read. units(0, x) evaluates to x. Comparisons with NaN follow IEEE rules,
// while NaN counts as true for && and the conditional. Context variables and draws are unknown.
// Evaluation stops at the first unknown part, so `now + attr 10` reads nothing, but `attr 10 +
// now` does.
TEST(DeploymentWalker, EvalFoldsWhatIsKnownAndNotesAttributeReads) {
    // Attribute 10 holds 3 and 11 holds NaN; 12 has no entry, which the "unknown attribute" case
    // uses.
    const Known known{{10, 3}, {11, nan_v}};
    struct Case {
        const char* what;
        ir::CExpr e;
        std::optional<double> v;  // NaN stands for a NaN result
        bool read;
    } cases[] = {
        {"number", pb::num(2), 2, false},
        {"known attribute", pb::attr(10), 3, true},
        {"unknown attribute", pb::attr(12), std::nullopt, true},
        {"cost conversion", pb::units(0, pb::attr(10)), 3, true},
        {"negation", pb::neg(pb::attr(10)), -3, true},
        {"not", ir::CExpr::unary(ir::UnOp::Not, pb::num(0)), 1, false},
        {"power", b2(ir::BinOp::Pow, pb::num(2), pb::num(3)), 8, false},
        {"division", b2(ir::BinOp::Div, pb::attr(10), pb::num(2)), 1.5, true},
        {"== with NaN is false", b2(ir::BinOp::Eq, pb::attr(11), pb::attr(11)), 0, true},
        {"!= with NaN is true", b2(ir::BinOp::Ne, pb::attr(11), pb::num(1)), 1, true},
        {"< with NaN is false", b2(ir::BinOp::Lt, pb::num(1), pb::attr(11)), 0, true},
        {"NaN is non-zero for &&", b2(ir::BinOp::And, pb::attr(11), pb::num(1)), 1, true},
        {"|| of zeros", b2(ir::BinOp::Or, pb::num(0), pb::num(0)), 0, false},
        {"conditional on 0 takes the else value", ir::CExpr::cond(pb::num(0), pb::num(1), pb::num(2)), 2, false},
        {"conditional on NaN takes the then value", ir::CExpr::cond(pb::attr(11), pb::num(1), pb::num(2)), 1, true},
        {"a context variable is unknown", pb::ctx(ir::CtxVar::Now), std::nullopt, false},
        {"a draw is unknown", pb::expo(1), std::nullopt, false},
        {"evaluation stops at the first unknown part", pb::add(pb::ctx(ir::CtxVar::Now), pb::attr(10)), std::nullopt,
         false},
        {"an unknown right side after a read", pb::add(pb::attr(10), pb::ctx(ir::CtxVar::Now)), std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = value::eval(c.e, known);
        // read is checked before the value, so it must be right even when the result is unknown.
        EXPECT_EQ(r.read, c.read) << c.what;
        ASSERT_EQ(r.v.has_value(), c.v.has_value()) << c.what;
        if (!c.v) continue;
        // NaN never equals itself, so a NaN result is checked with isnan instead of EXPECT_EQ.
        if (std::isnan(*c.v))
            EXPECT_TRUE(std::isnan(*r.v)) << c.what;
        else
            EXPECT_EQ(*r.v, *c.v) << c.what;
    }
}

// with_loaded puts 1 in place of request.loaded, as in "2 * 1" and "1 ? -1 : 0". Inside a call
// argument, as in max(request.loaded, 1), the context variable is left as it was.
TEST(DeploymentWalker, WithLoadedReplacesTheLoadedCountOutsideDrawsAndCalls) {
    pb::ProgramBuilder b;
    auto loaded = pb::ctx(ir::CtxVar::Loaded);
    struct Case {
        ir::CExpr e;
        const char* shown;
    } cases[] = {
        {pb::units(0, pb::mul(pb::num(2), loaded)), "2 * 1"},
        {ir::CExpr::cond(loaded, pb::neg(loaded), pb::num(0)), "1 ? -1 : 0"},
        {pb::call(ir::Fun::Max, {loaded, pb::num(1)}), "max(request.loaded, 1)"},
    };
    for (const auto& c : cases) {
        std::string out;
        // Only a substring is sought, since the printed expression may carry more than the part
        // being checked.
        ir::write_expr(b.p, out, with_loaded(c.e), 0);
        // The cost conversion is kept but prints as its amount.
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    }
}

// reaches_a_station is true when a run sits in the block, inside a hold body or in either branch
// arm. A bare request, an empty block or a block index past the program's blocks gives false.
// leading_chooses_from collects choose keys once each, in first-seen order, and returns whether
// the walk hit a stop.
TEST(DeploymentWalker, LookAheadFindsStationsAndLeadingChoices) {
    pb::ProgramBuilder b;
    auto s = b.fifo("s");
    auto x = b.attr("x"), y = b.attr("y");
    auto kv = b.pool("kv");
    // A choose keyed by slot v; the key is what leading_chooses_from gathers into `keys`.
    auto pick = [&](ir::Slot v) { return pb::choose(v, pb::num(2), {pb::num(1)}); };
    auto with_run = b.block({pb::run(s, 1)});
    auto empty = b.block();
    auto only_request = b.block({pb::request(s, 1, 1)});
    auto held_run = b.block({pb::hold({pb::take(kv, 1)}, b.block({pb::run(s, 1)}))});
    auto one_arm = b.block({pb::branch(pb::attr(x), b.block({pb::run(s, 1)}), b.block())});
    auto chooses = b.block({pick(x), pick(y), pick(x), pb::run(s, 1), pick(y)});
    auto while_first = b.block({pb::while_(pb::attr(x), b.block({pick(y), pb::run(s, 1)})), pick(x)});
    auto both_arms = b.block({pb::branch(pb::attr(x), b.block({pick(y)}), b.block({pb::run(s, 1)})), pick(x)});
    auto both_stop = b.block({pb::branch(pb::attr(x), b.block({pick(y), pb::end()}), b.block({pb::run(s, 1)})), pick(x)});
    auto routed = b.block({pick(x), pick(y), pb::run(s, 1)});
    // With routes enabled, this route on `routed` makes the walk stop after x; with routes off it
    // reads on to y and stops at the run.
    b.p.routes.push_back(ir::Route{"gw", routed, 1, 3});

    struct Station {
        ir::BlockIdx block;
        bool reaches;
    } stations[] = {{with_run, true},     {empty, false},     {only_request, false},
                    {held_run, true},     {one_arm, true},    {ir::BlockIdx(1000), false}};
    // Block 1000 lies past every block the builder made, and must give false rather than fail.
    for (const auto& c : stations) EXPECT_EQ(reaches_a_station(b.p, c.block), c.reaches) << c.block;

    struct Lead {
        const char* what;
        ir::BlockIdx block;
        // Empty first and end search the whole block. first 1 and end 3 cover only statements 1
        // and 2 of `chooses`, which hold y then x and no run, so that walk does not stop.
        std::optional<std::uint64_t> first, end;
        bool routes;
        bool stops;
        std::vector<ir::Slot> keys;
    } leads[] = {
        {"chooses before a run, each once", chooses, {}, {}, true, true, {x, y}},
        {"a range that ends before the run", chooses, 1, 3, true, false, {y, x}},
        {"a while's body is searched and passed", while_first, {}, {}, true, false, {y, x}},
        {"one stopping arm does not stop", both_arms, {}, {}, true, false, {y, x}},
        {"two stopping arms stop", both_stop, {}, {}, true, true, {y}},
        {"a route start stops", routed, {}, {}, true, true, {x}},
        {"not at the top level", routed, {}, {}, false, true, {x, y}},
    };
    // A fresh key list per case, since the function appends to the one it is given.
    for (const auto& c : leads) {
        std::vector<ir::Slot> keys;
        EXPECT_EQ(leading_chooses_from(b.p, c.block, c.first, c.end, c.routes, keys), c.stops) << c.what;
        EXPECT_EQ(keys, c.keys) << c.what;
    }
}

// at_call re-aims a reference at the engine's member index. A member of a family as large as the
// engine's (4) becomes "[i]", while a family of 2 keeps its member. An attribute index becomes the
// source expression when one is given. Other index expressions, single stages and a plain engine
// leave it unchanged.
TEST(DeploymentWalker, AtCallAimsLoadReferencesAtTheRequestedMember) {
    pb::ProgramBuilder b;
    auto xfer = b.stages("xfer", 4, ir::CStageKind{ir::CStageKind::Fifo{1}});
    auto nic = b.stages("nic", 2, ir::CStageKind{ir::CStageKind::Fifo{1}});
    auto solo = b.fifo("solo");
    auto kv = b.pools("kv", 4);
    auto i = b.attr("i"), src = b.attr("src"), j = b.attr("j");
    // The engine is an indexed reference over 4 members with index attribute i; plain_engine has
    // the same count but no index.
    const ir::CRef engine = pb::at(100, 4, pb::attr(i));
    const ir::CRef plain_engine = pb::ref(100, 4);
    // The source expression src + 1 that replaces an attribute index in the "takes the source"
    // case.
    const std::optional<ir::CExpr> from = pb::add(pb::attr(src), pb::num(1));
    const double big = 1e300;
    struct Case {
        const char* what;
        ir::CRef r;
        RefKind kind;
        const ir::CRef* e;
        bool with_from;
        const char* shown;
    } cases[] = {
        {"member 2 of a family as large as the engine's", pb::ref(xfer + 2), RefKind::Stage, &engine, false, "xfer[i]"},
        {"a pool member", pb::ref(kv + 3), RefKind::Pool, &engine, false, "kv[i]"},
        {"member 1 of a family of 2 keeps its member", pb::ref(nic + 1), RefKind::Stage, &engine, false, "nic[1]"},
        {"a constant index over a family of 2", pb::at(nic, 2, pb::num(1)), RefKind::Stage, &engine, false, "nic[1]"},
        {"a constant index over a family of 4", pb::at(xfer, 4, pb::num(2)), RefKind::Stage, &engine, false, "xfer[i]"},
        {"an engine without an index changes nothing", pb::at(xfer, 4, pb::num(2)), RefKind::Stage, &plain_engine, false,
         "xfer[2]"},
        {"an attribute index takes the source", pb::at(xfer, 4, pb::attr(j)), RefKind::Stage, &engine, true,
         "xfer[src + 1]"},
        {"an attribute index without a source stays", pb::at(xfer, 4, pb::attr(j)), RefKind::Stage, &engine, false,
         "xfer[j]"},
        {"another index stays", pb::at(xfer, 4, pb::add(pb::attr(j), pb::num(1))), RefKind::Stage, &engine, false,
         "xfer[j + 1]"},
        {"a single stage", pb::ref(solo), RefKind::Stage, &engine, false, "solo"},
        {"a single member by a constant index", pb::at(nic + 1, 1, pb::num(0)), RefKind::Stage, &engine, false, "nic[1]"},
        {"a negative index", pb::at(nic + 1, 1, pb::num(-3)), RefKind::Stage, &engine, false, "nic[1]"},
        {"a huge index", pb::at(nic + 1, 1, pb::num(big)), RefKind::Stage, &engine, false, "nic[1]"},
        {"a NaN index", pb::at(nic + 1, 1, pb::num(nan_v)), RefKind::Stage, &engine, false, "nic[1]"},
    };
    for (auto& c : cases) {
        // at_call edits the reference in place, so each case works on its own copy.
        ir::CRef r = c.r;
        at_call(b.p, c.with_from ? from : std::nullopt, *c.e, r, c.kind);
        // Pool and stage references are printed by different helpers, so the kind picks the one to
        // use.
        std::string shown = c.kind == RefKind::Pool ? ir::show_pool_ref(b.p, r) : ir::show_stage_ref(b.p, r);
        EXPECT_EQ(shown, c.shown) << c.what;
    }
    // A single member widens to exactly its family, whatever its constant index says.
    for (double x : {-3.0, 0.0, 2.7, big, nan_v}) {
        ir::CRef r = pb::at(nic + 1, 1, pb::num(x));
        at_call(b.p, std::nullopt, engine, r, RefKind::Stage);
        EXPECT_EQ(r.base, nic) << x;
        EXPECT_EQ(r.count, 2u) << x;
    }
}

// own records one owner per key (here 7) in `table`. A key stays owned while every call names the
// same instance, or another instance of the same attribute, the latter adding a pair to `same`. A
// missing owner at any call, or an instance of another attribute, clears owned and adds no pair.
TEST(DeploymentWalker, OwnMarksAgreementAndMergesInstancesOfOneAttribute) {
    const std::vector<Instance> instances{{.name = "a", .attribute = 1}, {.name = "b", .attribute = 1},
                                          {.name = "c", .attribute = 2}};
    struct Case {
        const char* what;
        std::vector<std::optional<std::size_t>> owners;
        bool owned;
        std::size_t same;
    } cases[] = {
        {"one owner", {0}, true, 0},
        {"no instance first", {std::nullopt, 0}, false, 0},
        {"the same instance twice", {0, 0}, true, 0},
        {"then no instance", {0, std::nullopt}, false, 0},
        {"another instance of the same attribute", {0, 1}, true, 1},
        {"an instance of another attribute", {0, 2}, false, 0},
    };
    // Instances a and b share attribute 1, c has attribute 2; owners index into that list.
    for (const auto& c : cases) {
        std::vector<Owner> table;
        std::vector<std::pair<std::size_t, std::size_t>> same;
        for (auto o : c.owners) own(table, instances, same, 7, o);
        // However many calls a case makes, they all use key 7, so the table holds a single entry.
        ASSERT_EQ(table.size(), 1u) << c.what;
        EXPECT_EQ(table[0].owned, c.owned) << c.what;
        EXPECT_EQ(same.size(), c.same) << c.what;
    }
}

// dedupe keeps the first end for each spot and drops later ones, keeping order. Node 1 keeps label
// "a" over "b", and body_start(0) keeps "c" over a later unlabeled end. This leaves node 1,
// client, body_start 0, node 2.
TEST(DeploymentWalker, DedupeKeepsTheFirstEndOfEachSpot) {
    Ends ends{{Spot::node(1), "a"}, {Spot::client(), std::nullopt}, {Spot::node(1), "b"}, {Spot::body_start(0), "c"},
              {Spot::node(2), std::nullopt}, {Spot::body_start(0), std::nullopt}};
    dedupe(ends);
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[0].spot, Spot::node(1));
    EXPECT_EQ(ends[0].label, "a");
    EXPECT_EQ(ends[2].spot, Spot::body_start(0));
    EXPECT_EQ(ends[2].label, "c");
}

// A grow or shrink of a pool that nothing holds opens a hold of its own, which the following
// columns record; the walker draws any program, validated or not.
TEST(DeploymentWalker, GrowOfAnUnheldPoolOpensAHoldWithoutAPool) {
    // A grow, a shrink and a run in the session, on a net with no nodes; only the run makes a
    // node.
    pb::ProgramBuilder b;
    auto a = b.fifo("a");
    auto kv = b.pool("kv");
    b.session(pb::grow(pb::ref(kv), pb::units(kv, 1)));
    b.session(pb::shrink(pb::ref(kv), pb::units(kv, 1)));
    b.session(pb::run(a, 1));
    Walker w(b.p, Net{});
    w.enter(b.p.session, false);
    // The run's node 0 records hold 0 as held. The net gets one client edge and one hold entry,
    // although both a grow and a shrink came before it.
    EXPECT_EQ(dump(w.net),
              "node 0 a kind 0 stage 0 held [0]\n"
              "edge client -> n0\n"
              "hold (0,0)\n");
    EXPECT_EQ(w.hold_count, 1u);
}

TEST(DeploymentWalker, WorkTextsAreHashedByTheirContentUnderTheKeyAsked) {
    // A walk writes a column's work into its keys as the text's digest under the walk's key:
    // kept from where the text was made under that key, and otherwise computed from the text.
    const auto key = vorn::platform::SipKey::drawn(), other = vorn::platform::SipKey::drawn();
    // A long text, so the digest covers thousands of characters and a change in the last one must
    // still show.
    const std::string work(4000, 'w');
    const SharedText made(work, key);
    struct Case {
        const char* what;
        SharedText text;
        bool same;
    } cases[] = {
        {"a copy", made, true},
        {"the same content made apart", SharedText(work, key), true},
        {"the same content made without a key", SharedText(work), true},
        {"the same content made under another key", SharedText(work, other), true},
        {"a character more", SharedText(work + "w", key), false},
        {"the last character changed", SharedText(work.substr(1) + "x", key), false},
    };
    // Every digest is taken under `key`. The same content gives the same digest whichever key, or
    // none, it was made with, and one extra or changed character gives a different one.
    for (const auto& [what, text, same] : cases) EXPECT_EQ(text.digest(key) == made.digest(key), same) << what;
    // Under another key the digest is that key's, not the one kept for the text's own.
    EXPECT_EQ(made.digest(other), SharedText(work, other).digest(other));
    // The digest depends on the key asked for: the same text gives different digests under `key`
    // and `other`.
    EXPECT_NE(made.digest(other), made.digest(key));
}
