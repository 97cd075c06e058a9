// The declaration pass of validation: the checks of everything a program declares outside its
// statement blocks, in the order the pass runs them.

#include "ir/check/declaration_pass.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "ir/check/enclosure.hpp"
#include "ir/check/helpers.hpp"
#include "ir/check/stage_shares.hpp"
#include "ir/check/validator.hpp"
#include "ir/fold.hpp"
#include "ir/print.hpp"
#include "ir/search.hpp"
#include "platform/name_index.hpp"

namespace vorn::ir {

namespace {

// `x > 0` is false for NaN and `isfinite` is false for infinity, so 0.5 passes while 0, -1, NaN
// and `inf` all fail.
bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

// True when any node of the expression reads the attribute in the program's `computed` slot.
// `find` returns the first matching node, or null when there is none.
bool reads_computed(const Program& p, const CExpr& e) {
    return find(e, [&p](const CExpr& x) {
               const auto* a = x.as<CExpr::Attr>();
               return a && a->slot == p.slot_computed;
           }) != nullptr;
}

// A message behind a prefix: "{prefix}{message}".
Fault behind(std::string_view prefix, Fault f) {
    // An empty fault passes through unchanged, so a caller can wrap every check and return only
    // when something was found. For example, prefix "pool `kv`: " with "queue by needs…" gives
    // "pool `kv`: queue by needs…".
    if (f) return fmt::format("{}{}", prefix, *f);
    return f;
}

// Runs every declaration check against one program, through a validator built on that same
// program. `run` fills the duplicate lists, the observe names and `at` as it goes, so each object
// is meant for a single `run`.
class Declarations {
public:
    explicit Declarations(const Program& p) : p_(p), v_(p) {}

    // The checks run in a fixed order and the first fault ends the pass. Stage shares come first,
    // because both the shared-stage check and the run check read them; when computing the shares
    // fails, its message is the fault.
    Fault run() {
        auto shares = stage_shares(p_);
        if (!shares) return std::move(shares.error().message);
        if (auto f = shared_stages(*shares)) return f;
        if (auto f = runs(*shares)) return f;
        if (auto f = lease_pools()) return f;
        // Pools are checked in index order. `at` is set only for a fault that comes from the
        // pool's own check, and the stages, gauges and claims below follow the same rule.
        for (PoolIdx i = 0; i < p_.pools.size(); ++i) {
            if (auto f = pool(i)) {
                at = Decl::pool(i);
                return f;
            }
        }
        for (StageIdx i = 0; i < p_.stages.size(); ++i) {
            if (auto f = stage(i)) {
                at = Decl::stage(i);
                return f;
            }
        }
        if (!p_.registers.empty()) {
            if (auto f = registers_read_in_place(p_)) return f;
        }
        if (auto f = registers()) return f;
        // The duplicate flags must be ready before the gauge loop reads them. A name given three
        // times is flagged at its second and third uses, not at its first.
        gauge_twice_ = platform::repeated<std::string_view>(p_.gauges.size(), [&](std::size_t i) {
            return std::string_view(p_.gauges[i].name);
        });
        // Only a gauge is checked against the observations.
        if (!p_.gauges.empty()) observe_names_.insert(p_.observes.begin(), p_.observes.end());
        for (std::size_t i = 0; i < p_.gauges.size(); ++i) {
            if (auto f = gauge(i)) {
                at = Decl::gauge(i);
                return f;
            }
        }
        // As with gauges, the claims' duplicate flags are built just before the claim loop that
        // reads them.
        claim_twice_ = platform::repeated<std::string_view>(p_.claims.size(), [&](std::size_t i) {
            return std::string_view(p_.claims[i].name);
        });
        for (std::size_t i = 0; i < p_.claims.size(); ++i) {
            if (auto f = claim(i)) {
                at = Decl::claim(i);
                return f;
            }
        }
        if (auto f = arrival()) return f;
        if (auto f = arrival_limit()) return f;
        if (auto f = explicit_sessions()) return f;
        if (auto f = builtin_slots()) return f;
        if (auto f = hidden()) return f;
        // The horizon must be finite and the warmup must lie in [0, horizon). Writing the test as
        // a negated conjunction also rejects a NaN warmup; warmup 10 with horizon 10 fails.
        if (!std::isfinite(p_.horizon) || !(0 <= p_.warmup && p_.warmup < p_.horizon)) {
            return "run: need 0 <= warmup < horizon";
        }
        return std::nullopt;
    }

