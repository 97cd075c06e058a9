// Expression lowering: the structural translation of a syntax-tree expression into an IR
// expression (names resolved, calls matched against the built-in functions, aggregates over an
// index written out term by term), and the lowering of pool and stage references. The lowering
// recurses along the expression's nesting and guards its recursion.

#include <algorithm>
#include <cmath>

#include "frontend/link/linker.hpp"
#include "ir/names.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;
using ir::CExpr;

namespace {

// How many arguments a draw of `d` takes.
std::size_t dist_arity(ir::DistKind d) {
    // Uniform, Erlang and H2 take two arguments; every other kind takes one, so a kind added to
    // the enumeration gets one unless it is listed here.
    switch (d) {
        case ir::DistKind::Uniform:
        case ir::DistKind::Erlang:
        case ir::DistKind::H2: return 2;
        default: return 1;
    }
}

// Casts indices 0 to 4 to `ir::Agg` and compares each word with `fun`. Only those first five
// enumerators count as observation aggregates, and a name that matches none of them yields
// nullopt.
std::optional<ir::Agg> observation_agg(std::string_view fun) {
    for (std::size_t i = 0; i < 5; ++i) {
        const auto g = static_cast<ir::Agg>(i);
        if (ir::word(g) == fun) return g;
    }
    return std::nullopt;
}

// Any kind other than Pool is called "stage". `call` uses this only for parameters that are not
// numbers, to name what it expects in its messages.
std::string_view kind_word(ir::ParamKind k) { return k == ir::ParamKind::Pool ? "pool" : "stage"; }

}  // namespace

// Subexpressions are lowered left to right, and the first error is returned unchanged. When the
// stack runs low, the same call runs again on a fresh stack, so deep nesting does not overflow.
LinkResult<CExpr> Linker::expr(const Expr& e) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return expr(e); });
    switch (e.kind()) {
        case Expr::Kind::Located: {
            const auto& l = *e.as<Expr::Located>();
            auto lowered = expr(*l.inner);
            // The span is added only to an error that has none yet, so the innermost located
            // wrapper wins. An unknown name inside two nested located nodes reports the inner
            // node's place.
            if (!lowered && !lowered.error().span) lowered.error().span = l.span;
            return lowered;
        }
        case Expr::Kind::Num: return CExpr::num(e.as<Expr::Num>()->value);
        case Expr::Kind::Var: return var(e.as<Expr::Var>()->name);
        case Expr::Kind::Sample: {
            const auto& s = *e.as<Expr::Sample>();
            const auto dist = ir::dist_from_name(s.dist);
            if (!dist) return link_error(platform::fill("unknown distribution `{}`", {platform::clipped(s.dist)}));
            // The arity is checked before any argument is lowered, so a draw with the wrong count
            // reports without touching its arguments.
            if (s.args.size() != dist_arity(*dist)) {
                return link_error(platform::fill("`~{}` takes {} argument(s)", {platform::clipped(s.dist), std::to_string(dist_arity(*dist))}));
            }
            std::vector<CExpr> args;
            for (const Expr& a : s.args) {
                auto lowered = expr(a);
                if (!lowered) return lowered;
                args.push_back(std::move(*lowered));
            }
            return CExpr::sample(*dist, std::move(args));
        }
        case Expr::Kind::Call: return call(*e.as<Expr::Call>());
        case Expr::Kind::Unary: {
            const auto& u = *e.as<Expr::Unary>();
            auto x = expr(*u.operand);
            if (!x) return x;
            return CExpr::unary(u.op, std::move(*x));
        }
        case Expr::Kind::Binary: {
            const auto& b = *e.as<Expr::Binary>();
            auto l = expr(*b.left);
            if (!l) return l;
            auto r = expr(*b.right);
            if (!r) return r;
            return CExpr::binary(b.op, std::move(*l), std::move(*r));
        }
        case Expr::Kind::Cond: {
            const auto& c = *e.as<Expr::Cond>();
            auto g = expr(*c.cond);
            if (!g) return g;
            auto a = expr(*c.then);
            if (!a) return a;
            auto b = expr(*c.otherwise);
            if (!b) return b;
            return CExpr::cond(std::move(*g), std::move(*a), std::move(*b));
        }
        case Expr::Kind::Over: return over(*e.as<Expr::Over>());
        case Expr::Kind::Unread: {
            const auto& u = *e.as<Expr::Unread>();
            // Each kept argument goes through `unread` first, for its effect, and the first
            // failure is returned. Only when all succeed is the wrapped value lowered.
            for (const ast::Arg& a : u.args) {
                if (auto ok = unread(a); !ok) return std::unexpected(std::move(ok.error()));
            }
            return expr(*u.value);
        }
    }
    // Reached only when `kind()` yields a value that none of the cases above lists.
    return link_error("an expression of no known form");
}

