// The constant evaluator over expressions read by the expression grammar, with a small owner
// whose constants, index clashes and term count each case sets.

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/link/constants.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::link {
namespace {

using ast::Expr;

// An owner with a fixed table of constants and of names an index may not take.
class TableOwner final : public Constants {
public:
    // `std::less<>` lets `find` take the string_view directly without building a string.
    std::map<std::string, double, std::less<>> values;
    // Each entry maps a name an index may not take to the phrase that the clash message quotes.
    std::map<std::string, std::string, std::less<>> clashes;
    // Only reference arguments are logged, by name; expression arguments are ignored.
    std::vector<std::string> unread_seen;
    // The fold adds to this counter through `terms_written`. Failure cases preset it to start near
    // the 4096 limit.
    std::uint64_t terms = 0;

    LinkResult<double> constant(std::string_view name) override {
        if (const auto hit = values.find(name); hit != values.end()) return hit->second;
        return link_error("`" + std::string(name) + "` is not a constant");
    }
    std::optional<std::string> index_clash(std::string_view name) override {
        if (const auto hit = clashes.find(name); hit != clashes.end()) return hit->second;
        return std::nullopt;
    }
    LinkResult<void> read_unread(const ast::Arg& a) override {
        if (const ast::Ref* r = a.as_ref()) unread_seen.push_back(r->name);
        return {};
    }
    // A reference in a number position folds through its name as a Var, so `max(&n, 5)` with n = 7
    // gives 7.
    LinkResult<Expr> number_ref(std::string_view, const ast::Ref& r) override { return Expr::var(r.name); }
    std::uint64_t& terms_written() override { return terms; }
};

// On a parse failure the test is marked failed and a 0 is returned, so the loop can go on to later
// cases.
Expr parsed(const std::string& text) {
    auto e = parser::parse_expr(text);
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message);
    return e ? std::move(*e) : Expr::num(0);
}

struct ValueCase {
    std::string text;
    double value;
    std::uint64_t terms;  // written out by the fold
};

// Each case gets a fresh owner with n = 3, and an aggregate with count k writes k terms. For
// example, the nested sum writes 2 outer terms plus 3 inner terms per outer term, 8 in all, with
// value (0+1+2)+(1+2+3) = 9. NaN counts as true in a condition and under `!`. Comparisons with NaN
// are false except `!=`. Max and min aggregates pass over NaN terms.
TEST(ConstantEvaluator, FoldsToValues) {
    const double nan = std::nan("");
    const std::vector<ValueCase> cases = {
        {"max i in 3 (i)", 2, 3},
        {"min i in 3 (i + 1)", 1, 3},
        {"sum i in 4 (i)", 6, 4},
        {"sum i in n (i * 2)", 6, 3},
        {"sum i in 2 (sum j in 3 (i + j))", 9, 8},  // the inner count is written out once per outer term
        {"0 && (1/0 > 0)", 0, 0},
        {"1 || n", 1, 0},
        {"inf", INFINITY, 0},
        {"-inf", -INFINITY, 0},
        {"1/0", INFINITY, 0},
        {"0/0", nan, 0},
        {"inf - inf", nan, 0},
        {"0/0 ? 1 : 2", 1, 0},
        {"0 ? m : 2", 2, 0},  // the branch not taken is not folded
        {"!(0/0)", 0, 0},
        {"(0/0) != 1", 1, 0},
        {"(0/0) == (0/0)", 0, 0},
        {"(0/0) < 1", 0, 0},
        {"max i in 3 (i == 1 ? 0/0 : i)", 2, 3},
        {"min i in 3 (i == 0 ? 0/0 : i)", 1, 3},
        {"min(2, 3)", 2, 0},
        {"max(n, 1)", 3, 0},
        {"abs(-2) + floor(2.5) + ceil(2.5) + sqrt(16)", 11, 0},
        {"2 ^ 10", 1024, 0},
        {"sum i in 4096 (1)", 4096, 4096},
    };
    for (const ValueCase& c : cases) {
        TableOwner owner;
        owner.values = {{"n", 3}};
        const auto v = owner.eval_const(parsed(c.text));
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
        // NaN never equals itself, so it is checked with isnan.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(*v)) << c.text;
        } else {
            EXPECT_EQ(*v, c.value) << c.text;
        }
        EXPECT_EQ(owner.terms, c.terms) << c.text;
    }
}

