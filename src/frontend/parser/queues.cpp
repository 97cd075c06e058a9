// The `queue` item: its name, family size and roles, its members in their order (pools, device,
// engine, `serve` with a link's latency, `nic`, entries) and the role checks when its block closes;
// and the latency a transfer takes from the queues it names.

#include <algorithm>

#include "frontend/outline/recorder.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using lexer::TokKind;

namespace {

// Parses a `queue` item and checks it against its roles, and sums the latencies of the queues a
// transfer names. `queue_item` reads the name, an optional bracketed family count and a comma list
// of roles, then pushes the `QueueDecl` into `queues` before reading the block, so each member is
// reached by its index `qi`. `queue_member` parses one member per call and enforces their order:
// pools first, then a device, then one stage (`engine on` or `serve`), a `nic`, and entries last.
// Parser state is shared across these calls: `queue_pools`/`queue_pools_of` cache one queue's pool
// names, and `queue_body` and `link_serve` are set only around the nested `pool()` and
// `stage_kind()` parses. Once the `}` is consumed, `queue_closing` matches each entry to a role
// the queue plays and each role to an entry or a stage.
bool plays(const queue::QueueDecl& q, std::string_view role) { return std::ranges::find(q.roles, role) != q.roles.end(); }

}  // namespace

Status Parser::queue_item(ast::Program& program) {
    const std::size_t queue_at = pos;
    advance();
    const std::size_t name_at = pos;
    TRY(n, name());
    // Serving words and role names are refused before the duplicate check, so a queue called
    // `link` reports the reserved-name error, not a duplicate.
    if (*n == "tool" || *n == "transfer" || queue::RoleSig::named(*n)) {
        return err_at(name_at, platform::fill("`{}` is a serving word; a queue needs another name", {platform::clipped(*n)}));
    }
    if (queue_named(*n)) {
        return err_at(name_at, platform::fill("duplicate queue `{}`", {platform::clipped(*n)}));
    }
    // The name is declared in program scope only once both checks pass, so a rejected name is
    // never declared.
    TRY_STATUS(declare_in(Scope::program(), name_at, *n, DeclarationKind::Queue));
    const std::size_t bracket_at = pos;
    TRY(size, array_count());
    std::optional<std::pair<std::size_t, std::size_t>> brackets;
    // The outline gets the bracket span only when a count was written; after `array_count`, `pos -
    // 1` is the closing `]`.
    if (size->has_value()) brackets.emplace(bracket_at, pos - 1);

    queue::QueueDecl q;
    q.name = *n;
    // Without brackets the queue is one member and not a family: `queue q[4]` gives members 4 and
    // family true, while `queue q` gives 1 and false.
    q.members = size->value_or(1);
    q.family = size->has_value();
    q.position = queue_at;
    if (eat(TokKind::Colon)) {
        do {
            const std::size_t role_at = pos;
            TRY(role, ident());
            if (!queue::RoleSig::named(*role)) {
                return err_at(role_at, platform::fill("unknown role `{}`: a queue plays gateway, prefill, agg, decode, "
                                                      "link or l2",
                                                      {platform::clipped(*role)}));
            }
            // A role repeated in the list is an error rather than being merged, so `roles` never
            // holds duplicates.
            if (plays(q, *role)) return err_at(role_at, platform::fill("role `{}` twice", {platform::clipped(*role)}));
            q.roles.push_back(std::move(*role));
        } while (eat(TokKind::Comma));
    }
    // A gateway may not be a family, even `queue g[1] : gateway`, because `family` records only
    // that brackets were written.
    if (q.family && plays(q, "gateway")) {
        return err_at(name_at, "a gateway is one queue, not a family: the requests enter it");
    }
    // The declaration is pushed before its block is read, so `queue_member` and `queue_closing`
    // reach it through the index `qi`.
    const std::size_t qi = queues.size();
    queues.push_back(std::move(q));
    const std::size_t open = pos;
    TRY_STATUS(expect(TokKind::LBrace));
    while (!current().tok.is(TokKind::RBrace)) {
        const std::size_t first = pos;
        TRY_STATUS(queue_member(program, qi, name_at));
        // A member is passed to the outline only when it consumed tokens, and then with the span
        // of those tokens.
        if (outline && pos > first) outline->member(tokens, first, pos - 1);
    }
    const std::size_t closing = pos;
    if (outline) outline->queue(tokens, queue_at, queues[qi].name, queues[qi].roles, brackets, open, closing);
    // The `}` is consumed before the role checks, which report their errors at `closing`.
    advance();
    return queue_closing(qi, closing);
}

