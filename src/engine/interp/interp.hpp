#pragma once
// `Interp`: the whole state of one simulation run and the operations that advance it.
//
// A run borrows a validated program, builds the state (`Interp(program, corpus)`), and is consumed
// by `std::move(interp).run()`, which yields the report or the first run-time error. The loop takes
// one event at a time from the queue, lets its owner handle it, runs every session that became
// ready, and samples the time averages once the instant is complete.
//
// The operations live in several files, one idea each, and each file opens with a line on what it
// holds; every group of declarations in `Interp` names the files that define it.
// State is public: the engine's parts share it directly, and tests inspect it.

#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/interp/containers.hpp"
#include "engine/interp/event.hpp"
#include "engine/interp/places.hpp"
#include "engine/interp/pool.hpp"
#include "engine/interp/session.hpp"
#include "engine/interp/stage.hpp"
#include "engine/log.hpp"
#include "engine/report.hpp"
#include "engine/stats.hpp"
#include "engine/streams.hpp"
#include "engine/tolerance.hpp"
#include "ir/fold.hpp"
#include "ir/program.hpp"
#include "ir/trace.hpp"
#include "platform/rng.hpp"

namespace vorn::engine::interp {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Which generator the draws of an evaluation take their numbers from.
enum class Stream : std::uint8_t {
    Arrival = 0,   // the run's arrival generator (renewal gaps)
    Workload = 1,  // the session's per-turn stream (`init` and `turn` blocks)
    Default = 2,   // the session's own stream, or the run's system generator without a session
    Evict = 3,     // the run's eviction generator (eviction and spill keys)
};

// The values of the context variables a caller supplies; unset ones read 0. Indexed by
// `ir::CtxVar` (`now` and the request variables are never read from here).
struct CtxValues {
    double v[ir::kCtxVarCount] = {};
    void set(ir::CtxVar var, double x) { v[static_cast<std::size_t>(var)] = x; }
    double get(ir::CtxVar var) const { return v[static_cast<std::size_t>(var)]; }
};

inline constexpr CtxValues kNoValues{};

// What an expression is read for: a session (or none), an optional attribute snapshot to read in
// place of the session's attributes, and the supplied context values.
struct EvalCtx {
    std::uint64_t session = kNoSlot;
    const std::vector<double>* attrs = nullptr;
    const CtxValues* values = &kNoValues;

    static EvalCtx none() { return {}; }
    static EvalCtx of(std::uint64_t slot) { return {slot, nullptr, &kNoValues}; }
};

// The accumulator of one observed quantity: each value with its stamp, held column by column
// (the report's own lists), so that a value costs its bytes and no padding.
struct ObserveStat {
    std::vector<double> values;
    std::vector<double> times;
    std::vector<std::uint64_t> sessions;
    std::vector<std::uint32_t> turns;
    stats::Moments moments;
    // The simulated span values are recorded over (from the warm-up to the horizon), when the
    // run is bounded by its horizon: the lists are sized by the pace of recording within it.
    double span_from = 0;
    double span_to = std::numeric_limits<double>::infinity();

    // The number of values the lists take before `make_room` is asked again: their capacity,
    // or less while the pages ahead of the written part are mapped one stretch at a time.
    std::size_t ready = 0;

    // Records one value. The lists grow when full: a long run records millions of values, and
    // every growth copies the list into fresh memory, whose pages the system must map; reserved
    // pages that are never written cost nothing.
    void record(double x, const report::Stamp& stamp) {
        moments.add(x);
        if (values.size() >= ready) [[unlikely]] make_room(stamp.time);
        values.push_back(x);
        times.push_back(stamp.time);
        sessions.push_back(stamp.session);
        turns.push_back(stamp.turn);
    }

    // Makes room for more values in every list, at the simulated time `now` (observe_stat.cpp):
    // grows them when full, else maps the pages of the next stretch of each in one call, so that
    // writing them takes no page fault and only a stretch is mapped ahead of what is written.
    void make_room(double now);
    // Makes room for more values in every list by growing them.
    void grow(double now);
    // How the full lists grow at `now`: the number of values they are made to hold, and the
    // number they are sure to reach (at least those they hold now).
    struct Growth {
        std::size_t capacity = 0;
        std::size_t sure = 0;
        bool operator==(const Growth&) const = default;
    };
    Growth next_growth(double now) const;

