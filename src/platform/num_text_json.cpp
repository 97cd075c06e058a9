/*
 * Writes a finite double in the IR file's notation from its shortest digits. Moderate exponents
 * use append_plain's layout, forced to carry a fraction. Others use one-digit scientific notation
 * with a signed exponent.
 */
#include "platform/num_text_json.hpp"

#include <cmath>

#include "platform/assert.hpp"
#include "platform/num_text.hpp"

namespace vorn::platform {

void append_ir_float(std::string& out, double x) {
    VORN_ASSERT(std::isfinite(x), "the IR file's float notation takes finite values only");
    const ShortestDigits d = shortest_digits(x);
    const std::string& digits = d.digits;
    const int n = static_cast<int>(digits.size());
    const int e = d.exponent;
    if (e >= -5 && e <= 15) {
        // The plain digits, with a fraction added to an integral value.
        append_plain(out, d);
        // Only an integral value has e >= n - 1: 1e15 has digits "1" and exponent 15, so it gets
        // ".0".
        if (e >= n - 1) out += ".0";
        return;
    }
    if (d.negative) out.push_back('-');
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
}

std::string ir_float(double x) {
    std::string s;
    append_ir_float(s, x);
    return s;
}

}  // namespace vorn::platform
