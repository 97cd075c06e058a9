// The expression rules: what an expression may read in each evaluation moment, member references,
// function arguments, draws, aggregates and registers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ir/check/validator.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace pb;

// The moments' display texts, written out so that a slip in the words shows here.
constexpr const char* kStatement = "a session statement, a run or a hold's cache, read when the session gets there";
// These texts are joined with " or " into the expected "exists only in …" messages. The order they
// are joined in must match the order the validator lists the moments.
constexpr const char* kHeader = "a hold's header, read at admission";
constexpr const char* kQueueKey = "a pool's queue keys, read before selecting a waiting session";
constexpr const char* kPreemptKey = "a pool's preempt keys, read for each candidate victim";
constexpr const char* kWorker = "an engine's `worker`, read after the iteration is formed";
constexpr const char* kScheduler = "an engine's `scheduler`, read as the iteration is formed";
constexpr const char* kClaimIter = "a claim over iterations, read when an iteration starts";
// Taking and give-back are the two request moments. A request variable read in the wrong one gets
// the mismatch message rather than a separate rule.
constexpr const char* kTaking = "an engine's `taking`, `reuse` or `prefix`, read when the scheduler admits the request";
constexpr const char* kGiveBack = "an engine's `cache` or a connector's `save`, read when the request gives its pools back";

// Slots 9 (x) and 10 (h, hidden); pools kv[0..3] (0-3) and p (4); stages q (fifo, 0), e and f
// (engines, 1 and 2), rep[0..1] (ps, 3-4), d (delay, 5); register r of e; observations obs, ttft.
struct Fixture {
    ProgramBuilder b;
    Slot x, h;
    PoolIdx kv, p;
    StageIdx q, e, f, rep, d;
    Fixture() {
        x = b.attr("x");
        h = b.attr("h");
        // `h` is marked hidden from the scheduler. The attribute cases show it may still be read
        // in statements and a claim's `given`, but not at a hold's header or at give-back.
        b.p.hidden = {h};
        // A family of four pools at indices 0 to 3, followed by `p` at 4, so five pools in all.
        // The reference cases use these bounds.
        kv = b.pools("kv", 4);
        p = b.pool("p");
        q = b.fifo("q");
        e = b.engine("e");
        f = b.engine("f");
        // Two ps stages with capacity `num(2)`. They sit between the engines and the delay stage,
        // which the `budget_left` range cases rely on.
        rep = b.stages("rep", 2, CStageKind{CStageKind::Ps{num(2)}});
        d = b.delay("d");
        // The only register, index 0, named `r`. That is why `reg(0)` is reported as `r` and
        // `reg(5)` as out of range.
        b.reg("r", e);
        b.observe("ttft");
    }
};

// One expression read at one moment. A null `message` means it must validate with no fault.
struct Case {
    const char* what;
    CExpr e;
    Moment m;
    const char* message;  // nullptr: legal
};

// One validator serves every case in the table. The two branches compare with
// `std::optional<std::string>` and `std::nullopt`, to match the `Fault` type.
void check(const Program& p, const std::vector<Case>& cases) {
    const Validator v(p);
    for (const auto& c : cases) {
        const Fault got = v.expr(c.e, c.m);
        if (c.message) {
            EXPECT_EQ(got, std::optional<std::string>(c.message)) << c.what;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.what;
        }
    }
}

