// The hidden-attribute check: the origins an expression carries, the workload walk that records
// the state at every server entry, and the server walk that checks each decision it makes. The
// walks recurse along the nesting of expressions and blocks and guard their recursion.

#include "frontend/link/hidden.hpp"

#include <algorithm>
#include <iterator>

#include "frontend/link/linker.hpp"
#include "frontend/parser/reads.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link::hidden_in_server {

using ast::Expr;
using ast::Stmt;

namespace {

// The label given to origins of values set during the server walk.
constexpr std::string_view kServer = "the server";

// `a` is taken by value, so callers can move their accumulator through it.
Names unite(Names a, const Names& b) {
    a.insert(b.begin(), b.end());
    return a;
}

Names intersect(const Names& a, const Names& b) {
    Names out;
    // std::ranges::set_intersection needs both ranges sorted in the same order. The result keeps
    // each name that is in both.
    std::ranges::set_intersection(a, b, std::inserter(out, out.end()));
    return out;
}

Names certainly_of(const Taint& t, const std::string& name) {
    const auto found = t.origins.find(name);
    // A name without an entry has no certain origins.
    return found == t.origins.end() ? Names{} : found->second.certainly;
}

// Gives `x` the origins of `e` set under `label`; a clean value removes its entry.
void set_from(Taint& t, const std::string& x, const Expr& e, std::string_view label) {
    Origins o = origins(e, t, std::string(label));
    // The old entry is always dropped. A new one is stored only if some hidden origin may reach
    // the value. Example: `x` set from `a + 1`, where `a` has no entry, leaves `x` with no entry.
    t.origins.erase(x);
    if (!o.possibly.empty()) t.origins.emplace(x, std::move(o));
}

// The taint without the hidden attributes' own entries: what an admission may not read.
Taint admission_view(const Taint& t) {
    Taint view = t;
    // A hidden attribute's own entry, made by unrevealed, has derived false and is dropped. Values
    // computed from it stay, so an admission may not read a derived value that carries hidden
    // origins.
    std::erase_if(view.origins, [](const auto& entry) { return !entry.second.derived; });
    return view;
}

// Walks `body` on copies of `t` until a pass changes nothing, joining each pass into `t`.
template <class Pass>
LinkResult<void> fixed_point(Taint& t, Pass pass) {
    // Each round runs the pass on a copy of t and joins the copy into t. The loop stops when a
    // join leaves t unchanged, and a failing pass ends it at once.
    for (;;) {
        const Taint before = t;
        Taint round = t;
        if (auto ok = pass(round); !ok) return ok;
        join(t, round);
        if (t == before) return {};
    }
}

LinkResult<void> check_index(const ast::Ref& r, std::string_view role, const Taint& t) {
    // An unindexed reference reads nothing here.
    if (!r.index) return {};
    return check_read(*r.index, role, t);
}

}  // namespace

// A hidden attribute's own entry: no label, the attribute as both its possible and its certain
// origin, and not derived.
Origins unrevealed(const std::string& h) { return Origins{"", {h}, {h}, false}; }

// Collects the names read, the names inside indexes, and, one level deeper, the names read by the
// index of each reference the parser reports. A name may appear more than once.
std::vector<std::string> names(const Expr& e) {
    std::vector<std::string> read;
    std::vector<std::string> in_indexes;
    std::vector<ast::Ref> refs;
    parser::names_in(e, read, in_indexes, refs);
    read.insert(read.end(), in_indexes.begin(), in_indexes.end());
    for (const ast::Ref& r : refs) {
        if (!r.index) continue;
        std::vector<std::string> inner;
        std::vector<std::string> inner_indexes;
        std::vector<ast::Ref> inner_refs;
        parser::names_in(*r.index, inner, inner_indexes, inner_refs);
        read.insert(read.end(), inner.begin(), inner.end());
        read.insert(read.end(), inner_indexes.begin(), inner_indexes.end());
    }
    return read;
}

