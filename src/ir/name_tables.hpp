#pragma once
// The whole word tables of the enumerations that have no count of their own, in the order of
// their enumerations, for callers that go through every name (the check that the documents name
// them all). Lookups by value are in names.hpp.

#include <span>
#include <string_view>

namespace vorn::ir {

// "exp", "det", "uniform", "erlang", "h2", "bernoulli": the words of `DistKind`.
std::span<const std::string_view> dist_words();
// "total", "count", "largest", "smallest", "prefix_total": the words of `Agg`.
std::span<const std::string_view> agg_words();

}  // namespace vorn::ir
