#pragma once
// Distributions of the draws a program makes (`~ exp(…)` and the like). A `Dist` is a small value
// built for one draw and discarded; all state lives in the generator it samples from. Each kind
// consumes a fixed number of 64-bit generator outputs, so that the streams of a run stay aligned
// from run to run whatever values the draws take.

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

namespace vorn::engine::dist {

struct Det {
    double value;
    bool operator==(const Det&) const = default;
};
struct Exp {
    double mean;
    bool operator==(const Exp&) const = default;
};
struct Erlang {
    double mean;
    std::uint32_t k;  // phases; 0 is drawn as 1
    bool operator==(const Erlang&) const = default;
};
struct H2 {
    double p;
    double m1;
    double m2;
    bool operator==(const H2&) const = default;
};
struct Uniform {
    double lo;
    double hi;
    bool operator==(const Uniform&) const = default;
};
struct Bernoulli {
    double p;
    bool operator==(const Bernoulli&) const = default;
};

class Dist {
public:
    using Variant = std::variant<Det, Exp, Erlang, H2, Uniform, Bernoulli>;

    Dist(Det d) : v_(d) {}              // NOLINT: implicit by design
    Dist(Exp d) : v_(d) {}              // NOLINT
    Dist(Erlang d) : v_(d) {}           // NOLINT
    Dist(H2 d) : v_(d) {}               // NOLINT
    Dist(Uniform d) : v_(d) {}          // NOLINT
    Dist(Bernoulli d) : v_(d) {}        // NOLINT

    // The balanced two-phase hyperexponential with the given mean and squared coefficient of
    // variation cv2 >= 1: each phase carries half of the mean. Callers clamp cv2 to at least 1;
    // anything else (NaN included) is a fatal internal error.
    static Dist hyperexp_balanced(double mean, double cv2);

    // One draw; advances the generator by 0 (Det), 1 (Exp, Uniform, Bernoulli), 2 (H2) or
    // max(k, 1) (Erlang) 64-bit outputs. Only the generator's next_u64 is used, so any source of
    // 64-bit words serves (the run's generators, or a fixed list of words in tests).
    template <class Gen>
    double sample(Gen& gen) const;

    const Variant& variant() const { return v_; }
    bool operator==(const Dist&) const = default;

private:
    Variant v_;
};

// The most phases one Erlang draw sums: each phase takes one generator output, so a larger count
// would stall a run on one draw; the interpreter refuses it with a run-time error.
constexpr std::uint32_t kErlangPhaseLimit = 1000000;

// The phase count of an Erlang draw from its first argument: the argument when above 1, else 1
// (NaN included), clamped to the 32-bit range and truncated.
std::uint32_t erlang_phases(double a0);

// The unit variate of one 64-bit output w: (w >> 11) × 2^-53, a multiple of 2^-53 in [0, 1).
constexpr double unit_variate(std::uint64_t w) { return static_cast<double>(w >> 11) * 0x1p-53; }

// 1 − U for the same output, computed as (w >> 11) × (−2^-53) + 1: exact, in (0, 1].
constexpr double one_minus_unit_variate(std::uint64_t w) {
    return static_cast<double>(w >> 11) * -0x1p-53 + 1.0;
}

template <class Gen>
double Dist::sample(Gen& gen) const {
    return std::visit(
        [&gen](const auto& d) -> double {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, Det>) {
                return d.value;
            } else if constexpr (std::is_same_v<T, Exp>) {
                // ln(1 − U) × (−mean); U = 0 gives −0.
                return std::log(one_minus_unit_variate(gen.next_u64())) * -d.mean;
            } else if constexpr (std::is_same_v<T, Erlang>) {
                const std::uint32_t k = d.k == 0 ? 1u : d.k;
                const double phase_mean = d.mean / static_cast<double>(k);
                double result = -0.0;
                for (std::uint32_t i = 0; i < k; ++i) {
                    result -= phase_mean * std::log(one_minus_unit_variate(gen.next_u64()));
                }
                return result;
            } else if constexpr (std::is_same_v<T, H2>) {
                const double u1 = unit_variate(gen.next_u64());
                const double m = d.p > u1 ? d.m1 : d.m2;
                return std::log(one_minus_unit_variate(gen.next_u64())) * -m;
            } else if constexpr (std::is_same_v<T, Uniform>) {
                return d.lo + (d.hi - d.lo) * unit_variate(gen.next_u64());
            } else {
                static_assert(std::is_same_v<T, Bernoulli>);
                return unit_variate(gen.next_u64()) < d.p ? 1.0 : 0.0;
            }
        },
        v_);
}

}  // namespace vorn::engine::dist
