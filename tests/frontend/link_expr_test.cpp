// The linker's lowering of expressions: names resolved in their order, the side checks, the
// refusal of unknown names with their help, references to pools and stages with their indexes,
// built-in calls, draws, aggregates written out, `cost(…)` and `blocksize(…)`.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_fixture.hpp"

namespace vorn::frontend::link {
namespace {

using namespace testing;
using ir::BinOp;
using ir::CExpr;
using ir::CostTarget;
using ir::Fun;

// `N`, `call1` and `call2` spell out expected trees briefly; `call1` takes a ready argument so
// that pool and stage arguments can be passed.
CExpr N(double v) { return CExpr::num(v); }
CExpr call2(Fun f, CExpr a, CExpr b) {
    std::vector<ir::CArg> args;
    args.push_back(ir::arg_expr(std::move(a)));
    args.push_back(ir::arg_expr(std::move(b)));
    return CExpr::call(f, std::move(args));
}
CExpr call1(Fun f, ir::CArg a) {
    std::vector<ir::CArg> args;
    args.push_back(std::move(a));
    return CExpr::call(f, std::move(args));
}

// Pools `kv` (a family of 4), `p`, `one` (a family written with one member), `bf` (a family of
// 3 with `block 16`), `nb` (whose block is NaN); stages `gpu` and `st` (a family of 2); the
// constants `k = 3` and `rate = 2`; the attribute `x` (slot 9); the observation `lat`.
class Lowering : public ::testing::Test {
protected:
    LinkFixture f;
    Linker* l = nullptr;

    // Pools are indexed one per member: `kv` 0–3, `p` 4, `one` 5, `bf` 6–8, `nb` 9, `b16` 10.
    // Stages are `gpu` 0 and `st` 1–2.
    void SetUp() override {
        f.program.pools = {pool_decl("kv", 4, true), pool_decl("p"), pool_decl("one", 1, true),
                           pool_decl("bf", 3, true, expr_of("16")), pool_decl("nb", 1, false, expr_of("0/0")),
                           pool_decl("b16", 1, false, expr_of("4 * 4"))};
        f.program.stages = {stage_decl("gpu"), stage_decl("st", 2, true)};
        f.program.lets = {{"k", expr_of("3")}, {"rate", expr_of("2")}};
        // The definition span of `rate` supplies the "declared at 2:5" notes on near-miss names.
        f.program.definitions = {{"rate", diagnostic::Span{2, 5, 4}}};
        f.set_in_init({"x"});
        // `gpu`'s span supplies the "declared at 5:3" note on a misspelt stage.
        f.program.stages[0].span = diagnostic::Span{5, 3, 3};
        l = &f.start();
        // `lat` is set after `start()`, so it holds observation slot 0, and a new name such as
        // `ttft` takes the next slot.
        l->observes = {"lat"};
    }

