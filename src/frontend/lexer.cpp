// The lexer's rules, applied in order at each character: whitespace, comments, numbers, strings,
// identifiers, punctuation.

#include "frontend/lexer.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/num_text.hpp"
#include "platform/template.hpp"
#include "platform/unicode.hpp"

namespace vorn::frontend::lexer {

namespace {

struct KindRow {
    std::string_view name;
    std::string_view spelling;
};

constexpr std::array kKinds = {
#define VORN_TOKEN_ROW(name, spelling) KindRow{#name, spelling},
    VORN_TOKEN_KINDS(VORN_TOKEN_ROW)
#undef VORN_TOKEN_ROW
};

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char32_t c) { return c >= '0' && c <= '9'; }

// Identifiers start with an ASCII letter, `_` or an Alphabetic character from U+00AA up, and
// go on over those, ASCII digits and Numeric characters from U+00AA up.
bool ident_start(char32_t c) { return ascii_letter(c) || c == '_' || (c >= 0xAA && platform::is_alphabetic(c)); }
bool ident_continue(char32_t c) {
    return ident_start(c) || digit(c) || (c >= 0xAA && platform::is_numeric(c));
}

// The kind spelled by the `width` characters at i, if any.
std::optional<TokKind> punctuation(const platform::Chars& chars, std::size_t i, std::size_t width) {
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        const std::string_view s = kKinds[k].spelling;
        if (s.size() != width) continue;
        bool same = true;
        for (std::size_t j = 0; j < width && same; ++j) same = chars.at(i + j) == static_cast<char32_t>(s[j]);
        if (same) return static_cast<TokKind>(k);
    }
    return std::nullopt;
}

// The decimal exponent of the first non-zero digit of a number's text (digits, at most one
// point, an optional exponent), which tells an overflow from an underflow.
long leading_exponent(std::string_view s) {
    long exp = 0;
    const std::size_t e = s.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view x = s.substr(e + 1);
        const bool neg = !x.empty() && x[0] == '-';
        if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
        for (char c : x) exp = std::min(exp * 10 + (c - '0'), 100000L);
        if (neg) exp = -exp;
        s = s.substr(0, e);
    }
    const std::size_t point = std::min(s.find('.'), s.size());
    const std::size_t first = s.find_first_of("123456789");
    if (first == std::string_view::npos) return 0;
    return first < point ? exp + static_cast<long>(point - first) - 1
                         : exp - static_cast<long>(first - point);
}

class Lexer {
public:
    // Programs run to about one token for every three to six bytes: room for one per two bytes
    // saves growing a large list several times over, each time into fresh memory (the room never
    // written is never touched).
    explicit Lexer(std::string_view text) : chars_(text) { tokens_.reserve(text.size() / 2 + 1); }

    Partial run() {
        Partial out;
        while (i_ < chars_.size()) {
            const std::size_t start = i_;
            if (auto err = step()) {
                emit(tokens_, Tok(TokKind::Eof), chars_, i_, i_, err->line, err->col, pending_);
                out.tokens = std::move(tokens_);
                out.error = std::make_pair(std::move(*err), start);
                return out;
            }
        }
        emit(tokens_, Tok(TokKind::Eof), chars_, i_, i_, line_, col_, pending_);
        out.tokens = std::move(tokens_);
        return out;
    }

private:
    char32_t cur() const { return chars_.at(i_); }
    char32_t peek(std::size_t k = 1) const { return chars_.at(i_ + k); }

