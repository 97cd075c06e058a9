// Stage shares: fabrics of stages joined by multi-stage runs, and their one policy each.

#include <gtest/gtest.h>

#include "ir/check/stage_shares.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// Builds a run over the given stages: the first becomes the run's own stage and the rest go to
// `also`, which makes it a multi-stage run when there are two or more. The list must not be empty,
// since front() is read unconditionally.
CStmt copy(std::vector<CRef> stages, std::optional<Share> share) {
    CStmt::Run r;
    r.stage = stages.front();
    r.also.assign(stages.begin() + 1, stages.end());
    r.work = num(1);
    r.share = share;
    return run(std::move(r));
}

// One entry comes back per stage, here two. The only run names a single stage, so no fabric forms,
// and both entries stay empty even though that run carries MaxMin.
TEST(StageShares, NoMultiStageRunsGiveNoPolicies) {
    ProgramBuilder b;
    const StageIdx a = b.ps("a", 1);
    b.ps("b", 1);
    CStmt::Run one;
    one.stage = ref(a);
    one.share = Share::MaxMin;  // a share on one stage is the declarations' business, not a fabric
    b.session(run(std::move(one)));
    const auto shares = stage_shares(b.p);
    ASSERT_TRUE(shares.has_value());
    EXPECT_EQ(*shares, (std::vector<std::optional<Share>>{std::nullopt, std::nullopt}));
}

TEST(StageShares, FabricsAndTheirPolicies) {
    // a b c d e: runs over (a, b) maxmin and (c, d) bottleneck make two fabrics; e stays alone.
    ProgramBuilder b;
    // Stages take indices 0 to 4 in order, so ref(0) to ref(3) are a to d. The second run sits in
    // its own block, which shows that runs outside the session also form fabrics.
    for (const char* n : {"a", "b", "c", "d", "e"}) b.ps(n, 1);
    b.session(copy({ref(0), ref(1)}, Share::MaxMin));
    b.block({copy({ref(2), ref(3)}, Share::Bottleneck)});
    const auto shares = stage_shares(b.p);
    ASSERT_TRUE(shares.has_value());
    EXPECT_EQ(*shares, (std::vector<std::optional<Share>>{Share::MaxMin, Share::MaxMin, Share::Bottleneck,
                                                          Share::Bottleneck, std::nullopt}));
}

TEST(StageShares, OneMemberJoinsItsWholeFamily) {
    ProgramBuilder b;
    const StageIdx links = b.stages("l", 4, CStageKind{CStageKind::Ps{num(1)}});
    const StageIdx nic = b.ps("nic", 1);
    b.ps("other", 1);
    // The family l takes indices 0 to 3, nic takes 4 and other takes 5. The run names one member,
    // index 2 of 4, yet all four members and nic get Bottleneck, while other stays empty.
    b.session(copy({at(links, 4, num(2)), ref(nic)}, Share::Bottleneck));
    const auto shares = stage_shares(b.p);
    ASSERT_TRUE(shares.has_value());
    for (StageIdx s = 0; s < 5; ++s) EXPECT_EQ((*shares)[s], Share::Bottleneck) << s;
    EXPECT_EQ((*shares)[5], std::nullopt);
}

