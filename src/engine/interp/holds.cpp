// Asking for a hold: the `hold` and `drop` statements, the wanted list and the prefix chain a hold
// asks with, queuing a hold in its pool (or refusing one that can never fit), and leaving a queue.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/interp/siphash.hpp"
#include "ir/json/expr_codec.hpp"
#include "ir/print.hpp"
#include "ir/search.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/saturate.hpp"

namespace vorn::engine::interp {

namespace {

double up_to_block(const PoolState& p, double x) { return p.block ? std::ceil(x / *p.block) * *p.block : x; }

// Whether an amount may change while its hold waits, remembered for the expression asked last
// (the program's expressions stay put for the whole run).
bool moves_while_waiting(PoolScratch& sc, const ir::CExpr& e) {
    if (sc.last_amount != &e) {
        sc.last_amount = &e;
        sc.last_amount_moves = ir::moves(e) != nullptr;
    }
    return sc.last_amount_moves;
}

}  // namespace

Pending Interp::pending_of(std::uint64_t slot, const ir::CStmt::Hold& h) {
    Pending p;
    if (h.lease) {
        p.lease_pool = ref_index(h.lease->pool, EvalCtx::of(slot));
        p.lease_expr = &h.lease->limit;
    }
    p.wanted = wanted(h.pools, slot);
    p.prefix = chain_of(h.prefix, slot);
    p.reuse = h.reuse ? &*h.reuse : nullptr;
    p.cache = h.cache ? &*h.cache : nullptr;
    p.body = h.body;
    p.queued_at = now;
    return p;
}

void Interp::exec_hold(std::uint64_t slot, const ir::CStmt::Hold& h) { enqueue_hold(slot, pending_of(slot, h), false); }

void Interp::exec_drop(std::uint64_t slot, const ir::CStmt::Drop& d) {
    const std::uint64_t pool = ref_index(d.pool, EvalCtx::of(slot));
    PoolState& p = pools[pool];
    p.cached -= p.cache.drop_owner(sessions[slot].serial);
}

std::vector<Wanted> Interp::wanted(const std::vector<ir::HoldPool>& clauses, std::uint64_t slot) {
    std::vector<Wanted> out;
    if (!pool_scratch_.spare_wanted.empty()) {
        out = std::move(pool_scratch_.spare_wanted.back());
        pool_scratch_.spare_wanted.pop_back();
        out.clear();
    }
    out.reserve(clauses.size());
    for (const ir::HoldPool& c : clauses) {
        const std::uint64_t pool = ref_index(c.pool, EvalCtx::of(slot));
        if (!error) {
            for (const Wanted& w : out) {
                if (w.pool != pool) continue;
                fail(fmt::format("`{}` and `{}` name the same member, `{}`: a hold takes each pool once",
                                 ir::show_pool_ref(program, w.clause->pool), ir::show_pool_ref(program, c.pool),
                                 platform::clipped(display_name(program.pools[pool]))));
                break;
            }
        }
        Wanted w;
        w.clause = &c;
        w.units_expr = &c.units;
        w.pool = pool;
        w.units = amount(c.units, slot, "hold ", program.pools[pool].name);
        w.reserve_expr = c.reserve ? &*c.reserve : nullptr;
        out.push_back(w);
    }
    return out;
}

Chain Interp::chain_of(const std::optional<std::vector<ir::PrefixSeg>>& prefix, std::uint64_t slot) {
    std::vector<Segment>& chain = pool_scratch_.segments;
    chain.clear();
    if (!prefix) {
        chain.push_back(Segment{program.slot_serial, static_cast<double>(sessions[slot].serial), kInf});
        return shared_chain(slot, chain);
    }
    for (std::size_t i = 0; i < prefix->size(); ++i) {
        const ir::PrefixSeg& seg = (*prefix)[i];
        const double k = eval(seg.key, EvalCtx::of(slot), Stream::Default);
        const double x = eval(seg.len, EvalCtx::of(slot), Stream::Default);
        const bool last = i + 1 == prefix->size();
        const bool bad = x < 0 || x != x || k != k || (std::isinf(x) && !last);
        if (bad) {
            fail(fmt::format("a `prefix` segment is ({}: {}): a key is a number, a length is not negative, and only "
                             "the last segment is endless",
                             platform::shortest_plain(k), platform::shortest_plain(x)));
            continue;
        }
        if (!(x > 0)) continue;
        std::uint64_t id = 0;
        if (const auto* a = seg.key.as<ir::CExpr::Attr>()) {
            id = a->slot;
        } else {
            // The identifier of a computed key: a hash of the expression's canonical text with the
            // top bit set, so that it never equals an attribute slot. Worked out once per
            // expression of the program.
            PoolScratch& sc = pool_scratch_;
            if (sc.last_seg_key != &seg.key) {
                auto it = sc.seg_ids.find(&seg.key);
                if (it == sc.seg_ids.end()) {
                    const std::string text = ir::json::write_text(seg.key);
                    it = sc.seg_ids.emplace(&seg.key, siphash<1, 3>(0, 0, text) | (std::uint64_t{1} << 63)).first;
                }
                sc.last_seg_key = &seg.key;
                sc.last_seg_id = it->second;
            }
            id = sc.last_seg_id;
        }
        chain.push_back(Segment{id, k, x});
    }
    return shared_chain(slot, chain);
}

namespace {

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_chain(std::span<const Segment> a, std::span<const Segment> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Segment& x, const Segment& y) {
               return x.id == y.id && same_bits(x.key, y.key) && same_bits(x.len, y.len);
           });
}

}  // namespace

