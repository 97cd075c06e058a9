// KV-copy relations: the check of `kvt.nixl_pull (SOURCE, READER, …);` and `kvt.nixl_push (…)`
// against the two queues and their entries, and, once the program is read, the binding of the
// engines' connectors to the relations, the check that each copy is loaded, and of forked pulls.

#include <algorithm>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Stmt;
using diagnostic::Code;

namespace {

// The word `push` or `pull` that labels a relation in diagnostics and names its latency constant.
std::string_view kind_of(bool push) { return push ? "push" : "pull"; }

// The relation as written in the source, for the start of its diagnostics. The queue names are
// clipped, so a long name cannot swell the message.
std::string label_of(bool push, std::string_view source, std::string_view reader) {
    return platform::fill("`kvt.nixl_{} ({}, {})`", {kind_of(push), platform::clipped(source), platform::clipped(reader)});
}

// The first statement, at any depth through holds, `if` arms, loops and forks, that `found` takes;
// `forked` tells whether it stands inside a `fork`.
template <class F>
const Stmt* search(std::span<const Stmt> statements, bool forked, const F& found) {
    // Deep nesting recurses once per level, so when the stack runs low the same search restarts on
    // a larger stack.
    if (platform::stack_low()) return platform::on_more_stack([&] { return search(statements, forked, found); });
    // Pre-order: a statement that matches is returned before any statement nested inside it is
    // searched.
    for (const Stmt& s : statements) {
        if (found(s, forked)) return &s;
        const Stmt* inner = nullptr;
        // A hold passes `forked` through unchanged. Only a `fork` turns it on, and once on it
        // stays on for everything nested below.
        if (const auto* hold = s.as<Stmt::Hold>()) inner = search(hold->body, forked, found);
        else if (const auto* branch = s.as<Stmt::Branch>()) {
            inner = search(branch->then, forked, found);
            // The `then` arm is searched before the `else` arm, so a match in `then` wins.
            if (!inner) inner = search(branch->otherwise, forked, found);
        } else if (const auto* loop = s.as<Stmt::Loop>()) inner = search(loop->body, forked, found);
        else if (const auto* w = s.as<Stmt::While>()) inner = search(w->body, forked, found);
        else if (const auto* fork = s.as<Stmt::Fork>()) inner = search(fork->body, true, found);
        if (inner) return inner;
    }
    return nullptr;
}

// The first call of `queue` inside a `fork` body.
const Stmt::Call* forked_call(std::span<const Stmt> statements, std::string_view queue) {
    // A call matches only when it stands inside some `fork` and calls the queue `queue`. The same
    // call outside any fork is passed over.
    const Stmt* s = search(statements, false, [&](const Stmt& x, bool forked) {
        const auto* call = x.as<Stmt::Call>();
        return forked && call && call->queue.name == queue;
    });
    return s ? s->as<Stmt::Call>() : nullptr;
}

bool joins(std::span<const Stmt> statements) {
    // Any `join`, forked or not, at any depth, counts.
    return search(statements, false, [](const Stmt& x, bool) { return x.as<Stmt::Join>() != nullptr; }) != nullptr;
}

// Whether a transfer reads the KV over the NICs: a `run` on `@pull`.
bool transfers(std::span<const Stmt> statements) {
    return search(statements, false, [](const Stmt& x, bool) {
               const auto* run = x.as<Stmt::Run>();
               return run && run->stage.name == "@pull";
           }) != nullptr;
}

// The step spec of the first stage that is a step and is named `name`. A stage of another kind
// with that name is skipped; the result is null when none matches.
const ast::StepSpec* engine_of(const ast::Program& program, std::string_view name) {
    for (const ast::StageDecl& stage : program.stages) {
        const auto* step = std::get_if<ast::StageKind::Step>(&stage.kind.v);
        if (step && stage.name == name) return step->spec.get();
    }
    return nullptr;
}

}  // namespace

