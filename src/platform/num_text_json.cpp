#include "platform/num_text_json.hpp"

#include <cmath>

#include "platform/assert.hpp"
#include "platform/num_text.hpp"

namespace vorn::platform {

void append_json_float(std::string& out, double x) {
    VORN_ASSERT(std::isfinite(x), "the IR file's float notation takes finite values only");
    const ShortestDigits d = shortest_digits(x);
    if (d.negative) out.push_back('-');
    const std::string& digits = d.digits;
    const int n = static_cast<int>(digits.size());
    const int e = d.exponent;
    if (e >= -5 && e <= 15) {
        if (e >= n - 1) {
            // Integral: every digit stands before the point.
            out += digits;
            out.append(static_cast<std::size_t>(e - (n - 1)), '0');
            out += ".0";
        } else if (e >= 0) {
            out.append(digits, 0, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(e + 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += digits;
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
}

std::string json_float(double x) {
    std::string s;
    append_json_float(s, x);
    return s;
}

}  // namespace vorn::platform
