// The declarations' name spaces: when two declarations of one word clash, and the recording of a
// new declaration against the earlier ones and the names the language supplies.

#include <algorithm>

#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

namespace {

using K = DeclarationKind;

// A pool against a stage, an engine or a queue: `cost(NAME, …)` reads either, so they share a
// name space.
bool pool_and_stage(K a, K b) {
    const auto stage_like = [](K k) { return k == K::Stage || k == K::Engine || k == K::Queue; };
    return (a == K::Pool && stage_like(b)) || (b == K::Pool && stage_like(a));
}

}  // namespace

bool Declaration::meets(const Declaration& other) const {
    if (name != other.name) return false;
    if (kind == other.kind && scope.kind == other.scope.kind) return false;
    const bool here = scope.kind == Scope::Kind::Program;
    const bool there = other.scope.kind == Scope::Kind::Program;
    if (here && there) return true;
    // A definition or a `let` at the top level reaches into every queue and schedule.
    const auto reaches = [](K k) { return k == K::Definition || k == K::Let; };
    if (here) return reaches(kind);
    if (there) return reaches(other.kind);
    return scope == other.scope;
}

std::string Declaration::help(DeclarationKind other) const {
    if (pool_and_stage(kind, other)) {
        return platform::fill(
            "rename one of the two declarations: a pool and a stage share one name space, as `cost({}, …)` reads either",
            {platform::clipped(name)});
    }
    return "rename one of the two declarations";
}

Status Parser::declare_in(Scope scope, std::size_t at, std::string name, DeclarationKind kind) {
    Declaration declaration{std::move(scope), std::move(name), kind, at};
    if (const auto supplied = link::takes_supplied(declaration.name, declaration.described())) {
        return err_at(at, *supplied);
    }
    // Declarations appended directly are indexed here, in their order, before the look-up.
    for (; declarations_indexed < declarations.size(); ++declarations_indexed) {
        declared_at[declarations[declarations_indexed].name].push_back(declarations_indexed);
    }
    for (const std::size_t i : declared_at[declaration.name]) {
        const Declaration& p = declarations[i];
        if (!p.meets(declaration)) continue;
        const lexer::Token& t = tokens[p.at];
        const std::string earlier = platform::fill("{} at {}:{}", {p.described(), std::to_string(t.line), std::to_string(t.col)});
        return err_at(at, one_word(declaration, earlier, declaration.help(p.kind)));
    }
    declarations.push_back(std::move(declaration));
    return {};
}

bool Parser::declares(const ast::Program& program, std::string_view name) const {
    const auto named = [&](const auto& xs, auto field) { return std::ranges::find(xs, name, field) != xs.end(); };
    return named(program.lets, &ast::Binding::name) || named(program.pools, &ast::PoolDecl::name) ||
           named(program.stages, &ast::StageDecl::name) || named(queues, &queue::QueueDecl::name) ||
           named(defined, &ast::Definition::name);
}

Status Parser::own_name(std::size_t at, std::string_view name) const {
    if (const auto supplied = link::takes_supplied(name, "a parameter")) return err_at(at, *supplied);
    return {};
}

bool Parser::names_device(std::span<const device::DeviceDecl> devices, std::string_view prefix, std::string_view name) {
    return std::ranges::any_of(devices, [&](const device::DeviceDecl& d) {
        if (d.name == name) return true;
        return d.name.size() == prefix.size() + 1 + name.size() && d.name.starts_with(prefix) &&
               d.name[prefix.size()] == '.' && d.name.ends_with(name);
    });
}

}  // namespace vorn::frontend::parser
