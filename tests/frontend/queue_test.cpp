// Queues: the `queue` item with its members and closing role checks, the role table, the check of
// one queue call, and the KV-copy relations between queues with the binding of connectors.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/parser/parser.hpp"
#include "frontend/queue.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using ast::Stmt;

// The outcome of `parse_with` over `text`: "line:col: message", or "ok".
std::string outcome(std::string_view text) {
    // The text is read as a whole program. A refusal comes back through `display`, and
    // `expect_refusals` rebuilds that text from `place`, a ": " and the message, so both must
    // agree on where lines and columns start.
    const auto program = parse_with(text, {}, {});
    return program ? "ok" : display(program.error());
}

// A refused text, its message and the text the refusal stands at (its first occurrence after
// `after`, or after the start).
struct Refusal {
    // The whole program text handed to the parser, usually built with `program` or `deployment`.
    std::string text;
    // A piece of `text` whose first character is where the refusal is expected. If it does not
    // occur, `place` yields "?", and the expectation then reads "?: message".
    std::string at;
    // The message as `display` shows it after the "line:col: " prefix, including any `error[…]`
    // code and its `help:` lines.
    std::string message;
    // A marker searched for first. `at` is then searched from the marker's own start, so it may
    // overlap the marker. In the duplicate-device case `after` is "} device", which skips the
    // first `g {` and lands on the second.
    std::string after = "";
};

// The line and column of the first `at` after `after` in `text`.
std::string place(const std::string& text, const std::string& at, const std::string& after) {
    // An empty `after` means the start of the text. A marker that is not found gives npos, and the
    // next line then searches the whole text instead.
    const std::size_t from = after.empty() ? 0 : text.find(after);
    const std::size_t i = text.find(at, from == std::string::npos ? 0 : from);
    // A missing `at` yields "?" rather than a position, so the case cannot match by accident.
    if (i == std::string::npos) return "?";
    // Lines and columns both start at 1, as the expected positions in these tests do.
    std::size_t line = 1;
    std::size_t col = 1;
    // Walks every byte before the match, and a newline starts the next line at column 1. Example:
    // in "ab\ncd" the `d` at index 4 is 2:2. `a` and `b` move the column to 3, the newline resets
    // it to 1, and `c` moves it to 2.
    for (std::size_t k = 0; k < i; ++k) {
        if (text[k] == '\n') {
            ++line;
            col = 1;
        } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            ++col;
        }
    }
    return std::to_string(line) + ":" + std::to_string(col);
}

// Each refusal must be exactly its computed position, ": " and its message. A mismatch prints the
// case's text after the expectation.
void expect_refusals(std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
        EXPECT_EQ(outcome(c.text), place(c.text, c.at, c.after) + ": " + c.message) << c.text;
    }
}

// A program of the given items.
std::string program(std::string_view items) { return "fn main() {\n" + std::string(items) + "\n}"; }

// A prefill queue P that leases its pool, with a NIC.
constexpr std::string_view kP =
    "queue P : prefill { pool kv { cap 100; } serve fifo; nic ps(10); prefill (n) { hold kv (n) { } lease kv (n); } }\n";
// A decode queue D that takes the KV from P, with a NIC.
constexpr std::string_view kD =
    "queue D : decode { pool kv { cap 100; } serve fifo; nic ps(10); decode (n) from P { hold kv (n) { } } }\n";

// ---- The role table ----

TEST(RoleTable, RowsVerbsAndSignatures) {
    // The table holds exactly six roles, and the rows below check each of them by name.
    ASSERT_EQ(queue::roles().size(), 6u);
    const struct {
        std::string_view role;
        std::string_view signature;
    } rows[] = {
        {"gateway", "`route`"}, {"prefill", "`prefill (…)`"},  {"agg", "`decode (…)`"},
        {"decode", "`decode (…) from Q`"}, {"link", "`transfer (…)`"}, {"l2", "``"},
    };
    // `named` finds a row by its role name. `entry()` is the entry's signature as messages quote
    // it, in backticks, so `l2`, which has no entry, yields an empty pair of backticks.
    for (const auto& r : rows) {
        const queue::RoleSig* row = queue::RoleSig::named(r.role);
        ASSERT_NE(row, nullptr) << r.role;
        EXPECT_EQ(row->entry(), r.signature) << r.role;
    }
    // Lookup is by exact role name: a capitalised role and an entry verb such as `route` both find
    // nothing.
    EXPECT_EQ(queue::RoleSig::named("Gateway"), nullptr);
    EXPECT_EQ(queue::RoleSig::named("route"), nullptr);
    // Of the two roles checked, only `link` carries the `link` flag.
    EXPECT_TRUE(queue::RoleSig::named("link")->link);
    EXPECT_FALSE(queue::RoleSig::named("decode")->link);
}

// `role_of_verb` maps an entry verb, plus whether it is written with `from`, to a role row or
// null. Among these verbs only `decode` has a role in both forms: `agg` without `from`, `decode`
// with it. The others have one only without `from`, and `serve` or an empty verb have none.
TEST(RoleTable, TheRoleOfAVerb) {
    const struct {
        std::string_view verb;
        bool from;
        std::string_view role;  // empty: none
    } cases[] = {
        {"route", false, "gateway"}, {"route", true, ""},      {"prefill", false, "prefill"}, {"prefill", true, ""},
        {"decode", false, "agg"},    {"decode", true, "decode"}, {"transfer", false, "link"}, {"transfer", true, ""},
        {"serve", false, ""},        {"", false, ""},
    };
    for (const auto& c : cases) {
        const queue::RoleSig* row = queue::role_of_verb(c.verb, c.from);
        // A null row is compared as an empty view, which is how the table writes "no role".
        EXPECT_EQ(row ? row->role : std::string_view(), c.role) << c.verb << " " << c.from;
    }
}

