// The in-memory JSON value: its constructors and accessors, its equality, its pretty and compact
// texts, and the sink that builds one from a description.

#include "ir/json/value.hpp"

#include <algorithm>

#include "ir/json/writer.hpp"
#include "platform/assert.hpp"
#include "platform/json_text.hpp"
#include "platform/num_text_json.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir::json {

// Each factory starts from the null value (monostate) and assigns one alternative. `kind()`
// reports the alternative's index, so the variant's alternatives must stay in the same order as
// the enumerators of `Kind`.
Value Value::boolean(bool b) {
    Value v;
    v.v_ = b;
    return v;
}

// Only non-negative integers have this kind. The same quantity built by `number` is a Float, and
// the two compare unequal because they are different alternatives.
Value Value::integer(std::uint64_t u) {
    Value v;
    v.v_ = u;
    return v;
}

Value Value::number(double f) {
    Value v;
    v.v_ = f;
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.v_ = std::move(s);
    return v;
}

Value Value::array(Array elements) {
    Value v;
    v.v_ = std::move(elements);
    return v;
}

// The object starts empty; members enter through `set`, which keeps them sorted by key with no key
// repeated.
Value Value::object() {
    Value v;
    v.v_ = Object{};
    return v;
}

// Each accessor asserts the kind before `std::get`, so asking for the wrong kind fails with a
// readable message rather than a `bad_variant_access` exception.
bool Value::as_bool() const {
    VORN_ASSERT(kind() == Kind::Bool, "JSON value is not a boolean");
    return std::get<bool>(v_);
}

std::uint64_t Value::as_integer() const {
    VORN_ASSERT(kind() == Kind::Integer, "JSON value is not an integer");
    return std::get<std::uint64_t>(v_);
}

double Value::as_float() const {
    VORN_ASSERT(kind() == Kind::Float, "JSON value is not a float");
    return std::get<double>(v_);
}

const std::string& Value::as_string() const {
    VORN_ASSERT(kind() == Kind::String, "JSON value is not a string");
    return std::get<std::string>(v_);
}

const Value::Array& Value::as_array() const {
    VORN_ASSERT(kind() == Kind::Array, "JSON value is not an array");
    return std::get<Array>(v_);
}

// This mutable overload lets `ValueBuilder` append elements in place to the array it is building.
Value::Array& Value::as_array() {
    VORN_ASSERT(kind() == Kind::Array, "JSON value is not an array");
    return std::get<Array>(v_);
}

const Value::Object& Value::as_object() const {
    VORN_ASSERT(kind() == Kind::Object, "JSON value is not an object");
    return std::get<Object>(v_);
}

namespace {

// This is a binary search that uses a comparator taking a member and a bare key, so no string is
// built for the search. It returns the first member whose key is not less than `key`, and it is
// correct only because `set` keeps members sorted.
template <class Obj>
auto lower(Obj& members, std::string_view key) {
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const Value::Member& m, std::string_view k) { return m.key < k; });
}

}  // namespace

// Take keys ["a", "c"]: searching for "b" lands on "c", whose key differs, so the result is
// nullptr.
const Value* Value::find(std::string_view key) const {
    const Object& members = as_object();
    auto it = lower(members, key);
    return it != members.end() && it->key == key ? &it->value : nullptr;
}

// There is no mutable `as_object`, so this overload asserts the kind itself before reaching into
// the variant.
Value* Value::find(std::string_view key) {
    VORN_ASSERT(kind() == Kind::Object, "JSON value is not an object");
    Object& members = std::get<Object>(v_);
    auto it = lower(members, key);
    return it != members.end() && it->key == key ? &it->value : nullptr;
}

// Set keeps keys sorted and distinct. An existing key has its value replaced; otherwise the new
// member is inserted at the lower bound. For example, "b" goes between "a" and "c", shifting the
// later members.
void Value::set(std::string key, Value value) {
    VORN_ASSERT(kind() == Kind::Object, "JSON value is not an object");
    Object& members = std::get<Object>(v_);
    auto it = lower(members, key);
    if (it != members.end() && it->key == key) {
        it->value = std::move(value);
    } else {
        members.insert(it, Member{std::move(key), std::move(value)});
    }
}

