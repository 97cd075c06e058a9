// The printers of numbers, references, cost targets and expressions that messages and reports
// share.

#include "ir/print.hpp"

#include <charconv>
#include <cmath>

#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

// Integers take the first path: a value equal to its truncation and under 1e15 in magnitude. That
// bound keeps the cast to `int64_t` in range and below 2^53, where every whole double is exact.
// Zero, including -0, returns "0" before the cast. A whole value such as 1e20 falls through to the
// shortest-digit forms. There the exponent form wins only when it is strictly shorter, so a tie
// prints plain.
std::string show_num_exact(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (std::trunc(x) == x && std::fabs(x) < 1e15) {
        if (x == 0) return "0";
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x));
        return std::string(buf, r.ptr);
    }
    std::string plain = platform::shortest_plain(x);
    std::string expo = platform::shortest_exponent(x);
    return expo.size() < plain.size() ? expo : plain;
}

std::string show_num(double x) {
    if (!std::isfinite(x) || std::trunc(x) == x) return show_num_exact(x);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 11);
    double y = 0;
    std::from_chars(buf, r.ptr, y);
    if (std::trunc(y) == y) return show_num_exact(x);
    return show_num_exact(y);
}

namespace {

// Binding strength, where higher binds tighter: `||` 1, `&&` 2, comparisons 3, `+` and `-` 4, `*`
// and `/` 5, unary 6, `^` 7. The final 0 is reached only for a value outside the enumeration.
constexpr std::uint8_t precedence(BinOp op) {
    switch (op) {
        case BinOp::Or: return 1;
        case BinOp::And: return 2;
        case BinOp::Lt:
        case BinOp::Le:
        case BinOp::Gt:
        case BinOp::Ge:
        case BinOp::Eq:
        case BinOp::Ne: return 3;
        case BinOp::Add:
        case BinOp::Sub: return 4;
        case BinOp::Mul:
        case BinOp::Div: return 5;
        case BinOp::Pow: return 7;
    }
    return 0;
}

// Unary binds tighter than `*` but looser than `^`. So `-(x ^ 2)` prints as "-x ^ 2", while a
// negated base prints as "(-x) ^ 2".
constexpr std::uint8_t kUnaryPrec = 6;

// A name of the program as the printout's reader is to see it: as it is for a drawing, through the
// messages' escaper for a message (a name read from an IR file may hold any character).
void put_name(std::string& out, std::string_view name, NameForm form) {
    // `Quoted` passes the name through `platform::clipped`; `Raw` appends it unchanged.
    if (form == NameForm::Quoted) {
        out += platform::clipped(name);
    } else {
        out += name;
    }
}

// `pool` chooses whether `base` indexes pools or stages. An out-of-range base prints "?" instead
// of failing, so a malformed program can still be shown. The index is printed at precedence 0,
// since the brackets already delimit it, and with `default_namer` whatever namer the caller of
// `write_expr` passed.
void write_ref(const Program& p, std::string& out, const CRef& r, bool pool, NameForm form) {
    // When the stack runs low, the same call is redone on more stack. This lets deeply nested
    // expressions print without overflowing.
    if (platform::stack_low()) return platform::on_more_stack([&] { write_ref(p, out, r, pool, form); });
    const std::string* name = nullptr;
    if (pool && r.base < p.pools.size()) name = &p.pools[r.base].name;
    if (!pool && r.base < p.stages.size()) name = &p.stages[r.base].name;
    put_name(out, name ? std::string_view(*name) : std::string_view("?"), form);
    if (r.index) {
        out.push_back('[');
        write_expr(p, out, *r.index, 0, default_namer, form);
        out.push_back(']');
    }
}

// A joint target prints its parts separated by commas, recursively and with no brackets of its
// own, so nested joints flatten into one list. `cost(...)` in `write_expr` supplies the
// surrounding parentheses.
void write_target(const Program& p, std::string& out, const CostTarget& t, NameForm form) {
    if (platform::stack_low()) return platform::on_more_stack([&] { write_target(p, out, t, form); });
    switch (t.kind()) {
        case CostTarget::Kind::Pool: {
            auto b = std::get<CostTarget::Pool>(t.v).base;
            put_name(out, b < p.pools.size() ? std::string_view(p.pools[b].name) : std::string_view("?"), form);
            break;
        }
        case CostTarget::Kind::Stage: {
            auto b = std::get<CostTarget::Stage>(t.v).base;
            put_name(out, b < p.stages.size() ? std::string_view(p.stages[b].name) : std::string_view("?"), form);
            break;
        }
        case CostTarget::Kind::Joint: {
            bool first = true;
            for (const auto& x : std::get<CostTarget::Joint>(t.v).targets) {
                if (!first) out += ", ";
                first = false;
                write_target(p, out, x, form);
            }
            break;
        }
    }
}

}  // namespace

