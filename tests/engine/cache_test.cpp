// Tests of the prefix cache. The named cases pin the behaviour of each operation; the randomized
// cases run long operation sequences on the cache and on a slow, literal model (children scanned
// one by one, leaves and owned runs found by scanning the whole arena, entry mappings by scanning
// the map) and require the same results and the same state, node by node, after every step.

#include "engine/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/total_order.hpp"

namespace {

using vorn::engine::cache::Chain;
using vorn::engine::cache::Edge;
using vorn::engine::cache::key_bits;
using vorn::engine::kAmountEps;
using vorn::engine::cache::kNoNode;
using vorn::engine::cache::kOrphanEntry;
using vorn::engine::cache::kRoot;
using vorn::engine::cache::Locked;
using vorn::engine::cache::NodeId;
using vorn::engine::cache::Segment;
using vorn::engine::cache::Trie;
using vorn::engine::cache::Walked;

// Infinity serves both as "no limit" for walks and locks and as the length of an endless segment,
// so a private chain never runs out of room.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Both the cache and the model are built with this id, so add_child can tell a private edge from a
// shared one and give it an owner.
constexpr std::uint64_t kPriv = 900;  // the private segment identifier in these tests

// A session's private chain is one endless segment keyed by its serial. A run written there by
// that same serial gets that serial as owner; the key 3.0 with writer 3 gives owner 3.
std::vector<Segment> private_chain(std::uint64_t serial) {
    return {Segment{kPriv, static_cast<double>(serial), kInf}};
}

// State is compared through raw bits, so -0.0 against 0.0, or two NaNs with different bits, count
// as a difference, not as equal values.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// ================================================================================================
// The reference model: the cache's rules written out plainly, with every scan in place.

struct RefNode {
    // Empty for the root and for any node taken out of the tree (detached, cut, or spilled in
    // under an entry); difference maps empty to kNoNode.
    std::optional<NodeId> parent;
    // Set only in add_child: on a private edge it is the writer when the writer's serial equals
    // the edge key, and otherwise nothing. Below any other edge it is copied from the parent, so
    // shared chains hanging from the root have no owner.
    std::optional<std::uint64_t> owner;
    // Set in three places. cut sets it on a whole detached subtree, spill_in sets it on an entry
    // node, and unlock sets kOrphanEntry on a detached node that still has children. drop_owner
    // and a zero-target write leave any node with an entry alone.
    std::optional<std::uint64_t> entry;
    // Kept in insertion order. difference compares children by position, and next_child answers
    // with the first Next edge in that order.
    std::vector<std::pair<Edge, NodeId>> children;
    // One serial per lock taken, so a session that locks twice appears twice. unlock removes one
    // occurrence by swapping in the last holder, which reorders the list: removing 50 from
    // {7,50,7} leaves {7,7}.
    std::vector<std::uint64_t> holders;
    std::vector<double> keys;
    // Index of the chain segment the run was written for, not the segment id. write compares it
    // with the current index to decide whether a run can be lengthened in place. The root's
    // maximum matches no index.
    std::uint64_t seg = 0;
    // Offset inside the segment where this run begins; a split gives the second half start+at.
    double start = 0;
    double len = 0;
    // written and write_order make up the eviction stamp: the least recently written leaf is
    // chosen by time, then by order, then by index.
    double written = 0;
    std::uint64_t write_order = 0;
    // Serial of the session whose write or spill made the node; add_child turns it into the owner
    // on a private edge.
    std::uint64_t writer = 0;
    // Set when a session's own run, held only by that session, is unlinked so that a write or
    // spill can build a fresh run beside it. When its last holder lets go, it is freed if
    // childless and becomes an orphan entry otherwise.
    bool detached = false;
    // False for slots on the free list. Their len is zeroed, and difference checks that too.
    bool alive = false;
};

struct RefWalked {
    // Each step is a node and the units matched in it, which may be fewer than its len only on the
    // last step.
    std::vector<std::pair<NodeId, double>> path;
    double total = 0;
    // segs_done counts chain segments matched to their end. offset is the position reached inside
    // the next, unfinished segment, and 0 at a segment boundary.
    std::size_t segs_done = 0;
    double offset = 0;
};

// The same operations as the cache, written with linear scans over children, the whole arena and
// the entry map, so that every result and every field can be compared with the cache after each
// step.
class RefTrie {
public:
    // The arena: a NodeId is an index here, and the root is always slot 0.
    std::vector<RefNode> nodes;
    // A stack of removed slots: alloc pops the back, so the most recently freed slot is reused
    // first, as the arena test checks.
    std::vector<NodeId> free;
    // Maps an entry key to its node. Only spill_in adds to it, so cut nodes carry an entry that is
    // not mapped.
    std::map<std::uint64_t, NodeId> entries;
    std::uint64_t private_seg;

    // The root is alive from the start and never removed. Its seg is the largest value so that it
    // equals no segment index.
    explicit RefTrie(std::uint64_t ps) : private_seg(ps) {
        RefNode root;
        root.alive = true;
        root.seg = std::numeric_limits<std::uint64_t>::max();
        nodes.push_back(root);
    }

    // A reused slot is overwritten whole, so nothing of the removed node (holders, children,
    // entry) survives into the new one.
    NodeId alloc(RefNode n) {
        if (!free.empty()) {
            const NodeId i = free.back();
            free.pop_back();
            nodes[i] = std::move(n);
            return i;
        }
        nodes.push_back(std::move(n));
        return nodes.size() - 1;
    }

    // Links n under p and works out its owner from the edge. The owner has to be known before the
    // node is placed, because later walks, cuts and drops all test it.
    NodeId add_child(NodeId p, Edge e, RefNode n) {
        n.parent = p;
        if (e.is_seg() && e.id == private_seg)
            n.owner = static_cast<double>(n.writer) == e.key ? std::optional(n.writer)
                                                             : std::nullopt;
        else
            n.owner = nodes[p].owner;
        const NodeId i = alloc(std::move(n));
        nodes[p].children.push_back({e, i});
        return i;
    }

    // Cuts run n after `at` units. n keeps the first part, and a new node m takes the rest along
    // with n's stamps, keys, entry and holders, then hangs under n by a Next edge. A run of 16
    // split at 10 leaves n with len 10, and m with start 10 and len 6.
    void split(NodeId n, double at) {
        RefNode m;
        const RefNode& a = nodes[n];
        m.owner = a.owner;
        m.entry = a.entry;
        m.holders = a.holders;
        m.keys = a.keys;
        m.seg = a.seg;
        m.writer = a.writer;
        m.written = a.written;
        m.write_order = a.write_order;
        m.detached = a.detached;
        m.alive = a.alive;
        m.start = a.start + at;
        m.len = a.len - at;
        // n's children must be moved out before add_child, which pushes m's Next edge into that
        // same list; m then takes them over.
        auto former = std::move(nodes[n].children);
        nodes[n].children.clear();
        const NodeId mi = add_child(n, Edge::next(), std::move(m));
        nodes[mi].children = std::move(former);
        // The moved children now hang under m, so their parent links must point at m or unlink
        // would search the wrong list.
        for (auto& [e, c] : nodes[mi].children) nodes[c].parent = mi;
        nodes[n].len = at;
    }

    // Keys are compared through key_bits. Under it the tests expect -0.0 and 0.0 to select the
    // same child, and two NaNs with different bits to select different children.
    std::optional<NodeId> seg_child(NodeId p, std::uint64_t id, double key) const {
        for (const auto& [e, c] : nodes[p].children)
            if (e.is_seg() && e.id == id && key_bits(e.key) == key_bits(key)) return c;
        return std::nullopt;
    }
    // Within one segment the runs continue through Next edges; the first one in insertion order is
    // the one followed.
    std::optional<NodeId> next_child(NodeId p) const {
        for (const auto& [e, c] : nodes[p].children)
            if (!e.is_seg()) return c;
        return std::nullopt;
    }

    // True only if somebody holds x and every holder is s; {7,7} counts, while {7,8} and {} do
    // not.
    static bool only_by(const RefNode& x, std::uint64_t s) {
        if (x.holders.empty()) return false;
        return std::all_of(x.holders.begin(), x.holders.end(),
                           [&](std::uint64_t h) { return h == s; });
    }

    // Matches the chain from the root. Each segment selects a child by id and key, then Next
    // children are followed until the runs cover the segment's length, and the last run becomes
    // the start of the next segment. Example: chain {1,3,16},{2,5,16} over two runs of 16 with
    // limit 20 gives steps (a,16),(b,4), total 20, segs_done 1, offset 4.
    RefWalked walk(const std::vector<Segment>& chain, bool priv, double limit,
                   std::uint64_t serial) const {
        RefWalked w;
        NodeId at = 0;
        for (const Segment& sg : chain) {
            auto found = seg_child(at, sg.id, sg.key);
            if (!found) return w;
            NodeId c = *found;
            bool next_segment = false;
            while (!next_segment) {
                const RefNode& x = nodes[c];
                // A private walk stops before a run the session owns and alone holds. Such a run
                // is in use by that same session, so it is not matched again.
                if (priv && x.owner == serial && only_by(x, serial)) return w;
                // Units of this run inside the segment, capped by what is left of the limit. A run
                // of 16 under a segment of 10 gives 10.
                double take = std::min(x.start + x.len, sg.len) - x.start;
                take = std::min(take, limit - w.total);
                // Nothing left to take, from the limit or from the segment: the walk ends here
                // without adding a step.
                if (take <= kAmountEps) return w;
                w.path.push_back({c, take});
                w.total += take;
                w.offset = x.start + take;
                // Matched only part of the run, so the walk cannot go further, and offset points
                // inside it.
                if (take < x.len - kAmountEps) return w;
                // The run reaches the segment's end: the segment is done, and the next segment is
                // looked up under this node.
                if (sg.len - kAmountEps <= x.start + x.len) {
                    w.segs_done += 1;
                    w.offset = 0;
                    if (w.total >= limit - kAmountEps) return w;
                    at = c;
                    next_segment = true;
                } else {
                    // Still inside the segment: only a Next child can continue it, and a limit
                    // already reached ends the walk.
                    if (w.total >= limit - kAmountEps || x.children.empty()) return w;
                    auto nx = next_child(c);
                    if (!nx) return w;
                    c = *nx;
                }
            }
        }
        return w;
    }