// Special names are tried in a fixed order: `blocksize`, then the observation aggregates, then
// `cost`, then the built-in table. A name caught earlier never reaches the table.
LinkResult<CExpr> Linker::call(const Expr::Call& c) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return call(c); });
    if (c.fun == "blocksize") {
        auto size = blocksize(c.args);
        if (!size) return std::unexpected(std::move(size.error()));
        return CExpr::num(*size);
    }
    if (const auto agg = observation_agg(c.fun)) {
        // An aggregate takes exactly one argument, and it must be a bare reference. Anything else
        // gets the usage message, where `{0}` repeats the function name.
        const ast::Ref* r = c.args.size() == 1 ? c.args.front().as_ref() : nullptr;
        if (!r) return link_error(platform::fill("`{}` takes the name of an `observe`, as `{0}(latency)`", {platform::clipped(c.fun)}));
        const auto at = observation(r->name);
        // An indexed reference is rejected even when its name is an observe, and the error carries
        // the reference's own span.
        if (r->index || !at) {
            return std::unexpected(LinkError{
                r->span, platform::fill("`{}({})`: `{}` is not an `observe` of the program", {platform::clipped(c.fun), platform::clipped(r->name), platform::clipped(r->name)}),
                std::nullopt});
        }
        return CExpr::agg(*agg, *at);
    }
    if (c.fun == "cost") return cost(c.args);
    const auto fun = ir::fun_from_name(c.fun);
    if (!fun) {
        if (c.fun == "pow") return link_error(platform::fill("unknown function `{}`: {}", {platform::clipped(c.fun), "`pow(x, y)` is now `x ^ y`"}));
        return link_error(platform::fill("unknown function `{}`", {platform::clipped(c.fun)}));
    }
    const auto params = ir::params(*fun);
    if (c.args.size() != params.size()) {
        return link_error(platform::fill("`{}` takes {} argument(s), got {}",
                                         {platform::clipped(c.fun), std::to_string(params.size()), std::to_string(c.args.size())}));
    }
    std::vector<ir::CArg> args;
    // Each argument is matched with its parameter kind. A number parameter takes an expression, or
    // a reference that `as_number` first turns into a syntax expression. A pool or stage parameter
    // needs a reference that `member` resolves.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ast::Arg& a = c.args[i];
        if (params[i] == ir::ParamKind::Number) {
            std::optional<Expr> read;
            if (const ast::Ref* r = a.as_ref()) {
                auto number = as_number(c.fun, *r);
                if (!number) return std::unexpected(std::move(number.error()));
                read = std::move(*number);
            }
            // When the argument is not a reference, its expression form is lowered directly.
            auto lowered = expr(read ? *read : *a.as_expr());
            if (!lowered) return lowered;
            args.push_back(ir::arg_expr(std::move(*lowered)));
            continue;
        }
        const std::string_view kind = kind_word(params[i]);
        const ast::Ref* r = a.as_ref();
        if (!r) return link_error(platform::fill("`{}` expects a {} name here", {platform::clipped(c.fun), kind}));
        auto m = member(*r, kind);
        if (!m) return std::unexpected(std::move(m.error()));
        args.push_back(params[i] == ir::ParamKind::Pool ? ir::arg_pool(std::move(*m)) : ir::arg_stage(std::move(*m)));
    }
    return CExpr::call(*fun, std::move(args));
}

