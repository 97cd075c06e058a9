// Drawing a located message, the error codes' texts, and near-name suggestions.

#include "frontend/diagnostic.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/template.hpp"
#include "platform/unicode.hpp"

namespace vorn::frontend::diagnostic {

namespace {

constexpr std::array<std::string_view, kCodeCount> kCodeTexts = {
#define VORN_CODE_TEXT(name, text) text,
    VORN_DIAGNOSTIC_CODES(VORN_CODE_TEXT)
#undef VORN_CODE_TEXT
};

// Piece number `line` of the source split at line feeds (0 and 1 both the first); empty when
// there is no such piece. A carriage return ending the piece stays in it.
std::string_view source_line(std::string_view source, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        const std::size_t lf = source.find('\n', start);
        if (lf == std::string_view::npos) return {};
        start = lf + 1;
    }
    const std::size_t end = std::min(source.find('\n', start), source.size());
    return source.substr(start, end - start);
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < s.size();) {
        const platform::Decoded d = platform::decode_utf8(s, at);
        out.push_back(d.cp);
        at += d.len;
    }
    return out;
}

}  // namespace

Span Span::covering(std::size_t line, std::size_t col, std::string_view text) {
    return Span{line, col, std::max<std::size_t>(platform::char_count(text), 1)};
}

std::string Span::render(std::string_view source, std::string_view message) const {
    const std::size_t lf = message.find('\n');
    const std::string_view first = message.substr(0, lf);
    const std::string_view rest = lf == std::string_view::npos ? std::string_view{} : message.substr(lf + 1);
    const std::string_view src = source_line(source, line);
    const std::string number = std::to_string(line);

    // The marker lines up under the source in any tab width: tabs stay, the rest are blanks.
    std::string prefix;
    std::size_t at = 0;
    for (std::size_t n = 1; n < col && at < src.size(); ++n) {
        prefix += src[at] == '\t' ? '\t' : ' ';
        at += platform::decode_utf8(src, at).len;
    }

    std::string out = number + ":" + std::to_string(col) + ": ";
    out += first;
    out += '\n';
    out += number + " | ";
    out += src;
    out += '\n';
    out += std::string(number.size(), ' ') + " | " + prefix + std::string(std::max<std::size_t>(len, 1), '^');
    if (!rest.empty()) {
        out += '\n';
        out += rest;
    }
    return out;
}

std::string_view text(Code code) { return kCodeTexts[static_cast<std::size_t>(code)]; }

std::string message(Code code, std::string_view message) {
    return platform::fill("error[{}]: {}", {text(code), message});
}

std::string message(Code code, std::string_view tmpl, std::initializer_list<std::string_view> args) {
    return message(code, platform::fill(tmpl, args));
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::vector<char32_t> x = code_points(a);
    const std::vector<char32_t> y = code_points(b);
    // One row of counters over the characters of `a`: row[i] is the distance between the first
    // i characters of `a` and the part of `b` read so far.
    std::vector<std::size_t> row(x.size() + 1);
    for (std::size_t i = 0; i <= x.size(); ++i) row[i] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
        std::size_t diagonal = row[0];
        row[0] = j;
        for (std::size_t i = 1; i <= x.size(); ++i) {
            const std::size_t above = row[i];
            row[i] = std::min({row[i] + 1, row[i - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[x.size()];
}

namespace detail {

std::optional<std::string> nearest(std::string_view name, std::vector<std::string_view> candidates) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::pair<std::size_t, std::string_view>> ranked;
    ranked.reserve(candidates.size());
    for (std::string_view c : candidates) ranked.emplace_back(edit_distance(name, c), c);
    std::sort(ranked.begin(), ranked.end());
    if (ranked.empty()) return std::nullopt;
    const std::size_t limit = platform::char_count(name) <= 3 ? 1 : 2;
    if (ranked[0].first > limit) return std::nullopt;
    // A tie proposes nothing.
    if (ranked.size() >= 2 && ranked[1].first == ranked[0].first) return std::nullopt;
    return std::string(ranked[0].second);
}

}  // namespace detail

}  // namespace vorn::frontend::diagnostic