    // The pool, stage, gauge or claim whose own declaration failed, when the failure is one.
    std::optional<Decl> at;

private:
    // Each stage that the shares mark as held together with others by one run must be `ps` with a
    // literal capacity above 0. `ps(2)` passes, while `ps(x)` with an attribute, or a stage of
    // another kind, fails. The shares vector is indexed by stage.
    Fault shared_stages(const std::vector<std::optional<Share>>& shares) const {
        for (StageIdx i = 0; i < p_.stages.size(); ++i) {
            if (!shares[i]) continue;
            const CStage& s = p_.stages[i];
            const auto* ps = std::get_if<CStageKind::Ps>(&s.kind.v);
            const auto* lit = ps ? ps->capacity.as<CExpr::Num>() : nullptr;
            // Writing `!(v > 0)` makes a NaN literal fail as well as 0 and negative values.
            if (!lit || !(lit->v > 0)) {
                return fmt::format("stage `{}` is held with another stage by one run, so its capacity is shared: it "
                                   "must be `ps(φ)` with a constant φ above 0",
                                   shown(s.name));
            }
        }
        return std::nullopt;
    }

    // Checks every `Run` statement in every block: where its poster points, its `share`, whether
    // it runs plainly on a shared stage, and whether a stage is repeated.
    Fault runs(const std::vector<std::optional<Share>>& shares) const {
        for (const Block& block : p_.blocks) {
            for (const CStmt& s : block) {
                const auto* r = s.as<CStmt::Run>();
                if (!r) continue;
                const std::string name = stage_name(p_, r->stage.base);
                // The poster counts over the main stage plus the `also` stages. With two `also`
                // stages, 0 to 2 pass and 3 fails; with no `also` stage, any poster fails.
                if (r->poster && (r->also.empty() || *r->poster > r->also.size())) {
                    return fmt::format("a run on `{}` names its poster as stage {} of {}: a poster is one of the "
                                       "stages of a copy over several",
                                       name, *r->poster, r->also.size() + 1);
                }
                if (r->also.empty() && r->share) {
                    return fmt::format("a run on the one stage `{}` names a `share`: a policy divides the stages a run "
                                       "holds at once, and a run on a shared stage takes its fabric's",
                                       name);
                }
                // Walks the members base, base+1, … of the run's stage range. The first test stops
                // on wrap-around or past the shares' end. Only the first shared member is tested,
                // since the rule does not depend on which member it is; the message names that
                // member.
                for (std::uint64_t k = 0; k < r->stage.count; ++k) {
                    const StageIdx member = r->stage.base + k;
                    if (member < r->stage.base || member >= shares.size()) break;
                    if (!shares[member]) continue;
                    if (r->mode != RunMode::Plain || r->growing) {
                        return fmt::format("a run on the shared stage `{}` is plain: no `prefill`/`decode`, no "
                                           "`growing`",
                                           stage_name(p_, member));
                    }
                    break;
                }
                // Only bases are compared, so two references with the same base count as one stage
                // named twice. `run on A` with also `B, A` faults on A.
                std::vector<StageIdx> bases = {r->stage.base};
                for (const CRef& a : r->also) {
                    for (StageIdx b : bases) {
                        if (b == a.base) return fmt::format("stage `{}` is named twice in one run", stage_name(p_, b));
                    }
                    bases.push_back(a.base);
                }
            }
        }
        return std::nullopt;
    }

