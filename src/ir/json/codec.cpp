// The compiled parts of the generic codec: the scalar codecs (booleans, text, integers, indices,
// floats, and reals that may be infinite), the reading of a variant's head, and failure texts.

#include "ir/json/codec.hpp"
#include "platform/escape.hpp"

#include <cmath>
#include <limits>

namespace vorn::ir::json {

namespace {

// Gives the phrase that names a variant kind in a mismatch message, such as "invalid type: unit
// variant, expected tuple variant"; the return after the switch covers a value outside the four
// enumerators.
constexpr std::string_view kind_text(VariantKind k) {
    switch (k) {
        case VariantKind::Unit: return "unit variant";
        case VariantKind::Newtype: return "newtype variant";
        case VariantKind::Tuple: return "tuple variant";
        case VariantKind::Struct: return "struct variant";
    }
    return "variant";
}

// Only a minus sign or a digit can begin a number, so any other start (a plus sign, a dot, a
// quote, the end) is refused as a wrong type before the number reader runs.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

// The first character picks the one literal that may follow: 't' must complete "true" and 'f' must
// complete "false", and a broken literal passes on the reader's own error. Null or any other start
// is a type error.
Result<bool> BoolCodec::read(Reader& r) {
    const int c = r.peek();
    if (c == 't' || c == 'f') {
        if (auto st = r.literal(c == 't' ? "true" : "false"); !st) return std::unexpected(std::move(st.error()));
        return c == 't';
    }
    return r.invalid_type("a boolean");
}

Result<std::string> TextCodec::read(Reader& r) {
    if (r.peek() != '"') return r.invalid_type("a string");
    std::string s;
    if (auto st = r.string(s); !st) return std::unexpected(std::move(st.error()));
    return s;
}

// A failed string read passes through unchanged; a string that reads but does not fit a name fails
// where it stands, quoted through `platform::clipped`.
Result<std::string> Name::read(Reader& r) {
    auto s = TextCodec::read(r);
    if (!s || platform::fits_a_name(*s)) return s;
    return r.fail_here(fmt::format("invalid value: string \"{}\", expected a name without control, format or "
                                   "separator characters",
                                   platform::clipped(*s)));
}

// An unsigned number within `max` is the result. One above `max` falls through to the negative
// case, so both give "invalid value". A number with a fraction or exponent gives "invalid type".
// With `max` at 4294967295, reading 4294967296 gives "invalid value", and reading 1.5 gives
// "invalid type".
Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
    if (!starts_number(r.peek())) return r.invalid_type(expected);
    Number n;
    if (auto st = r.number(n); !st) return std::unexpected(std::move(st.error()));
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= max) return n.u;
            [[fallthrough]];
        case Number::Kind::Negative:
            return r.fail_here(fmt::format("invalid value: {}, expected {}", n.describe(), expected));
        case Number::Kind::Float: break;
    }
    return r.fail_here(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
}

Result<std::uint32_t> U32::read(Reader& r) {
    auto v = read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "a 32-bit unsigned integer");
    if (!v) return std::unexpected(std::move(v.error()));
    // The cast keeps every bit, since `read_unsigned` has already held the value to the 32-bit
    // maximum.
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> U64::read(Reader& r) {
    return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "a 64-bit unsigned integer");
}

Result<std::uint64_t> Index::read(Reader& r) {
    return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "an unsigned integer");
}

// NaN and the infinities are written as null, which `Float::read` refuses as a wrong type;
// `ir::real` writes them as strings instead.
void Float::write(Sink& s, double v) {
    if (std::isfinite(v)) {
        s.finite_float(v);
    } else {
        s.null();
    }
}

Result<double> Float::read(Reader& r) {
    if (!starts_number(r.peek())) return r.invalid_type("a floating point number");
    Number n;
    if (auto st = r.number(n); !st) return std::unexpected(std::move(st.error()));
    // Every kind of number, unsigned, negative or fractional, becomes a double through
    // `as_double`.
    return n.as_double();
}

// ("struct Point", 2) gives "struct Point with 2 elements"; a count of 1 drops the plural "s".
std::string with_elements(std::string_view description, std::size_t count) {
    return fmt::format("{} with {} element{}", description, count, count == 1 ? "" : "s");
}