// Expected strings are built from the moment texts, so each message format is checked once per
// variable kind. `tokens` exists in three moments, joined in the order worker, scheduler, claim
// over iterations.
TEST(ValidatorExpr, ContextVariables) {
    Fixture fx;
    const std::string tokens_in_statement = std::string("`tokens` is read in ") + kStatement +
                                            ", but it exists only in " + kWorker + " or " + kScheduler + " or " +
                                            kClaimIter;
    const std::string waited_in_preempt =
        std::string("`waited` is read in ") + kPreemptKey + ", but it exists only in " + kQueueKey;
    const std::string finished_in_taking =
        std::string("`request.finished` is read in ") + kTaking + ", but it exists only in " + kGiveBack;
    const std::string input_in_header = std::string("`request.input` is read in ") + kHeader +
                                        ", but it exists only in " + kTaking + " or " + kGiveBack;
    // `now` is accepted in statements, headers, queue keys and at end, but a gauge and a claim's
    // `given` each reject it with their own reason. The last case has two bad operands, and only
    // `waited`, the left one, is reported.
    check(fx.b.p, {
                      {"waited in queue keys", ctx(CtxVar::Waited), Moment::QueueKey, nullptr},
                      {"waited in a preempt key", ctx(CtxVar::Waited), Moment::PreemptKey, waited_in_preempt.c_str()},
                      {"tokens in a statement", ctx(CtxVar::Ntok), Moment::Statement, tokens_in_statement.c_str()},
                      {"tokens in the worker", ctx(CtxVar::Ntok), Moment::Worker, nullptr},
                      {"residents in a budget", ctx(CtxVar::Nres), Moment::Budget, nullptr},
                      {"present in a ps capacity", ctx(CtxVar::N), Moment::PsCapacity, nullptr},
                      {"position in a preempt key", ctx(CtxVar::Position), Moment::PreemptKey, nullptr},
                      {"request.finished in taking", ctx(CtxVar::Finished), Moment::Taking,
                       finished_in_taking.c_str()},
                      {"request.input in a hold header", ctx(CtxVar::Input), Moment::HoldHeader,
                       input_in_header.c_str()},
                      {"request.preempted in taking", ctx(CtxVar::Requeued), Moment::Taking, nullptr},
                      {"now in a statement", ctx(CtxVar::Now), Moment::Statement, nullptr},
                      {"now in a header", ctx(CtxVar::Now), Moment::HoldHeader, nullptr},
                      {"now in queue keys", ctx(CtxVar::Now), Moment::QueueKey, nullptr},
                      {"now at end", ctx(CtxVar::Now), Moment::ClaimEnd, nullptr},
                      {"now in a gauge", ctx(CtxVar::Now), Moment::GaugeRead,
                       "a gauge may not read `now`: it changes between events, and a gauge is held constant between "
                       "them"},
                      {"now in a given", ctx(CtxVar::Now), Moment::ClaimGiven,
                       "a claim's `given` may not read `now`: it is a condition on one session's attributes"},
                      {"the left operand first", add(ctx(CtxVar::Waited), ctx(CtxVar::Ntok)), Moment::Statement,
                       "`waited` is read in a session statement, a run or a hold's cache, read when the session gets "
                       "there, but it exists only in a pool's queue keys, read before selecting a waiting session"},
                  });
}

// The session-less moments reject `attr(99)` with a session message, shown with the name `?`, not
// a range fault. So for those moments the session rule is checked before the slot range, while a
// statement, a `given` and a serve key report the range.
TEST(ValidatorExpr, Attributes) {
    Fixture fx;
    const Slot x = fx.x, h = fx.h;
    check(fx.b.p,
          {
              {"x in a statement", attr(x), Moment::Statement, nullptr},
              {"out of range in a statement", attr(99), Moment::Statement, "attribute slot 99 out of range"},
              {"out of range in a given", attr(99), Moment::ClaimGiven, "attribute slot 99 out of range"},
              {"hidden in a statement", attr(h), Moment::Statement, nullptr},
              {"hidden in a given", attr(h), Moment::ClaimGiven, nullptr},
              {"hidden in a header", attr(h), Moment::HoldHeader,
               "`h` is hidden from the scheduler, but is read in a hold's header, read at admission"},
              {"hidden in giving back", attr(h), Moment::GiveBack,
               "`h` is hidden from the scheduler, but is read in an engine's `cache` or a connector's `save`, read "
               "when the request gives its pools back"},
              {"out of range in a serve key", attr(99), Moment::ServeKey, "attribute slot 99 out of range"},
              {"x in a ps capacity", attr(x), Moment::PsCapacity,
               "`x` is a session attribute, and a ps stage's capacity has no session"},
              {"out of range in the worker", attr(99), Moment::Worker,
               "`?` is a session attribute, and an engine's `worker` has no session"},
              {"x in a gauge", attr(x), Moment::GaugeRead, "`x` is a session attribute, and a gauge has no session"},
              {"x over iterations", attr(x), Moment::ClaimIteration,
               "`x` is a session attribute, and a claim over iterations reads the engine, not a session"},
              {"x at end", attr(x), Moment::ClaimEnd,
               "`x` is a session attribute, and a claim `at end` reads the run, not a session"},
          });
}

