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

// Only a declared engine's name leads here, and no engine can be declared yet.
Result<ast::Stmt> Parser::engine_call() {
    VORN_FATAL("engine calls are not built; no engine `" + current().tok.text + "` can be declared");
}

// Items whose grammar is not built yet refuse at their word.
Status Parser::pending_item(ast::Program&) {
    return err(platform::fill("`{}` items are not read yet", {current().tok.text}));
}

// The checks over the whole program are not built yet: every program passes them.
Status Parser::post_passes(ast::Program&) { return {}; }

}  // namespace vorn::frontend::parser
