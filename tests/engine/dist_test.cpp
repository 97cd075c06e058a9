/*
 * Checks the sampling of distributions: how a 64-bit generator output becomes a unit variate U in
 * [0, 1) and its complement, how many outputs each kind takes, the value each kind returns for
 * chosen U, the building of a balanced two-phase hyperexponential from a mean and CV², long-run
 * moments, and the clamping of an Erlang phase count. Scripted feeds exact outputs to the same
 * sample call that also takes a platform::Rng, and word_for turns a wanted U back into an output.
 * Expected values therefore follow straight from the formulas; an exponential, for example, gives
 * -mean·ln(1 - U).
 */
#include "engine/dist.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/assert.hpp"
#include "platform/rng.hpp"

namespace vorn::engine::dist {
namespace {

// A source of chosen 64-bit outputs; drawing past the end throws, so a test also catches a
// distribution that takes more outputs than it should.
struct Scripted {
    std::vector<std::uint64_t> words;
    std::size_t next = 0;
    // at throws std::out_of_range once next passes the end; next also counts the outputs taken,
    // which the value tests compare with words.size().
    std::uint64_t next_u64() { return words.at(next++); }
};

// The output whose unit variate is u (u a multiple of 2^-53 in [0, 1)).
std::uint64_t word_for(double u) {
    // U is the top 53 bits times 2^-53, so u·2^53 is that integer, and the shift puts it back
    // above 11 zero bits; u = 0.5 gives 2^52 << 11 = 0x8000000000000000.
    return static_cast<std::uint64_t>(std::ldexp(u, 53)) << 11;
}

// All 53 top bits are set: U = (2^53 - 1)/2^53, whose complement 2^-53 makes an exponential draw
// -mean·ln(2^-53) = mean·53·ln 2.
constexpr std::uint64_t kLargestU = ~0ull;  // U = 1 - 2^-53
constexpr double kLn2 = 0.6931471805599453;

TEST(Dist, UnitVariatesAndComplementAreExact) {
    // 2047 sets only the 11 discarded low bits and gives U = 0; 2048 gives the smallest nonzero U,
    // 2^-53.
    const std::uint64_t words[] = {0, 1, 2047, 2048, 0x8000000000000000ull, kLargestU,
                                   0x123456789abcdef0ull};
    for (auto w : words) {
        double u = unit_variate(w);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        EXPECT_EQ(u, std::ldexp(static_cast<double>(w >> 11), -53));
        // 1 - U is exact for every multiple of 2^-53 in [0, 1).
        EXPECT_EQ(one_minus_unit_variate(w), 1.0 - u) << w;
        EXPECT_GT(one_minus_unit_variate(w), 0.0);
    }
    // The smallest complement is 2^-53, never 0, so a logarithm of it stays finite.
    EXPECT_EQ(one_minus_unit_variate(kLargestU), std::ldexp(1.0, -53));
}

// Each kind takes a fixed number of 64-bit outputs from the generator, whatever its parameters.
TEST(Dist, OutputsConsumedPerKind) {
    struct Case {
        const char* name;
        Dist dist;
        int outputs;
    };
    // Reversed bounds, p at 0 or 1 and a NaN mean still take one output each, and Erlang with k =
    // 0 takes one, as a single phase.
    const Case cases[] = {
        {"det", Det{4.0}, 0},
        {"exp", Exp{2.0}, 1},
        {"erlang k=0", Erlang{3.0, 0}, 1},
        {"erlang k=1", Erlang{3.0, 1}, 1},
        {"erlang k=7", Erlang{3.0, 7}, 7},
        {"h2", H2{0.3, 1.0, 5.0}, 2},
        {"h2 cv2=1", Dist::hyperexp_balanced(2.0, 1.0), 2},
        {"uniform", Uniform{1.0, 2.0}, 1},
        {"uniform reversed", Uniform{3.0, 1.0}, 1},
        {"bernoulli 0", Bernoulli{0.0}, 1},
        {"bernoulli 1", Bernoulli{1.0}, 1},
        {"exp nan mean", Exp{std::numeric_limits<double>::quiet_NaN()}, 1},
    };
    for (const auto& c : cases) {
        for (int rep = 0; rep < 3; ++rep) {
            // Both generators start from one seed, and twin is advanced by hand the expected
            // number of times; equal states after the sample prove the count.
            platform::Rng rng(50 + rep), twin(50 + rep);
            c.dist.sample(rng);
            for (int i = 0; i < c.outputs; ++i) twin.next_u64();
            EXPECT_EQ(rng, twin) << c.name;
        }
    }
}

// Sampled values against the formulas, with chosen unit variates.
TEST(Dist, ValuesFromChosenVariates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Dist dist;
        std::vector<std::uint64_t> words;
        double want;
        bool want_negative_zero = false;
    };
    // Erlang{6, 3} splits the mean into phases of 2, so U = 0.5, 0.75 and 0 give 2 ln 2, 4 ln 2
    // and -0. H2 takes the first phase only when its first U is below p. Uniform{a, b} is a + (b -
    // a)U, so {3, 1} at the largest U gives 3 - 2(1 - 2^-53) = 1 + 2^-52. Bernoulli is 1 only when
    // U < p, so a NaN p gives 0.
    const Case cases[] = {
        {"det", Det{4.5}, {}, 4.5},
        {"exp U=0 is -0", Exp{2.0}, {0}, -0.0, true},
        {"exp largest U", Exp{2.0}, {kLargestU}, 2.0 * 53.0 * kLn2},
        {"exp U=1/2", Exp{3.0}, {word_for(0.5)}, 3.0 * kLn2},
        {"erlang k=0 as one phase", Erlang{2.0, 0}, {word_for(0.5)}, 2.0 * kLn2},
        {"erlang three phases", Erlang{6.0, 3},
         {word_for(0.5), word_for(0.75), word_for(0.0)}, 2.0 * kLn2 + 2.0 * 2.0 * kLn2},
        {"erlang all U=0 is -0", Erlang{6.0, 3}, {0, 0, 0}, -0.0, true},
        {"h2 first phase", H2{0.5, 1.0, 10.0}, {word_for(0.25), word_for(0.5)}, kLn2},
        {"h2 second phase", H2{0.5, 1.0, 10.0}, {word_for(0.75), word_for(0.5)}, 10.0 * kLn2},
        {"h2 p equal to U takes second", H2{0.5, 1.0, 10.0}, {word_for(0.5), word_for(0.5)},
         10.0 * kLn2},
        {"h2 p=0 U=0 takes second", H2{0.0, 1.0, 10.0}, {0, word_for(0.5)}, 10.0 * kLn2},
        {"uniform low end", Uniform{1.0, 3.0}, {0}, 1.0},
        {"uniform middle", Uniform{1.0, 3.0}, {word_for(0.25)}, 1.5},
        {"uniform reversed U=0", Uniform{3.0, 1.0}, {0}, 3.0},
        {"uniform reversed largest U", Uniform{3.0, 1.0}, {kLargestU}, 1.0 + std::ldexp(1.0, -52)},
        {"bernoulli 1 at largest U", Bernoulli{1.0}, {kLargestU}, 1.0},
        {"bernoulli 0 at U=0", Bernoulli{0.0}, {0}, 0.0},
        {"bernoulli U equal to p", Bernoulli{0.5}, {word_for(0.5)}, 0.0},
        {"bernoulli U below p", Bernoulli{0.5}, {word_for(0.5) - 2048}, 1.0},
        {"bernoulli nan p", Bernoulli{nan}, {0}, 0.0},
    };
    for (const auto& c : cases) {
        Scripted gen{c.words};
        double got = c.dist.sample(gen);
        // Every scripted output, and no more, must be used.
        EXPECT_EQ(gen.next, c.words.size()) << c.name;
        EXPECT_DOUBLE_EQ(got, c.want) << c.name;
        // EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the sign of a zero result is checked
        // separately; want_negative_zero defaults to false, which makes every other expected zero
        // +0.
        if (c.want == 0.0) {
            EXPECT_EQ(std::signbit(got), c.want_negative_zero) << c.name;
        }
    }
}

TEST(Dist, ErlangWithOnePhaseEqualsExponential) {
    for (std::uint32_t k : {0u, 1u}) {
        platform::Rng a(8), b(8);
        for (int i = 0; i < 50; ++i) {
            // Seeded alike, Erlang with k = 0 or 1 must reproduce the exponential's draws bit for
            // bit.
            EXPECT_EQ(Dist(Erlang{2.5, k}).sample(a), Dist(Exp{2.5}).sample(b));
        }
    }
}

// A deterministic draw between two others does not shift them.
TEST(Dist, DetDoesNotShiftLaterDraws) {
    platform::Rng with_det(4), without(4);
    const Dist e = Exp{1.0};
    const Dist d = Det{9.0};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(d.sample(with_det), 9.0);
        EXPECT_EQ(e.sample(with_det), e.sample(without));
    }
    // Det takes no output, so the two generators end in the same state.
    EXPECT_EQ(with_det, without);
}

