/*
 * Builds the balanced two-phase hyperexponential from a mean and squared coefficient of variation,
 * and derives an Erlang draw's phase count.
 */
#include "engine/dist.hpp"

#include <cmath>

#include "platform/assert.hpp"
#include "platform/num_text.hpp"
#include "platform/saturate.hpp"

namespace vorn::engine::dist {

Dist Dist::hyperexp_balanced(double mean, double cv2) {
    if (!(cv2 >= 1.0)) {
        VORN_FATAL("hyperexponential needs CV² ≥ 1, got " + platform::shortest_plain(cv2));
    }
    // With cv2 = 1, p = 0.5 and m1 = m2 = mean, a plain exponential; p·m1 and q·m2 each equal
    // mean/2.
    const double p = (std::sqrt((cv2 + -1.0) / (cv2 + 1.0)) + 1.0) * 0.5;
    const double m1 = mean / (p + p);
    const double q = 1.0 - p;
    const double m2 = mean / (q + q);
    return H2{p, m1, m2};
}

std::uint32_t erlang_phases(double a0) {
    return a0 > 1.0 ? platform::saturate_u32(a0) : 1u;
}

}  // namespace vorn::engine::dist
