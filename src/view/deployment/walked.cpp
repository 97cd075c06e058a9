// The walker's record of loop bodies already walked: a body's walk is a function of the block and
// the state it starts from, so a body met again from the same state takes the outcome it had.
// Loops nested in loops walk each inner body three times per level (a trial and two passes), and
// without the record the work would triple with every level. Also the record of trials' outcomes
// and the numbering of blocks it is keyed by, and the walk's budget.

#include <algorithm>
#include <iterator>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include "ir/opened_blocks.hpp"
#include "ir/search.hpp"
#include "platform/assert.hpp"
#include "platform/interrupt.hpp"
#include "view/budget.hpp"
#include "view/deployment/walker.hpp"

namespace vorn::view::deployment {

namespace {

// Writes the state's parts out one after another as words into a hash under the walker's secret
// key, each part marked by its length or count, so that two states give the same words exactly
// when they are the same; the digests of different words are equal with a chance of about one in
// 2^128, whatever the program. A column's work is written as its text's digest under the same
// key, computed once where the text is made, and the columns as the digest of their own words
// (`columns_of`), which a walk compares again at its end. A body start is written as its distance
// from `depth`, the number of levels under trial: a walk never reads the levels it starts under,
// it only adds to the ones its ends start from.
class Text {
public:
    Text(const platform::SipKey& key, std::uint64_t depth, bool captions_in_order)
        : key_(key), h_(key), depth_(depth), captions_in_order_(captions_in_order) {}

    WalkKey key() const { return h_.finish(); }
    // The words written, those of the columns' digests included.
    std::size_t words() const { return h_.words() + column_words_; }
    // The digest of the columns that `net` wrote.
    const platform::Digest& columns() const { return columns_; }

    void num(std::uint64_t v) { h_.word(v); }
    void digest(const platform::Digest& d) {
        num(d.a);
        num(d.b);
    }
    void text(const SharedText& t) {
        flag(!t.empty());
        if (!t.empty()) digest(t.digest(key_));
    }
    void real(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof v);
        num(bits);
    }
    void flag(bool b) { num(b ? 1 : 0); }
    void str(const std::string& s) { h_.bytes(s); }
    template <class T, class F>
    void opt(const std::optional<T>& v, F f) {
        flag(v.has_value());
        if (v) f(*v);
    }
    template <class T, class F>
    void list(const std::vector<T>& xs, F f) {
        num(xs.size());
        for (const auto& x : xs) f(x);
    }
    void nums(const std::vector<std::uint64_t>& xs) {
        list(xs, [&](std::uint64_t x) { num(x); });
    }
    void spot(const Spot& s) {
        num(static_cast<std::uint64_t>(s.kind));
        num(s.kind == Spot::Kind::BodyStart ? depth_ - s.n : s.n);
    }
    void ends(const Ends& es) {
        list(es, [&](const OpenEnd& e) {
            spot(e.spot);
            opt(e.label, [&](const std::string& l) { str(l); });
        });
    }
    void at(const At& a) {
        num(static_cast<std::uint64_t>(a.kind()));
        num(a.column().value_or(0));
    }
    void named(const std::vector<std::pair<ir::Slot, std::string>>& xs) {
        list(xs, [&](const auto& x) {
            num(x.first);
            str(x.second);
        });
    }
    template <class A, class B>
    void pairs(const std::vector<std::pair<A, B>>& xs) {
        list(xs, [&](const auto& x) {
            num(x.first);
            num(x.second);
        });
    }
    void owners(const std::vector<Owner>& xs) {
        list(xs, [&](const Owner& o) {
            num(o.key);
            flag(o.owned);
            num(o.instance);
        });
    }
    void node(const Node& x) {
        opt(x.stage, [&](ir::StageIdx s) { num(s); });
        str(x.label);
        str(x.title);
        nums(x.held);
        text(x.work);
        list(x.modes, [&](RunModeCode m) { num(static_cast<std::uint64_t>(m)); });
        opt(x.caption, [&](const std::string& c) { str(c); });
        num(static_cast<std::uint64_t>(x.kind));
    }
    // The digest of the first `n` columns, written as `net` writes them.
    platform::Digest columns_of(const std::vector<Node>& nodes, std::size_t n) {
        Text columns(key_, depth_, captions_in_order_);
        columns.num(n);
        for (std::size_t i = 0; i < n; ++i) columns.node(nodes[i]);
        column_words_ += columns.words();
        return columns.key();
    }
    void net(const Net& n) {
        columns_ = columns_of(n.nodes, n.nodes.size());
        digest(columns_);
        // The edges are left out as well: a walk only pushes them (see `Walked::edges`).
        str(n.arrivals);
        nums(n.cache_targets);
        list(n.flow_spans, [&](const std::vector<NodeIdx>& s) { nums(s); });
        list(n.flow_notes, [&](const FlowNote& f) {
            list(f.latencies, [&](const std::string& l) { str(l); });
            nums(f.posters);
            opt(f.released, [&](const std::string& r) { str(r); });
            opt(f.loaded, [&](const std::string& l) { str(l); });
            flag(f.mixed);
        });
        list(n.instances, [&](const Instance& i) {
            str(i.name);
            nums(i.nodes);
            nums(i.pools);
            num(i.attribute);
            flag(i.members_only);
        });
        // The spans' cells are left out: a walk never reads them, only adds to them, and its
        // record adds what it added (see `Walked::cells`).
        list(n.holds, [&](const HoldSpan& h) { opt(h.pool, [&](ir::PoolIdx pool) { num(pool); }); });
    }
    void state(const WalkState& s) {
        net(s.net);
        ends(s.open_ends);
        ends(s.forked_ends);
        ends(s.join_waiters);
        list(s.holding, [&](const Held& h) {
            num(h.pool);
            num(h.hold);
            flag(h.live);
        });
        named(captions_in_order_ ? s.pending_captions : by_key(s.pending_captions));
        opt(s.pending_label, [&](const std::string& l) { str(l); });
        named(by_key(s.instance_names));
        pairs(by_key(s.instance_of));
        pairs(s.same_instances);
        owners(s.station_owners);
        owners(s.pool_owners);
        opt(s.current_flow, [&](std::size_t f) { num(f); });
        list(by_key(s.known), [&](const auto& k) {
            num(k.first);
            real(k.second);
        });
        num(s.hold_count);
        pairs(s.decisions);
        pairs(s.ticks);
        list(s.gateways, [&](const auto& g) {
            str(g.first);
            num(g.second);
        });
    }

private:
    const platform::SipKey& key_;
    platform::SipHash h_;
    std::uint64_t depth_;
    bool captions_in_order_;
    platform::Digest columns_;
    std::size_t column_words_ = 0;

