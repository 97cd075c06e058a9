// The parser's core: its creation, the cursor, the error builder with the notes of enclosing
// definition expansions, and the small functions over token lists and messages.

#include "frontend/parser/parser.hpp"

#include <array>

#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using lexer::Tok;
using lexer::TokKind;

namespace {

// Looked up by the declaration kind's underlying value in `described`, so the order of these ten
// phrases must match the order of the kinds.
constexpr std::array<std::string_view, 10> kDescriptions = {
    "a definition", "a `let` constant", "an observation", "a gauge", "a claim",
    "a stage",      "an engine",        "a queue",        "a pool",  "a device",
};

}  // namespace

std::string Declaration::described() const {
    const std::string_view what = kDescriptions[static_cast<std::size_t>(kind)];
    switch (scope.kind) {
        case Scope::Kind::Program: return std::string(what);
        case Scope::Kind::Queue: return platform::fill("{} of queue `{}`", {what, platform::clipped(scope.name)});
        case Scope::Kind::Schedule: return platform::fill("a `let` of engine `{}`'s schedule", {platform::clipped(scope.name)});
    }
    // Reached only when `scope.kind` is none of the three kinds the switch returns for.
    VORN_FATAL("a declaration's scope");
}

// The trailing Eof is the cursor's sentinel: `advance` never moves past the last token and
// `peek_at` clamps to it, so reading beyond the end keeps yielding Eof instead of leaving the
// vector.
Parser::Parser(std::vector<lexer::Token> toks) : tokens(std::move(toks)) {
    VORN_ASSERT(!tokens.empty() && tokens.back().tok.is(TokKind::Eof), "a token list ends with Eof");
}

// Returns the token it steps off. At the last token `pos` stays put, so calls at Eof keep
// returning Eof.
Tok Parser::advance() {
    Tok kind = current().tok;
    if (pos + 1 < tokens.size()) ++pos;
    return kind;
}

// The index is clamped to the last token. For example, with five tokens and `pos` 3, `peek_at(4)`
// asks for index 7 and reads index 4, the Eof.
const lexer::Token& Parser::peek_at(std::size_t n) const {
    return tokens[std::min(pos + n, tokens.size() - 1)];
}

bool Parser::eat(const Tok& kind) {
    if (current().tok != kind) return false;
    advance();
    return true;
}

bool Parser::eat_kw(std::string_view word) {
    if (!is_kw(word)) return false;
    advance();
    return true;
}

// A mismatch consumes nothing, so the error is placed at the token that was actually found.
Status Parser::expect(const Tok& kind) {
    if (eat(kind)) return {};
    return err(platform::fill("expected {}, found {}", {lexer::display(kind), lexer::display(current().tok)}));
}

Status Parser::expect_kw(std::string_view word) {
    if (eat_kw(word)) return {};
    return err(platform::fill("expected `{}`, found {}", {platform::clipped(word), lexer::display(current().tok)}));
}

Result<std::string> Parser::ident() {
    if (!current().tok.is(TokKind::Ident)) {
        return err(platform::fill("expected identifier, found {}", {lexer::display(current().tok)}));
    }
    return advance().text;
}

// Refuses a retired word before it is consumed, so the error points at that word; any other token
// goes through `ident`'s checks.
Result<std::string> Parser::name() {
    if (current().tok.is(TokKind::Ident)) {
        if (const auto why = retired(current().tok.text)) {
            return err(platform::fill("`{}` is a retired word and names nothing: {}", {platform::clipped(current().tok.text), *why}));
        }
    }
    return ident();
}

Result<std::string> Parser::string() {
    if (!current().tok.is(TokKind::Str)) {
        return err(platform::fill("expected string, found {}", {lexer::display(current().tok)}));
    }
    return advance().text;
}

diagnostic::Span Parser::span_at(std::span<const lexer::Token> toks, std::size_t i) {
    const lexer::Token& t = toks[i];
    return diagnostic::Span::covering(t.line, t.col, t.text);
}

// The message gets one note for each expansion frame whose tokens include `i`. A token read
// outside every expansion gets none.
std::unexpected<ParseError> Parser::err_at(std::size_t i, std::string_view message) const {
    ParseError e{std::string(message), tokens[i].line, tokens[i].col};
    // Nested expansions are appended after the ones that hold them: walking back from the last
    // frame notes the innermost first.
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        if (!f->holds(i)) continue;
        e.message += platform::fill("\nnote: in `{}`, used at {}:{}",
                                    {platform::clipped(f->name), std::to_string(f->line), std::to_string(f->col)});
    }
    return std::unexpected(std::move(e));
}

// Looks for the word `turn` directly followed by `;`. A list with fewer than two tokens never
// matches and gives false.
bool says(std::span<const lexer::Token> toks) {
    for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
        if (toks[i].tok.is_word("turn") && toks[i + 1].tok.is(TokKind::Semi)) return true;
    }
    return false;
}

// True when `name` appears directly before `(`, the shape of a call. The same word used without a
// parenthesis does not count.
bool uses(std::span<const lexer::Token> toks, std::string_view name) {
    for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
        if (toks[i].tok.is_word(name) && toks[i + 1].tok.is(TokKind::LParen)) return true;
    }
    return false;
}

std::string a_device(std::string_view queue, std::string_view verb, std::string_view device) {
    return platform::fill(
        "`{}.{}` reads `{}`, a device, which holds no value: an entry reads its queue's pools "
        "(`queued(p)`, `holders(p)`)",
        {platform::clipped(queue), platform::clipped(verb), platform::clipped(device)});
}

// The template reuses arguments by position. `{0}` repeats the declaration's name after
// `described`, and `{3}` places `help` after the newline.
std::string one_word(const Declaration& declaration, std::string_view earlier, std::string_view help) {
    const std::string described = declaration.described();
    return platform::fill("`{}` is {}; {} named `{0}` would make the one word mean two things\nhelp: {3}",
                          {platform::clipped(declaration.name), earlier, described, help});
}

}  // namespace vorn::frontend::parser