TEST(RoleTable, AnEntryIsFoundByVerbAndFromness) {
    // An entry is an aggregate of verb, parameters, optional `from`, parts left empty here,
    // position and leasing flag. The two entries differ only in `from` and position.
    queue::QueueDecl q;
    q.entries.push_back({"decode", {"x"}, std::nullopt, {}, {}, {}, std::nullopt, 1, false});
    q.entries.push_back({"decode", {"x"}, "P", {}, {}, {}, std::nullopt, 2, false});
    // `entry(verb, from)` picks by verb and by whether a `from` is present, not by the source's
    // name. So each of these lookups finds a different entry, and `prefill` finds none.
    ASSERT_NE(q.entry("decode", false), nullptr);
    EXPECT_EQ(q.entry("decode", false)->position, 1u);
    EXPECT_EQ(q.entry("decode", true)->position, 2u);
    EXPECT_EQ(q.entry("prefill", false), nullptr);
}


// ---- The queue item ----

TEST(QueueItem, RefusalsOfTheHeaderAndMembers) {
    // Each refusal of a header or member stands at the token that causes it. Where the same words
    // occur earlier, `after` moves the search past them, as with the second `device g`.
    const Refusal cases[] = {
        {program("queue prefill { }"), "prefill {", "`prefill` is a serving word; a queue needs another name"},
        {program("queue transfer { }"), "transfer {", "`transfer` is a serving word; a queue needs another name"},
        {program("queue A : agg { serve fifo; decode (n) { } }\nqueue A { }"), "A {", "duplicate queue `A`", "\nqueue A"},
        {program("queue A : chef { }"), "chef", "unknown role `chef`: a queue plays gateway, prefill, agg, decode, link or l2"},
        {program("queue A : agg, agg { }"), "agg {", "role `agg` twice"},
        {program("queue G[2] : gateway { }"), "G[", "a gateway is one queue, not a family: the requests enter it"},
        {program("queue A : agg { pool kv { } decode (n) { } pool kv2 { } }"), "pool kv2",
         "queue `A` declares its pools first, above its stage and entries"},
        {program("queue A : link { serve fifo; pool kv { } }"), "pool",
         "queue `A` declares its pools first, above its stage and entries"},
        {program("queue A : agg { decode (n) { } serve fifo; }"), "serve", "queue `A` declares its `serve` above its entries"},
        {program("queue A : link { device g { kv cap 10; } serve fifo; engine on g { } }"), "engine on",
         "queue `A` has one stage: its engine or its `serve`"},
        {program("queue A : link { serve fifo; device g { kv cap 10; } }"), "device",
         "queue `A` declares its device above its engine and entries"},
        {program("queue A : link { device g[2] { } }"), "[", "a queue's device is the member's, one per member of `A`: write `device g`"},
        {program("queue A : link { device g { } device g { } }"), "g {", "`g` is declared twice in queue `A`", "} device"},
        {program("queue worker : agg { device g { kv cap 1; } engine on g { } }"), "worker",
         "error[E-reserved-word]: `worker` is a word of the language, and a queue's engine is named after the queue: "
         "name the queue for what it models"},
        {program("queue A : agg { device fifo { } }"), "fifo", "error[E-reserved-word]: `fifo` is a word of the language"},
        {program("queue A : agg { device A { } }"), "A {",
         "`A` names queue `A`'s engine, so `on A` would mean two things: a queue's device needs another name", "device"},
        {program("queue A : agg { engine on g { } }"), "g {", "no device `g` in queue `A`: declare `device g { … }` above the engine", "on "},
        {program("queue A : agg { pool kv[2] { } }"), "kv", "`pool kv[…]` in queue `A`: a queue's pool is the member's, one per member of `A`; write `pool kv`"},
        {program("queue A : agg { pool kv { } pool kv { } }"), "kv { } }", "duplicate pool `kv` in queue `A`"},
        // Each queue's pools are its own: a name another queue's pool has is free, one of its own is not.
        {program("queue A : agg { pool kv { } pool v2 { } serve fifo; decode (n) { } }\n"
                 "queue B : agg { pool v2 { } pool kv { } pool v2 { } serve fifo; decode (n) { } }"),
         "v2 { } serve", "duplicate pool `v2` in queue `B`", "queue B"},
        {program("queue A : link { serve fifo; serve fifo; }"), "serve fifo; }", "`serve` twice: queue `A` is one stage"},
        {program("queue A : link { nic ps(1); nic ps(1); serve fifo; }"), "nic ps(1); serve", "`nic` twice: queue `A` has one NIC"},
        {program("queue A : agg { serve fifo; decode (n) { } nic ps(1); }"), "nic", "queue `A` declares its `nic` above its entries"},
        {program("queue A : agg { 3 }"), "3", "expected `pool`, `device`, `engine on`, `serve` or an entry in queue `A`, found 3"},
        {program("queue L : link { serve fifo latency now; }"), "now",
         "`latency` is a number or a constant over `let`s: a link's fixed wait, the same for every transfer"},
        {program("queue A : agg { serve fifo latency 2; }"), "latency",
         "`latency` belongs to the `serve` of a queue that plays `link`: a link's fixed wait"},
    };
    expect_refusals(cases);
}