Names certain(const Expr& e, const Taint& t) {
    // Gives the hidden origins that an expression reads on every evaluation. Only these are
    // revealed after a run.
    if (platform::stack_low()) return platform::on_more_stack([&] { return certain(e, t); });
    switch (e.kind()) {
        case Expr::Kind::Located: return certain(*e.as<Expr::Located>()->inner, t);
        case Expr::Kind::Num: return {};
        case Expr::Kind::Var: return certainly_of(t, e.as<Expr::Var>()->name);
        case Expr::Kind::Sample: {
            Names out;
            for (const Expr& a : e.as<Expr::Sample>()->args) out = unite(std::move(out), certain(a, t));
            return out;
        }
        case Expr::Kind::Call: {
            const auto& c = *e.as<Expr::Call>();
            Names out;
            // Of `cost` only the amount: the arguments before it are resources.
            const std::size_t from = c.fun == "cost" && !c.args.empty() ? c.args.size() - 1 : 0;
            for (std::size_t i = from; i < c.args.size(); ++i) {
                const ast::Arg& a = c.args[i];
                if (const Expr* x = a.as_expr()) {
                    out = unite(std::move(out), certain(*x, t));
                } else if (const ast::Ref* r = a.as_ref()) {
                    if (r->index) {
                        out = unite(std::move(out), certain(*r->index, t));
                    } else if (ast::takes_number(c.fun, i, c.args.size())) {
                        out = unite(std::move(out), certainly_of(t, r->name));
                    }
                }
            }
            return out;
        }
        case Expr::Kind::Unary: return certain(*e.as<Expr::Unary>()->operand, t);
        case Expr::Kind::Binary: {
            const auto& b = *e.as<Expr::Binary>();
            // The right operand of `&&` and `||` may not be evaluated.
            if (b.op == ir::BinOp::And || b.op == ir::BinOp::Or) return certain(*b.left, t);
            return unite(certain(*b.left, t), certain(*b.right, t));
        }
        case Expr::Kind::Cond: {
            const auto& c = *e.as<Expr::Cond>();
            // The condition is always read. Of the two branches, only origins certain in both are
            // counted.
            return unite(certain(*c.cond, t), intersect(certain(*c.then, t), certain(*c.otherwise, t)));
        }
        case Expr::Kind::Over: return certain(*e.as<Expr::Over>()->count, t);
        case Expr::Kind::Unread: return certain(*e.as<Expr::Unread>()->value, t);
    }
    return {};
}

Origins origins(const Expr& e, const Taint& t, std::string label) {
    Origins o;
    o.label = std::move(label);
    // `possibly` unites the possible origins of every name read, including names in indexes.
    // `certainly` comes from certain, and every result is marked derived.
    for (const std::string& n : names(e)) {
        if (const auto found = t.origins.find(n); found != t.origins.end()) {
            o.possibly.insert(found->second.possibly.begin(), found->second.possibly.end());
        }
    }
    o.certainly = certain(e, t);
    o.derived = true;
    return o;
}

void join(Taint& d, const Taint& s) {
    // A name counts as revealed after the join only if both paths revealed it.
    d.revealed = intersect(d.revealed, s.revealed);
    for (auto& [name, o] : d.origins) {
        const auto other = s.origins.find(name);
        if (other == s.origins.end()) {
            // A name set on only one path cannot be certain after the join.
            o.certainly.clear();
            continue;
        }
        const Origins& so = other->second;
        o.possibly = unite(std::move(o.possibly), so.possibly);
        o.certainly = intersect(o.certainly, so.certainly);
        // A derived entry names the place where it was set.
        if (o.label.empty() && so.derived) o.label = so.label;
        o.derived = o.derived || so.derived;
    }
    for (const auto& [name, so] : s.origins) {
        // An entry found only in s is added with no certain origins, since the other path did not
        // carry it.
        if (!d.origins.contains(name)) d.origins.emplace(name, Origins{so.label, so.possibly, {}, so.derived});
    }
}

// Walks the workload's statements and records the taint at each entry into the server. A Turn
// statement walks scope.turn with the same taint and scope.
void workload(const std::vector<Stmt>& statements, std::string_view label, Taint& t, Scope& scope) {
    if (platform::stack_low()) return platform::on_more_stack([&] { workload(statements, label, t, scope); });
    bool skip = false;
    for (const Stmt& s : statements) {
        if (const auto* marker = s.as<Stmt::Server>()) {
            // An opening server marker records the current taint, or joins it into the turn record
            // if one exists. Statements are then skipped until the closing marker.
            if (marker->open) {
                if (scope.turn_record) {
                    join(*scope.turn_record, t);
                } else {
                    scope.turn_record = t;
                }
                skip = true;
            } else {
                // The closing marker clears every origin, so the statements after the server's
                // block start with no tainted names.
                t.origins.clear();
                skip = false;
            }
            continue;
        }
        if (skip) continue;  // the server's spliced statements are the server walk's
        switch (s.kind()) {
            case Stmt::Kind::Turn: workload(scope.turn, "the workload's turn", t, scope); break;
            case Stmt::Kind::Set: {
                const auto& set = *s.as<Stmt::Set>();
                if (scope.hidden.contains(set.name)) {
                    // Setting a hidden attribute restores its own unrevealed entry instead of
                    // deriving one from the value.
                    t.origins.insert_or_assign(set.name, unrevealed(set.name));
                } else {
                    set_from(t, set.name, set.value, label);
                }
                break;
            }
            case Stmt::Kind::Hold: workload(s.as<Stmt::Hold>()->body, label, t, scope); break;
            case Stmt::Kind::Branch: {
                const auto& b = *s.as<Stmt::Branch>();
                // The `else` branch walks a copy, and the two results are joined.
                Taint other = t;
                workload(b.then, label, t, scope);
                workload(b.otherwise, label, other, scope);
                join(t, other);
                break;
            }
            case Stmt::Kind::Loop:
            case Stmt::Kind::While: {
                const auto& body = s.kind() == Stmt::Kind::Loop ? s.as<Stmt::Loop>()->body : s.as<Stmt::While>()->body;
                (void)fixed_point(t, [&](Taint& round) -> LinkResult<void> {
                    workload(body, label, round, scope);
                    return {};
                });
                break;
            }
            case Stmt::Kind::Fork: {
                // A fork's body walks a copy, so its changes do not reach t. Server markers inside
                // it still record into scope.turn_record.
                Taint copy = t;
                workload(s.as<Stmt::Fork>()->body, label, copy, scope);
                break;
            }
            default: break;
        }
    }
}