    // The node a longer match would go on to. For an empty path this is the first segment's child,
    // after a partial step there is none, at a segment boundary it is the next segment's child,
    // and inside a segment it is the first Next child.
    std::optional<NodeId> next_on(const std::vector<Segment>& chain, const RefWalked& w) const {
        if (w.path.empty()) {
            if (chain.empty()) return std::nullopt;
            return seg_child(0, chain[0].id, chain[0].key);
        }
        // A last step shorter than its run means the match ended inside it; no other node follows.
        const auto [n, units] = w.path.back();
        if (units < nodes[n].len - kAmountEps) return std::nullopt;
        // offset 0 marks a segment boundary, so the next segment's edge decides the node, unless
        // the chain is used up.
        if (w.segs_done >= chain.size() || w.offset <= kAmountEps) {
            if (w.segs_done >= chain.size()) return std::nullopt;
            return seg_child(n, chain[w.segs_done].id, chain[w.segs_done].key);
        }
        return next_child(n);
    }

    // Walks privately up to limit and adds serial as a holder on each step. fresh is the length of
    // the runs that had no holder before.
    Locked lock(const std::vector<Segment>& chain, std::uint64_t serial, double limit) {
        RefWalked w = walk(chain, true, limit, serial);
        Locked r;
        r.total = w.total;
        if (w.path.empty()) return r;
        const auto [last, units] = w.path.back();
        // Only an unheld run is split at the matched units. A run someone already holds is locked
        // whole, so with another holder a limit of 10 on a run of 16 leaves len 16 and fresh 0.
        if (units < nodes[last].len - kAmountEps && nodes[last].holders.empty()) split(last, units);
        for (const auto& [n, u] : w.path) {
            // Counted before pushing the holder. After a split, len already equals the matched
            // units, so an unheld run of 16 locked at 10 adds 10.
            if (nodes[n].holders.empty()) r.fresh += nodes[n].len;
            nodes[n].holders.push_back(serial);
            r.path.push_back(n);
        }
        return r;
    }

    // Sums only the matched units on runs that already have a holder. The trie is not changed, so
    // this can be asked before locking: limit 20 over two held runs of 16 gives 20.
    double locked_along(const std::vector<Segment>& chain, std::uint64_t serial,
                        double limit) const {
        double sum = 0;
        for (const auto& [n, u] : walk(chain, true, limit, serial).path)
            if (!nodes[n].holders.empty()) sum += u;
        return sum;
    }

    // Erasing keeps the other children in order, as difference requires. A node with no parent
    // (the root, or one already unlinked) is left as it is.
    void unlink(NodeId n) {
        if (!nodes[n].parent) return;
        auto& ch = nodes[*nodes[n].parent].children;
        ch.erase(std::find_if(ch.begin(), ch.end(), [&](const auto& p) { return p.second == n; }));
        nodes[n].parent.reset();
    }

    // Takes the node out of its parent and out of the entry map, and puts its slot on the free
    // list. Its own children are not touched.
    void remove(NodeId n) {
        unlink(n);
        if (nodes[n].entry)
            std::erase_if(entries, [&](const auto& kv) { return kv.second == n; });
        // A dead node's len is zeroed because difference compares it even for dead slots.
        nodes[n].alive = false;
        nodes[n].len = 0;
        free.push_back(n);
    }

    // After a part reuses fewer units than it could, the session's own run that follows the locked
    // part is unlinked. That run and every node below it get entry k and the given keys, and the
    // entry map is left unchanged.
    void cut(const std::vector<Segment>& chain, std::uint64_t k, std::uint64_t serial,
             const std::vector<double>& keys, double limit) {
        // A non-private walk with the locked total as its limit ends exactly where the lock ended,
        // so next_on gives the first run beyond it.
        RefWalked w = walk(chain, false, limit, serial);
        auto m = next_on(chain, w);
        // Nothing is cut if no run follows, if someone holds it, or if it is not serial's own.
        if (!m || !nodes[*m].holders.empty() || nodes[*m].owner != serial) return;
        unlink(*m);
        std::vector<NodeId> todo{*m};
        while (!todo.empty()) {
            const NodeId n = todo.back();
            todo.pop_back();
            // Each node of the subtree is marked, so drop_owner and zero-target writes skip all of
            // it.
            nodes[n].entry = k;
            nodes[n].keys = keys;
            for (const auto& [e, c] : nodes[n].children) todo.push_back(c);
        }
    }

    // Brings the cached length along chain to target after a part finishes, and returns units
    // added minus units removed. A target of 0 frees the part's own runs, a smaller target trims
    // the session's own tail, and a larger one lengthens or adds runs.
    double write(const std::vector<Segment>& chain, const std::vector<NodeId>& held,
                 std::uint64_t serial, double target, double time,
                 const std::vector<double>& keys, std::uint64_t q) {
        double added = 0;
        double removed = 0;
        // Target zero: only the runs the part held are looked at, and nothing is walked.
        if (target <= kAmountEps) {
            // Deepest first, so removing a child can make its parent childless before the parent
            // is checked. Two own unheld runs of 16 return -32.
            for (std::size_t i = held.size(); i-- > 0;) {
                const RefNode& x = nodes[held[i]];
                if (x.alive && x.holders.empty() && x.children.empty() && x.owner == serial &&
                    !x.detached && !x.entry) {
                    removed += x.len;
                    remove(held[i]);
                }
            }
            return added - removed;
        }
        // A private, unlimited walk finds how much is already cached for this chain.
        RefWalked w = walk(chain, true, kInf, serial);
        // A run of the session's own, held only by it, sitting right after the match is unlinked
        // and marked detached, so the extension below builds a fresh run instead of continuing one
        // still in use.
        if (auto m = next_on(chain, w);
            m && nodes[*m].owner == serial && only_by(nodes[*m], serial)) {
            unlink(*m);
            nodes[*m].detached = true;
        }
        // Stamps time, order and keys on matched nodes until target is covered; nodes lying wholly
        // past target keep their old stamps.
        double covered = 0;
        for (const auto& [n, u] : w.path) {
            // A node is stamped if any part of it lies below target; the loop stops once the
            // covered units reach target.
            if (!(covered < target - kAmountEps)) break;
            nodes[n].written = time;
            nodes[n].write_order = q;
            nodes[n].keys = keys;
            covered += u;
        }
        // Trims the tail from the deepest step upward while more than target is matched.
        double total = w.total;
        // Example: own runs of 16 and 24 with target 10. The 24 goes, since 16 left still covers
        // 10, and then the 16 is shortened by 6, so the write returns -30.
        for (std::size_t i = w.path.size(); i-- > 0;) {
            if (!(total > target + kAmountEps)) break;
            const auto [n, taken] = w.path[i];
            RefNode& x = nodes[n];
            // Trimming stops at the first run that is dead, held, has children, or is not serial's
            // own, so nothing shared or in use is cut.
            if (!(x.alive && x.holders.empty() && x.children.empty() && x.owner == serial)) break;
            // A step matched only in part is not trimmed.
            if (taken < x.len - kAmountEps) break;
            const double rest = total - taken;
            // Removing the whole run would fall below target, so it is only shortened by the
            // excess, and trimming ends.
            if (rest < target - kAmountEps) {
                x.len -= total - target;
                removed += total - target;
                break;
            }
            removed += x.len;
            remove(n);
            total = rest;
        }
        // Extends only when target lies past the match and segments remain; a used-up chain caps
        // the cache at what it covers.
        if (target > w.total + kAmountEps && w.segs_done < chain.size()) {
            NodeId cur = w.path.empty() ? 0 : w.path.back().first;
            bool extend = true;
            // A partial last step means the new units must start in the middle of a run. A held
            // run cannot be split, so nothing is added; an unheld one is split so the new run
            // hangs after the match point.
            if (!w.path.empty() && w.path.back().second < nodes[cur].len - kAmountEps) {
                if (!nodes[cur].holders.empty())
                    extend = false;
                else
                    split(cur, w.path.back().second);
            }
            std::size_t i = w.segs_done;
            double o = w.offset;
            double have = w.total;
            // Each pass covers what fits of the current segment. With segment {1,1.0,10} after a
            // match of 10, take is 0 and the loop moves to the next segment at offset 0.
            while (extend && have + kAmountEps < target && i < chain.size()) {
                // Capped by both the segment's remaining length and the units still wanted; an
                // endless segment gives the remainder of the target.
                const double take = std::min(chain[i].len - o, target - have);
                if (take > kAmountEps) {
                    RefNode fresh;
                    fresh.keys = keys;
                    fresh.seg = i;
                    fresh.start = o;
                    fresh.len = take;
                    fresh.written = time;
                    fresh.write_order = q;
                    fresh.writer = serial;
                    fresh.alive = true;
                    const RefNode& c = nodes[cur];
                    NodeId grown;
                    // The start of a segment, a different segment index, or the root all need a
                    // new child under this segment's id and key.
                    if (cur == 0 || c.seg != i || o <= kAmountEps) {
                        grown = add_child(cur, Edge::seg(chain[i].id, chain[i].key), fresh);
                    } else if (!c.holders.empty() || !c.children.empty() || c.entry) {
                        grown = add_child(cur, Edge::next(), fresh);
                    } else {
                        nodes[cur].len += take;
                        grown = cur;
                    }
                    nodes[grown].written = time;
                    nodes[grown].write_order = q;
                    nodes[grown].keys = keys;
                    cur = grown;
                    added += take;
                    have += take;
                    o += take;
                }
                // Once the offset reaches the segment's length, the loop moves to the next
                // segment, starting at offset 0.
                if (!(o < chain[i].len - kAmountEps)) {
                    ++i;
                    o = 0;
                }
            }
        }
        return added - removed;
    }

