// Queue entries: parameters, the `from` source, the role's parameter count, the names an entry
// sets and leases, the pools it holds, and everything its body reads, with what each records.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/link/supplied.hpp"
#include "frontend/parser/entries.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

// The outcome of `parse_with` over `text`: "line:col: message", or "ok".
std::string outcome(std::string_view text) {
    // `parse_with` gets empty second and third arguments, so only `text` is read. A success
    // becomes the word "ok", so `expect_refusals` compares every case as one string, and a program
    // that parses fails with a readable value.
    const auto program = parse_with(text, {}, {});
    return program ? "ok" : display(program.error());
}

// The line and column of the first `at` after the first `after` in `text` (single-line texts).
std::string place(const std::string& text, const std::string& at, const std::string& after) {
    // An empty `after` searches from the start. A non-empty `after` that never occurs gives npos,
    // which the next line turns back into 0, so the search then covers the whole text.
    const std::size_t from = after.empty() ? 0 : text.find(after);
    const std::size_t i = text.find(at, from == std::string::npos ? 0 : from);
    // "?" can never equal a real "line:col" prefix, so a misspelled `at` fails the comparison
    // instead of pointing somewhere wrong.
    if (i == std::string::npos) return "?";
    const std::size_t line_start = text.rfind('\n', i);
    // The line is one plus the number of newlines before the match. For "ab\ncd" with `at` = "d",
    // i is 4, one newline precedes it, and the line is 2.
    const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(i), '\n')) + 1;
    // The column counts from 1 at the character after the last newline before the match. In
    // "ab\ncd" with `at` = "d", line_start is 2, so the column is 4 - 3 + 1 = 2, and the result is
    // "2:2".
    return std::to_string(line) + ":" + std::to_string(i - (line_start == std::string::npos ? 0 : line_start + 1) + 1);
}

// One program that must be refused. `at` is the text whose first occurrence after `after` marks
// where the message is reported, and `message` is what follows "line:col: ". `after` defaults to
// empty, so the search starts at the text's beginning.
struct Refusal {
    std::string text;
    std::string at;
    std::string message;
    std::string after = "";
};

// Each case must produce exactly the computed place, ": " and the message. The program text is
// streamed on a mismatch so the failing case can be seen.
void expect_refusals(std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
        EXPECT_EQ(outcome(c.text), place(c.text, c.at, c.after) + ": " + c.message) << c.text;
    }
}

// A program whose last line is the queue `A : agg` with pool `kv`, a `serve` and `entries`; above
// it a pool `top` outside every queue and the source queue `P`, which leases its `kv`.
std::string agg(std::string_view entries, std::string_view roles = "agg, decode") {
    return "fn main() {\npool top { }\n"
           "queue P : prefill { pool kv { } serve fifo; nic ps(1); prefill (n) { hold kv (n) { } lease kv (n); } }\n"
           "queue A : " + std::string(roles) + " { pool kv { } serve fifo; " + std::string(entries) + " }\n}";
}

// The queue `A` of `agg(entries)` once the program is read, paired with a workload that sends
// the hidden names the entries below read; or the message that refuses the program.
std::expected<queue::QueueDecl, std::string> read_entry(std::string_view entries, std::string_view roles) {
    std::string text = agg(entries, roles);
    // The server declaration goes in just before the final `}`, so it lands inside `main` after
    // queue `A`. It declares the hidden names `a`, `b`, `q` and `w` that the accepted bodies read.
    text.insert(text.size() - 1, "server (hidden a, hidden b, hidden q, hidden w) { }\n");
    auto joined =
        paired::Paired(text, "workload { send (a: 1, b: 1, q: 1, w: 1); }", "d.vn", "w.vn").tokens();
    if (!joined) return std::unexpected(joined.error());
    Parser p(std::move(joined->tokens));
    // The parser is given the joined line table along with the tokens; the tokens alone do not
    // carry it.
    p.paired = joined->lines;
    const auto tree = p.program();
    if (!tree) return std::unexpected(tree.error().message);
    // `P` is declared before `A`, so `queues[0]` is `P` and `A` is at index 1. Fewer than two
    // queues means `A` was never recorded.
    if (p.queues.size() < 2) return std::unexpected("no queue `A`");
    return p.queues[1];
}

