#pragma once
// The IR file's form of statements (`ir::CStmt`), of the pool entries and prefix segments that
// holds and engine requests take, and of the run mode, share and side enumerations; and the
// statement's in-memory value, through which statement sites are compared.

#include <array>
#include <string_view>

#include "ir/expr.hpp"
#include "ir/json/codec.hpp"
#include "ir/json/expr_codec.hpp"
#include "ir/json/value.hpp"
#include "ir/program.hpp"

namespace vorn::ir::json {

template <>
struct Codec<ir::CStmt> {
    using Type = ir::CStmt;
    static void write(Sink& s, const ir::CStmt& v);
    static Result<ir::CStmt> read(Reader& r);
};

// A pool entry: [reference, units, reserve or null].
template <>
struct Codec<ir::HoldPool> {
    using Type = ir::HoldPool;
    static void write(Sink& s, const ir::HoldPool& v);
    static Result<ir::HoldPool> read(Reader& r);
};

// A prefix segment: [key, length].
template <>
struct Codec<ir::PrefixSeg> {
    using Type = ir::PrefixSeg;
    static void write(Sink& s, const ir::PrefixSeg& v);
    static Result<ir::PrefixSeg> read(Reader& r);
};

template <>
struct Describe<ir::RunMode> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "RunMode";
    static constexpr std::array<std::string_view, 3> names{"Plain", "Prefill", "Decode"};
};

template <>
struct Describe<ir::Share> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "Share";
    static constexpr std::array<std::string_view, 2> names{"MaxMin", "Bottleneck"};
};

template <>
struct Describe<ir::Side> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "Side";
    static constexpr std::array<std::string_view, 2> names{"Workload", "Server"};
};

// The statement's in-memory value: built by the statement writer's steps, so it equals the
// statement's text key for key; two statements have equal values exactly when they are the same
// variant with equal keys and elements (block indices included). Never fails.
Value serialize(const ir::CStmt& stmt);

}  // namespace vorn::ir::json
