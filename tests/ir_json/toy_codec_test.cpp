// The generic codec driven by descriptions of small records and enumerations: the write rules,
// the read rules in the object and array forms, scalar kinds, `ir::real`, the four kinds of
// variants, the value form and the nesting limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ir/json/codec.hpp"
#include "platform/box.hpp"
#include "small_thread.hpp"

namespace toy {

// A plain record. Its fields take the default rules, so each is always written and must be present
// on reading, as the missing `count` case shows.
struct Item {
    std::uint64_t base = 0;
    std::uint64_t count = 0;
    bool operator==(const Item&) const = default;
};

// Described as a tuple, so it is written and read as a two-element array [from, to] and refused as
// a map.
struct Span {
    std::uint64_t from = 0;
    double to = 0;
    bool operator==(const Span&) const = default;
};

// Carries one field for each write and read rule. The description's field order gives both the
// written key order and the array-form positions.
struct Toy {
    std::uint32_t version = 0;
    std::string name;
    std::optional<std::string> note;
    std::optional<std::uint64_t> limit;
    std::vector<Item> items;
    std::vector<std::string> tags;
    bool flag = false;
    double horizon = 0;
    double cap = 0;
    std::uint64_t seed = 0;
    std::optional<Span> span;
    bool operator==(const Toy&) const = default;
};

// A one-field record whose description name, "Version", is what its error messages use.
struct Ver {
    std::uint32_t version = 0;
    bool operator==(const Ver&) const = default;
};

// One field of each scalar kind, every one defaulted so a test can give just one.
struct Scalars {
    std::uint32_t v32 = 0;
    std::uint64_t v64 = 0;
    // Described without the U64 tag, so its messages say "an unsigned integer" with no bit width,
    // unlike v64.
    std::uint64_t idx = 0;
    double f = 0;
    // Read through ir::real, so besides numbers it takes the strings "inf" and "-inf".
    double r = 0;
    bool b = false;
    std::string s;
    std::vector<std::uint64_t> list;
    std::optional<Span> pair;
};

// Three, two and one names exercise the three phrasings of an expected list: "one of ...", "... or
// ...", and a lone name.
enum class Color : std::uint8_t { Red, Green, Blue };
enum class Answer : std::uint8_t { Yes, No };
enum class Lone : std::uint8_t { Only };

// One alternative of each variant kind: unit, newtype, tuple and struct.
struct Figure {
    struct Dot {
        bool operator==(const Dot&) const = default;
    };
    struct Circle {
        double r = 0;
        bool operator==(const Circle&) const = default;
    };
    struct Rect {
        std::uint64_t w = 0;
        double h = 0;
        bool operator==(const Rect&) const = default;
    };
    struct Label {
        std::string text;
        std::optional<std::uint64_t> size;
        bool bold = false;
        std::optional<Color> color;
        bool operator==(const Label&) const = default;
    };
    // The alternatives are in the same order as the description's variants tuple.
    std::variant<Dot, Circle, Rect, Label> v;
    bool operator==(const Figure&) const = default;
};

// Children are held as the system's own trees hold theirs, which guard their destruction.
struct Node {
    vorn::platform::Nodes<Node> kids;
    bool operator==(const Node&) const = default;
};

}  // namespace toy

