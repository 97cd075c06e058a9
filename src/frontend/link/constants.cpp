// The constant evaluator's folding rules and the writing out of aggregates. The evaluation recurses
// along the expression's nesting and guards its recursion.

#include "frontend/link/constants.hpp"

#include <cmath>
#include <utility>

#include "frontend/parser/parser.hpp"
#include "ir/fold.hpp"
#include "ir/names.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;

namespace {

// Builds the refusal for a call whose function the parser knows but that cannot be folded here;
// `n` is the argument count as written, so `f(a, b)` is reported as "with 2 argument(s)".
std::unexpected<LinkError> not_constant_function(std::string_view fun, std::size_t n) {
    return link_error(platform::fill("`{}` with {} argument(s) is not a constant function", {platform::clipped(fun), std::to_string(n)}));
}

}  // namespace

std::string nan_message(std::string_view label) {
    return platform::fill("{} is NaN\nhelp: a constant is a number or `inf`; `0/0` and `inf - inf` are not", {label});
}

LinkResult<double> Constants::eval_const(const Expr& e) {
    // When the stack runs low, the same evaluation resumes on more stack; `call` and `over` guard
    // themselves the same way because both recurse back into `eval_const`.
    if (platform::stack_low()) return platform::on_more_stack([&] { return eval_const(e); });
    switch (e.kind()) {
        case Expr::Kind::Located: {
            const auto& l = *e.as<Expr::Located>();
            auto v = eval_const(*l.inner);
            // Only an error that has no span yet takes this wrapper's span, so the innermost
            // `Located` wins: in `Located(a, Located(b, x))` a failure in `x` is placed at `b`,
            // and `a` leaves it untouched on the way out.
            if (!v && !v.error().span) v.error().span = l.span;
            return v;
        }
        case Expr::Kind::Num: return e.as<Expr::Num>()->value;
        case Expr::Kind::Var: {
            const std::string& name = e.as<Expr::Var>()->name;
            // `inf` is matched before the owner's `constant` hook is asked, so no owner constant
            // of that name can replace it.
            if (name == "inf") return INFINITY;
            return constant(name);
        }
        case Expr::Kind::Sample: return link_error("a constant cannot sample");
        case Expr::Kind::Call: return call(*e.as<Expr::Call>());
        case Expr::Kind::Unary: {
            const auto& u = *e.as<Expr::Unary>();
            auto v = eval_const(*u.operand);
            if (!v) return v;
            if (u.op == ir::UnOp::Neg) return -*v;
            // Not gives 1 only for exactly 0 and 0 for anything else; a NaN operand compares
            // unequal to 0, so `!NaN` is 0.
            return *v == 0 ? 1.0 : 0.0;
        }
        case Expr::Kind::Binary: {
            const auto& b = *e.as<Expr::Binary>();
            auto a = eval_const(*b.left);
            if (!a) return a;
            auto c = eval_const(*b.right);
            if (!c) return c;
            // Both operands are always folded before the operator is applied, with no short
            // circuit: a failing right operand fails the fold even when the left operand alone
            // would decide the value.
            return ir::binary_value(b.op, *a, *c);
        }
        case Expr::Kind::Cond: {
            const auto& c = *e.as<Expr::Cond>();
            auto g = eval_const(*c.cond);
            if (!g) return g;
            // Only the chosen branch is folded, so a failure in the other branch never surfaces.
            return *g != 0 ? eval_const(*c.then) : eval_const(*c.otherwise);  // NaN is not 0
        }
        case Expr::Kind::Over: return over(*e.as<Expr::Over>());
        case Expr::Kind::Unread: {
            const auto& u = *e.as<Expr::Unread>();
            for (const ast::Arg& a : u.args) {
                // Each kept argument goes through the owner's check in order, and the first
                // failure ends the fold before the value is folded.
                if (auto ok = read_unread(a); !ok) return std::unexpected(std::move(ok.error()));
            }
            return eval_const(*u.value);
        }
    }
    return link_error("an expression of no known form");
}

LinkResult<double> Constants::eval_const_named(const Expr& e, std::string_view label) {
    auto v = eval_const(e);
    // Failures pass through unchanged; only a successful NaN is turned into an error.
    if (!v || !std::isnan(*v)) return v;
    std::optional<diagnostic::Span> span;
    // The span is taken only from an outermost `Located`; a bare expression gets an error without
    // a span.
    if (const auto* l = e.as<Expr::Located>()) span = l->span;
    return std::unexpected(LinkError{span, nan_message(label), std::nullopt});
}

