// The drawing model's operations: text items, text width, the figure's size and the density
// glyph.

#include "view/figure.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "platform/unicode.hpp"

namespace vorn::view::figure {

namespace {

constexpr std::array<std::string_view, 7> box_style_names{
    "solid", "cached", "enclosure", "rail", "instance", "frame", "server"};
constexpr std::array<std::string_view, 3> path_style_names{"flow", "back", "relation"};

// Whether the whole text reads as a decimal floating-point number: an optional sign, digits with
// an optional fraction and exponent, or "inf" and "NaN" in any case.
bool reads_as_number(std::string_view s) {
    // from_chars takes a minus sign but not a plus sign.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return false;
    }
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) && r.ptr == s.data() + s.size();
}

// The curves sampled at 25 points, each a height in [0, 1] over t in [0, 1].
double exp_curve(double t) { return std::exp(-3.5 * t); }
double h2_curve(double t) { return 0.75 * std::exp(-9 * t) + 0.25 * std::exp(-1.8 * t); }
// Divided by its peak 4·e^(-2) at t = 2/7, so the curve reaches full height.
double erlang_curve(double t) { return (7 * t) * (7 * t) * std::exp(-7 * t) / 0.5413411329464508; }

struct Curve {
    std::string_view name;
    double (*f)(double);
};
constexpr std::array<Curve, 3> curves{{{"exp", exp_curve}, {"h2", h2_curve}, {"erlang", erlang_curve}}};

}  // namespace

std::string_view style_name(BoxStyle style) { return box_style_names[static_cast<std::size_t>(style)]; }
std::string_view style_name(PathStyle style) { return path_style_names[static_cast<std::size_t>(style)]; }

void Figure::note(std::string_view text, Anchor anchor, Point at) {
    items.emplace_back(Text{std::string(text), at, true, anchor, TextSize::Small});
}

void Figure::text(std::string_view text, Anchor anchor, TextSize size, Point at) {
    items.emplace_back(Text{std::string(text), at, false, anchor, size});
}

double text_width(std::string_view text, TextSize size) {
    return static_cast<double>(platform::char_count(text)) * metric(size).char_width;
}

Rect text_box(const Text& text) {
    const double w = text_width(text.text, text.size);
    const double h = metric(text.size).height;
    const double x = text.anchor == Anchor::Start    ? text.at.x
                     : text.anchor == Anchor::Middle ? text.at.x - w / 2
                                                     : text.at.x - w;
    return Rect{x, text.at.y - 0.8 * h, w, 1.05 * h};
}

bool crosses(Point a, Point b, const Rect& r) {
    // The part of the segment, a + t (b - a) for t in [t0, t1], strictly inside each of the four
    // sides in turn; each side reads p t < q.
    double t0 = 0;
    double t1 = 1;
    auto clip = [&](double p, double q) {
        if (p == 0) return q > 0;
        const double t = q / p;
        if (p < 0) {
            t0 = std::max(t0, t);
        } else {
            t1 = std::min(t1, t);
        }
        return true;
    };
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return clip(-dx, a.x - r.x) && clip(dx, r.right() - a.x) && clip(-dy, a.y - r.y) && clip(dy, r.bottom() - a.y) &&
           t0 < t1;
}

void Figure::fit(double margin) {
    double right = 0;
    double bottom = 0;
    // Each item's right and bottom extent (a path's arrow head not counted). A NaN extent fails
    // both comparisons and leaves the size as it is.
    auto raise = [&](double r, double b) {
        if (r > right) right = r;
        if (b > bottom) bottom = b;
    };
    for (const Item& item : items) {
        std::visit(
            [&](const auto& it) {
                using T = std::decay_t<decltype(it)>;
                if constexpr (std::is_same_v<T, Path>) {
                    for (const Point& p : it.points) raise(p.x, p.y);
                } else if constexpr (std::is_same_v<T, Dot>) {
                    raise(it.center.x + it.r, it.center.y + it.r);
                } else if constexpr (std::is_same_v<T, Text>) {
                    const double width = text_width(it.text, it.size);
                    const double r = it.anchor == Anchor::Start    ? it.at.x + width
                                     : it.anchor == Anchor::Middle ? it.at.x + width / 2
                                                                   : it.at.x;
                    raise(r, it.at.y + metric(it.size).height);
                } else {
                    raise(it.rect.right(), it.rect.bottom());
                }
            },
            item);
    }
    size = {right + margin, bottom + margin};
}

std::optional<std::vector<Point>> density(std::string_view label, const Rect& rect) {
    std::string_view name;
    if (!label.empty() && label.front() == '~') {
        name = label.substr(1);
        name = name.substr(0, name.find('('));
    } else if (reads_as_number(label)) {
        name = "det";
    } else {
        return std::nullopt;
    }

    const double x0 = rect.x + 16;
    const double x1 = rect.x + rect.w - 16;
    const double top = rect.y + 0.16 * rect.h;
    const double base = rect.y + 0.6 * rect.h;
    const double d = x1 - x0;
    const double height = base - top;

    if (name == "det") {
        const double mid = x0 + d / 2;
        return std::vector<Point>{{x0, base}, {mid, base}, {mid, top}, {mid, base}, {x1, base}};
    }
    if (name == "uniform") {
        const double left = x0 + 0.2 * d;
        const double right = x0 + 0.8 * d;
        const double plateau = base - 0.7 * height;
        return std::vector<Point>{{x0, base}, {left, base}, {left, plateau}, {right, plateau}, {right, base}, {x1, base}};
    }
    for (const Curve& c : curves) {
        if (c.name != name) continue;
        std::vector<Point> points;
        points.reserve(25);
        for (int i = 0; i < 25; ++i) {
            const double t = i / 24.0;
            points.push_back({x0 + t * d, base - c.f(t) * height});
        }
        return points;
    }
    return std::nullopt;
}

}  // namespace vorn::view::figure