    // For each pool with `preempt leases by`, checks in order: `suspend` needs `every`; `every`
    // must be a positive, finite tick and cannot be paired with `reserve held`; the pool must not
    // be any engine's memory; and at least one hold must lease it.
    Fault lease_pools() const {
        for (PoolIdx i = 0; i < p_.pools.size(); ++i) {
            const CPool& pool = p_.pools[i];
            const auto* leases = std::get_if<Preempt::Leases>(&pool.preempt.v);
            if (!leases) continue;
            const std::string prefix = fmt::format("pool `{}`: `preempt leases by` ", shown(pool.name));
            if (!leases->every && leases->suspend) {
                return prefix + "`suspend` without `every`: a lease set aside comes back at a tick, and without ticks "
                                "it would never come back";
            }
            if (leases->every) {
                if (!positive_finite(*leases->every)) {
                    return fmt::format("{}`every ({})`: a tick is a positive, finite number of seconds", prefix,
                                       plain(*leases->every));
                }
                if (pool.reserve_held) {
                    return prefix + "`every` on a pool with `reserve held`: a growth let past the cap until the tick "
                                    "would take what the live holds reserved";
                }
            }
            for (const CStage& s : p_.stages) {
                const CStep* step = s.step();
                if (step && step->memory && *step->memory == i) {
                    return prefix + "on an engine's memory: a lease there is KV another instance has still to read, "
                                    "which taking would lose; the engine preempts its residents by `preempt by`";
                }
            }
            bool leased = false;
            for (const Block& block : p_.blocks) {
                for (const CStmt& s : block) {
                    const auto* h = s.as<CStmt::Hold>();
                    if (!h || !h->lease) continue;
                    const CRef& r = h->lease->pool;
                    // Testing `r.base <= i` first keeps the unsigned subtraction from wrapping.
                    // The range covers [base, base+count), so base 2 with count 3 covers pools 2,
                    // 3 and 4.
                    leased = leased || (r.base <= i && i - r.base < r.count);
                }
            }
            if (!leased) {
                return prefix + "on a pool no hold leases: it has nothing to take, and a growth there waits as under "
                                "`preempt none`";
            }
        }
        return std::nullopt;
    }

    // A key list must not be empty; `clause` only names it in that message. Each key must pass the
    // validator at the preempt-key moment, must not draw, and must not read `computed`.
    Fault preempt_keys(const std::vector<CExpr>& keys, std::string_view clause) const {
        if (keys.empty()) return fmt::format("{} needs at least one key", clause);
        for (const CExpr& k : keys) {
            if (auto f = v_.expr(k, Moment::PreemptKey)) return f;
            if (draws(k)) {
                return "a preempt key may not draw (`~`): it is read for every candidate at every growth that does "
                       "not fit; sample into an attribute first";
            }
            if (reads_computed(p_, k)) {
                return "a preempt key reads `computed`, the position at the session's last preemption (0 for one "
                       "never preempted); a preempt key reads `position`, where the candidate is now";
            }
        }
        return std::nullopt;
    }

