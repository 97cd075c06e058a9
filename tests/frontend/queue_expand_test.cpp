// Queue expansion: calls replaced by their entries' statements with arguments, member and source
// substituted, nested calls, the cycle and size refusals, the gateway's route markers, the pull
// over the NICs of a KV-copy relation and the source member recorded before an engine request.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/queue.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using ast::Ref;
using ast::Stmt;

// A parser that has read `items` one by one, as items inside `fn main`, without the steps after
// the last token: its queues and the server's body are left as read.
struct Read {
    Parser p;
    std::optional<ParseError> error;
};

Read read_items(std::string_view items) {
    auto tokens = lexer::lex(items);
    EXPECT_TRUE(tokens.has_value());
    Read r{Parser(std::move(*tokens)), std::nullopt};
    ast::Program program;
    while (!r.p.current().tok.is(lexer::TokKind::Eof)) {
        if (auto st = r.p.item(program, true); !st) {
            r.error = st.error();
            break;
        }
    }
    return r;
}

std::string shown(const queue::ExpandError& e) {
    return std::to_string(e.span.line) + ":" + std::to_string(e.span.col) + ": " + e.message;
}

// The server's body of `items` after expansion: its statements, or "line:col: message".
std::string expanded(std::string_view items) {
    Read r = read_items(items);
    if (r.error) return "unparsed: " + display(*r.error);
    if (!r.p.server_body) return "no server";
    std::vector<Stmt> body = r.p.server_body->statements;
    if (auto done = queue::expand(body, r.p.queues); !done) return shown(done.error());
    return testing::dump(body);
}

// A text and what its server's body expands to: the statements, or "line:col: message".
struct Case {
    std::string items;
    std::string outcome;
};

void check(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(expanded(c.items), c.outcome) << c.items;
}

// `items` with a pull over the NICs, as the transfer statement reads one, put first in the body
// of entry `entry` of queue `queue`; then the server's body expanded.
std::string pulled(std::string_view items, std::string_view queue, std::size_t entry) {
    Read r = read_items(items);
    if (r.error) return "unparsed: " + display(*r.error);
    const auto q = std::ranges::find(r.p.queues, queue, &queue::QueueDecl::name);
    if (q == r.p.queues.end() || entry >= q->entries.size()) return "no such entry";
    std::vector<Stmt>& body = q->entries[entry].body;
    Stmt::Run pull;
    pull.stage = Ref{diagnostic::Span{1, 1, 8}, "@pull", {}};
    pull.work = Expr::var("n");
    pull.latency = Expr::num(7);  // what the statement wrote; the relation's replaces it
    body.insert(body.begin(), Stmt{std::move(pull)});
    std::vector<Stmt> server = r.p.server_body->statements;
    if (auto done = queue::expand(server, r.p.queues); !done) return shown(done.error());
    return testing::dump(server);
}

const std::string kUses = "use \"std/kvt\"; use \"std/share\";\n";
// A prefill queue P, and a family PF of two, whose entries lease their pool `kv`, with NICs.
const std::string kP =
    "queue P : prefill { pool kv { cap 10; } serve fifo; nic ps(1); prefill (n) { hold kv (n) { } lease kv (n); } }\n";
const std::string kPF =
    "queue PF[2] : prefill { pool kv { cap 10; } serve fifo; nic ps(1); prefill (n) { hold kv (n) { } lease kv (n); } "
    "}\n";

// A family Q of two whose `prefill` entry has `body`, called as `Q[i].prefill (x + 1)`; the
// errors stand at the call's queue, 2:10.
std::string in_family(std::string_view body) {
    return "queue Q[2] : prefill { pool kv { cap 10; } serve fifo; prefill (n) { " + std::string(body) +
           " } }\nserver { Q[i].prefill (x + 1); }";
}
// The same with a single queue Q called as `Q.prefill (x + 1)`.
std::string in_single(std::string_view body) {
    return "queue Q : prefill { pool kv { cap 10; } serve fifo; prefill (n) { " + std::string(body) +
           " } }\nserver { Q.prefill (x + 1); }";
}

