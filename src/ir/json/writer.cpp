// The IR file's pretty text writer, `PrettyWriter`: brackets, separators and indentation.

#include "ir/json/writer.hpp"

#include <charconv>

#include "platform/assert.hpp"
#include "platform/num_text_json.hpp"

namespace vorn::ir::json {

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, k - run));
        run = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void PrettyWriter::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
}

void PrettyWriter::before_value() {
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
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void PrettyWriter::finite_float(double value) {
    before_value();
    platform::append_json_float(out_, value);
}

void PrettyWriter::string(std::string_view value) {
    before_value();
    append_quoted(out_, value);
}

void PrettyWriter::open(char bracket, bool array) {
    before_value();
    out_.push_back(bracket);
    stack_.push_back(Frame{array, false});
}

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
    Frame& f = stack_.back();
    if (f.any) out_.push_back(',');
    f.any = true;
    newline_indent(stack_.size());
    append_quoted(out_, key);
    out_ += ": ";
}

}  // namespace vorn::ir::json
