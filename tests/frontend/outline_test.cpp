// The outline recorder: byte ranges of items, queues, members, calls, `choose` statements, the
// server's signature and workload items recorded while a program is parsed, and the parse itself
// unchanged by recording.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/outline/recorder.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::outline {
namespace {

// The program of `text` parsed with `recorder` attached (or none).
parser::Result<ast::Program> parse(std::string_view text, Recorder* recorder) {
    // Lexing must succeed for these texts. The recorder is attached through `p.outline` before
    // `program()` runs, and `nullptr` parses without recording.
    auto tokens = lexer::lex(text);
    EXPECT_TRUE(tokens.has_value());
    parser::Parser p(std::move(*tokens));
    p.outline = recorder;
    return p.program();
}

// The deployment `deployment` read together with `workload`, with `recorder` attached (or none).
parser::Result<ast::Program> parse_paired(std::string_view deployment, std::string_view workload, Recorder* recorder) {
    // `Paired` joins the two texts into one token stream under the two file names; both its tokens
    // and its line table are handed to the parser.
    auto joined = paired::Paired(deployment, workload, "d.vn", "w.vn").tokens();
    EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error());
    parser::Parser p(std::move(joined->tokens));
    p.paired = joined->lines;
    p.outline = recorder;
    return p.program();
}

// The text a recorder measures a paired program against: the workload's lines follow the
// deployment's, as the joined tokens number them.
std::string paired_source(std::string_view deployment, std::string_view workload) {
    std::string text(deployment);
    // A newline is added only when missing, so the workload always starts on a line of its own:
    // "a" and "b" give "a\nb", and "a\n" and "b" give the same.
    if (!text.ends_with('\n')) text += '\n';
    return text + std::string(workload);
}

// The source text a range covers; a range that is reversed or runs past the text fails.
std::string text_of(const Recorder& r, Range range) {
    EXPECT_LE(range.start, range.end);
    EXPECT_LE(range.end, r.source.size());
    // A bad range is flagged by the checks above and then replaced by a marker string instead of
    // reaching `substr`.
    if (range.start > range.end || range.end > r.source.size()) return "<bad range>";
    return r.source.substr(range.start, range.end - range.start);
}

std::vector<std::string> texts_of(const Recorder& r, const std::vector<Range>& ranges) {
    std::vector<std::string> out;
    // Texts of several ranges, in order, for comparing a `choose`'s keys.
    for (const Range& range : ranges) out.push_back(text_of(r, range));
    return out;
}

TEST(Outline, AQueueAndItsRouteMember) {
    const std::string text = "fn main() { queue gw : gateway { route { } } }";
    Recorder r(text);
    auto program = parse(text, &r);
    ASSERT_TRUE(program.has_value()) << parser::display(program.error());
    ASSERT_EQ(r.queues.size(), 1u);
    const Queue& q = r.queues[0];
    EXPECT_EQ(q.name, "gw");
    EXPECT_EQ(q.roles, (std::vector<std::string>{"gateway"}));
    EXPECT_FALSE(q.size);
    // A queue's range runs from `queue` to its closing brace, and its body is the text between the
    // braces.
    EXPECT_EQ(text_of(r, q.range), "queue gw : gateway { route { } }");
    EXPECT_EQ(text_of(r, q.body), " route { } ");
    ASSERT_EQ(q.members.size(), 1u);
    // `route` is recorded as an entry member, and also as the gateway's route with the same range
    // and body.
    EXPECT_EQ(q.members[0].kind, "entry");
    EXPECT_EQ(q.members[0].name, "route");
    EXPECT_EQ(text_of(r, q.members[0].range), "route { }");
    ASSERT_TRUE(q.members[0].body);
    EXPECT_EQ(text_of(r, *q.members[0].body), " ");
    ASSERT_EQ(r.routes.size(), 1u);
    EXPECT_EQ(r.routes[0], (Route{"gw", q.members[0].range, *q.members[0].body}));
    // No member is left pending once the parse has finished.
    EXPECT_TRUE(r.pending_members.empty());
    // `main` covers the whole text here, since `fn main` is the only item.
    ASSERT_TRUE(r.main);
    EXPECT_EQ(text_of(r, r.main->range), text);
    EXPECT_EQ(text_of(r, r.main->body), " queue gw : gateway { route { } } ");
}