TEST(QueueExpansion, SubstitutionInAFamilyMember) {
    const Case cases[] = {
        // A parameter is its argument; a local is the request's attribute `Q.x`; `self` the member.
        {in_family("set y = n * 2;"), "Set Q.y = ((x + 1) * 2)"},
        {in_family("set y = 1; set z = y + 1;"), "Set Q.y = 1; Set Q.z = (Q.y + 1)"},
        {in_family("set k = self;"), "Set Q.k = i"},
        {in_family("choose c in 3 by (n);"), "Choose Q.c in 3 by ((x + 1))"},
        {in_family("observe lat = n;"), "Observe lat = (x + 1)"},
        // An own pool is the member's pool, the own stage the member.
        {in_family("hold kv (n) { run Q (n); }"), "Hold Q.kv[i] ((x + 1)) {Run Q[i] ((x + 1))}"},
        {in_family("set w = queued(kv);"), "Set Q.w = queued(Q.kv[i])"},
        // `cost` keeps its resources references; a parameter as the amount becomes its value.
        {in_family("set c = cost(kv, n);"), "Set Q.c = cost(Q.kv[i], (x + 1))"},
        // A parameter passed where a reference stands becomes its argument.
        {in_family("set w = queued(n);"), "Set Q.w = queued((x + 1))"},
        {in_family("mark done;"), "Set Q.done = now"},
        // An aggregate's own index is kept, and its reads in the body are untouched.
        {in_family("set y = max j in 2 (j + n);"), "Set Q.y = max j in 2 ((j + (x + 1)))"},
        // Every part of a hold and a run: pools, amounts, prefix, reuse, cache, lease, stages.
        {in_family("hold kv (n) reserve (n + 1) prefix (serial: n) reuse (n) { } cache (n) lease kv (n);"),
         "Hold Q.kv[i] ((x + 1)) reserve (((x + 1) + 1)) prefix (serial: (x + 1)) reuse ((x + 1)) {} cache ((x + 1)) "
         "lease Q.kv[i] ((x + 1))"},
        {"use \"std/share\"; stage S : fifo(1);\n" +
             in_family("run Q, S (n, share = share.bottleneck, latency = n) growing kv;"),
         "Run Q[i], S ((x + 1), bottleneck, latency (x + 1)) growing Q.kv[i]"},
        // A definition's statements, and the arguments its expansion keeps unread, are substituted.
        {"def bump(a) { set z = a; }\n" + in_family("bump(n + self);"), "Set Q.z = ((x + 1) + i)"},
        {"def put(a, b) { set z = a; }\n" + in_family("put(1, n + self);"), "Unread(((x + 1) + i)); Set Q.z = 1"},
        {in_family("if (n > 1) { set y = 1; } else { loop { set z = n; } }"),
         "Branch ((x + 1) > 1) {Set Q.y = 1} else {Loop {Set Q.z = (x + 1)}}"},
        // The member is the call's: an own pool or stage with an index of its own is refused.
        {in_family("hold kv[0] (1) { }"), "2:10: `kv[…]` inside queue `Q`: an own pool is the member's; write `kv`"},
        {in_family("run Q[0] (1);"), "2:10: `Q[…]` inside queue `Q`: the own stage is the member's; write `Q`"},
        {in_family("Q[0].prefill (n);"), "2:10: `Q[…]` inside queue `Q`: the own stage is the member's; write `Q`"},
        {in_family("set y = sum n in 2 (n);"),
         "2:10: `sum n in` inside queue `Q`: `n` is a name of the entry; give the index its own"},
        {in_family("set y = 1; set z = min y in 2 (1);"),
         "2:10: `min y in` inside queue `Q`: `y` is a name of the entry; give the index its own"},
        {in_family("set z = max self in 2 (1);"),
         "2:10: `max self in` inside queue `Q`: `self` is a name of the entry; give the index its own"},
    };
    check(cases);
}

