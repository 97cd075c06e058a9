// The pairing of a deployment file with its workload file: joining the two token lists, marking
// each file's names, and rendering every message against the file it points into.

#include "frontend/paired.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "frontend/growth.hpp"
#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"
#include "ir/names.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::paired {
namespace {

using lexer::Token;
using lexer::TokKind;

constexpr std::array<std::string_view, 2> kLetDef = {"let", "def"};
constexpr std::array<std::string_view, 1> kDef = {"def"};
constexpr std::array<std::string_view, 1> kLet = {"let"};
constexpr std::array<std::string_view, 2> kStagePool = {"stage", "pool"};

// The names the language gives every session and its modules, which no file may mark.
constexpr std::array<std::string_view, 12> kBuiltIn = {"kvt",      "new",    "out",    "args",   "more",   "share",
                                                       "think",    "computed", "cached", "serial", "forced", "turn_no"};

constexpr std::string_view kNoWorkload = "a workload file declares `workload { … }`";
constexpr std::string_view kWorkloadFn =
    "a workload file has no `fn main()`: its constants, inputs, definitions and stages, and `workload { … }`, are "
    "the program's when the tool pairs it";
constexpr std::string_view kNoMain = "a deployment file declares `fn main() { … }`: its engines, pools and `server`";

constexpr std::string_view kWorkloadCloses =
    "this `}` closes no `{` of the workload file: a workload file closes only the braces it opens";
constexpr std::string_view kWorkloadOpens = "this `{` is never closed: a workload file closes every brace it opens";
constexpr std::string_view kLinkError = "link error: ";

void erase_all(std::string& text, std::string_view part) {
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
}

// The end of the run of ASCII digits that starts at `from`.
std::size_t digits_end(std::string_view text, std::size_t from) {
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') ++from;
    return from;
}

// The first text between backquotes (to the end when the second is missing), or none.
std::optional<std::string_view> quoted(std::string_view message) {
    const std::size_t open = message.find('`');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = message.find('`', open + 1);
    return message.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
}

// The index of the `{` of the first `fn main ( ) {` run, or none.
std::optional<std::size_t> main_brace(std::span<const Token> tokens) {
    for (std::size_t i = 0; i + 4 < tokens.size(); ++i) {
        if (tokens[i].tok.is_word("fn") && tokens[i + 1].tok.is_word("main") &&
            tokens[i + 2].tok.is(TokKind::LParen) && tokens[i + 3].tok.is(TokKind::RParen) &&
            tokens[i + 4].tok.is(TokKind::LBrace)) {
            return i + 4;
        }
    }
    return std::nullopt;
}

// The first brace of a workload that its own text does not pair: a `}` with no `{` open, or else
// the innermost `{` left open at the end. Unpaired, the brace would close, or leave open, the
// deployment's `fn main`, and the message would blame the deployment.
std::optional<std::pair<const Token*, std::string_view>> unpaired_brace(std::span<const Token> tokens) {
    std::vector<const Token*> open;
    for (const Token& t : tokens) {
        if (t.tok.is(TokKind::LBrace)) open.push_back(&t);
        if (!t.tok.is(TokKind::RBrace)) continue;
        if (open.empty()) return std::pair{&t, kWorkloadCloses};
        open.pop_back();
    }
    if (open.empty()) return std::nullopt;
    return std::pair{open.back(), kWorkloadOpens};
}

// The brace that closes the one at `open`, or the last token when none does.
std::size_t closing_brace(std::span<const Token> tokens, std::size_t open) {
    std::size_t count = 0;
    for (std::size_t i = open; i < tokens.size(); ++i) {
        if (tokens[i].tok.is(TokKind::LBrace)) ++count;
        if (tokens[i].tok.is(TokKind::RBrace) && --count == 0) return i;
    }
    return tokens.size() - 1;
}

Names marked_names(std::span<const Token> tokens, std::size_t depth) {
    Names found = names(tokens, kLetDef, depth);
    std::erase_if(found, [](const auto& pair) { return word(pair.second); });
    return found;
}

// The names in the parentheses after the first `keyword (` at brace depth `depth` or less: the
// server's parameters, or what the workload's `send` binds, where the two files meet.
std::vector<std::string_view> signature(std::span<const Token> tokens, std::string_view keyword, std::size_t depth) {
    std::vector<std::string_view> found;
    std::size_t level = 0;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const lexer::Tok& t = tokens[i].tok;
        if (t.is(TokKind::LBrace)) ++level;
        if (t.is(TokKind::RBrace) && level > 0) --level;
        if (level > depth || !t.is_word(keyword) || !tokens[i + 1].tok.is(TokKind::LParen)) continue;
        // A name leads the list or follows a comma of its own level, after an optional `hidden`;
        // what follows a `send` name's `:` is a value, which reads names rather than binding them.
        std::size_t nesting = 0;
        bool leading = true;
        for (std::size_t j = i + 2; j < tokens.size(); ++j) {
            const lexer::Tok& u = tokens[j].tok;
            if (u.is(TokKind::LParen) || u.is(TokKind::LBracket) || u.is(TokKind::LBrace)) ++nesting;
            if (u.is(TokKind::RParen) || u.is(TokKind::RBracket) || u.is(TokKind::RBrace)) {
                if (nesting == 0) break;
                --nesting;
            }
            if (nesting == 0 && u.is(TokKind::Comma)) {
                leading = true;
                continue;
            }
            if (leading && u.is_word("hidden") && j + 1 < tokens.size() && tokens[j + 1].tok.is(TokKind::Ident)) continue;
            if (leading && u.is(TokKind::Ident)) found.push_back(u.text);
            leading = false;
        }
        break;
    }
    return found;
}

