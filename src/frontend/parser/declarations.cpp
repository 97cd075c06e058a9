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

namespace {

// The key of a queue's or a schedule's declarations: the scope's kind, then its name.
std::string scope_key(const Scope& scope) {
    std::string key(1, static_cast<char>(scope.kind));
    key += scope.name;
    return key;
}

}  // namespace

void DeclarationIndex::record(Named& named, const Declaration& declaration, std::size_t index) {
    const auto kind = static_cast<std::size_t>(declaration.kind);
    if (declaration.scope.kind == Scope::Kind::Program) {
        if (named.top.first[kind] == kNone) named.top.first[kind] = index;
        return;
    }
    if (named.first_scoped == kNone) named.first_scoped = index;
    ByKind& in_scope = named.scoped.try_emplace(scope_key(declaration.scope)).first->second;
    if (in_scope.first[kind] == kNone) in_scope.first[kind] = index;
}

void DeclarationIndex::catch_up(std::span<const Declaration> declarations) {
    for (; indexed_ < declarations.size(); ++indexed_) {
        const Declaration& d = declarations[indexed_];
        record(named_.try_emplace(d.name).first->second, d, indexed_);
    }
}

// The declarations that meet a new one (see `Declaration::meets`) are, among those of its name:
// at the top level, one of another kind, and when the new one is a definition or a `let`, any
// in a queue or schedule; inside a queue or schedule, a top-level definition or `let`, and one of
// another kind in the same queue or schedule.
std::optional<std::size_t> DeclarationIndex::declare(std::span<const Declaration> declarations,
                                                     const Declaration& declaration) {
    catch_up(declarations);
    Named& named = named_.try_emplace(declaration.name).first->second;
    const auto kind = static_cast<std::size_t>(declaration.kind);
    const auto first_other = [&](const ByKind& by_kind) {
        std::size_t first = kNone;
        for (std::size_t k = 0; k < kKinds; ++k) {
            if (k != kind) first = std::min(first, by_kind.first[k]);
        }
        return first;
    };
    std::size_t first = kNone;
    if (declaration.scope.kind == Scope::Kind::Program) {
        first = first_other(named.top);
        if (declaration.kind == DeclarationKind::Definition || declaration.kind == DeclarationKind::Let) {
            first = std::min(first, named.first_scoped);
        }
    } else {
        first = std::min(named.top.first[static_cast<std::size_t>(DeclarationKind::Definition)],
                         named.top.first[static_cast<std::size_t>(DeclarationKind::Let)]);
        if (const auto scope = named.scoped.find(scope_key(declaration.scope)); scope != named.scoped.end()) {
            first = std::min(first, first_other(scope->second));
        }
    }
    if (first != kNone) return first;
    record(named, declaration, indexed_++);
    return std::nullopt;
}

std::optional<std::size_t> DeclarationIndex::first_at_top(std::span<const Declaration> declarations,
                                                          std::string_view name, DeclarationKind kind) {
    catch_up(declarations);
    const auto found = named_.find(name);
    if (found == named_.end()) return std::nullopt;
    const std::size_t first = found->second.top.first[static_cast<std::size_t>(kind)];
    if (first == kNone) return std::nullopt;
    return first;
}

Status Parser::declare_in(Scope scope, std::size_t at, std::string name, DeclarationKind kind) {
    Declaration declaration{std::move(scope), std::move(name), kind, at};
    if (const auto supplied = link::takes_supplied(declaration.name, declaration.described())) {
        return err_at(at, *supplied);
    }
    if (const auto met = declaration_index.declare(declarations, declaration)) {
        const Declaration& p = declarations[*met];
        const lexer::Token& t = tokens[p.at];
        const std::string earlier = platform::fill("{} at {}:{}", {p.described(), std::to_string(t.line), std::to_string(t.col)});
        return err_at(at, one_word(declaration, earlier, declaration.help(p.kind)));
    }
    declarations.push_back(std::move(declaration));
    return {};
}

std::optional<std::size_t> Parser::declared_at_top(std::string_view name, DeclarationKind kind) const {
    return declaration_index.first_at_top(declarations, name, kind);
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