LinkResult<void> check_read(const Expr& e, std::string_view role, const Taint& t) {
    // For each name read that has an entry, the origins not yet revealed are the possible ones
    // minus t.revealed. Example: possibly {h1, h2} with h1 revealed leaves h2. The first name with
    // any such origin fails the check.
    for (const std::string& n : names(e)) {
        const auto found = t.origins.find(n);
        if (found == t.origins.end()) continue;
        const Origins& o = found->second;
        std::vector<std::string> unseen;
        std::ranges::set_difference(o.possibly, t.revealed, std::back_inserter(unseen));
        if (unseen.empty()) continue;
        std::string sources;
        // Several sources are joined with "`, `", so each appears in its own backticks inside the
        // message's template.
        for (const std::string& u : unseen) sources += (sources.empty() ? "" : "`, `") + u;
        const std::string subject = o.derived ? platform::fill("`{}` is set from the hidden `{}` in {}", {platform::clipped(n), platform::clipped(sources), o.label})
                                              : platform::fill("`{}` is hidden from the scheduler", {platform::clipped(n)});
        std::string message = platform::fill("{}, but the server's {} reads it before a run reveals it", {subject, role});
        message +=
            "\nhelp: an engine's request may generate a hidden attribute's tokens (`E (n, o);`: the model ends the "
            "run), cache by it at release and observe it, and decide on it once that run has ended; before, a "
            "decision on it is the scheduler reading what it cannot see";
        // Placed at the expression, or, written as an operation, at the statement it leads.
        return std::unexpected(LinkError{stmt_span::expr_span(e), std::move(message), std::nullopt});
    }
    return {};
}

LinkResult<void> walk(const std::vector<Stmt>& statements, Taint& t, const Admissions& admissions) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return walk(statements, t, admissions); });
    // The origins that a run's work or latency, or an engine's output, certainly reads become
    // revealed for the statements after it.
    const auto reveal = [&](const Expr& e) {
        const Names sure = certain(e, t);
        t.revealed.insert(sure.begin(), sure.end());
    };