    // Checks each of the pool's clauses in turn: block size, queue tick, queue keys, preempt and
    // suspend keys, evict keys, spill and `admit_via`. Faults about expressions carry the pool's
    // prefix.
    Fault pool(PoolIdx i) const {
        const CPool& pool = p_.pools[i];
        const std::string prefix = fmt::format("pool `{}`: ", shown(pool.name));
        // A block of 0, a negative one or NaN would turn every rounded amount into NaN.
        if (pool.block && !(*pool.block > 0)) {
            return fmt::format("{}`block ({})`: memory is handed out in blocks of a positive number of units",
                               prefix, plain(*pool.block));
        }
        if (pool.queue_every) {
            if (!positive_finite(*pool.queue_every)) {
                return fmt::format("{}`queue … every ({})`: a tick is a positive, finite number of seconds", prefix,
                                   plain(*pool.queue_every));
            }
            // A queue tick is refused on a pool that has `admit_via`; this check runs only after
            // the tick's value itself has passed.
            if (pool.admit_via) {
                return prefix + "`queue … every` on a pool an engine admits: the engine's schedule admits its queue "
                                "at each iteration";
            }
        }
        if (pool.queue) {
            if (pool.queue->empty()) return prefix + "queue by needs at least one key";
            for (const CExpr& k : *pool.queue) {
                if (auto f = behind(prefix, v_.expr(k, Moment::QueueKey))) return f;
                if (draws(k)) return prefix + "a queue key may not draw; sample into an attribute first";
            }
        }
        if (const auto* by = std::get_if<Preempt::By>(&pool.preempt.v)) {
            if (auto f = behind(prefix, preempt_keys(by->keys, "preempt by"))) return f;
        }
        // A lease policy has both its keys and its optional `suspend` keys checked, each under its
        // own clause name.
        if (const auto* leases = std::get_if<Preempt::Leases>(&pool.preempt.v)) {
            if (auto f = behind(prefix, preempt_keys(leases->keys, "preempt leases by"))) return f;
            if (leases->suspend) {
                if (auto f = behind(prefix, preempt_keys(*leases->suspend, "suspend by"))) return f;
            }
        }
        if (const auto* by = std::get_if<CEvict::By>(&pool.evict.v)) {
            for (const CExpr& k : by->keys) {
                if (auto f = behind(prefix, v_.expr(k, Moment::EvictKey))) return f;
            }
        }
        // The spill's pool and stage indices are checked before its `work` and `when` expressions;
        // both expressions are validated at the evict-key moment.
        if (pool.spill) {
            if (pool.spill->to >= p_.pools.size()) return fmt::format("pool {} out of range", pool.spill->to);
            if (pool.spill->via >= p_.stages.size()) return fmt::format("stage {} out of range", pool.spill->via);
            if (auto f = behind(prefix, v_.expr(pool.spill->work, Moment::EvictKey))) return f;
            if (auto f = behind(prefix, v_.expr(pool.spill->when, Moment::EvictKey))) return f;
        }
        // The index must be in range before the stage is read. The named stage must be an engine,
        // meaning it has a step.
        if (pool.admit_via) {
            if (*pool.admit_via >= p_.stages.size()) return fmt::format("stage {} out of range", *pool.admit_via);
            const CStage& s = p_.stages[*pool.admit_via];
            if (!s.step()) {
                return fmt::format("{}`admit_via` names `{}`, but `{}` is a {} stage: only an engine's `scheduler` "
                                   "admits, and nothing would admit `{}`",
                                   prefix, shown(s.name), shown(s.name), s.kind.word(), shown(pool.name));
            }
        }
        return std::nullopt;
    }

    // A `ps` stage has only its capacity checked and returns right there, so the engine checks
    // below apply only to stages with a step. Any other kind of stage passes with no check.
    Fault stage(StageIdx i) const {
        const CStage& s = p_.stages[i];
        const CStep* step = s.step();
        const std::string prefix = fmt::format("{} `{}`: ", step ? "engine" : "stage", shown(s.name));
        if (const auto* ps = std::get_if<CStageKind::Ps>(&s.kind.v)) {
            return behind(prefix, v_.expr(ps->capacity, Moment::PsCapacity));
        }
        if (!step) return std::nullopt;
        // Budget and chunk are both validated at the budget moment, and the cost at the worker
        // moment.
        if (auto f = behind(prefix, v_.expr(step->budget, Moment::Budget))) return f;
        if (auto f = behind(prefix, v_.expr(step->chunk, Moment::Budget))) return f;
        if (auto f = behind(prefix, v_.expr(step->cost, Moment::Worker))) return f;
        if (step->request) {
            if (auto f = behind(prefix, v_.request(i, *step->request))) return f;
        }
        if (step->connector) {
            if (auto f = behind(prefix, v_.connector(i, *step->connector))) return f;
        }
        if (step->granule) {
            if (auto f = behind(prefix, granule(*step))) return f;
        }
        if (const auto* by = std::get_if<CServe::By>(&step->serve.v)) {
            for (const CExpr& k : by->keys) {
                if (auto f = behind(prefix, v_.expr(k, Moment::ServeKey))) return f;
                if (draws(k)) return prefix + serve_key_draws();
            }
        }
        if (step->iteration) {
            if (step->serve.kind() == CServe::Kind::ExclusivePrefill) {
                return prefix + "`exclusive prefill` with a `scheduler` body (the IR's `iteration`): the rule takes "
                                "back decodes already chosen, which a body cannot, and the two would answer one "
                                "question twice";
            }
            if (auto f = behind(prefix, v_.iteration(i, *step->iteration))) return f;
            bool serves = false;
            // The fault comes only when none of the iteration entries satisfies `always_serves`;
            // one entry that does is enough.
            for (const CIter& x : *step->iteration) serves = serves || always_serves(x);
            if (!serves) {
                return prefix + "a `scheduler` with a path that neither advances `running` nor admits `waiting`: an "
                                "engine whose schedule takes that path schedules nothing, and waits for an event that "
                                "may never come";
            }
        }
        // The memory pool index is the last thing checked for an engine.
        if (step->memory && *step->memory >= p_.pools.size()) {
            return fmt::format("pool {} out of range", *step->memory);
        }
        return std::nullopt;
    }