    report::ObserveReport report(std::string name) const;
    // The same, moving the recorded lists into the report (the accumulator is left empty).
    report::ObserveReport take_report(std::string name);
};

// What the run found out about one claim.
struct ClaimState {
    std::optional<double> first;
    std::optional<std::uint64_t> given_failed;
    std::uint64_t checked = 0;
    std::uint64_t failures = 0;
};

// The number of distinct values in the list.
std::uint64_t sessions_in(std::span<const std::uint64_t> slots);

// The part of an eviction key whose value can change while an entry is cached: a draw, an
// aggregate, or a call of a function that reads pool or stage state (other than the estimates).
bool static_key(const ir::CExpr& e);

// Whether an engine's serve keys read state that can change within one planning attempt other
// than by an admission or a preemption (after which the residents are always sorted again): the
// resident totals, or a function of the run's state, which growth during a hand-out can move.
// Attributes, the job's own variables, registers and the clock stay put while an attempt plans,
// and validation refuses keys that draw.
bool keys_read_state(std::span<const ir::CExpr> keys);

// Whether serve keys read nothing but `decoding` and `admission`, through numbers, operators and
// conditionals: their values then change only when a job's mode or its owner's ticket does.
bool keys_read_mode_and_ticket(std::span<const ir::CExpr> keys);

// A pool that a queue's head asks for more than its cap: (pool, queue's pool, amount asked).
struct OverCapNote {
    ir::PoolIdx pool = 0;
    ir::PoolIdx queue = 0;
    double amount = 0;
};
// The over-cap triples of one queue head: `asks` lists (pool, amount) in the order the head asks.
void note_over_cap(const ir::Program& p, ir::PoolIdx queue,
                   std::span<const std::pair<ir::PoolIdx, double>> asks, std::vector<OverCapNote>& out);

// "{name}" or "{name}[{index}]".
std::string display_name(const ir::CPool& pool);

// The summary of a pool's cache in a `VORN_DUMP_POOLS` line: groups of (label, nodes, units),
// sorted by label, as `{"Ready": (2, 512.0), "gone": (1, 0.5)}`.
struct DumpGroup {
    std::string label;
    std::uint64_t count = 0;
    double units = 0;
};
std::string dump_summary(std::vector<DumpGroup> groups);
// A float as the dump writes units: always with a fraction ("512.0"), in exponent form below
// 1e-4 and from 1e16 on ("1e-5", "1e16").
std::string dump_units(double x);

// How `give` hands tokens to a resident job while an iteration is planned.
enum class GiveMode : std::uint8_t {
    // The job's tokens come out of what is left of the budget; a prefill joins the batch.
    Shared,
    // An exclusive-prefill engine with no prefill resident: decodes share what is left, and a
    // prefill (admitted meanwhile) takes up to the whole budget with the iteration to itself.
    ExclusiveDecodes,
    // An exclusive-prefill engine with a prefill resident: decodes are skipped, and a prefill takes
    // up to the whole budget with the iteration to itself.
    ExclusivePrefill,
};

// What one hand-out of `give` did.
enum class GiveOutcome : std::uint8_t {
    Prefilled,     // a prefill job got tokens
    Decoded,       // a decode job got its token
    Skipped,       // the job got nothing (gone, waiting for memory, or nothing to give); go on
    BelowGranule,  // a prefill's share fell below one granule: nothing given, and no admission follows
    PlanningEnds,  // the attempt plans nothing more (an error, or a growth the owner cannot wait for)
};

// Where a run of decode hand-outs in the serving loop stopped (see `Interp::serve_decodes`).
enum class DecodeRun : std::uint8_t {
    Spent,         // what is left of the budget ran out
    Passed,        // at a candidate that is no decode, or past the last: the serving loop goes on
    Whole,         // at a decode that needs the whole hand-out of `give` (a growth)
};

// The diagnostic switches of a run, each on when its environment variable is present (whatever
// its value): `VORN_TRACE_ITER` writes a line per engine iteration, `VORN_TRACE_EVICT` a line per
// evicted piece, `VORN_DUMP_POOLS` each pool's cache at the end of the run, all to stderr.
struct EnvFlags {
    bool trace_iter = false;
    bool trace_evict = false;
    bool dump_pools = false;
};
// The switches as the environment sets them now; a run reads them once, when it is built.
EnvFlags read_env_flags();

// The pools and stages, with the sets that keep the settle off those at rest, are the `Places`
// base (places.hpp).
class Interp : public Places {
public:
    // ----- set-up (setup.cpp) and the run (loop.cpp) ---------------------------------------------
    // Builds the state of a run of a validated program, borrowed for the interpreter's life.
    Interp(const ir::Program& program, std::optional<ir::trace::Corpus> corpus);

    // Runs from time 0 to the end; the interpreter is consumed. It is `begin`, `step` until it
    // says no, then `finish`: a caller that wants to look at the state between events (the
    // simulator's own tests) takes the same steps itself.
    // The run also ends, with `kInterrupted`, soon after the interrupt the calling thread opened
    // asks it to stop (platform/interrupt.hpp): the loop looks once per `kStopSlice` events, so
    // that watching costs it nothing measurable.
    std::expected<report::Report, std::string> run() &&;
    static constexpr std::uint64_t kStopSlice = 4096;
    static constexpr std::string_view kInterrupted = "the run was interrupted";
    // Starts the run at time 0: the first events, the sessions present from the start, and the
    // settling of the first instant. False when a run-time error was recorded.
    bool begin();
    // Takes the next event and settles its instant. False when the run is over: no event left,
    // the next one past the horizon, the arrivals all in and drained, or a run-time error.
    bool step();
    // Ends the run (the last gauge reading and the checks at the end) and yields the report, or
    // the recorded error; the interpreter is consumed.
    std::expected<report::Report, std::string> finish() &&;

    // Makes the run keep a log of at most `cap` events, which the report then carries.
    void keep_log(std::uint64_t cap);

