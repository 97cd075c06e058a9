#pragma once
// The working state of one layout call, shared by its steps: the row's geometry, the column
// rectangles, the enclosures, the replica stacks and panels; and the steps themselves, split over
// the layout's source files (columns and pools, edges and flows, panels and the frame).

#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "view/deployment/layout.hpp"
#include "view/deployment/stack.hpp"

namespace vorn::view::deployment::layout_detail {

using figure::Point;
using figure::Rect;

// An enclosure's rectangle with the columns it spans.
struct GroupBox {
    NodeIdx first = 0;
    NodeIdx last = 0;
    Rect rect;
};

// Rectangles filed by the strips of the drawing, kCell wide, that they lie over, so that a
// polyline is checked against those near it alone: a drawing with thousands of edges and labels
// checks each edge's few ways against a few boxes, not against every box.
class BoxIndex {
public:
    void clear() { cells_.clear(); }
    void add(const Rect& r);
    // Whether a segment of the polyline passes through one of the rectangles (see figure::crosses).
    bool crossed(const std::vector<Point>& points) const;

private:
    static constexpr double kCell = 64;
    std::unordered_map<std::int64_t, std::vector<Rect>> cells_;
};

// A drawn member of a column: its number and the column's name in that member.
using Member = std::pair<std::uint64_t, std::string>;

struct Layout {
    const ir::Program& p;
    const Net& net;
    figure::Figure fig;

    std::vector<std::vector<ir::PoolIdx>> shared;    // per column
    std::vector<std::vector<ir::PoolIdx>> resident;  // per column
    std::vector<Group> groups;
    std::vector<double> room;  // per group
    std::uint64_t max_depth = 0;
    double top = 0;
    double client_width = 0;
    std::vector<Rect> station_rects;  // per column
    std::vector<Rect> column_boxes;   // per column
    double x_end = 0;
    std::vector<std::optional<Stack>> stacks;  // per instance
    std::vector<GroupBox> group_boxes;
    std::vector<Rect> instance_rects;  // per instance
    double stack_step = 0;
    // What a routed edge keeps clear of: the boxes of the texts drawn before it (the labels of the
    // edges before it included), and those of the pools' glyphs and cached bars.
    BoxIndex text_boxes;
    BoxIndex glyph_boxes;
    // The segments of the paths drawn, by their lower end: a lane's label looks only at those that
    // reach down to its lane.
    std::multimap<double, std::pair<Point, Point>> segments;
    // Per column, how far left and right of its surround a way may turn down.
    std::vector<std::pair<double, double>> side_room;

    Layout(const ir::Program& program, const Net& graph);

    // Shared queries.
    bool cached(ir::PoolIdx pool) const;
    std::vector<std::string> notes(ir::PoolIdx pool) const;
    std::string name(NodeIdx column) const { return net.name(p, column); }
    double ym(NodeIdx column) const { return station_rects[column].cy(); }
    // The stack of the instance the column lies in, with that instance's index.
    std::optional<std::size_t> stacked_instance(NodeIdx column) const;

    // Steps 1 to 4, 6 to 8 and 12 (columns, groups and pools).
    void enclosures();
    void row();
    void place_columns();
    double instance_gap(NodeIdx column) const;
    void draw_enclosures();
    void draw_resident_pools();
    void draw_stations();
    void draw_client();

    // Steps 5, 11 and 13 (flows and edges).
    std::pair<std::optional<std::string>, std::optional<std::string>> flow_captions(std::size_t flow) const;
    std::optional<figure::CopyMark> copy_mark(std::size_t flow) const;
    bool stacked_flow(std::size_t flow) const;
    std::vector<Member> members(NodeIdx column) const;
    std::vector<std::pair<Member, Member>> member_pairs(NodeIdx a, NodeIdx b) const;
    std::vector<Point> port(double x, NodeIdx column, std::uint64_t k, bool toward_right) const;
    std::vector<Point> down(double x, NodeIdx column, std::uint64_t k, bool toward_right, double lane_y) const;
    Rect footprint(NodeIdx column) const;
    // The footprint of the column, or the panel of the stack it lies in.
    Rect surround(NodeIdx column) const;
    void side_rooms();
    void keep_clear();
    void label(std::string_view text, figure::Anchor anchor, Point at);
    void add_path(figure::Path path);
    void lane_note(std::string_view text, double x, double lo, double hi, double y);
    std::vector<Point> lane_path(NodeIdx a, std::uint64_t ka, double xa, NodeIdx b, std::uint64_t kb, double xb,
                                 double lane_y) const;
    std::vector<Point> stacked_path(NodeIdx a, std::uint64_t ka, NodeIdx b, std::uint64_t kb) const;
    void draw_rails();
    void draw_member_flows();
    void draw_edges();

    // Steps 9, 10 and 14 (panels, stacks and the frame).
    void draw_instance_panels();
    void draw_stack_copies();
    void draw_server_frame();
};

// The smallest rectangle holding both.
Rect unite(const Rect& a, const Rect& b);

// The parts with the separator between each two.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The widths of the layout's texts: characters times the size's character width.
double normal_width(const std::string& text);
double small_width(const std::string& text);

}  // namespace vorn::view::deployment::layout_detail
