// Admission: the fit test, the order of a pool's queue, refreshing a waiting hold's amounts, the
// three ways a hold is admitted (settle passes, queue ticks, an engine's scheduler), and what
// admission records; the holder and reserve indexes of a pool; the report's over-cap scan.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/tolerance.hpp"
#include "ir/fold.hpp"
#include "ir/search.hpp"

namespace vorn::engine::interp {

namespace {

// Entry keys of runs cut off at admission start here.
constexpr std::uint64_t kCutKeyBase = std::uint64_t{1} << 62;

double up_to_block(const PoolState& p, double x) { return p.block ? std::ceil(x / *p.block) * *p.block : x; }
double down_to_block(const PoolState& p, double x) { return p.block ? std::floor(x / *p.block) * *p.block : x; }

// Takes the waiter at position i out of the queue, moving the shorter side of the queue up.
void take_waiter(Ring<WaitingHold>& q, std::size_t i) {
    if (i < q.size() / 2) {
        for (std::size_t k = i; k > 0; --k) q[k] = q[k - 1];
        q.pop_front();
    } else {
        q.erase_at(i);
    }
}

bool among_has(const std::vector<char>* among, std::uint64_t slot) {
    return among == nullptr || (slot < among->size() && (*among)[slot] != 0);
}

// Whether key list a comes before key list b: element by element by the IEEE total order, a
// proper prefix first.
bool keys_less(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = platform::total_cmp(a[i], b[i]); c != 0) return c < 0;
    }
    return a.size() < b.size();
}

// The order of a keyed queue's heap: `a` after `b` when b's key row is smaller, or equal and b is
// nearer the front (a max-heap by this order has the first waiter on top).
struct KeyedAfter {
    const PoolState* p;
    std::size_t width;
    bool operator()(const KeyedWaiter& a, const KeyedWaiter& b) const {
        const std::span<const double> rows(p->key_rows);
        const auto ka = rows.subspan(a.row * width, width);
        const auto kb = rows.subspan(b.row * width, width);
        if (keys_less(kb, ka)) return true;
        if (keys_less(ka, kb)) return false;
        return b.seq < a.seq;
    }
};

// A part of a queue key that can change while a hold waits: anything but attributes, numbers and
// arithmetic (context variables, draws, aggregates, registers, and every function of run state).
bool moves_while_waiting(const ir::CExpr& e) {
    switch (e.kind()) {
        case ir::CExpr::Kind::Ctx:
        case ir::CExpr::Kind::Sample:
        case ir::CExpr::Kind::Agg:
        case ir::CExpr::Kind::Reg: return true;
        case ir::CExpr::Kind::Call: return e.as<ir::CExpr::Call>()->fun >= ir::Fun::Queue;
        default: return false;
    }
}

// Reserves that are whole numbers below this add up exactly in any order.
constexpr double kExactSum = 9007199254740992.0;  // 2^53

bool whole_reserve(double x) { return x == std::floor(x) && x < kExactSum; }

// Whether a walk limited to `limit` units takes the steps `full`, the same walk without a limit,
// took: the limit is its total, no step of it is cut short by the limit, and the limit is not
// reached before its last step. Past its last step the walk without a limit found nothing more,
// so both end alike.
bool same_walk_within(const cache::Walked& full, double limit) {
    if (std::bit_cast<std::uint64_t>(limit) != std::bit_cast<std::uint64_t>(full.total)) return false;
    double total = 0;
    for (std::size_t i = 0; i < full.path.size(); ++i) {
        const double units = full.path[i].units;
        if (std::bit_cast<std::uint64_t>(std::min(units, limit - total)) != std::bit_cast<std::uint64_t>(units)) {
            return false;
        }
        total += units;
        if (i + 1 < full.path.size() && total >= limit - kAmountEps) return false;
    }
    return std::bit_cast<std::uint64_t>(total) == std::bit_cast<std::uint64_t>(full.total);
}

bool is_private_chain(cache::Chain chain, std::uint64_t private_seg, std::uint64_t serial) {
    return chain.size() == 1 && chain[0] == Segment{private_seg, static_cast<double>(serial), kInf};
}

}  // namespace

// ---- set-up and indexes ---------------------------------------------------------------------------