    // A leaf is any non-root, live, unheld, childless node with more than the epsilon of units,
    // including detached and cut entry nodes.
    bool leaf(NodeId i) const {
        const RefNode& x = nodes[i];
        return i != 0 && x.alive && x.holders.empty() && x.children.empty() && x.len > kAmountEps;
    }

    // Ascending index order, the order the cache's leaves are compared in.
    std::vector<NodeId> leaves() const {
        std::vector<NodeId> out;
        for (NodeId i = 0; i < nodes.size(); ++i)
            if (leaf(i)) out.push_back(i);
        return out;
    }

    // Adds units from outside without a walk. With an entry key, a live mapped node is lengthened
    // and restamped, keeping its keys; otherwise an unlinked node with that entry is made and
    // mapped. Without a key, the units go under the root's private edge for s.
    double spill_in(const Segment& s, std::uint64_t writer, std::optional<std::uint64_t> entry,
                    const std::vector<double>& keys, std::uint64_t q, double units, double time) {
        RefNode fresh;
        fresh.keys = keys;
        fresh.len = units;
        fresh.written = time;
        fresh.write_order = q;
        fresh.writer = writer;
        fresh.alive = true;
        // An entry node gets no owner, because it never passes through add_child.
        if (entry) {
            auto it = entries.find(*entry);
            if (it != entries.end() && nodes[it->second].alive) {
                nodes[it->second].len += units;
                nodes[it->second].written = time;
                nodes[it->second].write_order = q;
            } else {
                fresh.entry = entry;
                entries[*entry] = alloc(fresh);
            }
            return units;
        }
        // Without an entry, the edge for s under the root is looked up. If it is missing, a new
        // run appears, and it is owned when writer equals the key.
        const Edge e = Edge::seg(s.id, s.key);
        auto c = seg_child(0, s.id, s.key);
        if (!c) {
            add_child(0, e, fresh);
            return units;
        }
        // The first run is the writer's own and held only by it: it is detached, and the new units
        // become a fresh run under the same edge.
        if (nodes[*c].owner == writer && only_by(nodes[*c], writer)) {
            unlink(*c);
            nodes[*c].detached = true;
            add_child(0, e, fresh);
            return units;
        }
        // Otherwise the spill continues the last run of the Next chain: lengthened in place if
        // unheld and childless, and otherwise given a Next child that starts where it ends.
        NodeId last = *c;
        while (auto nx = next_child(last)) last = *nx;
        if (nodes[last].holders.empty() && nodes[last].children.empty()) {
            nodes[last].len += units;
            nodes[last].written = time;
            nodes[last].write_order = q;
        } else {
            fresh.start = nodes[last].start + nodes[last].len;
            add_child(last, Edge::next(), fresh);
        }
        return units;
    }

    // Frees the session's own plain runs in rounds, since each round's removals can make parents
    // childless for the next. It returns the units freed. Runs of 10, 20 and 30 in a chain, all
    // unheld, go in three rounds for 60.
    double drop_owner(std::uint64_t serial) {
        double u = 0;
        // Within a round, nodes are removed in ascending index, which fixes the free list order
        // that difference compares.
        for (;;) {
            std::vector<NodeId> found;
            for (NodeId i = 0; i < nodes.size(); ++i) {
                const RefNode& x = nodes[i];
                if (x.alive && x.owner == serial && !x.entry && !x.detached && x.holders.empty() &&
                    x.children.empty())
                    found.push_back(i);
            }
            // A round that finds nothing ends the loop; a held run stops the climb, so its
            // ancestors stay.
            if (found.empty()) return u;
            for (NodeId i : found) {
                u += nodes[i].len;
                remove(i);
            }
        }
    }

    // What the interpreter does when a part lets go of its path.
    std::pair<double, double> unlock(const std::vector<NodeId>& path, std::uint64_t serial) {
        double unheld = 0;
        double freed = 0;
        // Deepest first, so a detached child freed here is gone before its detached parent is
        // checked for children.
        for (std::size_t i = path.size(); i-- > 0;) {
            RefNode& x = nodes[path[i]];
            // Removes one holding by serial by swapping the last holder into its place, so the
            // remaining holders change order.
            auto it = std::find(x.holders.begin(), x.holders.end(), serial);
            *it = x.holders.back();
            x.holders.pop_back();
            // Still held by someone else: nothing is freed or counted.
            if (!x.holders.empty()) continue;
            // A detached run without children has no other way back into the cache, so it is
            // freed.
            if (x.detached && x.children.empty()) {
                freed += x.len;
                remove(path[i]);
            } else {
                // A detached run that still has children is kept as an orphan entry, which
                // drop_owner and zero-target writes do not free.
                if (x.detached) x.entry = kOrphanEntry;
                unheld += x.len;
            }
        }
        return {unheld, freed};
    }

    // What eviction does to one node.
    std::tuple<bool, bool, std::optional<NodeId>> shorten(NodeId n, double take) {
        // The parent is read first because remove clears it. The caller is told which node may
        // have just become a leaf.
        const std::optional<NodeId> parent = nodes[n].parent;
        nodes[n].len -= take;
        // Shortened to the epsilon or below, the node goes. A leaf of 40 taking pieces of 16 lasts
        // through 16 and 16, and the last piece of 8 removes it.
        if (nodes[n].len <= kAmountEps) {
            remove(n);
            const bool pl = parent && leaf(*parent);
            return {false, pl, parent};
        }
        return {true, false, parent};
    }
};

// The first difference between the cache and the model, or "" when they agree.
std::string difference(const Trie& t, const RefTrie& r, const std::vector<std::uint64_t>& keys) {
    std::ostringstream d;
    // Arena size and free list order come first, since later slot reuse depends on both.
    if (t.size() != r.nodes.size()) {
        d << "arena size " << t.size() << " vs " << r.nodes.size();
        return d.str();
    }
    // The free list must match in order, not just as a set, or the next alloc would pick different
    // slots.
    if (!std::equal(t.free_slots().begin(), t.free_slots().end(), r.free.begin(), r.free.end()))
        return "free list";
    for (NodeId i = 0; i < t.size(); ++i) {
        const auto& a = t.node(i);
        const RefNode& b = r.nodes[i];
        d << "node " << i << ": ";
        if (a.alive != b.alive) return d.str() + "alive";
        if (t.is_leaf(i) != r.leaf(i)) return d.str() + "leaf";
        // Dead slots are compared only by alive and len; their other fields can hold anything.
        if (!a.alive) {
            if (bits(a.len) != bits(b.len)) return d.str() + "len of a dead node";
            d.str("");
            continue;
        }
        if (a.parent != b.parent.value_or(kNoNode)) return d.str() + "parent";
        if (a.owner != b.owner) return d.str() + "owner";
        if (a.entry != b.entry) return d.str() + "entry";
        if (a.holders != b.holders) return d.str() + "holders";
        if (a.keys.size() != b.keys.size() ||
            !std::equal(a.keys.begin(), a.keys.end(), b.keys.begin(),
                        [](double x, double y) { return bits(x) == bits(y); }))
            return d.str() + "keys";
        if (a.seg != b.seg) return d.str() + "seg";
        if (bits(a.start) != bits(b.start)) return d.str() + "start";
        if (bits(a.len) != bits(b.len)) return d.str() + "len";
        if (bits(a.written) != bits(b.written)) return d.str() + "written";
        if (a.write_order != b.write_order) return d.str() + "write_order";
        if (a.writer != b.writer) return d.str() + "writer";
        if (a.detached != b.detached) return d.str() + "detached";
        std::vector<std::pair<Edge, NodeId>> kids;
        for (auto c : t.children(i)) kids.push_back({c.edge, c.node});
        if (kids.size() != b.children.size() || t.child_count(i) != b.children.size())
            return d.str() + "child count";
        for (std::size_t k = 0; k < kids.size(); ++k) {
            const auto& [ea, na] = kids[k];
            const auto& [eb, nb] = b.children[k];
            if (na != nb || ea.kind != eb.kind ||
                (ea.is_seg() && (ea.id != eb.id || bits(ea.key) != bits(eb.key))))
                return d.str() + "children";
            // Asks the cache's own lookups too, which checks its edge index against the model's
            // linear scan.
            if (ea.is_seg() && t.seg_child(i, ea.id, ea.key) != *r.seg_child(i, ea.id, ea.key))
                return d.str() + "first child under an edge";
        }
        // The Next child lookup must agree as well.
        if (t.next_child(i) != r.next_child(i).value_or(kNoNode)) return d.str() + "next child";
        d.str("");
    }
    if (t.leaves() != r.leaves()) return "leaves";
    if (t.leaf_count() != r.leaves().size()) return "leaf count";
    // The least recently written leaf is the minimum of (written, write_order, index) under
    // total_order_key. The tests expect -0.0 to sort before +0.0 under it.
    NodeId lru = kNoNode;
    for (NodeId i : r.leaves()) {
        auto key = [&](NodeId n) {
            return std::tuple(vorn::platform::total_order_key(r.nodes[n].written),
                              vorn::platform::total_order_key(
                                  static_cast<double>(r.nodes[n].write_order)),
                              n);
        };
        if (lru == kNoNode || key(i) < key(lru)) lru = i;
    }
    if (t.lru_leaf() != lru) return "least recently written leaf";
    // Entry map lookups are checked only for keys the caller names, since those are the keys that
    // may have been used.
    for (std::uint64_t k : keys) {
        auto it = r.entries.find(k);
        if (t.entry_node(k) != (it == r.entries.end() ? kNoNode : it->second))
            return "entry map for key " + std::to_string(k);
    }
    return "";
}

// Every step, the total, segs_done and offset must be equal bit for bit.
std::string walk_difference(const Walked& a, const RefWalked& b) {
    if (a.path.size() != b.path.size()) return "path length";
    for (std::size_t i = 0; i < a.path.size(); ++i)
        if (a.path[i].node != b.path[i].first || bits(a.path[i].units) != bits(b.path[i].second))
            return "path step " + std::to_string(i);
    if (bits(a.total) != bits(b.total)) return "total";
    if (a.segs_done != b.segs_done) return "segs_done";
    if (bits(a.offset) != bits(b.offset)) return "offset";
    return "";
}

// A cache and its model driven together; every operation checks that both answer alike.
struct Pair {
    // Both start from the same private id, so any difference comes from the operations alone.
    Trie t{kPriv};
    RefTrie r{kPriv};

