// The cost type of one expression, and the structural helpers the type checks walk statements with.

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ir/names.hpp"
#include "ir/opened_blocks.hpp"
#include "ir/search.hpp"
#include "ir/types/cost_types.hpp"

namespace vorn::ir {

namespace {

// Shared messages: kNotOrdinary is used where an operand must carry no cost type, kIncompatible
// where two operands' cost types clash under an operator, and kBranches where a conditional's arms
// differ.
constexpr std::string_view kNotOrdinary = "a resource cost is not an ordinary quantity";
constexpr std::string_view kIncompatible =
    "incompatible cost operands; convert the quantity with cost(resource, expression)";
constexpr std::string_view kBranches = "both branches must have the same cost type";

// The index expression of a pool or stage argument, or the number of a number argument.
const CExpr* arg_expr_of(const CArg& a) {
    // For a pool or stage argument this gives the reference's index expression, which is null when
    // the reference has no index. Callers skip such arguments. Any kind outside the switch also
    // gives null.
    switch (a.kind()) {
        case CArg::Kind::Expr: return std::get<CArg::Expr>(a.v).e.get();
        case CArg::Kind::Pool: return std::get<CArg::Pool>(a.v).r.index.get();
        case CArg::Kind::Stage: return std::get<CArg::Stage>(a.v).r.index.get();
    }
    return nullptr;
}

// Calls `f` on every child whose type the node's rule reads, in order.
template <class F>
void for_each_child(const CExpr& e, F&& f) {
    // The children visited must be exactly those node_type reads through `done`. A child missing
    // here is never typed, and `done.at` then throws when its parent is typed. Num, Attr, Ctx, Agg
    // and Reg are leaves. A Call visits both its expression arguments and the index expressions of
    // its pool and stage arguments.
    switch (e.kind()) {
        case CExpr::Kind::Cost: f(*e.as<CExpr::Cost>()->x); break;
        case CExpr::Kind::Unary: f(*e.as<CExpr::Unary>()->x); break;
        case CExpr::Kind::Sample:
            for (const CExpr& a : e.as<CExpr::Sample>()->args) f(a);
            break;
        case CExpr::Kind::Call:
            for (const CArg& a : e.as<CExpr::Call>()->args) {
                if (const CExpr* x = arg_expr_of(a)) f(*x);
            }
            break;
        case CExpr::Kind::Binary: {
            const auto& b = *e.as<CExpr::Binary>();
            f(*b.a);
            f(*b.b);
            break;
        }
        case CExpr::Kind::Cond: {
            const auto& c = *e.as<CExpr::Cond>();
            f(*c.c);
            f(*c.a);
            f(*c.b);
            break;
        }
        case CExpr::Kind::Num:
        case CExpr::Kind::Attr:
        case CExpr::Kind::Ctx:
        case CExpr::Kind::Agg:
        case CExpr::Kind::Reg: break;
    }
}

// The five functions whose result is as costly as their (agreeing) arguments.
bool passes_cost_through(Fun f) {
    // For example, min(a, b) with a and b both costs of pool P is itself a cost of P. Any other
    // function refuses cost arguments outright.
    return f == Fun::Min || f == Fun::Max || f == Fun::Abs || f == Fun::Floor || f == Fun::Ceil;
}

using Typed = std::expected<CostType, std::string>;

Typed fail(std::string_view m) { return std::unexpected(std::string(m)); }

// The type of one node, its children's types already in `done`.
Typed node_type(const Program& p, const CExpr& e,
                const std::unordered_map<const CExpr*, CostType>& done) {
    // Looks up a child's finished type. It throws if the child was not typed first, so the caller
    // must type every child before its parent.
    auto of = [&](const CExpr& x) -> const CostType& { return done.at(&x); };
    switch (e.kind()) {
        case CExpr::Kind::Num:
        case CExpr::Kind::Ctx:
        case CExpr::Kind::Agg:
        // An empty CostType, which tests false, stands for an ordinary quantity.
        case CExpr::Kind::Reg: return CostType{};
        case CExpr::Kind::Attr: {
            const Slot s = e.as<CExpr::Attr>()->slot;
            // A slot past the inferred types fails instead of indexing out of range. Only a slot
            // inferred as Cost carries a target; Size and Value slots read as ordinary.
            if (s >= p.attr_types.size()) return fail(fmt::format("attribute {} has no type", s));
            if (const auto* c = std::get_if<ValueType::Cost>(&p.attr_types[s].v)) return CostType{c->target};
            return CostType{};
        }
        case CExpr::Kind::Cost: {
            const auto& c = *e.as<CExpr::Cost>();
            // cost(resource, x) converts an ordinary quantity, so converting something that
            // already has a cost type is refused.
            if (of(*c.x)) return fail(kNotOrdinary);
            return CostType{c.target};
        }
        case CExpr::Kind::Sample:
            for (const CExpr& a : e.as<CExpr::Sample>()->args) {
                if (of(a)) return fail(kNotOrdinary);
            }
            return CostType{};
        case CExpr::Kind::Call: {
            const auto& c = *e.as<CExpr::Call>();
            for (const CArg& a : c.args) {
                // First pass: every pool or stage index must be ordinary, whatever the function
                // is.
                if (a.kind() != CArg::Kind::Expr) {
                    if (const CExpr* ix = arg_expr_of(a); ix && of(*ix)) return fail(kNotOrdinary);
                }
            }
            // `first` points at the first expression argument's type. `agree` stays true only
            // while every later expression argument has the same type. For example, max(c1, c2)
            // with both costs of pool P agrees, and max(c1, 3) does not.
            const CostType* first = nullptr;
            bool agree = true;
            for (const CArg& a : c.args) {
                if (a.kind() != CArg::Kind::Expr) continue;
                const CostType& t = of(*std::get<CArg::Expr>(a.v).e);
                if (!first) {
                    first = &t;
                } else if (t != *first) {
                    agree = false;
                }
            }
            // A pass-through function with agreeing arguments returns the shared type, or ordinary
            // when it has no expression arguments. Otherwise any costed expression argument fails,
            // so max(c1, 3) is refused with the function's name. A function whose arguments are
            // all ordinary gives ordinary.
            if (passes_cost_through(c.fun) && agree) return first ? *first : CostType{};
            for (const CArg& a : c.args) {
                if (a.kind() == CArg::Kind::Expr && of(*std::get<CArg::Expr>(a.v).e)) {
                    return fail(fmt::format("{} expects ordinary quantities, not resource costs", name(c.fun)));
                }
            }
            return CostType{};
        }
        case CExpr::Kind::Unary: {
            const auto& u = *e.as<CExpr::Unary>();
            const CostType& x = of(*u.x);
            // Negating a cost keeps its resource. Every other unary operator needs an ordinary
            // operand.
            if (u.op == UnOp::Neg) return x;
            if (x) return fail(kNotOrdinary);
            return CostType{};
        }
        case CExpr::Kind::Binary: {
            const auto& b = *e.as<CExpr::Binary>();
            const CostType& l = of(*b.a);
            const CostType& r = of(*b.b);
            switch (b.op) {
                case BinOp::Add:
                case BinOp::Sub:
                    // Both operands must be ordinary, or both costs of the same target. The sum
                    // keeps that type.
                    if (l == r) return l;
                    return fail(kIncompatible);
                case BinOp::Mul:
                    // Scaling: at most one factor may be a cost, and the product takes its type.
                    // For example, 2 * c is a cost of c's resource.
                    if (l && r) return fail(kIncompatible);
                    return l ? l : r;
                case BinOp::Div:
                    // A cost divided by an ordinary quantity stays a cost. Dividing by any cost is
                    // refused, including cost by cost.
                    if (r) return fail(kIncompatible);
                    return l;
                case BinOp::Lt:
                case BinOp::Le:
                case BinOp::Gt:
                case BinOp::Ge:
                case BinOp::Eq:
                case BinOp::Ne:
                    // Comparing is allowed only between equal types, and the result is always
                    // ordinary.
                    if (l == r) return CostType{};
                    return fail(kIncompatible);
                case BinOp::Pow:
                case BinOp::And:
                case BinOp::Or:
                    // Power and the logical operators accept only ordinary operands.
                    if (l || r) return fail(kIncompatible);
                    return CostType{};
            }
            return CostType{};
        }
        case CExpr::Kind::Cond: {
            const auto& c = *e.as<CExpr::Cond>();
            // The guard must be ordinary. The result is the arms' common type, so both arms must
            // match.
            if (of(*c.c)) return fail(kNotOrdinary);
            const CostType& a = of(*c.a);
            if (a == of(*c.b)) return a;
            return fail(kBranches);
        }
    }
    return CostType{};
}

}  // namespace

// The walk is an iterative post-order, so deep expressions do not recurse. Each node is popped
// once unexpanded, which pushes its own expanded frame and then its children, and is popped again
// after all of them. For a + b, the stack goes (+) to (+ expanded, a, b); then b is typed, then a,
// then +. The map is keyed by node address.
std::expected<CostType, std::string> cost_type(const Program& p, const CExpr& root) {
    struct Frame {
        const CExpr* e;
        bool expanded;
    };
    std::vector<Frame> stack{{&root, false}};
    std::unordered_map<const CExpr*, CostType> done;
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (!f.expanded) {
            // Back on the stack below its children, which are then computed last child first.
            stack.push_back({f.e, true});
            for_each_child(*f.e, [&](const CExpr& c) { stack.push_back({&c, false}); });
            continue;
        }
        Typed t = node_type(p, *f.e, done);
        // The first node that fails ends the walk, and its message is returned unchanged.
        if (!t) return t;
        done.insert_or_assign(f.e, std::move(*t));
    }
    // The root's expanded frame is the last one popped, so its type is always present here.
    return done.at(&root);
}