    // ----- the event loop (loop.cpp) -------------------------------------------------------------
    void push_event(std::uint64_t kind, std::uint64_t key, std::uint64_t p1, std::uint64_t p2, double time);
    void run_ready();
    void read_gauges();
    std::optional<double> renewal_gap(const ir::CExpr& gap);
    std::string waiting_at(std::uint64_t slot) const;
    void handle(const Entry& e);
    void end_of_settle();
    // Retries the growers and waiters of the pools that have any, in index order.
    void retry_pools();
    // The error of sessions left waiting on each other, if any.
    std::optional<std::string> waiting_for_each_other() const;
    void dump_pools() const;

    // ----- expressions (eval.cpp) ----------------------------------------------------------------
    double eval(const ir::CExpr& e, const EvalCtx& c, Stream s);
    // A non-negative amount; the label (its pieces joined) names the statement in the error of
    // a negative or non-numeric value, and is only assembled for that message, each piece (a
    // fixed word or a name) quoted as messages quote a word.
    double amount(const ir::CExpr& e, std::uint64_t slot, std::string_view label,
                  std::string_view label2 = {}, std::string_view label3 = {},
                  std::string_view label4 = {});
    std::uint64_t ref_index(const ir::CRef& r, const EvalCtx& c, Stream s = Stream::Default);
    // (units held or leased of the pool, units its holds hold of it) for the session.
    std::pair<double, double> allocated_by(ir::PoolIdx pool, std::uint64_t slot) const;
    // The second of those alone: the units the session's holds hold of the pool. Defined here: the
    // start of an iteration reads it for every planned job.
    double held_by(ir::PoolIdx pool, std::uint64_t slot) const {
        double held = 0;
        for (const Hold& h : sessions[slot].holds) {
            for (const Held& part : h.parts) {
                if (part.pool == pool) held += part.allocated;
            }
        }
        return held;
    }
    // The session's one hold part on the pool, or null when its holds hold none or several.
    Held* sole_held(ir::PoolIdx pool, std::uint64_t slot) {
        Held* found = nullptr;
        for (Hold& h : sessions[slot].holds) {
            for (Held& part : h.parts) {
                if (part.pool != pool) continue;
                if (found != nullptr) return nullptr;
                found = &part;
            }
        }
        return found;
    }
    double work_left(ir::StageIdx stage) const;
    // (budget, chunk, demand) of an iteration of the engine formed now.
    std::tuple<double, double, double> pre_iteration(ir::StageIdx stage, const ir::CStep& step);
    // The same with the engine's resident totals already worked out; without `with_demand` the
    // demand is not summed (it reads 0), for a caller that has no use for it.
    std::tuple<double, double, double> pre_iteration(ir::StageIdx stage, const ir::CStep& step,
                                                     const CtxValues& totals, bool with_demand);
    CtxValues resident_totals(ir::StageIdx stage, std::optional<ir::PoolIdx> memory);

    // ----- statements (exec.cpp) -----------------------------------------------------------------
    void exec(std::uint64_t slot);
    void exec_workload_block(std::uint64_t slot, ir::BlockIdx block);
    void observe_for(std::uint64_t slot, ir::ObsIdx obs, double x);
    void client_sample(std::uint64_t slot, std::size_t which, double x);
    void first_token(std::uint64_t slot, double time);
    void decode_starts(std::uint64_t slot);
    // The slot of the main session a session's turn events are booked on, or kNoSlot.
    std::uint64_t main_of(std::uint64_t slot) const;
    // The record that remembers what a session left cached (`prefix_chains`): a leg's root
    // session, the session itself otherwise (an orphan keeps its own).
    std::uint64_t chain_keeper(std::uint64_t slot) const {
        while (sessions[slot].leg.kind == Leg::Kind::LegOf) slot = sessions[slot].leg.parent;
        return slot;
    }

    // ----- sessions (sessions.cpp) ---------------------------------------------------------------
    void spawn_with(std::span<const std::pair<ir::Slot, double>> attributes,
                    std::optional<std::uint64_t> explicit_index);
    void end_session(std::uint64_t slot);
    void end_leg(std::uint64_t slot);
    void detach(std::uint64_t slot);
    // A free slot (the most recently freed) or a new one.
    std::uint64_t take_slot();
    void free_slot(std::uint64_t slot);