    // The granule must be a literal above 0; infinity passes and NaN fails. It must not be
    // combined with `exclusive prefill`, and it must not exceed the largest chunk an iteration can
    // have.
    Fault granule(const CStep& step) const {
        const auto* lit = step.granule->as<CExpr::Num>();
        if (!lit || !(lit->v > 0)) {
            return fmt::format("granule {}: a constant above 0, `inf` included", show_expr(p_, *step.granule));
        }
        if (step.serve.kind() == CServe::Kind::ExclusivePrefill) {
            return "`granule` with `exclusive prefill`: a prefill the granule refuses would still block every decode, "
                   "and the engine would stop";
        }
        const double g = lit->v;
        // A constant chunk `c` with 0 < c < g faults: granule 512 with chunk 256 fails, chunk 1024
        // passes. A chunk of 0 or one that is not constant skips this test.
        if (auto c = constant(step.chunk); c && 0 < *c && *c < g) {
            return fmt::format("granule {0} with `each at most ({1})`: a prompt longer than {1} tokens would never get "
                               "a token",
                               plain(g), plain(*c));
        }
        // For a chunk written as `max(…)`, the largest constant among its expression arguments is
        // used, skipping non-constant and NaN ones. `max(a, 128, 256)` with granule 512 gives m =
        // 256, which faults.
        if (const auto* call = step.chunk.as<CExpr::Call>(); call && call->fun == Fun::Max) {
            std::optional<double> m;
            for (const CArg& a : call->args) {
                const auto* e = std::get_if<CArg::Expr>(&a.v);
                if (!e) continue;
                auto c = constant(*e->e);
                if (!c || std::isnan(*c)) continue;
                m = m ? std::max(*m, *c) : *c;
            }
            if (m && 0 < *m && *m < g) {
                return fmt::format("granule {0} with chunk max({1}, …): a prompt longer than {1} would get no token in "
                                   "an iteration whose chunk is {1}",
                                   plain(g), plain(*m));
            }
        }
        return std::nullopt;
    }

    // Each register must belong to an in-range stage that is an engine with a `scheduler` body,
    // and must start at a finite value. Duplicates are reported only after these checks pass.
    Fault registers() const {
        const auto twice = platform::repeated<std::string_view>(p_.registers.size(), [&](std::size_t i) {
            return std::string_view(p_.registers[i].name);
        });
        for (std::size_t i = 0; i < p_.registers.size(); ++i) {
            const Register& r = p_.registers[i];
            const std::string prefix = fmt::format("state `{}`: ", shown(r.name));
            const CStep* step = r.stage < p_.stages.size() ? p_.stages[r.stage].step() : nullptr;
            if (!step) return prefix + "a register belongs to an engine (the IR's step stage)";
            if (!step->iteration) {
                return prefix + "a register of an engine without a `scheduler` body (the IR's `iteration`), which "
                                "nothing sets";
            }
            if (!std::isfinite(r.init)) return prefix + "its first value is a finite number";
            if (twice[i]) return prefix + "declared twice";
        }
        return std::nullopt;
    }

    // A gauge faults on its expression first, then on a repeated name, then on a name shared with
    // an `observe`. The observe names are filled only when the program has gauges.
    Fault gauge(std::size_t i) const {
        const Gauge& g = p_.gauges[i];
        const std::string prefix = fmt::format("gauge `{}`: ", shown(g.name));
        if (auto f = behind(prefix, v_.expr(g.expr, Moment::GaugeRead))) return f;
        if (gauge_twice_[i]) return prefix + "declared twice";
        if (observe_names_.contains(g.name)) return prefix + "is also an `observe`: one name would be two statistics";
        return std::nullopt;
    }

