// The run loop: its start, its end conditions and their messages, warm-up, gauges, claims at the
// end, and the report's JSON for small programs.

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/streams.hpp"
#include "interp_support.hpp"
#include "ir/json/reader.hpp"
#include "small_thread.hpp"

namespace vorn::engine::test {
namespace {

using ir::CExpr;

// The client block as it reads when no session records a client measure: each of the three
// summaries has count 0 and every statistic null. Tests without a client workload append it whole
// to their expected text.
constexpr const char* kClientNulls =
    "\"client\":{\"ttft\":{\"count\":0,\"mean\":null,\"ci\":null,\"cv2\":null,\"p99\":null},"
    "\"tpot\":{\"count\":0,\"mean\":null,\"ci\":null,\"cv2\":null,\"p99\":null},"
    "\"response\":{\"count\":0,\"mean\":null,\"ci\":null,\"cv2\":null,\"p99\":null}}";

TEST(RunJson, EmptyProgram) {
    // A bare program has no arrivals, horizon 100 and seed 1, so the run ends exactly at the
    // horizon with every counter zero. With no claims the report has no "claims" key at all; the
    // next test shows it appearing once a claim exists.
    auto b = bare();
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->json(), std::string("{\"vorn_version\":\"0.1.7-dev.3\",\"horizon\":100,\"end\":100,\"warmup\":0,"
                                     "\"seed\":1,\"events\":0,\"arrivals\":0,\"ended\":0,\"turns\":0,"
                                     "\"mean_live\":0,\"observes\":{},") +
                             kClientNulls + ",\"gauges\":{},\"stages\":[],\"pools\":[]}");
}

// Renewal arrivals every 2.5 s up to a horizon of 10; each session observes its arrival time. A
// constant gauge and a claim over the observation's count.
TEST(RunJson, RenewalWithObservationGaugeAndClaim) {
    auto b = bare();
    const auto arr = b.observe("arr");
    // A renewal's first arrival comes one gap after time 0, not at 0. So a gap of 2.5 with horizon
    // 10 gives arrivals at 2.5, 5, 7.5 and 10.
    b.p.arrival = renewal(num(2.5));
    b.p.horizon = 10;
    b.p.seed = 42;
    b.session(observe(arr, now()));
    b.p.gauges.push_back(ir::Gauge{"two", num(2)});
    // Checked once, at the end: Count over the kept values of `arr` is 4, so the comparison is
    // nonzero and the claim holds.
    b.p.claims.push_back(at_end_claim("four arrivals", ge(agg(ir::Agg::Count, arr), num(4))));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Arrivals at 2.5, 5, 7.5 and 10 (an event at the horizon is handled). Their values have mean
    // 6.25 and sample variance 31.25 / 3, so cv2 = (31.25 / 3) / 6.25^2 = 4 / 15; p99 is the
    // largest. The gauge is first sampled at 0, when the clock first moves.
    EXPECT_EQ(r->json(),
              std::string("{\"vorn_version\":\"0.1.7-dev.3\",\"horizon\":10,\"end\":10,\"warmup\":0,\"seed\":42,"
                          "\"events\":4,\"arrivals\":4,\"ended\":4,\"turns\":0,\"mean_live\":0,"
                          "\"observes\":{\"arr\":{\"count\":4,\"mean\":6.25,\"ci\":null,"
                          "\"cv2\":0.26666666666666666,\"p99\":10}},") +
                  kClientNulls +
                  ",\"gauges\":{\"two\":{\"mean\":2,\"ci\":0,\"min\":2,\"max\":2}},"
                  "\"claims\":[{\"name\":\"four arrivals\",\"kind\":\"at_end\",\"result\":\"holds\",\"checked\":1,"
                  "\"failures\":0,\"first\":null,\"note\":null}],\"stages\":[],\"pools\":[]}");
    // A gauge records a point only when its value changes. A constant therefore leaves a single
    // point.
    ASSERT_EQ(r->gauges.size(), 1u);
    EXPECT_EQ(r->gauges[0].points, (std::vector<std::pair<double, double>>{{0, 2}}));
}

TEST(RunJson, StagesAndPoolsRows) {
    auto b = bare();
    // One session at time 0 that runs 1 s on a single fifo server.
    b.p.arrival = batch(1);
    b.p.horizon = 4;
    const auto srv = b.fifo("srv");
    // Makes two pools that share the name "kv" and are told apart by index 0 and 1. A lone stage
    // or pool reports a null index instead.
    b.pools("kv", 2, 64, 16);
    b.session(run(srv, 1));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    const std::string json = r->json();
    // One job of 1 s at time 0 over a run of 4 s.
    EXPECT_NE(json.find("\"stages\":[{\"name\":\"srv\",\"index\":null,\"mean_number\":0.25,\"utilization\":0.25,"
                        "\"completed\":1,\"throughput\":0.25,\"mean_wait\":0,\"mean_service\":1,\"iterations\":0,"
                        "\"prefill_only\":0,\"decode_only\":0,\"mixed\":0,\"mean_decodes\":0,"
                        "\"mean_decode_batch\":null,\"mean_decode_step\":null,\"mean_itl\":null,\"itl_p50\":null,"
                        "\"itl_p99\":null,\"idle_with_work\":false}]"),
              std::string::npos)
        << json;
    // No session takes from either pool, so every mean is 0. mean_wait is null because there was
    // no admission to average over.
    EXPECT_NE(json.find("\"pools\":[{\"name\":\"kv\",\"index\":0,\"mean_used\":0,\"mean_cached\":0,\"mean_queue\":0,"
                        "\"mean_holders\":0,\"mean_wait\":null,\"admissions\":0,\"evicted_entries\":0,"
                        "\"evicted_units\":0,\"preemptions\":0,\"spills\":0,\"rejected\":0,\"stuck\":0,"
                        "\"over_cap\":null,\"growing_at_end\":0,\"growing_stalled\":false},{\"name\":\"kv\","
                        "\"index\":1,"),
              std::string::npos)
        << json;
    // The pools array is the report's last member when there are no claims.
    EXPECT_EQ(json.substr(json.size() - 2), "]}");
}

// Names come from IR files and may hold any character: every name is escaped, so the report is
// valid JSON, while ordinary names read unchanged.
TEST(RunJson, EveryNameIsEscaped) {
    auto b = bare();
    b.p.arrival = batch(1);
    // Names with quotes, backslashes and a newline, so that each escape rule is exercised.
    const auto o = b.observe("lat\"ency\\");
    b.session(observe(o, num(1)));
    b.fifo("st\"age");
    b.pool("po\\ol\n");
    b.p.gauges.push_back(ir::Gauge{"g\"", num(1)});
    // num(1) is a constant true, so the claim only contributes its name to the output.
    b.p.claims.push_back(at_end_claim("c\"", num(1)));
    auto r = run_raw(b.p);
    ASSERT_TRUE(r) << r.error();
    const std::string json = r->json();
    EXPECT_NE(json.find("\"observes\":{\"lat\\\"ency\\\\\":{"), std::string::npos) << json;
    EXPECT_NE(json.find("\"gauges\":{\"g\\\"\":{"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"name\":\"c\\\"\",\"kind\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"name\":\"st\\\"age\",\"index\""), std::string::npos) << json;
    // The backslash is doubled and the newline is written as the two characters `\n`.
    EXPECT_NE(json.find("{\"name\":\"po\\\\ol\\n\",\"index\""), std::string::npos) << json;
    // Parsing the whole report as one value, then finish(), checks that it is well-formed JSON
    // with nothing after it.
    ir::json::Reader reader(json);
    EXPECT_TRUE(reader.skip_value().has_value());
    EXPECT_TRUE(reader.finish().has_value());
}

TEST(Run, SameSeedSameReportOtherSeedOtherReport) {
    auto b = bare();
    const auto lat = b.observe("lat");
    const auto t0 = b.attr("t0");
    const auto srv = b.fifo("srv");
    b.p.arrival = poisson(0.8);
    b.p.horizon = 200;
    // t0 holds the arrival time, so `lat` is the time from arrival to the end of the run
    // statement.
    b.session(set(t0, now()));
    b.session(run(ref(srv), work(srv, expo(1))));
    b.session(observe(lat, sub(now(), attr(t0))));
    auto a = run_valid(b.p);
    auto again = run_valid(b.p);
    ASSERT_TRUE(a && again);
    EXPECT_EQ(a->json(), again->json());
    // About 160 arrivals are expected at rate 0.8 over 200 s. Enough samples make it meaningful
    // that another seed changes the report.
    EXPECT_GT(a->observes[0].count, 100u);
    // The seed is the only change, so any difference in the report comes from the random streams.
    b.p.seed = 2;
    auto other = run_valid(b.p);
    ASSERT_TRUE(other);
    EXPECT_NE(a->json(), other->json());
}

// Poisson arrivals draw their gaps from the run's arrival generator, seeded with the seed.
TEST(Run, PoissonGapsComeFromTheArrivalStream) {
    auto b = bare();
    const auto arr = b.observe("arr");
    b.p.arrival = poisson(2);
    b.p.horizon = 5;
    b.p.seed = 9;
    b.session(observe(arr, now()));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r);
    // run_seeds derives a separate seed for the arrival generator from the run seed. Replaying
    // that generator here must reproduce the run's arrival times.
    platform::Rng rng(interp::run_seeds(9).arrival);
    double t = 0;
    std::vector<double> expect;
    // Poisson arrivals begin at time 0. The bound `<= 5` keeps an arrival that lands exactly on
    // the horizon.
    while (t <= 5) {
        expect.push_back(t);
        const std::uint64_t w = rng.next_u64();
        // The top 53 bits of w scaled by -2^-53, plus one, give 1 - u in (0, 1], so the log is
        // finite. Dividing minus that log by the rate 2 gives an exponential gap with mean 0.5.
        t = t - std::log(static_cast<double>(w >> 11) * -0x1p-53 + 1.0) / 2;
    }
    // Exact equality: the engine must compute each gap with this arithmetic, bit for bit.
    EXPECT_EQ(r->observes[0].samples, expect);
}