    // Returns "lowered" on success, or the refusal as `shown` prints it, prefixed with a line and
    // column when the error has a span.
    std::string refusal(const ast::Expr& e) {
        auto r = l->expr(e);
        if (r) return "lowered";
        return shown(r.error());
    }
};

// `x` is the first attribute after the linker's own slots 0–8 (see `Lookups`), so it lands at 9.
constexpr ir::Slot kX = 9;

// Lets fold but operators stay: `2 + 3` stays an `Add`, while `k` becomes 3. `cost` orders its
// joint target with the pool first whichever way it is written, collapses a repeated `kv` to one
// target, and charges the whole family even for an indexed member. `blocksize` folds to a number,
// so `4 * 4` gives 16. A one-term `sum` is just its body, with no `Add`.
TEST_F(Lowering, StructuralTranslationResolvesNamesAndFoldsOnlyLets) {
    const struct {
        std::string text;
        CExpr want;
    } cases[] = {
        {"2 + 3", CExpr::binary(BinOp::Add, N(2), N(3))},
        {"min(1, 2)", call2(Fun::Min, N(1), N(2))},
        {"k * x", CExpr::binary(BinOp::Mul, N(3), CExpr::attr(kX))},
        {"inf", N(INFINITY)},
        {"now", CExpr::ctx(ir::CtxVar::Now)},
        {"waiting", CExpr::ctx(ir::CtxVar::Queued)},
        {"-x", CExpr::unary(ir::UnOp::Neg, CExpr::attr(kX))},
        {"x ? 1 : k", CExpr::cond(CExpr::attr(kX), N(1), N(3))},
        {"~uniform(1, k)", CExpr::sample(ir::DistKind::Uniform, {N(1), N(3)})},
        {"total(lat)", CExpr::agg(ir::Agg::Total, 0)},
        {"queued(kv[x])", call1(Fun::Queued, ir::arg_pool(ir::ref(0, 4, CExpr::attr(kX))))},
        {"queued(kv[k])", call1(Fun::Queued, ir::arg_pool(ir::ref(0, 4, N(3))))},
        // A constant index folds though the lowering keeps operators.
        {"queued(kv[1 + 1])", call1(Fun::Queued, ir::arg_pool(ir::ref(0, 4, N(2))))},
        {"queued(kv[0])", call1(Fun::Queued, ir::arg_pool(ir::ref(0, 4, N(0))))},
        {"holders(p)", call1(Fun::Holders, ir::arg_pool(ir::ref(4, 1)))},
        {"busy(st[1])", call1(Fun::Busy, ir::arg_stage(ir::ref(1, 2, N(1))))},
        {"min(x, 1)", call2(Fun::Min, CExpr::attr(kX), N(1))},
        {"sum i in 3 (i * x)",
         CExpr::binary(BinOp::Add,
                       CExpr::binary(BinOp::Add, CExpr::binary(BinOp::Mul, N(0), CExpr::attr(kX)),
                                     CExpr::binary(BinOp::Mul, N(1), CExpr::attr(kX))),
                       CExpr::binary(BinOp::Mul, N(2), CExpr::attr(kX)))},
        {"max i in 2 (i)", call2(Fun::Max, N(0), N(1))},
        {"min i in 2 (i)", call2(Fun::Min, N(0), N(1))},
        {"sum i in 1 (x)", CExpr::attr(kX)},
        {"cost(kv, gpu, x)", CExpr::cost(CostTarget::joint_of({CostTarget::pool(0, 4), CostTarget::stage(0, 1)}), CExpr::attr(kX))},
        {"cost(gpu, kv, x)", CExpr::cost(CostTarget::joint_of({CostTarget::pool(0, 4), CostTarget::stage(0, 1)}), CExpr::attr(kX))},
        {"cost(kv, kv, 1)", CExpr::cost(CostTarget::pool(0, 4), N(1))},
        {"cost(kv[x], 1)", CExpr::cost(CostTarget::pool(0, 4), N(1))},
        {"cost(st[1], k)", CExpr::cost(CostTarget::stage(1, 2), N(3))},
        {"blocksize(bf[2])", N(16)},
        {"blocksize(b16)", N(16)},
    };
    // `ASSERT` stops at the first row that fails to lower, because `*got` would be invalid.
    for (const auto& c : cases) {
        auto got = l->expr(expr_of(c.text));
        ASSERT_TRUE(got.has_value()) << c.text << ": " << shown(got.error());
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// Each message begins with the position of the offending part. `kv[1.5]` is refused as out of
// range just like `kv[4]`, and `kv[0 - 1]` folds before the message, which shows `kv[-1]`. `one`
// must be indexed even though its family has one member. Near misses suggest the declared name
// with its position.
TEST_F(Lowering, RefusalsCarryTheirMessagesAndPlaces) {
    const std::string near_rate =
        "1:1: unknown name `rat`\nhelp: did you mean name `rate`?\nnote: `rate` declared at 2:5";
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"queued(kv)", "1:8: pool `kv` is a family of 4; index it"},
        {"queued(one)", "1:8: pool `one` is a family of 1; index it"},
        {"queued(kv[4])", "1:8: pool `kv[4]` is out of range: `kv` has 4 member(s)"},
        {"queued(kv[1.5])", "1:8: pool `kv[1.5]` is out of range: `kv` has 4 member(s)"},
        {"queued(kv[0 - 1])", "1:8: pool `kv[-1]` is out of range: `kv` has 4 member(s)"},
        {"min(kv, 1)", "1:5: `min` reads `kv` as a number, but a pool is none: read `queued(kv)` or `holders(kv)`"},
        {"min(kv[1], 1)", "1:5: `min` reads `kv[…]` as a number, but a pool is none: read `queued(kv[…])` or `holders(kv[…])`"},
        {"min(gpu, 1)", "1:5: `min` reads `gpu` as a number, but a stage is none: read `budget_left(gpu)` or `work(gpu)`"},
        {"min(x[2], 1)", "1:5: `x[…]`: an attribute has no index: write `x`"},
        {"min(k[2], 1)", "1:5: `k[…]`: a number has no index: write `k`"},
        {"queued", "1:1: the context variable `queued` is now `waiting`"},
        {"1 + kvb", "1:5: the context variable `kvb` is now `kv_decode`"},
        {"pow(2, 3)", "1:1: unknown function `pow`: `pow(x, y)` is now `x ^ y`"},
        {"frob(1)", "1:1: unknown function `frob`"},
        {"~uniform(1)", "1:2: `~uniform` takes 2 argument(s)"},
        {"~zipf(1)", "1:2: unknown distribution `zipf`"},
        {"min(1)", "1:1: `min` takes 2 argument(s), got 1"},
        {"queued(1)", "1:1: `queued` expects a pool name here"},
        {"busy(zz)", "1:6: unknown stage `zz`\nhelp: declare this stage or use the name of an existing stage"},
        {"busy(gpv)", "1:6: unknown stage `gpv`\nhelp: did you mean stage `gpu`?\nnote: `gpu` declared at 5:3"},
        {"total(1)", "1:1: `total` takes the name of an `observe`, as `total(latency)`"},
        {"count(ttft)", "1:7: `count(ttft)`: `ttft` is not an `observe` of the program"},
        {"count(lat[0])", "1:7: `count(lat)`: `lat` is not an `observe` of the program"},
        {"rat", near_rate},
        {"2 * (1 + qqqq)", "1:10: unknown name `qqqq`\nhelp: declare a `let` constant or assign a session attribute before using it"},
        {"sum x in 2 (1)", "1:1: `sum x in`: `x` is also a session attribute\nhelp: give the index a name of its own"},
        {"sum kv in 2 (1)", "1:1: `sum kv in`: `kv` is also a pool\nhelp: give the index a name of its own"},
        {"sum i in 0 (i)", "1:1: `sum i in`'s count must be a positive integer, found 0"},
        {"cost()", "1:1: cost takes resources followed by an expression"},
        {"cost(1)", "1:1: cost requires at least one resource"},
        {"cost(1, 2)", "1:1: cost expects resource names before its expression"},
        {"cost(kv[7], 1)", "1:6: pool `kv[7]` is out of range: `kv` has 4 member(s)"},
        {"cost(kv, kv)", "1:10: `cost` reads `kv` as a number, but a pool is none: read `queued(kv)` or `holders(kv)`"},
        {"cost(zz, 1)", "1:1: unknown cost resource `zz`\nhelp: declare this cost resource or use the name of an existing cost resource"},
        {"cost(rat, 1)", "1:1: unknown cost resource `rat`\nhelp: did you mean cost resource `rate`?\nnote: `rate` declared at 2:5"},
        {"blocksize(kv, kv)", "1:1: `blocksize` takes one pool, got 2 argument(s)"},
        {"blocksize(2 * x)", "1:1: `blocksize` takes a pool, not an expression"},
        {"blocksize(bf)", "1:11: pool `bf` is a family of 3; index it"},
        {"blocksize(bf[~uniform(0, 2)])", "1:11: `blocksize`'s index draws, and the folded number would drop the draw"},
        {"blocksize(p)", "1:11: `blocksize(p)`: pool `p` has no `block`"},
        {"blocksize(nb)", "1:1: `blocksize(nb)` is NaN\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(expr_of(c.text)), c.want) << c.text;
}

// Forms the expression grammar refuses outside an engine or a cost annotation, built directly.
TEST_F(Lowering, FormsOnlyOtherContextsWrite) {
    // The built `request.hit` lowers to the `Hit` context variable.
    EXPECT_EQ(*l->expr(ast::Expr::var("request.hit")), CExpr::ctx(ir::CtxVar::Hit));
    // The index `~exp(1)` draws, so the built `cost` is refused instead of charging a drawn
    // member.
    ast::Ref drawn{diagnostic::Span{1, 6, 2}, "kv", expr_of("~exp(1)")};
    const ast::Expr c = ast::Expr::call("cost", {ast::Arg::ref(std::move(drawn)), ast::Arg::expr(ast::Expr::num(1))});
    EXPECT_EQ(refusal(c), "a cost type annotation cannot draw a member index");
}

TEST_F(Lowering, ReadsOfTheReply) {
    // `reply.x` reads the attribute `x`, slot 9.
    EXPECT_EQ(*l->expr(ast::Expr::var("reply.x")), CExpr::attr(kX));
    EXPECT_EQ(refusal(ast::Expr::var("reply.")),
              "unknown name `reply.`\nhelp: declare a `let` constant or assign a session attribute before using it");
    // The whole name is looked for, so the attribute `x` is no near name of `reply.z`.
    EXPECT_EQ(refusal(ast::Expr::var("reply.z")),
              "unknown name `reply.z`\nhelp: declare a `let` constant or assign a session attribute before using it");
}

TEST_F(Lowering, AnAttributeHidesTheContextVariableOfItsName) {
    // A separate fixture whose session sets an attribute named `now`; that attribute takes slot 9
    // and the name no longer lowers to the context variable.
    LinkFixture g;
    g.set_in_init({"now"});
    Linker& m = g.start();
    EXPECT_EQ(*m.expr(expr_of("now")), CExpr::attr(9));
}

TEST_F(Lowering, AnEngineFamilysMemberCountAcceptsItsUnindexedFamilies) {
    // With 4 members, an unindexed `kv` (also 4) lowers to the whole family, but `st`, with 2,
    // must still be indexed.
    l->engine_members = 4;
    EXPECT_EQ(*l->expr(expr_of("queued(kv)")), call1(Fun::Queued, ir::arg_pool(ir::ref(0, 4))));
    EXPECT_EQ(refusal(expr_of("busy(st)")), "1:6: stage `st` is a family of 2; index it");
}

TEST_F(Lowering, AFoldedIndexCountsItsAggregateTermsOnce) {
    // The index `sum i in 2 (i)` folds to 1, and its 2 terms are counted once.
    ASSERT_TRUE(l->expr(expr_of("queued(kv[sum i in 2 (i)])")).has_value());
    EXPECT_EQ(l->term_count, 2u);
    // This index reads `x` and cannot fold; it adds its own 2 terms, making 4.
    ASSERT_TRUE(l->expr(expr_of("queued(kv[sum i in 2 (x)])")).has_value());
    EXPECT_EQ(l->term_count, 4u);
}

TEST_F(Lowering, TheTermLimitRunsAcrossTheLinksAggregates) {
    // 4000 + 96 = 4096 fills the limit exactly, so the single term that follows makes 4097 and is
    // refused.
    ASSERT_TRUE(l->expr(expr_of("sum i in 4000 (i)")).has_value());
    ASSERT_TRUE(l->expr(expr_of("max i in 96 (x)")).has_value());
    EXPECT_EQ(l->term_count, 4096u);
    EXPECT_EQ(refusal(expr_of("1 + min i in 1 (x)")), "1:5: `min i in`: the program's aggregates write out 4097 terms, at most 4096");
}

TEST_F(Lowering, AnAggregateSeesOnlyObservationsAlreadyLowered) {
    // `ttft` is not yet an observation, so the aggregate is refused until `observe_slot` adds it.
    EXPECT_EQ(refusal(expr_of("largest(ttft)")), "1:9: `largest(ttft)`: `ttft` is not an `observe` of the program");
    // A new name gets the next slot, 1; an existing name returns its old slot.
    EXPECT_EQ(l->observe_slot("ttft"), 1u);
    EXPECT_EQ(l->observe_slot("lat"), 0u);
    EXPECT_EQ(*l->expr(expr_of("largest(ttft)")), CExpr::agg(ir::Agg::Largest, 1));
}

// The unread call lowers to its body, `1`, but each kept argument must still resolve. A
// reference's own error carries the reference's span, 3:7, while an error inside an index carries
// the index's span, 1:1.
TEST_F(Lowering, KeptArgumentsOfADefinitionCallMustResolve) {
    const auto unread = [](std::vector<ast::Arg> args) { return ast::Expr::unread(std::move(args), ast::Expr::num(1)); };
    const auto ref = [](std::string name, std::optional<ast::Expr> index = std::nullopt) {
        ast::Ref r{diagnostic::Span{3, 7, 2}, std::move(name), {}};
        if (index) r.index = std::move(*index);
        return ast::Arg::ref(std::move(r));
    };
    EXPECT_EQ(*l->expr(unread({ref("kv", expr_of("x")), ref("gpu"), ref("x")})), N(1));
    EXPECT_EQ(refusal(unread({ref("zz")})),
              "3:7: unknown name `zz`\nhelp: declare a `let` constant or assign a session attribute before using it");
    EXPECT_EQ(refusal(unread({ref("x", expr_of("1"))})), "3:7: `x[…]`: an attribute has no index: write `x`");
    EXPECT_EQ(refusal(unread({ref("kv", expr_of("qqqq"))})),
              "1:1: unknown name `qqqq`\nhelp: declare a `let` constant or assign a session attribute before using it");
    EXPECT_EQ(refusal(unread({ast::Arg::expr(expr_of("1 + queued"))})), "1:5: the context variable `queued` is now `waiting`");
}

TEST_F(Lowering, ConstantHooksAnswerFromTheLinkersTables) {
    // `constant` answers from the let table and suggests a near constant for a name that is not
    // one; `index_clash` names what an aggregate index would shadow, or nothing.
    EXPECT_EQ(*l->constant("k"), 3.0);
    EXPECT_EQ(l->constant("x").error().message, "`x` is not a constant\nhelp: did you mean constant `k`?");
    EXPECT_EQ(l->index_clash("rate"), "a `let` constant");
    EXPECT_EQ(l->index_clash("waiting"), "a name the language supplies");
    EXPECT_EQ(l->index_clash("gpu"), "a stage");
    EXPECT_EQ(l->index_clash("i"), std::nullopt);
    // A constant position reads a reference as a number through the same refusals.
    EXPECT_EQ(shown(l->eval_const(expr_of("min(kv, 1)")).error()),
              "1:5: `min` reads `kv` as a number, but a pool is none: read `queued(kv)` or `holders(kv)`");
}

// The interface: the server takes `prompt` and replies `ans`; the workload sets `hist` and reads
// it with the built-ins; the server sets `srv`, `ans` and `q.done`.
class Sides : public ::testing::Test {
protected:
    LinkFixture f;
    Linker* l = nullptr;

    void SetUp() override {
        // `hist` and `prompt` are set in the workload's init; the session sets `srv`, `ans` and
        // `q.done`, which makes them server attributes.
        f.set_in_init({"hist", "prompt"});
        f.program.session = {ast::Stmt{ast::Stmt::Set{"srv", ast::Expr::num(0)}},
                             ast::Stmt{ast::Stmt::Set{"ans", ast::Expr::num(0)}},
                             ast::Stmt{ast::Stmt::Set{"q.done", ast::Expr::num(0)}}};
        // `prompt` is the server's one parameter and `ans` its one reply. The other two lists hold
        // the names the workload itself may read, and the later one also includes `serial`.
        f.program.interface = ast::Interface{{"prompt"}, {"ans"}, {"hist", "new", "think"}, {"hist", "new", "think", "serial"}};
        l = &f.start();
    }

    // `stmt_side` selects which side's checks apply while lowering; `nullopt` turns them off.
    std::string read(std::optional<ir::Side> side, const std::string& name) {
        l->stmt_side = side;
        auto r = l->expr(ast::Expr::var(name));
        return r ? "lowered" : shown(r.error());
    }
};

// The server may read its parameter and the attributes it sets. The workload may read its own
// attributes, `serial`, `reply.ans` and context variables. Each refusal's help is chosen by where
// the name comes from: a draw, a workload attribute, the reply, a server attribute, or a dotted
// name that needs renaming first.
TEST_F(Sides, EachSideReadsOnlyItsOwnNames) {
    const std::string send_help = "\nhelp: add `{}` to `server (…)` and bind it in the workload's `send (…)`";
    const struct {
        std::optional<ir::Side> side;
        std::string name;
        std::string want;
    } cases[] = {
        {ir::Side::Server, "new",
         "the server reads `new`, which a turn draws; a request carries `prompt`\nhelp: add `new` to `server (…)` "
         "and bind it in the workload's `send (…)`"},
        {ir::Side::Server, "hist",
         "the server reads `hist`, which the workload sets; a request carries `prompt`\nhelp: add `hist` to "
         "`server (…)` and bind it in the workload's `send (…)`"},
        {ir::Side::Server, "prompt", "lowered"},
        {ir::Side::Server, "srv", "lowered"},
        {ir::Side::Workload, "hist", "lowered"},
        {ir::Side::Workload, "serial", "lowered"},
        {ir::Side::Workload, "prompt",
         "the workload reads `prompt`, the server's parameter: `send` binds it, and the workload reads its own "
         "attributes"},
        {ir::Side::Workload, "ans",
         "the workload reads `ans`, which the server sets; the reply carries `ans`\nhelp: read the reply: `reply.ans`"},
        {ir::Side::Workload, "srv",
         "the workload reads `srv`, which the server sets; the reply carries `ans`\nhelp: add `srv` to the server's "
         "`reply (…)` and read `reply.srv`"},
        {ir::Side::Workload, "q.done",
         "the workload reads `q.done`, which the server sets; the reply carries `ans`\nhelp: set it under a name in "
         "the server (`set x = q.done;`), add `x` to `reply (…)` and read `reply.x`"},
        {ir::Side::Workload, "reply.ans", "lowered"},
        {ir::Side::Workload, "now", "lowered"},
        // Without a lowering side no check runs.
        {std::nullopt, "new", "lowered"},
        {std::nullopt, "prompt", "lowered"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.side, c.name), c.want) << c.name;
}

TEST_F(Sides, AServerWithoutParametersCarriesNothing) {
    // The linker reads the interface when it lowers, so clearing the parameters after `start()`
    // changes the message to "carries nothing".
    f.program.interface->send.clear();
    EXPECT_EQ(read(ir::Side::Server, "think"),
              "the server reads `think`, which a turn draws; a request carries nothing\nhelp: add `think` to "
              "`server (…)` and bind it in the workload's `send (…)`");
}

TEST(ParsedProgram, LowersOverTheDeclaredNames) {
    LinkFixture f;
    // The parsed source gives `rate`, the stage `gpu` and the let `cap`, along with their
    // positions. The pools are added after parsing and before `start()`.
    f.parse("let rate = 2;\nfn main() {\n  stage gpu : delay;\n  let cap = rate * 2;\n}\n");
    f.program.pools = {pool_decl("kv", 2, true)};
    Linker& l = f.start();
    auto b = l.block(block_of("{ run gpu (cap); }"));
    ASSERT_TRUE(b.has_value()) << shown(b.error());
    ASSERT_EQ(l.blocks[*b].size(), 1u);
    const auto* run = l.blocks[*b][0].as<ir::CStmt::Run>();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->stage, ir::ref(0));
    // `cap = rate * 2` folds to 4 as the run's work.
    EXPECT_EQ(run->work, N(4));
    EXPECT_EQ(shown(l.expr(expr_of("capp + 1")).error()),
              "1:1: unknown name `capp`\nhelp: did you mean name `cap`?\nnote: `cap` declared at 4:7");
    EXPECT_EQ(shown(l.expr(expr_of("busy(gpv)")).error()),
              "1:6: unknown stage `gpv`\nhelp: did you mean stage `gpu`?\nnote: `gpu` declared at 3:9");
}

TEST(PairedStations, EachFileNamesOnlyItsOwnStagesAndPools) {
    LinkFixture f;
    // Only `wst` is listed as a workload stage.
    f.program.stages = {stage_decl("wst"), stage_decl("dst"), stage_decl("tool")};
    f.program.workload_stages = std::vector<std::string>{"wst"};
    Linker& l = f.start();
    const struct {
        std::optional<ir::Side> side;
        std::string text;
        std::string want;
    } cases[] = {
        {ir::Side::Server, "busy(wst)",
         "1:6: stage `wst` is the workload file's: the deployment runs on and holds its own stages and pools"},
        {ir::Side::Server, "busy(dst)", "lowered"},
        {ir::Side::Workload, "busy(dst)",
         "1:6: stage `dst` is the deployment file's: the workload runs on and holds its own stages and pools, and "
         "sends the server what it runs"},
        {ir::Side::Workload, "busy(tool)", "lowered"},
        {ir::Side::Workload, "busy(wst)", "lowered"},
        {ir::Side::Workload, "cost(dst, 1)",
         "1:6: stage `dst` is the deployment file's: the workload runs on and holds its own stages and pools, and "
         "sends the server what it runs"},
        {std::nullopt, "busy(wst)", "lowered"},
    };
    for (const auto& c : cases) {
        l.stmt_side = c.side;
        auto r = l.expr(expr_of(c.text));
        EXPECT_EQ(r ? "lowered" : shown(r.error()), c.want) << c.text;
    }
}

TEST(Lookups, DeclarationsAndFamiliesByKind) {
    LinkFixture f;
    // Pool `a`, stage `a` and a definition `a` share a name, so each lookup must answer by its
    // kind.
    f.program.pools = {pool_decl("a", 2, true), pool_decl("b")};
    f.program.pools[0].span = diagnostic::Span{4, 9, 1};
    f.program.stages = {stage_decl("a")};
    f.program.stages[0].span = diagnostic::Span{6, 3, 1};
    f.program.definitions = {{"a", diagnostic::Span{1, 5, 1}}};
    Linker& l = f.start();
    EXPECT_EQ(l.declaration("stage", "a"), (diagnostic::Span{6, 3, 1}));
    EXPECT_EQ(l.declaration("pool", "a"), (diagnostic::Span{4, 9, 1}));
    EXPECT_EQ(l.declaration("name", "a"), (diagnostic::Span{1, 5, 1}));
    EXPECT_EQ(l.declaration("pool", "zz"), std::nullopt);
    // Only the pool `a` is declared as a family; the stage and the name `a` are not.
    EXPECT_TRUE(l.declared_family("pool", "a"));
    EXPECT_FALSE(l.declared_family("stage", "a"));
    EXPECT_FALSE(l.declared_family("name", "a"));
    // `attr` returns the slot of a known attribute (`cached` 0, `computed` 8) and appends an
    // unknown one at the next slot, 9. A second call for `fresh` returns that same slot.
    EXPECT_EQ(l.attr("cached"), 0u);
    EXPECT_EQ(l.attr("computed"), 8u);
    EXPECT_EQ(l.attr("fresh"), 9u);
    EXPECT_EQ(l.attr("fresh"), 9u);
    EXPECT_EQ(l.attrs.back(), "fresh");
}

}  // namespace
}  // namespace vorn::frontend::link
