// The server put together with the workload after the last token: the workload's `send` paired
// with the server's parameters, the `reply.x` reads, what queue entries and dotted names read
// now that every declaration is known, the queue calls expanded, and the server spliced into
// the session after each `turn;`.

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/scans.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "frontend/parser/try.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

// The attributes a turn provides whether or not the workload assigns them.
constexpr std::array<std::string_view, 6> kProvided = {"new", "out", "more", "think", "forced", "turn_no"};

// The session attributes an entry may not read without being passed them.
constexpr std::array<std::string_view, 9> kSessionAttributes = {"new",    "out",    "more",    "think",   "cached",
                                                                 "serial", "forced", "turn_no", "computed"};

// Each name in backquotes, joined by ", "; `empty` when there is none.
std::string quoted(std::span<const std::string> names, std::string_view empty) {
    // Builds the list that messages quote, for example {"a", "b"} gives "`a`, `b`"; each name
    // passes through `platform::clipped`, and with no names the caller's `empty` text is returned
    // as it is.
    if (names.empty()) return std::string(empty);
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "`" : ", `") + platform::clipped(n) + "`";
    return out;
}

// The same list without backquotes, for example {"a", "b"} gives "a, b"; no names give an empty
// string.
std::string joined(std::span<const std::string> names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + platform::clipped(n);
    return out;
}

// The role whose entry `entry` is, by its verb and whether it has a source.
std::optional<std::string_view> role_of(const queue::Entry& entry) {
    // Whether the entry has a `from` source decides its role. A `decode` entry is `decode` with a
    // source and `agg` without one. `route`, `prefill` and `transfer` have a role only without a
    // source. Any other verb, or one of those three with a source, has no role.
    const bool from = entry.from.has_value();
    if (entry.verb == "route" && !from) return "gateway";
    if (entry.verb == "prefill" && !from) return "prefill";
    if (entry.verb == "decode") return from ? "decode" : "agg";
    if (entry.verb == "transfer" && !from) return "link";
    return std::nullopt;
}

}  // namespace

// Picks the help text for a read an entry may not make. `serial` is tested first, whatever the
// queue's roles. Next come entries whose role the queue holds, which point at a `hidden` server
// parameter. All other entries are told to pass the name. `in_header` chooses the capitalised
// header wording over the body wording.
std::string pass_help(std::span<const std::string> roles, const queue::Entry& entry, std::string_view name,
                      bool in_header) {
    if (name == "serial") {
        return platform::fill("{} `prefix` key reads `{}` as it is; anywhere else `{}` reads what it is passed",
                              {in_header ? "A" : "a", std::string(name), platform::clipped(entry.verb)});
    }
    // Only an entry whose role, by `role_of`, is among the queue's roles gets the role-parameter
    // advice; an entry with no role falls through to the generic text.
    if (const auto role = role_of(entry); role && holds(roles, *role)) {
        const std::string hidden = platform::fill("take `{}` `hidden` in `server (…, hidden {0})`", {platform::clipped(name)});
        return platform::fill(in_header ? "`{}`'s parameters are its role's: {} and set a local from it above the hold"
                                        : "`{}`'s parameters are its role's: {} or `mark` a moment for the caller to read",
                              {platform::clipped(entry.verb), hidden});
    }
    return platform::fill(in_header ? "Pass `{}` as a parameter"
                                    : "pass `{}` as a parameter or `mark` a moment for the caller to read",
                          {platform::clipped(name)});
}

