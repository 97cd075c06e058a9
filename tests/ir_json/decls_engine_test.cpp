// Stages and engines in the IR file: stage kinds, the engine record with its serving rule,
// scheduler statements, request (and its records) and connector.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "decls_support.hpp"
#include "ir/json/engine_codec.hpp"
#include "ir/json/expr_codec.hpp"
#include "ir/json/stmt_codec.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::ir::json;

using namespace vorn::ir::json::test_io;

// Written as `{"Num": 1.0}` in the expected texts below.
CExpr one() { return CExpr::num(1); }

// Only the three required expressions are set; the written form shows the defaults that remain:
// serve ExclusivePrefill and memory null.
CStep bare_step() {
    CStep s;
    s.budget = CExpr::num(8192);
    s.cost = CExpr::num(0.01);
    s.chunk = CExpr::num(512);
    return s;
}

// One pool entry on ref(0) taking the request's input, with no third member; records 0 to 5 fill
// reused, prefill, admitted, first, last_reused and last_prefill in that order, as the written
// form below shows.
CRequest bare_request() {
    CRequest r;
    r.pools = {HoldPool{ref(0), CExpr::ctx(CtxVar::Input), std::nullopt}};
    r.records = RequestRecords{0, 1, 2, 3, 4, 5};
    return r;
}

