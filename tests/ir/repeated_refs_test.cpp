// The one-pass search for a pool named twice in a list of references agrees with comparing every
// pair: references that differ only in a constant index's sign of zero name one member, a NaN
// index equals nothing, and an index expression is compared whole.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ir/check/helpers.hpp"

namespace vorn::ir {
namespace {

CRef pool_ref(std::uint64_t base, std::uint64_t count, std::optional<CExpr> index = std::nullopt) {
    return CRef{base, count, index ? MaybeBox<CExpr>(std::move(*index)) : MaybeBox<CExpr>()};
}

std::vector<bool> pairwise(const std::vector<CRef>& refs) {
    std::vector<bool> twice(refs.size(), false);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) twice[i] = twice[i] || same_ref(refs[j], refs[i]);
    }
    return twice;
}

TEST(RepeatedRefs, AgreesWithComparingEveryPair) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<CRef>> lists = [&] {
        std::vector<std::vector<CRef>> l;
        l.emplace_back();
        l.push_back({});
        l.back().push_back(pool_ref(0, 1));
        l.back().push_back(pool_ref(1, 1));
        l.back().push_back(pool_ref(0, 1));
        l.push_back({});
        l.back().push_back(pool_ref(2, 4, CExpr::num(0)));
        l.back().push_back(pool_ref(2, 4, CExpr::num(-0.0)));
        l.back().push_back(pool_ref(2, 4, CExpr::num(1)));
        l.back().push_back(pool_ref(2, 4));
        l.back().push_back(pool_ref(2, 3, CExpr::num(1)));
        l.push_back({});
        l.back().push_back(pool_ref(5, 2, CExpr::num(nan)));
        l.back().push_back(pool_ref(5, 2, CExpr::num(nan)));
        l.back().push_back(pool_ref(5, 2, CExpr::attr(3)));
        l.back().push_back(pool_ref(5, 2, CExpr::attr(4)));
        l.back().push_back(pool_ref(5, 2, CExpr::attr(3)));
        l.back().push_back(pool_ref(5, 2, CExpr::binary(BinOp::Add, CExpr::attr(3), CExpr::num(1))));
        l.back().push_back(pool_ref(5, 2, CExpr::binary(BinOp::Add, CExpr::attr(3), CExpr::num(1))));
        // Many distinct pools, then one repeated from the middle.
        l.push_back({});
        for (std::uint64_t b = 0; b < 500; ++b) l.back().push_back(pool_ref(b, 1));
        l.back().push_back(pool_ref(250, 1));
        return l;
    }();
    for (std::size_t k = 0; k < lists.size(); ++k) {
        const auto& refs = lists[k];
        const auto found = repeated_refs(refs.size(), [&](std::size_t i) -> const CRef& { return refs[i]; });
        EXPECT_EQ(found, pairwise(refs)) << "list " << k;
    }
}

}  // namespace
}  // namespace vorn::ir