LinkResult<double> Constants::call(const Expr::Call& c) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return call(c); });
    // `blocksize` is refused before the function-name check so the message can say how to name the
    // value instead.
    if (c.fun == "blocksize") {
        return link_error(
            "`blocksize` is not a constant: in a constant position (a `let`, `cap`, `block`, an array "
            "size, `horizon`, a rate) name the value with a `let` both use");
    }
    if (!parser::is_function(c.fun)) {
        if (c.fun == "pow") return link_error(platform::fill("unknown function `{}`: {}", {platform::clipped(c.fun), "`pow(x, y)` is now `x ^ y`"}));
        return link_error(platform::fill("unknown function `{}`", {platform::clipped(c.fun)}));
    }
    const std::size_t n = c.args.size();
    std::vector<double> xs;
    xs.reserve(n);
    for (std::size_t p = 0; p < n; ++p) {
        const ast::Arg& a = c.args[p];
        if (const Expr* x = a.as_expr()) {
            auto v = eval_const(*x);
            if (!v) return v;
            xs.push_back(*v);
            continue;
        }
        // A reference argument is accepted only where `ast::takes_number` says position `p` of
        // `fun` with `n` arguments reads a number; anywhere else the whole call is refused as not
        // constant.
        if (!ast::takes_number(c.fun, p, n)) return not_constant_function(c.fun, n);
        // The owner turns the reference into an expression, which is then folded like any written
        // argument.
        auto read = number_ref(c.fun, *a.as_ref());
        if (!read) return std::unexpected(std::move(read.error()));
        auto v = eval_const(*read);
        if (!v) return v;
        xs.push_back(*v);
    }
    // Only a function that `ir::arithmetic` computes from the folded values folds; a known
    // function it gives no value for is refused with the argument count.
    if (const auto f = ir::fun_from_name(c.fun)) {
        if (const auto v = ir::arithmetic(*f, xs)) return *v;
    }
    return not_constant_function(c.fun, n);
}

LinkResult<double> Constants::over(const Expr::Over& o) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return over(o); });
    // `over_terms` refuses counts below 1, so `terms` holds at least one element for `front()` to
    // read.
    auto terms = over_terms(o.agg, o.index, *o.count, *o.body);
    if (!terms) return std::unexpected(std::move(terms.error()));
    // The first term seeds the accumulator, so a one-term aggregate is that term's value for Max,
    // Min and Sum alike.
    auto acc = eval_const(terms->front());
    if (!acc) return acc;
    double value = *acc;
    for (std::size_t i = 1; i < terms->size(); ++i) {
        auto v = eval_const((*terms)[i]);
        if (!v) return v;
        switch (o.agg) {
            case ast::Agg::Max: value = ir::nan_max(value, *v); break;
            case ast::Agg::Min: value = ir::nan_min(value, *v); break;
            case ast::Agg::Sum: value += *v; break;
        }
    }
    return value;
}

LinkResult<std::vector<Expr>> Constants::over_terms(ast::Agg agg, std::string_view index, const Expr& count,
                                                    const Expr& body) {
    const std::string label = platform::fill("`{} {} in`", {ast::word(agg), platform::clipped(index)});
    if (const auto what = index_clash(index)) {
        return link_error(platform::fill("{}: `{}` is also {}\nhelp: give the index a name of its own", {label, platform::clipped(index), *what}));
    }
    auto c = eval_const_named(count, platform::fill("{}'s count", {label}));
    if (!c) return std::unexpected(std::move(c.error()));
    const double n = *c;
    // `!(n >= 1)` refuses 0 and negatives; the fraction test refuses 2.5; 3 passes. NaN was
    // already refused by `eval_const_named`.
    if (!(n >= 1) || n == INFINITY || n - std::trunc(n) != 0) {
        return link_error(platform::fill("{}'s count must be a positive integer, found {}", {label, platform::shortest_plain(n)}));
    }
    std::uint64_t& written = terms_written();
    // The sum is taken in double so a huge count cannot wrap the counter: with 4000 written and
    // `n` = 200, 4200 exceeds 4096 and is refused, and the counter is left unchanged.
    const double total = static_cast<double>(written) + n;
    if (total > static_cast<double>(kMaxTerms)) {
        return link_error(platform::fill("{}: the program's aggregates write out {} terms, at most {}",
                                         {label, platform::shortest_plain(total), std::to_string(kMaxTerms)}));
    }
    // The counter is charged before the growth budget is asked and before any term is built, so a
    // refusal by the budget leaves these terms counted.
    written = static_cast<std::uint64_t>(total);
    const auto members = static_cast<std::size_t>(n);
    if (Growth* budget = growth()) {
        std::size_t parts = 0;
        // The visitor returns false at every node, so `parts` ends as the number of nodes `any`
        // visits; 10 members of a 5-node body charge 50.
        body.any([&](const Expr&) {
            ++parts;
            return false;
        });
        if (!budget->charge(members * parts)) {
            return link_error(growth_refusal(
                platform::fill("`{} {} in {} (…)`", {ast::word(agg), platform::clipped(index), platform::shortest_plain(n)})));
        }
    }
    std::vector<Expr> terms;
    terms.reserve(members);
    for (std::size_t i = 0; i < members; ++i) {
        // Each term is a fresh copy of the body with the index replaced by its 0-based number, so
        // a count of 3 yields terms with the index at 0, 1 and 2.
        Expr term = body;
        bind_index(term, index, static_cast<double>(i));
        terms.push_back(std::move(term));
    }
    return terms;
}

void bind_index(Expr& e, std::string_view name, double value) {
    // The one binding is passed to `substitute` as a span of length one.
    const ast::Binding binding{std::string(name), Expr::num(value)};
    e.substitute(std::span<const ast::Binding>(&binding, 1));
}

}  // namespace vorn::frontend::link