// `a bad draw in a claim` has no arguments, yet it gets the claim rule, not the argument count, so
// the moment rule wins. A register is readable in a budget, a gauge and a claim over iterations,
// but not in statements or at give-back. A cost's operand is checked at the cost's own moment:
// `waited` passes in a queue key, while `remaining` fails in a statement.
TEST(ValidatorExpr, DrawsAggregatesRegistersAndCosts) {
    Fixture fx;
    const std::string agg_in_statement =
        std::string("`total(…)` aggregates the run's observations and is read only by a claim `at end`, but is read in ") +
        kStatement;
    const std::string reg_in_statement =
        std::string("`r` is an engine's register (`state`), which its schedule reads; it is read in ") + kStatement;
    check(fx.b.p,
          {
              {"a draw in a statement", expo(1), Moment::Statement, nullptr},
              {"uniform with one argument", draw(DistKind::Uniform, {num(1)}), Moment::Statement,
               "`~uniform` takes 2 argument(s), got 1"},
              {"bernoulli with two", draw(DistKind::Bernoulli, {num(1), num(2)}), Moment::Statement,
               "`~bernoulli` takes 1 argument(s), got 2"},
              {"a draw's argument", draw(DistKind::H2, {num(1), attr(99)}), Moment::Statement,
               "attribute slot 99 out of range"},
              {"a draw in a gauge", expo(1), Moment::GaugeRead,
               "a gauge may not draw (`~`): it reads the state, and a draw would move the run's streams"},
              {"a bad draw in a claim", draw(DistKind::Uniform, {}), Moment::ClaimEnd,
               "a claim may not draw (`~`): it reads and does not act, and a draw would move the run's streams"},
              {"a draw in a given", expo(1), Moment::ClaimGiven,
               "a claim may not draw (`~`): it reads and does not act, and a draw would move the run's streams"},
              {"an aggregate at end", CExpr::agg(Agg::Total, 1), Moment::ClaimEnd, nullptr},
              {"an aggregate of a missing observation", CExpr::agg(Agg::Largest, 7), Moment::ClaimEnd,
               "observation 7 out of range"},
              {"an aggregate in a statement", CExpr::agg(Agg::Total, 0), Moment::Statement, agg_in_statement.c_str()},
              {"a prefix total over iterations", CExpr::agg(Agg::PrefixTotal, 0), Moment::ClaimIteration,
               "`prefix_total(…)` aggregates the run's observations and is read only by a claim `at end`, but is "
               "read in a claim over iterations, read when an iteration starts"},
              {"a register in a statement", reg(0), Moment::Statement, reg_in_statement.c_str()},
              {"a register in giving back", reg(0), Moment::GiveBack,
               "`r` is an engine's register (`state`), which its schedule reads; it is read in an engine's `cache` "
               "or a connector's `save`, read when the request gives its pools back"},
              {"a register in a budget", reg(0), Moment::Budget, nullptr},
              {"a register in a gauge", reg(0), Moment::GaugeRead, nullptr},
              {"a register over iterations", reg(0), Moment::ClaimIteration, nullptr},
              {"a missing register", reg(5), Moment::Budget, "register 5 out of range"},
              {"a cost of a pool", units(fx.p, 3), Moment::Statement, nullptr},
              {"a cost outside the pools", units(9, 3), Moment::Statement, "cost resource is out of range"},
              {"a joint out of order", CExpr::cost(CostTarget::joint_of({CostTarget::stage(1), CostTarget::pool(0)}),
                                                   num(1)),
               Moment::Statement, "joint cost resources must be distinct, sorted, and non-nested"},
              {"a cost's operand", units(fx.p, ctx(CtxVar::Waited)), Moment::QueueKey, nullptr},
              {"a cost's operand in a statement", units(fx.p, ctx(CtxVar::Remaining)), Moment::Statement,
               "`remaining` is read in a session statement, a run or a hold's cache, read when the session gets "
               "there, but it exists only in an engine's `advance running by (…)` keys or an `only`, read for each "
               "running session"},
          });
}

