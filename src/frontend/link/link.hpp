#pragma once
// The linker's entry: a parsed program and the caller's run settings become an IR program, with
// the source place of every lowered statement.

#include <vector>

#include "frontend/ast.hpp"
#include "frontend/link/error.hpp"
#include "frontend/link/linker.hpp"
#include "frontend/link/overrides.hpp"
#include "ir/program.hpp"

namespace vorn::frontend::link {

// A linked program and, per block and per statement, where the statement came from.
struct Linked {
    ir::Program program;
    std::vector<std::vector<StmtSpan>> spans;
};

// Links `program` with `overrides`; the first fault, in the order of the passes, is the result.
LinkResult<Linked> link_located(const ast::Program& program, const Overrides& overrides);

// Interns, in statement order, every name that `statements` assign at any depth.
void collect_attrs(const std::vector<ast::Stmt>& statements, Linker& linker);

}  // namespace vorn::frontend::link