    // The duplicate check comes before the expressions. A claim over every iteration or some
    // iteration carries an engine stage, which must be in range and have a step; that also picks
    // the moment the claim's expression is validated at.
    Fault claim(std::size_t i) const {
        const Claim& c = p_.claims[i];
        const std::string prefix = fmt::format("claim `{}`: ", shown(c.name));
        if (claim_twice_[i]) return prefix + "declared twice";
        if (c.given) {
            if (auto f = behind(prefix, v_.expr(*c.given, Moment::ClaimGiven))) return f;
        }
        std::optional<StageIdx> engine;
        if (const auto* k = std::get_if<ClaimKind::EveryIteration>(&c.kind.v)) engine = k->stage;
        if (const auto* k = std::get_if<ClaimKind::SomeIteration>(&c.kind.v)) engine = k->stage;
        if (engine) {
            if (*engine >= p_.stages.size()) return fmt::format("{}stage {} out of range", prefix, *engine);
            const CStage& s = p_.stages[*engine];
            if (!s.step()) {
                // An indexed stage is shown as `name[index]`.
                const std::string named = s.index ? fmt::format("{}[{}]", shown(s.name), *s.index) : shown(s.name);
                return fmt::format("{}stage `{}` is not an engine: only an engine has iterations", prefix, named);
            }
        }
        const Moment m = engine ? Moment::ClaimIteration : Moment::ClaimEnd;
        return behind(prefix, v_.expr(c.expr, m));
    }

    // Only the renewal gap, the Poisson rate and the closed or batch population are checked here.
    // Explicit sessions are checked separately, and no arrival passes.
    Fault arrival() const {
        switch (p_.arrival.kind()) {
            case CArrival::Kind::Renewal: {
                const CExpr& gap = std::get<CArrival::Renewal>(p_.arrival.v).gap;
                if (auto f = v_.expr(gap, Moment::Statement)) return f;
                if (arrival_expr_is_pure(gap)) return "renewal arrival may use only constants and sampled distributions";
                // A gap that is not a literal gets no range check here. A literal gap must be
                // positive and finite.
                if (const auto* lit = gap.as<CExpr::Num>(); lit && !positive_finite(lit->v)) {
                    return fmt::format("`arrive renewal({})`: an interarrival time must be positive", plain(lit->v));
                }
                return std::nullopt;
            }
            case CArrival::Kind::Poisson: {
                const double rate = std::get<CArrival::Poisson>(p_.arrival.v).rate;
                if (!positive_finite(rate)) {
                    return fmt::format("`arrive poisson(…)`: the rate is {}; a rate must be positive and finite",
                                       plain(rate));
                }
                return std::nullopt;
            }
            case CArrival::Kind::Closed:
            case CArrival::Kind::Batch: {
                const std::uint64_t n = p_.arrival.kind() == CArrival::Kind::Closed
                                            ? std::get<CArrival::Closed>(p_.arrival.v).n
                                            : std::get<CArrival::Batch>(p_.arrival.v).n;
                // The size of a closed population or batch must be between 1 and 1,000,000
                // inclusive.
                constexpr std::uint64_t kMost = 1000000;
                if (n < 1 || n > kMost) {
                    return fmt::format("workload: {} sessions: a closed population or a batch is from 1 to {}", n,
                                       kMost);
                }
                return std::nullopt;
            }
            case CArrival::Kind::Sessions:
            case CArrival::Kind::None: return std::nullopt;
        }
        // This is reached only when `kind()` returns a value the switch does not list.
        return std::nullopt;
    }

    // An arrival limit is optional, but when set it must be above 0, and it is accepted only with
    // Poisson or renewal arrivals.
    Fault arrival_limit() const {
        if (!p_.arrivals) return std::nullopt;
        if (*p_.arrivals == 0) return "run: arrivals must be positive";
        const auto k = p_.arrival.kind();
        if (k != CArrival::Kind::Poisson && k != CArrival::Kind::Renewal) {
            return "run: arrivals applies only to poisson or renewal workloads";
        }
        return std::nullopt;
    }

