#pragma once
// The IR file: one program as a JSON document of format version 14, written by `to_json` and
// read back, checked and validated by `from_json`.

#include <expected>
#include <string>
#include <string_view>

#include "ir/json/codec.hpp"
#include "ir/json/decl_codec.hpp"
#include "ir/program.hpp"

namespace vorn::ir::json {

// The top-level record itself, without the version check or validation.
VORN_IR_JSON_SEPARATE_CODEC(ir::Program);

// `to_json` and `from_json` without the entry point's reading of the stack limit.
std::string write_program(const ir::Program& program);
std::expected<ir::Program, std::string> read_program(std::string_view text);

}  // namespace vorn::ir::json

namespace vorn::ir {

// The document's text: the program's 32 keys in order, two-space indented, no final line break.
// Never fails: a writer failure is a broken invariant ("IR serialises").
std::string to_json(const Program& program);

// Reads a document: a readable `version` other than 14 is refused first ("IR version {} (this
// interpreter reads {})"); then the full read, whose failures carry the prefix "IR: " and their
// line and column; then validation, whose message is returned unchanged.
std::expected<Program, std::string> from_json(std::string_view text);

}  // namespace vorn::ir
