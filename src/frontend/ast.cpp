// The syntax tree's operations: substitution, syntactic likeness, the `cost` call builder, the
// walks over expressions and statement lists, and the argument kinds of calls. Each walk recurses
// along the tree's nesting and guards its recursion.

#include "frontend/ast.hpp"

#include <algorithm>
#include <array>

#include "frontend/word_tables.hpp"
#include "ir/names.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::frontend::ast {

namespace {

// The words sit in the order of Agg's enumerators, since agg_from_name turns a position into an
// Agg and word(Agg) turns one back into a position; the static_assert below checks only that the
// count ends at Sum, not the order of the others.
constexpr std::array<std::string_view, 3> kAggWords = {"max", "min", "sum"};
static_assert(static_cast<std::size_t>(Agg::Sum) + 1 == kAggWords.size());

// Merges several lambdas into one visitor, so std::visit calls the lambda whose parameter type
// matches the active alternative; an alternative that no lambda takes fails to compile unless a
// generic lambda catches it, as the last one in each_part_mut does.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Substitution with the names that enclosing aggregates' indexes shadow.
class Substituter {
public:
    // With an index map, a name is looked up through the map and its value is used as a position
    // into bindings; without one, bindings is scanned and the first binding of that name wins when
    // names repeat.
    explicit Substituter(std::span<const Binding> bindings, const platform::NameMap<std::size_t>* index = nullptr)
        : bindings_(bindings), index_(index) {}

    void expr(Expr& e) {
        // When the stack runs low, the same call goes on in more stack, so a deeply nested tree
        // cannot overflow it; the other walks below guard themselves the same way.
        if (platform::stack_low()) return platform::on_more_stack([&] { expr(e); });
        std::visit(Overloaded{
                       [&](Expr::Located& x) { expr(*x.inner); },
                       [](Expr::Num&) {},
                       [&](Expr::Var& x) {
                           // Replacing the node ends the walk here: the copy is not substituted.
                           if (const Expr* b = bound(x.name)) e = *b;
                       },
                       [&](Expr::Sample& x) {
                           for (Expr& a : x.args) expr(a);
                       },
                       [&](Expr::Call& x) {
                           for (Arg& a : x.args) arg(a);
                       },
                       [&](Expr::Unary& x) { expr(*x.operand); },
                       [&](Expr::Binary& x) {
                           expr(*x.left);
                           expr(*x.right);
                       },
                       [&](Expr::Cond& x) {
                           expr(*x.cond);
                           expr(*x.then);
                           expr(*x.otherwise);
                       },
                       [&](Expr::Over& x) {
                           // The count is substituted before the index is pushed, because the
                           // index is in scope only in the body: a variable in the count that
                           // shares the index's name is still replaced.
                           expr(*x.count);
                           // Push and pop bracket the body. A nested Over with the same index
                           // pushes that name a second time, and each pop takes away only one
                           // copy, so the outer one still shadows after the inner ends.
                           shadowed_.push_back(x.index);
                           expr(*x.body);
                           shadowed_.pop_back();
                       },
                       [&](Expr::Unread& x) {
                           // An Unread's arguments and its value are both substituted here, while
                           // the children walk below leaves its arguments out.
                           for (Arg& a : x.args) arg(a);
                           expr(*x.value);
                       },
                   },
                   e.v);
    }

    void arg(Arg& a) {
        if (platform::stack_low()) return platform::on_more_stack([&] { arg(a); });
        // An expression argument is substituted like any expression. A reference with an index
        // keeps its own name and has only its index substituted. A plain reference whose name is
        // bound becomes an expression argument that holds a copy of the binding.
        if (Expr* e = a.as_expr()) return expr(*e);
        Ref& r = *a.as_ref();
        if (r.index) return expr(*r.index);
        if (const Expr* b = bound(r.name)) a = Arg::expr(*b);
    }

private:
    const Expr* bound(std::string_view name) const {
        // Shadowed names are tested first, so an enclosing aggregate's index hides any binding of
        // the same name. The search is linear in the depth of Over nesting.
        if (std::find(shadowed_.begin(), shadowed_.end(), name) != shadowed_.end()) return nullptr;
        if (index_) {
            const auto found = index_->find(name);
            // The mapped value is used unchecked as a position in bindings_, so the map must have
            // been built from these same bindings.
            return found == index_->end() ? nullptr : &bindings_[found->second].expr;
        }
        for (const Binding& b : bindings_) {
            if (b.name == name) return &b.expr;
        }
        return nullptr;
    }

