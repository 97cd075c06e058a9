// The IR file's pretty text writer, `PrettyWriter`: brackets, separators and indentation.

#include "ir/json/writer.hpp"

#include "platform/assert.hpp"
#include "platform/interrupt.hpp"
#include "platform/json_text.hpp"
#include "platform/num_text_json.hpp"

namespace vorn::ir::json {

namespace {

// Values and keys written between two looks at the interrupt: a look costs about as much as a
// short value, so this keeps it out of sight while a stop lands within microseconds.
constexpr std::uint32_t kValuesPerLook = 4096;

}  // namespace

const char* WriteStopped::what() const noexcept { return platform::kStopped.data(); }

// Every value and key counts. Each 4096th one polls the interrupt; since 2^32 is a multiple of
// 4096, the cadence holds even when `steps_` wraps around.
void PrettyWriter::step() {
    if (++steps_ % kValuesPerLook == 0 && platform::interrupted()) throw WriteStopped();
}

// This adds the pending bytes to the count and lets them go, so `size()` stays `counted_` plus
// whatever is still held.
void PrettyWriter::settle() {
    if (!measuring_) return;
    counted_ += out_.size();
    out_.clear();
}

// A line break is counted rather than written: depth 3 counts 7 bytes, the newline plus six
// spaces.
void PrettyWriter::newline_indent(std::size_t depth) {
    if (measuring_) {
        settle();
        counted_ += 1 + 2 * std::uint64_t{depth};
        return;
    }
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
}

// After a key, the value follows on the same line after ": ", since `key` already placed the comma
// and the line break. In an array, every element but the first is preceded by a comma, and each
// starts its own line.
void PrettyWriter::before_value() {
    step();
    if (stack_.empty() || !stack_.back().array) return;  // top level, or after a key
    Frame& f = stack_.back();
    if (f.any) out_.push_back(',');
    f.any = true;
    newline_indent(stack_.size());
}

void PrettyWriter::null() {
    before_value();
    out_ += "null";
}

void PrettyWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void PrettyWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    platform::append_unsigned(out_, value);
}

void PrettyWriter::finite_float(double value) {
    before_value();
    platform::append_ir_float(out_, value);
}

void PrettyWriter::string(std::string_view value) {
    before_value();
    platform::append_json_string(out_, value);
}

// The opening bracket is placed like any value in its parent (separator and indentation), and then
// a new frame with no members yet is pushed.
void PrettyWriter::open(char bracket, bool array) {
    before_value();
    out_.push_back(bracket);
    stack_.push_back(Frame{array, false});
}

// An empty container closes right after its opening bracket, giving "[]" or "{}". Otherwise the
// closing bracket goes on a new line at the parent's depth, which is the stack size after the pop:
// "[\n  1\n]".
void PrettyWriter::close(char bracket) {
    VORN_ASSERT(!stack_.empty(), "closing a JSON container that is not open");
    const bool any = stack_.back().any;
    stack_.pop_back();
    if (any) newline_indent(stack_.size());
    out_.push_back(bracket);
}

void PrettyWriter::begin_array() { open('[', true); }
void PrettyWriter::end_array() {
    VORN_ASSERT(!stack_.empty() && stack_.back().array, "closing an array that is not open");
    close(']');
}
void PrettyWriter::begin_object() { open('{', false); }
void PrettyWriter::end_object() {
    VORN_ASSERT(!stack_.empty() && !stack_.back().array, "closing an object that is not open");
    close('}');
}

void PrettyWriter::key(std::string_view key) {
    VORN_ASSERT(!stack_.empty() && !stack_.back().array, "a key outside an object");
    step();
    Frame& f = stack_.back();
    if (f.any) out_.push_back(',');
    f.any = true;
    newline_indent(stack_.size());
    platform::append_json_string(out_, key);
    out_ += ": ";
}

}  // namespace vorn::ir::json
