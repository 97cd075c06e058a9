// A deployment put together with its workload: `send` paired with the server's signature, the
// `reply.x` reads, dotted reads, the server spliced into the session; then the checks that a name
// means one thing (hold bindings, declarations, definition arguments) and the supplied `tool`.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/paired.hpp"
#include "frontend/one_engine.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using namespace testing;

// The first line of a rendered failure and its note or help lines, without the drawn source.
std::string compact(const std::string& rendered) {
    // Every piece between newlines is kept, including the last one. That piece is taken when
    // `find` returns npos, where `lf - start` wraps and `substr` reads to the end. The loop pushes
    // before it can break, so `lines` has at least one element even for an empty string.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = rendered.find('\n', start);
        lines.push_back(rendered.substr(start, lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    std::string out = lines.front();
    // Index 0 is kept and indices 1 and 2 are skipped: "msg\nsrc1\nsrc2\nhelp: x" becomes
    // "msg\nhelp: x". A rendering of three lines or fewer reduces to its first line.
    for (std::size_t i = 3; i < lines.size(); ++i) out += "\n" + lines[i];
    return out;
}

// The paired parse of `deployment` (`fn main() { … }` around it) and `workload`: the session's
// statements, or the failure as "file: line:col: message".
struct Outcome {
    // Set only when parsing succeeds; `text` is filled in both cases, so tests can compare `text`
    // alone.
    std::optional<ast::Program> program;
    std::string text;
};

Outcome pair(std::string_view deployment, std::string_view workload) {
    const std::string d = "fn main() {\n" + std::string(deployment) + "\n}\n";
    auto got = parse_paired(paired::Paired(d, workload, "d.vn", "w.vn"), {}, {});
    // The two file names passed to `Paired` are the prefixes of each compacted failure, which
    // tells the two sources apart.
    if (!got) return {std::nullopt, compact(got.error())};
    // The dump is taken before `*got` is moved out, because the session would be read from a
    // moved-from value otherwise.
    const std::string text = dump(got->session);
    return {std::move(*got), text};
}

struct Case {
    std::string deployment;
    std::string workload;
    std::string outcome;
};

void check_pairs(const std::vector<Case>& cases) {
    // Only `text` is compared, so a case passes the same way whether it expects a dumped session
    // or a compacted failure.
    for (const Case& c : cases) EXPECT_EQ(pair(c.deployment, c.workload).text, c.outcome) << c.deployment << " / " << c.workload;
}

TEST(Assembly, TheServerIsSplicedAfterEveryTurn) {
    check_pairs({
        // Without a session, each session is one turn.
        {"server { set a = 1; }", "workload { }", "Turn; Server(true); Set a = 1; Server(false); End"},
        {"server { set a = 1; }", "workload { session { set k = 0; turn; fork { turn; } } }",
         "Set k = 0; Turn; Server(true); Set a = 1; Server(false); Fork {Turn; Server(true); Set a = 1; "
         "Server(false)}; End"},
        // A session that already ends gets no second `end;`.
        {"server { }", "workload { session { turn; end; } }", "Turn; Server(true); Server(false); End"},
        {"server { }", "workload { session { set k = 1; } }",
         "d.vn: 2:1: the workload's session has no `turn;`: each turn uses the server"},
        {"stage s : delay;", "workload { session { turn; } }",
         "w.vn: 1:12: a `session` inside `workload` is written against a `server` block; add `server { … }`"},
        {"stage s : delay;", "workload { }", "d.vn: 3:1: a workload needs a `server` block to handle its turns"},
    });
    // A deployment with a server and no workload is refused by the single-source parser. Its
    // position 2:3 is the `server` keyword after the two-space indent.
    const auto alone = parse_with("fn main() {\n  server { }\n}", {}, {});
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error(), (ParseError{"the server needs a workload to run: give the workload's file, `--workload "
                                         "W.vn` (zuveve: `workload=`)",
                                         2, 3}));
}

TEST(Assembly, SendIsPairedWithTheServersParameters) {
    // The server's parameters and `send`'s bindings must match both ways. An extra binding is
    // reported at the workload, and a missing one at the server's parameter with a `send` hint. A
    // built-in attribute such as `new` or one set in `init` may be sent bare. Re-binding a name
    // the workload itself sets is refused.
    check_pairs({
        {"server { }", "workload { send (x: 1); }",
         "w.vn: 1:18: `send` binds `x`, which the server does not take; it takes nothing"},
        {"server (a, b) { }", "workload { send (a: 1, c: 2); }",
         "w.vn: 1:24: `send` binds `c`, which the server does not take; it takes `a`, `b`"},
        {"server (a, b) { }", "workload { send (a: 1); }",
         "d.vn: 2:12: the server takes `b`, and the workload does not send it\nhelp: `send (b: …);` in `workload`"},
        // A built-in attribute is provided though the workload never sets it.
        {"server (new) { }", "workload { send (new); }", "Turn; Server(true); Server(false); End"},
        {"server (p) { }", "workload { send (p); }", "w.vn: 1:18: `send (p)` sends the workload's `p`, which nothing sets"},
        {"server (p) { }", "workload { init { set p = 1; } send (p); }", "Turn; Server(true); Server(false); End"},
        {"server (p) { }", "workload { session { set p = 1; turn; } send (p: 2); }",
         "w.vn: 1:47: the workload sets `p`, and `send` binds the parameter `p` to another value: one name, two "
         "values\nhelp: send it as it is (`send (p)`), or name the workload's attribute apart"},
        {"server (new) { }", "workload { send (new: 3); }",
         "w.vn: 1:18: the workload sets `new`, and `send` binds the parameter `new` to another value: one name, two "
         "values\nhelp: send it as it is (`send (new)`), or name the workload's attribute apart"},
    });
}

TEST(Assembly, AnUnprovidedParameterIsSetAtTheEndOfTheTurnAndAHiddenOneIsHidden) {
    // `p` is sent as an expression over the turn's own `t`, `h` is hidden and `new` is built in.
    // Only the expressed bindings become `Set`s, appended after the turn's statements. `new` gets
    // none, and the interface keeps the server's parameter order p, h, new.
    const Outcome o = pair("server (p, hidden h, new) { }", "workload { turn { set t = 1; } send (p: t + 1, h: 2, new); }");
    ASSERT_TRUE(o.program.has_value()) << o.text;
    EXPECT_EQ(dump(o.program->workload->turn), "Set t = 1; Set p = (t + 1); Set h = 2");
    EXPECT_EQ(o.program->workload->hidden, (std::vector<std::string>{"h"}));
    ASSERT_TRUE(o.program->interface.has_value());
    EXPECT_EQ(o.program->interface->send, (std::vector<std::string>{"p", "h", "new"}));
    EXPECT_TRUE(std::ranges::find(o.program->interface->known, "new") != o.program->interface->known.end());
}

TEST(Assembly, ReplyReadsAreTheSessionsAfterATurnAndOfWhatTheReplyCarries) {
    const std::string server = "server reply (r) { set r = 1; }";
    // `reply.r` is accepted only after `turn;` inside `session`. Before the turn, in `init` or in
    // `turn { }` it is refused. A field the reply does not carry is refused, with a different hint
    // when the reply declares nothing. A workload attribute named like a reply field is refused at
    // the server's reply declaration.
    check_pairs({
        {server, "workload { session { turn; set a = reply.r; } }",
         "Turn; Server(true); Set r = 1; Server(false); Set a = reply.r; End"},
        {server, "workload { session { set a = reply.r; turn; } }",
         "w.vn: 1:30: `reply.r` is read in the workload's `session`, after `turn;`"},
        {server, "workload { init { set a = reply.r; } }",
         "w.vn: 1:27: `reply.r` is read in the workload's `session`, after `turn;`"},
        {server, "workload { session { turn; set a = reply.q; } }",
         "w.vn: 1:36: `reply.q`: the server's reply carries `r`"},
        {"server { }", "workload { session { turn; set a = reply.q; } }",
         "w.vn: 1:36: `reply.q`: the server's reply carries nothing: declare it, `server (…) reply (q)`"},
        {"server { }", "workload { turn { set a = reply.q; } }",
         "w.vn: 1:27: `reply.q` is read in the workload's `session`, after `turn;`"},
        {server, "workload { turn { set r = 2; } }",
         "d.vn: 2:15: `r` is the server's reply and a workload attribute; the workload reads the reply as "
         "`reply.r`, so name its own apart"},
    });
}

TEST(Assembly, DottedReadsNameARecordFieldOrAreRefused) {
    const std::string share = "use \"std/share\";\n";
    // A record constant of type `Cost` is flattened into one declaration and one `cost(field,
    // value)` set per field, so `c.b` reads a plain name. An unknown field, or a policy of
    // std/share read outside `share = …`, is refused.
    check_pairs({
        {"server { Cost c = { a: 1, b: 2 }; set x = c.b; }", "workload { }",
         "Turn; Server(true); Declare c.a Cost; Set c.a = cost(a, 1); Declare c.b Cost; Set c.b = cost(b, 2); Set x = "
         "c.b; Server(false); End"},
        {"server { set x = c.z; }", "workload { }",
         "d.vn: 2:18: `c.z`: no entry of `c` marks or sets `z`, and `c` has no pool `z`"},
        {"server { set x = share.maxmin; }", "workload { }",
         "d.vn: 2:18: `share.maxmin` is a sharing policy of std/share (`use \"std/share\";`), read only in `share = …`"},
    });
    // The `use` line shifts `fn main` down one line, and the two-space indent moves the read to
    // column 20. That is why these failures sit at 3:20 rather than at 2:18 as in the cases above.
    const auto with_share = [&](std::string_view read) {
        const std::string d = share + "fn main() {\n  server { set x = " + std::string(read) + "; }\n}\n";
        auto got = parse_paired(paired::Paired(d, "workload { }", "d.vn", "w.vn"), {}, {});
        return got ? std::string("no failure") : compact(got.error());
    };
    // With the `use` present the message drops the import hint. A name std/share lacks gets its
    // own message, which still notes where policies may be read.
    EXPECT_EQ(with_share("share.bottleneck"),
              "d.vn: 3:20: `share.bottleneck` is a sharing policy of std/share, read only in `share = …`");
    EXPECT_EQ(with_share("share.fair"),
              "d.vn: 3:20: `share.fair`: std/share has no policy `fair`, and its policies are read only in `share = …`");
}

TEST(BindingChecks, ABindingNamedLikeAnAttributeOrConstantIsRefused) {
    // Column 36 in these messages is the binding's name inside the hold's parenthesised header. A
    // binding clashes with a scheduler-set attribute, with an attribute set anywhere in either
    // file, or with a `let` constant.
    const std::string help = " would make the one word mean two things\nhelp: rename the binding";
    check_pairs({
        {"server { hold kv (1) at admission (new = 2) { } }", "workload { }",
         "d.vn: 2:36: `new` is an attribute the scheduler sets; a binding named `new`" + help},
        // Set anywhere in the program, even after the hold.
        {"server { hold kv (1) at admission (x = 2) { } set x = 1; }", "workload { }",
         "d.vn: 2:36: `x` is an attribute the program sets; a binding named `x`" + help},
        {"server { hold kv (1) at admission (x = 2) { } }", "workload { turn { set x = 1; } }",
         "d.vn: 2:36: `x` is an attribute the program sets; a binding named `x`" + help},
        {"let x = 1;\nserver { hold kv (1) at admission (x = 2) { } }", "workload { }",
         "d.vn: 3:36: `x` is a `let` constant; a binding named `x`" + help},
    });
}

TEST(BindingChecks, ABodySeesABindingThatReadsOnlyAttributesAndConstants) {
    // Builds the refusal for a body that reads a binding whose value depends on something besides
    // attributes and constants. The binding is named twice, followed by the offending read and the
    // help that fits it.
    const auto refused = [](std::string_view binding, std::string_view read, std::string_view help) {
        return "d.vn: 2:36: the body reads `" + std::string(binding) + "`, and `" + std::string(binding) + "` reads `" +
               std::string(read) + "`: the body sees a binding that reads only attributes and constants\nhelp: " +
               std::string(help);
    };
    const std::string set_help = "name what the body needs with a `set` in the body";
    const std::string cached_help = "in the body read `cached`, the units the admission consumed";
    // `now` and `queued(…)` get the `set` help, while `cached` and `cachedin(…)` point to
    // `cached`. A dependency found inside a call such as `max(a, now)` is reported by its own
    // name. A binding reading itself gets its own message. A binding the body never reads is not
    // checked, and an accepted one becomes a `Set` at the start of the hold's body.
    check_pairs({
        {"server { hold kv (1) at admission (w = now) { set y = w; } }", "workload { }", refused("w", "now", set_help)},
        {"server { hold kv (1) at admission (c = cached) { set y = c; } }", "workload { }",
         refused("c", "cached", cached_help)},
        {"server { hold kv (1) at admission (c = cachedin(kv)) { set y = c; } }", "workload { }",
         refused("c", "cachedin(…)", cached_help)},
        {"server { hold kv (1) at admission (q = queued(kv)) { set y = q; } }", "workload { }",
         refused("q", "queued(…)", set_help)},
        {"server { hold kv (1) at admission (m = max(a, now)) { set y = m; } }", "workload { }",
         refused("m", "now", set_help)},
        {"server { hold kv (1) at admission (x = x + 1) { set y = x; } }", "workload { }",
         "d.vn: 2:36: the binding `x` reads itself"},
        // A binding the body never reads is not looked at; pure functions of attributes pass.
        {"server { hold kv (1) at admission (w = now) { set y = 1; } }", "workload { }",
         "Turn; Server(true); Hold kv (1) {Set y = 1}; Server(false); End"},
        {"server { hold kv (1) at admission (m = max(a, inf)) { set y = m; } }", "workload { }",
         "Turn; Server(true); Hold kv (1) {Set m = max(a, inf); Set y = m}; Server(false); End"},
    });
}

TEST(BindingChecks, ABindingIsReadOnlyInItsHold) {
    const std::string stray =
        "d.vn: 2:36: `x` is read outside the body of the hold that binds it\nhelp: a header's binding is the header's "
        "and its body's; name a value the rest of the program reads with `set`";
    // The binding `x` is read both in its body and in a nested hold's header, which passes. The
    // same read after the hold, in a sibling hold's header, in the workload's turn or in the
    // arrival rate is refused at the binding's position.
    const std::string hold = "server { hold kv (1) at admission (x = 2) { set y = x; hold kv (x) { set z = x; } } ";
    check_pairs({
        {hold + "}", "workload { }",
         "Turn; Server(true); Hold kv (1) {Set x = 2; Set y = x; Hold kv (x) {Set z = x}}; Server(false); End"},
        {hold + "set w = x; }", "workload { }", stray},
        {hold + "hold kv (x) { } }", "workload { }", stray},
        {hold + "}", "workload { turn { set w = x; } }", stray},
        {hold + "}", "workload { arrive poisson (x); }", stray},
    });
}

TEST(DeclarationChecks, ADeclarationNamedLikeAnAttributeOrBindingIsRefused) {
    // Column 7 is the declared name after `stage `. A clash with an attribute names that
    // attribute's position in the other file (w.vn:3:9). A clash with a binding gives only line
    // and column, because both are in d.vn.
    check_pairs({
        {"stage out : delay;\n  server { }", "workload { }",
         "d.vn: 2:7: `out` is a built-in attribute; a stage named `out` would make the one word mean two "
         "things\nhelp: name the declaration otherwise (docs/api/attributes.md lists the built-in attributes)"},
        {"stage s : delay;\n  server { }", "workload {\n  session {\n    set s = 1; turn; } }",
         "d.vn: 2:7: `s` is an attribute the program sets at w.vn:3:9; a stage named `s` would make the one word mean "
         "two things\nhelp: rename the declaration or the attribute"},
        {"stage s : delay;\n  server { hold kv (1) at admission (s = 1) { } }", "workload { }",
         "d.vn: 2:7: `s` is a hold's binding at 3:38; a stage named `s` would make the one word mean two "
         "things\nhelp: rename the declaration or the binding"},
    });
}

TEST(DeferredChecks, ArgumentsOfStatementsDefinitionsAreCheckedAfterParsing) {
    const std::string defs = "def put(a) { set z = a; }\ndef next(a) { set z = a; turn; }\n";
    const auto run = [&](std::string_view session) {
        auto got = parse_paired(paired::Paired("fn main() {\n  server { }\n}\n", defs + "workload { session { " +
                                                                                   std::string(session) + " } }",
                                               "d.vn", "w.vn"),
                                {}, {});
        return got ? dump(got->session) : compact(got.error());
    };
    EXPECT_EQ(run("turn; put(now);"),
              "w.vn: 3:28: an argument of `put` reads `now`, which changes while statements run: the body would read "
              "it where it reads the parameter, not here\nhelp: `set` the value first (`set t = now;`) and pass the "
              "name");
    // `inf` does not change, so the call expands to `Set z = inf` after the turn. For `next(k)`
    // the set of `z` comes before the definition's own `turn;`.
    EXPECT_EQ(run("turn; put(inf);"), "Turn; Server(true); Server(false); Set z = inf; End");
    EXPECT_EQ(run("turn; next(new);"),
              "w.vn: 3:28: an argument of `next` reads `new`, which its `turn;` assigns: it would read the new `new`, "
              "not this one\nhelp: `set` the value under another name first and pass that");
    EXPECT_EQ(run("set k = 1; next(k);"), "Set k = 1; Set z = k; Turn; Server(true); Server(false); End");
}

TEST(Assembly, TheSessionsToolRunsOnTheSuppliedStage) {
    // A `tool` call in the workload's session is supplied a stage named `tool`, and the call is
    // costed on it. The same call in the server, with no stage declared, is refused.
    const Outcome o = pair("server { }", "workload { session { turn; tool (3); } }");
    ASSERT_TRUE(o.program.has_value()) << o.text;
    EXPECT_EQ(o.text, "Turn; Server(true); Server(false); Run tool (cost(tool, 3)); End");
    ASSERT_EQ(o.program->stages.size(), 1u);
    EXPECT_EQ(o.program->stages[0].name, "tool");
    EXPECT_EQ(pair("server { tool (3); }", "workload { }").text,
              "d.vn: 2:10: no stage declared above plays `tool`: name a stage `tool`, or write `tool on STAGE (...)`");
}

}  // namespace
}  // namespace vorn::frontend::parser