    Walked walk(const std::vector<Segment>& c, bool priv, double limit, std::uint64_t s) {
        Walked a = t.walk(c, priv, limit, s);
        EXPECT_EQ(walk_difference(a, r.walk(c, priv, limit, s)), "");
        return a;
    }
    Locked lock(const std::vector<Segment>& c, std::uint64_t s, double limit) {
        Locked a = t.lock(c, s, limit);
        Locked b = r.lock(c, s, limit);
        EXPECT_EQ(bits(a.total), bits(b.total));
        EXPECT_EQ(bits(a.fresh), bits(b.fresh));
        EXPECT_EQ(a.path, b.path);
        return a;
    }
    // The saved keys are {serial, time}, which makes every write's keys differ and shows which
    // write stamped a node.
    double write(const std::vector<Segment>& c, const std::vector<NodeId>& held,
                 std::uint64_t s, double target, double time, std::uint64_t q) {
        const std::vector<double> keys{static_cast<double>(s), time};
        const double a = t.write(c, held, s, target, time, keys, q);
        EXPECT_EQ(bits(a), bits(r.write(c, held, s, target, time, keys, q)));
        return a;
    }
    std::pair<double, double> unlock(const std::vector<NodeId>& path, std::uint64_t s) {
        const auto a = t.unlock(path, s);
        const auto b = r.unlock(path, s);
        EXPECT_EQ(bits(a.unheld), bits(b.first));
        EXPECT_EQ(bits(a.freed), bits(b.second));
        return {a.unheld, a.freed};
    }
    // A full state comparison without any entry keys, for the tests that use no entries.
    void same() { EXPECT_EQ(difference(t, r, {}), ""); }
};

// ================================================================================================
// Matching and locking

TEST(CacheWalk, LimitStopsInsideARunAndLockSplitsOnlyAnUnheldRun) {
    // The same walk and lock with the run unheld and with it held by session 2, so both lock
    // branches (split and lock whole) run.
    for (const bool held_before : {false, true}) {
        SCOPED_TRACE(held_before ? "run held by another part" : "run unheld");
        Pair p;
        const auto c = private_chain(1);
        p.write(c, {}, 1, 16, 1.0, 0);
        ASSERT_EQ(p.t.leaf_count(), 1u);
        const NodeId run = p.t.leaves()[0];
        if (held_before) p.lock(c, 2, kInf);  // another session holds the whole run

        // A limit of 10 stops inside the run of 16: offset 10, segs_done 0.
        const Walked w = p.walk(c, true, 10, 1);
        ASSERT_EQ(w.path.size(), 1u);
        EXPECT_EQ(w.path[0].node, run);
        EXPECT_EQ(w.path[0].units, 10);
        EXPECT_EQ(w.total, 10);
        EXPECT_EQ(w.segs_done, 0u);
        EXPECT_EQ(w.offset, 10);
        EXPECT_EQ(p.t.next_on(c, w), kNoNode);  // matched in part: nothing to continue on

        // Locking at the same limit: an unheld run is split to 10, while a held one is locked
        // whole.
        const Locked l = p.lock(c, 1, 10);
        EXPECT_EQ(l.total, 10);
        EXPECT_EQ(l.path, std::vector<NodeId>{run});
        if (held_before) {
            EXPECT_EQ(p.t.node(run).len, 16);  // locked whole
            EXPECT_EQ(l.fresh, 0);
            EXPECT_EQ(p.t.node(run).holders, (std::vector<std::uint64_t>{2, 1}));
        } else {
            EXPECT_EQ(p.t.node(run).len, 10);  // split at the matched units
            EXPECT_EQ(l.fresh, 10);
            ASSERT_EQ(p.t.child_count(run), 1u);
            const NodeId rest = p.t.next_child(run);
            EXPECT_EQ(p.t.node(rest).start, 10);
            EXPECT_EQ(p.t.node(rest).len, 6);
            EXPECT_TRUE(p.t.node(rest).holders.empty());
            EXPECT_EQ(p.t.node(rest).owner, std::optional<std::uint64_t>(1));
            EXPECT_EQ(p.t.leaves(), std::vector<NodeId>{rest});
        }
        p.same();
    }
}

// Covers the private walk's stop rule, with holders {7}, {7,7}, {7,8}, none, and a non-private
// walk.
TEST(CacheWalk, PrivateWalkStopsBeforeTheSessionsOwnSoleHeldRun) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> lockers;  // who holds the run when walking
        bool private_walk;
        double expect_total;
    };
    const Case cases[] = {
        {"own run held only by itself, private walk", {7}, true, 0},
        {"own run held twice by itself, private walk", {7, 7}, true, 0},
        {"own run held only by itself, non-private walk", {7}, false, 24},
        {"own run also held by another session", {7, 8}, true, 24},
        {"own run unheld", {}, true, 24},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p;
        const auto c = private_chain(7);
        p.write(c, {}, 7, 24, 1.0, 0);
        const NodeId run = p.t.seg_child(kRoot, kPriv, 7.0);
        // A session cannot lock its own run when it is the only holder, because its private walk
        // stops first. Session 50 locks first, s locks, and 50 lets go, which leaves the exact
        // holder list asked for.
        for (std::uint64_t s : k.lockers) {
            const auto& h = p.t.node(run).holders;
            if (!h.empty() && std::all_of(h.begin(), h.end(), [&](std::uint64_t x) { return x == s; })) {
                // s alone holds it, so its own lock would stop: lock through a stand-in.
                p.lock(c, 50, kInf);
                p.lock(c, s, kInf);
                p.unlock({run}, 50);
            } else {
                p.lock(c, s, kInf);
            }
        }
        // Holders are compared in order; the swap in unlock is what turns {7,50,7} into {7,7}.
        ASSERT_EQ(p.t.node(run).holders, k.lockers);
        EXPECT_EQ(p.walk(c, k.private_walk, kInf, 7).total, k.expect_total);
        p.same();
    }
}

// Writer 1 on shared ids 1 and 2: the runs have no owner, so any session can lock them.
TEST(CacheLock, SecondSessionOnTheSamePrefixFindsTheRunsHeldAndAddsNothingFresh) {
    Pair p;
    const std::vector<Segment> c{{1, 3.0, 16}, {2, 5.0, 16}};
    p.write(c, {}, 1, 32, 1.0, 0);  // an unowned shared chain of two runs
    const Locked first = p.lock(c, 1, kInf);
    EXPECT_EQ(first.total, 32);
    EXPECT_EQ(first.fresh, 32);
    const Locked second = p.lock(c, 2, kInf);
    EXPECT_EQ(second.total, 32);
    EXPECT_EQ(second.fresh, 0);
    EXPECT_EQ(second.path, first.path);
    // Session 3 holds nothing, yet all 32 units lie on held runs; a limit of 20 counts only the
    // units matched.
    EXPECT_EQ(p.t.locked_along(c, 3, kInf), 32);
    EXPECT_EQ(p.t.locked_along(c, 3, 20), 20);
    // Held runs are not leaves, so nothing can be evicted.
    EXPECT_TRUE(p.t.leaves().empty());
    p.same();
}

// The lock overload that fills a given result must overwrite every field. The nonsense total,
// fresh and path set below must all be replaced.
TEST(CacheLock, LockingIntoAUsedResultGivesWhatAFreshOneWould) {
    Pair p;
    const std::vector<Segment> c{{1, 3.0, 16}, {2, 5.0, 16}};
    p.write(c, {}, 1, 32, 1.0, 0);
    Locked used;
    used.total = 99;
    used.fresh = 7;
    used.path = {123, 456, 789};
    p.t.lock(c, 1, 20, used);  // the first run whole, the second split at 4 units
    const Locked fresh = p.r.lock(c, 1, 20);
    EXPECT_EQ(used.total, fresh.total);
    EXPECT_EQ(used.fresh, fresh.fresh);
    EXPECT_EQ(used.path, fresh.path);
    EXPECT_EQ(used.total, 20);
    EXPECT_EQ(used.path.size(), 2u);
    p.same();
    const std::vector<Segment> other{{9, 9.0, 8}};
    // Nothing matches, so every field of the reused result is cleared.
    p.t.lock(other, 2, kInf, used);  // nothing matches: an empty result
    EXPECT_EQ(used.total, 0);
    EXPECT_EQ(used.fresh, 0);
    EXPECT_TRUE(used.path.empty());
}

// Locking from a walk made beforehand must match locking from the chain. With the first run held
// by 7, the limits 10, 20 and unlimited share 10, 16 and 16 units.
TEST(CacheLock, AWalkMadeBeforehandLocksAndCountsAsTheChainDoes) {
    struct Case {
        const char* name;
        double limit;
        double shared;  // units of the walk that the other session holds
        double total;
    };
    const Case cases[] = {
        {"within the held run", 10, 10, 10},
        {"into the unheld run, which splits", 20, 16, 20},
        {"the whole chain", kInf, 16, 32},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p;
        const std::vector<Segment> c{{1, 3.0, 16}, {2, 5.0, 16}};
        p.write(c, {}, 1, 32, 1.0, 0);
        const std::vector<Segment> first{{1, 3.0, 16}};
        p.lock(first, 7, kInf);  // another session holds the first run
        const Walked w = p.walk(c, true, k.limit, 1);
        EXPECT_EQ(p.t.locked_along(w), p.t.locked_along(c, 1, k.limit));
        EXPECT_EQ(p.t.locked_along(w), k.shared);
        Locked a;
        p.t.lock(w, 1, a);
        const Locked b = p.r.lock(c, 1, k.limit);
        EXPECT_EQ(a.total, b.total);
        EXPECT_EQ(a.fresh, b.fresh);
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.total, k.total);
        p.same();
    }
}

