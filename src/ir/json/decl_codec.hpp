#pragma once
// The IR file's form of the program-level records that are neither statements nor stages: the
// arrival process with its explicit sessions, gauges, claims, registers and routes, and the pools
// with their eviction order, preemption policy and spill clause. Each codec is compiled once, in
// decl_codec.cpp, from its description; none of these records has an in-memory value form.

#include <cstdint>
#include <utility>

#include "ir/json/codec.hpp"
#include "ir/program.hpp"

// Declares the codec of a record whose description lives in a source file of its own.
#define VORN_IR_JSON_SEPARATE_CODEC(T)               \
    template <>                                       \
    struct Codec<T> {                                 \
        using Type = T;                               \
        static void write(Sink& s, const T& v);       \
        static Result<T> read(Reader& r);             \
    }

namespace vorn::ir::json {

// One attribute value of an explicit session: [slot, value].
using AttrValue = std::pair<ir::Slot, double>;

VORN_IR_JSON_SEPARATE_CODEC(AttrValue);
VORN_IR_JSON_SEPARATE_CODEC(ir::SessionInit);
VORN_IR_JSON_SEPARATE_CODEC(ir::CArrival);
VORN_IR_JSON_SEPARATE_CODEC(ir::Gauge);
VORN_IR_JSON_SEPARATE_CODEC(ir::ClaimKind);
VORN_IR_JSON_SEPARATE_CODEC(ir::Claim);
VORN_IR_JSON_SEPARATE_CODEC(ir::Register);
VORN_IR_JSON_SEPARATE_CODEC(ir::Route);

VORN_IR_JSON_SEPARATE_CODEC(ir::CEvict);
VORN_IR_JSON_SEPARATE_CODEC(ir::Preempt);
VORN_IR_JSON_SEPARATE_CODEC(ir::CSpill);
VORN_IR_JSON_SEPARATE_CODEC(ir::CPool);

}  // namespace vorn::ir::json