TEST(Outline, ItemsByTheirFirstWord) {
    const std::string text =
        "use \"std/args\";\nlet k = 2;\nfn main() {\n  pool kv { cap (4); }\n  stage s : fifo(k);\n"
        "}\n";
    Recorder r(text);
    auto program = parse(text, &r);
    ASSERT_TRUE(program.has_value()) << parser::display(program.error());
    ASSERT_EQ(r.uses.size(), 1u);
    EXPECT_EQ(r.uses[0].path, "std/args");
    EXPECT_EQ(text_of(r, r.uses[0].range), "use \"std/args\";");
    // `use` goes to `uses` with its unquoted path. `let`, `pool` and `stage` each give a decl with
    // their first word and name, even when nested in `fn main`.
    ASSERT_EQ(r.decls.size(), 3u);
    EXPECT_EQ(r.decls[0], (Decl{"let", "k", r.decls[0].range}));
    EXPECT_EQ(text_of(r, r.decls[0].range), "let k = 2;");
    EXPECT_EQ(r.decls[1].keyword, "pool");
    EXPECT_EQ(text_of(r, r.decls[1].range), "pool kv { cap (4); }");
    EXPECT_EQ(r.decls[2].name, "s");
    // Neither a server nor a workload is recorded, since the text has no such item.
    EXPECT_FALSE(r.server);
    EXPECT_FALSE(r.workload);
}

TEST(Outline, RecordingChangesNeitherTreeNorErrors) {
    const std::string_view texts[] = {
        "fn main() { queue gw : gateway { route { } } }",
        "let k = 2;\nfn main() {\n  pool kv { cap (k); }\n  stage s : fifo(2);\n}\n",
        "fn main() { pool p[10001] { } }",
        "fn main() { stage s : nope; }",
    };
    for (std::string_view text : texts) {
        Recorder r(text);
        // Parsing with and without a recorder must give equal results, whether the text parses or
        // is refused.
        EXPECT_EQ(parse(text, &r), parse(text, nullptr)) << text;
    }
}

