// Statement execution: a session runs its statements at the current instant until it blocks,
// ends, or records an error; observations and the client latencies of turns.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/interp/interp.hpp"
#include "engine/streams.hpp"
#include "engine/tolerance.hpp"
#include "ir/print.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/saturate.hpp"

namespace vorn::engine::interp {

namespace {

// Statements one call of `exec` may run without blocking.
constexpr std::uint64_t kStatementBudget = 1000000;
// The most indices a `choose` tries: its key loop is not counted by the statement budget, so a
// larger count is refused rather than left to keep the run busy.
constexpr double kChooseLimit = 1000000;

// Gives the mode's text that `exec_run` passes to `amount` after the stage name, so a message
// about a run's amounts can name its mode; a plain run adds nothing.
std::string_view mode_suffix(ir::RunMode m) {
    switch (m) {
        case ir::RunMode::Prefill: return " prefill";
        case ir::RunMode::Decode: return " decode";
        case ir::RunMode::Plain: return "";
    }
    // Reached only if `m` holds a value outside the three enumerators, since every listed case
    // returns.
    return "";
}

}  // namespace

// Runs the session in `slot` at the current instant. It stops when the session's status is no
// longer Ready, when a statement reports that it cannot go on, when the session ends, or when an
// error is recorded.
void Interp::exec(std::uint64_t slot) {
    // Once an error is recorded, no session runs any further statements.
    if (error) return;
    for (std::uint64_t n = 0;; ++n) {
        Session& s = sessions[slot];
        // Statements that block, such as `run`, `join` or a waiting `hold`, set a non-Ready
        // status, and this check ends the loop on the next pass.
        if (s.status.tag != Status::Tag::Ready) return;
        // `n` counts passes, not only statements. Popping or rewinding a frame also uses up a
        // pass, so an empty `loop` body that wraps forever reaches this limit too.
        if (n == kStatementBudget) {
            fail(fmt::format("session {} executes statements at t = {} without reaching a `run`, a `hold` that "
                             "waits, or `end` ({} statements: a loop that never blocks)",
                             s.serial, platform::shortest_plain(now), kStatementBudget));
            return;
        }
        // A request in progress goes on first; it may make the session wait.
        if (s.request) {
            // A false result means the request made the session wait or failed; either way this
            // call stops.
            if (!request_next(slot) || error) return;
        }
        // The reply of the turn is complete once control is back at the reply point.
        if (s.timing.phase != Timing::Phase::Done && s.frames.size() == s.timing.reply_depth &&
            !s.frames.empty()) {
            const Frame& top = s.frames.back();
            // Example: a `turn` at position 2 of block B, with server statements at 3 and 4 and
            // the next workload statement at 5, gives a reply point of (B, 5). The reply is done
            // once B's frame at the same depth reaches position 5. This check runs before an
            // exhausted frame is popped, so a reply that reaches the block's end is still seen.
            if (top.block == s.timing.reply_block && top.pos >= s.timing.reply_pos) reply_done(slot);
        }
        // A session whose outermost frame has been popped ends as if it ran `end`.
        if (s.frames.empty()) {
            end_session(slot);
            return;
        }
        Frame& top = s.frames.back();
        const ir::Block& block = program.blocks[top.block];
        // An exhausted frame either pops (a block), goes back to its first statement (a loop), or
        // has its hold closed. The `continue` then repeats the status and reply checks before the
        // next statement.
        if (top.pos >= block.size()) {
            switch (top.kind) {
                case Frame::Kind::Block: s.frames.pop_back(); break;
                case Frame::Kind::Loop: top.pos = 0; break;
                case Frame::Kind::Hold: end_hold_frame(slot); break;
            }
            if (error) return;
            continue;
        }
        const ir::CStmt& st = block[top.pos];
        // The position moves past the statement before it runs, so any frame the statement pushes
        // resumes after it when popped.
        ++top.pos;
        // `top` is not used below: a statement may push frames.
        bool goes_on = true;
        switch (st.kind()) {
            case ir::CStmt::Kind::Turn: goes_on = exec_turn(slot); break;
            case ir::CStmt::Kind::Set: {
                const auto& x = *st.as<ir::CStmt::Set>();
                const double v = eval(x.e, EvalCtx::of(slot), Stream::Default);
                s.attrs[x.slot] = v;
                break;
            }
            case ir::CStmt::Kind::Observe: {
                const auto& x = *st.as<ir::CStmt::Observe>();
                observe_for(slot, x.obs, eval(x.e, EvalCtx::of(slot), Stream::Default));
                break;
            }
            // This call runs nothing more after a `hold`, whatever `exec_hold` did.
            case ir::CStmt::Kind::Hold: exec_hold(slot, *st.as<ir::CStmt::Hold>()); return;
            case ir::CStmt::Kind::Grow: {
                const auto& x = *st.as<ir::CStmt::Grow>();
                const std::uint64_t pool = ref_index(x.pool, EvalCtx::of(slot));
                const double a = amount(x.units, slot, "grow ", program.pools[pool].name);
                // A false result from `grow` means the session now waits or the grow failed;
                // either way this call stops here.
                if (!grow(slot, pool, a) || error) return;
                break;
            }
            case ir::CStmt::Kind::Shrink: goes_on = exec_shrink(slot, *st.as<ir::CStmt::Shrink>()); break;
            case ir::CStmt::Kind::Drop: exec_drop(slot, *st.as<ir::CStmt::Drop>()); break;
            case ir::CStmt::Kind::Release: goes_on = exec_release(slot, *st.as<ir::CStmt::Release>()); break;
            case ir::CStmt::Kind::Load: goes_on = exec_load(slot, *st.as<ir::CStmt::Load>()); break;
            // `exec_run` returns false on every path, so a `run` always ends this call;
            // `start_job` or `start_flow` sets the status.
            case ir::CStmt::Kind::Run: exec_run(slot, *st.as<ir::CStmt::Run>()); return;
            case ir::CStmt::Kind::Branch: {
                const auto& x = *st.as<ir::CStmt::Branch>();
                const double v = eval(x.guard, EvalCtx::of(slot), Stream::Default);
                // The guard must be exactly 1 or 0. A value such as 0.5, or a NaN (which equals
                // neither), is an error, and no frame is pushed.
                if (v == 1) {
                    s.frames.push_back({x.then_block, 0, Frame::Kind::Block});
                } else if (v == 0) {
                    s.frames.push_back({x.else_block, 0, Frame::Kind::Block});
                } else {
                    fail_replace(fmt::format("`if ({})`: the guard is {}, not 0 or 1; a draw is written "
                                             "`if (~bernoulli(p))`",
                                             ir::show_expr(program, x.guard), platform::shortest_plain(v)));
                }
                break;
            }
            case ir::CStmt::Kind::Loop:
                s.frames.push_back({st.as<ir::CStmt::Loop>()->body, 0, Frame::Kind::Loop});
                break;
            case ir::CStmt::Kind::While: {
                const auto& x = *st.as<ir::CStmt::While>();
                const double v = eval(x.guard, EvalCtx::of(slot), Stream::Default);
                if (v == 1) {
                    // The `while` frame is still the top frame at this point, because nothing has
                    // been pushed yet. Stepping back one position makes the `while` test its guard
                    // again once the body block pops. When the guard is 0, the position stays past
                    // the `while` and the loop is left.
                    s.frames.back().pos -= 1;  // the `while` runs again after its body
                    s.frames.push_back({x.body, 0, Frame::Kind::Block});
                } else if (v != 0) {
                    fail_replace(fmt::format("`while ({})`: the guard is {}, not 0 or 1",
                                             ir::show_expr(program, x.guard), platform::shortest_plain(v)));
                }
                break;
            }
            case ir::CStmt::Kind::Choose: goes_on = exec_choose(slot, *st.as<ir::CStmt::Choose>()); break;
            case ir::CStmt::Kind::End: end_session(slot); return;
            case ir::CStmt::Kind::Fork: goes_on = exec_fork(slot, *st.as<ir::CStmt::Fork>()); break;
            case ir::CStmt::Kind::Join:
                // `live_legs` counts the legs started by `fork` that are still live. With none
                // left, `join` falls through and the session goes on at once.
                if (s.live_legs > 0) {
                    s.status = Status::joining();
                    return;
                }
                break;
            case ir::CStmt::Kind::Request: goes_on = exec_request(slot, *st.as<ir::CStmt::Request>()); break;
        }
        if (!goes_on || error) return;
    }
}

// Starts one client turn. It advances the turn counter, reseeds the turn stream, and loads the
// next explicit or trace row into the attributes. It then runs the turn's workload block and
// records where the reply ends. It always returns true.
bool Interp::exec_turn(std::uint64_t slot) {
    Session& s = sessions[slot];
    VORN_ASSERT(!s.frames.empty(), "a `turn` runs inside a frame");
    double& turn_no = s.attrs[program.slot_turn];
    turn_no += 1;
    if (run_log) log(log::Turn{who(slot), platform::saturate_u32(turn_no)});
    if (measuring) ++turns;
    s.turns += 1;
    // The run's share of the seed chain is worked out once per run seed, not at every turn.
    reseed(s.turn_rng,
           stream_seed(turn_stream_base_of_run(stream_starts.run_base(program.seed), s.serial, s.turns), kTurnStream));

    if (s.explicit_row) {
        const auto* list = std::get_if<ir::CArrival::Sessions>(&program.arrival.v);
        VORN_ASSERT(list != nullptr, "an explicit session arrives by `Sessions`");
        auto& [index, row] = *s.explicit_row;
        const auto& rows = list->sessions[index].turns;
        if (row < rows.size()) {
            for (const auto& [a, v] : rows[row]) s.attrs[a] = v;
            // `slot_more` tells whether another row follows. With three rows, the first two turns
            // set it to 1 and the third sets it to 0. Any later turn also sets it to 0 and leaves
            // the other attributes as they were.
            s.attrs[program.slot_more] = row + 1 < rows.size() ? 1.0 : 0.0;
            ++row;
        } else {
            s.attrs[program.slot_more] = 0;
        }
    } else if (s.trace_row) {
        auto& [t, row] = *s.trace_row;
        const auto& rows = corpus->sessions[t].turns;
        if (row < rows.size()) {
            const ir::trace::Turn& r = rows[row];
            s.attrs[program.slot_new] = r.new_tokens;
            s.attrs[program.slot_out] = r.out_tokens;
            s.attrs[program.slot_think] = r.think;
            s.attrs[program.slot_forced] = r.forced;
            s.attrs[program.slot_more] = row + 1 < rows.size() ? 1.0 : 0.0;
            ++row;
        } else {
            s.attrs[program.slot_more] = 0;
        }
    }

    // The workload block is evaluated on the Workload stream; the session's own statements use
    // Default.
    exec_workload_block(slot, program.turn);

    // The reply: the server statements from here to the next workload statement of this block.
    const Frame& top = s.frames.back();
    const auto& sides = program.sides[top.block];
    std::uint64_t pos = top.pos;
    while (pos < sides.size() && sides[pos] != ir::Side::Workload) ++pos;
    Timing& t = s.timing;
    t.reply_depth = s.frames.size();
    t.reply_block = top.block;
    // Capping at the block size keeps the reply point reachable: a frame at the end of its block
    // still meets `top.pos >= reply_pos` before it pops.
    t.reply_pos = std::min<std::uint64_t>(pos, program.blocks[top.block].size());
    t.phase = Timing::Phase::Started;
    // Per-turn timing is reset here, so a first token or prefill time from the previous turn never
    // leaks into this one's samples.
    t.first_token.reset();
    t.turn_no = s.attrs[program.slot_turn];
    t.start = now;
    t.after_first = 0;
    return true;
}

// Records a turn's client latencies. Index 0 is the time to the first token, 1 is the mean gap per
// token after it, and 2 is the whole reply. Example: start 10, first token at 12, `after_first` 4,
// and now 20 give sample 1 = (20−12)/4 = 2 and sample 2 = 10.
void Interp::reply_done(std::uint64_t slot) {
    Timing& t = sessions[slot].timing;
    const bool prefill_served = t.phase == Timing::Phase::PrefillServed;
    t.phase = Timing::Phase::Done;
    if (t.first_token) {
        // With no tokens after the first, no per-token sample is taken, which avoids a division by
        // zero.
        if (t.after_first >= 1) {
            client_sample(slot, 1, (now - *t.first_token) / static_cast<double>(t.after_first));
        }
    } else if (prefill_served) {
        // When no first token was seen but the prefill was served, the prefill's end stands in as
        // sample 0.
        client_sample(slot, 0, t.prefill_end - t.start);
    }
    client_sample(slot, 2, now - t.start);
}

// Sets the loop variable to each index from 0 to k−1 and evaluates the key list for each. It keeps
// the index whose list is smallest, comparing position by position, and a tie keeps the earlier
// index. Example: keys (3,1), (2,5), (2,4) choose index 2. A count of 0 leaves the variable at 0.
bool Interp::exec_choose(std::uint64_t slot, const ir::CStmt::Choose& c) {
    const double n = eval(c.count, EvalCtx::of(slot), Stream::Default);
    // This rejects negatives, NaN and fractions. Infinity fails too, because inf − trunc(inf) is
    // NaN, which is not 0.
    if (n < 0 || n != n || n - std::trunc(n) != 0) {
        fail_replace(fmt::format("`choose … in ({})`: the count is {}, not a whole number",
                                 ir::show_expr(program, c.count), platform::shortest_plain(n)));
        return false;
    }
    if (n > kChooseLimit) {
        fail_replace(fmt::format("`choose … in ({})`: the count is {}, more than the {} indices a `choose` "
                                 "tries",
                                 ir::show_expr(program, c.count), platform::shortest_plain(n),
                                 platform::shortest_plain(kChooseLimit)));
        return false;
    }
    const auto k = static_cast<std::uint64_t>(n);
    bool have = false;
    std::uint64_t best = 0;
    for (std::uint64_t i = 0; i < k; ++i) {
        sessions[slot].attrs[c.var] = static_cast<double>(i);
        choose_keys_.clear();
        for (const ir::CExpr& key : c.key) choose_keys_.push_back(eval(key, EvalCtx::of(slot), Stream::Default));
        if (!have) {
            have = true;
            best = i;
            // Swapping the two buffers keeps the new best list without copying it, and it reuses
            // the old list's storage for the next index.
            choose_best_.swap(choose_keys_);
            continue;
        }
        // The first position where the lists differ decides; a NaN there keeps the best.
        for (std::size_t j = 0; j < choose_keys_.size() && j < choose_best_.size(); ++j) {
            const double a = choose_keys_[j];
            const double b = choose_best_[j];
            if (a == b) continue;
            if (a != a || b != b) break;
            if (a < b) {
                best = i;
                choose_best_.swap(choose_keys_);
            }
            break;
        }
    }
    sessions[slot].attrs[c.var] = have ? static_cast<double>(best) : 0.0;
    return true;
}

// Starts a leg that runs `f.body` on a copy of the parent's attributes while the parent goes on
// (the call returns true). The parent's `live_legs` counts the leg until it ends, and `join` waits
// on that count.
bool Interp::exec_fork(std::uint64_t slot, const ir::CStmt::Fork& f) {
    // `k` is the fork count before this fork. It numbers the leg and selects its session
    // substream, so the first fork gets 0 and the second gets 1.
    const std::uint64_t k = sessions[slot].forks;
    sessions[slot].forks += 1;
    sessions[slot].live_legs += 1;
    const std::uint64_t leg_slot = take_slot();
    // Both references are bound only after `take_slot`, which is the call that takes the new
    // session slot.
    Session& parent = sessions[slot];
    Session& leg = sessions[leg_slot];
    leg.clear();
    leg.attrs.assign(parent.attrs.begin(), parent.attrs.end());
    leg.frames.push_back({f.body, 0, Frame::Kind::Block});
    leg.serial = parent.serial;
    leg.turns = parent.turns;
    // The leg takes a copy of the parent's turn generator but gets its own session generator,
    // seeded from the serial and the fork index.
    leg.turn_rng = parent.turn_rng;
    reseed(leg.session_rng, substream_seed(program.seed, parent.serial, k, kLegStream));
    leg.leg = Leg{Leg::Kind::LegOf, slot};
    leg.leg_index = static_cast<std::uint32_t>(k);
    leg.status = Status::ready();
    ready.push_back(leg_slot);
    if (run_log) log(log::Fork{who(leg_slot)});
    return true;
}

// Starts the work of a `run` and always returns false, leaving the session waiting. For a run with
// no work and no latency, `start_flow` puts the session straight back on the ready list.
bool Interp::exec_run(std::uint64_t slot, const ir::CStmt::Run& r) {
    const std::uint64_t stage = ref_index(r.stage, EvalCtx::of(slot));
    const std::string_view name = program.stages[stage].name;
    const std::string_view suffix = mode_suffix(r.mode);
    const double work = amount(r.work, slot, "run ", name, suffix);
    // A run without a latency has latency 0.
    const double latency = r.latency ? amount(*r.latency, slot, "run ", name, suffix, " latency") : 0.0;
    if (stages[stage].kind.tag() == Kind::Tag::Link) {
        // A copy over links: one flow over the run's stage and its `also` stages, in order.
        StageList list;
        list.push_back(stage);
        // The `also` stages follow the run's stage in the order written. A link named twice shares
        // the flow's one job in `start_flow`.
        for (const ir::CRef& a : r.also) list.push_back(ref_index(a, EvalCtx::of(slot)));
        start_flow(list.span(), slot, work, latency);
        return false;
    }
    std::optional<ir::PoolIdx> growing;
    if (r.growing) {
        growing = ref_index(*r.growing, EvalCtx::of(slot));
        // The run moves the computed units of the session's hold on the pool: it needs one (a
        // member chosen by an index may not be the one held).
        const Session& s = sessions[slot];
        const bool held = std::any_of(s.holds.begin(), s.holds.end(), [&](const Hold& h) {
            return std::any_of(h.parts.begin(), h.parts.end(), [&](const Held& p) { return p.pool == *growing; });
        });
        if (!held) {
            fail(fmt::format("`growing {}` outside a hold of it", platform::clipped(program.pools[*growing].name)));
            return false;
        }
    }
    // `decode_starts` runs before the job starts, so a decode that begins at the instant the
    // prefill ended records the first token at this instant.
    if (r.mode == ir::RunMode::Decode) decode_starts(slot);
    start_job(stage, slot, r.mode, growing, work, latency);
    return false;
}

bool Interp::exec_shrink(std::uint64_t slot, const ir::CStmt::Shrink& x) {
    const std::uint64_t pool = ref_index(x.pool, EvalCtx::of(slot));
    const double a = amount(x.units, slot, "shrink ", program.pools[pool].name);
    return shrink(slot, pool, a);
}

bool Interp::exec_release(std::uint64_t slot, const ir::CStmt::Release& x) {
    const std::uint64_t pool = ref_index(x.pool, EvalCtx::of(slot));
    // The innermost hold's part on the pool goes back (a session holding none releases nothing);
    // then the pools are retried.
    release_pool(slot, pool);
    retry_pools();
    return !error;
}

// Adds `a` computed units to the session's hold part on the pool. It searches from the innermost
// hold outward and uses the first part that matches. Example: with 100 allocated and 90 computed,
// a load of 10 fits, but a load of 11 fails unless it is within `kAmountEps`.
bool Interp::exec_load(std::uint64_t slot, const ir::CStmt::Load& x) {
    const std::uint64_t pool = ref_index(x.pool, EvalCtx::of(slot));
    const std::string& name = program.pools[pool].name;
    const double a = amount(x.units, slot, "load ", name);
    Session& s = sessions[slot];
    for (auto h = s.holds.rbegin(); h != s.holds.rend(); ++h) {
        for (Held& part : h->parts) {
            if (part.pool != pool) continue;
            if (part.computed + a > part.allocated + kAmountEps) {
                fail_replace(fmt::format("`load {} ({})`: the hold has {} allocated and {} computed; a load must "
                                         "fit the allocation (grow first)",
                                         platform::clipped(name), platform::shortest_plain(a),
                                         platform::shortest_plain(part.allocated),
                                         platform::shortest_plain(part.computed)));
                return false;
            }
            part.computed += a;
            // Marks the hold that the load went into as partial.
            h->partial = true;
            return !error;
        }
    }
    fail_replace(fmt::format("`load {0}` outside a hold of `{0}`", platform::clipped(name)));
    return false;
}

void Interp::exec_workload_block(std::uint64_t slot, ir::BlockIdx block) {
    // The workload block is only ever run here, within `exec_turn`; any statement other than `set`
    // or `observe` is fatal.
    for (const ir::CStmt& st : program.blocks[block]) {
        switch (st.kind()) {
            case ir::CStmt::Kind::Set: {
                const auto& x = *st.as<ir::CStmt::Set>();
                const double v = eval(x.e, EvalCtx::of(slot), Stream::Workload);
                sessions[slot].attrs[x.slot] = v;
                break;
            }
            case ir::CStmt::Kind::Observe: {
                const auto& x = *st.as<ir::CStmt::Observe>();
                observe_for(slot, x.obs, eval(x.e, EvalCtx::of(slot), Stream::Workload));
                break;
            }
            default: VORN_FATAL("a workload block holds only `set` and `observe`");
        }
    }
}

void Interp::observe_for(std::uint64_t slot, ir::ObsIdx obs, double x) {
    // Kept values are collected whether or not measuring is on; the observation's record is taken
    // only while measuring.
    if (auto& kept = kept_values[obs]) kept->push_back(x);
    if (!measuring) return;
    observes[obs].record(x, {now, sessions[slot].serial, platform::saturate_u32(sessions[slot].attrs[program.slot_turn])});
}

void Interp::client_sample(std::uint64_t slot, std::size_t which, double x) {
    if (!measuring) return;
    // `which` selects one of the three client series filled by `reply_done`, `first_token` and
    // `decode_starts`. Each sample carries the time, the serial and the turn number.
    client[which].record(x, {now, sessions[slot].serial, platform::saturate_u32(sessions[slot].attrs[program.slot_turn])});
}

// Follows the leg links up from `slot` to the main session, so a leg of a leg reaches the same
// main session. An orphan anywhere on the way gives `kNoSlot`.
std::uint64_t Interp::main_of(std::uint64_t slot) const {
    std::uint64_t m = slot;
    for (;;) {
        const Leg& l = sessions[m].leg;
        if (l.kind == Leg::Kind::Main) return m;
        if (l.kind == Leg::Kind::Orphan) return kNoSlot;
        m = l.parent;
    }
}

void Interp::first_token(std::uint64_t slot, double time) {
    const std::uint64_t m = main_of(slot);
    if (m == kNoSlot) return;
    Timing& t = sessions[m].timing;
    if (t.phase == Timing::Phase::Done) return;
    // A token from a leg still on an earlier turn, or a token after the reply is done, leaves the
    // main session's timing untouched.
    if (sessions[slot].attrs[program.slot_turn] != t.turn_no) return;
    t.first_token = time;
    client_sample(m, 0, time - t.start);
}

void Interp::decode_starts(std::uint64_t slot) {
    const std::uint64_t m = main_of(slot);
    if (m == kNoSlot) return;
    Timing& t = sessions[m].timing;
    // This applies only when the prefill was served at this very instant and no first token has
    // been recorded for the current turn.
    if (t.phase == Timing::Phase::PrefillServed && !t.first_token &&
        sessions[slot].attrs[program.slot_turn] == t.turn_no && t.prefill_end == now) {
        // What `first_token` records, its checks being passed already.
        t.first_token = now;
        client_sample(m, 0, now - t.start);
    }
}

}  // namespace vorn::engine::interp
