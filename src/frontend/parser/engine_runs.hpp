#pragma once
// The refusal of bodies that bypass an engine: a `hold` on a pool some engine admits, or a phase
// `run` of an engine, outside that engine's own queue's entries.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/ast.hpp"
#include "frontend/diagnostic.hpp"

namespace vorn::frontend::parser::request {

// What `engine_use` asks of the program it walks.
struct EngineQuestions {
    // The engine that admits the pool of this name, or none.
    std::function<std::optional<std::string>(std::string_view pool)> admitting;
    // Whether an engine, or a queue, of this name is declared.
    std::function<bool(std::string_view name)> engine;
    std::function<bool(std::string_view name)> queue;
};

// A body that bypasses an engine: the message, placed at `span` when it has one, else at the
// body's own position.
struct Bypass {
    std::string message;
    std::optional<diagnostic::Span> span;
};

// The first statement of `statements` (walked in order, depth first) that bypasses an engine.
// `label` names the body in the message; `queue` is the queue whose entry the body is, none for
// the server, the session and a gateway's `route`.
std::optional<Bypass> engine_use(std::span<const ast::Stmt> statements, const EngineQuestions& questions,
                                 std::string_view label, std::optional<std::string_view> queue);

}  // namespace vorn::frontend::parser::request