TEST(QueueItem, ClosingRoleChecks) {
    // Checks made when a queue's body closes stand at its closing brace. "}\n}" first matches that
    // brace followed by `main`'s own closing brace on the next line. The entry-verb refusals stand
    // at the entry instead.
    const Refusal cases[] = {
        {program("queue D : decode { pool kv { } }"), "}\n}",
         "queue `D` plays `decode` and has no `decode (…) from Q` entry"},
        {program("queue C : l2 { pool a { } pool b { } serve ps(1); }"), "}\n}",
         "queue `C` plays `l2`: it is one pool and a `serve`, the KV it holds and the bandwidth it copies at, with no "
         "engine, `nic`, entry or other role"},
        {program("queue C : l2, agg { pool a { } serve ps(1); decode (n) { } }"), "}\n}",
         "queue `C` plays `l2`: it is one pool and a `serve`, the KV it holds and the bandwidth it copies at, with no "
         "engine, `nic`, entry or other role"},
        {program("queue C[2] : l2 { pool a { } serve ps(1); }"), "}\n}",
         "queue `C` plays `l2` and is a family: an L2 is one queue; write its capacity and bandwidth as the pool's and "
         "the `serve`'s"},
        {program("queue L : link { }"), "}\n}",
         "queue `L` plays `link` and has neither a `serve` nor a `transfer` entry: nothing says what a transfer over it "
         "costs"},
        {program("queue L : link { serve fifo latency 2; transfer (n) { } }"), "}\n}",
         "queue `L` has a `transfer` entry and a `latency`: a called link's time is its entry's; write the latency in "
         "the entry body"},
        {program("queue A : agg { serve fifo; eat (n) { } }"), "eat", "`eat` is not an entry of any role"},
        {program(std::string(kP) + "queue A : prefill { prefill (n) from P { } }"), "prefill (n) from",
         "`prefill` is not an entry of any role: `prefill` takes no `from`", "queue A"},
        {program(std::string(kP) + "queue A : agg { decode (n) from P { } }"), "decode (n) from",
         "`decode (…) from Q` is the `decode` role's entry; declare `queue A : decode`"},
        {program("queue A : agg { prefill (n) { } decode (n) { } }"), "prefill",
         "`prefill (…)` is the `prefill` role's entry; declare `queue A : prefill`", "{"},
    };
    expect_refusals(cases);
}

// Shapes accepted: a gateway route with or without `()`, a link with only a `serve`, a link family
// with a NIC and a `transfer`, and an l2 of one pool and a `serve`. Also accepted: P with its
// reader D, a pool placed on the queue's device, and two queues reusing each other's pool names.
TEST(QueueItem, AcceptedShapes) {
    const std::string texts[] = {
        program("queue gw : gateway { route { } }"),
        program("queue gw : gateway { route () { } }"),
        program("queue L : link { serve fifo; }"),
        program("queue L[3] : link { nic ps(1); serve ps(2); transfer (n) { } }"),
        program("queue C : l2 { pool a { } serve ps(1); }"),
        program(std::string(kP) + std::string(kD)),
        program("queue A : agg { device g { kv cap 10; } pool kv on g { } serve fifo; decode (n) { } }"),
        program("queue A : agg { pool kv { } pool v2 { } serve fifo; decode (n) { } }\n"
                "queue B : agg { pool v2 { } pool kv { } serve fifo; decode (n) { } }"),
    };
    for (const std::string& t : texts) EXPECT_EQ(outcome(t), "ok") << t;
}

// Parses `text` with `p`, a parser over it whose queue records the test reads afterwards.
Parser parser_over(std::string_view text) { return testing::parser_for(text); }

TEST(QueueItem, RecordsNamesAndMembers) {
    // A family of two with its own device, a placed and an unplaced pool, a NIC, a `serve`, and
    // one entry that marks and leases. `device x`, outside the queue, comes first among the
    // devices.
    Parser p = parser_over(program(
        "device x { } queue Q[2] : prefill { device g { kv cap 10; } pool kv on g { } pool slots { } nic ps(1);\n"
        "  serve fifo; prefill (n) { hold kv (n) { mark done; } lease kv (n); } }"));
    // Parsing the whole program fills `p.queues` and `p.devices`, which the checks below read.
    const auto tree = p.program();
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    ASSERT_EQ(p.queues.size(), 1u);
    const queue::QueueDecl& q = p.queues.front();
    EXPECT_EQ(q.name, "Q");
    EXPECT_EQ(q.roles, std::vector<std::string>{"prefill"});
    EXPECT_EQ(q.pools, (std::vector<std::string>{"kv", "slots"}));
    EXPECT_EQ(q.members, 2u);
    // `family` follows from the `[2]`, `has_stage` from the `serve`, and `has_nic` from the `nic`.
    EXPECT_TRUE(q.family && q.has_stage && q.has_nic);
    // `leased` is the pool the entry leases, and `marks` lists the names its `mark` statements
    // set. The entry's only path holds and then leases, so it always leases.
    EXPECT_EQ(q.leased, "kv");
    EXPECT_EQ(q.marks, std::vector<std::string>{"done"});
    ASSERT_EQ(q.entries.size(), 1u);
    EXPECT_TRUE(q.entries.front().always_leases);
    // `position` is an index into the token stream, pointing back at the `queue` keyword.
    EXPECT_EQ(p.tokens[q.position].tok.text, "queue");
    std::vector<std::string> pools;
    // The program tree's pools are qualified by their queue, as in `Q.kv`, and counted once per
    // member.
    for (const ast::PoolDecl& d : tree->pools) pools.push_back(d.name + "/" + std::to_string(d.count));
    // An unplaced pool of a family is the member's as well, one per member.
    EXPECT_EQ(pools, (std::vector<std::string>{"Q.kv/2", "Q.slots/2"}));
    std::vector<std::string> stages;
    for (const ast::StageDecl& d : tree->stages) stages.push_back(d.name + "/" + std::to_string(d.count));
    // The queue yields two stages, its NIC and the queue itself, each once per member.
    EXPECT_EQ(stages, (std::vector<std::string>{"Q.nic/2", "Q/2"}));
    // The queue's device follows the program's `device x`, qualified as `Q.g` and again one per
    // member.
    ASSERT_EQ(p.devices.size(), 2u);
    EXPECT_EQ(p.devices[1].name, "Q.g");
    EXPECT_EQ(p.devices[1].members, 2u);
}