TEST(Dist, HyperexpBalancedParameters) {
    struct Case {
        double mean, cv2, p, m1, m2;
    };
    // Expected values are p = (1 + √((CV² - 1)/(CV² + 1)))/2, m1 = mean/(2p) and m2 = mean/(2(1 -
    // p)). CV² = 3 gives √0.5, p ≈ 0.8536 and m1 ≈ 0.5858, while CV² = 1 gives p = 0.5 with both
    // means equal to the mean.
    const Case cases[] = {
        {1.0, 3.0, 0.8535533905932737, 0.5857864376269049, 3.414213562373095},
        {2.0, 1.0, 0.5, 2.0, 2.0},
        {4.0, 9.0, (std::sqrt(0.8) + 1.0) / 2.0, 4.0 / (std::sqrt(0.8) + 1.0),
         4.0 / (1.0 - std::sqrt(0.8))},
    };
    for (const auto& c : cases) {
        Dist d = Dist::hyperexp_balanced(c.mean, c.cv2);
        const H2* h = std::get_if<H2>(&d.variant());
        ASSERT_NE(h, nullptr);
        EXPECT_NEAR(h->p, c.p, 1e-12);
        // The tolerances on the phase means are relative, scaled by each mean.
        EXPECT_NEAR(h->m1, c.m1, 1e-9 * c.m1);
        EXPECT_NEAR(h->m2, c.m2, 1e-9 * c.m2);
        // Each phase carries half the mean.
        EXPECT_NEAR(h->p * h->m1, c.mean / 2.0, 1e-12 * c.mean);
        EXPECT_NEAR((1.0 - h->p) * h->m2, c.mean / 2.0, 1e-9 * c.mean);
    }
}

