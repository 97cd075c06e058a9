// The statement walker's core: evaluation and look-ahead, reaching and attaching columns, bodies
// under trial, and the effects of every statement kind but hold, run and engine request.

#include "view/deployment/walker.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "ir/print.hpp"
#include "ir/search.hpp"
#include "platform/assert.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"
#include "view/stop.hpp"

namespace vorn::view::deployment {

namespace {

// Linear search over a list of key/value pairs for the first entry whose key matches; returns the
// list's end when none does.
template <class List, class Key>
auto find_key(List& list, const Key& key) {
    return std::ranges::find_if(list, [&](const auto& entry) { return entry.first == key; });
}

// Removes every entry with the key, so an erase followed by emplace_back keeps at most one entry
// per key, placed last.
template <class List, class Key>
void erase_key(List& list, const Key& key) {
    std::erase_if(list, [&](const auto& entry) { return entry.first == key; });
}

// Folds an expression to a number using only the attribute values in known; any unknown attribute
// or unfoldable kind makes the whole result empty. `read` is set on reaching an attribute even
// when it has no value. Because an empty left operand returns at once, attributes in the right
// operand may then never set it.
std::optional<double> eval_in(const ir::CExpr& e, const Known& known, bool& read) {
    // When the stack runs low, the same call is resumed on more stack, so deeply nested
    // expressions keep their result.
    if (platform::stack_low()) return platform::on_more_stack([&] { return eval_in(e, known, read); });
    using K = ir::CExpr::Kind;
    switch (e.kind()) {
    case K::Num: return e.as<ir::CExpr::Num>()->v;
    case K::Attr: {
        read = true;
        auto it = find_key(known, e.as<ir::CExpr::Attr>()->slot);
        if (it == known.end()) return std::nullopt;
        return it->second;
    }
    case K::Cost: return eval_in(*e.as<ir::CExpr::Cost>()->x, known, read);
    case K::Unary: {
        const auto& u = *e.as<ir::CExpr::Unary>();
        auto x = eval_in(*u.x, known, read);
        if (!x) return std::nullopt;
        // Any operator other than Neg acts as a logical not: 0 gives 1, anything else gives 0, and
        // NaN also gives 0 since NaN == 0 is false.
        return u.op == ir::UnOp::Neg ? -*x : (*x == 0 ? 1.0 : 0.0);
    }
    case K::Binary: {
        const auto& b = *e.as<ir::CExpr::Binary>();
        auto x = eval_in(*b.a, known, read);
        if (!x) return std::nullopt;
        auto y = eval_in(*b.b, known, read);
        if (!y) return std::nullopt;
        double a = *x, c = *y;
        // IEEE comparisons already give false with NaN, and true for `!=`.
        switch (b.op) {
        case ir::BinOp::Add: return a + c;
        case ir::BinOp::Sub: return a - c;
        case ir::BinOp::Mul: return a * c;
        case ir::BinOp::Div: return a / c;
        case ir::BinOp::Pow: return std::pow(a, c);
        case ir::BinOp::Lt: return a < c ? 1.0 : 0.0;
        case ir::BinOp::Le: return a <= c ? 1.0 : 0.0;
        case ir::BinOp::Gt: return a > c ? 1.0 : 0.0;
        case ir::BinOp::Ge: return a >= c ? 1.0 : 0.0;
        case ir::BinOp::Eq: return a == c ? 1.0 : 0.0;
        case ir::BinOp::Ne: return a != c ? 1.0 : 0.0;
        // Both operands were already evaluated, so there is no short-circuit; NaN is not 0, so it
        // counts as true here.
        case ir::BinOp::And: return (a != 0 && c != 0) ? 1.0 : 0.0;
        case ir::BinOp::Or: return (a != 0 || c != 0) ? 1.0 : 0.0;
        }
        // An operator outside this switch folds to nothing.
        return std::nullopt;
    }
    case K::Cond: {
        const auto& c = *e.as<ir::CExpr::Cond>();
        auto x = eval_in(*c.c, known, read);
        if (!x) return std::nullopt;
        auto t = eval_in(*c.a, known, read);
        if (!t) return std::nullopt;
        auto f = eval_in(*c.b, known, read);
        if (!f) return std::nullopt;
        // All three parts must be known even though only one is used: a known condition of 1 with
        // a known true arm of 5 and an unknown false arm still gives nothing. Only an exact 0
        // picks the false arm, so NaN picks the true arm.
        return *x == 0 ? *f : *t;
    }
    case K::Ctx:
    case K::Sample:
    case K::Call:
    case K::Agg:
    // These kinds need more than the known attribute values, so they never fold.
    case K::Reg: break;
    }
    return std::nullopt;
}

// Checked access to a block's statements; an index past the program's blocks fails the assertion.
const std::vector<ir::CStmt>& block_of(const ir::Program& p, ir::BlockIdx block) {
    VORN_ASSERT(block < p.blocks.size(), "block index out of range");
    return p.blocks[block];
}

}  // namespace

// Pairs the folded value with whether any attribute was consulted. branch uses the flag to tell a
// guard that depends on known values from one with no attributes in it.
value::Result value::eval(const ir::CExpr& e, const Known& known) {
    Result r;
    r.v = eval_in(e, known, r.read);
    return r;
}

// True when ir::find meets any attribute node for this slot anywhere in the expression.
bool reads_attr(const ir::CExpr& e, ir::Slot slot) {
    return ir::find(e, [&](const ir::CExpr& x) {
               const auto* a = x.as<ir::CExpr::Attr>();
               return a && a->slot == slot;
           }) != nullptr;
}

// Rebuilds the expression with the Loaded context variable replaced by the constant 1. It recurses
// only through Cost, Unary, Binary and Cond, so Add(Loaded, 2) becomes Add(1, 2). Other kinds,
// including other context variables, are returned as they are, and anything inside them is left
// untouched.
ir::CExpr with_loaded(const ir::CExpr& e) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return with_loaded(e); });
    using K = ir::CExpr::Kind;
    switch (e.kind()) {
    case K::Ctx:
        if (e.as<ir::CExpr::Ctx>()->var == ir::CtxVar::Loaded) return ir::CExpr::num(1);
        break;
    case K::Cost: {
        const auto& c = *e.as<ir::CExpr::Cost>();
        return ir::CExpr::cost(c.target, with_loaded(*c.x));
    }
    case K::Unary: {
        const auto& u = *e.as<ir::CExpr::Unary>();
        return ir::CExpr::unary(u.op, with_loaded(*u.x));
    }
    case K::Binary: {
        const auto& b = *e.as<ir::CExpr::Binary>();
        return ir::CExpr::binary(b.op, with_loaded(*b.a), with_loaded(*b.b));
    }
    case K::Cond: {
        const auto& c = *e.as<ir::CExpr::Cond>();
        return ir::CExpr::cond(with_loaded(*c.c), with_loaded(*c.a), with_loaded(*c.b));
    }
    default: break;
    }
    return e;
}