TEST(Run, HorizonIsInclusive) {
    struct Case {
        double horizon;
        std::uint64_t arrivals;
    };
    // With gap 5, arrivals fall at 5, 10 and 15. Horizon 10 counts two, while 10 - 1e-12 and 9.999
    // count one.
    for (const Case c : {Case{10, 2}, Case{10 - 1e-12, 1}, Case{9.999, 1}, Case{15, 3}}) {
        auto b = bare();
        b.p.arrival = renewal(num(5));
        b.p.horizon = c.horizon;
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->arrivals, c.arrivals) << c.horizon;
        // Without an arrival limit the run always ends at the horizon, even when arrivals stop
        // earlier.
        EXPECT_EQ(r->end, c.horizon);
    }
}

// A program whose sessions each spend `hold_for` seconds in a fifo stage of many servers.
ProgramBuilder limited(std::uint64_t limit, double gap, double hold_for, double horizon, double warmup = 0) {
    auto b = bare();
    const auto done = b.observe("done");
    // 1000 servers, so no session waits in a queue and each finishes exactly `hold_for` after
    // arriving.
    const auto srv = b.fifo("srv", 1000);
    b.p.arrival = renewal(num(gap));
    b.p.arrivals = limit;
    b.p.horizon = horizon;
    b.p.warmup = warmup;
    b.session(run(srv, hold_for));
    b.session(observe(done, now()));
    return b;
}