// `prec` is how tightly the enclosing context binds. Each node wraps itself in parentheses only
// when it binds more loosely than that, which gives the fewest parentheses.
void write_expr(const Program& p, std::string& out, const CExpr& e, std::uint8_t prec, CtxNamer namer,
                NameForm form) {
    if (platform::stack_low()) return platform::on_more_stack([&] { write_expr(p, out, e, prec, namer, form); });
    switch (e.kind()) {
        case CExpr::Kind::Cost: {
            const auto& c = *e.as<CExpr::Cost>();
            out += "cost(";
            write_target(p, out, c.target, form);
            out += ", ";
            write_expr(p, out, *c.x, 0, namer, form);
            out.push_back(')');
            break;
        }
        case CExpr::Kind::Num: {
            double v = e.as<CExpr::Num>()->v;
            // A negative literal is wrapped under a unary operator or beside `^`. For example, -2
            // as a base (context 8) prints "(-2) ^ 3", and as an exponent (context 6) prints "2 ^
            // (-2)".
            bool wrap = v < 0 && prec >= kUnaryPrec;
            if (wrap) out.push_back('(');
            out += show_num(v);
            if (wrap) out.push_back(')');
            break;
        }
        case CExpr::Kind::Attr: {
            auto s = e.as<CExpr::Attr>()->slot;
            put_name(out, s < p.attrs.size() ? std::string_view(p.attrs[s]) : std::string_view("?"), form);
            break;
        }
        // Only context variables go through `namer`, so a caller can respell them without changing
        // anything else.
        case CExpr::Kind::Ctx: out += namer(e.as<CExpr::Ctx>()->var); break;
        case CExpr::Kind::Sample: {
            const auto& s = *e.as<CExpr::Sample>();
            out.push_back('~');
            out += word(s.dist);
            out.push_back('(');
            for (std::size_t i = 0; i < s.args.size(); ++i) {
                if (i) out += ", ";
                write_expr(p, out, s.args[i], 0, namer, form);
            }
            out.push_back(')');
            break;
        }
        case CExpr::Kind::Call: {
            const auto& c = *e.as<CExpr::Call>();
            out += name(c.fun);
            out.push_back('(');
            for (std::size_t i = 0; i < c.args.size(); ++i) {
                if (i) out += ", ";
                const auto& a = c.args[i];
                switch (a.kind()) {
                    case CArg::Kind::Expr: write_expr(p, out, *std::get<CArg::Expr>(a.v).e, 0, namer, form); break;
                    case CArg::Kind::Pool: write_ref(p, out, std::get<CArg::Pool>(a.v).r, true, form); break;
                    case CArg::Kind::Stage: write_ref(p, out, std::get<CArg::Stage>(a.v).r, false, form); break;
                }
            }
            out.push_back(')');
            break;
        }
        case CExpr::Kind::Unary: {
            const auto& u = *e.as<CExpr::Unary>();
            // Wrapping happens only above 6, which in practice means the left operand of `^`. A
            // unary exponent, printed at 6, stays bare, as in "2 ^ -x".
            bool wrap = prec > kUnaryPrec;
            if (wrap) out.push_back('(');
            out += symbol(u.op);
            write_expr(p, out, *u.x, kUnaryPrec, namer, form);
            if (wrap) out.push_back(')');
            break;
        }
        case CExpr::Kind::Binary: {
            const auto& b = *e.as<CExpr::Binary>();
            const std::uint8_t q = precedence(b.op);
            const bool pow = b.op == BinOp::Pow;
            // Ordinary operators are left-associative: the left operand prints at `q` and the
            // right at `q + 1`. So (a - b) - c prints "a - b - c", while a - (b - c) keeps its
            // parentheses. `^` is the reverse: its base prints at 8, which wraps "(a ^ b) ^ c",
            // and its exponent at 6, which leaves "a ^ b ^ c" meaning a ^ (b ^ c).
            bool wrap = prec > q;
            if (wrap) out.push_back('(');
            write_expr(p, out, *b.a, pow ? 8 : q, namer, form);
            out.push_back(' ');
            out += symbol(b.op);
            out.push_back(' ');
            write_expr(p, out, *b.b, pow ? kUnaryPrec : static_cast<std::uint8_t>(q + 1), namer, form);
            if (wrap) out.push_back(')');
            break;
        }
        case CExpr::Kind::Cond: {
            const auto& c = *e.as<CExpr::Cond>();
            // A conditional is bare only at the top level. Its condition prints at 1, so a nested
            // conditional there gets parentheses while an `||` does not; both branches print at 0.
            bool wrap = prec > 0;
            if (wrap) out.push_back('(');
            write_expr(p, out, *c.c, 1, namer, form);
            out += " ? ";
            write_expr(p, out, *c.a, 0, namer, form);
            out += " : ";
            write_expr(p, out, *c.b, 0, namer, form);
            if (wrap) out.push_back(')');
            break;
        }
        case CExpr::Kind::Agg: {
            const auto& g = *e.as<CExpr::Agg>();
            out += word(g.agg);
            out.push_back('(');
            // An observation index out of range prints "?", as with the other name lookups here.
            put_name(out, g.obs < p.observes.size() ? std::string_view(p.observes[g.obs]) : std::string_view("?"), form);
            out.push_back(')');
            break;
        }
        case CExpr::Kind::Reg: {
            auto r = e.as<CExpr::Reg>()->reg;
            put_name(out, r < p.registers.size() ? std::string_view(p.registers[r].name) : std::string_view("?"), form);
            break;
        }
    }
}

