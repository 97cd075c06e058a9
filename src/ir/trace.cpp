// The trace reader: the parsing of fields and numbers, and `Corpus::from_csv`, which checks the
// header and every row and gathers the rows into sessions.

#include "ir/trace.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/saturate.hpp"

namespace vorn::ir::trace {

namespace {

// How many lines are read between two looks at the caller's interrupt.
constexpr std::size_t kLinesPerLook = 4096;

constexpr const char* kColumnNames[] = {"session", "turn", "new", "out", "think", "forced"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

// Whitespace code points (the Unicode White_Space set) as UTF-8 byte sequences.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the whitespace character that begins `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.front())) return 1;
    for (auto w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

// Bytes of the whitespace character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.back())) return 1;
    for (auto w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

// Whether a numeric text that the conversion found out of range overflowed (rather than
// underflowed): its decimal order of magnitude is positive. `body` is the mantissa and exponent
// without a sign, already known to be well formed.
bool overflows(std::string_view body) {
    std::size_t pos = 0;
    std::int64_t int_digits = 0;  // significant digits before the point
    std::int64_t leading_zeros = 0;  // zeros after the point before the first non-zero digit
    bool seen_nonzero = false;
    while (pos < body.size() && is_digit(body[pos])) {
        if (body[pos] != '0') seen_nonzero = true;
        if (seen_nonzero) ++int_digits;
        ++pos;
    }
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        while (pos < body.size() && is_digit(body[pos])) {
            if (!seen_nonzero && body[pos] == '0') ++leading_zeros;
            if (body[pos] != '0') seen_nonzero = true;
            ++pos;
        }
    }
    std::int64_t exponent = 0;
    if (pos < body.size()) {  // 'e' or 'E'
        ++pos;
        bool negative = false;
        if (body[pos] == '+' || body[pos] == '-') negative = body[pos++] == '-';
        for (; pos < body.size(); ++pos) {
            // Saturate far beyond any double's range; only the sign of the order matters.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[pos] - '0');
        }
        if (negative) exponent = -exponent;
    }
    const std::int64_t order = int_digits > 0 ? int_digits + exponent : exponent - leading_zeros;
    return order > 0;
}

// What a token count's text is worth, read exactly from its decimal digits rather than from the
// rounded float: `2.00000000000000000001` is a fraction though it rounds to 2, and
// `9007199254740993` more than a count may hold though it rounds to 2^53.
enum class Count { whole, fraction, too_large };

// The largest count: every whole number up to it is a 64-bit float of its own, so a count read
// is the count written. Past it, neighbouring counts round to one float.
constexpr std::string_view kLargestCount = "9007199254740992";  // 2^53

// `body` is a decimal numeral without a sign, already known to be well formed.
Count count_of(std::string_view body) {
    // Plain digits, as nearly every count is written: whole, and too large only past 2^53.
    if (std::ranges::all_of(body, is_digit)) {
        const std::size_t first = body.find_first_not_of('0');
        if (first == std::string_view::npos) return Count::whole;
        const std::string_view digits = body.substr(first);
        if (digits.size() != kLargestCount.size())
            return digits.size() > kLargestCount.size() ? Count::too_large : Count::whole;
        return digits > kLargestCount ? Count::too_large : Count::whole;
    }
    std::string_view mantissa = body.substr(0, body.find_first_of("eE"));
    std::int64_t exponent = 0;
    if (mantissa.size() < body.size()) {
        std::string_view e = body.substr(mantissa.size() + 1);
        bool negative = false;
        if (e.front() == '+' || e.front() == '-') {
            negative = e.front() == '-';
            e.remove_prefix(1);
        }
        for (const char c : e) {
            // Saturate far beyond any text's length; the order of magnitude says the rest.
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (negative) exponent = -exponent;
    }
    // The significant digits, and the decimal order: the value is 0.digits times 10^order.
    const std::size_t point = mantissa.find('.');
    const std::string_view whole_part = mantissa.substr(0, point);
    const std::string_view fraction_part =
        point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    std::string digits;
    digits.reserve(whole_part.size() + fraction_part.size());
    digits.append(whole_part).append(fraction_part);
    std::int64_t order = static_cast<std::int64_t>(whole_part.size()) + exponent;
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return Count::whole;  // zero, however written
    order -= static_cast<std::int64_t>(first);
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    if (static_cast<std::int64_t>(digits.size()) > order) return Count::fraction;
    const auto largest_order = static_cast<std::int64_t>(kLargestCount.size());
    if (order != largest_order) return order > largest_order ? Count::too_large : Count::whole;
    digits.resize(kLargestCount.size(), '0');
    return digits > kLargestCount ? Count::too_large : Count::whole;
}

}  // namespace

std::optional<double> parse_number(std::string_view field) {
    std::string_view body = field;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    }
    // digits ['.' digits] | '.' digits, with at least one digit, then ('e' | 'E') sign? digits.
    std::size_t pos = 0;
    std::size_t mantissa_digits = 0;
    while (pos < body.size() && is_digit(body[pos])) ++pos, ++mantissa_digits;
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        while (pos < body.size() && is_digit(body[pos])) ++pos, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
        std::size_t exponent_digits = 0;
        while (pos < body.size() && is_digit(body[pos])) ++pos, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (pos != body.size()) return std::nullopt;

    // The text is now plain decimal; the conversion rounds correctly. A leading '+' is not part
    // of its syntax, so the sign is applied here.
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        value = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::expected<Corpus, std::string> Corpus::from_csv(std::string_view text) {
    Corpus corpus;
    std::uint64_t current_key = 0;
    std::size_t line_no = 0;
    // A byte-order mark that a spreadsheet writes first is no part of the first line.
    std::string_view rest = platform::past_byte_order_mark(text);
    while (!rest.empty()) {
        ++line_no;
        // A long trace is read for seconds: the caller's interrupt is looked at as it goes.
        if (line_no % kLinesPerLook == 0 && platform::interrupted()) {
            // What was read is freed later: millions of sessions take a while to free.
            platform::keep_discarded(std::make_shared<Corpus>(std::move(corpus)));
            return std::unexpected(std::string(platform::kStopped));
        }
        std::string_view line;
        if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
            line = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        } else {
            line = rest;
            rest = {};
        }
        line = trim(line);
        if (line.empty() || line.starts_with('#') || line.starts_with("session")) continue;

        std::string_view fields[6];
        std::size_t count = 0;
        for (std::string_view remaining = line;;) {
            auto comma = remaining.find(',');
            std::string_view field = remaining.substr(0, comma);
            if (count < std::size(fields)) fields[count] = field;
            ++count;
            if (comma == std::string_view::npos) break;
            remaining.remove_prefix(comma + 1);
        }
        if (count != 5 && count != 6) {
            return std::unexpected(fmt::format(
                "line {}: expected 5 or 6 fields, got {}\nhelp: use session,turn,new,out,think[,forced]",
                line_no, count));
        }

        auto number = [&](std::size_t column) -> std::expected<double, std::string> {
            if (auto v = parse_number(fields[column])) return *v;
            return std::unexpected(fmt::format(
                "line {}: column {} ({}): invalid number `{}`\nhelp: replace `{}` with a numeric "
                "value",
                line_no, column + 1, kColumnNames[column], platform::clipped(fields[column]), kColumnNames[column]));
        };
        // A count of tokens is whole, not below 0 and at most 2^53. A negative one would take
        // tokens back from the run that reads it; a fraction, or a count past 2^53, is not the
        // count the float holds, which the text's own digits tell (the float may round either to
        // a whole number). `-0` is the count 0.
        auto whole = [&](std::size_t column) -> std::expected<double, std::string> {
            auto v = number(column);
            if (!v) return v;
            std::string_view body = fields[column];
            if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
            // A numeral past the float's range (`1e400`) is a count too large; `inf` and `nan`
            // are no whole numbers.
            const bool numeral = !body.empty() && (is_digit(body.front()) || body.front() == '.');
            const Count count = numeral ? count_of(body) : Count::fraction;
            if (count == Count::fraction || *v < 0) {
                return std::unexpected(fmt::format(
                    "line {}: column {} ({}): `{}` is not a whole number of tokens\nhelp: a token "
                    "count is a whole number{} (#661)",
                    line_no, column + 1, kColumnNames[column], platform::clipped(fields[column]),
                    count == Count::fraction ? "" : ", 0 or more"));
            }
            if (count == Count::too_large) {
                return std::unexpected(fmt::format(
                    "line {}: column {} ({}): `{}` is more tokens than a count holds\nhelp: a token "
                    "count is a whole number, {} at most (#661)",
                    line_no, column + 1, kColumnNames[column], platform::clipped(fields[column]),
                    kLargestCount));
            }
            return *v == 0 ? 0.0 : *v;
        };

        auto session = number(0);
        if (!session) return std::unexpected(std::move(session.error()));
        const std::uint64_t key = platform::saturate_u64(*session);
        if (corpus.sessions.empty() || key != current_key) {
            corpus.sessions.emplace_back();
            current_key = key;
        }
        auto new_tokens = whole(2);
        if (!new_tokens) return std::unexpected(std::move(new_tokens.error()));
        auto out_tokens = whole(3);
        if (!out_tokens) return std::unexpected(std::move(out_tokens.error()));
        auto think = number(4);
        if (!think) return std::unexpected(std::move(think.error()));
        double forced = 0.0;
        if (count == 6) {
            auto f = number(5);
            if (!f) return std::unexpected(std::move(f.error()));
            forced = *f;
        }
        corpus.sessions.back().turns.push_back(Turn{*new_tokens, *out_tokens, *think, forced});
    }
    if (corpus.sessions.empty()) {
        return std::unexpected(std::string(
            "empty trace\nhelp: add a data row using session,turn,new,out,think[,forced]"));
    }
    return corpus;
}

}  // namespace vorn::ir::trace