Status Parser::assemble(ast::Program& program, Served& served) {
    if (paired && !program.workload) return err("a workload file declares `workload { … }`");
    // A server with no session of its own gets a default session body of `turn;` then a request,
    // placed at the current position. That is refused when there is no workload to drive it.
    if (!session_body && server_body) {
        if (!program.workload) {
            return err_at(server_body->at, "the server needs a workload to run: give the workload's file, `--workload "
                                           "W.vn` (zuveve: `workload=`)");
        }
        session_body = Body{pos, {ast::Stmt{ast::Stmt::Turn{}}, ast::Stmt{ast::Stmt::Request{}}}};
    }
    // `pair_workload` runs before `hidden` is copied, because it appends each hidden server
    // parameter to `workload->hidden`; `check_entry_reads` then lets entries read those names.
    if (signature && program.workload) TRY_STATUS(pair_workload(*program.workload));
    const std::vector<std::string> hidden = program.workload ? program.workload->hidden : std::vector<std::string>{};
    TRY_STATUS(check_entry_reads(program, hidden));
    TRY_STATUS(check_dotted_reads());

    // The queue declarations stay in the parser after expansion, for those who read the parse.
    for (std::optional<Body>* body : {&session_body, &server_body}) {
        if (!*body) continue;
        if (auto expanded = queue::expand((*body)->statements, queues, &growth); !expanded) {
            const queue::ExpandError& e = expanded.error();
            return std::unexpected(ParseError{e.message, e.span.line, e.span.col});
        }
    }
    // The names the server assigns are collected after expansion, so assignments that come from
    // expanded queue calls are included.
    if (server_body) assigned_in(server_body->statements, served.server_assigned);
    TRY_STATUS(interface(program));

    // `std::exchange` leaves both parser members empty, so the bodies are moved out exactly once
    // and a later call finds nothing to assemble.
    std::optional<Body> session = std::exchange(session_body, std::nullopt);
    std::optional<Body> server = std::exchange(server_body, std::nullopt);
    // With neither body a program without a workload is accepted as it is. A workload with no
    // server, or a session with no server, is refused.
    if (!session && !server) {
        if (program.workload) return err("a workload needs a `server` block to handle its turns");
        return {};
    }
    if (!server) {
        return err_at(session->at, "a `session` inside `workload` is written against a `server` block; add `server { … }`");
    }
    // The server is copied into the session at every turn's request: the copies are counted first.
    const std::size_t turns = requests(session->statements);
    if (turns > 0 && !growth.charge(turns * parts(server->statements))) {
        return err_at(server->at, growth_refusal("the server at each `turn;` of the session"));
    }
    const std::size_t spliced = splice(session->statements, server->statements);
    if (platform::interrupted()) return err(platform::kStopped);
    // A session with no `turn;` receives no copy of the server, and that is refused rather than
    // leaving the server unused.
    if (spliced == 0) {
        return err_at(server->at, "the workload's session has no `turn;`: each turn uses the server");
    }
    // The session is closed with an `End` statement unless its last statement already is one, so
    // it never ends with two.
    if (session->statements.empty() || !session->statements.back().as<ast::Stmt::End>()) {
        session->statements.push_back(ast::Stmt{ast::Stmt::End{}});
    }
    program.session = std::move(session->statements);
    program.server = std::move(server->statements);
    return {};
}