// This compares the variants, so the alternative must match (integer 1 never equals float 1.0).
// Objects are sorted with distinct keys, so comparing members pairwise in order ignores the order
// in which they were set.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Recursion goes one level per nesting, so when the stack runs low the rest of the walk continues
// on more stack. Objects are emitted in sorted key order, not the order in which their keys were
// first written.
void write_value(Sink& sink, const Value& value) {
    if (platform::stack_low()) return platform::on_more_stack([&] { write_value(sink, value); });
    switch (value.kind()) {
        case Value::Kind::Null: sink.null(); return;
        case Value::Kind::Bool: sink.boolean(value.as_bool()); return;
        case Value::Kind::Integer: sink.unsigned_integer(value.as_integer()); return;
        case Value::Kind::Float: {
            // A value holds only finite floats (the writers turn the others into null or text).
            sink.finite_float(value.as_float());
            return;
        }
        case Value::Kind::String: sink.string(value.as_string()); return;
        case Value::Kind::Array:
            sink.begin_array();
            for (const Value& e : value.as_array()) write_value(sink, e);
            sink.end_array();
            return;
        case Value::Kind::Object:
            sink.begin_object();
            for (const Value::Member& m : value.as_object()) {
                sink.key(m.key);
                write_value(sink, m.value);
            }
            sink.end_object();
            return;
    }
}

namespace {

// This is the same walk as `write_value` with no whitespace: an array of 1 and null becomes
// [1,null], and an object holding "b" gives {"b":...}.
void append_compact(std::string& out, const Value& value) {
    if (platform::stack_low()) return platform::on_more_stack([&] { append_compact(out, value); });
    switch (value.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
        case Value::Kind::Integer: out += std::to_string(value.as_integer()); return;
        case Value::Kind::Float: platform::append_ir_float(out, value.as_float()); return;
        case Value::Kind::String: platform::append_json_string(out, value.as_string()); return;
        case Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const Value& e : value.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                append_compact(out, e);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const Value::Member& m : value.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                platform::append_json_string(out, m.key);
                out.push_back(':');
                append_compact(out, m.value);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string Value::to_string() const {
    std::string out;
    append_compact(out, *this);
    return out;
}

// With no open container, the value becomes the root, and this may happen only once. Inside an
// array it is appended. Inside an object it is stored under the key given by the last `key` call,
// which is then cleared for the next member.
void ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        VORN_ASSERT(!done_, "a second JSON value at the top level");
        root_ = std::move(v);
        done_ = true;
        return;
    }
    Frame& top = stack_.back();
    if (top.value.kind() == Value::Kind::Array) {
        top.value.as_array().push_back(std::move(v));
    } else {
        top.value.set(std::move(top.key), std::move(v));
        top.key.clear();
    }
}

void ValueBuilder::null() { put(Value()); }
void ValueBuilder::boolean(bool value) { put(Value::boolean(value)); }
void ValueBuilder::unsigned_integer(std::uint64_t value) { put(Value::integer(value)); }
void ValueBuilder::finite_float(double value) { put(Value::number(value)); }
void ValueBuilder::string(std::string_view value) { put(Value::string(std::string(value))); }

// The container is filled while it sits on the stack and joins its parent only when it is closed.
void ValueBuilder::begin_array() { stack_.push_back(Frame{Value::array(), {}}); }

void ValueBuilder::end_array() {
    VORN_ASSERT(!stack_.empty() && stack_.back().value.kind() == Value::Kind::Array,
                "closing an array that is not open");
    // The value is moved out before `pop_back` destroys the frame, and then handed to the
    // enclosing container, or to the root when none is left.
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    put(std::move(v));
}

void ValueBuilder::begin_object() { stack_.push_back(Frame{Value::object(), {}}); }

void ValueBuilder::key(std::string_view key) {
    VORN_ASSERT(!stack_.empty() && stack_.back().value.kind() == Value::Kind::Object,
                "a key outside an object");
    stack_.back().key.assign(key);
}

void ValueBuilder::end_object() {
    VORN_ASSERT(!stack_.empty() && stack_.back().value.kind() == Value::Kind::Object,
                "closing an object that is not open");
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    put(std::move(v));
}

// Clearing `done_` lets the same builder build another value; `root_` is left moved-from.
Value ValueBuilder::take() {
    VORN_ASSERT(done_ && stack_.empty(), "JSON value taken before it was complete");
    done_ = false;
    return std::move(root_);
}

}  // namespace vorn::ir::json
