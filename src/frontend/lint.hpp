#pragma once
// The lints: checks on a linked IR program that refuse what is well formed but almost surely
// not meant (a cache bound where nothing is cached, an attribute taken at a `set` but read at a
// later admission, a constant guard, a read of `cached` where it is 0 or overwritten).

#include <optional>
#include <string>
#include <vector>

#include "ir/program.hpp"

namespace vorn::frontend::lint {

// The findings of `p`, each on its own line, a finding equal to the one before dropped; none
// when there is nothing to report.
std::optional<std::string> lint(const ir::Program& p);

// The expressions a statement evaluates: a hold's pools' units and reserves, its reuse bound,
// cache and lease amount (not its prefix); a set's or observe's value; an amount; a run's work
// and latency; a guard; a choice's count and keys; a request's input and output.
std::vector<const ir::CExpr*> exprs_of(const ir::CStmt& s);

// What an engine's admission reads for a request: each pool's units and reserve, the reuse
// bound, and both expressions of every prefix pair (not the cache, read at the give-back).
std::vector<const ir::CExpr*> admission_reads(const ir::CRequest& r);

}  // namespace vorn::frontend::lint
