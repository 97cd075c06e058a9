#pragma once
// The IR file's pull reader: walks JSON text byte by byte, one token at a time, and places every
// failure as " at line {} column {}". It knows no record; the descriptions in `codec.hpp` drive it.
//
// Placing: a syntax failure is placed at the offending byte (the one that cannot stand there);
// a failure of a typed value at the last byte consumed when it was found (the closing brace of
// an object missing a key, the closing quote of a repeated key). The column counts the characters
// (code points) from the start of the line up to and including the one that byte begins or lies
// in; the empty text gives line 1, column 0.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/nesting.hpp"

namespace vorn::ir::json {

// The outcome of a read step: nothing, or the placed message of the first failure.
using Status = std::expected<void, std::string>;
template <class T>
using Result = std::expected<T, std::string>;

// A JSON number, classified before any typed read: a number without fraction and exponent is an
// integer when it fits (non-negative in 64 bits, negative down to -2^63); everything else,
// "-0" included, is a float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative (always below zero)
    double f = 0;         // Float
    double as_double() const;
    // "integer `5`", "integer `-3`", "floating point `1.5`".
    std::string describe() const;
};

class Reader {
public:
    // Arrays and objects open at once; opening one more fails. The limit is the one every
    // program within the system's nesting limit stays under, so whatever is written reads back;
    // reading recurses along it, each step guarding its stack.
    static constexpr int kMaxDepth = static_cast<int>(platform::kMaxJsonDepth);
    static constexpr int kEnd = -1;

    explicit Reader(std::string_view text) : text_(text) {}

    // Skips whitespace and returns the next byte without consuming it, or `kEnd`.
    int peek();
    std::size_t offset() const { return pos_; }

    // Failures. `fail_here` places the message at the last byte consumed, `fail_next` at the byte
    // after it (the offending byte; the end of the text when there is none).
    std::unexpected<std::string> fail_here(std::string_view message) const;
    std::unexpected<std::string> fail_next(std::string_view message) const;
    // The failure for a value that cannot begin here: the end of the text or a stray byte.
    std::unexpected<std::string> fail_no_value() const;
    // Describes the value at the cursor ("string \"x\"", "integer `5`", "null", "sequence", ...),
    // consuming it when it is a scalar, and fails with "invalid type: {}, expected {}".
    std::unexpected<std::string> invalid_type(std::string_view expected);

    // Tokens; each expects the cursor (after `peek`) on the token's first byte.
    Status string(std::string& out);
    Status number(Number& out);
    // "null", "true" or "false".
    Status literal(std::string_view word);

    // Opens an array or object at the cursor ('[' or '{'), counting it against the depth limit.
    Status open();

    // Arrays: call before each element; false once the closing bracket has been consumed.
    Result<bool> next_element(bool& first);
    // After the last element of a fixed-length array: the closing bracket must follow.
    Status close_fixed();

    // Objects: reads the next key into `key` (false once the closing brace has been consumed);
    // then `colon` before its value.
    Result<bool> next_key(bool& first, std::string& key);
    Status colon();
    // For a one-key object (an enumeration value): the closing brace after the payload.
    Status close_single();

    // Reads and discards one well-formed value.
    Status skip_value();
    // After the document: only whitespace may follow.
    Status finish();

private:
    std::unexpected<std::string> fail_at(std::size_t end, std::string_view message) const;
    Status hex4(std::uint32_t& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    // Arrays and objects opened, and elements begun, so far; every `kOpensPerLook`-th looks at the
    // interrupt.
    std::size_t opened_ = 0;
    static constexpr std::size_t kOpensPerLook = 4096;
    // A long run of whitespace or of a string's bytes is read in pieces of this many bytes, the
    // interrupt looked at between them; once it asks, the read fails with `platform::kStopped`.
    static constexpr std::size_t kBytesPerLook = std::size_t{1} << 20;
    bool stopped_ = false;
};

}  // namespace vorn::ir::json