    // ----- holds and pools (holds.cpp, admission.cpp, evict.cpp, release.cpp) --------------------
    void try_admit(ir::PoolIdx pool);
    bool fits_for(ir::PoolIdx pool, double amount) const;
    // The units of the session's own entry in a pool; with `walked`, the private walk that found
    // them, path and all.
    double own_entry_size(ir::PoolIdx pool, std::uint64_t slot, cache::Walked* walked = nullptr) const;
    // The `hold`, `drop` and `release` statements, and the end of a hold's body.
    void exec_hold(std::uint64_t slot, const ir::CStmt::Hold& h);
    // The pending hold a `hold` statement asks for, evaluated now for the session (also when a
    // preempted hold is asked for again).
    Pending pending_of(std::uint64_t slot, const ir::CStmt::Hold& h);
    void exec_drop(std::uint64_t slot, const ir::CStmt::Drop& d);
    void release_pool(std::uint64_t slot, ir::PoolIdx pool);
    void end_hold_frame(std::uint64_t slot);
    std::vector<Wanted> wanted(const std::vector<ir::HoldPool>& pools, std::uint64_t slot);
    Chain chain_of(const std::optional<std::vector<ir::PrefixSeg>>& prefix, std::uint64_t slot);
    Chain shared_chain(std::uint64_t slot, std::span<const Segment> segments);
    void enqueue_hold(std::uint64_t slot, Pending p, bool front);
    // Ends a session whose hold can never fit, with its legs as the refusal says.
    void refuse(std::uint64_t slot);
    // Takes a queued session out of its pool's queue and drops its pending hold.
    void leave_queue(std::uint64_t slot);
    // The session's pending hold with every amount evaluated now, written into `out`.
    void pending_now(std::uint64_t slot, Pending& out);
    // (position in the queue, session slot) of the waiter admission tries next; `among`, when
    // given, marks per slot the sessions that may be chosen.
    std::optional<std::pair<std::size_t, std::uint64_t>> next_waiter_among(ir::PoolIdx pool,
                                                                           const std::vector<char>* among);
    // The chain a pool uses for a hold's prefix: the prefix itself in a pool with a block size,
    // else the session's private chain, written into `buf`.
    cache::Chain pool_chain(ir::PoolIdx pool, const Chain& prefix, std::uint64_t serial,
                            cache::Segment& buf) const;
    bool fits_for(ir::PoolIdx pool, const PartRef& excluded, double amount) const;
    // Growth and shrinking of held parts (grow.cpp). `grow` says whether the session goes on at
    // once; otherwise it waits in the pool's growers (or an error is recorded).
    bool grow(std::uint64_t slot, ir::PoolIdx pool, double amount);
    bool shrink(std::uint64_t slot, ir::PoolIdx pool, double amount);
    void add_alloc(const PartRef& part, double extra);
    double grown_alloc(const PartRef& part) const;
    // Takes a growing session out of its pool's growers (and its kept stage job); it is Ready.
    void leave_growers(std::uint64_t slot);
    void retry_growers(ir::PoolIdx pool);
    // Preemption under `preempt by` (preempt.cpp): the candidates, the victim (kNoSlot: none),
    // and ending the victim's hold (a plain hold, which is asked for again, or an engine
    // request's, whose request asks again).
    std::vector<std::uint64_t> candidates(ir::PoolIdx pool) const;
    std::uint64_t victim(ir::PoolIdx pool, std::span<const ir::CExpr> keys, std::vector<std::uint64_t> among);
    void preempt_hold(ir::PoolIdx pool, std::uint64_t v, bool tail);
    // The two ways a victim's hold ends: an engine request's (c: the computed units of its part
    // on the pool) asks again; a plain hold, at position `frame` of the holds, is queued again.
    void preempt_request(std::uint64_t v, double c, bool tail);
    void requeue_plain_hold(std::uint64_t v, std::size_t frame, bool tail);
    // Leases (lease.cpp): a hold's part kept as a lease at the hold's end, the end of one lease,
    // an expiry event, and the end of all of a session's leases.
    void make_lease(std::uint64_t slot, const Hold& h, const Held& part);
    void end_lease(std::uint64_t slot, std::size_t index);
    void lease_expiry(std::uint64_t key, std::uint64_t serial, std::uint64_t id);
    void end_leases(std::uint64_t slot);
    // Revocation under `preempt leases by` (lease_tick.cpp): taking back a session's first
    // unsuspended lease on a pool (suspending it under `suspend`), the sessions whose leases may
    // be taken back, planning the pool's next lease tick, and the tick itself.
    void revoke(std::uint64_t slot, ir::PoolIdx pool);
    std::vector<std::uint64_t> lessees(ir::PoolIdx pool) const;
    void schedule_tick(ir::PoolIdx pool);
    void pool_tick(ir::PoolIdx pool);
    void admit(std::uint64_t slot, const Pending& p);
    bool admit_bound(ir::StageIdx engine, double bound);
    void queue_tick(ir::PoolIdx pool);
    // Evicts from the pool until `extra` more units fit or no candidate is left; a spill makes room
    // in its target the same way, on the stack of levels in `PoolScratch`, not the machine's.
    void evict_for(ir::PoolIdx pool, double extra);
    // Takes one piece from an eviction candidate, spill included: (the node still has units, its
    // parent became a candidate, its former parent).
    cache::Shortened evict_entry(ir::PoolIdx pool, cache::NodeId node);
    // The steps of `evict_for` (evict.cpp): a level on the stack, a call opened on it, its next
    // candidate (none: the call is over), one piece taken and its spill evaluated, the spilled piece
    // put in its target, and the candidate's place in the heap method after the piece.
    EvictLevel& push_evict_level();
    void open_eviction(ir::PoolIdx pool, double extra);
    cache::NodeId next_candidate(EvictLevel& level);
    void take_piece(EvictLevel& level, cache::NodeId node);
    void spill_piece(EvictLevel& level);
    void after_piece(EvictLevel& level);
    // The eviction key of a candidate, appended to `out`.
    void entry_key(ir::PoolIdx pool, cache::NodeId node, std::vector<double>& out);
    // The live session that wrote a node, or kNoSlot.
    std::uint64_t node_writer(ir::PoolIdx pool, cache::NodeId node) const;
    void release_units(std::uint64_t slot, ir::PoolIdx pool, const ir::CExpr* cache_expr, const Chain& prefix,
                       std::span<const cache::NodeId> path, double locked, double allocated, double computed);
    void end_hold(std::uint64_t slot, const Hold& h);
    // Keeps the storage of an ended hold for the next admissions.
    void recycle(Hold&& h);
    // Gives back every hold of a session, innermost first.
    void release_holds(std::uint64_t slot);
    // A held part's reserve beyond its allocation counts for `reserve held` from `add_reserve`
    // (it has joined the session's holds) to `drop_reserve` (it has left them).
    void add_reserve(std::uint64_t slot, const Held& part);
    void drop_reserve(std::uint64_t slot, const Held& part);
    // The heads of queues that ask a pool for more than its cap, for the report.
    std::vector<OverCapNote> over_cap_notes();
    // The groups of a pool's cache in a `VORN_DUMP_POOLS` line.
    std::vector<DumpGroup> cache_groups(ir::PoolIdx pool) const;
    // Set-up of the pools' caches and indexes (called once by the constructor).
    void prepare_pools();
    // The heap of a pool whose queue keys are worked out once per waiter.
    bool keyed_live(ir::PoolIdx pool, const KeyedWaiter& w) const;
    void push_keyed(ir::PoolIdx pool, std::int64_t seq, std::uint64_t slot, std::span<const double> keys);
    // Whether every part of a refreshed pending hold fits its pool now.
    bool parts_fit(const Pending& p) const;