TEST(Outline, StartCountsCharactersAndStopsAtTheEnd) {
    const std::string text = "ab\n\xC3\xA9x y\nz";  // line 2 starts with a two-byte character
    Recorder r(text);
    EXPECT_EQ(r.line_starts, (std::vector<std::uint64_t>{0, 3, 9}));
    struct Case {
        std::size_t line, col;
        std::uint64_t want;
    };
    const Case cases[] = {
        {1, 1, 0}, {0, 2, 1},  {2, 1, 3},  {2, 2, 5},  // after é: one byte further than its column says
        {2, 4, 7}, {1, 5, 5},                          // a column past its line runs on into the next
        {3, 2, 10}, {3, 9, 10}, {4, 1, 10}, {99, 1, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(r.start(c.line, c.col), c.want) << c.line << ":" << c.col;

    const std::string program = "fn main() { let \xC3\xA9 = 1; let b = 2; }";
    Recorder accented(program);
    ASSERT_TRUE(parse(program, &accented).has_value());
    ASSERT_EQ(accented.decls.size(), 2u);
    // The accented name before it must not shift the second declaration's range.
    EXPECT_EQ(text_of(accented, accented.decls[1].range), "let b = 2;");
}

TEST(Outline, ItemsThatRecordNothing) {
    const std::string text = "use x; server; server { } ; kvt.nixl_pull (1, D); server { x; }";
    Recorder r(text);
    // These call `item` directly with token index ranges, the last index included: tokens 0 to 2
    // are `use x ;`, 3 to 4 are `server ;`, and 5 to 8 are `server { } ;`.
    auto tokens = lexer::lex(text);
    ASSERT_TRUE(tokens.has_value());
    const parser::TokenList list(std::move(*tokens));
    r.item(list, 0, 2);  // `use` without a string
    r.item(list, 3, 4);  // `server` without braces
    r.item(list, 5, 8);  // `server { } ;`: the last token is not `}`
    EXPECT_TRUE(r.uses.empty());
    EXPECT_FALSE(r.server);
    // Tokens 9 to 17 are the `kvt.nixl_pull (1, D);` call. The recorded verb is `pull`, while its
    // range covers the whole `nixl_pull` word.
    r.item(list, 9, 17);
    ASSERT_EQ(r.relations.size(), 1u);
    EXPECT_EQ(r.relations[0].verb, "pull");
    EXPECT_EQ(r.relations[0].first, "") << "a number in an argument position";
    EXPECT_EQ(r.relations[0].second, "D");
    EXPECT_EQ(text_of(r, r.relations[0].verb_range), "nixl_pull");
    // Tokens 18 to 22 are `server { x; }`, which records the server together with its body between
    // the braces.
    r.item(list, 18, 22);
    ASSERT_TRUE(r.server);
    EXPECT_EQ(text_of(r, r.server->range), "server { x; }");
    EXPECT_EQ(text_of(r, r.server->body), " x; ");
}

TEST(Outline, WorkloadItems) {
    const std::string text =
        "hidden a, b;\nset x = 1 + 2;\nsend (x, y);\narrive poisson (2);\nsession { turn; }\nturn;";
    Recorder r(text);
    auto tokens = lexer::lex(text);
    ASSERT_TRUE(tokens.has_value());
    const parser::TokenList list(std::move(*tokens));
    // The token ranges 0-4, 5-11, 12-18, 19-24, 25-29 and 30-31 cover the six statements, and the
    // last argument becomes each record's label.
    r.workload_item(list, 0, 4, "workload");
    r.workload_item(list, 5, 11, "workload");
    r.workload_item(list, 12, 18, "workload");
    r.workload_item(list, 19, 24, "workload");
    r.workload_item(list, 25, 29, "workload");  // holds a brace: nothing
    r.workload_item(list, 30, 31, "s");
    // `hidden a, b` gives one record per name and the braced `session` gives none, so the six
    // ranges give six records.
    ASSERT_EQ(r.workload_items.size(), 6u);
    EXPECT_EQ(r.workload_items[0].name, "a");
    EXPECT_EQ(r.workload_items[1].name, "b");
    EXPECT_FALSE(r.workload_items[0].value);
    EXPECT_EQ(r.workload_items[2].name, "x");
    // A value is the text after `=` for `set`, inside the parentheses for `send`, and after the
    // word for `arrive`.
    EXPECT_EQ(text_of(r, *r.workload_items[2].value), "1 + 2");
    EXPECT_EQ(r.workload_items[3].word, "send");
    EXPECT_EQ(text_of(r, *r.workload_items[3].value), "x, y");
    EXPECT_EQ(text_of(r, *r.workload_items[4].value), "poisson (2)");
    // `turn` has no name or value and carries the label passed in, `s`.
    EXPECT_EQ(r.workload_items[5], (WorkloadItem{"turn", std::nullopt, "s", std::nullopt, r.workload_items[5].range}));
    EXPECT_EQ(text_of(r, r.workload_items[5].range), "turn;");
}

}  // namespace
}  // namespace vorn::frontend::outline

