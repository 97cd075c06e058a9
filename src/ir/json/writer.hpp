#pragma once
// The IR file's pretty text: two-space indentation per enclosing array or object, one member or
// element per line, "key": value with one blank after the colon, empty arrays and objects as
// "[]" and "{}", and no line break after the last closing bracket.

#include <string>
#include <vector>

#include "ir/json/sink.hpp"

namespace vorn::ir::json {

class PrettyWriter final : public Sink {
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

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    struct Frame {
        bool array = false;
        bool any = false;  // a member or element has been written
    };
    void before_value();
    void open(char bracket, bool array);
    void close(char bracket);
    void newline_indent(std::size_t depth);

    std::string out_;
    std::vector<Frame> stack_;
};

}  // namespace vorn::ir::json
