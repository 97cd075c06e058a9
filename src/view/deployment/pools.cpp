// Pool titles and notes, and the graph's queries about which pools are drawn at a column.

#include "view/deployment/pools.hpp"

#include <algorithm>
#include <string_view>

#include "ir/print.hpp"
#include "platform/assert.hpp"
#include "platform/num_text.hpp"
#include "platform/template.hpp"
#include "platform/unicode.hpp"
#include "view/deployment/net.hpp"

namespace vorn::view::deployment {

namespace {

// The first engine, in stage order, whose KV memory is `pool`.
const ir::CStage* memory_owner(const ir::Program& p, ir::PoolIdx pool) {
    for (const auto& s : p.stages)
        if (auto* step = s.step(); step && step->memory == pool) return &s;
    return nullptr;
}

const std::string& stage_name(const ir::Program& p, ir::StageIdx s) {
    VORN_ASSERT(s < p.stages.size(), "stage index out of range");
    return p.stages[s].name;
}

// Counted in characters decoded as UTF-8, not in bytes.
constexpr std::size_t kQueueKeysMax = 40;

// Keys longer than the limit are cut at the last blank within it and end in " …".
std::string shorten(std::string keys) {
    std::vector<std::size_t> starts;  // byte offset of each character
    // Decodes at most 41 character starts, just enough to tell whether the keys exceed the limit.
    for (std::size_t at = 0; at < keys.size() && starts.size() <= kQueueKeysMax;) {
        starts.push_back(at);
        at += platform::decode_utf8(keys, at).len;
    }
    if (starts.size() <= kQueueKeysMax) return keys;
    // The head is the first 40 characters; a head with no blank in it is kept whole, cut mid-word.
    std::string head = keys.substr(0, starts[kQueueKeysMax]);
    if (auto blank = head.rfind(' '); blank != std::string::npos) head.resize(blank);
    // Trailing white space is then trimmed one character at a time, stepping back over UTF-8
    // continuation bytes (10xxxxxx) to each character's first byte.
    while (!head.empty()) {
        std::size_t last = head.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(head[last]) & 0xC0) == 0x80) --last;
        if (!platform::is_white_space(platform::decode_utf8(head, last).cp)) break;
        head.resize(last);
    }
    // For 45 ASCII characters whose last blank within the first 40 is at byte 37, bytes 0 to 36
    // are kept and " …" is appended.
    return platform::fill("{} …", {head});
}

}  // namespace

std::string show_keys(const ir::Program& p, const std::vector<ir::CExpr>& keys) {
    // Empty keys give an empty string.
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        ir::write_expr(p, out, keys[i], 0, ir::default_namer, ir::NameForm::Raw);
    }
    return out;
}

std::string pool_title(const ir::Program& p, ir::PoolIdx pool) {
    VORN_ASSERT(pool < p.pools.size(), "pool index out of range");
    const auto& cp = p.pools[pool];
    // An engine's memory wins over `admit_via`: a pool with both is titled by the engine.
    if (auto* owner = memory_owner(p, pool)) return platform::fill("pool {} on {}'s device", {cp.name, owner->name});
    if (cp.admit_via) return platform::fill("pool {} on {}", {cp.name, stage_name(p, *cp.admit_via)});
    return platform::fill("pool {}", {cp.name});
}

std::vector<std::string> pool_notes(const ir::Program& p, ir::PoolIdx pool, bool cached) {
    VORN_ASSERT(pool < p.pools.size(), "pool index out of range");
    const auto& cp = p.pools[pool];
    std::vector<std::string> lines;
    // The cap line always comes first; each other line appears only when its field is set.
    lines.push_back(platform::fill("cap {}", {ir::show_num(cp.cap)}));
    if (cp.block) lines.push_back(platform::fill("block {}", {ir::show_num(*cp.block)}));
    if (cp.queue) lines.push_back(platform::fill("queue by ({})", {shorten(show_keys(p, *cp.queue))}));
    if (cp.queue_every) lines.push_back(platform::fill("queue every ({})", {platform::shortest_plain(*cp.queue_every)}));
    if (cached) {
        // Any eviction other than `By` is written as lru.
        if (auto* by = std::get_if<ir::CEvict::By>(&cp.evict.v))
            lines.push_back(platform::fill("evict by ({})", {show_keys(p, by->keys)}));
        else
            lines.push_back("evict lru");
    }
    // Preemption forms other than lifo, By and Leases write no line.
    if (ir::Preempt::is_lifo(cp.preempt)) {
        lines.push_back("preempt lifo");
    } else if (auto* by = std::get_if<ir::Preempt::By>(&cp.preempt.v)) {
        lines.push_back(platform::fill("preempt by ({}){}", {show_keys(p, by->keys), by->tail ? " requeue tail" : ""}));
    } else if (auto* leases = std::get_if<ir::Preempt::Leases>(&cp.preempt.v)) {
        std::string every = leases->every ? platform::fill(" every ({})", {platform::shortest_plain(*leases->every)}) : "";
        std::string suspend =
            leases->suspend ? platform::fill(" suspend by ({})", {show_keys(p, *leases->suspend)}) : "";
        lines.push_back(platform::fill("preempt leases by ({}){}{}", {show_keys(p, leases->keys), every, suspend}));
    }
    // Written only when the title names the engine's device; a pool without an engine already
    // names its admitting stage in the title.
    if (memory_owner(p, pool) && cp.admit_via)
        lines.push_back(platform::fill("admitted by {}", {stage_name(p, *cp.admit_via)}));
    if (cp.reserve_held) lines.push_back("reserve held");
    return lines;
}