TEST(StageShares, Failures) {
    struct Case {
        const char* what;
        void (*build)(ProgramBuilder&);
        const char* message;
        StmtAt at;
    };
    const Case cases[] = {
        {"conflict across a chain",
         [](ProgramBuilder& b) {
             b.session(copy({ref(0), ref(1)}, Share::MaxMin));
             // The second run shares b with the first, so the fabric chains to a, b, c. Its
             // Bottleneck clashes with the earlier MaxMin, and the error points at session
             // statement 1.
             b.session(copy({ref(1), ref(2)}, Share::Bottleneck));
         },
         "this run names `share.bottleneck`, and an earlier run on its fabric `share.maxmin`: runs join the stages "
         "`a`, `b`, `c`, so their flows are solved together, and one fabric has one policy",
         {2, 1}},
        {"a later union decides the fabric the earlier runs are compared on",
         [](ProgramBuilder& b) {
             b.session(copy({ref(0), ref(1)}, Share::MaxMin));
             b.session(copy({ref(2), ref(3)}, Share::Bottleneck));
             // Only this third run links {a, b} with {c, d}, yet the error lands on statement 1.
             // Fabrics are settled from all runs first, and then each run's policy is compared
             // with the earlier runs on the same fabric.
             b.session(copy({ref(1), ref(2)}, Share::MaxMin));
         },
         "this run names `share.bottleneck`, and an earlier run on its fabric `share.maxmin`: runs join the stages "
         "`a`, `b`, `c`, `d`, so their flows are solved together, and one fabric has one policy",
         {2, 1}},
        {"no share, even when the fabric already has one",
         [](ProgramBuilder& b) {
             b.session(copy({ref(0), ref(1)}, Share::MaxMin));
             // A multi-stage run must carry a share. Leaving it out is an error even when the
             // fabric's policy is already MaxMin, and the message names the run's first stage.
             b.session(copy({ref(1), ref(0)}, std::nullopt));
         },
         "the run over several stages from stage `b` names no `share`: `share.maxmin` or `share.bottleneck`",
         {2, 1}},
        {"runs are visited block by block",
         [](ProgramBuilder& b) {
             // This block is made before the session's run is added, but it gets index 3, after
             // the session's block 2. The error reports the session's run, so blocks are visited
             // in index order.
             b.block({copy({ref(2), ref(3)}, std::nullopt)});
             b.session(copy({ref(0), ref(1)}, std::nullopt));
         },
         "the run over several stages from stage `a` names no `share`: `share.maxmin` or `share.bottleneck`",
         {2, 0}},
    };
    // Each case builds on four fresh stages, a to d at indices 0 to 3. It must fail with exactly
    // this message, at this statement, and with no declaration attached.
    for (const auto& c : cases) {
        ProgramBuilder b;
        for (const char* n : {"a", "b", "c", "d"}) b.ps(n, 1);
        c.build(b);
        const auto shares = stage_shares(b.p);
        ASSERT_FALSE(shares.has_value()) << c.what;
        EXPECT_EQ(shares.error().message, c.message) << c.what;
        EXPECT_EQ(shares.error().at, c.at) << c.what;
        EXPECT_FALSE(shares.error().decl.has_value()) << c.what;
    }
}

TEST(StageShares, FamilyNamesAppearOnce) {
    ProgramBuilder b;
    const StageIdx links = b.stages("link", 3, CStageKind{CStageKind::Ps{num(1)}});
    const StageIdx nic = b.ps("nic", 1);
    // ref(links, 3) names the whole link family, yet the message lists `link` once rather than
    // once per member.
    b.session(copy({ref(links, 3), ref(nic)}, Share::MaxMin));
    b.session(copy({ref(nic), ref(links + 2)}, Share::Bottleneck));
    const auto shares = stage_shares(b.p);
    ASSERT_FALSE(shares.has_value());
    EXPECT_EQ(shares.error().message,
              "this run names `share.bottleneck`, and an earlier run on its fabric `share.maxmin`: runs join the "
              "stages `link`, `nic`, so their flows are solved together, and one fabric has one policy");
}

TEST(StageShares, ReferencesPastTheListAreLeftOut) {
    ProgramBuilder b;
    b.ps("a", 1);
    b.ps("b", 1);
    // ref(1, 3) starts at b and spans three stages, but only two exist. The indices past the end
    // are skipped without an error, and a and b still form a MaxMin fabric.
    b.session(copy({ref(1, 3), ref(0)}, Share::MaxMin));
    const auto shares = stage_shares(b.p);
    ASSERT_TRUE(shares.has_value());
    EXPECT_EQ(*shares, (std::vector<std::optional<Share>>{Share::MaxMin, Share::MaxMin}));
}

}  // namespace
}  // namespace vorn::ir
