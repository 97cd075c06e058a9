#pragma once
// The front end's own word tables, whole, for callers that go through every name (the check that
// the documents name them all).

#include <span>
#include <string_view>

namespace vorn::frontend {

// The functions the front end adds to the IR's functions and aggregates: `cost`, `blocksize`.
std::span<const std::string_view> frontend_functions();
// The aggregates over an index, `max i in n (…)`, `min …`, `sum …`: the words of `ast::Agg`.
std::span<const std::string_view> over_words();

}  // namespace vorn::frontend
