#pragma once
// An in-memory JSON value (null, boolean, integer, float, string, array, object), built through
// the same descriptions as the IR file's text, so it has the file's shape. Used where records are
// compared rather than stored: two values are equal when they are of the same kind and equal,
// integers and floats never equal to each other, arrays element by element in order, objects by
// their keys and values in any order.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/json/sink.hpp"
#include "platform/box.hpp"

namespace vorn::ir::json {

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };
    struct Member;
    using Array = platform::Nodes<Value>;
    using Object = platform::Nodes<Member>;  // sorted by key, keys distinct

    Value() = default;  // null
    static Value boolean(bool b);
    static Value integer(std::uint64_t u);
    static Value number(double f);
    static Value string(std::string s);
    static Value array(Array elements = {});
    static Value object();

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    // Accessors of one kind; asking a value of another kind is a fatal error.
    bool as_bool() const;
    std::uint64_t as_integer() const;
    double as_float() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;

    // Objects: the member under `key`, or nullptr; `set` adds or replaces a member.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    void set(std::string key, Value value);

    // Compact JSON text (object keys in sorted order), for diagnostics and test output.
    std::string to_string() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, double, std::string, Array, Object> v_;
};

struct Value::Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// Writes a value through a sink (the pretty text of a value, for instance).
void write_value(Sink& sink, const Value& value);

// Builds one value from the calls of a description's writer.
class ValueBuilder final : public Sink {
public:
    void null() override;
    void boolean(bool value) override;
    void unsigned_integer(std::uint64_t value) override;
    void finite_float(double value) override;
    void string(std::string_view value) override;
    void begin_array() override;
    void end_array() override;
    void begin_object() override;
    void key(std::string_view key) override;
    void end_object() override;

    // The value built; the writer must have closed everything it opened.
    Value take();

private:
    struct Frame {
        Value value;
        std::string key;  // the pending key of an object
    };
    void put(Value v);

    std::vector<Frame> stack_;
    Value root_;
    bool done_ = false;
};

}  // namespace vorn::ir::json