// True when the block, or any body nested under Hold, Loop, Fork, While or either arm of a Branch,
// holds a Run statement. An index past the blocks reaches nothing.
bool reaches_a_station(const ir::Program& p, ir::BlockIdx block) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return reaches_a_station(p, block); });
    if (block >= p.blocks.size()) return false;
    for (const auto& s : p.blocks[block]) {
        using K = ir::CStmt::Kind;
        switch (s.kind()) {
        case K::Run: return true;
        case K::Hold:
            if (reaches_a_station(p, s.as<ir::CStmt::Hold>()->body)) return true;
            break;
        case K::Loop:
            if (reaches_a_station(p, s.as<ir::CStmt::Loop>()->body)) return true;
            break;
        case K::Fork:
            if (reaches_a_station(p, s.as<ir::CStmt::Fork>()->body)) return true;
            break;
        case K::While:
            if (reaches_a_station(p, s.as<ir::CStmt::While>()->body)) return true;
            break;
        case K::Branch: {
            const auto& b = *s.as<ir::CStmt::Branch>();
            if (reaches_a_station(p, b.then_block) || reaches_a_station(p, b.else_block)) return true;
            break;
        }
        default: break;
        }
    }
    return false;
}

// Scans statements [first, end) of a block and collects each Choose variable into keys, once each
// and in the order met. It returns true when every way through stops first at a Run, an End, or,
// with stop_at_routes, a route leaving that position. Nested bodies are always scanned whole, with
// route stops on.
bool leading_chooses_from(const ir::Program& p, ir::BlockIdx block, std::optional<std::uint64_t> first,
                          std::optional<std::uint64_t> end, bool stop_at_routes, std::vector<ir::Slot>& keys) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return leading_chooses_from(p, block, first, end, stop_at_routes, keys); });
    const auto& stmts = block_of(p, block);
    auto nested = [&](ir::BlockIdx body) { return leading_chooses_from(p, body, std::nullopt, std::nullopt, true, keys); };
    // The end is clamped to the block: an end of 10 on a four-statement block scans up to index 4.
    const std::uint64_t stop = std::min<std::uint64_t>(end.value_or(stmts.size()), stmts.size());
    for (std::uint64_t i = first.value_or(0); i < stop; ++i) {
        // The route check comes before statement i is looked at, so a route leaving at i stops the
        // scan ahead of that statement.
        if (stop_at_routes && std::ranges::any_of(p.routes, [&](const ir::Route& r) { return r.block == block && r.from == i; }))
            return true;
        const auto& s = stmts[i];
        using K = ir::CStmt::Kind;
        switch (s.kind()) {
        case K::Run:
        case K::End: return true;
        case K::Hold:
            if (nested(s.as<ir::CStmt::Hold>()->body)) return true;
            break;
        case K::Loop:
            if (nested(s.as<ir::CStmt::Loop>()->body)) return true;
            break;
        case K::Fork:
            if (nested(s.as<ir::CStmt::Fork>()->body)) return true;
            break;
        case K::Branch: {
            const auto& b = *s.as<ir::CStmt::Branch>();
            // Both arms are scanned before the test, so the chooses of the second arm are
            // collected even when the first arm alone already stops.
            bool a = nested(b.then_block);
            bool c = nested(b.else_block);
            // A branch stops the scan only when both arms stop; with one arm stopping, the
            // statements after it can still be reached.
            if (a && c) return true;
            break;
        }
        // A while body may run zero times, so it contributes keys but never stops the scan.
        case K::While: nested(s.as<ir::CStmt::While>()->body); break;
        case K::Choose: {
            ir::Slot var = s.as<ir::CStmt::Choose>()->var;
            if (std::ranges::find(keys, var) == keys.end()) keys.push_back(var);
            break;
        }
        default: break;
        }
    }
    return false;
}