// Checks run in this order, and the first failure is returned: both names are declared queues with
// a `nic`, the two queues differ, the reader's entries take no other source, some reader entry
// takes from the source, the reader has no relation yet, and the `latency` is constant with one
// per poster. Only after every check passes does the reader's `takes` get recorded.
Status Parser::copy_relation(ast::Program& program, CopyRelation relation) {
    const std::string& s = relation.source;
    const std::string& r = relation.reader;
    const std::string label = label_of(relation.push, s, r);
    // Resolves one name of the relation to its queue index, or to an error placed at that name's
    // token.
    const auto known = [&](const std::string& name, std::size_t at) -> Result<std::size_t> {
        const auto qi = queue_named(name);
        if (!qi) {
            return err_at(at, diagnostic::message(Code::CopyNoQueue,
                                                  "{}: no queue `{}` is declared above\nhelp: declare `queue {}` above "
                                                  "the relation, or name a queue that is",
                                                  {label, name, name}));
        }
        if (!queues[*qi].has_nic) {
            return err_at(at, diagnostic::message(Code::CopyNoNic,
                                                  "{}: queue `{}` has no `nic`; a copy runs over the source's NIC and "
                                                  "the reader's\nhelp: give `{}` a NIC, `nic ps(…);` above its entries",
                                                  {label, name, name}));
        }
        return *qi;
    };
    // The source is checked before the reader, so when both names are bad, only the source is
    // reported.
    TRY(si, known(s, relation.source_at));
    TRY(ri, known(r, relation.reader_at));
    // The error is placed at the reader, the second name.
    if (*si == *ri) {
        return err_at(relation.reader_at, diagnostic::message(Code::CopySameQueue,
                                                              "{}: a queue copies the KV to another\nhelp: a relation "
                                                              "names the source, then another queue that reads its KV",
                                                              {label}));
    }
    const queue::QueueDecl& reader = queues[*ri];
    // Entries with no `from`, or with `from` naming this source, pass. The first entry taking its
    // KV from another queue is refused, and the error points at the relation's source.
    for (const queue::Entry& e : reader.entries) {
        if (!e.from || *e.from == s) continue;
        return err_at(relation.source_at,
                      diagnostic::message(Code::ReaderTwoSources,
                                          "{}, and `{}.{} (…)` takes the KV `from {}`\nhelp: a reader takes its KV from "
                                          "one source: the relation from `{}`, or the entry's `from {}`",
                                          {label, r, e.verb, *e.from, s, *e.from}));
    }
    // `e.from` is an optional, so an entry without `from` never counts as reading the source.
    const bool read = std::ranges::any_of(reader.entries, [&](const queue::Entry& e) { return e.from == s; });
    if (!read) {
        const queue::QueueDecl& source = queues[*si];
        // Order hint: for `kvt.nixl_pull (d, p, …)`, where `p` has no entry `from d`, `d` has an
        // entry `from p`, and `d` takes from no relation yet, the two names are taken to be
        // swapped.
        const bool swapped = !source.takes && std::ranges::any_of(source.entries, [&](const queue::Entry& e) {
            return e.from == r;
        });
        if (swapped) {
            return err_at(relation.at, diagnostic::message(Code::CopySwapped,
                                                           "{}: `{}` has no entry `… from {}`, and `{2}` has one `… "
                                                           "from {1}`: the source comes first, then the reader\nhelp: "
                                                           "fix-it: swap the two: `kvt.nixl_{3} ({1}, {2}, …)`, the "
                                                           "source first, then the reader",
                                                           {label, r, s, kind_of(relation.push)}));
        }
        return err_at(relation.at, diagnostic::message(Code::CopyNoEntry,
                                                       "{}: `{}` has no entry `… from {}`, so nothing reads what this "
                                                       "copies\nhelp: give `{1}` an entry for a request whose KV comes "
                                                       "from `{2}`: `VERB (…) from {2} { … }`",
                                                       {label, r, s}));
    }
    // `takes` is set at the end of an earlier accepted relation into this reader, so a second
    // relation into it stops here.
    if (reader.takes) {
        return err_at(relation.at, diagnostic::message(Code::ReaderTwoSources,
                                                       "`{}` takes the KV from `{}` already: one relation per "
                                                       "reader\nhelp: a reader takes its KV from one source: remove "
                                                       "one of the two relations",
                                                       {r, reader.takes->from}));
    }
    std::optional<ast::Expr> latency;
    if (relation.latency) {
        // A push is posted by the source and a pull by the reader, and that queue waits out the
        // latency.
        const std::string& poster = relation.push ? s : r;
        // An error from the evaluation is passed on. An empty value means the expression is not a
        // constant over numbers and `let`s.
        auto value = const_or_clash(*relation.latency);
        if (!value) return err_at(relation.latency_at, value.error());
        if (!*value) {
            return err_at(relation.latency_at,
                          diagnostic::message(Code::CopyLatency, "`latency` is a number or a constant over `let`s: the "
                                                                 "fixed wait of the side that posts each copy"));
        }
        // `posters` spans every relation read so far, so a queue may carry one `latency` across
        // all its relations.
        if (std::ranges::find(posters, poster) != posters.end()) {
            return err_at(relation.latency_at,
                          diagnostic::message(Code::CopyLatency,
                                              "{}: `{}` waits before the copies of another relation already: one "
                                              "`latency` per poster",
                                              {label, poster}));
        }
        posters.push_back(poster);
        // The constant is named after the poster and the kind. For example, a push from `p` gives
        // `p.push.time`, and a pull into `d` gives `d.pull.time`.
        std::string constant = platform::fill("{}.{}.time", {poster, kind_of(relation.push)});
        // The value goes both into the parser's known constants and into the program's `let`s, so
        // later reads of the name resolve either way.
        let_values.emplace_back(constant, **value);
        program.lets.push_back({constant, std::move(*relation.latency)});
        // The reader's `takes` holds a read of the new constant, not the latency expression
        // itself, which was moved into the program's `let`.
        latency = ast::Expr::var(std::move(constant));
    }
    // Recording the relation on the reader is what makes a later relation into the same reader
    // fail at the `takes` check above.
    queues[*ri].takes = queue::Takes{s, std::move(latency), relation.at, relation.push, relation.share};
    return {};
}