void Interp::prepare_pools() {
    for (std::size_t i = 0; i < pools.size(); ++i) {
        PoolState& p = pools[i];
        // Only an eviction order by keys and a spill read what a run's writer was like.
        const bool keys_read = program.pools[i].evict.kind() == ir::CEvict::Kind::By || program.pools[i].spill;
        p.cache = cache::Trie(program.slot_serial, keys_read);
        const auto& keys = program.pools[i].queue;
        p.fixed_keys = keys && !keys->empty() &&
                       std::none_of(keys->begin(), keys->end(),
                                    [](const ir::CExpr& k) { return ir::find(k, moves_while_waiting) != nullptr; });
    }
}

bool Interp::keyed_live(ir::PoolIdx pool, const KeyedWaiter& w) const {
    if (w.slot >= sessions.size()) return false;
    const Session& s = sessions[w.slot];
    return s.status.tag == Status::Tag::Queued && s.status.place == pool && s.pending && s.pending->seq == w.seq;
}

void Interp::push_keyed(ir::PoolIdx pool, std::int64_t seq, std::uint64_t slot, std::span<const double> keys) {
    PoolState& p = pools[pool];
    const std::size_t width = program.pools[pool].queue->size();
    VORN_ASSERT(keys.size() == width, "a waiter has one value per queue key");
    const KeyedAfter after{&p, width};
    // Stale entries are dropped all at once when they outnumber the waiters.
    if (p.by_key.size() >= 2 * p.waiting.size() + 32) {
        std::erase_if(p.by_key, [&](const KeyedWaiter& e) {
            if (keyed_live(pool, e)) return false;
            p.free_rows.push_back(e.row);
            return true;
        });
        std::make_heap(p.by_key.begin(), p.by_key.end(), after);
    }
    std::size_t row = p.key_rows.size() / std::max<std::size_t>(width, 1);
    if (!p.free_rows.empty()) {
        row = p.free_rows.back();
        p.free_rows.pop_back();
    } else {
        p.key_rows.resize(p.key_rows.size() + width);
    }
    std::copy(keys.begin(), keys.end(), p.key_rows.begin() + static_cast<std::ptrdiff_t>(row * width));
    p.by_key.push_back(KeyedWaiter{seq, slot, row});
    std::push_heap(p.by_key.begin(), p.by_key.end(), after);
}

// ---- the fit test ---------------------------------------------------------------------------------

bool Interp::fits_for(ir::PoolIdx pool, double amount) const {
    return fits_for(pool, PartRef{kNoSlot, 0, 0}, amount);
}

void Interp::add_reserve(std::uint64_t slot, const Held& part) {
    if (!program.pools[part.pool].reserve_held) return;
    PoolState& p = pools[part.pool];
    const double slack = std::max(0.0, part.reserve - part.allocated);
    if (!(slack > 0)) return;
    auto it = std::lower_bound(p.reserving.begin(), p.reserving.end(), slot);
    if (it == p.reserving.end() || *it != slot) p.reserving.insert(it, slot);
    if (whole_reserve(slack)) {
        p.reserve_sum += slack;
    } else {
        p.reserve_odd += 1;
    }
}

void Interp::drop_reserve(std::uint64_t slot, const Held& part) {
    if (!program.pools[part.pool].reserve_held) return;
    PoolState& p = pools[part.pool];
    const double slack = std::max(0.0, part.reserve - part.allocated);
    if (!(slack > 0)) return;
    if (whole_reserve(slack)) {
        p.reserve_sum -= slack;
    } else {
        p.reserve_odd -= 1;
    }
    // The session stays listed while another of its parts keeps units in reserve here.
    for (const Hold& h : sessions[slot].holds) {
        for (const Held& other : h.parts) {
            if (other.pool == part.pool && std::max(0.0, other.reserve - other.allocated) > 0) return;
        }
    }
    auto it = std::lower_bound(p.reserving.begin(), p.reserving.end(), slot);
    if (it != p.reserving.end() && *it == slot) p.reserving.erase(it);
}

