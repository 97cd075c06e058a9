// The layout's order of steps and its first half: the enclosures of shared pools with their
// depths and room, the row, the placement of columns, and the drawing of enclosures, resident
// pools, stations and the client. Also the whole view: projection, then layout.

#include <algorithm>
#include <numeric>

#include "platform/assert.hpp"
#include "platform/template.hpp"
#include "view/deployment/layout_state.hpp"
#include "view/deployment/pools.hpp"
#include "view/deployment/project.hpp"
#include "view/stop.hpp"

namespace vorn::view::deployment {

namespace layout_detail {

namespace {

// Band height of one nesting level, and the gap between two columns.
constexpr double kBand = 15;
// Added after every column but the last, and used in instance_gap as the room a flow caption may
// already take between two columns.
constexpr double kColumnGap = 74;
// Width of a station's rectangle; a column is at least this wide, and its station is centred in a
// wider one.
constexpr double kStationW = 84;
// The room between a resident pool's drum and its title and notes, so that the text never touches
// the drum. The column keeps its width: the text's right margin in the frame shrinks by as much.
constexpr double kDrumTextGap = 6;
constexpr double kStationH = 52;

// The pools a column's enclosures draw, and the pools that belong to it alone.
void column_pools(const Net& net, std::vector<std::vector<ir::PoolIdx>>& shared,
                  std::vector<std::vector<ir::PoolIdx>>& resident) {
    // Both outputs are reset to one empty list per node. Only columns with a stage get resident
    // pools; a drawn pool counts as shared unless it is resident there, and shared keeps the order
    // drawn_pools gives, which later decides the nesting of equal runs.
    shared.assign(net.nodes.size(), {});
    resident.assign(net.nodes.size(), {});
    for (NodeIdx c = 0; c < net.nodes.size(); ++c) {
        if (net.nodes[c].stage) resident[c] = net.resident_pools(c);
        for (ir::PoolIdx pool : net.drawn_pools(c))
            if (std::ranges::find(resident[c], pool) == resident[c].end()) shared[c].push_back(pool);
    }
}

// Emits one Group per maximal run of consecutive columns whose shared list holds the pool, pools
// in ascending order. Example: shared {A},{A,B},{A} gives A over columns 0–2 and B over column 1;
// B lies inside A, so B's depth is 1 and A's 0.
std::vector<Group> groups_of(const std::vector<std::vector<ir::PoolIdx>>& shared) {
    std::vector<ir::PoolIdx> pools;
    for (const auto& s : shared) pools.insert(pools.end(), s.begin(), s.end());
    std::ranges::sort(pools);
    // Sort then unique leaves each pool once, so each pool's runs come from a single scan of the
    // columns.
    pools.erase(std::unique(pools.begin(), pools.end()), pools.end());

    auto holds = [&](NodeIdx c, ir::PoolIdx pool) { return std::ranges::find(shared[c], pool) != shared[c].end(); };
    std::vector<Group> out;
    for (ir::PoolIdx pool : pools) {
        // c advances in the body: by one past a column without the pool, or past the run just
        // emitted.
        for (NodeIdx c = 0; c < shared.size();) {
            if (!holds(c, pool)) {
                ++c;
                continue;
            }
            NodeIdx last = c;
            while (last + 1 < shared.size() && holds(last + 1, pool)) ++last;
            out.push_back(Group{pool, c, last});
            c = last + 1;
        }
    }
    // Where two pools share the same run, the one the run's first column lists first encloses.
    auto rank = [&](const Group& g) {
        const auto& s = shared[g.first];
        // Position of the pool in the run's first column; groups compared here share that first
        // column, so their positions come from the same list.
        return std::ranges::find(s, g.pool) - s.begin();
    };
    for (Group& g : out) {
        for (const Group& h : out) {
            // Only groups that contain g count: h must start no later and end no sooner. Runs of
            // one pool never overlap, so a containing h is always another pool.
            if (&h == &g || h.first > g.first || h.last < g.last) continue;
            const bool larger = h.first < g.first || h.last > g.last;
            // A strictly larger container always deepens g; a container with the same span deepens
            // g only when listed earlier, so of two equal runs exactly one lies inside the other.
            if (larger || rank(h) < rank(g)) ++g.depth;
        }
    }
    return out;
}

// Indices 0 … n - 1 ordered by the key, ties in index order.
template <class Key>
std::vector<std::size_t> ordered(std::size_t n, Key key) {
    // stable_sort keeps equal keys in index order; callers negate depths to get the deepest first.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    return order;
}

}  // namespace

// Bounding box of both rectangles; width and height are measured from the smaller left and top
// edges.
Rect unite(const Rect& a, const Rect& b) {
    const double x = std::min(a.x, b.x);
    const double y = std::min(a.y, b.y);
    return Rect{x, y, std::max(a.right(), b.right()) - x, std::max(a.bottom(), b.bottom()) - y};
}

// Separators go between parts only; no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

double normal_width(const std::string& text) { return figure::text_width(text, figure::TextSize::Normal); }
double small_width(const std::string& text) { return figure::text_width(text, figure::TextSize::Small); }

Layout::Layout(const ir::Program& program, const Net& graph) : p(program), net(graph) {}

// Linear search, repeated on every call.
bool Layout::cached(ir::PoolIdx pool) const {
    return std::ranges::find(net.cache_targets, pool) != net.cache_targets.end();
}

std::vector<std::string> Layout::notes(ir::PoolIdx pool) const { return pool_notes(p, pool, cached(pool)); }

// Indexes stacks by the column's instance, so stacks must already hold an entry for every
// instance; layout() fills it after place_columns and before drawing. An instance without a stack
// yields nullopt.
std::optional<std::size_t> Layout::stacked_instance(NodeIdx column) const {
    auto i = net.instance_of(column);
    if (i && stacks[*i]) return i;
    return std::nullopt;
}

namespace {

// A resident pool's note lines: every line but the "queue by" ones joined into the first line
// (which exists even when empty), then the "queue by" lines.
std::vector<std::string> resident_lines(const Layout& l, ir::PoolIdx pool) {
    std::vector<std::string> others;
    // Starts with one slot so the joined line is first even when no other notes exist. Example:
    // notes "a", "queue by x", "b" give "a · b" then "queue by x".
    std::vector<std::string> out(1);
    for (auto& line : l.notes(pool)) (line.starts_with("queue by") ? out : others).push_back(std::move(line));
    out[0] = joined(others, " · ");
    return out;
}

}  // namespace

void Layout::enclosures() {
    column_pools(net, shared, resident);
    groups = groups_of(shared);
    for (const Group& g : groups) max_depth = std::max(max_depth, g.depth);
    room.clear();
    for (const Group& g : groups) {
        const double n = static_cast<double>(notes(g.pool).size());
        // Extra height an enclosure needs below its columns: notes take 11 each and up to two fit
        // in the band. Example: four notes give 44 + 24 − 46 = 22, one note gives 0; a cached pool
        // adds 20 for its prefix cache bar.
        room.push_back(std::max(0.0, 11 * n + 24 - 26 - 20) + (cached(g.pool) ? 20 : 0));
    }
    // An inner group's room pushes the bottom of every group around it down.
    auto by_depth = ordered(groups.size(), [&](std::size_t i) { return -static_cast<double>(groups[i].depth); });
    for (std::size_t i : by_depth) {
        const Group& gi = groups[i];
        for (std::size_t j = 0; j < groups.size(); ++j) {
            const Group& gj = groups[j];
            // Each shallower group that contains gi gets at least gi's room less the bands between
            // them, plus 6. Example: an inner group of depth 2 with room 40 inside one of depth 0
            // raises the outer to 40 − 30 + 6 = 16.
            if (gj.first <= gi.first && gj.last >= gi.last && gj.depth < gi.depth)
                room[j] = std::max(room[j], room[i] - kBand * static_cast<double>(gi.depth - gj.depth) + 6);
        }
    }
}

void Layout::row() {
    // One band per nesting level above the stations plus 78; max_depth 1 gives 108. Instance
    // panels add 38, and resident frames, which start 26 above top, add 26 when enclosures or
    // instances are drawn above them.
    top = static_cast<double>(max_depth + 1) * kBand + 78;
    if (!net.instances.empty()) top += 38;
    const bool any_resident = std::ranges::any_of(resident, [](const auto& r) { return !r.empty(); });
    if (any_resident && (!groups.empty() || !net.instances.empty())) top += 26;
    const std::string caption = platform::fill("new sessions: {}", {net.arrivals});
    // The caption gets at least 70, plus 106 more, so the client's column is never narrower than
    // 176.
    client_width = std::max(small_width(caption), 70.0) + 14 + 92;
}

void Layout::place_columns() {
    const std::size_t n = net.nodes.size();
    station_rects.assign(n, {});
    column_boxes.assign(n, {});
    const double d_max = static_cast<double>(max_depth);
    // Outer enclosures get wider bands: with max_depth 2, a depth-0 group has 30, a depth-2 group
    // none.
    auto band = [&](const Group& g) { return kBand * (d_max - static_cast<double>(g.depth)); };
    // Outermost groups open first and, through ending, deepest groups close first, so the bands
    // nest.
    auto starting = ordered(groups.size(), [&](std::size_t i) { return static_cast<double>(groups[i].depth); });
    auto ending = ordered(groups.size(), [&](std::size_t i) { return -static_cast<double>(groups[i].depth); });

    // x sweeps left to right, starting past the client's column.
    double x = client_width + 16;
    for (NodeIdx c = 0; c < n; ++c) {
        look();
        if (!net.instances.empty()) x += instance_gap(c);
        for (std::size_t i : starting) {
            Group& g = groups[i];
            if (g.first != c) continue;
            const double d = band(g);
            g.left = x;
            // Past the band and 20 more, the pool's panel holds its glyphs and notes; the panel is
            // at least 78 wide.
            g.panel_x = x + 20 + d;
            double panel = 78;
            for (const auto& line : notes(g.pool)) panel = std::max(panel, small_width(line) + 8);
            x += d + 20 + panel;
        }
        const Node& node = net.nodes[c];
        // The column is as wide as the widest of the station, its label and its caption, each text
        // with 8 of margin.
        double w = std::max({kStationW, normal_width(node.label) + 8, node.caption ? small_width(*node.caption) + 8 : 0});
        if (resident[c].empty()) {
            station_rects[c] = Rect{x + (w - kStationW) / 2, top, kStationW, kStationH};
            column_boxes[c] = station_rects[c];
        } else {
            double widest = 0;
            // Frame height: 88, or 102 with a caption, plus 4, then per pool the same advance
            // draw_resident_pools makes, so both must change together; resident_lines always
            // yields at least one line, so lines.size() − 1 does not wrap.
            double h = (node.caption ? 102 : 88) + 4;
            for (ir::PoolIdx pool : resident[c]) {
                double wp = normal_width(pool_title(p, pool));
                const auto lines = resident_lines(*this, pool);
                for (const auto& line : lines) wp = std::max(wp, small_width(line));
                // Text starts 40 in from the frame (drum plus kDrumTextGap); 32 here and the 24
                // added below leave 16 to the right of the widest text.
                widest = std::max(widest, wp + 32);
                h += static_cast<double>(lines.size() - 1) * 11 + 32 + (cached(pool) ? 16 : 0);
            }
            w = std::max(w + 24, widest + 24);
            station_rects[c] = Rect{x + (w - kStationW) / 2, top, kStationW, kStationH};
            // The frame starts 26 above the row, the room row() reserves for it.
            column_boxes[c] = Rect{x, top - 26, w, h};
        }
        x += w;
        // Inner groups close before outer ones, each adding its band and 20 before its right edge
        // is set.
        for (std::size_t i : ending) {
            Group& g = groups[i];
            if (g.last != c) continue;
            x += band(g) + 20;
            g.right = x;
        }
        // No gap after the last column, so x_end is the right edge of the last column or of the
        // enclosures closing there.
        if (c + 1 < n) x += kColumnGap;
    }
    x_end = x;
}

// Room where instance membership changes between neighbours: 12 before a first column in an
// instance; 0 between columns of the same instance or of none; 24 between two different instances;
// 12 otherwise.
double Layout::instance_gap(NodeIdx c) const {
    const auto here = net.instance_of(c);
    if (c == 0) return here ? 12 : 0;
    const auto before = net.instance_of(c - 1);
    if (here == before) return 0;
    double gap = here && before ? 24 : 12;
    // Widened so that the caption of a flow between the two columns fits the gap.
    for (std::size_t f = 0; f < net.flow_spans.size(); ++f) {
        const auto& span = net.flow_spans[f];
        // Only the first flow spanning both columns widens the gap. Example: a 100-wide caption
        // needs 132 plus 24, which exceeds the 74 column gap by 82.
        if (std::ranges::find(span, c - 1) == span.end() || std::ranges::find(span, c) == span.end()) continue;
        auto [direction, label] = flow_captions(f);
        double w = 0;
        for (const auto* caption : {&direction, &label})
            if (*caption) w = std::max(w, small_width(**caption) + 32);
        gap += std::max(0.0, w + 24 - kColumnGap);
        break;
    }
    return gap;
}

void Layout::draw_enclosures() {
    using namespace figure;
    const double d_max = static_cast<double>(max_depth);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        // The same band place_columns used when it set left and right.
        const double d = kBand * (d_max - static_cast<double>(g.depth));
        Rect u = column_boxes[g.first];
        for (NodeIdx c = g.first + 1; c <= g.last; ++c) u = unite(u, column_boxes[c]);
        // this-> is needed because the local variable shadows the member function.
        const double ym = this->ym(g.first);
        // The box reaches band plus 20 above the united columns, as far below them, plus the
        // group's room. Example: a 15 band over 52-high columns gives 122 + room.
        const Rect rect{g.left, u.y - 20 - d, g.right - g.left, 2 * (d + 20) + u.h + room[i]};
        fig.items.emplace_back(Box{{}, {}, rect, 8, BoxStyle::Enclosure});
        group_boxes.push_back(GroupBox{g.first, g.last, rect});
        fig.text(pool_title(p, g.pool), Anchor::Start, TextSize::Normal, {g.panel_x, rect.y - 5});
        VORN_ASSERT(g.pool < p.pools.size(), "pool index out of range");
        const std::string& pool_name = p.pools[g.pool].name;
        // A queue glyph appears only when a hold span on this pool has a cell whose second member
        // falls within the run's columns.
        const bool queued = std::ranges::any_of(net.holds, [&](const HoldSpan& h) {
            return h.pool == g.pool && std::ranges::any_of(h.cells, [&](const auto& cell) {
                       return cell.second >= g.first && cell.second <= g.last;
                   });
        });
        if (queued) fig.items.emplace_back(Queue{pool_name, {g.panel_x, ym - 11, 30, 22}, 3});
        fig.items.emplace_back(Drum{pool_name, {g.panel_x + 40, ym - 13, 22, 26}});
        const auto lines = notes(g.pool);
        for (std::size_t k = 0; k < lines.size(); ++k)
            fig.note(lines[k], Anchor::Start, {g.panel_x, ym + 24 + 11 * static_cast<double>(k)});
        if (cached(g.pool)) {
            // The bar sits in the 20 that enclosures() added to room for a cached pool.
            const Rect bar{g.panel_x, rect.bottom() - 15, rect.right() - g.panel_x - 10, 11};
            fig.items.emplace_back(Box{{}, {}, bar, 2, BoxStyle::Cached});
            fig.note("prefix cache", Anchor::Middle, {bar.cx(), bar.y + 8.5});
        }
        if (const auto via = p.pools[g.pool].admit_via) {
            // Only the first column with the admitting stage gets the arrow.
            for (NodeIdx c = 0; c < net.nodes.size(); ++c) {
                if (net.nodes[c].stage != via) continue;
                const Rect& s = station_rects[c];
                // From the drum, at the left of the columns, to the station's top, stopping short
                // of the station's label so as not to cross it.
                const double label_left = s.cx() - normal_width(net.nodes[c].label) / 2;
                fig.items.emplace_back(Path{{}, {{g.panel_x + 15, ym - 13}, {std::min(s.cx(), label_left - 4), s.y - 6}},
                                            {}, true, PathStyle::Relation});
                break;
            }
        }
    }
}

void Layout::draw_resident_pools() {
    using namespace figure;
    for (NodeIdx c = 0; c < net.nodes.size(); ++c) {
        if (resident[c].empty()) continue;
        const Rect& b = column_boxes[c];
        fig.items.emplace_back(Box{{}, {}, b, 8, BoxStyle::Frame});
        // Pools start below the station and its caption; each advances by 11 per extra note line
        // plus 32, and 16 more for a cache bar, matching the height place_columns gave the frame.
        double y = top + (net.nodes[c].caption ? 76 : 62);
        for (ir::PoolIdx pool : resident[c]) {
            // Drum 22 wide from b.x + 12, so its right edge is b.x + 34.
            fig.items.emplace_back(Drum{p.pools[pool].name, {b.x + 12, y + 1, 22, 26}});
            // The title and notes stand clear of the drum's right edge (b.x + 34).
            const double text_x = b.x + 34 + kDrumTextGap;
            fig.text(pool_title(p, pool), Anchor::Start, TextSize::Normal, {text_x, y + 11});
            const auto lines = resident_lines(*this, pool);
            for (std::size_t k = 0; k < lines.size(); ++k)
                fig.note(lines[k], Anchor::Start, {text_x, y + 23 + 11 * static_cast<double>(k)});
            y += static_cast<double>(lines.size() - 1) * 11 + 32;
            if (cached(pool)) {
                // The bar spans the frame less 12 on each side.
                fig.items.emplace_back(Box{{}, {}, {b.x + 12, y - 4, b.w - 24, 11}, 2, BoxStyle::Cached});
                fig.note("prefix cache", Anchor::Middle, {b.cx(), y - 4 + 8.5});
                y += 16;
            }
        }
    }
}

void Layout::draw_stations() {
    using namespace figure;
    for (NodeIdx c = 0; c < net.nodes.size(); ++c) {
        const Node& node = net.nodes[c];
        const Rect& s = station_rects[c];
        std::optional<std::string> stage;
        if (node.stage) stage = p.stages[*node.stage].name;
        // StationShape is cast from NodeKind by value, so the two enums' orders must agree.
        fig.items.emplace_back(Station{node.title, name(c), std::move(stage), s, static_cast<StationShape>(node.kind)});
        fig.text(node.label, Anchor::Middle, TextSize::Normal, {s.cx(), s.y - 8});
        if (node.caption) fig.note(*node.caption, Anchor::Middle, {s.cx(), s.bottom() + 13});
    }
}

void Layout::draw_client() {
    using namespace figure;
    // The client spans x 28 to 92, inside client_width, on the stations' row.
    fig.items.emplace_back(Station{"client", "#client", {}, {28, top, 64, 52}, StationShape::Client});
}

}  // namespace layout_detail

