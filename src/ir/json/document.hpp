#pragma once
// The IR file: one program as a JSON document of format version 14, written by `to_json` and
// read back, checked and validated by `from_json`.

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ir/json/codec.hpp"
#include "ir/json/decl_codec.hpp"
#include "ir/json/writer.hpp"
#include "ir/program.hpp"

namespace vorn::ir::json {

// The top-level record itself, without the version check or validation.
VORN_IR_JSON_SEPARATE_CODEC(ir::Program);

// `to_json` and `from_json` without the entry point's reading of the stack limit.
std::string write_program(const ir::Program& program);
// The bytes of the program's document as `to_json` writes it, counted without writing it.
std::uint64_t document_size(const ir::Program& program);
std::expected<ir::Program, std::string> read_program(std::string_view text);

}  // namespace vorn::ir::json

namespace vorn::ir {

// The refusal of a program whose document, with a final line break, would pass the largest file
// the system reads (`platform::kMaxFileBytes`): every line of the document is indented two spaces
// per array or object around it, so a program nested thousands of levels deep can pass it (a
// sum of 9,990 terms takes about 1.6 GB). The message gives the size and why.
class TooLargeForFile : public std::length_error {
public:
    explicit TooLargeForFile(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_;
};

// The document's text: the program's 32 keys in order, two-space indented, no final line break.
// The document is measured first: one that would not read back as a file is refused with
// `TooLargeForFile` before any of it is written. Both passes look at the thread's interrupt
// (platform/interrupt.hpp) and leave through `json::WriteStopped` when it asks. Fails in no other
// way: a writer failure is a broken invariant ("IR serialises").
std::string to_json(const Program& program);

// Reads a document: a readable `version` other than 14 is refused first ("IR version {} (this
// interpreter reads {})"); then the full read, whose failures carry the prefix "IR: " and their
// line and column; then validation, whose message is returned unchanged.
std::expected<Program, std::string> from_json(std::string_view text);

}  // namespace vorn::ir
