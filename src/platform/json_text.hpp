#pragma once
// Pieces of JSON text shared by every writer in the tree: string literals, unsigned integers and
// the report's float form. The IR file's float notation is `append_ir_float` (num_text_json.hpp).

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::platform {

// Appends the text as a JSON string literal: quotation mark and backslash escaped, the short
// escapes \b \t \n \f \r, \u00xx for the other bytes below 0x20; everything else (solidus, DEL,
// non-ASCII UTF-8) unchanged.
void append_json_string(std::string& out, std::string_view text);
// The same as a new string.
std::string json_string(std::string_view text);

// Appends the decimal digits of `v`.
void append_unsigned(std::string& out, std::uint64_t v);

// Appends a float as reports and run logs write it: `null` when not finite, else the shortest
// round-trip digits without exponent (`shortest_plain`): 100 -> "100", 1e-7 -> "0.0000001".
void append_report_float(std::string& out, double x);

}  // namespace vorn::platform