struct FailCase {
    std::string text;
    std::string message;
    std::uint64_t terms_before = 0;
    std::uint64_t terms_after = 0;  // a failed fold leaves the count as far as it grew
};

// Every owner here treats `k` as a clashing index. The limit check runs before an aggregate writes
// its terms: starting at 2000, the first sum raises the count to 4000, and the second would make
// 4097, so it fails and leaves 4000. Both sides of `&&` are folded, unlike a condition's untaken
// branch, so `nope` fails even after a 0. The index clash is reported before the count is folded.
TEST(ConstantEvaluator, RefusesWithItsMessages) {
    const std::string count_msg = "`sum i in`'s count must be a positive integer, found ";
    const std::vector<FailCase> cases = {
        {"0 && (nope > 0)", "`nope` is not a constant"},
        {"min(2)", "`min` with 1 argument(s) is not a constant function"},
        {"min(1, 2, 3)", "`min` with 3 argument(s) is not a constant function"},
        {"queued(kv)", "`queued` with 1 argument(s) is not a constant function"},
        {"pow(2, 3)", "unknown function `pow`: `pow(x, y)` is now `x ^ y`"},
        {"blocksize(kv)",
         "`blocksize` is not a constant: in a constant position (a `let`, `cap`, `block`, an array size, `horizon`, a "
         "rate) name the value with a `let` both use"},
        {"blocksize(1/0 + nope)", "`blocksize` is not a constant: in a constant position (a `let`, `cap`, `block`, an "
                                  "array size, `horizon`, a rate) name the value with a `let` both use"},
        {"~exp(1)", "a constant cannot sample"},
        {"sum i in 0 (i)", count_msg + "0"},
        {"sum i in (-1) (i)", count_msg + "-1"},
        {"sum i in 2.5 (i)", count_msg + "2.5"},
        {"sum i in inf (i)", count_msg + "inf"},
        {"sum i in (0/0) (i)",
         "`sum i in`'s count is NaN\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not"},
        {"sum i in 4097 (i)", "`sum i in`: the program's aggregates write out 4097 terms, at most 4096"},
        {"sum i in 2 (i)", "`sum i in`: the program's aggregates write out 4097 terms, at most 4096", 4095, 4095},
        {"sum i in 2000 (1) + sum j in 97 (1)", "`sum j in`: the program's aggregates write out 4097 terms, at most 4096",
         2000, 4000},
        {"sum i in 3 (nope)", "`nope` is not a constant", 0, 3},
        {"sum k in nope (k)", "`sum k in`: `k` is also a `let` constant\nhelp: give the index a name of its own"},
    };
    for (const FailCase& c : cases) {
        TableOwner owner;
        owner.clashes = {{"k", "a `let` constant"}};
        owner.terms = c.terms_before;
        const auto v = owner.eval_const(parsed(c.text));
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error().message, c.message) << c.text;
        // None of these failures carries an error code, only a message.
        EXPECT_FALSE(v.error().code.has_value()) << c.text;
        EXPECT_EQ(owner.terms, c.terms_after) << c.text;
    }
}

// The failure takes the column of the innermost located node. In "max(1, ~exp(1))" the tilde is
// column 8 and `exp` starts at 9, so a draw is placed at its distribution's name.
TEST(ConstantEvaluator, PlacesAFailureAtTheInnermostLocatedExpression) {
    TableOwner owner;
    // `nope` is the 5th character.
    auto v = owner.eval_const(parsed("1 + nope"));
    ASSERT_FALSE(v.has_value());
    ASSERT_TRUE(v.error().span.has_value());
    EXPECT_EQ(v.error().span->col, 5u);
    // A draw is placed at its distribution's name.
    v = owner.eval_const(parsed("max(1, ~exp(1))"));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().span->col, 9u);
    // Built without places, the failure has none.
    v = owner.eval_const(Expr::binary(ir::BinOp::Add, Expr::num(1), Expr::var("nope")));
    ASSERT_FALSE(v.has_value());
    EXPECT_FALSE(v.error().span.has_value());
}