// The three slots and the record only; load, save and from are left unset and so are not written.
CConnector bare_connector() {
    CConnector c;
    c.loaded = 1;
    c.saved = 2;
    c.load_done = 3;
    c.record = 0;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Scheduler statements and serving rules.

TEST(DeclsEngineJson, SchedulerStatementsRoundTrip) {
    // Covers each statement kind with its optional parts both present and absent, an empty `by`
    // next to an absent one, and a branch nested in a branch.
    const std::vector<CIter> body{
        CIter{CIter::Serve{}},
        CIter{CIter::Serve{one(), std::nullopt}},
        CIter{CIter::Serve{std::nullopt, std::vector<CExpr>{}}},
        CIter{CIter::Serve{one(), std::vector<CExpr>{CExpr::ctx(CtxVar::Remaining), one()}}},
        CIter{CIter::Admit{}},
        CIter{CIter::Admit{std::nullopt, one()}},
        CIter{CIter::Admit{one(), CExpr::num(0)}},
        CIter{CIter::Branch{one(), {}, {}}},
        CIter{CIter::Branch{one(), {CIter{CIter::Branch{CExpr::num(0), {CIter{CIter::Admit{}}}, {}}}},
                            {CIter{CIter::Set{2, CExpr::reg(2)}}}}},
        CIter{CIter::Set{0, CExpr::num(-1.5)}},
    };
    // Each statement is checked alone and then the whole list as one array.
    for (const auto& s : body) expect_round_trip(s);
    expect_round_trip(body);
    for (const CServe& s : {CServe{CServe::ExclusivePrefill{}}, CServe{CServe::By{}}, CServe{CServe::By{{one()}}}}) {
        expect_round_trip(s);
    }
}

TEST(DeclsEngineJson, SchedulerWrittenForms) {
    // Absent optional parts are left out, so an empty Serve writes an empty object.
    EXPECT_EQ(write_text(CIter{CIter::Serve{}}), "{\n  \"Serve\": {}\n}");
    // An empty `by` is still written, which keeps it apart from an absent one.
    EXPECT_EQ(write_text(CIter{CIter::Serve{std::nullopt, std::vector<CExpr>{}}}),
              "{\n  \"Serve\": {\n    \"by\": []\n  }\n}");
    // The second member of Admit is written as `gate`; the first is `only`.
    EXPECT_EQ(write_text(CIter{CIter::Admit{std::nullopt, one()}}),
              "{\n  \"Admit\": {\n    \"gate\": {\n      \"Num\": 1.0\n    }\n  }\n}");
    // A branch is a three-element array: the condition, then the two statement lists.
    EXPECT_EQ(write_text(CIter{CIter::Branch{one(), {}, {}}}),
              "{\n  \"Branch\": [\n    {\n      \"Num\": 1.0\n    },\n    [],\n    []\n  ]\n}");
    // A set is a pair of the register and its expression.
    EXPECT_EQ(write_text(CIter{CIter::Set{3, one()}}), "{\n  \"Set\": [\n    3,\n    {\n      \"Num\": 1.0\n    }\n  ]\n}");
    // ExclusivePrefill carries nothing and is written as a bare string; By is written as an object
    // holding its list.
    EXPECT_EQ(write_text(CServe{CServe::ExclusivePrefill{}}), "\"ExclusivePrefill\"");
    EXPECT_EQ(write_text(CServe{CServe::By{}}), "{\n  \"By\": []\n}");
}

TEST(DeclsEngineJson, ReadingSchedulerStatements) {
    const std::string kList = "one of `Serve`, `Admit`, `Branch`, `Set`";
    // Statement kinds that carry data may not be bare strings, one object may name only one kind,
    // and error columns point just past the offending token.
    check_reads<CIter>({
        {"serve as a string", R"("Serve")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
        {"admit as a string", R"("Admit")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
        {"branch as a string", R"("Branch")", "invalid type: unit variant, expected tuple variant at line 1 column 8"},
        {"set as a string", R"("Set")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
        {"an unknown statement", R"({"Skip": {}})", "unknown variant `Skip`, expected " + kList + " at line 1 column 7"},
        {"serve holding null", R"({"Serve": null})",
         "invalid type: null, expected struct variant CIter::Serve at line 1 column 14"},
        {"a repeated only", R"({"Serve": {"only": {"Num": 1}, "only": {"Num": 2}}})",
         "duplicate field `only` at line 1 column 37"},
        {"a serve array of three", R"({"Serve": [null, null, null]})", "trailing characters at line 1 column 24"},
        {"a set of one element", R"({"Set": [0]})",
         "invalid length 1, expected tuple variant CIter::Set with 2 elements at line 1 column 11"},
        {"a set of three elements", R"({"Set": [0, {"Num": 1}, 2]})", "trailing characters at line 1 column 25"},
        {"a set as an object", R"({"Set": {"reg": 0}})",
         "invalid type: map, expected tuple variant CIter::Set at line 1 column 8"},
        {"a branch of two elements", R"({"Branch": [{"Num": 1}, []]})",
         "invalid length 2, expected tuple variant CIter::Branch with 3 elements at line 1 column 27"},
        {"a nested unknown statement", R"({"Branch": [{"Num": 1}, [{"Branch": [{"Num": 0}, [], ["Wait"]]}], []]})",
         "unknown variant `Wait`, expected " + kList + " at line 1 column 60"},
        {"a negative register", R"({"Set": [-1, {"Num": 1}]})",
         "invalid value: integer `-1`, expected an unsigned integer at line 1 column 11"},
        {"two statements in one object", R"({"Serve": {}, "Admit": {}})", "expected value at line 1 column 13"},
    });
    const CIter serve{CIter::Serve{}};
    EXPECT_EQ(read_ok<CIter>(R"({"Serve": {}})"), serve);
    // A serve may also be given as an array of up to two members, read in order; three members
    // leave trailing characters.
    EXPECT_EQ(read_ok<CIter>(R"({"Serve": []})"), serve);
    EXPECT_EQ(read_ok<CIter>(R"({"Serve": {"only": null, "by": null}})"), serve);
    EXPECT_EQ(read_ok<CIter>(R"({"Serve": [null]})"), serve);
    EXPECT_EQ(read_ok<CIter>(R"({"Serve": {"by": []}})"), (CIter{CIter::Serve{std::nullopt, std::vector<CExpr>{}}}));
    // An empty `by` and an absent one read as different statements.
    EXPECT_NE(read_ok<CIter>(R"({"Serve": {"by": []}})"), serve);
    // Fields may come in any order; `only` fills the first member and `gate` the second.
    EXPECT_EQ(read_ok<CIter>(R"({"Admit": {"gate": {"Num": 1}, "only": {"Num": 0}}})"),
              (CIter{CIter::Admit{CExpr::num(0), one()}}));
    // The unknown key `while` is skipped, so this reads as a bare Admit.
    EXPECT_EQ(read_ok<CIter>(R"({"Admit": {"while": {"Num": 1}}})"), (CIter{CIter::Admit{}}));
    EXPECT_EQ(read_ok<CIter>(R"({"Branch": [{"Num": 1}, [{"Serve": {}}], [{"Set": [1, {"Num": 1}]}]]})"),
              (CIter{CIter::Branch{one(), {serve}, {CIter{CIter::Set{1, one()}}}}}));
}

TEST(DeclsEngineJson, ReadingServingRules) {
    // ExclusivePrefill is accepted as a string or as an object holding null; By always needs a
    // list.
    check_reads<CServe>({
        {"exclusive prefill as a string", R"("ExclusivePrefill")", "ok"},
        {"exclusive prefill as an object holding null", R"({"ExclusivePrefill": null})", "ok"},
        {"by as a string", R"("By")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
        {"a name in program words", R"("exclusive prefill")",
         "unknown variant `exclusive prefill`, expected `By` or `ExclusivePrefill` at line 1 column 19"},
        {"by holding null", R"({"By": null})", "invalid type: null, expected a sequence at line 1 column 11"},
    });
    EXPECT_EQ(read_ok<CServe>(R"({"ExclusivePrefill": null})"), (CServe{CServe::ExclusivePrefill{}}));
    EXPECT_EQ(read_ok<CServe>(R"({"By": []})"), (CServe{CServe::By{}}));
}

// ---------------------------------------------------------------------------------------------
// Engine requests.

TEST(DeclsEngineJson, RequestsRoundTrip) {
    // A second pool entry with a ranged reference and a third member exercises the optional parts
    // of a pool entry.
    expect_round_trip(bare_request());
    CRequest full = bare_request();
    full.pools.push_back(HoldPool{ref(1, 2, CExpr::attr(3)), one(), CExpr::num(2)});
    full.reuse = CExpr::ctx(CtxVar::Input);
    full.cache = CExpr::ctx(CtxVar::Known);
    full.prefix = std::vector<PrefixSeg>{PrefixSeg{CExpr::attr(9), CExpr::ctx(CtxVar::Input)}};
    expect_round_trip(full);
    // Empty pools and an empty prefix must survive the round trip, not turn into absent ones.
    CRequest empty_prefix = bare_request();
    empty_prefix.pools.clear();
    empty_prefix.prefix = std::vector<PrefixSeg>{};
    expect_round_trip(empty_prefix);
}

// Each pool entry is written as a three-element array: the reference with base, count and index,
// the amount, and null for an absent third member.
TEST(DeclsEngineJson, RequestWrittenForm) {
    // Unlike a hold, a request leaves out `reuse` and `cache` when it has none.
    EXPECT_EQ(write_text(bare_request()),
              "{\n"
              "  \"pools\": [\n"
              "    [\n"
              "      {\n"
              "        \"base\": 0,\n"
              "        \"count\": 1,\n"
              "        \"index\": null\n"
              "      },\n"
              "      {\n"
              "        \"Ctx\": \"Input\"\n"
              "      },\n"
              "      null\n"
              "    ]\n"
              "  ],\n"
              "  \"records\": {\n"
              "    \"reused\": 0,\n"
              "    \"prefill\": 1,\n"
              "    \"admitted\": 2,\n"
              "    \"first\": 3,\n"
              "    \"last_reused\": 4,\n"
              "    \"last_prefill\": 5\n"
              "  }\n"
              "}");
}

TEST(DeclsEngineJson, ReadingRequests) {
    // The six record slots in object form, shared by the cases below.
    const std::string kRecords =
        R"({"reused": 0, "prefill": 1, "admitted": 2, "first": 3, "last_reused": 4, "last_prefill": 5})";
    // Nulls stand for absent clauses; when fields are missing, the error names `pools` before
    // `records`; the array form has five members, and a sixth leaves trailing characters.
    check_reads<CRequest>({
        {"nulls for the three clauses", R"({"pools": [], "reuse": null, "cache": null, "prefix": null, "records": )" +
                                            kRecords + "}",
         "ok"},
        {"neither pools nor records", R"({"reuse": {"Num": 1}})", "missing field `pools` at line 1 column 21"},
        {"no records", R"({"pools": []})", "missing field `records` at line 1 column 13"},
        {"an array of the pools alone", "[[]]", "invalid length 4, expected struct CRequest with 5 elements at line 1 column 4"},
        {"an array of five", "[[], null, null, null, [0, 1, 2, 3, 4, 5]]", "ok"},
        {"an array of six", "[[], null, null, null, [0, 1, 2, 3, 4, 5], 1]", "trailing characters at line 1 column 44"},
        {"pools as null", R"({"pools": null})", "invalid type: null, expected a sequence at line 1 column 14"},
        {"a pool entry of two", R"({"pools": [[[0, 1, null], {"Num": 1}]]})",
         "invalid length 2, expected a tuple of size 3 at line 1 column 37"},
        {"a repeated null", R"({"reuse": null, "reuse": null})", "duplicate field `reuse` at line 1 column 23"},
        {"a number", "5", "invalid type: integer `5`, expected struct CRequest at line 1 column 1"},
    });
    // A `reuse` given as null reads the same as one left out.
    EXPECT_EQ(read_ok<CRequest>(R"({"pools": [[[0, 1, null], {"Ctx": "Input"}, null]], "reuse": null, "records": )" +
                                kRecords + "}"),
              bare_request());
    // The array form in order: pools, three nulls for the optional clauses, then the records as
    // their own array.
    EXPECT_EQ(read_ok<CRequest>(R"([[[[0, 1, null], {"Ctx": "Input"}, null]], null, null, null, [0, 1, 2, 3, 4, 5]])"),
              bare_request());

    // Record slots are unsigned integers: a float such as 2.0 is refused even when it is whole,
    // and a missing slot is reported by the first one absent in field order.
    check_reads<RequestRecords>({
        {"no admitted", R"({"reused": 0, "prefill": 1, "first": 3, "last_reused": 4, "last_prefill": 5})",
         "missing field `admitted` at line 1 column 76"},
        {"neither reused nor first", R"({"prefill": 1, "admitted": 2})", "missing field `reused` at line 1 column 29"},
        {"an array of five", "[0, 1, 2, 3, 4]",
         "invalid length 5, expected struct RequestRecords with 6 elements at line 1 column 15"},
        {"an array of seven", "[0, 1, 2, 3, 4, 5, 6]", "trailing characters at line 1 column 20"},
        {"an index written as a float", "[0, 1, 2.0, 3, 4, 5]",
         "invalid type: floating point `2.0`, expected an unsigned integer at line 1 column 10"},
        {"an index as null", R"({"first": null})", "invalid type: null, expected an unsigned integer at line 1 column 14"},
        {"a string", R"("records")", "invalid type: string \"records\", expected struct RequestRecords at line 1 column 9"},
    });
    EXPECT_EQ(read_ok<RequestRecords>("[0, 1, 2, 3, 4, 5]"), (RequestRecords{0, 1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------------------------------------
// Connectors, engines and stages.

TEST(DeclsEngineJson, ConnectorsEnginesAndStagesRoundTrip) {
    // Load, save and from are all set, so every optional part of the connector is written and read
    // back.
    CConnector full = bare_connector();
    full.load = ConnectorPart{CExpr::ctx(CtxVar::Hit), 4};
    full.save = ConnectorPart{CExpr::ctx(CtxVar::Known), 5};
    full.from = 7;
    expect_round_trip(bare_connector());
    expect_round_trip(full);

    std::vector<CStep> steps{bare_step()};
    CStep rich = bare_step();
    // An infinite granule must round-trip as infinity.
    rich.granule = CExpr::num(std::numeric_limits<double>::infinity());
    rich.serve = CServe{CServe::By{{CExpr::ctx(CtxVar::Admission)}}};
    rich.memory = 0;
    rich.iteration = std::vector<CIter>{CIter{CIter::Serve{}}, CIter{CIter::Admit{}}};
    rich.request = bare_request();
    rich.connector = full;
    steps.push_back(rich);
    // An empty iteration list is kept apart from an absent one.
    CStep empty_body = bare_step();
    empty_body.iteration = std::vector<CIter>{};
    steps.push_back(empty_body);
    for (const auto& s : steps) expect_round_trip(s);

    const std::vector<CStage> stages{
        CStage{"q", std::nullopt, CStageKind{CStageKind::Fifo{2}}},
        CStage{"q", 4294967295u, CStageKind{CStageKind::Fifo{18446744073709551615ull}}},
        CStage{"cpu", 0, CStageKind{CStageKind::Ps{CExpr::num(4)}}},
        CStage{"think", std::nullopt, CStageKind{CStageKind::Ps{CExpr::ctx(CtxVar::N)}}},
        CStage{"gpu", std::nullopt, CStageKind{CStageKind::Step{rich}}},
    };
    for (const auto& s : stages) expect_round_trip(s);
    expect_round_trip(stages);
}

TEST(DeclsEngineJson, ConnectorEngineAndStageWrittenForms) {
    // Unset load, save and from are left out, so only the four required keys appear.
    EXPECT_EQ(write_text(bare_connector()),
              "{\n  \"loaded\": 1,\n  \"saved\": 2,\n  \"load_done\": 3,\n  \"record\": 0\n}");
    CConnector loads = bare_connector();
    loads.load = ConnectorPart{one(), 4};
    // A load is written as a pair of its expression and its number, ahead of the required keys.
    EXPECT_EQ(write_text(loads),
              "{\n  \"load\": [\n    {\n      \"Num\": 1.0\n    },\n    4\n  ],\n"
              "  \"loaded\": 1,\n  \"saved\": 2,\n  \"load_done\": 3,\n  \"record\": 0\n}");
    // An engine with nothing optional has five keys, `memory` null among them.
    EXPECT_EQ(write_text(bare_step()),
              "{\n"
              "  \"budget\": {\n    \"Num\": 8192.0\n  },\n"
              "  \"cost\": {\n    \"Num\": 0.01\n  },\n"
              "  \"chunk\": {\n    \"Num\": 512.0\n  },\n"
              "  \"serve\": \"ExclusivePrefill\",\n"
              "  \"memory\": null\n"
              "}");
    CStep empty_body = bare_step();
    empty_body.iteration = std::vector<CIter>{};
    // An empty iteration is written as `[]` after memory, which is how it stays apart from an
    // absent one.
    EXPECT_NE(write_text(empty_body).find("  \"memory\": null,\n  \"iteration\": []\n}"), std::string::npos);
    // A stage with no index leaves the key out; with an index, the key sits between name and kind.
    EXPECT_EQ(write_text(CStage{"q", std::nullopt, CStageKind{CStageKind::Fifo{2}}}),
              "{\n  \"name\": \"q\",\n  \"kind\": {\n    \"Fifo\": 2\n  }\n}");
    EXPECT_EQ(write_text(CStage{"q", 3, CStageKind{CStageKind::Ps{one()}}}),
              "{\n  \"name\": \"q\",\n  \"index\": 3,\n  \"kind\": {\n    \"Ps\": {\n      \"Num\": 1.0\n    }\n  }\n}");
}

TEST(DeclsEngineJson, ReadingConnectors) {
    // A load is a pair whose second member is an unsigned integer, and the array form of a
    // connector has seven members.
    check_reads<CConnector>({
        {"no record", R"({"loaded": 1, "saved": 2, "load_done": 3})", "missing field `record` at line 1 column 41"},
        {"neither loaded nor record", R"({"saved": 2})", "missing field `loaded` at line 1 column 12"},
        {"a load of three elements", R"({"load": [{"Num": 1}, 4, 5]})", "trailing characters at line 1 column 26"},
        {"a load with a fractional block", R"({"load": [{"Num": 1}, 4.5]})",
         "invalid type: floating point `4.5`, expected an unsigned integer at line 1 column 25"},
        {"a load of one element", R"({"load": [{"Num": 1}]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 21"},
        {"a load that is not an array", R"({"load": {"Num": 1}})",
         "invalid type: map, expected a tuple of size 2 at line 1 column 9"},
        {"an array of five", "[null, null, 1, 2, 3]",
         "invalid length 6, expected struct CConnector with 7 elements at line 1 column 21"},
        {"an array of two", "[null, null]", "invalid length 2, expected struct CConnector with 7 elements at line 1 column 12"},
        {"an array of seven", "[null, null, 1, 2, 3, null, 0]", "ok"},
        {"a negative slot", R"({"from": -4})", "invalid value: integer `-4`, expected an unsigned integer at line 1 column 11"},
    });
    // In array form the bare connector is two nulls for load and save, the three slots 1, 2 and 3,
    // a null, and the record 0.
    EXPECT_EQ(read_ok<CConnector>("[null, null, 1, 2, 3, null, 0]"), bare_connector());
    // Keys may come in any order, and a load given as null equals one left out.
    EXPECT_EQ(read_ok<CConnector>(R"({"record": 0, "load_done": 3, "saved": 2, "loaded": 1, "load": null})"),
              bare_connector());
}

TEST(DeclsEngineJson, ReadingEngines) {
    // A one-number expression, repeated to fill the required fields below.
    const std::string b = R"({"Num": 1})";
    // The array form of an engine has nine members, the last three optional: six members read,
    // five do not. Missing keys are reported with budget first, and a serve object may name only
    // one rule.
    check_reads<CStep>({
        {"an array of six", "[" + b + ", " + b + ", " + b + R"(, null, "ExclusivePrefill", null])", "ok"},
        {"an array of three", "[" + b + ", " + b + ", " + b + "]",
         "invalid length 4, expected struct CStep with 9 elements at line 1 column 36"},
        {"an array of five", "[" + b + ", " + b + ", " + b + R"(, null, "ExclusivePrefill"])",
         "invalid length 5, expected struct CStep with 9 elements at line 1 column 62"},
        {"an array of ten", "[" + b + ", " + b + ", " + b + R"(, null, "ExclusivePrefill", null, null, null, null, 1])",
         "trailing characters at line 1 column 88"},
        {"no serve", R"({"budget": )" + b + R"(, "cost": )" + b + R"(, "chunk": )" + b + "}",
         "missing field `serve` at line 1 column 63"},
        {"no budget", R"({"serve": "ExclusivePrefill"})", "missing field `budget` at line 1 column 29"},
        {"a fractional memory", R"({"budget": )" + b + R"(, "memory": 1.5})",
         "invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 36"},
        {"iteration as null, and nothing else", R"({"iteration": null})", "missing field `budget` at line 1 column 19"},
        {"a serve of two statements", R"({"serve": {"By": [], "ExclusivePrefill": null}})",
         "expected value at line 1 column 20"},
    });
    // The object form of bare_step, with just the four required keys.
    const std::string minimal = R"({"budget": {"Num": 8192}, "cost": {"Num": 0.01}, "chunk": {"Num": 512}, )"
                                R"("serve": "ExclusivePrefill")";
    EXPECT_EQ(read_ok<CStep>(minimal + "}"), bare_step());
    // Nulls for the optional keys read the same as leaving them out.
    EXPECT_EQ(read_ok<CStep>(minimal + R"(, "memory": null, "request": null, "connector": null, "granule": null})"),
              bare_step());
    CStep empty_body = bare_step();
    empty_body.iteration = std::vector<CIter>{};
    // An explicit empty iteration reads back, and the step it gives differs from one without an
    // iteration.
    EXPECT_EQ(read_ok<CStep>(minimal + R"(, "iteration": []})"), empty_body);
    EXPECT_NE(empty_body, bare_step());
    EXPECT_EQ(read_ok<CStep>(R"([{"Num": 8192}, {"Num": 0.01}, {"Num": 512}, null, "ExclusivePrefill", null])"),
              bare_step());
}

TEST(DeclsEngineJson, ReadingStages) {
    // A stage index must fit in 32 bits, a fifo's server count must be an unsigned integer, and an
    // engine nested in array form is checked for length on its own.
    check_reads<CStage>({
        {"a kind as a string", R"({"name": "s", "kind": "Fifo"})",
         "invalid type: unit variant, expected newtype variant at line 1 column 28"},
        {"an unknown kind", R"({"name": "s", "kind": {"Delay": null}})",
         "unknown variant `Delay`, expected one of `Fifo`, `Ps`, `Step` at line 1 column 30"},
        {"an array of one", R"(["s"])", "invalid length 2, expected struct CStage with 3 elements at line 1 column 5"},
        {"an array of two", R"(["s", null])", "invalid length 2, expected struct CStage with 3 elements at line 1 column 11"},
        {"a fractional server count", R"({"name": "s", "kind": {"Fifo": 1.5}})",
         "invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 34"},
        {"an index past 32 bits", R"({"name": "s", "index": 4294967296, "kind": {"Fifo": 1}})",
         "invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 33"},
        {"no name", R"({"kind": {"Fifo": 1}})", "missing field `name` at line 1 column 21"},
        {"no kind", R"({"name": "s", "index": 0})", "missing field `kind` at line 1 column 25"},
        {"an engine array too short", R"(["s", null, {"Step": []}])",
         "invalid length 0, expected struct CStep with 9 elements at line 1 column 23"},
    });
    // The same fifo stage is read from three forms: index left out, index null, and the
    // three-member array.
    const CStage fifo{"s", std::nullopt, CStageKind{CStageKind::Fifo{1}}};
    EXPECT_EQ(read_ok<CStage>(R"({"name": "s", "kind": {"Fifo": 1}})"), fifo);
    EXPECT_EQ(read_ok<CStage>(R"({"name": "s", "index": null, "kind": {"Fifo": 1}})"), fifo);
    EXPECT_EQ(read_ok<CStage>(R"(["s", null, {"Fifo": 1}])"), fifo);
    // Keys may come in any order; a Ps stage is expected to give `delay` as its word.
    const auto delay = read_ok<CStage>(R"({"kind": {"Ps": {"Ctx": "N"}}, "name": "think"})");
    ASSERT_TRUE(delay);
    EXPECT_STREQ(delay->kind.word(), "delay");
}

}  // namespace
