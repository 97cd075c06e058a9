// Statements in the IR file, their enumerations, and their in-memory value form.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "ir/json/stmt_codec.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::ir::json;

// Infinity, placed in a pool amount, a prefix segment and a lease so that the statement round
// trips carry a non-finite number.
const double kInf = std::numeric_limits<double>::infinity();

// Builds a hold whose single pool entry has no index and no reserve, with every optional part
// none. The braces follow the field order pools, reuse, body, cache, prefix, lease, which is also
// the position order of the array form read below. Only the body varies between calls, and the
// value-form test relies on that.
CStmt::Hold bare_hold(BlockIdx body) {
    return CStmt::Hold{{HoldPool{ref(0), CExpr::num(1), std::nullopt}}, std::nullopt, body, std::nullopt,
                       std::nullopt, std::nullopt};
}

// Builds a run with only stage, mode and work given. The braces follow the order stage, mode,
// work, growing, also, share, latency, poster, which matches the eight positions of the array
// form.
CStmt::Run bare_run() {
    return CStmt::Run{ref(1), RunMode::Plain, CExpr::num(2), std::nullopt, {}, std::nullopt, std::nullopt,
                      std::nullopt};
}

// At least one statement of every variant, optional parts both present and absent.
std::vector<CStmt> every_statement() {
    // A hold with every optional part given. It has two pools: one with an indexed reference and a
    // reserve, one with an infinite amount and no reserve. It also has two prefix segments, the
    // last ending at infinity.
    CStmt::Hold full_hold{
        {HoldPool{ref(0, 2, CExpr::attr(1)), CExpr::attr(2), CExpr::num(4)},
         HoldPool{ref(3), CExpr::num(kInf), std::nullopt}},
        CExpr::ctx(CtxVar::Size),
        7,
        CExpr::num(1),
        std::vector<PrefixSeg>{PrefixSeg{CExpr::num(11), CExpr::num(100)}, PrefixSeg{CExpr::attr(0), CExpr::num(kInf)}},
        CStmt::Lease{ref(0, 2, CExpr::attr(1)), CExpr::num(30)},
    };
    // The same as a bare hold except that the prefix is present and empty. The round trip compares
    // values, so this empty list must be written and read back as present rather than collapsing
    // into none.
    CStmt::Hold empty_prefix = bare_hold(2);
    empty_prefix.prefix = std::vector<PrefixSeg>{};
    // A run with every optional part given, including an `also` list whose second reference is
    // indexed by an expression.
    CStmt::Run full_run{ref(1, 2, CExpr::num(0)), RunMode::Decode, CExpr::ctx(CtxVar::Ntok), ref(0),
                        {ref(5), ref(6, 2, CExpr::attr(3))}, Share::Bottleneck, CExpr::num(0.002), 2};
    // Twenty-one entries, including three holds and two runs. The pairwise test below needs every
    // entry to differ from every other, so an added entry must not duplicate an existing one.
    return {
        CStmt{CStmt::Turn{}},
        CStmt{CStmt::Set{4, CExpr::binary(BinOp::Add, CExpr::attr(4), CExpr::num(1))}},
        CStmt{CStmt::Observe{2, CExpr::ctx(CtxVar::Waited)}},
        CStmt{bare_hold(3)},
        CStmt{full_hold},
        CStmt{empty_prefix},
        CStmt{CStmt::Grow{ref(0), CExpr::num(16)}},
        CStmt{CStmt::Shrink{ref(0, 3, CExpr::attr(0)), CExpr::num(16)}},
        CStmt{CStmt::Drop{ref(1)}},
        CStmt{CStmt::Release{ref(2, 2, CExpr::num(1))}},
        CStmt{CStmt::Load{ref(0), CExpr::attr(5)}},
        CStmt{bare_run()},
        CStmt{full_run},
        CStmt{CStmt::Branch{CExpr::attr(1), 4, 5}},
        CStmt{CStmt::Loop{6}},
        CStmt{CStmt::While{CExpr::binary(BinOp::Lt, CExpr::attr(0), CExpr::num(3)), 8}},
        CStmt{CStmt::Choose{9, CExpr::num(4), {CExpr::ctx(CtxVar::Queued), CExpr::attr(2)}}},
        CStmt{CStmt::End{}},
        CStmt{CStmt::Fork{10}},
        CStmt{CStmt::Join{}},
        CStmt{CStmt::Request{ref(3), CExpr::attr(1), CExpr::num(128)}},
    };
}

