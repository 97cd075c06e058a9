#pragma once
// What a piece of the syntax tree reads: the names, index names and references an expression
// mentions, and whether an expression or statement reads a given name. Pure queries: none
// fails and none changes the tree.

#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "frontend/ast.hpp"

namespace vorn::frontend::parser {

// Appends what `e` reads: names read as values, names read in the indexes of references, and
// references; repeats stay. An aggregate's index is not a read of its body.
void names_in(const ast::Expr& e, std::vector<std::string>& names, std::vector<std::string>& index_names,
              std::vector<ast::Ref>& refs);
// An expression argument adds what it reads; a reference adds its index's names to `index_names`
// and itself to `refs`.
void arg_names(const ast::Arg& a, std::vector<std::string>& names, std::vector<std::string>& index_names,
               std::vector<ast::Ref>& refs);

// Whether `e` reads `x` (the kept arguments of an `Unread` are not searched).
bool expr_reads(const ast::Expr& e, std::string_view x);
// Whether statement `s` reads `x`, nested statements included.
bool stmt_reads(const ast::Stmt& s, std::string_view x);
// Whether `s` is a hold one of whose header expressions reads `x`.
bool header_reads(const ast::Stmt& s, std::string_view x);
// Whether one of the `set` statements that a hold body begins with sets `x`.
bool binds_in_body(std::span<const ast::Stmt> statements, std::string_view x);

}  // namespace vorn::frontend::parser