TEST(Dist, HyperexpBalancedRefusesSmallCv2) {
    struct Case {
        double cv2;
        const char* shown;
    };
    const Case cases[] = {{0.5, "0.5"}, {0.0, "0"}, {-1.0, "-1"},
                          {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
    // Each refused CV² must raise vorn::Fatal whose message shows the value as printed, NaN as
    // "NaN"; any other exception type escapes and fails the test.
    for (const auto& c : cases) {
        try {
            Dist::hyperexp_balanced(1.0, c.cv2);
            ADD_FAILURE() << "accepted cv2 " << c.shown;
        } catch (const vorn::Fatal& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("hyperexponential needs CV² ≥ 1, got ") +
                                                 c.shown),
                      std::string::npos)
                << e.what();
        }
    }
}

// Sample moments of long runs agree with the distributions' means and variability.
TEST(Dist, SampleMomentsMatch) {
    struct Case {
        const char* name;
        Dist dist;
        double mean, cv2;
    };
    // Expected CV² is variance over squared mean: Erlang with 4 phases gives 1/4, Uniform{1, 3}
    // gives (4/12)/2² = 1/12, and Bernoulli{0.25} gives 0.1875/0.0625 = 3.
    const Case cases[] = {
        {"exp", Exp{2.0}, 2.0, 1.0},
        {"erlang 4", Erlang{2.0, 4}, 2.0, 0.25},
        {"h2 cv2 4", Dist::hyperexp_balanced(2.0, 4.0), 2.0, 4.0},
        {"uniform", Uniform{1.0, 3.0}, 2.0, (4.0 / 12.0) / 4.0},
        {"bernoulli", Bernoulli{0.25}, 0.25, (0.25 * 0.75) / (0.0625)},
    };
    for (const auto& c : cases) {
        platform::Rng rng(2024);
        const int n = 200000;
        double sum = 0.0, sum_sq = 0.0;
        for (int i = 0; i < n; ++i) {
            double x = c.dist.sample(rng);
            sum += x;
            sum_sq += x * x;
        }
        double mean = sum / n;
        // The population variance is E[x²] - mean²; the mean must fall within 2% and CV² within
        // 6%, both relative.
        double var = sum_sq / n - mean * mean;
        EXPECT_NEAR(mean, c.mean, 0.02 * c.mean) << c.name;
        EXPECT_NEAR(var / (mean * mean), c.cv2, 0.06 * c.cv2) << c.name;
    }
}

TEST(Dist, ErlangPhasesFromArgument) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double a0;
        std::uint32_t want;
    };
    // Counts below 1, NaN and -inf become 1; other counts round down (2.9 gives 2) and saturate at
    // the largest uint32, +inf included.
    const Case cases[] = {{0.5, 1},     {1.0, 1},         {-3.0, 1},           {nan, 1},
                          {-inf, 1},    {2.0, 2},         {2.9, 2},            {1.5, 1},
                          {1e12, 4294967295u}, {inf, 4294967295u}, {4294967295.0, 4294967295u}};
    for (const auto& c : cases) EXPECT_EQ(erlang_phases(c.a0), c.want) << c.a0;
}

}  // namespace
}  // namespace vorn::engine::dist