// A slot past the program's attribute names shows as "?".
std::string attr_name(const ir::Program& p, ir::Slot slot) { return slot < p.attrs.size() ? p.attrs[slot] : "?"; }

// Joins the attribute names with ", ", the first without a separator, and fills them into the
// "choose" template.
std::string choose_text(const ir::Program& p, const std::vector<ir::Slot>& keys) {
    std::string names;
    for (std::size_t i = 0; i < keys.size(); ++i) names += (i ? ", " : "") + attr_name(p, keys[i]);
    return platform::fill("choose {}", {names});
}

// Maps a spot to an edge endpoint. A body start is only a marker for a trial's level, so reach and
// end handle it before ever calling this; reaching it here is fatal.
At Spot::at() const {
    switch (kind) {
    case Kind::Client: return At::client();
    case Kind::Node: return At::node(n);
    case Kind::Exit: return At::exit();
    case Kind::BodyStart: break;
    }
    VORN_FATAL("a body start never ends an edge");
}

// Keeps the first end for each spot, in order, and drops later ones at the same spot even when
// their labels differ: [A "x", B, A "y"] becomes [A "x", B].
void dedupe(Ends& ends) {
    Ends kept;
    for (auto& e : ends)
        if (std::ranges::none_of(kept, [&](const OpenEnd& k) { return k.spot == e.spot; })) kept.push_back(std::move(e));
    ends = std::move(kept);
}

// Tracks whether a single instance owns each key. The first sighting records ownership only when
// it comes with an instance, and once ownership is lost it never returns. A later sighting with no
// instance clears it. The same instance changes nothing. A different instance of the same
// attribute is logged as a pair while the first owner is kept. One of a different attribute clears
// ownership. For example, key 7 seen with instance 0 (attribute 3) and then instance 2 (attribute
// 3) logs (0, 2); a later instance 4 (attribute 5) clears it.
void own(std::vector<Owner>& table, const std::vector<Instance>& instances,
         std::vector<std::pair<std::size_t, std::size_t>>& same_instances, std::uint64_t key,
         std::optional<std::size_t> instance) {
    auto it = std::ranges::find_if(table, [&](const Owner& o) { return o.key == key; });
    if (it == table.end()) {
        table.push_back(Owner{key, instance.has_value(), instance.value_or(0)});
        return;
    }
    if (!it->owned) return;
    if (!instance) {
        it->owned = false;
        return;
    }
    if (*instance == it->instance) return;
    VORN_ASSERT(it->instance < instances.size() && *instance < instances.size(), "instance index out of range");
    if (instances[it->instance].attribute == instances[*instance].attribute)
        same_instances.emplace_back(it->instance, *instance);
    else
        it->owned = false;
}

// ---------------------------------------------------------------------------------------------
// The walker.

Walker::Walker(const ir::Program& p, Net start, bool shortcuts) : p_(p), shortcuts_(shortcuts) {
    net = std::move(start);
    // The walk begins with a single unlabeled end at the client, so the first column reached gets
    // an edge from the client.
    open_ends = {OpenEnd{Spot::client(), std::nullopt}};
}

// Checked access to a column of the graph being built.
Node& Walker::node_at(NodeIdx n) {
    VORN_ASSERT(n < net.nodes.size(), "column index out of range");
    return net.nodes[n];
}

void Walker::walk_block(ir::BlockIdx block) {
    if (platform::stack_low()) return platform::on_more_stack([&] { walk_block(block); });
    walk_in(block_of(p_, block), block);
}

// Walks statements in order, charging one step each. Routes registered for this block are applied
// before the statement at their index, and once more after the last statement for routes at the
// block's end; a walk with no block index applies none. Both an abandoned trial and a settled one
// make every frame return at once.
void Walker::walk_in(const std::vector<ir::CStmt>& stmts, std::optional<ir::BlockIdx> block) {
    if (platform::stack_low()) return platform::on_more_stack([&] { walk_in(stmts, block); });
    std::vector<const ir::Route*> routes;
    if (block)
        for (const auto& r : p_.routes)
            if (r.block == *block) routes.push_back(&r);
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        charge_steps(1);
        if (abandoning_) return;
        routes_at(routes, i);
        effect(stmts, i);
        if (abandoning_) return;
        if (trial_is_settled()) {
            // Setting abandoning_ unwinds the frames up to the trial's enter, which resets it
            // afterwards.
            abandoning_ = true;
            return;
        }
    }
    routes_at(routes, stmts.size());
}