// The first `let` at brace depth `depth` or less named like a name of the signature: a constant
// and a session attribute would share the name, and each file's mark would part the two files'
// readings of it.
std::optional<Names::value_type> signature_clash(std::span<const Token> tokens, std::size_t depth,
                                                 std::span<const std::string_view> meets) {
    if (meets.empty()) return std::nullopt;
    const std::unordered_set<std::string_view> met(meets.begin(), meets.end());
    for (auto& let : names(tokens, kLet, depth)) {
        if (!word(let.second) && met.contains(let.second)) return let;
    }
    return std::nullopt;
}

}  // namespace

Paired::Paired(std::string_view deployment_text, std::string_view workload_text, std::string_view d_label,
               std::string_view w_label)
    : deployment(deployment_text), workload(workload_text), deployment_label(d_label), workload_label(w_label) {
    lines = static_cast<std::uint64_t>(std::ranges::count(deployment, '\n'));
    if (deployment.empty() || deployment.back() != '\n') ++lines;
}

std::expected<Tokens, std::string> Paired::tokens() const {
    const auto fail = [&](std::size_t line, std::size_t col, std::string_view message) {
        return std::unexpected(render(diagnostic::Span{line, col, 1}, message));
    };
    // The two texts joined hold no more tokens than a program does: each is refused as it is read
    // once it passes what is left (the deployment's tokens but its `Eof` count against the
    // workload's room; the workload's `Eof` is dropped in the join).
    lexer::Partial d = lexer::lex_partial(deployment, kMaxTextTokens);
    if (d.error) return fail(d.error->first.line, d.error->first.col, d.error->first.message);
    // Only the end of a deployment that ends in a line feed lies beyond its last line; there it
    // would stand on the workload's first line.
    for (Token& t : d.tokens) t.line = std::min<std::size_t>(t.line, lines);

    lexer::Partial w = lexer::lex_partial(workload, kMaxTextTokens - d.tokens.size() + 1);
    if (w.error) return fail(w.error->first.line + lines, w.error->first.col, w.error->first.message);
    std::erase_if(w.tokens, [](const Token& t) { return t.tok.is(TokKind::Eof); });
    for (Token& t : w.tokens) t.line += lines;

    // The workload's `use` statements go in front of everything.
    std::vector<Token> uses;
    std::vector<Token> body;
    for (std::size_t i = 0; i < w.tokens.size(); ++i) {
        if (!w.tokens[i].tok.is_word("use")) {
            body.push_back(std::move(w.tokens[i]));
            continue;
        }
        for (; i < w.tokens.size(); ++i) {
            uses.push_back(std::move(w.tokens[i]));
            if (uses.back().tok.is(TokKind::Semi)) break;
        }
    }
    if (std::ranges::none_of(body, [](const Token& t) { return t.tok.is_word("workload"); })) {
        return fail(lines + 1, 1, kNoWorkload);
    }
    const auto fn = std::ranges::find_if(body, [](const Token& t) { return t.tok.is_word("fn"); });
    if (fn != body.end()) return fail(fn->line, fn->col, kWorkloadFn);
    if (const auto brace = unpaired_brace(body)) return fail(brace->first->line, brace->first->col, brace->second);
    const auto open = main_brace(d.tokens);
    if (!open) return fail(1, 1, kNoMain);

    // The server's parameters are the session attributes the workload's `send` binds: a `let` of
    // that name is refused where it is declared.
    if (const auto let = signature_clash(d.tokens, 1, signature(d.tokens, "server", 1))) {
        return fail(let->first.line, let->first.col,
                    platform::fill("`{}` is both a `let` constant of the deployment and a parameter of the server: "
                                   "the server's parameters are session attributes, which the workload's `send` "
                                   "binds; name the `let` otherwise",
                                   {platform::clipped(let->second)}));
    }
    if (const auto let = signature_clash(body, 0, signature(body, "send", 1))) {
        return fail(let->first.line, let->first.col,
                    platform::fill("`{}` is both a `let` constant of the workload and a name its `send` binds: `send` "
                                   "binds session attributes, which the server takes as its parameters; name the "
                                   "`let` otherwise",
                                   {platform::clipped(let->second)}));
    }

    Tokens out;
    out.lines = lines;
    out.deployment_marked = marked_names(d.tokens, 1);
    out.workload_marked = marked_names(body, 0);
    out.deployment_defs = plain(names(d.tokens, kDef, 1));
    out.workload_defs = plain(names(body, kDef, 0));
    out.workload_stages = plain(names(body, kStagePool, 0));
    for (const std::string& n : out.workload_defs) out.def_marks.try_emplace(n, kWorkloadMark);
    for (const std::string& n : out.deployment_defs) out.def_marks.try_emplace(n, kDeploymentMark);
    rename(uses, out.workload_marked, kWorkloadMark);
    rename(body, out.workload_marked, kWorkloadMark);
    rename(d.tokens, out.deployment_marked, kDeploymentMark);

    // The workload goes into the deployment's own list, before the brace that closes `fn main`,
    // and its `use`s in front: only the tokens after each insertion move.
    const auto close = static_cast<std::ptrdiff_t>(closing_brace(d.tokens, *open));
    out.tokens = std::move(d.tokens);
    out.tokens.reserve(out.tokens.size() + uses.size() + body.size());
    out.tokens.insert(out.tokens.begin() + close, std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    out.tokens.insert(out.tokens.begin(), std::make_move_iterator(uses.begin()), std::make_move_iterator(uses.end()));
    return out;
}

std::string Paired::render(std::optional<diagnostic::Span> span, std::string_view message) const {
    if (span && span->line == 0) span.reset();
    const bool in_workload = span && span->line > lines;
    const auto label = [&](bool workload_side) { return workload_side ? workload_label : deployment_label; };

    std::optional<std::string> text;
    // A name unknown here that the other file declares: say whose it is.
    if (span && (message.find("unknown") != std::string_view::npos ||
                 message.find("is not a constant") != std::string_view::npos)) {
        const auto name = quoted(message);
        const lexer::Partial other = name ? lexer::lex_partial(in_workload ? deployment : workload) : lexer::Partial{};
        if (name && !other.error) {
            const Names declared = names(other.tokens, kLetDef, in_workload ? 1 : 0);
            if (std::ranges::find(declared, *name, &Names::value_type::second) != declared.end()) {
                text = platform::fill(
                    "{}`{}` is the {} file's: the workload and the deployment read their own names, and meet only at "
                    "the server's signature (`send`, `reply`)",
                    {message.starts_with(kLinkError) ? kLinkError : std::string_view{}, *name,
                     in_workload ? "deployment" : "workload"});
            }
        }
    }
    if (!text) {
        // Every "at L:C" names a place of the joined program: map it to its file, and name the
        // file when it is not the one the message is placed in.
        text.emplace();
        std::size_t done = 0;
        for (std::size_t at = message.find("at "); at != std::string_view::npos; at = message.find("at ", done)) {
            const std::size_t line_from = at + 3;
            *text += message.substr(done, line_from - done);
            done = line_from;
            const std::size_t line_to = digits_end(message, line_from);
            if (line_to == line_from || line_to >= message.size() || message[line_to] != ':') continue;
            const std::size_t col_to = digits_end(message, line_to + 1);
            if (col_to == line_to + 1) continue;
            std::uint64_t line = 0;
            // A run too long for a line number is text like any other.
            if (std::from_chars(message.data() + line_from, message.data() + line_to, line).ec != std::errc{}) continue;
            const bool ref_in_workload = line > lines;
            const std::string mapped = std::to_string(ref_in_workload ? line - lines : line);
            const std::string_view col = message.substr(line_to + 1, col_to - line_to - 1);
            if (span && ref_in_workload == in_workload) {
                *text += platform::fill("{}:{}", {mapped, col});
            } else {
                *text += platform::fill("{}:{}:{}", {label(ref_in_workload), mapped, col});
            }
            done = col_to;
        }
        *text += message.substr(done);
    }
    *text = unmarked(*text);
    if (!span) return platform::fill("{} + {}: {}", {deployment_label, workload_label, *text});
    diagnostic::Span local = *span;
    if (in_workload) local.line -= lines;
    return platform::fill("{}: {}", {label(in_workload), local.render(in_workload ? workload : deployment, *text)});
}

std::string parse_error(const Paired& pair, const parser::ParseError& error) {
    if (error.line == 0) return unmarked(error.message);
    return pair.render(diagnostic::Span{error.line, error.col, 1}, error.message);
}

std::string override_name(const Tokens& joined, std::string_view name) {
    const auto mark = joined.def_marks.find(name);
    if (mark == joined.def_marks.end()) return std::string(name);
    return std::string(mark->second) + std::string(name);
}

namespace {

NameSet name_set(const Names& pairs) {
    NameSet named;
    named.reserve(pairs.size());
    for (const auto& pair : pairs) named.insert(pair.second);
    return named;
}

// Gives every use of a name of `named` in `tokens` the mark (see `rename`): one look-up per
// token, whatever the number of names.
template <class Set>
void mark_uses(std::vector<Token>& tokens, const Set& named, std::string_view mark) {
    if (tokens.empty() || named.empty()) return;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const bool start = i == 0 || tokens[i - 1].tok.is(TokKind::Semi) || tokens[i - 1].tok.is(TokKind::LBrace);
        if (start && i + 1 < tokens.size() &&
            (tokens[i + 1].tok.is(TokKind::Ident) || tokens[i + 1].tok.is(TokKind::Num))) {
            continue;  // the leading word of a declaration or statement
        }
        lexer::Tok& t = tokens[i].tok;
        if (!t.is(TokKind::Ident) || (i > 0 && tokens[i - 1].tok.is(TokKind::Dot))) continue;
        if (named.contains(t.text)) {
            t.text = std::string(mark) + t.text;
        }
    }
}

}  // namespace