namespace vorn::ir::json {

// Fields are listed as field<member>(key). A field given no rules is always written and is
// required on reading.
template <>
struct Describe<toy::Item> {
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Item";
    static constexpr auto fields = std::tuple{field<&toy::Item::base>("base"), field<&toy::Item::count>("count")};
};

// A tuple description has no name, so its messages say "a tuple of size 2".
template <>
struct Describe<toy::Span> {
    static constexpr Shape shape = Shape::Tuple;
    static constexpr auto fields = std::tuple{elem<&toy::Span::from>(), elem<&toy::Span::to>()};
};

template <>
struct Describe<toy::Toy> {
    using T = toy::Toy;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Toy";
    // NullWhenNone writes null, and Optional reads an absent key or null as none. OmitNone,
    // OmitEmpty and OmitFalse leave the key out. Defaulted reads an absent key as the default but
    // still checks a present value, so tags and flag refuse null while limit, an optional, accepts
    // it. ir::real lets cap write infinities as strings, and U64 makes seed's messages name a
    // 64-bit integer.
    static constexpr auto fields = std::tuple{
        field<&T::version>("version"),
        field<&T::name>("name"),
        field<&T::note, Write::NullWhenNone, Read::Optional>("note"),
        field<&T::limit, Write::OmitNone, Read::Defaulted>("limit"),
        field<&T::items>("items"),
        field<&T::tags, Write::OmitEmpty, Read::Defaulted>("tags"),
        field<&T::flag, Write::OmitFalse, Read::Defaulted>("flag"),
        field<&T::horizon>("horizon"),
        field<&T::cap, Write::Always, Read::Required, ir::real>("cap"),
        field<&T::seed, Write::Always, Read::Required, U64>("seed"),
        field<&T::span, Write::NullWhenNone, Read::Optional>("span"),
    };
};

template <>
struct Describe<toy::Ver> {
    static constexpr Shape shape = Shape::Record;
    // The description name replaces the type name in messages, which therefore say "struct
    // Version".
    static constexpr std::string_view name = "Version";
    static constexpr auto fields = std::tuple{field<&toy::Ver::version>("version")};
};

template <>
struct Describe<toy::Scalars> {
    using T = toy::Scalars;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Scalars";
    // Every field is Defaulted, so an object with any subset of the keys reads, and the others
    // keep their initial values.
    static constexpr auto fields = std::tuple{
        field<&T::v32, Write::Always, Read::Defaulted>("v32"),
        field<&T::v64, Write::Always, Read::Defaulted, U64>("v64"),
        field<&T::idx, Write::Always, Read::Defaulted>("idx"),
        field<&T::f, Write::Always, Read::Defaulted>("f"),
        field<&T::r, Write::Always, Read::Defaulted, ir::real>("r"),
        field<&T::b, Write::Always, Read::Defaulted>("b"),
        field<&T::s, Write::Always, Read::Defaulted>("s"),
        field<&T::list, Write::Always, Read::Defaulted>("list"),
        field<&T::pair, Write::Always, Read::Defaulted>("pair"),
    };
};

template <>
struct Describe<toy::Color> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "Color";
    // Names are listed in enumerator order. Reading "Blue" yields Color::Blue, and writing Blue
    // yields "Blue".
    static constexpr std::array<std::string_view, 3> names{"Red", "Green", "Blue"};
};
template <>
struct Describe<toy::Answer> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "Answer";
    static constexpr std::array<std::string_view, 2> names{"Yes", "No"};
};
template <>
struct Describe<toy::Lone> {
    static constexpr Shape shape = Shape::Names;
    static constexpr std::string_view name = "Lone";
    static constexpr std::array<std::string_view, 1> names{"Only"};
};

template <>
struct Describe<toy::Figure> {
    using F = toy::Figure;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "Figure";
    // Points at the std::variant member that the variants tuple describes, one entry per
    // alternative in the same order.
    static constexpr auto variant = &F::v;
    // Circle's element goes through ir::real, so it reads "-inf" and refuses null with the Real
    // message. Label mixes rules, so its array form needs text, counts size and bold as defaulted,
    // and must still reach color.
    static constexpr auto variants = std::tuple{
        unit_variant<F::Dot>("Dot"),
        newtype_variant<F::Circle>("Circle", elem<&F::Circle::r, ir::real>()),
        tuple_variant<F::Rect>("Rect", elem<&F::Rect::w>(), elem<&F::Rect::h>()),
        struct_variant<F::Label>("Label", field<&F::Label::text>("text"),
                                 field<&F::Label::size, Write::OmitNone, Read::Defaulted>("size"),
                                 field<&F::Label::bold, Write::OmitFalse, Read::Defaulted>("bold"),
                                 field<&F::Label::color, Write::NullWhenNone, Read::Optional>("color")),
    };
};

template <>
struct Describe<toy::Node> {
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Node";
    // A node is an object holding its kids list, so each node adds two levels of nesting to the
    // text.
    static constexpr auto fields = std::tuple{field<&toy::Node::kids>("kids")};
};

}  // namespace vorn::ir::json

