// The read queries over expressions and statements.

#include "frontend/parser/reads.hpp"

#include <algorithm>

#include "platform/stack_guard.hpp"

namespace vorn::frontend::parser {

using ast::Expr;
using ast::Stmt;

// Answers read queries over the expression and statement trees: which names an expression reads,
// and whether an expression or statement reads a given name. `names_in` and `arg_names` sort what
// they find into three outputs: plain names, names read inside an index, and whole refs.
// `expr_reads` and `stmt_reads` recurse through every kind, and `hold_header_reads` and
// `binds_in_body` split a hold's header from its body. Each recursive function first checks
// `stack_low` and, if the stack is low, reruns itself through `on_more_stack`, so deep trees keep
// recursing. An `over` index, and a name set at the top of a hold's body, hide outer reads of that
// name.
void arg_names(const ast::Arg& a, std::vector<std::string>& names, std::vector<std::string>& index_names,
               std::vector<ast::Ref>& refs) {
                   // When the stack runs low, the same call is rerun on more stack, so deeply
                   // nested arguments do not overflow it.
                   if (platform::stack_low()) return platform::on_more_stack([&] { arg_names(a, names, index_names, refs); });
    if (const Expr* e = a.as_expr()) {
        names_in(*e, names, index_names, refs);
        return;
    }
    const ast::Ref& r = *a.as_ref();
    // `index_names` is passed as both the plain and the index list, so every name inside an index,
    // `i` in `kv[i]`, lands among the index names.
    if (r.index) names_in(*r.index, index_names, index_names, refs);
    // The ref itself is recorded with its index, in addition to the names inside that index.
    refs.push_back(r);
}

void names_in(const Expr& e, std::vector<std::string>& names, std::vector<std::string>& index_names,
              std::vector<ast::Ref>& refs) {
    if (platform::stack_low()) return platform::on_more_stack([&] { names_in(e, names, index_names, refs); });
    switch (e.kind()) {
        case Expr::Kind::Located: names_in(*e.as<Expr::Located>()->inner, names, index_names, refs); return;
        case Expr::Kind::Num: return;
        case Expr::Kind::Var: names.push_back(e.as<Expr::Var>()->name); return;
        case Expr::Kind::Sample:
            for (const Expr& a : e.as<Expr::Sample>()->args) names_in(a, names, index_names, refs);
            return;
        case Expr::Kind::Call: {
            const auto& c = *e.as<Expr::Call>();
            const std::size_t n = c.args.size();
            // Of `cost` only the work is read; the resources before it are charged, not read.
            const std::size_t first = (c.fun == "cost" && n > 0) ? n - 1 : 0;
            for (std::size_t p = first; p < n; ++p) {
                const ast::Arg& a = c.args[p];
                const ast::Ref* r = a.as_ref();
                // A bare ref in an argument position that `takes_number` accepts counts as a plain
                // name read, not as a ref.
                if (r && !r->index && ast::takes_number(c.fun, p, n)) {
                    names.push_back(r->name);
                } else {
                    arg_names(a, names, index_names, refs);
                }
            }
            return;
        }
        case Expr::Kind::Unary: names_in(*e.as<Expr::Unary>()->operand, names, index_names, refs); return;
        case Expr::Kind::Binary: {
            const auto& b = *e.as<Expr::Binary>();
            names_in(*b.left, names, index_names, refs);
            names_in(*b.right, names, index_names, refs);
            return;
        }
        case Expr::Kind::Cond: {
            const auto& c = *e.as<Expr::Cond>();
            names_in(*c.cond, names, index_names, refs);
            names_in(*c.then, names, index_names, refs);
            names_in(*c.otherwise, names, index_names, refs);
            return;
        }
        case Expr::Kind::Over: {
            const auto& o = *e.as<Expr::Over>();
            // The count lies outside the index's scope and is collected directly.
            names_in(*o.count, names, index_names, refs);
            std::vector<std::string> body_names;
            std::vector<std::string> body_index_names;
            std::vector<ast::Ref> body_refs;
            names_in(*o.body, body_names, body_index_names, body_refs);
            // The body is collected into separate lists so that reads of the loop index can be
            // filtered out. An indexed ref is kept even when its name equals the index.
            const auto keep = [&](const std::string& n) { return n != o.index; };
            std::ranges::copy_if(body_names, std::back_inserter(names), keep);
            std::ranges::copy_if(body_index_names, std::back_inserter(index_names), keep);
            std::ranges::copy_if(body_refs, std::back_inserter(refs),
                                 [&](const ast::Ref& r) { return r.index || r.name != o.index; });
            return;
        }
        case Expr::Kind::Unread: {
            const auto& u = *e.as<Expr::Unread>();
            // An unread contributes both its arguments and its value.
            for (const ast::Arg& a : u.args) arg_names(a, names, index_names, refs);
            names_in(*u.value, names, index_names, refs);
            return;
        }
    }
}

namespace {

// A ref reads `x` only through its index: `x[i]` does not read `x`, but `kv[x]` does.
bool index_reads(const ast::Ref& r, std::string_view x) { return r.index && expr_reads(*r.index, x); }

bool any_reads(std::span<const Stmt> statements, std::string_view x) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return any_reads(statements, x); });
    // Statements are checked one by one, and the search stops at the first that reads `x`.
    return std::ranges::any_of(statements, [&](const Stmt& s) { return stmt_reads(s, x); });
}

