// The layout's flows and edges: flows drawn as rails or per stack member with their captions and
// copy marks, and the moves of a request drawn between neighbouring stations or routed along lanes
// below the drawing.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/assert.hpp"
#include "platform/template.hpp"
#include "view/deployment/layout_state.hpp"
#include "view/stop.hpp"

namespace vorn::view::deployment::layout_detail {

namespace {

// Lanes run below the drawing, 22 units apart.
constexpr double kLaneStep = 22;

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> Layout::flow_captions(std::size_t flow) const {
    const FlowNote& note = net.flow_notes[flow];
    const auto& span = net.flow_spans[flow];
    std::optional<std::string> direction;
    std::optional<std::string> label;
    if (note.released && note.loaded) direction = platform::fill("{} → {}", {*note.released, *note.loaded});
    if (!note.latencies.empty()) label = joined(note.latencies, " + ");
    if (note.posters.size() == 1) {
        const std::string word = !span.empty() && note.posters[0] == span[0] ? "push" : "pull";
        if (direction && net.crosses(span)) {
            direction = platform::fill("{} · {}", {word, *direction});
        } else {
            label = label ? platform::fill("{} · {}", {word, *label}) : word;
        }
    }
    return {direction, label};
}

std::optional<figure::CopyMark> Layout::copy_mark(std::size_t flow) const {
    const FlowNote& note = net.flow_notes[flow];
    if (note.posters.size() != 1) return std::nullopt;
    const auto& span = net.flow_spans[flow];
    return figure::CopyMark{name(note.posters[0]), span.empty() || note.posters[0] != span[0]};
}

bool Layout::stacked_flow(std::size_t flow) const {
    const auto& span = net.flow_spans[flow];
    return net.crosses(span) && std::ranges::any_of(span, [&](NodeIdx c) { return stacked_instance(c).has_value(); });
}

std::vector<Member> Layout::members(NodeIdx column) const {
    std::vector<Member> out;
    const std::string own = name(column);
    if (auto i = stacked_instance(column)) {
        const Stack& s = *stacks[*i];
        for (std::uint64_t k = 0; k < s.drawn; ++k) out.emplace_back(k, s.name(own, k));
    } else {
        out.emplace_back(0, own);
    }
    return out;
}

std::vector<std::pair<Member, Member>> Layout::member_pairs(NodeIdx a, NodeIdx b) const {
    const auto ma = members(a);
    const auto mb = members(b);
    std::vector<std::pair<Member, Member>> out;
    const auto ia = stacked_instance(a);
    if (ia && net.instance_of(b) == ia) {
        for (std::size_t k = 0; k < std::min(ma.size(), mb.size()); ++k) out.emplace_back(ma[k], mb[k]);
        return out;
    }
    for (const auto& x : ma)
        for (const auto& y : mb) out.emplace_back(x, y);
    return out;
}

std::vector<Point> Layout::port(double x, NodeIdx column, std::uint64_t k, bool toward_right) const {
    const Rect& s = station_rects[column];
    const double kd = static_cast<double>(k);
    const double y = s.bottom() + kd * stack_step;
    if (auto i = stacked_instance(column); i && k + 1 < stacks[*i]->drawn) {
        // Member k has copies below it: leave its panel's copy before turning toward a lane.
        const Rect& panel = instance_rects[*i];
        const double f = kd * stack_step + panel.bottom() + 8;
        const double e = toward_right ? panel.right() + 8 : panel.x - 8;
        return {{x, y}, {x, f}, {e, f}};
    }
    return {{x, y}};
}

namespace {

// The way out of a station followed by the way into another, joined along the lane both end on.
std::vector<Point> joined_at_lane(std::vector<Point> out, const std::vector<Point>& in) {
    out.insert(out.end(), in.begin(), in.end());
    return out;
}

std::vector<Point> reversed(std::vector<Point> points) {
    std::ranges::reverse(points);
    return points;
}

// Where the outline of a station of that kind meets the line at height y, on its left or right.
double outline_x(NodeKind kind, const Rect& s, double y, bool right) {
    const double dy = std::abs(y - s.cy());
    const double half = std::min(s.w, s.h) / 2;
    double in = 0;  // how far in from the rectangle's side
    switch (kind) {
        case NodeKind::Fifo:
        case NodeKind::Ps:
            in = s.w / 2 - std::sqrt(std::max(0.0, half * half - dy * dy));
            break;
        case NodeKind::Decision:
            in = s.w / 2 - std::max(0.0, half - dy);
            break;
        case NodeKind::Gateway:
            in = s.h / 3 * dy / (s.h / 2);
            break;
        default:
            break;
    }
    return right ? s.right() - in : s.x + in;
}

// Texts keep this much room from a routed edge.
constexpr double kTextRoom = 2;
// A way down beside a column keeps this much room from the server frame's left side.
constexpr double kFrameRoom = 6;
// A way down beside a column that would cross a text tries other distances out, this far apart,
// up to this many steps nearer and farther.
constexpr double kSideStep = 4;
constexpr int kSideSteps = 8;

Rect grown(const Rect& r, double by) { return Rect{r.x - by, r.y - by, r.w + 2 * by, r.h + 2 * by}; }

}  // namespace

Rect Layout::footprint(NodeIdx column) const {
    const Node& node = net.nodes[column];
    if (!node.caption) return column_boxes[column];
    const Rect& s = station_rects[column];
    const figure::Text caption{*node.caption, {s.cx(), s.bottom() + 13}, true, figure::Anchor::Middle,
                               figure::TextSize::Small};
    return unite(column_boxes[column], figure::text_box(caption));
}

std::vector<Point> Layout::down(double x, NodeIdx column, std::uint64_t k, bool toward_right, double lane_y) const {
    std::vector<Point> straight = port(x, column, k, toward_right);
    straight.push_back({straight.back().x, lane_y});
    // Where going straight down would cross a text or a pool's glyph (a station's caption, a
    // resident pool's title and notes): leave the station by its side below the centre line and
    // go down outside the column (outside a stack's panel). The fraction of the width the
    // straight way leaves at sets how low and how far out, so that ways out of one side do not
    // run on top of one another: the lower one turns down nearer.
    const Rect& s0 = station_rects[column];
    const double f = std::clamp((x - s0.x) / s0.w, 0.0, 1.0);
    const Rect s{s0.x, s0.y + static_cast<double>(k) * stack_step, s0.w, s0.h};
    const double y = s.cy() + 6 + 16 * f;
    const Rect around = surround(column);
    // How far out a way may turn down on either side: short of the neighbouring column (with the
    // room its own ways turn down in), and inside the server's frame left of the first column.
    auto room = [&](bool right) {
        return right ? side_room[column].second - around.right() : around.x - side_room[column].first;
    };
    auto side = [&](bool right, double out) {
        const double turn = right ? around.right() + out : around.x - out;
        return std::vector<Point>{{outline_x(net.nodes[column].kind, s, y, right), y}, {turn, y}, {turn, lane_y}};
    };
    // Clear of everything if one way is, else clear of the texts at least.
    std::optional<std::vector<Point>> clear_of_texts;
    auto take = [&](std::vector<Point> way) {
        if (text_boxes.crossed(way)) return false;
        if (!glyph_boxes.crossed(way)) return true;
        if (!clear_of_texts) clear_of_texts = std::move(way);
        return false;
    };
    if (take(straight)) return straight;
    // Out to either side, first at the distance the fraction sets (scaled into a narrower room),
    // then nearer and farther in steps, while the room allows.
    const double base = 6 + 24 * (1 - f);
    for (int step = 0; step <= kSideSteps; ++step) {
        for (const bool right : {toward_right, !toward_right}) {
            const double r = room(right);
            if (r < 2) continue;
            const double at = r < 30 ? base / 30 * r : base;
            const double d = kSideStep * step;
            const double outs[] = {at - d, at + d};
            for (std::size_t i = 0; i < (step == 0 ? 1 : 2); ++i) {
                if (outs[i] < 2 || outs[i] > r) continue;
                auto way = side(right, outs[i]);
                if (take(way)) return way;
            }
        }
    }
    return clear_of_texts ? *clear_of_texts : straight;
}

Rect Layout::surround(NodeIdx column) const {
    const auto stacked = stacked_instance(column);
    return stacked ? instance_rects[*stacked] : footprint(column);
}

void Layout::side_rooms() {
    // The columns fall into runs that share a surround (the columns of one stack, or one column
    // alone), left to right. A run's ways may turn down up to the middle of the gap to the next
    // run, less a margin; left of the first, down to the frame's left side and its margin.
    const std::size_t n = net.nodes.size();
    side_room.assign(n, {client_width + kFrameRoom, std::numeric_limits<double>::infinity()});
    auto same_run = [&](NodeIdx a, NodeIdx b) {
        const auto i = stacked_instance(a);
        return i && i == stacked_instance(b);
    };
    NodeIdx first = 0;  // the first column of the run before the one that starts at c
    for (NodeIdx c = 1; c < n; ++c) {
        if (same_run(c - 1, c)) continue;
        const double middle = (surround(c - 1).right() + surround(c).x) / 2;
        for (NodeIdx d = first; d < c; ++d) side_room[d].second = middle - kFrameRoom / 2;
        for (NodeIdx d = c; d < n && (d == c || same_run(d - 1, d)); ++d) side_room[d].first = middle + kFrameRoom / 2;
        first = c;
    }
}

void BoxIndex::add(const Rect& r) {
    // A rectangle with a coordinate that is not finite crosses nothing (figure::crosses).
    if (!std::isfinite(r.x) || !std::isfinite(r.right())) return;
    const auto first = static_cast<std::int64_t>(std::floor(r.x / kCell));
    const auto last = static_cast<std::int64_t>(std::floor(r.right() / kCell));
    for (std::int64_t c = first; c <= last; ++c) cells_[c].push_back(r);
}

bool BoxIndex::crossed(const std::vector<Point>& points) const {
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const Point a = points[i];
        const Point b = points[i + 1];
        const double lo = std::min(a.x, b.x);
        const double hi = std::max(a.x, b.x);
        if (!std::isfinite(lo) || !std::isfinite(hi)) continue;
        const auto last = static_cast<std::int64_t>(std::floor(hi / kCell));
        for (auto c = static_cast<std::int64_t>(std::floor(lo / kCell)); c <= last; ++c) {
            const auto it = cells_.find(c);
            if (it == cells_.end()) continue;
            for (const Rect& r : it->second)
                if (figure::crosses(a, b, r)) return true;
        }
    }
    return false;
}

void Layout::add_path(figure::Path path) {
    for (std::size_t i = 0; i + 1 < path.points.size(); ++i)
        segments.emplace(std::max(path.points[i].y, path.points[i + 1].y),
                         std::pair{path.points[i], path.points[i + 1]});
    fig.items.emplace_back(std::move(path));
}

void Layout::keep_clear() {
    using namespace figure;
    side_rooms();
    text_boxes.clear();
    glyph_boxes.clear();
    segments.clear();
    for (const Item& item : fig.items) {
        if (const auto* t = std::get_if<Text>(&item)) {
            text_boxes.add(grown(text_box(*t), kTextRoom));
        } else if (const auto* d = std::get_if<Drum>(&item)) {
            glyph_boxes.add(d->rect);
        } else if (const auto* q = std::get_if<Queue>(&item)) {
            glyph_boxes.add(q->rect);
        } else if (const auto* b = std::get_if<Box>(&item); b && b->style == BoxStyle::Cached) {
            glyph_boxes.add(b->rect);
        } else if (const auto* p = std::get_if<Path>(&item)) {
            for (std::size_t i = 0; i + 1 < p->points.size(); ++i)
                segments.emplace(std::max(p->points[i].y, p->points[i + 1].y), std::pair{p->points[i], p->points[i + 1]});
        }
    }
}

void Layout::label(std::string_view text, figure::Anchor anchor, Point at) {
    fig.note(text, anchor, at);
    text_boxes.add(grown(figure::text_box(std::get<figure::Text>(fig.items.back())), kTextRoom));
}

void Layout::lane_note(std::string_view text, double x, double lo, double hi, double y) {
    using namespace figure;
    const Text note{std::string(text), {x, y}, true, Anchor::Middle, TextSize::Small};
    const Rect box = grown(text_box(note), kTextRoom);
    // Past the ends of the lane the label may go as far as its own width and a little more, but
    // never left of the server's frame.
    const double reach = box.w + 8 * kLaneStep;
    const double left_most = client_width + kFrameRoom;
    // The segments that pass through the band the label may slide along, found once among those
    // that reach down below its top.
    std::vector<std::pair<Point, Point>> near;
    const Rect band{lo - reach, box.y, hi - lo + 2 * reach, box.h};
    for (auto it = segments.upper_bound(box.y); it != segments.end(); ++it)
        if (crosses(it->second.first, it->second.second, band)) near.push_back(it->second);
    auto clear = [&](double dx) {
        const Rect moved{box.x + dx, box.y, box.w, box.h};
        return moved.x >= left_most &&
               std::ranges::none_of(near, [&](const auto& seg) { return crosses(seg.first, seg.second, moved); });
    };
    // Steps of 4 to either side in turn, the box kept within [lo, hi], nearest the middle first.
    constexpr double kStep = 4;
    const double span = hi - lo;
    const double steps = span >= 0 ? std::ceil(span / kStep) : 0;
    for (double i = 0; i <= 2 * steps; ++i) {
        const double dx = (std::fmod(i, 2) == 0 ? 1 : -1) * kStep * std::ceil(i / 2);
        if (box.x + dx >= lo && box.right() + dx <= hi && clear(dx)) {
            label(text, Anchor::Middle, {x + dx, y});
            return;
        }
    }
    // A label wider than its lane, or one crossed wherever it lies along it: beyond an end of the
    // lane, just past the way down or up there and then farther out, the right end first, so that
    // the lane's own ways never run through it.
    for (double d = 0; d <= reach; d += kStep) {
        const double right = hi + d - box.x;
        const double left = lo - d - box.right();
        if (clear(right)) {
            label(text, Anchor::Middle, {x + right, y});
            return;
        }
        if (clear(left)) {
            label(text, Anchor::Middle, {x + left, y});
            return;
        }
    }
    // Nowhere clear: the label keeps its place at the middle.
    label(text, Anchor::Middle, {x, y});
}

std::vector<Point> Layout::lane_path(NodeIdx a, std::uint64_t ka, double xa, NodeIdx b, std::uint64_t kb, double xb,
                                     double lane_y) const {
    return joined_at_lane(down(xa, a, ka, xa < xb, lane_y), reversed(down(xb, b, kb, xb < xa, lane_y)));
}

std::vector<Point> Layout::stacked_path(NodeIdx a, std::uint64_t ka, NodeIdx b, std::uint64_t kb) const {
    const double ya = ym(a) + static_cast<double>(ka) * stack_step;
    const double yb = ym(b) + static_cast<double>(kb) * stack_step;
    const double xa = station_rects[a].right();
    const double xb = station_rects[b].x;
    const auto ia = stacked_instance(a);
    const auto ib = stacked_instance(b);
    if (ya == yb || (ia && ib)) return {{xa, ya}, {xb, yb}};
    double turn = (xa + xb) / 2;
    if (ib) {
        turn = instance_rects[*ib].x - 8;
    } else if (ia) {
        turn = instance_rects[*ia].right() + 8;
    }
    return {{xa, ya}, {turn, ya}, {turn, yb}, {xb, yb}};
}

void Layout::draw_rails() {
    using namespace figure;
    for (std::size_t f = 0; f < net.flow_spans.size(); ++f) {
        if (stacked_flow(f)) continue;
        const auto& span = net.flow_spans[f];
        VORN_ASSERT(!span.empty(), "a flow holds a stage");
        Rect u = station_rects[span[0]];
        std::vector<std::string> names;
        for (NodeIdx c : span) {
            u = unite(u, station_rects[c]);
            names.push_back(name(c));
        }
        const auto copy = copy_mark(f);
        fig.items.emplace_back(Box{names, copy, {u.x - 6, u.y - 6, u.w + 12, u.h + 12}, 4, BoxStyle::Rail});
        if (copy) fig.items.emplace_back(Dot{{station_rects[net.flow_notes[f].posters[0]].cx(), u.y - 6}, 3});
        auto [direction, label] = flow_captions(f);
        if (!net.crosses(span)) {
            for (std::size_t i = 0; i + 1 < span.size(); ++i) {
                const NodeIdx a = span[i];
                const NodeIdx b = span[i + 1];
                const Rect& sa = station_rects[a];
                const Rect& sb = station_rects[b];
                const double y = ym(a);
                std::vector<Point> points = sb.x <= sa.x ? std::vector<Point>{{sa.x, y}, {sb.right(), y}}
                                                         : std::vector<Point>{{sa.right(), y}, {sb.x, y}};
                fig.items.emplace_back(Path{Flow{name(a), name(b)}, std::move(points),
                                            span.size() == 2 ? copy : std::nullopt, true, PathStyle::Flow});
            }
            if (label) fig.note(*label, Anchor::Middle, {u.cx(), u.bottom() + 30});
        } else {
            const NodeIdx first = span.front();
            const NodeIdx last = span.back();
            const double y = ym(first);
            const double m = (station_rects[first].right() + station_rects[last].x) / 2;
            fig.items.emplace_back(Path{Flow{name(first), name(last)},
                                        {{station_rects[first].right(), y}, {station_rects[last].x, y}}, copy, true,
                                        PathStyle::Flow});
            if (direction) fig.note(*direction, Anchor::Middle, {m, y - 8});
            if (label) fig.note(*label, Anchor::Middle, {m, y + 15});
        }
    }
}

void Layout::draw_member_flows() {
    using namespace figure;
    for (std::size_t f = 0; f < net.flow_spans.size(); ++f) {
        if (!stacked_flow(f)) continue;
        const auto& span = net.flow_spans[f];
        const NodeIdx first = span.front();
        const NodeIdx last = span.back();
        const auto copy = copy_mark(f);
        const std::string first_name = name(first);
        const std::string last_name = name(last);
        for (const auto& [from, to] : member_pairs(first, last)) {
            auto mark = copy;
            if (mark && mark->poster == first_name) {
                mark->poster = from.second;
            } else if (mark && mark->poster == last_name) {
                mark->poster = to.second;
            }
            fig.items.emplace_back(Path{Flow{from.second, to.second}, stacked_path(first, from.first, last, to.first),
                                        std::move(mark), true, PathStyle::Flow});
        }
        if (copy) {
            const NodeIdx poster = net.flow_notes[f].posters[0];
            const Rect& s = station_rects[poster];
            for (const auto& [k, member_name] : members(poster))
                fig.items.emplace_back(Dot{{s.cx(), s.y - 6 + static_cast<double>(k) * stack_step}, 3});
        }
        auto [direction, label] = flow_captions(f);
        std::vector<std::string> captions;
        if (direction) captions.push_back(*direction);
        if (label) captions.push_back(*label);
        const double m = (station_rects[first].right() + station_rects[last].x) / 2;
        for (std::size_t i = 0; i < captions.size(); ++i)
            fig.note(captions[i], Anchor::Middle,
                     {m, ym(first) - 8 - static_cast<double>(captions.size() - 1 - i) * 11});
    }
}

void Layout::draw_edges() {
    using namespace figure;
    if (net.edges.empty()) return;
    keep_clear();
    double room_max = 0;
    for (double r : room) room_max = std::max(room_max, r);
    double bottom = 0;
    for (const Rect& b : column_boxes) bottom = std::max(bottom, b.bottom());
    for (const GroupBox& g : group_boxes) bottom = std::max(bottom, g.rect.bottom());
    double below = 0;
    for (const auto& s : stacks)
        if (s && s->drawn > 0) below = std::max(below, static_cast<double>(s->drawn - 1) * stack_step);
    const double lane_base = std::max(top + 52 + room_max + 26, bottom + 14) + below;
    std::uint64_t lanes = 0;
    auto lane = [&] { return lane_base + kLaneStep * static_cast<double>(++lanes); };

    const std::string caption = platform::fill("new sessions: {}", {net.arrivals});
    bool arrived = false;
    auto arrival_caption = [&](NodeIdx b) {
        if (!arrived) label(caption, Anchor::Start, {98, ym(b) - 10});
        arrived = true;
    };
    auto path = [&](EdgeRole role, std::vector<Point> points, PathStyle style = PathStyle::Flow) {
        add_path(Path{std::move(role), std::move(points), {}, true, style});
    };

    const NodeIdx last_column = net.nodes.size() - 1;
    for (const Edge& e : net.edges) {
        look();
        const auto a = e.from.column();
        const auto b = e.to.column();
        if (e.from.kind() == At::Kind::Client && b) {
            // Arrivals: their labels are never drawn.
            const Rect& s = station_rects[*b];
            if (!arrived && *b == 0) {
                for (const auto& [k, n] : members(0)) {
                    const double y = ym(0) + static_cast<double>(k) * stack_step;
                    if (k == 0) {
                        path(Arrival{n}, {{92, y}, {s.x, y}});
                    } else {
                        const double px = instance_rects[*net.instance_of(0)].x - 8;
                        path(Arrival{n}, {{92, ym(0)}, {px, ym(0)}, {px, y}, {s.x, y}});
                    }
                }
                arrival_caption(0);
                continue;
            }
            arrival_caption(*b);
            const double x = s.x + s.w / 4;
            const double lane_y = lane();
            for (const auto& [k, n] : members(*b))
                path(Arrival{n},
                     joined_at_lane({{47.2, top + 52}, {47.2, lane_y}}, reversed(down(x, *b, k, false, lane_y))));
            continue;
        }
        if (!a) continue;
        const Rect& sa = station_rects[*a];
        if (e.to.kind() == At::Kind::Exit) {
            const double lane_y = lane();
            const bool last = *a == last_column;
            double t = sa.x + 0.75 * sa.w;
            if (last) {
                double right = x_end;
                for (const Rect& panel : instance_rects) right = std::max(right, panel.right());
                t = right + 14;
            }
            // Where the ways reach the lane: the rightmost of them, as a way may leave its
            // station's side and go down outside the column rather than straight down from t.
            double reached = t;
            bool first = true;
            for (const auto& [k, n] : members(*a)) {
                const double y = ym(*a) + static_cast<double>(k) * stack_step;
                std::vector<Point> points = last ? std::vector<Point>{{sa.right(), y}, {t, y}, {t, lane_y}}
                                                 : down(t, *a, k, true, lane_y);
                reached = first ? points.back().x : std::max(reached, points.back().x);
                first = false;
                // Along the lane to below the client, then up into it: the reply keeps to the
                // lane rather than cutting across the drawing.
                points.push_back({72.8, lane_y});
                points.push_back({72.8, top + 52});
                path(Exit{n}, std::move(points));
            }
            if (e.label) {
                // Beside the way down, on the side the lane does not run to.
                if (last) {
                    label(*e.label, Anchor::End, {t - 4, lane_y - 5});
                } else {
                    label(*e.label, Anchor::Start, {reached + 4, lane_y - 5});
                }
            }
            continue;
        }
        if (!b) continue;
        const Rect& sb = station_rects[*b];
        const auto pairs = member_pairs(*a, *b);
        const Point lane_label{(sa.cx() + sb.cx()) / 2, 0};
        if (e.route) {
            // A route edge's label is never drawn.
            const double lane_y = lane();
            for (const auto& [from, to] : pairs)
                path(Reply{from.second, to.second},
                     lane_path(*a, from.first, sa.x + 0.875 * sa.w, *b, to.first, sb.x + 0.375 * sb.w, lane_y));
        } else if (e.back || *b > *a + 1) {
            const double lane_y = lane();
            const double xa = sa.x + (e.back ? 0.25 : 0.625) * sa.w;
            const double xb = sb.x + (e.back ? 0.25 : 0.5) * sb.w;
            for (const auto& [from, to] : pairs)
                path(Flow{from.second, to.second}, lane_path(*a, from.first, xa, *b, to.first, xb, lane_y),
                     e.back ? PathStyle::Back : PathStyle::Flow);
            if (e.label) {
                // Along the lane between the way down and the way up, nearest the middle between
                // the two columns where no line crosses it.
                const auto& way = std::get<Path>(fig.items.back()).points;
                double lo = lane_label.x;
                double hi = lane_label.x;
                for (const Point& pt : way) {
                    if (pt.y != lane_y) continue;
                    lo = std::min(lo, pt.x);
                    hi = std::max(hi, pt.x);
                }
                lane_note(*e.label, lane_label.x, lo, hi, lane_y - 5);
            }
        } else {
            for (const auto& [from, to] : pairs)
                path(Flow{from.second, to.second}, stacked_path(*a, from.first, *b, to.first));
            if (e.label) label(*e.label, Anchor::Start, {column_boxes[*a].right() + 6, ym(*a) - 8});
        }
    }
}

}  // namespace vorn::view::deployment::layout_detail