// Each statement is written, read back, compared by value and written again. The second text must
// match the first byte for byte, and the value forms must agree.
TEST(StmtJson, EveryStatementRoundTrips) {
    std::set<std::size_t> kinds;
    for (const CStmt& s : every_statement()) {
        // Collects the variant index of each statement, so the count check after the loop fails
        // when CStmt gains an alternative with no entry in the list.
        kinds.insert(s.v.index());
        const std::string text = write_text(s);
        auto back = read_text<CStmt>(text);
        // This is an ASSERT because the next lines dereference the result, which a failed read
        // could not give. The message shows both the error and the text that caused it.
        ASSERT_TRUE(back) << back.error() << "\n" << text;
        EXPECT_EQ(*back, s) << text;
        // Writing the read-back statement must reproduce the text exactly, so the layout depends
        // only on the value.
        EXPECT_EQ(write_text(*back), text);
        EXPECT_EQ(serialize(*back), serialize(s)) << text;
    }
    // The distinct indices seen must equal the number of alternatives, which holds only if each
    // alternative appears at least once among the entries.
    EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(CStmt::v)>);
    // Blocks of statements, as the program holds them.
    const std::vector<Block> blocks{every_statement(), {}, {CStmt{CStmt::Turn{}}}};
    auto back = read_text<std::vector<Block>>(write_text(blocks));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, blocks);
}

// With 21 statements this is 441 comparisons. Value forms must be equal exactly on the diagonal,
// so even the three holds and the two runs must differ from one another.
TEST(StmtJson, EveryStatementValueDiffersFromEveryOther) {
    const auto all = every_statement();
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = 0; j < all.size(); ++j) {
            EXPECT_EQ(serialize(all[i]) == serialize(all[j]), i == j) << i << " vs " << j;
        }
    }
}

TEST(StmtJson, WrittenForms) {
    // A unit variant is written as its bare quoted name, not as an object.
    EXPECT_EQ(write_text(CStmt{CStmt::Turn{}}), "\"Turn\"");
    // A newtype variant is written as an object with one key, indented two spaces per level in the
    // pretty layout.
    EXPECT_EQ(write_text(CStmt{CStmt::Loop{3}}), "{\n  \"Loop\": 3\n}");
    // A hold without prefix segments: five keys, optional ones null; the pool entry keeps its
    // three elements with null for no reserve.
    EXPECT_EQ(write_text(CStmt{bare_hold(3)}),
              "{\n"
              "  \"Hold\": {\n"
              "    \"pools\": [\n"
              "      [\n"
              "        {\n"
              "          \"base\": 0,\n"
              "          \"count\": 1,\n"
              "          \"index\": null\n"
              "        },\n"
              "        {\n"
              "          \"Num\": 1.0\n"
              "        },\n"
              "        null\n"
              "      ]\n"
              "    ],\n"
              "    \"reuse\": null,\n"
              "    \"body\": 3,\n"
              "    \"cache\": null,\n"
              "    \"lease\": null\n"
              "  }\n"
              "}");
    // A run with nothing optional: stage, mode, work and growing (null).
    EXPECT_EQ(write_text(CStmt{bare_run()}),
              "{\n"
              "  \"Run\": {\n"
              "    \"stage\": {\n"
              "      \"base\": 1,\n"
              "      \"count\": 1,\n"
              "      \"index\": null\n"
              "    },\n"
              "    \"mode\": \"Plain\",\n"
              "    \"work\": {\n"
              "      \"Num\": 2.0\n"
              "    },\n"
              "    \"growing\": null\n"
              "  }\n"
              "}");
    // In the compact value form, a tuple variant is a one-key object holding an array: the
    // condition first, then the two block numbers in the order given.
    EXPECT_EQ(serialize(CStmt{CStmt::Branch{CExpr::attr(1), 4, 5}}).to_string(), R"({"Branch":[{"Attr":1},4,5]})");
    EXPECT_EQ(serialize(CStmt{CStmt::End{}}).to_string(), R"("End")");
    // Share, poster and also are given while latency stays none, so the expected text shows that
    // the given keys appear and latency is still left out.
    CStmt::Run run = bare_run();
    run.share = Share::MaxMin;
    run.poster = 0;
    run.also = {ref(2)};
    // The compact form lists keys alphabetically (also, growing, mode, poster, share, stage,
    // work). The pretty text instead keeps the description's order: stage, mode, work, growing.
    EXPECT_EQ(serialize(CStmt{run}).to_string(),
              R"({"Run":{"also":[{"base":2,"count":1,"index":null}],"growing":null,"mode":"Plain","poster":0,)"
              R"("share":"MaxMin","stage":{"base":1,"count":1,"index":null},"work":{"Num":2.0}}})");
}

