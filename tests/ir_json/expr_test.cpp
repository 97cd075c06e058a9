// Expressions, references, arguments, cost targets, value types and the expression enumerations
// in the IR file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ir/json/expr_codec.hpp"
#include "small_thread.hpp"
#include "platform/nesting.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::ir::json;

// Positive infinity, used to check that infinite numbers are written as the strings "inf" and
// "-inf" and read back with their sign.
const double kInf = std::numeric_limits<double>::infinity();

// At least one expression of every variant, with the payload shapes that matter: empty and
// non-empty argument lists, references with and without an index, infinite numbers.
std::vector<CExpr> every_expression() {
    // EveryExpressionRoundTrips counts the distinct variant indices in this list and compares that
    // count with the variant size of CExpr::v, so a new expression variant with no entry here
    // fails that test.
    return {
        CExpr::cost(CostTarget::joint_of({CostTarget::pool(0, 2), CostTarget::stage(1)}), CExpr::attr(3)),
        CExpr::cost(CostTarget::stage(4, 3), CExpr::num(2)),
        CExpr::num(0.1),
        CExpr::num(kInf),
        CExpr::num(-kInf),
        CExpr::num(-0.0),
        CExpr::num(1.5e16),
        CExpr::num(1e-6),
        CExpr::attr(7),
        CExpr::ctx(CtxVar::Kvb),
        CExpr::ctx(CtxVar::Requeued),
        CExpr::sample(DistKind::Erlang, {CExpr::num(2), CExpr::num(0.5)}),
        CExpr::sample(DistKind::Exp, {}),
        CExpr::call(Fun::CachedIn, {arg_pool(ref(0, 1))}),
        CExpr::call(Fun::Price, {arg_stage(ref(2, 4, CExpr::attr(1))), arg_expr(CExpr::num(1)),
                                 arg_expr(CExpr::ctx(CtxVar::Now))}),
        CExpr::call(Fun::Min, {}),
        CExpr::unary(UnOp::Not, CExpr::ctx(CtxVar::Decoding)),
        CExpr::binary(BinOp::Or, CExpr::attr(0), CExpr::binary(BinOp::Pow, CExpr::num(2), CExpr::reg(1))),
        CExpr::cond(CExpr::attr(1), CExpr::num(kInf), CExpr::unary(UnOp::Neg, CExpr::num(3))),
        CExpr::agg(Agg::PrefixTotal, 3),
        CExpr::reg(5),
    };
}

template <class T>
void expect_round_trip(const T& value) {
    // Four checks: the text reads back, the value read equals the original, writing it again gives
    // the same text byte for byte, and the value-tree forms agree.
    const std::string text = write_text(value);
    auto back = read_text<T>(text);
    // ASSERT stops the test before `*back` is dereferenced. The message shows the reader's error
    // and the text that failed.
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, value) << text;
    // Catches a writer whose output depends on more than the value itself: a value read back must
    // produce identical text.
    EXPECT_EQ(write_text(*back), text);
    EXPECT_EQ(write_json_value(*back), write_json_value(value)) << text;
}

TEST(ExprJson, EveryExpressionRoundTrips) {
    // Holds the variant index of each listed expression, so duplicates of one kind count once.
    std::set<std::size_t> kinds;
    for (const CExpr& e : every_expression()) {
        kinds.insert(e.v.index());
        expect_round_trip(e);
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(CExpr::v)>);
    // Infinite numbers keep their sign through the strings.
    auto inf = read_text<CExpr>(write_text(CExpr::num(-kInf)));
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->as<CExpr::Num>()->v, -kInf);
}