// State-reading functions such as `queue` and `holders` are rejected in a claim's `given` and at
// end. `work` and `price` are rejected over iterations. A function's arguments are checked by the
// same moment rules as the call, so `tokens` passes in the worker.
TEST(ValidatorExpr, Functions) {
    Fixture fx;
    const CRef e = ref(fx.e);
    // `ref(fx.e, 5)` covers the stages from `e` through `d`. The fault names `rep`, the first
    // member that is not an engine, not `d`. In `the moment before the count`, `work` with no
    // arguments hits the gauge rule before the arity check. In the last case, the index's range
    // fault comes before the rule that `q` is not an engine.
    check(fx.b.p,
          {
              {"queue in a gauge", on_stage(Fun::Queue, ref(fx.q)), Moment::GaugeRead, nullptr},
              {"queue over iterations", on_stage(Fun::Queue, ref(fx.q)), Moment::ClaimIteration, nullptr},
              {"used in a statement", on_pool(Fun::Used, ref(fx.p)), Moment::Statement, nullptr},
              {"queue in a given", on_stage(Fun::Queue, ref(fx.q)), Moment::ClaimGiven,
               "`queue(…)` reads the deployment's state, and a claim's `given` reads the session's attributes and the "
               "constants"},
              {"holders at end", on_pool(Fun::Holders, ref(fx.p)), Moment::ClaimEnd,
               "`holders(…)` reads the deployment's state, and a claim `at end` reads the constants, `now` and the "
               "aggregates of the observations"},
              {"work in a gauge", on_stage(Fun::Work, ref(fx.q)), Moment::GaugeRead,
               "a gauge may not read `work(…)`: the work left drains between events, and a gauge is held constant "
               "between them"},
              {"work over iterations", on_stage(Fun::Work, ref(fx.q)), Moment::ClaimIteration,
               "a claim over iterations may not read `work(…)`: it reads the deployment as the iteration starts "
               "through `queue`, `busy`, `used`, `free`, `holders` and `queued` (`work` drains between events, "
               "`budget_left` plans an iteration, `cachedin` is a session's)"},
              {"price over iterations", CExpr::call(Fun::Price, {arg_stage(ref(fx.q)), arg_expr(num(1)),
                                                                 arg_expr(num(2))}),
               Moment::ClaimIteration,
               "a claim over iterations may not read `price(…)`: it reads the deployment as the iteration starts "
               "through `queue`, `busy`, `used`, `free`, `holders` and `queued` (`work` drains between events, "
               "`budget_left` plans an iteration, `cachedin` is a session's)"},
              {"cachedin in a gauge", on_pool(Fun::CachedIn, ref(fx.p)), Moment::GaugeRead,
               "`cachedin` is the session's own cached prefix, and a gauge has no session"},
              {"allocated in a gauge", on_pool(Fun::Allocated, ref(fx.p)), Moment::GaugeRead,
               "`allocated` is the session's own allocation, and a gauge has no session"},
              {"budget_left in a budget", on_stage(Fun::BudgetLeft, e), Moment::Budget,
               "an engine's `tokens cap` or `each at most` may not read `budget_left(…)`: budget_left plans an "
               "iteration from a `tokens cap`, so a `tokens cap` that reads it can read itself"},
              {"budget_left in a preempt key", on_stage(Fun::BudgetLeft, e), Moment::PreemptKey,
               "a preempt key may not read `budget_left(…)`: a victim is chosen while the iteration that would "
               "answer it is being planned"},
              {"budget_left in a gauge", on_stage(Fun::BudgetLeft, e), Moment::GaugeRead,
               "a gauge may not read `budget_left(…)`: it plans the next iteration, which evaluates the engine's "
               "`tokens cap` and may draw"},
              {"budget_left in a scheduler", on_stage(Fun::BudgetLeft, e), Moment::Scheduler, nullptr},
              {"budget_left of a fifo", on_stage(Fun::BudgetLeft, ref(fx.q)), Moment::Scheduler,
               "`budget_left(q)`: `q` is a fifo stage; only an engine has a token budget (`tokens cap`)"},
              {"budget_left of a family member", on_stage(Fun::BudgetLeft, at(fx.rep, 2, num(1))), Moment::Worker,
               "`budget_left(rep)`: a member of `rep` is a ps stage; only an engine has a token budget (`tokens cap`)"},
              {"budget_left over engines, then a family", on_stage(Fun::BudgetLeft, ref(fx.e, 5)), Moment::Worker,
               "`budget_left(rep)`: a member of `rep` is a ps stage; only an engine has a token budget (`tokens cap`)"},
              {"budget_left of a delay", on_stage(Fun::BudgetLeft, ref(fx.d)), Moment::Worker,
               "`budget_left(d)`: `d` is a delay stage; only an engine has a token budget (`tokens cap`)"},
              {"min with one argument", call(Fun::Min, {num(1)}), Moment::Statement, "`min` takes 2 argument(s), got 1"},
              {"sqrt with two", call(Fun::Sqrt, {num(1), num(4)}), Moment::GaugeRead,
               "`sqrt` takes 1 argument(s), got 2"},
              {"the moment before the count", CExpr::call(Fun::Work, {}), Moment::GaugeRead,
               "a gauge may not read `work(…)`: the work left drains between events, and a gauge is held constant "
               "between them"},
              {"used of a stage", on_stage(Fun::Used, ref(fx.q)), Moment::Statement, "`used` expects a pool here"},
              {"price with a pool in second place",
               CExpr::call(Fun::Price, {arg_stage(ref(fx.q)), arg_pool(ref(fx.p)), arg_expr(num(2))}),
               Moment::Statement, "`price` expects an expression here"},
              {"price with two", CExpr::call(Fun::Price, {arg_stage(ref(fx.q)), arg_expr(num(1))}), Moment::Statement,
               "`price` takes 3 argument(s), got 2"},
              {"abs of a stage", on_stage(Fun::Abs, ref(fx.q)), Moment::Statement, "`abs` expects an expression here"},
              {"the arguments' own rules", call(Fun::Max, {num(1), ctx(CtxVar::Ntok)}), Moment::Worker, nullptr},
              {"an argument's reference", on_pool(Fun::Free, ref(7)), Moment::Statement,
               "pool reference 7..8 out of range"},
              {"the argument before the engine rule", on_stage(Fun::BudgetLeft, at(fx.q, 1, attr(99))),
               Moment::ServeKey, "attribute slot 99 out of range"},
          });
}

