// Reducing a session to the one server call it makes: finding the calls, comparing them, and
// building the derived program.

#include "view/deployment/request.hpp"

#include "ir/json/stmt_codec.hpp"
#include "ir/opened_blocks.hpp"
#include "platform/assert.hpp"
#include "platform/stack_guard.hpp"
#include "view/stop.hpp"

namespace vorn::view::deployment {

namespace {

using S = ir::CStmt;

const ir::Block& block_at(const ir::Program& p, ir::BlockIdx b) {
    VORN_ASSERT(b < p.blocks.size(), "block index out of range");
    return p.blocks[b];
}

// The nested-block indices of a statement, in comparison order (then-block before else-block).
std::vector<ir::BlockIdx*> nested(S& s) {
    // Pointers into `s`, valid only while `s` lives; `each_opened_block` needs a mutable
    // statement, so const callers go through a copy.
    std::vector<ir::BlockIdx*> out;
    ir::each_opened_block(s, [&](ir::BlockIdx& b) { out.push_back(&b); });
    return out;
}

std::vector<ir::BlockIdx> nested_of(const S& s) {
    S copy = s;
    std::vector<ir::BlockIdx> out;
    for (auto* b : nested(copy)) out.push_back(*b);
    return out;
}

ir::json::Value zeroed_value(const S& s) {
    S copy = s;
    // Nested block indices are set to 0 before serializing, so two statements compare by their own
    // fields wherever their bodies are stored; `same_stmts` compares the bodies separately.
    for (auto* b : nested(copy)) *b = 0;
    return ir::json::serialize(copy);
}

// Two holds take the same pool references: first member, member count and index expression.
bool same_pools(const S& a, const S& b) {
    auto* ha = a.as<S::Hold>();
    auto* hb = b.as<S::Hold>();
    VORN_ASSERT(ha && hb, "internal error: entered unreachable code: only holds are pushed");
    // Only the pool references are compared, in order; the holds' bodies and other fields are not.
    if (ha->pools.size() != hb->pools.size()) return false;
    for (std::size_t i = 0; i < ha->pools.size(); ++i) {
        const ir::CRef& x = ha->pools[i].pool;
        const ir::CRef& y = hb->pools[i].pool;
        if (x.base != y.base || x.count != y.count || x.index != y.index) return false;
    }
    return true;
}

// Copies `from[first, end)` onto the end of `to` one element at a time, looking at the stop
// between them: the statements and stages are most of a large program, whose copy takes a while
// when its memory is new.
template <class T>
void copy_looking(std::vector<T>& to, const std::vector<T>& from, std::size_t first, std::size_t end) {
    to.reserve(to.size() + (end - first));
    for (std::size_t i = first; i < end; ++i) {
        look();
        to.push_back(from[i]);
    }
}

template <class T>
void copy_looking(std::vector<T>& to, const std::vector<T>& from) {
    copy_looking(to, from, 0, from.size());
}

std::vector<S> run_of(const ir::Program& p, const Site& s) {
    const ir::Block& b = block_at(p, s.block);
    VORN_ASSERT(s.start <= s.end && s.end <= b.size(), "a run lies within its block");
    std::vector<S> run;
    copy_looking(run, b, s.start, s.end);
    return run;
}

// A copy of the program, made looking at the stop (see `copy_looking`).
ir::Program looking_copy(const ir::Program& p) {
    // Plain fields are assigned; sides, pools, stages and each block's statements go through
    // `copy_looking`.
    ir::Program d;
    d.version = p.version;
    d.attrs = p.attrs;
    d.attr_types = p.attr_types;
    copy_looking(d.sides, p.sides);
    d.observes = p.observes;
    copy_looking(d.pools, p.pools);
    copy_looking(d.stages, p.stages);
    d.arrival = p.arrival;
    d.trace = p.trace;
    d.trace_ordered = p.trace_ordered;
    d.init = p.init;
    d.turn = p.turn;
    d.session = p.session;
    d.blocks.reserve(p.blocks.size());
    for (const ir::Block& b : p.blocks) copy_looking(d.blocks.emplace_back(), b);
    d.horizon = p.horizon;
    d.warmup = p.warmup;
    d.seed = p.seed;
    d.arrivals = p.arrivals;
    d.slot_cached = p.slot_cached;
    d.slot_serial = p.slot_serial;
    d.slot_turn = p.slot_turn;
    d.slot_new = p.slot_new;
    d.slot_out = p.slot_out;
    d.slot_think = p.slot_think;
    d.slot_more = p.slot_more;
    d.slot_forced = p.slot_forced;
    d.slot_computed = p.slot_computed;
    d.hidden = p.hidden;
    d.gauges = p.gauges;
    d.claims = p.claims;
    d.registers = p.registers;
    d.routes = p.routes;
    return d;
}

bool repeats(const ir::Program& p, const Site& a, const Site& b) {
    // Two call sites repeat when their enclosing holds take the same pools, level by level, and
    // their runs hold the same statements.
    if (a.holds.size() != b.holds.size()) return false;
    for (std::size_t i = 0; i < a.holds.size(); ++i)
        if (!same_pools(a.holds[i], b.holds[i])) return false;
    return same_stmts(p, run_of(p, a), run_of(p, b));
}

}  // namespace

void sites(const ir::Program& p, ir::BlockIdx block, std::vector<S>& stack, std::vector<Site>& out) {
    // Deep nesting continues on a larger stack rather than overflowing.
    if (platform::stack_low()) return platform::on_more_stack([&] { sites(p, block, stack, out); });
    const ir::Block& stmts = block_at(p, block);
    VORN_ASSERT(block < p.sides.size() && p.sides[block].size() == stmts.size(), "every statement has a side");
    const auto& side = p.sides[block];
    for (std::size_t i = 0; i < stmts.size();) {
        // A maximal run of consecutive server statements becomes one site, taken whole: blocks
        // nested inside it are not searched for further sites.
        if (side[i] == ir::Side::Server) {
            std::size_t end = i;
            while (end < stmts.size() && side[end] == ir::Side::Server) ++end;
            out.push_back(Site{stack, block, i, end});
            i = end;
            continue;
        }
        const S& s = stmts[i];
        if (auto* h = s.as<S::Hold>()) {
            // Holds are pushed while their body is searched, so each site records the holds around
            // it, outermost first; other statements are searched through without being recorded.
            stack.push_back(s);
            sites(p, h->body, stack, out);
            stack.pop_back();
        } else {
            for (ir::BlockIdx b : nested_of(s)) sites(p, b, stack, out);
        }
        ++i;
    }
}

bool same_stmts(const ir::Program& p, const std::vector<S>& a, const std::vector<S>& b) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return same_stmts(p, a, b); });
    if (a.size() != b.size()) return false;
    // Statements must match in their zeroed form and then, block by block, in every nested body.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(zeroed_value(a[i]) == zeroed_value(b[i]))) return false;
        auto na = nested_of(a[i]), nb = nested_of(b[i]);
        for (std::size_t k = 0; k < na.size(); ++k)
            if (!same_stmts(p, block_at(p, na[k]), block_at(p, nb[k]))) return false;
    }
    return true;
}