    // Every slot, first in the sessions' own attributes and then in each turn, passes the
    // validator before any value is read. This is the range guarantee that
    // `explicit_session_values` relies on.
    Fault explicit_sessions() const {
        const auto* sessions = std::get_if<CArrival::Sessions>(&p_.arrival.v);
        if (!sessions) return std::nullopt;
        for (const SessionInit& s : sessions->sessions) {
            for (const auto& [slot, value] : s.attrs) {
                if (auto f = v_.attr(slot)) return f;
            }
            for (const AttrValues& turn : s.turns) {
                for (const auto& [slot, value] : turn) {
                    if (auto f = v_.attr(slot)) return f;
                }
            }
        }
        return explicit_session_values(sessions->sessions);
    }

    // Every slot is known to be in range. A value that is not finite would be written to the IR
    // file as null, which no reader takes back: such a program must not pass. Sessions and turns
    // are counted from 0, as the IR lists them.
    Fault explicit_session_values(const std::vector<SessionInit>& sessions) const {
        // A NaN in session 1's turn 2 is reported as "explicit session 1, turn 2".
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            for (const auto& [slot, value] : sessions[i].attrs) {
                if (!std::isfinite(value)) {
                    return fmt::format("explicit session {}: the value of `{}` is {}; a value must be a finite number",
                                       i, attr_name(p_, slot), plain(value));
                }
            }
            for (std::size_t t = 0; t < sessions[i].turns.size(); ++t) {
                for (const auto& [slot, value] : sessions[i].turns[t]) {
                    if (!std::isfinite(value)) {
                        return fmt::format(
                            "explicit session {}, turn {}: the value of `{}` is {}; a value must be a finite number", i,
                            t, attr_name(p_, slot), plain(value));
                    }
                }
            }
        }
        return std::nullopt;
    }

    // Checks the nine built-in slots the program records, through the same validator as any other
    // attribute slot.
    Fault builtin_slots() const {
        for (Slot s : {p_.slot_cached, p_.slot_serial, p_.slot_turn, p_.slot_new, p_.slot_out, p_.slot_think,
                       p_.slot_more, p_.slot_forced, p_.slot_computed}) {
            if (auto f = v_.attr(s)) return f;
        }
        return std::nullopt;
    }

    // Each hidden slot must be valid, must not be `cached` or `computed`, and must not be
    // repeated. Validity is checked before duplication.
    Fault hidden() const {
        const auto twice = platform::repeated<Slot>(p_.hidden.size(), [&](std::size_t i) { return p_.hidden[i]; });
        for (std::size_t i = 0; i < p_.hidden.size(); ++i) {
            const Slot s = p_.hidden[i];
            if (auto f = behind("hidden: ", v_.attr(s))) return f;
            if (s == p_.slot_cached || s == p_.slot_computed) {
                return fmt::format("hidden `{}`: the scheduler sets it, so it cannot be hidden from the scheduler",
                                   attr_name(p_, s));
            }
            if (twice[i]) return fmt::format("hidden `{}` twice", attr_name(p_, s));
        }
        return std::nullopt;
    }

    // The program is held by reference, so the object must not outlive the program it checks.
    const Program& p_;
    Validator v_;
    // Whether each gauge and each claim repeats an earlier one's name, and the observations'
    // names: found once for the whole list.
    std::vector<bool> gauge_twice_;
    std::vector<bool> claim_twice_;
    std::unordered_set<std::string_view> observe_names_;
};

}  // namespace

// Returns only the message, dropping which declaration failed.
Fault validate_declarations(const Program& p) { return Declarations(p).run(); }

// With no fault, the result is empty. A fault from a pool, stage, gauge or claim is tied to that
// declaration; any other fault is returned as a message alone.
std::optional<Invalid> validate_declarations_located(const Program& p) {
    Declarations d(p);
    auto f = d.run();
    if (!f) return std::nullopt;
    if (d.at) return Invalid::at_decl(std::move(*f), *d.at);
    return Invalid::msg(std::move(*f));
}

}  // namespace vorn::ir
