/*
 * Tests the expression searches in ir/search and the block walker in ir/opened_blocks. Each search
 * returns a pointer to a node in the tree it was given, or nullptr, so the tests compare addresses
 * to pin both what is found and which match wins. The search checks a node before its children,
 * visits a Cond's condition before its branches, and looks through cost and unary wrappers and
 * into pool-reference indices. each_opened_block calls back with each block index a statement
 * opens, in field order, and a callback taking BlockIdx& can rewrite those indices in place.
 */
#include "ir/search.hpp"

#include <gtest/gtest.h>

#include "ir/opened_blocks.hpp"

using namespace vorn::ir;

namespace {

CExpr num(double v) { return CExpr::num(v); }
CExpr bin(BinOp op, CExpr a, CExpr b) { return CExpr::binary(op, std::move(a), std::move(b)); }
CExpr pool_call(Fun f, CRef r) {
    std::vector<CArg> args;
    args.push_back(arg_pool(std::move(r)));
    return CExpr::call(f, std::move(args));
}

}  // namespace

// moves returns nothing for Input, Known, attributes or min of numbers. For the Now sum it returns
// the Now operand, not the sum. It returns the Queued call itself and the register under a
// product.
TEST(Search, Moves) {
    EXPECT_EQ(moves(bin(BinOp::Add, CExpr::ctx(CtxVar::Input), num(1))), nullptr);
    EXPECT_EQ(moves(CExpr::ctx(CtxVar::Known)), nullptr);
    EXPECT_EQ(moves(CExpr::attr(3)), nullptr);

    CExpr now_plus = bin(BinOp::Add, CExpr::ctx(CtxVar::Now), num(1));
    const CExpr* f = moves(now_plus);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, now_plus.as<CExpr::Binary>()->a.get());

    std::vector<CArg> args;
    args.push_back(arg_expr(num(1)));
    args.push_back(arg_expr(num(2)));
    EXPECT_EQ(moves(CExpr::call(Fun::Min, std::move(args))), nullptr);

    CExpr q = pool_call(Fun::Queued, ref(0));
    EXPECT_EQ(moves(q), &q);
    CExpr r = bin(BinOp::Mul, CExpr::reg(0), num(2));
    EXPECT_EQ(moves(r), r.as<CExpr::Binary>()->a.get());
}

// The search reaches into the index expression of a pool argument. Of two draws side by side, the
// left one wins.
TEST(Search, DrawsFindsIndexOfPoolArgumentAndOutermostFirst) {
    CExpr used = pool_call(Fun::Used, ref(0, 4, CExpr::sample(DistKind::Uniform, {num(0), num(3)})));
    const CExpr* f = draws(used);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind(), CExpr::Kind::Sample);
    EXPECT_EQ(f, std::get<CArg::Pool>(used.as<CExpr::Call>()->args[0].v).r.index.get());

    CExpr two = bin(BinOp::Add, CExpr::sample(DistKind::Exp, {num(1)}), CExpr::sample(DistKind::Det, {num(2)}));
    EXPECT_EQ(draws(two), two.as<CExpr::Binary>()->a.get());

    // A draw whose parameter is itself a draw: the outer one is found.
    CExpr nested = CExpr::sample(DistKind::Exp, {CExpr::sample(DistKind::Det, {num(2)})});
    EXPECT_EQ(draws(nested), &nested);
}

// The returned node is the one that makes the gap impure: an attribute, a pool call or Now.
// Registers and aggregates are allowed.
TEST(Search, ArrivalPurity) {
    EXPECT_EQ(arrival_expr_is_pure(CExpr::sample(DistKind::Exp, {num(2)})), nullptr);
    CExpr impure = CExpr::sample(DistKind::Exp, {CExpr::attr(4)});
    const CExpr* f = arrival_expr_is_pure(impure);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind(), CExpr::Kind::Attr);

    CExpr times = bin(BinOp::Mul, num(2), pool_call(Fun::Queued, ref(0)));
    EXPECT_EQ(arrival_expr_is_pure(times), times.as<CExpr::Binary>()->b.get());
    // Registers and aggregates are not what makes a gap impure.
    EXPECT_EQ(arrival_expr_is_pure(CExpr::reg(0)), nullptr);
    EXPECT_EQ(arrival_expr_is_pure(CExpr::agg(Agg::Total, 0)), nullptr);
    EXPECT_NE(arrival_expr_is_pure(CExpr::ctx(CtxVar::Now)), nullptr);
}

