#pragma once
// Queue families as the parser records them: the queue, its entries, and the KV-copy relation
// through which it reads another queue's KV.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/diagnostic.hpp"
#include "frontend/growth.hpp"
#include "platform/name_index.hpp"
#include "ir/expr.hpp"

namespace vorn::frontend::queue {

// One row of the role table: the role a queue plays and the entry it declares for it.
struct RoleSig {
    std::string_view role;
    std::string_view verb;  // empty for `l2`, which declares no entry
    std::size_t params = 0;
    bool takes_from = false;  // the entry is written `VERB (…) from Q`
    bool link = false;        // the queue's stage may stand in for the entry

    // The row of the role named `name`, or none.
    static const RoleSig* named(std::string_view name);
    // The entry's signature for messages: "`decode (…) from Q`", "`route`".
    std::string entry() const;
};

// The six roles, in their fixed order.
std::span<const RoleSig> roles();
// The row whose entry is `verb`, written with `from` or not; none for any other entry.
const RoleSig* role_of_verb(std::string_view verb, bool has_from);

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

    // The first entry `verb` written with `from` exactly when `has_from`, or none.
    const Entry* entry(std::string_view verb, bool has_from) const;
};

// The declared queues found by name, and, of each, its own pools and each entry's parameters
// and locals: a call finds its queue, and a name of its body what it binds, in one look-up
// whatever the number of queues and names. Built over a list that outlives it.
class QueueIndex {
public:
    explicit QueueIndex(std::span<const QueueDecl> queues);
    // The first queue of the list named so, or none.
    const QueueDecl* find(std::string_view name) const;
    // The own pools of `q`, a queue of the list.
    const platform::NameMap<bool>& pools(const QueueDecl& q) const;
    // The locals of the entry `e` of `q`, and the first position of each of its parameters.
    const platform::NameMap<bool>& locals(const QueueDecl& q, const Entry& e) const;
    const platform::NameMap<std::size_t>& params(const QueueDecl& q, const Entry& e) const;

private:
    struct Names {
        platform::NameMap<bool> pools;
        std::vector<platform::NameMap<bool>> locals;          // by entry
        std::vector<platform::NameMap<std::size_t>> params;  // by entry
    };
    const Names& of(const QueueDecl& q) const;

    std::span<const QueueDecl> queues_;
    platform::NameMap<std::size_t> first_;
    std::vector<Names> names_;  // by queue
};

// A failure of queue expansion: the message and the place of the call's queue reference.
struct ExpandError {
    std::string message;
    diagnostic::Span span;
};

// What one call substitutes into its entry's body.
struct Ctx {
    std::optional<ast::Expr> self_index;  // the member written at the call
    std::vector<std::pair<std::string, ast::Expr>> params;
    std::optional<std::pair<std::string, ast::Ref>> from;  // the entry's source and what the call resolved
    const QueueDecl* queue = nullptr;
    std::span<const std::string> locals;
    diagnostic::Span span;
    // The program's expansion budget, charged with every statement and expression part the
    // substitution writes before it is written (an argument in full where its parameter stands).
    Growth* growth = nullptr;
    std::vector<std::size_t> param_parts;  // the expression parts of each argument
    // The same names by look-up: the first position of each parameter, the locals, and the
    // queue's own pools. Set with them by `call`.
    const platform::NameMap<std::size_t>* param_at = nullptr;
    const platform::NameMap<bool>* local_names = nullptr;
    const platform::NameMap<bool>* own_pools = nullptr;

