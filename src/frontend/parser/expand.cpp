// Definition expansion: a call's arguments read as runs of tokens and checked, the definition's
// body with each parameter replaced by its argument spliced into the token list in place of the
// call, and the frame that places errors inside it; what a run of tokens reads; and the splice of
// the server's statements into the session at every turn's request.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "ir/names.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Stmt;
using lexer::Token;
using lexer::TokKind;

// The largest the token list may grow to; `expand` refuses a splice that would leave more tokens
// than this, before anything is replaced.
constexpr std::size_t kMaxTokens = kMaxExpandedTokens;

// A token expansion makes itself: its kind's punctuation, no trivia, at the given place.
Token made(TokKind kind, std::size_t line, std::size_t col) {
    // The text is the kind's own spelling and the trivia is empty, so a made token reads like one
    // the lexer would have produced.
    return Token{lexer::Tok(kind), std::string(lexer::spelling(kind)), {}, line, col};
}

// Copying the place's line and column means an error found at a made parenthesis or comma is
// reported at a real token of the source.
Token made_at(TokKind kind, const Token& place) { return made(kind, place.line, place.col); }

// The index of the `close` that matches the `open` at `from`, counting those two kinds only, or
// the size of the range when none does.
std::size_t matching(std::span<const Token> range, std::size_t from, TokKind open, TokKind close) {
    // Only the two given kinds move the depth, and it rises before it falls on each token.
    // Example: `( a ( b ) )` from 0 reaches depth 2 at index 2, returns to 1 at index 4 and to 0
    // at index 5, so 5 is returned.
    std::size_t depth = 0;
    for (std::size_t i = from; i < range.size(); ++i) {
        if (range[i].tok.is(open)) ++depth;
        if (range[i].tok.is(close) && --depth == 0) return i;
    }
    return range.size();
}

// An argument that needs no parentheses where it replaces a parameter: one name, or a member
// `x[…]` whose `[` closes at its last token.
bool bare(std::span<const Token> arg) {
    // A single token needs no parentheses only when it is an identifier. For `x[i]` (x, [, i, ])
    // the `[` closes at index 3, the last one, so it is bare; for `x[i] + y[j]` it closes at 3,
    // not 6, so the argument gets wrapped.
    if (arg.size() == 1) return arg[0].tok.is(TokKind::Ident);
    return arg.size() >= 3 && arg[0].tok.is(TokKind::Ident) && arg[1].tok.is(TokKind::LBracket) &&
           arg.back().tok.is(TokKind::RBracket) &&
           matching(arg, 1, TokKind::LBracket, TokKind::RBracket) == arg.size() - 1;
}

// A non-bare argument is wrapped so it keeps its grouping: argument `a + b` for `p` in `p * 2`
// gives `(a + b) * 2`, not `a + b * 2`. The made parentheses take the places of the argument's
// first and last tokens.
void substitute(std::vector<Token>& out, std::span<const Token> arg) {
    if (bare(arg)) {
        out.insert(out.end(), arg.begin(), arg.end());
        return;
    }
    out.push_back(made_at(TokKind::LParen, arg.front()));
    out.insert(out.end(), arg.begin(), arg.end());
    out.push_back(made_at(TokKind::RParen, arg.back()));
}

// True only for a name that `ir::fun_from_name` knows and that is not arithmetic; an unknown name
// is not state-reading.
bool state_reading(std::string_view name) {
    const auto f = ir::fun_from_name(name);
    return f && !ir::is_arithmetic(*f);
}

// `{1}` repeats `read` in the second clause; `which` finishes the sentence that says what makes
// `read` unsafe to pass.
std::string capture(std::string_view param, std::string_view read, std::string_view which) {
    return platform::fill("the argument for `{}` reads `{}`, which {}: it would read the body's `{1}`, not this "
                          "one\nhelp: `set` the value under another name first and pass that; a key over a "
                          "`choose` of the body is written where the `choose` is",
                          {platform::clipped(param), platform::clipped(read), which});
}

