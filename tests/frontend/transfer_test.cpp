// `transfer` and `tool` statements: the stage each finds (by role, after `on`, the supplied
// `tool`, the NICs' placeholder in an entry with a source), the work wrapped in `cost`, the Load
// and Release of a transfer, the latency a transfer takes from a link's `serve`, and the
// refusals in their order and places.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using namespace testing;

// Each Setting lists the stages declared above the statement. A plain `transfer` finds its stage
// by role, a stage named `link` or `transfer`, so kLink resolves it to `link`.
const Setting kLink{.stages = {"link"}};
const Setting kTool{.stages = {"tool"}};
// Two stages both play `transfer` here, so a plain `transfer` has no single stage and is refused
// until `on` names one.
const Setting kBoth{.stages = {"link", "transfer"}};
// On the session side with no `tool` stage declared, a plain `tool` still runs on a stage named
// `tool`, as the session test below shows.
const Setting kSessionNoTool{.side = Side::Session, .stages = {"link"}};
// `use_share` allows `share = share.maxmin` in the work clause, and `l2` gives `transfer on` a
// second stage to hold alongside `link`.
const Setting kShareLinks{.stages = {"link", "l2"}, .use_share = true};

// A transfer reads as three statements: Run on the stage with the work wrapped as cost(stage, w),
// Load of the destination with its count, and Release of the source. A member index is carried
// onto the stage and into the cost, as in `link[i]`, and the work needs no parentheses when it is
// one bare expression.
TEST(TransferStatements, ReadIntoRunLoadAndRelease) {
    // Each case is the block's text, the setting it is read under, and the expected dump, or for a
    // refusal the expected placed message.
    check({
        {"{ transfer (w) from P to Q (n); }", kLink, "Run link (cost(link, w)); Load Q (cost(Q, n)); Release P"},
        {"{ transfer[i] (w + 1) from P[j] to Q (2); }", kLink,
         "Run link[i] (cost(link[i], (w + 1))); Load Q (cost(Q, 2)); Release P[j]"},
        {"{ transfer on l2 (w) from P to Q (n); }", kShareLinks, "Run l2 (cost(l2, w)); Load Q (cost(Q, n)); Release P"},
        {"{ transfer on link, l2 (w, share = share.maxmin) from P to Q (n); }", kShareLinks,
         "Run link, l2 (cost(link, l2, w), maxmin); Load Q (cost(Q, n)); Release P"},
        {"{ transfer (w, latency = 3) from P to Q (n); }", kLink,
         "Run link (cost(link, w), latency 3); Load Q (cost(Q, n)); Release P"},
        // A comma nested one level deeper leaves the work one expression.
        {"{ transfer (max(a, b)) from P to Q (n); }", kLink,
         "Run link (cost(link, max(a, b))); Load Q (cost(Q, n)); Release P"},
        {"{ transfer w from P to Q (n); }", kLink, "Run link (cost(link, w)); Load Q (cost(Q, n)); Release P"},
    });
}

// The first refusal is the missing `from P to Q (n)`, reported at the `transfer` keyword (1:3)
// before any later clause is examined. That is why `growing` without `from` draws the
// from-message, and only `growing` together with `from` draws its own.
TEST(TransferStatements, RefusalsInTheirOrder) {
    // The help ends with a `run` form that repeats the statement's stage, writing `link[…]` when
    // the transfer had a member index.
    const std::string without =
        "`transfer` without `from P to Q (n)`: a KV transfer leaves the lease (or hold) on P and enters the hold on "
        "Q\nhelp: write `transfer (w) from P to Q (n);`, or ";
    // Columns are 1-based over the text. In "{ transfer (w) from P into Q (n); }", `transfer`
    // spans 3–10, `from` 16–19, `P` is 21, so `into` starts at 23.
    check({
        {"{ transfer (w); }", kLink, "1:3: " + without + "`run link (cost(link, w));` for a link that only takes time"},
        {"{ transfer[2] (w) to Q (n); }", kLink,
         "1:3: " + without + "`run link[…] (cost(link, w));` for a link that only takes time"},
        // Without `from`, the `growing` clause is not what is refused.
        {"{ transfer (w) growing P; }", kLink,
         "1:3: " + without + "`run link (cost(link, w));` for a link that only takes time"},
        {"{ transfer (w) growing P from P to Q (n); }", kLink,
         "1:3: `transfer … from P to Q`: a transfer does not grow a pool"},
        {"{ transfer (w) from P into Q (n); }", kLink, "1:23: expected `to`, found `into`"},
        {"{ transfer (w) from P to Q; }", kLink, "1:27: expected LParen, found Semi"},
        {"{ transfer (w) from P to Q (n) }", kLink, "1:32: expected Semi, found RBrace"},
        {"{ transfer (w) from P to Q (n); }", kBoth,
         "1:3: several stages play `transfer` (link, transfer): write `transfer on STAGE (...)`"},
        {"{ transfer (w) from P to Q (n); }", kOther,
         "1:3: no stage declared above plays `transfer`: name a stage `link` or `transfer`, or write `transfer on "
         "STAGE (...)`"},
        {"{ transfer on lnk (w) from P to Q (n); }", kLink,
         "1:15: `transfer on lnk`: no stage `lnk` is declared above\nhelp: did you mean stage `link`?"},
        {"{ transfer on link, l2 (w) from P to Q (n); }", kShareLinks,
         "1:24: `transfer on link, l2` holds several stages at once: name how their flows divide them, `(w, share = "
         "share.maxmin)` or `(w, share = share.bottleneck)` (`use \"std/share\";`)"},
    });
}