// Built directly, the call gets the plain unknown-function message, with no hint like the one for
// `pow`.
TEST(ConstantEvaluator, UnknownFunctionBuiltWithoutTheGrammar) {
    TableOwner owner;
    const auto v = owner.eval_const(Expr::call("frobnicate", {ast::Arg::expr(Expr::num(1))}));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "unknown function `frobnicate`");
}

// `max` takes numbers in both positions, so the reference goes through `number_ref`. The first
// position of `price` is not a number, so the whole call is refused.
TEST(ConstantEvaluator, FoldsAReferenceWhereTheFunctionTakesANumber) {
    TableOwner owner;
    owner.values = {{"n", 7}};
    const ast::Ref n{std::nullopt, "n", {}};
    auto v = owner.eval_const(Expr::call("max", {ast::Arg::ref(n), ast::Arg::expr(Expr::num(5))}));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v, 7);
    // `price` takes a stage first: a reference there is no number.
    v = owner.eval_const(Expr::call("price", {ast::Arg::ref(n), ast::Arg::expr(Expr::num(1)), ast::Arg::expr(Expr::num(2))}));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "`price` with 3 argument(s) is not a constant function");
}

// Reference arguments are handed to `read_unread` first, and only then is the value folded, giving
// 4.
TEST(ConstantEvaluator, UnreadHandsItsArgumentsToTheOwnerThenFoldsItsValue) {
    TableOwner owner;
    const ast::Ref kv{std::nullopt, "kv", {}};
    const auto v = owner.eval_const(Expr::unread({ast::Arg::ref(kv), ast::Arg::expr(Expr::num(1))}, Expr::num(4)));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 4);
    EXPECT_EQ(owner.unread_seen, std::vector<std::string>{"kv"});
}

// `eval_const_named` puts the given name into the NaN message. It takes its span from an outer
// Located wrapper and has none without one. Infinity is accepted, and other errors come through
// unchanged.
TEST(ConstantEvaluator, NamedFoldRefusesNaNAtTheExpressionsPlace) {
    const std::string message =
        "the poisson rate is NaN\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not";
    TableOwner owner;
    const Expr located = Expr::located(diagnostic::Span{2, 9, 3}, parsed("0/0"));
    auto v = owner.eval_const_named(located, "the poisson rate");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, message);
    EXPECT_EQ(v.error().span, (diagnostic::Span{2, 9, 3}));
    v = owner.eval_const_named(parsed("0/0"), "the poisson rate");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, message);
    EXPECT_FALSE(v.error().span.has_value());
    // Infinity is a constant; a failure passes through unchanged.
    v = owner.eval_const_named(parsed("1/0"), "the poisson rate");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, INFINITY);
    v = owner.eval_const_named(parsed("nope"), "the poisson rate");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "`nope` is not a constant");
}

// The three terms are built before `j` has a value, so `over_terms` copies and binds without
// folding. In each copy the outer `i` is replaced, while the inner sum keeps its own `i`, giving
// 0+1 = 1, so term i folds to 10·i + 1. `bind_index` replaces only the named index and leaves `k`
// as a name.
TEST(ConstantEvaluator, OverTermsBindsTheIndexInEachCopy) {
    TableOwner owner;
    const auto terms = owner.over_terms(ast::Agg::Sum, "i", Expr::num(3), parsed("i * j + sum i in 2 (i)"));
    ASSERT_TRUE(terms.has_value());
    ASSERT_EQ(terms->size(), 3u);
    owner.values = {{"j", 10}};
    for (std::size_t i = 0; i < terms->size(); ++i) {
        const auto v = owner.eval_const((*terms)[i]);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, 10.0 * static_cast<double>(i) + 1) << i;  // the inner `i` is its own index
    }
    Expr e = parsed("i + k");
    bind_index(e, "i", 5);
    EXPECT_TRUE(Expr::same_syntax(e, Expr::binary(ir::BinOp::Add, Expr::num(5), Expr::var("k"))));
}

}  // namespace
}  // namespace vorn::frontend::link