    // A keyed list in the order of its keys. The walk only looks up `known`, `instance_names`
    // and `instance_of` by key, so their order changes nothing it does; `pending_captions` is
    // searched for the first attribute that a stage's index reads, so its order counts only
    // where an index reads two attributes (`captions_in_order_`). Two states that differ only
    // in such orders are walked alike, and share one record.
    template <class T>
    static std::vector<T> by_key(const std::vector<T>& xs) {
        std::vector<T> out = xs;
        std::ranges::stable_sort(out, {}, [](const T& x) { return x.first; });
        return out;
    }
};

// Moves every body start of the state's ends by the same number of levels.
void rebase(WalkState& s, std::uint64_t from, std::uint64_t to) {
    for (Ends* es : {&s.open_ends, &s.forked_ends, &s.join_waiters})
        for (auto& e : *es)
            if (e.spot.kind == Spot::Kind::BodyStart) e.spot.n = e.spot.n + to - from;
}

// The levels that the state's ends start from: the only levels a walk from it can add to.
std::vector<std::uint64_t> started_levels(const WalkState& s) {
    std::vector<std::uint64_t> found;
    for (const Ends* es : {&s.open_ends, &s.forked_ends, &s.join_waiters})
        for (const auto& e : *es)
            if (e.spot.kind == Spot::Kind::BodyStart && std::ranges::find(found, e.spot.n) == found.end())
                found.push_back(e.spot.n);
    return found;
}

void add_spot(std::vector<Spot>& level, const Spot& s) {
    if (std::ranges::find(level, s) == level.end()) level.push_back(s);
}

}  // namespace

std::size_t heap_bytes(std::size_t n) {
    // The allocator puts a word in front of each chunk and rounds chunks up to 16 bytes, 32 at
    // the least.
    return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}