    // ----- engine requests (request.cpp) ---------------------------------------------------------
    // The `request` statement; whether the session goes on.
    bool exec_request(std::uint64_t slot, const ir::CStmt::Request& r);
    // Queues the request's pools for admission (at the front of the queue when `front`).
    void request_ask(std::uint64_t slot, bool front);
    // Advances the session's request: true when the session may run its next statement.
    bool request_next(std::uint64_t slot);
    // Keeps the wanted entries a request asks for after its load: units > 0, on a pool its
    // request hold took nothing of.
    void request_more(const Hold& request_hold, std::vector<Wanted>& wanted) const;
    // Ends the request and gives its hold back.
    void request_end(std::uint64_t slot);
    // Releases every hold the request took for its extra pools, innermost first.
    void end_parts(std::uint64_t slot);

    // ----- stages and jobs (stages.cpp) ----------------------------------------------------------
    void start_job(ir::StageIdx stage, std::uint64_t owner, ir::RunMode mode,
                   std::optional<ir::PoolIdx> growing, double work, double latency);
    // Begins the job's service; `j` is its cell in the stage's table.
    void begin_job(ir::StageIdx stage, std::uint64_t id, Job& j);
    void fifo_fill(ir::StageIdx stage);
    void job_done(ir::StageIdx stage, const Job& job);
    void remove_job(ir::StageIdx stage, std::uint64_t id);
    void completion(ir::StageIdx stage, std::uint64_t id, std::uint64_t epoch);
    void latency_end(ir::StageIdx stage, std::uint64_t id);
    bool any_started(ir::StageIdx stage) const;
    // Re-rates the processor-sharing stages marked dirty during the instant, in stage order.
    void rerate_ps();

