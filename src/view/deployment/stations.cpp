// The walker's columns: stations found or made by stage, gateways titled by the choices that open
// their routes, the route markers of a block, and the re-aiming of a connector's load block at the
// requested engine member.

#include <algorithm>
#include <cstring>

#include "ir/engine_names.hpp"
#include "ir/print.hpp"
#include "platform/assert.hpp"
#include "platform/saturate.hpp"
#include "platform/template.hpp"
#include "view/deployment/walker.hpp"
#include "view/figure.hpp"

namespace vorn::view::deployment {

namespace {

// The title, caption and kind of a new station by its stage's kind.
void shape(const ir::Program& p, const ir::CStage& stage, Node& n) {
    using K = ir::CStageKind::Kind;
    switch (stage.kind.kind()) {
    case K::Fifo: {
        auto servers = std::get<ir::CStageKind::Fifo>(stage.kind.v).servers;
        n.title = "FIFO";
        if (servers != 1) n.caption = platform::fill("{} servers", {std::to_string(servers)});
        n.kind = NodeKind::Fifo;
        return;
    }
    case K::Ps: {
        if (std::strcmp(stage.kind.word(), "delay") == 0) {
            n.caption = "delay";
            n.kind = NodeKind::Delay;
            return;
        }
        std::string cap;
        ir::write_expr(p, cap, std::get<ir::CStageKind::Ps>(stage.kind.v).capacity, 0, ir::default_namer, ir::NameForm::Raw);
        n.title = "PS";
        n.caption = std::move(cap);
        n.kind = NodeKind::Ps;
        return;
    }
    case K::Step: {
        std::string budget;
        ir::write_expr(p, budget, stage.step()->budget, 0, ir::tokens_cap_name, ir::NameForm::Raw);
        n.title = "engine";
        n.caption = platform::fill("tokens cap {}", {budget});
        n.kind = NodeKind::Engine;
        return;
    }
    }
}

}  // namespace

bool fits_title(std::string_view text) { return figure::text_width(text, figure::TextSize::Normal) <= 72; }

NodeIdx Walker::station(ir::StageIdx stage, std::string label, std::optional<std::string> caption) {
    VORN_ASSERT(stage < p_.stages.size(), "stage index out of range");
    auto live = live_pools();
    NodeIdx at = net.nodes.size();
    for (NodeIdx i = 0; i < net.nodes.size(); ++i)
        if (net.nodes[i].stage == stage) {
            at = i;
            break;
        }
    if (at < net.nodes.size()) {
        // Found again: it keeps only the pools held on every way in.
        std::erase_if(net.nodes[at].held, [&](ir::PoolIdx pool) { return std::ranges::find(live, pool) == live.end(); });
    } else {
        Node n;
        n.stage = stage;
        n.label = std::move(label);
        n.held = live;
        shape(p_, p_.stages[stage], n);
        net.nodes.push_back(std::move(n));
    }
    for (const auto& h : holding)
        if (h.live) add_cell(h.hold, h.pool, at);
    Node& n = net.nodes[at];
    if (caption && !n.caption) n.caption = std::move(caption);
    return at;
}

NodeIdx Walker::gateway(const ir::Route& route) {
    for (const auto& [name, node] : gateways)
        if (name == route.gateway) return node;
    std::vector<ir::Slot> keys;
    leading_chooses_from(p_, route.block, route.from, route.to, false, keys);
    Node n;
    n.label = route.gateway;
    n.title = "route";
    if (!keys.empty()) {
        std::string text = choose_text(p_, keys);
        if (fits_title(text))
            n.title = std::move(text);
        else
            n.caption = std::move(text);
    }
    n.kind = NodeKind::Gateway;
    NodeIdx g = net.nodes.size();
    net.nodes.push_back(std::move(n));
    gateways.emplace_back(route.gateway, g);
    return g;
}

void Walker::routes_at(const std::vector<const ir::Route*>& routes, std::uint64_t i) {
    for (const ir::Route* r : routes) {
        if (r->to != i) continue;
        NodeIdx g = gateway(*r);
        // Every way out of the route returns to the gateway; the client and body starts have no
        // column to return from.
        for (const auto& e : std::exchange(open_ends, {}))
            if (e.spot.kind == Spot::Kind::Node && e.spot.n != g)
                push_edge(Edge{At::node(e.spot.n), At::node(g), std::nullopt, true, true});
        open_ends = {OpenEnd{Spot::node(g), std::nullopt}};
    }
    for (const ir::Route* r : routes) {
        if (r->from != i) continue;
        NodeIdx g = gateway(*r);
        enclose(g);
        attach(g);
    }
}

void at_call(const ir::Program& p, const std::optional<ir::CExpr>& from, const ir::CRef& engine, ir::CRef& r,
             RefKind kind) {
    const bool pool = kind == RefKind::Pool;
    VORN_ASSERT(r.base < (pool ? p.pools.size() : p.stages.size()), "reference out of range");
    const std::string& name = pool ? p.pools[r.base].name : p.stages[r.base].name;
    const std::optional<std::uint32_t> member = pool ? p.pools[r.base].index : p.stages[r.base].index;

    // k: the member that r names, counted from the first member of X's family.
    const std::uint64_t m = member.value_or(0);
    std::uint64_t k = m;
    if (r.index) {
        if (const auto* x = r.index->as<ir::CExpr::Num>()) {
            if (!engine.index) return;
            // The number as an index of the reference's members: negative and NaN give 0, the
            // fraction is dropped, and beyond the last member gives the last.
            const std::uint64_t largest = r.count > 0 ? r.count - 1 : 0;
            k = m + std::min(platform::saturate_u64(x->v), largest);
        } else if (r.index->as<ir::CExpr::Attr>()) {
            if (from) r.index = *from;
            return;
        } else {
            return;
        }
    } else if (!engine.index) {
        return;
    }

    std::uint64_t n = r.count;
    if (member && r.count == 1) {
        // Widen a single member to its whole family, from the family's first member, and name the
        // same member by a constant index.
        r.base -= std::min<std::uint64_t>(m, r.base);
        n = 0;
        if (pool) {
            for (const auto& q : p.pools) n += q.name == name;
        } else {
            for (const auto& s : p.stages) n += s.name == name;
        }
        r.count = n;
        r.index = ir::CExpr::num(static_cast<double>(n > 0 ? std::min(k, n - 1) : 0));
    }
    if (n == engine.count) r.index = engine.index;
}

}  // namespace vorn::view::deployment