std::size_t heap_of(const std::string& s) {
    // A string keeps up to 15 characters in place.
    return s.capacity() > 15 ? heap_bytes(s.capacity() + 1) : 0;
}

namespace {

using deployment::heap_of;
template <class T>
std::size_t heap_of(const std::vector<T>& v) {
    return heap_bytes(v.capacity() * sizeof(T));
}
std::size_t heap_of(const std::optional<std::string>& s) { return s ? heap_of(*s) : 0; }
std::size_t heap_of(const Ends& es) {
    std::size_t n = heap_bytes(es.capacity() * sizeof(OpenEnd));
    for (const OpenEnd& e : es) n += heap_of(e.label);
    return n;
}
template <class K>
std::size_t heap_of(const std::vector<std::pair<K, std::string>>& xs) {
    std::size_t n = heap_bytes(xs.capacity() * sizeof(xs.front()));
    for (const auto& x : xs) n += heap_of(x.second);
    return n;
}
std::size_t heap_of(const std::vector<Edge>& es) {
    std::size_t n = heap_bytes(es.capacity() * sizeof(Edge));
    for (const Edge& e : es) n += heap_of(e.label);
    return n;
}
std::size_t heap_of(const std::vector<HoldSpan>& hs) {
    std::size_t n = heap_bytes(hs.capacity() * sizeof(HoldSpan));
    for (const HoldSpan& h : hs) n += heap_of(h.cells);
    return n;
}
// A map's entry: its node (the value, the next link and the cached hash) and its bucket.
template <class Map>
std::size_t entry_bytes() {
    return heap_bytes(sizeof(typename Map::value_type) + 2 * sizeof(void*)) + sizeof(void*);
}

}  // namespace

std::size_t held_bytes(const WalkState& s) {
    const Net& net = s.net;
    std::size_t n = heap_of(net.nodes);
    for (const Node& x : net.nodes)
        n += heap_of(x.label) + heap_of(x.title) + heap_of(x.held) + heap_of(x.modes) + heap_of(x.caption);
    n += heap_of(net.edges) + heap_of(net.arrivals) + heap_of(net.cache_targets) + heap_of(net.flow_spans);
    for (const auto& span : net.flow_spans) n += heap_of(span);
    n += heap_of(net.flow_notes);
    for (const FlowNote& f : net.flow_notes) {
        n += heap_of(f.latencies) + heap_of(f.posters) + heap_of(f.released) + heap_of(f.loaded);
        for (const std::string& l : f.latencies) n += heap_of(l);
    }
    n += heap_of(net.instances);
    for (const Instance& i : net.instances) n += heap_of(i.name) + heap_of(i.nodes) + heap_of(i.pools);
    n += heap_of(net.holds);
    n += heap_of(s.open_ends) + heap_of(s.forked_ends) + heap_of(s.join_waiters) + heap_of(s.holding);
    n += heap_of(s.pending_captions) + heap_of(s.pending_label) + heap_of(s.instance_names) + heap_of(s.instance_of);
    n += heap_of(s.same_instances) + heap_of(s.station_owners) + heap_of(s.pool_owners) + heap_of(s.known);
    n += heap_of(s.decisions) + heap_of(s.ticks);
    n += heap_bytes(s.gateways.capacity() * sizeof(s.gateways.front()));
    for (const auto& g : s.gateways) n += heap_of(g.first);
    return n;
}

void Walker::charge_bytes(std::size_t n) {
    kept_bytes_ += n;
    peak_kept_bytes_ = std::max(peak_kept_bytes_, kept_bytes_);
    // A stop asked before wins over the refusal: the walk returns and is stopped.
    if (kept_bytes_ > kMaxWalkBytes && !stopping_) throw TooLarge(too_large(true));
}

std::size_t Walker::in_graph_entry_bytes() { return entry_bytes<decltype(in_graph_)>(); }

std::size_t Walker::logged_bytes(std::size_t edges_from) const {
    std::size_t bytes = 0;
    for (std::size_t i = edges_from; i < edge_log_.size(); ++i)
        if (const auto* e = std::get_if<Edge>(&edge_log_[i])) bytes += heap_of(e->label);
    return bytes;
}