// Reference ranges are printed as half-open `start..end`. A range must have at least one member
// and must end within the count. A constant index is folded and must be a whole number from 0 to
// size−1: 1.5, 1+(−2)=−1 and infinity all fail. A gauge or a claim may only use an index written
// as a number literal, so even the folded 0+1 is rejected there.
TEST(ValidatorCref, RangesAndIndices) {
    Fixture fx;
    const Validator v(fx.b.p);
    struct RefCase {
        const char* what;
        CRef r;
        Moment m;
        const char* message;
    };
    const RefCase cases[] = {
        {"a whole family", ref(0, 4), Moment::Statement, nullptr},
        {"past the end", ref(3, 3), Moment::Statement, "pool reference 3..6 out of range"},
        {"no members", ref(0, 0), Moment::Statement, "pool reference 0..0 out of range"},
        {"an overflowing end", ref(UINT64_MAX, 2), Moment::Statement,
         "pool reference 18446744073709551615..18446744073709551617 out of range"},
        {"a constant index 4", at(0, 4, num(4)), Moment::Statement, "pool index 4: a member of an array of 4 is 0 to 3"},
        {"a fractional index", at(0, 4, num(1.5)), Moment::Statement,
         "pool index 1.5: a member of an array of 4 is 0 to 3"},
        {"a folded negative index", at(0, 4, add(num(1), num(-2))), Moment::Statement,
         "pool index -1: a member of an array of 4 is 0 to 3"},
        {"an infinite index", at(0, 4, num(INFINITY)), Moment::Statement,
         "pool index inf: a member of an array of 4 is 0 to 3"},
        {"an attribute index", at(0, 4, attr(fx.x)), Moment::Statement, nullptr},
        {"an index read in its moment", at(0, 4, ctx(CtxVar::Ntok)), Moment::Statement,
         "`tokens` is read in a session statement, a run or a hold's cache, read when the session gets there, but it "
         "exists only in an engine's `worker`, read after the iteration is formed or an engine's `scheduler`, read "
         "as the iteration is formed or a claim over iterations, read when an iteration starts"},
        {"a gauge's literal index", at(0, 4, num(1)), Moment::GaugeRead, nullptr},
        {"a gauge's attribute index", at(0, 4, attr(fx.x)), Moment::GaugeRead,
         "a gauge's pool index is a number in range (`kv[0]`, or an aggregate's `kv[k]`), not one read from the "
         "state"},
        {"a gauge's index 4", at(0, 4, num(4)), Moment::GaugeRead,
         "a gauge's pool index is a number in range (`kv[0]`, or an aggregate's `kv[k]`), not one read from the "
         "state"},
        {"a gauge's folded index", at(0, 4, add(num(0), num(1))), Moment::GaugeRead,
         "a gauge's pool index is a number in range (`kv[0]`, or an aggregate's `kv[k]`), not one read from the "
         "state"},
        {"a claim's attribute index", at(0, 4, attr(fx.x)), Moment::ClaimIteration,
         "a claim's pool index is a number in range (`kv[0]`, or an aggregate's `kv[k]`), not one read from the "
         "state"},
    };
    for (const auto& c : cases) {
        // The member count and kind name are passed in, so one check serves pools and stages. The
        // kind text appears in each message.
        const Fault got = v.cref(c.r, fx.b.p.pools.size(), "pool", c.m);
        if (c.message) {
            EXPECT_EQ(got, std::optional<std::string>(c.message)) << c.what;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.what;
        }
    }
    // Passing "stage" turns the gauge and claim index message into "a claim's stage index", as
    // this check expects.
    EXPECT_EQ(v.cref(at(3, 2, attr(fx.x)), fx.b.p.stages.size(), "stage", Moment::ClaimIteration),
              std::optional<std::string>("a claim's stage index is a number in range (`kv[0]`, or an aggregate's "
                                         "`kv[k]`), not one read from the state"));
}

TEST(ValidatorAttr, Slots) {
    Fixture fx;
    const Validator v(fx.b.p);
    // `attr` checks only the slot range. Being hidden depends on the moment, so `h` passes here,
    // while 11, the first slot after `h`, is out of range.
    EXPECT_EQ(v.attr(fx.h), std::nullopt);
    EXPECT_EQ(v.attr(11), std::optional<std::string>("attribute slot 11 out of range"));
}

}  // namespace
}  // namespace vorn::ir
