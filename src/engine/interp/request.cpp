// Engine requests: the `request` statement, asking for a request's pools, carrying a request
// through its phases (connector load, prefill, decode, connector save) and ending it.
//
// A request lives in its session's record while it is in progress. The execution loop calls
// `request_next` before each statement of such a session: a connector block pushed by the
// request runs statement by statement above the request's mark, and once it has run the request
// goes on to its next phase. The request's pools are admitted as one hold (`is_request`); pools
// that become needed after the load are admitted as further holds (`request_part`).

#include <algorithm>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "ir/print.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"

namespace vorn::engine::interp {

namespace {

// The index of the session's request hold (the innermost hold with `is_request`).
std::optional<std::size_t> request_hold(const Session& s) {
    for (std::size_t h = s.holds.size(); h-- > 0;) {
        if (s.holds[h].is_request) return h;
    }
    return std::nullopt;
}

// The request hold's part on the engine's memory pool, when the engine has one and the hold
// holds it.
Held* memory_part(Session& s) {
    const EngineRequest& r = *s.request;
    if (!r.memory) return nullptr;
    const auto h = request_hold(s);
    if (!h) return nullptr;
    for (Held& part : s.holds[*h].parts) {
        if (part.pool == *r.memory) return &part;
    }
    return nullptr;
}

// The prefix of a request's extra pools: they keep nothing in the cache.
const Chain& empty_chain() {
    static const Chain kEmpty = std::make_shared<const std::vector<Segment>>();
    return kEmpty;
}

}  // namespace

bool Interp::exec_request(std::uint64_t slot, const ir::CStmt::Request& x) {
    const std::uint64_t stage = ref_index(x.stage, EvalCtx::of(slot));
    const std::string& name = program.stages[stage].name;
    const double input = amount(x.input, slot, name, " input");
    const double output = amount(x.output, slot, name, " output");
    if (output < 1) {
        fail(fmt::format("`{} (…, {})`: the request generates {}, and a request generates at least one token",
                         platform::clipped(name),
                         ir::show_expr(program, x.output), platform::shortest_plain(output)));
        return false;
    }
    const ir::CStep* step = program.stages[stage].step();
    VORN_ASSERT(step != nullptr, "a request goes to an engine");
    Session& s = sessions[slot];
    EngineRequest& r = s.request.emplace();
    r.engine = stage;
    r.memory = step->memory;
    r.clauses = step->request ? &*step->request : nullptr;
    r.input = input;
    r.output = output;
    r.known = input;
    if (r.clauses && !r.clauses->pools.empty()) {
        request_ask(slot, false);
        return false;
    }
    if (r.clauses) {
        // No pools to admit: the request is admitted now, with nothing reused.
        const ir::RequestRecords& rec = r.clauses->records;
        observe_for(slot, rec.reused, 0);
        observe_for(slot, rec.prefill, input);
        Session& again = sessions[slot];
        again.attrs[rec.admitted] = now;
        again.attrs[rec.last_reused] = 0;
        again.attrs[rec.last_prefill] = input;
    }
    return request_next(slot);
}

void Interp::request_ask(std::uint64_t slot, bool front) {
    const Session& s = sessions[slot];
    VORN_ASSERT(s.request.has_value() && s.request->clauses != nullptr, "a request that asks for pools has clauses");
    const ir::CRequest& c = *s.request->clauses;
    // The ask is made where the queue takes it, without a move from a local.
    enqueue_hold(slot,
                 [&] {
                     Pending p;
                     p.wanted = wanted(c.pools, slot);
                     p.prefix = chain_of(c.prefix, slot);
                     p.reuse = c.reuse ? &*c.reuse : nullptr;
                     p.cache = c.cache ? &*c.cache : nullptr;
                     p.queued_at = now;
                     p.is_request = true;
                     return p;
                 }(),
                 front);
}

bool Interp::request_next(std::uint64_t slot) {
    Session& s = sessions[slot];
    VORN_ASSERT(s.request.has_value(), "a session advances a request it has");
    EngineRequest& r = *s.request;
    using Phase = EngineRequest::Phase;
    const ir::CStep& step = *program.stages[r.engine].step();

    // A connector block runs statement by statement above the request's mark.
    if ((r.phase == Phase::Loading || r.phase == Phase::Saving) && s.frames.size() > r.mark) return true;

    if (r.phase == Phase::Loading) {
        if (step.connector) s.attrs[step.connector->load_done] = now;
        if (Held* part = memory_part(s); part && r.known >= 1 && part->computed >= r.known) {
            // At least the last token is computed again: it yields the first output token.
            part->computed = r.known - 1;
        }
        r.loaded = 0;
        r.phase = Phase::Loaded;
        if (r.clauses) {
            if (const auto h = request_hold(s)) {
                std::vector<Wanted> more = wanted(r.clauses->pools, slot);
                request_more(sessions[slot].holds[*h], more);
                if (!more.empty()) {
                    Pending p;
                    p.wanted = std::move(more);
                    p.prefix = empty_chain();
                    p.queued_at = now;
                    p.request_part = true;
                    enqueue_hold(slot, std::move(p), false);
                    return false;
                }
            }
        }
    }

    bool decode = false;  // the prefill is done or skipped: the decode starts
    switch (r.phase) {
        case Phase::Start:
            if (step.connector && step.connector->load && r.loaded > 0) {
                s.attrs[step.connector->loaded] = r.loaded;
                r.mark = s.frames.size();
                r.phase = Phase::Loading;
                s.frames.push_back({step.connector->load->block, 0, Frame::Kind::Block});
                return true;
            }
            [[fallthrough]];
        case Phase::Loaded: {
            if (!(r.known > 0)) {
                decode = true;
                break;
            }
            const Held* part = memory_part(s);
            const double computed = part ? part->computed : 0.0;
            std::optional<ir::PoolIdx> growing;
            if (part) growing = r.memory;
            r.phase = Phase::Prefilling;
            start_job(r.engine, slot, ir::RunMode::Prefill, growing, r.known - computed, 0);
            return false;
        }
        case Phase::Prefilling:
            r.known += 1;
            r.generated += 1;
            if (!r.first_seen) {
                r.first_seen = true;
                if (r.clauses) s.attrs[r.clauses->records.first] = now;
            }
            decode = true;
            break;
        case Phase::Decoding: {
            r.known += r.output - r.generated;
            r.generated = r.output;
            r.finished = true;
            if (step.connector && step.connector->save) {
                const ir::CConnector& conn = *step.connector;
                const double saved =
                    amount(conn.save->e, slot, "connector of ", program.stages[r.engine].name, " save");
                Session& again = sessions[slot];
                again.attrs[conn.saved] = saved;
                again.request->mark = again.frames.size();
                again.request->phase = Phase::Saving;
                again.frames.push_back({conn.save->block, 0, Frame::Kind::Block});
                return true;
            }
            request_end(slot);
            return true;
        }
        case Phase::Saving: request_end(slot); return true;
        case Phase::Loading: VORN_FATAL("a request's load has finished before its next phase");
    }

    VORN_ASSERT(decode, "the prefill is done or skipped");
    r.phase = Phase::Decoding;
    const double v = std::max(r.output - r.generated, 0.0);
    const bool holds_memory = memory_part(s) != nullptr;
    std::optional<ir::PoolIdx> growing;
    if (holds_memory) growing = r.memory;
    if (v > 0) decode_starts(slot);
    // A decode job starts even with nothing left to generate: it ends at once.
    start_job(r.engine, slot, ir::RunMode::Decode, growing, v, 0);
    return false;
}

void Interp::request_more(const Hold& request_hold, std::vector<Wanted>& wanted) const {
    // Pools the request needs now and its hold took nothing of.
    std::erase_if(wanted, [&](const Wanted& w) {
        if (!(w.units > 0)) return true;
        return std::any_of(request_hold.parts.begin(), request_hold.parts.end(),
                           [&](const Held& part) { return part.pool == w.pool && part.allocated > 0; });
    });
}

void Interp::request_end(std::uint64_t slot) {
    Session& s = sessions[slot];
    VORN_ASSERT(s.request.has_value(), "a session ends a request it has");
    s.request->finished = true;
    const auto h = request_hold(s);
    if (!h) {
        s.request.reset();
        return;
    }
    // With no hold taken after the load, the request hold stays where it was found.
    const bool parts = std::any_of(s.holds.begin(), s.holds.end(), [](const Hold& x) { return x.request_part; });
    if (parts) end_parts(slot);
    Session& again = sessions[slot];
    const std::size_t at = parts ? *request_hold(again) : *h;
    Hold hold = std::move(again.holds[at]);
    again.holds.erase(again.holds.begin() + static_cast<std::ptrdiff_t>(at));
    // The hold's give-back clauses still read the request (finished).
    end_hold(slot, hold);
    Session& after = sessions[slot];
    for (const Held& part : hold.parts) {
        std::erase_if(after.held_pools, [&](const auto& e) { return e.first == part.pool; });
    }
    after.attrs[program.slot_computed] = 0;
    after.request.reset();
    recycle(std::move(hold));
    retry_pools();
}

void Interp::end_parts(std::uint64_t slot) {
    for (;;) {
        Session& s = sessions[slot];
        std::optional<std::size_t> at;
        for (std::size_t h = s.holds.size(); h-- > 0;) {
            if (s.holds[h].request_part) {
                at = h;
                break;
            }
        }
        if (!at) return;
        const Hold hold = std::move(s.holds[*at]);
        s.holds.erase(s.holds.begin() + static_cast<std::ptrdiff_t>(*at));
        for (const Held& part : hold.parts) {
            drop_reserve(slot, part);
            release_units(slot, part.pool, nullptr, hold.prefix, part.path, part.locked, part.allocated,
                          part.computed);
        }
    }
}

}  // namespace vorn::engine::interp