bool Interp::fits_for(ir::PoolIdx pool, const PartRef& excluded, double amount) const {
    const PoolState& p = pools[pool];
    double reserved = 0;
    if (program.pools[pool].reserve_held && p.reserve_odd == 0 && p.reserve_sum < kExactSum) {
        // Whole numbers below 2^53 add up exactly in any order: the running total is the sum.
        reserved = p.reserve_sum;
        if (excluded.slot != kNoSlot && excluded.slot < sessions.size()) {
            const auto& holds = sessions[excluded.slot].holds;
            if (excluded.hold < holds.size() && excluded.part < holds[excluded.hold].parts.size()) {
                const Held& part = holds[excluded.hold].parts[excluded.part];
                if (part.pool == pool) reserved -= std::max(0.0, part.reserve - part.allocated);
            }
        }
    } else if (program.pools[pool].reserve_held) {
        // Only the listed sessions can keep units in reserve; the others would each add +0, which
        // leaves the sum as it is.
        for (std::uint64_t slot : p.reserving) {
            const Session& s = sessions[slot];
            for (std::size_t h = 0; h < s.holds.size(); ++h) {
                const auto& parts = s.holds[h].parts;
                for (std::size_t k = 0; k < parts.size(); ++k) {
                    if (parts[k].pool != pool) continue;
                    if (slot == excluded.slot && h == excluded.hold && k == excluded.part) continue;
                    reserved += std::max(0.0, parts[k].reserve - parts[k].allocated);
                }
            }
        }
    }
    return amount + reserved + p.used <= p.cap + kAmountEps;
}

// ---- the queue ------------------------------------------------------------------------------------

cache::Chain Interp::pool_chain(ir::PoolIdx pool, const Chain& prefix, std::uint64_t serial,
                                cache::Segment& buf) const {
    if (pools[pool].block) {
        if (!prefix) return {};
        return cache::Chain(prefix->data(), prefix->size());
    }
    buf = Segment{program.slot_serial, static_cast<double>(serial), kInf};
    return cache::Chain(&buf, 1);
}

double Interp::own_entry_size(ir::PoolIdx pool, std::uint64_t slot, cache::Walked* walked) const {
    const Session& s = sessions[slot];
    const Chain* chain = nullptr;
    if (s.pending) {
        for (const Wanted& w : s.pending->wanted) {
            if (w.pool == pool) {
                chain = &s.pending->prefix;
                break;
            }
        }
    }
    for (auto h = s.holds.rbegin(); h != s.holds.rend() && chain == nullptr; ++h) {
        for (const Held& part : h->parts) {
            if (part.pool == pool) {
                chain = &h->prefix;
                break;
            }
        }
    }
    if (chain == nullptr) {
        // The chain this session's main session last left cached in the pool.
        for (const auto& [p, c] : sessions[chain_keeper(slot)].prefix_chains) {
            if (p == pool) {
                chain = &c;
                break;
            }
        }
    }
    const PoolState& p = pools[pool];
    cache::Segment buf;
    cache::Chain walk_chain;
    if (chain != nullptr) {
        walk_chain = pool_chain(pool, *chain, s.serial, buf);
    } else {
        buf = Segment{program.slot_serial, static_cast<double>(s.serial), kInf};
        walk_chain = cache::Chain(&buf, 1);
    }
    if (walked == nullptr) return down_to_block(p, p.cache.walk_total(walk_chain, true, kInf, s.serial));
    p.cache.walk(walk_chain, true, kInf, s.serial, *walked);
    return down_to_block(p, walked->total);
}