// ---------------------------------------------------------------------------------------------
// The graph's pool queries.

std::optional<std::size_t> Net::instance_of(NodeIdx node) const {
    // Linear scan; the first instance listing the column wins.
    for (std::size_t i = 0; i < instances.size(); ++i)
        if (std::ranges::find(instances[i].nodes, node) != instances[i].nodes.end()) return i;
    return std::nullopt;
}

bool Net::spans(const std::vector<NodeIdx>& span) const {
    if (instances.empty()) return false;
    // The span collapses into runs of neighbouring columns with the same owner, no owner counting
    // as one owner too; it spans only with exactly two owned, different runs: owners A, A, B span,
    // while A, none, B and A, B, A do not.
    std::vector<std::optional<std::size_t>> runs;
    for (NodeIdx n : span) {
        auto in = instance_of(n);
        if (runs.empty() || runs.back() != in) runs.push_back(in);
    }
    return runs.size() == 2 && runs[0] && runs[1] && *runs[0] != *runs[1];
}

bool Net::crosses(const std::vector<NodeIdx>& span) const {
    if (instances.empty()) return false;
    if (spans(span)) return true;
    // Besides spanning, a span crosses when one of its columns lies in a members-only instance and
    // another of its columns lies outside that instance, in no instance included.
    for (NodeIdx n : span) {
        auto in = instance_of(n);
        if (!in || !instances[*in].members_only) continue;
        for (NodeIdx m : span)
            if (instance_of(m) != in) return true;
    }
    return false;
}

namespace {

bool holds_column(const std::vector<NodeIdx>& span, NodeIdx node) {
    return std::ranges::find(span, node) != span.end();
}

}  // namespace

std::vector<ir::PoolIdx> Net::drawn_pools(NodeIdx node) const {
    VORN_ASSERT(node < nodes.size(), "column index out of range");
    auto own = instance_of(node);
    bool crossing = false;
    for (const auto& span : flow_spans) {
        if (!holds_column(span, node)) continue;
        // A column on any spanning flow draws no pools at all.
        if (spans(span)) return {};
        if (own && instances[*own].members_only && crosses(span)) crossing = true;
    }
    std::vector<ir::PoolIdx> out;
    for (ir::PoolIdx p : nodes[node].held) {
        std::optional<std::size_t> lister;
        for (std::size_t i = 0; i < instances.size() && !lister; ++i)
            if (std::ranges::find(instances[i].pools, p) != instances[i].pools.end()) lister = i;
        // A pool some instance lists is drawn only at columns of the first instance listing it; a
        // pool no instance lists is drawn unless a flow through the column crosses out of its
        // members-only instance.
        if (lister ? lister == own : !crossing) out.push_back(p);
    }
    return out;
}

std::vector<ir::PoolIdx> Net::resident_pools(NodeIdx node) const {
    VORN_ASSERT(node < nodes.size(), "column index out of range");
    // A column without a stage has no resident pools.
    if (!nodes[node].stage) return {};
    auto on_spanning_flow = [&](NodeIdx m) {
        return std::ranges::any_of(flow_spans, [&](const auto& span) { return holds_column(span, m) && spans(span); });
    };
    // A pool is shared when a hold span that has the cell (pool, node) also has the same pool at
    // another column not on any spanning flow.
    auto shared = [&](ir::PoolIdx p) {
        for (const auto& h : holds) {
            if (std::ranges::find(h.cells, std::pair{p, node}) == h.cells.end()) continue;
            for (auto [q, m] : h.cells)
                if (q == p && m != node && !on_spanning_flow(m)) return true;
        }
        return false;
    };
    std::vector<ir::PoolIdx> out;
    for (ir::PoolIdx p : drawn_pools(node))
        if (!shared(p)) out.push_back(p);
    return out;
}

}  // namespace vorn::view::deployment
