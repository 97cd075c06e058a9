// The expression searches built on `find`: pool or stage arguments, moving values, draws, clock
// reads and impure arrival gaps.

#include "ir/search.hpp"

#include "ir/names.hpp"

namespace vorn::ir {

// True at the first argument that is not an expression, i.e. a pool or stage; no arguments gives
// false.
bool has_decl_arg(const CExpr::Call& c) {
    for (const auto& a : c.args) {
        if (a.kind() != CArg::Kind::Expr) return true;
    }
    return false;
}

// find stops at an accepted node, so this returns the outermost moving part: a non-arithmetic call
// is returned whole, while an arithmetic call is skipped and its arguments searched.
const CExpr* moves(const CExpr& e) {
    return find(e, [](const CExpr& x) {
        switch (x.kind()) {
            case CExpr::Kind::Ctx: {
                auto v = x.as<CExpr::Ctx>()->var;
                return v != CtxVar::Input && v != CtxVar::Output && v != CtxVar::Known;
            }
            case CExpr::Kind::Sample:
            case CExpr::Kind::Reg: return true;
            case CExpr::Kind::Call: return !is_arithmetic(x.as<CExpr::Call>()->fun);
            default: return false;
        }
    });
}

const CExpr* draws(const CExpr& e) {
    return find(e, [](const CExpr& x) { return x.kind() == CExpr::Kind::Sample; });
}

const CExpr* reads_clock(const CExpr& e) {
    return find(e, [](const CExpr& x) {
        if (const auto* c = x.as<CExpr::Ctx>()) return c->var == CtxVar::Now;
        if (const auto* c = x.as<CExpr::Call>()) return c->fun == Fun::Work;
        return false;
    });
}

// A non-null result means the gap is impure; null means no attribute, context variable or call
// with a pool or stage argument occurs anywhere in it.
const CExpr* arrival_expr_is_pure(const CExpr& e) {
    return find(e, [](const CExpr& x) {
        switch (x.kind()) {
            case CExpr::Kind::Attr:
            case CExpr::Kind::Ctx: return true;
            case CExpr::Kind::Call: return has_decl_arg(*x.as<CExpr::Call>());
            default: return false;
        }
    });
}

}  // namespace vorn::ir
