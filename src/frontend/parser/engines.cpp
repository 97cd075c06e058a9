// Engines: the `engine NAME on DEVICE` item, the engine block with its clauses (budget, worker,
// scheduler, registers, granule, capacities and the KV connector), the engine's one request built
// from its admissions, the per-run cap check, and the request statement `E (input, output);`.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/link/constants.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using device::Clause;
using lexer::TokKind;

// The clause words of a plain stage, each refused in an engine with the form an engine writes.
struct StageWord {
    std::string_view word;
    std::string_view engine_form;
};
// engine_body finds a clause word here with find_if and refuses it, quoting `engine_form` as the
// way an engine writes the clause.
constexpr StageWord kStageWords[] = {
    {"budget", "`tokens cap B;`"},
    {"chunk", "`each at most (e)` on the schedule's statements"},
    {"cost", "`worker { forward (T); }`"},
    {"execute", "`worker { forward (T); }`"},
    {"memory", "nothing: the engine's KV is the pool on its device"},
    {"serve", "a statement of `scheduler { … }`"},
    {"iteration", "`scheduler { … }`"},
    {"schedule", "`scheduler { … }`"},
};

// binary_search needs words() in ascending order; an unsorted list could miss a reserved word.
bool is_word_of_language(std::string_view name) { return std::ranges::binary_search(words(), name); }

// Whether `inf` stands inside the cap's arithmetic: a cap is `inf` as a whole, a value free of
// `inf`, or a conditional (whose condition reads no `inf`) choosing between such caps.
bool inf_inside(const Expr& e) {
    // When the stack runs low, the same call is repeated on a fresh stack, so deep expressions do
    // not overflow it.
    if (platform::stack_low()) return platform::on_more_stack([&] { return inf_inside(e); });
    if (const auto* l = e.as<Expr::Located>()) return inf_inside(*l->inner);
    // `c ? inf : 8` is free of it, but `(x > inf) ? 4 : 8` is not, since the condition is searched
    // as a whole and each branch is checked the same way as a cap.
    if (const auto* c = e.as<Expr::Cond>()) return expr_reads(*c->cond, "inf") || inf_inside(*c->then) || inf_inside(*c->otherwise);
    // A bare `inf` is the whole cap, so it is not inside any arithmetic.
    if (const auto* v = e.as<Expr::Var>(); v && v->name == "inf") return false;
    // Any other form counts as holding `inf` inside if it reads `inf` anywhere: `inf + 1` yields
    // true.
    return expr_reads(e, "inf");
}

// Declared ahead of its definition because rename_args and rename_in call each other.
void rename_in(Expr& e, const std::function<void(ast::Ref&)>& rename);

void rename_args(std::vector<ast::Arg>& args, const std::function<void(ast::Ref&)>& rename) {
    if (platform::stack_low()) return platform::on_more_stack([&] { rename_args(args, rename); });
    for (ast::Arg& a : args) {
        // A reference argument is passed to `rename`, and its index expression is searched as
        // well; any other argument is searched as an expression.
        if (ast::Ref* r = a.as_ref()) {
            rename(*r);
            if (r->index) rename_in(*r->index, rename);
        } else {
            rename_in(*a.as_expr(), rename);
        }
    }
}

// Calls `rename` on every reference argument of every call inside `e`.
void rename_in(Expr& e, const std::function<void(ast::Ref&)>& rename) {
    if (platform::stack_low()) return platform::on_more_stack([&] { rename_in(e, rename); });
    // Only the arguments of Call and Unread reach `rename`; Sample's arguments are plain
    // expressions and are only searched. Any form not listed here, a bare variable for one, is
    // left as it is.
    if (auto* x = e.as<Expr::Located>()) return rename_in(*x->inner, rename);
    if (auto* x = e.as<Expr::Sample>()) {
        for (Expr& a : x->args) rename_in(a, rename);
    } else if (auto* x = e.as<Expr::Call>()) {
        rename_args(x->args, rename);
    } else if (auto* x = e.as<Expr::Unary>()) {
        rename_in(*x->operand, rename);
    } else if (auto* x = e.as<Expr::Binary>()) {
        rename_in(*x->left, rename);
        rename_in(*x->right, rename);
    } else if (auto* x = e.as<Expr::Cond>()) {
        rename_in(*x->cond, rename);
        rename_in(*x->then, rename);
        rename_in(*x->otherwise, rename);
    } else if (auto* x = e.as<Expr::Over>()) {
        rename_in(*x->count, rename);
        rename_in(*x->body, rename);
    } else if (auto* x = e.as<Expr::Unread>()) {
        rename_args(x->args, rename);
        rename_in(*x->value, rename);
    }
}