std::optional<std::pair<std::size_t, std::uint64_t>> Interp::next_waiter_among(ir::PoolIdx pool,
                                                                               const std::vector<char>* among) {
    PoolState& p = pools[pool];
    std::size_t first = p.waiting.size();
    for (std::size_t i = 0; i < p.waiting.size(); ++i) {
        if (among_has(among, p.waiting[i].session)) {
            first = i;
            break;
        }
    }
    if (first == p.waiting.size()) return std::nullopt;
    const auto& keys = program.pools[pool].queue;
    if (p.waiting[first].front || !keys || keys->empty()) {
        return std::make_pair(first, p.waiting[first].session);
    }

    if (p.fixed_keys && among == nullptr) {
        // The heap's smallest live entry; its place in the queue by its sequence number.
        const KeyedAfter after{&p, keys->size()};
        while (!keyed_live(pool, p.by_key.front())) {
            std::pop_heap(p.by_key.begin(), p.by_key.end(), after);
            p.free_rows.push_back(p.by_key.back().row);
            p.by_key.pop_back();
            VORN_ASSERT(!p.by_key.empty(), "every waiter of a keyed queue is in its heap");
        }
        const KeyedWaiter top = p.by_key.front();
        std::size_t lo = 0;
        std::size_t hi = p.waiting.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (p.waiting[mid].seq < top.seq) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        VORN_ASSERT(lo < p.waiting.size() && p.waiting[lo].seq == top.seq, "a keyed waiter is in its queue");
        return std::make_pair(lo, top.slot);
    }

    // The smallest key list among the waiters, the one nearer the front on a tie.
    std::vector<double>& best = pool_scratch_.keys;
    std::vector<double>& other = pool_scratch_.keys_other;
    std::size_t best_at = p.waiting.size();
    for (std::size_t i = first; i < p.waiting.size(); ++i) {
        const std::uint64_t slot = p.waiting[i].session;
        if (!among_has(among, slot)) continue;
        if (p.fixed_keys) {
            const auto& k = sessions[slot].pending->keys;
            if (best_at == p.waiting.size() || keys_less(k, best)) {
                best.assign(k.begin(), k.end());
                best_at = i;
            }
            continue;
        }
        CtxValues values;
        VORN_ASSERT(sessions[slot].pending.has_value(), "a queued session has its pending hold");
        values.set(ir::CtxVar::Waited, now - sessions[slot].pending->queued_at);
        EvalCtx c{slot, nullptr, &values};
        other.clear();
        for (const ir::CExpr& k : *keys) other.push_back(eval(k, c, Stream::Default));
        if (best_at == p.waiting.size() || keys_less(other, best)) {
            best.swap(other);
            best_at = i;
        }
    }
    return std::make_pair(best_at, p.waiting[best_at].session);
}

void Interp::pending_now(std::uint64_t slot, Pending& out) {
    Session& s = sessions[slot];
    VORN_ASSERT(s.pending.has_value(), "a queued session has its pending hold");
    const Pending& stored = *s.pending;

    // A request's own entry in its engine's memory, when the hold asks for that pool, is the match
    // of the hold's own chain there: the walk below takes it instead of walking again.
    std::optional<ir::PoolIdx> own_pool;
    double own_matched = 0;
    if (stored.is_request) {
        VORN_ASSERT(s.request.has_value(), "an engine request's hold has its request");
        EngineRequest& req = *s.request;
        const ir::CStep* step = program.stages[req.engine].step();
        VORN_ASSERT(step != nullptr, "a request goes to an engine");
        double hit = step->memory ? own_entry_size(*step->memory, slot, &pool_scratch_.own_walk) : 0.0;
        if (step->memory) {
            own_pool = step->memory;
            own_matched = hit;
        }
        if (req.clauses && req.clauses->reuse) {
            hit = std::min(hit, ir::nan_max(eval(*req.clauses->reuse, EvalCtx::of(slot), Stream::Default), 0.0));
        }
        req.hit = hit;
        double loaded = 0;
        if (step->connector && step->connector->load) {
            const ir::CConnector& conn = *step->connector;
            const bool skip = conn.from && !(s.attrs[*conn.from] >= 0);
            if (!skip) loaded = amount(conn.load->e, slot, "connector of ", program.stages[req.engine].name, " load");
        }
        req.loaded = loaded;
    }

    out.wanted.assign(stored.wanted.begin(), stored.wanted.end());
    out.prefix = stored.prefix;
    out.reuse = stored.reuse;
    out.cache = stored.cache;
    out.lease_pool = stored.lease_pool;
    out.lease_expr = stored.lease_expr;
    out.body = stored.body;
    out.queued_at = stored.queued_at;
    out.is_request = stored.is_request;
    out.request_part = stored.request_part;
    out.seq = stored.seq;
    out.keys.clear();

    for (Wanted& w : out.wanted) {
        const std::string& name = program.pools[w.pool].name;
        w.units = amount(*w.units_expr, slot, "hold ", name);
        w.need = w.units;
        if (w.reserve_expr) w.need = std::max(w.units, amount(*w.reserve_expr, slot, "hold ", name, " reserve"));
    }
    PoolScratch& sc = pool_scratch_;
    sc.first_walk_slot.reset();
    if (!out.cache) return;
    double reuse = kInf;
    if (out.reuse) reuse = ir::nan_max(eval(*out.reuse, EvalCtx::of(slot), Stream::Default), 0.0);
    for (Wanted& w : out.wanted) {
        const PoolState& p = pools[w.pool];
        cache::Segment buf;
        const cache::Chain chain = pool_chain(w.pool, out.prefix, s.serial, buf);
        const double n = up_to_block(p, w.units);
        // The walk without a limit gives the match; the walk the limit makes is usually the same.
        cache::Walked* full = &sc.own_walk;
        if (w.pool != own_pool) {
            p.cache.walk(chain, true, kInf, s.serial, sc.full_walk);
            full = &sc.full_walk;
        }
        const double matched = w.pool == own_pool ? own_matched : down_to_block(p, full->total);
        double limit = is_private_chain(chain, program.slot_serial, s.serial) ? kInf : n;
        if (out.reuse) limit = std::min(limit, reuse);
        limit = down_to_block(p, limit);
        const bool first = &w == &out.wanted.front();
        cache::Walked& walked = first ? sc.first_walk : sc.other_walk;
        if (same_walk_within(*full, std::min(limit, matched))) {
            // Along the same chain, with nothing changed since, the walk without a limit is the
            // walk this limit makes.
            std::swap(walked.path, full->path);
            walked.total = full->total;
            walked.segs_done = full->segs_done;
            walked.offset = full->offset;
        } else {
            p.cache.walk(chain, true, std::min(limit, matched), s.serial, walked);
        }
        w.shared = p.cache.locked_along(walked);
        w.matched = matched;
        if (first) {
            sc.first_walk_slot = slot;
            sc.first_walk_limit = std::min(limit, matched);
        }
    }
}

