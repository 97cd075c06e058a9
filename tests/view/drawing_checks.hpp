#pragma once
// What every drawing of the deployment view must hold, checked over whole figures: no line passes
// through a text (edge and lane labels, captions, pool titles and notes, the frame's title), and
// every way between stations stays inside the server's frame.

#include <string>
#include <vector>

#include "view/figure.hpp"

namespace vorn::drawing_checks {

namespace fig = vorn::view::figure;

inline std::string show(fig::Point a, fig::Point b) {
    return "(" + std::to_string(a.x) + ", " + std::to_string(a.y) + ")(" + std::to_string(b.x) + ", " +
           std::to_string(b.y) + ")";
}

// Every segment of a path that passes through the box of a text, as "path N (x0, y0)(x1, y1)
// crosses 'TEXT'".
inline std::vector<std::string> crossings(const fig::Figure& f) {
    std::vector<const fig::Text*> texts;
    for (const auto& item : f.items)
        if (const auto* t = std::get_if<fig::Text>(&item)) texts.push_back(t);
    std::vector<std::string> out;
    std::size_t n = 0;
    for (const auto& item : f.items) {
        const auto* path = std::get_if<fig::Path>(&item);
        if (!path) continue;
        const auto& p = path->points;
        for (std::size_t j = 0; j + 1 < p.size(); ++j)
            for (const auto* t : texts)
                if (fig::crosses(p[j], p[j + 1], fig::text_box(*t)))
                    out.push_back("path " + std::to_string(n) + " " + show(p[j], p[j + 1]) + " crosses '" + t->text +
                                  "'");
        ++n;
    }
    return out;
}

// Every corner of a path that lies outside the server's frame, leaving aside the client's own
// ends of the ways in from and out to the client (those left of the client's right side).
inline std::vector<std::string> outside_frame(const fig::Figure& f) {
    const fig::Box* frame = nullptr;
    double client_right = 0;
    for (const auto& item : f.items) {
        if (const auto* b = std::get_if<fig::Box>(&item); b && b->style == fig::BoxStyle::Server) frame = b;
        if (const auto* s = std::get_if<fig::Station>(&item); s && s->node == "#client") client_right = s->rect.right();
    }
    if (!frame) return {"no server frame"};
    const fig::Rect& r = frame->rect;
    std::vector<std::string> out;
    std::size_t n = 0;
    for (const auto& item : f.items) {
        const auto* path = std::get_if<fig::Path>(&item);
        if (!path) continue;
        for (const auto& pt : path->points) {
            if (pt.x <= client_right) continue;
            if (pt.x <= r.x || pt.x >= r.right() || pt.y <= r.y || pt.y >= r.bottom())
                out.push_back("path " + std::to_string(n) + " point (" + std::to_string(pt.x) + ", " +
                              std::to_string(pt.y) + ") outside the frame");
        }
        ++n;
    }
    return out;
}

}  // namespace vorn::drawing_checks