// The vector must be sorted, as `reads_of` leaves its `reads`, or the binary search misses names.
bool reads(const std::vector<std::string>& sorted, std::string_view name) {
    return std::ranges::binary_search(sorted, name);
}

}  // namespace

// Gathers what a run of tokens reads: `reads` holds the plain and `a.b` names, sorted and each
// once, and `live` the state-reading functions it calls, in the order met. With `keep_words`
// false, names found in `words()` are dropped. Each definition called in the run adds its own
// reads and live names.
TokenReads Parser::reads_of(std::span<const Token> range, bool keep_words) const {
    const std::size_t n = range.size();
    const auto is = [&](std::size_t i, TokKind k) { return i < n && range[i].tok.is(k); };
    // The index of an aggregate names no value: not its own token, nor where the body reads it.
    // A one-token count is a name even when the body's `(` follows it.
    enum class Role : std::uint8_t { Plain, Index, Count };
    // One role per token, decided by the first pass over aggregates and read by the second pass.
    std::vector<Role> role(n, Role::Plain);
    // An aggregate needs its word, a name and `in`, hence the room for three tokens.
    for (std::size_t i = 0; i + 2 < n; ++i) {
        const lexer::Tok& t = range[i].tok;
        if (!(t.is_word("max") || t.is_word("min") || t.is_word("sum"))) continue;
        if (!is(i + 1, TokKind::Ident) || !range[i + 2].tok.is_word("in")) continue;
        // The aggregate's word, its index name and `in` never count as reads.
        role[i] = role[i + 1] = role[i + 2] = Role::Index;
        // With a one-token count at i+3, the body's `(` is expected at i+4.
        std::size_t body = i + 4;
        if (is(i + 3, TokKind::LParen)) {
            const std::size_t close = matching(range, i + 3, TokKind::LParen, TokKind::RParen);
            // An unclosed parenthesised count leaves only the first three tokens marked.
            if (close == n) continue;
            body = close + 1;
        } else if (i + 3 < n) {
            // The count is marked so that a `(` right after it, the body's, does not make it read
            // as a call.
            role[i + 3] = Role::Count;
        }
        if (!is(body, TokKind::LParen)) continue;
        const std::size_t end = matching(range, body, TokKind::LParen, TokKind::RParen);
        for (std::size_t j = body; j < std::min(end + 1, n); ++j) {
            // Example: `sum k in n (a[k])` marks sum, k, in and the `k` inside the body as Index
            // and `n` as Count, so the run reads `n` and `a`. `min` keeps an unclosed body within
            // the range.
            if (range[j].tok.is_word(range[i + 1].tok.text)) role[j] = Role::Index;
        }
    }
    TokenReads out;
    for (std::size_t i = 0; i < n; ++i) {
        // Indexes and tokens that are not names read nothing.
        if (role[i] == Role::Index || !range[i].tok.is(TokKind::Ident)) continue;
        const std::string& name = range[i].tok.text;
        // A name before `(` is a call: only state-reading ones are kept, in `live`, and a call
        // never lands in `reads`.
        if (is(i + 1, TokKind::LParen) && role[i] != Role::Count) {
            if (state_reading(name)) out.live.push_back(name);
        } else if (keep_words || !std::ranges::binary_search(words(), name)) {
            out.reads.push_back(name);
        }
        if (is(i + 1, TokKind::Dot) && is(i + 2, TokKind::Ident)) {
            // `a.b` is also kept whole, the form `expand` builds as `q.w` for a queue's written
            // names; the member `b` is met again at i+2 as a plain name.
            out.reads.push_back(platform::fill("{}.{}", {name, range[i + 2].tok.text}));
        }
    }
    if (n > 1) {
        // A definition call takes at least a name and `(`, so a one-token run is not searched for
        // one.
        for (const std::size_t c : defs_called(range)) {
            const Def& d = defs[c];
            out.reads.insert(out.reads.end(), d.reads.begin(), d.reads.end());
            out.live.insert(out.live.end(), d.live.begin(), d.live.end());
        }
    }
    // Only `reads` is sorted and made unique; `live` keeps its order, so `expand` reports the
    // first state read met.
    sort_unique(out.reads);
    return out;
}