TEST(QueueItem, ALinkLatencyIsALetConstant) {
    // The `latency` of a link's `serve` may be an expression over `let`s, and the parser turns it
    // into a new `let`.
    Parser p = parser_over(program("let base = 2;\nqueue L : link { serve fifo latency base * 3; }"));
    const auto tree = p.program();
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    // Two lets: `base`, then the one made for L, named after the queue with `.latency.time` added.
    ASSERT_EQ(tree->lets.size(), 2u);
    EXPECT_EQ(tree->lets[1].name, "L.latency.time");
    EXPECT_EQ(testing::dump(tree->lets[1].expr), "(base * 3)");
    // `const_value` evaluates through `base`: 2 * 3 gives 6.
    EXPECT_EQ(p.const_value(Expr::var("L.latency.time")), 6.0);
    ASSERT_TRUE(p.queues.front().latency.has_value());
    // The queue keeps the name of that let, not the expression itself.
    EXPECT_EQ(*p.queues.front().latency, Expr::var("L.latency.time"));
}

TEST(QueueItem, ATransferTakesTheLatenciesOfTheQueuesItNames) {
    // A has latency 1, B has none, and C has latency 4.
    Parser p = parser_over(program("queue A : link { serve fifo latency 1; }\nqueue B : link { serve fifo; }\n"
                                   "queue C : link { serve fifo latency 4; }"));
    ASSERT_TRUE(p.program().has_value());
    // Builds a stage reference; `indexed` gives it the index 0, as a family member would be
    // written.
    const auto ref = [](std::string name, bool indexed = false) {
        return ast::Ref{std::nullopt, std::move(name), indexed ? ast::MaybeBox<Expr>(Expr::num(0)) : std::nullopt};
    };
    const struct {
        std::vector<ast::Ref> stages;
        std::string latency;  // empty: none
    } cases[] = {
        {{ref("A"), ref("C")}, "(A.latency.time + C.latency.time)"},
        {{ref("C"), ref("B"), ref("A", true)}, "(C.latency.time + A.latency.time)"},
        {{ref("B")}, ""},
        {{ref("link")}, ""},
        {{ref("B"), ref("C")}, "C.latency.time"},
    };
    // `queue_latency` adds the latency constants of the named queues in written order and skips
    // those without one. A then C gives a sum, and C, B, A[0] gives C plus A, the index making no
    // difference. B alone or the non-queue `link` gives nothing, and B, C gives C's constant alone
    // rather than a one-term sum.
    for (const auto& c : cases) {
        const auto got = p.queue_latency(c.stages);
        EXPECT_EQ(got ? testing::dump(*got) : std::string(), c.latency);
    }
}


// ---- Queue calls ----

// The queues the calls below are checked against.
std::vector<queue::QueueDecl> called_queues() {
    // Builds an entry with position 0 and the given `from` and leasing flag, leaving every other
    // part empty.
    const auto entry = [](std::string verb, std::vector<std::string> params, std::optional<std::string> from,
                          bool leases = false) {
        return queue::Entry{std::move(verb), std::move(params), std::move(from), {}, {}, {}, std::nullopt, 0, leases};
    };
    // A queue is a family exactly when it has more than one member, and `leased` names the pool
    // its leasing entries lease.
    const auto queue_of = [](std::string name, std::vector<queue::Entry> entries, std::size_t members = 1,
                             std::optional<std::string> leased = std::nullopt) {
        queue::QueueDecl q;
        q.name = std::move(name);
        q.entries = std::move(entries);
        q.members = members;
        q.family = members > 1;
        q.leased = std::move(leased);
        return q;
    };
    // P and PF lease `kv`, as one queue and as a family of two. NL leases nothing, and NA has one
    // leasing and one non-leasing entry. F is a family of four; D reads without `from`, E from P
    // and G from PF. L is a link, and L2 has no entries.
    return {
        queue_of("P", {entry("prefill", {"n"}, std::nullopt, true)}, 1, "kv"),
        queue_of("PF", {entry("prefill", {"n"}, std::nullopt, true)}, 2, "kv"),
        queue_of("NL", {entry("prefill", {"n"}, std::nullopt)}),
        queue_of("NA", {entry("prefill", {"n"}, std::nullopt, true), entry("decode", {"n"}, std::nullopt)}, 1, "kv"),
        queue_of("Q", {entry("prefill", {"n"}, std::nullopt)}),
        queue_of("F", {entry("prefill", {"n"}, std::nullopt)}, 4),
        queue_of("D", {entry("decode", {"x"}, std::nullopt)}),
        queue_of("E", {entry("decode", {"x"}, "P")}),
        queue_of("G", {entry("decode", {"x"}, "PF")}),
        queue_of("L", {entry("transfer", {"n"}, std::nullopt)}),
        queue_of("L2", {}),
    };
}