TEST(QueueExpansion, SubstitutionInASingleQueue) {
    const Case cases[] = {
        {in_single("hold kv (n) { run Q (1); }"), "Hold Q.kv ((x + 1)) {Run Q (1)}"},
        {in_single("set w = queued(kv) + n;"), "Set Q.w = (queued(Q.kv) + (x + 1))"},
        {in_single("set k = self;"), "2:10: `self` inside queue `Q`, which is not a family"},
    };
    check(cases);
}

TEST(QueueExpansion, TheEntrysSourceIsTheKVTheCallResolved) {
    const auto reader = [](std::string_view source, std::string_view body, std::string_view from) {
        return kP + kPF + "queue D : decode { pool kv { cap 10; } serve fifo; decode (n) from " + std::string(source) +
               " { " + std::string(body) + " } }\nserver { D.decode (1) from " + std::string(from) + "; }";
    };
    const Case cases[] = {
        {reader("P", "release P;", "P"), "Release P.kv"},
        {reader("PF", "release PF;", "PF[k + 1]"), "Release PF.kv[(k + 1)]"},
        {reader("P", "release P[0];", "P"), "4:10: `P` is the KV this request leased on `P`: it takes no index"},
        {reader("P", "set y = sum P in 2 (1);", "P"),
         "4:10: `sum P in` inside queue `D`: `P` is a name of the entry; give the index its own"},
    };
    check(cases);
}

TEST(QueueExpansion, NestedCallsAndRoutes) {
    const Case cases[] = {
        // A call inside an entry is expanded in its turn, with the outer substitution applied.
        {kP + "queue A : prefill { serve fifo; prefill (n) { P.prefill (n * 2); mark sent; } }\n"
              "server { A.prefill (x); }",
         "Hold P.kv ((x * 2)) {} lease P.kv ((x * 2)); Set A.sent = now"},
        // A route is bracketed by its markers; its sets are not qualified.
        {kP + "queue gw : gateway { route { set r = 1; P.prefill (new); } }\nserver { gw.route (); }",
         "Server(true); Route(gw); Set r = 1; Hold P.kv (new) {} lease P.kv (new); Route(); Server(false)"},
        {"queue gw : gateway { route { } }\nserver { set a = 1; gw.route (); set b = 2; }",
         "Set a = 1; Server(true); Route(gw); Route(); Server(false); Set b = 2"},
        // Calls in nested blocks are expanded where they stand.
        {kP + "server { if (a > 1) { P.prefill (1); } else { loop { P.prefill (2); } } }",
         "Branch (a > 1) {Hold P.kv (1) {} lease P.kv (1)} else {Loop {Hold P.kv (2) {} lease P.kv (2)}}"},
        // The agg entry of a queue may call its own decode entry: another entry, so no cycle.
        {kP + "queue D : decode, agg { pool kv { cap 10; } serve fifo; decode (n) from P { hold kv (n) { } } "
              "decode (n) { D.decode (n) from P; } }\nserver { D.decode (4); }",
         "Hold D.kv (4) {}"},
        // A link's transfer tail follows the expanded body.
        {kP + "queue L : link { pool to { cap 5; } serve fifo; transfer (n) { run L (n); } }\n"
              "server { L.transfer (3) from P to L.to (m); }",
         "Run L (3); Load L.to (cost(L.to, m)); Release P.kv"},
    };
    check(cases);
}

TEST(QueueExpansion, EntriesThatCallEachOtherInACycle) {
    const Case cases[] = {
        {"queue gw : gateway { route {\n gw.route (); } }\nserver { gw.route (); }",
         "2:2: `gw.route`: the entries call each other in a cycle"},
        {"queue A : prefill { serve fifo; prefill (n) { B.prefill (n); } }\n"
         "queue B : prefill { serve fifo; prefill (n) {\n  A.prefill (n); } }\nserver { A.prefill (1); }",
         "3:3: `A.prefill`: the entries call each other in a cycle"},
        // The member plays no part in the key.
        {"queue F[2] : prefill { serve fifo; prefill (n) { G.prefill (n); } }\n"
         "queue G : prefill { serve fifo; prefill (n) {\n F[0].prefill (n); } }\nserver { F[1].prefill (1); }",
         "3:2: `F.prefill`: the entries call each other in a cycle"},
    };
    check(cases);
}

