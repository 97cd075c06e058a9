// Expression evaluation: the run-time value of an IR expression in a context, with its draws
// taken from the generator the stream selector names; amounts and family members.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/dist.hpp"
#include "engine/interp/interp.hpp"
#include "engine/streams.hpp"
#include "engine/tolerance.hpp"
#include "ir/fold.hpp"
#include "ir/print.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::engine::interp {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Renders an expression back into IR text through ir::write_expr, so that the error messages of
// amount and ref_index can quote the expression that gave a bad value.
std::string expr_text(const ir::Program& p, const ir::CExpr& e) {
    std::string out;
    ir::write_expr(p, out, e, 0);
    return out;
}

}  // namespace

// Each kind is handled directly, and every draw below uses the stream s passed down unchanged.
// Cost passes its operand through, Ctx reads the clock, the session's request or the context's
// values, Sample and Call go to draw and call, and Cond evaluates only the branch it picks. When
// platform::stack_low reports a low stack, the same call is rerun on more stack, so deeply nested
// expressions do not exhaust the machine stack.
double Interp::eval(const ir::CExpr& e, const EvalCtx& c, Stream s) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return eval(e, c, s); });
    using K = ir::CExpr::Kind;
    // An operand that is a number or an attribute is read in place, without a call of its own;
    // anything else is evaluated. Operands are still read left to right.
    const auto attr = [&](const ir::CExpr& x) -> double {
        // Saved attribute values in the context, such as a cache entry's, win over the session's.
        // With neither, the attribute reads as NaN.
        const ir::Slot slot = x.as<ir::CExpr::Attr>()->slot;
        if (c.attrs) return (*c.attrs)[slot];
        if (c.session != kNoSlot) return sessions[c.session].attrs[slot];
        return kNaN;
    };
    // Numbers and attributes are read in place; any other operand is evaluated recursively with
    // the same context and stream.
    const auto operand = [&](const ir::CExpr& x) -> double {
        switch (x.kind()) {
            case K::Num: return x.as<ir::CExpr::Num>()->v;
            case K::Attr: return attr(x);
            default: return eval(x, c, s);
        }
    };
    switch (e.kind()) {
        case K::Cost: return operand(*e.as<ir::CExpr::Cost>()->x);
        case K::Num: return e.as<ir::CExpr::Num>()->v;
        case K::Attr: return attr(e);
        case K::Ctx: {
            const ir::CtxVar var = e.as<ir::CExpr::Ctx>()->var;
            switch (var) {
                case ir::CtxVar::Now: return now;
                case ir::CtxVar::Input:
                case ir::CtxVar::Output:
                case ir::CtxVar::Known:
                case ir::CtxVar::Hit:
                case ir::CtxVar::Finished:
                case ir::CtxVar::Loaded:
                case ir::CtxVar::Requeued: {
                    // Every request field reads 0 when there is no session, or when the session
                    // has no request. Finished and Requeued read as 1 or 0, and Requeued is the
                    // request's preempted flag.
                    if (c.session == kNoSlot) return 0;
                    const auto& req = sessions[c.session].request;
                    if (!req) return 0;
                    switch (var) {
                        case ir::CtxVar::Input: return req->input;
                        case ir::CtxVar::Output: return req->output;
                        case ir::CtxVar::Known: return req->known;
                        case ir::CtxVar::Hit: return req->hit;
                        case ir::CtxVar::Finished: return req->finished ? 1 : 0;
                        case ir::CtxVar::Loaded: return req->loaded;
                        default: return req->preempted ? 1 : 0;
                    }
                }
                // The remaining context variables come only from c.values, which must be set
                // whenever the expression reads them.
                default: return c.values->get(var);
            }
        }
        case K::Sample: return draw(*e.as<ir::CExpr::Sample>(), c, s);
        case K::Call: return call(*e.as<ir::CExpr::Call>(), c, s);
        case K::Unary: {
            const auto& u = *e.as<ir::CExpr::Unary>();
            const double x = operand(*u.x);
            if (u.op == ir::UnOp::Neg) return -x;
            // Not gives 1 only for a zero of either sign. A NaN compares unequal to 0, so it gives
            // 0.
            return x == 0 ? 1.0 : 0.0;
        }
        case K::Binary: {
            const auto& b = *e.as<ir::CExpr::Binary>();
            const double x = operand(*b.a);
            // `&&` and `||` skip their right operand (and its draws) when the left decides.
            if (b.op == ir::BinOp::And) {
                // Any nonzero left value, NaN included, counts as true, and the result is always 0
                // or 1; for example 3 && 5 gives 1.
                if (x == 0) return 0;
                return operand(*b.b) == 0 ? 0.0 : 1.0;
            }
            if (b.op == ir::BinOp::Or) {
                if (x != 0) return 1;
                return operand(*b.b) == 0 ? 0.0 : 1.0;
            }
            // The right operand is read only after the left, so the draws happen in left-to-right
            // order.
            const double y = operand(*b.b);
            // The commonest operators in place; the others as the folder works them out.
            switch (b.op) {
                case ir::BinOp::Add: return x + y;
                case ir::BinOp::Sub: return x - y;
                case ir::BinOp::Mul: return x * y;
                // ir::binary_value is the folder's function, so the remaining operators give at
                // run time what folding gives for constants.
                default: return ir::binary_value(b.op, x, y);
            }
        }
        case K::Cond: {
            const auto& k = *e.as<ir::CExpr::Cond>();
            // A zero condition selects b and anything else selects a, a NaN condition included.
            // Only the chosen branch runs, so only its draws are taken.
            return eval(*k.c, c, s) == 0 ? eval(*k.b, c, s) : eval(*k.a, c, s);
        }
        case K::Agg: {
            const auto& a = *e.as<ir::CExpr::Agg>();
            const auto& kept = kept_values[a.obs];
            // With no kept values for this observation, the aggregate is that of an empty set.
            if (!kept) return ir::agg_of(a.agg, {});
            return ir::agg_of(a.agg, *kept);
        }
        case K::Reg: return registers[e.as<ir::CExpr::Reg>()->reg];
    }
    VORN_FATAL("an expression kind");
}

