// The outline recorder: byte ranges of a program's items, measured from token lines and columns.

#include "frontend/outline/recorder.hpp"

#include <algorithm>

namespace vorn::frontend::outline {
namespace {

using lexer::TokKind;

bool is_ident(const lexer::Token& t) { return t.tok.is(TokKind::Ident); }

// The identifier's text, else empty.
std::string ident_text(const lexer::Token& t) { return is_ident(t) ? t.tok.text : std::string(); }

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
    // Examples by lead byte: below 0x80 is 1. 0xC3 shifted right by 5 is 6, giving 2. 0xE2 shifted
    // right by 4 is 0xE, giving 3. Continuation bytes and invalid leads also count as 1, so a scan
    // always moves forward.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// Only these four ASCII characters count as space.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// `line_starts[k]` is the byte offset where line k+1 begins. There is an entry for offset 0 and
// one after each '\n', so text after the final newline, even if empty, is a last line.
Recorder::Recorder(std::string_view text) : source(text) {
    line_starts.push_back(0);
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\n') line_starts.push_back(i + 1);
    }
}

std::uint64_t Recorder::start(std::size_t line, std::size_t col) const {
    const std::size_t index = line == 0 ? 0 : line - 1;
    if (index >= line_starts.size()) return source.size();
    std::size_t at = line_starts[index];
    for (std::size_t c = 1; c < col; ++c) {
        if (at >= source.size()) return source.size();
        at += sequence_length(static_cast<unsigned char>(source[at]));
    }
    return std::min<std::size_t>(at, source.size());
}

std::uint64_t Recorder::begin_of(const lexer::Token& t) const { return start(t.line, t.col); }
// Adds the byte length of the token's `text` to its start. This is right only when that text
// appears as written on one line of the source.
std::uint64_t Recorder::end_of(const lexer::Token& t) const { return begin_of(t) + t.text.size(); }

// Both ends are inclusive: from the start of token `first` to the end of token `last`.
Range Recorder::tokens_range(const Tokens& tokens, std::size_t first, std::size_t last) const {
    return {begin_of(tokens[first]), end_of(tokens[last])};
}

// The inside of a bracketed run: from just after the opening token to the start of the closing
// one, with neither delimiter included.
Range Recorder::between(const Tokens& tokens, std::size_t open, std::size_t close) const {
    return {end_of(tokens[open]), begin_of(tokens[close])};
}

// The range is first clamped into the source, with the end kept no earlier than the start, then
// stripped of space at both ends. For example, " 4 " gives "4".
std::string Recorder::trimmed(Range r) const {
    std::size_t a = std::min<std::size_t>(r.start, source.size());
    std::size_t b = std::clamp<std::size_t>(r.end, a, source.size());
    while (a < b && space(source[a])) ++a;
    while (b > a && space(source[b - 1])) --b;
    return source.substr(a, b - a);
}

void Recorder::item(const Tokens& tokens, std::size_t first, std::size_t last) {
    const lexer::Token& t = tokens[first];
    // Every word recorded below is 3 to 8 bytes long ("use" through "workload"), so other lengths
    // are dropped before any comparison.
    if (!is_ident(t) || t.tok.text.size() < 3 || t.tok.text.size() > 8) return;
    const std::string& word = t.tok.text;
    const Range range = tokens_range(tokens, first, last);
    auto at = [&](std::size_t i) -> const lexer::Token* { return first + i <= last ? &tokens[first + i] : nullptr; };
    if (word == "use") {
        // A `use` is recorded only when a string literal follows it. The path recorded is that
        // literal's token text.
        if (const auto* path = at(1); path && path->tok.is(TokKind::Str)) uses.push_back({path->tok.text, range});
    } else if (word == "let" || word == "pool" || word == "stage" || word == "engine" || word == "device") {
        const auto* name = at(1);
        // The declared name is empty when no token follows or when the next token is not an
        // identifier.
        decls.push_back({word, name ? ident_text(*name) : std::string(), range});
    } else if (word == "kvt") {
        // The verb is taken at fixed offset 2 and the two operands at offsets 4 and 6. A missing
        // token leaves its field empty. The verb's `nixl_` prefix (5 bytes) is removed, so
        // "nixl_pull" becomes "pull".
        const auto* verb = at(2);
        Relation r;
        if (verb) {
            r.verb = verb->text;
            if (r.verb.starts_with("nixl_")) r.verb.erase(0, 5);
            r.verb_range = {begin_of(*verb), end_of(*verb)};
        }
        if (const auto* a = at(4)) r.first = ident_text(*a);
        if (const auto* b = at(6)) r.second = ident_text(*b);
        r.range = range;
        relations.push_back(std::move(r));
    } else if (word == "server") {
        for (std::size_t i = first; i <= last; ++i) {
            if (!tokens[i].tok.is(TokKind::LBrace)) continue;
            // Only the first `{` is considered. The server is recorded only when the item ends
            // with `}`, and its body runs from that `{` to the final `}`.
            if (tokens[last].tok.is(TokKind::RBrace)) server = Braced{range, between(tokens, i, last)};
            break;
        }
    } else if (word == "workload") {
        // A later `workload` item replaces the range of an earlier one.
        workload = range;
    }
}

void Recorder::main_fn(const Tokens& tokens, std::size_t first, std::size_t open, std::size_t close) {
    main = Braced{tokens_range(tokens, first, close), between(tokens, open, close)};
}

void Recorder::member(const Tokens& tokens, std::size_t first, std::size_t last) {
    const lexer::Token& t = tokens[first];
    const std::string word = t.text;
    Member m;
    m.range = tokens_range(tokens, first, last);
    std::optional<std::size_t> open;
    for (std::size_t i = first; i <= last; ++i) {
        if (tokens[i].tok.is(TokKind::LBrace)) {
            open = i;
            break;
        }
    }
    // A body is recorded only when a `{` comes before a final `}`.
    if (open && tokens[last].tok.is(TokKind::RBrace) && *open < last) m.body = between(tokens, *open, last);
    const bool known = word == "nic" || word == "pool" || word == "serve" || word == "device" || word == "engine";
    if (known) {
        m.kind = word;
        // Only `pool` and `device` take a name from the next token. `nic`, `serve` and `engine`
        // have none.
        if ((word == "pool" || word == "device") && first < last) m.name = ident_text(tokens[first + 1]);
    } else {
        m.kind = "entry";
        m.name = word;
        // The source is the identifier after the first `from` in the head before `{`. It is empty
        // when the token after `from` is not an identifier.
        const std::size_t stop = open.value_or(last);
        for (std::size_t i = first + 1; i < stop; ++i) {
            if (tokens[i].tok.is_word("from")) {
                m.source = i + 1 <= last ? ident_text(tokens[i + 1]) : std::string();
                break;
            }
        }
    }
    // Members wait in `pending_members` until the next `queue` call claims them, so a queue's
    // members must be recorded before the queue itself.
    pending_members.push_back(std::move(m));
}

void Recorder::queue(const Tokens& tokens, std::size_t first, std::string name, std::vector<std::string> roles,
                     std::optional<std::pair<std::size_t, std::size_t>> brackets, std::size_t open,
                     std::size_t close) {
    Queue q;
    // Takes every pending member and leaves the list empty for the next queue.
    q.members = std::exchange(pending_members, {});
    if (std::ranges::find(roles, "gateway") != roles.end()) {
        for (const Member& m : q.members) {
            if (m.kind == "entry" && m.body) routes.push_back({name, m.range, *m.body});
        }
    }
    q.name = std::move(name);
    q.roles = std::move(roles);
    if (brackets) q.size = trimmed(between(tokens, brackets->first, brackets->second));
    q.range = tokens_range(tokens, first, close);
    q.body = between(tokens, open, close);
    queues.push_back(std::move(q));
}

void Recorder::call(const Tokens& tokens, std::size_t first, std::size_t last,
                    std::optional<std::pair<std::size_t, std::size_t>> brackets, std::string verb,
                    std::optional<std::string> from, Caller caller) {
    Call c;
    c.queue = tokens[first].text;
    // The index is the trimmed text between the brackets.
    if (brackets) c.index = trimmed(between(tokens, brackets->first, brackets->second));
    c.verb = std::move(verb);
    c.from = std::move(from);
    c.caller = std::move(caller.kind);
    c.caller_queue = std::move(caller.queue);
    c.range = tokens_range(tokens, first, last);
    calls.push_back(std::move(c));
}

void Recorder::choose(const Tokens& tokens, std::size_t first, std::size_t last, std::string name,
                      std::pair<std::size_t, std::size_t> count,
                      const std::vector<std::pair<std::size_t, std::size_t>>& keys,
                      std::pair<std::size_t, std::size_t> parens, Caller caller) {
    Choose c;
    c.name = std::move(name);
    // Each key is an inclusive token range, given as a pair of token positions.
    for (const auto& [a, b] : keys) c.keys.push_back(tokens_range(tokens, a, b));
    c.caller = std::move(caller.kind);
    c.caller_queue = std::move(caller.queue);
    c.count = tokens_range(tokens, count.first, count.second);
    c.key_list = tokens_range(tokens, parens.first, parens.second);
    c.range = tokens_range(tokens, first, last);
    chooses.push_back(std::move(c));
}

void Recorder::server_signature(const Tokens& tokens, const std::vector<std::size_t>& params,
                                std::vector<std::string> names) {
    Signature s;
    // Each parameter is a single token: its text and its range.
    for (const std::size_t at : params) s.params.push_back({tokens[at].tok.text, tokens_range(tokens, at, at)});
    s.names = std::move(names);
    signature = std::move(s);
}

void Recorder::workload_item(const Tokens& tokens, std::size_t first, std::size_t last, std::string_view label) {
    // Any item containing a `{` is skipped entirely.
    for (std::size_t i = first; i <= last; ++i) {
        if (tokens[i].tok.is(TokKind::LBrace)) return;
    }
    const lexer::Token& t = tokens[first];
    // An identifier is compared by its text. Any other token is compared by its display text.
    const std::string word = is_ident(t) ? t.tok.text : lexer::display(t.tok);
    const Range range = tokens_range(tokens, first, last);
    // The value runs over tokens [a, b]; none when a token is missing or the run is empty.
    auto value = [&](std::optional<std::size_t> a, std::size_t b) -> std::optional<Range> {
        // Returns none for a missing start, a start past the end, or an end outside the item's
        // tokens.
        if (!a || *a > b || b > last || b < first) return std::nullopt;
        return tokens_range(tokens, *a, b);
    };
    auto after = [&](TokKind kind) -> std::optional<std::size_t> {
        for (std::size_t i = first; i <= last; ++i) {
            if (tokens[i].tok.is(kind)) return i + 1;
        }
        return std::nullopt;
    };
    std::vector<std::string> names;
    std::optional<Range> v;
    if (word == "set") {
        names.push_back(first < last ? ident_text(tokens[first + 1]) : std::string());
        // Example: `set x = 4 ;` spans tokens 0 to 4. `after(Assign)` is 3 and `last - 1` is 3, so
        // the value is the range of "4". The last token is left out as the item's terminator.
        if (last > first) v = value(after(TokKind::Assign), last - 1);
    } else if (word == "send" || word == "tool") {
        // If the token before the last is `)`, the value stops two tokens before the end,
        // otherwise one. Example: in `send ( a , b ) ;` (tokens 0 to 6), token 5 is `)`, so the
        // value is tokens 2 to 4, "a , b".
        const std::size_t back = tokens[last - (last > first ? 1 : 0)].tok.is(TokKind::RParen) ? 2 : 1;
        if (last >= first + back) v = value(after(TokKind::LParen), last - back);
    } else if (word == "trace" || word == "arrive") {
        // The value is everything between the keyword and the last token.
        if (last > first) v = value(first + 1, last - 1);
    } else if (word == "hidden") {
        // Each identifier between the keyword and the last token becomes a name. No value is
        // taken.
        for (std::size_t i = first + 1; i < last; ++i) {
            if (is_ident(tokens[i])) names.push_back(tokens[i].tok.text);
        }
    }
    if (names.empty()) {
        workload_items.push_back({word, std::nullopt, std::string(label), v, range});
        return;
    }
    // Each name gets its own item, all sharing the same value and range.
    for (auto& n : names) workload_items.push_back({word, std::move(n), std::string(label), v, range});
}

}  // namespace vorn::frontend::outline