// The engine's `worker { forward (T); }`, the cursor after `worker`: the batch's time, read where
// the device's time resources are definitions.
Result<Expr> worker(Parser& p, const device::DeviceDecl& device) {
    // `open` places the "needs forward" error at the `{` when the block is empty.
    const std::size_t open = p.pos;
    TRY_STATUS(p.expect(TokKind::LBrace));
    std::optional<Expr> cost;
    while (!p.eat(TokKind::RBrace)) {
        if (!p.is_kw("forward")) {
            return p.err(platform::fill("a worker takes `forward (T);`, the batch's time; found {}",
                                        {lexer::display(p.current().tok)}));
        }
        // A second `forward` is refused before its expression is read.
        if (cost) return p.err("`forward` twice: a batch takes one forward");
        p.advance();
        TRY_STATUS(p.expect(TokKind::LParen));
        const std::size_t before = p.defs.size();
        // The device's time resources are appended to the definitions for the length of one
        // expression, so `forward (T)` can call them.
        p.defs.insert(p.defs.end(), device.times.begin(), device.times.end());
        auto e = p.expr_in(Clause::Worker);
        // The definitions are cut back to their old size before the result is checked, so they are
        // restored on failure as well.
        p.defs.erase(p.defs.begin() + static_cast<std::ptrdiff_t>(before), p.defs.end());
        if (!e) return std::unexpected(std::move(e.error()));
        cost = std::move(*e);
        TRY_STATUS(p.expect(TokKind::RParen));
        TRY_STATUS(p.expect(TokKind::Semi));
    }
    if (!cost) return p.err_at(open, "a worker needs `forward (T);`: how long a batch takes");
    return std::move(*cost);
}

// The engine's `connector NAME { … }`, the cursor after `connector`: an L2 connector when NAME is
// a queue playing `l2` declared above, else a connector reading the KV the queue NAME leased.
Result<ast::ConnectorSpec> connector(Parser& p) {
    const std::size_t at = p.pos;
    const diagnostic::Span sp = p.span();
    TRY(n, p.ident());
    ast::ConnectorSpec c{*n, sp, {}, {}, {}, {}};
    const auto tier = p.cache_of(*n);
    // The name is an L2 connector only when cache_of returns a pair whose first name is this name;
    // the pair's two names become the two references of the tier.
    const bool l2 = tier && tier->first == *n;
    if (l2) {
        c.kind.v = ast::ConnectorKind::Tier{ast::Ref{sp, tier->first, {}}, ast::Ref{sp, tier->second, {}}};
    } else if (!p.queue_named(*n)) {
        return p.err_at(at, platform::fill("`connector {}`: `{0}` is not a queue that plays `l2` declared above, nor "
                                           "a queue a queue's engine reads KV from",
                                           {platform::clipped(*n)}));
    }
    TRY_STATUS(p.expect(TokKind::LBrace));
    while (!p.eat(TokKind::RBrace)) {
        const lexer::Tok& t = p.current().tok;
        // Each clause word selects the field it fills; any other token leaves `slot` null and is
        // refused.
        std::optional<Expr>* slot = t.is_word("per_token") ? &c.per_token
                                    : t.is_word("load")    ? &c.load
                                    : t.is_word("save")    ? &c.save
                                                           : nullptr;
        if (!slot) {
            return p.err(platform::fill("a connector takes `per_token (r);`, `load (n);` and `save (n);`; found {}",
                                        {lexer::display(t)}));
        }
        // A filled slot means its clause was already written.
        if (*slot) return p.err("a connector's clause twice");
        const bool per_token = slot == &c.per_token;
        p.advance();
        TRY_STATUS(p.expect(TokKind::LParen));
        const std::size_t start = p.pos;
        // Each clause is read in its own context: `per_token` as PerToken, `load` as Taking, and
        // `save` as Cache.
        TRY(e, p.expr_in(per_token ? Clause::PerToken : slot == &c.load ? Clause::Taking : Clause::Cache));
        if (per_token) {
            for (std::string_view name : {"cached", "computed"}) {
                if (expr_reads(*e, name)) {
                    return p.err_at(start, platform::fill("`per_token` is read as a copy starts, where `{}` would be "
                                                          "the L2 entry's, not the request's",
                                                          {platform::clipped(name)}));
                }
            }
        }
        *slot = std::move(*e);
        TRY_STATUS(p.expect(TokKind::RParen));
        TRY_STATUS(p.expect(TokKind::Semi));
    }
    // A connector to a queue must give `load` and nothing else: `per_token` or `save` there is
    // refused, as is a missing `load`.
    if (!l2 && (!c.load || c.per_token || c.save)) {
        return p.err_at(at, platform::fill("`connector {}` reads the KV queue `{0}` leased, over the NICs "
                                           "`kvt.nixl_pull` or `kvt.nixl_push` declares: it takes `load (n);` alone",
                                           {platform::clipped(*n)}));
    }
    // An L2 connector needs `per_token`, and at least one of `load` and `save`.
    if (l2 && !c.per_token) return p.err_at(at, "a connector needs `per_token (r);`: the time a token's copy takes");
    if (l2 && !c.load && !c.save) return p.err_at(at, "a connector needs `load (n);`, `save (n);` or both");
    return c;
}

