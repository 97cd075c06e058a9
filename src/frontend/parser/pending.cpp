// Stand-ins for the parser's operations that are not built yet. Each leaves this file when its
// operation is built: those a text can reach refuse it with a message, the others are broken
// invariants.

#include "frontend/parser/parser.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

Status Parser::transfer_or_tool(std::vector<ast::Stmt>&) {
    return err(platform::fill("`{}` statements are not read yet", {current().tok.text}));
}


// The checks over the whole program that are not built yet accept every program.
Status Parser::assemble(ast::Program&, const Served&) { return {}; }
Status Parser::check_binding_names(const std::vector<ast::Binding>&) { return {}; }
Status Parser::check_body_bindings(ast::Program&) { return {}; }
Status Parser::check_declared_names(const std::vector<ast::Binding>&) { return {}; }
Status Parser::check_deferred(ast::Program&, const Served&) { return {}; }

}  // namespace vorn::frontend::parser