// Counts, for the trial under way, a frame that keeps ends aside while it walks on: ends that
// start a body under trial may add to the trial's level once the frame takes them back.
class Walker::KeptEnds {
public:
    // Counts only while a trial is running and only when the set-aside ends include a body start.
    // While the innermost frame count is above 0, trial_is_settled refuses, because those ends may
    // still reach columns once the frame restores them.
    KeptEnds(Walker& w, const Ends& ends) : w_(w) {
        if (w.trial_frames_.empty()) return;
        counted_ = std::ranges::any_of(ends, [](const OpenEnd& e) { return e.spot.kind == Spot::Kind::BodyStart; });
        if (counted_) ++w.trial_frames_.back();
    }
    ~KeptEnds() {
        if (counted_) --w_.trial_frames_.back();
    }
    // Copying is forbidden because each copy's destructor would decrement the count once more.
    KeptEnds(const KeptEnds&) = delete;
    KeptEnds& operator=(const KeptEnds&) = delete;

private:
    Walker& w_;
    // Whether this frame incremented the count, so that the destructor decrements only then.
    bool counted_ = false;
};

// A trial is settled when no frame is holding body-start ends aside, read_sets() is empty, and
// none of the open, forked or waiting ends is a body start. The level then cannot gain another
// spot, so walking on cannot change the outcome.
bool Walker::trial_is_settled() {
    // Only a walk under trial ends early, and only with the shortcuts.
    if (!shortcuts_ || trial_frames_.empty() || trial_frames_.back() != 0) return false;
    if (!read_sets().empty()) return false;
    for (const Ends* es : {&open_ends, &forked_ends, &join_waiters})
        for (const OpenEnd& e : *es)
            if (e.spot.kind == Spot::Kind::BodyStart) return false;
    return true;
}

// Enters a body, choosing by the trial's outcome. A body with a decision column is attached to it.
// A body whose start reaches at most one spot is walked in place, twice when it is a loop.
// Otherwise a new decision column is made and the body is walked from it. Trial outcomes are
// cached by trial_key; with no key, the trial runs every time, even when a decision column exists.
void Walker::enter(ir::BlockIdx block, bool loop) {
    if (platform::stack_low()) return platform::on_more_stack([&] { enter(block, loop); });
    // The trial: walk the body from a start of its own to learn whether it reaches several
    // columns first, then put back everything the trial changed. Its outcome is kept by what it
    // depends on; a body that already has its decision column needs none.
    std::optional<WalkKey> tried = trial_key(block);
    bool many = false;
    if (auto it = tried ? trials_.find(*tried) : trials_.end(); it != trials_.end()) {
        many = it->second;
    } else if (!tried || find_key(decisions, block) == decisions.end()) {
        // The state put back after the trial is held meanwhile: nested trials hold one each.
        // Copying it takes time in step with its size: a stop asked meanwhile is looked at first.
        look_at_stop(held_bytes(*this) / 64);
        if (stopping_) return;
        // Only the WalkState part is copied. The logs, closed set and in-graph set are instead
        // rolled back to the sizes recorded next.
        WalkState saved = *this;
        const std::size_t saved_bytes = held_bytes(saved);
        charge_bytes(saved_bytes);
        const std::size_t closed_at = closed_.size(), cells_at = cell_log_.size(), closes_at = close_log_.size(),
                          edges_at = edge_log_.size(), in_graph_at = in_graph_order_.size();
        // The body's start is a body-start end pointing at the new level. reach and end record the
        // spots it leads to there instead of pushing edges.
        levels.emplace_back();
        trial_frames_.push_back(0);
        open_ends = {OpenEnd{Spot::body_start(levels.size() - 1), std::nullopt}};
        walk_body(block);
        // A trial that could add nothing more to its level was left where it stood; a stopped
        // walk returns on up.
        abandoning_ = stopping_;
        trial_frames_.pop_back();
        if (stopping_) {
            // A stopped trial throws away the saved copy, so only its byte charge is returned.
            kept_bytes_ -= saved_bytes;
            return;
        }
        VORN_ASSERT(!levels.empty(), "a body under trial has its level");
        // More than one distinct spot means the body can start at different places. Two arms that
        // run at different columns give a level of size 2 and so a decision column.
        many = levels.back().size() > 1;
        levels.pop_back();
        // Assigns back only the WalkState part, undoing the trial's changes to ends, holds, known
        // values and the rest.
        static_cast<WalkState&>(*this) = std::move(saved);
        kept_bytes_ -= saved_bytes;
        forget_closed(closed_at);
        // Must come before the edge log is truncated, since it measures the entries logged from
        // the recorded size onward.
        kept_bytes_ -= logged_bytes(edges_at);
        cell_log_.resize(cells_at);
        close_log_.resize(closes_at);
        edge_log_.resize(edges_at);
        // The graph's edges are those from before the trial again.
        forget_in_graph(in_graph_at);
        // The outcome is cached only when the trial had a key to store it under.
        if (tried) keep_trial(std::move(*tried), many);
    }

    if (auto it = find_key(decisions, block); it != decisions.end()) {
        NodeIdx d = it->second;
        attach(d);
        walk_body(block);
        if (abandoning_) return;
        // For a loop, the body's last ends lead back to the decision column, forming the back
        // edge.
        if (loop) attach(d);
        return;
    }
    if (!many) {
        walk_body(block);
        if (abandoning_) return;
        if (loop) {
            // A second pass, so that the end of the first reaches the columns of the second: the
            // loop's back edges.
            known.clear();
            walk_body(block);
        }
        return;
    }
    std::vector<ir::Slot> keys;
    // The chooses leading up to the body's first stop label the decision column; without any, the
    // label is empty.
    leading_chooses_from(p_, block, std::nullopt, std::nullopt, true, keys);
    Node n;
    n.label = keys.empty() ? std::string() : choose_text(p_, keys);
    n.kind = NodeKind::Decision;
    // The new column's index is the node count before the push.
    NodeIdx d = net.nodes.size();
    net.nodes.push_back(std::move(n));
    decisions.emplace_back(block, d);
    attach(d);
    walk_body(block);
    if (abandoning_) return;
    if (loop) attach(d);
}