// The outcome of one call written `text` (`Q[.i].VERB (ARGS) [from S] [to P (m)]`): the statements
// it yields, or its message.
std::string called(std::string_view text) {
    // The statement parser is told it reads a server body and which queue names exist, so that
    // `X.verb (…)` is read as a call.
    testing::Setting s;
    s.side = Side::Server;
    for (const queue::QueueDecl& q : called_queues()) s.queues.push_back(q.name);
    Parser p = testing::parser_for(std::string(text) + ";", s);
    // A statement that does not parse, or is not a call, returns a marker string that no case
    // below expects.
    auto stmt = p.stmt();
    if (!stmt) return "unparsed: " + stmt.error().message;
    const auto* c = stmt->as<Stmt::Call>();
    if (!c) return "not a call";
    // A fresh table for the check. `queue::call` takes the call's queue reference, verb,
    // arguments, optional `from` and `to`, and the span to report errors at.
    const auto queues = called_queues();
    const auto out = queue::call(c->queue, c->verb, c->args, c->from, c->to, queues, *c->queue.span);
    if (!out) {
        // Every refusal must stand at the span passed in, which is the called queue's.
        EXPECT_EQ(out.error().span, *c->queue.span);
        return out.error().message;
    }
    // The statements the call adds, its transfer tail; an empty dump means the call adds none.
    return testing::dump(*out);
}

TEST(QueueCalls, Refusals) {
    // Refusals cover an unknown queue, wrong indexing, a missing entry by verb and `from`, and a
    // `from` of the wrong source. They also cover the argument count, an argument that draws a
    // sample, a transfer source that leases nothing or is wrongly indexed, a transfer missing an
    // end, and `to` on a non-link.
    const struct {
        std::string_view call;
        std::string message;
    } cases[] = {
        {"Z.prefill (1)", "`Z.prefill`: no queue `Z` is declared"},
        {"Q[0].prefill (1)", "`Q[…].prefill`: `Q` is one queue, not a family"},
        {"F.prefill (1)", "`F.prefill`: `F` is a family of 4; index it"},
        {"D.decode (1) from P", "`D.decode`: queue `D` has no such entry: `D` has only `decode (…)`, without `from`"},
        {"E.decode (1)", "`E.decode`: queue `E` has no such entry: `E` has only `decode (…) from …`"},
        {"L2.transfer (1) from S to kv (1)",
         "`L2.transfer`: queue `L2` has no such entry; its `serve` is its cost: `transfer on L2[…] (n) from S to P (m);`"},
        {"Q.eat ()", "`Q.eat`: queue `Q` has no such entry"},
        {"E.decode (1) from PF[0]",
         "error[E-call-from]: `E.decode (…) from PF`: the entry takes the KV `from P`\nhelp: call it `from P`; or, to "
         "take the KV from `PF`, write the entry `decode (…) from PF` and the relation from `PF` to `E`"},
        {"G.decode (1) from P",
         "error[E-call-from]: `G.decode (…) from P`: the entry takes the KV `from PF`\nhelp: call it `from PF[…]`; or, "
         "to take the KV from `P`, write the entry `decode (…) from P` and the relation from `P` to `G`"},
        {"Q.prefill ()", "`Q.prefill` takes 1 argument(s), got 0"},
        {"Q.prefill (1, 2)", "`Q.prefill` takes 1 argument(s), got 2"},
        {"Q.prefill (~exp(1) + 1)",
         "`Q.prefill`: the argument for `n` draws a sample; a parameter is substituted, so a name used twice would draw "
         "twice"},
        {"L.transfer (1) from NL to kv (1)", "`from NL`: no entry of `NL` leases a pool, so it has nothing to take"},
        {"L.transfer (1) from NA to kv (1)",
         "`from NA`: `NA.decode` leases nothing, so a request that went through it would have no KV to take; a `from` "
         "needs every entry of `NA` to lease `kv`"},
        {"L.transfer (1) from P[0] to kv (1)", "`from P[…]`: `P` is one queue, not a family"},
        {"L.transfer (1) from PF to kv (1)", "`from PF`: `PF` is a family of 2; index it"},
        {"L.transfer (1) from P", "`L.transfer (n) from S to P (m)`: a transfer names the pool it takes from and the pool it fills"},
        {"L.transfer (1) to kv (1)", "`L.transfer (n) from S to P (m)`: a transfer names the pool it takes from and the pool it fills"},
        {"Q.prefill (n) to P (1)", "`to` belongs to a link's `transfer`, not to `prefill`"},
    };
    for (const auto& c : cases) EXPECT_EQ(called(c.call), c.message) << c.call;
}

