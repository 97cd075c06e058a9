// Preemption of holds under a pool's `preempt by` policy: the candidates, the choice of a victim
// by its key list, and ending a victim's hold so that it is queued again and runs from its start,
// or, for an engine request's hold, so that the request asks for its memory again.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/tolerance.hpp"

namespace vorn::engine::interp {

namespace {

bool is_memory_of_engine(const ir::Program& program, ir::PoolIdx pool) {
    for (const ir::CStage& s : program.stages) {
        if (const ir::CStep* step = s.step(); step && step->memory == pool) return true;
    }
    return false;
}

// The innermost hold frame of the session with a part on the pool, and that part.
std::optional<std::pair<std::size_t, std::size_t>> innermost_part(const Session& s, ir::PoolIdx pool) {
    for (std::size_t h = s.holds.size(); h-- > 0;) {
        const auto& parts = s.holds[h].parts;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (parts[k].pool == pool) return std::pair{h, k};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::uint64_t> Interp::candidates(ir::PoolIdx pool) const {
    std::vector<std::uint64_t> out;
    if (is_memory_of_engine(program, pool)) {
        // An engine's memory: the holders being served at an engine that uses it, by admission
        // ticket (a stable sort keeps equal tickets in holder order), each once.
        for (std::uint64_t slot : pools[pool].holders) {
            const Status& st = sessions[slot].status;
            if (st.tag != Status::Tag::InStage) continue;
            const ir::CStep* step = program.stages[st.place].step();
            if (step == nullptr || step->memory != pool) continue;
            out.push_back(slot);
        }
        const auto ticket = [&](std::uint64_t slot) {
            return sessions[slot].ticket.value_or(std::numeric_limits<std::uint64_t>::max());
        };
        std::stable_sort(out.begin(), out.end(),
                         [&](std::uint64_t a, std::uint64_t b) { return ticket(a) < ticket(b); });
        std::vector<std::uint64_t> once;
        once.reserve(out.size());
        for (std::uint64_t slot : out) {
            if (std::find(once.begin(), once.end(), slot) == once.end()) once.push_back(slot);
        }
        return once;
    }
    // Holders that hold the pool in a hold frame, each once, in admission order.
    for (std::uint64_t slot : pools[pool].holders) {
        if (std::find(out.begin(), out.end(), slot) != out.end()) continue;
        if (innermost_part(sessions[slot], pool)) out.push_back(slot);
    }
    return out;
}

std::uint64_t Interp::victim(ir::PoolIdx pool, std::span<const ir::CExpr> keys, std::vector<std::uint64_t> among) {
    std::uint64_t best = kNoSlot;
    KeyOrd best_key;
    KeyOrd key;
    for (std::size_t i = 0; i < among.size(); ++i) {
        const std::uint64_t slot = among[i];
        const Session& s = sessions[slot];
        double computed = 0;
        if (auto at = innermost_part(s, pool)) {
            computed = s.holds[at->first].parts[at->second].computed;
        } else {
            for (const Lease& l : s.leases) {
                if (l.pool == pool) computed = l.computed;
            }
        }
        double decoding = 0;
        if (s.status.tag == Status::Tag::InStage) {
            const Job* j = stages[s.status.place].jobs.find(s.status.job);
            if (j != nullptr && j->mode == ir::RunMode::Decode) decoding = 1;
        }
        CtxValues values;
        values.set(ir::CtxVar::Admission, static_cast<double>(i));
        values.set(ir::CtxVar::Position, computed);
        values.set(ir::CtxVar::Decoding, decoding);
        key.keys.clear();
        for (const ir::CExpr& k : keys) key.keys.push_back(eval(k, EvalCtx{slot, nullptr, &values}, Stream::Default));
        // The smallest key list; on equal lists the later candidate.
        if (best == kNoSlot || key <= best_key) {
            best = slot;
            std::swap(best_key, key);
        }
    }
    return best;
}

void Interp::preempt_hold(ir::PoolIdx pool, std::uint64_t v, bool tail) {
    auto at = innermost_part(sessions[v], pool);
    VORN_ASSERT(at.has_value(), "a preempted session holds the pool");
    const std::size_t frame = at->first;
    const double c = sessions[v].holds[frame].parts[at->second].computed;

    // A victim preempted again without progress in this pool counts once as stuck.
    {
        Session& s = sessions[v];
        bool found = false;
        for (auto& [p, units] : s.held_pools) {
            if (p != pool) continue;
            found = true;
            if (!(units + kAmountEps < c) && !s.stuck_counted) {
                s.stuck_counted = true;
                pools[pool].stuck += 1;
            }
            units = c;
        }
        if (!found) s.held_pools.emplace_back(pool, c);
        if (s.last_token.state != LastToken::State::None) s.last_token.state = LastToken::State::Preempted;
        s.attrs[program.slot_computed] = c;
    }
    detach(v);
    sessions[v].status = Status::ready();
    if (run_log) log(log::Preempt{who(v), pool});

    const Hold& held = sessions[v].holds[frame];
    if (held.is_request || held.request_part) {
        preempt_request(v, c, tail);
    } else {
        requeue_plain_hold(v, frame, tail);
    }
    pools[pool].preemptions += 1;
    preempted_flag = true;
    preempted_now += 1;
}

void Interp::preempt_request(std::uint64_t v, double c, bool tail) {
    Session& s = sessions[v];
    VORN_ASSERT(s.request.has_value(), "a request's hold has its request");
    // What the engine had of the request counts as known: its next prefill recomputes it.
    EngineRequest& r = *s.request;
    r.known = std::max(r.known, c + 1);
    r.generated = r.known - r.input;
    r.preempted = true;
    end_parts(v);
    Session& again = sessions[v];
    std::optional<std::size_t> at;
    for (std::size_t h = again.holds.size(); h-- > 0;) {
        if (again.holds[h].is_request) {
            at = h;
            break;
        }
    }
    VORN_ASSERT(at.has_value(), "a preempted request has its request hold");
    const Hold h = std::move(again.holds[*at]);
    again.holds.erase(again.holds.begin() + static_cast<std::ptrdiff_t>(*at));
    for (const Held& part : h.parts) {
        drop_reserve(v, part);
        release_units(v, part.pool, h.cache, h.prefix, part.path, part.locked, part.allocated, part.computed);
    }
    request_ask(v, !tail);
}

void Interp::requeue_plain_hold(std::uint64_t v, std::size_t frame, bool tail) {
    // Every hold from the innermost down to the preempted one ends, with the statement frames
    // down to and including each one's body. An engine request's holds have no body frame.
    while (sessions[v].holds.size() > frame) {
        Session& s = sessions[v];
        const Hold h = std::move(s.holds.back());
        s.holds.pop_back();
        while (!h.is_request && !h.request_part) {
            VORN_ASSERT(!sessions[v].frames.empty(), "a hold has its body frame");
            const Frame::Kind kind = sessions[v].frames.back().kind;
            sessions[v].frames.pop_back();
            if (kind == Frame::Kind::Hold) break;
        }
        for (const Held& part : h.parts) {
            drop_reserve(v, part);
            release_units(v, part.pool, h.cache, h.prefix, part.path, part.locked, part.allocated, part.computed);
        }
    }

    // A request made inside the preempted hold's body went with its frames (its holds were inner
    // to the preempted one); one whose connector block made the hold runs on.
    if (Session& s = sessions[v]; s.request) {
        const EngineRequest& r = *s.request;
        const bool in_block = r.phase == EngineRequest::Phase::Loading || r.phase == EngineRequest::Phase::Saving;
        if (!in_block || s.frames.size() <= r.mark) s.request.reset();
    }

    // The frame left on top continues after the `hold` that made the preempted hold: that hold is
    // asked for again.
    const Session& s = sessions[v];
    VORN_ASSERT(!s.frames.empty(), "a preempted hold has a parent frame");
    const Frame& top = s.frames.back();
    VORN_ASSERT(top.pos > 0, "a preempted hold's parent frame is past its `hold`");
    const ir::CStmt& st = program.blocks[top.block][top.pos - 1];
    const auto* h = st.as<ir::CStmt::Hold>();
    VORN_ASSERT(h != nullptr, "a preempted hold's parent frame is past its `hold`");
    // Built anew from its statement as the statement builds it, `lease` clause included: the hold
    // that runs again leaves its lease behind as the first run would have.
    enqueue_hold(v, pending_of(v, *h), !tail);
}

}  // namespace vorn::engine::interp
