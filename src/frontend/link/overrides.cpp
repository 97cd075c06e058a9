// The run settings' filling operations: program-argument values and `def` replacement bodies.

#include "frontend/link/overrides.hpp"

#include <algorithm>

#include "frontend/args.hpp"
#include "frontend/growth.hpp"
#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {
namespace {

// The most characters of a caller's expression a message repeats: a text of millions of terms
// would otherwise come back whole in its own refusal.
constexpr std::size_t kShownChars = 80;

}  // namespace

std::optional<std::string> Overrides::set(std::string_view name, std::string_view text) {
    if (auto refused = args::check_name(name)) return refused;
    auto e = parser::parse_expr(text);
    if (!e) {
        return platform::fill("invalid expression for program argument `{} = {}`: {}",
                              {platform::clipped(name), platform::clipped(text, kShownChars), parser::display(e.error())});
    }
    sets.emplace_back(std::string(name), std::move(*e));
    set_texts.emplace_back(text);
    return std::nullopt;
}

std::optional<std::string> Overrides::set_num(std::string_view name, double value) {
    if (auto refused = args::check_name(name)) return refused;
    sets.emplace_back(std::string(name), ast::Expr::num(value));
    return std::nullopt;
}

namespace {

// The refusal of a `def`'s replacement body, else none.
std::optional<std::string> refused_body(std::string_view name, std::string_view body) {
    if (!platform::is_identifier(name)) {
        return platform::fill("invalid `{}` override name `{}`; expected an identifier",
                              {"def", platform::clipped(name)});
    }
    // Only what holds wherever the definition is used is checked here; the body meets the
    // checks of its place when it is spliced, and an empty one is refused there.
    // A body holds at most as many tokens as a program text: a longer one is refused as it is read.
    const auto tokens = lexer::lex(body, kMaxTextTokens);
    const auto refused = [&](const parser::ParseError& e) {
        return platform::fill("invalid expression in the `def` override `{} = {}`: {}",
                              {platform::clipped(name), platform::clipped(body, kShownChars), parser::display(e)});
    };
    // A body the lexer refuses is refused so, without being read a second time.
    if (!tokens) return refused(parser::ParseError{tokens.error().message, tokens.error().line, tokens.error().col});
    if (tokens->size() > 1) {
        if (auto e = parser::parse_body(body); !e) return refused(e.error());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Overrides::define(std::string_view name, std::string_view body) {
    if (auto refused = refused_body(name, body)) return refused;
    std::erase_if(defs, [&](const auto& d) { return d.first == name; });
    defs.emplace_back(std::string(name), std::string(body));
    return std::nullopt;
}

std::optional<std::string> Overrides::define_all(std::span<const std::pair<std::string, std::string>> bodies) {
    std::optional<std::string> refused;
    std::size_t taken = 0;
    for (; taken < bodies.size(); ++taken) {
        refused = refused_body(bodies[taken].first, bodies[taken].second);
        if (refused) break;
    }
    // As `define` one after another: the earlier bodies of a name given again leave the list,
    // and each name's last body comes after the names not given, in the order of the last bodies.
    platform::NameMap<std::size_t> last;
    for (std::size_t i = 0; i < taken; ++i) last.insert_or_assign(bodies[i].first, i);
    if (!last.empty()) {
        std::erase_if(defs, [&](const auto& d) { return last.contains(d.first); });
        for (std::size_t i = 0; i < taken; ++i) {
            if (last.find(bodies[i].first)->second == i) defs.push_back(bodies[i]);
        }
    }
    return refused;
}

}  // namespace vorn::frontend::link