TEST(ExprJson, EveryEnumerationValueRoundTrips) {
    // The bounds are enumerator counts: 13 BinOp, 2 UnOp, 6 DistKind and 5 Agg, matching the names
    // listed in the unknown-variant messages further down. Adding an enumerator needs the bound
    // raised here.
    for (std::size_t i = 0; i < 13; ++i) expect_round_trip(CExpr::binary(static_cast<BinOp>(i), CExpr::num(1), CExpr::num(2)));
    for (std::size_t i = 0; i < 2; ++i) expect_round_trip(CExpr::unary(static_cast<UnOp>(i), CExpr::num(1)));
    for (std::size_t i = 0; i < 6; ++i) expect_round_trip(CExpr::sample(static_cast<DistKind>(i), {CExpr::num(1)}));
    // The Agg count argument reuses i, so each aggregate also carries a different integer.
    for (std::size_t i = 0; i < 5; ++i) expect_round_trip(CExpr::agg(static_cast<Agg>(i), i));
    // Fun and CtxVar have count constants, so these loops follow the enumerations without edits.
    for (std::size_t i = 0; i < kFunCount; ++i) expect_round_trip(CExpr::call(static_cast<Fun>(i), {}));
    for (std::size_t i = 0; i < kCtxVarCount; ++i) expect_round_trip(CExpr::ctx(static_cast<CtxVar>(i)));
}

