// The lexer's rules, applied in order at each character: whitespace, comments, numbers, strings,
// identifiers, punctuation.

#include "frontend/lexer.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <limits>

#include "frontend/diagnostic.hpp"
#include "frontend/growth.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/num_text.hpp"
#include "platform/template.hpp"
#include "platform/unicode.hpp"

namespace vorn::frontend::lexer {

namespace {

// How many tokens and trivia are read between two looks at the caller's interrupt, and how many
// bytes one long token or comment is read over between two looks.
constexpr std::size_t kStepsPerLook = 1024;
constexpr std::size_t kBytesPerLook = std::size_t{1} << 16;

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

// Identifiers follow the one rule for names (platform/escape.hpp): `_` or an Alphabetic character,
// then those and Numeric ones, none of them a character messages show escaped. A Hangul filler is
// thus no part of an identifier: it stops one, and is refused as any stray character is.
bool ident_start(char32_t c) { return platform::starts_identifier(c); }
bool ident_continue(char32_t c) { return platform::continues_identifier(c); }

// The punctuation kinds by the byte that spells them, and whether a byte begins a two-byte
// spelling. Every spelling is ASCII, and no byte of another character is, so bytes compare as the
// characters would.
constexpr std::size_t kNoKind = kKinds.size();
constexpr auto kOneByte = [] {
    std::array<std::size_t, 128> t{};
    t.fill(kNoKind);
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        if (kKinds[k].spelling.size() == 1) t[static_cast<unsigned char>(kKinds[k].spelling[0])] = k;
    }
    return t;
}();
constexpr auto kStartsTwo = [] {
    std::array<bool, 128> t{};
    for (const KindRow& row : kKinds) {
        if (row.spelling.size() == 2) t[static_cast<unsigned char>(row.spelling[0])] = true;
    }
    return t;
}();

// The kind spelled at byte i and the bytes it takes, the longest spelling first, if any.
std::optional<std::pair<TokKind, std::size_t>> punctuation(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) return std::nullopt;
    if (kStartsTwo[b] && i + 1 < text.size()) {
        const std::string_view here = text.substr(i, 2);
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            if (kKinds[k].spelling == here) return std::pair{static_cast<TokKind>(k), std::size_t{2}};
        }
    }
    if (kOneByte[b] != kNoKind) return std::pair{static_cast<TokKind>(kOneByte[b]), std::size_t{1}};
    return std::nullopt;
}

