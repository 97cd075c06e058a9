#pragma once
// The constant evaluator that the parser's `let` table and the linker share: folds a syntax-tree
// expression to one number, and writes out aggregates term by term against the program's limit
// of written-out terms. Each owner answers five questions (the hooks); the folding is written once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/growth.hpp"
#include "frontend/link/error.hpp"

namespace vorn::frontend::link {

// The most aggregate terms one owner's count may reach.
inline constexpr std::uint64_t kMaxTerms = 4096;

class Constants {
public:
    virtual ~Constants() = default;

    // ---- Hooks each owner supplies ----
    // The value of the constant `name`, or the owner's failure for a name that is none.
    virtual LinkResult<double> constant(std::string_view name) = 0;
    // What else an aggregate's index name is ("a `let` constant", ...), or none.
    virtual std::optional<std::string> index_clash(std::string_view name) = 0;
    // Checks one kept argument of an `Unread` expression.
    virtual LinkResult<void> read_unread(const ast::Arg& argument) = 0;
    // The expression that reference `r`, written as an argument of `fun`, reads as a number.
    virtual LinkResult<ast::Expr> number_ref(std::string_view fun, const ast::Ref& r) = 0;
    // The owner's running count of written-out aggregate terms.
    virtual std::uint64_t& terms_written() = 0;
    // The program's expansion budget the written-out terms are charged to, if the owner keeps one.
    virtual Growth* growth() { return nullptr; }

    // ---- Folding ----
    // The value of `e`; left operand before right, arguments left to right; the first failure
    // ends the fold and is placed at the innermost `Located` around it.
    LinkResult<double> eval_const(const ast::Expr& e);
    // As `eval_const`, with a NaN value refused as "{label} is NaN".
    LinkResult<double> eval_const_named(const ast::Expr& e, std::string_view label);
    // The terms of `agg index in count (body)`: one copy of the body per index value, the index
    // replaced by its number; counts them against the limit first.
    LinkResult<std::vector<ast::Expr>> over_terms(ast::Agg agg, std::string_view index, const ast::Expr& count,
                                                  const ast::Expr& body);

protected:
    Constants() = default;
    Constants(const Constants&) = default;
    Constants& operator=(const Constants&) = default;

private:
    LinkResult<double> call(const ast::Expr::Call& c);
    LinkResult<double> over(const ast::Expr::Over& o);
};

// "{label} is NaN" with the help line that says what a constant may be.
std::string nan_message(std::string_view label);

// Replaces, in place, every read of `name` in `e` by the number `value`.
void bind_index(ast::Expr& e, std::string_view name, double value);

}  // namespace vorn::frontend::link
