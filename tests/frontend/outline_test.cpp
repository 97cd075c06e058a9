// The outline recorder: byte ranges of items, queues, members and workload items recorded while a
// program is parsed, and the parse itself unchanged by recording.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/outline/recorder.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::outline {
namespace {

// The program of `text` parsed with `recorder` attached (or none).
parser::Result<ast::Program> parse(std::string_view text, Recorder* recorder) {
    auto tokens = lexer::lex(text);
    EXPECT_TRUE(tokens.has_value());
    parser::Parser p(std::move(*tokens));
    p.outline = recorder;
    return p.program();
}

// The source text a range covers.
std::string text_of(const Recorder& r, Range range) { return r.source.substr(range.start, range.end - range.start); }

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
    EXPECT_EQ(text_of(r, q.range), "queue gw : gateway { route { } }");
    EXPECT_EQ(text_of(r, q.body), " route { } ");
    ASSERT_EQ(q.members.size(), 1u);
    EXPECT_EQ(q.members[0].kind, "entry");
    EXPECT_EQ(q.members[0].name, "route");
    EXPECT_EQ(text_of(r, q.members[0].range), "route { }");
    ASSERT_TRUE(q.members[0].body);
    EXPECT_EQ(text_of(r, *q.members[0].body), " ");
    ASSERT_EQ(r.routes.size(), 1u);
    EXPECT_EQ(r.routes[0], (Route{"gw", q.members[0].range, *q.members[0].body}));
    EXPECT_TRUE(r.pending_members.empty());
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
    ASSERT_EQ(r.decls.size(), 3u);
    EXPECT_EQ(r.decls[0], (Decl{"let", "k", r.decls[0].range}));
    EXPECT_EQ(text_of(r, r.decls[0].range), "let k = 2;");
    EXPECT_EQ(r.decls[1].keyword, "pool");
    EXPECT_EQ(text_of(r, r.decls[1].range), "pool kv { cap (4); }");
    EXPECT_EQ(r.decls[2].name, "s");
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
    EXPECT_EQ(text_of(accented, accented.decls[1].range), "let b = 2;");
}

TEST(Outline, ItemsThatRecordNothing) {
    const std::string text = "use x; server; server { } ; kvt.nixl_pull (1, D); server { x; }";
    Recorder r(text);
    auto tokens = lexer::lex(text);
    ASSERT_TRUE(tokens.has_value());
    const parser::TokenList list(std::move(*tokens));
    r.item(list, 0, 2);  // `use` without a string
    r.item(list, 3, 4);  // `server` without braces
    r.item(list, 5, 8);  // `server { } ;`: the last token is not `}`
    EXPECT_TRUE(r.uses.empty());
    EXPECT_FALSE(r.server);
    r.item(list, 9, 17);
    ASSERT_EQ(r.relations.size(), 1u);
    EXPECT_EQ(r.relations[0].verb, "pull");
    EXPECT_EQ(r.relations[0].first, "") << "a number in an argument position";
    EXPECT_EQ(r.relations[0].second, "D");
    EXPECT_EQ(text_of(r, r.relations[0].verb_range), "nixl_pull");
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
    r.workload_item(list, 0, 4, "workload");
    r.workload_item(list, 5, 11, "workload");
    r.workload_item(list, 12, 18, "workload");
    r.workload_item(list, 19, 24, "workload");
    r.workload_item(list, 25, 29, "workload");  // holds a brace: nothing
    r.workload_item(list, 30, 31, "s");
    ASSERT_EQ(r.workload_items.size(), 6u);
    EXPECT_EQ(r.workload_items[0].name, "a");
    EXPECT_EQ(r.workload_items[1].name, "b");
    EXPECT_FALSE(r.workload_items[0].value);
    EXPECT_EQ(r.workload_items[2].name, "x");
    EXPECT_EQ(text_of(r, *r.workload_items[2].value), "1 + 2");
    EXPECT_EQ(r.workload_items[3].word, "send");
    EXPECT_EQ(text_of(r, *r.workload_items[3].value), "x, y");
    EXPECT_EQ(text_of(r, *r.workload_items[4].value), "poisson (2)");
    EXPECT_EQ(r.workload_items[5], (WorkloadItem{"turn", std::nullopt, "s", std::nullopt, r.workload_items[5].range}));
    EXPECT_EQ(text_of(r, r.workload_items[5].range), "turn;");
}

}  // namespace
}  // namespace vorn::frontend::outline