// A capacity `NAME cap EXPR;` of the engine `engine` on `device`, the cursor on NAME; `at` is the
// clause's position, `earlier` the names of the engine's capacities read before it.
Result<device::Capacity> capacity(Parser& p, std::size_t at, std::string_view engine, std::string_view device,
                                  const platform::NameMap<bool>& earlier) {
    TRY(n, p.ident());
    if (is_word_of_language(*n)) {
        return p.err_at(at, diagnostic::message(diagnostic::Code::ReservedWord, "`{}` is a word of the language", {*n}));
    }
    // Any index on the name is refused, with a message that depends on whether the engine's device
    // belongs to a queue, which a dot in its name shows.
    TRY(count, p.array_count());
    if (*count) {
        const std::string size = std::to_string(**count);
        const std::size_t dot = device.find('.');
        if (dot == std::string_view::npos) {
            return p.err_at(at, platform::fill("`{}[{}]` in engine `{}`: an engine admits through its request's "
                                               "`taking`, which names one `{0}`; write `{0} cap c;`, or a queue "
                                               "family `queue Q[{}]` for {1} engines",
                                               {platform::clipped(*n), size, platform::clipped(engine), size}));
        }
        return p.err_at(at, platform::fill("`{}[{}]` in queue `{}`'s engine: an entry of the queue names its own pool "
                                           "without an index, so no entry could pick a member; a queue's engine admits "
                                           "one `{0}`, written `{0} cap c;`",
                                           {platform::clipped(*n), size, platform::clipped(device.substr(0, dot))}));
    }
    // engine_body sends every word it does not know here, so a missing `cap` means an unknown
    // clause, and the message lists every clause an engine takes.
    if (!p.eat_kw("cap")) {
        return p.err(platform::fill("an engine holds capacities (`{} cap expr;`), `tokens cap`, `granule`, `state`, "
                                    "`connector`, `scheduler` and `worker`; found {}",
                                    {platform::clipped(*n), lexer::display(p.current().tok)}));
    }
    // The duplicate test comes after `cap`, so an unknown clause word reports as such even when it
    // repeats a capacity's name.
    if (earlier.contains(*n)) {
        return p.err_at(at, platform::fill("`{}` is a capacity of `{}` twice", {platform::clipped(*n), platform::clipped(engine)}));
    }
    TRY(e, p.expr());
    TRY_STATUS(p.expect(TokKind::Semi));
    return device::Capacity{std::move(*n), std::move(*e), at};
}

}  // namespace

Result<Expr> Parser::expr_in(Clause c) {
    // `in` keeps the value of in_clause alive until expr() returns, since a named local lasts to
    // the end of the scope.
    const auto in = in_clause(c);
    return expr();
}

Result<Expr> Parser::paren_in(Clause c) {
    const auto in = in_clause(c);
    return paren_expr();
}

void device::qualify_request(ast::RequestSpec& spec, const std::function<void(ast::Ref&)>& rename) {
    // Every pool reference is passed to `rename`, along with the references inside the units,
    // reserve, reuse, cache and each prefix key and length.
    for (ast::PoolTake& take : spec.pools) {
        rename(take.pool);
        rename_in(take.units, rename);
        if (take.reserve) rename_in(*take.reserve, rename);
    }
    if (spec.reuse) rename_in(*spec.reuse, rename);
    if (spec.cache) rename_in(*spec.cache, rename);
    if (spec.prefix) {
        for (ast::PrefixPair& pair : *spec.prefix) {
            rename_in(pair.key, rename);
            rename_in(pair.len, rename);
        }
    }
}

