// The link driver over parsed programs: its own messages and their places, the order of its
// passes (which decides the fault reported), `let` folding with program arguments, the arrival
// process, the run settings and the assembled program.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "frontend/link/link.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "link_fixture.hpp"

namespace vorn::frontend::link {
namespace {

using testing::shown;

// Tests that run `link_located` on programs parsed from source text or built by hand, then compare
// the rendered outcome ("line:col: message", a bare message, or "linked") or inspect fields of the
// linked `ir::Program`. `parsed`, `outcome`, `with_horizon` and `workload_with` are shared by the
// tests. Several tests give a program two faults and check which one is reported, which fixes the
// order of the link passes: main and program arguments first, workload blocks before the horizon
// check, pools before stages, and gauges before claims. `kNanHelp` is the tail that each NaN
// message below ends with.
constexpr std::string_view kNanHelp = "\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not";

// A deployment with two program arguments, `n` sizing a pool.
constexpr std::string_view kArgs =
    "use \"std/args\";\nfn main() {\n  let n = args.number(\"n\", 2);\n  let m = args.number(\"m\", 3);\n"
    "  pool kv { cap (n * 4); }\n  pool w { cap (m); }\n}\n";

// The smallest deployment used here: one fifo stage. It links once a horizon is supplied, and it
// is also the deployment half of most paired programs.
constexpr std::string_view kDeployment = "fn main() {\n  stage s : fifo(2);\n}\n";

// Overrides with only the horizon set. With no horizon at all the link fails with the no-horizon
// message (see `PassOrderDecidesTheFaultReported`), so most tests start from this.
Overrides with_horizon(double h = 100) {
    Overrides o;
    o.horizon = h;
    return o;
}

// The program of `deployment`, paired with `workload` when one is given.
ast::Program parsed(std::string_view deployment, std::optional<std::string_view> workload = std::nullopt) {
    if (workload) {
        // A workload's turns are handled by a server: a deployment without one gets an empty one.
        std::string d(deployment);
        // The search is for the word anywhere in the text, and the insertion goes before the last
        // `}`, the one closing `fn main`. For example, `kDeployment` becomes "fn main() {\n  stage
        // s : fifo(2);\nserver { } }\n".
        if (d.find("server") == std::string::npos) d.insert(d.rfind('}'), "server { } ");
        auto p = parser::parse_paired(paired::Paired(d, *workload, "d.vn", "w.vn"), {}, {});
        if (p) return std::move(*p);
        // A parse failure marks the test failed but returns a default-constructed program, so the
        // caller's later expectations run against that program.
        ADD_FAILURE() << p.error();
        return {};
    }
    auto p = parser::parse_with(deployment, {}, {});
    if (p) return std::move(*p);
    ADD_FAILURE() << deployment << "\n" << parser::display(p.error());
    return {};
}

// "line:col: message" of the link's failure, or "linked".
std::string outcome(const ast::Program& program, const Overrides& o) {
    // `shown` renders the error, with a "line:col: " prefix only when the error carries a place.
    // The NaN test shows both forms.
    auto linked = link_located(program, o);
    return linked ? std::string("linked") : shown(linked.error());
}

// Each clause goes on its own line, indented two spaces, inside `workload { … }`.
std::string workload_with(std::string_view clauses) { return "workload {\n  " + std::string(clauses) + "\n}\n"; }

// `set` only records the override and returns no error, even for an unknown name. The name is
// checked by the link against the `args.number` declarations, and the message lists those
// declarations in order, or "(none)".
TEST(LinkDriver, MainAndProgramArgumentsAreCheckedFirst) {
    Overrides unknown = with_horizon();
    ASSERT_EQ(unknown.set("x", "1"), std::nullopt);
    // This program has no `fn main`, so that fault wins over the unknown argument `x`.
    EXPECT_EQ(outcome(parsed("let a = 1;"), unknown), "missing `fn main()`: definitions do not execute by themselves")
        << "before overrides are looked at";
    const std::string help = "\nhelp: only inputs declared with `args.number` can be supplied; available arguments: ";
    EXPECT_EQ(outcome(parsed(kArgs), unknown), "unknown program argument `x`" + help + "n, m");
    EXPECT_EQ(outcome(parsed(kDeployment), unknown), "unknown program argument `x`" + help + "(none)");
    Overrides later = with_horizon();
    ASSERT_EQ(later.set("n", "1"), std::nullopt);
    ASSERT_EQ(later.set("y", "1"), std::nullopt);
    // `n` is declared, so the first unknown override, `y`, is the one reported.
    EXPECT_EQ(outcome(parsed(kArgs), later), "unknown program argument `y`" + help + "n, m");
}

TEST(LinkDriver, OverridesReplaceArgumentsLastOneWinning) {
    const ast::Program program = parsed(kArgs);
    using Set = std::pair<std::string, std::string>;
    struct Case {
        std::vector<Set> sets;
        double kv;  // n * 4
        double w;   // m
    };
    // With no overrides the defaults give n=2, so kv = 8, and m=3. Setting n to 4 and then 8 keeps
    // the last value: 8*4 = 32. The text "n + 1" for m reads the current n: 2+1 = 3, which happens
    // to equal the default. After n=5 it gives 6, and kv becomes 20.
    const Case cases[] = {
        {{}, 8, 3},
        {{{"n", "4"}, {"n", "8"}}, 32, 3},
        {{{"m", "n + 1"}}, 8, 3},
        {{{"n", "5"}, {"m", "n + 1"}}, 20, 6},
    };
    for (const Case& c : cases) {
        Overrides o = with_horizon();
        for (const auto& [name, text] : c.sets) ASSERT_EQ(o.set(name, text), std::nullopt);
        auto linked = link_located(program, o);
        ASSERT_TRUE(linked) << shown(linked.error());
        ASSERT_EQ(linked->program.pools.size(), 2u);
        // Pools come out in declaration order: `kv` first, then `w`.
        EXPECT_EQ(linked->program.pools[0].cap, c.kv) << c.sets.size();
        EXPECT_EQ(linked->program.pools[1].cap, c.w) << c.sets.size();
    }
    Overrides reads_later = with_horizon();
    // `n`'s `let` precedes `m`'s, so an override of `n` cannot read `m`. The resulting message has
    // no place prefix.
    ASSERT_EQ(reads_later.set("n", "m"), std::nullopt);
    EXPECT_TRUE(outcome(program, reads_later).starts_with("the program argument `n`: `m` is not a constant\n"))
        << "an argument reads only the `let`s before it; the failure has no place";
}

TEST(LinkDriver, ANanValueIsPlacedOnlyWhenTheProgramWroteIt) {
    Overrides o = with_horizon();
    ASSERT_EQ(o.set("n", "0/0"), std::nullopt);
    EXPECT_EQ(outcome(parsed(kArgs), o), "the program argument `n`: the value is NaN" + std::string(kNanHelp));
    EXPECT_EQ(outcome(parsed("fn main() {\n  let n = sqrt(-1);\n}\n"), with_horizon()),
              "2:11: `let n` is NaN" + std::string(kNanHelp));
    // An operator expression carries no place of its own; its names and calls do.
    EXPECT_EQ(outcome(parsed("fn main() {\n  let n = 0/0;\n}\n"), with_horizon()), "`let n` is NaN" + std::string(kNanHelp));
}

// The workload block's unknown `y` is reported even though no horizon is given, so block checks
// run before the horizon check. With a correct block, the missing horizon becomes the fault.
// Warm-up must be strictly below the horizon: 5 against 5 fails, 4.5 against 5 links, and horizon
// 0 fails because warm-up defaults to 0.
TEST(LinkDriver, PassOrderDecidesTheFaultReported) {
    const std::string no_horizon = "no horizon: supply --horizon T, --instance FILE, or Overrides.horizon";
    const ast::Program bad_block = parsed(kDeployment, workload_with("init { set x = y; }"));
    const std::string block_fault = outcome(bad_block, Overrides{});
    // Only the tail is compared, so the place prefix of the block fault is not pinned here.
    EXPECT_TRUE(block_fault.ends_with(": unknown name `y`\nhelp: did you mean name `x`?\nnote: `x` declared at 5:14"))
        << "a block fault comes first: " << block_fault;
    EXPECT_EQ(outcome(parsed(kDeployment, workload_with("init { set x = 1; }")), Overrides{}), no_horizon);
    EXPECT_EQ(outcome(parsed(kDeployment), Overrides{}), no_horizon);

    Overrides equal = with_horizon(5);
    equal.warmup = 5;
    EXPECT_EQ(outcome(parsed(kDeployment), equal), "warmup must be below the horizon");
    EXPECT_EQ(outcome(parsed(kDeployment), with_horizon(0)), "warmup must be below the horizon") << "warm-up defaults to 0";
    equal.warmup = 4.5;
    EXPECT_EQ(outcome(parsed(kDeployment), equal), "linked");
}

TEST(LinkDriver, DeclarationFaults) {
    // Only the first repeat, at 4:8, is reported, with a note pointing at the first declaration.
    // The stage `s` between the pools does not break this, and the third `kv` goes unmentioned.
    const std::string dup = "fn main() {\n  pool kv { }\n  stage s : delay;\n  pool kv { }\n  pool kv { }\n}\n";
    EXPECT_EQ(outcome(parsed(dup), with_horizon()),
              "4:8: duplicate pool `kv`\nnote: first declared at 2:8\nhelp: rename or remove the duplicate declaration");
    EXPECT_EQ(outcome(parsed("fn main() {\n  stage s : delay;\n  stage s : fifo(2);\n}\n"), with_horizon()),
              "3:9: duplicate stage `s`\nnote: first declared at 2:9\nhelp: rename or remove the duplicate declaration");
    // A bad pool `block` is reported with no place, while the fifo fault below is placed at the
    // stage name (column 9).
    EXPECT_EQ(outcome(parsed("fn main() {\n  pool kv { block (0); }\n}\n"), with_horizon()), "pool `kv`: block must be positive");
    EXPECT_EQ(outcome(parsed("fn main() {\n  stage s : fifo(2.5);\n}\n"), with_horizon()),
              "2:9: stage `s`: fifo servers must be a positive integer\nhelp: a stage without contention, where every "
              "job starts at once, is a delay stage: `stage s : delay;`");
    // Both the pool and the stage are faulty; the pool's fault is the one reported.
    EXPECT_EQ(outcome(parsed("fn main() {\n  pool kv { block (0); }\n  stage s : fifo(inf);\n}\n"), with_horizon()),
              "pool `kv`: block must be positive")
        << "pools are lowered before stages";
}

TEST(LinkDriver, ArrivalProcesses) {
    const std::string count = ": a count is a whole number from 1 to 1000000";
    // Counts must be whole numbers in [1, 1000000]. Zero, a fraction, one past the top and `inf`
    // are refused for `closed`, and zero for `batch`. Both ends, 1 and 1000000, link. A NaN
    // poisson rate gets the shared NaN help.
    const std::pair<std::string_view, std::string> cases[] = {
        {"arrive closed (0);", "the closed population is 0" + count},
        {"arrive closed (2.5);", "the closed population is 2.5" + count},
        {"arrive closed (1000001);", "the closed population is 1000001" + count},
        {"arrive closed (inf);", "the closed population is inf" + count},
        {"arrive batch (0);", "the batch size is 0" + count},
        {"arrive closed (1);", "linked"},
        {"arrive closed (1000000);", "linked"},
        {"arrive poisson (0/0);", "the poisson rate is NaN" + std::string(kNanHelp)},
    };
    for (const auto& [clause, message] : cases) {
        EXPECT_EQ(outcome(parsed(kDeployment, workload_with(clause)), with_horizon()), message) << clause;
    }
    // `VORN_ASSERT` is used instead of a gtest `ASSERT_*` because those only work in functions
    // returning void, and this lambda returns the arrival.
    const auto arrival = [](std::string_view clause) {
        auto linked = link_located(parsed(kDeployment, workload_with(clause)), with_horizon());
        VORN_ASSERT(linked.has_value(), "a test arrival links");
        return linked->program.arrival;
    };
    // A constant renewal gap is folded: `2 * 3` lowers to `num(6)`. A drawn gap `~exp(1)` stays a
    // Sample expression. A workload with no `arrive` clause yields the default `CArrival`.
    EXPECT_EQ(arrival("arrive closed (7);"), (ir::CArrival{ir::CArrival::Closed{7}}));
    EXPECT_EQ(arrival("arrive poisson (2);"), (ir::CArrival{ir::CArrival::Poisson{2}}));
    EXPECT_EQ(arrival("arrive renewal (2 * 3);"), (ir::CArrival{ir::CArrival::Renewal{ir::CExpr::num(6)}}));
    const ir::CArrival drawn = arrival("arrive renewal (~exp(1));");
    ASSERT_EQ(drawn.kind(), ir::CArrival::Kind::Renewal);
    EXPECT_EQ(std::get<ir::CArrival::Renewal>(drawn.v).gap.kind(), ir::CExpr::Kind::Sample);
    EXPECT_EQ(arrival("init { set x = 1; }"), ir::CArrival{});
}

TEST(LinkDriver, AFailedTrialFoldOfARenewalCountsItsTermsOnce) {
    // The aggregate limit is 4096 written-out terms. A sum over 3000 terms links; one over 4097
    // fails, and the message counts exactly 4097, not a doubled figure.
    EXPECT_EQ(outcome(parsed(kDeployment, workload_with("arrive renewal (sum i in 3000 (~exp(1)));")), with_horizon()),
              "linked");
    const std::string over = outcome(parsed(kDeployment, workload_with("arrive renewal (sum i in 4097 (~exp(1)));")),
                                     with_horizon());
    EXPECT_NE(over.find("the program's aggregates write out 4097 terms, at most 4096"), std::string::npos) << over;
}

TEST(LinkDriver, GaugesThenClaimsWrapTheirFailures) {
    const std::string unknown = "unknown name `q`\nhelp: declare a `let` constant or assign a session attribute before using it";
    // The claim comes first in the text, but the gauge's fault (4:13) is reported because gauges
    // are lowered first. Each failure is prefixed with the gauge or claim it belongs to.
    EXPECT_EQ(outcome(parsed("fn main() {\n  stage s : delay;\n  claim c : every iteration of s (q);\n  gauge g = q;\n}\n"),
                      with_horizon()),
              "4:13: gauge `g`: " + unknown)
        << "gauges are lowered before claims";
    EXPECT_EQ(outcome(parsed("fn main() {\n  stage s : delay;\n  claim c : every iteration of s (q);\n}\n"), with_horizon()),
              "3:35: claim `c`: " + unknown);
    auto linked = link_located(parsed("fn main() {\n  stage s : delay;\n  stage e : delay;\n  claim c : every iteration of e (1);\n}\n"),
                               with_horizon());
    ASSERT_TRUE(linked) << shown(linked.error());
    ASSERT_EQ(linked->program.claims.size(), 1u);
    // The claim's stage `e` is the second stage declared, so it lowers to stage index 1 in
    // `EveryIteration{1}`.
    EXPECT_EQ(linked->program.claims[0].kind, (ir::ClaimKind{ir::ClaimKind::EveryIteration{1}}));
}

TEST(LinkDriver, ALetMayNotNameASessionAttribute) {
    // The program is built by hand, so no parser check stands in front of the linker's. `has_main`
    // is set explicitly so that the main check passes.
    ast::Program program;
    program.has_main = true;
    program.lets = {ast::Binding{"x", ast::Expr::num(1)}};
    program.session = {ast::Stmt{ast::Stmt::Set{"y", ast::Expr::num(2)}}, ast::Stmt{ast::Stmt::Set{"x", ast::Expr::num(2)}}};
    EXPECT_EQ(outcome(program, Overrides{}), "`x` is both a `let` constant and a session attribute")
        << "even when the constant is never read, and before the horizon is looked at";
    // `tokens` is refused as a `let` name because the language supplies it.
    program.lets = {ast::Binding{"tokens", ast::Expr::num(1)}};
    EXPECT_TRUE(outcome(program, Overrides{}).starts_with("`tokens` is a name the language supplies, read in an engine's "));
}

TEST(LinkDriver, HiddenNamesAreSessionAttributes) {
    // The parser refuses a workload's `hidden` that the server does not hide; the linker's own
    // check stands behind it for a tree that arrives otherwise.
    const auto hiding = [](std::string_view init) {
        ast::Program program = parsed(kDeployment, workload_with("init { " + std::string(init) + " }"));
        // `hidden` is added after parsing, so only the linker's check sees it.
        if (program.workload) program.workload->hidden.push_back("a");
        return program;
    };
    EXPECT_EQ(outcome(hiding("set b = 1;"), with_horizon()), "`hidden a`: the workload neither sends nor sets `a`");
    auto linked = link_located(hiding("set b = 1; set a = 2;"), with_horizon());
    ASSERT_TRUE(linked) << shown(linked.error());
    // Session attributes follow the nine built-in slots (0–8, as `TheAssembledProgram` lists them)
    // in order of first assignment. So `b` is slot 9 and `a` is slot 10.
    EXPECT_EQ(linked->program.hidden, (std::vector<ir::Slot>{10}));
}

TEST(LinkDriver, DeclaredTypesMustMatchTheAssignments) {
    const auto with_session = [](std::string_view block) {
        ast::Program program = parsed("fn main() {\n  stage s : delay;\n}\n");
        // The parsed session is replaced by a block built with stage `s` in scope.
        program.session = testing::block_of(block, {.stages = {"s"}});
        return program;
    };
    const std::string tail = " but its assignments do not have that type; a Cost needs a named resource conversion";
    const std::pair<std::string_view, std::string> cases[] = {
        {"{ Size x = 2; }", "linked"},
        {"{ Cost c = { s: 1 }; }", "linked"},
        {"{ Size x = cost(s, 1); }", "`x` is declared Size" + tail},
    };
    for (const auto& [block, message] : cases) {
        EXPECT_EQ(outcome(with_session(block), with_horizon()), message) << block;
    }
    auto linked = link_located(with_session("{ Cost c = { s: 1 }; set y = c.s; }"), with_horizon());
    ASSERT_TRUE(linked) << shown(linked.error());
    const ir::Program& p = linked->program;
    // Nine built-ins, then `c.s` at 9 and `y` at 10. `y` takes the Cost type of `c.s`, from which
    // it is assigned.
    ASSERT_EQ(p.attrs.size(), 11u);
    EXPECT_EQ(p.attrs[9], "c.s");
    EXPECT_EQ(p.attr_types[9].kind(), ir::ValueType::Kind::Cost);
    EXPECT_EQ(p.attr_types[10], p.attr_types[9]) << "types are inferred through assignments";
}

TEST(LinkDriver, CostRecordsMayNotTakeAnotherName) {
    const std::string conflict = "Cost record `{}` conflicts with a scalar attribute, constant, or resource; give it a separate name";
    // The parser refuses a server's record named like a declaration; the linker's own check stands
    // behind it for a tree whose session holds one.
    const auto record = [](std::string_view decls, std::string_view name) {
        ast::Program program = parsed("fn main() {\n  " + std::string(decls) + "\n  stage s : delay;\n}\n");
        program.session = testing::block_of("{ Cost " + std::string(name) + " = { s: 1 }; set r = 1; }",
                                            {.stages = {"s"}});
        program.costs = {ast::CostRecord{std::string(name), {"s"}}};
        return program;
    };
    // A record named like a pool family, a stage, or a `let` is refused. The same name `c` links
    // once no `let c` exists.
    const std::tuple<std::string_view, std::string_view> cases[] = {
        {"pool kv[2] { }", "kv"},
        {"", "s"},
        {"let c = 1;", "c"},
    };
    for (const auto& [decls, name] : cases) {
        std::string want = conflict;
        // The conflict name is substituted for the `{}` placeholder in the template.
        want.replace(want.find("{}"), 2, name);
        EXPECT_EQ(outcome(record(decls, name), with_horizon()), want) << decls;
    }
    EXPECT_EQ(outcome(record("", "c"), with_horizon()), "linked");

    ast::Program attribute = parsed("fn main() {\n  stage s : delay;\n}\n");
    // `r` is set before `Cost r` is declared, so the record clashes with a scalar session
    // attribute.
    attribute.session = testing::block_of("{ set r = 1; Cost r = { s: 1 }; }", {.stages = {"s"}});
    attribute.costs = {ast::CostRecord{"r", {"s"}}};  // as the program grammar collects it
    std::string want = conflict;
    want.replace(want.find("{}"), 2, "r");
    EXPECT_EQ(outcome(attribute, with_horizon()), want) << "a session attribute";
}

TEST(LinkDriver, TheAssembledProgram) {
    const ast::Program program =
        parsed("fn main() {\n  pool kv[2] { block (16); }\n  stage s : fifo(2);\n  stage d : delay;\n  gauge g = 2;\n}\n",
               workload_with("arrive poisson (1);\n  trace \"t.csv\" ordered;\n  init { set x = 1; set y = x; }\n"
                             "  turn { set y = 2; set z = 3; }"));
    Overrides o = with_horizon(50);
    o.warmup = 5;
    o.seed = 9;
    o.arrivals = 12;
    auto linked = link_located(program, o);
    ASSERT_TRUE(linked) << shown(linked.error());
    const ir::Program& p = linked->program;
    EXPECT_EQ(p.version, ir::kIrVersion);
    // Nine built-ins come first, then the workload's attributes in order of first assignment: x
    // and y from init, then z from the turn.
    EXPECT_EQ(p.attrs, (std::vector<std::string>{"cached", "serial", "turn_no", "new", "out", "think", "more", "forced",
                                                 "computed", "x", "y", "z"}));
    EXPECT_EQ(p.attr_types.size(), p.attrs.size());
    // Block indices are fixed: init 0, turn 1, session 2. `spans` runs parallel to `blocks`, with
    // one span per statement.
    EXPECT_EQ((std::vector<ir::BlockIdx>{p.init, p.turn, p.session}), (std::vector<ir::BlockIdx>{0, 1, 2}));
    EXPECT_EQ(p.blocks[p.init].size(), 2u);
    EXPECT_EQ(p.blocks[p.turn].size(), 2u);
    EXPECT_EQ(linked->spans.size(), p.blocks.size());
    EXPECT_EQ(linked->spans[p.init].size(), 2u);
    EXPECT_EQ(p.pools.size(), 2u);
    EXPECT_EQ(p.stages.size(), 2u);
    EXPECT_EQ(p.trace, "t.csv");
    EXPECT_TRUE(p.trace_ordered);
    // Horizon, warm-up, seed and arrival count are copied from the overrides into the program.
    EXPECT_EQ((std::tuple{p.horizon, p.warmup, p.seed, p.arrivals}), (std::tuple{50.0, 5.0, std::uint64_t{9}, std::optional<std::uint64_t>(12)}));
    EXPECT_EQ(p.gauges, (std::vector<ir::Gauge>{{"g", ir::CExpr::num(2)}}));
    // 8 is the index of "computed" in the attribute list above.
    EXPECT_EQ(p.slot_computed, 8u);

    auto defaults = link_located(parsed(kDeployment), with_horizon());
    ASSERT_TRUE(defaults) << shown(defaults.error());
    const ir::Program& d = defaults->program;
    // Defaults without overrides: warm-up 0, seed 1, and no arrival count.
    EXPECT_EQ((std::tuple{d.warmup, d.seed, d.arrivals}), (std::tuple{0.0, std::uint64_t{1}, std::optional<std::uint64_t>()}));
    EXPECT_EQ(d.arrival, ir::CArrival{});
    EXPECT_EQ(d.blocks.size(), 3u) << "two empty roots for a program without a workload, then the session";
    EXPECT_TRUE(d.blocks[d.init].empty() && d.blocks[d.turn].empty());
}

}  // namespace
}  // namespace vorn::frontend::link