double Interp::draw(const ir::CExpr::Sample& d, const EvalCtx& c, Stream s) {
    // Exp, Det and Bernoulli read one argument and the other kinds read two. Arguments beyond
    // `want` are never evaluated.
    const std::size_t want = (d.dist == ir::DistKind::Exp || d.dist == ir::DistKind::Det ||
                              d.dist == ir::DistKind::Bernoulli)
                                 ? 1
                                 : 2;
    VORN_ASSERT(d.args.size() >= want, "Program::validate fixes the number of draw arguments");
    double a[2] = {0, 0};
    for (std::size_t i = 0; i < want; ++i) {
        const auto* n = d.args[i].as<ir::CExpr::Num>();
        // Literal arguments are read in place. The other arguments are evaluated in order on the
        // same stream s, so their draws come from the generator picked below.
        a[i] = n != nullptr ? n->v : eval(d.args[i], c, s);
    }

    platform::Rng* rng = nullptr;
    switch (s) {
        case Stream::Arrival: rng = &arrival_rng; break;
        case Stream::Workload:
            // A workload draw always uses the session's turn generator, so it needs a session.
            VORN_ASSERT(c.session != kNoSlot, "a workload draw is a session's");
            rng = &sessions[c.session].turn_rng;
            break;
        case Stream::Default:
            if (c.session != kNoSlot) {
                Session& own = sessions[c.session];
                rng = &own.session_rng;
                // A session's own generator is started lazily, and only while it is still fresh
                // and the session is on its Main leg, from the program seed and the session
                // serial. Without a session the system generator is used.
                if (rng->fresh() && own.leg.kind == Leg::Kind::Main) stream_starts.start(*rng, program.seed, own.serial);
            } else {
                rng = &system_rng;
            }
            break;
        case Stream::Evict: rng = &evict_rng; break;
    }

    switch (d.dist) {
        case ir::DistKind::Exp: return dist::Dist(dist::Exp{a[0]}).sample(*rng);
        case ir::DistKind::Det: return dist::Dist(dist::Det{a[0]}).sample(*rng);
        case ir::DistKind::Uniform: return dist::Dist(dist::Uniform{a[0], a[1]}).sample(*rng);
        case ir::DistKind::Erlang: {
            // The first argument is turned into a phase count by dist::erlang_phases, and the
            // second goes to dist::Erlang with that count.
            const std::uint32_t k = dist::erlang_phases(a[0]);
            if (k > dist::kErlangPhaseLimit) {
                // Refused before any output is taken; the run stops on the error at its next check.
                fail(fmt::format("`~erlang({0}, …)`: {0} phases, more than the {1} a draw sums",
                                 platform::shortest_plain(a[0]), dist::kErlangPhaseLimit));
                // After fail, the value 0 is returned only so that evaluation can go on until the
                // run stops.
                return 0;
            }
            return dist::Dist(dist::Erlang{a[1], k}).sample(*rng);
        }
        case ir::DistKind::H2:
            // The second argument is combined with 1.0 through ir::nan_max before the balanced
            // hyperexponential is built.
            return dist::Dist::hyperexp_balanced(a[0], ir::nan_max(a[1], 1.0)).sample(*rng);
        case ir::DistKind::Bernoulli: return dist::Dist(dist::Bernoulli{a[0]}).sample(*rng);
    }
    VORN_FATAL("a distribution kind");
}

