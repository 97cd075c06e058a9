// `run` statements and the pieces they share with `transfer` and `tool`: further stages, the work
// clause with its `share` and `latency` options, std/share's policies, the stage named after
// `on` and the stage that plays a role; and the kinds of declared stages, and the refusal of a
// name a queue entry reads as a number.

#include <algorithm>
#include <array>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Ref;
using ast::Stmt;
using lexer::TokKind;

namespace {

// One std/share policy: the word written after `share.` and the sharing mode it selects.
struct Policy {
    std::string_view name;
    ir::Share share;
};

// share_policy looks policies up here by name; kPolicyList must name the same words for its
// messages.
constexpr std::array<Policy, 2> kPolicies = {{{"maxmin", ir::Share::MaxMin}, {"bottleneck", ir::Share::Bottleneck}}};

constexpr std::string_view kPolicyList = "`share.maxmin` or `share.bottleneck`";

// The stage names that can play each role, in order.
constexpr std::array<std::string_view, 2> kTransferRoles = {"link", "transfer"};
constexpr std::array<std::string_view, 1> kToolRoles = {"tool"};

}  // namespace

// Joins stage names for messages, and shows an indexed reference as `name[…]`. Stage `gpu`
// followed by `net[i]` gives "gpu, net[…]".
std::string stage_list(const Ref& first, std::span<const Ref> more) {
    const auto one = [](const Ref& r) { return r.index ? r.name + "[…]" : r.name; };
    std::string out = one(first);
    for (const Ref& r : more) out += ", " + one(r);
    return out;
}

// Reads everything after `run`: the stage, any further stages after commas, an optional `prefill`
// or `decode`, the work clause, an optional `growing POOL`, and a required `;`.
Result<Stmt> Parser::run() {
    Stmt::Run run;
    // A bare `run (X)` is allowed only in a queue entry, where it means that queue's own stage, so
    // the queue must have a `serve`.
    if (current().tok.is(TokKind::LParen)) {
        if (!entry) return err("`run` names a stage: `run STAGE (X)`");
        const queue::QueueDecl& q = queues[entry->queue];
        if (!q.has_stage) return err(platform::fill("`run (…)` in queue `{}`, which has no `serve`", {platform::clipped(q.name)}));
        // The reference carries the queue's name with no index and is placed at the current `(`
        // token.
        run.stage = Ref{span(), q.name, {}};
    } else {
        TRY(stage, reference());
        run.stage = std::move(*stage);
    }
    TRY(more, more_stages());
    run.also = std::move(*more);
    // At most one mode word is read; with neither word, run.mode keeps its default.
    if (eat_kw("prefill")) {
        run.mode = ir::RunMode::Prefill;
    } else if (eat_kw("decode")) {
        run.mode = ir::RunMode::Decode;
    }
    // For example, "run gpu, net[…]"; this label opens every message of the work clause.
    const std::string label = "run " + stage_list(run.stage, run.also);
    // The share rule depends on whether more than one stage is named.
    TRY(work, work_clauses(!run.also.empty(), label));
    run.work = std::move(work->work);
    run.share = work->share;
    run.latency = std::move(work->latency);
    if (eat_kw("growing")) {
        TRY(pool, own_pool("growing"));
        run.growing = std::move(*pool);
    }
    TRY_STATUS(expect(TokKind::Semi));
    return Stmt{std::move(run)};
}

// Collects a reference after each comma; with no comma it returns an empty list.
Result<std::vector<Ref>> Parser::more_stages() {
    std::vector<Ref> more;
    while (eat(TokKind::Comma)) {
        TRY(r, reference());
        more.push_back(std::move(*r));
    }
    return more;
}