TEST(QueueExpansion, SizeCountsNestedStatements) {
    const auto set = [] { return Stmt{Stmt::Set{"a", Expr::num(1)}}; };
    const std::vector<Stmt> two{set(), set()};
    const struct {
        std::vector<Stmt> statements;
        std::size_t size;
    } cases[] = {
        {{}, 0},
        {{set(), Stmt{Stmt::End{}}}, 2},
        {{Stmt{Stmt::Hold{{}, std::nullopt, two, std::nullopt, std::nullopt, std::nullopt}}}, 3},
        {{Stmt{Stmt::Branch{Expr::num(1), two, {Stmt{Stmt::Loop{two}}}}}}, 6},
        {{Stmt{Stmt::While{Expr::num(1), two}}, Stmt{Stmt::Fork{{Stmt{Stmt::Fork{two}}}}}}, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(queue::size(c.statements), c.size) << testing::dump(c.statements);
}

TEST(QueueExpansion, TheCounterCountsEverySubstitutedBodyAtEveryDepth) {
    // Each call of A inserts A's two calls, then each of them B's hold and its body.
    Read r = read_items(kP + "queue B : prefill { pool b { cap 1; } serve fifo; prefill (n) { hold b (n) { set y = 1; } } }\n"
                             "queue A : prefill { serve fifo; prefill (n) { B.prefill (n); B.prefill (n + 1); } }\n"
                             "server { A.prefill (1); A.prefill (2); }");
    ASSERT_FALSE(r.error) << display(*r.error);
    std::vector<Stmt> body = r.p.server_body->statements;
    queue::CallStack stack;
    std::size_t counter = 0;
    ASSERT_TRUE(queue::expand_at(body, r.p.queues, stack, counter).has_value());
    EXPECT_EQ(counter, 2u * (2 + 2 * 2));
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(testing::dump(body), "Hold B.b (1) {Set B.y = 1}; Hold B.b ((1 + 1)) {Set B.y = 1}; Hold B.b (2) {Set B.y = 1}; "
                                   "Hold B.b ((2 + 1)) {Set B.y = 1}");
}

TEST(QueueExpansion, ExactlyTheLimitPassesAndOneMoreFails) {
    // B's body holds 1000 statements and the server calls it 100 times: 100000 inserted.
    std::string sets;
    for (int i = 0; i < 1000; ++i) sets += "set b = 1; ";
    std::string calls;
    for (int i = 0; i < 100; ++i) calls += "B.prefill (1);\n";
    const std::string queues = "queue B : prefill { serve fifo; prefill (n) { " + sets +
                               "} }\nqueue C : prefill { serve fifo; prefill (n) { set c = n; } }\n";
    Read r = read_items(queues + "server {\n" + calls + "C.prefill (1); }");
    ASSERT_FALSE(r.error) << display(*r.error);
    std::vector<Stmt> all = r.p.server_body->statements;
    std::vector<Stmt> limit(all.begin(), all.end() - 1);
    // Each expansion counts apart: the same body twice passes twice.
    for (int round = 0; round < 2; ++round) {
        std::vector<Stmt> body = limit;
        ASSERT_TRUE(queue::expand(body, r.p.queues).has_value());
        EXPECT_EQ(body.size(), queue::kMaxExpanded);
    }
    const auto over = queue::expand(all, r.p.queues);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(shown(over.error()),
              "104:1: `C.prefill`: the queue calls expand to more than 100000 statements; an entry that calls others "
              "more than once multiplies them");
}

// A reader D of P over a pull relation, with an engine whose requests record their source.
const std::string kEngine =
    "device g { kv cap 10; } pool kv on g { } nic ps(1); engine on g { tokens cap 100; worker { forward (1); } "
    "scheduler { advance running; admit waiting while (running.preempted == 0); } connector P { load (1); } }";
const std::string kReader = kUses + kP + "queue D : decode, agg { " + kEngine +
                            " decode (n) from P { D (n, 1); } decode (n) { D (n, 2); } }\n"
                            "kvt.nixl_pull (P, D, latency = 2, share = share.maxmin);\n"
                            "server { D.decode (1) from P; D.decode (3); }";

TEST(QueueExpansion, AnEngineRequestRecordsTheSourceMember) {
    // 0 for the single source queue, -1 without a source.
    EXPECT_EQ(expanded(kReader), "Set D.from = 0; Engine D (1, 1); Set D.from = -1; Engine D (3, 2)");
    // The member the call names for a family source; a queue that reads through no relation
    // records nothing.
    const std::string family = kUses + kPF + "queue R : decode { pool kv { cap 10; } serve fifo; nic ps(1); " +
                               "decode (n) from PF { Cost w = n; } }\nkvt.nixl_pull (PF, R, share = share.maxmin);\n" +
                               "server { R.decode (1) from PF[j]; }";
    Read r = read_items(family);
    ASSERT_FALSE(r.error) << display(*r.error);
    auto& entry = r.p.queues.back().entries.front().body;
    entry.push_back(Stmt{Stmt::Engine{Ref{std::nullopt, "E", {}}, Expr::var("n"), Expr::num(1)}});
    std::vector<Stmt> body = r.p.server_body->statements;
    ASSERT_TRUE(queue::expand(body, r.p.queues).has_value());
    EXPECT_EQ(testing::dump(body), "Declare R.w Cost; Set R.w = 1; Set R.from = j; Engine E (1, 1)");
    r.p.queues.back().takes.reset();
    body = r.p.server_body->statements;
    ASSERT_TRUE(queue::expand(body, r.p.queues).has_value());
    EXPECT_EQ(testing::dump(body), "Declare R.w Cost; Set R.w = 1; Engine E (1, 1)");
}

TEST(QueueExpansion, APullRunsOverTheRelationsNICs) {
    const std::string family_push = kUses + kPF + "queue R[2] : decode { pool kv { cap 10; } serve fifo; nic ps(1); " +
                                    "decode (n) from PF { } }\nkvt.nixl_push (PF, R, latency = 1, share = share.bottleneck);\n" +
                                    "server { R[i].decode (5) from PF[k]; }";
    const std::string no_relation = kUses + kP + "queue R : decode { pool kv { cap 10; } serve fifo; nic ps(1); " +
                                    "decode (n) from P { } }\nserver { R.decode (5) from P; }";
    const struct {
        std::string items;
        std::string queue;
        std::size_t entry;
        std::string outcome;
    } cases[] = {
        // A pull's poster is the reader, second; the relation's latency and share replace the written.
        {kReader, "D", 0,
         "Run P.nic, D.nic (cost(P.nic, D.nic, 1), maxmin, latency D.pull.time) poster 1; Set D.from = 0; "
         "Engine D (1, 1); Set D.from = -1; Engine D (3, 2)"},
        // A push's poster is the source, first; the members are the call's.
        {family_push, "R", 0,
         "Run PF.nic[k], R.nic[i] (cost(PF.nic, R.nic[i], 5), bottleneck, latency PF.push.time) poster 0"},
        {no_relation, "R", 0,
         "4:10: `R`'s `transfer` names no NIC and `R` pulls from no queue, nor is pushed to: declare "
         "`kvt.nixl_pull (SOURCE, R);` or `kvt.nixl_push (SOURCE, R);` (`use \"std/kvt\";`), or write `transfer on …`"},
        {kReader, "D", 1, "5:31: a read takes `from` the entry's source"},
    };
    for (const auto& c : cases) EXPECT_EQ(pulled(c.items, c.queue, c.entry), c.outcome) << c.items;
}

}  // namespace
}  // namespace vorn::frontend::parser
