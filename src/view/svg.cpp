// The SVG writer: the paint roles with their two colour schemes, and one template per item.

#include "view/svg.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "platform/assert.hpp"
#include "platform/num_text.hpp"
#include "view/stop.hpp"

namespace vorn::view::svg {

namespace {

using namespace figure;

// A paint role: its light presentation attributes and its rule under the dark scheme.
struct PaintRole {
    std::string_view name;
    std::string_view light;
    std::string_view dark;
};

// Each role is a CSS class. `paint` writes the light scheme as presentation attributes on the
// element, and `render` writes the dark column as class rules inside the dark media query, where
// any style rule outranks a presentation attribute. The light fill and stroke therefore show
// unless the viewer prefers dark. The order here is the order of those rules.
constexpr std::array<PaintRole, 14> paint_roles{{
    {"bg", R"(fill="#ffffff")", "fill:#14171a"},
    {"solid", R"(fill="#eef2f5" stroke="#4b5563" stroke-width="1.1")", "fill:#232a31;stroke:#b6bfcc"},
    {"cached", R"(fill="#e6e2da" stroke="none")", "fill:#33302a"},
    {"instance", R"(fill="#f5f7f9" stroke="#4b5563" stroke-width="1.2")", "fill:#1a1f24;stroke:#b6bfcc"},
    {"frame", R"(fill="none" stroke="#4b5563" stroke-width="1.1")", "stroke:#b6bfcc"},
    {"server", R"(fill="none" stroke="#4b5563" stroke-width="1.4")", "stroke:#b6bfcc"},
    {"enclosure", R"(fill="none" stroke="#6b7280" stroke-width="1" stroke-dasharray="6 4")", "stroke:#9aa4b2"},
    {"station", R"(fill="#d8e6e4" stroke="#4b5563" stroke-width="1.3")", "fill:#26403d;stroke:#b6bfcc"},
    {"cell", R"(fill="#ffffff" stroke="#4b5563" stroke-width=".8")", "fill:#14171a;stroke:#b6bfcc"},
    {"rail", R"(fill="none" stroke="#4b5563" stroke-width="1")", "stroke:#b6bfcc"},
    {"flow", R"(fill="none" stroke="#4b5563" stroke-width="1.3")", "stroke:#b6bfcc"},
    {"back", R"(fill="none" stroke="#4b5563" stroke-width="1.1" stroke-dasharray="4 3")", "stroke:#b6bfcc"},
    {"poster", R"(fill="#4b5563" stroke="none")", "fill:#b6bfcc"},
    {"relation", R"(fill="none" stroke="#6b7280" stroke-width="1" stroke-dasharray="2 3")", "stroke:#9aa4b2"},
}};

// Text fill for the light scheme; under the dark scheme the `text` and `text.dim` rules of the
// style block replace both.
constexpr std::string_view ink = "#1d2021";
constexpr std::string_view dim_ink = "#6b7280";
// Stands for the client in data-from and data-to, since the client has no node name.
constexpr std::string_view client = "#client";

// Opens the style block and the dark media query; `render` writes one rule per paint role after
// it, and `style_tail` closes both.
constexpr std::string_view style_head =
    "<style>\n"
    "  text { font-family: ui-monospace, \"SF Mono\", Menlo, Consolas, monospace; }\n"
    "  @media (prefers-color-scheme: dark) {\n"
    "    text { fill: #e8e6e3; } text.dim { fill: #9aa4b2; }\n";
constexpr std::string_view style_tail = "  }\n</style>\n";

// The single arrow head, id "a", that every path with `arrow` names in marker-end; context-stroke
// paints it in that path's own stroke colour, so it follows the paint role and the scheme.
constexpr std::string_view marker =
    "<defs><marker id=\"a\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"6\" "
    "markerHeight=\"6\" orient=\"auto-start-reverse\"><path d=\"M0 0 L10 5 L0 10 z\" "
    "fill=\"context-stroke\"/></marker></defs>\n";

std::string num(double x) { return platform::two_decimals(x); }

// Appends to the string it is given, so it must not outlive that string; `render` picks the `item`
// overload for each variant alternative through std::visit.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    template <typename... Args>
    void line(fmt::format_string<Args...> tmpl, Args&&... args) {
        // The newline after each call keeps every element on a line of its own.
        fmt::format_to(std::back_inserter(out_), tmpl, std::forward<Args>(args)...);
        out_.push_back('\n');
    }

    void item(const Box& b) {
        std::string role;
        // A server frame gets its role with no node list. Any other box that names nodes must be a
        // bracket or an instance panel, and only those carry the copy tag. Other boxes get no data
        // attributes.
        if (b.style == BoxStyle::Server) {
            role = R"( data-role="server")";
        } else if (!b.nodes.empty()) {
            if (b.style != BoxStyle::Rail && b.style != BoxStyle::Instance)
                VORN_FATAL("entered unreachable code: only a bracket or a panel names nodes");
            role = fmt::format(R"( data-role="{}" data-nodes="{}"{})",
                               b.style == BoxStyle::Rail ? "bracket" : "instance", join_escaped(b.nodes),
                               copy_tag(b.copy));
        }
        const Rect& r = b.rect;
        line(R"(<rect {}{} x="{}" y="{}" width="{}" height="{}" rx="{}"/>)", paint(style_name(b.style)), role,
             num(r.x), num(r.y), num(r.w), num(r.h), num(b.radius));
    }

    void item(const Path& p) {
        std::string data;
        // Builds "Mx0 y0 Lx1 y1 …"; a path with no points gives an empty d.
        for (std::size_t i = 0; i < p.points.size(); ++i) {
            data += i == 0 ? "M" : " L";
            data += num(p.points[i].x);
            data += ' ';
            data += num(p.points[i].y);
        }
        line(R"(<path {}{}{} d="{}"{}/>)", paint(style_name(p.style)), role_attributes(p.role), copy_tag(p.copy),
             data, p.arrow ? " marker-end=\"url(#a)\"" : "");
    }

    void item(const Station& st) {
        const Rect& r = st.rect;
        // A stage takes the place of the shape's data-role, so a staged node carries data-stage
        // and no role.
        if (st.stage) {
            line(R"(<g data-node="{}" data-stage="{}">)", esc(st.node), esc(*st.stage));
        } else {
            line(R"(<g data-node="{}"{}>)", esc(st.node), station_role(st.shape));
        }
        // Half the shorter side, so the circle and the diamond fit the rectangle: a 40 by 30
        // station gives a radius of 15.
        const double s = std::min(r.w, r.h) / 2;
        const double cx = r.cx();
        const double cy = r.cy();
        const std::string station = paint("station");
        switch (st.shape) {
            case StationShape::Fifo:
            case StationShape::ProcessorSharing:
                line(R"(<circle {} cx="{}" cy="{}" r="{}"/>)", station, num(cx), num(cy), num(s));
                break;
            case StationShape::Delay:
                line(R"(<rect {} x="{}" y="{}" width="{}" height="{}" rx="8"/>)", station, num(r.x), num(r.y),
                     num(r.w), num(r.h));
                glyph(st.label, r);
                break;
            case StationShape::Engine: {
                line(R"(<rect {} x="{}" y="{}" width="{}" height="{}" rx="3"/>)", station, num(r.x), num(r.y),
                     num(r.w), num(r.h));
                // A bar 6 high, inset 8 from each side, whose top sits 13 above the bottom edge.
                // The budget fill covers 62% of it, so an 80-wide engine gets a 64-wide bar filled
                // to 39.68.
                const std::string x = num(r.x + 8);
                const std::string y = num(r.y + r.h - 13);
                line(R"(<rect {} x="{}" y="{}" width="{}" height="{}"/>)", paint("cell"), x, y, num(r.w - 16), "6");
                line(R"(<rect {} data-role="budget" x="{}" y="{}" width="{}" height="{}"/>)", paint("solid"), x, y,
                     num((r.w - 16) * 0.62), "6");
                break;
            }
            case StationShape::Decision:
                line(R"(<polygon {} points="{},{} {},{} {},{} {},{}"/>)", station, num(cx), num(cy - s), num(cx + s),
                     num(cy), num(cx), num(cy + s), num(cx - s), num(cy));
                break;
            case StationShape::Client:
                line(R"(<rect {} x="{}" y="{}" width="{}" height="{}" rx="12"/>)", station, num(r.x), num(r.y),
                     num(r.w), num(r.h));
                break;
            case StationShape::Gateway: {
                // The pointed ends reach in a third of the height: a 30-high gateway has its top
                // and bottom sides shortened by 10 at each end.
                const double k = r.h / 3;
                const Point points[] = {{r.x + k, r.y},       {r.x + r.w - k, r.y}, {r.x + r.w, cy},
                                        {r.x + r.w - k, r.bottom()}, {r.x + k, r.bottom()}, {r.x, cy}};
                std::string list;
                for (const Point& pt : points) {
                    if (!list.empty()) list += ' ';
                    list += num(pt.x) + "," + num(pt.y);
                }
                line(R"(<polygon {} points="{}"/>)", station, list);
                break;
            }
        }
        if (!st.label.empty()) {
            // The label's baseline relative to the centre: 18 below, under a Delay's glyph; 4
            // above, clear of an Engine's bar; otherwise 3.5 below, so the 10-unit text sits about
            // on the centre.
            const double dy = st.shape == StationShape::Delay ? 18 : st.shape == StationShape::Engine ? -4 : 3.5;
            line(R"(<text x="{}" y="{}" text-anchor="middle" font-size="10" fill="{}">{}</text>)", num(cx),
                 num(cy + dy), ink, esc(st.label));
        }
        line("</g>");
    }

    void item(const Queue& q) {
        const Rect& r = q.rect;
        line(R"(<g data-pool="{}" data-role="queue">)", esc(q.pool));
        line(R"(<path {} d="M{} {} L{} {} M{} {} L{} {}"/>)", paint("rail"), num(r.x), num(r.y), num(r.right()),
             num(r.y), num(r.x), num(r.bottom()), num(r.right()), num(r.bottom()));
        if (q.cells > 0) {
            // Each cell takes a pitch of w / (cells + 0.5), starts a quarter pitch in and is 0.7
            // pitch wide. For w = 100 and 3 cells the pitch is 28.57 and the last cell ends at
            // 84.29. With no cells, only the rails are drawn.
            const double pitch = r.w / (static_cast<double>(q.cells) + 0.5);
            const std::string cell = paint("cell");
            for (std::uint64_t i = 0; i < q.cells; ++i) {
                line(R"(<rect {} x="{}" y="{}" width="{}" height="{}"/>)", cell,
                     num(r.x + (static_cast<double>(i) + 0.25) * pitch), num(r.y + 2), num(0.7 * pitch), num(r.h - 4));
            }
        }
        line("</g>");
    }

    void item(const Drum& d) {
        const Rect& r = d.rect;
        const double rx = r.w / 2;
        // The lid's vertical radius is a fifth of the height, at most 4. The body's lower arc and
        // the lid drawn after it use the same radii, so the lid covers the body's top.
        const double ry = std::min(r.h / 5, 4.0);
        line(R"(<g data-pool="{}" data-role="drum">)", esc(d.pool));
        line(R"(<path {} d="M {} {} L {} {} A {} {} 0 0 0 {} {} L {} {} Z"/>)", paint("cell"), num(r.x), num(r.y + ry),
             num(r.x), num(r.y + r.h - ry), num(rx), num(ry), num(r.x + r.w), num(r.y + r.h - ry), num(r.x + r.w),
             num(r.y + ry));
        line(R"(<ellipse {} cx="{}" cy="{}" rx="{}" ry="{}"/>)", paint("cell"), num(r.x + rx), num(r.y + ry), num(rx),
             num(ry));
        line("</g>");
    }

    void item(const Dot& d) {
        line(R"(<circle {} cx="{}" cy="{}" r="{}"/>)", paint("poster"), num(d.center.x), num(d.center.y), num(d.r));
    }

    void item(const Text& t) {
        static constexpr std::array<std::string_view, 3> anchors{"start", "middle", "end"};
        // The anchors array follows Anchor's order Start, Middle, End; the dim class lets the dark
        // text.dim rule apply.
        line(R"(<text x="{}" y="{}" text-anchor="{}" font-size="{}" fill="{}"{}>{}</text>)", num(t.at.x), num(t.at.y),
             anchors[static_cast<std::size_t>(t.anchor)], metric(t.size).svg_font_size, t.dim ? dim_ink : ink,
             t.dim ? R"( class="dim")" : "", esc(t.text));
    }

private:
    // A Delay station's density glyph, or five dots on its middle line when the label has none.
    void glyph(std::string_view label, const Rect& r) {
        // The glyph is drawn in rail paint, stroked and unfilled; the five fallback dots sit at
        // sixths of the width.
        if (auto points = density(label, r)) {
            std::string data;
            for (const Point& pt : *points) {
                if (!data.empty()) data += " L ";
                data += num(pt.x) + " " + num(pt.y);
            }
            line(R"(<path {} d="M {}"/>)", paint("rail"), data);
            return;
        }
        const std::string cell = paint("cell");
        for (int k = 1; k <= 5; ++k)
            line(R"(<circle {} cx="{}" cy="{}" r="4"/>)", cell, num(r.x + r.w * k / 6), num(r.cy()));
    }

    static std::string_view station_role(StationShape shape) {
        // Fifo, ProcessorSharing and Engine stations get no role.
        switch (shape) {
            case StationShape::Delay: return R"( data-role="tick")";
            case StationShape::Decision: return R"( data-role="decision")";
            case StationShape::Client: return R"( data-role="client")";
            case StationShape::Gateway: return R"( data-role="gateway")";
            default: return "";
        }
    }

    static std::string role_attributes(const std::optional<EdgeRole>& role) {
        if (!role) return "";
        constexpr auto tmpl = R"( data-role="{}" data-from="{}" data-to="{}")";
        return std::visit(
            [&](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                // Arrival and Exit have one named end; the other end is the client placeholder.
                if constexpr (std::is_same_v<T, Arrival>) return fmt::format(tmpl, "arrival", client, esc(r.to));
                else if constexpr (std::is_same_v<T, Exit>) return fmt::format(tmpl, "exit", esc(r.from), client);
                else if constexpr (std::is_same_v<T, Flow>) return fmt::format(tmpl, "flow", esc(r.from), esc(r.to));
                else return fmt::format(tmpl, "reply", esc(r.from), esc(r.to));
            },
            *role);
    }

    // Node names joined by single spaces, each escaped.
    static std::string join_escaped(const std::vector<std::string>& names) {
        std::string out;
        for (const std::string& n : names) {
            if (!out.empty()) out += ' ';
            out += esc(n);
        }
        return out;
    }

    std::string& out_;
};

}  // namespace

std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, so UTF-8 passes through unchanged; escaping the double quote lets the
    // same result go into text content and double-quoted attributes alike.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string paint(std::string_view role) {
    for (const PaintRole& p : paint_roles) {
        // Looks the role up by exact name; an unknown name goes to VORN_FATAL.
        if (p.name == role) return fmt::format(R"(class="{}" {})", p.name, p.light);
    }
    VORN_FATAL(fmt::format("`{}` is not a known paint role", role));
}

std::string copy_tag(const std::optional<CopyMark>& copy) {
    if (!copy) return "";
    return fmt::format(R"( data-copy="{}" data-poster="{}")", copy->pull ? "pull" : "push", esc(copy->poster));
}

std::string render(const Figure& figure) {
    std::string out;
    Writer w(out);
    // Width, height and viewBox all take the size `Figure::fit` set, so one drawing unit is one
    // pixel; a figure never fitted has a size of 0 by 0.
    const std::string width = num(figure.size.w);
    const std::string height = num(figure.size.h);
    w.line(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 {} {}" role="img">)", width,
           height, width, height);
    if (!figure.title.empty()) w.line("<title>{}</title>", esc(figure.title));
    out += style_head;
    // The doubled braces write literal braces around each dark rule.
    for (const PaintRole& p : paint_roles) w.line("    .{} {{ {} }}", p.name, p.dark);
    out += style_tail;
    out += marker;
    // The background rect goes first, under every item. The items follow in list order, so later
    // ones paint over earlier ones.
    w.line(R"(<rect {} x="0" y="0" width="{}" height="{}"/>)", paint("bg"), width, height);
    for (const Item& item : figure.items) {
        // May throw Stopped before an item; out is local, so no partial document reaches the
        // caller.
        look();
        std::visit([&](const auto& it) { w.item(it); }, item);
    }
    w.line("</svg>");
    return out;
}

}  // namespace vorn::view::svg
