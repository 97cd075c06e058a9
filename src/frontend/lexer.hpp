#pragma once
// The lexer: program text to a lossless list of tokens. Every character belongs to a token's
// text or to the whitespace and comments (trivia) before a token; every token knows the line and
// column (in characters) of its first character. The first lexical error ends lexing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorn::platform {
class Chars;
}

namespace vorn::frontend::lexer {

// The token kinds, in the order of their numbers, with the punctuation each is written as (empty
// for the kinds that no fixed text makes). The display of a kind without payload is its name.
#define VORN_TOKEN_KINDS(X)                                                                      \
    X(Ident, "") X(Num, "") X(Str, "") X(LBrace, "{") X(RBrace, "}") X(LParen, "(")              \
    X(RParen, ")") X(LBracket, "[") X(RBracket, "]") X(Comma, ",") X(Semi, ";") X(Colon, ":")    \
    X(Dot, ".") X(Assign, "=") X(Tilde, "~") X(Question, "?") X(Plus, "+") X(Minus, "-")         \
    X(Star, "*") X(Slash, "/") X(Caret, "^") X(Lt, "<") X(Le, "<=") X(Gt, ">") X(Ge, ">=")       \
    X(EqEq, "==") X(Ne, "!=") X(AndAnd, "&&") X(OrOr, "||") X(Not, "!") X(Unread, "") X(Eof, "")

enum class TokKind : std::uint8_t {
#define VORN_TOKEN_ENUM(name, spelling) name,
    VORN_TOKEN_KINDS(VORN_TOKEN_ENUM)
#undef VORN_TOKEN_ENUM
};

// The kind's name as the table writes it ("Semi", "Eof", ...).
std::string_view kind_name(TokKind k);
// The punctuation the kind is written as, empty for `Ident`, `Num`, `Str`, `Unread`, `Eof`.
std::string_view spelling(TokKind k);

// A token's kind with its payload: the name of an `Ident`, the contents of a `Str`, the value of
// a `Num`. Two kinds are equal when their numbers are and, for `Ident` and `Str`, their texts,
// for `Num` their values (so a `Num` holding NaN equals nothing).
struct Tok {
    TokKind kind = TokKind::Eof;
    std::string text;  // the name of an `Ident`, the contents of a `Str`; empty otherwise
    double value = 0;  // the value of a `Num`

    Tok() = default;
    Tok(TokKind k) : kind(k) {}  // NOLINT: a kind without payload is a Tok
    static Tok ident(std::string name) { return with_text(TokKind::Ident, std::move(name)); }
    static Tok str(std::string contents) { return with_text(TokKind::Str, std::move(contents)); }
    static Tok num(double v) {
        Tok t(TokKind::Num);
        t.value = v;
        return t;
    }

    bool is(TokKind k) const { return kind == k; }
    // Whether this is the identifier `word`.
    bool is_word(std::string_view word) const { return kind == TokKind::Ident && text == word; }

    friend bool operator==(const Tok& a, const Tok& b);

private:
    static Tok with_text(TokKind k, std::string s) {
        Tok t(k);
        t.text = std::move(s);
        return t;
    }
};

// The display of messages such as "expected {}, found {}": an `Ident` as its name between
// backquotes, a `Num` as the plain shortest decimal of its value (`inf` for infinity), a `Str`
// as its contents between double quotes, every other kind by its name.
std::string display(const Tok& t);

enum class TriviaKind : std::uint8_t { Whitespace = 0, LineComment = 1, BlockComment = 2 };

// One maximal run of whitespace, or one comment, before a token.
struct Trivia {
    std::string text;
    std::size_t line = 1;
    std::size_t col = 1;
    TriviaKind kind = TriviaKind::Whitespace;
    bool operator==(const Trivia&) const = default;
};

// Where the whitespace and comments before a token lie in the text: its bytes from `begin` up to
// `end`, the first at `line` and `col`. A token keeps only this place, so that comments and
// whitespace cost no memory of their own however much of the text they fill; `trivia_of` reads
// them again when asked.
struct TriviaSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t line = 1;
    std::size_t col = 1;
    bool empty() const { return begin == end; }
    void clear() { *this = TriviaSpan{}; }
    bool operator==(const TriviaSpan&) const = default;
};

struct Token {
    Tok tok;
    std::string text;             // the exact source text (quotes and underscores kept)
    TriviaSpan trivia;            // the leading whitespace and comments
    std::size_t line = 1;         // of the first character, from 1
    std::size_t col = 1;          // of the first character, from 1, counted in characters
};

// The whitespace and comments of `span` in the text it was lexed from, in source order.
std::vector<Trivia> trivia_of(std::string_view text, const TriviaSpan& span);

struct LexError {
    std::string message;
    std::size_t line = 1;
    std::size_t col = 1;
    bool operator==(const LexError&) const = default;
};

// No limit on the number of tokens.
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The tokens of `text`, ending with one `Eof`, or the first lexical error. With a `room`, a text
// of more tokens than that (its `Eof` not counted) is refused at the first token past it: "the
// program text has more than N tokens …", N the most a program text holds (frontend/growth.hpp),
// so that reading a text far too long for a program costs no more than reading that many tokens.
// (The room is kMaxTextTokens for a program; a pair of texts shares it.)
std::expected<std::vector<Token>, LexError> lex(std::string_view text, std::size_t room = kNoLimit);

// What `lex_partial` read: the tokens, always ending with one `Eof`, and on failure the error
// with the character index (from 0) of the first character of the token whose reading failed.
struct Partial {
    std::vector<Token> tokens;
    std::optional<std::pair<LexError, std::size_t>> error;
};
Partial lex_partial(std::string_view text, std::size_t room = kNoLimit);

// Appends one token: its text is the characters from `start` up to `end`, and it takes the
// pending trivia, leaving the pending span empty.
void emit(std::vector<Token>& tokens, Tok tok, const platform::Chars& chars, std::size_t start,
          std::size_t end, std::size_t line, std::size_t col, TriviaSpan& pending);

}  // namespace vorn::frontend::lexer

template <>
struct fmt::formatter<vorn::frontend::lexer::Tok> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const vorn::frontend::lexer::Tok& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(vorn::frontend::lexer::display(t), ctx);
    }
};
