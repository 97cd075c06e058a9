// The walker's effects of `hold`, `run` and the engine request: hold spans and tick columns,
// stations with their work and modes, flows over several stages with their notes, and an engine's
// column with its request pools and its connector's load and save blocks.

#include <algorithm>
#include <tuple>

#include "ir/print.hpp"
#include "ir/search.hpp"
#include "platform/assert.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"
#include "view/deployment/walker.hpp"
#include "view/figure.hpp"

namespace vorn::view::deployment {

namespace {

const ir::CExpr& without_costs(const ir::CExpr* e) {
    while (const auto* c = e->as<ir::CExpr::Cost>()) e = &*c->x;
    return *e;
}

void add_once(std::vector<NodeIdx>& xs, NodeIdx x) {
    if (std::ranges::find(xs, x) == xs.end()) xs.push_back(x);
}

}  // namespace

bool Walker::live(const ir::CExpr& amount) const {
    auto v = value::eval(amount, known);
    return !(v.v && *v.v == 0);
}

std::optional<std::string> Walker::take_caption(const ir::CRef& r) {
    if (!r.index) return std::nullopt;
    auto it = std::ranges::find_if(pending_captions, [&](const auto& c) { return reads_attr(*r.index, c.first); });
    if (it == pending_captions.end()) return std::nullopt;
    std::string text = std::move(it->second);
    pending_captions.erase(it);
    return text;
}

void Walker::own_station(NodeIdx node, const ir::CRef& r) {
    if (r.index) own(station_owners, net.instances, same_instances, node, instance(*r.index));
}

void Walker::hold(const ir::CStmt::Hold& h) {
    if (platform::stack_low()) return platform::on_more_stack([&] { hold(h); });
    VORN_ASSERT(!h.pools.empty(), "a hold names a pool");
    std::size_t number = hold_count++;
    net.holds.push_back(HoldSpan{h.pools.front().pool.base, {}});
    for (const auto& hp : h.pools) {
        holding.push_back(Held{hp.pool.base, number, live(hp.units)});
        if (hp.pool.index) own(pool_owners, net.instances, same_instances, hp.pool.base, instance(*hp.pool.index));
    }

    // A periodically served queue whose holder runs nothing waits for the tick.
    const ir::PoolIdx first = h.pools.front().pool.base;
    VORN_ASSERT(first < p_.pools.size(), "pool index out of range");
    if (const auto& every = p_.pools[first].queue_every; every && !reaches_a_station(p_, h.body)) {
        auto it = std::ranges::find_if(ticks, [&](const auto& t) { return t.first == first; });
        NodeIdx tick = 0;
        if (it != ticks.end()) {
            tick = it->second;
        } else {
            Node n;
            n.label = "tick";
            n.caption = platform::fill("every {}", {platform::shortest_plain(*every)});
            n.kind = NodeKind::Delay;
            tick = net.nodes.size();
            net.nodes.push_back(std::move(n));
            ticks.emplace_back(first, tick);
        }
        enclose(tick);
        attach(tick);
    }

    walk_block(h.body);
    if (abandoning_) return;

    // Close: a leased pool stays held after the body.
    std::vector<Held> mine;
    std::erase_if(holding, [&](const Held& e) {
        if (e.hold != number) return false;
        mine.push_back(e);
        return true;
    });
    if (h.lease) {
        const ir::PoolIdx leased = h.lease->pool.base;
        bool any = false, was_live = false;
        for (const auto& e : mine)
            if (e.pool == leased) {
                any = true;
                was_live = was_live || e.live;
            }
        if (any) holding.push_back(Held{leased, number, was_live});
    }
    close_span(number);
}

void Walker::close_span(std::size_t number) {
    // A span that no held pool adds to any more, the last one made, leaves the graph for the
    // list of closed spans, where a span with the same pool and columns is kept once: a drawing
    // asks of the spans only whether one of a pool's spans reaches a column and whether one joins
    // two columns, which one copy answers as well as many. A body walked again and again (a
    // loop's passes, nested) then leaves one span rather than one per walk, and the spans open
    // where a body starts are the same on every pass.
    if (number + 1 != net.holds.size() || hold_count != net.holds.size()) return;
    if (std::ranges::any_of(holding, [&](const Held& h) { return h.hold == number; })) return;
    HoldSpan span = std::move(net.holds.back());
    net.holds.pop_back();
    --hold_count;
    close_log_.push_back(keep_closed(std::move(span)));
}

namespace {

// A hash of a closed span, whose cells are sorted.
std::uint64_t span_hash(const HoldSpan& span) {
    std::uint64_t hash = span.pool ? *span.pool + 1 : 0;
    for (const auto& [pool, node] : span.cells) hash = (hash * 0x100000001b3ull) ^ (pool * 0x9e3779b97f4a7c15ull + node);
    return hash;
}

}  // namespace

std::size_t Walker::keep_closed(HoldSpan span) {
    std::ranges::sort(span.cells);
    auto& same = closed_by_hash_[span_hash(span)];
    for (std::size_t k : same)
        if (closed_[k].pool == span.pool && closed_[k].cells == span.cells) return k;
    same.push_back(closed_.size());
    closed_.push_back(std::move(span));
    return closed_.size() - 1;
}

void Walker::forget_closed(std::size_t from) {
    for (std::size_t k = from; k < closed_.size(); ++k) std::erase(closed_by_hash_[span_hash(closed_[k])], k);
    closed_.resize(from);
}

void Walker::end_holds() {
    std::vector<HoldSpan> spans = std::move(closed_);
    std::ranges::sort(spans, [](const HoldSpan& a, const HoldSpan& b) {
        return std::tie(a.pool, a.cells) < std::tie(b.pool, b.cells);
    });
    for (auto& s : spans) net.holds.push_back(std::move(s));
    closed_.clear();
    closed_by_hash_.clear();
}

void Walker::run(const ir::CStmt::Run& r) {
    current_flow.reset();
    Ends waiters = std::exchange(join_waiters, {});

    NodeIdx n = station(r.stage.base, ir::show_stage_ref(p_, r.stage, ir::NameForm::Raw), take_caption(r.stage));
    attach(n);
    own_station(n, r.stage);

    Node& col = net.nodes[n];
    if (col.modes.empty()) {
        std::string work;
        ir::write_expr(p_, work, without_costs(&r.work), 0, ir::default_namer, ir::NameForm::Raw);
        if (col.kind == NodeKind::Delay && fits_title(work) && figure::density(work, figure::Rect{0, 0, 1, 1}))
            col.title = work;
        col.work = SharedText(std::move(work), key_);
    }
    auto mode = static_cast<RunModeCode>(r.mode);
    if (std::ranges::find(col.modes, mode) == col.modes.end()) col.modes.push_back(mode);

    if (r.also.empty()) return;

    // A flow: the run occupies its own stage and every `also` stage at once; no edge joins them.
    std::vector<NodeIdx> columns{n};
    for (const auto& a : r.also) {
        NodeIdx c = station(a.base, ir::show_stage_ref(p_, a, ir::NameForm::Raw), take_caption(a));
        own_station(c, a);
        columns.push_back(c);
    }
    NodeIdx last = columns.back();
    reach(std::move(waiters), last);
    open_ends = {OpenEnd{Spot::node(last), std::nullopt}};

    auto same = std::ranges::find(net.flow_spans, columns);
    std::size_t f = static_cast<std::size_t>(same - net.flow_spans.begin());
    if (same == net.flow_spans.end()) {
        net.flow_spans.push_back(columns);
        net.flow_notes.emplace_back();
    }
    FlowNote& note = net.flow_notes[f];
    if (r.latency) {
        std::string text;
        ir::write_expr(p_, text, *r.latency, 0, ir::default_namer, ir::NameForm::Raw);
        text = platform::fill("latency ({})", {text});
        if (std::ranges::find(note.latencies, text) == note.latencies.end()) note.latencies.push_back(std::move(text));
    }
    if (r.poster && *r.poster < columns.size()) add_once(note.posters, columns[*r.poster]);
    current_flow = f;
}

void Walker::request(const ir::CStmt::Request& rq) {
    if (platform::stack_low()) return platform::on_more_stack([&] { request(rq); });
    const ir::CRef& e = rq.stage;
    VORN_ASSERT(e.base < p_.stages.size(), "stage index out of range");
    const ir::CStep* step = p_.stages[e.base].step();
    static const std::vector<ir::HoldPool> no_pools;
    const auto& pools = step && step->request ? step->request->pools : no_pools;
    const ir::CConnector* connector = step && step->connector ? &*step->connector : nullptr;

    // The expression the connector's source attribute was last set to, if any.
    const ir::CExpr* source = nullptr;
    if (connector && connector->from) {
        auto it = std::ranges::find_if(sets, [&](const auto& s) { return s.first == *connector->from; });
        if (it != sets.end()) source = &it->second;
    }

    // The load block, unless the source was last set to a negative number.
    std::optional<ir::BlockIdx> load;
    if (connector && connector->load) {
        load = connector->load->block;
        if (const auto* x = source ? source->as<ir::CExpr::Num>() : nullptr; x && x->v < 0) load.reset();
    }

    // Pools sized by what the load brings are held only after it.
    const std::size_t number = hold_count;
    std::vector<ir::PoolIdx> deferred;
    if (!pools.empty()) {
        ++hold_count;
        net.holds.push_back(HoldSpan{pools.front().pool.base, {}});
        for (const auto& hp : pools) {
            bool reads_loaded = ir::find(hp.units, [](const ir::CExpr& x) {
                                    const auto* c = x.as<ir::CExpr::Ctx>();
                                    return c && c->var == ir::CtxVar::Loaded;
                                }) != nullptr;
            if (load && reads_loaded) {
                auto v = value::eval(with_loaded(hp.units), known);
                if (v.v && *v.v == 0) {
                    deferred.push_back(hp.pool.base);
                    continue;
                }
            }
            holding.push_back(Held{hp.pool.base, number, live(hp.units)});
        }
    }

    if (load) {
        std::optional<ir::CExpr> from;
        if (source) from = *source;
        VORN_ASSERT(*load < p_.blocks.size(), "block index out of range");
        std::vector<ir::CStmt> stmts = p_.blocks[*load];
        for (auto& s : stmts) {
            if (auto* g = s.as<ir::CStmt::Grow>()) at_call(p_, from, e, g->pool, RefKind::Pool);
            if (auto* l = s.as<ir::CStmt::Load>()) at_call(p_, from, e, l->pool, RefKind::Pool);
            if (auto* rl = s.as<ir::CStmt::Release>()) at_call(p_, from, e, rl->pool, RefKind::Pool);
            if (auto* r = s.as<ir::CStmt::Run>()) {
                at_call(p_, from, e, r->stage, RefKind::Stage);
                for (auto& a : r->also) at_call(p_, from, e, a, RefKind::Stage);
            }
        }
        walk_in(std::move(stmts), std::nullopt);
        if (abandoning_) return;
    }
    for (ir::PoolIdx pool : deferred) holding.push_back(Held{pool, number, true});

    current_flow.reset();
    NodeIdx n = station(e.base, ir::show_stage_ref(p_, e, ir::NameForm::Raw), take_caption(e));
    attach(n);
    own_station(n, e);
    auto& modes = net.nodes[n].modes;
    for (RunModeCode m : {RunModeCode::Prefill, RunModeCode::Decode})
        if (std::ranges::find(modes, m) == modes.end()) modes.push_back(m);

    if (connector && connector->save) walk_block(connector->save->block);
    if (abandoning_) return;
    if (!pools.empty()) {
        std::erase_if(holding, [&](const Held& h) { return h.hold == number; });
        close_span(number);
    }
}

}  // namespace vorn::view::deployment
