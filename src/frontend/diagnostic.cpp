// Drawing a located message, the error codes' texts, and near-name suggestions.

#include "frontend/diagnostic.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/escape.hpp"
#include "platform/template.hpp"
#include "platform/unicode.hpp"

namespace vorn::frontend::diagnostic {

namespace {

constexpr std::array<std::string_view, kCodeCount> kCodeTexts = {
#define VORN_CODE_TEXT(name, text) text,
    VORN_DIAGNOSTIC_CODES(VORN_CODE_TEXT)
#undef VORN_CODE_TEXT
};

// The most characters of a source line a message quotes.
constexpr std::size_t kWindow = 120;
constexpr std::string_view kEllipsis = "\u2026";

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
    std::string_view src = source_line(source, line);
    // A byte-order mark opening the text is not a column of its first line.
    if (line <= 1) src = platform::past_byte_order_mark(src);
    const std::string number = std::to_string(line);

    // A long line is quoted as a window of it around the marked text, "…" standing for each cut
    // part, so that a message stays short however long its line.
    const std::size_t chars = platform::char_count(src);
    std::size_t first_char = 0;
    std::size_t marked = std::max<std::size_t>(len, 1);
    std::string cut_before;
    std::string cut_after;
    if (chars > kWindow) {
        const std::size_t caret = std::min(col == 0 ? 0 : col - 1, chars);
        first_char = caret > kWindow / 2 ? std::min(caret - kWindow / 2, chars - kWindow) : 0;
        if (first_char > 0) cut_before = kEllipsis;
        if (first_char + kWindow < chars) cut_after = kEllipsis;
        marked = std::min(marked, first_char + kWindow > caret ? first_char + kWindow - caret : 1);
    }
    std::size_t begin = 0;
    for (std::size_t n = 0; n < first_char; ++n) begin += platform::decode_utf8(src, begin).len;
    std::size_t end = begin;
    for (std::size_t n = 0; n < kWindow && end < src.size(); ++n) end += platform::decode_utf8(src, end).len;
    if (chars <= kWindow) end = src.size();
    // The line is quoted as every text a message echoes: a tab, and a carriage return that ends
    // the line, shown as `\t` and `\r`, so the quoted line holds no character whose width or
    // effect depends on the terminal.
    const std::string quoted = cut_before + platform::escaped(src.substr(begin, end - begin)) + cut_after;

    // The marker lines up under the source: a blank for each column the shown text takes before
    // the marked character, so as many as its escape is long under an escaped one.
    std::string prefix = cut_before.empty() ? "" : " ";
    std::size_t at = begin;
    for (std::size_t n = first_char + 1; n < col && at < end; ++n) {
        const platform::Decoded ch = platform::decode_utf8(src, at);
        prefix.append(platform::escaped_width(ch.cp), ' ');
        at += ch.len;
    }
    // The marker spans the marked characters as they are shown, each escape at its length.
    std::size_t carets = 0;
    for (std::size_t n = 0; n < marked; ++n) {
        if (at >= end) {
            carets += marked - n;
            break;
        }
        const platform::Decoded ch = platform::decode_utf8(src, at);
        carets += platform::escaped_width(ch.cp);
        at += ch.len;
    }

    std::string out = number + ":" + std::to_string(col) + ": ";
    out += first;
    out += '\n';
    out += number + " | ";
    out += quoted;
    out += '\n';
    out += std::string(number.size(), ' ') + " | " + prefix + std::string(carets, '^');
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
    return edit_distance(a, b, std::max(a.size(), b.size()));
}

std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
    const std::vector<char32_t> x = code_points(a);
    const std::vector<char32_t> y = code_points(b);
    const std::size_t over = limit + 1;
    // Texts whose lengths differ by more than the limit are at least that far apart.
    if ((x.size() > y.size() ? x.size() - y.size() : y.size() - x.size()) > limit) return over;
    // One row of counters over the characters of `a`: row[i] is the distance between the first
    // i characters of `a` and the part of `b` read so far, or `over` once it passes the limit.
    // Only the band of cells within `limit` of the diagonal can stay within it, so each row
    // computes that band alone, and the walk stops when the whole band has passed the limit.
    std::vector<std::size_t> row(x.size() + 1);
    for (std::size_t i = 0; i <= x.size(); ++i) row[i] = std::min(i, over);
    for (std::size_t j = 1; j <= y.size(); ++j) {
        const std::size_t lo = j > limit ? j - limit : 1;
        const std::size_t hi = std::min(x.size(), j + limit);
        std::size_t diagonal = row[lo - 1];
        row[lo - 1] = lo == 1 ? std::min(j, over) : over;
        std::size_t least = row[lo - 1];
        for (std::size_t i = lo; i <= hi; ++i) {
            const std::size_t above = row[i];
            row[i] = std::min({above + 1, row[i - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1), over});
            diagonal = above;
            least = std::min(least, row[i]);
        }
        if (least >= over) return over;
    }
    return row[x.size()];
}

namespace detail {

std::optional<std::string> nearest(std::string_view name, std::vector<std::string_view> candidates) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::pair<std::size_t, std::string_view>> ranked;
    ranked.reserve(candidates.size());
    const std::size_t limit = platform::char_count(name) <= 3 ? 1 : 2;
    // Only a distance within the limit is proposed, so none is computed past it.
    for (std::string_view c : candidates) ranked.emplace_back(edit_distance(name, c, limit), c);
    std::sort(ranked.begin(), ranked.end());
    if (ranked.empty()) return std::nullopt;
    if (ranked[0].first > limit) return std::nullopt;
    // A tie proposes nothing.
    if (ranked.size() >= 2 && ranked[1].first == ranked[0].first) return std::nullopt;
    return std::string(ranked[0].second);
}

}  // namespace detail

}  // namespace vorn::frontend::diagnostic
