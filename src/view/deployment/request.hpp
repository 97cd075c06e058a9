#pragma once
// One request's body: where the session calls the server, and, when every call runs the same
// server statements under the same holds, a derived program whose session is that one call
// wrapped in copies of its holds.

#include <optional>
#include <vector>

#include "ir/program.hpp"

namespace vorn::view::deployment {

// One server call: a maximal run of server statements in a block, and the workload holds around it.
struct Site {
    std::vector<ir::CStmt> holds;  // outermost first; each a hold
    ir::BlockIdx block = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the run's last statement
};

// Appends every server call in `block` and, through workload statements, in its nested blocks.
// `stack` holds the holds around `block`; it has the same length on return.
void sites(const ir::Program& p, ir::BlockIdx block, std::vector<ir::CStmt>& stack, std::vector<Site>& out);

// Whether two statement lists are the same: equal JSON values with nested-block indices zeroed,
// then equal nested blocks.
bool same_stmts(const ir::Program& p, const std::vector<ir::CStmt>& a, const std::vector<ir::CStmt>& b);

// The program reduced to one server call, or none when the session calls the server in no way or
// in several different ways.
std::optional<ir::Program> request(const ir::Program& p);

}  // namespace vorn::view::deployment