// Shows which key pairs select the same child, through both walk and write.
TEST(CacheWalk, NegativeAndPositiveZeroKeysSelectTheSameChild) {
    struct Case {
        double written_key;
        double walked_key;
        bool match;
    };
    // Two NaNs that differ only in their bits.
    const double nan_a = std::bit_cast<double>(0x7ff8000000000001ull);
    const double nan_b = std::bit_cast<double>(0x7ff8000000000002ull);
    const Case cases[] = {
        {-0.0, 0.0, true}, {0.0, -0.0, true}, {-0.0, -0.0, true}, {nan_a, nan_a, true},
        {nan_a, nan_b, false}, {1.0, 1.0 + 1e-15, false},
    };
    for (const Case& k : cases) {
        Pair p;
        p.write({{4, k.written_key, 8}}, {}, 1, 8, 1.0, 0);
        const std::vector<Segment> probe{{4, k.walked_key, 8}};
        EXPECT_EQ(p.walk(probe, false, kInf, 1).total, k.match ? 8 : 0)
            << k.written_key << " vs " << k.walked_key;
        // Writing the probe chain reuses the child when the keys match, else adds a sibling.
        p.write(probe, {}, 2, 8, 2.0, 1);
        // One child when the keys match, since the probe write reuses it; two when they differ,
        // since a sibling is added.
        EXPECT_EQ(p.t.child_count(kRoot), k.match ? 1u : 2u);
        p.same();
    }
}

// Two runs of 8 under segments 1 and 2. Each case walks with a limit and checks which node next_on
// names.
TEST(CacheWalk, NextOnNamesTheNodeALongerMatchContinuesOn) {
    Pair p;
    const std::vector<Segment> c{{1, 1.0, 8}, {2, 2.0, 8}};
    p.write(c, {}, 1, 16, 1.0, 0);
    const NodeId a = p.t.seg_child(kRoot, 1, 1.0);
    const NodeId b = p.t.seg_child(a, 2, 2.0);
    ASSERT_NE(b, kNoNode);
    struct Case {
        const char* name;
        std::vector<Segment> chain;
        double limit;
        NodeId expect;
    };
    const std::vector<Case> cases = {
        {"empty path: the first segment's child", c, 0, a},
        {"at a segment boundary: the next segment's child", c, 8, b},
        {"chain exhausted", c, kInf, kNoNode},
        {"matched in part", c, 5, kNoNode},
        {"empty chain", {}, kInf, kNoNode},
        {"inside a segment: the first Next child (none)", {{1, 1.0, 20}}, kInf, kNoNode},
    };
    // Limit 0 takes nothing, so next_on names a; limit 8 ends at the boundary, so it names b. A
    // segment of 20 over a run of 8 ends inside the segment with no Next child.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Walked w = p.walk(k.chain, false, k.limit, 1);
        EXPECT_EQ(p.t.next_on(k.chain, w), k.expect);
    }
}

// ================================================================================================
// Writing