Status Parser::queue_member(ast::Program& program, std::size_t qi, std::size_t name_at) {
    const std::string qname = queues[qi].name;
    // `q()` looks `queues[qi]` up on every use instead of keeping one reference across nested
    // parses such as `device_body` and `pool`.
    const auto& q = [&]() -> queue::QueueDecl& { return queues[qi]; };
    const lexer::Tok& t = current().tok;
    const bool has_entry = !q().entries.empty();
    // A pool may not follow an entry. It may follow the stage only when the token after its name
    // is `on`: `pool kv on …` is accepted after `serve`, but `pool kv` is not.
    if (t.is_word("pool") && (has_entry || (q().has_stage && !peek_at(2).tok.is_word("on")))) {
        return err(platform::fill("queue `{}` declares its pools first, above its stage and entries", {platform::clipped(qname)}));
    }
    if (t.is_word("serve") && has_entry) {
        return err(platform::fill("queue `{}` declares its `serve` above its entries", {platform::clipped(qname)}));
    }
    if (t.is_word("device")) {
        const std::size_t word_at = pos;
        advance();
        if (q().has_stage || has_entry) {
            return err_at(word_at, platform::fill("queue `{}` declares its device above its engine and entries", {platform::clipped(qname)}));
        }
        const std::size_t at = pos;
        TRY(d, ident());
        // A `[` after the device name is refused, because a queue's device is declared once and
        // covers every member.
        if (current().tok.is(TokKind::LBracket)) {
            return err(platform::fill("a queue's device is the member's, one per member of `{}`: write `device {}`",
                                      {platform::clipped(qname), platform::clipped(*d)}));
        }
        if (is_reserved(*d)) {
            return err_at(at, diagnostic::message(diagnostic::Code::ReservedWord, "`{}` is a word of the language", {*d}));
        }
        TRY_STATUS(declare_in(Scope::queue(qname), at, *d, DeclarationKind::Device));
        // The engine takes the queue's own name, so a device with that name would make `on <name>`
        // ambiguous.
        if (*d == qname) {
            return err_at(at, platform::fill("`{}` names queue `{}`'s engine, so `on {0}` would mean two things: a "
                                             "queue's device needs another name",
                                             {platform::clipped(*d), platform::clipped(qname)}));
        }
        // Devices are stored under `queue.device`: queue `gpu` with device `d0` gives `gpu.d0`, so
        // two queues may use the same short name.
        const std::string full = platform::fill("{}.{}", {qname, *d});
        if (device_named(full)) {
            return err_at(at, platform::fill("`{}` is declared twice in queue `{}`", {platform::clipped(*d), platform::clipped(qname)}));
        }
        return device_body(full, q().members, q().family);
    }
    if (t.is_word("engine") && peek_at(1).tok.is_word("on")) {
        const std::size_t at = pos;
        const diagnostic::Span sp = span();
        advance();
        advance();
        // Only one stage is allowed, so an `engine on` after a `serve` or another engine fails
        // here.
        if (q().has_stage) return err_at(at, platform::fill("queue `{}` has one stage: its engine or its `serve`", {platform::clipped(qname)}));
        // The engine is named after the queue, so the queue's name is checked against reserved
        // words only when an engine is declared.
        if (is_reserved(qname)) {
            return err_at(name_at, diagnostic::message(diagnostic::Code::ReservedWord,
                                                       "`{}` is a word of the language, and a queue's engine is named "
                                                       "after the queue: name the queue for what it models",
                                                       {qname}));
        }
        const std::size_t device_at = pos;
        TRY(d, ident());
        const std::string full = platform::fill("{}.{}", {qname, *d});
        const auto found = device_named(full);
        if (!found) {
            return err_at(device_at, platform::fill("no device `{}` in queue `{}`: declare `device {0} { … }` above "
                                                    "the engine",
                                                    {platform::clipped(*d), platform::clipped(qname)}));
        }
        // The stage flag is set only after `engine_body` succeeds.
        TRY_STATUS(engine_body(program, sp, at, qname, *found));
        q().has_stage = true;
        return {};
    }
    if (t.is_word("pool")) {
        advance();
        const std::size_t pool_at = pos;
        // `queue_body` is set only while `pool()` runs and is reset before its result is checked,
        // so it is cleared on error as well.
        queue_body = qname;
        auto read = pool();
        queue_body.reset();
        if (!read) return std::unexpected(std::move(read.error()));
        const std::string pool_name = read->decl.name;
        // An unplaced pool must be declared with count 1: `pool kv[2]` without `on` is refused,
        // because family size comes from the queue.
        if (!read->on && read->decl.count != 1) {
            return err_at(pool_at, platform::fill("`pool {}[…]` in queue `{}`: a queue's pool is the member's, one per "
                                                  "member of `{1}`; write `pool {}`",
                                                  {platform::clipped(pool_name), platform::clipped(qname), platform::clipped(pool_name)}));
        }
        // The set of seen pool names is rebuilt from `q().pools` whenever the member belongs to a
        // different queue than the one last cached.
        if (queue_pools_of != qi) {
            queue_pools.clear();
            queue_pools.insert(q().pools.begin(), q().pools.end());
            queue_pools_of = qi;
        }
        if (!queue_pools.insert(pool_name).second) {
            return err_at(pool_at, platform::fill("duplicate pool `{}` in queue `{}`", {platform::clipped(pool_name), platform::clipped(qname)}));
        }
        q().pools.push_back(pool_name);
        // A queue's pool is the member's: an unplaced pool of a family has one member per queue,
        // as entries index their own pools by the member they are called on.
        if (!read->on && q().family) {
            // In a family of 4 members, an unplaced `pool kv` becomes 4 pools, one per member.
            read->decl.count = q().members;
            read->decl.family = true;
        }
        // A placement names the capacity the pool takes, which is its own short name.
        if (read->on) TRY_STATUS(pool_on(program.pools.size(), pool_name, std::move(*read->on)));
        // The stored pool name is qualified, so `kv` in queue `gpu` becomes `gpu.kv`.
        read->decl.name = platform::fill("{}.{}", {qname, pool_name});
        program.pools.push_back(std::move(read->decl));
        return {};
    }
    if (t.is_word("serve")) {
        const std::size_t word_at = pos;
        const diagnostic::Span sp = span();
        advance();
        if (q().has_stage) return err_at(word_at, platform::fill("`serve` twice: queue `{}` is one stage", {platform::clipped(qname)}));
        // `link_serve` tells `stage_kind` whether the queue plays `link`. It is cleared before the
        // result is checked, so it never outlives this member.
        link_serve = plays(q(), "link");
        auto kind = stage_kind();
        link_serve = false;
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (eat_kw("latency")) {
            const std::size_t latency_at = pos;
            TRY(e, expr());
            auto value = const_or_clash(*e);
            // An error from `const_or_clash` is reported as it stands, while an empty value means
            // the expression does not fold to a constant.
            if (!value) return err_at(latency_at, value.error());
            if (!*value) {
                return err_at(latency_at, "`latency` is a number or a constant over `let`s: a link's fixed wait, the "
                                          "same for every transfer");
            }
            TRY_STATUS(expect(TokKind::Semi));
            // The latency is stored as a program `let` named `<queue>.latency.time`, such as
            // `l.latency.time`, and the queue refers to it by that variable.
            std::string constant = platform::fill("{}.latency.time", {qname});
            let_values.emplace_back(constant, **value);
            program.lets.push_back({constant, std::move(*e)});
            q().latency = ast::Expr::var(std::move(constant));
        }
        q().has_stage = true;
        stage_names.push_back(qname);
        // The stage is named after the queue and carries the queue's member count and family flag.
        program.stages.push_back({qname, std::move(*kind), q().members, q().family, sp});
        return {};
    }
    if (t.is_word("nic")) {
        const std::size_t word_at = pos;
        const diagnostic::Span sp = span();
        advance();
        // A `nic` is allowed once per queue, before any entry, and it becomes a separate stage
        // named `<queue>.nic`.
        if (q().has_nic) return err_at(word_at, platform::fill("`nic` twice: queue `{}` has one NIC", {platform::clipped(qname)}));
        if (has_entry) return err_at(word_at, platform::fill("queue `{}` declares its `nic` above its entries", {platform::clipped(qname)}));
        TRY(kind, stage_kind());
        q().has_nic = true;
        std::string nic = platform::fill("{}.nic", {qname});
        stage_names.push_back(nic);
        program.stages.push_back({std::move(nic), std::move(*kind), q().members, q().family, sp});
        return {};
    }
    // Any other identifier begins an entry, and `queue_entry` parses it.
    if (t.is(TokKind::Ident)) return queue_entry(qi);
    return err(platform::fill("expected `pool`, `device`, `engine on`, `serve` or an entry in queue `{}`, found {}",
                              {platform::clipped(qname), lexer::display(t)}));
}