// Connects each end to the target. The pending label is taken once and serves every end without
// its own label, and it is not put back. A body start records the target in its level, once. An
// end already at the target makes no edge to itself.
void Walker::reach(Ends ends, NodeIdx target) {
    std::optional<std::string> taken = std::exchange(pending_label, std::nullopt);
    for (auto& e : ends) {
        if (e.spot.kind == Spot::Kind::BodyStart) {
            VORN_ASSERT(e.spot.n < levels.size(), "a body start's level is on the stack");
            auto& level = levels[e.spot.n];
            if (std::ranges::find(level, Spot::node(target)) == level.end()) level.push_back(Spot::node(target));
            continue;
        }
        if (e.spot == Spot::node(target)) continue;
        push_edge(Edge::between(e.spot.at(), At::node(target), e.label ? std::move(e.label) : taken));
    }
}

void Walker::attach(NodeIdx node) {
    // After this, the only open end is the column itself, unlabeled.
    reach(std::exchange(open_ends, {}), node);
    open_ends = {OpenEnd{Spot::node(node), std::nullopt}};
}

// Pools of the live holds, each once, in holding order.
std::vector<ir::PoolIdx> Walker::live_pools() const {
    std::vector<ir::PoolIdx> pools;
    for (const auto& h : holding)
        if (h.live && std::ranges::find(pools, h.pool) == pools.end()) pools.push_back(h.pool);
    return pools;
}

// Records that the pool is held at the column within this hold; a cell already present is not
// repeated. The log still gets an entry either way.
void Walker::add_cell(std::size_t hold, ir::PoolIdx pool, NodeIdx node) {
    VORN_ASSERT(hold < net.holds.size(), "hold number out of range");
    auto& cells = net.holds[hold].cells;
    std::pair<ir::PoolIdx, NodeIdx> cell{pool, node};
    if (std::ranges::find(cells, cell) == cells.end()) cells.push_back(cell);
    // The logs serve the records of the walks under way, and count against the budget.
    const std::size_t capacity = cell_log_.capacity();
    cell_log_.emplace_back(hold, cell);
    charge_growth(cell_log_, capacity);
}

// Logs the edge, charges for its label's heap, counts it, then merges it into the graph through
// the free push_edge.
void Walker::push_edge(Edge edge) {
    // Merging looks through the graph's edges; a stop asked meanwhile is seen here and the walk
    // returns frame by frame like any stopped walk (the push still completes).
    look_at_stop(1 + net.edges.size() / 64);
    const std::size_t capacity = edge_log_.capacity();
    edge_log_.emplace_back(edge);
    charge_growth(edge_log_, capacity);
    if (edge.label) charge_bytes(heap_of(*edge.label));
    ++edges_pushed_;
    deployment::push_edge(net, std::move(edge));
}

// Adds every edge of a shared list and of the lists nested in it. A null list adds nothing. The
// list is logged even when the graph already has all its edges. A stop ends the walk midway, and
// lists not walked to their end stay unmarked.
void Walker::push_edges(const std::shared_ptr<const EdgeList>& edges) {
    if (!edges) return;
    const std::size_t capacity = edge_log_.capacity();
    edge_log_.emplace_back(edges);
    charge_growth(edge_log_, capacity);
    // Lists nest as deep as the bodies do: walked with a stack of their own, each once, and none
    // whose edges the graph has already (a nest's every level would walk all the levels inside).
    if (in_graph_.contains(edges.get())) return;
    std::vector<std::pair<const std::shared_ptr<const EdgeList>*, std::size_t>> stack{{&edges, 0}};
    while (!stack.empty()) {
        // References into the stack's last element. They are not used after emplace_back below may
        // move the elements, because next was already advanced and the loop continues.
        auto& [list, next] = stack.back();
        if (next == (*list)->entries.size()) {
            // Every edge of the list and of the lists in it is in the graph now.
            mark_in_graph(*list);
            stack.pop_back();
            continue;
        }
        const auto& entry = (*list)->entries[next++];
        if (const auto* inner = std::get_if<std::shared_ptr<const EdgeList>>(&entry)) {
            // A list met again was walked to its end before: the lists make no cycle.
            if (!in_graph_.contains(inner->get())) stack.emplace_back(inner, 0);
            continue;
        }
        const Edge& edge = std::get<Edge>(entry);
        look_at_stop(1 + net.edges.size() / 64);
        if (stopping_) return;
        ++edges_pushed_;
        deployment::push_edge(net, edge);
    }
}

