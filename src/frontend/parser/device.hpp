#pragma once
// Devices, engines and pool placements as the parser records them, and the engine-surface names
// as the parser reads them: the table and its per-clause lookups live in the IR
// (`ir/engine_names.hpp`), the language's vocabulary, and are named from here; the explanations
// of where a name is read are the parser's own.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/parser/def.hpp"
#include "ir/engine_names.hpp"
#include "platform/box.hpp"
#include "platform/name_index.hpp"

namespace vorn::frontend::parser::device {

using ir::Clause;
using ir::clause_name;
using ir::engine_names;
using ir::EngineName;
using ir::kClauseCount;
using ir::name_in;
using ir::taking_name;
using ir::tokens_cap_name;

// One `NAME cap EXPR;` of a device or an engine; a pool takes it by having its name.
struct Capacity {
    std::string name;
    ast::Expr expr;            // as written, not folded
    std::size_t position = 0;  // token index of the name
};

struct DeviceDecl {
    std::string name;  // "{queue}.{device}" for a device declared inside a queue
    std::vector<Def> times;  // the time resources, as expression definitions
    std::vector<Capacity> capacities;
    std::size_t members = 1;
    bool family = false;
};

// What a pool placed on a device or an engine takes from it: a copy of the capacity's expression,
// and the member count and family flag of the device, so that a pool on a family of devices is a
// family of the same size.
struct Taken {
    ast::Expr expr;
    std::size_t members = 1;
    bool family = false;
};

// A device as messages show it: "`d`", or "`d` of queue `q`" for the device `q.d` declared
// inside a queue.
std::string shown(std::string_view device);

// The refusal of a pool whose owner (shown as `owner`) has no capacity named `pool`, proposing
// the nearest of the owner's capacities that no pool takes yet.
std::string no_capacity(std::string_view owner, std::string_view pool, std::span<const std::string> free);

// The members of one device or engine by name, the first of each name: its capacities, and a
// device's time resources.
struct Members {
    platform::NameMap<std::size_t> capacities;
    platform::NameMap<std::size_t> times;
};

struct EngineDecl {
    std::string name;    // a queue's engine carries its queue's name
    std::string device;  // as in that device's `DeviceDecl`
    std::vector<Capacity> capacities;
    std::size_t position = 0;  // token index where errors about the engine are placed
    std::size_t stage = 0;     // its step stage in the program's stages
    bool connector = false;
    bool request = false;  // serves requests through its request clauses
};

// Where a pool stands, as written after `on`.
struct On {
    std::string name;                   // the device, or the engine it stands on
    std::optional<std::string> engine;  // of `on ENGINE.DEVICE`
    std::size_t position = 0;           // token index of the first name after `on`
};

struct PoolOn {
    std::string pool;
    On on;
    std::size_t index = 0;  // in the program's pools
};

// The declaration that would place pool `pool` on `owner`: "`pool {} on {} { … }`", followed by
// " in queue `{}`" for a name declared inside a queue.
std::string pool_on_as_written(std::string_view pool, std::string_view owner);

// The retired short names of context variables, and the surface name each meant.
struct ShortName {
    std::string_view name;
    std::string_view var;
};
std::span<const ShortName> short_names();

// Calls `rename` on every pool reference of `spec` and on every reference argument of a call
// inside its expressions, in place.
void qualify_request(ast::RequestSpec& spec, const std::function<void(ast::Ref&)>& rename);

// Why the engine-surface name `engine` (a dotted "P.R") is not read in `clause`. A name without a
// dot is a broken invariant.
std::string not_read_in(std::string_view engine, Clause clause);

// The members of a prefix (`running`, `waiting`, `batch`, `request`): the rest of every row's
// engine name that begins with the prefix and a dot, in table order.
std::vector<std::string_view> members(std::string_view prefix);

// ---- The scheduler language ----

// One statement of a `scheduler { … }` as written; it lives while that block is read. `cap` is
// the statement's `each at most (E)`; a `taking` goes to the parser's admission entries.
struct SStmt {
    struct Advance {
        std::optional<ast::Expr> only;
        std::optional<ast::Serve> by;
        std::optional<ast::Expr> cap;
    };
    struct Admit {
        std::optional<ast::Expr> only;
        std::optional<ast::Expr> gate;  // the `while` condition
        std::optional<ast::Expr> cap;
    };
    struct ExclusivePrefill {
        std::optional<ast::Expr> cap;
    };
    struct If {
        ast::Expr cond;
        // Nests as deep as the text: copied and destroyed with the stack that takes.
        platform::Nodes<SStmt> then;
        platform::Nodes<SStmt> otherwise;  // empty without `else`
    };
    struct Set {
        std::string name;
        ast::Expr value;
    };
    std::variant<Advance, Admit, ExclusivePrefill, If, Set> v;

    // The statement's cap slot: none for `if` and `set`, which carry no cap.
    const std::optional<ast::Expr>* cap() const;
    std::optional<ast::Expr>* cap();
};

// Calls `f` on every statement in order, an `if` before its then-branch and its else-branch.
void visit(const std::vector<SStmt>& statements, const std::function<void(const SStmt&)>& f);
void visit_mut(std::vector<SStmt>& statements, const std::function<void(SStmt&)>& f);

// The general body of a schedule: each statement without its cap (the cap is the step's chunk).
// An `exclusive prefill` is refused before a body is written; meeting one is a broken invariant.
std::vector<ast::IterStmt> kernel(std::vector<SStmt> statements);

// Whether `e` is the recognised admission gate: `preempted == 0`, `0 == preempted` or
// `!preempted`, places ignored at every level.
bool not_preempted(const ast::Expr& e);

// Whether the engine reads `name`: in its budget, its worker's cost, its chunk, the keys of a
// `by` serve order, or its schedule (a native filter, or any statement of a body). The granule,
// the registers, the request and the connector are not looked at.
bool step_reads(const ast::StepSpec& step, std::string_view name);
// Whether one statement of a general body, nested ones included, reads `name`.
bool body_reads(const ast::IterStmt& statement, std::string_view name);

// Replaces the names `defs` binds in every expression of a general body, at every depth.
void substitute_body(std::vector<ast::IterStmt>& body, std::span<const ast::Binding> defs);

}  // namespace vorn::frontend::parser::device