TEST(QueueCalls, SourcesAndTheTransferTail) {
    // A link's transfer yields a `Load` of the target pool at `cost(pool, m)`, then a `Release` of
    // what the source leased. That is P's `kv`, PF's `kv` at the call's index, or a name that is
    // no queue, such as `spare`, released as written. Calls of `prefill` yield no tail.
    const struct {
        std::string_view call;
        std::string statements;
    } cases[] = {
        // A link's transfer takes the entry without `from` though the call writes one.
        {"L.transfer (1) from PF[k] to kv (2)", "Load kv (cost(kv, 2)); Release PF.kv[k]"},
        {"L.transfer (1) from P to kv (m)", "Load kv (cost(kv, m)); Release P.kv"},
        {"L.transfer (1) from spare to kv (1)", "Load kv (cost(kv, 1)); Release spare"},
        {"Q.prefill (x + 1)", ""},
        {"F[i + 1].prefill (x)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(called(c.call), c.statements) << c.call;
}

// A `from` written as `queue.pool` is matched by the part before the dot: `P.kv` meets E's `from
// P`, and `PF.kv` does not.
TEST(QueueCalls, ADottedSourceIsComparedByItsQueue) {
    const auto queues = called_queues();
    const ast::Ref q{diagnostic::Span{1, 1, 1}, "E", {}};
    const std::vector<Expr> args{Expr::num(1)};
    // An empty span is passed, since only success and the message are checked here.
    EXPECT_TRUE(queue::call(q, "decode", args, ast::Ref{std::nullopt, "P.kv", {}}, std::nullopt, queues, {}).has_value());
    const auto other = queue::call(q, "decode", args, ast::Ref{std::nullopt, "PF.kv", {}}, std::nullopt, queues, {});
    ASSERT_FALSE(other.has_value());
    EXPECT_TRUE(other.error().message.starts_with("error[E-call-from]: `E.decode (…) from PF.kv`")) << other.error().message;
}


// ---- KV-copy relations ----

// An engine on the queue's device `g`, with the given connector clause.
std::string engine_on_g(std::string_view connector) {
    // The connector clause is spliced in last, so an empty string gives an engine without one. The
    // pool `kv` sits on device `g`, and the NIC is what a copy relation runs over.
    return "device g { kv cap 10; } pool kv on g { } nic ps(1); engine on g { tokens cap 100; worker { forward (1); } "
           "scheduler { advance running; admit waiting while (running.preempted == 0); } " + std::string(connector) +
           " }";
}

// A deployment under `use "std/kvt"; use "std/share";` with the given items, one per line.
std::string deployment(std::initializer_list<std::string_view> items) {
    // Both standard modules come first, since the relations and shares below name `kvt` and
    // `share`.
    std::string out = "use \"std/kvt\"; use \"std/share\";\nfn main() {\n";
    for (std::string_view item : items) out += std::string(item) + "\n";
    return out + "}";
}

// The source P; the reader D whose engine loads P's copies; a reader R without an engine.
const std::string kSource =
    "queue P : prefill { pool kv { } serve fifo; nic ps(1); prefill (n) { hold kv (n) { } lease kv (n); } }";
// D reads from P through its entry and loads P's copies through `connector P`, but declares no
// relation; each test adds the one it needs.
const std::string kReader = "queue D : decode { " + engine_on_g("connector P { load (1); }") + " decode (n) from P { } }";
// A pull with no `latency`, so it makes no poster.
constexpr std::string_view kPull = "kvt.nixl_pull (P, D, share = share.maxmin);";

TEST(CopyRelations, ARelationIsRecordedOnTheReaderAndBindsItsConnector) {
    // A push whose latency is an expression over the `let` named `wait`.
    Parser p = parser_over(deployment({"let wait = 0.5;", kSource, kReader,
                                       "kvt.nixl_push (P, D, latency = wait * 2, share = share.bottleneck);"}));
    const auto tree = p.program();
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    // The relation is recorded as `takes` on the reader, the second queue declared, not on the
    // source.
    const queue::QueueDecl& d = p.queues[1];
    ASSERT_TRUE(d.takes.has_value());
    EXPECT_EQ(d.takes->from, "P");
    EXPECT_TRUE(d.takes->push);
    EXPECT_EQ(d.takes->share, ir::Share::Bottleneck);
    // The relation's `position` indexes the token stream at the `kvt` that begins it.
    EXPECT_EQ(p.tokens[d.takes->position].tok.text, "kvt");
    // A push is posted by the source: its latency is the source's constant.
    EXPECT_EQ(d.takes->latency, Expr::var("P.push.time"));
    EXPECT_EQ(p.const_value(Expr::var("P.push.time")), 1.0);
    EXPECT_EQ(tree->lets.back().name, "P.push.time");
    EXPECT_EQ(testing::dump(tree->lets.back().expr), "(wait * 2)");
    // `posters` lists the queues that wait before their copies, here only P.
    EXPECT_EQ(p.posters, std::vector<std::string>{"P"});
    const ast::StageDecl& engine = *std::ranges::find(tree->stages, "D", &ast::StageDecl::name);
    // D's engine is a `Step` stage, and its `connector P` is bound to the relation. The binding
    // holds source P, P's leased pool, reader D, the push's latency, the push flag and the share.
    const auto& connector = *std::get<ast::StageKind::Step>(engine.kind.v).spec->connector;
    const auto* bound = std::get_if<ast::ConnectorKind::Relation>(&connector.kind.v);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(*bound, (ast::ConnectorKind::Relation{"P", "P.kv", "D", Expr::var("P.push.time"), true,
                                                    ir::Share::Bottleneck}));
}

TEST(CopyRelations, APullWithoutLatencyPostsNothing) {
    // With `kPull` the relation has no latency, so no let and no poster are made.
    Parser p = parser_over(deployment({kSource, kReader, kPull}));
    ASSERT_TRUE(p.program().has_value());
    EXPECT_FALSE(p.queues[1].takes->latency.has_value());
    EXPECT_TRUE(p.posters.empty());
}

TEST(CopyRelations, RefusalsOfTheRelation) {
    // An agg queue with no NIC, for the missing-NIC refusal.
    const std::string bare = "queue B : agg { serve fifo; decode (n) { } }";
    // The refusal when the reader is written first: only D has an entry from P, so the two
    // arguments are read as swapped.
    const std::string swapped =
        "error[E-copy-swapped]: `kvt.nixl_pull (D, P)`: `P` has no entry `… from D`, and `D` has one `… from P`: the "
        "source comes first, then the reader\nhelp: fix-it: swap the two: `kvt.nixl_pull (P, D, …)`, the source "
        "first, then the reader";
    // Relation refusals: an unknown source, a reader without a NIC, and a queue copying to itself.
    // Also refused: swapped order, a reader with no entry from the source, a reader whose entry
    // names another source, a second relation to one reader, a non-constant latency, and one
    // poster with two latencies.
    const Refusal cases[] = {
        {deployment({kSource, "kvt.nixl_pull (Z, P, share = share.maxmin);"}), "Z,",
         "error[E-copy-no-queue]: `kvt.nixl_pull (Z, P)`: no queue `Z` is declared above\nhelp: declare `queue Z` "
         "above the relation, or name a queue that is"},
        {deployment({kSource, bare, "kvt.nixl_pull (P, B, share = share.maxmin);"}), "B, share",
         "error[E-copy-no-nic]: `kvt.nixl_pull (P, B)`: queue `B` has no `nic`; a copy runs over the source's NIC and "
         "the reader's\nhelp: give `B` a NIC, `nic ps(…);` above its entries"},
        {deployment({kSource, "kvt.nixl_push (P, P, share = share.maxmin);"}), "P, share",
         "error[E-copy-same-queue]: `kvt.nixl_push (P, P)`: a queue copies the KV to another\nhelp: a relation names "
         "the source, then another queue that reads its KV"},
        {deployment({kSource, kReader, "kvt.nixl_pull (D, P, share = share.maxmin);"}), "kvt.nixl_pull (D", swapped},
        {deployment({kSource, "queue R : agg { serve fifo; nic ps(1); decode (n) { } }",
                     "kvt.nixl_pull (P, R, share = share.maxmin);"}),
         "kvt.nixl_pull",
         "error[E-copy-no-entry]: `kvt.nixl_pull (P, R)`: `R` has no entry `… from P`, so nothing reads what this "
         "copies\nhelp: give `R` an entry for a request whose KV comes from `P`: `VERB (…) from P { … }`"},
        {deployment({kSource,
                     "queue P2 : prefill { pool kv { } serve fifo; nic ps(1); prefill (n) { hold kv (n) { } lease kv "
                     "(n); } }",
                     kReader, "kvt.nixl_pull (P2, D, share = share.maxmin);"}),
         "P2, D",
         "error[E-reader-two-sources]: `kvt.nixl_pull (P2, D)`, and `D.decode (…)` takes the KV `from P`\nhelp: a "
         "reader takes its KV from one source: the relation from `P2`, or the entry's `from P`"},
        {deployment({kSource, kReader, kPull, "kvt.nixl_push (P, D, share = share.maxmin);"}), "kvt.nixl_push",
         "error[E-reader-two-sources]: `D` takes the KV from `P` already: one relation per reader\nhelp: a reader "
         "takes its KV from one source: remove one of the two relations"},
        {deployment({kSource, kReader, "kvt.nixl_pull (P, D, latency = now, share = share.maxmin);"}), "now",
         "error[E-copy-latency]: `latency` is a number or a constant over `let`s: the fixed wait of the side that "
         "posts each copy"},
        // The second relation's poster is again D, whatever the kinds.
        {deployment({kSource, kReader.substr(0, kReader.size() - 4) + " hold kv (n) { } lease kv (n); } }",
                     "queue E : decode { serve fifo; nic ps(1); decode (n) from D { } }",
                     "kvt.nixl_pull (P, D, latency = 1, share = share.maxmin);",
                     "kvt.nixl_push (D, E, latency = 2, share = share.maxmin);"}),
         "2, share",
         "error[E-copy-latency]: `kvt.nixl_push (D, E)`: `D` waits before the copies of another relation already: one "
         "`latency` per poster"},
    };
    // In the last case `kReader` loses its closing " } }", so D's entry both holds and leases and
    // D can be E's source. D then posts both its pull and its push, and the second latency is
    // refused at its value.
    expect_refusals(cases);
}

TEST(CopyRelations, ConnectorsAndTheirCopies) {
    // A second source O, to show a connector named after a queue that is not the reader's source.
    const std::string other =
        "queue O : prefill { pool kv { } serve fifo; nic ps(1); prefill (n) { hold kv (n) { } lease kv (n); } }";
    // Connector refusals: a connector with no relation, and one naming a queue other than the
    // source. Also refused: a relation whose reader has no connector, no engine, or a tier
    // connector instead, and a relation connector with more than `load`.
    const Refusal cases[] = {
        {deployment({kSource, "queue D : decode { " + engine_on_g("connector P { load (1); }") + " decode (n) from P { } }"}),
         "P { load",
         "error[E-connector-no-copy]: engine `D`'s `connector P`: queue `D` reads KV from no `P`\nhelp: declare the "
         "copy, a pull or a push: `kvt.nixl_pull (P, D, …);` or `kvt.nixl_push (P, D, …);`"},
        {deployment({kSource, other,
                     "queue D : decode { " + engine_on_g("connector O { load (1); }") + " decode (n) from P { } }", kPull}),
         "O { load",
         "error[E-connector-misnamed]: engine `D`'s `connector O`: queue `D` reads its KV from `P` (`kvt.nixl_pull (P, "
         "D, …)`), not from `O`\nhelp: fix-it: rename `connector O` to `connector P`"},
        {deployment({kSource, "queue D : decode { " + engine_on_g("") + " decode (n) from P { } }", kPull}), "kvt.nixl",
         "error[E-copy-no-connector]: `kvt.nixl_pull (P, D)` copies the KV `P` leases to `D`, and `D`'s engine has no "
         "`connector P`, nor does an entry of `D` `transfer` it: the reader's connector loads each copy, so none would "
         "run\nhelp: in `D`'s engine, write `connector P { load (…); }`, the tokens a request loads from `P` "
         "(`request.input - request.hit`)"},
        {deployment({kSource, "queue D : decode { serve fifo; nic ps(1); decode (n) from P { } }", kPull}), "kvt.nixl",
         "error[E-copy-no-connector]: `kvt.nixl_pull (P, D)` copies the KV `P` leases to `D`, and `D` has no engine, "
         "nor does an entry of `D` `transfer` it: the reader's connector loads each copy, so none would run\nhelp: "
         "give `D` an engine with `connector P { load (…); }`, or an entry that `transfer`s the KV `from P`"},
        {deployment({"queue C : l2 { pool t { } serve ps(1); }", kSource,
                     "queue D : decode { " + engine_on_g("connector C { per_token (1); load (1); save (1); }") +
                         " decode (n) from P { } }",
                     kPull}),
         "kvt.nixl",
         "error[E-copy-no-connector]: `kvt.nixl_pull (P, D)` copies the KV `P` leases to `D`, and `D`'s engine has "
         "`connector C`, not `connector P`, nor does an entry of `D` `transfer` it: the reader's connector loads each "
         "copy, so none would run\nhelp: an engine has one connector: replace `connector C` with `connector P { load "
         "(…); }`, or keep it and give `D` an entry that `transfer`s the KV `from P`"},
        {deployment({kSource, "queue D : decode { " + engine_on_g("connector P { per_token (1); load (1); }") +
                                  " decode (n) from P { } }"}),
         "P { per",
         "`connector P` reads the KV queue `P` leased, over the NICs `kvt.nixl_pull` or `kvt.nixl_push` declares: it "
         "takes `load (n);` alone"},
    };
    expect_refusals(cases);
}

TEST(CopyRelations, ForkedPulls) {
    // D's agg entry calls P inside a `fork` with no `join`.
    const std::string reader = "queue D : decode, agg { " + engine_on_g("connector P { load (1); }") +
                               " decode (n) from P { } decode (n) { fork { P.prefill (n); } } }";
    const std::string message =
        "error[E-pull-forked]: `kvt.nixl_pull (P, D)`: `P` is called in a leg (`fork`), and in a pull nothing waits "
        "for that leg (`join`) as a push's connector does, so the session could end while it runs\nhelp: fix-it: take "
        "the call `P.prefill (…);` out of its `fork { … }`\nhelp: or make the copy a push: `kvt.nixl_push (P, D, …)`";
    const std::string pull = deployment({kSource, reader, kPull});
    // The refusal stands at the forked call `P.prefill`.
    EXPECT_EQ(outcome(pull), place(pull, "P.prefill", "") + ": " + message);
    // A push, or a `join` anywhere, lets the leg run.
    EXPECT_EQ(outcome(deployment({kSource, reader, "kvt.nixl_push (P, D, share = share.maxmin);"})), "ok");
    std::string joined = pull;
    // Replaces the 23 characters of the fork with the same text followed by `join;`, so the leg is
    // waited for.
    joined.replace(joined.find("fork { P.prefill (n); }"), 23, "fork { P.prefill (n); } join;");
    EXPECT_EQ(outcome(joined), "ok");
}

TEST(CopyRelations, TierConnectors) {
    // An l2 queue C with its single pool `t` and a `serve`.
    const std::string tier = "queue C : l2 { pool t { } serve ps(1); }";
    const std::string accepted =
        deployment({tier, "queue A : agg { " + engine_on_g("connector C { per_token (1); load (1); save (1); }") +
                              " decode (n) { } }"});
    Parser p = parser_over(accepted);
    const auto tree = p.program();
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    // A connector named after an l2 queue binds as a tier. Its stage is C, its pool is C's own `t`
    // qualified as `C.t`, and all three of its clauses are kept.
    const ast::StageDecl& engine = *std::ranges::find(tree->stages, "A", &ast::StageDecl::name);
    const auto& c = *std::get<ast::StageKind::Step>(engine.kind.v).spec->connector;
    const auto* t = std::get_if<ast::ConnectorKind::Tier>(&c.kind.v);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->stage.name, "C");
    EXPECT_EQ(t->pool.name, "C.t");
    EXPECT_TRUE(c.per_token && c.load && c.save);
    // A queue that does not play `l2` is read through a relation, which its reader lacks.
    const std::string plain = deployment({"queue B : agg { serve fifo; decode (n) { } }",
                                          "queue A : agg { " + engine_on_g("connector B { load (1); }") + " decode (n) { } }"});
    // B plays agg, not l2, so `connector B` would need a relation, and the refusal stands at the
    // connector.
    EXPECT_EQ(outcome(plain), place(plain, "B { load", "") +
                                  ": error[E-connector-no-copy]: engine `A`'s `connector B`: queue `A` reads KV from no "
                                  "`B`\nhelp: declare the copy, a pull or a push: `kvt.nixl_pull (B, A, …);` or "
                                  "`kvt.nixl_push (B, A, …);`");
}

}  // namespace
}  // namespace vorn::frontend::parser
