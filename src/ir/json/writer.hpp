#pragma once
// The IR file's pretty text: two-space indentation per enclosing array or object, one member or
// element per line, "key": value with one blank after the colon, empty arrays and objects as
// "[]" and "{}", and no line break after the last closing bracket.
//
// Its measure (`PrettyWriter::measuring()`) lays the text out alike and keeps only its length:
// the text of a deep program outgrows what it is written from (every line is indented by its
// depth), so its size is known before any of it is written.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "ir/json/sink.hpp"

namespace vorn::ir::json {

// The writing (or measuring) of a text that the thread's interrupt asked to stop
// (platform/interrupt.hpp): the writer looks once per `kValuesPerLook` values and keys and leaves
// through this exception, whose `what` is `platform::kStopped`.
class WriteStopped : public std::exception {
public:
    const char* what() const noexcept override;
};

class PrettyWriter final : public Sink {
public:
    PrettyWriter() = default;
    // A writer that counts the bytes of the text and keeps none of it.
    static PrettyWriter measuring() {
        PrettyWriter w;
        w.measuring_ = true;
        return w;
    }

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

    // Room for a text of `bytes` (a measure's count), so that writing never moves what is written:
    // a long document's buffer, doubled as it grows, would copy tens of megabytes at a time, with
    // no look at the interrupt in between.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // The bytes of the text laid out so far (a measure's count, or the text's length).
    std::uint64_t size() const { return counted_ + out_.size(); }

private:
    struct Frame {
        bool array = false;
        bool any = false;  // a member or element has been written
    };
    void before_value();
    void open(char bracket, bool array);
    void close(char bracket);
    void newline_indent(std::size_t depth);
    // A measure counts what the text holds so far and lets it go, so that it holds no more than a
    // value or a few brackets at a time.
    void settle();
    // Counts a value or key, and looks at the interrupt once per `kValuesPerLook` of them.
    void step();

    std::string out_;
    std::vector<Frame> stack_;
    bool measuring_ = false;
    std::uint64_t counted_ = 0;
    std::uint32_t steps_ = 0;
};

}  // namespace vorn::ir::json