std::optional<ir::Program> request(const ir::Program& p) {
    std::vector<S> stack;
    std::vector<Site> calls;
    sites(p, p.session, stack, calls);
    std::vector<const Site*> kept;
    for (const Site& c : calls) {
        look();
        bool repeat = false;
        // Each call is kept unless it repeats one kept earlier, so identical calls under the same
        // holds in two branches count once.
        for (const Site* k : kept) repeat = repeat || repeats(p, *k, c);
        if (!repeat) kept.push_back(&c);
    }
    // No server call, or several distinct ones, leaves the program unreduced.
    if (kept.size() != 1) return std::nullopt;
    const Site& call = *kept.front();

    ir::Program d = looking_copy(p);
    // The call's run becomes a new block r whose statements are all server-side.
    const ir::BlockIdx r = d.blocks.size();
    d.blocks.push_back(run_of(p, call));
    d.sides.emplace_back(d.blocks.back().size(), ir::Side::Server);
    for (ir::Route& route : d.routes) {
        // Routes lying wholly inside the run move to r with offsets from its start: for a run [4,
        // 9), a route from 5 to 7 becomes 1 to 3.
        if (route.block != call.block || route.from < call.start || route.to > call.end) continue;
        route.block = r;
        route.from -= call.start;
        route.to -= call.start;
    }
    ir::BlockIdx inner = r;
    // The holds are rebuilt innermost first, each copy wrapping the block made before it in a new
    // one-statement workload block; the outermost becomes the session, and with no holds the
    // session is r itself.
    for (auto h = call.holds.rbegin(); h != call.holds.rend(); ++h) {
        S copy = *h;
        auto* hold = copy.as<S::Hold>();
        VORN_ASSERT(hold, "internal error: entered unreachable code: only holds are pushed");
        hold->body = inner;
        inner = d.blocks.size();
        d.blocks.push_back({std::move(copy)});
        d.sides.push_back({ir::Side::Workload});
    }
    d.session = inner;
    return d;
}

}  // namespace vorn::view::deployment