    // The body with the call's arguments, member and source substituted; a transfer over the NICs
    // (`run @pull`) becomes a run over the relation's NICs, and an engine request records first
    // which source member the KV came from (`set Q.from = …;`).
    std::expected<std::vector<ast::Stmt>, ExpandError> stmts(std::span<const ast::Stmt> body) const;
    // One statement substituted part by part; `mark NAME;` becomes `set Q.NAME = now;`.
    std::expected<ast::Stmt, ExpandError> stmt(const ast::Stmt& s) const;
    // An expression with its names substituted; `cost`'s resources stay references.
    std::expected<ast::Expr, ExpandError> expr(const ast::Expr& e) const;
    // A call argument: a bare `self`, parameter or local becomes a value, any other reference
    // stays one.
    std::expected<ast::Arg, ExpandError> arg(const ast::Arg& a) const;
    // A reference: the entry's source becomes the KV the call resolved, an own pool the member's
    // pool `Q.p[self]`, the queue itself its member `Q[self]`.
    std::expected<ast::Ref, ExpandError> reference(const ast::Ref& r) const;
    // An unindexed reference read as a value, placed where the reference stands.
    std::expected<ast::Expr, ExpandError> ref_var(const ast::Ref& r) const;
    // A name read as a value: `self` is the member, a parameter its argument, a local `Q.x`.
    std::expected<ast::Expr, ExpandError> var(const std::string& name) const;
    // The first parameter named `name`, or none.
    const std::pair<std::string, ast::Expr>* param(std::string_view name) const;
    // A name the entry assigns: a local becomes `Q.x`, any other is kept.
    std::string local(const std::string& name) const;
    // Charges `parts` about to be written to the budget, or refuses the call.
    std::expected<void, ExpandError> grow(std::size_t parts) const;
};

// The statements that replace the call `queue.verb (args) [from …] [to P (m)]`, checked against
// the declared queues; calls among them are left for the caller to expand.
std::expected<std::vector<ast::Stmt>, ExpandError> call(const ast::Ref& queue, std::string_view verb,
                                                        std::span<const ast::Expr> args,
                                                        const std::optional<ast::Ref>& from,
                                                        const std::optional<ast::RefAmount>& to,
                                                        std::span<const QueueDecl> queues, diagnostic::Span span,
                                                        Growth* growth = nullptr);
// The same, with the queues looked up in `index`.
std::expected<std::vector<ast::Stmt>, ExpandError> call(const ast::Ref& queue, std::string_view verb,
                                                        std::span<const ast::Expr> args,
                                                        const std::optional<ast::Ref>& from,
                                                        const std::optional<ast::RefAmount>& to,
                                                        const QueueIndex& index, diagnostic::Span span,
                                                        Growth* growth = nullptr);

// ---- Expansion ----

// The most statements that the calls of one expanded body may insert.
inline constexpr std::size_t kMaxExpanded = 100000;

// A call whose entry is being expanded: the queue as written, the verb, and whether the call
// selects the `from` form of the entry (a `transfer`'s `from` names a pool, not the form).
struct CallKey {
    std::string queue;
    std::string verb;
    bool from = false;
    bool operator==(const CallKey&) const = default;
};

struct CallKeyHash {
    std::size_t operator()(const CallKey& key) const noexcept {
        const std::size_t h = platform::NameHash{}(key.queue) * 31 + platform::NameHash{}(key.verb);
        return h * 2 + (key.from ? 1 : 0);
    }
};

// The calls on the current path of an expansion. A call is on the path at most once (a second
// would be a cycle, refused), so a set answers "is this call on the path" in one look-up where
// walking the path would cost its length for each call of a chain.
using CallStack = std::unordered_set<CallKey, CallKeyHash>;

// Replaces, in place, every queue call of `statements` by its entry's statements, expanded in
// their turn.
// `growth`, when given, is the program's expansion budget, which the copies are charged to.
std::expected<void, ExpandError> expand(std::vector<ast::Stmt>& statements, std::span<const QueueDecl> queues,
                                        Growth* growth = nullptr);
// The worker of `expand`: `stack` holds the calls on the current path and `counter` the statements
// inserted so far, both shared by every level of one expansion.
std::expected<void, ExpandError> expand_at(std::vector<ast::Stmt>& statements, std::span<const QueueDecl> queues,
                                           CallStack& stack, std::size_t& counter,
                                           Growth* growth = nullptr);
std::expected<void, ExpandError> expand_at(std::vector<ast::Stmt>& statements, const QueueIndex& queues,
                                           CallStack& stack, std::size_t& counter,
                                           Growth* growth = nullptr);
// The number of statements of a list, those of nested bodies included.
std::size_t size(std::span<const ast::Stmt> statements);

}  // namespace vorn::frontend::queue
