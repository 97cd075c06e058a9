#pragma once
// Searches of an expression: the generic `find`, and the searches built on it that validation and
// the simulator share (pool or stage arguments, moving values, draws, clock reads, impure gaps).

#include "ir/expr.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

// Depth-first search of an expression for the first part a predicate accepts: pre-order, children
// left to right. A node the predicate accepts ends the search; its own children are not searched.
template <class Pred>
const CExpr* find(const CExpr& e, Pred&& pred) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return find(e, pred); });
    if (pred(e)) return &e;
    switch (e.kind()) {
        case CExpr::Kind::Cost: return find(*e.as<CExpr::Cost>()->x, pred);
        case CExpr::Kind::Unary: return find(*e.as<CExpr::Unary>()->x, pred);
        case CExpr::Kind::Sample:
            for (const auto& a : e.as<CExpr::Sample>()->args) {
                if (const CExpr* r = find(a, pred)) return r;
            }
            return nullptr;
        case CExpr::Kind::Call:
            for (const auto& a : e.as<CExpr::Call>()->args) {
                const CExpr* sub = nullptr;
                switch (a.kind()) {
                    case CArg::Kind::Expr: sub = std::get<CArg::Expr>(a.v).e.get(); break;
                    case CArg::Kind::Pool: sub = std::get<CArg::Pool>(a.v).r.index.get(); break;
                    case CArg::Kind::Stage: sub = std::get<CArg::Stage>(a.v).r.index.get(); break;
                }
                if (sub) {
                    if (const CExpr* r = find(*sub, pred)) return r;
                }
            }
            return nullptr;
        case CExpr::Kind::Binary: {
            const auto& b = *e.as<CExpr::Binary>();
            if (const CExpr* r = find(*b.a, pred)) return r;
            return find(*b.b, pred);
        }
        case CExpr::Kind::Cond: {
            const auto& c = *e.as<CExpr::Cond>();
            if (const CExpr* r = find(*c.c, pred)) return r;
            if (const CExpr* r = find(*c.a, pred)) return r;
            return find(*c.b, pred);
        }
        case CExpr::Kind::Num:
        case CExpr::Kind::Attr:
        case CExpr::Kind::Ctx:
        case CExpr::Kind::Agg:
        case CExpr::Kind::Reg: return nullptr;
    }
    return nullptr;
}

// Whether a call argument list names a pool or a stage.
bool has_decl_arg(const CExpr::Call& c);

// A value that may change while a hold waits or between reads: a context variable other than
// `request.input`, `request.output` and `request.known`; any draw; any register; a state function.
const CExpr* moves(const CExpr& e);
// Any draw.
const CExpr* draws(const CExpr& e);
// `now`, or a call of `work`.
const CExpr* reads_clock(const CExpr& e);
// The part that makes a renewal gap impure (an attribute, a context variable, or a call with a
// pool or stage argument); nothing when the gap is pure.
const CExpr* arrival_expr_is_pure(const CExpr& e);

}  // namespace vorn::ir