// ---- admission ------------------------------------------------------------------------------------

bool Interp::parts_fit(const Pending& p) const {
    for (const Wanted& w : p.wanted) {
        if (!fits_for(w.pool, up_to_block(pools[w.pool], w.need) - w.shared)) return false;
    }
    return true;
}

void Interp::try_admit(ir::PoolIdx pool) {
    const ir::CPool& d = program.pools[pool];
    // An engine's scheduler admits a pool with `admit_via`, its ticks one with `queue_every`.
    if (d.admit_via || d.queue_every) return;
    Pending& fresh = pool_scratch_.pending;
    for (;;) {
        const auto next = next_waiter_among(pool, nullptr);
        if (!next || error) return;
        pending_now(next->second, fresh);
        if (error || !parts_fit(fresh)) return;  // the head waits, and so does everyone behind it
        take_waiter(pools[pool].waiting, next->first);
        admit(next->second, fresh);
        if (error) return;
    }
}

void Interp::queue_tick(ir::PoolIdx pool) {
    const auto& every = program.pools[pool].queue_every;
    VORN_ASSERT(every.has_value(), "a queue tick");
    VORN_ASSERT(pools[pool].queue_tick.has_value(), "a tick was due");
    const std::uint64_t k = *pools[pool].queue_tick;
    pools[pool].queue_tick.reset();

    // The tick serves the holds waiting when it starts, each at most once, skipping those that
    // do not fit.
    std::vector<char>& among = pool_scratch_.among;
    among.assign(sessions.size(), 0);
    for (std::size_t i = 0; i < pools[pool].waiting.size(); ++i) among[pools[pool].waiting[i].session] = 1;
    Pending& fresh = pool_scratch_.pending;
    for (;;) {
        const auto next = next_waiter_among(pool, &among);
        if (!next || error) break;
        among[next->second] = 0;
        pending_now(next->second, fresh);
        if (error) return;
        if (!parts_fit(fresh)) continue;
        take_waiter(pools[pool].waiting, next->first);
        admit(next->second, fresh);
        if (error) return;
        run_ready();
        if (error) return;
    }
    if (error) return;

    PoolState& p = pools[pool];
    if (!p.waiting.empty() && !p.queue_tick) {
        p.queue_tick = k + 1;
        push_event(kQueueTick, pool, 0, 0, static_cast<double>(k + 1) * *every);
    }
}