// Work on a stage counts as reading the clock, as does Now. Waited does not.
TEST(Search, ReadsClock) {
    std::vector<CArg> args;
    args.push_back(arg_stage(ref(0)));
    CExpr cmp = bin(BinOp::Gt, CExpr::call(Fun::Work, std::move(args)), num(0));
    EXPECT_EQ(reads_clock(cmp), cmp.as<CExpr::Binary>()->a.get());
    EXPECT_EQ(reads_clock(CExpr::ctx(CtxVar::Waited)), nullptr);
    EXPECT_NE(reads_clock(CExpr::ctx(CtxVar::Now)), nullptr);
}

TEST(Search, OrderAndStopping) {
    // Cond: condition, then true branch, then false branch; an accepted Cond returns itself.
    CExpr c = CExpr::cond(CExpr::attr(1), CExpr::attr(2), CExpr::attr(3));
    auto any_attr = [](const CExpr& x) { return x.kind() == CExpr::Kind::Attr; };
    EXPECT_EQ(find(c, any_attr), c.as<CExpr::Cond>()->c.get());
    auto is_cond = [](const CExpr& x) { return x.kind() == CExpr::Kind::Cond; };
    EXPECT_EQ(find(c, is_cond), &c);
    auto slot3 = [](const CExpr& x) { return x.kind() == CExpr::Kind::Attr && x.as<CExpr::Attr>()->slot == 3; };
    EXPECT_EQ(find(c, slot3), c.as<CExpr::Cond>()->b.get());
    // Cost and unary wrappers are searched through; a reference without index contributes nothing.
    CExpr w = CExpr::cost(CostTarget::pool(0), CExpr::unary(UnOp::Neg, CExpr::attr(7)));
    EXPECT_NE(find(w, any_attr), nullptr);
    EXPECT_EQ(find(pool_call(Fun::Used, ref(0)), any_attr), nullptr);
}

// Branch reports its then block before its else block. Set, Turn, Join and End open no block.
TEST(OpenedBlocks, EachBlockOpeningStatementInOrderAndNoOther) {
    CStmt::Hold hold;
    hold.body = 4;
    const std::vector<std::pair<CStmt, std::vector<BlockIdx>>> cases = {
        {CStmt{hold}, {4}},
        {CStmt{CStmt::Branch{num(1), 7, 3}}, {7, 3}},
        {CStmt{CStmt::Loop{5}}, {5}},
        {CStmt{CStmt::While{num(1), 6}}, {6}},
        {CStmt{CStmt::Fork{9}}, {9}},
        {CStmt{CStmt::Set{0, num(1)}}, {}},
        {CStmt{CStmt::Turn{}}, {}},
        {CStmt{CStmt::Join{}}, {}},
        {CStmt{CStmt::End{}}, {}},
    };
    for (const auto& [stmt, blocks] : cases) {
        std::vector<BlockIdx> seen;
        each_opened_block(stmt, [&](BlockIdx b) { seen.push_back(b); });
        EXPECT_EQ(seen, blocks) << "statement kind " << static_cast<int>(stmt.kind());
    }
}

// With a mutable callback each index is changed where it is stored, so 7 and 3 become 17 and 13.
TEST(OpenedBlocks, AStatementThatMayChangeHasItsIndicesRenumbered) {
    CStmt branch{CStmt::Branch{num(1), 7, 3}};
    each_opened_block(branch, [](BlockIdx& b) { b += 10; });
    EXPECT_EQ(branch.as<CStmt::Branch>()->then_block, 17u);
    EXPECT_EQ(branch.as<CStmt::Branch>()->else_block, 13u);
}