// Reads `(work, share = P, latency = E)`, with the options in any order and each at most once. The
// value is parsed before the repeat check, so in `(w, latency = 3, latency = x+)` the parse error
// in the second value is what gets reported. A clean repeat is reported at its word.
Result<Parser::Work> Parser::work_clauses(bool several, std::string_view label) {
    const std::size_t open = pos;
    TRY_STATUS(expect(TokKind::LParen));
    TRY(work, expr());
    Work out{std::move(*work), std::nullopt, std::nullopt};
    while (eat(TokKind::Comma)) {
        const std::size_t word_at = pos;
        const bool share = is_kw("share");
        // Only these two option words are accepted; any other token is named in the message.
        if (!share && !is_kw("latency")) {
            return err(platform::fill("`{} (w, …)` takes `share = …` and `latency = …`, found {}",
                                      {label, lexer::display(current().tok)}));
        }
        const std::string word = advance().text;
        TRY_STATUS(expect(TokKind::Assign));
        const std::string twice = platform::fill("`{} (w, …)`: `{}` twice", {label, platform::clipped(word)});
        if (share) {
            TRY(policy, share_policy());
            if (out.share) return err_at(word_at, twice);
            out.share = *policy;
        } else {
            TRY(latency, expr());
            if (out.latency) return err_at(word_at, twice);
            out.latency = std::move(*latency);
        }
    }
    TRY_STATUS(expect(TokKind::RParen));
    // Whether a share is given must match the stage count. `run a, b (w)` is refused for lacking
    // one, and `run a (w, share = share.maxmin)` is refused for having one. Both errors are placed
    // at the opening `(`.
    if (several && !out.share) {
        return err_at(open, platform::fill("`{}` holds several stages at once: name how their flows divide them, "
                                           "`(w, share = share.maxmin)` or `(w, share = share.bottleneck)` "
                                           "(`use \"std/share\";`)",
                                           {label}));
    }
    if (!several && out.share) {
        return err_at(open, platform::fill("`{}` holds one stage: a `share` divides the stages a job holds at once, "
                                           "and a job on a shared stage takes its fabric's",
                                           {label}));
    }
    return out;
}

// Reads `share.NAME`. It requires the word `share` followed by `.`, and `use "std/share";` having
// set use_share. The two advances skip `share` and `.`, and then NAME is looked up. For example,
// `share.fair` is refused at `fair`, and the message lists both policies.
Result<ir::Share> Parser::share_policy() {
    if (!is_kw("share") || !peek_at(1).tok.is(TokKind::Dot)) {
        return err(platform::fill("a sharing policy is std/share's: {}, found {}",
                                  {kPolicyList, lexer::display(current().tok)}));
    }
    if (!use_share) return err("`share.…` needs `use \"std/share\";`");
    advance();
    advance();
    const std::size_t name_at = pos;
    TRY(n, ident());
    const auto policy = std::ranges::find(kPolicies, *n, &Policy::name);
    if (policy == kPolicies.end()) {
        return err_at(name_at, platform::fill("std/share has no policy `{}`; it has {}", {platform::clipped(*n), kPolicyList}));
    }
    return policy->share;
}

// Reads the stage reference after `KEYWORD on`. An undeclared name is refused at the reference,
// with the nearest name in stage_names suggested when one is found.
Result<Ref> Parser::declared_stage(std::string_view keyword) {
    const std::size_t at = pos;
    TRY(r, reference());
    if (stage_named(r->name)) return std::move(*r);
    const auto near = diagnostic::suggestion(r->name, stage_names);
    const std::string help =
        near ? platform::fill("did you mean stage `{}`?", {platform::clipped(*near)}) : "declare the stage above this statement";
    return err_at(at, platform::fill("`{} on {}`: no stage `{}` is declared above\nhelp: {}", {keyword, platform::clipped(r->name), platform::clipped(r->name), help}));
}

