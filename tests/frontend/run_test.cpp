// `run` statements and stage references: the stages, mode, work clause and growing pool a `run`
// reads into, the work clause's refusals in their order and places, std/share's policies, the
// stage named after `on` and the stage that plays a role, stage kinds, and the refusal of a name
// a queue entry reads as a number.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using namespace testing;

// Drives the parser's readers for run statements, stage kinds and stage references with short
// texts. Each result is compared with an expected rendering or a `line:col: message` refusal.
// Whole statements go through check under a Setting. The other tests build a Parser on a fragment,
// set the fields that reader consults (link_serve, stage_names, queues) and call it directly.
// kServing sets entry 0 with a serving list of {0}: under it a stageless `run (w);` reads as a run
// of stage q, while under kEntry the same text is refused because queue q has no serve.
const Setting kServing{
    .side = Side::Server, .queues = {"q", "r"}, .pools = {{"kv"}, {"kv"}}, .entry = 0, .serving = {0}};

// Renderings list the fields in a fixed order (stages, work, policy, latency, growing pool),
// whatever order the clause was written in. In the third text latency precedes share, but in the
// output it follows it.
TEST(RunStatements, ReadIntoTheirFields) {
    check({
        {"{ run S (w); }", kOther, "Run S (w)"},
        {"{ run A, B (w, share = share.maxmin); }", kShare, "Run A, B (w, maxmin)"},
        {"{ run S[i], T (w, latency = 2, share = share.bottleneck) growing kv; }", kShare,
         "Run S[i], T (w, bottleneck, latency 2) growing kv"},
        {"{ run E decode (w); run E prefill (w + 1, latency = 1); }", kOther,
         "Run E decode (w); Run E prefill ((w + 1), latency 1)"},
        {"{ run (w); }", kServing, "Run q (w)"},
        {"{ run S (1) growing q.kv; }", kEntry, "Run S (1) growing q.kv"},
    });
}

// Each column points at the token to blame. That is the clause's opening parenthesis when the
// number of stages and the share disagree, the second of a duplicated option, an unknown option or
// value, the policy name after `share.`, or `share.` itself when std/share is not used. several
// and one are message tails that follow the quoted stage list, whose indexes show as `…`.
TEST(RunStatements, RefusalsAtTheirPlaces) {
    const std::string several =
        "` holds several stages at once: name how their flows divide them, `(w, share = share.maxmin)` or "
        "`(w, share = share.bottleneck)` (`use \"std/share\";`)";
    const std::string one =
        "` holds one stage: a `share` divides the stages a job holds at once, and a job on a shared stage takes its "
        "fabric's";
    const std::string policies = "`share.maxmin` or `share.bottleneck`";
    check({
        {"{ run A, B (w); }", kShare, "1:12: `run A, B" + several},
        {"{ run S[i], T (w); }", kShare, "1:15: `run S[…], T" + several},
        {"{ run S (w, share = share.maxmin); }", kShare, "1:9: `run S" + one},
        // The whole clause is read before the share is refused.
        {"{ run S (w, latency = 2, share = share.maxmin); }", kShare, "1:9: `run S" + one},
        {"{ run S (w, latency = 2, share = share.maxmin, x); }", kShare,
         "1:48: `run S (w, …)` takes `share = …` and `latency = …`, found `x`"},
        {"{ run S (w, latency = 1, latency = 2); }", kOther, "1:26: `run S (w, …)`: `latency` twice"},
        {"{ run A, B (w, share = share.maxmin, share = share.fair); }", kShare,
         "1:52: std/share has no policy `fair`; it has " + policies},
        {"{ run A, B (w, share = share.maxmin, share = share.maxmin); }", kShare,
         "1:38: `run A, B (w, …)`: `share` twice"},
        {"{ run S (w, speed = 2); }", kOther, "1:13: `run S (w, …)` takes `share = …` and `latency = …`, found `speed`"},
        {"{ run S (w, 2); }", kOther, "1:13: `run S (w, …)` takes `share = …` and `latency = …`, found 2"},
        // Without `use "std/share";` the policy's name is not looked at.
        {"{ run S[i], T (w, share = share.fair); }", kOther, "1:27: `share.…` needs `use \"std/share\";`"},
        {"{ run A, B (w, share = maxmin); }", kShare,
         "1:24: a sharing policy is std/share's: " + policies + ", found `maxmin`"},
        {"{ run E (w) decode; }", kOther, "1:13: expected Semi, found `decode`"},
        {"{ run (w); }", kOther, "1:7: `run` names a stage: `run STAGE (X)`"},
        {"{ run (w); }", kEntry, "1:7: `run (…)` in queue `q`, which has no `serve`"},
        {"{ run S (w) growing r.kv; }", kEntry,
         "1:21: `growing r.kv`: `kv` is a pool of queue `r`, and only `r`'s entries hold it; call one (`r.verb (…)`)"},
    });
}

// Reads one stage kind and renders it followed by the token left under the cursor, so each row
// also checks where reading stops. A refusal renders as its message. link_serve is set first
// because it changes how `latency` is taken.
std::string kind_of(std::string_view text, bool link_serve = false) {
    Parser p = parser_for(text);
    p.link_serve = link_serve;
    auto kind = p.stage_kind();
    if (!kind) return display(kind.error());
    std::string out;
    if (const auto* f = std::get_if<ast::StageKind::Fifo>(&kind->v)) out = "Fifo(" + testing::dump(f->servers) + ")";
    if (const auto* s = std::get_if<ast::StageKind::Ps>(&kind->v)) out = "Ps(" + testing::dump(s->capacity) + ")";
    if (std::holds_alternative<ast::StageKind::Delay>(kind->v)) out = "Delay";
    return out + " then " + lexer::display(p.current().tok);
}