// The default roles here are "agg", unlike `agg`'s default "agg, decode". A refusal becomes a test
// failure, and an empty `QueueDecl` is returned so later size assertions fail instead of touching
// a missing queue.
queue::QueueDecl entry_record(std::string_view entries, std::string_view roles = "agg") {
    auto q = read_entry(entries, roles);
    EXPECT_TRUE(q.has_value()) << (q ? "" : q.error());
    return q ? std::move(*q) : queue::QueueDecl{};
}

TEST(QueueEntries, ParametersSourcesAndSignatures) {
    // Used as `after` so a match is sought only from queue `A` onward. For "decode (x, x)", the
    // first ")" after "queue A" is the one closing the parameters, not the one in "fn main()".
    const std::string before = "queue A";
    // The `decode {` case searches after "; decode" because "queue A : agg, decode {" already
    // contains "decode {". Starting at the body's "; decode" finds the entry itself. The `from`
    // cases place their message at the named queue, just after `from`.
    const Refusal cases[] = {
        {agg("decode (now) { }"), "now", *link::takes_supplied("now", "a parameter")},
        {agg("decode (x, x) { }"), ")", "parameter `x` twice", before},
        {agg("decode (n) from A { }"), "A {", "error[E-copy-same-queue]: `A.decode (…) from A`: a queue takes the KV from another", "from"},
        {agg("decode (n) from Z { }"), "Z {",
         "error[E-copy-no-queue]: `A.decode (…) from Z`: no queue `Z` is declared above; `from` names the queue whose "
         "entry leased the KV"},
        {agg("decode (n) { } decode (m) { }"), "decode (m)", "queue `A` has `decode` twice"},
        {agg("decode (n) from P { } decode (m) from P { }"), "decode (m)", "queue `A` has `decode` twice"},
        {agg("decode { }"), "decode {", "`A.decode` takes 1 parameter(s), as the role says (`decode (…)`); it declares 0", "; decode"},
        {agg("decode (a, b) from P { }"), "decode (a",
         "`A.decode` takes 1 parameter(s), as the role says (`decode (…)`); it declares 2"},
    };
    // These cases cover a reserved name used as a parameter, a repeated parameter, a `from` naming
    // the entry's own queue or an undeclared one, a repeated entry (with or without `from`), and a
    // parameter count that differs from the role's.
    expect_refusals(cases);
    // Written out in full so `P`'s leasing can differ from `agg`'s. The first `P` never leases,
    // and the second leases only inside an `if`, which is not every path. The last two show the
    // role fixing the count: one parameter for `prefill`, none for a gateway's `route`.
    const Refusal sources[] = {
        {"fn main() { queue P : prefill { pool kv { } serve fifo; prefill (n) { hold kv (n) { } } }\n"
         "queue D : decode { decode (n) from P { } } }",
         "P {", "`D.decode (…) from P`: no entry of `P` leases a pool, so it has nothing to take", "from"},
        {"fn main() { queue P : prefill { pool kv { } serve fifo; prefill (n) { if (n > 1) { hold kv (n) { } lease kv "
         "(n); } } }\nqueue D : decode { decode (n) from P { } } }",
         "P {",
         "`D.decode (…) from P`: `P.prefill` leases nothing, so a request that went through it would have no KV to "
         "take; a `from` needs every entry of `P` to lease `kv`",
         "from"},
        {"fn main() { queue P : prefill { prefill { } } }", "prefill { }",
         "`P.prefill` takes 1 parameter(s), as the role says (`prefill (…)`); it declares 0"},
        {"fn main() { queue gw : gateway { route (x) { } } }", "route",
         "`gw.route` takes 0 parameter(s), as the role says (`route`); it declares 1"},
    };
    expect_refusals(sources);
}