double Interp::num_arg(const ir::CArg& a, const EvalCtx& c, Stream s) {
    if (const auto* x = std::get_if<ir::CArg::Expr>(&a.v)) return eval(*x->e, c, s);
    return kNaN;  // a pool or stage argument reads as NaN
}

std::uint64_t Interp::pool_arg(const ir::CArg& a, const EvalCtx& c, Stream s) {
    const auto* p = std::get_if<ir::CArg::Pool>(&a.v);
    VORN_ASSERT(p != nullptr, "Program::validate checks the arguments");
    // The index expression of the reference is evaluated with the same context and stream; a bad
    // index fails and yields the reference's base.
    return ref_index(p->r, c, s);
}

std::uint64_t Interp::stage_arg(const ir::CArg& a, const EvalCtx& c, Stream s) {
    const auto* p = std::get_if<ir::CArg::Stage>(&a.v);
    VORN_ASSERT(p != nullptr, "Program::validate checks the arguments");
    return ref_index(p->r, c, s);
}

double Interp::call(const ir::CExpr::Call& f, const EvalCtx& c, Stream s) {
    const auto& args = f.args;
    const auto need = [&](std::size_t n) {
        VORN_ASSERT(args.size() >= n, "Program::validate checks the arguments");
    };
    // Estimates of a stage from its smoothed gap, service and waiting times.
    const auto lambda = [&](const StageState& st) {
        // Arrival rate is the reciprocal of the smoothed gap. It is 0 when there is no gap yet or
        // the gap is not positive.
        return (st.gap_ewma && *st.gap_ewma > 0) ? 1.0 / *st.gap_ewma : 0.0;
    };
    const auto rho = [&](const StageState& st) {
        if (!(st.gap_ewma && *st.gap_ewma > 0)) return 0.0;
        const double r = (1.0 / *st.gap_ewma) * st.service_ewma;
        // Utilisation is lambda times the smoothed service time. A NaN becomes 0.99 and larger
        // values are capped at 0.99, so 1 - rho never falls below 0.01 in Price. For example, a
        // gap of 2 and a service of 1.5 give 0.75, and a service of 3 gives 0.99.
        return r != r ? 0.99 : std::min(r, 0.99);
    };

    switch (f.fun) {
        case ir::Fun::Min: need(2); {
            // The first argument is read into a named value before the second because C++ leaves
            // the order of evaluating call arguments unspecified, and the draws must come left to
            // right.
            const double a = num_arg(args[0], c, s);
            return ir::nan_min(a, num_arg(args[1], c, s));
        }
        case ir::Fun::Max: need(2); {
            const double a = num_arg(args[0], c, s);
            return ir::nan_max(a, num_arg(args[1], c, s));
        }
        case ir::Fun::Abs: need(1); return std::fabs(num_arg(args[0], c, s));
        case ir::Fun::Floor: need(1); return std::floor(num_arg(args[0], c, s));
        case ir::Fun::Ceil: need(1); return std::ceil(num_arg(args[0], c, s));
        case ir::Fun::Sqrt: need(1); return std::sqrt(num_arg(args[0], c, s));
        case ir::Fun::Exp: need(1); return std::exp(num_arg(args[0], c, s));
        case ir::Fun::Ln: need(1); return std::log(num_arg(args[0], c, s));
        case ir::Fun::Queue: need(1); return static_cast<double>(stages[stage_arg(args[0], c, s)].jobs.size());
        case ir::Fun::Busy: {
            need(1);
            const StageState& st = stages[stage_arg(args[0], c, s)];
            switch (st.kind.tag()) {
                // A Fifo stage counts the jobs being served, a Step stage counts its running batch
                // (0 when there is none), and any other stage counts its started jobs.
                case Kind::Tag::Fifo: return static_cast<double>(st.kind.as<FifoState>().serving.size());
                case Kind::Tag::Step: {
                    const auto& running = st.kind.as<StepState>().running;
                    return running ? static_cast<double>(running->size()) : 0.0;
                }
                default: {
                    std::uint64_t n = 0;
                    st.jobs.for_each([&](std::uint64_t, const Job& j) { n += j.started ? 1 : 0; });
                    return static_cast<double>(n);
                }
            }
        }
        case ir::Fun::Work: need(1); return work_left(stage_arg(args[0], c, s));
        case ir::Fun::Used: need(1); return pools[pool_arg(args[0], c, s)].used;
        case ir::Fun::Free: {
            need(1);
            const PoolState& p = pools[pool_arg(args[0], c, s)];
            // Cached units are not subtracted here, only the used ones.
            return p.cap - p.used;
        }
        case ir::Fun::CachedIn: {
            need(1);
            const std::uint64_t p = pool_arg(args[0], c, s);
            // With no session there is nothing of its own in the pool, so the value is 0.
            return c.session == kNoSlot ? 0.0 : own_entry_size(p, c.session);
        }
        case ir::Fun::Allocated: {
            need(1);
            const std::uint64_t p = pool_arg(args[0], c, s);
            // `.first` is the leased plus held total from allocated_by.
            return c.session == kNoSlot ? 0.0 : allocated_by(p, c.session).first;
        }
        case ir::Fun::Holders: need(1); return distinct_holders(pool_arg(args[0], c, s));
        case ir::Fun::Queued: need(1); return static_cast<double>(pools[pool_arg(args[0], c, s)].waiting.size());
        case ir::Fun::Price: {
            need(3);
            const StageState& st = stages[stage_arg(args[0], c, s)];
            const double a = num_arg(args[1], c, s);
            const double b = num_arg(args[2], c, s);
            const double l = lambda(st);
            const double r = rho(st);
            const double w = st.wait_ewma;
            const double ab = a + b;
            // The price is b + λ((a+b)² − a²)/(2(1−ρ)) + bλw/(1−ρ). For example, a=2, b=1, λ=0.5,
            // ρ=0.5 and w=4 give 1 + 2.5 + 4 = 7.5.
            double price = b + l * (ab * ab - a * a) / (2.0 * (1.0 - r));
            price = price + b * l * w / (1.0 - r);
            return price;
        }
        case ir::Fun::BudgetLeft: {
            need(1);
            const std::uint64_t st = stage_arg(args[0], c, s);
            const ir::CStep* step = program.stages[st].step();
            VORN_ASSERT(step != nullptr, "Program::validate refuses budget_left of a non-step stage (#268)");
            // While a bound is active for this very stage, its value stands in for the budget that
            // is left.
            if (bound_active && bound_stage == st) return bound_value;
            // This call goes through resident_totals, so it also marks the planner's totals stale.
            auto [budget, chunk, demand] = pre_iteration(st, *step);
            (void)chunk;
            // The result is the budget minus the waiting jobs' demand, floored at 0. For example,
            // a budget of 10 gives 7 for a demand of 3 and 0 for a demand of 12.
            return ir::nan_max(budget - demand, 0.0);
        }
        case ir::Fun::EstLambda: need(1); return lambda(stages[stage_arg(args[0], c, s)]);
        case ir::Fun::EstRho: need(1); return rho(stages[stage_arg(args[0], c, s)]);
        case ir::Fun::EstWait: need(1); return stages[stage_arg(args[0], c, s)].wait_ewma;
    }
    VORN_FATAL("a function");
}

