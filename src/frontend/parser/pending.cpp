// Stand-ins for the parser's operations that are not built yet. Each leaves this file when its
// operation is built: those a text can reach refuse it with a message, the others are broken
// invariants.

#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

Status Parser::transfer_or_tool(std::vector<ast::Stmt>&) {
    return err(platform::fill("`{}` statements are not read yet", {current().tok.text}));
}

// Only a declared engine's name leads here, and no engine can be declared yet.
Result<ast::Stmt> Parser::engine_call() {
    VORN_FATAL("engine calls are not built; no engine `" + current().tok.text + "` can be declared");
}

// Items whose grammar is not built yet refuse at their word.
Status Parser::pending_item(ast::Program&) {
    return err(platform::fill("`{}` items are not read yet", {current().tok.text}));
}
Status Parser::pool_item(ast::Program& program) { return pending_item(program); }
Status Parser::queue_item(ast::Program& program) { return pending_item(program); }
Status Parser::device_item(ast::Program& program) { return pending_item(program); }
Status Parser::engine_item(ast::Program& program) { return pending_item(program); }
Status Parser::workload_item(ast::Program& program) { return pending_item(program); }
Status Parser::server_item(ast::Program& program) { return pending_item(program); }
Status Parser::kvt_relation(ast::Program& program) { return pending_item(program); }

// No queue and no server can be declared yet: only the names every request serves.
Served Parser::served() const { return {{"cached", "computed"}, {}}; }

// The checks over the whole program that are not built yet accept every program.
Status Parser::check_engine_runs(ast::Program&) { return {}; }
Status Parser::relations(ast::Program&) { return {}; }
Status Parser::assemble(ast::Program&, const Served&) { return {}; }
Status Parser::link_engines(ast::Program&) { return {}; }
Status Parser::check_binding_names(const std::vector<ast::Binding>&) { return {}; }
Status Parser::check_body_bindings(ast::Program&) { return {}; }
Status Parser::check_declared_names(const std::vector<ast::Binding>&) { return {}; }
Status Parser::check_deferred(ast::Program&, const Served&) { return {}; }

}  // namespace vorn::frontend::parser