TEST(QueueEntries, LocalsLeasesAndForeignPools) {
    // Every message here is placed at the entry's header, not at the statement that offends.
    const std::string at = "decode (n)";
    // In the last case `after` is "fifo", so the search skips the "prefill" in "queue Q : prefill"
    // and lands on the entry. The two `Q` cases are refused whether the two leased pools come from
    // two entries or from one.
    const Refusal cases[] = {
        {agg("decode (n) { set n = 1; }"), at, "`A.decode` sets its parameter `n`"},
        {"fn main() {\nlet c = 1;\nqueue A : agg { serve fifo; decode (n) { set c = 2; } }\n}", "decode",
         "`A.decode` sets `c`, a `let` constant: the header would read the constant and the body the attribute\nhelp: "
         "name the attribute otherwise"},
        {agg("decode (n) { hold kv (n) { } lease top (n); }"), at, "`A.decode` leases `top`, which is not a pool of `A`"},
        {agg("decode (n) { hold top (n) { } }"), at,
         "`A.decode` holds `top`, which is not a pool of `A`: an entry allocates its queue's own pools"},
        {agg("decode (n) from P { grow top (1); }"), at,
         "`A.decode` holds `top`, which is not a pool of `A`: an entry allocates its queue's own pools and `P`, the "
         "lease its `from` takes"},
        // One pool per queue is leased: between entries, and within one entry as well.
        {"fn main() {\nqueue Q : prefill, agg { pool a { } pool b { } serve fifo; prefill (n) { hold a (n) { } lease a "
         "(n); } decode (n) { hold b (n) { } lease b (n); } }\n}",
         "decode", "`Q` leases `a` and `b`: a `from Q` needs one pool to take"},
        {"fn main() {\nqueue Q : prefill { pool a { } pool b { } serve fifo; prefill (n) { hold a (n) { } lease a (n); "
         "hold b (n) { } lease b (n); } }\n}",
         "prefill", "`Q` leases `a` and `b`: a `from Q` needs one pool to take", "fifo"},
    };
    expect_refusals(cases);
}

TEST(QueueEntries, WhatABodyMayRead) {
    const std::string at = "decode (n)";
    // The leading "{}" is never filled in; only the part from ", which" onward is kept by the next
    // line.
    const std::string header =
        "{}: the admission header reads local `x`, which the entry does not set above this hold; a header sees the "
        "parameters, the queue's resources and the locals set before its hold, not a value its own body or a later "
        "statement calculates\nhelp: set `x` before the hold, in both arms of an `if` and not in a loop or `fork` "
        "that ends before it, or write its value in the header";
    // Prefixes the entry's name to the shared tail. The four bodies that set `x` only in one `if`
    // arm, in a `loop`, in a `fork`, or after the hold then share this one message.
    const std::string refused = "`A.decode`: the admission header reads local `x`" + header.substr(header.find(", which"));
    // Reading `P` in a `from P` entry, as a number or as an index, is refused. So are reads of
    // another queue's attribute, of a pool or device as a value, and of the entry's own pool by
    // its qualified name. Setting a reserved name is refused as well.
    const Refusal cases[] = {
        {agg("decode (n) from P { set y = P; }"), at,
         "`A.decode` reads `P` as a number: in an entry `from P`, `P` is the KV the request leased there (`transfer … "
         "from P to …`)"},
        {agg("decode (n) from P { hold kv[P] (1) { } }"), at,
         "`A.decode` reads `P` as a number (an index): in an entry `from P`, `P` is the KV the request leased there "
         "(`transfer … from P to …`)"},
        {agg("decode (n) { if (n > 1) { set x = 1; } hold kv (x) { } }"), at, refused},
        {agg("decode (n) { loop { set x = 1; } hold kv (x) { } }"), at, refused},
        {agg("decode (n) { fork { set x = 1; } hold kv (x) { } }"), at, refused},
        {agg("decode (n) { hold kv (x) { } set x = 1; }"), at, refused},
        {agg("decode (n) { set y = B.x; }"), at,
         "`A.decode` reads `B.x`, another queue's: an entry sees its own; the gateway reads across queues and passes "
         "what an entry needs"},
        {agg("decode (n) { set y = A.kv; }"), at,
         "`A.decode` reads `A.kv` as a number, but a pool is none: read `queued(kv)` or `holders(kv)`"},
        {"fn main() {\nqueue A : agg { device g { } serve fifo; decode (n) { set y = A.g + 1; } }\n}", "decode",
         "`A.decode` reads `A.g`, a device, which holds no value: an entry reads its queue's pools (`queued(p)`, "
         "`holders(p)`)"},
        {agg("decode (n) { set now = 1; }"), at, *link::takes_supplied("now", "`A.decode`'s local")},
        {agg("decode (n) { set y = queued(A.kv); }"), at, "`A.decode` reads `A.kv`, its own pool: inside the queue write `kv`"},
        {agg("decode (n) { set y = queued(B.kv); }"), at,
         "`A.decode` reads `B.kv`, which is not a pool or stage of `A`: a queue sees its own; the deployment reads "
         "across queues"},
    };
    expect_refusals(cases);
}

