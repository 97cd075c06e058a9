// The layout's replica panels and stacks, and its close: a panel with a title around each instance,
// copies of a stacked instance for its further members with a note when not all are drawn, the
// server frame behind everything the server runs, and the fit.

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "platform/assert.hpp"
#include "platform/template.hpp"
#include "view/deployment/layout_state.hpp"

namespace vorn::view::deployment::layout_detail {

namespace {

bool has_mode(const Node& node, RunModeCode mode) { return std::ranges::find(node.modes, mode) != node.modes.end(); }

// An instance whose engines run prefill only (and which has an engine).
bool prefill_only(const Net& net, const Instance& instance) {
    // An instance with no engine node returns false, even though no engine ever failed the check.
    bool engine = false;
    for (NodeIdx c : instance.nodes) {
        const Node& node = net.nodes[c];
        if (node.kind != NodeKind::Engine) continue;
        engine = true;
        // all_of on an empty list is true, so an engine with no modes still counts as
        // prefill-only.
        if (!std::ranges::all_of(node.modes, [](RunModeCode m) { return m == RunModeCode::Prefill; })) return false;
    }
    return engine;
}

// Whether an item lies inside the region, bounds included.
bool inside(const figure::Item& item, double x0, double y0, double x1, double y1) {
    auto point_in = [&](const Point& p) { return p.x >= x0 && p.y >= y0 && p.x <= x1 && p.y <= y1; };
    return std::visit(
        [&](const auto& it) {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, figure::Path>) {
                return std::ranges::all_of(it.points, point_in);
            } else if constexpr (std::is_same_v<T, figure::Dot>) {
                return point_in(it.center);
            } else if constexpr (std::is_same_v<T, figure::Text>) {
                return point_in(it.at);
            } else {
                // The remaining alternatives all carry a rect, and all four edges must lie in the
                // region, so a box that crosses the border counts as outside.
                return it.rect.x >= x0 && it.rect.y >= y0 && it.rect.right() <= x1 && it.rect.bottom() <= y1;
            }
        },
        item);
}

}  // namespace

// Builds one panel per instance, in the order of net.instances, and appends it to instance_rects
// at the same index; draw_stack_copies reads instance_rects by that index, so this step must run
// first.
void Layout::draw_instance_panels() {
    using namespace figure;
    // Computed once over all instances, so an instance is titled "decode" only when some other
    // instance is prefill-only.
    const bool any_prefill =
        std::ranges::any_of(net.instances, [&](const Instance& i) { return prefill_only(net, i); });
    for (const Instance& instance : net.instances) {
        VORN_ASSERT(!instance.nodes.empty(), "an instance has a station");
        std::optional<Rect> u;
        for (NodeIdx c : instance.nodes) {
            const Rect& s = station_rects[c];
            // A station's footprint takes in its label above and its caption below.
            const Rect r = resident[c].empty() ? Rect{s.x, s.y - 20, s.w, s.h + 38} : column_boxes[c];
            // The first footprint starts the union and later ones widen it.
            u = u ? unite(*u, r) : r;
        }
        auto belongs = [&](NodeIdx c) { return std::ranges::find(instance.nodes, c) != instance.nodes.end(); };
        for (const GroupBox& g : group_boxes) {
            bool all = true;
            // An enclosure joins the panel only if every column from first to last belongs to this
            // instance; the loop stops at the first column that does not.
            for (NodeIdx c = g.first; c <= g.last && all; ++c) all = belongs(c);
            if (all) u = unite(*u, g.rect);
        }
        // Leaves 12 on each side, 26 above for the title and 12 below; for example,
        // u={100,50,200,80} gives the panel {88,24,224,118}.
        const Rect panel{u->x - 12, u->y - 26, u->w + 24, u->h + 38};
        std::vector<std::string> names;
        for (NodeIdx c : instance.nodes) names.push_back(name(c));
        // Inserted at the front, so the panel is drawn behind everything already in the figure.
        fig.items.insert(fig.items.begin(), Box{std::move(names), {}, panel, 10, BoxStyle::Instance});

        // The title names the first engine, or the first node when the instance has no engine.
        NodeIdx representative = instance.nodes.front();
        for (NodeIdx c : instance.nodes)
            if (net.nodes[c].kind == NodeKind::Engine) {
                representative = c;
                break;
            }
        std::string word;
        if (prefill_only(net, instance)) {
            word = "prefill ";
        } else if (any_prefill && has_mode(net.nodes[representative], RunModeCode::Decode)) {
            word = "decode ";
        }
        const std::string title = platform::fill("{}instance {}", {word, net.nodes[representative].label});
        fig.text(title, Anchor::Start, TextSize::Normal, {panel.x + 10, panel.y - 7});
        // The title starts at panel.x+10, so the name note begins 12 past the title's end.
        fig.note(instance.name, Anchor::Start, {panel.x + 22 + normal_width(title), panel.y - 7});
        instance_rects.push_back(panel);
    }
}