Status Parser::pair_workload(ast::Workload& workload) {
    // `hidden_at` marks a `hidden` statement written in the workload; every hidden name is listed
    // in the refusal, because hiding belongs to the server's signature.
    if (hidden_at) {
        const std::string names = joined(workload.hidden);
        return err_at(*hidden_at, platform::fill("`hidden {};` in `workload`: the server hides a parameter in its "
                                                 "signature\nhelp: `server (…, hidden {0}, …)`",
                                                 {names}));
    }
    // `own` holds every name the workload assigns in its init, its turn and its session, if any;
    // it decides whether a parameter is already set.
    std::vector<std::string> assigned;
    assigned_in(workload.init, assigned);
    assigned_in(workload.turn, assigned);
    if (session_body) assigned_in(session_body->statements, assigned);
    platform::NameMap<bool> own;  // what the workload assigns
    for (const std::string& n : assigned) own.try_emplace(n, true);

    std::vector<std::string> params;
    platform::NameMap<bool> taken;  // the names of `params`
    for (const Param& p : signature->params) {
        params.push_back(p.name);
        taken.try_emplace(p.name, true);
    }
    // Every name `send` binds must be a server parameter; the first name that is not one is
    // reported, with the full parameter list.
    for (const Bound& b : sends) {
        if (taken.contains(b.name)) continue;
        return err_at(b.at, platform::fill("`send` binds `{}`, which the server does not take; it takes {}",
                                           {platform::clipped(b.name), quoted(params, "nothing")}));
    }
    // The first binding of each name `send` binds.
    platform::NameMap<const Bound*> sent;
    // `try_emplace` keeps the first binding when `send` binds a name twice, so later bindings of
    // the same name are ignored here.
    for (const Bound& b : sends) sent.try_emplace(b.name, &b);
    for (const Param& p : signature->params) {
        // A parameter counts as provided when the workload assigns it or a turn supplies it
        // (`kProvided`).
        const bool provided = own.contains(p.name) || holds(kProvided, p.name);
        const auto found = sent.find(p.name);
        if (found == sent.end()) {
            return err_at(p.at, platform::fill("the server takes `{}`, and the workload does not send it\nhelp: `send "
                                               "({0}: …);` in `workload`",
                                               {platform::clipped(p.name)}));
        }
        const Bound* bound = found->second;
        // `send (x)`, a bare variable named like the parameter, passes the workload's own `x`
        // through and requires that something sets it; for example `send (out)` passes because
        // `out` is provided. `send (x: e)` with `x` unset appends `x = e` to every turn. When `x`
        // is also set by the workload, it is refused as one name with two values.
        const auto* as_is = bound->expr.unlocated().as<ast::Expr::Var>();
        if (as_is && as_is->name == p.name) {
            pass_through.push_back(p.name);
            if (!provided) {
                return err_at(bound->at,
                              platform::fill("`send ({})` sends the workload's `{0}`, which nothing sets", {platform::clipped(p.name)}));
            }
        } else if (provided) {
            return err_at(bound->at, platform::fill("the workload sets `{}`, and `send` binds the parameter `{0}` to "
                                                    "another value: one name, two values\nhelp: send it as it is "
                                                    "(`send ({0})`), or name the workload's attribute apart",
                                                    {platform::clipped(p.name)}));
        } else {
            workload.turn.push_back(ast::Stmt{ast::Stmt::Set{p.name, bound->expr}});
        }
        // Each hidden parameter is recorded on the workload; `assemble` reads this list for the
        // entry checks.
        if (p.hidden) workload.hidden.push_back(p.name);
    }

    std::vector<std::string> reply;
    platform::NameMap<bool> carried;  // the names of `reply`
    for (const auto& r : signature->reply) {
        reply.push_back(r.second);
        carried.try_emplace(r.second, true);
    }
    // Each `reply.f` read must sit in the session after `turn;`. When the reply carries nothing, a
    // misplaced read gets the placement error first, and a well-placed one is told to declare the
    // reply. Otherwise `f` must be one of the reply's names.
    for (const ReplyRead& r : reply_reads) {
        const bool after_turn = r.side == Side::Session && r.after_turn;
        const std::string misplaced = platform::fill("`reply.{}` is read in the workload's `session`, after `turn;`",
                                                     {platform::clipped(r.field)});
        if (reply.empty()) {
            if (!after_turn) return err_at(r.at, misplaced);
            return err_at(r.at, platform::fill("`reply.{}`: the server's reply carries nothing: declare it, `server "
                                               "(…) reply ({0})`",
                                               {platform::clipped(r.field)}));
        }
        if (!after_turn) return err_at(r.at, misplaced);
        if (!carried.contains(r.field)) {
            return err_at(r.at, platform::fill("`reply.{}`: the server's reply carries {}", {platform::clipped(r.field), quoted(reply, "")}));
        }
    }
    // A reply name the workload also assigns is refused at the reply's declaration, since the
    // workload reaches the reply only through `reply.`.
    for (const auto& [at, name] : signature->reply) {
        if (!own.contains(name)) continue;
        return err_at(at, platform::fill("`{}` is the server's reply and a workload attribute; the workload reads the "
                                         "reply as `reply.{0}`, so name its own apart",
                                         {platform::clipped(name)}));
    }
    return {};
}

