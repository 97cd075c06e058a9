/*
 * Tests the printer in ir/print. show_num_exact and show_num format numbers, and write_expr and
 * show_expr print expressions with the fewest parentheses that keep precedence and associativity.
 * Other printers cover pool and stage references, cost targets, guards and Moment values. Most
 * tests print against named_program, whose attribute, pool, stage, observation and register tables
 * supply the names, and an index past a table prints "?". show_expr quotes names by default,
 * escaping some characters and cutting long names; NameForm::Raw keeps them unchanged.
 */
#include "ir/print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vorn::ir;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

CExpr bin(BinOp op, CExpr a, CExpr b) { return CExpr::binary(op, std::move(a), std::move(b)); }
CExpr num(double v) { return CExpr::num(v); }

// Attribute slots 9 to 12 are a, b, c and i, which the expression tables use. Pools 0 and 1 are
// both named kv with indices 0 and 1, pool 2 is slots, stage 0 is gpu, observation 0 is lat, and
// register 0 is budget.
Program named_program() {
    Program p;
    p.attrs = {"cached", "serial", "turn_no", "new", "out", "think", "more", "forced", "computed", "a", "b", "c", "i"};
    p.pools.push_back(CPool{.name = "kv", .index = 0});
    p.pools.push_back(CPool{.name = "kv", .index = 1});
    p.pools.push_back(CPool{.name = "slots"});
    p.stages.push_back(CStage{.name = "gpu", .index = {}, .kind = {CStageKind::Fifo{1}}});
    p.observes = {"lat"};
    p.registers.push_back(Register{"budget", 0, 1});
    return p;
}

}  // namespace

TEST(ShowNumExact, Table) {
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {3, "3"},         {-0.0, "0"},      {1e15, "1e15"},   {999999999999999, "999999999999999"},
        {1.5, "1.5"},     {0.0001, "1e-4"}, {0.25, "0.25"},   {1e21, "1e21"},
        {0.5, "0.5"},     {-7, "-7"},       {kInf, "inf"},    {-kInf, "-inf"},
        {std::nan(""), "nan"}, {1.5e-7, "1.5e-7"}, {123.5, "123.5"}, {2e15, "2e15"},
        {1234567890123456.0, "1234567890123456"}, {-1e-4, "-1e-4"}, {0.001, "1e-3"}, {0.01, "0.01"},
    };
    for (const auto& c : cases) EXPECT_EQ(show_num_exact(c.x), c.want) << c.want;
}

