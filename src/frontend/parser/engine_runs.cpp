// Bodies that bypass an engine: outside an engine's own queue's entries, a `hold` on a pool the
// engine admits or a `run` of the engine's prefill or decode would skip the admission and the
// request state the engine keeps; the program is refused with the way to call the engine.

#include "frontend/parser/engine_runs.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

namespace request {
namespace {

// "call one of queue `{}`'s entries (`{0}.VERB (…);`)".
std::string call_an_entry(std::string_view queue) {
    return platform::fill("call one of queue `{}`'s entries (`{0}.VERB (…);`)", {platform::clipped(queue)});
}

struct Walk {
    const EngineQuestions& questions;
    std::string_view label;
    std::optional<std::string_view> queue;

    std::optional<Bypass> hold(const ast::Stmt::Hold& h) const {
        if (platform::stack_low()) return platform::on_more_stack([&] { return hold(h); });
        if (!queue) {
            for (const ast::PoolTake& take : h.pools) {
                const std::optional<std::string> admits = questions.admitting(take.pool.name);
                if (!admits) continue;
                const std::string advice =
                    questions.queue(*admits)
                        ? platform::fill("; {}", {call_an_entry(*admits)})
                        : platform::fill(": write the admission as `taking {} (…)` on `{}`'s `admit waiting`, and "
                                         "call the engine, `{1} (input, output);`",
                                         {platform::clipped(take.pool.name), platform::clipped(*admits)});
                return Bypass{platform::fill("{} holds `{}`, which engine `{}` admits{}",
                                             {label, platform::clipped(take.pool.name), platform::clipped(*admits), advice}),
                              take.pool.span};
            }
        }
        return body(h.body);
    }

    std::optional<Bypass> run(const ast::Stmt::Run& r) const {
        if (r.mode == ir::RunMode::Plain) return std::nullopt;
        const std::string& engine = r.stage.name;
        if (!questions.engine(engine) || queue == std::optional<std::string_view>(engine)) return std::nullopt;
        const std::string_view phase = r.mode == ir::RunMode::Prefill ? "prefill" : "decode";
        const std::string advice = questions.queue(engine)
                                       ? call_an_entry(engine)
                                       : platform::fill("call the engine, `{} (input, output);`, which keeps the "
                                                        "request's state",
                                                        {platform::clipped(engine)});
        return Bypass{platform::fill("{} runs engine `{}`'s {} (`run {1} {} (…)`): an engine runs only in its own "
                                     "queue's entries; {}",
                                     {label, platform::clipped(engine), phase, advice}),
                      r.stage.span};
    }

    std::optional<Bypass> body(std::span<const ast::Stmt> statements) const {
        if (platform::stack_low()) return platform::on_more_stack([&] { return body(statements); });
        for (const ast::Stmt& s : statements) {
            std::optional<Bypass> found;
            if (const auto* h = s.as<ast::Stmt::Hold>()) {
                found = hold(*h);
            } else if (const auto* r = s.as<ast::Stmt::Run>()) {
                found = run(*r);
            } else if (const auto* b = s.as<ast::Stmt::Branch>()) {
                found = body(b->then);
                if (!found) found = body(b->otherwise);
            } else if (const auto* l = s.as<ast::Stmt::Loop>()) {
                found = body(l->body);
            } else if (const auto* w = s.as<ast::Stmt::While>()) {
                found = body(w->body);
            } else if (const auto* f = s.as<ast::Stmt::Fork>()) {
                found = body(f->body);
            }
            if (found) return found;
        }
        return std::nullopt;
    }
};

}  // namespace

std::optional<Bypass> engine_use(std::span<const ast::Stmt> statements, const EngineQuestions& questions,
                                 std::string_view label, std::optional<std::string_view> queue) {
    return Walk{questions, label, queue}.body(statements);
}

}  // namespace request

Status Parser::check_engine_runs(ast::Program& program) {
    const auto is_engine = [&](std::string_view name) { return engine_named(name).has_value(); };
    platform::NameMap<bool> queue_names;
    for (const queue::QueueDecl& q : queues) queue_names.try_emplace(q.name, true);
    const auto is_queue = [&](std::string_view name) { return queue_names.contains(name); };
    // The first placement of each pool, by the placed pool's declared name and by the name the
    // placement was written with.
    platform::NameMap<std::size_t> placed_as_declared;
    platform::NameMap<std::size_t> placed_as_written;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const device::PoolOn& p = placements[i];
        if (p.index < program.pools.size()) placed_as_declared.try_emplace(program.pools[p.index].name, i);
        placed_as_written.try_emplace(p.pool, i);
    }
    const auto admits = [&](const device::PoolOn& placed) -> std::optional<std::string> {
        if (is_engine(placed.on.name)) return placed.on.name;
        return placed.on.engine;
    };
    // The engine that admits the pool a body names, whichever pool of its short name was placed
    // first: the pool is resolved first, a gateway's `route` naming the gateway's own pool of
    // that name, any other body the program's.
    const auto admitting = [&](std::optional<std::string_view> gateway) {
        return [&, gateway](std::string_view pool) -> std::optional<std::string> {
            const auto own = gateway ? queue_named(*gateway) : std::nullopt;
            const bool owned = own && std::ranges::find(queues[*own].pools, pool) != queues[*own].pools.end();
            const std::string full = owned ? platform::fill("{}.{}", {*gateway, pool}) : std::string(pool);
            std::optional<std::size_t> placed;
            if (const auto at = placed_as_declared.find(full); at != placed_as_declared.end()) {
                placed = at->second;
            } else if (const auto written = placed_as_written.find(pool); !owned && written != placed_as_written.end()) {
                placed = written->second;
            }
            if (!placed) return std::nullopt;
            return admits(placements[*placed]);
        };
    };
    // Each body with its label, its position and the queue whose entry it is; a gateway's
    // `route` is no queue's entry here, and reads the gateway's own pools first.
    const auto check = [&](std::span<const ast::Stmt> statements, std::string_view label, std::size_t at,
                           std::optional<std::string_view> queue,
                           std::optional<std::string_view> gateway = std::nullopt) -> Status {
        const request::EngineQuestions questions{admitting(gateway), is_engine, is_queue};
        const auto found = request::engine_use(statements, questions, label, queue);
        if (!found) return {};
        if (found->span) return std::unexpected(ParseError{found->message, found->span->line, found->span->col});
        return err_at(at, found->message);
    };
    if (server_body) TRY_STATUS(check(server_body->statements, "the server", server_body->at, std::nullopt));
    if (session_body) TRY_STATUS(check(session_body->statements, "the session", session_body->at, std::nullopt));
    for (const queue::QueueDecl& q : queues) {
        const bool gateway = std::ranges::find(q.roles, "gateway") != q.roles.end();
        for (const queue::Entry& e : q.entries) {
            if (gateway && e.verb == "route") {
                TRY_STATUS(check(e.body, "the gateway's `route`", e.position, std::nullopt, q.name));
            } else {
                TRY_STATUS(check(e.body, platform::fill("`{}.{}`", {platform::clipped(q.name), platform::clipped(e.verb)}), e.position, q.name));
            }
        }
    }
    return {};
}

}  // namespace vorn::frontend::parser
