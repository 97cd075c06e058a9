// The pretty writer's layout and string escapes, and the value built from the same calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ir/json/value.hpp"
#include "ir/json/codec.hpp"
#include "ir/json/writer.hpp"
#include "platform/interrupt.hpp"

namespace {

using vorn::ir::json::PrettyWriter;
using vorn::ir::json::Sink;
using vorn::ir::json::Value;
using vorn::ir::json::ValueBuilder;

// Drives any Sink through one fixed call sequence that covers every scalar call, empty and
// nonempty arrays and objects, and nesting of both kinds. The pretty writer and ValueBuilder both
// consume it, so the layout test and the value test check the same shape.
void write_sample(Sink& s) {
    s.begin_object();
    s.key("a");
    s.unsigned_integer(1);
    s.key("empty list");
    s.begin_array();
    s.end_array();
    s.key("empty object");
    s.begin_object();
    s.end_object();
    s.key("list");
    s.begin_array();
    s.finite_float(2.5);
    s.begin_object();
    s.key("x");
    s.null();
    s.end_object();
    s.begin_array();
    s.boolean(true);
    s.end_array();
    s.string("s");
    s.end_array();
    s.end_object();
}

// The expected text indents two spaces per nesting level and keeps empty containers on one line as
// [] and {}. A comma follows every element except the last, and nothing follows the final closing
// brace.
TEST(JsonWriter, PrettyLayout) {
    PrettyWriter w;
    write_sample(w);
    EXPECT_EQ(w.take(),
              "{\n"
              "  \"a\": 1,\n"
              "  \"empty list\": [],\n"
              "  \"empty object\": {},\n"
              "  \"list\": [\n"
              "    2.5,\n"
              "    {\n"
              "      \"x\": null\n"
              "    },\n"
              "    [\n"
              "      true\n"
              "    ],\n"
              "    \"s\"\n"
              "  ]\n"
              "}");
}

// With no parent, an empty container still collapses to two characters and gets no newline.
TEST(JsonWriter, EmptyContainersAtTopLevel) {
    PrettyWriter a;
    a.begin_object();
    a.end_object();
    EXPECT_EQ(a.take(), "{}");
    PrettyWriter b;
    b.begin_array();
    b.end_array();
    EXPECT_EQ(b.take(), "[]");
}

// Every string the writer quotes reads back as the same text.
TEST(JsonWriter, StringsReadBack) {
    // The cases cover quote and backslash, the short escapes, and raw control bytes. The length 3
    // is given explicitly so the embedded NUL is kept rather than ending the literal. They also
    // include slash, DEL, multibyte UTF-8 bytes and the empty string.
    const std::string texts[] = {"plain", "a\"b", "back\\slash", "\b\t\n\f\r", std::string("\0\x01\x1f", 3),
                                 "\x0b\x1b", "/\x7f\xC3\xA9\xF0\x9F\x98\x80", ""};
    for (const std::string& text : texts) {
        PrettyWriter w;
        w.string(text);
        // The result is compared with the original bytes, so the test holds whatever escape form
        // the writer picks.
        const auto back = vorn::ir::json::read_text<std::string>(w.text());
        ASSERT_TRUE(back.has_value()) << w.text();
        EXPECT_EQ(*back, text);
    }
}

TEST(JsonValue, BuiltFromTheSameCalls) {
    ValueBuilder b;
    write_sample(b);
    const Value v = b.take();
    ASSERT_EQ(v.kind(), Value::Kind::Object);
    // The four keys are a, empty list, empty object and list.
    EXPECT_EQ(v.as_object().size(), 4u);
    EXPECT_EQ(v.find("a")->as_integer(), 1u);
    EXPECT_TRUE(v.find("empty list")->as_array().empty());
    const auto& list = v.find("list")->as_array();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].as_float(), 2.5);
    EXPECT_TRUE(list[1].find("x")->is_null());
    EXPECT_TRUE(list[2].as_array()[0].as_bool());
    EXPECT_EQ(list[3].as_string(), "s");
    // An absent key yields nullptr.
    EXPECT_EQ(v.find("missing"), nullptr);
    // to_string emits the compact form, with no spaces or newlines.
    EXPECT_EQ(v.to_string(), R"({"a":1,"empty list":[],"empty object":{},"list":[2.5,{"x":null},[true],"s"]})");
}

TEST(JsonValue, Equality) {
    Value a = Value::object();
    a.set("x", Value::integer(1));
    a.set("y", Value::string("s"));
    Value b = Value::object();
    b.set("y", Value::string("s"));
    b.set("x", Value::integer(1));
    EXPECT_EQ(a, b);  // key order carries no meaning

    // c starts as a copy of b, so only the replaced x differs.
    Value c = b;
    c.set("x", Value::number(1.0));
    EXPECT_NE(a, c);  // an integer never equals a float

    Value d = b;
    d.set("z", Value());
    EXPECT_NE(a, d);  // a key holding null differs from no key

    // Arrays compare element by element, in order.
    EXPECT_NE(Value::array({Value::integer(1), Value::integer(2)}),
              Value::array({Value::integer(2), Value::integer(1)}));
    EXPECT_EQ(Value::number(0.5), Value::number(0.5));
    EXPECT_NE(Value::string("1"), Value::integer(1));
    EXPECT_NE(Value(), Value::boolean(false));
}

}  // namespace

namespace {

// Writes a long array of numbers, as a large program's statements would be.
void write_long_array(Sink& s, std::uint64_t values) {
    s.begin_array();
    for (std::uint64_t i = 0; i < values; ++i) s.unsigned_integer(i);
    s.end_array();
}

}  // namespace

// Each writer kind runs twice. In the first run stop is already set. In the second run stop stays
// clear. The inner block ends the first InterruptScope and its flag before the second scope is
// installed.
TEST(JsonWriter, BothPassesStopWhenTheInterruptAsks) {
    for (const bool measuring : {false, true}) {
        {
            std::atomic<bool> stop{true};
            const vorn::platform::InterruptScope scope(vorn::platform::Interrupt{.stop = &stop});
            PrettyWriter w = measuring ? PrettyWriter::measuring() : PrettyWriter();
            // With stop already true, writing a million values must throw WriteStopped. Streaming
            // measuring into the failure message names which writer failed.
            EXPECT_THROW(write_long_array(w, 1'000'000), vorn::ir::json::WriteStopped) << measuring;
            // it looked early on, not at the end
            EXPECT_LT(w.size(), std::uint64_t{100'000}) << measuring;
        }
        std::atomic<bool> stop{false};
        const vorn::platform::InterruptScope scope(vorn::platform::Interrupt{.stop = &stop});
        PrettyWriter w = measuring ? PrettyWriter::measuring() : PrettyWriter();
        write_long_array(w, 100'000);
        // Each of the 100000 values needs at least one digit plus a newline and indent. The size
        // therefore passes 100000 only when no value was dropped.
        EXPECT_GT(w.size(), std::uint64_t{100'000}) << measuring;
    }
}