TEST(QueueEntries, AcceptedReadsAndTheirRecords) {
    // `locals` are the names the body sets, in order. `reads` are the other names it reads, each
    // listed once. The cases show that parameters, locals, `now`, `cached`, `computed`, `inf` and
    // `queued(kv)` are left out of `reads`.
    const struct {
        std::string entry;
        std::vector<std::string> locals;
        std::vector<std::string> reads;
        std::string header_read;  // empty: none
    } cases[] = {
        {"decode (n) { if (n > 1) { set x = 1; } else { set x = 2; } hold kv (x) { } }", {"x"}, {}, ""},
        {"decode (n) { set y = a + b; set z = a * now + n + y; }", {"y", "z"}, {"a", "b"}, ""},
        {"decode (n) { hold kv (now + w) { } }", {}, {}, "now"},
        {"decode (n) { hold kv (1) prefix (serial: 1) { } }", {}, {}, ""},
        {"decode (n) { hold kv (1) prefix (1: serial) { } }", {}, {}, "serial"},
        {"decode (n) { hold kv (1) { set x = q; } set y = x + queued(kv); }", {"x", "y"}, {"q"}, ""},
        {"decode (n) { choose k in 3 by (n); set y = k + cached + computed + inf; }", {"k", "y"}, {}, ""},
        {"decode (n) from P { hold kv (n) { } release P; }", {}, {}, ""},
    };
    for (const auto& c : cases) {
        // Bodies with `from` are read in a queue whose only role is `decode`; the rest go in one
        // whose only role is `agg`.
        const std::string_view roles = c.entry.find("from") == std::string::npos ? "agg" : "decode";
        // A body whose header reads something is refused as a whole. Its message starts with the
        // name read, and the record checks below are skipped.
        if (!c.header_read.empty()) {
            // The entry records what its header reads; the program is refused for it after
            // the last token.
            const auto refused = read_entry(c.entry, roles);
            ASSERT_FALSE(refused.has_value()) << c.entry;
            EXPECT_TRUE(refused.error().starts_with("`A.decode`: the header reads `" + c.header_read + "`;"))
                << refused.error();
            continue;
        }
        const queue::QueueDecl q = entry_record(c.entry, roles);
        ASSERT_EQ(q.entries.size(), 1u) << c.entry;
        const queue::Entry& e = q.entries.front();
        EXPECT_EQ(e.locals, c.locals) << c.entry;
        EXPECT_EQ(e.reads, c.reads) << c.entry;
        // `value_or("")` turns "no header read" into the empty string, which is how a case says
        // none.
        EXPECT_EQ(e.header_read.value_or(""), c.header_read) << c.entry;
    }
}

// A `route` reads an unknown name (`zz`), holds a pool outside every queue (`top`) and reads
// another queue's attribute (`B.x`). The program is still accepted, and nothing is recorded for
// the entry except its two statements.
TEST(QueueEntries, AGatewayRouteReadsAndHoldsAnything) {
    Parser p = testing::parser_for(
        "fn main() {\npool top { }\nqueue B : agg { pool kv { } serve fifo; decode (n) { set x = n; } }\n"
        "queue gw : gateway { route { set y = zz; hold top (1) { set w = B.x; } } }\n}");
    const auto tree = p.program();
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    // `gw` is declared last, so it is the back of the queue list.
    const queue::Entry& e = p.queues.back().entries.front();
    EXPECT_TRUE(e.locals.empty() && e.reads.empty());
    EXPECT_FALSE(e.header_read.has_value());
    EXPECT_EQ(e.body.size(), 2u);
}

TEST(QueueEntries, ASourceAndAPlainEntryStandSideBySide) {
    // Only the second entry has `from` and a lease, so only it always leases. The queue's leased
    // pool becomes `kv` from that entry.
    const queue::QueueDecl q = entry_record("decode (n) { } decode (m) from P { hold kv (m) { } lease kv (1); }", "agg, decode");
    ASSERT_EQ(q.entries.size(), 2u);
    EXPECT_FALSE(q.entries[0].from.has_value());
    EXPECT_EQ(q.entries[1].from, "P");
    EXPECT_EQ(q.entries[1].params, std::vector<std::string>{"m"});
    EXPECT_EQ(q.leased, "kv");
    EXPECT_FALSE(q.entries[0].always_leases);
    EXPECT_TRUE(q.entries[1].always_leases);
}