// A bare fifo defaults to one server, while ps needs a parenthesised capacity. `step` and
// `latency` are refused with a pointer to where they belong.
TEST(StageKinds, KindsAndTheirRefusals) {
    const std::pair<const char*, std::string> cases[] = {
        {"fifo;", "Fifo(1) then Eof"},
        {"fifo (4);", "Fifo(4) then Eof"},
        {"ps (2 * c);", "Ps((2 * c)) then Eof"},
        {"delay;", "Delay then Eof"},
        {"ps;", "1:3: expected LParen, found Semi"},
        {"fifo (2) x", "1:10: expected Semi, found `x`"},
        {"lifo;", "1:1: unknown stage kind `lifo`"},
        {"3;", "1:1: unknown stage kind 3"},
        {"step;",
         "1:1: `step` is an engine's: write `device D { … }` and `engine NAME on D { tokens cap B; scheduler { … } "
         "worker { forward (T); } }`, in a queue `engine on D { … }` (docs/language.md, Engines on devices)"},
        {"delay latency (1);",
         "1:7: `latency` belongs to the `serve` of a queue that plays `link`: a link's fixed wait"},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(kind_of(text), outcome) << text;
    // In a link's `serve` the kind stops at `latency`, which the declaration reads.
    EXPECT_EQ(kind_of("delay latency (1);", true), "Delay then `latency`");
}

// declared_stage checks the name after `on` against stage_names. A near miss (lnk for link) gets a
// did-you-mean help, a distant one (zzzz) gets the help to declare it above, and a declared name
// keeps its index. The word passed in is the keyword the messages quote.
TEST(StageReferences, StageNamedAfterOnIsDeclaredAbove) {
    const std::vector<std::string> stages = {"link", "prefill_pool"};
    const std::pair<const char*, std::string> cases[] = {
        {"lnk", "1:1: `transfer on lnk`: no stage `lnk` is declared above\nhelp: did you mean stage `link`?"},
        {"zzzz", "1:1: `transfer on zzzz`: no stage `zzzz` is declared above\nhelp: declare the stage above this statement"},
        {"link[2]", "link[2]"},
    };
    for (const auto& [text, outcome] : cases) {
        Parser p = parser_for(text);
        p.stage_names = stages;
        auto r = p.declared_stage("transfer");
        EXPECT_EQ(r ? testing::dump(*r) : display(r.error()), outcome) << text;
    }
}

// role_stage looks for the one stage whose name plays the role: link or transfer for transfer, and
// only tool for tool. Two candidates are refused with a list of them, and no candidate is refused
// with the names that would play it.
TEST(StageReferences, RoleStageIsTheOneThatPlaysIt) {
    struct RoleCase {
        std::vector<std::string> stages;
        bool tool;
        std::string outcome;
    };
    const RoleCase cases[] = {
        {{"a", "link"}, false, "link"},
        {{"transfer", "b"}, false, "transfer"},
        {{"link", "a", "transfer"}, false, "1:1: several stages play `transfer` (link, transfer): write `transfer on STAGE (...)`"},
        {{"a"}, false,
         "1:1: no stage declared above plays `transfer`: name a stage `link` or `transfer`, or write `transfer on "
         "STAGE (...)`"},
        {{"tool", "link"}, true, "tool"},
        {{"link"}, true, "1:1: no stage declared above plays `tool`: name a stage `tool`, or write `tool on STAGE (...)`"},
    };
    for (const RoleCase& c : cases) {
        const char* keyword = c.tool ? "tool" : "transfer";
        Parser p = parser_for(keyword);
        p.stage_names = c.stages;
        auto r = p.role_stage(c.tool, keyword);
        EXPECT_EQ(r ? *r : display(r.error()), c.outcome) << c.outcome;
    }
}

// place_refusal judges a name that entry get of queue q reads as a number. q's pool kv and q's own
// name, taken as its stage, get a hint of what to read instead. A pool from the separate list, a
// declared stage, another queue, or that queue's pool gets the across-queues refusal. An unknown
// name gives none.
TEST(StageReferences, NameAnEntryReadsAsANumber) {
    Parser p = parser_for("");
    p.queues.push_back(queue::QueueDecl{.name = "q", .pools = {"kv"}});
    p.queues.push_back(queue::QueueDecl{.name = "r", .pools = {"cache"}});
    p.stage_names = {"s"};
    std::vector<ast::PoolDecl> pools(1);
    pools[0].name = "global";
    const std::string across = "`, which is not a pool or stage of `q`: a queue sees its own; the deployment reads across queues";
    const std::pair<const char*, std::string> cases[] = {
        {"kv", "`q.get` reads `kv` as a number, but a pool is none: read `queued(kv)` or `holders(kv)`"},
        {"q", "`q.get` reads `q` as a number, but a stage is none: read `budget_left(q)` or `work(q)`"},
        {"global", "`q.get` reads `global" + across},
        {"s", "`q.get` reads `s" + across},
        {"r", "`q.get` reads `r" + across},
        {"cache", "`q.get` reads `cache" + across},
        {"x", "none"},
    };
    for (const auto& [name, outcome] : cases) {
        EXPECT_EQ(p.place_refusal(pools, p.queues[0], "get", name).value_or("none"), outcome) << name;
    }
}

}  // namespace
}  // namespace vorn::frontend::parser