// Each list is marked once. Its order of marking lets forget_in_graph undo the marks made after a
// given point.
void Walker::mark_in_graph(const std::shared_ptr<const EdgeList>& list) {
    if (!in_graph_.insert(list.get()).second) return;
    const std::size_t capacity = in_graph_order_.capacity();
    in_graph_order_.push_back(list);
    charge_growth(in_graph_order_, capacity);
    charge_bytes(in_graph_entry_bytes());
}

// Unmarks the lists marked at position `from` or later and returns their byte charge; enter uses
// this to undo a trial's marks.
void Walker::forget_in_graph(std::size_t from) {
    for (std::size_t i = from; i < in_graph_order_.size(); ++i) {
        in_graph_.erase(in_graph_order_[i].get());
        kept_bytes_ -= in_graph_entry_bytes();
    }
    in_graph_order_.resize(from);
}

// Adds a cell at the column for every live hold. The column's held pools are set only while still
// empty, so the first enclosure decides them.
void Walker::enclose(NodeIdx node) {
    auto pools = live_pools();
    for (const auto& h : holding)
        if (h.live) add_cell(h.hold, h.pool, node);
    Node& n = node_at(node);
    if (n.held.empty()) n.held = std::move(pools);
}

// Keeps the holds that both ways share, by pool and in this walk's order, live only when live on
// both ways. [p1 live, p2 live] against [p2 not live] leaves [p2 not live].
void Walker::keep_held(const std::vector<Held>& other) {
    std::vector<Held> kept;
    for (const auto& h : holding) {
        auto it = std::ranges::find_if(other, [&](const Held& o) { return o.pool == h.pool; });
        if (it == other.end()) continue;
        kept.push_back(Held{h.pool, h.hold, h.live && it->live});
    }
    holding = std::move(kept);
}

// An instance exists only for an index that is a bare attribute named by an earlier choose. The
// same instance is returned for that slot until a new choose of it clears instance_of. Otherwise a
// new instance is created, carrying the choose label.
std::optional<std::size_t> Walker::instance(const ir::CExpr& index) {
    const auto* a = index.as<ir::CExpr::Attr>();
    if (!a) return std::nullopt;
    auto name = find_key(instance_names, a->slot);
    if (name == instance_names.end()) return std::nullopt;
    if (auto it = find_key(instance_of, a->slot); it != instance_of.end()) return it->second;
    std::size_t k = net.instances.size();
    net.instances.push_back(Instance{name->second, {}, {}, a->slot, false});
    instance_of.emplace_back(a->slot, k);
    return k;
}

// ---------------------------------------------------------------------------------------------
// Statement effects.

void Walker::effect(const std::vector<ir::CStmt>& stmts, std::size_t i) {
    // Same stack guard as the other recursive walkers.
    if (platform::stack_low()) return platform::on_more_stack([&] { effect(stmts, i); });
    const ir::CStmt& s = stmts[i];
    using K = ir::CStmt::Kind;
    switch (s.kind()) {
    // Clears every known value, so no branch guard after it folds from earlier sets.
    case K::Turn: known.clear(); break;
    case K::Set: {
        const auto& set = *s.as<ir::CStmt::Set>();
        // sets keeps only the latest expression for each slot.
        erase_key(sets, set.slot);
        sets.emplace_back(set.slot, set.e);
        auto v = value::eval(set.e, known);
        // An old value is removed even when the new one cannot be folded, so a stale value never
        // survives a set.
        erase_key(known, set.slot);
        if (v.v) known.emplace_back(set.slot, *v.v);
        break;
    }
    case K::Observe:
    case K::Drop: break;
    case K::Hold: hold(*s.as<ir::CStmt::Hold>()); break;
    case K::Grow: implicit_hold(s.as<ir::CStmt::Grow>()->pool); break;
    case K::Shrink: implicit_hold(s.as<ir::CStmt::Shrink>()->pool); break;
    case K::Release: {
        const ir::CRef& r = s.as<ir::CStmt::Release>()->pool;
        flow_text(true, r);
        // Searching from the back removes only the most recent hold of the pool;
        // std::next(it).base() is the forward iterator to that same element.
        auto it = std::ranges::find_if(holding.rbegin(), holding.rend(), [&](const Held& h) { return h.pool == r.base; });
        if (it != holding.rend()) holding.erase(std::next(it).base());
        break;
    }
    case K::Load: flow_text(false, s.as<ir::CStmt::Load>()->pool); break;
    case K::Run: run(*s.as<ir::CStmt::Run>()); break;
    case K::Branch: branch(*s.as<ir::CStmt::Branch>()); break;
    case K::Loop:
        // The body repeats, so values known on entry cannot be assumed at its start.
        known.clear();
        enter(s.as<ir::CStmt::Loop>()->body, true);
        // Nothing follows a loop that never ends.
        open_ends.clear();
        break;
    case K::While: while_loop(*s.as<ir::CStmt::While>()); break;
    case K::Choose: choose(*s.as<ir::CStmt::Choose>()); break;
    case K::End: end(); break;
    case K::Fork: fork(s.as<ir::CStmt::Fork>()->body); break;
    // join looks at the statement after it, or gets null at the end of the block.
    case K::Join: join(i + 1 < stmts.size() ? &stmts[i + 1] : nullptr); break;
    case K::Request: request(*s.as<ir::CStmt::Request>()); break;
    }
}