// A read a session attribute would satisfy is one the entry may reach only when it is passed: a
// definition, a session attribute, a server parameter or a binding.
Status Parser::check_entry_reads(const ast::Program& program, std::span<const std::string> hidden) const {
    std::vector<std::string> defined_names;
    for (const ast::Definition& d : defined) defined_names.push_back(d.name);
    const auto passed_only = [&](const std::string& r) {
        return holds(defined_names, r) || holds(kSessionAttributes, r) ||
               (signature && std::ranges::find(signature->params, r, &Param::name) != signature->params.end()) ||
               std::ranges::find(bindings, r, &Bound::name) != bindings.end();
    };
    platform::NameMap<bool> hidden_names;
    for (const std::string& h : hidden) hidden_names.try_emplace(h, true);
    for (const queue::QueueDecl& q : queues) {
        for (const queue::Entry& e : q.entries) {
            // Any header read is refused. The message is chosen in order: a place refusal, then a
            // device name, then the generic text with the header's help.
            if (const auto& h = e.header_read) {
                if (auto refused = place_refusal(program.pools, q, e.verb, *h)) return err_at(e.position, *refused);
                if (names_device(devices, q.name, *h)) return err_at(e.position, a_device(q.name, e.verb, *h));
                return err_at(e.position, platform::fill("`{}.{}`: the header reads `{}`; an entry's header sees its "
                                                         "parameters and the queue's pools and stage. {}",
                                                         {platform::clipped(q.name), platform::clipped(e.verb), platform::clipped(*h), pass_help(q.roles, e, *h, true)}));
            }
            // Each listed read that is not a hidden name ends in an error. The kinds are tried in
            // order: a place refusal, a name only passing can supply, a device, and last an
            // unknown name with a spelling suggestion when one is near.
            for (const std::string& r : e.reads) {
                if (hidden_names.contains(r)) continue;
                if (auto refused = place_refusal(program.pools, q, e.verb, r)) return err_at(e.position, *refused);
                if (passed_only(r)) {
                    return err_at(e.position,
                                  platform::fill("`{}.{}` reads `{}`, a session attribute set outside the queue: an "
                                                 "entry sees its parameters, the queue's pools, the context and the "
                                                 "request's `hidden` attributes; {}",
                                                 {platform::clipped(q.name), platform::clipped(e.verb), platform::clipped(r), pass_help(q.roles, e, r, false)}));
                }
                if (names_device(devices, q.name, r)) return err_at(e.position, a_device(q.name, e.verb, r));
                const auto near = diagnostic::suggestion(r, defined_names);
                const std::string help = near ? platform::fill("did you mean `{}`?", {platform::clipped(*near)})
                                              : "declare it, then pass it as a parameter or mark it `hidden`";
                return err_at(e.position, platform::fill("`{}.{}` reads `{}`, which nothing sets: an unknown "
                                                         "name\nhelp: {}",
                                                         {platform::clipped(q.name), platform::clipped(e.verb), platform::clipped(r), help}));
            }
        }
    }
    return {};
}

