// The IR file's pull reader: tokens, strings, numbers and the placing of failures by line and
// column.

#include "ir/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/num_text_json.hpp"
#include "platform/stack_guard.hpp"
#include "platform/unicode.hpp"

namespace vorn::ir::json {

namespace {

// Only the four JSON whitespace bytes are skipped; any other control byte is left for the caller
// to reject.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Any byte that is not a hex digit gives -1, which `hex4` reports as an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four UTF-8 bytes; for example U+00E9 takes the second branch:
// 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// For a number token that the float conversion found out of range: whether it is too large
// (rather than too small), decided by the decimal exponent of its first significant digit, which
// is above 300 for every overflow and below -300 for every underflow.
bool too_large(std::string_view token) {
    std::size_t i = token.front() == '-' ? 1 : 0;
    long long first = 0;  // exponent of the first significant digit, before the 'e' part
    bool found = false;
    long long int_digits = 0;
    std::size_t j = i;
    for (; j < token.size() && is_digit(token[j]); ++j) {
        if (!found && token[j] != '0') {
            found = true;
            // Minus the digits before it, then corrected below by the integer digit count minus
            // one: in "123" the 1 is at offset 0, so first becomes 0 + 3 - 1 = 2, as in 1.23e2.
            first = -(static_cast<long long>(j - i));  // corrected by the count below
        }
        ++int_digits;
    }
    if (found) first += int_digits - 1;
    if (j < token.size() && token[j] == '.') {
        ++j;
        long long k = 0;
        for (; j < token.size() && is_digit(token[j]); ++j, ++k) {
            if (!found && token[j] != '0') {
                found = true;
                // A first significant digit found only after the point, at fraction position k+1,
                // has exponent -(k+1): in "0.0042" the 4 is at k = 2, giving -3, as in 4.2e-3.
                first = -(k + 1);
            }
        }
    }
    long long e = 0;
    if (j < token.size() && (token[j] == 'e' || token[j] == 'E')) {
        ++j;
        bool neg = false;
        // `number` has already checked that a sign or digit follows the `e`, so `token[j]` is in
        // range here.
        if (token[j] == '+' || token[j] == '-') neg = token[j++] == '-';
        for (; j < token.size(); ++j) {
            // Capped so a long run of exponent digits cannot overflow `e`.
            e = std::min<long long>(e * 10 + (token[j] - '0'), 1'000'000'000LL);
        }
        if (neg) e = -e;
    }
    // Example: "1e309" gives first 0 and e 309, a sum above zero, so too large; "1e-400" gives
    // -400, so it underflows to a zero.
    return first + e > 0;
}

}  // namespace

// The integer kinds convert to the nearest double, so an unsigned value above 2^53 can lose its
// low bits.
double Number::as_double() const {
    switch (kind) {
        case Kind::Unsigned: return static_cast<double>(u);
        case Kind::Negative: return static_cast<double>(i);
        case Kind::Float: return f;
    }
    return f;
}

// Produces the words for a found number in `invalid type` messages, such as "integer `42`"; floats
// are shown through `platform::ir_float`.
std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned: return fmt::format("integer `{}`", u);
        case Kind::Negative: return fmt::format("integer `{}`", i);
        case Kind::Float: return fmt::format("floating point `{}`", platform::ir_float(f));
    }
    return {};
}

// Skips whitespace in pieces of at most `kBytesPerLook` bytes, looking at the interrupt only
// between whole pieces, so a long run of whitespace can still be stopped; once stopped, every
// later call returns `kEnd` without looking at the text.
int Reader::peek() {
    if (stopped_) return kEnd;
    for (;;) {
        const std::size_t piece = std::min(text_.size(), pos_ + kBytesPerLook);
        while (pos_ < piece && is_ws(text_[pos_])) ++pos_;
        // Stop when a non-whitespace byte lies inside this piece or the text is used up; otherwise
        // the whole piece was whitespace and the next piece follows after the interrupt check.
        if (pos_ < piece || pos_ == text_.size()) break;
        if (platform::interrupted()) {
            stopped_ = true;
            return kEnd;
        }
    }
    // The cast makes bytes above 0x7F come back as 128 to 255 rather than as negative values.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
}