// Long binary residues are rounded away: 0.1+0.2 prints 0.3, and 1/3 and 123.456789123456 are cut
// to 12 significant digits. Yet 2.9999999999999 prints whole, where 12-digit rounding would give
// 3.
TEST(ShowNum, Table) {
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {0.1 + 0.2, "0.3"},
        {1.0 / 3.0, "0.333333333333"},
        {2.0 / 3.0, "0.666666666667"},
        {2.9999999999999, "2.9999999999999"},
        {123.456789123456, "123.456789123"},
        {1e-20 / 3, "3.33333333333e-21"},
        {42, "42"},
        {kInf, "inf"},
        {std::nan(""), "nan"},
        {-0.5, "-0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(show_num(c.x), c.want) << c.want;
}

// Same-precedence chains print without parentheses on the left and with them on the right, except
// ^, which groups to the right. A negative operand of ^ or *, including a negative literal, is
// parenthesised, but + and - print "a + -2".
TEST(WriteExpr, PrecedenceTable) {
    Program p = named_program();
    auto a = [] { return CExpr::attr(9); };
    auto b = [] { return CExpr::attr(10); };
    auto c = [] { return CExpr::attr(11); };
    struct Case {
        CExpr e;
        const char* want;
    };
    std::vector<Case> cases;
    cases.push_back({bin(BinOp::Add, a(), bin(BinOp::Mul, b(), c())), "a + b * c"});
    cases.push_back({bin(BinOp::Mul, bin(BinOp::Add, a(), b()), c()), "(a + b) * c"});
    cases.push_back({bin(BinOp::Sub, bin(BinOp::Sub, a(), b()), c()), "a - b - c"});
    cases.push_back({bin(BinOp::Sub, a(), bin(BinOp::Sub, b(), c())), "a - (b - c)"});
    cases.push_back({bin(BinOp::Pow, a(), bin(BinOp::Pow, b(), c())), "a ^ b ^ c"});
    cases.push_back({bin(BinOp::Pow, bin(BinOp::Pow, a(), b()), c()), "(a ^ b) ^ c"});
    cases.push_back({bin(BinOp::Pow, CExpr::unary(UnOp::Neg, a()), num(2)), "(-a) ^ 2"});
    cases.push_back({bin(BinOp::Pow, num(-2), num(2)), "(-2) ^ 2"});
    cases.push_back({bin(BinOp::Mul, a(), num(-2)), "a * (-2)"});
    cases.push_back({bin(BinOp::Pow, a(), num(-2)), "a ^ (-2)"});
    cases.push_back({bin(BinOp::Add, a(), num(-2)), "a + -2"});
    cases.push_back({bin(BinOp::Sub, a(), num(-2)), "a - -2"});
    cases.push_back({CExpr::unary(UnOp::Neg, CExpr::unary(UnOp::Neg, a())), "--a"});
    cases.push_back({CExpr::unary(UnOp::Not, CExpr::unary(UnOp::Neg, a())), "!-a"});
    cases.push_back({CExpr::unary(UnOp::Neg, bin(BinOp::Add, a(), b())), "-(a + b)"});
    cases.push_back({bin(BinOp::Or, bin(BinOp::And, a(), b()), c()), "a && b || c"});
    cases.push_back({bin(BinOp::And, a(), bin(BinOp::Or, b(), c())), "a && (b || c)"});
    cases.push_back({bin(BinOp::Lt, bin(BinOp::Add, a(), num(1)), b()), "a + 1 < b"});
    // The conditional binds loosest. It is parenthesised as an operand of +, while an || condition
    // inside it needs no parentheses.
    cases.push_back({CExpr::cond(a(), b(), c()), "a ? b : c"});
    cases.push_back({bin(BinOp::Add, CExpr::cond(a(), b(), c()), num(1)), "(a ? b : c) + 1"});
    cases.push_back({CExpr::cond(bin(BinOp::Or, a(), b()), num(1), num(2)), "a || b ? 1 : 2"});
    cases.push_back({num(-2), "-2"});
    // Slot 99 is past the attribute table, so it prints as "?".
    cases.push_back({CExpr::attr(99), "?"});
    for (const auto& cs : cases) EXPECT_EQ(show_expr(p, cs.e), cs.want) << cs.want;
}

TEST(WriteExpr, LeavesAndCalls) {
    Program p = named_program();
    struct Case {
        CExpr e;
        const char* want;
    };
    std::vector<Case> cases;
    // Context variables print by their names: Queued as waiting and N as present. Draws print with
    // a leading ~.
    cases.push_back({CExpr::ctx(CtxVar::Queued), "waiting"});
    cases.push_back({CExpr::ctx(CtxVar::N), "present"});
    cases.push_back({CExpr::ctx(CtxVar::Requeued), "request.preempted"});
    cases.push_back({CExpr::sample(DistKind::Exp, {num(2)}), "~exp(2)"});
    cases.push_back({CExpr::sample(DistKind::Uniform, {num(1), num(0.5)}), "~uniform(1, 0.5)"});
    {
        std::vector<CArg> args;
        args.push_back(arg_pool(ref(0, 2, CExpr::attr(12))));
        // A pool reference with an index expression prints as the pool name followed by the index
        // in brackets.
        cases.push_back({CExpr::call(Fun::Used, std::move(args)), "used(kv[i])"});
    }
    {
        std::vector<CArg> args;
        args.push_back(arg_stage(ref(0)));
        cases.push_back({CExpr::call(Fun::EstWait, std::move(args)), "est_wait(gpu)"});
    }
    {
        std::vector<CArg> args;
        args.push_back(arg_expr(num(1)));
        args.push_back(arg_expr(CExpr::attr(9)));
        cases.push_back({CExpr::call(Fun::Min, std::move(args)), "min(1, a)"});
    }
    // A cost on a single pool prints its name with no index. A joint cost lists every target's
    // name before the amount.
    cases.push_back({CExpr::cost(CostTarget::pool(0, 2), CExpr::attr(9)), "cost(kv, a)"});
    cases.push_back({CExpr::cost(CostTarget::joint_of({CostTarget::pool(0, 2), CostTarget::pool(2)}), CExpr::attr(9)),
                     "cost(kv, slots, a)"});
    cases.push_back({CExpr::agg(Agg::PrefixTotal, 0), "prefix_total(lat)"});
    // Observation 5 and register 3 are past their tables, so they print "?".
    cases.push_back({CExpr::agg(Agg::Total, 5), "total(?)"});
    cases.push_back({CExpr::reg(0), "budget"});
    cases.push_back({CExpr::reg(3), "?"});
    for (const auto& cs : cases) EXPECT_EQ(show_expr(p, cs.e), cs.want) << cs.want;
}

// The namer callback replaces the default context spelling. The second call shows it is used for
// every operand, not only the outermost.
TEST(WriteExpr, NamerChoosesContextSpelling) {
    Program p = named_program();
    std::string out;
    auto namer = [](CtxVar v) -> std::string_view { return v == CtxVar::Nres ? "running.count" : name(v); };
    write_expr(p, out, bin(BinOp::Div, CExpr::ctx(CtxVar::Nres), num(2)), 0, namer);
    EXPECT_EQ(out, "running.count / 2");
    // The namer reaches nested operands.
    out.clear();
    write_expr(p, out, bin(BinOp::Add, CExpr::ctx(CtxVar::Nres), CExpr::ctx(CtxVar::Now)), 4, namer);
    EXPECT_EQ(out, "running.count + now");
}

// Without an index a pool reference prints just the name, and a constant index prints in brackets.
// show_guard prints a Bernoulli draw as "w.p." plus its probability, and any other guard the way
// show_expr does.
TEST(ShowRefs, PoolStageTargetGuard) {
    Program p = named_program();
    EXPECT_EQ(show_pool_ref(p, ref(0, 2)), "kv");
    EXPECT_EQ(show_pool_ref(p, ref(0, 2, CExpr::num(1))), "kv[1]");
    EXPECT_EQ(show_pool_ref(p, ref(7)), "?");
    EXPECT_EQ(show_stage_ref(p, ref(0)), "gpu");
    EXPECT_EQ(show_cost_target(p, CostTarget::stage(0)), "gpu");
    EXPECT_EQ(show_cost_target(p, CostTarget::stage(4)), "?");
    EXPECT_EQ(show_guard(p, CExpr::sample(DistKind::Bernoulli, {num(0.5)})), "w.p. 0.5");
    EXPECT_EQ(show_guard(p, CExpr::sample(DistKind::Exp, {num(0.5)})), "~exp(0.5)");
    EXPECT_EQ(show_guard(p, bin(BinOp::Gt, CExpr::attr(9), num(1))), "a > 1");
}

TEST(Moment, DisplaysPlaceCommaTime) {
    EXPECT_EQ(display(Moment::HoldHeader), "a hold's header, read at admission");
    EXPECT_EQ(display(Moment::GiveBack),
              "an engine's `cache` or a connector's `save`, read when the request gives its pools back");
}

// Every name a printout writes, read from an IR file, may hold any character: a message's printout
// quotes it (escaped, cut short past 120 characters), a drawing's keeps it as it is.
TEST(ShowNames, QuotedForMessagesAndKeptForDrawings) {
    // Names longer than 120 characters are quoted as their first 120 followed by an ellipsis.
    const std::string long_name(500, 'y');
    const std::string long_shown = std::string(120, 'y') + "\u2026";
    struct Case {
        const char* what;
        void (*rename)(Program&, const std::string&);
        CExpr (*read)();
    };
    const Case cases[] = {
        {"attribute", [](Program& p, const std::string& n) { p.attrs[9] = n; }, [] { return CExpr::attr(9); }},
        {"pool", [](Program& p, const std::string& n) { p.pools[2].name = n; },
         [] {
             std::vector<CArg> args;
             args.push_back(arg_pool(ref(2)));
             return CExpr::call(Fun::Used, std::move(args));
         }},
        {"stage", [](Program& p, const std::string& n) { p.stages[0].name = n; },
         [] {
             std::vector<CArg> args;
             args.push_back(arg_stage(ref(0)));
             return CExpr::call(Fun::EstWait, std::move(args));
         }},
        {"cost target", [](Program& p, const std::string& n) { p.pools[2].name = n; },
         [] { return CExpr::cost(CostTarget::pool(2), num(1)); }},
        {"observation", [](Program& p, const std::string& n) { p.observes[0] = n; },
         [] { return CExpr::agg(Agg::Total, 0); }},
        {"register", [](Program& p, const std::string& n) { p.registers[0].name = n; },
         [] { return CExpr::reg(0); }},
    };
    // Each of the six places a name can appear is renamed twice. The quoted printout must hold the
    // escaped or shortened form and not the raw name, while the Raw printout must hold the raw
    // name.
    for (const Case& c : cases) {
        for (const auto& [name, shown] : {std::pair<std::string, std::string>{"a\x1b[31m\u202e", "a\\x1b[31m\\u{202e}"},
                                          std::pair<std::string, std::string>{long_name, long_shown}}) {
            Program p = named_program();
            c.rename(p, name);
            const CExpr e = c.read();
            const std::string quoted = show_expr(p, e);
            EXPECT_NE(quoted.find(shown), std::string::npos) << c.what << ": " << quoted;
            EXPECT_EQ(quoted.find(name), std::string::npos) << c.what << ": " << quoted;
            const std::string raw = show_expr(p, e, NameForm::Raw);
            EXPECT_NE(raw.find(name), std::string::npos) << c.what;
        }
    }
    // Pool references go through the same quoting outside show_expr.
    Program p = named_program();
    p.pools[0].name = "k\x07v";
    EXPECT_EQ(show_pool_ref(p, ref(0, 2, CExpr::num(1))), "k\\x07v[1]");
    EXPECT_EQ(show_pool_ref(p, ref(0, 2, CExpr::num(1)), NameForm::Raw), "k\x07v[1]");
}
