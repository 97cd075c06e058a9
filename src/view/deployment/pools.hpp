#pragma once
// The title and note lines written beside a pool in the deployment drawing, and the written form
// of an ordering's keys.

#include <string>
#include <vector>

#include "ir/program.hpp"

namespace vorn::view::deployment {

// "pool kv on d's device" for an engine's memory, "pool kv on e" for a pool admitted by a stage,
// else "pool kv".
std::string pool_title(const ir::Program& p, ir::PoolIdx pool);

// The pool's note lines, one per fact, in a fixed order. `cached` says whether a `cache` clause
// fills the pool (only such pools show their eviction order).
std::vector<std::string> pool_notes(const ir::Program& p, ir::PoolIdx pool, bool cached);

// Order keys written as the language writes them, joined by ", ".
std::string show_keys(const ir::Program& p, const std::vector<ir::CExpr>& keys);

}  // namespace vorn::view::deployment
