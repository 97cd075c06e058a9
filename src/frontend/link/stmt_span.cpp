// The source places the linker records per statement: the names a statement's expressions read,
// its leading place, the placing of a validation message among them, and the list writer of the
// side checks' messages. Both walks recurse along the expression's nesting and guard their
// recursion.

#include "frontend/link/linker.hpp"

#include <algorithm>

#include "platform/stack_guard.hpp"

namespace vorn::frontend::link {

using ast::Expr;

namespace stmt_names {

// Records each located variable once, with the span of its first occurrence, found by a linear
// scan of the list so far. A bare `Var` outside a `Located` adds nothing. Reference arguments of
// calls are skipped.
void walk(const Expr& e, std::vector<std::pair<std::string, Span>>& names) {
    if (platform::stack_low()) return platform::on_more_stack([&] { walk(e, names); });
    switch (e.kind()) {
        case Expr::Kind::Located: {
            const auto& l = *e.as<Expr::Located>();
            // Only a `Located` directly wrapping a variable records a name. The walk still goes
            // into the inner expression, so names nested deeper are reached.
            if (const auto* v = e.unlocated().as<Expr::Var>()) {
                const bool known = std::ranges::any_of(names, [&](const auto& n) { return n.first == v->name; });
                if (!known) names.emplace_back(v->name, l.span);
            }
            walk(*l.inner, names);
            return;
        }
        case Expr::Kind::Num:
        case Expr::Kind::Var: return;
        case Expr::Kind::Sample:
            for (const Expr& a : e.as<Expr::Sample>()->args) walk(a, names);
            return;
        case Expr::Kind::Call:
            for (const ast::Arg& a : e.as<Expr::Call>()->args) {
                if (const Expr* x = a.as_expr()) walk(*x, names);
            }
            return;
        case Expr::Kind::Unary: walk(*e.as<Expr::Unary>()->operand, names); return;
        case Expr::Kind::Binary: {
            const auto& b = *e.as<Expr::Binary>();
            walk(*b.left, names);
            walk(*b.right, names);
            return;
        }
        case Expr::Kind::Cond: {
            const auto& c = *e.as<Expr::Cond>();
            walk(*c.cond, names);
            walk(*c.then, names);
            walk(*c.otherwise, names);
            return;
        }
        case Expr::Kind::Over: {
            const auto& o = *e.as<Expr::Over>();
            walk(*o.count, names);
            walk(*o.body, names);
            return;
        }
        case Expr::Kind::Unread: walk(*e.as<Expr::Unread>()->value, names); return;
    }
}

}  // namespace stmt_names

namespace stmt_span {

// Returns the first span in left-to-right order. A `Located` answers with its own span without
// looking inside. A call's reference argument gives the reference's span.
std::optional<Span> expr_span(const Expr& e) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return expr_span(e); });
    switch (e.kind()) {
        case Expr::Kind::Located: return e.as<Expr::Located>()->span;
        case Expr::Kind::Num:
        case Expr::Kind::Var: return std::nullopt;
        case Expr::Kind::Sample:
            for (const Expr& a : e.as<Expr::Sample>()->args) {
                if (auto s = expr_span(a)) return s;
            }
            return std::nullopt;
        case Expr::Kind::Call:
            for (const ast::Arg& a : e.as<Expr::Call>()->args) {
                const std::optional<Span> s = a.as_expr() ? expr_span(*a.as_expr()) : a.as_ref()->span;
                if (s) return s;
            }
            return std::nullopt;
        case Expr::Kind::Unary: return expr_span(*e.as<Expr::Unary>()->operand);
        case Expr::Kind::Unread: return expr_span(*e.as<Expr::Unread>()->value);
        case Expr::Kind::Binary: {
            const auto& b = *e.as<Expr::Binary>();
            if (auto s = expr_span(*b.left)) return s;
            return expr_span(*b.right);
        }
        case Expr::Kind::Cond: {
            const auto& c = *e.as<Expr::Cond>();
            if (auto s = expr_span(*c.cond)) return s;
            if (auto s = expr_span(*c.then)) return s;
            return expr_span(*c.otherwise);
        }
        case Expr::Kind::Over: {
            const auto& o = *e.as<Expr::Over>();
            if (auto s = expr_span(*o.count)) return s;
            return expr_span(*o.body);
        }
    }
    // Reached only for a kind value not listed in the switch.
    return std::nullopt;
}

}  // namespace stmt_span

// Takes the first backquoted word of the message; with no closing backquote, it is the rest of the
// message. For "unknown name `rate`", a recorded `rate` gives its own span. With no quote or no
// match, the statement's span is used.
std::optional<Span> StmtSpan::of(const StmtSpan& s, std::string_view message) {
    const std::size_t open = message.find('`');
    if (open != std::string_view::npos) {
        std::string_view quoted = message.substr(open + 1);
        quoted = quoted.substr(0, quoted.find('`'));
        for (const auto& [name, span] : s.names) {
            if (name == quoted) return span;
        }
    }
    return s.span;
}

// For example, `{"a", "b"}` gives "`a`, `b`", and an empty list gives "nothing".
std::string written_list(std::span<const std::string> names) {
    if (names.empty()) return "nothing";
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += "`" + n + "`";
    }
    return out;
}

}  // namespace vorn::frontend::link