// The walkers over an entry's body, on statements read in an entry of queue `q`.
std::vector<ast::Stmt> body_of(std::string_view text) {
    // The setting places the block on the server side, in entry 0 of queue `q`. `block` then
    // parses a single `{ … }` body.
    testing::Setting s;
    s.side = Side::Server;
    s.queues = {"q"};
    s.pools = {{"kv", "a"}};
    s.entry = 0;
    Parser p = testing::parser_for(text, s);
    auto b = p.block();
    // A failed block is reported, and an empty body is returned so the comparison that follows
    // fails instead of crashing.
    EXPECT_TRUE(b.has_value()) << text << ": " << (b ? "" : b.error().message);
    return b ? std::move(*b) : std::vector<ast::Stmt>{};
}

// A body always leases only if every path reaches a lease. A lease inside an enclosing `hold`
// counts, and an `if` counts only when both arms lease. A one-armed `if`, a `loop`, a `fork`, a
// hold without a lease and an empty body all give false.
TEST(EntryWalkers, AlwaysLeases) {
    const struct {
        std::string_view body;
        bool leases;
    } cases[] = {
        {"{ hold kv (1) { } lease kv (1); }", true},
        {"{ hold a (1) { hold kv (1) { } lease kv (1); } }", true},
        {"{ if (x) { hold kv (1) { } lease kv (1); } else { hold kv (2) { } lease kv (2); } }", true},
        {"{ if (x) { hold kv (1) { } lease kv (1); } }", false},
        {"{ loop { hold kv (1) { } lease kv (1); } }", false},
        {"{ fork { hold kv (1) { } lease kv (1); } }", false},
        {"{ hold a (1) { } }", false},
        {"{ }", false},
    };
    for (const auto& c : cases) EXPECT_EQ(always_leases(body_of(c.body)), c.leases) << c.body;
}

TEST(EntryWalkers, CollectsSetsMarksAndLeasesOnceInOrder) {
    // Each list keeps a name's first appearance, in order, even when it comes from inside an `if`
    // arm, a `while`, a `fork` or a `choose`. `b` is set twice and `m` is marked twice, yet each
    // is listed once, and `kv` is leased twice but listed once before `a`.
    const Collected c = collect_entry(body_of(
        "{ set b = 1; if (x) { mark m; choose a in 2 by (1); } else { set b = 2; } while (x) { mark m; mark n; } "
        "hold kv (1) { fork { set c = 1; } } lease kv (1); hold a (1) { } lease a (1); hold kv (1) { } lease kv (2); }"));
    EXPECT_EQ(c.locals, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(c.marks, (std::vector<std::string>{"m", "n"}));
    EXPECT_EQ(c.leases, (std::vector<std::string>{"kv", "a"}));
}

TEST(EntryWalkers, PoolsNamedAndTheSplitOfReads) {
    const auto body = body_of("{ hold kv (u) reserve (r) reuse (z) { grow a (g); } cache (c) lease kv (l); "
                              "if (x) { set s = 1; shrink kv (h); } else { set s = 2; release a; } "
                              "while (w) { set t = 1; } run q (work); observe o = v; }");
    std::vector<std::string> named;
    for (const ast::Ref* r : pools_named(body)) named.push_back(r->name);
    // Repeats are kept. The order puts the hold's `lease kv` ahead of the `grow a` inside that
    // hold's body.
    EXPECT_EQ(named, (std::vector<std::string>{"kv", "kv", "a", "kv", "a"}));

    std::vector<std::string> visible;
    SplitReads split;
    split_reads(body, visible, split);
    const auto shown = [](const std::vector<const ast::Expr*>& exprs) {
        std::string out;
        for (const ast::Expr* e : exprs) out += testing::dump(*e) + " ";
        return out;
    };
    std::string header;
    for (const auto& [e, seen] : split.header) header += testing::dump(*e) + "/" + std::to_string(seen.size()) + " ";
    // The header reads are the hold's `u`, `r` and `z`. Each has an empty seen-set because nothing
    // is set before that hold.
    EXPECT_EQ(header, "u/0 r/0 z/0 ");
    // Everything outside a header comes in this order: the cache and lease after the hold first,
    // then the hold body's `g`, then the `if`, the `while`, `run` and `observe`.
    EXPECT_EQ(shown(split.other), "c l g x 1 h 2 w 1 work v ");
    EXPECT_TRUE(split.index.empty());
    // Both arms set `s`; what the `while` sets stays inside it.
    EXPECT_EQ(visible, std::vector<std::string>{"s"});
}

}  // namespace
}  // namespace vorn::frontend::parser