// One read attempt: the input text and either "ok" or the exact error message it must produce.
struct ReadCase {
    std::string text;
    std::string expected;  // "ok" or the message
};

// Reduces a read result to one string, so each table row needs one comparison. The value of a
// successful read is dropped.
template <class T>
std::string outcome(std::string_view text) {
    auto v = read_text<T>(text);
    return v ? "ok" : v.error();
}

// A pool entry as a three-element array whose reference has no `index` key. The hold test reads it
// and expects the index to come back as none.
const std::string kPool = R"([{"base": 0, "count": 1}, {"Num": 1}, null])";
const std::string kStage = R"({"base": 1, "count": 1})";
// The eighteen statement names in variant order, as each unknown-variant message lists them.
const std::string kStmtList =
    "one of `Turn`, `Set`, `Observe`, `Hold`, `Grow`, `Shrink`, `Drop`, `Release`, `Load`, `Run`, `Branch`, "
    "`Loop`, `While`, `Choose`, `End`, `Fork`, `Join`, `Request`";

TEST(StmtJson, ReadingStatements) {
    // Columns are one-based and mark where reading stopped. For `"turn"` that is column 6, the
    // closing quote. For `{"Sleep": 1}` it is column 8, the closing quote of the key. For
    // `{"Turn": null, "End": null}` it is column 14, the comma, because a statement object holds
    // exactly one key. In the three-element Set it is column 25, the first extra element.
    const ReadCase cases[] = {
        {R"("Turn")", "ok"},
        {R"({"Turn": null})", "ok"},
        {R"({"Join": 0})", "invalid type: integer `0`, expected unit at line 1 column 10"},
        {R"("turn")", "unknown variant `turn`, expected " + kStmtList + " at line 1 column 6"},
        {R"({"Sleep": 1})", "unknown variant `Sleep`, expected " + kStmtList + " at line 1 column 8"},
        {R"("Set")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
        {R"("Loop")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {R"("Drop")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {R"("Hold")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
        {R"("Request")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
        {R"({"Set": [1]})", "invalid length 1, expected tuple variant CStmt::Set with 2 elements at line 1 column 11"},
        {R"({"Set": [1, {"Num": 1}, 2]})", "trailing characters at line 1 column 25"},
        {R"({"Set": {"slot": 1}})", "invalid type: map, expected tuple variant CStmt::Set at line 1 column 8"},
        {R"({"Set": [1.5, {"Num": 1}]})", "invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 12"},
        {R"({"Set": [-1, {"Num": 1}]})", "invalid value: integer `-1`, expected an unsigned integer at line 1 column 11"},
        {R"({"Set": [1, "x"]})", "unknown variant `x`, expected " +
                                    std::string("one of `Cost`, `Num`, `Attr`, `Ctx`, `Sample`, `Call`, `Unary`, "
                                                "`Binary`, `Cond`, `Agg`, `Reg`") +
                                    " at line 1 column 15"},
        {R"({"Loop": 2.0})", "invalid type: floating point `2.0`, expected an unsigned integer at line 1 column 12"},
        {R"({"Fork": 1})", "ok"},
        {R"({"Drop": [0, 1, null]})", "ok"},
        {R"({"Drop": [0, 1]})", "invalid length 2, expected struct CRef with 3 elements at line 1 column 15"},
        {R"({"Release": {"base": 0, "count": 1}})", "ok"},
        {R"({"Branch": [{"Attr": 0}, 1]})",
         "invalid length 2, expected tuple variant CStmt::Branch with 3 elements at line 1 column 27"},
        {R"({"While": [{"Attr": 0}]})", "invalid length 1, expected tuple variant CStmt::While with 2 elements at line 1 column 23"},
        {R"({"Grow": []})", "invalid length 0, expected tuple variant CStmt::Grow with 2 elements at line 1 column 11"},
        {R"({"Shrink": [{"base": 0, "count": 1}]})",
         "invalid length 1, expected tuple variant CStmt::Shrink with 2 elements at line 1 column 36"},
        {R"({"Load": [{"base": 0, "count": 1}]})",
         "invalid length 1, expected tuple variant CStmt::Load with 2 elements at line 1 column 34"},
        {R"({"Observe": [0]})", "invalid length 1, expected tuple variant CStmt::Observe with 2 elements at line 1 column 15"},
        {R"({"Turn": null, "End": null})", "expected value at line 1 column 14"},
        {R"({"Loop": 1)", "EOF while parsing an object at line 1 column 10"},
    };
    // Each failure report includes the input text, because many messages differ only in their
    // column.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<CStmt>(c.text), c.expected) << "text: " << c.text;
    }
    // A unit variant reads to the same value from a one-key object holding null as from its bare
    // name.
    EXPECT_EQ(*read_text<CStmt>(R"({"Turn": null})"), CStmt{CStmt::Turn{}});
    EXPECT_EQ(*read_text<CStmt>(R"("Join")"), CStmt{CStmt::Join{}});
    // A branch's blocks keep their order: the block for 1, then the block for 0.
    EXPECT_EQ(*read_text<CStmt>(R"({"Branch": [{"Attr": 0}, 4, 2]})"), (CStmt{CStmt::Branch{CExpr::attr(0), 4, 2}}));
}

// Missing fields are reported at the record's closing brace, in description order. `{"Hold": {}}`
// fails at column 11 naming `pools`, and `body` is named only once `pools` is present.
TEST(StmtJson, ReadingHolds) {
    // In the array form, the reported length counts the elements given plus the defaulted
    // positions right after them, stopping at the first position that must be given. With four
    // elements, position 4 (prefix) is defaulted and position 5 (lease) must be given, so the
    // message says 5. With three elements, position 3 (cache) is optional yet must still be given,
    // so it says 3.
    const ReadCase cases[] = {
        {R"({"Hold": {"pools": [], "body": 1}})", "ok"},
        {R"({"Hold": {"body": 1, "pools": [], "comment": "skipped", "cache": null, "reuse": null}})", "ok"},
        {R"({"Hold": {}})", "missing field `pools` at line 1 column 11"},
        {R"({"Hold": {"reuse": null}})", "missing field `pools` at line 1 column 24"},
        {R"({"Hold": {"pools": []}})", "missing field `body` at line 1 column 22"},
        {R"({"Hold": {"pools": [], "body": 1, "reuse": null, "reuse": null}})",
         "duplicate field `reuse` at line 1 column 56"},
        {R"({"Hold": {"pools": null, "body": 1}})", "invalid type: null, expected a sequence at line 1 column 23"},
        {R"({"Hold": {"pools": [[{"base": 0, "count": 1}, {"Num": 1}]], "body": 1}})",
         "invalid length 2, expected a tuple of size 3 at line 1 column 57"},
        {R"({"Hold": {"pools": [[{"base": 0, "count": 1}, {"Num": 1}, null, null]], "body": 1}})",
         "trailing characters at line 1 column 65"},
        {R"({"Hold": {"pools": [{"pool": 0}], "body": 1}})", "invalid type: map, expected a tuple of size 3 at line 1 column 20"},
        {R"({"Hold": {"pools": [], "body": 1, "prefix": null}})", "ok"},
        {R"({"Hold": {"pools": [], "body": 1, "prefix": [[{"Num": 1}]]}})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 57"},
        {R"({"Hold": {"pools": [], "body": 1, "lease": [{"base": 0, "count": 1}]}})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 68"},
        {R"({"Hold": {"pools": [], "body": -1}})", "invalid value: integer `-1`, expected an unsigned integer at line 1 column 33"},
        // The array form: prefix (position 4) is defaulted, lease (position 5) optional.
        {R"({"Hold": [[], null, 1, null, null, null]})", "ok"},
        {R"({"Hold": [[], null, 1, null]})",
         "invalid length 5, expected struct variant CStmt::Hold with 6 elements at line 1 column 28"},
        {R"({"Hold": [[], null, 1]})",
         "invalid length 3, expected struct variant CStmt::Hold with 6 elements at line 1 column 22"},
        {R"({"Hold": [[], null, 1, null, null, null, null]})", "trailing characters at line 1 column 42"},
        {R"({"Hold": 1})", "invalid type: integer `1`, expected struct variant CStmt::Hold at line 1 column 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<CStmt>(c.text), c.expected) << "text: " << c.text;
    }
    // Only pools and body: the rest reads as none.
    const CStmt::Hold expected{{}, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(*read_text<CStmt>(R"({"Hold": {"pools": [], "body": 1}})"), CStmt{expected});
    EXPECT_EQ(*read_text<CStmt>(R"({"Hold": {"pools": [], "body": 1, "prefix": null}})"), CStmt{expected});
    EXPECT_EQ(*read_text<CStmt>(R"({"Hold": [[], null, 1, null, null, null]})"), CStmt{expected});
    // The reference in kPool omits `index` and gives the amount as the integer 1. These must match
    // bare_hold's none index and CExpr::num(1).
    auto entry = read_text<CStmt>(R"({"Hold": {"pools": [)" + kPool + R"(], "body": 0}})");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, CStmt{bare_hold(0)});
}

TEST(StmtJson, ReadingRuns) {
    // An unclosed run object that each case completes, so optional keys can be appended before the
    // closing braces.
    const std::string head = R"({"Run": {"stage": )" + kStage + R"(, "mode": "Plain", "work": {"Num": 2})";
    // `also` may be absent but refuses null, while growing, share, latency and poster accept null.
    // A two-name enumeration joins its names with "or". Four array elements suffice because
    // positions 4 to 7 may be left out, but three fall short at growing, position 3, which must be
    // given.
    const ReadCase cases[] = {
        {head + "}}", "ok"},
        {head + R"(, "growing": null, "also": [], "share": null, "latency": null, "poster": null}})", "ok"},
        {head + R"(, "also": null}})", "invalid type: null, expected a sequence at line 1 column 92"},
        {head + R"(, "share": "Fair"}})", "unknown variant `Fair`, expected `MaxMin` or `Bottleneck` at line 1 column 95"},
        {head + R"(, "poster": 0.5}})", "invalid type: floating point `0.5`, expected an unsigned integer at line 1 column 93"},
        {R"({"Run": {"mode": "Plain", "work": {"Num": 2}}})", "missing field `stage` at line 1 column 45"},
        {R"({"Run": {"stage": )" + kStage + R"(, "work": {"Num": 2}}})", "missing field `mode` at line 1 column 62"},
        {R"({"Run": {"stage": )" + kStage + R"(, "mode": "Plain"}})", "missing field `work` at line 1 column 59"},
        {R"({"Run": {"stage": )" + kStage + R"(, "mode": "plain", "work": {"Num": 2}}})",
         "unknown variant `plain`, expected one of `Plain`, `Prefill`, `Decode` at line 1 column 58"},
        {R"({"Run": {"stage": )" + kStage + R"(, "mode": {"Decode": null}, "work": {"Num": 2}}})", "ok"},
        // The array form holds four to eight elements.
        {R"({"Run": [[1, 1, null], "Plain", {"Num": 2}, null]})", "ok"},
        {R"({"Run": [[1, 1, null], "Plain", {"Num": 2}, null, [], "MaxMin", {"Num": 1}, 0]})", "ok"},
        {R"({"Run": [[1, 1, null], "Plain", {"Num": 2}]})",
         "invalid length 3, expected struct variant CStmt::Run with 8 elements at line 1 column 43"},
        {R"({"Run": [[1, 1, null], "Plain", {"Num": 2}, null, [], null, null, null, null]})",
         "trailing characters at line 1 column 73"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<CStmt>(c.text), c.expected) << "text: " << c.text;
    }
    // The minimal object, the object with null share and empty also, and the four-element array
    // must all read to the same bare run.
    const CStmt plain{bare_run()};
    EXPECT_EQ(*read_text<CStmt>(head + "}}"), plain);
    EXPECT_EQ(*read_text<CStmt>(head + R"(, "share": null, "also": []}})"), plain);
    EXPECT_EQ(*read_text<CStmt>(R"({"Run": [[1, 1, null], "Plain", {"Num": 2}, null]})"), plain);
    // Array positions 4 to 7 are also, share, latency and poster in that order. So the
    // eight-element array below gives share MaxMin, latency 1 and poster 0.
    CStmt::Run full = bare_run();
    full.share = Share::MaxMin;
    full.latency = CExpr::num(1);
    full.poster = 0;
    EXPECT_EQ(*read_text<CStmt>(R"({"Run": [[1, 1, null], "Plain", {"Num": 2}, null, [], "MaxMin", {"Num": 1}, 0]})"),
              CStmt{full});
}

// Choose needs var, count and key. Key refuses null, and the array form needs all three. Request
// needs stage, input and output, and a repeated stage fails at the closing quote of its second
// occurrence.
TEST(StmtJson, ReadingChooseAndRequest) {
    const ReadCase cases[] = {
        {R"({"Choose": {"var": 1, "count": {"Num": 2}, "key": [{"Attr": 0}]}})", "ok"},
        {R"({"Choose": {"key": [], "count": {"Num": 2}}})", "missing field `var` at line 1 column 43"},
        {R"({"Choose": {"var": 1, "key": []}})", "missing field `count` at line 1 column 32"},
        {R"({"Choose": {"var": 1, "count": {"Num": 2}}})", "missing field `key` at line 1 column 42"},
        {R"({"Choose": {"var": 1, "count": {"Num": 2}, "key": null}})", "invalid type: null, expected a sequence at line 1 column 54"},
        {R"({"Choose": [1, {"Num": 2}, []]})", "ok"},
        {R"({"Choose": [1, {"Num": 2}]})",
         "invalid length 2, expected struct variant CStmt::Choose with 3 elements at line 1 column 26"},
        {R"({"Request": {"stage": )" + kStage + R"(, "input": {"Num": 1}, "output": {"Num": 2}}})", "ok"},
        {R"({"Request": {"output": {"Num": 2}, "input": {"Num": 1}}})", "missing field `stage` at line 1 column 55"},
        {R"({"Request": {"stage": )" + kStage + R"(, "output": {"Num": 2}}})", "missing field `input` at line 1 column 68"},
        {R"({"Request": {"stage": )" + kStage + R"(, "input": {"Num": 1}}})", "missing field `output` at line 1 column 67"},
        {R"({"Request": [[3, 1, null], {"Num": 1}]})",
         "invalid length 2, expected struct variant CStmt::Request with 3 elements at line 1 column 38"},
        {R"({"Request": {"stage": )" + kStage + R"(, "stage": )" + kStage + "}}", "duplicate field `stage` at line 1 column 54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<CStmt>(c.text), c.expected) << "text: " << c.text;
    }
}

// Each enumeration reads from its bare name or from a one-key object holding null. A three-name
// list is phrased "one of ...", a two-name one joins the names with "or".
TEST(StmtJson, SmallEnumerations) {
    EXPECT_EQ(write_text(Side::Server), "\"Server\"");
    EXPECT_EQ(*read_text<Side>(R"({"Workload": null})"), Side::Workload);
    EXPECT_EQ(outcome<Side>(R"("Client")"), "unknown variant `Client`, expected `Workload` or `Server` at line 1 column 8");
    EXPECT_EQ(*read_text<RunMode>(R"("Prefill")"), RunMode::Prefill);
    EXPECT_EQ(outcome<RunMode>(R"("plain")"), "unknown variant `plain`, expected one of `Plain`, `Prefill`, `Decode` at line 1 column 7");
    EXPECT_EQ(*read_text<Share>(R"("Bottleneck")"), Share::Bottleneck);
    // `sides`: one array per block, an empty block an empty array.
    const std::vector<std::vector<Side>> sides{{Side::Workload, Side::Server}, {}, {Side::Server}};
    // An empty inner list is written on one line as `[]`, while a non-empty one puts each name on
    // its own line.
    EXPECT_EQ(write_text(sides),
              "[\n  [\n    \"Workload\",\n    \"Server\"\n  ],\n  [],\n  [\n    \"Server\"\n  ]\n]");
    EXPECT_EQ(*read_text<std::vector<std::vector<Side>>>(write_text(sides)), sides);
}

TEST(StmtJson, ValueFormComparesStatementSites) {
    // Holds that differ only in their body differ, and agree once both bodies are 0.
    CStmt a{bare_hold(3)};
    CStmt b{bare_hold(4)};
    EXPECT_NE(serialize(a), serialize(b));
    // as<CStmt::Hold>() is used through ->, so these lines rely on both statements holding a Hold.
    a.as<CStmt::Hold>()->body = 0;
    b.as<CStmt::Hold>()->body = 0;
    EXPECT_EQ(serialize(a), serialize(b));

    // A run without share differs from one sharing by MaxMin.
    CStmt::Run shared = bare_run();
    shared.share = Share::MaxMin;
    // A run with no share is written without a share key, so giving MaxMin adds a key and the
    // values differ.
    EXPECT_NE(serialize(CStmt{bare_run()}), serialize(CStmt{shared}));
    // ... and a run whose `also` is empty from one whose `also` is given.
    CStmt::Run also = bare_run();
    also.also = {ref(1)};
    // An empty also is left out of the value, so one reference adds a key.
    EXPECT_NE(serialize(CStmt{bare_run()}), serialize(CStmt{also}));

    // Equal statements built apart have equal values; the value of a statement read back from its
    // text equals the value of the original.
    EXPECT_EQ(serialize(CStmt{bare_run()}), serialize(CStmt{bare_run()}));
    // The value form mirrors the written text: bare_hold gives five keys, prefix is left out,
    // lease is present as null, and body is an integer rather than a float.
    const Value v = serialize(CStmt{bare_hold(0)});
    ASSERT_EQ(v.kind(), Value::Kind::Object);
    const Value* hold = v.find("Hold");
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(hold->as_object().size(), 5u);
    EXPECT_EQ(hold->find("prefix"), nullptr);
    EXPECT_TRUE(hold->find("lease")->is_null());
    EXPECT_EQ(hold->find("body")->kind(), Value::Kind::Integer);
}

}  // namespace

namespace {

// Reads a test data file whole from the directory named by VORN_TEST_DATA. Binary mode keeps line
// endings as stored, so reported lines and columns match the file. A file that cannot be opened
// leaves the result empty.
std::string read_file(const std::string& name) {
    std::ifstream in(std::string(VORN_TEST_DATA) + "/ir/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(StmtJson, ReadsAHandWrittenFile) {
    // Both forms of records and unit variants, keys in any order, an unknown key, infinite and
    // negative-zero numbers, and the last element of a list of statements that is not one.
    const std::string text = read_file("statements.json");
    // Stops early on an empty text, so an absent data file is not mistaken for a parse result.
    ASSERT_FALSE(text.empty());
    auto read = read_text<std::vector<CStmt>>(text);
    // The list holds an expression where a statement belongs, so reading the whole list must fail.
    ASSERT_FALSE(read);
    // Column 9 is the closing quote of the `Call` key, a name that is not in the statement list.
    EXPECT_EQ(read.error(),
              "unknown variant `Call`, expected " + kStmtList + " at line 17 column 9");

    // Without the stray expression the file reads as these statements.
    std::string fixed = text;
    // The exact stray line, with its indentation, trailing comma and newline. If the data file's
    // layout changes, find returns npos and the assertion stops the test before erase is reached.
    const std::string stray = "  {\"Call\": [\"Max\", []]},\n";
    ASSERT_NE(fixed.find(stray), std::string::npos);
    fixed.erase(fixed.find(stray), stray.size());
    auto stmts = read_text<std::vector<CStmt>>(fixed);
    ASSERT_TRUE(stmts) << stmts.error();
    const std::vector<CStmt> expected{
        CStmt{CStmt::Turn{}},
        CStmt{CStmt::Turn{}},
        CStmt{CStmt::Set{3, CExpr::binary(BinOp::Add, CExpr::attr(3), CExpr::num(1))}},
        CStmt{CStmt::Hold{{HoldPool{ref(0, 4, CExpr::attr(1)), CExpr::ctx(CtxVar::Ntok), std::nullopt}},
                          std::nullopt,
                          2,
                          std::nullopt,
                          std::nullopt,
                          CStmt::Lease{ref(0, 4, CExpr::attr(1)), CExpr::num(kInf)}}},
        CStmt{CStmt::Run{ref(1), RunMode::Prefill, CExpr::ctx(CtxVar::Size), std::nullopt, {ref(2)}, Share::MaxMin,
                         std::nullopt, std::nullopt}},
        CStmt{CStmt::Choose{0, CExpr::num(4), {CExpr::sample(DistKind::Uniform, {CExpr::num(0), CExpr::num(1e-7)})}}},
        CStmt{CStmt::Request{ref(5), CExpr::attr(2), CExpr::cond(CExpr::attr(0), CExpr::num(8), CExpr::num(-0.0))}},
        CStmt{CStmt::Branch{CExpr::unary(UnOp::Not, CExpr::attr(0)), 4, 3}},
        CStmt{CStmt::End{}},
    };
    ASSERT_EQ(*stmts, expected);
    // The negative zero survives (== alone cannot tell).
    const auto& req = std::get<CStmt::Request>((*stmts)[6].v);
    const CExpr& zero = *req.output.as<CExpr::Cond>()->b;
    EXPECT_TRUE(std::signbit(zero.as<CExpr::Num>()->v));
    // Written again in the writer's layout, the text reads back to the same statements.
    const std::string written = write_text(*stmts);
    // The writer keeps the sign and decimal point of negative zero, and prints the small number in
    // exponent form without padding.
    EXPECT_NE(written.find("\"Num\": -0.0"), std::string::npos);
    EXPECT_NE(written.find("\"Num\": 1e-7"), std::string::npos);
    // The rewritten text uses the writer's layout rather than the hand-written one, and it must
    // still read to the same nine statements.
    EXPECT_EQ(*read_text<std::vector<CStmt>>(written), expected);
}

TEST(StmtJson, PlacesAFailureInAHandWrittenFile) {
    // A repeated key fails at the closing quote of its second occurrence, even after null.
    EXPECT_EQ(outcome<std::vector<CStmt>>(read_file("statements_bad.json")),
              "duplicate field `latency` at line 9 column 15");
}

}  // namespace
