#pragma once
// The engine-surface names as the parser reads them: the table and its lookups live in the IR
// (`ir/engine_names.hpp`), the language's vocabulary; the parser names them from here.

#include "ir/engine_names.hpp"

namespace vorn::frontend::parser::device {

using ir::Clause;
using ir::clause_name;
using ir::engine_names;
using ir::EngineName;
using ir::kClauseCount;
using ir::name_in;
using ir::taking_name;
using ir::tokens_cap_name;

}  // namespace vorn::frontend::parser::device