// An empty `parameter` names the subject as just "an argument"; `{2}` puts the read into the
// help's `set` example.
std::string live_message(std::string_view definition, std::string_view parameter, std::string_view read) {
    const std::string subject =
        parameter.empty() ? std::string("an argument") : platform::fill("the argument for `{}`", {platform::clipped(parameter)});
    return platform::fill("{} of `{}` reads `{}`, which changes while statements run: the body would read it where "
                          "it reads the parameter, not here\nhelp: `set` the value first (`set t = {2};`) and pass "
                          "the name",
                          {subject, platform::clipped(definition), platform::clipped(read)});
}

// Replaces the call at `pos` of `defs[d]` with the body, arguments put in place of the parameters,
// and sets `pos` back to the call's start so the parser reads the expansion next, including any
// calls inside it. Every refusal comes before the token list is changed.
Status Parser::expand(std::size_t d) {
    const std::size_t start = pos;
    VORN_ASSERT(d < defs.size() && peek_at(1).tok.is(TokKind::LParen), "a definition call is its name and `(`");
    const Def& def = defs[d];

    // The arguments, as runs of the token list, which stays as it is until the splice. One
    // depth counts every bracket kind, so a `(` closed by `]` still balances here.
    std::vector<std::size_t> commas;
    // The scan starts just past the call's `(`.
    std::size_t close = start + 2;
    for (std::size_t depth = 0;; ++close) {
        const lexer::Tok& t = tokens[close].tok;
        // The end of input before the call's `)` is reported at the call's name.
        if (t.is(TokKind::Eof)) return err_at(start, "the use of a definition is not closed");
        if (t.is(TokKind::LParen) || t.is(TokKind::LBrace) || t.is(TokKind::LBracket)) {
            ++depth;
        } else if (t.is(TokKind::RBrace) || t.is(TokKind::RBracket)) {
            // A `}` or `]` with no opener inside the call is refused where it stands.
            if (depth == 0) return err_at(close, platform::fill("unmatched {}", {lexer::display(t)}));
            --depth;
        } else if (t.is(TokKind::RParen)) {
            // The first `)` at depth zero closes the call; commas at depth zero split its
            // arguments.
            if (depth == 0) break;
            --depth;
        } else if (t.is(TokKind::Comma) && depth == 0) {
            commas.push_back(close);
        }
    }
    // `call` runs from the name through `)`, so an absolute index c is `call[c - start]`.
    const std::span<const Token> call = tokens.range(start, close + 1);
    std::vector<std::span<const Token>> args;
    // Index 2 skips the name and `(`.
    std::size_t begin = 2;
    for (const std::size_t comma : commas) {
        // Example: `f(a, b)` at start 10 has its comma at 13: the first argument is
        // `call.subspan(2, 1)`, `a`, and `begin` becomes 4.
        args.push_back(call.subspan(begin, comma - start - begin));
        begin = comma - start + 1;
    }
    // `f()` gives no arguments, but once a comma exists a last argument is always pushed, even
    // empty (`f(a,)`), so the empty check below catches it.
    if (close - start > begin || !args.empty()) args.push_back(call.subspan(begin, close - start - begin));
    const std::size_t line = call.front().line;
    const std::size_t col = call.front().col;

    // The counts must match exactly; there are no optional parameters.
    if (args.size() != def.params.size()) {
        const std::string params = std::to_string(def.params.size());
        return err_at(start, platform::fill("`{}` takes {} argument(s), got {}",
                                            {platform::clipped(def.name), params, std::to_string(args.size())}));
    }
    // The position in `params` of the parameter a token spells, for identifier tokens only.
    const auto param_of = [&](const Token& t) -> std::optional<std::size_t> {
        if (!t.tok.is(TokKind::Ident)) return std::nullopt;
        const auto p = std::ranges::find(def.params, t.tok.text);
        if (p == def.params.end()) return std::nullopt;
        return static_cast<std::size_t>(p - def.params.begin());
    };
    // How often the body reads each parameter: 0 keeps the argument apart, 2 or more matters when
    // it draws.
    std::vector<std::size_t> uses_of(def.params.size(), 0);
    for (const Token& t : def.body) {
        if (const auto k = param_of(t)) ++uses_of[*k];
    }

    std::vector<TokenReads> arg_reads;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& param = def.params[k];
        // An argument with no tokens, as in `f(, x)`, is refused before its reads are taken.
        if (args[k].empty()) {
            return err_at(start, platform::fill("`{}`: the argument for `{}` is empty", {platform::clipped(def.name), platform::clipped(param)}));
        }
        // `keep_words` is true so every name the argument reads is checked against what the body
        // assigns and writes.
        arg_reads.push_back(reads_of(args[k], true));
        const std::vector<std::string>& read = arg_reads.back().reads;
        // The argument's text lands inside the body, so a name the body assigns would be read as
        // the body's own.
        for (const std::string& a : def.assigns) {
            if (reads(read, a)) return err_at(start, capture(param, a, platform::fill("`{}` assigns", {platform::clipped(def.name)})));
        }
        // A queue call of the body writes the queue's marks and every name its entries set.
        for (const auto& [q, verb] : def.calls) {
            const auto queue_at = queue_named(q);
            if (!queue_at) continue;
            const queue::QueueDecl* queue = &queues[*queue_at];
            const auto& entries = queue->entries;
            // Only known queues with an entry of that verb are checked; the names of every entry
            // of the queue are counted as written, not only the called verb's.
            if (std::ranges::find(entries, verb, &queue::Entry::verb) == entries.end()) continue;
            std::vector<std::string> written = queue->marks;
            for (const queue::Entry& e : entries) written.insert(written.end(), e.locals.begin(), e.locals.end());
            for (const std::string& w : written) {
                const std::string qualified = platform::fill("{}.{}", {q, w});
                if (reads(read, qualified)) {
                    return err_at(start, capture(param, qualified,
                                                 platform::fill("`{}`'s call of `{}.{}` writes", {platform::clipped(def.name), platform::clipped(q), platform::clipped(verb)})));
                }
            }
        }
        // A `~` token or a call that draws; repeated in place, such an argument would draw once
        // per use.
        const bool draws = std::ranges::any_of(args[k], [](const Token& t) { return t.tok.is(TokKind::Tilde); }) ||
                           calls_drawing(args[k]);
        if (uses_of[k] >= 2 && draws) {
            return err_at(start, platform::fill("the argument for `{}` draws, and `{}` reads `{0}` {2} times: it would "
                                                "draw {2} times\nhelp: `set` the draw first and pass the name",
                                                {platform::clipped(param), platform::clipped(def.name), std::to_string(uses_of[k])}));
        }
    }

    // The first token past what the call replaces.
    std::size_t after = close + 1;
    // For a definition of statements, a state read anywhere in an argument is refused outright,
    // the arguments' merged reads are queued in `deferred` with the call's place and `def.turns`,
    // and the `;` after the call is required and replaced too.
    if (def.statements) {
        for (std::size_t k = 0; k < args.size(); ++k) {
            if (arg_reads[k].live.empty()) continue;
            return err_at(start, live_message(def.name, def.params[k], arg_reads[k].live.front() + "(…)"));
        }
        Deferred check{def.name, {}, line, col, def.turns};
        for (const TokenReads& r : arg_reads) check.reads.insert(check.reads.end(), r.reads.begin(), r.reads.end());
        sort_unique(check.reads);
        deferred.push_back(std::move(check));
        if (!tokens[after].tok.is(TokKind::Semi)) {
            return err_at(after, platform::fill("expected `;` after `{}(…)`, found {}",
                                                {platform::clipped(def.name), lexer::display(tokens[after].tok)}));
        }
        ++after;
    }

    // What the splice writes, counted before anything is copied: the body, each parameter read
    // as its argument in parentheses, and the arguments no parameter reads.
    std::size_t written = def.body.size() + 4;
    // Example: a body of 10 tokens and one 3-token argument read twice gives 14 + 3 × 5 = 29
    // tokens charged against `growth`.
    for (std::size_t k = 0; k < args.size(); ++k) written += (uses_of[k] + 1) * (args[k].size() + 2);
    if (!growth.charge(written)) {
        return err_at(start, growth_refusal(platform::fill("the call of `{}`", {platform::clipped(def.name)})));
    }

    // The body, each parameter replaced by its argument.
    std::vector<Token> body;
    // An expression definition's body is wrapped so it stays one operand, its `(` at the call's
    // name and its `)` at the call's `)`.
    if (!def.statements) body.push_back(made(TokKind::LParen, line, col));
    for (const Token& t : def.body) {
        if (const auto k = param_of(t)) {
            substitute(body, args[*k]);
        } else {
            body.push_back(t);
        }
    }
    if (!def.statements) body.push_back(made_at(TokKind::RParen, call.back()));

    // Arguments whose parameter the body never reads are kept, so that what they read is still
    // resolved and checked.
    std::vector<Token> replacement;
    // Whether any argument has a parameter the body never reads.
    const bool any_unread = std::ranges::find(uses_of, std::size_t{0}) != uses_of.end();
    if (!any_unread) {
        replacement = std::move(body);
    } else {
        // The call's `)` for an expression, or its `;` for statements.
        const Token& last = tokens[after - 1];
        // The shape is `Unread ( (body) , a, b )` for an expression, and `Unread ( a, b ) ; body`
        // for statements, so the body stays a statement run.
        replacement.push_back(made(TokKind::Unread, line, col));
        replacement.push_back(made(TokKind::LParen, line, col));
        if (!def.statements) {
            replacement.insert(replacement.end(), std::make_move_iterator(body.begin()),
                               std::make_move_iterator(body.end()));
            replacement.push_back(made(TokKind::Comma, line, col));
        }
        bool first = true;
        for (std::size_t k = 0; k < args.size(); ++k) {
            if (uses_of[k] != 0) continue;
            if (!first) replacement.push_back(made_at(TokKind::Comma, args[k].front()));
            first = false;
            replacement.insert(replacement.end(), args[k].begin(), args[k].end());
        }
        replacement.push_back(made_at(TokKind::RParen, last));
        if (def.statements) {
            replacement.push_back(made_at(TokKind::Semi, last));
            replacement.insert(replacement.end(), std::make_move_iterator(body.begin()),
                               std::make_move_iterator(body.end()));
        }
    }

    // How many tokens the replacement takes the place of.
    const std::size_t taken = after - start;
    // When `platform::stop_asked` tells the parse to stop, it ends here, before the token list
    // changes.
    if (platform::stop_asked(replacement.size() + 1)) return err_at(start, platform::kStopped);
    if (tokens.size() - taken + replacement.size() > kMaxTokens) {
        return err_at(start, "the definitions expand to more than a program can hold");
    }
    // The frames around the call keep covering exactly what their expansions produced.
    if (!frames.empty() && start < frames.back().start) frames_unordered = true;
    if (frames_unordered) {
        for (Expanded& f : frames) {
            // A frame holding the call grows or shrinks by the difference between the replacement
            // and what it takes.
            if (f.holds(start)) f.end = f.end + replacement.size() - taken;
        }
    } else {
        while (!open_frames.empty() && !frames[open_frames.back()].holds(start)) open_frames.pop_back();
        for (const std::size_t i : open_frames) {
            Expanded& f = frames[i];
            if (f.holds(start)) f.end = f.end + replacement.size() - taken;
        }
    }
    // The new frame covers exactly the replacement and keeps the call's name and place, so errors
    // inside it can be placed at the call.
    frames.push_back({def.name, start, start + replacement.size(), line, col});
    open_frames.push_back(frames.size() - 1);
    tokens.replace(start, after, std::move(replacement));
    // Reading restarts at the replacement's first token.
    pos = start;
    return {};
}