namespace vorn::frontend::parser {
namespace {

using namespace testing;

TEST(PassHelp, NamesTheRolesWayOrAParameter) {
    // Builds a queue entry with only a verb and an optional source queue. These are the two fields
    // the help wording depends on here.
    const auto entry = [](std::string verb, std::optional<std::string> from) {
        queue::Entry e;
        e.verb = std::move(verb);
        e.from = std::move(from);
        return e;
    };
    const std::vector<std::string> gateway = {"gateway"};
    const std::vector<std::string> both = {"prefill", "decode"};
    const std::string hidden = "take `user` `hidden` in `server (…, hidden user)`";
    // The last argument selects the header wording, "and set a local from it above the hold", as
    // the header case of `entry_reads` shows. Elsewhere it selects a capitalised sentence for the
    // plain-parameter help.
    EXPECT_EQ(pass_help(gateway, entry("route", {}), "user", false),
              "`route`'s parameters are its role's: " + hidden + " or `mark` a moment for the caller to read");
    EXPECT_EQ(pass_help(gateway, entry("route", {}), "user", true),
              "`route`'s parameters are its role's: " + hidden + " and set a local from it above the hold");
    // A verb named among the queue's roles gets the role wording. Here `route` is on a gateway and
    // `decode` comes with a source; the same `decode` without a source and `push` fall back to the
    // parameter help.
    EXPECT_EQ(pass_help(both, entry("decode", "p"), "user", false),
              "`decode`'s parameters are its role's: " + hidden + " or `mark` a moment for the caller to read");
    // An agg's `decode` without a source is not the queue's role when it plays only `decode`.
    EXPECT_EQ(pass_help(both, entry("decode", {}), "user", false),
              "pass `user` as a parameter or `mark` a moment for the caller to read");
    EXPECT_EQ(pass_help(gateway, entry("push", {}), "user", false),
              "pass `user` as a parameter or `mark` a moment for the caller to read");
    EXPECT_EQ(pass_help(gateway, entry("push", {}), "user", true), "Pass `user` as a parameter");
    // `serial` gets its own note about `prefix` keys instead of the hidden-attribute help.
    EXPECT_EQ(pass_help(gateway, entry("route", {}), "serial", true),
              "A `prefix` key reads `serial` as it is; anywhere else `route` reads what it is passed");
    EXPECT_EQ(pass_help(gateway, entry("route", {}), "serial", false),
              "a `prefix` key reads `serial` as it is; anywhere else `route` reads what it is passed");
}

// The entry `verb` of queue `q` (roles `roles`, its pool `kv`) reading `reads` outside headers and
// `header` in one, checked against a program whose server takes `p` and hides `h`.
std::string entry_reads(std::vector<std::string> reads, std::optional<std::string> header = {},
                        std::vector<std::string> roles = {"gateway"}, std::string verb = "route") {
    // Builds a parser over "q route" in server context and gives its first queue the roles and one
    // entry with the requested reads.
    Parser p = parser_for("q route", kServer);
    p.queues[0].roles = std::move(roles);
    queue::Entry e;
    e.verb = std::move(verb);
    e.reads = std::move(reads);
    e.header_read = std::move(header);
    e.position = 1;
    p.queues[0].entries.push_back(std::move(e));
    // A defined `total_tokens` gives the near-miss `total_token` a did-you-mean suggestion. The
    // device `q.gpu` is what a read of `gpu` is refused against.
    p.defined.push_back({"total_tokens", {1, 1, 1}});
    // `p` is a visible server parameter and `h` the hidden one, matching the hidden list passed to
    // `check_entry_reads`.
    p.signature = Signature{{{"p", 0, false}, {"h", 0, true}}, {}};
    p.devices.push_back(device::DeviceDecl{});
    p.devices.back().name = "q.gpu";
    ast::Program program;
    const std::vector<std::string> hidden = {"h"};
    const auto checked = p.check_entry_reads(program, hidden);
    return checked ? "passes" : display(checked.error());
}

TEST(EntryReads, AnEntrySeesItsParametersPoolsContextAndHiddenAttributes) {
    // A hidden attribute passes. A visible session attribute, a pool read as a number, a device,
    // an unknown name and a header read of a non-parameter are each refused with their own help.
    EXPECT_EQ(entry_reads({"h"}), "passes");
    EXPECT_EQ(entry_reads({"p"}),
              "1:3: `q.route` reads `p`, a session attribute set outside the queue: an entry sees its parameters, the "
              "queue's pools, the context and the request's `hidden` attributes; `route`'s parameters are its role's: "
              "take `p` `hidden` in `server (…, hidden p)` or `mark` a moment for the caller to read");
    EXPECT_EQ(entry_reads({"new"}, {}, {"prefill"}, "push"),
              "1:3: `q.push` reads `new`, a session attribute set outside the queue: an entry sees its parameters, "
              "the queue's pools, the context and the request's `hidden` attributes; pass `new` as a parameter or "
              "`mark` a moment for the caller to read");
    EXPECT_EQ(entry_reads({"kv"}), "1:3: `q.route` reads `kv` as a number, but a pool is none: read `queued(kv)` or "
                                   "`holders(kv)`");
    EXPECT_EQ(entry_reads({"gpu"}), "1:3: " + a_device("q", "route", "gpu"));
    EXPECT_EQ(entry_reads({"total_token"}),
              "1:3: `q.route` reads `total_token`, which nothing sets: an unknown name\nhelp: did you mean "
              "`total_tokens`?");
    EXPECT_EQ(entry_reads({"zzz"}),
              "1:3: `q.route` reads `zzz`, which nothing sets: an unknown name\nhelp: declare it, then pass it as a "
              "parameter or mark it `hidden`");
    EXPECT_EQ(entry_reads({}, "user"),
              "1:3: `q.route`: the header reads `user`; an entry's header sees its parameters and the queue's pools "
              "and stage. `route`'s parameters are its role's: take `user` `hidden` in `server (…, hidden user)` and "
              "set a local from it above the hold");
}

TEST(MemberReads, AFamilyMembersFieldIsTheRequestsUnlessItIsAPool) {
    // Registers one dotted member read on a parser over "x" and runs only the dotted-read check on
    // it.
    const auto read = [](std::string name) {
        Parser p = parser_for("x", kServer);
        p.member_refs.push_back({0, std::move(name)});
        const auto checked = p.check_dotted_reads();
        return checked ? "passes" : display(checked.error());
    };
    // `q.kv` names a pool and passes. `other.x` is not checked against `q`. `q.done` is refused
    // because `done` belongs to the request.
    EXPECT_EQ(read("q.kv"), "passes");
    EXPECT_EQ(read("other.x"), "passes");
    EXPECT_EQ(read("q.done"), "1:1: `q[…].done` reads the request's attribute, which is no member's: write `q.done`");
}

}  // namespace
}  // namespace vorn::frontend::parser

