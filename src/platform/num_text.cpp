/*
 * Turns doubles into text along one path: shortest_digits splits the shortest scientific form from
 * std::to_chars into sign, digits and exponent, and every notation below lays those digits out.
 * Non-finite values must not reach shortest_digits, which asserts on them; append_plain and
 * append_two_decimals print them by name first.
 */
#include "platform/num_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/assert.hpp"

namespace vorn::platform {

ShortestDigits shortest_digits(double x) {
    VORN_ASSERT(std::isfinite(x), "shortest_digits of a non-finite value");
    ShortestDigits d;
    d.negative = std::signbit(x);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    VORN_ASSERT(r.ec == std::errc(), "to_chars failed");
    // Layout: d[.ddd]e±XX
    const char* p = buf;
    const char* end = r.ptr;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') d.digits.push_back(*p);
    }
    VORN_ASSERT(p != end, "scientific output without exponent");
    ++p;
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so a '+' is stepped over: "e+15" reads as
    // 15 and "e-07" as -7.
    auto er = std::from_chars(*p == '+' ? p + 1 : p, end, exp);
    VORN_ASSERT(er.ec == std::errc(), "bad exponent");
    // Shortest scientific output has no trailing zeros except for zero itself.
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.exponent = d.digits == "0" ? 0 : exp;
    return d;
}

void append_plain(std::string& out, const ShortestDigits& d) {
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    // The point falls in one of three places. Digits "15" with exponent 3 give "1500" (zeros
    // appended), exponent 0 gives "1.5", and exponent -2 gives "0.015" (one zero after "0.").
    if (e >= n - 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e - (n - 1)), '0');
    } else if (e >= 0) {
        out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(e + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += d.digits;
    }
}

void append_plain(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x > 0 ? "inf" : "-inf";
        return;
    }
    append_plain(out, shortest_digits(x));
}

std::string shortest_plain(double x) {
    std::string s;
    append_plain(s, x);
    return s;
}

void append_two_decimals(std::string& out, double x) {
    if (!std::isfinite(x)) {
        append_plain(out, x);
        return;
    }
    // From 2^52 on every double is whole: scaling by 100 could only overflow.
    double r = std::fabs(x) < 0x1p52 ? std::round(x * 100) / 100 : x;
    // A value that keeps a fraction takes the shortest digits of the rounded value, so 1/3 prints
    // "0.33" rather than the full expansion of the double nearest 0.33.
    if (r != std::trunc(r)) {
        append_plain(out, shortest_digits(r));
        return;
    }
    // A whole value prints its exact integer digits; adding 0 turns -0 into +0.
    char buf[400];  // the largest double has 309 integer digits
    // Fixed notation with precision 0 writes every integer digit exactly, so 1e20 prints in full
    // rather than as shortest digits padded with zeros.
    auto res = std::to_chars(buf, buf + sizeof buf, r + 0.0, std::chars_format::fixed, 0);
    VORN_ASSERT(res.ec == std::errc(), "to_chars failed");
    out.append(buf, res.ptr);
}

std::string two_decimals(double x) {
    std::string s;
    append_two_decimals(s, x);
    return s;
}

std::string shortest_exponent(double x) {
    auto d = shortest_digits(x);
    std::string s;
    if (d.negative) s.push_back('-');
    s.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        s.push_back('.');
        s.append(d.digits, 1);
    }
    s.push_back('e');
    s += std::to_string(d.exponent);
    return s;
}

}  // namespace vorn::platform
