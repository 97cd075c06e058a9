// The program-level records in the IR file: arrivals with explicit sessions, gauges, claims,
// registers and routes, and pools with their eviction order, preemption policy and spill.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "decls_support.hpp"
#include "ir/json/decl_codec.hpp"
#include "ir/json/expr_codec.hpp"

namespace {

using namespace vorn::ir;
using namespace vorn::ir::json;

// Infinity is written in two ways: a plain float rate, block or tick is written as null, while a
// register init or pool cap is written as the string "inf" or "-inf".
const double kInf = std::numeric_limits<double>::infinity();

using namespace vorn::ir::json::test_io;

// The filler expression used wherever a record needs an expression. It is written as {"Num": 1.0},
// so an integer-valued float keeps its ".0".
CExpr one() { return CExpr::num(1); }

// A pool with only a name and a cap of 1; every other field keeps its default. The reading tests
// show these defaults are exactly what a reader gives when those keys are absent.
CPool bare_pool(std::string name) {
    CPool p;
    p.name = std::move(name);
    // Cap is one of the four keys a written pool always carries (name, cap, evict, preempt). A cap
    // of 1 is written as 1.0.
    p.cap = 1;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Arrivals and explicit sessions.

TEST(DeclsJson, EveryArrivalRoundTrips) {
    // The list has one value for each of the six arrival variants the reader names, plus two edge
    // sessions. The first explicit session has an attribute of -0.0, an empty middle turn, and
    // 1e300 and 2.5e-7 values. The others are an empty session list and a session with neither
    // attrs nor turns.
    const std::vector<CArrival> arrivals{
        CArrival{CArrival::Poisson{2.5}},
        CArrival{CArrival::Renewal{CExpr::sample(DistKind::Exp, {CExpr::num(0.1)})}},
        CArrival{CArrival::Closed{10}},
        CArrival{CArrival::Batch{3}},
        CArrival{CArrival::Sessions{{SessionInit{{{9, 1.5}, {10, -0.0}}, {{{3, 20}}, {}, {{3, 1e300}, {4, 2.5e-7}}}},
                                     SessionInit{{}, {}}}}},
        CArrival{CArrival::Sessions{{}}},
        CArrival{CArrival::None{}},
    };
    // The second write in expect_round_trip catches what == cannot. For example, -0.0 compares
    // equal to 0.0, but if it came back as 0.0 the rewritten text would differ.
    for (const auto& a : arrivals) expect_round_trip(a);
}

TEST(DeclsJson, ArrivalWrittenForms) {
    // A unit variant is written as a bare string, while a variant with a payload becomes a one-key
    // object with two-space indentation.
    EXPECT_EQ(write_text(CArrival{CArrival::None{}}), "\"None\"");
    // An unsigned payload is written as 4, with no ".0", unlike a float such as the attribute 100
    // below, which is written as 100.0.
    EXPECT_EQ(write_text(CArrival{CArrival::Closed{4}}), "{\n  \"Closed\": 4\n}");
    // A session without turns has no `turns` key; one with turns has an array per turn.
    EXPECT_EQ(write_text(SessionInit{{{9, 100}}, {}}),
              "{\n"
              "  \"attrs\": [\n"
              "    [\n"
              "      9,\n"
              "      100.0\n"
              "    ]\n"
              "  ]\n"
              "}");
    // Attrs is written even when empty, and turns appears once any turn exists. Here there are two
    // turns, the first empty ([]) and the second holding one slot-value pair.
    EXPECT_EQ(write_text(SessionInit{{}, {{}, {{3, 0.5}}}}),
              "{\n"
              "  \"attrs\": [],\n"
              "  \"turns\": [\n"
              "    [],\n"
              "    [\n"
              "      [\n"
              "        3,\n"
              "        0.5\n"
              "      ]\n"
              "    ]\n"
              "  ]\n"
              "}");
}

// A plain float that is not finite is written as null, which no reader takes back: the rate of a
// Poisson arrival and the value of an explicit session's attribute alike. (Validation refuses
// both before a program is written.)
TEST(DeclsJson, NonFiniteFloatsAreWrittenAsNullAndRefused) {
    const std::string poisson = write_text(CArrival{CArrival::Poisson{kInf}});
    EXPECT_EQ(poisson, "{\n  \"Poisson\": null\n}");
    EXPECT_EQ(outcome<CArrival>(poisson), "invalid type: null, expected a floating point number at line 2 column 17");
    const std::string session = write_text(SessionInit{{{9, std::nan("")}}, {}});
    EXPECT_NE(session.find("      null\n"), std::string::npos) << session;
    EXPECT_EQ(outcome<SessionInit>(session),
              "invalid type: null, expected a floating point number at line 5 column 10");
}

// Unit variants read from a string or from an object holding null, and newtype variants need the
// object form. Variant names are case-sensitive. Closed and Batch take only unsigned integers,
// while a rate accepts an integer. A variant object holds exactly one key, so a second key is
// refused at the comma after the first payload.
TEST(DeclsJson, ReadingArrivals) {
    check_reads<CArrival>({
        {"none as a string", R"("None")", "ok"},
        {"none as an object holding null", R"({"None": null})", "ok"},
        {"none holding a value", R"({"None": 0})", "invalid type: integer `0`, expected unit at line 1 column 10"},
        {"a newtype variant as a string", R"("Closed")",
         "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {"an unknown variant", R"({"Nope": 1})",
         "unknown variant `Nope`, expected one of `Poisson`, `Renewal`, `Closed`, `Batch`, `Sessions`, `None` at line 1 "
         "column 7"},
        {"a lower-case variant", R"("none")",
         "unknown variant `none`, expected one of `Poisson`, `Renewal`, `Closed`, `Batch`, `Sessions`, `None` at line 1 "
         "column 6"},
        {"an integer rate", R"({"Poisson": 3})", "ok"},
        {"a null rate", R"({"Poisson": null})",
         "invalid type: null, expected a floating point number at line 1 column 16"},
        {"a fractional population", R"({"Closed": 2.5})",
         "invalid type: floating point `2.5`, expected an unsigned integer at line 1 column 14"},
        {"a negative batch", R"({"Batch": -3})", "invalid value: integer `-3`, expected an unsigned integer at line 1 column 12"},
        {"a pair of one element", R"({"Sessions": [{"attrs": [[1]]}]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 28"},
        {"a number where a payload closes", R"({"Batch": 3, "Closed": 4})", "expected value at line 1 column 12"},
    });
    // The two accepted readings give real values: {"None": null} is the None arrival, and the
    // integer 3 becomes the rate 3.
    EXPECT_EQ(read_ok<CArrival>(R"({"None": null})"), CArrival{CArrival::None{}});
    EXPECT_EQ(read_ok<CArrival>(R"({"Poisson": 3})"), CArrival{CArrival::Poisson{3}});
}

// A session reads from an object or from an array of [attrs, turns]. Each attribute is a pair of
// exactly two elements: an unsigned slot and a float value. Turns may be absent but not null.
// Attrs is required in both forms.
TEST(DeclsJson, ReadingSessions) {
    check_reads<SessionInit>({
        {"a pair of three elements", R"({"attrs": [[1, 2.0, 3]]})", "trailing characters at line 1 column 21"},
        {"a pair as an object", R"({"attrs": [{"slot": 1}]})",
         "invalid type: map, expected a tuple of size 2 at line 1 column 11"},
        {"a value that is null", R"({"attrs": [[1, null]]})",
         "invalid type: null, expected a floating point number at line 1 column 19"},
        {"a negative slot", R"({"attrs": [[-1, 0]]})",
         "invalid value: integer `-1`, expected an unsigned integer at line 1 column 14"},
        {"no attrs", R"({"turns": []})", "missing field `attrs` at line 1 column 13"},
        {"turns as null", R"({"attrs": [], "turns": null})",
         "invalid type: null, expected a sequence at line 1 column 27"},
        {"an empty array", "[]", "invalid length 0, expected struct SessionInit with 2 elements at line 1 column 2"},
        {"an array of three", "[[], [], []]", "trailing characters at line 1 column 10"},
    });
    // The one-element array form leaves turns empty.
    EXPECT_EQ(read_ok<SessionInit>("[[[1, 2.5]]]"), (SessionInit{{{1, 2.5}}, {}}));
    // Two elements fill both attrs and turns; the integer 20 reads as 20.0.
    EXPECT_EQ(read_ok<SessionInit>(R"([[], [[[3, 20]]]])"), (SessionInit{{}, {{{3, 20.0}}}}));
    // Keys may come in any order and an unknown key such as "comment" is skipped. The value 1e-400
    // is too small for a double and reads as 0.0.
    EXPECT_EQ(read_ok<SessionInit>(R"({"turns": [[]], "comment": "x", "attrs": [[0, 1e-400]]})"),
              (SessionInit{{{0, 0.0}}, {{}}}));
}

// ---------------------------------------------------------------------------------------------
// Gauges, claims, registers and routes.

TEST(DeclsJson, GaugesClaimsRegistersAndRoutesRoundTrip) {
    // A gauge is a name with an expression; here the expression is a Queue call on a stage
    // argument.
    expect_round_trip(Gauge{"queue", CExpr::call(Fun::Queue, {arg_stage(ref(1))})});
    // Each of the three claim kinds is tried both without a condition (given) and with an
    // attribute as the condition.
    for (const ClaimKind& kind : {ClaimKind{ClaimKind::EveryIteration{2}}, ClaimKind{ClaimKind::SomeIteration{0}},
                                  ClaimKind{ClaimKind::AtEnd{}}}) {
        expect_round_trip(Claim{"c", std::nullopt, kind, one()});
        expect_round_trip(Claim{"c", CExpr::attr(9), kind, one()});
    }
    // The init values cover zero, a negative, a value large enough to take exponent notation, and
    // both infinities. The infinities go through the "inf"/"-inf" string form.
    for (double init : {0.0, -2.5, 1e16, kInf, -kInf}) expect_round_trip(Register{"r", 3, init});
    // Route fields are written in the order gateway, block, from, to, as the written-form test
    // below shows.
    expect_round_trip(Route{"gw", 4, 1, 3});
}

TEST(DeclsJson, GaugesClaimsRegistersAndRoutesWrittenForms) {
    // A claim without a condition leaves the "given" key out altogether rather than writing null,
    // and AtEnd is a bare string.
    EXPECT_EQ(write_text(Claim{"c", std::nullopt, ClaimKind{ClaimKind::AtEnd{}}, one()}),
              "{\n"
              "  \"name\": \"c\",\n"
              "  \"kind\": \"AtEnd\",\n"
              "  \"expr\": {\n"
              "    \"Num\": 1.0\n"
              "  }\n"
              "}");
    // With a condition, "given" sits between name and kind. SomeIteration carries its stage as a
    // one-key object.
    EXPECT_EQ(write_text(Claim{"c", CExpr::attr(2), ClaimKind{ClaimKind::SomeIteration{4}}, one()}),
              "{\n"
              "  \"name\": \"c\",\n"
              "  \"given\": {\n"
              "    \"Attr\": 2\n"
              "  },\n"
              "  \"kind\": {\n"
              "    \"SomeIteration\": 4\n"
              "  },\n"
              "  \"expr\": {\n"
              "    \"Num\": 1.0\n"
              "  }\n"
              "}");
    // Unlike the Poisson rate, an infinite register init is written as a string, so it survives
    // the round trip.
    EXPECT_EQ(write_text(Register{"r", 0, kInf}), "{\n  \"name\": \"r\",\n  \"stage\": 0,\n  \"init\": \"inf\"\n}");
    EXPECT_EQ(write_text(Register{"r", 0, -kInf}), "{\n  \"name\": \"r\",\n  \"stage\": 0,\n  \"init\": \"-inf\"\n}");
    EXPECT_EQ(write_text(Route{"gw", 4, 1, 3}),
              "{\n  \"gateway\": \"gw\",\n  \"block\": 4,\n  \"from\": 1,\n  \"to\": 3\n}");
    EXPECT_EQ(write_text(Gauge{"g", one()}), "{\n  \"name\": \"g\",\n  \"expr\": {\n    \"Num\": 1.0\n  }\n}");
}

// The array form is positional, with four places. Without a null in the condition's place, "AtEnd"
// lands in the second place and is read as an expression, so the message lists the expression
// variants. In object form only the condition may be left out, and a missing field is reported at
// the end of the object.
TEST(DeclsJson, ReadingClaims) {
    check_reads<Claim>({
        {"an array ending after the name", R"(["c"])",
         "invalid length 2, expected struct Claim with 4 elements at line 1 column 5"},
        {"an array with null for no condition", R"(["c", null, "AtEnd", {"Num": 1}])", "ok"},
        {"an array without a condition's place", R"(["c", "AtEnd", {"Num": 1}])",
         "unknown variant `AtEnd`, expected one of `Cost`, `Num`, `Attr`, `Ctx`, `Sample`, `Call`, `Unary`, `Binary`, "
         "`Cond`, `Agg`, `Reg` at line 1 column 13"},
        {"an object without a kind", R"({"name": "c", "expr": {"Num": 1}})", "missing field `kind` at line 1 column 33"},
        {"an object without name, kind and expr", R"({"given": null})", "missing field `name` at line 1 column 15"},
        {"a string", R"("c")", "invalid type: string \"c\", expected struct Claim at line 1 column 3"},
    });
    // Four spellings all read to the same claim: an explicit null condition, shuffled keys with
    // AtEnd as an object holding null, and the array form.
    const Claim bare{"c", std::nullopt, ClaimKind{ClaimKind::AtEnd{}}, one()};
    EXPECT_EQ(read_ok<Claim>(R"({"name": "c", "given": null, "kind": "AtEnd", "expr": {"Num": 1}})"), bare);
    EXPECT_EQ(read_ok<Claim>(R"({"expr": {"Num": 1}, "kind": {"AtEnd": null}, "name": "c"})"), bare);
    EXPECT_EQ(read_ok<Claim>(R"(["c", null, "AtEnd", {"Num": 1}])"), bare);
}

// AtEnd is the only unit kind. Both iteration kinds need an object carrying an unsigned stage. A
// bare number is not a claim kind at all.
TEST(DeclsJson, ReadingClaimKinds) {
    check_reads<ClaimKind>({
        {"at end as a string", R"("AtEnd")", "ok"},
        {"at end as an object holding null", R"({"AtEnd": null})", "ok"},
        {"a newtype variant as a string", R"("EveryIteration")",
         "invalid type: unit variant, expected newtype variant at line 1 column 16"},
        {"a negative stage", R"({"EveryIteration": -1})",
         "invalid value: integer `-1`, expected an unsigned integer at line 1 column 21"},
        {"a fractional stage", R"({"SomeIteration": 0.5})",
         "invalid type: floating point `0.5`, expected an unsigned integer at line 1 column 21"},
        {"an unknown variant", R"({"Later": 1})",
         "unknown variant `Later`, expected one of `EveryIteration`, `SomeIteration`, `AtEnd` at line 1 column 8"},
        {"a number", "3", "expected value at line 1 column 1"},
    });
}

// A gauge refuses a repeated key even when both values agree. Its array form is [name, expr].
TEST(DeclsJson, ReadingGaugesRegistersAndRoutes) {
    check_reads<Gauge>({
        {"a repeated key", R"({"name": "g", "name": "g", "expr": {"Num": 1}})",
         "duplicate field `name` at line 1 column 20"},
        {"no name", R"({"expr": {"Num": 1}})", "missing field `name` at line 1 column 20"},
        {"an array of one", R"(["g"])", "invalid length 1, expected struct Gauge with 2 elements at line 1 column 5"},
        {"a string", R"("g")", "invalid type: string \"g\", expected struct Gauge at line 1 column 3"},
        {"an array form", R"(["g", {"Num": 1}])", "ok"},
    });
    // An init accepts a number, "inf" or "-inf". Any other string is refused with a message naming
    // the accepted forms, and null matches no form. The array form needs all three places.
    check_reads<Register>({
        {"minus infinity", R"({"name": "r", "stage": 0, "init": "-inf"})", "ok"},
        {"no init", R"({"name": "r", "stage": 0})", "missing field `init` at line 1 column 25"},
        {"another string", R"({"name": "r", "stage": 0, "init": "infinity"})",
         "expected a number, \"inf\" or \"-inf\", found \"infinity\" at line 1 column 44"},
        {"null", R"({"name": "r", "stage": 0, "init": null})",
         "data did not match any variant of untagged enum Real at line 1 column 38"},
        {"an array of two", R"(["r", 0])", "invalid length 2, expected struct Register with 3 elements at line 1 column 8"},
    });
    // The array form of a register also takes the "inf" string.
    EXPECT_EQ(read_ok<Register>(R"(["r", 1, "inf"])"), (Register{"r", 1, kInf}));
    // Keys may be out of order, and the first missing field reported is block. The array form has
    // exactly four places, the last two unsigned.
    check_reads<Route>({
        {"no block, keys out of order", R"({"to": 1, "gateway": "g"})", "missing field `block` at line 1 column 25"},
        {"an array of five", R"(["g", 0, 1, 2, 3])", "trailing characters at line 1 column 16"},
        {"a negative end", R"(["g", 0, 1, -2])",
         "invalid value: integer `-2`, expected an unsigned integer at line 1 column 14"},
    });
    EXPECT_EQ(read_ok<Route>(R"(["g", 0, 1, 2])"), (Route{"g", 0, 1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Pools.

TEST(DeclsJson, EveryPoolFormRoundTrips) {
    // The pools cover each preemption policy (None, By, Leases), both eviction orders, and each
    // optional field set and unset.
    std::vector<CPool> pools;
    pools.push_back(bare_pool("bare"));
    CPool full = bare_pool("full");
    // The largest 32-bit unsigned index. One more, 4294967296, is refused on reading.
    full.index = 4294967295u;
    // An infinite cap is written as "inf" and read back, unlike an infinite block.
    full.cap = kInf;
    full.block = 16;
    full.evict = CEvict{CEvict::By{{CExpr::ctx(CtxVar::Last), CExpr::ctx(CtxVar::Size)}}};
    full.preempt = Preempt{Preempt::By{{CExpr::ctx(CtxVar::Admission)}, true}};
    full.queue = std::vector<CExpr>{CExpr::ctx(CtxVar::Waited)};
    // A finite tick is written under "queue_every" and round-trips; an infinite one would come
    // back as none.
    full.queue_every = 0.1;
    full.spill = CSpill{1, 2, CExpr::ctx(CtxVar::Size), one()};
    // An admit_via of 0 is a present value and must stay distinct from the absent (null) default.
    full.admit_via = 0;
    full.reserve_held = true;
    pools.push_back(full);
    CPool leases = bare_pool("leases");
    // A cap of minus infinity takes the "-inf" string form.
    leases.cap = -kInf;
    // The Leases policy is given keys, a finite 2.5 in its second place and a one-expression list
    // in its third.
    leases.preempt = Preempt{Preempt::Leases{{CExpr::ctx(CtxVar::Position)}, 2.5, std::vector<CExpr>{one()}}};
    // An empty but present queue is kept apart from an absent one; it is written [] rather than
    // null.
    leases.queue = std::vector<CExpr>{};
    pools.push_back(leases);
    CPool bare_leases = bare_pool("bare leases");
    // Leases with no keys and both optional places empty. This pool also has an eviction order By
    // with an empty key list.
    bare_leases.preempt = Preempt{Preempt::Leases{{}, std::nullopt, std::nullopt}};
    bare_leases.evict = CEvict{CEvict::By{}};
    pools.push_back(bare_leases);
    CPool by_untailed = bare_pool("by");
    // With tail false, the written By record carries only "keys", and reading a record without
    // tail gives false again.
    by_untailed.preempt = Preempt{Preempt::By{{one()}, false}};
    pools.push_back(by_untailed);
    for (const auto& p : pools) expect_round_trip(p);
}

TEST(DeclsJson, PoolWrittenForms) {
    // No index, no tick, reserve_held false: those keys are left out; block, queue, spill and
    // admit_via are written as null.
    EXPECT_EQ(write_text(bare_pool("p")),
              "{\n"
              "  \"name\": \"p\",\n"
              "  \"cap\": 1.0,\n"
              "  \"block\": null,\n"
              "  \"evict\": \"Lru\",\n"
              "  \"preempt\": \"None\",\n"
              "  \"queue\": null,\n"
              "  \"spill\": null,\n"
              "  \"admit_via\": null\n"
              "}");
    // Changing cap, queue and preempt from the bare pool shows how each is written. The cap
    // becomes "inf", the empty queue becomes [], and By with tail false shows no tail key.
    CPool p = bare_pool("p");
    p.cap = kInf;
    p.queue = std::vector<CExpr>{};
    p.preempt = Preempt{Preempt::By{{}, false}};
    EXPECT_EQ(write_text(p),
              "{\n"
              "  \"name\": \"p\",\n"
              "  \"cap\": \"inf\",\n"
              "  \"block\": null,\n"
              "  \"evict\": \"Lru\",\n"
              "  \"preempt\": {\n"
              "    \"By\": {\n"
              "      \"keys\": []\n"
              "    }\n"
              "  },\n"
              "  \"queue\": [],\n"
              "  \"spill\": null,\n"
              "  \"admit_via\": null\n"
              "}");
    // Spill fields are written as to, via, work and when, each required on reading.
    EXPECT_EQ(write_text(CSpill{1, 2, one(), one()}),
              "{\n  \"to\": 1,\n  \"via\": 2,\n  \"work\": {\n    \"Num\": 1.0\n  },\n  \"when\": {\n    \"Num\": 1.0\n  }\n}");
}

// A block size or a tick that is not finite is written as null: it reads back as none. (The
// tick keeps its key; validation refuses such a tick, while an infinite block size is the
// program's own choice.)
TEST(DeclsJson, InfiniteBlockAndTickReadBackAsNone) {
    // All three non-finite values (block, queue_every and the lease interval) are written as null.
    // Reading them back gives none, so this is not a round trip.
    CPool p = bare_pool("p");
    p.block = kInf;
    p.queue_every = kInf;
    p.preempt = Preempt{Preempt::Leases{{one()}, kInf, std::nullopt}};
    const std::string text = write_text(p);
    EXPECT_NE(text.find("\"block\": null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"queue_every\": null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"every\": null"), std::string::npos) << text;
    // value_or keeps a failed read from dereferencing an empty optional; read_ok has already
    // recorded the failure.
    const CPool back = read_ok<CPool>(text).value_or(CPool{});
    EXPECT_EQ(back.block, std::nullopt);
    EXPECT_EQ(back.queue_every, std::nullopt);
    EXPECT_EQ(std::get<Preempt::Leases>(back.preempt.v).every, std::nullopt);
}

// The error messages come from reading in order. A problem with a present key, such as a null cap
// or a fractional admit_via, is reported before the missing fields, which are checked only at the
// closing brace.
TEST(DeclsJson, ReadingPools) {
    const std::string kOneOfPolicies = "one of `None`, `By`, `Leases`";
    // An array of ten reads even though the message asks for 11 elements, while nine are refused
    // and twelve leave trailing characters. Keys are case-sensitive, so "Name" counts as missing,
    // and a repeated key is refused even when both values are null.
    check_reads<CPool>({
        {"the four keys the writer always writes, left out", R"({"name": "p", "cap": 1, "evict": "Lru", "preempt": "None"})",
         "ok"},
        {"an array of ten", R"(["p", null, 1, null, "Lru", "None", null, null, null, null])", "ok"},
        {"an array of nine", R"(["p", null, 1, null, "Lru", "None", null, null, null])",
         "invalid length 9, expected struct CPool with 11 elements at line 1 column 53"},
        {"an array of the name alone", R"(["p"])", "invalid length 2, expected struct CPool with 11 elements at line 1 column 5"},
        {"an array of twelve", R"(["p", null, 1, null, "Lru", "None", null, null, null, null, false, 0])",
         "trailing characters at line 1 column 68"},
        {"a capitalised key", R"({"Name": "p", "cap": 1, "evict": "Lru", "preempt": "None"})",
         "missing field `name` at line 1 column 58"},
        {"neither name nor cap", R"({"evict": "Lru"})", "missing field `name` at line 1 column 16"},
        {"a repeated name", R"({"name": "p", "name": "p"})", "duplicate field `name` at line 1 column 20"},
        {"a repeated null", R"({"spill": null, "spill": null})", "duplicate field `spill` at line 1 column 23"},
        {"a null capacity", R"({"name": "p", "cap": null})",
         "data did not match any variant of untagged enum Real at line 1 column 25"},
        {"a capacity in words", R"({"name": "p", "cap": "big"})",
         "expected a number, \"inf\" or \"-inf\", found \"big\" at line 1 column 26"},
        {"a fractional admit_via", R"({"name": "p", "admit_via": 1.5})",
         "invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 30"},
        {"an index past 32 bits", R"({"name": "p", "index": 4294967296})",
         "invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 33"},
        {"reserve_held as null", R"({"name": "p", "reserve_held": null})",
         "invalid type: null, expected a boolean at line 1 column 34"},
        {"a string", R"("p")", "invalid type: string \"p\", expected struct CPool at line 1 column 3"},
    });
    // The four keys alone read back equal to bare_pool, so every other field defaults to its
    // absent form.
    const CPool plain = read_ok<CPool>(R"({"name": "p", "cap": 1, "evict": "Lru", "preempt": "None"})").value_or(CPool{});
    EXPECT_EQ(plain, bare_pool("p"));
    // Unit variants written as objects holding null, explicit nulls for optional keys, and an
    // unknown key holding any nested JSON all read to the bare pool.
    EXPECT_EQ(read_ok<CPool>(R"({"name": "p", "cap": 1, "evict": {"Lru": null}, "preempt": {"None": null}, )"
                             R"("index": null, "queue_every": null, "comment": [1, {"x": 2}]})"),
              bare_pool("p"));
    EXPECT_EQ(read_ok<CPool>(R"(["p", null, 1, null, "Lru", "None", null, null, null, null])"), bare_pool("p"));
    // A present empty queue reads as an empty list, and the last check confirms that it differs
    // from the bare pool's absent queue.
    CPool present_empty = bare_pool("p");
    present_empty.queue = std::vector<CExpr>{};
    EXPECT_EQ(read_ok<CPool>(R"({"name": "p", "cap": 1, "evict": "Lru", "preempt": "None", "queue": []})"),
              present_empty);
    EXPECT_NE(present_empty, bare_pool("p"));

    // By and Leases are struct variants and need a payload, given as an object or an array. By's
    // array form is [keys, tail] with a boolean tail. Leases has at most three places, so a fourth
    // leaves trailing characters.
    check_reads<Preempt>({
        {"by as a string", R"("By")", "invalid type: unit variant, expected struct variant at line 1 column 4"},
        {"leases as a string", R"("Leases")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
        {"an unknown policy", R"("Random")", "unknown variant `Random`, expected " + kOneOfPolicies + " at line 1 column 8"},
        {"a by record without keys", R"({"By": {"tail": true}})", "missing field `keys` at line 1 column 21"},
        {"a by record as an empty array", R"({"By": []})",
         "invalid length 0, expected struct variant Preempt::By with 2 elements at line 1 column 9"},
        {"a by record as null", R"({"By": null})",
         "invalid type: null, expected struct variant Preempt::By at line 1 column 11"},
        {"a leases record of four", R"({"Leases": [[], 1, [], 4]})", "trailing characters at line 1 column 24"},
        {"an integer tail", R"({"By": [[], 0]})", "invalid type: integer `0`, expected a boolean at line 1 column 13"},
    });
    // A missing tail defaults to false, both in object form and in an array holding only keys.
    EXPECT_EQ(read_ok<Preempt>(R"({"By": {"keys": []}})"), (Preempt{Preempt::By{{}, false}}));
    EXPECT_EQ(read_ok<Preempt>(R"({"By": [[{"Num": 1}]]})"), (Preempt{Preempt::By{{one()}, false}}));
    // Leases given only its keys leaves both optional places as none.
    EXPECT_EQ(read_ok<Preempt>(R"({"Leases": [[]]})"), (Preempt{Preempt::Leases{{}, std::nullopt, std::nullopt}}));
    EXPECT_EQ(read_ok<Preempt>(R"({"Leases": {"keys": [], "every": 0.5}})"),
              (Preempt{Preempt::Leases{{}, 0.5, std::nullopt}}));
    // In the third place an empty list is present rather than none, unlike the null in the second
    // place.
    EXPECT_EQ(read_ok<Preempt>(R"({"Leases": [[], null, []]})"),
              (Preempt{Preempt::Leases{{}, std::nullopt, std::vector<CExpr>{}}}));

    // Lru is a unit order, so it is read from a string or from an object holding null. By carries
    // a list of keys and cannot be written as a bare string.
    check_reads<CEvict>({
        {"lru as an object holding null", R"({"Lru": null})", "ok"},
        {"by as a string", R"("By")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
        {"an unknown order", R"({"Fifo": null})", "unknown variant `Fifo`, expected `Lru` or `By` at line 1 column 7"},
        {"keys that are not a list", R"({"By": {"Num": 1}})", "invalid type: map, expected a sequence at line 1 column 7"},
    });

    // A spill needs all four fields in both forms, and its destination pool is unsigned.
    check_reads<CSpill>({
        {"an array of three", R"([0, 1, {"Num": 1}])", "invalid length 3, expected struct CSpill with 4 elements at line 1 column 18"},
        {"no condition", R"({"to": 0, "via": 1, "work": {"Num": 1}})", "missing field `when` at line 1 column 39"},
        {"a negative pool", R"({"to": -1})", "invalid value: integer `-1`, expected an unsigned integer at line 1 column 9"},
    });
    EXPECT_EQ(read_ok<CSpill>(R"([0, 1, {"Num": 1}, {"Num": 1}])"), (CSpill{0, 1, one(), one()}));
}

// Failures deep in a list of pools are placed by line and column of the whole text.
TEST(DeclsJson, PlacesAFailureOnItsLine) {
    const std::string text = "[\n  {\"name\": \"a\", \"cap\": 1, \"evict\": \"Lru\", \"preempt\": \"None\"},\n"
                             "  {\"name\": \"b\", \"cap\": 1, \"evict\": \"Lru\", \"preempt\": \"By\"}\n]";
    EXPECT_EQ(outcome<std::vector<CPool>>(text),
              "invalid type: unit variant, expected struct variant at line 3 column 57");
}

}  // namespace
