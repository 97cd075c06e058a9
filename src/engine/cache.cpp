/*
 * Keeps cached runs of units in a trie whose nodes each cover units [start, start + len) of one
 * chain segment, reached from the parent by a segment edge, indexed by parent, id and key bits, or
 * by a next edge that goes on in the same segment. Walks match a chain against the trie, and their
 * results feed locking, unlocking, writing, cutting and spilling, which change the tree through
 * split, add_child, detach and remove. A node can be held by serials, owned by one serial (owners_
 * lists each owner's nodes for drop_owner), labelled with an entry, or detached from its parent.
 * Every change to a node's holders, children, length, liveness or write stamp goes through touch,
 * which keeps a leaf set and a lazily cleaned queue of leaves ordered by write time, write order
 * and node id; inside a batch those updates wait for end_batch.
 */
#include "engine/cache.hpp"

#include <algorithm>

#include "platform/total_order.hpp"

namespace vorn::engine::cache {

namespace {

// The limit of write's walk, so that match is never capped.
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The root is made here; remove and unlock assert against it, so it lives as long as the trie.
Trie::Trie(std::uint64_t private_seg, bool keep_keys) : private_seg_(private_seg), keep_keys_(keep_keys) {
    const NodeId root = alloc();
    Node& r = nodes_[root];
    r.alive = true;
    // The root's seg is set to the largest value, so it equals no segment index that write
    // compares against.
    r.seg = std::numeric_limits<std::uint64_t>::max();
}

// ---- Reading ------------------------------------------------------------------------------------

NodeId Trie::seg_child(NodeId parent, std::uint64_t id, double key) const {
    // The index holds the first child under an edge; later children under the same edge only raise
    // its count (link_child).
    const detail::SegSlot* s = seg_index_.find(detail::SegKey{parent, id, key_bits(key)});
    return s == nullptr ? kNoNode : s->first;
}

// entries_ is filled by spill_in for runs written under an entry key.
NodeId Trie::entry_node(std::uint64_t entry_key) const {
    const NodeId* n = entries_.find(entry_key);
    return n == nullptr ? kNoNode : *n;
}

// ---- Matching -----------------------------------------------------------------------------------

bool Trie::held_only_by(const Node& x, std::uint64_t serial) const {
    // A node nobody holds is held "only by" no one, so this test never stops a private walk at it
    // and never lets write or spill_in detach it.
    if (x.holders.empty()) return false;
    for (std::uint64_t h : x.holders)
        if (h != serial) return false;
    return true;
}

// The walk behind every match: segment by segment, the first child under the segment's `Seg`
// edge, then down its `Next` children while the segment goes on. `on_step` sees each node with
// the units taken from it, in order.
template <class F>
Trie::WalkEnd Trie::walk_with(Chain chain, bool private_walk, double limit, std::uint64_t serial,
                              F&& on_step) const {
    WalkEnd e;
    NodeId at = kRoot;
    for (const Segment& sg : chain) {
        NodeId c = seg_child(at, sg.id, sg.key);
        if (c == kNoNode) return e;
        for (;;) {
            const Node& x = nodes_[c];
            // On a private walk, the serial's own run that only it holds ends the match; write
            // then finds that run as the next node and detaches it.
            if (private_walk && x.owner == serial && held_only_by(x, serial)) return e;
            // Units of this node inside the segment, capped by what the limit leaves; e.g. segment
            // len 10 and node start 8 len 4 give min(12, 10) - 8 = 2, and with limit 5 after 4
            // taken, take becomes 1.
            double take = std::min(x.start + x.len, sg.len) - x.start;
            take = std::min(take, limit - e.total);
            if (take <= kAmountEps) return e;
            on_step(c, take);
            e.last = c;
            e.last_units = take;
            e.total += take;
            e.offset = x.start + take;
            // last_units below the node's len is how next_on_end and lock later tell that the node
            // was taken only in part.
            if (take < x.len - kAmountEps) return e;  // matched in part
            // Example: segment len 10 with nodes start 0 len 4 then start 4 len 6; the first step
            // takes 4 and goes on, the second takes 6 and completes the segment with segs_done 1.
            if (sg.len - kAmountEps <= x.start + x.len) {
                // The segment is complete: go on with the next one from here.
                e.segs_done += 1;
                e.offset = 0;
                if (e.total >= limit - kAmountEps) return e;
                at = c;
                break;
            }
            // Otherwise go down to the first Next child, which continues this segment; a node
            // whose children are all Seg children ends the walk at the next check.
            if (e.total >= limit - kAmountEps || x.child_count_ == 0) return e;
            c = x.first_next_;
            if (c == kNoNode) return e;
        }
    }
    return e;
}

Walked Trie::walk(Chain chain, bool private_walk, double limit, std::uint64_t serial) const {
    Walked w;
    walk(chain, private_walk, limit, serial, w);
    return w;
}

void Trie::walk(Chain chain, bool private_walk, double limit, std::uint64_t serial,
                Walked& out) const {
    // clear keeps the path's storage, so a Walked reused across walks, such as scratch_walk_, does
    // not allocate each time.
    out.path.clear();
    const WalkEnd e = walk_with(chain, private_walk, limit, serial,
                                [&](NodeId n, double units) { out.path.push_back(Step{n, units}); });
    out.total = e.total;
    out.segs_done = e.segs_done;
    out.offset = e.offset;
}

double Trie::walk_total(Chain chain, bool private_walk, double limit,
                        std::uint64_t serial) const {
    // Same walk with no path recorded, for callers that need only the matched total.
    return walk_with(chain, private_walk, limit, serial, [](NodeId, double) {}).total;
}

// The node a walk would reach next after its end: cut uses it to find the run to cut and write to
// find the session's old run.
NodeId Trie::next_on_end(Chain chain, const WalkEnd& e) const {
    if (e.last == kNoNode) {
        if (chain.empty()) return kNoNode;
        return seg_child(kRoot, chain[0].id, chain[0].key);
    }
    const Node& n = nodes_[e.last];
    // A node taken only in part has nothing after it in this walk.
    if (e.last_units < n.len - kAmountEps) return kNoNode;
    // The offset is zero only right after a segment completed, since a step mid-segment sets it to
    // the node's start plus take, which is past zero.
    if (e.segs_done >= chain.size() || e.offset <= kAmountEps) {
        // The walk stopped at a segment boundary: the next segment's child, if any.
        if (e.segs_done >= chain.size()) return kNoNode;
        return seg_child(e.last, chain[e.segs_done].id, chain[e.segs_done].key);
    }
    // Mid-segment after a whole node: the segment goes on in its first Next child.
    return n.first_next_;
}

NodeId Trie::next_on(Chain chain, const Walked& walked) const {
    // Only the totals and the last step of the path are needed to rebuild the walk's end.
    WalkEnd e;
    e.total = walked.total;
    e.segs_done = walked.segs_done;
    e.offset = walked.offset;
    if (!walked.path.empty()) {
        e.last = walked.path.back().node;
        e.last_units = walked.path.back().units;
        VORN_ASSERT(e.last < nodes_.size(), "prefix cache: walked path out of range");
    }
    return next_on_end(chain, e);
}

// Sums the matched units that lie on nodes someone holds; the walk is private, so it stops before
// the serial's own run that only it holds.
double Trie::locked_along(Chain chain, std::uint64_t serial, double limit) const {
    double sum = 0;
    walk_with(chain, true, limit, serial, [&](NodeId n, double units) {
        if (!nodes_[n].holders.empty()) sum += units;
    });
    return sum;
}

double Trie::locked_along(const Walked& walked) const {
    double sum = 0;
    for (const Step& s : walked.path) {
        VORN_ASSERT(s.node < nodes_.size(), "prefix cache: walked path out of range");
        if (!nodes_[s.node].holders.empty()) sum += s.units;
    }
    return sum;
}

// ---- Holding ------------------------------------------------------------------------------------

Locked Trie::lock(Chain chain, std::uint64_t serial, double limit) {
    Locked r;
    lock(chain, serial, limit, r);
    return r;
}

void Trie::lock(Chain chain, std::uint64_t serial, double limit, Locked& r) {
    // The walk goes into scratch_walk_, which write also fills, so the two do not run within each
    // other.
    walk(chain, true, limit, serial, scratch_walk_);
    lock(scratch_walk_, serial, r);
}

void Trie::lock(const Walked& w, std::uint64_t serial, Locked& r) {
    r.total = w.total;
    r.fresh = 0;
    r.path.clear();
    if (w.path.empty()) return;
    const Step last = w.path.back();
    // Example: a node of len 6 with 4 units matched and no holder is split at 4, so the lock
    // covers a node of len 4 and the other 2 units stay free as its Next child; a held node is not
    // split and is locked whole.
    if (last.units < nodes_[last.node].len - kAmountEps && nodes_[last.node].holders.empty())
        split(last.node, last.units);  // lock only the matched units
    r.path.reserve(w.path.size());
    for (const Step& s : w.path) {
        Node& x = nodes_[s.node];
        // fresh counts the whole length of each node that had no holder before this lock, which
        // after the split above is only the matched units at the end.
        if (x.holders.empty()) r.fresh += x.len;
        x.holders.push_back(serial);
        touch(s.node);
        r.path.push_back(s.node);
    }
}

Unlocked Trie::unlock(std::span<const NodeId> path, std::uint64_t serial) {
    Unlocked u;
    // Deepest first: once a detached child is removed, its parent may be childless by the time it
    // is reached.
    for (std::size_t i = path.size(); i-- > 0;) {
        const NodeId n = path[i];
        VORN_ASSERT(n < nodes_.size() && n != kRoot && nodes_[n].alive,
                    "prefix cache: unlocking a node that is not alive");
        Node& x = nodes_[n];
        // One occurrence of the serial is removed by swapping in the last holder, so the order of
        // holders is not kept.
        auto it = std::find(x.holders.begin(), x.holders.end(), serial);
        VORN_ASSERT(it != x.holders.end(), "prefix cache: unlocking a node the part does not hold");
        *it = x.holders.back();
        x.holders.pop_back();
        if (!x.holders.empty()) continue;
        // A detached node no one holds and without children is removed here and counted as freed.
        if (x.detached && x.child_count_ == 0) {
            u.freed += x.len;
            remove(n);
            continue;
        }
        // A detached node that still has children stays alive, labelled kOrphanEntry; a set entry
        // makes droppable and write's removal tests pass it over.
        if (x.detached) x.entry = kOrphanEntry;
        // The node just became unheld; touch lets it join the leaves if it is childless.
        u.unheld += x.len;
        touch(n);
    }
    return u;
}

// ---- Writing ------------------------------------------------------------------------------------

void Trie::cut(Chain chain, std::uint64_t entry_key, std::uint64_t serial, Keys keys,
               double limit) {
    // A public walk up to the limit; the node after its end is the run to cut.
    const WalkEnd e = walk_with(chain, false, limit, serial, [](NodeId, double) {});
    const NodeId m = next_on_end(chain, e);
    if (m == kNoNode) return;
    // Only an unheld run the serial owns is cut.
    if (!nodes_[m].holders.empty() || nodes_[m].owner != serial) return;
    // Unlinking takes the run and everything below it off their parent without marking them
    // detached; they stay alive.
    unlink(m);
    // Label the cut run and everything below it as one entry.
    std::vector<NodeId>& stack = scratch_a_;
    stack.clear();
    stack.push_back(m);
    while (!stack.empty()) {
        const NodeId n = stack.back();
        stack.pop_back();
        Node& x = nodes_[n];
        x.entry = entry_key;
        if (keep_keys_) x.keys.assign(keys.begin(), keys.end());
        for (NodeId c = x.first_child_; c != kNoNode; c = nodes_[c].next_sib_) stack.push_back(c);
    }
}

void Trie::stamp(NodeId n, double time, std::uint64_t seq, Keys keys) {
    Node& x = nodes_[n];
    x.written = time;
    x.write_order = seq;
    if (keep_keys_) x.keys.assign(keys.begin(), keys.end());
    touch(n);  // the least-recently-written order of a leaf changes with its stamp
}

double Trie::write(Chain chain, std::span<const NodeId> held, std::uint64_t serial, double target,
                   double time, Keys keys, std::uint64_t seq) {
    double added = 0;
    double removed = 0;

    // Deepest first, each removal can leave its parent childless, so a tail of the session's own
    // nodes goes in one pass; a node that fails the test keeps its child, and every node above it
    // then fails as well.
    if (target <= kAmountEps) {
        // Keep nothing: free the session's own runs along the held path, deepest first.
        for (std::size_t i = held.size(); i-- > 0;) {
            const NodeId n = held[i];
            VORN_ASSERT(n < nodes_.size(), "prefix cache: held path out of range");
            const Node& x = nodes_[n];
            if (x.alive && x.holders.empty() && x.child_count_ == 0 && x.owner == serial &&
                !x.detached && !x.entry) {
                removed += x.len;
                remove(n);
            }
        }
        // Nothing is added here, so the result is minus the units removed.
        return added - removed;
    }

    Walked& w = scratch_walk_;
    walk(chain, true, kInf, serial, w);

    // The session's own older run, still held only by it, is not continued: detach it.
    const NodeId m = next_on(chain, w);
    // This is the node where the private walk stopped; detaching it takes it off the trie, so the
    // write grows a new run in its place while its holder keeps it until unlock removes it.
    if (m != kNoNode && nodes_[m].owner == serial && held_only_by(nodes_[m], serial)) detach(m);

    // Refresh the matched runs up to the target.
    double covered = 0;
    for (const Step& s : w.path) {
        // covered counts units before the stamp, so the step that crosses the target is stamped
        // too: target 5 with steps of 3 and 4 stamps both.
        if (!(covered < target - kAmountEps)) break;
        stamp(s.node, time, seq, keys);
        covered += s.units;
    }

    // Trim the session's own tail beyond the target.
    double total = w.total;
    for (std::size_t i = w.path.size(); i-- > 0;) {
        // Trimming runs only when the match exceeds the target, and extending only when the target
        // exceeds the match, so nodes removed here are never read from w.path below.
        if (!(total > target + kAmountEps)) break;
        const NodeId n = w.path[i].node;
        Node& x = nodes_[n];
        // Trimming stops at the first node that is not the session's own unheld, childless, live
        // node.
        if (!(x.alive && x.holders.empty() && x.child_count_ == 0 && x.owner == serial)) break;
        const double taken = w.path[i].units;
        if (taken < x.len - kAmountEps) break;
        const double rest = total - taken;
        // Example: total 7, target 5, last step taken whole with 4 units: rest 3 is below 5, so 2
        // units are cut and the node keeps len 2.
        if (rest < target - kAmountEps) {
            const double cut_units = total - target;
            x.len -= cut_units;
            removed += cut_units;
            touch(n);
            break;
        }
        removed += x.len;
        remove(n);
        total = rest;
    }

    // Extend the chain up to the target.
    if (target > w.total + kAmountEps && w.segs_done < chain.size()) {
        NodeId cur = w.path.empty() ? kRoot : w.path.back().node;
        bool extend = true;
        // The match ended inside the last node: a held node is not split, so nothing is extended;
        // otherwise the split makes cur end where the match ended.
        if (!w.path.empty() && w.path.back().units < nodes_[cur].len - kAmountEps) {
            if (!nodes_[cur].holders.empty())
                extend = false;
            else
                split(cur, w.path.back().units);
        }
        std::size_t i = w.segs_done;
        double o = w.offset;
        double have = w.total;
        while (extend && have + kAmountEps < target && i < chain.size()) {
            const Segment& sg = chain[i];
            const double take = std::min(sg.len - o, target - have);
            if (take > kAmountEps) {
                const Node& c = nodes_[cur];
                // A new Seg child is needed at the root, when cur belongs to another segment
                // index, or at a segment's start.
                const bool starts = cur == kRoot || c.seg != i || o <= kAmountEps;
                const bool continues =
                    !starts && (!c.holders.empty() || c.child_count_ != 0 || c.entry);
                const Fresh f{i, o, take, time, seq, serial, keys, std::nullopt};
                NodeId grown;
                if (starts) {
                    grown = add_child(cur, Edge::seg(sg.id, sg.key), new_node(f));
                } else if (continues) {
                    grown = add_child(cur, Edge::next(), new_node(f));
                } else {
                    nodes_[cur].len += take;  // lengthen the run in place
                    grown = cur;
                }
                stamp(grown, time, seq, keys);
                cur = grown;
                added += take;
                have += take;
                o += take;
            }
            // A finished segment moves on to the next one at offset 0, so the next node made
            // starts under a Seg edge.
            if (!(o < sg.len - kAmountEps)) {
                ++i;
                o = 0;
            }
        }
    }
    // Net change in cached units, positive when the write added more than it trimmed.
    return added - removed;
}

double Trie::spill_in(const Segment& segment, std::uint64_t writer,
                      std::optional<std::uint64_t> entry_key, Keys keys, std::uint64_t seq,
                      double units, double time) {
    // Runs with an entry key are not linked into the trie; entries_ is the only way to find them.
    if (entry_key) {
        const NodeId* mapped = entries_.find(*entry_key);
        if (mapped != nullptr && nodes_[*mapped].alive) {
            const NodeId n = *mapped;
            // A live mapped run grows in place and takes the new write stamp.
            nodes_[n].len += units;
            nodes_[n].written = time;
            nodes_[n].write_order = seq;
            touch(n);
        } else {
            const NodeId n = new_node(Fresh{0, 0, units, time, seq, writer, keys, entry_key});
            // A mapping to a dead slot is dropped before the new node is mapped under the key.
            if (mapped != nullptr) entries_.erase(*entry_key);
            entries_.insert(*entry_key, n);
            // map_key_ and mapped_ let remove drop the mapping when this node goes.
            nodes_[n].map_key_ = *entry_key;
            nodes_[n].mapped_ = true;
        }
        return units;
    }

    const Edge edge = Edge::seg(segment.id, segment.key);
    Fresh f{0, 0, units, time, seq, writer, keys, std::nullopt};
    const NodeId c = seg_child(kRoot, segment.id, segment.key);
    if (c == kNoNode) {
        add_child(kRoot, edge, new_node(f));
        return units;
    }
    // The writer's own run that only it holds is detached, and the spill starts a new run beside
    // it.
    if (nodes_[c].owner == writer && held_only_by(nodes_[c], writer)) {
        detach(c);
        add_child(kRoot, edge, new_node(f));
        return units;
    }
    NodeId last = c;
    while (nodes_[last].first_next_ != kNoNode) last = nodes_[last].first_next_;
    Node& l = nodes_[last];
    if (l.holders.empty() && l.child_count_ == 0) {
        l.len += units;
        l.written = time;
        l.write_order = seq;
        touch(last);
    } else {
        // Example: a last run at start 3 with len 4 gives the new Next child start 7.
        f.start = l.start + l.len;
        add_child(last, Edge::next(), new_node(f));
    }
    return units;
}

// ---- Eviction and removal -----------------------------------------------------------------------

std::vector<NodeId> Trie::leaves() const {
    std::vector<NodeId> out;
    leaves(out);
    return out;
}

void Trie::leaves(std::vector<NodeId>& out) const {
    // During a batch the leaf set lags behind pending touches, so asking for leaves then is
    // refused.
    VORN_ASSERT(!batching_, "prefix cache: a leaf question inside a batch");
    out.clear();
    out.reserve(leaves_.size());
    leaves_.for_each([&](NodeId n) { out.push_back(n); });
}

Shortened Trie::shorten(NodeId n, double units) {
    // One piece of all the units: a leaf that keeps some keeps its write stamp, and its place.
    return shorten_while(n, units, [](double) { return false; });
}

// Only a live non-root node without children can be removed; parents go after their children.
void Trie::remove(NodeId n) {
    VORN_ASSERT(n < nodes_.size() && n != kRoot && nodes_[n].alive,
                "prefix cache: removing a node that is not alive");
    VORN_ASSERT(nodes_[n].child_count_ == 0, "prefix cache: removing a node with children");
    unlink(n);
    Node& x = nodes_[n];
    if (x.mapped_) {
        const NodeId* m = entries_.find(x.map_key_);
        // spill_in may have mapped the key to another node since, so the mapping is erased only
        // while it still points here.
        if (m != nullptr && *m == n) entries_.erase(x.map_key_);
        x.mapped_ = false;
    }
    owner_erase(n);
    x.alive = false;
    x.len = 0;
    touch_now(n);  // at once even in a batch: the slot may be reused before the batch ends
    // The freed slot is the next one alloc hands out.
    free_.push_back(n);
}

// The nodes drop_owner may remove: the serial's own live, unheld, childless runs without an entry
// that are not detached.
bool Trie::droppable(NodeId n, std::uint64_t serial) const {
    const Node& x = nodes_[n];
    return x.alive && x.owner == serial && !x.entry && !x.detached && x.holders.empty() &&
           x.child_count_ == 0;
}

double Trie::drop_owner(std::uint64_t serial) {
    double freed = 0;
    // owners_ holds the head of each serial's list, linked through owner_next_ and owner_prev_.
    const NodeId* head = owners_.find(serial);
    if (head == nullptr) return freed;
    // A round removes every node that qualifies, in index order. Only the parents of the nodes
    // removed in one round can qualify in the next: nothing else about a node changes meanwhile.
    std::vector<NodeId>& round = scratch_a_;
    std::vector<NodeId>& parents = scratch_b_;
    round.clear();
    // Candidates are gathered before any removal, because remove calls owner_erase and rewrites
    // the links this loop follows.
    for (NodeId n = *head; n != kNoNode; n = nodes_[n].owner_next_)
        if (droppable(n, serial)) round.push_back(n);
    while (!round.empty()) {
        std::sort(round.begin(), round.end());
        parents.clear();
        for (NodeId n : round) {
            const NodeId p = nodes_[n].parent;
            freed += nodes_[n].len;
            remove(n);
            if (p != kNoNode) parents.push_back(p);
        }
        std::sort(parents.begin(), parents.end());
        // Dedupes parents, so a parent of two removed children is checked and removed only once; a
        // second remove would fail its liveness assertion.
        parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
        round.clear();
        for (NodeId p : parents)
            if (droppable(p, serial)) round.push_back(p);
    }
    return freed;
}

// ---- Structure ----------------------------------------------------------------------------------

NodeId Trie::alloc() {
    NodeId n;
    // Freed slots are reused last in, first out.
    if (!free_.empty()) {
        n = free_.back();
        free_.pop_back();
    } else {
        n = nodes_.size();
        nodes_.emplace_back();
        // A new index needs room in the leaf set before it is touched.
        leaves_.reserve_index(n);
    }
    // Replace the dead node, keeping the storage of its lists.
    Node& x = nodes_[n];
    // The dead node's holder and key vectors are cleared but keep their capacity, so a reused slot
    // reallocates neither.
    std::vector<std::uint64_t> holders = std::move(x.holders);
    std::vector<double> keys = std::move(x.keys);
    holders.clear();
    keys.clear();
    x = Node{};
    x.holders = std::move(holders);
    x.keys = std::move(keys);
    return n;
}

// The node is not linked and has no owner yet; add_child or spill_in's entry mapping places it.
NodeId Trie::new_node(const Fresh& f) {
    const NodeId n = alloc();
    Node& x = nodes_[n];
    x.entry = f.entry;
    if (keep_keys_) x.keys.assign(f.keys.begin(), f.keys.end());
    x.seg = f.seg;
    x.start = f.start;
    x.len = f.len;
    x.written = f.written;
    x.write_order = f.write_order;
    x.writer = f.writer;
    x.alive = true;
    touch(n);
    return n;
}

NodeId Trie::add_child(NodeId parent, Edge edge, NodeId child) {
    Node& x = nodes_[child];
    // Example: a private-segment edge with key 7.0 gives a run written by serial 7 the owner 7,
    // and one written by serial 8 no owner.
    if (edge.is_seg() && edge.id == private_seg_) {
        // A private chain's run belongs to the session whose serial is the segment's key.
        x.owner = static_cast<double>(x.writer) == edge.key ? std::optional(x.writer)
                                                             : std::nullopt;
    } else {
        // Any other edge inherits the parent's owner, so a whole private chain has the owner of
        // its Seg edge.
        x.owner = nodes_[parent].owner;
    }
    owner_insert(child);
    x.edge = edge;
    link_child(parent, child);
    return child;
}

// Example: a node at start 2 with len 6 split at 4 keeps start 2 and len 4, and the new node gets
// start 6 and len 2.
void Trie::split(NodeId n, double at) {
    // The new node continues n after `at` units, with n's fields and n's former children.
    const NodeId m = alloc();
    {
        const Node& a = nodes_[n];
        Node& b = nodes_[m];
        b.entry = a.entry;
        // Holders, entry and stamps are copied, so both halves stay held by the same serials and
        // written at the same time.
        b.holders.assign(a.holders.begin(), a.holders.end());
        b.keys.assign(a.keys.begin(), a.keys.end());
        b.seg = a.seg;
        b.writer = a.writer;
        b.written = a.written;
        b.write_order = a.write_order;
        b.detached = a.detached;
        b.alive = a.alive;
        b.start = a.start + at;
        b.len = a.len - at;
    }
    // Move the children over, in order, with their index entries.
    Node& a = nodes_[n];
    Node& b = nodes_[m];
    b.first_child_ = a.first_child_;
    b.last_child_ = a.last_child_;
    b.child_count_ = a.child_count_;
    b.first_next_ = a.first_next_;
    b.next_count_ = a.next_count_;
    for (NodeId c = b.first_child_; c != kNoNode; c = nodes_[c].next_sib_) {
        Node& y = nodes_[c];
        y.parent = m;
        if (!y.edge.is_seg()) continue;
        const detail::SegKey from{n, y.edge.id, key_bits(y.edge.key)};
        // Children sharing one edge share one slot: the first of them moves it with its count, and
        // the later ones find nothing under the old key.
        if (detail::SegSlot* s = seg_index_.find(from)) {
            const detail::SegSlot moved = *s;
            seg_index_.erase(from);
            seg_index_.insert(detail::SegKey{m, y.edge.id, key_bits(y.edge.key)}, moved);
        }
    }
    a.first_child_ = kNoNode;
    a.last_child_ = kNoNode;
    a.child_count_ = 0;
    a.first_next_ = kNoNode;
    a.next_count_ = 0;
    a.len = at;
    // The new node becomes n's only child through a Next edge and takes n's owner in add_child.
    add_child(n, Edge::next(), m);
    touch(m);
    touch(n);
}

void Trie::link_child(NodeId parent, NodeId child) {
    Node& p = nodes_[parent];
    Node& c = nodes_[child];
    c.parent = parent;
    // Children are appended, so siblings stay in insertion order; unlink_child relies on that to
    // find the next first child under an edge.
    c.prev_sib_ = p.last_child_;
    c.next_sib_ = kNoNode;
    if (p.last_child_ == kNoNode)
        p.first_child_ = child;
    else
        nodes_[p.last_child_].next_sib_ = child;
    p.last_child_ = child;
    p.child_count_ += 1;
    if (c.edge.is_seg()) {
        const detail::SegKey k{parent, c.edge.id, key_bits(c.edge.key)};
        if (detail::SegSlot* s = seg_index_.find(k))
            s->count += 1;  // a later child under the same edge: the first stays first
        else
            seg_index_.insert(k, detail::SegSlot{child, 1});
    } else {
        // Only the first Next child sets first_next_; later ones are counted.
        if (p.next_count_ == 0) p.first_next_ = child;
        p.next_count_ += 1;
    }
    touch(parent);
}

void Trie::unlink_child(NodeId child) {
    Node& c = nodes_[child];
    const NodeId parent = c.parent;
    Node& p = nodes_[parent];
    if (c.edge.is_seg()) {
        const detail::SegKey k{parent, c.edge.id, key_bits(c.edge.key)};
        detail::SegSlot* s = seg_index_.find(k);
        VORN_ASSERT(s != nullptr, "prefix cache: child missing from the edge index");
        // The last child under the edge takes the index slot with it.
        if (s->count == 1) {
            seg_index_.erase(k);
        } else {
            s->count -= 1;
            if (s->first == child) {
                // The next child under the same edge, in order, becomes the first.
                NodeId d = c.next_sib_;
                // Siblings are in insertion order, so the next sibling with the same edge is the
                // next oldest child under it.
                while (d != kNoNode && !nodes_[d].edge.matches(c.edge.id, c.edge.key))
                    d = nodes_[d].next_sib_;
                VORN_ASSERT(d != kNoNode, "prefix cache: edge index count out of step");
                s->first = d;
            }
        }
    } else {
        p.next_count_ -= 1;
        if (p.first_next_ == child) {
            NodeId d = kNoNode;
            if (p.next_count_ != 0) {
                d = c.next_sib_;
                while (d != kNoNode && nodes_[d].edge.is_seg()) d = nodes_[d].next_sib_;
                VORN_ASSERT(d != kNoNode, "prefix cache: next-edge count out of step");
            }
            p.first_next_ = d;
        }
    }
    // Splices the child out of the parent's doubly linked sibling list.
    if (c.prev_sib_ == kNoNode)
        p.first_child_ = c.next_sib_;
    else
        nodes_[c.prev_sib_].next_sib_ = c.next_sib_;
    if (c.next_sib_ == kNoNode)
        p.last_child_ = c.prev_sib_;
    else
        nodes_[c.next_sib_].prev_sib_ = c.prev_sib_;
    p.child_count_ -= 1;
    c.prev_sib_ = kNoNode;
    c.next_sib_ = kNoNode;
    c.parent = kNoNode;
}

void Trie::unlink(NodeId n) {
    const NodeId p = nodes_[n].parent;
    // Nodes without a parent, such as the root, cut runs and entry-mapped runs, have nothing to
    // unlink.
    if (p == kNoNode) return;
    unlink_child(n);
    // The parent lost a child and may have become a leaf.
    touch(p);
}

void Trie::detach(NodeId n) {
    unlink(n);
    // A detached node stays alive with its holders; unlock removes it once it is unheld and
    // childless.
    nodes_[n].detached = true;
}

void Trie::owner_insert(NodeId n) {
    Node& x = nodes_[n];
    // Ownerless nodes are in no owner list.
    if (!x.owner) return;
    NodeId* head = owners_.find(*x.owner);
    x.owner_prev_ = kNoNode;
    if (head == nullptr) {
        x.owner_next_ = kNoNode;
        owners_.insert(*x.owner, n);
    } else {
        // New nodes go at the head of their owner's list.
        x.owner_next_ = *head;
        nodes_[*head].owner_prev_ = n;
        *head = n;
    }
}

void Trie::owner_erase(NodeId n) {
    Node& x = nodes_[n];
    if (!x.owner) return;
    // An interior node is bypassed by its neighbours; a head node moves the owner's head on, or
    // erases it when the node was alone.
    if (x.owner_prev_ != kNoNode) {
        nodes_[x.owner_prev_].owner_next_ = x.owner_next_;
    } else {
        NodeId* head = owners_.find(*x.owner);
        VORN_ASSERT(head != nullptr && *head == n, "prefix cache: owner list out of step");
        if (x.owner_next_ == kNoNode)
            owners_.erase(*x.owner);
        else
            *head = x.owner_next_;
    }
    if (x.owner_next_ != kNoNode) nodes_[x.owner_next_].owner_prev_ = x.owner_prev_;
    x.owner_prev_ = kNoNode;
    x.owner_next_ = kNoNode;
}

// ---- Leaf index ---------------------------------------------------------------------------------

void Trie::end_batch() {
    batching_ = false;
    for (NodeId n : due_) {
        // Clearing the flag lets a later batch defer this node again.
        nodes_[n].touch_due_ = false;
        touch_now(n);
    }
    due_.clear();
}

// Notes that a node's place among the leaves may have changed: at once, or at the end of the
// batch under way. Until then the leaf queue knows the node by its earlier state.
void Trie::touch(NodeId n) {
    if (!batching_) {
        touch_now(n);
        return;
    }
    Node& x = nodes_[n];
    // A node is deferred once per batch, however often it is touched.
    if (x.touch_due_) return;
    x.touch_due_ = true;
    due_.push_back(n);
}

// Brings a node's place among the leaves up to date after anything that decides it changed:
// holders, children, length, liveness, or (for its queue order) its write stamp. A node that
// stops being a leaf leaves its item behind; one that is a leaf with a key the queue has no item
// for gets one.
void Trie::touch_now(NodeId n) {
    Node& x = nodes_[n];
    const bool leaf = n != kRoot && x.alive && x.holders.empty() && x.child_count_ == 0 &&
                      x.len > kAmountEps;
    if (!leaf) {
        // A node that is no longer a leaf keeps its queue item, which stands for nothing from then
        // on because leaves_ no longer has the node.
        leaves_.reset(n);
        return;
    }
    leaves_.set(n);
    // The queue key is the write time, then the write order, each mapped to a totally ordered key.
    const HeapItem item{platform::total_order_key(x.written),
                        platform::total_order_key(static_cast<double>(x.write_order)), n};
    if (x.queued_ && x.queued_written_ == item.written && x.queued_order_ == item.order) return;
    x.queued_ = true;
    x.queued_written_ = item.written;
    x.queued_order_ = item.order;
    // ordered_ stays sorted: an item goes there only when the ordered part is empty or the item is
    // larger than its last, as it is when stamps rise in time; any other item goes into the heap.
    if (ordered_head_ == ordered_.size() || heap_less(ordered_.back(), item)) {
        ordered_.push_back(item);
    } else {
        heap_.push_back(item);
        std::push_heap(heap_.begin(), heap_.end(), [](const HeapItem& a, const HeapItem& b) { return heap_less(b, a); });
    }
    // Compacts once items outnumber twice the leaves plus 64: with 10 leaves, past 84 items.
    if (ordered_.size() - ordered_head_ + heap_.size() > 2 * leaves_.size() + 64) compact_queue();
}

bool Trie::heap_less(const HeapItem& a, const HeapItem& b) {
    if (a.written != b.written) return a.written < b.written;
    if (a.order != b.order) return a.order < b.order;
    // The node id breaks ties, so the order is total.
    return a.node < b.node;
}

// Whether a queue item stands for a leaf: its node is one, with the key the item has.
bool Trie::stands(const HeapItem& item) const {
    const Node& x = nodes_[item.node];
    return leaves_.test(item.node) && x.queued_ && x.queued_written_ == item.written && x.queued_order_ == item.order;
}

// Notes that an item that stands for nothing leaves the queue: when it carried its node's
// queued key, the node has no item any more.
void Trie::let_go(const HeapItem& item) const {
    const Node& x = nodes_[item.node];
    // The node gets a new item from its next touch_now.
    if (x.queued_ && x.queued_written_ == item.written && x.queued_order_ == item.order) x.queued_ = false;
}

// The smallest item that stands for a leaf, after dropping those before it that stand for
// nothing; kNoNode when there is none. Every leaf has an item with its key, so this is the
// smallest key among the leaves.
NodeId Trie::first_leaf() const {
    const auto after = [](const HeapItem& a, const HeapItem& b) { return heap_less(b, a); };
    // Stale items are dropped lazily from the front of the ordered part.
    while (ordered_head_ < ordered_.size() && !stands(ordered_[ordered_head_])) {
        let_go(ordered_[ordered_head_]);
        ordered_head_ += 1;
    }
    if (ordered_head_ == ordered_.size()) {
        ordered_.clear();
        ordered_head_ = 0;
    } else if (ordered_head_ >= 64 && 2 * ordered_head_ >= ordered_.size()) {
        ordered_.erase(ordered_.begin(), ordered_.begin() + static_cast<std::ptrdiff_t>(ordered_head_));
        ordered_head_ = 0;
    }
    // The heap compares with heap_less reversed, so its front is the smallest item; stale items
    // are popped from it.
    while (!heap_.empty() && !stands(heap_.front())) {
        let_go(heap_.front());
        std::pop_heap(heap_.begin(), heap_.end(), after);
        heap_.pop_back();
    }
    const bool has_ordered = ordered_head_ < ordered_.size();
    if (heap_.empty()) return has_ordered ? ordered_[ordered_head_].node : kNoNode;
    // The smaller of the two fronts, by heap_less.
    if (!has_ordered || heap_less(heap_.front(), ordered_[ordered_head_])) return heap_.front().node;
    return ordered_[ordered_head_].node;
}

// Drops every item that stands for nothing, keeping the order of the rest.
void Trie::compact_queue() {
    std::size_t out = 0;
    // Filtering in place keeps the ordered part sorted.
    for (std::size_t i = ordered_head_; i < ordered_.size(); ++i) {
        if (stands(ordered_[i])) {
            ordered_[out++] = ordered_[i];
        } else {
            let_go(ordered_[i]);
        }
    }
    ordered_.resize(out);
    ordered_head_ = 0;
    out = 0;
    for (const HeapItem& item : heap_) {
        if (stands(item)) {
            heap_[out++] = item;
        } else {
            let_go(item);
        }
    }
    heap_.resize(out);
    // The kept heap items are rebuilt into a heap, since filtering breaks the heap order.
    std::make_heap(heap_.begin(), heap_.end(), [](const HeapItem& a, const HeapItem& b) { return heap_less(b, a); });
}

}  // namespace vorn::engine::cache