// TRY_READ returns the failure from walk itself, including from inside the fixed_point lambda,
// where it returns from the lambda.
#define TRY_READ(e, role, taint) \
    if (auto ok = check_read((e), (role), (taint)); !ok) return ok
    for (const Stmt& s : statements) {
        switch (s.kind()) {
            case Stmt::Kind::Set: {
                const auto& set = *s.as<Stmt::Set>();
                set_from(t, set.name, set.value, kServer);
                break;
            }
            case Stmt::Kind::Hold: {
                const auto& h = *s.as<Stmt::Hold>();
                // The admission amounts are checked against admission_view, while the pool index
                // and the lease are checked against the full taint.
                const Taint view = admission_view(t);
                for (const ast::PoolTake& p : h.pools) {
                    if (auto ok = check_index(p.pool, "choice of a pool", t); !ok) return ok;
                    TRY_READ(p.units, "admission", view);
                    if (p.reserve) TRY_READ(*p.reserve, "admission", view);
                }
                if (h.reuse) TRY_READ(*h.reuse, "admission", view);
                if (h.prefix) {
                    for (const ast::PrefixPair& pair : *h.prefix) {
                        TRY_READ(pair.key, "admission", view);
                        TRY_READ(pair.len, "admission", view);
                    }
                }
                if (h.lease) TRY_READ(h.lease->amount, "lease", t);
                // The body is walked after the admission checks, with the same taint.
                if (auto ok = walk(h.body, t, admissions); !ok) return ok;
                break;
            }
            case Stmt::Kind::Grow:
            case Stmt::Kind::Shrink:
            case Stmt::Kind::Load: {
                const ast::Ref* pool = nullptr;
                const Expr* amount = nullptr;
                // Only one of these three casts succeeds, and it sets both the pool and the
                // amount.
                if (const auto* g = s.as<Stmt::Grow>()) pool = &g->pool, amount = &g->units;
                if (const auto* g = s.as<Stmt::Shrink>()) pool = &g->pool, amount = &g->units;
                if (const auto* g = s.as<Stmt::Load>()) pool = &g->pool, amount = &g->amount;
                if (auto ok = check_index(*pool, "choice of a pool", t); !ok) return ok;
                TRY_READ(*amount, "allocation", t);
                break;
            }
            case Stmt::Kind::Run: {
                const auto& r = *s.as<Stmt::Run>();
                constexpr std::string_view role = "choice of a stage or pool";
                if (auto ok = check_index(r.stage, role, t); !ok) return ok;
                if (r.growing) {
                    if (auto ok = check_index(*r.growing, role, t); !ok) return ok;
                }
                for (const ast::Ref& a : r.also) {
                    if (auto ok = check_index(a, role, t); !ok) return ok;
                }
                // A run checks its stage, growing and also indexes, then reveals what its work and
                // latency certainly read.
                reveal(r.work);
                if (r.latency) reveal(*r.latency);
                break;
            }
            case Stmt::Kind::Branch: {
                const auto& b = *s.as<Stmt::Branch>();
                // The condition is checked before either branch is walked.
                TRY_READ(b.cond, "`if`", t);
                Taint other = t;
                if (auto ok = walk(b.then, t, admissions); !ok) return ok;
                if (auto ok = walk(b.otherwise, other, admissions); !ok) return ok;
                join(t, other);
                break;
            }
            case Stmt::Kind::Loop:
            case Stmt::Kind::While: {
                const auto* w = s.as<Stmt::While>();
                const auto& body = w ? w->body : s.as<Stmt::Loop>()->body;
                auto done = fixed_point(t, [&](Taint& round) -> LinkResult<void> {
                    // The condition is checked against t, which holds the taint joined from
                    // earlier rounds.
                    if (w) TRY_READ(w->cond, "while", t);
                    return walk(body, round, admissions);
                });
                if (!done) return done;
                break;
            }
            case Stmt::Kind::Choose: {
                const auto& c = *s.as<Stmt::Choose>();
                // Both the count and every key of a choice are checked.
                TRY_READ(c.count, "choice", t);
                for (const Expr& k : c.key) TRY_READ(k, "choice", t);
                break;
            }
            case Stmt::Kind::Fork: {
                Taint copy = t;
                // A fork's body is walked on a copy, so only its failure reaches the caller.
                if (auto ok = walk(s.as<Stmt::Fork>()->body, copy, admissions); !ok) return ok;
                break;
            }
            case Stmt::Kind::Engine: {
                const auto& r = *s.as<Stmt::Engine>();
                if (auto ok = check_index(r.engine, "choice of an engine", t); !ok) return ok;
                TRY_READ(r.input, "admission", t);
                // The engine's admission reads from request_map are checked against the admission
                // view. If any of them reads `request.output`, the statement's output is checked
                // as well, against the full taint.
                const auto found = admissions.find(r.engine.name);
                if (found != admissions.end()) {
                    const Taint view = admission_view(t);
                    bool reads_output = false;
                    for (const Expr& e : found->second) {
                        TRY_READ(e, "admission", view);
                        reads_output = reads_output || parser::expr_reads(e, "request.output");
                    }
                    if (reads_output) TRY_READ(r.output, "admission", t);
                }
                reveal(r.output);
                break;
            }
            default: break;
        }
    }
#undef TRY_READ
    return {};
}

LinkResult<void> check(const std::vector<Stmt>& init, const std::vector<Stmt>& turn, const std::vector<Stmt>& session,
                       const std::vector<Stmt>& server, const std::vector<std::string>& hidden,
                       const Admissions& admissions) {
    // Without hidden attributes there is nothing to check.
    if (hidden.empty()) return {};
    Taint t;
    // Each hidden attribute starts with its own unrevealed entry.
    for (const std::string& h : hidden) t.origins.emplace(h, unrevealed(h));
    platform::NameMap<bool> hidden_names;
    for (const std::string& h : hidden) hidden_names.try_emplace(h, true);
    Scope scope{std::nullopt, turn, hidden_names};
    // The init is walked before the session. The turn is walked wherever a Turn statement is
    // reached, and each server entry records into scope.turn_record.
    workload(init, "the workload's init", t, scope);
    workload(session, "the workload's session", t, scope);
    // The server walk starts from the joined taint of every server entry, or from an empty taint
    // if none was reached. The hidden entries are reset to unrevealed either way.
    Taint start = scope.turn_record ? std::move(*scope.turn_record) : Taint{};
    for (const std::string& h : hidden) start.origins.insert_or_assign(h, unrevealed(h));
    return walk(server, start, admissions);
}

}  // namespace vorn::frontend::link::hidden_in_server