double Interp::amount(const ir::CExpr& e, std::uint64_t slot, std::string_view label,
                      std::string_view label2, std::string_view label3, std::string_view label4) {
    // An amount is always read for a session slot, on the Default stream.
    const double x = eval(e, EvalCtx::of(slot), Stream::Default);
    if (x != x || x < -kAmountEps) {
        // Only the first error is reported; later bad amounts just read as 0.
        if (!error) {
            // Each piece is quoted on its own: the names among them may be any text of an IR file,
            // and the fixed words beside them read the same quoted.
            using platform::clipped;
            fail(fmt::format("`{}{}{}{} ({})`: the amount is {}, not a number of units, tokens or seconds",
                             clipped(label), clipped(label2), clipped(label3), clipped(label4), expr_text(program, e),
                             platform::shortest_plain(x)));
        }
        return 0;
    }
    // Values from -kAmountEps up to 0, including -0.0, come back as +0.0.
    return x <= 0 ? 0.0 : x;
}

std::uint64_t Interp::ref_index(const ir::CRef& r, const EvalCtx& c, Stream s) {
    const ir::CExpr* index = r.index.get();
    if (!index) return r.base;
    const double v = eval(*index, c, s);
    // The index must be whole and lie in [0, count); a NaN fails every test here. For example,
    // base 5 and count 3 with index 2 give 7, while an index of 2.5 or 3 fails and yields 5.
    if (v >= 0 && v == std::trunc(v) && v < static_cast<double>(r.count)) {
        return r.base + static_cast<std::uint64_t>(v);
    }
    if (!error) {
        fail(fmt::format("index `{}` is {}: a member of an array of {} is 0 to {}", expr_text(program, *index),
                         platform::shortest_plain(v), r.count, r.count - 1));
    }
    return r.base;
}