// Three passes run once the whole program is read. First, each engine's unbound connector is bound
// or refused. Then each relation is checked to be loaded. Last, with no push anywhere, forked
// source calls are refused. Each pass returns the first error it finds.
Status Parser::relations(ast::Program& program) {
    // This local lambda shadows the member `queue_named` below and returns a pointer into
    // `queues`, or null.
    const auto queue_named = [&](std::string_view name) -> queue::QueueDecl* {
        const auto q = this->queue_named(name);
        return q ? &queues[*q] : nullptr;
    };

    // Each engine's KV-read connector is bound to the relation into its queue.
    for (ast::StageDecl& stage : program.stages) {
        auto* step = std::get_if<ast::StageKind::Step>(&stage.kind.v);
        // Only steps whose connector is still `Unbound` are handled. A connector bound earlier is
        // left as it is.
        if (!step || !step->spec->connector) continue;
        ast::ConnectorSpec& c = *step->spec->connector;
        if (!std::holds_alternative<ast::ConnectorKind::Unbound>(c.kind.v)) continue;
        const std::string& e = stage.name;
        const std::string& n = c.name;
        // An engine's queue shares its stage's name. The connector's name must be both the queue
        // that queue takes its KV from and a declared queue.
        const queue::QueueDecl* eq = queue_named(e);
        const queue::QueueDecl* cq = queue_named(n);
        if (eq && eq->takes && eq->takes->from == n && cq) {
            // `leased` names the pool an entry of the source leases. The bound relation reads that
            // pool.
            if (!cq->leased) {
                return err_at(cq->position, platform::fill("engine `{}`'s `connector {}` reads what `{}` leases, and "
                                                           "no entry of `{}` leases a pool",
                                                           {platform::clipped(e), platform::clipped(n), platform::clipped(n), platform::clipped(n)}));
            }
            // For example, connector `p`, where `p` leases `kv`, is bound with the pool `p.kv`.
            // The reader queue, latency, push flag and share come from the reader's `takes`.
            c.kind.v = ast::ConnectorKind::Relation{n, platform::fill("{}.{}", {n, *cq->leased}), eq->name,
                                                    eq->takes->latency, eq->takes->push, eq->takes->share};
            continue;
        }
        // The error points at the first `connector NAME` token pair after the engine's
        // declaration. It falls back to the engine's own token, or to token 0 when no engine of
        // that name is found.
        std::size_t at = 0;
        const auto engine = std::ranges::find(engines, e, &device::EngineDecl::name);
        if (engine != engines.end()) {
            at = engine->position;
            for (std::size_t i = engine->position; i + 1 < tokens.size(); ++i) {
                if (tokens[i].tok.is_word("connector") && tokens[i + 1].tok.is_word(n)) {
                    at = i + 1;
                    break;
                }
            }
        }
        // Covers both an engine with no queue of its name and a queue that takes from no relation.
        if (!eq || !eq->takes) {
            return err_at(at, diagnostic::message(Code::ConnectorNoCopy,
                                                  "engine `{}`'s `connector {}`: queue `{}` reads KV from no `{}`\nhelp: "
                                                  "declare the copy, a pull or a push: `kvt.nixl_pull ({}, {}, …);` or "
                                                  "`kvt.nixl_push ({}, {}, …);`",
                                                  {e, n, e, n, n, e, n, e}));
        }
        // The reader does take from a relation, so the connector names the wrong queue, and the
        // message offers the source's name.
        const std::string& s = eq->takes->from;
        return err_at(at, diagnostic::message(Code::ConnectorMisnamed,
                                              "engine `{0}`'s `connector {1}`: queue `{0}` reads its KV from `{2}` "
                                              "(`kvt.nixl_{3} ({2}, {0}, …)`), not from `{1}`\nhelp: fix-it: rename "
                                              "`connector {1}` to `connector {2}`",
                                              {platform::clipped(e), platform::clipped(n), platform::clipped(s), kind_of(eq->takes->push)}));
    }

    // Every copy is loaded: by a transfer over the NICs in an entry, or by the reader's connector.
    for (const queue::QueueDecl& r : queues) {
        // Queues that take from no relation have nothing to load.
        if (!r.takes) continue;
        // A `run` on `@pull` in any entry of the reader loads the copy, so no connector is needed.
        if (std::ranges::any_of(r.entries, [](const queue::Entry& e) { return transfers(e.body); })) continue;
        const std::string& s = r.takes->from;
        const std::string load = platform::fill("connector {} { load (…); }", {platform::clipped(s)});
        std::string reason;
        std::string help;
        // The reader's engine is the step stage that shares the reader's name.
        const ast::StepSpec* engine = engine_of(program, r.name);
        if (!engine) {
            reason = platform::fill("`{}` has no engine", {platform::clipped(r.name)});
            help = platform::fill("give `{}` an engine with `{}`, or an entry that `transfer`s the KV `from {}`",
                                  {platform::clipped(r.name), load, platform::clipped(s)});
        } else if (!engine->connector) {
            reason = platform::fill("`{}`'s engine has no `connector {}`", {platform::clipped(r.name), platform::clipped(s)});
            help = platform::fill("in `{}`'s engine, write `{}`, the tokens a request loads from `{}` "
                                  "(`request.input - request.hit`)",
                                  {platform::clipped(r.name), load, platform::clipped(s)});
        } else if (engine->connector->name == s) {
            // A connector named after the source loads the copy, so this reader passes.
            continue;
        } else {
            const std::string& n = engine->connector->name;
            reason = platform::fill("`{}`'s engine has `connector {}`, not `connector {}`", {platform::clipped(r.name), platform::clipped(n), platform::clipped(s)});
            help = platform::fill("an engine has one connector: replace `connector {}` with `{}`, or keep it and give "
                                  "`{}` an entry that `transfer`s the KV `from {}`",
                                  {platform::clipped(n), load, platform::clipped(r.name), platform::clipped(s)});
        }
        // The error is placed at the relation. It follows the first reader that fails, in `queues`
        // order.
        return err_at(r.takes->position,
                      diagnostic::message(Code::CopyNoConnector,
                                          "{} copies the KV `{}` leases to `{}`, and {}, nor does an entry of `{2}` "
                                          "`transfer` it: the reader's connector loads each copy, so none would "
                                          "run\nhelp: {4}",
                                          {label_of(r.takes->push, s, r.name), s, r.name, reason, help}));
    }

    // A pull's source called in a `fork` leg: nothing would wait for the copy unless something joins.
    if (std::ranges::any_of(queues, [](const queue::QueueDecl& q) { return q.takes && q.takes->push; })) return {};
    // This check is reached only when no relation is a push. It covers the server body, the
    // session body, and every entry body of every queue.
    std::vector<std::span<const Stmt>> bodies;
    if (server_body) bodies.emplace_back(server_body->statements);
    if (session_body) bodies.emplace_back(session_body->statements);
    for (const queue::QueueDecl& q : queues) {
        for (const queue::Entry& e : q.entries) bodies.emplace_back(e.body);
    }
    // A `join` anywhere in any of these bodies turns the whole check off.
    if (std::ranges::any_of(bodies, [](std::span<const Stmt> b) { return joins(b); })) return {};
    for (const queue::QueueDecl& r : queues) {
        if (!r.takes) continue;
        const std::string& s = r.takes->from;
        for (std::span<const Stmt> body : bodies) {
            // The search looks for a call of the source queue inside a `fork`. Only the first such
            // call per body is considered.
            const Stmt::Call* call = forked_call(body, s);
            if (!call) continue;
            std::size_t at = r.takes->position;
            // The call's token is found by matching its line and column. Without a span, or when
            // no token matches, the relation's position is used instead.
            if (const auto& sp = call->queue.span) {
                const auto token = std::ranges::find_if(tokens, [&](const lexer::Token& t) {
                    return t.line == sp->line && t.col == sp->col;
                });
                if (token != tokens.end()) at = static_cast<std::size_t>(token - tokens.begin());
            }
            // Only the first reader and body found are reported.
            return err_at(at, diagnostic::message(Code::PullForked,
                                                  "`kvt.nixl_pull ({}, {})`: `{0}` is called in a leg (`fork`), and "
                                                  "in a pull nothing waits for that leg (`join`) as a push's "
                                                  "connector does, so the session could end while it runs\nhelp: "
                                                  "fix-it: take the call `{0}.{2} (…);` out of its `fork { … }`\nhelp: "
                                                  "or make the copy a push: `kvt.nixl_push ({0}, {1}, …)`",
                                                  {s, r.name, call->verb}));
        }
    }
    return {};
}

}  // namespace vorn::frontend::parser