void Layout::draw_stack_copies() {
    using namespace figure;
    // The step is the tallest stacked panel plus a gap of 34; for example, h=118 gives a step of
    // 152.
    stack_step = 0;
    for (std::size_t i = 0; i < net.instances.size(); ++i)
        if (stacks[i]) stack_step = std::max(stack_step, instance_rects[i].h + 34);
    // Without stacks, the figure is left unchanged.
    if (stack_step == 0) return;

    const std::vector<Item> before = fig.items;
    // Keeps the snapshot's order, with each item inside a stacked panel replaced by member 0 of
    // its stack.
    std::vector<Item> copy = before;
    std::vector<Item> behind;
    std::vector<Item> front;
    for (std::size_t i = 0; i < net.instances.size(); ++i) {
        if (!stacks[i]) continue;
        const Stack& s = *stacks[i];
        const Rect& panel = instance_rects[i];
        for (std::size_t at = 0; at < before.size(); ++at) {
            const Item& item = before[at];
            // The region reaches 20 above the panel so that the title and name, drawn at
            // panel.y-7, are copied too.
            if (!inside(item, panel.x, panel.y - 20, panel.right(), panel.bottom())) continue;
            copy[at] = s.member(item, 0, 0);
            const auto* text = std::get_if<Text>(&item);
            if (text && text->text == net.instances[i].name) continue;  // the name is written once
            // Members 1 to drawn-1 are each shifted down by k steps.
            for (std::uint64_t k = 1; k < s.drawn; ++k) {
                Item member = s.member(item, k, static_cast<double>(k) * stack_step);
                const auto* box = std::get_if<Box>(&member);
                (box && box->style == BoxStyle::Instance ? behind : front).push_back(std::move(member));
            }
        }
        if (s.drawn < s.size) {
            // Places the note under the last drawn copy; for example, drawn=3, step=152 and
            // bottom=142 give y=2*152+142+14=460.
            const double y = stack_step * static_cast<double>(s.drawn - 1) + panel.bottom() + 14;
            front.push_back(Text{platform::fill("{} of {} members drawn", {std::to_string(s.drawn), std::to_string(s.size)}),
                                 {panel.x + 10, y}, true, Anchor::Start, TextSize::Small});
        }
    }
    // The final order is the copied instance panels, then the original items, then the other
    // copies and the notes, so copied panels sit behind everything.
    fig.items = std::move(behind);
    fig.items.insert(fig.items.end(), std::make_move_iterator(copy.begin()), std::make_move_iterator(copy.end()));
    fig.items.insert(fig.items.end(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

void Layout::draw_server_frame() {
    using namespace figure;
    // The bounds start as a zero-size point at (client_width+16, top), so the frame always covers
    // that point.
    double left = client_width + 16;
    double upper = top;
    double right = left;
    double lower = top;
    // A NaN coordinate fails every comparison and leaves the bound as it is.
    auto extend = [&](double x, double y, double w, double h) {
        if (x < left) left = x;
        if (y < upper) upper = y;
        if (x + w > right) right = x + w;
        if (y + h > lower) lower = y + h;
    };
    auto extend_rect = [&](const Rect& r) { extend(r.x, r.y, r.w, r.h); };
    for (const Item& item : fig.items) {
        std::visit(
            [&](const auto& it) {
                using T = std::decay_t<decltype(it)>;
                if constexpr (std::is_same_v<T, Station>) {
                    // The client station lies outside the server side and is left out of the
                    // bounds.
                    if (it.node != "#client") extend_rect(it.rect);
                } else if constexpr (std::is_same_v<T, Path>) {
                    for (const Point& pt : it.points)
                        if (pt.x > client_width) extend(pt.x, pt.y, 0, 0);
                } else if constexpr (std::is_same_v<T, Dot>) {
                    extend(it.center.x - it.r, it.center.y - it.r, 2 * it.r, 2 * it.r);
                } else if constexpr (std::is_same_v<T, Text>) {
                    // Texts anchored left of client_width belong to the client side.
                    if (it.at.x < client_width) return;
                    const double w = text_width(it.text, it.size);
                    const double h = metric(it.size).height;
                    // Works out the text's left edge from its anchor; the box then spans its
                    // height upward from the baseline at it.at.y.
                    const double x0 = it.anchor == Anchor::Start ? it.at.x : it.anchor == Anchor::Middle ? it.at.x - w / 2 : it.at.x - w;
                    extend(x0, it.at.y - h, w, h);
                } else {
                    extend_rect(it.rect);
                }
            },
            item);
    }
    // The left edge is fixed at client_width, with 16 added above, below and to the right of the
    // bounds; for example, upper=40, lower=200, right=500 and client_width=120 give
    // {120,24,396,192}.
    const Rect frame{client_width, upper - 16, right + 16 - client_width, lower - upper + 32};
    // Inserted at the front so the frame lies behind every other item.
    fig.items.insert(fig.items.begin(), Box{{}, {}, frame, 12, BoxStyle::Server});
    fig.text("server", Anchor::Start, TextSize::Normal, {client_width + 10, frame.y - 5});
    // Runs last, after the frame and its title have been added.
    fig.fit(28);
}

}  // namespace vorn::view::deployment::layout_detail
