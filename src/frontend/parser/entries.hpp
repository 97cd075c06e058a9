#pragma once
// Walks over a queue entry's body: what it sets, marks and leases, whether every way through it
// leases, which pools it names, and its expressions sorted by where they are read.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/ast.hpp"
#include "platform/name_index.hpp"

namespace vorn::frontend::parser {

// The names a body sets (`set`, `choose`), marks and leases, each once, in order of first meeting.
struct Collected {
    std::vector<std::string> locals;
    std::vector<std::string> marks;
    std::vector<std::string> leases;
};
Collected collect_entry(std::span<const ast::Stmt> statements);

// Whether every way through the statements takes a lease before it can end.
bool always_leases(std::span<const ast::Stmt> statements);

// A body's expressions by where they are read: admission headers (with those of the names each
// reads that are locals set before its hold), other values, member indexes, and the kept
// arguments of definition calls.
struct SplitReads {
    std::vector<std::pair<const ast::Expr*, platform::NameSet>> header;
    std::vector<const ast::Expr*> other;
    std::vector<const ast::Expr*> index;
    std::vector<const ast::Arg*> unread;
};
// Sorts the statements' expressions; `visible` holds the locals set so far and grows with the
// names the statements set on every way through them.
void split_reads(std::span<const ast::Stmt> statements, std::vector<std::string>& visible, SplitReads& out);

// The references that name pools: holds and their leases, pool statements, a run's growing pool,
// a queue call's `to` pool; nested bodies included.
std::vector<const ast::Ref*> pools_named(std::span<const ast::Stmt> statements);

// The part of `name` after "{queue}.", or none when `name` does not begin so.
std::optional<std::string_view> through_queue(std::string_view queue, std::string_view name);
// An entry that names a resource that is not its queue's.
std::string not_its_own(std::string_view queue, std::string_view verb, std::string_view name);

}  // namespace vorn::frontend::parser