namespace vorn::frontend::parser {
namespace {

using namespace testing;

// A bound name read by a declaration's expression is read outside its hold.
TEST(BindingChecks, DeclarationsAndTheArrivalMayNotReadABinding) {
    // One binding `x` is registered, then the callback adds declarations to an otherwise empty
    // program. Any declaration expression reading `x` is refused by `check_body_bindings`.
    const auto stray = [](const std::function<void(ast::Program&)>& declare) {
        Parser p = parser_for("hold x", kOther);
        p.read_bindings.push_back({"x", 1, ast::Expr::num(2)});
        ast::Program program;
        declare(program);
        const auto checked = p.check_body_bindings(program);
        return checked ? "passes" : display(checked.error());
    };
    const std::string refused =
        "1:6: `x` is read outside the body of the hold that binds it\nhelp: a header's binding is the header's and "
        "its body's; name a value the rest of the program reads with `set`";
    // The same expression, `x + 1`, is placed in a pool's capacity, a pool's eviction, a FIFO
    // stage's parameter and the Poisson arrival rate. Each of the four is refused.
    const auto reads_x = ast::Expr::binary(ir::BinOp::Add, ast::Expr::var("x"), ast::Expr::num(1));
    // An empty program passes, so each refusal below comes from the declaration that reads `x`,
    // not from the binding alone.
    EXPECT_EQ(stray([](ast::Program&) {}), "passes");
    EXPECT_EQ(stray([&](ast::Program& prog) { prog.pools.push_back(ast::PoolDecl{.name = "kv", .cap = reads_x}); }),
              refused);
    EXPECT_EQ(stray([&](ast::Program& prog) {
                  prog.pools.push_back(ast::PoolDecl{.name = "kv", .cap = ast::Expr::num(1), .evict = {{reads_x}}});
              }),
              refused);
    EXPECT_EQ(stray([&](ast::Program& prog) {
                  prog.stages.push_back(ast::StageDecl{.name = "s", .kind = {ast::StageKind::Fifo{reads_x}}});
              }),
              refused);
    EXPECT_EQ(stray([&](ast::Program& prog) {
                  prog.workload = ast::Workload{.arrival = ast::Arrival{ast::Arrival::Kind::Poisson, reads_x}};
              }),
              refused);
}

TEST(DeferredChecks, ADefinitionWithATurnMayNotReadWhatTheServerOrAQueueSets) {
    const auto run = [](std::string_view server, std::string_view session) {
        const std::string d = "fn main() {\n  server { " + std::string(server) + " }\n}\n";
        const std::string w =
            "def next(a) { set z = a; turn; }\nworkload { session { " + std::string(session) + " } }";
        auto got = parse_paired(paired::Paired(d, w, "d.vn", "w.vn"), {}, {});
        return got ? std::string("passes") : compact(got.error());
    };
    // An attribute the server sets, such as `s`, or the built-in `computed` is reassigned by the
    // definition's `turn;`, so passing it is refused. The workload's own `k` passes.
    EXPECT_EQ(run("set s = 1;", "set k = 1; next(s);"),
              "w.vn: 2:33: an argument of `next` reads `s`, which its `turn;` assigns: it would read the new `s`, not "
              "this one\nhelp: `set` the value under another name first and pass that");
    EXPECT_EQ(run("set s = 1;", "set k = 1; next(computed);"),
              "w.vn: 2:33: an argument of `next` reads `computed`, which its `turn;` assigns: it would read the new "
              "`computed`, not this one\nhelp: `set` the value under another name first and pass that");
    EXPECT_EQ(run("set s = 1;", "set k = 1; next(k);"), "passes");
}

// A whole chat service: a device, an engine whose admission takes the KV pool on its device, a
// server that hides the output length from the scheduler, and a Poisson workload.
TEST(Assembly, AChatServiceParsesIntoOneSession) {
    // The shared single-engine deployment is prefixed to a server that hides `out`. The whole
    // service reduces to one engine call in the turn, with `out` in the workload's hidden list.
    const Outcome got = pair(
        std::string(vorn::testing::kOneEngine) + "  server (new, hidden out) { llm (new, out); }",
        "workload {\n  arrive poisson (2);\n  send (new, out);\n}");
    ASSERT_TRUE(got.program) << got.text;
    EXPECT_EQ(got.text, "Turn; Server(true); Engine llm (new, out); Server(false); End");
    EXPECT_EQ(got.program->workload->hidden, std::vector<std::string>{"out"});
}

// A disaggregated pair: the server's calls of the prefill and decode queues expand into their
// entries, the decode entry taking the KV the prefill entry leased.
TEST(Assembly, APrefillDecodePairExpandsItsCalls) {
    // Both queues' pools, a device, an engine with a connector to P, and the transfer between P
    // and D are declared before the server calls them.
    const std::string deployment =
        "use \"std/kvt\"; use \"std/share\";\nfn main() {\n"
        "queue P : prefill { pool kv { cap 100; } serve fifo; nic ps(10); prefill (n) { hold kv (n) { } lease kv (n); } }\n"
        "queue D : decode { device g { kv cap 10; } pool kv on g { } nic ps(10); engine on g { tokens cap 100; "
        "worker { forward (1); } scheduler { advance running; admit waiting while (running.preempted == 0); } "
        "connector P { load (1); } } decode (n) from P { hold kv (n) { } } }\n"
        "kvt.nixl_pull (P, D, share = share.maxmin);\n"
        "server (new) { P.prefill (new); D.decode (new) from P; }\n}\n";
    auto got = parse_paired(paired::Paired(deployment, "workload { send (new); }", "d.vn", "w.vn"), {}, {});
    ASSERT_TRUE(got) << got.error();
    // `P.prefill` expands into its hold and lease on P's pool, and `D.decode … from P` into a hold
    // on D's pool. Both are spliced into the one turn.
    EXPECT_EQ(dump(got->session),
              "Turn; Server(true); Hold P.kv (new) {} lease P.kv (new); Hold D.kv (new) {}; Server(false); End");
}

}  // namespace
}  // namespace vorn::frontend::parser