Status Parser::engine_item(ast::Program& program) {
    // Steps past the `engine` word; `at` and `sp` point at the engine's name.
    advance();
    const std::size_t at = pos;
    const diagnostic::Span sp = span();
    TRY(n, ident());
    if (is_word_of_language(*n)) {
        return err_at(at, diagnostic::message(diagnostic::Code::ReservedWord, "`{}` is a word of the language", {*n}));
    }
    // Another declaration of this name at the top level, of the engine kind, is refused before the
    // name is declared.
    if (declared_at_top(*n, DeclarationKind::Engine)) {
        return err_at(at, platform::fill("`{}` is declared twice", {platform::clipped(*n)}));
    }
    TRY_STATUS(declare_in(Scope::program(), at, *n, DeclarationKind::Engine));
    const std::size_t size_at = pos;
    TRY(size, array_count());
    // `engine E[n]` is refused; a family of engines is written as a queue family.
    if (*size) {
        return err_at(size_at, platform::fill("engine family `{}[{}]`: a family of engines is a queue family, `queue "
                                              "{0}[{1}] : ROLE { device …; engine on DEVICE { … } … }`, whose entries "
                                              "the server calls as `{0}[j].VERB (…);` (#539)",
                                              {platform::clipped(*n), std::to_string(**size)}));
    }
    TRY_STATUS(expect_kw("on"));
    const std::size_t device_at = pos;
    TRY(d, ident());
    // The device must be declared above the engine, which is why capacity_of can assert that an
    // engine's device exists.
    const auto found_at = device_named(*d);
    if (!found_at) {
        return err_at(device_at, platform::fill("no device `{}`: declare `device {0} { … }` before the engine", {platform::clipped(*d)}));
    }
    const auto found = devices.begin() + static_cast<std::ptrdiff_t>(*found_at);
    // A family device is refused, so an engine always runs on a single device.
    if (found->family) {
        return err_at(device_at, platform::fill("an engine is one per device, and `{}` is a family of {}: engines on a "
                                                "family of devices are a queue family, `queue {}[{1}] : ROLE { device "
                                                "…; engine on DEVICE { … } … }` (#539)",
                                                {platform::clipped(*d), std::to_string(found->members), platform::clipped(*n)}));
    }
    return engine_body(program, sp, at, std::move(*n), static_cast<std::size_t>(found - devices.begin()));
}