// A parser over `text` reading the entry `verb` of queue `q`, which takes KV `from` its source
// `src` and may declare a NIC and a link-style `serve` latency.
Parser entry_parser(std::string_view text, bool nic, bool from) {
    // The queue's NIC flag, the entry's source and the stage names are set after the parser is
    // built and before block() reads, so the reading sees them.
    Parser p = parser_for(text, kEntry);
    p.queues[0].has_nic = nic;
    if (from) p.entry->from = "src";
    // Only `link` is declared, so whenever the placeholder does not apply, the transfer falls back
    // to `link` by its role.
    p.stage_names = {"link"};
    return p;
}

// Either outcome comes back as one string, so each test compares a dump and a refusal the same
// way.
std::string read_entry(std::string_view text, bool nic, bool from) {
    Parser p = entry_parser(text, nic, from);
    auto body = p.block();
    return body ? dump(*body) : display(body.error());
}

// @pull is used only when the queue has a NIC and the entry has a source. Its Run carries the work
// bare, `(w)`, with no cost(…) wrapper, while Load and Release are read as usual.
TEST(TransferStatements, AnEntryWithASourceAndANicRunsOnThePlaceholder) {
    EXPECT_EQ(read_entry("{ transfer (w) from src to kv (n); }", true, true),
              "Run @pull (w); Load kv (cost(kv, n)); Release src");
    // Without a NIC, or without a source, the transfer runs on its role's stage.
    EXPECT_EQ(read_entry("{ transfer (w) from src to kv (n); }", false, true),
              "Run link (cost(link, w)); Load kv (cost(kv, n)); Release src");
    // With no entry source, `from p` names an ordinary pool. It is neither refused nor routed to
    // the placeholder.
    EXPECT_EQ(read_entry("{ transfer (w) from p to kv (n); }", true, false),
              "Run link (cost(link, w)); Load kv (cost(kv, n)); Release p");
    // Naming a stage or a member leaves the placeholder aside.
    EXPECT_EQ(read_entry("{ transfer on link (w) from src to kv (n); }", true, true),
              "Run link (cost(link, w)); Load kv (cost(kv, n)); Release src");
}

// Both source refusals point at column 21, the name after `from`. A member index on the source
// counts as a different source, and the message shows only its base name `src`.
TEST(TransferStatements, ThePlaceholderTakesFromTheSourceAndTakesNoOptions) {
    EXPECT_EQ(read_entry("{ transfer (w) from other to kv (n); }", true, true),
              "1:21: `transfer … from other`: a read takes from the entry's source, `from src`");
    EXPECT_EQ(read_entry("{ transfer (w) from src[0] to kv (n); }", true, true),
              "1:21: `transfer … from src`: a read takes from the entry's source, `from src`");
    // These refusals sit at the statement (1:3) rather than at the option, because the NIC
    // relation supplies `latency` and `share` itself.
    const std::string nics =
        "1:3: `transfer … from src` runs over the NICs of its KV-copy relation, whose `latency` and `share` it takes: "
        "write them on the relation, `kvt.nixl_pull (…)` or `kvt.nixl_push (…)`";
    EXPECT_EQ(read_entry("{ transfer (w, latency = 1) from src to kv (n); }", true, true), nics);
    EXPECT_EQ(read_entry("{ transfer (w, share = share.maxmin) from src to kv (n); }", true, true), nics);
    // Any other option is the work clause's to refuse.
    EXPECT_EQ(read_entry("{ transfer (w, speed = 1) from src to kv (n); }", true, true),
              "1:16: `transfer (w, …)` takes `share = …` and `latency = …`, found `speed`");
}