    std::span<const Binding> bindings_;
    const platform::NameMap<std::size_t>* index_;  // `bindings_` by name, when given
    std::vector<std::string_view> shadowed_;
};

// False when the lengths differ, else true only when every pair at the same position is alike; two
// empty vectors count as alike.
template <class T, class F>
bool all_pairs(const std::vector<T>& a, const std::vector<T>& b, F alike) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!alike(a[i], b[i])) return false;
    }
    return true;
}

// The walk shared by `any` and `for_each_mut`: the parts of `e` one level down, handed to `f`;
// an `Unread`'s arguments are not among them. Stops when `f` returns true.
template <class E, class F>
bool children(E& e, F&& f) {
    // A generic lambda with if constexpr serves both Expr and const Expr, and f receives parts of
    // the matching constness. A call argument that is a reference without an index has no part to
    // hand on.
    return std::visit(
        Overloaded{
            [&](auto& x) -> bool {
                using X = std::remove_cvref_t<decltype(x)>;
                if constexpr (std::is_same_v<X, Expr::Located>) {
                    return f(*x.inner);
                } else if constexpr (std::is_same_v<X, Expr::Sample>) {
                    return std::any_of(x.args.begin(), x.args.end(), [&](auto& a) { return f(a); });
                } else if constexpr (std::is_same_v<X, Expr::Call>) {
                    for (auto& a : x.args) {
                        if (auto* ex = a.as_expr()) {
                            if (f(*ex)) return true;
                        } else if (auto* r = a.as_ref(); r->index) {
                            if (f(*r->index)) return true;
                        }
                    }
                    return false;
                } else if constexpr (std::is_same_v<X, Expr::Unary>) {
                    return f(*x.operand);
                } else if constexpr (std::is_same_v<X, Expr::Binary>) {
                    // The || short-circuits, so `any` stops at the first true. for_each_mut's f
                    // always returns false, which makes the walk reach every part.
                    return f(*x.left) || f(*x.right);
                } else if constexpr (std::is_same_v<X, Expr::Cond>) {
                    return f(*x.cond) || f(*x.then) || f(*x.otherwise);
                } else if constexpr (std::is_same_v<X, Expr::Over>) {
                    return f(*x.count) || f(*x.body);
                } else if constexpr (std::is_same_v<X, Expr::Unread>) {
                    return f(*x.value);
                } else {
                    return false;  // `Num` and `Var` are leaves
                }
            },
        },
        e.v);
}

}  // namespace

// An exact, case-sensitive match against the three words; any other text yields nullopt.
std::optional<Agg> agg_from_name(std::string_view text) {
    for (std::size_t i = 0; i < kAggWords.size(); ++i) {
        if (kAggWords[i] == text) return static_cast<Agg>(i);
    }
    return std::nullopt;
}

// No range check: g must be one of the enumerators, or the array is read out of bounds.
std::string_view word(Agg g) { return kAggWords[static_cast<std::size_t>(g)]; }
// Every DeclaredType other than Size yields "Cost".
std::string_view word(DeclaredType t) { return t == DeclaredType::Size ? "Size" : "Cost"; }

// Strips any number of nested Located wrappers. The reference returned points into this tree and
// stays valid only while the tree does.
const Expr& Expr::unlocated() const {
    const Expr* e = this;
    while (const Located* l = e->as<Located>()) e = l->inner.get();
    return *e;
}

void Expr::substitute(std::span<const Binding> bindings) { Substituter(bindings).expr(*this); }
void Expr::substitute(std::span<const Binding> bindings, const platform::NameMap<std::size_t>& index) {
    Substituter(bindings, &index).expr(*this);
}
void Arg::substitute(std::span<const Binding> bindings) { Substituter(bindings).arg(*this); }