std::string variant_list(const std::string_view* names, std::size_t count) {
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Two forms read: a quoted name, which only a unit variant may use, or an object with one key
// naming the variant. `lookup` compares the name against `names` in order and fails with the full
// list of names.
Result<VariantHead> read_variant_head(Reader& r, const std::string_view* names, const VariantKind* kinds,
                                      std::size_t count) {
    auto lookup = [&](const std::string& name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == name) return i;
        }
        return r.fail_here(
            fmt::format("unknown variant `{}`, expected {}", platform::clipped(name), variant_list(names, count)));
    };
    std::string name;
    const int c = r.peek();
    if (c == '"') {
        // The string form: a unit variant only.
        if (auto st = r.string(name); !st) return std::unexpected(std::move(st.error()));
        auto i = lookup(name);
        if (!i) return std::unexpected(std::move(i.error()));
        if (kinds[*i] != VariantKind::Unit) {
            return r.fail_here(fmt::format("invalid type: unit variant, expected {}", kind_text(kinds[*i])));
        }
        return VariantHead{*i, false};
    }
    // Anything that starts neither a string nor an object is reported as no value at all.
    if (c != '{') return r.fail_no_value();
    // The object form: one key, the variant's name, holding the payload.
    if (auto st = r.open(); !st) return std::unexpected(std::move(st.error()));
    const int k = r.peek();
    // These three checks come in this order so that the end of input, an empty object and a key
    // that is not a string each get their own message.
    if (k == Reader::kEnd) return r.fail_next("EOF while parsing an object");
    if (k == '}') return r.fail_next("expected value");
    if (k != '"') return r.fail_next("key must be a string");
    if (auto st = r.string(name); !st) return std::unexpected(std::move(st.error()));
    auto i = lookup(name);
    if (!i) return std::unexpected(std::move(i.error()));
    if (auto st = r.colon(); !st) return std::unexpected(std::move(st.error()));
    // A variant with a payload returns here, with the reader just past the colon; its caller reads
    // the payload and then closes the object.
    if (kinds[*i] != VariantKind::Unit) return VariantHead{*i, true};
    // A unit variant's payload is null.
    if (r.peek() != 'n') return r.invalid_type("unit");
    if (auto st = r.literal("null"); !st) return std::unexpected(std::move(st.error()));
    // The object must end after its single key, so a second key fails here.
    if (auto st = r.close_single(); !st) return std::unexpected(std::move(st.error()));
    return VariantHead{*i, false};
}

}  // namespace vorn::ir::json

namespace vorn::ir {

// The sign picks the string: only a value below zero gives "-inf", so NaN is written as "inf".
void real::write(json::Sink& s, double v) {
    if (std::isfinite(v)) {
        s.finite_float(v);
    } else {
        s.string(v < 0 ? "-inf" : "inf");
    }
}

// Numbers read as they do for `Float`. A literal true, false or null is read in full before the
// no-variant failure, so a misspelt literal reports the reader's own error first. An array or an
// object fails at once without being read.
json::Result<double> real::read(json::Reader& r) {
    const int c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        json::Number n;
        if (auto st = r.number(n); !st) return std::unexpected(std::move(st.error()));
        return n.as_double();
    }
    constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Real";
    switch (c) {
        case '"': {
            std::string s;
            if (auto st = r.string(s); !st) return std::unexpected(std::move(st.error()));
            if (s == "inf") return std::numeric_limits<double>::infinity();
            if (s == "-inf") return -std::numeric_limits<double>::infinity();
            return r.fail_here(
                fmt::format("expected a number, \"inf\" or \"-inf\", found \"{}\"", platform::clipped(s)));
        }
        case 't':
        case 'f':
        case 'n': {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (auto st = r.literal(word); !st) return std::unexpected(std::move(st.error()));
            return r.fail_here(kNoVariant);
        }
        case '[':
        case '{': return r.fail_here(kNoVariant);
        default: return r.fail_no_value();
    }
}

}  // namespace vorn::ir