// This is true when any node converts to a cost or reads an attribute inferred as Cost. It differs
// from cost_type: a comparison of two costs types as ordinary but still contains a cost. An
// attribute slot outside the inferred types counts as no cost.
bool contains_cost(const Program& p, const CExpr& e) {
    return find(e, [&](const CExpr& x) {
               if (x.kind() == CExpr::Kind::Cost) return true;
               const auto* a = x.as<CExpr::Attr>();
               return a && a->slot < p.attr_types.size() &&
                      p.attr_types[a->slot].kind() == ValueType::Kind::Cost;
           }) != nullptr;
}

namespace types {

// Collects the blocks the statement opens, in the order each_opened_block reports them, with
// `count` giving how many.
Children children(const CStmt& s) {
    Children c;
    auto add = [&](BlockIdx b) { c.blocks[c.count++] = b; };
    each_opened_block(s, add);
    return c;
}

// Gives pointers into `s` for every pool or stage reference it names, valid while `s` lives. Hold
// gives its pools and then any lease pool. Run gives its stage, then its `also` stages, then any
// `growing` pool. Every other kind names none. The checks use this list to type each reference's
// index.
std::vector<const CRef*> references(const CStmt& s) {
    std::vector<const CRef*> out;
    switch (s.kind()) {
        case CStmt::Kind::Hold: {
            const auto& h = *s.as<CStmt::Hold>();
            for (const HoldPool& hp : h.pools) out.push_back(&hp.pool);
            if (h.lease) out.push_back(&h.lease->pool);
            break;
        }
        case CStmt::Kind::Grow: out.push_back(&s.as<CStmt::Grow>()->pool); break;
        case CStmt::Kind::Shrink: out.push_back(&s.as<CStmt::Shrink>()->pool); break;
        case CStmt::Kind::Load: out.push_back(&s.as<CStmt::Load>()->pool); break;
        case CStmt::Kind::Drop: out.push_back(&s.as<CStmt::Drop>()->pool); break;
        case CStmt::Kind::Release: out.push_back(&s.as<CStmt::Release>()->pool); break;
        case CStmt::Kind::Run: {
            const auto& r = *s.as<CStmt::Run>();
            out.push_back(&r.stage);
            for (const CRef& a : r.also) out.push_back(&a);
            if (r.growing) out.push_back(&*r.growing);
            break;
        }
        default: break;
    }
    return out;
}

}  // namespace types

}  // namespace vorn::ir
