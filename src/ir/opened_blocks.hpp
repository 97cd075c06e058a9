#pragma once
// Which statements open blocks, and which: the one list every walk over nested blocks follows.

#include <concepts>
#include <type_traits>

#include "ir/expr.hpp"

namespace vorn::ir {

// Calls `visit` with the index of each block a statement opens, in order: the body of a hold, a
// loop, a while or a fork; a branch's then-block, then its else-block. No other statement opens
// one. The index is passed by reference, so that a walk over a statement it may change (`S` not
// const) can renumber or clear it.
template <class S, class Visit>
    requires std::same_as<std::remove_const_t<S>, CStmt>
void each_opened_block(S& s, Visit&& visit) {
    switch (s.kind()) {
        case CStmt::Kind::Hold: visit(s.template as<CStmt::Hold>()->body); break;
        case CStmt::Kind::Branch:
            visit(s.template as<CStmt::Branch>()->then_block);
            visit(s.template as<CStmt::Branch>()->else_block);
            break;
        case CStmt::Kind::Loop: visit(s.template as<CStmt::Loop>()->body); break;
        case CStmt::Kind::While: visit(s.template as<CStmt::While>()->body); break;
        case CStmt::Kind::Fork: visit(s.template as<CStmt::Fork>()->body); break;
        default: break;
    }
}

}  // namespace vorn::ir
