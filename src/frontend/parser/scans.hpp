#pragma once
// Scans of what a piece of text assigns or calls: the names a statement list assigns, the names
// a token list assigns or binds, and the queue entries a token list calls.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/lexer.hpp"
#include "platform/name_index.hpp"

namespace vorn::frontend::parser {

// Whether the list of names `names` holds `name`.
template <class R>
bool holds(const R& names, std::string_view name) {
    return std::ranges::find(names, name) != std::ranges::end(names);
}

// Appends the names `statements` assign with `set` or bind with `choose`, in statement order and
// depth first through holds, both branches of `if`, loops and forks; repeats stay.
void assigned_in(std::span<const ast::Stmt> statements, std::vector<std::string>& names);
// The names a token list assigns (`NAME =`, not after `observe`) or binds (after `choose`), in
// token order; then `cached` and `computed` when the list holds a `hold`.
std::vector<std::string> assigned_tokens(std::span<const lexer::Token> tokens);
// The (queue, verb) pairs of the entry calls `Q.V (` and `Q[…].V (` in a token list, in token order.
std::vector<std::pair<std::string, std::string>> entry_calls_of(std::span<const lexer::Token> tokens);
// The names that some statement of `statements` sets on every way through it that does not end:
// a `set` or `choose` of the name, a hold whose body does, an `if` whose arms both do. `ends`
// when some statement ends every way through it (`end;`, or a hold or `if` that does): then
// every name counts as set. Found in one walk, whatever the number of names asked after.
struct SetsAlways {
    platform::NameMap<bool> names;
    bool ends = false;

    bool holds(std::string_view name) const { return ends || names.contains(name); }
};
SetsAlways always_set(std::span<const ast::Stmt> statements);
// Whether `always_set(statements)` holds `name`.
bool sets_always(std::span<const ast::Stmt> statements, std::string_view name);

}  // namespace vorn::frontend::parser