// Turns a byte offset into a 1-based line and a column counted in characters before `end`; with
// `fail_next` the offending character itself is counted, so a bad byte opening a line gets column
// 1.
std::unexpected<std::string> Reader::fail_at(std::size_t end, std::string_view message) const {
    // A stop is not placed: finding the line would read the text up to here once more.
    if (stopped_ || message == platform::kStopped) return std::unexpected(std::string(platform::kStopped));
    // Clamped because `fail_next` on the last byte asks for one past the end of the text.
    end = std::min(end, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < end; ++k) {
        if (text_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    // The column counts characters, as every other reader of the system does: a line holding
    // non-ASCII text places the byte where an editor shows it.
    std::size_t column = 0;
    // `decode_utf8` supplies each character's byte length, so `k` steps over whole characters: a
    // two-byte é adds one to the column.
    for (std::size_t k = line_start; k < end; k += platform::decode_utf8(text_, k).len) ++column;
    return std::unexpected(fmt::format("{} at line {} column {}", message, line, column));
}

std::unexpected<std::string> Reader::fail_here(std::string_view message) const {
    return fail_at(pos_, message);
}

// Places the failure on the byte at `pos_` itself rather than just before it, as `fail_here` does.
std::unexpected<std::string> Reader::fail_next(std::string_view message) const {
    return fail_at(pos_ + 1, message);
}

// At the end of the text the EOF message is placed there; otherwise the failure names the byte
// that cannot begin a value.
std::unexpected<std::string> Reader::fail_no_value() const {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    return fail_next("expected value");
}

// Reads the value actually found, consuming it, to name it in the message; if that value is itself
// malformed, its own error is returned instead. The message is placed at `pos_` afterwards: the
// end of a scalar, or the opening byte of `[` or `{`, which are not consumed.
std::unexpected<std::string> Reader::invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case '"': {
            std::string s;
            if (auto st = string(s); !st) return std::unexpected(std::move(st.error()));
            found = fmt::format("string \"{}\"", platform::clipped(s));
            break;
        }
        case 't':
        case 'f': {
            // `peek` has left `pos_` on this byte, so `text_[pos_]` is the `t` or `f` just seen.
            const bool value = text_[pos_] == 't';
            if (auto st = literal(value ? "true" : "false"); !st) return std::unexpected(std::move(st.error()));
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case 'n':
            if (auto st = literal("null"); !st) return std::unexpected(std::move(st.error()));
            found = "null";
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            const int c = peek();
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (auto st = number(n); !st) return std::unexpected(std::move(st.error()));
                found = n.describe();
                break;
            }
            return fail_no_value();
        }
    }
    return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Matches `word` byte by byte from `pos_`; a mismatch is placed on the wrong byte, so "nulx" fails
// at the `x`.
Status Reader::literal(std::string_view word) {
    for (char expected : word) {
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
        if (text_[pos_] != expected) return fail_next("expected ident");
        ++pos_;
    }
    return {};
}

// When fewer than four bytes remain it jumps to the end, so the EOF failure is placed there; a bad
// digit is placed just after it, since `pos_` advances before the check.
Status Reader::hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return fail_here("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(text_[pos_]);
        ++pos_;
        if (v < 0) return fail_here("invalid escape");
        out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return {};
}

// Expects `pos_` on the opening quote and leaves it just past the closing one, with `out` holding
// the decoded text.
Status Reader::string(std::string& out) {
    out.clear();
    ++pos_;  // the opening quote
    for (;;) {
        // Copy the run of bytes that need no attention in one go.
        const std::size_t start = pos_;
        // Runs are scanned at most `kBytesPerLook` bytes at a time so the interrupt is seen even
        // inside one long string.
        const std::size_t piece = std::min(text_.size(), pos_ + kBytesPerLook);
        while (pos_ < piece) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(text_.substr(start, pos_ - start));
        // The piece ended on an ordinary byte rather than a quote, backslash or control byte: look
        // at the interrupt, then go on with the next piece of the same string.
        if (pos_ == piece && pos_ < text_.size()) {
            if (platform::interrupted()) {
                stopped_ = true;
                return fail_here(platform::kStopped);
            }
            continue;
        }
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
        const char c = text_[pos_++];
        if (c == '"') return {};
        // Any raw byte below 0x20 is refused; such characters may only appear as escapes.
        if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
        switch (text_[pos_++]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = 0;
                if (auto st = hex4(cp); !st) return st;
                // A code unit in 0xDC00 to 0xDFFF cannot come first and is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A leading surrogate must be followed by the escape of a trailing one.
                    for (char expected : {'\\', 'u'}) {
                        if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
                        if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
                    }
                    std::uint32_t low = 0;
                    if (auto st = hex4(low); !st) return st;
                    if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail_here("invalid escape");
        }
    }
}

// Checks the JSON number grammar first (optional minus, no leading zeros, digits required after a
// point and after an exponent mark), then converts: an integer with no point or exponent becomes
// `Unsigned` or `Negative` when it fits 64 bits, and anything else becomes `Float`.
Status Reader::number(Number& out) {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n) return fail_here("invalid number");
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: "012" is refused at the `1`.
        if (pos_ < n && is_digit(text_[pos_])) return fail_next("invalid number");
    } else if (is_digit(text_[pos_])) {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    } else {
        return fail_next("invalid number");
    }
    const std::size_t int_end = pos_;
    bool integral = true;
    if (pos_ < n && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return fail_next("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return fail_next("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);

    if (integral) {
        // The magnitude is parsed from the digits alone, without the sign, up to `int_end`.
        const char* first = text_.data() + start + (negative ? 1 : 0);
        const char* last = text_.data() + int_end;
        std::uint64_t magnitude = 0;
        const auto r = std::from_chars(first, last, magnitude);
        if (r.ec == std::errc() && r.ptr == last) {
            if (!negative) {
                out = Number{Number::Kind::Unsigned, magnitude, 0, 0};
                return {};
            }
            // 2^63 is the magnitude of the smallest int64, which cannot be negated from a positive
            // int64, so that value is produced directly.
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            // A magnitude of 0 is excluded so that "-0" falls through and becomes the float -0.0,
            // keeping its sign, rather than the integer 0.
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                const auto value = magnitude == kMinMagnitude
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
                out = Number{Number::Kind::Negative, 0, value, 0};
                return {};
            }
        }
        // Beyond the integers (or "-0"): read as a float below.
    }
    double value = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
    // On out of range `from_chars` leaves `value` unchanged, so the token's own digits decide
    // between overflow and underflow through `too_large`.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large is an error; too small reads as a zero of the number's sign.
        if (too_large(token)) return fail_here("number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
        return fail_here("invalid number");
    }
    out = Number{Number::Kind::Float, 0, 0, value};
    return {};
}

