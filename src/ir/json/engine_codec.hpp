#pragma once
// The IR file's form of stages and of what an engine holds: the stage and its kind, the engine
// record with its serving rule, scheduler statements, request (with its records) and KV
// connector. Each codec is compiled once, in engine_codec.cpp, from its description; none of
// these records has an in-memory value form.

#include "ir/json/codec.hpp"
#include "ir/json/decl_codec.hpp"
#include "ir/program.hpp"

namespace vorn::ir::json {

VORN_IR_JSON_SEPARATE_CODEC(ir::CServe);
VORN_IR_JSON_SEPARATE_CODEC(ir::CIter);
VORN_IR_JSON_SEPARATE_CODEC(ir::RequestRecords);
VORN_IR_JSON_SEPARATE_CODEC(ir::CRequest);
// A connector's load or save: [expression, block].
VORN_IR_JSON_SEPARATE_CODEC(ir::ConnectorPart);
VORN_IR_JSON_SEPARATE_CODEC(ir::CConnector);
VORN_IR_JSON_SEPARATE_CODEC(ir::CStep);
VORN_IR_JSON_SEPARATE_CODEC(ir::CStageKind);
VORN_IR_JSON_SEPARATE_CODEC(ir::CStage);

}  // namespace vorn::ir::json
