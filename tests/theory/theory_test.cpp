// Models whose answers queueing theory gives exactly, read from the IR files under
// tests/data/theory and run to their horizon: each mean time in the system must lie within four
// of the report's own confidence half-widths of its formula, and that interval must be narrow
// enough to tell a wrong distribution or service discipline apart.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/compile.hpp"
#include "lib/run.hpp"

namespace vorn {
namespace {

// Erlang's C formula: the probability that an arrival waits at c servers offered a erlangs.
double erlang_c(int c, double a) {
    double term = 1, below = 0;
    for (int k = 0; k < c; ++k) {
        below += term;
        term *= a / (k + 1);
    }
    const double top = term * c / (c - a);
    return top / (below + top);
}

// Mean-value analysis of N users thinking Z between visits to one queueing server of mean
// service S: the mean response time at the server.
double mva_response(int users, double think, double service) {
    double queue = 0, response = 0;
    for (int n = 1; n <= users; ++n) {
        response = service * (1 + queue);
        const double throughput = n / (think + response);
        queue = throughput * response;
    }
    return response;
}

struct Case {
    const char* file;
    const char* what;
    std::function<double()> formula;  // the mean time in the system
};

const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"mmc.json", "M/M/3 by Erlang C",
         [] {
             const double lambda = 2.4, mu = 1;
             return erlang_c(3, lambda / mu) / (3 * mu - lambda) + 1 / mu;
         }},
        {"mg1.json", "M/G/1 by Pollaczek-Khinchine",
         [] {
             const double lambda = 0.5, mean = 1, cv2 = 2;
             const double second = (1 + cv2) * mean * mean;
             return mean + lambda * second / (2 * (1 - lambda * mean));
         }},
        {"ps.json", "M/G/1 processor sharing",
         [] {
             const double lambda = 0.6, mean = 1;
             return mean / (1 - lambda * mean);
         }},
        {"delay.json", "M/G/infinity", [] { return 2.0; }},
        {"mva.json", "closed interactive system by MVA", [] { return mva_response(5, 4, 1); }},
        {"tandem.json", "two queues in tandem by Jackson",
         [] {
             const double lambda = 0.6;
             return 1 / (1 - lambda) + 1 / (1 / 0.8 - lambda);
         }},
    };
    return list;
}

class Theory : public testing::TestWithParam<std::size_t> {};

TEST_P(Theory, MeanResponseWithinTheConfidenceInterval) {
    const Case& c = cases()[GetParam()];
    const std::filesystem::path path = std::filesystem::path(VORN_TEST_DATA) / "theory" / c.file;
    auto program = load(path, RunSettings{});
    ASSERT_TRUE(program) << c.file << ": " << program.error();
    auto report = run_ir(*program, path.parent_path());
    ASSERT_TRUE(report) << c.file << ": " << report.error();
    const engine::report::ObserveReport* response = nullptr;
    for (const auto& o : report->observes) {
        if (o.name == "response") response = &o;
    }
    ASSERT_NE(response, nullptr) << c.file;
    const double expect = c.formula();
    // The run must be long enough for its interval to matter: within 3 % of the answer.
    EXPECT_LT(response->ci, 0.03 * expect) << c.what << ": count " << response->count;
    EXPECT_NEAR(response->mean, expect, 4 * response->ci)
        << c.what << ": mean " << response->mean << " ± " << response->ci << " over " << response->count;
}

INSTANTIATE_TEST_SUITE_P(Models, Theory, testing::Range<std::size_t>(0, 6),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name = cases()[info.param].file;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace vorn