namespace vorn::frontend::outline {
namespace {

// A program read with its workload, and what the recorder attached to it recorded.
struct Read {
    Recorder recorder;
    parser::Result<ast::Program> program;
};

Read read_paired(std::string_view deployment, std::string_view workload) {
    // The recorder measures the paired source, so its ranges index the deployment followed by the
    // workload. The program is filled in afterwards by parsing with that recorder.
    Read out{Recorder(paired_source(deployment, workload)), {}};
    out.program = parse_paired(deployment, workload, &out.recorder);
    return out;
}

// A workload that sends `a` and runs one turn per session.
constexpr std::string_view kSends = "workload { send (a: 1); session { turn; } }\n";

// `fn main` around a prefill queue `P`, a family `F` of two whose entry calls `P`, a gateway whose
// route calls a member of `F`, a decode queue that loads from `P`, `items` and `server`.
std::string queues(std::string_view items, std::string_view server) {
    // Sets up one call of each kind inside queues: F's entry calls `P`, and the gateway's route
    // calls `F[1]`. `D` decodes from `P`, and the server text passed in adds the calls made
    // outside queues.
    return "use \"std/kvt\"; use \"std/share\";\n"
           "fn main() {\n"
           "  queue P : prefill {\n"
           "    pool kv { cap 10; } serve fifo; nic ps(1); prefill (n) { hold kv (n) { } lease kv (n); }\n"
           "  }\n"
           "  queue F[2] : prefill { serve fifo; prefill (n) { P.prefill (n * 2); } }\n"
           "  queue gw : gateway { route { F[ 1 ].prefill (new); } }\n"
           "  queue D : decode {\n"
           "    device g { kv cap 100; }\n"
           "    pool kv on g { }\n"
           "    nic ps(1);\n"
           "    engine on g {\n"
           "      tokens cap 64;\n"
           "      worker { forward (0.01); }\n"
           "      scheduler { advance running; admit waiting taking kv (request.input); }\n"
           "      connector P { load (request.input); }\n"
           "    }\n"
           "    decode (n) from P { D (n, 1); }\n"
           "  }\n"
           "  kvt.nixl_pull (P, D, share = share.maxmin);\n" +
           std::string(items) + "  " + std::string(server) + "\n}\n";
}

TEST(Outline, QueueCallsWithTheirCallers) {
    const Read read = read_paired(queues("", "server (a) { gw.route (); D.decode (a) from P; }"), kSends);
    ASSERT_TRUE(read.program.has_value()) << parser::display(read.program.error());
    const Recorder& r = read.recorder;
    struct Want {
        std::string queue;
        std::optional<std::string> index;
        std::string verb;
        std::optional<std::string> from;
        std::string caller;
        std::optional<std::string> caller_queue;
        std::string text;
    };
    const Want want[] = {
        {"P", std::nullopt, "prefill", std::nullopt, "entry", "F", "P.prefill (n * 2);"},
        {"F", "1", "prefill", std::nullopt, "route", "gw", "F[ 1 ].prefill (new);"},
        {"gw", std::nullopt, "route", std::nullopt, "server", std::nullopt, "gw.route ();"},
        {"D", std::nullopt, "decode", "P", "server", std::nullopt, "D.decode (a) from P;"},
    };
    // Calls are recorded in source order: the two inside queues first, then the server's two.
    ASSERT_EQ(r.calls.size(), std::size(want));
    // A call inside a queue has the member kind as `caller` and that queue as `caller_queue`; a
    // server call has `server` and no queue. `F[ 1 ]` records its index as `1` without the spaces,
    // and `from P` is recorded as `from`.
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const Call& c = r.calls[i];
        const Want& w = want[i];
        EXPECT_EQ(c.queue, w.queue) << i;
        EXPECT_EQ(c.index, w.index) << i;
        EXPECT_EQ(c.verb, w.verb) << i;
        EXPECT_EQ(c.from, w.from) << i;
        EXPECT_EQ(c.caller, w.caller) << i;
        EXPECT_EQ(c.caller_queue, w.caller_queue) << i;
        EXPECT_EQ(text_of(r, c.range), w.text) << i;
    }
    // The gateway's route is recorded with its body, the call inside it.
    ASSERT_EQ(r.routes.size(), 1u);
    EXPECT_EQ(r.routes[0].queue, "gw");
    EXPECT_EQ(text_of(r, r.routes[0].body), " F[ 1 ].prefill (new); ");
}

TEST(Outline, ChooseWithItsCountAndKeys) {
    // Queue `A`'s entry holds one `choose` and the server another. They are recorded in source
    // order, the queue's first.
    const Read read = read_paired(queues("  queue A : agg { serve fifo; decode (n) { choose c in n by (n); } }\n",
                                         "server (a) {\n    choose k in 1 + 2 by (a, a * 2);\n    A.decode (k);\n  }"),
                                  kSends);
    ASSERT_TRUE(read.program.has_value()) << parser::display(read.program.error());
    const Recorder& r = read.recorder;
    ASSERT_EQ(r.chooses.size(), 2u);
    const Choose& inner = r.chooses[0];
    EXPECT_EQ(inner.name, "c");
    EXPECT_EQ(inner.caller, "entry");
    EXPECT_EQ(inner.caller_queue, "A");
    EXPECT_EQ(text_of(r, inner.range), "choose c in n by (n);");
    EXPECT_EQ(texts_of(r, inner.keys), (std::vector<std::string>{"n"}));
    const Choose& c = r.chooses[1];
    EXPECT_EQ(c.name, "k");
    EXPECT_EQ(c.caller, "server");
    EXPECT_FALSE(c.caller_queue);
    EXPECT_EQ(text_of(r, c.range), "choose k in 1 + 2 by (a, a * 2);");
    // `count` spans the expression between `in` and `by`, `key_list` spans the parenthesised list,
    // and `keys` holds each key without the separating comma.
    EXPECT_EQ(text_of(r, c.count), "1 + 2");
    EXPECT_EQ(text_of(r, c.key_list), "(a, a * 2)");
    EXPECT_EQ(texts_of(r, c.keys), (std::vector<std::string>{"a", "a * 2"}));
}

TEST(Outline, ExpandedDefinitionsAreRecordedWhereTheyAreUsed) {
    // A statements definition's body is not in the text where it is used: its calls and
    // `choose` are left out there. An expression definition's use is measured as written.
    std::string deployment = queues("", "server (a) {\n    both(3);\n    choose k in f(2) by (f( a ), 4);\n"
                                        "    P.prefill (f(1));\n  }");
    // The definitions are inserted just before `fn main`, so the server's uses of them expand.
    deployment.insert(deployment.find("fn main"),
                      "def f(v) { v + 1 }\ndef both(m) { choose j in m by (1); P.prefill (m); }\n");
    const Read read = read_paired(deployment, kSends);
    ASSERT_TRUE(read.program.has_value()) << parser::display(read.program.error());
    const Recorder& r = read.recorder;
    // Only the server's own `choose` appears; the one from `both` and its `P.prefill (m)` are
    // absent. Uses of `f` keep their written text, spaces included.
    ASSERT_EQ(r.chooses.size(), 1u);
    EXPECT_EQ(r.chooses[0].name, "k");
    EXPECT_EQ(text_of(r, r.chooses[0].range), "choose k in f(2) by (f( a ), 4);");
    EXPECT_EQ(text_of(r, r.chooses[0].count), "f(2)");
    EXPECT_EQ(texts_of(r, r.chooses[0].keys), (std::vector<std::string>{"f( a )", "4"}));
    std::vector<std::string> calls;
    for (const Call& c : r.calls) calls.push_back(text_of(r, c.range));
    EXPECT_EQ(calls, (std::vector<std::string>{"P.prefill (n * 2);", "F[ 1 ].prefill (new);", "P.prefill (f(1));"}));
}

TEST(Outline, ATokenAfterATwoByteCharacter) {
    // The two-byte `é` sits in a comment before the call, so only byte offsets, not columns, see
    // its second byte.
    const std::string deployment = queues("", "server (a) { /* \xC3\xA9 */ gw.route (); }");
    const Read read = read_paired(deployment, kSends);
    ASSERT_TRUE(read.program.has_value()) << parser::display(read.program.error());
    const Recorder& r = read.recorder;
    ASSERT_EQ(r.calls.size(), 3u);
    const Range& call = r.calls[2].range;
    EXPECT_EQ(text_of(r, call), "gw.route ();");
    // The token's column counts `é` as one character; its byte offset counts both its bytes.
    auto tokens = lexer::lex(deployment);
    ASSERT_TRUE(tokens.has_value());
    // The column test skips the `gw` of the queue's declaration and picks the one in the server.
    const auto gw =
        std::ranges::find_if(*tokens, [](const lexer::Token& t) { return t.tok.is_word("gw") && t.col > 20; });
    ASSERT_NE(gw, tokens->end());
    // The byte offset is the line start plus the column minus 1, plus one for the extra byte of
    // `é`.
    EXPECT_EQ(call.start, r.line_starts[gw->line - 1] + (gw->col - 1) + 1);
}

TEST(Outline, TheServersSignature) {
    struct Case {
        std::string server;
        std::string workload;
        std::vector<std::string> params;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"server (p, hidden o) reply (r) { set r = p + o; }", "workload { send (p: 1, o: 2); session { turn; } }",
         {"p", "o"}, {"r"}},
        {"server (x) { }", "workload { send (x: 1); session { turn; } }", {"x"}, {}},
        {"server { }", "workload { session { turn; } }", {}, {}},
    };
    // Each parameter's range is just its name, so `hidden o` contributes `o` alone. `names` holds
    // the reply names.
    for (const Case& c : cases) {
        const Read read = read_paired("fn main() {\n  " + c.server + "\n}\n", c.workload);
        ASSERT_TRUE(read.program.has_value()) << parser::display(read.program.error());
        const Recorder& r = read.recorder;
        ASSERT_TRUE(r.signature) << c.server;
        std::vector<std::string> names;
        for (const Param& p : r.signature->params) {
            EXPECT_EQ(text_of(r, p.range), p.name) << c.server;
            names.push_back(p.name);
        }
        EXPECT_EQ(names, c.params) << c.server;
        EXPECT_EQ(r.signature->names, c.names) << c.server;
        ASSERT_TRUE(r.server) << c.server;
        EXPECT_EQ(text_of(r, r.server->range), c.server);
    }
    // A program without a server records no signature.
    Recorder none("fn main() { }");
    ASSERT_TRUE(parse("fn main() { }", &none).has_value());
    EXPECT_FALSE(none.signature);
}