    // Moves over one character, keeping the line and column.
    void advance() {
        if (chars_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++i_;
    }

    void trivia(std::size_t start, std::size_t line, std::size_t col, TriviaKind kind) {
        pending_.push_back(Trivia{std::string(chars_.slice(start, i_)), line, col, kind});
    }

    void token(Tok tok, std::size_t start, std::size_t line, std::size_t col) {
        emit(tokens_, std::move(tok), chars_, start, i_, line, col, pending_);
    }

    LexError error(std::string message, std::size_t line, std::size_t col) const {
        return LexError{std::move(message), line, col};
    }

    // Reads one trivia or one token at the current character.
    std::optional<LexError> step() {
        const std::size_t start = i_, line = line_, col = col_;
        const char32_t c = cur();
        if (platform::is_white_space(c)) {
            while (i_ < chars_.size() && platform::is_white_space(cur())) advance();
            trivia(start, line, col, TriviaKind::Whitespace);
            return std::nullopt;
        }
        if (c == '/' && peek() == '/') {
            while (i_ < chars_.size() && cur() != '\n') advance();
            trivia(start, line, col, TriviaKind::LineComment);
            return std::nullopt;
        }
        if (c == '/' && peek() == '*') return block_comment(start, line, col);
        if (digit(c) || (c == '.' && digit(peek()))) return number(start, line, col);
        if (c == '"') return string(start, line, col);
        if (ident_start(c)) {
            while (i_ < chars_.size() && ident_continue(cur())) advance();
            token(Tok::ident(std::string(chars_.slice(start, i_))), start, line, col);
            return std::nullopt;
        }
        for (std::size_t width : {2, 1}) {
            if (auto kind = punctuation(chars_, i_, width)) {
                for (std::size_t k = 0; k < width; ++k) advance();
                token(Tok(*kind), start, line, col);
                return std::nullopt;
            }
        }
        return error(platform::fill("unexpected character `{}`", {chars_.slice(i_, i_ + 1)}), line, col);
    }

    std::optional<LexError> block_comment(std::size_t start, std::size_t line, std::size_t col) {
        advance();
        advance();
        // The first `*/` after the opening closes: comments do not nest, and `/*/` stays open.
        while (i_ < chars_.size() && !(cur() == '*' && peek() == '/')) advance();
        if (i_ >= chars_.size()) {
            return error("unterminated block comment\nhelp: close this comment with `*/`", line, col);
        }
        advance();
        advance();
        trivia(start, line, col, TriviaKind::BlockComment);
        return std::nullopt;
    }

    std::optional<LexError> number(std::size_t start, std::size_t line, std::size_t col) {
        while (i_ < chars_.size() && (digit(cur()) || cur() == '.' || cur() == '_')) advance();
        // An exponent needs a digit after the letter and its optional sign; without one the
        // number ends before the letter, which then starts an identifier.
        if (cur() == 'e' || cur() == 'E') {
            const std::size_t sign = (peek() == '+' || peek() == '-') ? 1 : 0;
            if (digit(peek(1 + sign))) {
                for (std::size_t k = 0; k < 1 + sign; ++k) advance();
                while (i_ < chars_.size() && digit(cur())) advance();
            }
        }
        std::string plain;
        for (char ch : chars_.slice(start, i_)) {
            if (ch != '_') plain += ch;
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
        const bool whole = end == plain.data() + plain.size();
        if (plain.find('.') != plain.rfind('.') || (!whole && ec != std::errc::result_out_of_range)) {
            return error(platform::fill("bad number `{}`", {plain}), line, col);
        }
        if (ec == std::errc::result_out_of_range) {
            value = leading_exponent(plain) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
        token(Tok::num(value), start, line, col);
        return std::nullopt;
    }

    std::optional<LexError> string(std::size_t start, std::size_t line, std::size_t col) {
        advance();
        // No escapes: everything up to the next double quote, line feeds included, is contents.
        // A line feed moves to the next line as anywhere else.
        while (i_ < chars_.size() && cur() != '"') advance();
        if (i_ >= chars_.size()) return error("unterminated string", line, col + (i_ - start));
        advance();
        token(Tok::str(std::string(chars_.slice(start + 1, i_ - 1))), start, line, col);
        return std::nullopt;
    }

    platform::Chars chars_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 1;
    std::vector<Trivia> pending_;
    std::vector<Token> tokens_;
};

}  // namespace

std::string_view kind_name(TokKind k) { return kKinds[static_cast<std::size_t>(k)].name; }
std::string_view spelling(TokKind k) { return kKinds[static_cast<std::size_t>(k)].spelling; }

bool operator==(const Tok& a, const Tok& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case TokKind::Ident:
        case TokKind::Str: return a.text == b.text;
        case TokKind::Num: return a.value == b.value;
        default: return true;
    }
}

std::string display(const Tok& t) {
    switch (t.kind) {
        case TokKind::Ident: return platform::fill("`{}`", {t.text});
        case TokKind::Num: return platform::shortest_plain(t.value);
        case TokKind::Str: return platform::fill("\"{}\"", {t.text});
        default: return std::string(kind_name(t.kind));
    }
}

void emit(std::vector<Token>& tokens, Tok tok, const platform::Chars& chars, std::size_t start,
          std::size_t end, std::size_t line, std::size_t col, std::vector<Trivia>& pending) {
    Token t;
    t.tok = std::move(tok);
    t.text = std::string(chars.slice(start, end));
    t.trivia = std::move(pending);
    t.line = line;
    t.col = col;
    tokens.push_back(std::move(t));
    pending.clear();
}

std::expected<std::vector<Token>, LexError> lex(std::string_view text) {
    Partial p = lex_partial(text);
    if (p.error) return std::unexpected(std::move(p.error->first));
    return std::move(p.tokens);
}

Partial lex_partial(std::string_view text) { return Lexer(text).run(); }

}  // namespace vorn::frontend::lexer
