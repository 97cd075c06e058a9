// The hidden-attribute check over parsed workload and server statements: reads refused before a
// run reveals them, with the hidden or derived subject, and the flow rules that decide it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/link/hidden.hpp"
#include "link_fixture.hpp"

namespace vorn::frontend::link::hidden_in_server {
namespace {

using testing::block_of;
using testing::expr_of;
using testing::shown;

// Suffix of every expected refusal below: each failing case appends it to the located message, so
// a change to the check's help text changes every expectation here.
const std::string kHelp =
    "\nhelp: an engine's request may generate a hidden attribute's tokens (`E (n, o);`: the model ends the run), "
    "cache by it at release and observe it, and decide on it once that run has ended; before, a decision on it is "
    "the scheduler reading what it cannot see";

// Setting for parsing server bodies; declaring stage `S` and engine `E` lets `run S (…)` and `E
// (…)` read as statements in the server text.
parser::testing::Setting server_side() {
    parser::testing::Setting s;
    s.side = parser::Side::Server;
    s.stages = {"S"};
    s.engines = {"E"};
    return s;
}

// The workload's blocks and the server's body, read from text; the session holds `session`
// with the server's statements spliced between markers.
struct Pair {
    // Names the check treats as hidden; a test may replace or clear the list after construction,
    // before calling `result`.
    std::vector<std::string> hidden{"out"};
    std::vector<ast::Stmt> init;
    std::vector<ast::Stmt> turn;
    std::vector<ast::Stmt> session;
    std::vector<ast::Stmt> server;
    // Per-engine admission expressions handed to the check; empty unless a test adds one, as
    // `EngineAdmission` does for `E`.
    Admissions admissions;

    // Only the server text is read in the server setting; init and turn use the default one, and
    // the turn defaults to an empty block.
    Pair(std::string_view init_text, std::string_view server_text, std::string_view turn_text = "{ }")
        : init(block_of(init_text)), turn(block_of(turn_text)), server(block_of(server_text, server_side())) {
        // The session is a turn, the opening server marker, a copy of each server statement, then
        // the closing marker; the same statements also go to the check separately as `server`.
        session.push_back(ast::Stmt{ast::Stmt::Turn{}});
        session.push_back(ast::Stmt{ast::Stmt::Server{true}});
        for (const ast::Stmt& s : server) session.push_back(s);
        session.push_back(ast::Stmt{ast::Stmt::Server{false}});
    }