// A deployment whose server takes `a` and replies `b`.
const std::string kDeployment = "fn main() {\n  stage s : fifo(1);\n  server (a) reply (b) { set b = a; }\n}\n";

TEST(Outline, TheStatementsOfTheWorkloadsBlocks) {
    const std::string workload =
        "def again(x) { set q = x; }\n"
        "def twice(v) { v * 2 }\n"
        "workload {\n"
        "  arrive poisson (2);\n"
        "  send (a: 1);\n"
        "  init { set u = twice(3); }\n"
        "  turn { set v = u + 1; }\n"
        "  session {\n    set w = 2;\n    again(1);\n    turn;\n    if (w > 1) { set z = 3; }\n    run s (1);\n  }\n"
        "}\n";
    const Read read = read_paired(kDeployment, workload);
    ASSERT_TRUE(read.program.has_value()) << parser::display(read.program.error());
    const Recorder& r = read.recorder;
    struct Want {
        std::string word;
        std::optional<std::string> name;
        std::string label;
        std::optional<std::string> value;
        std::string text;
    };
    // A block's statements are recorded as they are read, before the item that holds them; a
    // statement with braces, the statements nested in it and a definition's expansion give none.
    const Want want[] = {
        {"arrive", std::nullopt, "workload", "poisson (2)", "arrive poisson (2);"},
        {"send", std::nullopt, "workload", "a: 1", "send (a: 1);"},
        {"set", "u", "init", "twice(3)", "set u = twice(3);"},
        {"set", "v", "turn", "u + 1", "set v = u + 1;"},
        {"set", "w", "session", "2", "set w = 2;"},
        {"turn", std::nullopt, "session", std::nullopt, "turn;"},
        {"run", std::nullopt, "session", std::nullopt, "run s (1);"},
    };
    ASSERT_EQ(r.workload_items.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const WorkloadItem& item = r.workload_items[i];
        const Want& w = want[i];
        EXPECT_EQ(item.word, w.word) << i;
        EXPECT_EQ(item.name, w.name) << i;
        EXPECT_EQ(item.label, w.label) << i;
        EXPECT_EQ(item.value ? std::optional(text_of(r, *item.value)) : std::nullopt, w.value) << i;
        EXPECT_EQ(text_of(r, item.range), w.text) << i;
    }
    // The workload's range runs from `workload {` to its last closing brace, which leaves out the
    // definitions before it.
    const std::size_t block = workload.find("workload {");
    ASSERT_TRUE(r.workload);
    EXPECT_EQ(text_of(r, *r.workload), workload.substr(block, workload.rfind('}') + 1 - block));
}

