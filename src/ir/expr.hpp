#pragma once
// The IR's expressions and statements, and every enumeration they use.
//
// Tagged records are `std::variant`s of small structs nested in the record; the variant's index is
// the record's discriminant, in the order the IR file writes the variants, so the simulator can
// dispatch on `kind()` with a plain switch. Children of expressions are owned (deep-copied) by
// `Box`/`MaybeBox`; statements refer to blocks by index into `Program::blocks`.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/box.hpp"

namespace vorn::ir {

using platform::Box;
using platform::MaybeBox;
using platform::Nodes;

// Indices into the program's lists (positions from 0).
using Slot = std::uint64_t;      // into `attrs`
using ObsIdx = std::uint64_t;    // into `observes`
using PoolIdx = std::uint64_t;   // into `pools`
using StageIdx = std::uint64_t;  // into `stages`
using BlockIdx = std::uint64_t;  // into `blocks`
using RegIdx = std::uint64_t;    // into `registers`

// ---------------------------------------------------------------------------------------------
// Small enumerations (variants in discriminant order).

enum class RunMode : std::uint8_t { Plain, Prefill, Decode };
enum class Share : std::uint8_t { MaxMin, Bottleneck };
enum class UnOp : std::uint8_t { Neg, Not };
enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, Pow, Lt, Le, Gt, Ge, Eq, Ne, And, Or };
enum class DistKind : std::uint8_t { Exp, Det, Uniform, Erlang, H2, Bernoulli };
enum class Agg : std::uint8_t { Total, Count, Largest, Smallest, PrefixTotal };

// Built-in functions: the first eight are arithmetic on numbers, the rest read run state.
enum class Fun : std::uint8_t {
    Min, Max, Abs, Floor, Ceil, Sqrt, Exp, Ln,
    Queue, Busy, Work, Used, Free, CachedIn, Allocated, Holders, Queued, Price, BudgetLeft,
    EstLambda, EstRho, EstWait,
};
inline constexpr std::size_t kFunCount = 22;

enum class CtxVar : std::uint8_t {
    Now, Waited, Size, Age, Last, Queued, N, Ntok, Ndec, Npre, Nres, Kvb, Kvp, Attn, Decoding,
    Admission, Remaining, Position, Admitted, Preempted, Demand, Served, Arrived, Input, Output,
    Known, Hit, Finished, Loaded, Requeued,
};
inline constexpr std::size_t kCtxVarCount = 30;

// Where an expression is read; decides what it may read.
enum class Moment : std::uint8_t {
    Statement, HoldHeader, QueueKey, EvictKey, PsCapacity, Budget, Worker, ServeKey, PreemptKey,
    Scheduler, GaugeRead, ClaimGiven, ClaimIteration, ClaimEnd, Taking, GiveBack,
};
inline constexpr std::size_t kMomentCount = 16;

// ---------------------------------------------------------------------------------------------
// Cost targets and value types.

struct CostTarget {
    struct Joint {
        Nodes<CostTarget> targets;
        bool operator==(const Joint&) const = default;
    };
    struct Pool {
        PoolIdx base = 0;
        std::uint64_t count = 1;
        bool operator==(const Pool&) const = default;
    };
    struct Stage {
        StageIdx base = 0;
        std::uint64_t count = 1;
        bool operator==(const Stage&) const = default;
    };
    enum class Kind : std::uint8_t { Joint, Pool, Stage };

    std::variant<Joint, Pool, Stage> v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    static CostTarget pool(PoolIdx base, std::uint64_t count = 1) { return {Pool{base, count}}; }
    static CostTarget stage(StageIdx base, std::uint64_t count = 1) { return {Stage{base, count}}; }
    static CostTarget joint_of(std::vector<CostTarget> ts) { return {Joint{std::move(ts)}}; }

    bool operator==(const CostTarget&) const = default;
    // Joint < Pool < Stage; pools (stages) by base then count; joints element by element.
    std::strong_ordering operator<=>(const CostTarget& o) const;
    // Sorts, removes duplicates, and returns the single target left or a `Joint` of the rest.
    static CostTarget joint(std::vector<CostTarget> targets);
};

struct ValueType {
    struct Size {
        bool operator==(const Size&) const = default;
    };
    struct Value {
        bool operator==(const Value&) const = default;
    };
    struct Cost {
        CostTarget target;
        bool operator==(const Cost&) const = default;
    };
    enum class Kind : std::uint8_t { Size, Value, Cost };