TEST(RunEnd, ArrivalLimitDrainsAndEndsAtTheLastSession) {
    // Limit 3 with gap 1: arrivals at 1, 2 and 3, each held 2.5 s, end at 3.5, 4.5 and 5.5. The
    // run stops at the last end, far short of the horizon 100.
    auto b = limited(3, 1, 2.5, 100);
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->arrivals, 3u);
    EXPECT_EQ(r->ended, 3u);
    EXPECT_EQ(r->observes[0].samples, (std::vector<double>{3.5, 4.5, 5.5}));
    EXPECT_EQ(r->end, 5.5);
}

TEST(RunEnd, PoissonArrivalLimit) {
    auto b = bare();
    const auto arr = b.observe("arr");
    b.p.arrival = poisson(1);
    b.p.arrivals = 3;
    b.p.horizon = 1000;
    b.session(observe(arr, now()));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->arrivals, 3u);
    ASSERT_EQ(r->observes[0].samples.size(), 3u);
    // Sessions only observe, so each ends at its arrival and the run ends at the third arrival
    // time.
    EXPECT_EQ(r->end, r->observes[0].samples.back());
    EXPECT_EQ(r->events, 3u);  // the third arrival schedules no fourth
}

TEST(RunEnd, Messages) {
    struct Case {
        const char* what;
        ProgramBuilder b;
        const char* message;
    };
    // Gap 1.3 fits 7 arrivals by 10 (the 8th would fall at 10.4). Holds of 100 leave both sessions
    // live at 10. Zero holds drain at 2, which is not after the warm-up of 5.
    Case cases[] = {
        {"horizon before the limit", limited(8, 1.3, 0, 10),
         "run: horizon 10 reached before requested arrivals: got 7, requested 8"},
        {"sessions not drained", limited(2, 1, 100, 10), "run: failed to drain 2 active sessions within horizon 10"},
        {"drained within warm-up", limited(2, 1, 0, 10, 5),
         "run: arrivals drained at 2 before or at warmup 5; no measurement interval"},
    };
    for (auto& c : cases) {
        auto r = run_valid(c.b.p);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.message) << c.what;
    }
}