Status Parser::queue_closing(std::size_t qi, std::size_t closing) {
    const queue::QueueDecl& q = queues[qi];
    // A `transfer` entry and a `serve` latency may not both be declared, because the latency of a
    // called link belongs to its entry.
    if (q.latency && q.entry("transfer", false)) {
        return err_at(closing, platform::fill("queue `{}` has a `transfer` entry and a `latency`: a called link's "
                                                 "time is its entry's; write the latency in the entry body",
                                                 {platform::clipped(q.name)}));
    }
    for (const queue::Entry& e : q.entries) {
        // The role is looked up by the entry's verb and by whether it takes a `from`, so a verb
        // written with the wrong `from` form matches no role.
        const queue::RoleSig* row = queue::role_of_verb(e.verb, e.from.has_value());
        if (!row) {
            return err_at(e.position, platform::fill("`{}` is not an entry of any role{}",
                                                     {platform::clipped(e.verb), e.from ? platform::fill(": `{}` takes no `from`", {platform::clipped(e.verb)})
                                                                     : std::string()}));
        }
        if (!plays(q, row->role)) {
            return err_at(e.position, platform::fill("{} is the `{}` role's entry; declare `queue {} : {1}`",
                                                     {row->entry(), platform::clipped(row->role), platform::clipped(q.name)}));
        }
    }
    for (const std::string& role : q.roles) {
        const queue::RoleSig& row = *queue::RoleSig::named(role);
        // A role whose entry is present passes. Otherwise `l2` has its own shape, and only a link
        // role may stand on a stage alone.
        if (!row.verb.empty() && q.entry(row.verb, row.takes_from)) continue;
        if (role == "l2") {
            // An `l2` queue has exactly one role, one pool and a stage, and no `nic`, no entries,
            // and no engine under the queue's name.
            if (q.roles.size() != 1 || q.has_nic || q.pools.size() != 1 || !q.has_stage || !q.entries.empty() ||
                std::ranges::any_of(engines, [&](const device::EngineDecl& e) { return e.name == q.name; })) {
                return err_at(closing, platform::fill("queue `{}` plays `l2`: it is one pool and a `serve`, the KV "
                                                         "it holds and the bandwidth it copies at, with no engine, "
                                                         "`nic`, entry or other role",
                                                         {platform::clipped(q.name)}));
            }
            if (q.family) {
                return err_at(closing, platform::fill("queue `{}` plays `l2` and is a family: an L2 is one queue; "
                                                         "write its capacity and bandwidth as the pool's and the "
                                                         "`serve`'s",
                                                         {platform::clipped(q.name)}));
            }
            continue;
        }
        if (!row.link) {
            return err_at(closing, platform::fill("queue `{}` plays `{}` and has no {} entry",
                                                     {platform::clipped(q.name), platform::clipped(role), row.entry()}));
        }
        // A link role without its entry must have a `serve` or an engine, which is what prices a
        // transfer over it.
        if (!q.has_stage) {
            return err_at(closing, platform::fill("queue `{}` plays `{}` and has neither a `serve` nor a `{}` entry: "
                                                     "nothing says what a {} over it costs",
                                                     {platform::clipped(q.name), platform::clipped(role), platform::clipped(row.verb), platform::clipped(row.verb)}));
        }
    }
    return {};
}

std::optional<ast::Expr> Parser::queue_latency(std::span<const ast::Ref> stages) const {
    std::optional<ast::Expr> sum;
    for (const ast::Ref& r : stages) {
        // Refs that name no queue, or a queue with no `serve` latency, are skipped. For refs `a,
        // b, c` where only `a` and `c` have latencies, the result is `a + c`; with none, it is
        // empty.
        const auto qi = queue_named(r.name);
        if (!qi || !queues[*qi].latency) continue;
        const ast::Expr& latency = *queues[*qi].latency;
        // The sum folds from the left, so three latencies build `(a + b) + c`.
        sum = sum ? ast::Expr::binary(ir::BinOp::Add, std::move(*sum), latency) : latency;
    }
    return sum;
}

}  // namespace vorn::frontend::parser
