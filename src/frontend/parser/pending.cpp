// Stand-ins for the parser's operations that are not built yet. Each leaves this file when its
// operation is built: those a text can reach refuse it with a message, the others are broken
// invariants.

#include "frontend/parser/parser.hpp"

namespace vorn::frontend::queue {

// Substitution into entry bodies is not built yet: an empty body substitutes to nothing, and any
// other is refused at the call.
std::expected<std::vector<ast::Stmt>, ExpandError> Ctx::stmts(std::span<const ast::Stmt> body) const {
    if (body.empty()) return std::vector<ast::Stmt>{};
    return std::unexpected(ExpandError{"the statements of a queue's entry are not substituted yet", span});
}

// Expansion is not built yet: queue calls stay in the statements as written.
std::expected<void, ExpandError> expand(std::vector<ast::Stmt>&, std::span<const QueueDecl>) { return {}; }

}  // namespace vorn::frontend::queue