    // ----- engine iterations (iteration.cpp, scheduler_body.cpp, iteration_growth.cpp) -----------
    // Plans an iteration of the idle engine and starts it, or leaves the engine idle.
    void plan_iteration(ir::StageIdx stage);
    // The engine's own planner: serves its residents in key order, admitting between passes.
    void native_serve(ir::StageIdx stage, const ir::CStep& step, double budget, double chunk, double left,
                      bool reads_state);
    // Runs the engine's scheduler body over the attempt begun in `iter_plan_` (scheduler_body.cpp);
    // returns the number of admissions it made.
    double run_scheduler_body(ir::StageIdx stage, const ir::CStep& step, double budget, double chunk);
    // Drops lost jobs from the plan and starts the iteration, or leaves the engine idle.
    void finish_planning(ir::StageIdx stage, const ir::CStep& step, double demand,
                         const std::vector<double>* saved_registers, double admissions);
    // The end of the engine's iteration `id` (a stale id is ignored).
    void iteration_end(ir::StageIdx stage, std::uint64_t id);
    // Hands tokens to one resident job, out of `left` (or the whole `budget` for a prefill under an
    // exclusive mode); a prefill's hand-out also notes its attention term. `j` is the job when the
    // caller has just found it, else null (it is looked up).
    GiveOutcome give(ir::StageIdx stage, std::uint64_t job, Job* j, GiveMode mode, double& left, Plan& plan,
                     double chunk, double budget, std::vector<std::pair<std::uint64_t, double>>& attention);
    // Hands decodes that grow nothing their tokens one after another, from the candidate `j` at
    // `cursor` that `next_candidate` found (with the same `passed`), while the order's jobs stand;
    // `cursor` and `j` are left at the candidate it stopped at.
    DecodeRun serve_decodes(ir::StageIdx stage, std::uint64_t passed, std::size_t& cursor, Job*& j, double& left,
                            Plan& plan);
    // The hand-out of `give` to a decode job whose owner's part holds its token already while
    // nobody waits to grow (or that grows nothing): `Decoded` or `Skipped`, or nothing when the
    // hand-out needs the growth step. A decode's token comes out of what is left under every mode
    // but an exclusive prefill's. Defined here, so that the serving loops hand out without a call.
    std::optional<GiveOutcome> give_decode(std::uint64_t job, Job& j, double& left, Plan& plan) {
        const double want = ir::nan_min(j.work, 1.0);
        const double tokens = left < want ? left : want;  // a NaN left keeps what the job wants
        if (tokens <= 0) return GiveOutcome::Skipped;
        if (j.owner != kNoSlot && j.growing) {
            // Growth is needed unless the part found before holds the token and nobody waits to
            // grow (the owner included), as `grow_for_tokens` would find.
            const Held* part = j.part;
            if (part == nullptr || any_growers() || tokens + part->computed - part->allocated > kAmountEps) {
                return std::nullopt;
            }
        }
        plan.emplace_back(job, tokens);
        iter_plan_jobs_.push_back(&j);
        left -= tokens;
        return GiveOutcome::Decoded;
    }
    // The resident totals of the engine being planned. They are worked out again only after
    // something that can change them: the start of an attempt, an admission, a preemption, or a
    // hand-out that grew a pool (each sets `planning_totals_stale`).
    const CtxValues& planning_totals(ir::StageIdx stage, std::optional<ir::PoolIdx> memory);
    // The resident totals of an engine, worked out now; each resident notes its owner's units.
    CtxValues sum_residents(ir::StageIdx stage, std::optional<ir::PoolIdx> memory);
    // A planning stamp never handed out before (see `Job::given` and `Job::noted`); `kNoStamp` is
    // never handed out.
    std::uint64_t next_plan_stamp() { return ++iter_stamp_; }
    static constexpr std::uint64_t kNoStamp = ~std::uint64_t{0};
    // The next candidate of a serving pass over the engine's residents in key order. When `sorted`
    // is off the residents are sorted again into `iter_candidates_` and `cursor` starts over; then
    // `cursor` moves to the first candidate the attempt has not given to and that was not passed
    // over at the stamp `passed`. Null when none is left, or on an error. Defined here, so that a
    // serving pass steps over its residents without a call per resident.
    Job* next_candidate(ir::StageIdx stage, std::span<const ir::CExpr> keys, std::optional<ir::PoolIdx> memory,
                        std::uint64_t passed, bool& sorted, std::size_t& cursor) {
        if (!sorted) {
            order_by(stage, keys, memory, iter_candidates_);
            if (error) return nullptr;
            sorted = true;
            cursor = 0;
        }
        JobTable<Job>& jobs = stages[stage].jobs;
        // The jobs the sort found, while no job has come or gone since.
        const bool found = iter_jobs_stage_ == stage && iter_jobs_version_ == jobs.version();
        for (; cursor < iter_candidates_.size(); ++cursor) {
            Job* j = found ? iter_jobs_[cursor] : jobs.find(iter_candidates_[cursor]);
            VORN_ASSERT(j != nullptr, "no entry found for key");
            if (j->given != iter_attempt_ && j->noted != passed) return j;
        }
        return nullptr;
    }
    // A job's serve keys worked out into `row`: the job's own variables (mode, owner's ticket, work
    // left) are set over `values`, which may carry the resident totals.
    void serve_keys_of(const Job& j, std::span<const ir::CExpr> keys, CtxValues& values, double* row);
    // The engine's residents sorted by the key vectors (stable), written into `out`. The keys
    // read the planning attempt's resident totals (`planning_totals`).
    void order_by(ir::StageIdx stage, std::span<const ir::CExpr> keys, std::optional<ir::PoolIdx> memory,
                  std::vector<std::uint64_t>& out);
    // Extends the last order under kept keys of the engine `st` by the jobs that came since (its
    // lists standing at the table's `version`), when jobs only came, at the back of the waiting
    // list; false (nothing changed) otherwise.
    bool extend_order(StageState& st, std::span<const ir::CExpr> keys, std::uint64_t version);
    // Growing runs at an engine (iteration_growth.cpp). The session's innermost hold part on the
    // pool; without one the run's error is recorded and the answer is null.
    Held* growing_part(std::uint64_t slot, ir::PoolIdx pool);
    // Whether any pool has sessions waiting for a growth: the sessions in every pool's growers,
    // counted where the lists change (grow.cpp).
    bool any_growers() const { return growers_waiting_ != 0; }
    std::size_t growers_waiting_ = 0;
    // Makes room in the owner's part for the tokens a growing job is about to get: nothing when the
    // tokens may be handed out, else the outcome of `give` (`Skipped` or `PlanningEnds`). Lost
    // jobs leave the plan, their tokens going back to `left`; `computed` is the part's computed
    // units. `part` is the part when the job knows it already, else it is found.
    std::optional<GiveOutcome> grow_for_tokens(ir::StageIdx stage, std::uint64_t owner, ir::PoolIdx pool,
                                               double tokens, double& left, Plan& plan, double& computed,
                                               Held*& part);
    // Moves the computed units of a planned growing job's part toward its target by its tokens.
    // Defined here: the start of an iteration moves every planned job.
    void advance_computed(const Job& j, double tokens) {
        if (j.owner == kNoSlot || !j.growing) return;
        // The part the hand-out found, else the search again.
        Held* part = j.part != nullptr ? j.part : innermost_held(j.owner, *j.growing);
        VORN_ASSERT(part != nullptr, "a growing run is inside a hold of its pool");
        // The last step lands on the target exactly, whatever rounding the steps gathered.
        if (j.work - tokens > kAmountEps) {
            part->computed += tokens;
        } else {
            part->computed = j.target;
        }
    }
    // The session's innermost hold part on the pool (the first such part of that hold), or null.
    Held* innermost_held(std::uint64_t slot, ir::PoolIdx pool);
    // What every token booked at one iteration's end reads alike: read once for the iteration,
    // where the loop's stores into jobs and sessions would make each token read it afresh.
    struct TokenRound {
        double now = 0;
        bool measuring = false;
        std::size_t turn_slot = 0;
        stats::LogHistogram* itl = nullptr;
    };
    // A token of the session's turn produced at the engine: the turn timing and the gap.
    void engine_token(std::uint64_t slot, ir::StageIdx stage, bool decode, const TokenRound& round);
    // What an engine's planning reads, by stage, found at its first attempt (the program does not
    // change during the run): whether its budget or chunk reads the resident totals, whether its
    // serve keys read state, and whether claims check its iterations.
    struct PlanReads {
        bool known = false;
        bool totals = false;
        bool serve_state = false;
        bool claims = false;
    };
    std::vector<PlanReads> iter_reads_;
    const PlanReads& plan_reads(ir::StageIdx stage, const ir::CStep& step);
    // Scratch lists of the iteration planner, kept between uses.
    Plan iter_plan_;
    // The jobs of `iter_plan_`, entry by entry as the hand-outs found them, and the engine's table
    // places when the attempt began: while the table still has them, no job left or moved during
    // the attempt and the start of the iteration reads its jobs here instead of looking them up.
    std::vector<Job*> iter_plan_jobs_;
    std::uint64_t iter_plan_places_ = kNoStamp;
    std::vector<std::pair<std::uint64_t, double>> iter_attention_;
    std::vector<std::uint64_t> iter_candidates_;
    std::uint64_t iter_stamp_ = 0;          // the last planning stamp handed out
    std::uint64_t iter_attempt_ = 0;        // the stamp of the attempt being planned
    CtxValues iter_totals_;
    std::vector<double> iter_registers_;    // the registers before a scheduler body ran
    bool planning_totals_stale = true;
    // Whether the residents' noted units (`Job::held`) may no longer be their owners' units: set
    // with `planning_totals_stale`, except after a growth, whose job notes its owner's units again
    // at once (a session has one job at a time, so no other resident's units moved).
    bool planning_held_stale = true;
    std::uint64_t grown_now = 0;            // growths made while handing out tokens
    std::vector<double> iter_keys_;
    const ir::CExpr* iter_keys_seen_ = nullptr;  // the key list `iter_keys_kept_` was found for
    bool iter_keys_kept_ = false;                // whether its values are kept on the jobs
    std::vector<std::uint32_t> iter_order_;
    // The jobs of the last `order_by`, in its order, and the stage and table version they were
    // found at (`kNoStamp`: none to read).
    std::vector<Job*> iter_jobs_;
    std::vector<Job*> iter_jobs_sorted_;
    ir::StageIdx iter_jobs_stage_ = 0;
    std::uint64_t iter_jobs_version_ = kNoStamp;
    // The stamp of the last order under kept keys (`kNoStamp`: none), its engine, its keys and
    // its length; and the scratch lists that carry its residents into the next order.
    std::uint64_t iter_placed_ = kNoStamp;
    ir::StageIdx iter_placed_stage_ = 0;
    const ir::CExpr* iter_placed_keys_ = nullptr;
    std::size_t iter_placed_count_ = 0;
    // The table's version, its places, its size and its largest resident id when that order was
    // written (`kNoStamp`: its lists do not stand).
    std::uint64_t iter_placed_version_ = kNoStamp;
    std::uint64_t iter_placed_places_ = 0;
    std::size_t iter_placed_size_ = 0;
    std::uint64_t iter_placed_top_ = 0;
    std::vector<std::uint32_t> iter_kept_at_;
    std::vector<std::uint32_t> iter_merged_;
    std::vector<std::uint64_t> iter_finished_;