Status Parser::engine_body(ast::Program& program, diagnostic::Span span, std::size_t at, std::string name,
                           std::size_t device) {
    // Nothing appends a device while an engine is read: the reference stays valid.
    const device::DeviceDecl& dev = devices[device];
    // Only one engine may run on a device; the one already there is named.
    if (const auto other = engine_on(dev.name)) {
        return err_at(at, platform::fill("`{}` already runs on `{}`: one device runs one engine, which admits its pools",
                                         {platform::clipped(engines[*other].name), platform::clipped(dev.name)}));
    }
    TRY_STATUS(expect(TokKind::LBrace));
    // The schedule's `admit waiting` statements add to `admissions`; clearing it first keeps an
    // earlier engine's admissions out, and engine_request takes them afterwards.
    admissions.clear();
    // The schedule's `let`s are declared in this engine's scope.
    const Restore<std::optional<std::string>> reading(engine_read, name);

    ast::StepSpec spec;
    // The chunk starts out as the variable `inf`.
    spec.chunk = Expr::var("inf");
    std::optional<Expr> budget;
    std::optional<Expr> cost;
    bool scheduled = false;
    std::vector<device::Capacity> capacities;
    platform::NameMap<bool> capacity_names;  // of `capacities`
    // Clauses may come in any order; the ones that must appear once are tracked and checked after
    // the closing `}`.
    while (!eat(TokKind::RBrace)) {
        const std::size_t clause_at = pos;
        const lexer::Tok& t = current().tok;
        if (t.is_word("tokens")) {
            if (budget) return err("`tokens cap` twice: an iteration has one budget");
            advance();
            TRY_STATUS(expect_kw("cap"));
            const std::size_t start = pos;
            TRY(e, expr_in(Clause::TokensCap));
            // Only a cap that folds to a constant is checked: `tokens cap 0;` is refused, while a
            // cap that reads a variable passes this check.
            if (const auto v = const_value(*e); v && *v <= 0) {
                return err_at(start, "`tokens cap` at or below 0: no iteration could compute a token");
            }
            if (folds_nan(*e)) return err_at(clause_at, link::nan_message(platform::fill("engine `{}`: tokens cap", {platform::clipped(name)})));
            TRY_STATUS(expect(TokKind::Semi));
            budget = std::move(*e);
        } else if (t.is_word("request")) {
            return err("an engine keeps a request's state, as vLLM's scheduler does: no `request (…) { … }` says what "
                       "it does with one. What its admission takes is `taking … [reuse (e)] [prefix (…)] [cache (e)]` "
                       "on `admit waiting`, and the server calls `E (input, output);` "
                       "(docs/design/scheduler-worker.md)");
        } else if (t.is_word("state")) {
            // Each `state NAME = expr;` is appended in the order written.
            advance();
            TRY(n, ident());
            TRY_STATUS(expect(TokKind::Assign));
            TRY(e, expr());
            spec.state.push_back({std::move(*n), std::move(*e)});
            TRY_STATUS(expect(TokKind::Semi));
        } else if (t.is_word("granule")) {
            advance();
            TRY(e, expr());
            spec.granule = std::move(*e);
            TRY_STATUS(expect(TokKind::Semi));
        } else if (t.is_word("worker")) {
            if (cost) return err("`worker` twice: an engine has one worker");
            advance();
            TRY(e, worker(*this, dev));
            cost = std::move(*e);
        } else if (t.is_word("scheduler")) {
            if (scheduled) return err("`scheduler` twice: an engine has one scheduler");
            advance();
            TRY_STATUS(schedule(spec));
            scheduled = true;
        } else if (t.is_word("connector")) {
            if (spec.connector) return err("`connector` twice: an engine has one KV connector");
            advance();
            TRY(c, connector(*this));
            spec.connector = std::move(*c);
        } else if (const auto word = std::ranges::find_if(kStageWords, [&](const StageWord& w) { return t.is_word(w.word); });
                   word != std::end(kStageWords)) {
            return err(platform::fill("an engine writes this as {} (docs/design/engine-device.md)", {word->engine_form}));
        } else {
            // Any other word is read as a capacity, checked against the names of the capacities
            // before it.
            TRY(c, capacity(*this, clause_at, name, dev.name, capacity_names));
            capacity_names.try_emplace(c->name, true);
            capacities.push_back(std::move(*c));
        }
    }

    constexpr std::string_view kNeeds = "engine `{}` needs {}";
    // The required clauses are checked in order, budget, scheduler, then worker, and the first one
    // missing is reported at the engine's name.
    if (!budget) return err_at(at, platform::fill(kNeeds, {platform::clipped(name), "`tokens cap B;`: the tokens one iteration computes (`tokens cap inf;` for none)"}));
    if (!scheduled) return err_at(at, platform::fill(kNeeds, {platform::clipped(name), "`scheduler { … }`: what each iteration does"}));
    if (!cost) return err_at(at, platform::fill(kNeeds, {platform::clipped(name), "`worker { forward (T); }`: how long a batch takes"}));
    spec.budget = std::move(*budget);
    spec.cost = std::move(*cost);

    // The engine's own capacities come before its device's, so the list in engine_request's
    // message shows them first.
    std::vector<std::string> names;
    for (const device::Capacity& c : capacities) names.push_back(c.name);
    for (const device::Capacity& c : dev.capacities) names.push_back(c.name);
    TRY(request, engine_request(name, names));
    bool serves = true;
    // On a plain device the request is kept as written.
    if (const std::size_t dot = dev.name.find('.'); dot == std::string::npos) {
        spec.request = std::move(*request);
    } else if (request->pools.empty()) {
        serves = false;
    } else {
        // A queue's own pools are declared under the queue's name.
        const std::string queue = dev.name.substr(0, dot);
        platform::NameMap<bool> named;  // the names of `names`
        for (const std::string& n : names) named.try_emplace(n, true);
        // On device `q.gpu`, a reference `kv` that names one of these capacities becomes `q.kv`;
        // other references keep their names.
        device::qualify_request(*request, [&](ast::Ref& r) {
            if (named.contains(r.name)) r.name = queue + "." + r.name;
        });
        spec.request = std::move(*request);
    }

    stage_names.push_back(name);
    const bool has_connector = spec.connector.has_value();
    // `program.stages.size()` is read before the push below, so it is the index of the stage this
    // engine becomes.
    engines.push_back({name, dev.name, std::move(capacities), at, program.stages.size(), has_connector, serves});
    program.stages.push_back(
        {std::move(name), ast::StageKind{ast::StageKind::Step{std::move(spec)}}, dev.members, dev.family, span});
    return {};
}

