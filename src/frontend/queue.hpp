#pragma once
// Queue families as the parser records them: the queue, its entries, and the KV-copy relation
// through which it reads another queue's KV.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/diagnostic.hpp"
#include "ir/expr.hpp"

namespace vorn::frontend::queue {

// One entry of a queue: `VERB (PARAMS) [from Q] { body }`.
struct Entry {
    std::string verb;
    std::vector<std::string> params;
    std::optional<std::string> from;
    std::vector<ast::Stmt> body;
    std::vector<std::string> locals;  // set with `set` or `choose`, once each; none for `route`
    std::vector<std::string> reads;
    std::optional<std::string> header_read;
    std::size_t position = 0;  // token index of the verb
    bool always_leases = false;
};

// The relation through which a queue reads KV copied from another queue.
struct Takes {
    std::string from;
    std::optional<ast::Expr> latency;
    std::size_t position = 0;  // token index of the relation
    bool push = false;
    std::optional<ir::Share> share;
};

struct QueueDecl {
    std::string name;
    std::vector<std::string> roles;
    std::vector<std::string> pools;  // its own pools, unqualified
    std::vector<Entry> entries;
    std::optional<std::string> leased;
    std::vector<std::string> marks;
    std::optional<ast::Expr> latency;  // a read of "{queue}.latency.time"
    std::optional<Takes> takes;
    std::size_t members = 1;
    std::size_t position = 0;  // token index of the declaration
    bool family = false;
    bool has_stage = false;
    bool has_nic = false;
};

// A failure of queue expansion, placed at the queue reference of the call being expanded.
struct ExpandError {
    std::string message;
    diagnostic::Span span;
};

// Replaces, in place, every queue call of `statements` by its entry's statements, expanded in
// their turn.
std::expected<void, ExpandError> expand(std::vector<ast::Stmt>& statements, std::span<const QueueDecl> queues);

}  // namespace vorn::frontend::queue
