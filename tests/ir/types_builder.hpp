#pragma once
// The program builder of the cost-type and whole-token tests: the shared test builder, with the
// few helpers these tests write their own way (amounts as given, without cost conversion), and
// how a validation failure prints.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/check/invalid.hpp"
#include "ir/program.hpp"
#include "program_builder.hpp"

namespace vorn::ir {

// How a failure reads in a test's output. Internal to each test file that includes this header.
[[maybe_unused]] static void PrintTo(const Invalid& f, std::ostream* os) {
    *os << '"' << f.message << '"';
    if (f.at) *os << " at " << f.at->block << '.' << f.at->stmt;
    if (f.decl) *os << (f.decl->kind() == Decl::Kind::Pool ? " on pool " : " on stage ")
                    << (f.decl->kind() == Decl::Kind::Pool ? std::get<Decl::Pool>(f.decl->v).pool
                                                            : std::get<Decl::Stage>(f.decl->v).stage);
}

}  // namespace vorn::ir

namespace vorn::ir::test {

// The shared vocabulary, with the forms these tests write differently below.
using pb::add;
using pb::attr;
using pb::bin;
using pb::branch;
using pb::call;
using pb::ctx;
using pb::end;
using pb::fork;
using pb::hold;
using pb::loop;
using pb::mul;
using pb::neg;
using pb::num;
using pb::plain_step;
using pb::run;
using pb::set;
using pb::turn;
using pb::while_;

inline CExpr div(CExpr a, CExpr b) { return bin(BinOp::Div, std::move(a), std::move(b)); }
inline CExpr cost_pool(PoolIdx p, CExpr x, std::uint64_t count = 1) {
    return CExpr::cost(CostTarget::pool(p, count), std::move(x));
}
inline CExpr cost_stage(StageIdx s, CExpr x, std::uint64_t count = 1) {
    return CExpr::cost(CostTarget::stage(s, count), std::move(x));
}
inline CExpr pool_call(Fun f, CRef r) { return pb::on_pool(f, std::move(r)); }
inline CExpr stage_call(Fun f, CRef r) { return pb::on_stage(f, std::move(r)); }

// A hold part whose units are written out as given (no cost conversion added).
inline HoldPool take(PoolIdx p, CExpr units) { return pb::take(ref(p), std::move(units)); }

inline CStmt observe(CExpr e) { return pb::observe(0, std::move(e)); }
inline CStmt grow(PoolIdx p, CExpr units) { return pb::grow(ref(p), std::move(units)); }
inline CStmt shrink(PoolIdx p, CExpr units) { return pb::shrink(ref(p), std::move(units)); }
inline CStmt load(PoolIdx p, CExpr units) { return pb::load(ref(p), std::move(units)); }
inline CStmt request(StageIdx s, CExpr input, CExpr output) { return pb::request(ref(s), std::move(input), std::move(output)); }

// The shared builder, except that a statement is the server's unless said, in any block.
struct ProgramBuilder : pb::ProgramBuilder {
    std::uint64_t add(BlockIdx b, CStmt s, Side side = Side::Server) {
        return pb::ProgramBuilder::add(b, std::move(s), side);
    }
    std::uint64_t add_workload(BlockIdx b, CStmt s) { return add(b, std::move(s), Side::Workload); }
};

}  // namespace vorn::ir::test