bool Expr::same_syntax(const Expr& a0, const Expr& b0) {
    // Located wrappers are stripped at every level, so two trees that differ only in source spans
    // compare alike, except inside the plain-equality cases at the bottom.
    if (platform::stack_low()) return platform::on_more_stack([&] { return same_syntax(a0, b0); });
    const Expr& a = a0.unlocated();
    const Expr& b = b0.unlocated();
    // Equal kinds are checked before the switch, so each as<> below finds its alternative in both
    // a and b.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Sample: {
            const auto &x = *a.as<Sample>(), &y = *b.as<Sample>();
            return x.dist == y.dist && all_pairs(x.args, y.args, same_syntax);
        }
        case Kind::Call: {
            const auto &x = *a.as<Call>(), &y = *b.as<Call>();
            return x.fun == y.fun && all_pairs(x.args, y.args, Arg::same_syntax);
        }
        case Kind::Unary: {
            const auto &x = *a.as<Unary>(), &y = *b.as<Unary>();
            return x.op == y.op && same_syntax(*x.operand, *y.operand);
        }
        case Kind::Binary: {
            const auto &x = *a.as<Binary>(), &y = *b.as<Binary>();
            return x.op == y.op && same_syntax(*x.left, *y.left) && same_syntax(*x.right, *y.right);
        }
        case Kind::Cond: {
            const auto &x = *a.as<Cond>(), &y = *b.as<Cond>();
            return same_syntax(*x.cond, *y.cond) && same_syntax(*x.then, *y.then) &&
                   same_syntax(*x.otherwise, *y.otherwise);
        }
        case Kind::Over: {
            const auto &x = *a.as<Over>(), &y = *b.as<Over>();
            // The index names are compared as written, so two aggregates that differ only in the
            // name of their index are not alike.
            return x.agg == y.agg && x.index == y.index && same_syntax(*x.count, *y.count) &&
                   same_syntax(*x.body, *y.body);
        }
        default: return a == b;  // `Num`, `Var`, `Unread`: plain equality
    }
}

bool Arg::same_syntax(const Arg& a, const Arg& b) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return same_syntax(a, b); });
    // An expression argument never matches a reference. Two references need the same name and
    // either both or neither have an index; their spans are not compared.
    if (a.as_expr() && b.as_expr()) return Expr::same_syntax(*a.as_expr(), *b.as_expr());
    if (!a.as_ref() || !b.as_ref()) return false;
    const Ref &x = *a.as_ref(), &y = *b.as_ref();
    if (x.name != y.name || x.index.has_value() != y.index.has_value()) return false;
    return !x.index || Expr::same_syntax(*x.index, *y.index);
}

Expr Expr::cost(std::span<const Ref> refs, Expr work) {
    std::vector<Arg> args;
    args.reserve(refs.size() + 1);
    for (const Ref& r : refs) args.push_back(Arg::ref(r));
    // A bare variable, directly or under a single Located, goes in as a named reference with its
    // span (none when it is bare), not as an expression. Any other work, including a variable
    // under two Located layers, goes in as an expression.
    if (const Var* v = work.as<Var>()) {
        args.push_back(Arg::ref(Ref{std::nullopt, v->name, {}}));
    } else if (const Located* l = work.as<Located>(); l && l->inner->as<Var>()) {
        args.push_back(Arg::ref(Ref{l->span, l->inner->as<Var>()->name, {}}));
    } else {
        args.push_back(Arg::expr(std::move(work)));
    }
    return call("cost", std::move(args));
}

bool Expr::any(const std::function<bool(const Expr&)>& p) const {
    if (platform::stack_low()) return platform::on_more_stack([&] { return any(p); });
    // Pre-order: p sees a node before its parts, and the walk stops at the first true. An Unread's
    // arguments are never offered to p, because children leaves them out.
    return p(*this) || children(*this, [&](const Expr& c) { return c.any(p); });
}

// Tests only the kind of e's own node; a Sample deeper in the tree does not count.
bool Expr::draws(const Expr& e) { return e.kind() == Kind::Sample; }

void Expr::for_each_mut(const std::function<void(Unread&)>& visit) {
    if (platform::stack_low()) return platform::on_more_stack([&] { for_each_mut(visit); });
    // Each Unread is visited before its value is walked, so an Unread nested inside that value is
    // reached as well.
    if (Unread* u = as<Unread>()) visit(*u);
    children(*this, [&](Expr& c) {
        c.for_each_mut(visit);
        return false;
    });
}

// Substitutes into the arguments of each Unread only; every other part of the tree is left as it
// is. Each argument uses the linear lookup, with no index map.
void Expr::bind_unread(std::span<const Binding> bindings) {
    for_each_mut([&](Unread& u) {
        for (Arg& a : u.args) a.substitute(bindings);
    });
}