// The `show_*` wrappers start at precedence 0 with `default_namer` and return a fresh string.
std::string show_expr(const Program& p, const CExpr& e, NameForm form) {
    std::string s;
    write_expr(p, s, e, 0, default_namer, form);
    return s;
}

std::string show_guard(const Program& p, const CExpr& g, NameForm form) {
    // A one-argument Bernoulli sample used as a guard reads as a probability: `~bernoulli(0.25)`
    // prints "w.p. 0.25". Any other guard prints as an ordinary expression.
    if (const auto* s = g.as<CExpr::Sample>(); s && s->dist == DistKind::Bernoulli && s->args.size() == 1) {
        std::string out = "w.p. ";
        write_expr(p, out, s->args[0], 0, default_namer, form);
        return out;
    }
    return show_expr(p, g, form);
}

std::string show_pool_ref(const Program& p, const CRef& r, NameForm form) {
    std::string s;
    write_ref(p, s, r, true, form);
    return s;
}

std::string show_stage_ref(const Program& p, const CRef& r, NameForm form) {
    std::string s;
    write_ref(p, s, r, false, form);
    return s;
}

std::string show_cost_target(const Program& p, const CostTarget& t, NameForm form) {
    std::string s;
    write_target(p, s, t, form);
    return s;
}

}  // namespace vorn::ir