// The enclosures depend on the graph alone; the program is part of the signature that the
// layout's other queries share.
std::vector<Group> groups(const Net& net, [[maybe_unused]] const ir::Program& program) {
    // resident is built only because column_pools fills both lists; it is discarded.
    std::vector<std::vector<ir::PoolIdx>> shared;
    std::vector<std::vector<ir::PoolIdx>> resident;
    layout_detail::column_pools(net, shared, resident);
    return layout_detail::groups_of(shared);
}

// Order matters: enclosures sets groups and max_depth for row; row sets top and client_width for
// place_columns; stacks must exist before any drawing calls stacked_instance; and draw_edges
// follows the drawing it routes around, as keep_clear collects the texts and glyphs already in the
// figure.
figure::Figure layout(const ir::Program& program, const Net& net) {
    layout_detail::Layout l(program, net);
    l.enclosures();
    l.row();
    l.place_columns();
    for (const Instance& instance : net.instances) l.stacks.push_back(Stack::of(program, net, instance));
    l.draw_rails();
    l.draw_enclosures();
    l.draw_resident_pools();
    l.draw_stations();
    l.draw_instance_panels();
    l.draw_stack_copies();
    l.draw_member_flows();
    l.draw_client();
    l.draw_edges();
    l.draw_server_frame();
    return std::move(l.fig);
}

// Projects the program into a graph, then lays that graph out.
figure::Figure figure(const ir::Program& program) { return layout(program, project(program)); }

}  // namespace vorn::view::deployment