TEST(Outline, TheValueOfEachKindOfWorkloadItem) {
    struct Case {
        std::string workload;  // its first record is the one checked
        std::string word;
        std::optional<std::string> value;
        std::string text;
    };
    const Case cases[] = {
        {"workload { trace \"t.csv\" ordered; send (a: 1); session { turn; } }", "trace", "\"t.csv\" ordered",
         "trace \"t.csv\" ordered;"},
        {"workload { arrive none; send (a: 1); session { turn; } }", "arrive", "none", "arrive none;"},
        {"workload { send (a: 1 + 2); session { turn; } }", "send", "a: 1 + 2", "send (a: 1 + 2);"},
        {"workload { send (a); init { set a = 1; } session { turn; } }", "send", "a", "send (a);"},
        {"workload { send (a: 1); session { tool (3); turn; } }", "send", "a: 1", "send (a: 1);"},
        {"workload { session { tool (2 * 3); turn; } send (a: 1); }", "tool", "2 * 3", "tool (2 * 3);"},
        {"workload { session { end; turn; } send (a: 1); }", "end", std::nullopt, "end;"},
    };
    // The item placed first in each workload is a `trace`, `arrive`, `send`, `tool` or `end`. Its
    // value is the text after the word or inside its parentheses, and `end` has none.
    for (const Case& c : cases) {
        const Read read = read_paired(kDeployment, c.workload);
        ASSERT_TRUE(read.program.has_value()) << parser::display(read.program.error()) << c.workload;
        const Recorder& r = read.recorder;
        ASSERT_FALSE(r.workload_items.empty()) << c.workload;
        const WorkloadItem& item = r.workload_items[0];
        EXPECT_EQ(item.word, c.word) << c.workload;
        EXPECT_FALSE(item.name) << c.workload;
        EXPECT_EQ(item.value ? std::optional(text_of(r, *item.value)) : std::nullopt, c.value) << c.workload;
        EXPECT_EQ(text_of(r, item.range), c.text) << c.workload;
    }
}