bool takes_number(std::string_view f, std::size_t i, std::size_t n) {
    // For cost only the last argument, the work, takes a number: in cost(a, b, 3), n = 3, so i = 2
    // gives true and i = 0 gives false.
    if (f == "cost") return i + 1 == n;
    const std::optional<ir::Fun> fun = ir::fun_from_name(f);
    // A name that is neither cost nor an ir function, or a position past that function's
    // parameters, takes no number.
    if (!fun) return false;
    const std::span<const ir::ParamKind> params = ir::params(*fun);
    return i < params.size() && params[i] == ir::ParamKind::Number;
}

// For each statement in order, its own parts go to the callbacks first, in the order written
// below, and nested bodies are walked after them. on_index gets each reference's index slot even
// when that slot is empty, so the callback must allow for an empty one.
void each_part_mut(std::vector<Stmt>& statements, const std::function<void(Expr&)>& on_expression,
                   const std::function<void(MaybeBox<Expr>&)>& on_index,
                   const std::function<void(std::vector<Arg>&)>& on_unread) {
    if (platform::stack_low()) {
        return platform::on_more_stack([&] { each_part_mut(statements, on_expression, on_index, on_unread); });
    }
    auto nested = [&](std::vector<Stmt>& body) { each_part_mut(body, on_expression, on_index, on_unread); };
    auto maybe = [&](std::optional<Expr>& e) {
        if (e) on_expression(*e);
    };
    for (Stmt& s : statements) {
        std::visit(Overloaded{
                       [&](Stmt::Set& x) { on_expression(x.value); },
                       [&](Stmt::Observe& x) { on_expression(x.value); },
                       [&](Stmt::Hold& x) {
                           // For each pool in turn: its index, then its units, then its reserve
                           // when present.
                           for (PoolTake& p : x.pools) {
                               on_index(p.pool.index);
                               on_expression(p.units);
                               maybe(p.reserve);
                           }
                           if (x.prefix) {
                               for (PrefixPair& p : *x.prefix) {
                                   on_expression(p.key);
                                   on_expression(p.len);
                               }
                           }
                           maybe(x.reuse);
                           maybe(x.cache);
                           if (x.lease) {
                               on_index(x.lease->ref.index);
                               on_expression(x.lease->amount);
                           }
                           nested(x.body);
                       },
                       [&](Stmt::Grow& x) {
                           on_index(x.pool.index);
                           on_expression(x.units);
                       },
                       [&](Stmt::Shrink& x) {
                           on_index(x.pool.index);
                           on_expression(x.units);
                       },
                       [&](Stmt::Load& x) {
                           on_index(x.pool.index);
                           on_expression(x.amount);
                       },
                       [&](Stmt::Drop& x) { on_index(x.pool.index); },
                       [&](Stmt::Release& x) { on_index(x.pool.index); },
                       [&](Stmt::Run& x) {
                           on_index(x.stage.index);
                           for (Ref& r : x.also) on_index(r.index);
                           on_expression(x.work);
                           maybe(x.latency);
                           // The growing reference's index is offered only when that reference is
                           // present.
                           if (x.growing) on_index(x.growing->index);
                       },
                       [&](Stmt::Branch& x) {
                           on_expression(x.cond);
                           nested(x.then);
                           nested(x.otherwise);
                       },
                       [&](Stmt::Loop& x) { nested(x.body); },
                       [&](Stmt::Fork& x) { nested(x.body); },
                       [&](Stmt::While& x) {
                           on_expression(x.cond);
                           nested(x.body);
                       },
                       [&](Stmt::Choose& x) {
                           on_expression(x.count);
                           for (Expr& k : x.key) on_expression(k);
                       },
                       [&](Stmt::Call& x) {
                           on_index(x.queue.index);
                           for (Expr& a : x.args) on_expression(a);
                           // from and to are optional; to contributes both its reference's index
                           // and its amount.
                           if (x.from) on_index(x.from->index);
                           if (x.to) {
                               on_index(x.to->ref.index);
                               on_expression(x.to->amount);
                           }
                       },
                       [&](Stmt::Engine& x) {
                           on_index(x.engine.index);
                           on_expression(x.input);
                           on_expression(x.output);
                       },
                       [&](Stmt::Unread& x) { on_unread(x.args); },
                       // Markers, declarations, `turn`, `end`, `join`, `mark`: no parts.
                       [](auto&) {},
                   },
                   s.v);
    }
}

}  // namespace vorn::frontend::ast

namespace vorn::frontend {

// A view of the static word array, valid for the whole program, in the same Agg order as above.
std::span<const std::string_view> over_words() { return ast::kAggWords; }

}  // namespace vorn::frontend
