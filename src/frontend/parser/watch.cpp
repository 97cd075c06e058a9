// The items that watch a run: claims, judged at every or some iteration of a stage or once at
// the end, and gauges, expressions averaged over the run.

#include <string>
#include <utility>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using lexer::TokKind;

// Reads `NAME [given (E)] : FORM (E);` after the token that `advance` passes over. The name is
// declared in the program scope before anything else is parsed, with `at` holding the name's token
// index, so a clashing name is reported there. The span is taken at the name too and is stored
// with the claim.
Status Parser::claim(ast::Program& program) {
    advance();
    const std::size_t at = pos;
    const diagnostic::Span sp = span();
    TRY(n, name());
    TRY_STATUS(declare_in(Scope::program(), at, *n, DeclarationKind::Claim));
    std::optional<ast::Expr> given;
    if (eat_kw("given")) {
        TRY(e, paren_expr());
        given = std::move(*e);
    }
    TRY_STATUS(expect(TokKind::Colon));
    ast::ClaimOver over;
    // `every` is tested before `advance` moves past the word, because after it the two forms read
    // the same tokens (`iteration of STAGE`).
    const bool every = is_kw("every");
    if (every || is_kw("some")) {
        advance();
        TRY_STATUS(expect_kw("iteration"));
        TRY_STATUS(expect_kw("of"));
        TRY(stage, reference());
        if (every) {
            over.v = ast::ClaimOver::EveryIteration{std::move(*stage)};
        } else {
            over.v = ast::ClaimOver::SomeIteration{std::move(*stage)};
        }
    } else if (eat_kw("at")) {
        TRY_STATUS(expect_kw("end"));
    } else {
        return err(platform::fill(
            "a claim is `every iteration of STAGE (…)`, `some iteration of STAGE (…)` or `at end (…)`, found {}",
            {lexer::display(current().tok)}));
    }
    TRY(e, paren_expr());
    TRY_STATUS(expect(TokKind::Semi));
    program.claims.push_back({*n, std::move(given), std::move(over), std::move(*e), sp});
    return {};
}

// Reads `NAME = E;` after the introducing token. As in `claim`, the name enters the program scope
// at its own token before the expression is read.
Status Parser::gauge(ast::Program& program) {
    advance();
    const std::size_t at = pos;
    const diagnostic::Span sp = span();
    TRY(n, ident());
    TRY_STATUS(declare_in(Scope::program(), at, *n, DeclarationKind::Gauge));
    TRY_STATUS(expect(TokKind::Assign));
    TRY(e, expr());
    TRY_STATUS(expect(TokKind::Semi));
    program.gauges.push_back({*n, std::move(*e), sp});
    return {};
}

}  // namespace vorn::frontend::parser
