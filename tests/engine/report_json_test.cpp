// The report's records, their reduction from accumulators, lookups by name, and the JSON text.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/interp/interp.hpp"
#include "engine/report.hpp"
#include "engine/stats.hpp"

namespace vorn::engine::report {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An absent index prints as null and a present one as plain decimal digits, up to the largest
// 32-bit value.
TEST(JsonIndex, NullOrDigits) {
    EXPECT_EQ(json_index(std::nullopt), "null");
    EXPECT_EQ(json_index(0u), "0");
    EXPECT_EQ(json_index(4294967295u), "4294967295");
}

// Horizon and end 100, warmup 0.5, seed 3, and three client rows whose figures are NaN or
// infinite. The tests search this report's JSON for fragments.
Report small() {
    Report r;
    r.horizon = 100;
    r.end = 100;
    r.warmup = 0.5;
    r.seed = 3;
    for (const char* n : {"ttft", "tpot", "response"}) {
        ObserveReport o;
        o.name = n;
        o.mean = kNaN;
        o.ci = kInf;
        o.cv2 = kNaN;
        o.p99 = kNaN;
        r.client.push_back(o);
    }
    return r;
}

// A claim row prints name, kind word, result word, checked, failures, first and note. Quotes and
// newlines in strings are escaped. Claim d sets neither first nor note, and both print as null.
// The fragment also fixes the claims list between an empty gauges object and the stages list.
TEST(ReportJson, Claims) {
    Report r = small();
    ClaimReport c;
    c.name = "say \"when\"";
    c.kind = ir::ClaimKind{ir::ClaimKind::EveryIteration{2}};
    c.result = ClaimResult::Fails;
    c.checked = 12;
    c.failures = 3;
    c.first = 1.25;
    c.note = "line\nbreak";
    r.claims.push_back(c);
    ClaimReport d;
    d.name = "w";
    d.kind = ir::ClaimKind{ir::ClaimKind::SomeIteration{0}};
    d.result = ClaimResult::NotWitnessed;
    r.claims.push_back(d);
    const std::string json = r.json();
    EXPECT_NE(json.find(",\"gauges\":{},\"claims\":[{\"name\":\"say \\\"when\\\"\",\"kind\":\"every_iteration\","
                        "\"result\":\"fails\",\"checked\":12,\"failures\":3,\"first\":1.25,\"note\":\"line\\nbreak\"},"
                        "{\"name\":\"w\",\"kind\":\"some_iteration\",\"result\":\"not_witnessed\",\"checked\":0,"
                        "\"failures\":0,\"first\":null,\"note\":null}],\"stages\":[]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"warmup\":0.5,"), std::string::npos);
}

TEST(ReportJson, ResultWords) {
    // Each result maps to one snake_case word, and kind_word names a claim kind the same way.
    const std::pair<ClaimResult, const char*> words[] = {
        {ClaimResult::Holds, "holds"},           {ClaimResult::Fails, "fails"},
        {ClaimResult::Witnessed, "witnessed"},   {ClaimResult::NotWitnessed, "not_witnessed"},
        {ClaimResult::NotEvaluated, "not_evaluated"}, {ClaimResult::OutOfScope, "out_of_scope"},
    };
    for (const auto& [r, w] : words) EXPECT_EQ(word(r), w);
    EXPECT_EQ(kind_word(ir::ClaimKind{ir::ClaimKind::AtEnd{}}), "at_end");
}

// A pool row prints all its fields in a fixed order, and the fields not set here print as 0. The
// NaN mean wait prints null. over_cap becomes an object holding the queue's display name and the
// amount asked for.
TEST(ReportJson, PoolRows) {
    Report r = small();
    PoolReport a;
    a.name = "kv";
    a.index = 2;
    a.mean_used = 1.5;
    a.evicted_units = 0.25;
    a.mean_wait = kNaN;
    a.over_cap = OverCap{"kv[1]", 97};
    a.growing_at_end = 1;
    a.growing_stalled = true;
    r.pools.push_back(a);
    const std::string json = r.json();
    EXPECT_NE(json.find("\"pools\":[{\"name\":\"kv\",\"index\":2,\"mean_used\":1.5,\"mean_cached\":0,"
                        "\"mean_queue\":0,\"mean_holders\":0,\"mean_wait\":null,\"admissions\":0,"
                        "\"evicted_entries\":0,\"evicted_units\":0.25,\"preemptions\":0,\"spills\":0,\"rejected\":0,"
                        "\"stuck\":0,\"over_cap\":{\"queue\":\"kv[1]\",\"need\":97},\"growing_at_end\":1,"
                        "\"growing_stalled\":true}]}"),
              std::string::npos)
        << json;
}

TEST(ReportJson, EndsWithTheLogWhenThereIsOne) {
    Report r = small();
    // Without a log the JSON ends in "]}". With one, the log's own object follows the pools list
    // as the last key, which adds one more closing brace.
    EXPECT_EQ(r.json().substr(r.json().size() - 2), "]}");
    r.log.emplace(std::vector<log::Named>{}, std::vector<log::Named>{}, 4);
    const std::string json = r.json();
    EXPECT_NE(json.find(",\"pools\":[],\"log\":{\"version\":0,"), std::string::npos) << json;
    EXPECT_EQ(json.substr(json.size() - 3), "]}}");
}

// pool and stage return the first row whose name matches exactly, or null. The match is
// case-sensitive and does not accept a display name such as "kv[1]". pools_named and stages_named
// return every match in row order, or an empty list.
TEST(ReportLookup, ByName) {
    Report r;
    const auto pool = [](const char* name, std::optional<std::uint32_t> index) {
        PoolReport p;
        p.name = name;
        p.index = index;
        return p;
    };
    const auto stage = [](const char* name, std::uint32_t index) {
        StageReport s;
        s.name = name;
        s.index = index;
        return s;
    };
    for (std::uint32_t i = 0; i < 4; ++i) r.pools.push_back(pool("kv", i));
    r.pools.push_back(pool("host", std::nullopt));
    r.stages.push_back(stage("rep", 0));
    r.stages.push_back(stage("rep", 1));
    ASSERT_NE(r.pool("kv"), nullptr);
    EXPECT_EQ(r.pool("kv")->index, 0u);
    EXPECT_EQ(r.pool("host"), &r.pools[4]);
    EXPECT_EQ(r.pool("kv[1]"), nullptr);
    const auto named = r.pools_named("kv");
    ASSERT_EQ(named.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(named[i]->index, i);
    EXPECT_TRUE(r.pools_named("none").empty());
    EXPECT_EQ(r.stage("rep"), &r.stages[0]);
    EXPECT_EQ(r.stages_named("rep").size(), 2u);
    EXPECT_EQ(r.stage("Rep"), nullptr);
}

TEST(ObserveRows, Reduction) {
    struct Case {
        std::vector<double> values;
        std::uint64_t count;
        bool mean_nan;
        bool cv2_nan;
        bool ci_inf;
    };
    std::vector<double> v39;
    std::vector<double> v40;
    for (int i = 0; i < 40; ++i) {
        if (i < 39) v39.push_back(i % 7);
        v40.push_back(i % 7);
    }
    // The count decides which figures exist. No values give a NaN mean. One value gives a mean but
    // a NaN cv2 and an infinite ci. 39 values give a cv2 but the ci is still infinite. 40 values
    // give a finite ci.
    const Case cases[] = {
        {{}, 0, true, true, true},
        {{4}, 1, false, true, true},
        {v39, 39, false, false, true},
        {v40, 40, false, false, false},
    };
    for (const auto& c : cases) {
        engine::interp::ObserveStat st;
        // Each value is stamped with a time equal to itself, session 1 and turn 2, so the times
        // column equals the samples and the other two columns are constant.
        for (double x : c.values) st.record(x, {x, 1, 2});
        const ObserveReport r = st.report("o");
        EXPECT_EQ(r.name, "o");
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(std::isnan(r.mean), c.mean_nan);
        EXPECT_EQ(std::isnan(r.cv2), c.cv2_nan);
        EXPECT_EQ(std::isinf(r.ci), c.ci_inf);
        EXPECT_EQ(r.samples, c.values);
        // Each value's stamp, column by column.
        EXPECT_EQ(r.times, c.values);
        EXPECT_EQ(r.sessions, std::vector<std::uint64_t>(c.values.size(), 1));
        EXPECT_EQ(r.turns, std::vector<std::uint32_t>(c.values.size(), 2));
        if (c.values.empty()) {
            EXPECT_TRUE(std::isnan(r.p99));
        }
    }
    // Forty values: the half-width of 20 batches of two.
    engine::interp::ObserveStat st;
    for (double x : v40) st.record(x, {x, 3, 4});
    // The ci is exactly batch_means' half-width over 20 batches of these forty values.
    EXPECT_EQ(st.report("o").ci, stats::batch_means(v40, 20).second);
    EXPECT_GT(st.report("o").ci, 0);
    // Taking the report moves the lists but gives the same figures.
    const ObserveReport copied = st.report("o");
    // take_report gives the same figures as report but leaves all four of st's lists empty.
    const ObserveReport taken = st.take_report("o");
    EXPECT_EQ(taken.ci, copied.ci);
    EXPECT_EQ(taken.p99, copied.p99);
    EXPECT_EQ(taken.mean, copied.mean);
    EXPECT_EQ(taken.samples, copied.samples);
    EXPECT_EQ(taken.times, copied.times);
    EXPECT_EQ(taken.sessions, copied.sessions);
    EXPECT_EQ(taken.turns, copied.turns);
    EXPECT_EQ(taken.times, v40);
    EXPECT_TRUE(st.values.empty());
    EXPECT_TRUE(st.times.empty() && st.sessions.empty() && st.turns.empty());
    // cv2 of 1, 2, 3: variance 1 over mean² 4.
    engine::interp::ObserveStat three;
    // Filled through moments and values directly, without record. The nearest-rank p99 of three
    // values is rank ceil(2.97) = 3, so it is the largest value.
    for (double x : {1.0, 2.0, 3.0}) {
        three.moments.add(x);
        three.values.push_back(x);
    }
    EXPECT_DOUBLE_EQ(three.report("t").cv2, 0.25);
    EXPECT_EQ(three.report("t").p99, 3);
}

// Pool 0 has cap 100 in blocks of 16, and pool 1 keeps its default block. Amounts are rounded up
// to whole blocks before they are compared with the cap: 90 becomes 96 and fits, while 97 becomes
// 112 and does not. On pool 1, 100 fits and 100.5 does not. Each note keeps the unrounded amount
// and the queue index passed in.
TEST(OverCap, RoundsToBlocksAndKeepsTheAskedAmount) {
    ir::Program p;
    ir::CPool kv;
    kv.name = "kv";
    kv.cap = 100;
    kv.block = 16;
    p.pools.push_back(kv);
    ir::CPool free_pool;
    free_pool.name = "host";
    free_pool.cap = 100;
    p.pools.push_back(free_pool);
    std::vector<engine::interp::OverCapNote> notes;
    const std::pair<ir::PoolIdx, double> fits[] = {{0, 90}, {1, 100}};
    engine::interp::note_over_cap(p, 1, fits, notes);
    EXPECT_TRUE(notes.empty());
    const std::pair<ir::PoolIdx, double> over[] = {{0, 97}, {1, 100.5}};
    engine::interp::note_over_cap(p, 1, over, notes);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].pool, 0u);
    EXPECT_EQ(notes[0].queue, 1u);
    EXPECT_EQ(notes[0].amount, 97);
    EXPECT_EQ(notes[1].amount, 100.5);
    ir::CPool member = kv;
    member.index = 1;
    // The index is appended in brackets only when the pool has one.
    EXPECT_EQ(engine::interp::display_name(member), "kv[1]");
    EXPECT_EQ(engine::interp::display_name(kv), "kv");
}

}  // namespace
}  // namespace vorn::engine::report