// Replaces every request, at any depth of holds, branches, loops, whiles and forks, with a copy of
// `server` between `Server{true}` and `Server{false}`, and returns how many it replaced. When the
// stack runs low, the same call goes on with more stack.
std::size_t splice(std::vector<Stmt>& statements, std::span<const Stmt> server) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return splice(statements, server); });
    std::size_t count = 0;
    std::vector<Stmt> out;
    out.reserve(statements.size());
    // Each statement is moved to `out`; a replaced request is not kept.
    for (Stmt& s : statements) {
        // Each request copies the whole server: once asked to stop, the rest stays as it is, and
        // the caller, which looks again, refuses the program. One look per copy costs nothing
        // beside the copy, and stays true once it is.
        if (s.as<Stmt::Request>() && !platform::interrupted()) {
            out.push_back(Stmt{Stmt::Server{true}});
            out.insert(out.end(), server.begin(), server.end());
            out.push_back(Stmt{Stmt::Server{false}});
            ++count;
            continue;
        }
        // Nested bodies are spliced in place before their statement is moved.
        if (auto* h = s.as<Stmt::Hold>()) {
            count += splice(h->body, server);
        } else if (auto* b = s.as<Stmt::Branch>()) {
            count += splice(b->then, server);
            count += splice(b->otherwise, server);
        } else if (auto* l = s.as<Stmt::Loop>()) {
            count += splice(l->body, server);
        } else if (auto* w = s.as<Stmt::While>()) {
            count += splice(w->body, server);
        } else if (auto* f = s.as<Stmt::Fork>()) {
            count += splice(f->body, server);
        }
        out.push_back(std::move(s));
    }
    statements = std::move(out);
    return count;
}

