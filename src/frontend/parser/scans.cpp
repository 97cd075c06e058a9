// The scans of what statements and token lists assign and which queue entries token lists call.

#include "frontend/parser/scans.hpp"

#include <algorithm>

#include "platform/stack_guard.hpp"

namespace vorn::frontend::parser {

using ast::Stmt;
using lexer::TokKind;

void assigned_in(std::span<const Stmt> statements, std::vector<std::string>& names) {
    // Each nested statement list recurses, so a low stack moves the walk onto a larger one.
    if (platform::stack_low()) return platform::on_more_stack([&] { assigned_in(statements, names); });
    for (const Stmt& s : statements) {
        // Only `set` and `choose` add names. Every other leaf statement adds nothing.
        if (const auto* set = s.as<Stmt::Set>()) {
            names.push_back(set->name);
        } else if (const auto* choose = s.as<Stmt::Choose>()) {
            names.push_back(choose->var);
        } else if (const auto* hold = s.as<Stmt::Hold>()) {
            // The walk goes depth first, so a hold's body names land in place, before those of
            // later statements.
            assigned_in(hold->body, names);
        } else if (const auto* branch = s.as<Stmt::Branch>()) {
            // Both arms count, whichever of them would run.
            assigned_in(branch->then, names);
            assigned_in(branch->otherwise, names);
        } else if (const auto* loop = s.as<Stmt::Loop>()) {
            assigned_in(loop->body, names);
        } else if (const auto* loop_while = s.as<Stmt::While>()) {
            assigned_in(loop_while->body, names);
        } else if (const auto* fork = s.as<Stmt::Fork>()) {
            assigned_in(fork->body, names);
        }
    }
}

// For example, in `observe x = 1; y = 2; choose z`, the names found are `y` and `z`. `x` is
// skipped because `observe` stands before it.
std::vector<std::string> assigned_tokens(std::span<const lexer::Token> tokens) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].tok.is(TokKind::Ident)) continue;
        const bool after_observe = i > 0 && tokens[i - 1].tok.is_word("observe");
        const bool assigned = i + 1 < tokens.size() && tokens[i + 1].tok.is(TokKind::Assign) && !after_observe;
        const bool chosen = i > 0 && tokens[i - 1].tok.is_word("choose");
        if (assigned || chosen) names.push_back(tokens[i].tok.text);
    }
    // A hold sets the two attributes of what it found cached and what it computed.
    if (std::ranges::any_of(tokens, [](const lexer::Token& t) { return t.tok.is_word("hold"); })) {
        names.emplace_back("cached");
        names.emplace_back("computed");
    }
    return names;
}

// For example, `q[i + 1].admit (` gives (`q`, `admit`). The bracket skip stops at the first `]`,
// so a nested `]` ends it early. An unclosed `[` makes that name be skipped.
std::vector<std::pair<std::string, std::string>> entry_calls_of(std::span<const lexer::Token> tokens) {
    std::vector<std::pair<std::string, std::string>> calls;
    // Returns null past the end, so reading the three tokens after the name cannot run out of
    // bounds.
    const auto at = [&](std::size_t j) -> const lexer::Tok* { return j < tokens.size() ? &tokens[j].tok : nullptr; };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].tok.is(TokKind::Ident)) continue;
        std::size_t j = i + 1;
        if (j < tokens.size() && tokens[j].tok.is(TokKind::LBracket)) {
            while (j < tokens.size() && !tokens[j].tok.is(TokKind::RBracket)) ++j;
            if (j == tokens.size()) continue;
            ++j;
        }
        const lexer::Tok* dot = at(j);
        const lexer::Tok* verb = at(j + 1);
        const lexer::Tok* open = at(j + 2);
        if (dot && verb && open && dot->is(TokKind::Dot) && verb->is(TokKind::Ident) && open->is(TokKind::LParen)) {
            calls.emplace_back(tokens[i].tok.text, verb->text);
        }
    }
    return calls;
}

SetsAlways always_set(std::span<const Stmt> statements) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return always_set(statements); });
    SetsAlways out;
    // This merges a nested result into `out`. An ending inside makes `out` end too, and the names
    // are joined. Into an empty map the names are moved whole.
    const auto take = [&](SetsAlways&& inner) {
        if (inner.ends) out.ends = true;
        if (out.names.empty()) {
            out.names = std::move(inner.names);
        } else {
            out.names.insert(inner.names.begin(), inner.names.end());
        }
    };
    for (const Stmt& s : statements) {
        if (const auto* set = s.as<Stmt::Set>()) {
            // `try_emplace` leaves an entry that is already there unchanged, so a repeated `set`
            // does not matter.
            out.names.try_emplace(set->name, true);
        } else if (const auto* choose = s.as<Stmt::Choose>()) {
            out.names.try_emplace(choose->var, true);
        } else if (const auto* hold = s.as<Stmt::Hold>()) {
            take(always_set(hold->body));
        } else if (const auto* branch = s.as<Stmt::Branch>()) {
            // Loops, `while` and forks are not walked here, so a name they set does not count as
            // always set.
            SetsAlways then = always_set(branch->then);
            SetsAlways otherwise = always_set(branch->otherwise);
            // Both arms set a name when each does: an arm that ends sets every name.
            if (then.ends && otherwise.ends) {
                out.ends = true;
            } else if (then.ends) {
                take(std::move(otherwise));
            } else if (otherwise.ends) {
                take(std::move(then));
            } else {
                // The smaller arm is filtered. For example, `then` {a, b} with `otherwise` {b, c}
                // keeps {b}.
                if (then.names.size() > otherwise.names.size()) std::swap(then, otherwise);
                std::erase_if(then.names, [&](const auto& entry) { return !otherwise.names.contains(entry.first); });
                take(std::move(then));
            }
        } else if (s.kind() == Stmt::Kind::End) {
            // `end;` ends this way through, so every name counts as set from here on.
            out.ends = true;
        }
    }
    return out;
}

// This runs a full walk on each call. To ask about many names, call `always_set` once and use its
// `holds`.
bool sets_always(std::span<const Stmt> statements, std::string_view name) { return always_set(statements).holds(name); }

}  // namespace vorn::frontend::parser