    std::variant<Size, Value, Cost> v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    static ValueType size() { return {Size{}}; }
    static ValueType value() { return {Value{}}; }
    static ValueType cost(CostTarget t) { return {Cost{std::move(t)}}; }
    bool operator==(const ValueType&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Expressions.

struct CExpr;

// One member of a family of pools or stages: without `index` the member at `base`.
struct CRef {
    std::uint64_t base = 0;
    std::uint64_t count = 1;
    MaybeBox<CExpr> index;
    bool operator==(const CRef&) const = default;
};

// A built-in function's argument: a number, a pool or a stage.
struct CArg {
    struct Expr {
        Box<CExpr> e;
        bool operator==(const Expr&) const = default;
    };
    struct Pool {
        CRef r;
        bool operator==(const Pool&) const = default;
    };
    struct Stage {
        CRef r;
        bool operator==(const Stage&) const = default;
    };
    enum class Kind : std::uint8_t { Expr, Pool, Stage };

    std::variant<Expr, Pool, Stage> v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const CArg&) const = default;
};

struct CExpr {
    struct Cost {
        CostTarget target;
        Box<CExpr> x;
        bool operator==(const Cost&) const = default;
    };
    struct Num {
        double v = 0;
        bool operator==(const Num&) const = default;
    };
    struct Attr {
        Slot slot = 0;
        bool operator==(const Attr&) const = default;
    };
    struct Ctx {
        CtxVar var = CtxVar::Now;
        bool operator==(const Ctx&) const = default;
    };
    struct Sample {
        DistKind dist = DistKind::Exp;
        Nodes<CExpr> args;
        bool operator==(const Sample&) const = default;
    };
    struct Call {
        Fun fun = Fun::Min;
        std::vector<CArg> args;
        bool operator==(const Call&) const = default;
    };
    struct Unary {
        UnOp op = UnOp::Neg;
        Box<CExpr> x;
        bool operator==(const Unary&) const = default;
    };
    struct Binary {
        BinOp op = BinOp::Add;
        Box<CExpr> a;
        Box<CExpr> b;
        bool operator==(const Binary&) const = default;
    };
    struct Cond {
        Box<CExpr> c;
        Box<CExpr> a;
        Box<CExpr> b;
        bool operator==(const Cond&) const = default;
    };
    struct Agg {
        ir::Agg agg = ir::Agg::Total;
        ObsIdx obs = 0;
        bool operator==(const Agg&) const = default;
    };
    struct Reg {
        RegIdx reg = 0;
        bool operator==(const Reg&) const = default;
    };
    enum class Kind : std::uint8_t { Cost, Num, Attr, Ctx, Sample, Call, Unary, Binary, Cond, Agg, Reg };

    // A default expression is the number 0: a default `Cost` would hold a default expression in
    // turn, without end.
    std::variant<Cost, Num, Attr, Ctx, Sample, Call, Unary, Binary, Cond, Agg, Reg> v{Num{}};

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <class T>
    const T* as() const { return std::get_if<T>(&v); }
    template <class T>
    T* as() { return std::get_if<T>(&v); }

    bool operator==(const CExpr&) const = default;