// Opens a new live hold only for a pool not already held. An indexed reference also records which
// instance owns the pool.
void Walker::implicit_hold(const ir::CRef& r) {
    if (std::ranges::any_of(holding, [&](const Held& h) { return h.pool == r.base; })) return;
    std::size_t h = hold_count++;
    net.holds.push_back(HoldSpan{});
    holding.push_back(Held{r.base, h, true});
    if (r.index) own(pool_owners, net.instances, same_instances, r.base, instance(*r.index));
}

// Records the pool text released or loaded in the current flow's note. A second, different text
// for the same field marks the note mixed and clears both fields, and a mixed note takes no more
// text.
void Walker::flow_text(bool released, const ir::CRef& r) {
    if (!current_flow) return;
    VORN_ASSERT(*current_flow < net.flow_notes.size(), "flow index out of range");
    FlowNote& note = net.flow_notes[*current_flow];
    if (note.mixed) return;
    std::string text = ir::show_pool_ref(p_, r, ir::NameForm::Raw);
    auto& field = released ? note.released : note.loaded;
    if (!field) {
        field = std::move(text);
    } else if (*field != text) {
        // Two different pools: the note can name neither.
        note.mixed = true;
        note.released.reset();
        note.loaded.reset();
    }
}

bool Walker::else_first(const ir::CStmt::Branch& b) {
    // Under a trial only what the columns first reached stand for counts, and the two blocks of a
    // branch reach the same ones in either order when they share no block, fork or join nothing
    // and no ends wait for a flow: the smaller block then goes first, so that the ends of the
    // trial's body that it leaves, often none, are all that waits while the larger one is walked,
    // and the trial can end as soon as the larger one has taken those it was given.
    if (!shortcuts_ || trial_frames_.empty() || !join_waiters.empty()) return false;
    // Blocks are numbered lazily, on the first branch that asks.
    if (order_.empty()) number_blocks();
    for (ir::BlockIdx arm : {b.then_block, b.else_block})
        if (arm >= order_.size() || order_[arm] == kUnnumbered || forks_[arm]) return false;
    // Strictly smaller: arms of equal size keep the then block first.
    return nested_size_[b.else_block] < nested_size_[b.then_block];
}

// When the guard folds from known attribute values and the other arm never reaches a Run, only the
// taken arm is walked. A guard with no attributes, such as a constant, is not read, so both arms
// are still walked. Otherwise each arm is walked from the same saved state, and their ends, holds,
// flow and known values are merged.
void Walker::branch(const ir::CStmt::Branch& b) {
    if (platform::stack_low()) return platform::on_more_stack([&] { branch(b); });
    auto g = value::eval(b.guard, known);
    if (g.v && g.read) {
        bool then = *g.v != 0;  // NaN counts as not 0
        ir::BlockIdx taken = then ? b.then_block : b.else_block;
        ir::BlockIdx other = then ? b.else_block : b.then_block;
        if (!reaches_a_station(p_, other)) {
            walk_block(taken);
            return;
        }
    }
    Ends saved_ends = open_ends;
    std::vector<Held> saved_holding = holding;
    Known saved_known = known;
    std::optional<std::size_t> saved_flow = current_flow;
    std::optional<std::string> taken_label = std::exchange(pending_label, std::nullopt);

    const bool swapped = else_first(b);
    if (swapped) ++swaps_;
    std::string guard = ir::show_guard(p_, b.guard, ir::NameForm::Raw);
    // The label goes to the first edges the arm reaches, since reach takes it.
    pending_label = swapped ? std::string("else") : guard;
    {
        // The ends from before the branch wait while the first arm is walked.
        KeptEnds kept(*this, saved_ends);
        walk_block(swapped ? b.else_block : b.then_block);
    }
    if (abandoning_) return;
    Ends then_ends = std::move(open_ends);
    std::vector<Held> then_holding = std::move(holding);
    std::optional<std::size_t> then_flow = current_flow;
    Known then_known = std::move(known);

    holding = std::move(saved_holding);
    current_flow = saved_flow;
    known = std::move(saved_known);
    open_ends = std::move(saved_ends);
    // The second arm gets the other label, so the guard text stays on the then arm whichever runs
    // first.
    pending_label = swapped ? std::move(guard) : std::string("else");
    {
        // The first arm's ends wait while the second arm is walked.
        KeptEnds kept(*this, then_ends);
        walk_block(swapped ? b.then_block : b.else_block);
    }
    if (abandoning_) return;

    keep_held(then_holding);
    // The flow survives only when both arms end in the same one.
    if (current_flow != then_flow) current_flow.reset();
    std::erase_if(known, [&](const auto& k) {
        auto it = find_key(then_known, k.first);
        // Keeps only values equal on both ways; a NaN value is dropped because NaN never equals
        // itself.
        return it == then_known.end() || !(it->second == k.second);
    });
    Ends ends = std::move(then_ends);
    for (auto& e : open_ends) ends.push_back(std::move(e));
    // Ends from both arms are merged, the first arm's first, with one end per spot.
    dedupe(ends);
    open_ends = std::move(ends);
    // Restores the label that was pending before the branch, for what follows it.
    pending_label = std::move(taken_label);
}