TEST(TransferStatements, ALinkQueuesServeLatencyIsTheTransfers) {
    // Queues `a` and `b` carry a latency expression, while stage `c` has no queue, so no serve
    // latency can come from it.
    const auto read = [](std::string_view text) {
        Parser p = parser_for(text, kOther);
        for (const char* name : {"a", "b"}) {
            queue::QueueDecl q;
            q.name = name;
            q.latency = ast::Expr::var(std::string(name) + ".latency.time");
            p.queues.push_back(std::move(q));
        }
        p.stage_names = {"a", "b", "c"};
        p.use_share = true;
        auto body = p.block();
        return body ? dump(*body) : display(body.error());
    };
    // A single named stage with a queue latency passes that expression into the Run as `latency
    // a.latency.time`.
    EXPECT_EQ(read("{ transfer on a (w) from P to Q (n); }"),
              "Run a (cost(a, w), latency a.latency.time); Load Q (cost(Q, n)); Release P");
    // With several stages, the latencies of those that have one are added in the order named,
    // skipping `c`: `on c, a, b` gives (a.latency.time + b.latency.time).
    EXPECT_EQ(read("{ transfer on c, a, b (w, share = share.maxmin) from P to Q (n); }"),
              "Run c, a, b (cost(c, a, b, w), maxmin, latency (a.latency.time + b.latency.time)); Load Q (cost(Q, n)); "
              "Release P");
    // `c` has no serve latency, so the Run carries none.
    EXPECT_EQ(read("{ transfer on c (w) from P to Q (n); }"), "Run c (cost(c, w)); Load Q (cost(Q, n)); Release P");
    // An explicit `latency` is refused as soon as any named stage has a serve latency, here `b`,
    // even though `c` has none.
    EXPECT_EQ(read("{ transfer on c, b (w, latency = 1, share = share.maxmin) from P to Q (n); }"),
              "1:3: `transfer on c, b` names a `latency` and `b`'s `serve` has one: the wait is written once, on the "
              "link or on the transfer");
}

// `tool` reads like the Run part of a transfer, with no from/Load/Release. `growing` is kept on
// the Run, and a stage is found either by role or by `on`.
TEST(ToolStatements, RunTheirStage) {
    check({
        {"{ tool (3); }", kTool, "Run tool (cost(tool, 3))"},
        {"{ tool[k] (w) growing kv; }", kTool, "Run tool[k] (cost(tool[k], w)) growing kv"},
        {"{ tool on link (w, latency = 2); }", kLink, "Run link (cost(link, w), latency 2)"},
        // A tool's latency is its own; serve latencies play no part.
        {"{ tool (w, latency = 2); }", kTool, "Run tool (cost(tool, w), latency 2)"},
        {"{ tool (3); }", kOther,
         "1:3: no stage declared above plays `tool`: name a stage `tool`, or write `tool on STAGE (...)`"},
        {"{ tool (3) }", kTool, "1:12: expected Semi, found RBrace"},
    });
}

// The session falls back to the supplied `tool` stage and records, in `tool_at`, the token index
// of the first such use only.
TEST(ToolStatements, TheSessionRunsOnTheSuppliedStageAndRecordsItsFirstUse) {
    Parser p = parser_for("{ set a = 1; tool (3); tool (4); }", kSessionNoTool);
    auto body = p.block();
    ASSERT_TRUE(body.has_value()) << display(body.error());
    EXPECT_EQ(dump(*body), "Set a = 1; Run tool (cost(tool, 3)); Run tool (cost(tool, 4))");
    ASSERT_TRUE(p.tool_at.has_value());
    // The first `tool` is at column 14: "{ set a = 1; " fills columns 1–13.
    EXPECT_EQ(p.tokens[*p.tool_at].col, 14u);

    // A declared `tool`, a member index or `on` leave the supplied stage aside.
    for (const auto& [text, stages] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"{ tool (3); }", {"tool"}}, {"{ tool[0] (3); }", {"link"}}, {"{ tool on link (3); }", {"link"}}}) {
        // For `tool[0]` with only `link` declared, the member index disables the supplied stage,
        // so role lookup fails. `on link` names its stage, and a declared `tool` is found by role.
        Parser q = parser_for(text, Setting{.side = Side::Session, .stages = stages});
        auto read = q.block();
        EXPECT_FALSE(q.tool_at.has_value()) << text;
        // Only the case that has `link` declared and no `on` is expected to fail, and that case is
        // the indexed `tool[0]`.
        if (stages.front() == "link" && text.find("on") == std::string::npos) {
            ASSERT_FALSE(read.has_value()) << text;
            EXPECT_EQ(display(read.error()),
                      "1:3: no stage declared above plays `tool`: name a stage `tool`, or write `tool on STAGE (...)`");
        } else {
            EXPECT_TRUE(read.has_value()) << text;
        }
    }
}

}  // namespace
}  // namespace vorn::frontend::parser