namespace {

using namespace vorn::ir::json;
using toy::Figure;
using toy::Toy;

// Infinity, written by ir::real fields as a string and by plain double fields as null.
const double kInf = std::numeric_limits<double>::infinity();

// The name holds a quote to test escaping. Horizon 1e16 shows the exponent form `1e+16`, cap is
// infinite so ir::real writes "inf", and span fills the tuple.
Toy full_toy() {
    return Toy{14, "a\"b", "hi", 5, {{0, 1}, {2, 3}}, {"x"}, true, 1e16, kInf, 7, toy::Span{1, 0.5}};
}

// Every omittable field is none, empty or false, and cap -2.0 shows that a whole float keeps its
// `.0`.
Toy minimal_toy() { return Toy{1, "", std::nullopt, std::nullopt, {}, {}, false, 2.5, -2.0, 0, std::nullopt}; }

// The outcome of a read as text: "ok" or the message.
template <class T>
std::string outcome(std::string_view text) {
    auto v = read_text<T>(text);
    return v ? "ok" : v.error();
}

// Keys appear in description order, indented two spaces per level.
TEST(ToyCodec, WritesThePrettyLayoutByTheWriteRules) {
    EXPECT_EQ(write_text(full_toy()),
              "{\n"
              "  \"version\": 14,\n"
              "  \"name\": \"a\\\"b\",\n"
              "  \"note\": \"hi\",\n"
              "  \"limit\": 5,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"base\": 0,\n"
              "      \"count\": 1\n"
              "    },\n"
              "    {\n"
              "      \"base\": 2,\n"
              "      \"count\": 3\n"
              "    }\n"
              "  ],\n"
              "  \"tags\": [\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"flag\": true,\n"
              "  \"horizon\": 1e+16,\n"
              "  \"cap\": \"inf\",\n"
              "  \"seed\": 7,\n"
              "  \"span\": [\n"
              "    1,\n"
              "    0.5\n"
              "  ]\n"
              "}");
    // Null when none stays, left out when none / empty / false go.
    EXPECT_EQ(write_text(minimal_toy()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"name\": \"\",\n"
              "  \"note\": null,\n"
              "  \"items\": [],\n"
              "  \"horizon\": 2.5,\n"
              "  \"cap\": -2.0,\n"
              "  \"seed\": 0,\n"
              "  \"span\": null\n"
              "}");
}

TEST(ToyCodec, RoundTripsToTheSameValueAndText) {
    Toy negative_inf = full_toy();
    negative_inf.cap = -kInf;
    // Negative zero compares equal to 0.0, so the loop checks its sign separately with signbit.
    negative_inf.horizon = -0.0;
    Toy huge = minimal_toy();
    // The largest u64 and u32, which must come back exactly.
    huge.seed = std::numeric_limits<std::uint64_t>::max();
    huge.version = std::numeric_limits<std::uint32_t>::max();
    // The explicit length of 7 keeps every byte, including the control byte, the escaped
    // characters and a two-byte UTF-8 sequence, so both escaping and unescaping are exercised.
    huge.name = std::string("\x01\n\"\\/\xC3\xA9", 7);
    for (const Toy& t : {full_toy(), minimal_toy(), negative_inf, huge}) {
        const std::string text = write_text(t);
        auto back = read_text<Toy>(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, t);
        EXPECT_EQ(std::signbit(back->horizon), std::signbit(t.horizon));
        EXPECT_EQ(write_text(*back), text);
    }
}

// A long list's buffer is grown by the reader itself, its elements moved over a piece at a time:
// whatever the length, around each doubling, every element reads back in its place.
TEST(ToyCodec, LongListsReadBackInOrder) {
    // The sizes sit just below, at and just above 4096 and 8192, plus one well beyond, so the
    // reader's buffer grows across each doubling.
    for (const std::uint64_t n : {4095, 4096, 4097, 8192, 8193, 40000}) {
        std::vector<toy::Item> items;
        std::vector<std::string> tags;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Each item's pair (i, n - i) is unique, so a misplaced, lost or duplicated element
            // breaks the equality.
            items.push_back(toy::Item{i, n - i});
            tags.push_back("tag " + std::to_string(i));
        }
        auto items_back = read_text<std::vector<toy::Item>>(write_text(items));
        ASSERT_TRUE(items_back) << items_back.error();
        EXPECT_EQ(*items_back, items) << n << " items";
        auto tags_back = read_text<std::vector<std::string>>(write_text(tags));
        ASSERT_TRUE(tags_back) << tags_back.error();
        EXPECT_EQ(*tags_back, tags) << n << " tags";
    }
}

// A plain double has no string form for infinity, so the writer emits null. The reader then
// refuses that null, so this text does not round trip.
TEST(ToyCodec, PlainFloatThatIsNotFiniteIsWrittenAsNullAndRefused) {
    Toy t = minimal_toy();
    t.horizon = kInf;
    const std::string text = write_text(t);
    EXPECT_NE(text.find("\"horizon\": null,"), std::string::npos) << text;
    // Line 6 reads `  "horizon": null,`; the failure stands at the last letter of null.
    EXPECT_EQ(outcome<Toy>(text), "invalid type: null, expected a floating point number at line 6 column 17");
}

struct ReadCase {
    std::string text;
    std::string expected;  // "ok" or the message
};

TEST(ToyCodec, ObjectFormReadRules) {
    // Supplies horizon, cap, seed and span, so each case varies only the keys before them.
    const std::string tail = R"("horizon": 1, "cap": 2, "seed": 3, "span": null)";
    const ReadCase cases[] = {
        {"{}", "missing field `version` at line 1 column 2"},
        {"{\n  \"name\": \"n\"\n}", "missing field `version` at line 3 column 1"},
        {R"({"version": 1, "name": "n", "items": [], )" + tail + "}", "ok"},
        // Keys in any order, the optional key absent, an unknown key skipped with its value.
        {R"({"seed": 3, "comment": {"deep": [1, {"x": null}]}, "items": [], "cap": 2, "horizon": 1, )"
         R"("name": "n", "version": 1})",
         "ok"},
        {R"({"version": 1, "version": 1})", "duplicate field `version` at line 1 column 24"},
        {R"({"version": 1, "name": "n", "note": null, "note": "x"})", "duplicate field `note` at line 1 column 48"},
        {R"({"Version": 1})", "missing field `version` at line 1 column 14"},
        {R"({"\u0076ersion": 1, "name": "n", "items": [], )" + tail + "}", "ok"},
        {R"({"version": 1, "name": "n", )" + tail + "}", "missing field `items` at line 1 column 76"},
        {R"({"version": 1, "name": "n", "items": [], "tags": null, )" + tail + "}",
         "invalid type: null, expected a sequence at line 1 column 53"},
        {R"({"version": 1, "name": "n", "items": [], "flag": null, )" + tail + "}",
         "invalid type: null, expected a boolean at line 1 column 53"},
        {R"({"version": 1, "name": null})", "invalid type: null, expected a string at line 1 column 27"},
        {R"({"version": 1, "name": "n", "items": [], "limit": null, "note": null, )" + tail + "}", "ok"},
        {R"({"version": 1, "name": "n", "items": [{"base": 0}], )" + tail + "}",
         "missing field `count` at line 1 column 49"},
        {R"({"version": 1, "skip": [1,], "name": "n"})", "trailing comma at line 1 column 27"},
        {R"({"version": 1, "items": "x"})", "invalid type: string \"x\", expected a sequence at line 1 column 27"},
        {R"({"version": 1, "span": [1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 26"},
        {R"({"version": 1, "span": [1, 2, 3]})", "trailing characters at line 1 column 31"},
        {R"({"version": 1, "span": {}})", "invalid type: map, expected a tuple of size 2 at line 1 column 23"},
        {R"("toy")", "invalid type: string \"toy\", expected struct Toy at line 1 column 5"},
        {"7", "invalid type: integer `7`, expected struct Toy at line 1 column 1"},
        {R"({"version": 1, "name": "n", "items": [], )" + tail + "} x", "trailing characters at line 1 column 91"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<Toy>(c.text), c.expected) << "text: " << c.text;
    }
    // What the absent keys read as.
    auto t = read_text<Toy>(R"({"version": 1, "name": "n", "items": [], )" + tail + "}");
    ASSERT_TRUE(t);
    // Horizon, given as the integer 1, reads as 1.0. The absent note, limit, tags, flag and span
    // read as none, none, empty, false and none.
    EXPECT_EQ(*t, (Toy{1, "n", std::nullopt, std::nullopt, {}, {}, false, 1.0, 2.0, 3, std::nullopt}));
}

TEST(ToyCodec, ArrayFormReadRules) {
    // The reported length counts the given elements plus the defaulted positions right after them,
    // up to the first position that must be given. Five elements reach tags and flag, positions 5
    // and 6, which are defaulted, so the message says 7, stopping before horizon.
    const ReadCase cases[] = {
        {R"([1, "n", "x", 4, [[0, 1]], ["t"], true, 1, "-inf", 3, [1, 2]])", "ok"},
        // Position 10 (span) is optional: the array form needs it.
        {R"([1, "n", null, null, [], [], false, 1, 2, 3])",
         "invalid length 10, expected struct Toy with 11 elements at line 1 column 44"},
        // Positions 5 and 6 are defaulted; position 7 (horizon) is required.
        {R"([1, "n", null, null, []])", "invalid length 7, expected struct Toy with 11 elements at line 1 column 24"},
        {"[]", "invalid length 0, expected struct Toy with 11 elements at line 1 column 2"},
        {R"([1, "n", null, null, [], [], false, 1, 2, 3, null, 0])", "trailing characters at line 1 column 52"},
        {R"([1, "n", null, null, [], [], false, 1, 2, 3, null,])", "trailing comma at line 1 column 51"},
        {R"([1, "n", null, null, [], [], false, 1, 2, 3, null)", "EOF while parsing a list at line 1 column 49"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<Toy>(c.text), c.expected) << "text: " << c.text;
    }
    // The nested item reads in its array form [base, count], and cap reads "-inf" as negative
    // infinity.
    auto t = read_text<Toy>(R"([1, "n", "x", 4, [[0, 1]], ["t"], true, 1, "-inf", 3, [1, 2]])");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (Toy{1, "n", "x", 4, {{0, 1}}, {"t"}, true, 1.0, -kInf, 3, toy::Span{1, 2.0}}));