    // Builders, for the linker, the codec and tests.
    static CExpr num(double v) { return {Num{v}}; }
    static CExpr attr(Slot s) { return {Attr{s}}; }
    static CExpr ctx(CtxVar c) { return {Ctx{c}}; }
    static CExpr reg(RegIdx r) { return {Reg{r}}; }
    static CExpr agg(ir::Agg g, ObsIdx o) { return {Agg{g, o}}; }
    static CExpr cost(CostTarget t, CExpr x) { return {Cost{std::move(t), std::move(x)}}; }
    static CExpr unary(UnOp op, CExpr x) { return {Unary{op, std::move(x)}}; }
    static CExpr binary(BinOp op, CExpr a, CExpr b) { return {Binary{op, std::move(a), std::move(b)}}; }
    static CExpr cond(CExpr c, CExpr a, CExpr b) { return {Cond{std::move(c), std::move(a), std::move(b)}}; }
    static CExpr sample(DistKind d, std::vector<CExpr> args) { return {Sample{d, std::move(args)}}; }
    static CExpr call(Fun f, std::vector<CArg> args) { return {Call{f, std::move(args)}}; }
};

inline CArg arg_expr(CExpr e) { return {CArg::Expr{std::move(e)}}; }
inline CArg arg_pool(CRef r) { return {CArg::Pool{std::move(r)}}; }
inline CArg arg_stage(CRef r) { return {CArg::Stage{std::move(r)}}; }
inline CRef ref(std::uint64_t base, std::uint64_t count = 1) { return CRef{base, count, {}}; }
inline CRef ref(std::uint64_t base, std::uint64_t count, CExpr index) {
    return CRef{base, count, MaybeBox<CExpr>(std::move(index))};
}

// ---------------------------------------------------------------------------------------------
// Statements.

// A pool taken by a hold or an engine request: its units and optional reserve.
struct HoldPool {
    CRef pool;
    CExpr units;
    std::optional<CExpr> reserve;
    bool operator==(const HoldPool&) const = default;
};

// One segment of a prefix chain: the key naming the content, and its length in units.
struct PrefixSeg {
    CExpr key;
    CExpr len;
    bool operator==(const PrefixSeg&) const = default;
};

struct CStmt {
    struct Turn {
        bool operator==(const Turn&) const = default;
    };
    struct Set {
        Slot slot = 0;
        CExpr e;
        bool operator==(const Set&) const = default;
    };
    struct Observe {
        ObsIdx obs = 0;
        CExpr e;
        bool operator==(const Observe&) const = default;
    };
    struct Lease {
        CRef pool;
        CExpr limit;
        bool operator==(const Lease&) const = default;
    };
    struct Hold {
        std::vector<HoldPool> pools;
        std::optional<CExpr> reuse;
        BlockIdx body = 0;
        std::optional<CExpr> cache;
        std::optional<std::vector<PrefixSeg>> prefix;
        std::optional<Lease> lease;
        bool operator==(const Hold&) const = default;
    };
    struct Grow {
        CRef pool;
        CExpr units;
        bool operator==(const Grow&) const = default;
    };
    struct Shrink {
        CRef pool;
        CExpr units;
        bool operator==(const Shrink&) const = default;
    };
    struct Drop {
        CRef pool;
        bool operator==(const Drop&) const = default;
    };
    struct Release {
        CRef pool;
        bool operator==(const Release&) const = default;
    };
    struct Load {
        CRef pool;
        CExpr units;
        bool operator==(const Load&) const = default;
    };
    struct Run {
        CRef stage;
        RunMode mode = RunMode::Plain;
        CExpr work;
        std::optional<CRef> growing;
        std::vector<CRef> also;
        std::optional<Share> share;
        std::optional<CExpr> latency;
        std::optional<std::uint64_t> poster;
        bool operator==(const Run&) const = default;
    };
    struct Branch {
        CExpr guard;
        BlockIdx then_block = 0;
        BlockIdx else_block = 0;
        bool operator==(const Branch&) const = default;
    };
    struct Loop {
        BlockIdx body = 0;
        bool operator==(const Loop&) const = default;
    };
    struct While {
        CExpr guard;
        BlockIdx body = 0;
        bool operator==(const While&) const = default;
    };
    struct Choose {
        Slot var = 0;
        CExpr count;
        std::vector<CExpr> key;
        bool operator==(const Choose&) const = default;
    };
    struct End {
        bool operator==(const End&) const = default;
    };
    struct Fork {
        BlockIdx body = 0;
        bool operator==(const Fork&) const = default;
    };
    struct Join {
        bool operator==(const Join&) const = default;
    };
    struct Request {
        CRef stage;
        CExpr input;
        CExpr output;
        bool operator==(const Request&) const = default;
    };
    enum class Kind : std::uint8_t {
        Turn, Set, Observe, Hold, Grow, Shrink, Drop, Release, Load, Run, Branch, Loop, While,
        Choose, End, Fork, Join, Request,
    };

    std::variant<Turn, Set, Observe, Hold, Grow, Shrink, Drop, Release, Load, Run, Branch, Loop,
                 While, Choose, End, Fork, Join, Request>
        v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <class T>
    const T* as() const { return std::get_if<T>(&v); }
    template <class T>
    T* as() { return std::get_if<T>(&v); }
    bool operator==(const CStmt&) const = default;
};

using Block = std::vector<CStmt>;

}  // namespace vorn::ir