bool Interp::admit_bound(ir::StageIdx engine, double bound) {
    Pending& fresh = pool_scratch_.pending;
    for (const ir::PoolIdx pool : admitted_by(engine)) {
        // While the waiter is chosen and its amounts refreshed, `budget_left` of the engine reads
        // the bound.
        bound_active = true;
        bound_stage = engine;
        bound_value = bound;
        const auto next = next_waiter_among(pool, nullptr);
        if (!next) {
            bound_active = false;
            continue;
        }
        pending_now(next->second, fresh);
        bound_active = false;
        if (!parts_fit(fresh)) return false;
        take_waiter(pools[pool].waiting, next->first);
        admit(next->second, fresh);
        while (!ready.empty() && !error) {
            const std::uint64_t slot = ready.pop_front();
            if (sessions[slot].status.tag == Status::Tag::Ready) exec(slot);
        }
        return true;
    }
    return false;
}

void Interp::admit(std::uint64_t slot, const Pending& p) {
    VORN_ASSERT(!p.wanted.empty(), "a hold takes at least one pool");
    const std::uint64_t serial = sessions[slot].serial;
    double reuse = kInf;
    if (p.reuse) reuse = ir::nan_max(eval(*p.reuse, EvalCtx::of(slot), Stream::Default), 0.0);

    PoolScratch& sc = pool_scratch_;
    Hold hold;
    if (!sc.spare_parts.empty()) {
        hold.parts = std::move(sc.spare_parts.back());
        sc.spare_parts.pop_back();
    }
    hold.parts.reserve(p.wanted.size());
    double cached_amount = 0;
    for (const Wanted& w : p.wanted) {
        PoolState& q = pools[w.pool];
        const double alloc = up_to_block(q, w.units);
        cache::Locked locked;
        if (!sc.spare_paths.empty()) {
            locked.path = std::move(sc.spare_paths.back());
            sc.spare_paths.pop_back();
        }
        if (p.cache) {
            cache::Segment buf;
            const cache::Chain chain = pool_chain(w.pool, p.prefix, serial, buf);
            // The amounts were refreshed just before admission, and nothing since has touched the
            // first part's cache; a later part's may have taken spilled units from the earlier ones.
            const double matched = &w == &p.wanted.front()
                                       ? w.matched
                                       : down_to_block(q, q.cache.walk_total(chain, true, kInf, serial));
            double limit = is_private_chain(chain, program.slot_serial, serial) ? kInf : alloc;
            if (p.reuse) limit = std::min(limit, reuse);
            limit = down_to_block(q, limit);
            const double take = std::min(limit, matched);
            // The first part locks what the refresh walked, when it walked as far.
            const bool walked = &w == &p.wanted.front() && sc.first_walk_slot == slot &&
                                std::bit_cast<std::uint64_t>(sc.first_walk_limit) == std::bit_cast<std::uint64_t>(take);
            if (walked) {
                q.cache.lock(sc.first_walk, serial, locked);
            } else {
                q.cache.lock(chain, serial, take, locked);
            }
            if (take < matched - kAmountEps) {
                // Reusing less than the cache holds: the longer run of the session's own stays
                // behind as an entry of its own.
                q.cache.cut(chain, kCutKeyBase + next_cut_key, serial, sessions[slot].attrs, locked.total);
                next_cut_key += 1;
            }
        }
        sc.first_walk_slot.reset();
        q.cached -= locked.fresh;
        // Locked units that others held already take no new room.
        const double extra = alloc - (locked.total - locked.fresh);
        evict_for(w.pool, extra);
        q.used += extra;
        add_holder(w.pool, slot);
        q.admissions += 1;

        Held part;
        part.path = std::move(locked.path);
        part.pool = w.pool;
        part.allocated = alloc;
        part.computed = locked.total;
        part.reserve = up_to_block(q, w.need);
        part.locked = locked.total;
        add_reserve(slot, part);
        cached_amount = std::max(cached_amount, locked.total);
        hold.parts.push_back(std::move(part));
    }

    const ir::PoolIdx first = p.wanted.front().pool;
    if (run_log) log(log::Admit{who(slot), first});
    if (measuring) pools[first].wait.add(now - p.queued_at);
    Session& s = sessions[slot];
    s.ticket = next_ticket++;
    if (!p.request_part) s.attrs[program.slot_cached] = cached_amount;
    if (s.pending) sc.spare_wanted.push_back(std::move(s.pending->wanted));
    s.pending.reset();
    s.status = Status::ready();
    hold.prefix = p.prefix;
    hold.cache = p.cache;
    hold.lease_pool = p.lease_pool;
    hold.lease_expr = p.lease_expr;
    hold.body = p.body;
    hold.is_request = p.is_request;
    hold.request_part = p.request_part;
    s.holds.push_back(std::move(hold));
    if (!p.is_request && !p.request_part) s.frames.push_back({p.body, 0, Frame::Kind::Hold});
    ready.push_back(slot);

    if (p.is_request) {
        // The request's admission, in its record and in the engine's records.
        VORN_ASSERT(s.request.has_value(), "an engine request's hold has its request");
        EngineRequest& req = *s.request;
        req.phase = EngineRequest::Phase::Start;
        const ir::CStep* step = program.stages[req.engine].step();
        VORN_ASSERT(step != nullptr, "a request goes to an engine");
        const double loaded = req.loaded;
        const double known = req.known;
        double reused = 0;
        if (step->memory) {
            for (Held& part : s.holds.back().parts) {
                if (part.pool != *step->memory) continue;
                // A prompt found whole in the cache still computes its last token, which yields
                // the first output token: at most all but one of its tokens are reused, as after
                // a connector's load.
                if (known >= 1 && part.computed > known - 1) part.computed = known - 1;
                reused = part.computed;
                break;
            }
        }
        if (req.clauses) {
            const double prefill =
                (known < 1 || loaded <= 0) ? known - reused - loaded : known - std::min(reused + loaded, known - 1);
            const ir::RequestRecords& rec = req.clauses->records;
            observe_for(slot, rec.reused, reused);
            observe_for(slot, rec.prefill, prefill);
            s.attrs[rec.admitted] = now;
            s.attrs[rec.last_reused] = reused;
            s.attrs[rec.last_prefill] = prefill;
        }
        if (step->connector) {
            observe_for(slot, step->connector->record, loaded);
            s.attrs[step->connector->loaded] = loaded;
        }
    }
}