Marked::Marked(const Names& deployment_names, const Names& workload_names)
    : deployment(name_set(deployment_names)), workload(name_set(workload_names)) {}

void rename_override(const Marked& marked, std::string_view marked_name, std::vector<lexer::Token>& tokens) {
    if (marked_name.starts_with(kDeploymentMark)) mark_uses(tokens, marked.deployment, kDeploymentMark);
    if (marked_name.starts_with(kWorkloadMark)) mark_uses(tokens, marked.workload, kWorkloadMark);
}

Names names(std::span<const Token> tokens, std::span<const std::string_view> keywords, std::size_t depth) {
    Names found;
    std::size_t level = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const lexer::Tok& t = tokens[i].tok;
        if (t.is(TokKind::LBrace)) ++level;
        if (t.is(TokKind::RBrace) && level > 0) --level;
        if (level > depth || !t.is(TokKind::Ident) || std::ranges::find(keywords, t.text) == keywords.end()) continue;
        if (i + 1 < tokens.size() && tokens[i + 1].tok.is(TokKind::Ident)) {
            found.emplace_back(tokens[i + 1], tokens[i + 1].tok.text);
        }
    }
    return found;
}

bool word(std::string_view name) {
    return std::ranges::find(kBuiltIn, name) != kBuiltIn.end() || std::ranges::binary_search(parser::words(), name) ||
           parser::is_function(name) || ir::dist_from_name(name).has_value() || parser::retired(name).has_value() ||
           link::takes_supplied(name, "a definition").has_value();
}

void rename(std::vector<Token>& tokens, const Names& pairs, std::string_view mark) {
    if (tokens.empty() || pairs.empty()) return;
    // Views of the names, which `pairs` holds while the tokens are marked.
    std::unordered_set<std::string_view> named;
    named.reserve(pairs.size());
    for (const auto& pair : pairs) named.insert(pair.second);
    mark_uses(tokens, named, mark);
}

std::vector<std::string> plain(const Names& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& pair : pairs) out.push_back(pair.second);
    return out;
}

std::string unmarked(std::string_view text) {
    std::string out(text);
    erase_all(out, kWorkloadMark);
    erase_all(out, kDeploymentMark);
    return out;
}

}  // namespace vorn::frontend::paired