// The first element of the pair is the pool's unsuspended leases plus the units held; the second
// element is the units held alone.
std::pair<double, double> Interp::allocated_by(ir::PoolIdx pool, std::uint64_t slot) const {
    const Session& s = sessions[slot];
    double leased = 0;
    for (const Lease& l : s.leases) {
        if (l.pool == pool && !l.suspended) leased += l.allocated;
    }
    const double held = held_by(pool, slot);
    return {leased + held, held};
}

double Interp::work_left(ir::StageIdx stage) const {
    const StageState& st = stages[stage];
    const double t = now;
    // -0.0 is the exact additive identity, so the first term comes through unchanged; a stage with
    // no jobs yields -0.0.
    double sum = -0.0;
    switch (st.kind.tag()) {
        case Kind::Tag::Fifo:
        case Kind::Tag::Delay:
            st.jobs.for_each([&](std::uint64_t, const Job& j) {
                // A started job has its work minus the time elapsed since it started, floored at
                // 0; a job not yet started counts its full work.
                sum += j.started ? ir::nan_max(j.work - (t - j.start), 0.0) : j.work;
            });
            break;
        case Kind::Tag::Ps: {
            const PsState& ps = st.kind.as<PsState>();
            // Virtual time advances at `rate` since `since`. For example, a vtime of 4, since 10,
            // now 12 and rate 0.5 give 5, so a started job of work 7 has 2 left.
            const double v = ps.vtime + (t - ps.since) * ps.rate;
            st.jobs.for_each([&](std::uint64_t, const Job& j) {
                sum += j.started ? ir::nan_max(j.work - v, 0.0) : j.work;
            });
            break;
        }
        case Kind::Tag::Step:
            // A Step stage counts each job's full remaining work.
            st.jobs.for_each([&](std::uint64_t, const Job& j) { sum += j.work; });
            break;
        case Kind::Tag::Link: sum = link_work(stage); break;
    }
    return sum;
}

CtxValues Interp::resident_totals(ir::StageIdx stage, std::optional<ir::PoolIdx> memory) {
    // The residents' noted units are noted again: the planner's totals, which may belong to
    // another engine, are worked out again when it next reads them.
    planning_totals_stale = true;
    // Both planning caches are marked stale before the residents are summed again.
    planning_held_stale = true;
    return sum_residents(stage, memory);
}

std::tuple<double, double, double> Interp::pre_iteration(ir::StageIdx stage, const ir::CStep& step) {
    // This overload uses freshly summed resident totals and always counts the demand.
    return pre_iteration(stage, step, resident_totals(stage, step.memory), true);
}

std::tuple<double, double, double> Interp::pre_iteration(ir::StageIdx stage, const ir::CStep& step,
                                                          const CtxValues& totals, bool with_demand) {
    // Budget and chunk are evaluated with only the totals as context: no session and no
    // attributes, so any attribute reads as NaN.
    EvalCtx c;
    c.values = &totals;
    const double budget = eval(step.budget, c, Stream::Default);
    const double chunk = eval(step.chunk, c, Stream::Default);
    double demand = 0;
    const StageState& st = stages[stage];
    // Demand is counted only for Step stages and only when asked for; otherwise it is 0.
    if (with_demand && st.kind.tag() == Kind::Tag::Step) {
        for (std::uint64_t id : st.kind.as<StepState>().waiting) {
            const Job* j = st.jobs.find(id);
            VORN_ASSERT(j != nullptr, "no entry found for key");
            if (j->mode == ir::RunMode::Decode) {
                demand += ir::nan_min(j->work, 1.0);
            } else {
                // A decode job asks for at most one unit. Any other job asks for at most one chunk
                // when the chunk is positive. For example, with a chunk of 4 a job of work 10
                // counts 4, and a decode job of work 0.5 counts 0.5.
                demand += chunk > 0 ? ir::nan_min(j->work, chunk) : j->work;
            }
        }
    }
    return {budget, chunk, demand};
}

}  // namespace vorn::engine::interp
