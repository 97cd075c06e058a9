// The `def` item: a definition's name and parameters, its body collected as tokens and
// classified as one expression or statements, the caller's override of an expression body, the
// checks on the body, and the record the expansion reads.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "frontend/diagnostic.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/scans.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::Token;
using lexer::TokKind;

bool holds(std::span<const Token> tokens, TokKind kind) {
    return std::ranges::any_of(tokens, [&](const Token& t) { return t.tok.is(kind); });
}

// Whether the body names with the parameter what it assigns or binds: `p =`, `choose p`, or the
// index of an aggregate, `max p in`, `min p in`, `sum p in`.
bool binds(std::span<const Token> body, std::string_view param) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (!body[i].tok.is_word(param)) continue;
        if (i + 1 < body.size() && body[i + 1].tok.is(TokKind::Assign)) return true;
        if (i == 0) continue;
        const lexer::Tok& before = body[i - 1].tok;
        if (before.is_word("choose")) return true;
        const bool aggregate = before.is_word("max") || before.is_word("min") || before.is_word("sum");
        if (aggregate && i + 1 < body.size() && body[i + 1].tok.is_word("in")) return true;
    }
    return false;
}

}  // namespace

Status Parser::def_item(ast::Program&) {
    advance();
    const std::size_t at = pos;
    // A retired word is refused here, at the name.
    TRY(n, name());
    const std::string def_name = std::move(*n);
    if (is_reserved(def_name)) {
        return err(diagnostic::message(diagnostic::Code::ReservedWord, "`{}` is a word of the language", {def_name}));
    }
    TRY_STATUS(declare_in(Scope::program(), at, def_name, DeclarationKind::Definition));
    const bool a_time = std::ranges::any_of(devices, [&](const device::DeviceDecl& d) {
        return std::ranges::find(d.times, def_name, &Def::name) != d.times.end();
    });
    if (a_time) {
        return err_at(at,
                      platform::fill("`{}` is a device's time resource: name the definition otherwise", {platform::clipped(def_name)}));
    }
    if (def_named(def_name)) {
        return err(platform::fill("`{}` is defined twice", {platform::clipped(def_name)}));
    }
    // A definition reads only the ones before it, so expansion always ends.
    if (const auto earlier = called_by_defs.find(std::string(def_name)); earlier != called_by_defs.end()) {
        return err_at(at, platform::fill("`{}` uses `{}`, which is defined after it: a definition uses the ones "
                                         "before it",
                                         {platform::clipped(defs[earlier->second].name), platform::clipped(def_name)}));
    }

    Def def;
    def.name = def_name;
    // The parameters read so far, by name: a parameter named twice is found in one look-up.
    platform::NameIndex<std::size_t, platform::NameWins::First> param_index;
    TRY_STATUS(expect(TokKind::LParen));
    while (!current().tok.is(TokKind::RParen)) {
        const std::size_t param_at = pos;
        TRY(param, name());
        if (is_reserved(*param)) {
            return err(diagnostic::message(diagnostic::Code::ReservedWord,
                                           "`{}` is a word of the language: name the parameter otherwise", {*param}));
        }
        TRY_STATUS(own_name(param_at, *param));
        param_index.catch_up(def.params.size(), [&](std::size_t i) -> const std::string& { return def.params[i]; },
                             [](std::size_t i) { return i; });
        if (param_index.find(*param)) {
            return err(platform::fill("`{}` is a parameter twice", {platform::clipped(*param)}));
        }
        def.params.push_back(std::move(*param));
        if (!eat(TokKind::Comma)) break;
    }
    TRY_STATUS(expect(TokKind::RParen));
    if (current().tok.is(TokKind::Assign)) {
        return err("expression definitions use `def name(…) { expression }` without a semicolon");
    }
    TRY_STATUS(expect(TokKind::LBrace));

    // The body runs to the `}` that closes the definition; one depth counts every bracket kind.
    std::size_t depth = 0;
    while (true) {
        const Token& t = current();
        const TokKind k = t.tok.kind;
        if (k == TokKind::Eof) return err_at(at, platform::fill("`def {}` is not closed", {platform::clipped(def_name)}));
        if (k == TokKind::LBrace || k == TokKind::LParen || k == TokKind::LBracket) {
            ++depth;
        } else if (k == TokKind::RParen || k == TokKind::RBracket) {
            if (depth == 0) return err_at(at, platform::fill("unmatched {}", {lexer::display(t.tok)}));
            --depth;
        } else if (k == TokKind::RBrace) {
            if (depth == 0) break;
            --depth;
        }
        def.body.push_back(t);
        advance();
    }
    advance();

    const bool braces_or_semis = holds(def.body, TokKind::LBrace) || holds(def.body, TokKind::Semi);
    def.statements = def.body.empty() || braces_or_semis;
    if (braces_or_semis) {
        const lexer::Tok& last = def.body.back().tok;
        if (!last.is(TokKind::RBrace) && !last.is(TokKind::Semi)) {
            return err_at(at, "a definition contains either one expression without a semicolon or statements; a "
                              "statement body cannot end with a result expression");
        }
    }

    if (const auto found = override_index.position_in(overrides, &Override::name, def_name)) {
        Override& o = overrides[*found];
        if (def.statements) {
            return err(platform::fill("the `def` override `{}`: `def {0}` is statements; an override replaces the "
                                      "body of an expression definition",
                                      {platform::clipped(def_name)}));
        }
        o.used = true;
        auto lexed = lexer::lex(o.body);
        if (!lexed) return err_at(at, platform::fill("the `def` override `{}`: {}", {platform::clipped(def_name), lexed.error().message}));
        lexed->pop_back();
        // A failure inside an override has no place of its own: it points at the definition.
        for (Token& t : *lexed) {
            t.line = tokens[at].line;
            t.col = tokens[at].col;
        }
        // In a paired program the body's names are those of the file whose definition it replaces.
        if (marked) paired::rename_override(*marked, def_name, *lexed);
        def.body = std::move(*lexed);
    }

    if (!def.statements && def.body.empty()) return err(platform::fill("`def {}` has no expression", {platform::clipped(def_name)}));
    if (uses(def.body, def_name)) return err(platform::fill("`{}` uses itself", {platform::clipped(def_name)}));
    for (const std::string& param : def.params) {
        if (binds(def.body, param)) {
            return err_at(at, platform::fill("`{}` is a parameter, and the body names with it what it assigns or binds",
                                             {platform::clipped(param)}));
        }
    }

    // What the definitions it calls assign, call and end pass through it.
    def.assigns = assigned_tokens(def.body);
    def.calls = entry_calls_of(def.body);
    def.turns = says(def.body);
    for (const std::size_t c : defs_called(def.body)) {
        const Def& called = defs[c];
        def.assigns.insert(def.assigns.end(), called.assigns.begin(), called.assigns.end());
        def.calls.insert(def.calls.end(), called.calls.begin(), called.calls.end());
        def.turns = def.turns || called.turns;
    }
    sort_unique(def.assigns);
    sort_unique(def.calls);
    auto [reads, live] = reads_of(def.body, !def.statements);
    std::erase_if(reads, [&](const std::string& r) { return std::ranges::find(def.params, r) != def.params.end(); });
    def.reads = std::move(reads);
    def.live = std::move(live);
    def.draws = holds(def.body, TokKind::Tilde) || calls_drawing(def.body);
    for (std::size_t i = 0; i + 1 < def.body.size(); ++i) {
        if (def.body[i].tok.is(TokKind::Ident) && def.body[i + 1].tok.is(TokKind::LParen)) {
            called_by_defs.emplace(def.body[i].tok.text, defs.size());
        }
    }
    defs.push_back(std::move(def));
    return {};
}

}  // namespace vorn::frontend::parser
