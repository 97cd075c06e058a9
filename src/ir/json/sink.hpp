#pragma once
// Where the descriptions write: the IR file's pretty text (`PrettyWriter`) or the in-memory JSON
// value (`ValueBuilder`). Both receive the same calls, so a record's value has the shape of its
// text key for key and element for element.

#include <cstdint>
#include <string_view>

namespace vorn::ir::json {

class Sink {
public:
    virtual ~Sink() = default;

    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    virtual void unsigned_integer(std::uint64_t value) = 0;
    // A finite float (the caller writes null, or a string, for the others).
    virtual void finite_float(double value) = 0;
    virtual void string(std::string_view value) = 0;

    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void begin_object() = 0;
    // The key of the next member; its value follows.
    virtual void key(std::string_view key) = 0;
    virtual void end_object() = 0;

    // Around the writing of each expression, its subexpressions' nested within: a sink that
    // measures how deep expressions nest counts them; the others ignore them.
    virtual void begin_expression() {}
    virtual void end_expression() {}
};

}  // namespace vorn::ir::json