TEST(RunEnd, ArrivalLimitZeroCreatesNoSession) {
    auto b = limited(0, 1, 0, 10);
    auto r = run_raw(b.p);
    ASSERT_FALSE(r);
    // "At or before" includes equality: a limit of 0 drains at 0, which is the warm-up 0, so there
    // is no positive measurement interval.
    EXPECT_EQ(r.error(), "run: arrivals drained at 0 before or at warmup 0; no measurement interval");
}

TEST(RunEnd, RenewalGapThatIsNotAPositiveTime) {
    struct Case {
        CExpr gap;
        const char* message;
    };
    // Each value the gap expression yields is checked before use. Zero, NaN, infinity and
    // negatives are rejected, and the message quotes the expression as written.
    const Case cases[] = {
        {num(0), "`arrive renewal(0)`: the interarrival time is 0, not a positive time"},
        {div(num(0), num(0)), "`arrive renewal(0 / 0)`: the interarrival time is NaN, not a positive time"},
        {div(num(1), num(0)), "`arrive renewal(1 / 0)`: the interarrival time is inf, not a positive time"},
        {num(-2), "`arrive renewal(-2)`: the interarrival time is -2, not a positive time"},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = renewal(c.gap);
        auto r = run_raw(b.p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
    // A gap that turns bad later ends the run at that arrival.
    auto b = bare();
    // Gaps evaluated at 0, 1 and 2 are 1, so arrivals come at 1, 2 and 3. At 3 the condition is
    // false and the zero gap ends the run with an error.
    b.p.arrival = renewal(cond(lt(now(), num(3)), num(1), num(0)));
    auto r = run_raw(b.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`arrive renewal(now < 3 ? 1 : 0)`: the interarrival time is 0, not a positive time");
}

TEST(RunEnd, LivelockGuard) {
    // A loop whose body lets no time pass: the session is ready again at once, over and over. The
    // bound is a thousand times beyond the program's statements, whatever they are.
    for (const bool held : {false, true}) {
        auto b = bare();
        b.p.arrival = batch(2);
        b.p.horizon = 10;
        const auto srv = b.fifo("srv");
        const auto kv = b.pool("kv");
        // Two ways to become ready again without time passing: a run of zero work, or a hold of
        // one unit of `kv` whose body is empty.
        const auto body = held ? b.block({hold({take(kv, 1)}, b.block({}))}) : b.block({run(srv, 0)});
        b.session(loop(body));
        std::uint64_t statements = 0;
        // The ready limit grows with the total number of statements across all blocks. The error
        // fires on the ready after the limit, hence the +1 below.
        for (const auto& block : b.p.blocks) statements += block.size();
        auto r = run_raw(b.p);
        ASSERT_FALSE(r) << held;
        EXPECT_EQ(r.error(),
                  fmt::format("the instant t = 0 does not settle: session 0 became ready {} times without time "
                              "passing (a `run` of zero work, or a `hold` admitted and released, inside a loop)",
                              interp::Interp::kReadyLimit + statements + 1))
            << held;
    }
}

TEST(RunEnd, StatementBudget) {
    auto b = bare();
    b.p.arrival = renewal(num(1.5));
    const auto x = b.attr("x");
    const auto body = b.block({set(x, add(attr(x), num(1)))});
    // A while loop on a constant true whose body only assigns never blocks. The budget trips
    // during the first session, which arrives at 1.5.
    b.session(while_(num(1), body));
    auto r = run_raw(b.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "session 0 executes statements at t = 1.5 without reaching a `run`, a `hold` that waits, or `end` "
              "(1000000 statements: a loop that never blocks)");
}

TEST(Run, WarmupMeasuresOnlyAfterIt) {
    auto b = bare();
    const auto o = b.observe("o");
    const auto srv = b.fifo("srv");
    b.p.arrival = batch(1);
    b.p.horizon = 20;
    b.p.warmup = 5;
    // A turn on the workload side at time 0, then the observation; the second turn and observation
    // follow after the run, at 10.
    b.add(b.p.session, turn(), ir::Side::Workload);
    b.session(observe(o, now()));
    b.session(run(srv, 10));
    b.add(b.p.session, turn(), ir::Side::Workload);
    b.session(observe(o, now()));
    // Values kept for the claim cover the warm-up too.
    b.p.claims.push_back(at_end_claim("both kept", eq(agg(ir::Agg::Count, o), num(2))));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // The observation at 0 falls inside the warm-up and is left out of the report; the one at 10
    // is counted.
    EXPECT_EQ(r->observes[0].samples, (std::vector<double>{10}));
    // Only the turn at 10 counts, since the turn at 0 precedes the warm-up's end.
    EXPECT_EQ(r->turns, 1u);
    EXPECT_EQ(r->ended, 1u);
    EXPECT_EQ(r->arrivals, 1u);
    EXPECT_EQ(r->stages[0].completed, 1u);  // completed at 10, after the warm-up
    // Busy and live over [5, 10) of the window [5, 20].
    EXPECT_DOUBLE_EQ(r->stages[0].utilization, 5.0 / 15.0);
    EXPECT_DOUBLE_EQ(r->mean_live, 5.0 / 15.0);
    EXPECT_EQ(r->claims[0].result, report::ClaimResult::Holds);
    EXPECT_EQ(r->events, 2u);  // the warm-up end and the completion
}

TEST(Run, WithoutWarmupTimeAveragesCoverTheWholeRun) {
    auto b = bare();
    const auto srv = b.fifo("srv");
    b.p.arrival = batch(1);
    b.p.horizon = 20;
    b.session(run(srv, 10));
    auto r = run_valid(b.p);
    ASSERT_TRUE(r);
    // Busy for 10 of 20 s with no warm-up, so the averages span the whole run.
    EXPECT_EQ(r->stages[0].utilization, 0.5);
    EXPECT_EQ(r->stages[0].completed, 1u);
    EXPECT_EQ(r->mean_live, 0.5);
}

TEST(Run, GaugePointsOnePerChange) {
    auto b = bare();
    b.p.arrival = renewal(num(1));
    b.p.horizon = 5;
    const auto srv = b.fifo("srv");
    b.session(run(srv, 2));
    // Jobs present: 1 from 1, 2 from 2, still 2 from 3 (one left, one came), 3 from 4 and at 5.
    b.p.gauges.push_back(ir::Gauge{"present", on_stage(ir::Fun::Queue, ref(srv))});
    b.p.gauges.push_back(ir::Gauge{"flat", num(7)});
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    // Fifo with one server and service 2: the arrival at 3 replaces the job leaving at 3, so the
    // count stays 2 and no point is added. At 5 one job leaves and one comes, so it stays 3.
    EXPECT_EQ(r->gauges[0].points, (std::vector<std::pair<double, double>>{{0, 0}, {1, 1}, {2, 2}, {4, 3}}));
    EXPECT_EQ(r->gauges[1].points, (std::vector<std::pair<double, double>>{{0, 7}}));
    EXPECT_EQ(r->gauges[0].min, 0);
    EXPECT_EQ(r->gauges[0].max, 3);
    // The mean is time-weighted over [0, 5]: 0 for 1 s, 1 for 1 s, 2 for 2 s and 3 for 1 s.
    EXPECT_DOUBLE_EQ(r->gauges[0].mean, (0 * 1 + 1 * 1 + 2 * 2 + 3 * 1) / 5.0);
}

TEST(Gauges, SamplingRules) {
    auto b = bare();
    const auto kv = b.pool("kv", 100);
    b.p.gauges.push_back(ir::Gauge{"used", on_pool(ir::Fun::Used, ref(kv))});
    // Builds the interpreter without running it, so the test sets the clock and the pool usage
    // itself before each sampling.
    interp::Interp in(b.p, std::nullopt);
    using Points = std::vector<std::pair<double, double>>;
    // Sets the time and the pool's used amount, samples every gauge, and returns the first gauge's
    // points so far.
    const auto sample = [&](double t, double used) {
        in.now = t;
        in.pools[kv].used = used;
        in.read_gauges();
        return in.gauge_points[0];
    };
    EXPECT_EQ(sample(0, 1), (Points{{0, 1}}));
    EXPECT_EQ(sample(1, 1), (Points{{0, 1}}));               // unchanged: nothing added
    EXPECT_EQ(sample(2, 3), (Points{{0, 1}, {2, 3}}));
    EXPECT_EQ(sample(2, 5), (Points{{0, 1}, {2, 5}}));       // same instant: replaced
    EXPECT_EQ(sample(2, 1), (Points{{0, 1}}));               // replaced by the value before: dropped
    EXPECT_EQ(sample(3, 0.0), (Points{{0, 1}, {3, 0.0}}));
    const Points after = sample(4, -0.0);                    // -0 is not +0
    ASSERT_EQ(after.size(), 3u);
    // Signed zero survives; a comparison of values alone would have treated -0 as unchanged.
    EXPECT_TRUE(std::signbit(after[2].second));
    const double nan = std::nan("");
    EXPECT_EQ(sample(5, nan).size(), 4u);
    // Repeating the same NaN adds nothing, so changes are judged as if on bit patterns rather than
    // with ==.
    EXPECT_EQ(sample(6, nan).size(), 4u);                    // the same NaN is identical
}

TEST(Claims, AtEnd) {
    struct Case {
        const char* what;
        ir::CArrival arrival;
        double stay;  // seconds each session spends in a stage
        CExpr expr;
        report::ClaimResult result;
        std::uint64_t checked;
        std::uint64_t failures;
        std::optional<double> first;
        std::optional<std::string> note;
    };
    // Only an exact 0 fails, and NaN holds. `first` is the time of the failing check, here the
    // default horizon 100. Sessions still live at the end (a stay of 1000 s against a 100 s
    // horizon) leave the claim unevaluated, with a note that counts them.
    const Case cases[] = {
        {"true", batch(1), 0, num(1), report::ClaimResult::Holds, 1, 0, std::nullopt, std::nullopt},
        {"NaN holds", batch(1), 0, div(num(0), num(0)), report::ClaimResult::Holds, 1, 0, std::nullopt, std::nullopt},
        {"false", batch(1), 0, num(0), report::ClaimResult::Fails, 1, 1, 100.0, std::nullopt},
        {"one live", batch(1), 1000, num(1), report::ClaimResult::NotEvaluated, 0, 0, std::nullopt,
         "1 session live at the end"},
        {"two live", batch(2), 1000, num(0), report::ClaimResult::NotEvaluated, 0, 0, std::nullopt,
         "2 sessions live at the end"},
    };
    for (const auto& c : cases) {
        auto b = bare();
        b.p.arrival = c.arrival;
        const auto srv = b.fifo("srv", 10);
        b.session(run(srv, c.stay));
        b.p.claims.push_back(at_end_claim("c", c.expr));
        // Without an arrival limit, live sessions at the end do not make the run fail; they only
        // affect the claim.
        auto r = run_valid(b.p);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        const auto& cl = r->claims[0];
        EXPECT_EQ(cl.result, c.result) << c.what;
        EXPECT_EQ(cl.checked, c.checked) << c.what;
        EXPECT_EQ(cl.failures, c.failures) << c.what;
        EXPECT_EQ(cl.first, c.first) << c.what;
        EXPECT_EQ(cl.note, c.note) << c.what;
    }
}

TEST(Claims, GivenFailsOnceAndPutsTheClaimOutOfScope) {
    auto b = bare();
    b.p.arrival = batch(4);
    const auto seen = b.observe("seen");
    // batch(4) gives serials 0 to 3, and each session observes its own.
    b.session(observe(seen, attr(b.p.slot_serial)));
    // The given fails for serials 1 and 3: the first one is named.
    b.p.claims.push_back(at_end_claim(
        "odd", num(1), eq(bin(ir::BinOp::Sub, attr(b.p.slot_serial), mul(call(ir::Fun::Floor, {div(attr(b.p.slot_serial), num(2))}), num(2))), num(0))));
    // The given holds only for even serials, since serial - floor(serial / 2) × 2 is 0 just for
    // them.
    auto r = run_valid(b.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->claims[0].result, report::ClaimResult::OutOfScope);
    EXPECT_EQ(r->claims[0].note, "session 1 fails `given`");
    // One failing given puts the whole claim out of scope, so its expression is never checked.
    EXPECT_EQ(r->claims[0].checked, 0u);
}

TEST(Run, KeepsValuesOnlyForObservationsAClaimAggregates) {
    auto b = bare();
    const auto a = b.observe("a");
    const auto g = b.observe("g");
    const auto none = b.observe("none");
    b.p.claims.push_back(at_end_claim("c", ge(agg(ir::Agg::Total, a), num(0)), ge(agg(ir::Agg::Count, g), num(0))));
    // The constructor alone decides which observations keep their values, before any run.
    interp::Interp in(b.p, std::nullopt);
    EXPECT_TRUE(in.kept_values[a].has_value());
    EXPECT_FALSE(in.kept_values[g].has_value());  // only in the claim's given
    EXPECT_FALSE(in.kept_values[none].has_value());
}

TEST(Run, DumpPools) {
    auto b = bare();
    b.pool("kv", 100);
    b.pools("hbm", 2, 8);
    ::setenv("VORN_DUMP_POOLS", "", 1);
    testing::internal::CaptureStderr();
    auto r = run_valid(b.p);
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("VORN_DUMP_POOLS");
    ASSERT_TRUE(r);
    // One line per pool instance, in declaration order; the two `hbm` pools each print one.
    EXPECT_EQ(err,
              "POOL kv used 0 cached 0 by status {}\n"
              "POOL hbm used 0 cached 0 by status {}\n"
              "POOL hbm used 0 cached 0 by status {}\n");
    testing::internal::CaptureStderr();
    // With the variable unset again, the same program writes nothing to stderr.
    auto quiet = run_valid(b.p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Run, DumpFormats) {
    struct Case {
        double x;
        const char* text;
    };
    // Whole numbers gain ".0". Tiny or huge values use an exponent with no plus sign or leading
    // zeros. 0.0001 and 9999999999999998 stay positional, while 1e-5 and 1e16 switch to the
    // exponent form.
    for (const Case c : {Case{512, "512.0"}, Case{0.5, "0.5"}, Case{0.00001, "1e-5"}, Case{1e16, "1e16"},
                         Case{1.5e16, "1.5e16"}, Case{0.0001, "0.0001"}, Case{0, "0.0"}, Case{9999999999999998,
                                                                                              "9999999999999998.0"}}) {
        EXPECT_EQ(interp::dump_units(c.x), c.text) << c.x;
    }
    EXPECT_EQ(interp::dump_summary({}), "{}");
    // Keys come out sorted by byte value, so capitals precede lowercase. Each value prints as a
    // (count, units) pair.
    EXPECT_EQ(interp::dump_summary({{"gone", 1, 0.5}, {"Ready", 2, 512}, {"Queued", 3, 1e-5}}),
              "{\"Queued\": (3, 1e-5), \"Ready\": (2, 512.0), \"gone\": (1, 0.5)}");
}

TEST(Run, RunLogRecordsTheHooks) {
    auto b = bare();
    b.p.arrival = batch(1);
    b.p.horizon = 5;
    const auto srv = b.fifo("srv");
    const auto leg = b.block({});
    // The forked leg is empty, so it ends at once, and the join does not delay the run.
    b.session(fork(leg));
    b.session(join());
    b.session(run(srv, 1.5));
    b.add(b.p.session, turn(), ir::Side::Workload);
    // The interpreter is built directly, skipping run_valid, so validity is checked here first.
    ASSERT_EQ(invalid(b.p), "");
    interp::Interp in(b.p, std::nullopt);
    in.keep_log(100);
    // run is called on an rvalue, so the interpreter is moved from and not used afterwards.
    auto r = std::move(in).run();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->log);
    // The empty leg's end is logged with its leg number before the session's run. The turn at 1.5
    // is numbered 1 and comes before the session's own end.
    EXPECT_EQ(r->log->json(),
              "{\"version\":0,\"stages\":[{\"name\":\"srv\",\"index\":null}],\"pools\":[],\"truncated\":false,"
              "\"events\":[{\"t\":0,\"ev\":\"arrive\",\"s\":0},{\"t\":0,\"ev\":\"fork\",\"s\":0,\"leg\":0},"
              "{\"t\":0,\"ev\":\"end\",\"s\":0,\"leg\":0},{\"t\":0,\"ev\":\"run\",\"s\":0,\"stages\":[0]},"
              "{\"t\":1.5,\"ev\":\"done\",\"s\":0,\"stage\":0},"
              "{\"t\":1.5,\"ev\":\"turn\",\"s\":0,\"turn\":1},{\"t\":1.5,\"ev\":\"end\",\"s\":0}]}");
    const std::string json = r->json();
    // With a log kept, the report's JSON ends with one more closing brace than the `]}` of a
    // report without a log.
    EXPECT_EQ(json.substr(json.size() - 3), "]}}");
}

}  // namespace
}  // namespace vorn::engine::test
