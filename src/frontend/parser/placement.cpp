// Where pools stand and which engine admits them: the placements recorded while the program is
// read, the check of `on ENGINE.DEVICE`, and the linking after the last token that gives every
// engine its device's KV pool, every placed pool its admitting engine, refuses a capacity no
// pool holds, and rewrites an engine's `waiting.count` into the queues of the pools it admits.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

namespace device {

std::string pool_on_as_written(std::string_view pool, std::string_view owner) {
    const std::size_t dot = owner.find('.');
    if (dot == std::string_view::npos) return platform::fill("`pool {} on {} { … }`", {platform::clipped(pool), platform::clipped(owner)});
    return platform::fill("`pool {} on {} { … }` in queue `{}`", {platform::clipped(pool), platform::clipped(owner.substr(dot + 1)), platform::clipped(owner.substr(0, dot))});
}

}  // namespace device

namespace {

// A reference an operation made: no place, no index.
ast::Ref made_ref(std::string name) { return ast::Ref{std::nullopt, std::move(name), {}}; }

ast::StepSpec& step_of(ast::Program& program, const device::EngineDecl& engine) {
    VORN_ASSERT(engine.stage < program.stages.size(), "an engine's stage is in the program");
    auto* step = std::get_if<ast::StageKind::Step>(&program.stages[engine.stage].kind.v);
    VORN_ASSERT(step != nullptr, "an engine is a step stage");
    return *step->spec;
}

constexpr std::string_view kWaitingCount = "waiting.count";

// The queued units of the pools engine `engine` admits, in declaration order, a family's members
// one by one: `queued(A) + queued(B[0]) + …` added from the left, or 0 when it admits none.
ast::Expr waiting_of(std::span<const ast::PoolDecl> pools, std::string_view engine) {
    std::optional<ast::Expr> sum;
    const auto add = [&](ast::Ref r) {
        std::vector<ast::Arg> args;
        args.push_back(ast::Arg::ref(std::move(r)));
        ast::Expr term = ast::Expr::call("queued", std::move(args));
        sum = sum ? ast::Expr::binary(ir::BinOp::Add, std::move(*sum), std::move(term)) : std::move(term);
    };
    for (const ast::PoolDecl& p : pools) {
        if (!p.admit_via || p.admit_via->name != engine) continue;
        if (!p.family) {
            add(made_ref(p.name));
            continue;
        }
        for (std::size_t i = 0; i < p.count; ++i) {
            add(ast::Ref{std::nullopt, p.name, ast::Expr::num(static_cast<double>(i))});
        }
    }
    return sum ? std::move(*sum) : ast::Expr::num(0);
}

}  // namespace

Status Parser::pool_on(std::size_t index, const std::string& pool, device::On on) {
    if (placed_on(pool, on.name)) {
        return err_at(on.position, platform::fill("`{}` of {} is declared as a pool twice", {platform::clipped(pool), device::shown(on.name)}));
    }
    placements.push_back({pool, std::move(on), index});
    return {};
}

Status Parser::check_admitted_by(std::size_t at, const std::string& engine, const std::string& device) const {
    if (!device_named(device)) {
        return err_at(at, platform::fill("{} is not a device: `on ENGINE.DEVICE` is the device the engine runs on",
                                         {device::shown(device)}));
    }
    // The engines recorded so far are those declared above the pool.
    const auto e_at = engine_named(engine);
    if (!e_at) {
        return err_at(at, platform::fill("no engine `{}`: `on ENGINE.DEVICE` names the engine that admits the pool's "
                                         "queue, declared above the pool",
                                         {platform::clipped(engine)}));
    }
    const device::EngineDecl& e = engines[*e_at];
    if (e.device == device) return {};
    return err_at(at, platform::fill("`{}` runs on {}, not {}: `on ENGINE.DEVICE` is the device the engine runs on",
                                     {platform::clipped(engine), device::shown(e.device), device::shown(device)}));
}

Status Parser::link_engines(ast::Program& program) {
    // Each engine's KV pool and each placed pool's admitting engine.
    for (const device::PoolOn& placed : placements) {
        ast::PoolDecl& pool = program.pools[placed.index];
        if (engine_named(placed.on.name)) {
            pool.admit_via = made_ref(placed.on.name);
            continue;
        }
        const auto runs_at = engine_on(placed.on.name);
        if (!runs_at) continue;
        const device::EngineDecl* runs = &engines[*runs_at];
        ast::StepSpec& step = step_of(program, *runs);
        if (step.memory) {
            return err_at(placed.on.position,
                          diagnostic::message(diagnostic::Code::DeviceTwoPools,
                                              "`{}` and `{}` are both on `{}`: which is `{}`'s KV would be a choice "
                                              "the program did not make\nhelp: the device an engine runs on holds one "
                                              "pool, its KV: keep `{0}` or `{1}` there, and declare the other on no "
                                              "device, above the engine (`pool NAME { cap …; }`)",
                                              {step.memory->name, pool.name, placed.on.name, runs->name}));
        }
        step.memory = made_ref(pool.name);
        if (placed.on.engine) pool.admit_via = made_ref(*placed.on.engine);
    }
    // Every capacity is held by a pool placed on its owner.
    const auto held = [&](const std::string& owner, const device::Capacity& c) {
        if (placed_on(c.name, owner)) return Status{};
        return Status{err_at(c.position, platform::fill("`{}` of {} is no pool: declare {}, or nothing can hold it",
                                                        {platform::clipped(c.name), device::shown(owner),
                                                         device::pool_on_as_written(c.name, owner)}))};
    };
    for (const device::DeviceDecl& d : devices) {
        for (const device::Capacity& c : d.capacities) TRY_STATUS(held(d.name, c));
    }
    for (const device::EngineDecl& e : engines) {
        for (const device::Capacity& c : e.capacities) TRY_STATUS(held(e.name, c));
    }
    // Each engine's `waiting.count` is the queues of the pools it admits.
    for (const device::EngineDecl& e : engines) {
        std::vector<ast::Binding> waiting;
        waiting.push_back({std::string(kWaitingCount), waiting_of(program.pools, e.name)});
        ast::StepSpec& step = step_of(program, e);
        if (program.stages[e.stage].family && device::step_reads(step, kWaitingCount)) {
                return err_at(e.position, platform::fill("`{}` is a family, and its `waiting.count` would read every "
                                                         "member's queues, which no member's engine may: count a "
                                                         "member's own with `queued(…)` where it has an index",
                                                         {platform::clipped(e.name)}));
        }
        // Where the engine reads its queues: the granule, the registers' initial values, the
        // request and the connector read none.
        step.budget.substitute(waiting);
        step.cost.substitute(waiting);
        step.chunk.substitute(waiting);
        if (auto* by = std::get_if<ast::Serve::By>(&step.serve.v)) {
            for (ast::Expr& k : by->keys) k.substitute(waiting);
        }
        if (auto* native = std::get_if<ast::Schedule::Native>(&step.schedule.v)) {
            if (native->only) native->only->substitute(waiting);
        } else {
            device::substitute_body(std::get<ast::Schedule::Body>(step.schedule.v).stmts, waiting);
        }
    }
    return {};
}

}  // namespace vorn::frontend::parser