// Finds the one declared stage whose name is a role word: `tool` for tools, and `link` or
// `transfer` otherwise. Exactly one match is returned. No match and several matches are both
// errors that ask for `KEYWORD on STAGE (...)`.
Result<std::string> Parser::role_stage(bool tool, std::string_view keyword) {
    const std::span<const std::string_view> roles = tool ? std::span<const std::string_view>(kToolRoles)
                                                         : std::span<const std::string_view>(kTransferRoles);
    std::vector<std::string> playing;
    for (const std::string& s : stage_names) {
        if (std::ranges::find(roles, s) != roles.end()) playing.push_back(s);
    }
    if (playing.size() == 1) return playing.front();
    if (playing.empty()) {
        std::string words;
        // Builds "`link` or `transfer`": the first word gets only an opening backtick, each later
        // word gets " or `" before it, and every word gets a closing backtick.
        for (std::string_view r : roles) words += (words.empty() ? "`" : " or `") + std::string(r) + "`";
        return err(platform::fill("no stage declared above plays `{}`: name a stage {}, or write `{0} on STAGE (...)`",
                                  {keyword, words}));
    }
    std::string names;
    // The names are joined with ", " in the order of stage_names.
    for (const std::string& s : playing) names += (names.empty() ? "" : ", ") + s;
    return err(platform::fill("several stages play `{}` ({}): write `{0} on STAGE (...)`", {keyword, names}));
}

// Reads a stage kind: `fifo` with an optional server count that defaults to 1, `ps` with a
// required capacity, or `delay`. `step` is refused with a pointer to engines, and any other token
// is refused as unknown.
Result<ast::StageKind> Parser::stage_kind() {
    const lexer::Tok word = current().tok;
    ast::StageKind kind;
    if (word.is_word("fifo")) {
        advance();
        ast::Expr servers = ast::Expr::num(1);
        if (current().tok.is(TokKind::LParen)) {
            TRY(n, paren_expr());
            servers = std::move(*n);
        }
        kind.v = ast::StageKind::Fifo{std::move(servers)};
    } else if (word.is_word("ps")) {
        advance();
        TRY(capacity, paren_expr());
        kind.v = ast::StageKind::Ps{std::move(*capacity)};
    } else if (word.is_word("delay")) {
        advance();
        kind.v = ast::StageKind::Delay{};
    } else if (word.is_word("step")) {
        return err(
            "`step` is an engine's: write `device D { … }` and `engine NAME on D { tokens cap B; scheduler { … } "
            "worker { forward (T); } }`, in a queue `engine on D { … }` (docs/language.md, Engines on devices)");
    } else {
        return err(platform::fill("unknown stage kind {}", {lexer::display(word)}));
    }
    if (is_kw("latency")) {
        // Under link_serve it returns with `latency` and the `;` still unread, for the caller to
        // read.
        if (link_serve) return kind;
        return err("`latency` belongs to the `serve` of a queue that plays `link`: a link's fixed wait");
    }
    TRY_STATUS(expect(TokKind::Semi));
    return kind;
}

// Decides whether an entry `q.verb` that reads `name` as a number is refused, and with which
// message. The checks run in order: one of q's pools, then q itself, then a pool, stage or queue
// found elsewhere. It returns nullopt when the name is none of these, so a name that is both q's
// pool and another queue's gets the pool message.
std::optional<std::string> Parser::place_refusal(std::span<const ast::PoolDecl> pools, const queue::QueueDecl& q,
                                                 std::string_view verb, std::string_view name) const {
    if (std::ranges::find(q.pools, name) != q.pools.end()) {
        return pool_as_number(q.name, verb, name, name);
    }
    if (q.name == name) {
        return platform::fill(
            "`{}.{}` reads `{0}` as a number, but a stage is none: read `budget_left({0})` or `work({0})`",
            {platform::clipped(q.name), platform::clipped(verb)});
    }
    // q is itself in queues, but both of its own cases have already returned above.
    const bool elsewhere =
        std::ranges::find(pools, name, &ast::PoolDecl::name) != pools.end() ||
        stage_named(name) ||
        std::ranges::any_of(queues, [&](const queue::QueueDecl& other) {
            return other.name == name || std::ranges::find(other.pools, name) != other.pools.end();
        });
    if (!elsewhere) return std::nullopt;
    return platform::fill(
        "`{}.{}` reads `{}`, which is not a pool or stage of `{0}`: a queue sees its own; the deployment reads "
        "across queues",
        {platform::clipped(q.name), platform::clipped(verb), platform::clipped(name)});
}

}  // namespace vorn::frontend::parser