// The body may run zero times, so the ends before the loop join its ways out. Known values are
// cleared before and after, and holds shrink to those held both before and after.
void Walker::while_loop(const ir::CStmt::While& w) {
    if (platform::stack_low()) return platform::on_more_stack([&] { while_loop(w); });
    known.clear();
    Ends saved_ends = open_ends;
    std::vector<Held> saved_holding = holding;
    {
        KeptEnds kept(*this, saved_ends);
        enter(w.body, true);
    }
    if (abandoning_) return;
    // The way that skips the loop joins the ways out of it.
    for (auto& e : saved_ends) open_ends.push_back(std::move(e));
    dedupe(open_ends);
    known.clear();
    keep_held(saved_holding);
}

// Sends each open end to the exit, or records the exit in a body start's level. Leaves no open
// ends. Unlike reach, it puts the pending label back.
void Walker::end() {
    std::optional<std::string> taken = std::exchange(pending_label, std::nullopt);
    for (auto& e : open_ends) {
        if (e.spot.kind == Spot::Kind::BodyStart) {
            VORN_ASSERT(e.spot.n < levels.size(), "a body start's level is on the stack");
            auto& level = levels[e.spot.n];
            if (std::ranges::find(level, Spot::exit()) == level.end()) level.push_back(Spot::exit());
            continue;
        }
        push_edge(Edge{e.spot.at(), At::exit(), e.label ? std::move(e.label) : taken, false, false});
    }
    open_ends.clear();
    pending_label = std::move(taken);
}

// Walks the body from the current ends with no holds. Its ends wait in forked_ends, and the walk
// goes on from the ends before the fork. Holds the body leaves open are appended after the
// restored ones.
void Walker::fork(ir::BlockIdx body) {
    if (platform::stack_low()) return platform::on_more_stack([&] { fork(body); });
    Ends saved = open_ends;
    std::vector<Held> saved_holding = std::exchange(holding, {});
    {
        KeptEnds kept(*this, saved);
        walk_block(body);
    }
    if (abandoning_) return;
    for (auto& e : open_ends) forked_ends.push_back(std::move(e));
    open_ends = std::move(saved);
    std::vector<Held> left = std::exchange(holding, std::move(saved_holding));
    holding.insert(holding.end(), left.begin(), left.end());
}

void Walker::join(const ir::CStmt* next) {
    Ends taken = std::exchange(forked_ends, {});
    const auto* run = next ? next->as<ir::CStmt::Run>() : nullptr;
    // Applies only when the next statement runs with `also` columns and something was forked;
    // otherwise the forked ends simply join the open ones.
    if (run && !run->also.empty() && !taken.empty()) {
        // The flow's first column is reached from the forked bodies, its last from the others.
        join_waiters.clear();
        // Ends that are not also forked ends wait in join_waiters; the forked ones become the open
        // ends.
        for (auto& e : open_ends)
            if (std::ranges::none_of(taken, [&](const OpenEnd& t) { return t.spot == e.spot; }))
                join_waiters.push_back(std::move(e));
        open_ends = std::move(taken);
        return;
    }
    for (auto& e : taken) open_ends.push_back(std::move(e));
    dedupe(open_ends);
}

// The label reads "choose <attribute> of <count>" and serves as both the pending caption and the
// name of the variable's instances. Any known value of the variable is dropped.
void Walker::choose(const ir::CStmt::Choose& c) {
    std::string count;
    ir::write_expr(p_, count, c.count, 0, ir::default_namer, ir::NameForm::Raw);
    std::string label = platform::fill("choose {} of {}", {attr_name(p_, c.var), count});
    erase_key(pending_captions, c.var);
    erase_key(known, c.var);
    pending_captions.emplace_back(c.var, label);
    erase_key(instance_names, c.var);
    instance_names.emplace_back(c.var, std::move(label));
    // The next instance for this attribute is a new one.
    erase_key(instance_of, c.var);
}

}  // namespace vorn::view::deployment