bool hold_header_reads(const Stmt::Hold& h, std::string_view x) {
    for (const ast::PoolTake& p : h.pools) {
        if (index_reads(p.pool, x) || expr_reads(p.units, x)) return true;
        if (p.reserve && expr_reads(*p.reserve, x)) return true;
    }
    if (h.prefix) {
        for (const ast::PrefixPair& pair : *h.prefix) {
            if (expr_reads(pair.key, x) || expr_reads(pair.len, x)) return true;
        }
    }
    if (h.reuse && expr_reads(*h.reuse, x)) return true;
    if (h.cache && expr_reads(*h.cache, x)) return true;
    // A hold's lease reads `x` through its ref's index or through its amount.
    return h.lease && (index_reads(h.lease->ref, x) || expr_reads(h.lease->amount, x));
}

}  // namespace

bool expr_reads(const Expr& e, std::string_view x) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return expr_reads(e, x); });
    switch (e.kind()) {
        case Expr::Kind::Located: return expr_reads(*e.as<Expr::Located>()->inner, x);
        case Expr::Kind::Num: return false;
        case Expr::Kind::Var: return e.as<Expr::Var>()->name == x;
        case Expr::Kind::Sample:
            return std::ranges::any_of(e.as<Expr::Sample>()->args, [&](const Expr& a) { return expr_reads(a, x); });
        case Expr::Kind::Call:
            return std::ranges::any_of(e.as<Expr::Call>()->args, [&](const ast::Arg& a) {
                if (const Expr* v = a.as_expr()) return expr_reads(*v, x);
                const ast::Ref& r = *a.as_ref();
                // Unlike `names_in`, any bare ref argument counts as a read of its name whatever
                // its position, and `cost` gets no special treatment.
                return r.index ? expr_reads(*r.index, x) : r.name == x;
            });
        case Expr::Kind::Unary: return expr_reads(*e.as<Expr::Unary>()->operand, x);
        case Expr::Kind::Binary: {
            const auto& b = *e.as<Expr::Binary>();
            return expr_reads(*b.left, x) || expr_reads(*b.right, x);
        }
        case Expr::Kind::Cond: {
            const auto& c = *e.as<Expr::Cond>();
            return expr_reads(*c.cond, x) || expr_reads(*c.then, x) || expr_reads(*c.otherwise, x);
        }
        case Expr::Kind::Over: {
            const auto& o = *e.as<Expr::Over>();
            // The index shadows `x` only in the body: in `over x` the body cannot read an outer
            // `x`, but the count still can.
            return expr_reads(*o.count, x) || (o.index != x && expr_reads(*o.body, x));
        }
        // Only the value is searched. The arguments of an unread do not count as reads here,
        // although `names_in` collects them.
        case Expr::Kind::Unread: return expr_reads(*e.as<Expr::Unread>()->value, x);
    }
    return false;
}

bool header_reads(const Stmt& s, std::string_view x) {
    const auto* h = s.as<Stmt::Hold>();
    return h && hold_header_reads(*h, x);
}

// Only the leading run of `Set` statements is examined: `[set y, set x, run]` binds `x`, but
// `[run, set x]` does not, and an empty body binds nothing.
bool binds_in_body(std::span<const Stmt> statements, std::string_view x) {
    for (const Stmt& s : statements) {
        const auto* set = s.as<Stmt::Set>();
        if (!set) return false;
        if (set->name == x) return true;
    }
    return false;
}