Status Parser::check_dotted_reads() {
    // By queue, gathered at the first read through it: its pools, and the names that its pools,
    // its marks and its entries' locals give `Q.x`. A read then takes one look-up, whatever the
    // number of pools, marks and locals.
    std::unordered_map<std::size_t, platform::NameSet> pools_by_queue;
    std::unordered_map<std::size_t, platform::NameSet> dotted_by_queue;
    // The sets are built lazily, at the first read through a queue index, and are kept in maps
    // keyed by that index, so later reads through the same queue reuse them.
    const auto pools_of = [&](std::size_t qi) -> const platform::NameSet& {
        const auto [at, fresh] = pools_by_queue.try_emplace(qi);
        if (fresh) at->second.insert(queues[qi].pools.begin(), queues[qi].pools.end());
        return at->second;
    };
    const auto dotted_of = [&](std::size_t qi) -> const platform::NameSet& {
        const auto [at, fresh] = dotted_by_queue.try_emplace(qi);
        if (fresh) {
            const queue::QueueDecl& queue = queues[qi];
            for (const queue::Entry& e : queue.entries) at->second.insert(e.locals.begin(), e.locals.end());
            at->second.insert(queue.marks.begin(), queue.marks.end());
            at->second.insert(queue.pools.begin(), queue.pools.end());
        }
        return at->second;
    };
    // `member_refs` is emptied as it is read, so each reference is checked once. For example
    // `Q.kv` passes when `kv` is one of `Q`'s pools. A name that is not a queue's is skipped, and
    // with no dot the member part is empty.
    for (const MemberRef& m : std::exchange(member_refs, {})) {
        const std::size_t dot = m.name.find('.');
        const std::string q = m.name.substr(0, dot);
        const std::string x = dot == std::string::npos ? std::string() : m.name.substr(dot + 1);
        const auto queue = queue_named(q);
        if (!queue || pools_of(*queue).contains(x)) continue;
        return err_at(m.at, platform::fill("`{}[…].{}` reads the request's attribute, which is no member's: write "
                                           "`{0}.{}`",
                                           {platform::clipped(q), platform::clipped(x), platform::clipped(x)}));
    }
    for (const QualifiedRead& read : std::exchange(qualified_reads, {})) {
        const std::size_t dot = read.name.find('.');
        const std::string left = read.name.substr(0, dot);
        const std::string right = dot == std::string::npos ? std::string() : read.name.substr(dot + 1);
        // With a scope the cost record is looked up as `scope.left`; a record that lists `right`
        // accepts the read before any other test.
        const std::string key = read.scope ? platform::fill("{}.{}", {*read.scope, left}) : left;
        if (const auto record = costs.find(key); record != costs.end() && holds(record->second, right)) continue;
        // Engines accept fixed fields: `first`, `admitted`, `reused` and `prefill` when the engine
        // has a request record, and `saved`, `load_done` and `loaded` when it has a connector.
        if (const auto engine_at = engine_named(left)) {
            const device::EngineDecl* engine = &engines[*engine_at];
            constexpr std::array<std::string_view, 4> kRecords = {"first", "admitted", "reused", "prefill"};
            constexpr std::array<std::string_view, 3> kConnector = {"saved", "load_done", "loaded"};
            if ((engine->request && holds(kRecords, right)) || (engine->connector && holds(kConnector, right))) continue;
        }
        const auto queue_at = queue_named(left);
        if (queue_at && dotted_of(*queue_at).contains(right)) continue;
        // `share.maxmin` or `share.bottleneck` is refused when std/share is used. Without it,
        // these are refused only when no queue is named `share`. With std/share, any other field
        // is refused as an unknown policy.
        if (left == "share") {
            const bool policy = right == "maxmin" || right == "bottleneck";
            if (policy && use_share) {
                return err_at(read.at, platform::fill("`{}` is a sharing policy of std/share, read only in `share = …`",
                                                      {platform::clipped(read.name)}));
            }
            if (policy && !queue_at) {
                return err_at(read.at, platform::fill("`{}` is a sharing policy of std/share (`use \"std/share\";`), "
                                                      "read only in `share = …`",
                                                      {platform::clipped(read.name)}));
            }
            if (!policy && use_share) {
                return err_at(read.at, platform::fill("`{}`: std/share has no policy `{}`, and its policies are read "
                                                      "only in `share = …`",
                                                      {platform::clipped(read.name), platform::clipped(right)}));
            }
        }
        // Every read that nothing above accepted gets this message, which names both the entries'
        // marks and locals and the queue's pools.
        return err_at(read.at, platform::fill("`{}`: no entry of `{}` marks or sets `{}`, and `{1}` has no pool `{}`",
                                              {platform::clipped(read.name), platform::clipped(left), platform::clipped(right), platform::clipped(right)}));
    }
    return {};
}

}  // namespace vorn::frontend::parser