void Walker::look_at_stop(std::size_t n) {
    if (platform::stop_asked(n)) stopping_ = abandoning_ = true;
}

void Walker::charge_steps(std::size_t n) {
    steps_ += n;
    look_at_stop(n);
    if (steps_ > kMaxWalkSteps && !stopping_) throw TooLarge(too_large(false));
}

void Walker::keep_trial(WalkKey key, bool many) {
    if (trials_.emplace(key, many).second) charge_bytes(entry_bytes<decltype(trials_)>());
}

std::vector<std::optional<ir::CExpr>> Walker::read_sets() {
    if (!read_sets_) {
        read_sets_.emplace();
        for (const auto& stage : p_.stages) {
            const ir::CStep* step = stage.step();
            if (step && step->connector && step->connector->from &&
                std::ranges::find(*read_sets_, *step->connector->from) == read_sets_->end())
                read_sets_->push_back(*step->connector->from);
        }
    }
    std::vector<std::optional<ir::CExpr>> values;
    for (ir::Slot slot : *read_sets_) {
        auto it = std::ranges::find_if(sets, [&](const auto& set) { return set.first == slot; });
        values.push_back(it == sets.end() ? std::nullopt : std::optional<ir::CExpr>(it->second));
    }
    return values;
}

bool Walker::captions_in_order() {
    if (captions_in_order_) return *captions_in_order_;
    // An index that reads two attributes or more.
    auto reads_two = [](const ir::MaybeBox<ir::CExpr>& index) {
        if (!index) return false;
        std::vector<ir::Slot> slots;
        ir::find(*index, [&](const ir::CExpr& x) {
            if (const auto* a = x.as<ir::CExpr::Attr>(); a && std::ranges::find(slots, a->slot) == slots.end())
                slots.push_back(a->slot);
            return false;
        });
        return slots.size() > 1;
    };
    // A connector's load block is walked with its indexes replaced by the expression its source
    // attribute was last set to, which may be any: the order is kept whenever one exists.
    bool ordered = !read_sets().empty();
    for (const auto& block : p_.blocks) {
        for (const auto& s : block) {
            if (ordered) break;
            if (const auto* r = s.as<ir::CStmt::Run>()) {
                ordered = reads_two(r->stage.index) || std::ranges::any_of(r->also, [&](const ir::CRef& a) { return reads_two(a.index); });
            } else if (const auto* rq = s.as<ir::CStmt::Request>()) {
                ordered = reads_two(rq->stage.index);
            }
        }
    }
    captions_in_order_ = ordered;
    return ordered;
}

void Walker::number_blocks() {
    // Numbers the blocks in the order a depth-first walk over the statements meets them, from
    // every block no statement opens: the blocks nested in a block are then those numbered from
    // its number up to its `last_nested_`. A block opened twice, or a block that requests an
    // engine whose connector walks blocks of its own, has no such range: every decision counts
    // for it.
    const std::size_t n = p_.blocks.size();
    std::vector<bool> opened(n, false);
    for (const auto& block : p_.blocks)
        for (const auto& s : block)
            ir::each_opened_block(s, [&](ir::BlockIdx b) {
                if (b < n) opened[b] = true;
            });
    order_.assign(n, kUnnumbered);
    last_nested_.assign(n, 0);
    nested_size_.assign(n, 0);
    forks_.assign(n, false);
    std::vector<bool> whole(n, true);
    std::uint64_t next = 0;
    // A block under way: the statement it is at, and the blocks that statement opens not yet
    // walked.
    struct Frame {
        ir::BlockIdx block;
        std::size_t stmt = 0;
        std::vector<ir::BlockIdx> opens;
        std::size_t open = 0;
    };
    std::vector<Frame> stack;
    auto start = [&](ir::BlockIdx b) {
        order_[b] = next++;
        stack.push_back(Frame{b, 0, {}, 0});
    };
    for (ir::BlockIdx root = 0; root < n; ++root) {
        if (opened[root] || order_[root] != kUnnumbered) continue;
        start(root);
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.open < f.opens.size()) {
                const ir::BlockIdx b = f.opens[f.open++];
                if (b >= n) continue;
                if (order_[b] != kUnnumbered) {
                    // Opened twice: neither block has a range of its own.
                    whole[f.block] = false;
                    whole[b] = false;
                    continue;
                }
                start(b);
                continue;
            }
            const auto& stmts = p_.blocks[f.block];
            if (f.stmt == stmts.size()) {
                last_nested_[f.block] = next - 1;
                const ir::BlockIdx done = f.block;
                stack.pop_back();
                if (!stack.empty()) {
                    const ir::BlockIdx parent = stack.back().block;
                    if (!whole[done]) whole[parent] = false;
                    nested_size_[parent] += nested_size_[done];
                    forks_[parent] = forks_[parent] || forks_[done];
                }
                continue;
            }
            const ir::CStmt& s = stmts[f.stmt++];
            ++nested_size_[f.block];
            if (s.kind() == ir::CStmt::Kind::Fork || s.kind() == ir::CStmt::Kind::Join) forks_[f.block] = true;
            if (const auto* rq = s.as<ir::CStmt::Request>()) {
                const ir::CStep* step = rq->stage.base < p_.stages.size() ? p_.stages[rq->stage.base].step() : nullptr;
                if (step && step->connector && (step->connector->load || step->connector->save)) whole[f.block] = false;
            }
            f.opens.clear();
            f.open = 0;
            ir::each_opened_block(s, [&](ir::BlockIdx b) { f.opens.push_back(b); });
        }
    }
    for (ir::BlockIdx b = 0; b < n; ++b)
        if (!whole[b]) order_[b] = kUnnumbered;
}