// Refuses to nest past `kMaxDepth` before counting; `opened_` is shared with `next_element`, so
// the interrupt is looked at once every `kOpensPerLook` opens and elements together. Expects
// `pos_` on the `[` or `{` and steps past it.
Status Reader::open() {
    if (depth_ >= kMaxDepth) return fail_next("recursion limit exceeded");
    // A large file is read for seconds: the caller's interrupt is looked at as it goes.
    if (++opened_ % kOpensPerLook == 0 && platform::interrupted()) return fail_next(platform::kStopped);
    ++depth_;
    ++pos_;
    return {};
}

// Called before each element with `first` true at the start; returns false after consuming the
// closing `]`, which also undoes `open`'s depth step. For "[1,2]" the calls return true, true,
// false, with the caller reading 1 and 2 in between.
Result<bool> Reader::next_element(bool& first) {
    if (++opened_ % kOpensPerLook == 0 && platform::interrupted()) return fail_next(platform::kStopped);
    int c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (c == kEnd) return fail_next("EOF while parsing a list");
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') return fail_next("expected `,` or `]`");
    ++pos_;
    c = peek();
    // A comma followed by `]` is named a trailing comma rather than a missing value.
    if (c == ']') return fail_next("trailing comma");
    if (c == kEnd) return fail_here("EOF while parsing a value");
    return true;
}

// Ends an array of known length after its elements are read: only `]` is accepted, and anything
// more is reported as trailing characters, or as a trailing comma when a comma is followed by `]`.
Status Reader::close_fixed() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        return {};
    }
    if (c == kEnd) return fail_next("EOF while parsing a list");
    if (c == ',') {
        ++pos_;
        if (peek() == ']') return fail_next("trailing comma");
    }
    return fail_next("trailing characters");
}

// Works like `next_element` for objects and also reads the key into `key`; the caller follows with
// `colon` and then the value, and the closing `}` undoes `open`'s depth step.
Result<bool> Reader::next_key(bool& first, std::string& key) {
    int c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    if (c == kEnd) return fail_next("EOF while parsing an object");
    if (first) {
        first = false;
    } else {
        if (c != ',') return fail_next("expected `,` or `}`");
        ++pos_;
        c = peek();
        if (c == '}') return fail_next("trailing comma");
        if (c == kEnd) return fail_here("EOF while parsing a value");
    }
    if (c != '"') return fail_next("key must be a string");
    if (auto st = string(key); !st) return std::unexpected(std::move(st.error()));
    return true;
}

Status Reader::colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return {};
    }
    if (c == kEnd) return fail_next("EOF while parsing an object");
    return fail_next("expected `:`");
}

// Ends an object once its single expected key and value are read; any further content is reported
// as an expected value.
Status Reader::close_single() {
    const int c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        return {};
    }
    if (c == kEnd) return fail_next("EOF while parsing an object");
    return fail_next("expected value");
}

// Consumes one value of any kind with the same checks as a full read and discards it. When
// `platform::stack_low` reports a low stack, the same call is re-run through
// `platform::on_more_stack` before going deeper.
Status Reader::skip_value() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return skip_value(); });
    switch (peek()) {
        case '"': {
            std::string scratch;
            return string(scratch);
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        case '[': {
            if (auto st = open(); !st) return st;
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto st = skip_value(); !st) return st;
            }
        }
        case '{': {
            if (auto st = open(); !st) return st;
            bool first = true;
            std::string key;
            for (;;) {
                auto more = next_key(first, key);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto st = colon(); !st) return st;
                if (auto st = skip_value(); !st) return st;
            }
        }
        default: {
            const int c = peek();
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number scratch;
                return number(scratch);
            }
            return fail_no_value();
        }
    }
}

// After the top-level value only whitespace may remain; a stop seen by this last `peek` also fails
// here, and `fail_at` turns it into the stop message rather than a placed error.
Status Reader::finish() {
    if (peek() != kEnd || stopped_) return fail_next("trailing characters");
    return {};
}

}  // namespace vorn::ir::json