bool stmt_reads(const Stmt& s, std::string_view x) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return stmt_reads(s, x); });
    switch (s.kind()) {
        case Stmt::Kind::Set: return expr_reads(s.as<Stmt::Set>()->value, x);
        case Stmt::Kind::Observe: return expr_reads(s.as<Stmt::Observe>()->value, x);
        case Stmt::Kind::Hold: {
            const auto& h = *s.as<Stmt::Hold>();
            if (hold_header_reads(h, x)) return true;
            // A body that begins by setting `x` counts as not reading it, even if that set's own
            // value reads `x`. The header, however, is always searched.
            return !binds_in_body(h.body, x) && any_reads(h.body, x);
        }
        case Stmt::Kind::Grow: {
            const auto& g = *s.as<Stmt::Grow>();
            // A pool ref reads `x` only through its index, as in every pool statement here.
            return index_reads(g.pool, x) || expr_reads(g.units, x);
        }
        case Stmt::Kind::Shrink: {
            const auto& g = *s.as<Stmt::Shrink>();
            return index_reads(g.pool, x) || expr_reads(g.units, x);
        }
        case Stmt::Kind::Load: {
            const auto& g = *s.as<Stmt::Load>();
            return index_reads(g.pool, x) || expr_reads(g.amount, x);
        }
        case Stmt::Kind::Drop: return index_reads(s.as<Stmt::Drop>()->pool, x);
        case Stmt::Kind::Release: return index_reads(s.as<Stmt::Release>()->pool, x);
        case Stmt::Kind::Run: {
            const auto& r = *s.as<Stmt::Run>();
            if (index_reads(r.stage, x)) return true;
            // A run reads `x` through its stage's index, the indices of its `also` refs, its work,
            // an optional latency or the index of the pool it grows.
            if (std::ranges::any_of(r.also, [&](const ast::Ref& a) { return index_reads(a, x); })) return true;
            if (expr_reads(r.work, x)) return true;
            if (r.latency && expr_reads(*r.latency, x)) return true;
            return r.growing && index_reads(*r.growing, x);
        }
        case Stmt::Kind::Branch: {
            const auto& b = *s.as<Stmt::Branch>();
            return expr_reads(b.cond, x) || any_reads(b.then, x) || any_reads(b.otherwise, x);
        }
        case Stmt::Kind::Loop: return any_reads(s.as<Stmt::Loop>()->body, x);
        case Stmt::Kind::Fork: return any_reads(s.as<Stmt::Fork>()->body, x);
        case Stmt::Kind::While: {
            const auto& w = *s.as<Stmt::While>();
            return expr_reads(w.cond, x) || any_reads(w.body, x);
        }
        case Stmt::Kind::Choose: {
            const auto& c = *s.as<Stmt::Choose>();
            // A choose reads through its count or any key expression.
            return expr_reads(c.count, x) || std::ranges::any_of(c.key, [&](const Expr& k) { return expr_reads(k, x); });
        }
        case Stmt::Kind::Call: {
            const auto& c = *s.as<Stmt::Call>();
            if (index_reads(c.queue, x)) return true;
            if (std::ranges::any_of(c.args, [&](const Expr& a) { return expr_reads(a, x); })) return true;
            if (c.from && index_reads(*c.from, x)) return true;
            // A call reads through its queue index, its arguments, its `from` index, or the ref
            // and amount of its `to`.
            return c.to && (index_reads(c.to->ref, x) || expr_reads(c.to->amount, x));
        }
        case Stmt::Kind::Engine: {
            const auto& e = *s.as<Stmt::Engine>();
            return index_reads(e.engine, x) || expr_reads(e.input, x) || expr_reads(e.output, x);
        }
        // These kinds never read `x` by this query.
        case Stmt::Kind::Server:
        case Stmt::Kind::Route:
        case Stmt::Kind::Declare:
        case Stmt::Kind::Turn:
        case Stmt::Kind::Request:
        case Stmt::Kind::End:
        case Stmt::Kind::Join:
        case Stmt::Kind::Mark:
        case Stmt::Kind::Unread: return false;
    }
    return false;
}

}  // namespace vorn::frontend::parser
