#pragma once
// The IR file's form of expressions and of what they hold: `ir::CExpr`, `ir::CArg`, `ir::CRef`,
// `ir::CostTarget`, `ir::ValueType` and the six enumerations of the expression language. Records
// that hold these use `Codec<T>` for them like for any other field.

#include <array>
#include <string_view>

#include "ir/expr.hpp"
#include "ir/json/codec.hpp"

namespace vorn::ir::json {

// Records whose descriptions live in expr_codec.cpp (they are recursive, so their readers and
// writers are compiled once there).
template <>
struct Codec<ir::CExpr> {
    using Type = ir::CExpr;
    static void write(Sink& s, const ir::CExpr& v);
    static Result<ir::CExpr> read(Reader& r);
};

template <>
struct Codec<ir::CArg> {
    using Type = ir::CArg;
    static void write(Sink& s, const ir::CArg& v);
    static Result<ir::CArg> read(Reader& r);
};

template <>
struct Codec<ir::CRef> {
    using Type = ir::CRef;
    static void write(Sink& s, const ir::CRef& v);
    static Result<ir::CRef> read(Reader& r);
};

template <>
struct Codec<ir::CostTarget> {
    using Type = ir::CostTarget;
    static void write(Sink& s, const ir::CostTarget& v);
    static Result<ir::CostTarget> read(Reader& r);
};

template <>
struct Codec<ir::ValueType> {
    using Type = ir::ValueType;
    static void write(Sink& s, const ir::ValueType& v);
    static Result<ir::ValueType> read(Reader& r);
};

// The enumerations: each value is its variant's name, in declaration order.

template <>
struct Describe<ir::BinOp> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "BinOp";
    static constexpr std::array<std::string_view, 13> names{"Add", "Sub", "Mul", "Div", "Pow", "Lt", "Le",
                                                            "Gt",  "Ge",  "Eq",  "Ne",  "And", "Or"};
};

template <>
struct Describe<ir::UnOp> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "UnOp";
    static constexpr std::array<std::string_view, 2> names{"Neg", "Not"};
};

template <>
struct Describe<ir::DistKind> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "DistKind";
    static constexpr std::array<std::string_view, 6> names{"Exp", "Det", "Uniform", "Erlang", "H2", "Bernoulli"};
};

template <>
struct Describe<ir::Agg> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "Agg";
    static constexpr std::array<std::string_view, 5> names{"Total", "Count", "Largest", "Smallest", "PrefixTotal"};
};

template <>
struct Describe<ir::Fun> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "Fun";
    static constexpr std::array<std::string_view, 22> names{
        "Min",  "Max",  "Abs",  "Floor",    "Ceil",      "Sqrt",    "Exp",    "Ln",
        "Queue", "Busy", "Work", "Used",    "Free",      "CachedIn", "Allocated", "Holders",
        "Queued", "Price", "BudgetLeft", "EstLambda", "EstRho", "EstWait"};
};

template <>
struct Describe<ir::CtxVar> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "CtxVar";
    static constexpr std::array<std::string_view, 30> names{
        "Now",       "Waited",    "Size",     "Age",      "Last",     "Queued",   "N",         "Ntok",
        "Ndec",      "Npre",      "Nres",     "Kvb",      "Kvp",      "Attn",     "Decoding",  "Admission",
        "Remaining", "Position",  "Admitted", "Preempted", "Demand",  "Served",   "Arrived",   "Input",
        "Output",    "Known",     "Hit",      "Finished", "Loaded",   "Requeued"};
};

}  // namespace vorn::ir::json