Chain Interp::shared_chain(std::uint64_t slot, std::span<const Segment> segments) {
    // A session usually asks again with the chain it left cached at its last turn: that chain,
    // equal bit for bit, is shared instead of made anew.
    for (const auto& [pool, kept] : sessions[chain_keeper(slot)].prefix_chains) {
        if (kept && same_chain(*kept, segments)) return kept;
    }
    return std::make_shared<const std::vector<Segment>>(segments.begin(), segments.end());
}

void Interp::enqueue_hold(std::uint64_t slot, Pending p, bool front) {
    VORN_ASSERT(!p.wanted.empty(), "a hold takes at least one pool");
    // A part that can never fit, whatever the pool frees, refuses the hold. Only amounts that do
    // not change while the hold waits can say so. Every part's static need is read before the
    // first that is too large refuses the hold.
    std::size_t too_large = p.wanted.size();
    for (std::size_t i = 0; i < p.wanted.size(); ++i) {
        const Wanted& w = p.wanted[i];
        double need = moves_while_waiting(pool_scratch_, *w.units_expr) ? 0.0 : w.units;
        if (w.reserve_expr && !moves_while_waiting(pool_scratch_, *w.reserve_expr)) {
            need = std::max(need, amount(*w.reserve_expr, slot, "hold ", program.pools[w.pool].name, " reserve"));
        }
        const PoolState& q = pools[w.pool];
        if (too_large == p.wanted.size() && up_to_block(q, need) > q.cap) too_large = i;
    }
    if (too_large < p.wanted.size()) {
        pools[p.wanted[too_large].pool].rejected += 1;
        if (run_log) log(log::Refuse{who(slot)});
        refuse(slot);
        return;
    }

    const ir::PoolIdx pool = p.wanted.front().pool;
    PoolState& q = pools[pool];
    const std::int64_t seq = front ? q.front_seq-- : q.back_seq++;
    p.seq = seq;
    p.keys.clear();
    if (q.fixed_keys) {
        // The keys read only the session's attributes, which do not change while it waits.
        for (const ir::CExpr& k : *program.pools[pool].queue) {
            p.keys.push_back(eval(k, EvalCtx::of(slot), Stream::Default));
        }
    }
    Session& s = sessions[slot];
    s.pending = std::move(p);
    s.status = Status::queued(pool);
    enqueue_waiter(pool, WaitingHold{slot, front, seq}, front);
    if (q.fixed_keys) push_keyed(pool, seq, slot, s.pending->keys);
    if (run_log) log(log::Wait{who(slot), pool});

    if (const auto& every = program.pools[pool].queue_every; every && !q.queue_tick) {
        const double t = *every;
        const std::uint64_t k = platform::saturate_u64(std::floor(now / t));
        const std::uint64_t next = now >= static_cast<double>(k + 1) * t ? k + 2 : k + 1;
        q.queue_tick = next;
        push_event(kQueueTick, pool, 0, 0, static_cast<double>(next) * t);
    }
}

void Interp::refuse(std::uint64_t slot) {
    Session& s = sessions[slot];
    std::uint64_t target = slot;
    if (s.leg.kind == Leg::Kind::LegOf && sessions[s.leg.parent].status.tag != Status::Tag::Ended) {
        // A leg tied to its session ends as a leg, and then its session ends.
        target = s.leg.parent;
        end_leg(slot);
    } else if (s.leg.kind != Leg::Kind::Main) {
        end_leg(slot);
        return;
    }
    // The ending session's legs run on as orphans.
    for (std::uint64_t l = 0; l < sessions.size(); ++l) {
        Session& leg = sessions[l];
        if (leg.leg.kind == Leg::Kind::LegOf && leg.leg.parent == target && leg.status.tag != Status::Tag::Ended) {
            leg.leg.kind = Leg::Kind::Orphan;
        }
    }
    sessions[target].live_legs = 0;
    end_session(target);
}

void Interp::leave_queue(std::uint64_t slot) {
    Session& s = sessions[slot];
    VORN_ASSERT(s.status.tag == Status::Tag::Queued, "a session leaves a queue it waits in");
    pools[s.status.place].waiting.erase_if([&](const WaitingHold& w) { return w.session == slot; });
    s.pending.reset();
    s.status = Status::ready();
}

}  // namespace vorn::engine::interp