TEST(CacheWrite, TargetOfNothingFreesOnlyTheSessionsOwnUnheldRunsAlongItsPath) {
    // The part held both runs, one of 16 and one added later under Next; a zero-target write then
    // frees only what is its own and unheld.
    struct Case {
        const char* name;
        bool shared_chain;        // a non-private chain: its runs have no owner
        bool other_holds_first;   // another session holds the first run
        double expect_freed;
    };
    const Case cases[] = {
        {"own private runs, all unheld", false, false, 32},
        {"first run still held by another session", false, true, 16},
        {"shared chain: no run is the session's own", true, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p;
        const auto c = k.shared_chain ? std::vector<Segment>{{1, 1.0, kInf}} : private_chain(3);
        p.write(c, {}, 3, 16, 1.0, 0);
        p.lock(c, 4, kInf);         // held by 4, so the next write continues it under Next
        // Run 1 is held by 4, so these 16 units cannot lengthen it and become a Next child.
        p.write(c, {}, 3, 32, 2.0, 1);
        const NodeId first = p.t.seg_child(kRoot, c[0].id, c[0].key);
        const NodeId second = p.t.next_child(first);
        ASSERT_NE(second, kNoNode);
        if (!k.other_holds_first) p.unlock({first}, 4);
        // Session 3 can lock here because it is never the sole holder; the path covers both runs.
        const Locked mine = p.lock(c, 3, kInf);
        ASSERT_EQ(mine.path, (std::vector<NodeId>{first, second}));
        p.unlock(mine.path, 3);
        EXPECT_EQ(p.write(c, mine.path, 3, 0, 3.0, 2), -k.expect_freed);
        p.same();
    }
}

// Two own runs, 16 and then 24 under Next. Each target trims from the tail as traced in write.
TEST(CacheWrite, TargetBelowTheCachedLengthTrimsTheSessionsOwnTail) {
    struct Case {
        double target;
        double expect;
        std::vector<double> lens_after;  // the runs left along the chain
    };
    const Case cases[] = {
        {24, -16, {16, 8}},  // the last run is shortened
        {16, -24, {16}},     // the last run goes, the first is exact
        {10, -30, {10}},     // the last run goes and the first is shortened
        {40, 0, {16, 24}},   // nothing to trim
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        Pair p;
        const auto c = private_chain(5);
        p.write(c, {}, 5, 16, 1.0, 0);
        // Held by 6 during the second write, so the extra 24 becomes a separate run.
        p.lock(c, 6, kInf);
        p.write(c, {}, 5, 40, 2.0, 1);  // a second run of 24 under Next
        // Released before the trimming write, since a held run would stop the trimming.
        p.unlock({p.t.seg_child(kRoot, kPriv, 5.0)}, 6);
        EXPECT_EQ(p.write(c, {}, 5, k.target, 3.0, 2), k.expect);
        std::vector<double> lens;
        for (NodeId n = p.t.seg_child(kRoot, kPriv, 5.0); n != kNoNode; n = p.t.next_child(n))
            lens.push_back(p.t.node(n).len);
        EXPECT_EQ(lens, k.lens_after);
        p.same();
    }
}

TEST(CacheWrite, ACacheThatKeepsNoKeysSavesNoneAndAnswersAlike) {
    // A Trie built with false keeps no keys. Otherwise every operation must shape the same nodes.
    Trie kept(kPriv);
    Trie plain(kPriv, false);
    const std::vector<Segment> c{{1, 3.0, 16}, {2, 5.0, kInf}};
    const std::vector<double> keys{7, 8, 9};
    for (Trie* t : {&kept, &plain}) {
        // Segment 1 takes 16 and the endless segment 2 takes 8.
        EXPECT_EQ(t->write(c, {}, 1, 24, 1.0, keys, 0), 24);  // two new runs
        EXPECT_EQ(t->write(c, {}, 1, 40, 2.0, keys, 1), 16);  // stamps both, lengthens the second
        t->cut(c, 99, 1, keys, 16);                           // nothing of the session's own to cut
        t->spill_in(Segment{kPriv, 5.0, kInf}, 5, std::nullopt, keys, 2, 8, 3.0);
    }
    ASSERT_EQ(kept.size(), plain.size());
    for (NodeId n = 1; n < kept.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(kept.node(n).keys, keys);
        EXPECT_TRUE(plain.node(n).keys.empty());
        EXPECT_EQ(kept.node(n).len, plain.node(n).len);
        EXPECT_EQ(kept.node(n).written, plain.node(n).written);
    }
    EXPECT_EQ(kept.lru_leaf(), plain.lru_leaf());
    EXPECT_EQ(kept.leaves(), plain.leaves());
}

// Walk matches 10, offset 10. The run is unheld, childless and on the same segment index, so the
// 15 extra units lengthen it in place.
TEST(CacheWrite, ExtendingLengthensAnUnheldRunInPlaceAndRefreshesItsStamp) {
    Pair p;
    const auto c = private_chain(2);
    EXPECT_EQ(p.write(c, {}, 2, 10, 1.0, 0), 10);
    const NodeId run = p.t.seg_child(kRoot, kPriv, 2.0);
    EXPECT_EQ(p.write(c, {}, 2, 25, 4.0, 7), 15);
    EXPECT_EQ(p.t.size(), 2u);  // no new node
    EXPECT_EQ(p.t.node(run).len, 25);
    EXPECT_EQ(p.t.node(run).written, 4.0);
    EXPECT_EQ(p.t.node(run).write_order, 7u);
    EXPECT_EQ(p.t.node(run).keys, (std::vector<double>{2, 4.0}));
    EXPECT_EQ(p.t.node(run).owner, std::optional<std::uint64_t>(2));
    p.same();
}

// Segment 1 of length 10 matches only 10 of the run of 16, so the unheld run is split at 10. The
// segment is then used up, and segment 3 starts a new edge under the head.
TEST(CacheWrite, AShorterSegmentSplitsAnUnheldRunAndBranchesAfterIt) {
    Pair p;
    p.write({{1, 1.0, 16}, {2, 1.0, 8}}, {}, 1, 24, 1.0, 0);
    // The same first segment, shorter: the run of 16 is split at 10 and a new branch starts.
    const std::vector<Segment> other{{1, 1.0, 10}, {3, 1.0, 8}};
    // Only segment 3's 8 units are new; the first 10 were already cached.
    EXPECT_EQ(p.write(other, {}, 2, 18, 2.0, 1), 8);
    const NodeId head = p.t.seg_child(kRoot, 1, 1.0);
    EXPECT_EQ(p.t.node(head).len, 10);
    ASSERT_EQ(p.t.child_count(head), 2u);
    EXPECT_EQ(p.walk(other, false, kInf, 2).total, 18);
    EXPECT_EQ(p.walk({{1, 1.0, 16}, {2, 1.0, 8}}, false, kInf, 2).total, 24);
    p.same();
}

// Session 4 alone holds its run. The private walk stops before it, and write detaches it and
// builds a fresh run of 12.
TEST(CacheWrite, TheSessionsOlderRunThatOnlyItHoldsIsDetachedNotContinued) {
    Pair p;
    const auto c = private_chain(4);
    p.write(c, {}, 4, 16, 1.0, 0);
    const NodeId old = p.t.seg_child(kRoot, kPriv, 4.0);
    // Session 9 locks first, so that 4's private walk is not stopped by 4 being the sole holder.
    p.lock(c, 9, kInf);  // stand-in so that 4 can lock its own run
    const Locked mine = p.lock(c, 4, kInf);
    p.unlock({old}, 9);  // now only 4 holds it
    EXPECT_EQ(p.write(c, {}, 4, 12, 2.0, 1), 12);
    EXPECT_TRUE(p.t.node(old).detached);
    EXPECT_EQ(p.t.node(old).parent, kNoNode);
    const NodeId fresh = p.t.seg_child(kRoot, kPriv, 4.0);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(p.t.node(fresh).len, 12);
    // Its last holder letting go frees the detached, childless run.
    const auto [unheld, freed] = p.unlock(mine.path, 4);
    // The detached run is childless, so letting go frees all 16 units and counts none as unheld.
    EXPECT_EQ(unheld, 0);
    EXPECT_EQ(freed, 16);
    EXPECT_FALSE(p.t.node(old).alive);
    p.same();
}

// Detaches a run of 16 that still has its Next child of 14, so letting go cannot free it.
TEST(CacheUnlock, ADetachedRunWithChildrenBecomesAnOrphanEntry) {
    Pair p;
    const auto c = private_chain(4);
    p.write(c, {}, 4, 16, 1.0, 0);
    const NodeId old = p.t.seg_child(kRoot, kPriv, 4.0);
    p.lock(c, 9, kInf);
    // Run 1 is held by 9, so the 14 extra units become its Next child.
    p.write(c, {}, 4, 30, 1.5, 1);  // held by 9: a Next child of 14 below
    const Locked mine = p.lock(c, 4, kInf);
    ASSERT_EQ(mine.path.size(), 2u);
    p.unlock({old}, 9);
    // Let go of the lower run only, so that 4 alone holds its older first run; detach it.
    p.unlock({mine.path[1]}, 4);
    p.write(c, {}, 4, 8, 2.0, 2);
    ASSERT_TRUE(p.t.node(old).detached);
    const auto [unheld, freed] = p.unlock({old}, 4);
    EXPECT_EQ(unheld, 16);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(p.t.node(old).entry, std::optional<std::uint64_t>(kOrphanEntry));
    // An orphan entry is not the session's private run any more: drop leaves it.
    EXPECT_EQ(p.t.drop_owner(4), p.r.drop_owner(4));
    // The orphan entry survives drop_owner because it carries an entry, whatever happens to the
    // nodes without one.
    EXPECT_TRUE(p.t.node(old).alive);
    p.same();
}

// Forty units cached, sixteen reused. The lock splits the run, and cut unlinks the 24 that follow
// as an unmapped entry.
TEST(CacheCut, AShorterReuseKeepsTheLongerOwnRunApartAsAnEntry) {
    Pair p;
    const auto c = private_chain(1);
    p.write(c, {}, 1, 40, 1.0, 0);
    const std::vector<double> keys{1, 2, 3};
    // Cut keys are drawn from this high range in the tests, as in the driver's admit.
    const std::uint64_t key = (std::uint64_t{1} << 62);
    // Reuse only 16 of 40: lock 16 (split), then cut what follows off as an entry.
    const Locked l = p.lock(c, 1, 16);
    EXPECT_EQ(l.total, 16);
    const NodeId rest = p.t.next_child(l.path[0]);
    ASSERT_NE(rest, kNoNode);
    p.t.cut(c, key, 1, keys, l.total);
    p.r.cut(c, key, 1, keys, l.total);
    EXPECT_EQ(p.t.node(rest).parent, kNoNode);
    EXPECT_EQ(p.t.node(rest).entry, std::optional<std::uint64_t>(key));
    EXPECT_EQ(p.t.node(rest).keys, keys);
    EXPECT_FALSE(p.t.node(rest).detached);
    EXPECT_EQ(p.t.leaves(), std::vector<NodeId>{rest});  // found by eviction
    EXPECT_EQ(p.t.entry_node(key), kNoNode);             // but not mapped
    // A run someone holds, or another session's, is not cut.
    Pair q;
    // q repeats the setup, but session 2 asks for the cut; owner 1 is not 2, so nothing moves.
    q.write(c, {}, 1, 40, 1.0, 0);
    q.lock(c, 1, 16);
    q.t.cut(c, key, 2, keys, 16);
    q.r.cut(c, key, 2, keys, 16);
    EXPECT_EQ(q.t.child_count(q.t.seg_child(kRoot, kPriv, 1.0)), 1u);
    p.same();
    q.same();
}

// ================================================================================================
// Spilling, dropping, evicting

TEST(CacheSpill, TheSameEntryKeyTwiceLengthensOneNode) {
    // Two spills with the same entry key: the second finds the mapped node and lengthens it to 24.
    Pair p;
    const Segment s{kPriv, 3.0, kInf};
    const std::uint64_t key = (std::uint64_t{1} << 62) + 5;
    const std::vector<double> k1{1}, k2{2};
    EXPECT_EQ(p.t.spill_in(s, 3, key, k1, 10, 16, 1.0), 16);
    p.r.spill_in(s, 3, key, k1, 10, 16, 1.0);
    const NodeId n = p.t.entry_node(key);
    ASSERT_NE(n, kNoNode);
    EXPECT_EQ(p.t.spill_in(s, 3, key, k2, 11, 8, 2.0), 8);
    p.r.spill_in(s, 3, key, k2, 11, 8, 2.0);
    // Root plus one entry node: the second spill made no new slot.
    EXPECT_EQ(p.t.size(), 2u);
    EXPECT_EQ(p.t.node(n).len, 24);
    EXPECT_EQ(p.t.node(n).written, 2.0);
    EXPECT_EQ(p.t.node(n).write_order, 11u);
    EXPECT_EQ(p.t.node(n).keys, k1);  // a lengthening spill keeps the saved keys
    EXPECT_EQ(p.t.node(n).parent, kNoNode);
    EXPECT_FALSE(p.t.node(n).owner.has_value());
    // Once removed, the key maps nothing and the next spill makes a new entry node.
    p.t.shorten(n, 24);
    // Removing the node erases its key from the map, so entry_node answers kNoNode.
    p.r.shorten(n, 24);
    EXPECT_EQ(p.t.entry_node(key), kNoNode);
    EXPECT_EQ(difference(p.t, p.r, {key}), "");
}

// A spill without a key continues the private run for writer 3. Where it goes depends on who holds
// that run.
TEST(CacheSpill, WithoutEntryTheRunIsContinuedAtItsEnd) {
    struct Case {
        const char* name;
        std::uint64_t holder;  // 0: nobody holds the run
        double expect_root_len;
        std::size_t expect_nodes;
        bool expect_detached;
    };
    const Case cases[] = {
        {"unheld run: lengthened in place", 0, 24, 2, false},
        {"held by another: a Next child", 8, 16, 3, false},
        {"held only by its writer: detached, a new run", 3, 8, 3, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p;
        const Segment s{kPriv, 3.0, kInf};
        const std::vector<double> keys{0};
        p.t.spill_in(s, 3, std::nullopt, keys, 1, 16, 1.0);
        p.r.spill_in(s, 3, std::nullopt, keys, 1, 16, 1.0);
        const NodeId first = p.t.seg_child(kRoot, kPriv, 3.0);
        EXPECT_EQ(p.t.node(first).owner, std::optional<std::uint64_t>(3));
        // Holder 3 needs session 50 to lock first, since 3's private walk stops at a run only 3
        // holds.
        if (k.holder == 3) {
            p.lock({s}, 50, kInf);
            p.lock({s}, 3, kInf);
            p.unlock({first}, 50);
        } else if (k.holder != 0) {
            p.lock({s}, k.holder, kInf);
        }
        p.t.spill_in(s, 3, std::nullopt, keys, 2, 8, 2.0);
        p.r.spill_in(s, 3, std::nullopt, keys, 2, 8, 2.0);
        // The node under the root edge: the lengthened run, the original (when a Next child took
        // the units), or the new run after detaching.
        EXPECT_EQ(p.t.node(p.t.seg_child(kRoot, kPriv, 3.0)).len, k.expect_root_len);
        EXPECT_EQ(p.t.size(), k.expect_nodes);
        EXPECT_EQ(p.t.node(first).detached, k.expect_detached);
        p.same();
    }
}

// Runs a (10), b (20) and c (30) along 6's chain. Each later write needs the earlier runs held so
// it adds a Next child.
TEST(CacheDrop, FreesPrivateLeavesBottomUpAndStopsAtAHeldRun) {
    Pair p;
    const auto c = private_chain(6);
    // Three runs of 10, 20 and 30 along 6's private chain, each a Next child of the one before.
    p.write(c, {}, 6, 10, 1.0, 0);
    p.lock(c, 1, kInf);
    p.write(c, {}, 6, 30, 2.0, 1);
    p.lock(c, 2, kInf);
    p.write(c, {}, 6, 60, 3.0, 2);
    const NodeId a = p.t.seg_child(kRoot, kPriv, 6.0);
    const NodeId b = p.t.next_child(a);
    // a stays held by 1, while b and c are unheld; drop frees c and then b in two rounds, and
    // stops at a.
    p.unlock({a, b}, 2);  // 1 still holds a
    // Another session's private run is not touched.
    p.write(private_chain(7), {}, 7, 5, 1.0, 3);
    EXPECT_EQ(p.t.drop_owner(6), p.r.drop_owner(6));
    EXPECT_TRUE(p.t.node(a).alive);
    EXPECT_FALSE(p.t.node(b).alive);
    EXPECT_EQ(p.t.free_slots().size(), 2u);
    EXPECT_EQ(p.t.walk_total(private_chain(7), false, kInf, 7), 5);
    p.same();
    // Once a is let go of, dropping frees it too.
    p.unlock({a}, 1);
    // a is now unheld and childless, so a further drop frees its 10 units, and one more frees
    // nothing.
    EXPECT_EQ(p.t.drop_owner(6), 10);
    p.r.drop_owner(6);
    EXPECT_EQ(p.t.drop_owner(6), 0);
    p.r.drop_owner(6);
    p.same();
}

// Everything unlocked: three rounds free 30, 20 and 10, for 60, and leave the root bare.
TEST(CacheDrop, ReturnsTheUnitsOfEveryRoundInOrder) {
    Pair p;
    const auto c = private_chain(6);
    p.write(c, {}, 6, 10, 1.0, 0);
    p.lock(c, 1, kInf);
    p.write(c, {}, 6, 30, 2.0, 1);
    p.lock(c, 2, kInf);
    p.write(c, {}, 6, 60, 3.0, 2);
    p.unlock({p.t.seg_child(kRoot, kPriv, 6.0)}, 1);
    const NodeId a = p.t.seg_child(kRoot, kPriv, 6.0);
    p.unlock({a, p.t.next_child(a)}, 2);
    EXPECT_EQ(p.t.drop_owner(6), 60);
    p.r.drop_owner(6);
    EXPECT_EQ(p.t.leaf_count(), 0u);
    EXPECT_EQ(p.t.child_count(kRoot), 0u);
    p.same();
}

// The endless second segment gets 40 units below a parent of 16; only the 40 is a leaf.
TEST(CacheEvict, ALeafOfFortyLosesBlocksOfSixteenAndGoesWithTheLast) {
    Pair p;
    const std::vector<Segment> c{{1, 1.0, 16}, {2, 1.0, kInf}};
    p.write(c, {}, 1, 56, 1.0, 0);  // a parent of 16 and a leaf of 40 below it
    const NodeId parent = p.t.seg_child(kRoot, 1, 1.0);
    const NodeId leaf = p.t.seg_child(parent, 2, 1.0);
    ASSERT_EQ(p.t.leaves(), std::vector<NodeId>{leaf});
    std::vector<double> pieces;
    bool left = true;
    while (left) {
        const double take = std::min(16.0, p.t.node(leaf).len);
        pieces.push_back(take);
        // The cache answers with named fields, and the model with a tuple of the same three
        // values.
        const auto s = p.t.shorten(leaf, take);
        const auto [rl, rpl, rp] = p.r.shorten(leaf, take);
        EXPECT_EQ(s.left, rl);
        EXPECT_EQ(s.parent_leaf, rpl);
        EXPECT_EQ(s.parent, rp.value_or(kNoNode));
        EXPECT_EQ(s.parent, parent);
        left = s.left;
        EXPECT_EQ(s.parent_leaf, !left);  // the parent becomes a leaf with the last piece
        p.same();
    }
    EXPECT_EQ(pieces, (std::vector<double>{16, 16, 8}));
    EXPECT_FALSE(p.t.node(leaf).alive);
    EXPECT_EQ(p.t.leaves(), std::vector<NodeId>{parent});
}

// shorten_while hands each piece to the callback and keeps cutting while it answers true. A piece
// size of kInf takes the whole leaf at once.
TEST(CacheEvict, PiecesTakenInOneGoMatchPiecesTakenOneByOne) {
    struct Case {
        const char* name;
        double piece;
        double wanted;  // the pieces stop once this much is taken
        std::vector<double> pieces;
        bool left;
    };
    const Case cases[] = {
        {"stops after the first piece", 16, 10, {16}, true},
        {"stops after two pieces", 16, 32, {16, 16}, true},
        {"the last piece is short and removes the leaf", 16, 1000, {16, 16, 8}, false},
        {"no piece size: the whole leaf at once", kInf, 1, {40}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p;
        const std::vector<Segment> c{{1, 1.0, 16}, {2, 1.0, kInf}};
        p.write(c, {}, 1, 56, 1.0, 0);
        const NodeId parent = p.t.seg_child(kRoot, 1, 1.0);
        const NodeId leaf = p.t.seg_child(parent, 2, 1.0);
        std::vector<double> pieces;
        double taken = 0;
        // Records each piece handed out so the model can replay them one shorten at a time.
        const auto s = p.t.shorten_while(leaf, k.piece, [&](double units) {
            pieces.push_back(units);
            taken += units;
            return taken < k.wanted;
        });
        for (double units : pieces) p.r.shorten(leaf, units);
        EXPECT_EQ(pieces, k.pieces);
        EXPECT_EQ(s.left, k.left);
        EXPECT_EQ(s.parent_leaf, !k.left);
        EXPECT_EQ(s.parent, parent);
        EXPECT_EQ(p.t.node(leaf).alive, k.left);
        EXPECT_EQ(p.t.lru_leaf(), k.left ? leaf : parent);
        p.same();
    }
    // A run locked by session 2 is no leaf, so shorten_while is expected to throw on it.
    Trie t(kPriv);
    const std::vector<double> none;
    t.write(private_chain(1), {}, 1, 16, 1.0, none, 0);
    t.lock(private_chain(1), 2, 16);
    EXPECT_THROW(t.shorten_while(t.seg_child(kRoot, kPriv, 1.0), 8, [](double) { return true; }),
                 vorn::Fatal);  // held: not a leaf
}

// Two private leaves with chosen stamps. The earlier time wins, then the lower write order, then
// the lower index.
TEST(CacheEvict, LeastRecentlyWrittenOrderBreaksTiesByWriteOrderThenIndex) {
    struct Case {
        const char* name;
        double written_a, written_b;
        std::uint64_t order_a, order_b;
        bool expect_a;
    };
    const Case cases[] = {
        {"written at 3 before 5", 3, 5, 9, 1, true},
        {"written at 5 after 3", 5, 3, 1, 9, false},
        {"equal times: lower write order", 4, 4, 2, 1, false},
        {"all equal: lower index", 4, 4, 2, 2, true},
        {"-0.0 before +0.0", -0.0, 0.0, 5, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p;
        p.write(private_chain(1), {}, 1, 8, k.written_a, k.order_a);
        p.write(private_chain(2), {}, 2, 8, k.written_b, k.order_b);
        const NodeId a = p.t.seg_child(kRoot, kPriv, 1.0);
        const NodeId b = p.t.seg_child(kRoot, kPriv, 2.0);
        EXPECT_EQ(p.t.lru_leaf(), k.expect_a ? a : b);
        p.same();
        // Locking the chosen leaf makes the other one the choice; letting go restores it.
        const auto chosen = k.expect_a ? private_chain(1) : private_chain(2);
        // A locked leaf is no longer a leaf, so the choice moves to the other one and returns
        // after unlock.
        const Locked l = p.lock(chosen, 99, kInf);
        EXPECT_EQ(p.t.lru_leaf(), k.expect_a ? b : a);
        p.unlock(l.path, 99);
        EXPECT_EQ(p.t.lru_leaf(), k.expect_a ? a : b);
        p.same();
    }
}

// Frees n1, then n3, so the next two writes must land in n3 and then n1.
TEST(CacheArena, RemovedSlotsAreReusedMostRecentlyFreedFirst) {
    Pair p;
    for (std::uint64_t s = 1; s <= 3; ++s) p.write(private_chain(s), {}, s, 8, 1.0, s);
    const NodeId n1 = p.t.seg_child(kRoot, kPriv, 1.0);
    const NodeId n3 = p.t.seg_child(kRoot, kPriv, 3.0);
    p.t.remove(n1);
    p.r.remove(n1);
    p.t.remove(n3);
    p.r.remove(n3);
    p.write(private_chain(4), {}, 4, 8, 2.0, 9);
    EXPECT_EQ(p.t.seg_child(kRoot, kPriv, 4.0), n3);
    p.write(private_chain(5), {}, 5, 8, 2.0, 10);
    EXPECT_EQ(p.t.seg_child(kRoot, kPriv, 5.0), n1);
    // The reused slot starts with no holders left over from its previous node.
    EXPECT_EQ(p.t.node(n1).holders.size(), 0u);
    p.same();
}

// Each misuse below is expected to throw vorn::Fatal rather than change the trie.
TEST(CacheFatal, BrokenCallsAreInternalErrors) {
    Trie t(kPriv);
    const auto c = private_chain(1);
    const std::vector<double> none;
    t.write(c, {}, 1, 16, 1.0, none, 0);
    const NodeId run = t.seg_child(kRoot, kPriv, 1.0);
    // Locking 8 of 16 splits the unheld run, so run gets a Next child and stops being a leaf.
    t.lock(c, 2, 8);  // split: run has a child now
    EXPECT_THROW(t.remove(run), vorn::Fatal);               // has children
    EXPECT_THROW(t.remove(kRoot), vorn::Fatal);             // the root
    EXPECT_THROW(t.unlock(std::vector<NodeId>{run}, 3), vorn::Fatal);  // not a holder
    EXPECT_THROW(t.shorten(run, 1), vorn::Fatal);           // not a leaf
    EXPECT_THROW(t.node(12345), vorn::Fatal);               // out of range
    const NodeId rest = t.next_child(run);
    // Shortening the whole 8 removes rest, so a second remove finds a dead slot.
    t.shorten(rest, 8);
    EXPECT_THROW(t.remove(rest), vorn::Fatal);              // already removed
}

// ================================================================================================
// Randomized sequences against the model

struct Part {
    // serial, the chain it admitted and the path it locked, kept until release unlocks that path
    // and writes.
    std::uint64_t serial;
    std::vector<Segment> chain;
    std::vector<NodeId> path;
};

class Driver {
public:
    // Every sequence depends only on the seed, so a failing seed replays exactly.
    explicit Driver(std::uint64_t seed) : rng_(seed) {}

    // Runs `steps` random operations; returns the first disagreement, or "".
    std::string run(int steps) {
        // Each step picks one operation and then compares the whole state, including the entry
        // keys used so far.
        for (int k = 0; k < steps; ++k) {
            // Time advances by 0, 0.5 or 1, so equal stamps occur and the write-order and index
            // tie-breaks get exercised.
            time_ += pick({0.0, 0.5, 1.0});
            // Weights out of 100: query 14, admit 26, release 26, evict 16, spill 11, drop 7.
            const int op = static_cast<int>(below(100));
            std::string what;
            if (op < 14)
                what = query();
            else if (op < 40)
                what = admit();
            else if (op < 66)
                what = release();
            else if (op < 82)
                what = evict();
            else if (op < 93)
                what = spill();
            else
                what = drop();
            // An EXPECT failing inside the operation ends the run at once, so the report names the
            // first bad step.
            if (::testing::Test::HasFailure()) return "step " + std::to_string(k) + " " + what;
            const std::string d = difference(t_, r_, entry_keys_);
            if (!d.empty()) return "step " + std::to_string(k) + " after " + what + ": " + d;
        }
        return "";
    }

private:
    // Uniform over 0..n-1; every caller passes a non-empty size.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    template <class T>
    T pick(std::initializer_list<T> xs) {
        // One element of the list chosen uniformly.
        return *(xs.begin() + below(xs.size()));
    }
    // Only five sessions, so chains, holders and owners collide often.
    std::uint64_t session() { return 1 + below(5); }

    // One chain in ten is some session's private chain, possibly not the caller's, and a third of
    // the rest is the caller's own. Otherwise it is one to three shared segments with ids 1 or 2,
    // keys including both zeros and a NaN, fractional and very short lengths, and an endless last
    // segment one time in four.
    std::vector<Segment> chain(std::uint64_t serial) {
        if (below(10) == 0) return private_chain(session());  // possibly another's
        if (below(3) == 0) return private_chain(serial);
        const double nan = std::bit_cast<double>(0x7ff8000000000123ull);
        std::vector<Segment> c;
        const std::size_t n = 1 + below(3);
        for (std::size_t i = 0; i < n; ++i) {
            Segment s;
            s.id = pick<std::uint64_t>({1, 2});
            s.key = pick({0.0, -0.0, 1.0, 2.0, nan});
            s.len = pick({8.0, 10.0, 16.0, 24.0, 40.0, 7.5, 1e-12});
            if (i + 1 == n && below(4) == 0) s.len = kInf;
            c.push_back(s);
        }
        return c;
    }

    // Keys saved by this session's writes and cuts: its serial and the current time.
    std::vector<double> keys(std::uint64_t serial) { return {static_cast<double>(serial), time_}; }

    // Changes nothing. It compares the out-parameter walk, next_on, walk_total and locked_along
    // for a random chain, mode and limit.
    std::string query() {
        const std::uint64_t s = session();
        const auto c = chain(s);
        const bool priv = below(2) == 0;
        const double limit = pick({kInf, 0.0, 5.0, 10.0, 16.0, 23.5, 100.0});
        Walked a;
        t_.walk(c, priv, limit, s, a);
        const RefWalked b = r_.walk(c, priv, limit, s);
        EXPECT_EQ(walk_difference(a, b), "");
        EXPECT_EQ(t_.next_on(c, a), r_.next_on(c, b).value_or(kNoNode));
        EXPECT_EQ(bits(t_.walk_total(c, priv, limit, s)), bits(b.total));
        EXPECT_EQ(bits(t_.locked_along(c, s, limit)), bits(r_.locked_along(c, s, limit)));
        return "query";
    }

    // Locks up to the smaller of a random cap and what a private walk matches. Whenever less than
    // the match is taken, the session's own remainder is cut off as an entry under a new key.
    std::string admit() {
        const std::uint64_t s = session();
        Part part{s, chain(s), {}};
        const double matched = t_.walk_total(part.chain, true, kInf, s);
        const double cap = pick({kInf, 0.0, 8.0, 10.0, 16.0, 30.0});
        const double take = std::min(cap, matched);
        const Locked a = t_.lock(part.chain, s, take);
        const Locked b = r_.lock(part.chain, s, take);
        EXPECT_EQ(bits(a.total), bits(b.total));
        EXPECT_EQ(bits(a.fresh), bits(b.fresh));
        EXPECT_EQ(a.path, b.path);
        if (take < matched - kAmountEps) {
            // Keys count up from one value, so each cut is distinct, and they are recorded for
            // difference to check.
            const std::uint64_t key = (std::uint64_t{1} << 62) + next_cut_++;
            entry_keys_.push_back(key);
            const auto k = keys(s);
            t_.cut(part.chain, key, s, k, a.total);
            r_.cut(part.chain, key, s, k, a.total);
        }
        part.path = a.path;
        parts_.push_back(std::move(part));
        return "admit";
    }

    // Takes out a random part, unlocks its path, and four times in five writes a target for its
    // chain with the path as the held runs.
    std::string release() {
        if (parts_.empty()) return "release (none)";
        const std::size_t i = below(parts_.size());
        Part part = std::move(parts_[i]);
        parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(i));
        // Half the releases bring the leaves up to date once, after the unlock and the write.
        const bool batch = below(2) == 0;
        // Inside a batch, leaf questions are refused until end_batch; the state must still match
        // afterwards.
        if (batch) t_.begin_batch();
        const auto ua = t_.unlock(part.path, part.serial);
        const auto ub = r_.unlock(part.path, part.serial);
        EXPECT_EQ(bits(ua.unheld), bits(ub.first));
        EXPECT_EQ(bits(ua.freed), bits(ub.second));
        if (below(5) != 0) {
            const double target = pick({0.0, 1e-12, 5.0, 8.0, 16.0, 24.0, 33.0, 64.0});
            const auto k = keys(part.serial);
            const double a = t_.write(part.chain, part.path, part.serial, target, time_, k, seq_);
            const double b = r_.write(part.chain, part.path, part.serial, target, time_, k, seq_);
            ++seq_;
            EXPECT_EQ(bits(a), bits(b));
        }
        if (batch) {
            EXPECT_THROW(t_.lru_leaf(), vorn::Fatal);  // no leaf question inside a batch
            t_.end_batch();
            return "release (batch)";
        }
        return "release";
    }

    // Shortens either the cache's least recently written leaf or a random model leaf. The piece is
    // either 16 or the whole leaf.
    std::string evict() {
        const std::vector<NodeId> leaves = r_.leaves();
        if (leaves.empty()) return "evict (none)";
        const NodeId n = below(2) == 0 ? t_.lru_leaf() : leaves[below(leaves.size())];
        const double piece = below(2) == 0 ? 16.0 : r_.nodes[n].len;
        const double take = std::min(piece, r_.nodes[n].len);
        const auto a = t_.shorten(n, take);
        const auto [left, parent_leaf, parent] = r_.shorten(n, take);
        EXPECT_EQ(a.left, left);
        EXPECT_EQ(a.parent_leaf, parent_leaf);
        EXPECT_EQ(a.parent, parent.value_or(kNoNode));
        return "evict";
    }

    // Half the spills use an entry key from a small pool, kOrphanEntry included, so repeats
    // lengthen an existing entry node.
    std::string spill() {
        const std::uint64_t w = session();
        std::optional<std::uint64_t> entry;
        if (below(2) == 0) {
            entry = pick<std::uint64_t>({std::uint64_t{1} << 62, (std::uint64_t{1} << 62) + 1,
                                         kOrphanEntry, 7});
            entry_keys_.push_back(*entry);
        }
        const Segment s{kPriv, static_cast<double>(w), kInf};
        const double units = pick({1.0, 8.0, 16.5, 1e-12});
        const auto k = keys(w);
        EXPECT_EQ(bits(t_.spill_in(s, w, entry, k, seq_, units, time_)),
                  bits(r_.spill_in(s, w, entry, k, seq_, units, time_)));
        ++seq_;
        return "spill";
    }

    // Frees one random session's own plain runs; both sides must report the same units.
    std::string drop() {
        const std::uint64_t s = session();
        EXPECT_EQ(bits(t_.drop_owner(s)), bits(r_.drop_owner(s)));
        return "drop";
    }

    std::mt19937_64 rng_;
    Trie t_{kPriv};
    RefTrie r_{kPriv};
    std::vector<Part> parts_;
    std::vector<std::uint64_t> entry_keys_;
    std::uint64_t next_cut_ = 0;
    // Write order shared by writes and spills, increasing by one each time, so no two stamps tie
    // on it.
    std::uint64_t seq_ = 0;
    double time_ = 0;
};

// 300 seeds, each with 400 steps; the first disagreement names its seed and step.
TEST(CacheRandomized, EveryOperationMatchesThePlainModel) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        Driver d(seed);
        const std::string diff = d.run(400);
        ASSERT_EQ(diff, "") << "seed " << seed;
    }
}

// Many sessions with their own private chains: the root fans out to all of them, which the
// edge index must keep straight through removals and slot reuse.
TEST(CacheRandomized, WideFanOutUnderChurnMatchesThePlainModel) {
    // Two hundred sessions, each locking its private chain on one visit and releasing it on the
    // next.
    std::mt19937_64 rng(42);
    Pair p;
    std::vector<std::vector<NodeId>> held(200);
    for (int step = 0; step < 4000; ++step) {
        const std::uint64_t s = 1 + rng() % 200;
        auto& path = held[s - 1];
        const auto c = private_chain(s);
        const double t = step * 0.25;
        if (path.empty()) {
            // Nothing cached to lock yet, so a fresh run of 1 to 40 units is written for the
            // session.
            path = p.lock(c, s, kInf).path;
            if (path.empty()) p.write(c, {}, s, static_cast<double>(1 + rng() % 40), t, step);
        } else {
            p.unlock(path, s);
            // The held path goes into the write, so a zero target, chosen one time in three, frees
            // the session's own runs.
            p.write(c, path, s, static_cast<double>(rng() % 3 == 0 ? 0 : rng() % 64), t, step);
            path.clear();
        }
        // Now and then the least recently written leaf loses up to 16 units, making room and
        // churning slots.
        if (rng() % 5 == 0 && p.t.leaf_count() > 0) {
            const NodeId n = p.t.lru_leaf();
            const double take = std::min(16.0, p.t.node(n).len);
            p.t.shorten(n, take);
            p.r.shorten(n, take);
        }
        if (rng() % 17 == 0) {
            EXPECT_EQ(bits(p.t.drop_owner(s)), bits(p.r.drop_owner(s)));
        }
        // A full comparison every 50 steps keeps the test fast; per-step answers are still checked
        // through Pair.
        if (step % 50 == 0) {
            const std::string d = difference(p.t, p.r, {});
            ASSERT_EQ(d, "") << "step " << step;
        }
        ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
    }
    EXPECT_EQ(difference(p.t, p.r, {}), "");
}

}  // namespace