    // ----- flows on links (flows.cpp) ------------------------------------------------------------
    void start_flow(std::span<const ir::StageIdx> stage_list, std::uint64_t owner, double work, double latency);
    void flow_done(std::uint64_t id);
    void flows_advance();
    void flows_reschedule();
    void flow_completion(std::uint64_t id, std::uint64_t epoch);
    void flow_latency_end(ir::StageIdx stage, std::uint64_t id);
    void cancel_flow(std::uint64_t id);
    // The sum of the rates of the link's flows over its capacity (its busy level).
    double carried_rate(ir::StageIdx stage) const;
    // The work its flows still have to move over the link at the clock.
    double link_work(ir::StageIdx stage) const;

    // ----- the report step (report_step.cpp) -----------------------------------------------------
    // Reduces the final state to the report. The run's recorded lists (samples and their stamps,
    // gauge points) move into the report: the interpreter is consumed by the run.
    report::Report report();
    report::ClaimReport claim_report(std::size_t claim);

    // ----- run-time errors -----------------------------------------------------------------------
    // Records the message unless one is recorded already.
    void fail(std::string message) {
        if (!error) error = std::move(message);
    }
    // Records the message in place of any recorded one.
    void fail_replace(std::string message) { error = std::move(message); }

    void log(log::EventKind event) {
        if (run_log) run_log->push(std::move(event), now);
    }
    // How the log names a session (setup.cpp).
    log::Who who(std::uint64_t slot) const;