// ---- the report -----------------------------------------------------------------------------------

std::vector<OverCapNote> Interp::over_cap_notes() {
    // Reading what the heads ask may record errors; the report keeps the run's error as it was.
    std::optional<std::string> kept = error;
    std::vector<OverCapNote> notes;
    std::vector<std::pair<ir::PoolIdx, double>> asks;
    Pending& fresh = pool_scratch_.pending;
    for (std::size_t q = 0; q < pools.size(); ++q) {
        if (pools[q].waiting.empty()) continue;
        const auto head = next_waiter_among(q, nullptr);
        if (!head) continue;
        pending_now(head->second, fresh);
        asks.clear();
        for (const Wanted& w : fresh.wanted) asks.emplace_back(w.pool, w.need);
        note_over_cap(program, q, asks, notes);
    }
    error = std::move(kept);
    return notes;
}

std::vector<DumpGroup> Interp::cache_groups(ir::PoolIdx pool) const {
    std::vector<DumpGroup> groups;
    const cache::Trie& trie = pools[pool].cache;
    for (cache::NodeId n = 0; n < trie.size(); ++n) {
        const cache::Node& x = trie.node(n);
        if (!x.alive || !(x.len > kAmountEps)) continue;
        const std::uint64_t slot = slot_of.find(x.writer);
        const char* label = slot == SerialMap::kAbsent ? "gone" : status_name(sessions[slot].status.tag);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const DumpGroup& d) { return d.label == label; });
        if (g == groups.end()) {
            groups.push_back(DumpGroup{label, 0, 0});
            g = groups.end() - 1;
        }
        g->count += 1;
        g->units += x.len;
    }
    return groups;
}

}  // namespace vorn::engine::interp
