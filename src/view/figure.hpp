#pragma once
// The drawing model: a figure is a list of positioned, typed items in drawing order with a title
// and a size, in drawing units with y growing downward. Layout builds it; the SVG and TikZ
// writers read it. Also the text metrics they share, the density glyph of a station label and
// the size computation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::view::figure {

struct Point {
    double x = 0;
    double y = 0;
};

// (x, y) is the top-left corner.
struct Rect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    double right() const { return x + w; }
    double bottom() const { return y + h; }
    double cx() const { return x + w / 2; }
    double cy() const { return y + h / 2; }
};

// The edge of the request graph a path draws. The names are node names; the client has none.
struct Arrival {
    std::string to;
};
struct Exit {
    std::string from;
};
struct Flow {
    std::string from;
    std::string to;
};
struct Reply {
    std::string from;
    std::string to;
};
using EdgeRole = std::variant<Arrival, Exit, Flow, Reply>;

// The KV-copy relation a box or a path stands for: the side that posts the copy, and whether the
// copy is pulled (true) or pushed.
struct CopyMark {
    std::string poster;
    bool pull = false;
};

enum class BoxStyle : std::uint8_t { Solid, Cached, Enclosure, Rail, Instance, Frame, Server };
enum class PathStyle : std::uint8_t { Flow, Back, Relation };
// Where a text's anchor point lies on its baseline: left end, middle, right end.
enum class Anchor : std::uint8_t { Start, Middle, End };
enum class TextSize : std::uint8_t { Large, Normal, Small };
// The kind of node a station draws; Fifo and ProcessorSharing look alike.
enum class StationShape : std::uint8_t { Fifo, ProcessorSharing, Delay, Engine, Decision, Client, Gateway };

// The name of a style: the paint role of the SVG writer, the TikZ style after its prefix.
std::string_view style_name(BoxStyle style);
std::string_view style_name(PathStyle style);

// A rectangle: a background, a cached tier, a bracket over columns, a replica panel, a frame.
// Only rails, instance panels and the server frame name the nodes they bracket; the copy mark is
// written only together with the nodes.
struct Box {
    std::vector<std::string> nodes;
    std::optional<CopyMark> copy;
    Rect rect;
    double radius = 0;  // corner radius; 0 draws square corners
    BoxStyle style = BoxStyle::Solid;
};

// A node of the request graph. A Delay station's label is also the text its density glyph is
// drawn from; an empty label draws no text.
struct Station {
    std::string label;
    std::string node;
    std::optional<std::string> stage;  // the IR stage the node stands for, if any
    Rect rect;
    StationShape shape = StationShape::Fifo;
};

// A pool drawn as a queue of `cells` cells between two rails.
struct Queue {
    std::string pool;
    Rect rect;
    std::uint64_t cells = 0;
};

// A pool drawn as a drum.
struct Drum {
    std::string pool;
    Rect rect;
};

// A polyline, first point first; `arrow` puts an arrow head on its last segment.
struct Path {
    std::optional<EdgeRole> role;
    std::vector<Point> points;
    std::optional<CopyMark> copy;
    bool arrow = false;
    PathStyle style = PathStyle::Flow;
};

struct Dot {
    Point center;
    double r = 0;
};

// A text whose anchor point's y is its baseline; `dim` draws it in the captions' colour.
struct Text {
    std::string text;
    Point at;
    bool dim = false;
    Anchor anchor = Anchor::Start;
    TextSize size = TextSize::Normal;
};

using Item = std::variant<Box, Station, Queue, Drum, Path, Dot, Text>;

struct Size {
    double w = 0;
    double h = 0;
};

struct Figure {
    std::string title;  // the SVG document's title when not empty
    std::vector<Item> items;
    Size size;  // set by `fit`

    // Appends a dim small text (a caption or a note).
    void note(std::string_view text, Anchor anchor, Point at);
    // Appends an ordinary text.
    void text(std::string_view text, Anchor anchor, TextSize size, Point at);
    // Sets `size` to the items' right and bottom extent plus `margin`; the drawing always starts
    // at (0, 0), so the left and top sides are not measured.
    void fit(double margin);
};

// The metrics of one text size, shared by layout, `Figure::fit` and the writers.
struct TextMetric {
    double char_width;
    double height;
    int svg_font_size;
    std::string_view tikz_size;
};
inline constexpr std::array<TextMetric, 3> text_metrics{{
    {7.8, 13, 13, "\\small"},
    {6.0, 10, 10, "\\footnotesize"},
    {4.8, 8, 8, "\\scriptsize"},
}};
inline const TextMetric& metric(TextSize size) { return text_metrics[static_cast<std::size_t>(size)]; }

// A text's width: its characters (Unicode scalar values) times the size's character width.
double text_width(std::string_view text, TextSize size);

// The box a text's glyphs take: its width, placed by its anchor, from 0.8 of its size's height
// above the baseline (capitals and ascenders) to a quarter below it (descenders).
Rect text_box(const Text& text);

// Whether the segment from a to b passes through the rectangle's inside: running along its edge or
// touching a corner does not count.
bool crosses(Point a, Point b, const Rect& r);

// The density glyph of a station label inside `rect`: a polyline for "~exp(…)", "~h2(…)",
// "~erlang(…)", "~uniform(…)" and for a plain number (a spike), none for any other label.
std::optional<std::vector<Point>> density(std::string_view label, const Rect& rect);

}  // namespace vorn::view::figure