Result<Expr> Parser::per_run_cap(std::size_t at, Expr cap) const {
    // `8`, `inf` and `c ? inf : 8` are accepted; `inf - 1` is refused.
    if (inf_inside(cap)) return err_at(at, "`inf` inside an `each at most`'s arithmetic: no cap is an outcome of `inf` as a whole");
    return cap;
}

Result<ast::RequestSpec> Parser::engine_request(std::string_view engine, std::span<const std::string> capacities) {
    // exchange empties `admissions` as it takes them, so no admission is left over for the next
    // engine.
    const std::vector<Admission> taken = std::exchange(admissions, {});
    const auto first = std::ranges::find_if(taken, [](const Admission& a) { return a.taking.has_value(); });
    // With no `taking` on any admission, the engine's request is empty.
    if (first == taken.end()) return ast::RequestSpec{};
    for (const Admission& a : taken) {
        // Every admission, including one with no `taking`, is compared with the first one that has
        // a `taking`.
        if (!a.takes_alike(*first)) {
            return err_at(a.at, platform::fill("every `admit waiting` of engine `{}` admits its requests: write the same "
                                               "`taking` on each",
                                               {platform::clipped(engine)}));
        }
    }
    const ast::RequestSpec& spec = *first->taking;
    platform::NameMap<bool> capacity_names;
    for (const std::string& c : capacities) capacity_names.try_emplace(c, true);
    platform::NameMap<bool> named;  // the pools of `spec` before the one checked
    for (std::size_t i = 0; i < spec.pools.size(); ++i) {
        const std::string& pool = spec.pools[i].pool.name;
        // Each pool must be a capacity of the engine or its device; the refusal lists them all, as
        // in `kv`, `slots`.
        if (!capacity_names.contains(pool)) {
            std::string list;
            for (const std::string& c : capacities) list += (list.empty() ? "`" : ", `") + platform::clipped(c) + "`";
            return err_at(first->at, platform::fill("engine `{}`'s `taking` names `{}`, which is no capacity of the "
                                                    "engine or its device: it takes {}",
                                                    {platform::clipped(engine), platform::clipped(pool), list}));
        }
        // `named` holds the pools already checked, so the second mention of a pool is the one
        // reported.
        if (!named.try_emplace(pool, true).second) {
            return err_at(first->at, platform::fill("`taking` names `{}` twice", {platform::clipped(pool)}));
        }
    }
    return spec;
}

Result<ast::Stmt> Parser::engine_call() {
    const std::size_t at = pos;
    const diagnostic::Span sp = span();
    TRY(n, ident());
    // The call is the queue's own when it is made inside an entry of the queue bearing this name.
    const bool own = entry && queues[entry->queue].name == *n;
    // Outside its own entries, a queue's name is refused, and the caller is pointed to the queue's
    // entries.
    if (!own && queue_named(*n)) {
        return err_at(at, platform::fill("`{} (…)` is a request to queue `{0}`'s engine, which its entries make: call "
                                         "one of them (`{0}.VERB (…);`)",
                                         {platform::clipped(*n)}));
    }
    // Any other engine is called only from the server side.
    if (!own && side != Side::Server) {
        return err_at(at, platform::fill("`{} (…)` is a request to engine `{0}`, which a `server` makes", {platform::clipped(*n)}));
    }
    TRY_STATUS(expect(TokKind::LParen));
    TRY(input, expr());
    TRY_STATUS(expect(TokKind::Comma));
    TRY(output, expr());
    // After the second expression only `)` may follow: `E (a, b, c)` stops on the second comma and
    // is refused.
    if (!current().tok.is(TokKind::RParen)) {
        return err(platform::fill("`{} (input, output)`: a request is its prompt's tokens and the tokens it generates; "
                                  "what else the engine reads of it, it reads as the session's attributes",
                                  {platform::clipped(*n)}));
    }
    // Consumes the `)` checked above.
    advance();
    TRY_STATUS(expect(TokKind::Semi));
    return ast::Stmt{ast::Stmt::Engine{ast::Ref{sp, std::move(*n), {}}, std::move(*input), std::move(*output)}};
}

}  // namespace vorn::frontend::parser