// Counts requests through the same nested bodies that `splice` enters; a count larger than
// `splice`'s return shows that some requests were left as they were.
std::size_t requests(std::span<const Stmt> statements) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return requests(statements); });
    std::size_t count = 0;
    for (const Stmt& s : statements) {
        if (s.as<Stmt::Request>()) {
            ++count;
        } else if (const auto* h = s.as<Stmt::Hold>()) {
            count += requests(h->body);
        } else if (const auto* b = s.as<Stmt::Branch>()) {
            count += requests(b->then) + requests(b->otherwise);
        } else if (const auto* l = s.as<Stmt::Loop>()) {
            count += requests(l->body);
        } else if (const auto* w = s.as<Stmt::While>()) {
            count += requests(w->body);
        } else if (const auto* f = s.as<Stmt::Fork>()) {
            count += requests(f->body);
        }
    }
    return count;
}

// Adds to `queue::size` of the statements one for each expression node met in their expressions,
// in each present member index, and one for each argument of every argument list; the callback
// returns false for every node.
std::size_t parts(std::vector<Stmt>& statements) {
    std::size_t count = queue::size(statements);
    const auto terms = [&](const ast::Expr& e) {
        e.any([&](const ast::Expr&) {
            ++count;
            return false;
        });
    };
    ast::each_part_mut(
        statements, terms,
        [&](platform::MaybeBox<ast::Expr>& index) {
            if (index) terms(*index);
        },
        [&](std::vector<ast::Arg>& args) { count += args.size(); });
    return count;
}

}  // namespace vorn::frontend::parser