std::optional<WalkKey> Walker::trial_key(ir::BlockIdx block) {
    // Whether a trial reaches several columns first depends on the way it goes (the known
    // attributes), on which bodies nested in it already have their decision columns, and on
    // what the columns stand for (a stage, a body's decision, a pool's tick, a gateway, the
    // exit), never on their numbers in the graph. Ends of forks and joins, and connectors that
    // read the attributes' expressions, may carry a trial further: such trials are walked every
    // time.
    if (!shortcuts_ || !forked_ends.empty() || !join_waiters.empty() || !read_sets().empty()) return std::nullopt;
    if (order_.empty()) number_blocks();
    Text key(key_, levels.size(), false);
    key.num(block);
    Known sorted = known;
    std::ranges::sort(sorted, {}, [](const auto& k) { return k.first; });
    key.list(sorted, [&](const auto& k) {
        key.num(k.first);
        key.real(k.second);
    });
    const bool ranged = block < order_.size() && order_[block] != kUnnumbered;
    std::vector<std::uint64_t> bodies;
    for (const auto& d : decisions) {
        const bool nested = !ranged || (d.first < order_.size() && order_[d.first] >= order_[block] &&
                                        order_[d.first] <= last_nested_[block]);
        if (nested) bodies.push_back(d.first);
    }
    std::ranges::sort(bodies);
    key.nums(bodies);
    return key.key();
}