    // One field: singular in the description; an array of more elements is refused.
    EXPECT_EQ(outcome<toy::Ver>("[]"), "invalid length 0, expected struct Version with 1 element at line 1 column 2");
    EXPECT_EQ(outcome<toy::Ver>("[13, 1]"), "trailing characters at line 1 column 6");
    // The object form skips an unknown key even when its value nests arrays and objects.
    EXPECT_EQ(outcome<toy::Ver>(R"({"version": 13, "rest": [1, {"a": 2}]})"), "ok");
    EXPECT_EQ(outcome<toy::Ver>(R"({"version": 13, "version": 13})"), "duplicate field `version` at line 1 column 25");
}

TEST(ToyCodec, ScalarKinds) {
    // The 32-bit field's messages name the width, and it refuses integral floats such as 1.0, or
    // 1e2, which is shown as 100.0. The integer 2^64 is too large for an integer and comes back as
    // a float, and `-0` likewise reads as the float -0.0. An ir::real field takes a number, "inf"
    // or "-inf". Any other string gets its own message, other types get the Real message, 1e999 is
    // out of range, and a bare `nan` is refused as an identifier.
    const ReadCase cases[] = {
        {R"({"v32": 4294967295, "v64": 18446744073709551615, "idx": 18446744073709551615})", "ok"},
        {R"({"v32": -1})", "invalid value: integer `-1`, expected a 32-bit unsigned integer at line 1 column 10"},
        {R"({"v32": 4294967296})",
         "invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 18"},
        {R"({"v32": 1.0})", "invalid type: floating point `1.0`, expected a 32-bit unsigned integer at line 1 column 11"},
        {R"({"v32": 1e2})",
         "invalid type: floating point `100.0`, expected a 32-bit unsigned integer at line 1 column 11"},
        {R"({"v32": "14"})", "invalid type: string \"14\", expected a 32-bit unsigned integer at line 1 column 12"},
        {R"({"v32": true})", "invalid type: boolean `true`, expected a 32-bit unsigned integer at line 1 column 12"},
        {R"({"v32": [14]})", "invalid type: sequence, expected a 32-bit unsigned integer at line 1 column 8"},
        {R"({"v32": {}})", "invalid type: map, expected a 32-bit unsigned integer at line 1 column 8"},
        {R"({"v64": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected a 64-bit unsigned integer at line 1 column 28"},
        {R"({"v64": -0})", "invalid type: floating point `-0.0`, expected a 64-bit unsigned integer at line 1 column 10"},
        {R"({"idx": -3})", "invalid value: integer `-3`, expected an unsigned integer at line 1 column 10"},
        {R"({"idx": 2.5e-7})", "invalid type: floating point `2.5e-7`, expected an unsigned integer at line 1 column 14"},
        {R"({"f": 3, "b": false, "s": "", "list": []})", "ok"},
        {R"({"f": "3"})", "invalid type: string \"3\", expected a floating point number at line 1 column 9"},
        {R"({"b": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
        {R"({"s": 1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
        {R"({"list": null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"list": [1, -1]})", "invalid value: integer `-1`, expected an unsigned integer at line 1 column 15"},
        {R"({"pair": null})", "ok"},
        {R"({"r": 1})", "ok"},
        {R"({"r": "inf"})", "ok"},
        {R"({"r": "-inf"})", "ok"},
        {R"({"r": "Inf"})", "expected a number, \"inf\" or \"-inf\", found \"Inf\" at line 1 column 11"},
        {R"({"r": ""})", "expected a number, \"inf\" or \"-inf\", found \"\" at line 1 column 8"},
        {R"({"r": true})", "data did not match any variant of untagged enum Real at line 1 column 10"},
        {R"({"r": null})", "data did not match any variant of untagged enum Real at line 1 column 10"},
        {R"({"r": [1]})", "data did not match any variant of untagged enum Real at line 1 column 6"},
        {R"({"r": {}})", "data did not match any variant of untagged enum Real at line 1 column 6"},
        {R"({"r": 1e999})", "number out of range at line 1 column 11"},
        {R"({"r": nan})", "expected ident at line 1 column 8"},
        {R"({"r": tru})", "expected ident at line 1 column 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<toy::Scalars>(c.text), c.expected) << "text: " << c.text;
    }
    // The integer -7 reads into a double as -7.0, and v64 takes the full 64-bit maximum.
    auto s = read_text<toy::Scalars>(R"({"f": -7, "r": "-inf", "v64": 18446744073709551615})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->f, -7.0);
    EXPECT_EQ(s->r, -kInf);
    EXPECT_EQ(s->v64, std::numeric_limits<std::uint64_t>::max());
    // Magnitudes below the smallest double round to zero but keep their sign: -1e-400 gives
    // negative zero and 1e-400 positive zero, in both plain and ir::real fields.
    auto tiny = read_text<toy::Scalars>(R"({"f": -1e-400, "r": 1e-400})");
    ASSERT_TRUE(tiny);
    EXPECT_TRUE(tiny->f == 0.0 && std::signbit(tiny->f));
    EXPECT_TRUE(tiny->r == 0.0 && !std::signbit(tiny->r));
}

TEST(ToyCodec, EnumerationNamesAndTheirLists) {
    // Whitespace around the object form is accepted, and that form must hold exactly one key,
    // whose value is null. Numbers, null and arrays fail at column 1 with "expected value", and
    // empty input reports column 0.
    const ReadCase cases[] = {
        {R"("Red")", "ok"},
        {R"({"Blue": null})", "ok"},
        {R"( { "Green" : null } )", "ok"},
        {R"("red")", "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 5"},
        {R"({"Blue": 1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({"Blue": null, "Red": null})", "expected value at line 1 column 14"},
        {R"({"Blue": null)", "EOF while parsing an object at line 1 column 13"},
        {"{}", "expected value at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{1: null}", "key must be a string at line 1 column 2"},
        {R"({"Red" null})", "expected `:` at line 1 column 8"},
        {"0", "expected value at line 1 column 1"},
        {"null", "expected value at line 1 column 1"},
        {R"(["Red"])", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<toy::Color>(c.text), c.expected) << "text: " << c.text;
    }
    EXPECT_EQ(*read_text<toy::Color>(R"({"Blue": null})"), toy::Color::Blue);
    EXPECT_EQ(*read_text<toy::Color>(R"("Green")"), toy::Color::Green);
    EXPECT_EQ(outcome<toy::Answer>(R"("Maybe")"), "unknown variant `Maybe`, expected `Yes` or `No` at line 1 column 7");
    EXPECT_EQ(outcome<toy::Lone>(R"("Two")"), "unknown variant `Two`, expected `Only` at line 1 column 5");
    // Writing an enumeration uses only its bare name.
    EXPECT_EQ(write_text(toy::Color::Blue), "\"Blue\"");
}

TEST(ToyCodec, VariantsOfTheFourKinds) {
    // Each kind refuses the other kinds' forms. A bare name fits only a unit variant, and a unit
    // variant's object takes only null. An unknown name lists all four in order, whether bare or
    // used as a key. For Label, `["a"]` reports length 3: size and bold are defaulted and counted,
    // while color, being optional, must still be given.
    const ReadCase cases[] = {
        {R"("Dot")", "ok"},
        {R"({"Dot": null})", "ok"},
        {R"({"Dot": {}})", "invalid type: map, expected unit at line 1 column 8"},
        {R"("Circle")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {R"("Rect")", "invalid type: unit variant, expected tuple variant at line 1 column 6"},
        {R"("Label")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
        {R"("Square")", "unknown variant `Square`, expected one of `Dot`, `Circle`, `Rect`, `Label` at line 1 column 8"},
        {R"({"Square": 1})", "unknown variant `Square`, expected one of `Dot`, `Circle`, `Rect`, `Label` at line 1 column 9"},
        {R"({"Circle": 2})", "ok"},
        {R"({"Circle": "-inf"})", "ok"},
        {R"({"Circle": null})", "data did not match any variant of untagged enum Real at line 1 column 15"},
        {R"({"Circle": 2, "Dot": null})", "expected value at line 1 column 13"},
        {R"({"Rect": [1, 2.5]})", "ok"},
        {R"({"Rect": [1]})", "invalid length 1, expected tuple variant Figure::Rect with 2 elements at line 1 column 12"},
        {R"({"Rect": []})", "invalid length 0, expected tuple variant Figure::Rect with 2 elements at line 1 column 11"},
        {R"({"Rect": [1, 2, 3]})", "trailing characters at line 1 column 17"},
        {R"({"Rect": [1, 2,]})", "trailing comma at line 1 column 16"},
        {R"({"Rect": 1})", "invalid type: integer `1`, expected tuple variant Figure::Rect at line 1 column 10"},
        {R"({"Rect": {"w": 1, "h": 2}})", "invalid type: map, expected tuple variant Figure::Rect at line 1 column 9"},
        {R"({"Label": {"text": "a"}})", "ok"},
        {R"({"Label": {"bold": true, "text": "a", "color": "Red", "size": 4}})", "ok"},
        {R"({"Label": {"text": "a", "text": "b"}})", "duplicate field `text` at line 1 column 30"},
        {R"({"Label": {}})", "missing field `text` at line 1 column 12"},
        {R"({"Label": ["a", null, false, null]})", "ok"},
        {R"({"Label": ["a"]})", "invalid length 3, expected struct variant Figure::Label with 4 elements at line 1 column 15"},
        {R"({"Label": []})", "invalid length 0, expected struct variant Figure::Label with 4 elements at line 1 column 12"},
        {R"({"Label": ["a", null, false, null, 1]})", "trailing characters at line 1 column 36"},
        {R"({"Label": 3})", "invalid type: integer `3`, expected struct variant Figure::Label at line 1 column 11"},
        {R"({"Label": {"text": "a", "color": "red"}})",
         "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 38"},
        {"5", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<Figure>(c.text), c.expected) << "text: " << c.text;
    }
    EXPECT_EQ(*read_text<Figure>(R"({"Rect": [1, 2.5]})"), (Figure{Figure::Rect{1, 2.5}}));
    // Label's color inside the array reads from the enumeration's object form.
    EXPECT_EQ(*read_text<Figure>(R"({"Label": ["a", 3, true, {"Green": null}]})"),
              (Figure{Figure::Label{"a", 3, true, toy::Color::Green}}));
    EXPECT_EQ(*read_text<Figure>(R"({"Label": ["a", null, false, null]})"),
              (Figure{Figure::Label{"a", std::nullopt, false, std::nullopt}}));
}

// Label is written by its fields' rules: size and bold are left out when none or false, while
// color stays as null.
TEST(ToyCodec, VariantsWriteAndRoundTrip) {
    struct Case {
        Figure value;
        std::string text;
    };
    const Case cases[] = {
        {Figure{Figure::Dot{}}, "\"Dot\""},
        {Figure{Figure::Circle{kInf}}, "{\n  \"Circle\": \"inf\"\n}"},
        {Figure{Figure::Circle{0.1}}, "{\n  \"Circle\": 0.1\n}"},
        {Figure{Figure::Rect{3, -1.5}}, "{\n  \"Rect\": [\n    3,\n    -1.5\n  ]\n}"},
        {Figure{Figure::Label{"t", std::nullopt, false, std::nullopt}},
         "{\n  \"Label\": {\n    \"text\": \"t\",\n    \"color\": null\n  }\n}"},
        {Figure{Figure::Label{"t", 2, true, toy::Color::Red}},
         "{\n  \"Label\": {\n    \"text\": \"t\",\n    \"size\": 2,\n    \"bold\": true,\n    \"color\": \"Red\"\n  }\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_text(c.value), c.text);
        auto back = read_text<Figure>(c.text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.value);
    }
}

// The compact value lists keys alphabetically and leaves out exactly the keys the pretty text
// leaves out.
TEST(ToyCodec, ValueFormHasTheShapeOfTheText) {
    const Value v = write_json_value(full_toy());
    EXPECT_EQ(v.to_string(),
              R"({"cap":"inf","flag":true,"horizon":1e+16,"items":[{"base":0,"count":1},{"base":2,"count":3}],)"
              R"("limit":5,"name":"a\"b","note":"hi","seed":7,"span":[1,0.5],"tags":["x"],"version":14})");
    const Value m = write_json_value(minimal_toy());
    EXPECT_EQ(m.find("limit"), nullptr);  // left out when none
    EXPECT_EQ(m.find("tags"), nullptr);   // left out when empty
    EXPECT_EQ(m.find("flag"), nullptr);   // left out when false
    ASSERT_NE(m.find("note"), nullptr);   // null when none
    EXPECT_TRUE(m.find("note")->is_null());
    // Cap -2.0 is a Float and seed an Integer in the value, matching the kind each field was
    // described with.
    EXPECT_EQ(m.find("cap")->kind(), Value::Kind::Float);
    EXPECT_EQ(m.find("seed")->kind(), Value::Kind::Integer);

    Toy inf = minimal_toy();
    inf.horizon = kInf;
    inf.cap = -kInf;
    const Value i = write_json_value(inf);
    // As in the text, a non-finite plain double becomes null, while ir::real writes the string
    // "-inf".
    EXPECT_TRUE(i.find("horizon")->is_null());
    EXPECT_EQ(i.find("cap")->as_string(), "-inf");

    EXPECT_EQ(write_json_value(Figure{Figure::Rect{3, -1.5}}), write_json_value(Figure{Figure::Rect{3, -1.5}}));
    EXPECT_NE(write_json_value(Figure{Figure::Rect{3, -1.5}}), write_json_value(Figure{Figure::Rect{3, 1.5}}));
    // A none size is left out while size 0 is written, so the two labels differ.
    EXPECT_NE(write_json_value(Figure{Figure::Label{"t", std::nullopt, false, std::nullopt}}),
              write_json_value(Figure{Figure::Label{"t", 0, false, std::nullopt}}));
    // A unit variant's value is just its name as a string.
    EXPECT_EQ(write_json_value(Figure{Figure::Dot{}}), Value::string("Dot"));
}

// Builds a chain of n nodes, each parent's kids holding the previous node; an n of 1 or less gives
// one node with no kids. Building moves the chain into a fresh parent each step, so it loops
// rather than recursing.
toy::Node chain(int n) {
    toy::Node node;
    for (int i = 1; i < n; ++i) {
        toy::Node parent;
        parent.kids.push_back(std::move(node));
        node = std::move(parent);
    }
    return node;
}

TEST(ToyCodec, NestingLimitHoldsForTypedReadsAndSkippedValues) {
    // The limit is odd: the last node that fits opens the deepest level with its list.
    constexpr int kMax = Reader::kMaxDepth;
    static_assert(kMax % 2 == 1);
    // Node k opens levels 2k - 1 and 2k. With a limit of 7, three nodes fit, their lists at levels
    // 2, 4 and 6, and a fourth node's list would open level 8, past the limit.
    constexpr int kNodes = (kMax - 1) / 2;
    // The trees are walked on a thread with a small stack, and written compact: their pretty text
    // grows with the square of the depth.
    vorn::support::on_small_thread([&] {
        // Each node is an object holding an array: node k opens levels 2k - 1 and 2k.
        const std::string ok = write_json_value(chain(kNodes)).to_string();
        // The deepest allowed chain must read back, compare equal and write back to the same
        // compact text.
        auto back = read_text<toy::Node>(ok);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, chain(kNodes));
        EXPECT_EQ(write_json_value(*back).to_string(), ok);

        // Refused on reading: the next node's list is the level past the limit, the last `[`
        // of the text.
        const std::string deep = write_json_value(chain(kNodes + 1)).to_string();
        // rfind returns a zero-based offset, so adding one gives the one-based column of the last
        // `[`.
        EXPECT_EQ(outcome<toy::Node>(deep),
                  "recursion limit exceeded at line 1 column " + std::to_string(deep.rfind('[') + 1));
        // In the pretty layout a short chain reads back as well.
        auto pretty = read_text<toy::Node>(write_text(chain(5)));
        ASSERT_TRUE(pretty) << pretty.error();
        EXPECT_EQ(*pretty, chain(5));
    });

    // An unknown key's value counts as well.
    const std::string skipped = "{\"version\": 1, \"x\": " + std::string(kMax, '[') + std::string(kMax, ']') + "}";
    // on_small_thread returns the lambda's result, so the outcome string is compared after the
    // thread is done.
    EXPECT_EQ(vorn::support::on_small_thread([&] { return outcome<toy::Ver>(skipped); }),
              "recursion limit exceeded at line 1 column " + std::to_string(20 + kMax));
    // One bracket fewer tops out at level kMax, which is accepted even though the value is skipped
    // rather than read into a type.
    const std::string fits = "{\"version\": 1, \"x\": " + std::string(kMax - 1, '[') + std::string(kMax - 1, ']') + "}";
    EXPECT_EQ(vorn::support::on_small_thread([&] { return outcome<toy::Ver>(fits); }), "ok");
}

}  // namespace