TEST(Outline, AHiddenItemGivesOneRecordPerName) {
    const Read read = read_paired(kDeployment, "workload {\n  hidden a, c;\n  send (a: 1);\n}\n");
    // The parse fails, yet the records made before the failure remain.
    ASSERT_FALSE(read.program.has_value()) << "the server hides its parameters itself";
    const Recorder& r = read.recorder;
    ASSERT_GE(r.workload_items.size(), 2u);
    // Both records share the range of the whole `hidden a, c;` item.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r.workload_items[i].word, "hidden");
        EXPECT_EQ(r.workload_items[i].name, i == 0 ? "a" : "c");
        EXPECT_EQ(r.workload_items[i].label, "workload");
        EXPECT_FALSE(r.workload_items[i].value);
        EXPECT_EQ(text_of(r, r.workload_items[i].range), "hidden a, c;");
    }
}

TEST(Outline, RecordingChangesNeitherTreeNorErrorsOfPairedPrograms) {
    const std::string with_queues =
        queues("", "server (a) { choose k in 2 by (a); gw.route (); D.decode (k) from P; }");
    const std::pair<std::string, std::string> pairs[] = {
        {with_queues, std::string(kSends)},
        {with_queues, "workload { send (a: 1); init { set u = ; } }"},
        {queues("", "server (a) { choose k in 2 by (a; }"), std::string(kSends)},
        {queues("", "server (a) { gw.route () from; }"), std::string(kSends)},
        {kDeployment, "workload { send (a: 1); session { set w = 2; turn; } }"},
        {kDeployment, "workload { send (a: 1); session { P.x (); } }"},
        {kDeployment, "workload { hidden a; send (a: 1); }"},
    };
    for (const auto& [deployment, workload] : pairs) {
        Recorder r(paired_source(deployment, workload));
        // Recording must leave the result unchanged for pairs that parse and for pairs that are
        // refused.
        EXPECT_EQ(parse_paired(deployment, workload, &r), parse_paired(deployment, workload, nullptr)) << deployment
                                                                                                        << workload;
    }
}

}  // namespace
}  // namespace vorn::frontend::outline