void Walker::walk_body(ir::BlockIdx block) {
    charge_steps(1);
    if (abandoning_) return;
    if (!shortcuts_) return walk_block(block);
    const std::uint64_t depth = levels.size();
    Text key(key_, depth, captions_in_order());
    key.num(block);
    key.state(*this);
    const auto sets_in = read_sets();
    // Writing the state out took time in step with its size.
    charge_steps(key.words() / 8);
    if (abandoning_) return;
    const WalkKey found = key.key();
    const platform::Digest columns_in = key.columns();
    const bool may_settle = !trial_frames_.empty() && trial_frames_.back() == 0;
    const auto seen = walked_.find(found);
    for (const Walked& w : seen == walked_.end() ? std::span<const Walked>() : std::span<const Walked>(seen->second)) {
        if (w.sets_in != sets_in) continue;
        if (w.settled) {
            if (!may_settle) continue;
            for (const auto& [back, spot] : w.reached) add_spot(levels[depth - back], spot);
            abandoning_ = true;
            return;
        }
        if (w.out_of_order) {
            if (trial_frames_.empty()) continue;
            ++swaps_;
        }
        // Putting the state back takes time in step with its size.
        look_at_stop(held_bytes(w.out) / 64);
        if (stopping_) return;
        std::vector<HoldSpan> spans = std::move(net.holds);
        std::vector<Edge> edges = std::move(net.edges);
        // The state is the one the record's walk started from: its first columns are those the
        // walk left unchanged, and the record's columns follow them.
        std::vector<Node> nodes = std::move(net.nodes);
        VORN_ASSERT(nodes.size() >= w.nodes_kept, "a hit starts from the record's columns");
        static_cast<WalkState&>(*this) = w.out;
        nodes.resize(w.nodes_kept);
        std::ranges::move(net.nodes, std::back_inserter(nodes));
        net.nodes = std::move(nodes);
        net.edges = std::move(edges);
        push_edges(w.edges);
        if (stopping_) return;
        VORN_ASSERT(spans.size() == w.spans_in && net.holds.size() >= w.spans_in, "a walk keeps the spans open before it");
        for (std::size_t i = 0; i < w.spans_in; ++i) net.holds[i].cells = std::move(spans[i].cells);
        for (const auto& [hold, cell] : w.cells) add_cell(hold, cell.first, cell.second);
        for (const HoldSpan& c : w.closed) close_log_.push_back(keep_closed(c));
        rebase(*this, 0, depth);
        for (std::size_t i = 0; i < w.sets_out.size(); ++i) {
            if (!w.sets_out[i]) continue;
            ir::Slot slot = (*read_sets_)[i];
            std::erase_if(sets, [&](const auto& set) { return set.first == slot; });
            sets.emplace_back(slot, *w.sets_out[i]);
        }
        for (const auto& [back, spot] : w.reached) add_spot(levels[depth - back], spot);
        return;
    }

    // Kept off the stack: bodies nest as deep as the program does.
    auto w = std::make_unique<Walked>();
    w->sets_in = sets_in;
    // The levels the walk may add to start empty under it, so that they end with exactly what it
    // reached; what they held before comes first again afterwards.
    w->spans_in = net.holds.size();
    const std::size_t nodes_in = net.nodes.size();
    const std::size_t cells_at = cell_log_.size(), closes_at = close_log_.size(), edges_at = edge_log_.size();
    const std::size_t swaps_at = swaps_;
    std::vector<std::pair<std::uint64_t, std::vector<Spot>>> before;
    for (std::uint64_t l : started_levels(*this)) before.emplace_back(l, std::exchange(levels[l], {}));
    walk_block(block);
    for (auto& [l, held] : before) {
        for (const Spot& s : levels[l]) {
            w->reached.emplace_back(depth - l, s);
            add_spot(held, s);
        }
        levels[l] = std::move(held);
    }
    // A stopped walk keeps nothing: it returns on up at once.
    if (stopping_) return;
    // A walk left where it stood keeps what it added to the levels, which the order of a
    // branch's blocks does not change.
    if (abandoning_) {
        w->settled = true;
        keep_walked(found, std::move(*w));
        return;
    }
    w->out_of_order = swaps_ != swaps_at;
    // What a hit puts back from elsewhere is not copied into the record: the edges, the cells of
    // the spans open before the walk, and the columns it started with when it left them as they
    // were (their digest compared with the one taken where the walk started). They are set aside
    // while the rest is copied.
    if (net.nodes.size() >= nodes_in) {
        Text first(key_, depth, false);
        w->nodes_kept = first.columns_of(net.nodes, nodes_in) == columns_in ? nodes_in : 0;
        look_at_stop(first.words() / 8);
    }
    std::vector<Node> nodes = std::move(net.nodes);
    net.nodes.clear();
    std::vector<Edge> edges = std::move(net.edges);
    std::vector<std::vector<std::pair<ir::PoolIdx, NodeIdx>>> open_cells(std::min(w->spans_in, net.holds.size()));
    for (std::size_t i = 0; i < open_cells.size(); ++i) open_cells[i] = std::move(net.holds[i].cells);
    // Copying the state takes time in step with its size: a stop asked meanwhile is looked at
    // first, and ends the walk here rather than after the copy.
    look_at_stop((held_bytes(*this) + (nodes.size() - w->nodes_kept) * sizeof(Node)) / 64);
    if (!stopping_) {
        w->out = *this;
        w->out.net.nodes.assign(nodes.begin() + static_cast<std::ptrdiff_t>(w->nodes_kept), nodes.end());
    }
    net.nodes = std::move(nodes);
    net.edges = std::move(edges);
    for (std::size_t i = 0; i < open_cells.size(); ++i) net.holds[i].cells = std::move(open_cells[i]);
    if (stopping_) return;
    rebase(w->out, depth, 0);
    // Each cell once, in the order first added, and each closed span once.
    struct CellHash {
        std::size_t operator()(const std::pair<std::size_t, std::pair<ir::PoolIdx, NodeIdx>>& c) const {
            return std::hash<std::uint64_t>{}((c.first * 0x9e3779b97f4a7c15ull) ^ (c.second.first * 0x100000001b3ull) ^ c.second.second);
        }
    };
    std::unordered_set<std::pair<std::size_t, std::pair<ir::PoolIdx, NodeIdx>>, CellHash> seen_cells;
    for (std::size_t i = cells_at; i < cell_log_.size(); ++i)
        if (cell_log_[i].first < w->spans_in && seen_cells.insert(cell_log_[i]).second) w->cells.push_back(cell_log_[i]);
    std::unordered_set<std::size_t> seen_closed;
    for (std::size_t i = closes_at; i < close_log_.size(); ++i)
        if (seen_closed.insert(close_log_[i]).second) w->closed.push_back(closed_[close_log_[i]]);
    struct EdgeHash {
        std::size_t operator()(const Edge& e) const {
            std::uint64_t h = (static_cast<std::uint64_t>(e.from.kind()) << 2) ^ (static_cast<std::uint64_t>(e.to.kind()) << 4) ^ (e.back ? 1 : 0) ^ (e.route ? 2 : 0);
            h = h * 0x9e3779b97f4a7c15ull + e.from.column().value_or(0);
            h = h * 0x9e3779b97f4a7c15ull + e.to.column().value_or(0);
            if (e.label) h ^= std::hash<std::string>{}(*e.label);
            return static_cast<std::size_t>(h);
        }
    };
    std::unordered_set<Edge, EdgeHash> seen_edges;
    std::unordered_set<const EdgeList*> seen_lists;
    auto edges_out = std::make_shared<EdgeList>();
    for (std::size_t i = edges_at; i < edge_log_.size(); ++i) {
        const auto& entry = edge_log_[i];
        const auto* list = std::get_if<std::shared_ptr<const EdgeList>>(&entry);
        if (list ? seen_lists.insert(list->get()).second : seen_edges.insert(std::get<Edge>(entry)).second)
            edges_out->entries.push_back(entry);
    }
    edges_out->entries.shrink_to_fit();
    // The log keeps the record's list in place of what the walk logged: a walk around this one
    // then keeps one entry for it, not the entries of every walk nested in it (which made a
    // nest's every level keep as many entries as it had levels inside).
    kept_bytes_ -= logged_bytes(edges_at);
    edge_log_.resize(edges_at);
    if (!edges_out->entries.empty()) {
        w->edges = std::move(edges_out);
        edge_log_.emplace_back(w->edges);
        // The walk pushed every edge of it.
        mark_in_graph(w->edges);
    }
    w->sets_out = read_sets();
    keep_walked(found, std::move(*w));
}

void Walker::keep_walked(WalkKey key, Walked w) {
    // `walked_` may have grown during the walk: the entry is looked up again.
    auto it = walked_.find(key);
    if (it == walked_.end()) {
        it = walked_.emplace(key, std::vector<Walked>()).first;
        charge_bytes(entry_bytes<decltype(walked_)>());
    }
    std::size_t bytes = held_bytes(w.out) + heap_of(w.sets_in) + heap_of(w.sets_out) + heap_of(w.reached) +
                        heap_of(w.cells) + heap_of(w.closed);
    if (w.edges) {
        // The list and its count share one allocation; the lists it holds are counted with their
        // own records.
        bytes += heap_bytes(sizeof(EdgeList) + 2 * sizeof(long)) + heap_of(w.edges->entries);
        for (const auto& entry : w.edges->entries)
            if (const auto* e = std::get_if<Edge>(&entry)) bytes += heap_of(e->label);
    }
    std::vector<Walked>& records = it->second;
    const std::size_t capacity = records.capacity();
    records.push_back(std::move(w));
    bytes += heap_bytes(records.capacity() * sizeof(Walked)) - heap_bytes(capacity * sizeof(Walked));
    charge_bytes(bytes);
}

}  // namespace vorn::view::deployment
