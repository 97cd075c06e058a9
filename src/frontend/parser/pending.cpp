// Stand-ins for the parser's operations that are not built yet. Each leaves this file when its
// operation is built: those a text can reach refuse it with a message, the others are broken
// invariants.

#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

// The expression grammar expands only a declared expression `def`, and no `def` can be declared
// yet: reaching this is a broken invariant.
Status Parser::expand(std::size_t def) {
    VORN_FATAL("definition expansion is not built; no definition " + std::to_string(def) + " can be declared");
}

Status Parser::transfer_or_tool(std::vector<ast::Stmt>&) {
    return err(platform::fill("`{}` statements are not read yet", {current().tok.text}));
}

// Items whose grammar is not built yet refuse at their word.
Status Parser::pending_item(ast::Program&) {
    return err(platform::fill("`{}` items are not read yet", {current().tok.text}));
}
Status Parser::def_item(ast::Program& program) { return pending_item(program); }
Status Parser::queue_item(ast::Program& program) { return pending_item(program); }
Status Parser::workload_item(ast::Program& program) { return pending_item(program); }
Status Parser::server_item(ast::Program& program) { return pending_item(program); }

// Every relation names two queues, and no queue can be declared yet.
Status Parser::copy_relation(ast::Program&, CopyRelation relation) {
    return err_at(relation.at, platform::fill("`kvt.nixl_{}` relations are not read yet", {relation.push ? "push" : "pull"}));
}

// Definition bodies are not read yet; a device's time resource reads nothing until they are.
std::pair<std::vector<std::string>, std::vector<std::string>> Parser::reads_of(std::span<const lexer::Token>,
                                                                               bool) const {
    return {};
}

// The checks over the whole program that are not built yet accept every program.
Status Parser::relations(ast::Program&) { return {}; }
Status Parser::assemble(ast::Program&, const Served&) { return {}; }
Status Parser::check_binding_names(const std::vector<ast::Binding>&) { return {}; }
Status Parser::check_body_bindings(ast::Program&) { return {}; }
Status Parser::check_declared_names(const std::vector<ast::Binding>&) { return {}; }
Status Parser::check_deferred(ast::Program&, const Served&) { return {}; }

}  // namespace vorn::frontend::parser