    // ----- state ---------------------------------------------------------------------------------
    const ir::Program& program;
    std::optional<ir::trace::Corpus> corpus;

    platform::Rng arrival_rng;
    platform::Rng system_rng;
    platform::Rng evict_rng;
    platform::Rng trace_rng;
    // The first blocks of main sessions' own streams, four serials at a time.
    SessionStreamStarts stream_starts;

    double now = 0;
    std::uint64_t next_ordinal = 0;
    std::uint64_t next_serial = 0;
    std::uint64_t next_job = 0;
    std::uint64_t next_ticket = 0;
    std::uint64_t next_lease = 0;
    std::uint64_t next_cut_key = 0;
    std::uint64_t next_write = 0;
    std::uint64_t live_count = 0;
    // Replacements made by a closed population at the instant `replaced_at`: a population whose
    // sessions end without time passing (refused by a pool, say) would otherwise replace them
    // forever at one instant.
    double replaced_at = -1;
    std::uint64_t replaced_now = 0;
    // The most times a session may become ready at one instant: `kReadyLimit` beyond the
    // statements of the program (set-up).
    static constexpr std::uint64_t kReadyLimit = 1000;
    std::uint64_t ready_limit = kReadyLimit;
    stats::TimeAverage live;
    std::uint64_t arrived = 0;
    std::uint64_t ended = 0;
    std::uint64_t turns = 0;
    std::uint64_t events = 0;
    bool measuring = false;
    std::optional<std::string> error;
    std::optional<log::Log> run_log;
    EnvFlags env_flags;

    EventQueue queue;
    Ring<std::uint64_t> ready;
    SlotTable<Session> sessions;            // records stay put when slots are added
    std::vector<std::uint64_t> free_slots;
    SerialMap slot_of;
    // The slot whose leases hold each live lease, by lease id: kept when a lease is made, passes
    // from a leg to its parent, and ends, so that an expiry finds a lease wherever it went.
    SerialMap lease_slot;

    std::vector<char> static_keys;
    FlowTable flows;                        // by flow id
    double flows_since = 0;
    std::uint64_t flow_epoch = 0;
    std::vector<ir::StageIdx> flows_dirty;
    bool flows_changed = false;
    std::vector<double> stage_served;
    std::vector<double> registers;
    double preempted_now = 0;
    bool preempted_flag = false;
    bool bound_active = false;
    ir::StageIdx bound_stage = 0;
    double bound_value = 0;

    std::vector<ObserveStat> observes;
    ObserveStat client[3];
    std::vector<std::optional<std::vector<double>>> kept_values;
    std::vector<std::vector<std::pair<double, double>>> gauge_points;
    std::vector<ClaimState> claim_states;

private:
    // Statement execution helpers (exec.cpp). Each returns whether the session goes on.
    bool exec_turn(std::uint64_t slot);
    bool exec_choose(std::uint64_t slot, const ir::CStmt::Choose& c);
    bool exec_fork(std::uint64_t slot, const ir::CStmt::Fork& f);
    bool exec_run(std::uint64_t slot, const ir::CStmt::Run& r);
    bool exec_shrink(std::uint64_t slot, const ir::CStmt::Shrink& s);
    bool exec_release(std::uint64_t slot, const ir::CStmt::Release& r);
    bool exec_load(std::uint64_t slot, const ir::CStmt::Load& l);
    void reply_done(std::uint64_t slot);
    // Calls, draws and arguments (eval.cpp).
    double call(const ir::CExpr::Call& c, const EvalCtx& ctx, Stream s);
    double draw(const ir::CExpr::Sample& d, const EvalCtx& ctx, Stream s);
    double num_arg(const ir::CArg& a, const EvalCtx& ctx, Stream s);
    std::uint64_t pool_arg(const ir::CArg& a, const EvalCtx& ctx, Stream s);
    std::uint64_t stage_arg(const ir::CArg& a, const EvalCtx& ctx, Stream s);
    // The run's own events and checks (loop.cpp).
    void warmup_end();
    void arrival();
    void sample_levels();
    double distinct_holders(ir::PoolIdx pool);
    std::optional<std::string> end_checks();
    // What an ending session gives back (sessions.cpp).
    void give_back(std::uint64_t slot);

    // Scratch storage of the pool operations.
    PoolScratch pool_scratch_;
    // Scratch lists of `choose`, kept between uses.
    std::vector<double> choose_best_;
    std::vector<double> choose_keys_;
    std::vector<std::uint64_t> holders_scratch_;
    // Dirty processor-sharing stages and the flow solve's scratch lists (stages.cpp, flows.cpp).
    StageWorkspace stage_ws_;
};

}  // namespace vorn::engine::interp
