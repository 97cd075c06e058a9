// Stand-ins for the parser's operations that are not built yet. Each leaves this file when its
// operation is built: those a text can reach refuse it with a message, the others are broken
// invariants.

#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

// Only a declared engine's name leads here, and no engine can be declared yet.
Result<ast::Stmt> Parser::engine_call() {
    VORN_FATAL("engine calls are not built; no engine `" + current().tok.text + "` can be declared");
}

// Every per-run cap passes until its check is built.
Result<ast::Expr> Parser::per_run_cap(std::size_t, ast::Expr cap) { return cap; }

// Items whose grammar is not built yet refuse at their word.
Status Parser::pending_item(ast::Program&) {
    return err(platform::fill("`{}` items are not read yet", {current().tok.text}));
}
Status Parser::pool_item(ast::Program& program) { return pending_item(program); }
Status Parser::queue_item(ast::Program& program) { return pending_item(program); }
Status Parser::engine_item(ast::Program& program) { return pending_item(program); }

// Every relation names two queues, and no queue can be declared yet.
Status Parser::copy_relation(ast::Program&, CopyRelation relation) {
    return err_at(relation.at, platform::fill("`kvt.nixl_{}` relations are not read yet", {relation.push ? "push" : "pull"}));
}

// The checks over the whole program that are not built yet accept every program.
Status Parser::check_engine_runs(ast::Program&) { return {}; }
Status Parser::relations(ast::Program&) { return {}; }
Status Parser::link_engines(ast::Program&) { return {}; }

}  // namespace vorn::frontend::parser

namespace vorn::frontend::queue {

// No queue can be declared yet, so no list holds a call to expand.
std::expected<void, ExpandError> expand(std::vector<ast::Stmt>&, std::span<const QueueDecl>) { return {}; }

}  // namespace vorn::frontend::queue
