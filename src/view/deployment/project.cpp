// Projection of a program onto its deployment graph, step by step.

#include "view/deployment/project.hpp"

#include "view/deployment/cache_targets.hpp"
#include "view/deployment/order.hpp"
#include "view/deployment/request.hpp"
#include "view/deployment/walker.hpp"
#include "view/stop.hpp"

namespace vorn::view::deployment {

namespace {

template <class Key>
std::vector<std::pair<Key, std::optional<std::size_t>>> owners_of(const std::vector<Owner>& table) {
    std::vector<std::pair<Key, std::optional<std::size_t>>> out;
    // An entry's instance is kept only when it is marked owned; otherwise the key maps to no
    // instance.
    for (const Owner& o : table) out.emplace_back(o.key, o.owned ? std::optional<std::size_t>(o.instance) : std::nullopt);
    return out;
}

}  // namespace

Net project(const ir::Program& program, bool shortcuts) {
    const std::optional<ir::Program> derived = request(program);
    // `request` returns a derived program when the session makes exactly one distinct server call;
    // otherwise the program is walked as it is.
    const ir::Program& p = derived ? *derived : program;

    Net start;
    start.arrivals = arrival_caption(p);
    Walker walker(p, std::move(start), shortcuts);
    walker.enter(p.session, false);
    if (walker.stopped()) stop_detail::stop();
    walker.end_holds();

    settle_instances(p, walker.net,
                     Owners{walker.same_instances, owners_of<NodeIdx>(walker.station_owners),
                            owners_of<ir::PoolIdx>(walker.pool_owners)});

    // Close the walk: every column the walk can stop at replies to the client.
    for (const OpenEnd& e : walker.open_ends)
        if (e.spot.kind != Spot::Kind::Client && e.spot.kind != Spot::Kind::BodyStart)
            walker.push_edge(Edge{e.spot.at(), At::exit(), e.label, false, false});

    walker.net.cache_targets = cache_targets::collect(p);
    Net net = std::move(walker.net);
    // Grouping can carry a decision's target to its left again, so `decisions_first` runs both
    // before and after it; `keep_instances` runs first so undrawn instances pull no columns
    // together.
    decisions_first(net);
    keep_instances(net);
    if (!net.flow_spans.empty()) group_flows(net);
    if (!net.instances.empty()) group_instances(net);
    decisions_first(net);
    return net;
}

}  // namespace vorn::view::deployment
