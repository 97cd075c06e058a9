// Inference of attribute types.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "ir/types/cost_types.hpp"
#include "types_builder.hpp"

namespace vorn::ir {
namespace {

using namespace test;

// `infer_types` returns no error and fills one type per attribute: built-in slots and attributes
// the workload sets or chooses become sizes, and those the server sets or nobody sets become
// values.
TEST(InferTypes, WithoutCostsOnlySizesAndValues) {
    ProgramBuilder b;
    const Slot w = b.attr("w");  // assigned by the workload
    const Slot k = b.attr("k");  // chosen by the workload
    const Slot v = b.attr("v");  // assigned by the server
    const Slot u = b.attr("u");  // never assigned
    b.add_workload(b.p.session, set(w, num(3)));
    b.add_workload(b.p.session, {CStmt::Choose{k, num(2), {attr(w)}}});
    b.add(b.p.session, set(v, add(attr(w), num(1))));
    // With the list emptied, the size check below shows that inference rebuilds the full table.
    b.p.attr_types.clear();  // what the linker hands over

    ASSERT_EQ(infer_types(b.p), std::nullopt);
    ASSERT_EQ(b.p.attr_types.size(), b.p.attrs.size());
    for (Slot s : {b.p.slot_serial, b.p.slot_turn, b.p.slot_new, b.p.slot_out, b.p.slot_think, b.p.slot_more,
                   b.p.slot_forced, w, k}) {
        EXPECT_EQ(b.p.attr_types[s], ValueType::size()) << b.p.attrs[s];
    }
    for (Slot s : {b.p.slot_cached, b.p.slot_computed, v, u}) {
        EXPECT_EQ(b.p.attr_types[s], ValueType::value()) << b.p.attrs[s];
    }
}

// A cost type flows along `set` chains whatever the statement order: x := cost of kv, y := x·3, z
// := y/2 all end as kv.
TEST(InferTypes, CostsFlowThroughAssignmentsInAnyOrder) {
    const CostTarget kv = CostTarget::pool(0);
    // Statements (attribute index into {x, y, z}, expression builder) in program order.
    struct Case {
        const char* name;
        bool reversed;
    };
    for (const Case& c : {Case{"in order", false}, Case{"reversed", true}}) {
        SCOPED_TRACE(c.name);
        ProgramBuilder b;
        b.pool("kv");
        const Slot x = b.attr("x"), y = b.attr("y"), z = b.attr("z");
        std::vector<CStmt> stmts;
        stmts.push_back(set(x, cost_pool(0, num(2))));
        stmts.push_back(set(y, mul(attr(x), num(3))));
        stmts.push_back(set(z, div(attr(y), num(2))));
        // Reversed, the session block holds z := y/2 then x := cost, and the other block holds y
        // := x·3, so z is known only after y is typed in a later round.
        if (c.reversed) std::reverse(stmts.begin(), stmts.end());
        // Spread over blocks too: rounds visit blocks in index order.
        const BlockIdx other = b.block();
        b.add(b.p.session, stmts[0]);
        b.add(other, stmts[1]);
        b.add(b.p.session, stmts[2]);
        ASSERT_EQ(infer_types(b.p), std::nullopt);
        EXPECT_EQ(b.p.attr_types[x], ValueType::cost(kv));
        EXPECT_EQ(b.p.attr_types[y], ValueType::cost(kv));
        EXPECT_EQ(b.p.attr_types[z], ValueType::cost(kv));
    }
}

// Each case builds assignments to `x`, then compares the returned error and the type `x` ends
// with.
TEST(InferTypes, Outcomes) {
    struct Case {
        const char* name;
        std::function<void(ProgramBuilder&, Slot x)> build;
        std::optional<std::string> error;
        ValueType x_type;
    };
    const CostTarget kv = CostTarget::pool(0);
    const std::vector<Case> cases = {
        {"costs of two pools",
         [](ProgramBuilder& b, Slot x) {
             b.add(b.p.session, set(x, cost_pool(0, num(1))));
             // The first assignment fixes kv; the second conflicts, which yields the error, but
             // `x` keeps kv.
             b.add(b.p.session, set(x, cost_pool(1, num(1))));
         },
         "`x` is assigned costs of different resources", ValueType::cost(kv)},
        {"a number assigned to a cost attribute changes nothing",
         [](ProgramBuilder& b, Slot x) {
             // A plain number neither overrides a cost type nor conflicts with it.
             b.add(b.p.session, set(x, num(5)));
             b.add(b.p.session, set(x, cost_pool(0, num(1))));
         },
         std::nullopt, ValueType::cost(kv)},
        {"an ill-typed assignment is left to the checks",
         [](ProgramBuilder& b, Slot x) { b.add(b.p.session, set(x, add(cost_pool(0, num(1)), num(1)))); },
         std::nullopt, ValueType::value()},
        {"a workload size assigned a cost becomes that cost",
         [](ProgramBuilder& b, Slot x) { b.add_workload(b.p.session, set(x, cost_pool(0, num(1)))); },
         std::nullopt, ValueType::cost(kv)},
        {"the same cost twice",
         [](ProgramBuilder& b, Slot x) {
             b.add(b.p.session, set(x, cost_pool(0, num(1))));
             b.add(b.p.session, set(x, mul(num(2), cost_pool(0, num(1)))));
         },
         std::nullopt, ValueType::cost(kv)},
        {"the conflict may surface in a later round",
         [](ProgramBuilder& b, Slot x) {
             const Slot y = b.attr("y");
             // In the first round `y` is untyped, so `x` takes pool 1 from the next line; once `y`
             // becomes kv, `x := y` clashes, and `x` keeps pool 1.
             b.add(b.p.session, set(x, attr(y)));  // kv, once y is known
             b.add(b.p.session, set(x, cost_pool(1, num(1))));
             b.add(b.p.session, set(y, cost_pool(0, num(1))));
         },
         "`x` is assigned costs of different resources", ValueType::cost(CostTarget::pool(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramBuilder b;
        b.pool("kv");
        // The second pool makes `cost_pool(1, …)` name an existing resource.
        b.pool("kv2");
        const Slot x = b.attr("x");
        c.build(b, x);
        EXPECT_EQ(infer_types(b.p), c.error);
        EXPECT_EQ(b.p.attr_types[x], c.x_type);
    }
}

}  // namespace
}  // namespace vorn::ir