// Pins the exact pretty layout. Each variant is an object with one key holding its payload, the
// indent is two spaces, integers have no fraction and a Num of 1 is written as "1.0".
TEST(ExprJson, WrittenForm) {
    EXPECT_EQ(write_text(CExpr::binary(BinOp::Add, CExpr::attr(0), CExpr::num(1))),
              "{\n"
              "  \"Binary\": [\n"
              "    \"Add\",\n"
              "    {\n"
              "      \"Attr\": 0\n"
              "    },\n"
              "    {\n"
              "      \"Num\": 1.0\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(write_text(CExpr::num(kInf)), "{\n  \"Num\": \"inf\"\n}");
    EXPECT_EQ(write_text(CExpr::num(-kInf)), "{\n  \"Num\": \"-inf\"\n}");
    // An empty argument list is still written, as `[]`.
    EXPECT_EQ(write_text(CExpr::sample(DistKind::Exp, {})), "{\n  \"Sample\": [\n    \"Exp\",\n    []\n  ]\n}");
    // A reference always carries its index key, null when none.
    EXPECT_EQ(write_text(ref(2, 3)), "{\n  \"base\": 2,\n  \"count\": 3,\n  \"index\": null\n}");
    EXPECT_EQ(write_text(CExpr::call(Fun::Used, {arg_pool(ref(0, 1))})),
              "{\n"
              "  \"Call\": [\n"
              "    \"Used\",\n"
              "    [\n"
              "      {\n"
              "        \"Pool\": {\n"
              "          \"base\": 0,\n"
              "          \"count\": 1,\n"
              "          \"index\": null\n"
              "        }\n"
              "      }\n"
              "    ]\n"
              "  ]\n"
              "}");
    // A cost target's pool has only base and count, with no index key, unlike the reference above.
    EXPECT_EQ(write_text(CostTarget::pool(1, 2)), "{\n  \"Pool\": {\n    \"base\": 1,\n    \"count\": 2\n  }\n}");
    // A variant with no payload is written as a bare string.
    EXPECT_EQ(write_text(ValueType::size()), "\"Size\"");
    // An empty Joint is an empty array inside the Cost object.
    EXPECT_EQ(write_text(ValueType::cost(CostTarget::joint_of({}))), "{\n  \"Cost\": {\n    \"Joint\": []\n  }\n}");
}

TEST(ExprJson, ValueForm) {
    // The value tree prints compactly with to_string: no spaces or line breaks.
    const Value v = write_json_value(CExpr::binary(BinOp::Add, CExpr::attr(0), CExpr::num(kInf)));
    EXPECT_EQ(v.to_string(), R"({"Binary":["Add",{"Attr":0},{"Num":"inf"}]})");
    EXPECT_EQ(write_json_value(ref(1, 2)).to_string(), R"({"base":1,"count":2,"index":null})");
    // Attribute slot 1 and the number 1 differ: an integer never equals a float.
    EXPECT_NE(write_json_value(CExpr::attr(1)).find("Attr")->kind(), write_json_value(CExpr::num(1)).find("Num")->kind());
    // Value equality compares the payload, not just the shape.
    EXPECT_NE(write_json_value(CExpr::num(1)), write_json_value(CExpr::num(2)));
    EXPECT_EQ(write_json_value(CExpr::num(1)), write_json_value(CExpr::num(1)));
}

// One table row for reading: the input text and either "ok" or the exact error message.
struct ReadCase {
    std::string text;
    std::string expected;  // "ok" or the message
};

// Folds the read result into one string, so a table row can compare success and failure the same
// way.
template <class T>
std::string outcome(std::string_view text) {
    auto v = read_text<T>(text);
    return v ? "ok" : v.error();
}

// The variant names in the order the reader lists them in an unknown-variant message. A renamed or
// reordered variant changes every message built from this.
const std::string kExprList =
    "one of `Cost`, `Num`, `Attr`, `Ctx`, `Sample`, `Call`, `Unary`, `Binary`, `Cond`, `Agg`, `Reg`";
// All 30 context variable names, in the order the reader reports them.
const std::string kCtxList =
    "one of `Now`, `Waited`, `Size`, `Age`, `Last`, `Queued`, `N`, `Ntok`, `Ndec`, `Npre`, `Nres`, `Kvb`, "
    "`Kvp`, `Attn`, `Decoding`, `Admission`, `Remaining`, `Position`, `Admitted`, `Preempted`, `Demand`, "
    "`Served`, `Arrived`, `Input`, `Output`, `Known`, `Hit`, `Finished`, `Loaded`, `Requeued`";

// Columns are 1-based and name the last character consumed. For `{"Num": "x"}`, column 11 is the
// closing quote of "x". Unit variants accept a bare string or `{"Name": null}`. A reference
// accepts an object that lacks index, or a three-element array but not a two-element one. A second
// key in an expression object fails at its comma (column 10). A bare number such as "1" is not an
// expression.
TEST(ExprJson, ReadingExpressions) {
    const ReadCase cases[] = {
        {R"({"Num": "inf"})", "ok"},
        {R"({"Num": 1})", "ok"},
        {R"({"Num": "x"})", R"(expected a number, "inf" or "-inf", found "x" at line 1 column 11)"},
        {R"({"Num": null})", "data did not match any variant of untagged enum Real at line 1 column 12"},
        {R"({"Ctx": "Kvb"})", "ok"},
        {R"({"Ctx": "kv_decode"})", "unknown variant `kv_decode`, expected " + kCtxList + " at line 1 column 19"},
        {R"({"Ctx": {"Now": null}})", "ok"},
        {R"({"Ctx": {"Now": 1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
        {R"({"Call": ["CachedIn", [{"Pool": {"base": 0, "count": 1, "index": null}}]]})", "ok"},
        {R"({"Call": ["CachedIn", [{"Pool": {"base": 0, "count": 1}}]]})", "ok"},
        {R"({"Call": ["CachedIn", [{"Pool": [0, 1]}]]})",
         "invalid length 2, expected struct CRef with 3 elements at line 1 column 38"},
        {R"({"Call": ["CachedIn", [{"Pool": [0, 1, null]}]]})", "ok"},
        {R"({"Call": ["CachedIn", [{"Pool": [0, 1, {"Attr": 0}]}]]})", "ok"},
        {R"({"Call": ["CachedIn", [{"Pool": {"count": 1}}]]})", "missing field `base` at line 1 column 44"},
        {R"({"Call": ["CachedIn", [{"Pool": {}}]]})", "missing field `base` at line 1 column 34"},
        {R"({"Call": ["CachedIn", [{"Pool": {"base": 0}}]]})", "missing field `count` at line 1 column 43"},
        {R"({"Call": ["CachedIn", [{"Arg": 1}]]})",
         "unknown variant `Arg`, expected one of `Expr`, `Pool`, `Stage` at line 1 column 29"},
        {R"({"Call": ["CachedIn", ["Pool"]]})", "invalid type: unit variant, expected newtype variant at line 1 column 29"},
        {R"({"Binary": ["Add", {"Num": 1}]})",
         "invalid length 2, expected tuple variant CExpr::Binary with 3 elements at line 1 column 30"},
        {R"({"Binary": [{"Add": null}, {"Num": 1}, {"Num": 2}]})", "ok"},
        {R"({"Binary": ["Plus", {"Num": 1}, {"Num": 2}]})",
         "unknown variant `Plus`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Pow`, `Lt`, `Le`, `Gt`, `Ge`, `Eq`, "
         "`Ne`, `And`, `Or` at line 1 column 18"},
        {R"({"Unary": ["Neg", {"Num": 1}, {"Num": 2}]})", "trailing characters at line 1 column 31"},
        {R"({"Unary": ["Neg"]})", "invalid length 1, expected tuple variant CExpr::Unary with 2 elements at line 1 column 17"},
        {R"({"Unary": ["Minus", {"Num": 1}]})", "unknown variant `Minus`, expected `Neg` or `Not` at line 1 column 18"},
        {R"({"Unary": {"Neg": null}})", "invalid type: map, expected tuple variant CExpr::Unary at line 1 column 10"},
        {R"({"Sample": ["Exp", null]})", "invalid type: null, expected a sequence at line 1 column 23"},
        {R"({"Sample": ["Gamma", []]})",
         "unknown variant `Gamma`, expected one of `Exp`, `Det`, `Uniform`, `Erlang`, `H2`, `Bernoulli` at line 1 column 19"},
        {R"({"Agg": ["Total", -1]})", "invalid value: integer `-1`, expected an unsigned integer at line 1 column 20"},
        {R"({"Agg": ["Sum", 0]})",
         "unknown variant `Sum`, expected one of `Total`, `Count`, `Largest`, `Smallest`, `PrefixTotal` at line 1 column 14"},
        {R"({"Call": ["min", []]})",
         "unknown variant `min`, expected one of `Min`, `Max`, `Abs`, `Floor`, `Ceil`, `Sqrt`, `Exp`, `Ln`, `Queue`, "
         "`Busy`, `Work`, `Used`, `Free`, `CachedIn`, `Allocated`, `Holders`, `Queued`, `Price`, `BudgetLeft`, "
         "`EstLambda`, `EstRho`, `EstWait` at line 1 column 15"},
        {R"({"Attr": 1.5})", "invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 12"},
        {R"({"Reg": "1"})", "invalid type: string \"1\", expected an unsigned integer at line 1 column 11"},
        {R"("Num")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
        {R"("Cond")", "invalid type: unit variant, expected tuple variant at line 1 column 6"},
        {R"("Reg")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
        {R"("Var")", "unknown variant `Var`, expected " + kExprList + " at line 1 column 5"},
        {"1", "expected value at line 1 column 1"},
        {R"({"Binary": ["Add", 1, {"Num": 2}]})", "expected value at line 1 column 20"},
        {R"({"Num": 1, "Attr": 0})", "expected value at line 1 column 10"},
        {R"({"Cost": [{"Pool": {"count": 2}}, {"Num": 1}]})", "missing field `base` at line 1 column 31"},
        {R"({"Cost": [{"Joint": []}, {"Num": 1}]})", "ok"},
        {R"({"Cost": ["Pool", {"Num": 1}]})", "invalid type: unit variant, expected struct variant at line 1 column 16"},
        {R"({"Cost": [{"Pool": [0]}, {"Num": 1}]})",
         "invalid length 1, expected struct variant CostTarget::Pool with 2 elements at line 1 column 22"},
        {R"({"Cost": [{"Stage": 0}, {"Num": 1}]})",
         "invalid type: integer `0`, expected struct variant CostTarget::Stage at line 1 column 21"},
        {R"({"Cost": [{"Fabric": 0}, {"Num": 1}]})",
         "unknown variant `Fabric`, expected one of `Joint`, `Pool`, `Stage` at line 1 column 19"},
    };
    // Prints the input on failure, since the messages alone do not show which row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<CExpr>(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(ExprJson, ReadValues) {
    // Dereferences without checking, since these texts are known from the table above to read
    // successfully.
    EXPECT_EQ(*read_text<CExpr>(R"({"Num": "inf"})"), CExpr::num(kInf));
    EXPECT_EQ(*read_text<CExpr>(R"({"Num": "-inf"})"), CExpr::num(-kInf));
    EXPECT_EQ(*read_text<CExpr>(R"({"Ctx": "Kvb"})"), CExpr::ctx(CtxVar::Kvb));
    EXPECT_EQ(*read_text<CExpr>(R"({"Ctx": "N"})"), CExpr::ctx(CtxVar::N));
    EXPECT_EQ(*read_text<CExpr>(R"({"Ctx": {"Now": null}})"), CExpr::ctx(CtxVar::Now));
    EXPECT_EQ(*read_text<CExpr>(R"({"Binary": [{"Add": null}, {"Num": 1}, {"Num": 2}]})"),
              CExpr::binary(BinOp::Add, CExpr::num(1), CExpr::num(2)));
    // One expected value for three spellings: the index key null, the keys in another order, and
    // the array form.
    const CExpr cached = CExpr::call(Fun::CachedIn, {arg_pool(ref(0, 1))});
    EXPECT_EQ(*read_text<CExpr>(R"({"Call": ["CachedIn", [{"Pool": {"base": 0, "count": 1, "index": null}}]]})"), cached);
    EXPECT_EQ(*read_text<CExpr>(R"({"Call": ["CachedIn", [{"Pool": {"count": 1, "base": 0}}]]})"), cached);
    EXPECT_EQ(*read_text<CExpr>(R"({"Call": ["CachedIn", [{"Pool": [0, 1, null]}]]})"), cached);
    EXPECT_EQ(*read_text<CExpr>(R"({"Cond": [{"Attr": 2}, {"Num": 1}, {"Reg": 0}]})"),
              CExpr::cond(CExpr::attr(2), CExpr::num(1), CExpr::reg(0)));
    // The array form of a reference can carry an index expression as its third element.
    EXPECT_EQ(*read_text<CRef>(R"([3, 4, {"Attr": 1}])"), ref(3, 4, CExpr::attr(1)));
}

// ValueType accepts its unit variants as a bare string or `{"Size": null}`. Cost needs its target
// as a payload.
TEST(ExprJson, ReadingValueTypesAndCostTargets) {
    const ReadCase cases[] = {
        {R"("Size")", "ok"},
        {R"("Value")", "ok"},
        {R"({"Size": null})", "ok"},
        {R"({"Cost": {"Pool": {"base": 0, "count": 1}}})", "ok"},
        {R"({"Cost": {"Joint": []}})", "ok"},
        {R"("Cost")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {R"("Bytes")", "unknown variant `Bytes`, expected one of `Size`, `Value`, `Cost` at line 1 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome<ValueType>(c.text), c.expected) << "text: " << c.text;
    EXPECT_EQ(*read_text<ValueType>(R"({"Cost": {"Pool": {"base": 0, "count": 1}}})"),
              ValueType::cost(CostTarget::pool(0, 1)));
    EXPECT_EQ(*read_text<ValueType>(R"("Value")"), ValueType::value());

    // Cost-target pools and stages have no index. Their array form has two elements (`[0, 1]`
    // inside Joint), and a repeated key is rejected at its second occurrence.
    const ReadCase targets[] = {
        {R"({"Pool": {"count": 2}})", "missing field `base` at line 1 column 21"},
        {R"({"Pool": {}})", "missing field `base` at line 1 column 11"},
        {R"({"Stage": {"base": 1, "count": 2, "count": 2}})", "duplicate field `count` at line 1 column 41"},
        {R"({"Joint": [{"Pool": [0, 1]}, {"Stage": {"base": 0, "count": 1}}]})", "ok"},
        {R"({"Joint": {"Pool": [0, 1]}})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"("Joint")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
    };
    for (const auto& c : targets) EXPECT_EQ(outcome<CostTarget>(c.text), c.expected) << "text: " << c.text;
    // Round-trips each ValueType variant, including a Joint of two targets.
    expect_round_trip(ValueType::size());
    expect_round_trip(ValueType::value());
    expect_round_trip(ValueType::cost(CostTarget::joint_of({CostTarget::pool(0, 1), CostTarget::stage(0, 2)})));
}

// Wraps the number 1 in n negations. Each negation adds two JSON levels (its object and its
// array), so depth is set exactly by n.
CExpr negations(int n) {
    CExpr e = CExpr::num(1);
    for (int i = 0; i < n; ++i) e = CExpr::unary(UnOp::Neg, std::move(e));
    return e;
}

// The trees are walked (built, written, read, compared, destroyed) on a thread with a small stack.
// Deep trees are written compact: their pretty text grows with the square of the depth.
TEST(ExprJson, DeepExpressionsReadBackUpToTheReadersLimit) {
    // Reader::kMaxDepth equals 4 * kMaxNesting + 255 (asserted in the reader tests), so it is odd.
    constexpr int kMax = Reader::kMaxDepth;
    vorn::support::on_small_thread([&] {
        // Uses the compact text because the pretty text of a deep tree is quadratic in size. The
        // message is cut to 200 characters for the same reason.
        const auto reads_back = [](const CExpr& e) {
            auto back = read_text<CExpr>(write_json_value(e).to_string());
            ASSERT_TRUE(back) << back.error().substr(0, 200);
            EXPECT_TRUE(*back == e);
        };
        // Negation k opens levels 2k - 1 (its object) and 2k (its array); the number below n of
        // them stands at level 2n + 1.
        reads_back(negations((kMax - 1) / 2));
        // One more negation opens levels kMax and kMax + 1. The array at kMax + 1 is the first
        // level past the limit, so reading fails.
        const std::string message = outcome<CExpr>(write_json_value(negations((kMax - 1) / 2 + 1)).to_string());
        EXPECT_TRUE(message.starts_with("recursion limit exceeded at line 1 column ")) << message;

        // A function argument's expression stands four levels below its call: an expression of
        // calls nested as deep as the nesting limit reads back.
        // (Each call's argument list is built by moving the expression in: a braced list would copy
        // the whole expression below it at every level.)
        const auto abs_of = [](CExpr&& inner) {
            std::vector<CArg> args;
            args.push_back(arg_expr(std::move(inner)));
            return CExpr::call(Fun::Abs, std::move(args));
        };
        CExpr e = CExpr::num(1);
        // Each call is four levels: the Call object, its tuple array, the argument list and the
        // argument object. After kMaxNesting calls the number stands at level 4 * kMaxNesting + 1.
        for (std::size_t i = 0; i < vorn::platform::kMaxNesting; ++i) e = abs_of(std::move(e));
        reads_back(e);
        // level tracks the number's depth. With N = kMaxNesting it takes 4N+1, 4N+5, …, 4N+249, so
        // 63 calls are added and the number ends at 4N+253 ≤ kMax = 4N+255.
        for (int level = 4 * static_cast<int>(vorn::platform::kMaxNesting) + 1; level + 4 <= kMax; level += 4) {
            e = abs_of(std::move(e));
        }
        reads_back(e);  // the innermost number within four levels of the deepest
        // Two more calls push the number eight levels deeper, to 4N+261, past the limit. This
        // braced form copies e, which is fine at this size.
        CExpr deeper = CExpr::call(Fun::Abs, {arg_expr(CExpr::call(Fun::Abs, {arg_expr(e)}))});
        EXPECT_TRUE(outcome<CExpr>(write_json_value(deeper).to_string()).starts_with("recursion limit exceeded"));
        // A short expression is still written in the pretty layout and read back.
        expect_round_trip(negations(3));
    });
}

}  // namespace