    // Returns "passes" on success, else the refusal with its line and column, so each expectation
    // compares one string.
    std::string result() const {
        auto r = check(init, turn, session, server, hidden, admissions);
        return r ? "passes" : shown(r.error());
    }
};

// Columns point at the refused read: in `{ if (out > 10)` the `out` starts at column 7, and in the
// third case column 28 is the `out` in the `if`, not the one in the `run`. A `run` reveals `out`
// when its argument reads it on every evaluation; under `?:`, on the right of `&&`, or inside an
// `if` branch or a `fork`, it does not.
TEST(HiddenCheck, ServerReadsTable) {
    struct Case {
        const char* init;
        const char* server;
        std::string want;
    } cases[] = {
        {"{ }", "{ if (out > 10) { end; } }",
         "1:7: `out` is hidden from the scheduler, but the server's `if` reads it before a run reveals it" + kHelp},
        {"{ }", "{ run S (out); if (out > 10) { end; } }", "passes"},
        {"{ }", "{ run S (c ? out : 1); if (out > 10) { end; } }",
         "1:28: `out` is hidden from the scheduler, but the server's `if` reads it before a run reveals it" + kHelp},
        {"{ }", "{ run S (c && out); if (out > 10) { end; } }",
         "1:25: `out` is hidden from the scheduler, but the server's `if` reads it before a run reveals it" + kHelp},
        {"{ set est = out * 2; }", "{ while (est > 0) { end; } }",
         "1:10: `est` is set from the hidden `out` in the workload's init, but the server's while reads it before a "
         "run reveals it" +
             kHelp},
        {"{ }", "{ hold kv (out) { set q = 1; } }", "passes"},
        {"{ set est = out + 1; }", "{ hold kv (est) { set q = 1; } }",
         "1:12: `est` is set from the hidden `out` in the workload's init, but the server's admission reads it "
         "before a run reveals it" +
             kHelp},
        {"{ }", "{ if (1) { run S (out); } if (out > 1) { end; } }",
         "1:31: `out` is hidden from the scheduler, but the server's `if` reads it before a run reveals it" + kHelp},
        {"{ }", "{ fork { run S (out); } choose k in 2 by (out); }",
         "1:43: `out` is hidden from the scheduler, but the server's choice reads it before a run reveals it" + kHelp},
        {"{ }", "{ E (1, out); grow kv (out); }", "passes"},
        {"{ }", "{ set y = out; if (1) { set z = y; } load kv (z); }",
         "1:47: `z` is set from the hidden `out` in the server, but the server's allocation reads it before a run "
         "reveals it" +
             kHelp},
    };
    for (const Case& c : cases) EXPECT_EQ(Pair(c.init, c.server).result(), c.want) << c.server;
}

// Sources are listed sorted, `a` then `b`, though both the expression and the hidden list give `b`
// first.
TEST(HiddenCheck, DerivedSourcesInNameOrder) {
    Pair p("{ set est = b + a; }", "{ if (est) { end; } }");
    p.hidden = {"b", "a"};
    EXPECT_EQ(p.result(),
              "1:7: `est` is set from the hidden `a`, `b` in the workload's init, but the server's `if` reads it before "
              "a run reveals it" +
                  kHelp);
    // Once `run S (a)` reveals `a`, only `b` remains as a source; column 18 is the `est` in the
    // `if`.
    Pair q("{ set est = b + a; }", "{ run S (a); if (est) { end; } }");
    q.hidden = {"b", "a"};
    EXPECT_TRUE(q.result().starts_with("1:18: `est` is set from the hidden `b` in the workload's init,")) << q.result();
}

TEST(HiddenCheck, TurnBlockAndNoHidden) {
    // Taint set in the turn block is labelled `the workload's turn` in the message.
    Pair p("{ }", "{ while (n) { end; } }", "{ set n = out; }");
    EXPECT_TRUE(p.result().starts_with("1:10: `n` is set from the hidden `out` in the workload's turn, but the server's "
                                       "while"))
        << p.result();
    // With no hidden names the same statements pass, so the refusal comes only from `out` being
    // hidden.
    p.hidden.clear();
    EXPECT_EQ(p.result(), "passes");
}

TEST(HiddenCheck, EngineAdmission) {
    Pair p("{ set est = out; }", "{ E (1, est); }");
    EXPECT_EQ(p.result(), "passes") << "the output is read only when the admission reads `request.output`";
    // With that read added, the same program fails at column 9, the `est` in `E (1, est)`.
    p.admissions["E"].push_back(ast::Expr::var("request.output"));
    EXPECT_TRUE(p.result().starts_with("1:9: `est` is set from the hidden `out` in the workload's init, but the "
                                       "server's admission"))
        << p.result();
    // In the first position `est` is refused with no admission expression at all, at column 6.
    Pair q("{ set est = out; }", "{ E (est, 1); }");
    EXPECT_TRUE(q.result().starts_with("1:6: `est`")) << q.result();
}

// After the server's statements the workload forgets every entry, the hidden ones included, so a
// later `set` from `out` taints nothing; a `set` of `out` itself makes it a source again.
TEST(HiddenCheck, ClosingMarkerForgets) {
    for (const auto& [between, want] : {std::pair<std::string, bool>{"{ set est = out; }", true},
                                        std::pair<std::string, bool>{"{ set out = 1; set est = out; }", false}}) {
        Pair p("{ }", "{ if (est) { end; } }");
        // Copies the session after its turn; the session then runs turn, server, `between`, server
        // again, so the second pass sees what `between` set after the first closing marker.
        const std::vector<ast::Stmt> spliced(p.session.begin() + 1, p.session.end());
        for (ast::Stmt& s : block_of(between)) p.session.push_back(std::move(s));
        p.session.insert(p.session.end(), spliced.begin(), spliced.end());
        EXPECT_EQ(p.result() == "passes", want) << between << ": " << p.result();
    }
}

// `certain` keeps the sources read on every evaluation: both operands of `+`, only the left of
// `&&` and `||`, and only the condition of `?:` unless a name appears in both arms, as `a` does in
// `1 ? a + b : a`.
TEST(HiddenFlow, CertainSources) {
    Taint t;
    t.origins.emplace("a", unrevealed("a"));
    t.origins.emplace("b", unrevealed("b"));
    struct Case {
        const char* text;
        Names want;
    } cases[] = {
        {"a + b", {"a", "b"}},     {"a && b", {"a"}},          {"b || a", {"b"}},
        {"a ? b : 1", {"a"}},      {"1 ? a + b : a", {"a"}},   {"cost(a, b)", {"b"}},
        {"max(a, 1)", {"a"}},      {"sum i in a (b)", {"a"}},  {"~exp(b)", {"b"}},
        {"-a", {"a"}},             {"3", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(certain(expr_of(c.text), t), c.want) << c.text;
    // Unlike `certain`, `origins` gathers the names of both arms, labelled with the given place.
    const Origins o = origins(expr_of("x > 0 ? a : b"), t, "here");
    EXPECT_EQ(o, (Origins{"here", {"a", "b"}, {}, true}));
}

// Joining two path states intersects the revealed names, `{h, k}` with `{k}` giving `{k}`; an
// entry on both sides unions its sources, `h` getting `{h, k}` with `s`'s place; entries on one
// side only, `x` and `y`, are kept; the third field comes out empty in each result here.
TEST(HiddenFlow, JoinMergesBothPaths) {
    Taint d;
    d.origins["h"] = unrevealed("h");
    d.origins["x"] = Origins{"the server", {"h"}, {"h"}, true};
    d.revealed = {"h", "k"};
    Taint s;
    s.origins["h"] = Origins{"the workload's turn", {"k"}, {"k"}, true};
    s.origins["y"] = Origins{"the server", {"k"}, {"k"}, true};
    s.revealed = {"k"};
    join(d, s);
    EXPECT_EQ(d.revealed, Names{"k"});
    EXPECT_EQ(d.origins["h"], (Origins{"the workload's turn", {"h", "k"}, {}, true}));
    EXPECT_EQ(d.origins["x"], (Origins{"the server", {"h"}, {}, true}));
    EXPECT_EQ(d.origins["y"], (Origins{"the server", {"k"}, {}, true}));
}

}  // namespace
}  // namespace vorn::frontend::link::hidden_in_server