// Appends one token of source text `text`, which takes the pending trivia.
void push(std::vector<Token>& tokens, Tok tok, std::string_view text, std::size_t line, std::size_t col,
          TriviaSpan& pending) {
    Token& t = tokens.emplace_back();
    t.tok = std::move(tok);
    t.text = std::string(text);
    t.trivia = pending;
    t.line = line;
    t.col = col;
    pending.clear();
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

// U+FEFF, the byte-order mark, when it opens the text.
constexpr char32_t kByteOrderMark = 0xFEFF;

// Reads the text's bytes in place, decoding a character where one is looked at: `i_` is a byte
// offset, `n_` the index of the character there.
class Lexer {
public:
    // The list of tokens grows as they come: its room follows the tokens read, so that a text of
    // comments and whitespace asks for none.
    explicit Lexer(std::string_view text, std::size_t room = kNoLimit) : text_(text), room_(room) {}

    // The trivia of `span`, read again from the text: the same rules from the same place.
    std::vector<Trivia> trivia_of(const TriviaSpan& span) {
        std::vector<Trivia> out;
        collect_ = &out;
        i_ = span.begin;
        line_ = span.line;
        col_ = span.col;
        while (i_ < span.end && i_ < text_.size()) {
            if (step()) break;
        }
        collect_ = nullptr;
        return out;
    }

    Partial run() {
        Partial out;
        std::size_t steps = 0;
        while (i_ < text_.size()) {
            const std::size_t start = n_;
            // A long text is lexed for seconds: the caller's interrupt is looked at as it goes.
            auto err = ++steps % kStepsPerLook == 0 && platform::interrupted()
                           ? std::optional<LexError>(error(std::string(platform::kStopped), line_, col_))
                           : step();
            if (err) {
                push(tokens_, Tok(TokKind::Eof), {}, err->line, err->col, pending_);
                out.tokens = std::move(tokens_);
                out.error = std::make_pair(std::move(*err), start);
                return out;
            }
        }
        push(tokens_, Tok(TokKind::Eof), {}, line_, col_, pending_);
        out.tokens = std::move(tokens_);
        return out;
    }

private:
    // The character at byte `at`, or 0 at the end (lookahead never reads beyond the text).
    char32_t at(std::size_t at) const {
        if (at >= text_.size()) return 0;
        const auto b = static_cast<unsigned char>(text_[at]);
        return b < 0x80 ? b : platform::decode_utf8(text_, at).cp;
    }
    // The byte length of the character at byte `at`.
    std::size_t width(std::size_t at) const {
        return static_cast<unsigned char>(text_[at]) < 0x80 ? 1 : platform::decode_utf8(text_, at).len;
    }
    char32_t cur() const { return at(i_); }
    // The character `k` after the current one.
    char32_t peek(std::size_t k = 1) const {
        std::size_t b = i_;
        for (std::size_t j = 0; j < k && b < text_.size(); ++j) b += width(b);
        return at(b);
    }

    // Whether reading may go on at the current character: not at the end of the text, and not
    // asked to stop (looked at once every `kBytesPerLook` bytes of one long token or comment).
    bool more() {
        if (i_ >= text_.size()) return false;
        if (i_ < next_look_) return true;
        next_look_ = i_ + kBytesPerLook;
        stopped_ = platform::interrupted();
        return !stopped_;
    }

    // Moves over the ASCII characters from the current one that `keep` holds of, up to the next
    // look at the interrupt at the most: the quick road through long comments and whitespace,
    // where most characters are ASCII.
    template <class Keep>
    void ascii_run(Keep keep) {
        const std::size_t stop = std::min(text_.size(), std::max(next_look_, i_));
        while (i_ < stop) {
            const auto b = static_cast<unsigned char>(text_[i_]);
            if (b >= 0x80 || !keep(static_cast<char32_t>(b))) return;
            if (b == '\n') {
                ++line_;
                col_ = 1;
            } else {
                ++col_;
            }
            ++i_;
            ++n_;
        }
    }

    // Moves over one character, keeping the line and column.
    void advance() {
        if (text_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        i_ += width(i_);
        ++n_;
    }

    // One piece of trivia read: it joins the pending span (and the list asked for, if any).
    void trivia(std::size_t start, std::size_t line, std::size_t col, TriviaKind kind) {
        if (collect_ != nullptr) collect_->push_back(Trivia{std::string(text_.substr(start, i_ - start)), line, col, kind});
        if (pending_.empty()) {
            pending_ = TriviaSpan{start, i_, line, col};
        } else {
            pending_.end = i_;
        }
    }

    // The failure of a read the interrupt stopped.
    std::optional<LexError> stop() const { return error(std::string(platform::kStopped), line_, col_); }

    // Appends one token, or refuses the text when the token would pass the room it has: a text
    // far too long is refused at that token, before the rest is read.
    std::optional<LexError> token(Tok tok, std::size_t start, std::size_t line, std::size_t col) {
        if (tokens_.size() + 1 > room_) {
            return error(platform::fill("the program text has more than {} tokens, more than a program can hold",
                                        {std::to_string(kMaxTextTokens)}),
                         line, col);
        }
        push(tokens_, std::move(tok), text_.substr(start, i_ - start), line, col, pending_);
        return std::nullopt;
    }

    LexError error(std::string message, std::size_t line, std::size_t col) const {
        return LexError{std::move(message), line, col};
    }

    // Reads one trivia or one token at the current character.
    std::optional<LexError> step() {
        const std::size_t start = i_, line = line_, col = col_;
        const char32_t c = cur();
        if (i_ == 0 && c == kByteOrderMark) {
            // A byte-order mark some editors write first is trivia, and takes no column: the
            // first line's text stands where the user sees it.
            i_ += width(i_);
            ++n_;
            trivia(start, line, col, TriviaKind::Whitespace);
            return std::nullopt;
        }
        if (platform::is_white_space(c)) {
            while (more() && platform::is_white_space(cur())) {
                advance();
                ascii_run([](char32_t w) { return platform::is_white_space(w); });
            }
            if (stopped_) return stop();
            trivia(start, line, col, TriviaKind::Whitespace);
            return std::nullopt;
        }
        if (c == '/' && peek() == '/') {
            while (more() && cur() != '\n') {
                advance();
                ascii_run([](char32_t w) { return w != '\n'; });
            }
            if (stopped_) return stop();
            trivia(start, line, col, TriviaKind::LineComment);
            return std::nullopt;
        }
        if (c == '/' && peek() == '*') return block_comment(start, line, col);
        if (digit(c) || (c == '.' && digit(peek()))) return number(start, line, col);
        if (c == '"') return string(start, line, col);
        if (ident_start(c)) {
            while (more() && ident_continue(cur())) {
                advance();
                ascii_run([](char32_t w) { return ascii_letter(w) || digit(w) || w == '_'; });
            }
            if (stopped_) return stop();
            return token(Tok::ident(std::string(text_.substr(start, i_ - start))), start, line, col);
        }
        if (const auto punct = punctuation(text_, i_)) {
            // No spelling holds a line feed: the column moves by its bytes.
            i_ += punct->second;
            n_ += punct->second;
            col_ += punct->second;
            return token(Tok(punct->first), start, line, col);
        }
        return error(platform::fill("unexpected character `{}`", {platform::escaped(text_.substr(i_, width(i_)))}),
                     line, col);
    }

    std::optional<LexError> block_comment(std::size_t start, std::size_t line, std::size_t col) {
        advance();
        advance();
        // The first `*/` after the opening closes: comments do not nest, and `/*/` stays open.
        while (more() && !(cur() == '*' && peek() == '/')) {
            advance();
            ascii_run([](char32_t w) { return w != '*'; });
        }
        if (stopped_) return stop();
        if (i_ >= text_.size()) {
            return error("unterminated block comment\nhelp: close this comment with `*/`", line, col);
        }
        advance();
        advance();
        trivia(start, line, col, TriviaKind::BlockComment);
        return std::nullopt;
    }

    std::optional<LexError> number(std::size_t start, std::size_t line, std::size_t col) {
        while (more() && (digit(cur()) || cur() == '.' || cur() == '_')) advance();
        if (stopped_) return stop();
        // An exponent needs a digit after the letter and its optional sign; without one the
        // number ends before the letter, which then starts an identifier.
        if (cur() == 'e' || cur() == 'E') {
            const std::size_t sign = (peek() == '+' || peek() == '-') ? 1 : 0;
            if (digit(peek(1 + sign))) {
                for (std::size_t k = 0; k < 1 + sign; ++k) advance();
                while (more() && digit(cur())) advance();
                if (stopped_) return stop();
            }
        }
        std::string plain;
        for (char ch : text_.substr(start, i_ - start)) {
            if (ch != '_') plain += ch;
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
        const bool whole = end == plain.data() + plain.size();
        if (plain.find('.') != plain.rfind('.') || (!whole && ec != std::errc::result_out_of_range)) {
            return error(platform::fill("bad number `{}`", {platform::clipped(plain)}), line, col);
        }
        if (ec == std::errc::result_out_of_range) {
            value = leading_exponent(plain) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
        return token(Tok::num(value), start, line, col);
    }

    std::optional<LexError> string(std::size_t start, std::size_t line, std::size_t col) {
        const std::size_t first = n_;
        advance();
        // No escapes: everything up to the next double quote, line feeds included, is contents.
        // A line feed moves to the next line as anywhere else.
        while (more() && cur() != '"') advance();
        if (stopped_) return stop();
        if (i_ >= text_.size()) return error("unterminated string", line, col + (n_ - first));
        advance();
        // The quotes are one byte each.
        return token(Tok::str(std::string(text_.substr(start + 1, i_ - start - 2))), start, line, col);
    }

    std::string_view text_;
    std::size_t room_;   // the most tokens the list may hold besides its `Eof`
    std::size_t i_ = 0;  // the byte offset of the current character
    std::size_t n_ = 0;  // its index among the characters
    std::size_t line_ = 1;
    std::size_t col_ = 1;
    std::size_t next_look_ = kBytesPerLook;  // the byte offset of the next look at the interrupt
    bool stopped_ = false;
    TriviaSpan pending_;
    std::vector<Token> tokens_;
    std::vector<Trivia>* collect_ = nullptr;  // the trivia read, when asked for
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
        case TokKind::Ident: return platform::fill("`{}`", {platform::clipped(t.text)});
        case TokKind::Num: return platform::shortest_plain(t.value);
        case TokKind::Str: return platform::fill("\"{}\"", {platform::clipped(t.text)});
        default: return std::string(kind_name(t.kind));
    }
}

void emit(std::vector<Token>& tokens, Tok tok, const platform::Chars& chars, std::size_t start,
          std::size_t end, std::size_t line, std::size_t col, TriviaSpan& pending) {
    push(tokens, std::move(tok), chars.slice(start, end), line, col, pending);
}

std::expected<std::vector<Token>, LexError> lex(std::string_view text, std::size_t room) {
    Partial p = lex_partial(text, room);
    if (p.error) return std::unexpected(std::move(p.error->first));
    return std::move(p.tokens);
}

Partial lex_partial(std::string_view text, std::size_t room) { return Lexer(text, room).run(); }

std::vector<Trivia> trivia_of(std::string_view text, const TriviaSpan& span) {
    if (span.empty()) return {};
    return Lexer(text).trivia_of(span);
}

}  // namespace vorn::frontend::lexer
