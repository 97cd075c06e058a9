// JSON string literals, unsigned integers and the report's float form.

#include "platform/json_text.hpp"

#include <charconv>
#include <cmath>

#include "platform/num_text.hpp"

namespace vorn::platform {

// Bytes needing no escape are copied in runs: `run` marks the first byte not yet copied, and each
// escape first appends the run before it.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        // UTF-8 lead and continuation bytes and DEL pass unchanged.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, k - run));
        run = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    // Copies the final unescaped run, which is the whole text when nothing was escaped.
    out.append(text.substr(run));
    out.push_back('"');
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

void append_unsigned(std::string& out, std::uint64_t v) {
    // The 24 bytes hold the 20 digits of the largest uint64, so `to_chars` cannot fail.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_report_float(std::string& out, double x) {
    if (!std::isfinite(x)) {
        // JSON has no form for NaN or the infinities.
        out += "null";
        return;
    }
    append_plain(out, x);
}

}  // namespace vorn::platform
