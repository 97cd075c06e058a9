// The scans of what statement and token lists assign and which queue entries token lists call.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/scans.hpp"

namespace vorn::frontend::parser {
namespace {

// Checks three scans: assigned_in over statements, and assigned_tokens and entry_calls_of over
// token lists from tokens_of. tokens_of records a lexing failure and then yields no tokens.
std::vector<lexer::Token> tokens_of(std::string_view text) {
    auto tokens = lexer::lex(text);
    EXPECT_TRUE(tokens);
    return tokens ? std::move(*tokens) : std::vector<lexer::Token>{};
}

ast::Stmt set(std::string name) { return ast::Stmt{ast::Stmt::Set{std::move(name), ast::Expr::num(1)}}; }

// assigned_in appends after what the list already holds, depth first: a loop's own sets, then a
// nested branch's then-list before its else-list. Repeats stay.
TEST(Scans, AssignedInVisitsBranchesAndBodiesDepthFirst) {
    ast::Stmt branch{ast::Stmt::Branch{ast::Expr::num(1), {set("x")}, {set("y")}}};
    ast::Stmt loop{ast::Stmt::Loop{{set("z"), branch}}};
    ast::Stmt fork{ast::Stmt::Fork{{set("x")}}};
    const std::vector<ast::Stmt> statements = {set("a"), loop, fork, ast::Stmt{ast::Stmt::Turn{}}};
    std::vector<std::string> names = {"kept"};
    assigned_in(statements, names);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "a", "z", "x", "y", "x"}));
}

// Only assignments count, so `observe` and the comparison `==` give nothing, while `choose` binds
// its name.
TEST(Scans, AssignedTokens) {
    struct Case {
        std::string_view text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"observe x = 1;", {}},
        {"set x = 1;", {"x"}},
        {"x = 1;", {"x"}},
        {"choose m in 4;", {"m"}},
        {"x == 1; y = 2;", {"y"}},
        {"hold p (1) { set a = 2; }", {"a", "cached", "computed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(assigned_tokens(tokens_of(c.text)), c.names);
    }
}

// A call needs a name, an optional index, a dot, a word and `(`. So `q.x` and an unclosed index
// are not calls, and repeated calls are kept in order.
TEST(Scans, EntryCallsOf) {
    using Calls = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view text;
        Calls calls;
    };
    const Case cases[] = {
        {"q[i].prefill (", {{"q", "prefill"}}},
        {"q.x", {}},
        {"q.x + 1", {}},
        {"q[1 .x (", {}},
        {"a.serve (1); b[j + 1].pull (2); a.serve (3);", {{"a", "serve"}, {"b", "pull"}, {"a", "serve"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(entry_calls_of(tokens_of(c.text)), c.calls);
    }
}

}  // namespace
}  // namespace vorn::frontend::parser