// `over_terms` writes the aggregate out as one syntax term per index value. The terms are lowered
// in order and folded to the left. For example, a sum of x[i] over three values gives ((x[0] +
// x[1]) + x[2]), and max gives max(max(a, b), c).
LinkResult<CExpr> Linker::over(const Expr::Over& o) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return over(o); });
    auto terms = over_terms(o.agg, o.index, *o.count, *o.body);
    if (!terms) return std::unexpected(std::move(terms.error()));
    std::optional<CExpr> acc;
    for (const Expr& t : *terms) {
        auto term = expr(t);
        if (!term) return term;
        // The first term seeds the accumulator unchanged, so a single-term aggregate lowers to
        // just that term.
        if (!acc) {
            acc = std::move(*term);
            continue;
        }
        switch (o.agg) {
            case ast::Agg::Sum: acc = CExpr::binary(ir::BinOp::Add, std::move(*acc), std::move(*term)); break;
            case ast::Agg::Max:
            case ast::Agg::Min: {
                std::vector<ir::CArg> pair;
                pair.push_back(ir::arg_expr(std::move(*acc)));
                pair.push_back(ir::arg_expr(std::move(*term)));
                acc = CExpr::call(o.agg == ast::Agg::Max ? ir::Fun::Max : ir::Fun::Min, std::move(pair));
                break;
            }
        }
    }
    return std::move(*acc);
}

// The use is first checked against the current statement's side through `paired_station`, and that
// error gets the reference's span. The name is then resolved in the pool table when `kind` is
// "pool", else in the stage table.
LinkResult<ir::CRef> Linker::member(const ast::Ref& r, std::string_view kind) {
    if (auto ok = paired_station(stmt_side, r.name, kind); !ok) return std::unexpected(placed(std::move(ok.error()), r.span));
    return cref(r, kind == "pool" ? pool_families : stage_families, kind);
}

// The family lookup gives its first member and its count. A bare name is accepted only if the
// count equals `engine_members`, or if the family has one member and was not declared as a family.
// Otherwise the name must be indexed.
LinkResult<ir::CRef> Linker::cref(const ast::Ref& r, const std::unordered_map<std::string, Family>& table,
                                  std::string_view kind) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return cref(r, table, kind); });
    const auto found = table.find(r.name);
    if (found == table.end()) return std::unexpected(placed(unknown(kind, r.name), r.span));
    const Family f = found->second;
    const auto at_ref = [&](std::string message) { return std::unexpected(LinkError{r.span, std::move(message), std::nullopt}); };
    if (!r.index) {
        if (engine_members == f.count) return ir::ref(f.first, f.count);
        if (f.count == 1 && !declared_family(kind, r.name)) return ir::ref(f.first, f.count);
        return at_ref(platform::fill("{} `{}` is a family of {}; index it", {kind, platform::clipped(r.name), std::to_string(f.count)}));
    }
    // A literal index, or one that folds to a constant without a draw, is range-checked now. Any
    // other index is kept as a runtime expression over the whole family.
    auto lowered = expr(*r.index);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    // `term_count` is saved after lowering and restored after folding, so the constant evaluation
    // leaves the counter as the lowering left it.
    const std::uint64_t after = term_count;
    std::optional<double> value;
    if (const auto* n = lowered->as<CExpr::Num>()) {
        value = n->v;
    } else if (!r.index->any(Expr::draws)) {
        if (auto folded = eval_const(*r.index)) value = *folded;
    }
    term_count = after;
    if (!value) return ir::ref(f.first, f.count, std::move(*lowered));
    const double v = *value;
    // The index must be whole and lie in [0, count). NaN fails because every comparison with it is
    // false. For a family of 4, the value 3 passes, while 4, -1 and 1.5 are each reported as out
    // of range.
    if (!(v >= 0 && v < static_cast<double>(f.count) && std::trunc(v) == v)) {
        return at_ref(platform::fill("{} `{}[{}]` is out of range: `{}` has {} member(s)",
                                     {kind, platform::clipped(r.name), platform::shortest_plain(v), platform::clipped(r.name), std::to_string(f.count)}));
    }
    // A constant index is rebuilt as a plain number literal, whatever form the lowering produced.
    return ir::ref(f.first, f.count, CExpr::num(v));
}

}  // namespace vorn::frontend::link
