// Joining a deployment with its workload: line counts, the joined token list, the file marks,
// the failures of joining, messages drawn against the right file, and the paired parse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"

namespace vorn::frontend::paired {
namespace {

using lexer::TokKind;

// "{label}: " and the message drawn at (line, col) of `text`, as every placed message ends.
std::string placed(std::string_view label, std::string_view text, std::size_t line, std::size_t col,
                   std::string_view message) {
    // The span is one column wide, so the mark falls under the single character at `line`:`col`.
    return std::string(label) + ": " + diagnostic::Span{line, col, 1}.render(text, message);
}

// The identifier texts (other tokens by their kind's name), with the line of each, in order.
std::vector<std::string> words_of(std::span<const lexer::Token> tokens) {
    std::vector<std::string> out;
    for (const lexer::Token& t : tokens) {
        // Identifier texts keep any file mark the pairing gave them, such as `d·after`, so tests
        // can check marking and order in one list.
        const std::string w = t.tok.is(TokKind::Ident) ? t.tok.text : std::string(lexer::kind_name(t.tok.kind));
        out.push_back(w + "@" + std::to_string(t.line));
    }
    return out;
}

// The last line counts whether or not it ends in a line feed. `a\nb` and `a\nb\n` both give 2, and
// the empty text still gives 1.
TEST(Pairing, LinesCountTheDeploymentsLinesWithAMissingFinalLineFeed) {
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"fn main() {}", 1}, {"fn main() {}\n", 1}, {"", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}, {"\n", 1},
    };
    // The workload is empty in every case: `lines` depends on the deployment alone.
    for (const auto& [text, lines] : cases) EXPECT_EQ(Paired(text, "", "d.vn", "w.vn").lines, lines) << text;
}

TEST(Pairing, JoiningFailuresAreDrawnInTheirFile) {
    struct Case {
        std::string_view deployment;
        std::string_view workload;
        std::string expected;
    };
    const std::string no_workload = "a workload file declares `workload { … }`";
    const std::string fn =
        "a workload file has no `fn main()`: its constants, inputs, definitions and stages, and `workload { … }`, "
        "are the program's when the tool pairs it";
    const std::string no_main = "a deployment file declares `fn main() { … }`: its engines, pools and `server`";
    // The expected text comes from the lexer itself, so these cases only check where it is placed.
    // Lexing `$` must fail.
    const auto lex_message = [](std::string_view text) { return lexer::lex(text).error().message; };
    const std::string opens = "this `{` is never closed: a workload file closes every brace it opens";
    const std::string closes =
        "this `}` closes no `{` of the workload file: a workload file closes only the braces it opens";
    // In the brace cases, the reported `{` is the latest one still open. In `workload { init { {
    // }`, the `{` at 1:10 and the one at 1:17 stay open, and 1:17 is drawn.
    const Case cases[] = {
        {"fn main() {}\n", "", "w.vn: 1:1: a workload file declares `workload { … }`\n1 | \n  | ^"},
        {"fn main() {}", "// only a comment\n", placed("w.vn", "// only a comment\n", 1, 1, no_workload)},
        // The workload is looked at before the deployment's `fn main`.
        {"let x = 1;", "use \"std/args\";", placed("w.vn", "use \"std/args\";", 1, 1, no_workload)},
        {"fn main() {}", "workload { }\n  fn main() {}", placed("w.vn", "workload { }\n  fn main() {}", 2, 3, fn)},
        {"let x = 1;\n\nfn main {}", "workload { }", placed("d.vn", "let x = 1;\n\nfn main {}", 1, 1, no_main)},
        {"fn main() {\n  $\n}", "workload { }", placed("d.vn", "fn main() {\n  $\n}", 2, 3, lex_message("$"))},
        {"fn main() {}\n", "workload {\n\n  $ }", placed("w.vn", "workload {\n\n  $ }", 3, 3, lex_message("$"))},
        // A workload's braces pair among themselves: none closes or leaves open the deployment's
        // `fn main`, which would blame the deployment.
        {"fn main() {\n}\n", "workload {\n  session { turn; }\n",
         placed("w.vn", "workload {\n  session { turn; }\n", 1, 10, opens)},
        {"fn main() {\n}\n", "workload {\n  session { turn; \n}",
         placed("w.vn", "workload {\n  session { turn; \n}", 1, 10, opens)},
        {"fn main() {}", "workload { init { { }", placed("w.vn", "workload { init { { }", 1, 17, opens)},
        {"fn main() {\n}\n", "workload {\n  session { turn; } }\n}",
         placed("w.vn", "workload {\n  session { turn; } }\n}", 3, 1, closes)},
        {"fn main() {}", "} workload { }", placed("w.vn", "} workload { }", 1, 1, closes)},
    };
    for (const Case& c : cases) {
        // Each failure is a finished message, already labelled with its file and drawn under its
        // source line.
        const auto got = Paired(c.deployment, c.workload, "d.vn", "w.vn").tokens();
        ASSERT_FALSE(got.has_value()) << c.workload;
        EXPECT_EQ(got.error(), c.expected);
    }
}

TEST(Pairing, WorkloadTokensStandInsideMainAfterTheHoistedUses) {
    const std::string_view deployment = "use \"std/kvt\";\nfn main() {\n  stage s : delay;\n}\nlet after = 1;\n";
    const std::string_view workload = "stage ws : delay;\nworkload { use \"std/args\"; }";
    const auto got = Paired(deployment, workload, "d.vn", "w.vn").tokens();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->lines, 5u);
    // Expected order: the hoisted workload `use`, then the deployment up to `fn main`'s body, then
    // the workload tokens, then the rest of the deployment.
    const std::vector<std::string> expected = {
        // the workload's `use`, even from inside its block, comes first
        "use@7", "Str@7", "Semi@7",
        "use@1", "Str@1", "Semi@1", "fn@2", "main@2", "LParen@2", "RParen@2", "LBrace@2",
        "stage@3", "s@3", "Colon@3", "delay@3", "Semi@3",
        "stage@6", "ws@6", "Colon@6", "delay@6", "Semi@6", "workload@7", "LBrace@7", "RBrace@7",
        // the closing brace of `fn main`, what follows it, and the end, clamped to the last line
        "RBrace@4", "let@5", "d·after@5", "Assign@5", "Num@5", "Semi@5", "Eof@5",
    };
    EXPECT_EQ(words_of(got->tokens), expected);
    // Only the workload's stage is listed here; the deployment's `s` is not.
    EXPECT_EQ(got->workload_stages, (std::vector<std::string>{"ws"}));
}

TEST(Pairing, AnUnclosedMainTakesTheEndOfInputAsItsClosingBrace) {
    const auto got = Paired("fn main() {", "workload { }", "d.vn", "w.vn").tokens();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(words_of(got->tokens), (std::vector<std::string>{"fn@1", "main@1", "LParen@1", "RParen@1", "LBrace@1",
                                                               "workload@2", "LBrace@2", "RBrace@2", "Eof@1"}));
}

// The deployment marks its top-level `def f` and the `let n` directly in `fn main`'s body. `think`
// is a language word and `deep` is nested deeper. The workload marks only its top-level `n` and
// `w`, not `inner` inside its block.
TEST(Pairing, EachFilesLetAndDefNamesCarryItsMark) {
    const std::string_view deployment =
        "def f(a) { a }\nfn main() {\n  let n = 1;\n  let think = 2;\n  device gpu { let deep = 3; }\n  gauge g = "
        "n + q.n;\n}\n";
    const std::string_view workload = "let n = 2;\nlet w = n;\nworkload { let inner = 1; turn { set x = w + deep; } }";
    const auto got = Paired(deployment, workload, "d.vn", "w.vn").tokens();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(plain(got->deployment_marked), (std::vector<std::string>{"f", "n"}));
    EXPECT_EQ(plain(got->workload_marked), (std::vector<std::string>{"n", "w"}));
    EXPECT_EQ(got->deployment_defs, (std::vector<std::string>{"f"}));
    EXPECT_TRUE(got->workload_defs.empty());
    std::vector<std::string> idents;
    for (const lexer::Token& t : got->tokens) {
        if (t.tok.is(TokKind::Ident)) idents.push_back(t.tok.text);
    }
    // `deep` in the workload's `turn` is left as written: no file marks it, so neither file's
    // marks apply.
    const std::vector<std::string> expected = {
        "def", "d·f", "a", "a", "fn", "main",
        "let", "d·n",                                 // a `let` keeps its word, its name is marked
        "let", "think",                               // a language word is never marked
        "device", "gpu", "let", "deep",               // deeper than `fn main`'s body: not the file's
        "gauge", "g", "d·n", "q", "n",                // a name after `.` keeps its text
        "let", "w·n", "let", "w·w", "w·n",            // the workload's own `n`, apart
        "workload", "let", "inner", "turn", "set", "x", "w·w", "deep",
    };
    EXPECT_EQ(idents, expected);
}

TEST(Pairing, RenameLeavesLeadingWordsAndMembersAndMarksOnce) {
    // The trailing `Eof` is dropped so that only the source's own tokens are renamed.
    auto tokens = *lexer::lex("n = n; n 3; a.n; { n x } n");
    tokens.pop_back();
    // The same token appears twice in `pairs`. A name must still gain its mark only once, not
    // become `w·w·n`.
    const Names pairs = {{tokens[0], "n"}, {tokens[0], "n"}};
    rename(tokens, pairs, kWorkloadMark);
    std::vector<std::string> idents;
    for (const lexer::Token& t : tokens) {
        if (t.tok.is(TokKind::Ident)) idents.push_back(t.tok.text);
    }
    // In the order written: the `n` before `3`, the `n` after `a.`, and the `n` before `x` keep
    // their text. Every other `n` gains the mark.
    EXPECT_EQ(idents, (std::vector<std::string>{"w·n", "w·n", "n", "a", "n", "n", "x", "w·n"}));
    // The source text stays as written.
    EXPECT_EQ(tokens[0].text, "n");
}

TEST(Pairing, NamesAreThoseDeclaredAtOrAboveTheDepth) {
    // `let;` and `let 3;` name nothing, since no identifier follows the keyword. Depth counts
    // braces: `b` sits one level in and `c` two levels in.
    const auto tokens = *lexer::lex("let a = 1; { let b = 2; { def c } } let; let 3; pool p");
    constexpr std::string_view keywords[] = {"let", "def", "pool"};
    EXPECT_EQ(plain(names(tokens, keywords, 0)), (std::vector<std::string>{"a", "p"}));
    EXPECT_EQ(plain(names(tokens, keywords, 1)), (std::vector<std::string>{"a", "b", "p"}));
    EXPECT_EQ(plain(names(tokens, keywords, 2)), (std::vector<std::string>{"a", "b", "c", "p"}));
    // Column 5 is where `a` stands in `let a`, so the recorded token is the name, not the keyword.
    EXPECT_EQ(names(tokens, keywords, 0).front().first.col, 5u);
}

TEST(Pairing, LanguageWordsAreNeverMarked) {
    for (std::string_view w : {"kvt", "turn_no", "serial", "workload", "exp", "blocksize", "uniform", "enter", "inf",
                               "self", "waiting"}) {
        EXPECT_TRUE(word(w)) << w;
    }
    // The check is case-sensitive: `Turn_no` is not a language word, though `turn_no` is.
    for (std::string_view w : {"n", "rate", "Turn_no", "gpu"}) EXPECT_FALSE(word(w)) << w;
}

TEST(Pairing, RenderMapsEveryReferenceToItsFile) {
    // With a 10-line deployment, every joined line above 10 is workload line (line − 10).
    const std::string deployment = "fn main() {\n\n\n\n\n\n\n\n\n}";  // 10 lines
    const std::string workload = "workload {\n  turn { set x = 1; }\n}";
    const Paired pair(deployment, workload, "d.vn", "w.vn");
    ASSERT_EQ(pair.lines, 10u);
    struct Case {
        std::optional<diagnostic::Span> span;
        std::string_view message;
        std::string expected;
    };
    const std::optional<diagnostic::Span> in_workload = diagnostic::Span{12, 10, 3};
    const std::optional<diagnostic::Span> in_deployment = diagnostic::Span{1, 4, 4};
    const auto w = [&](std::string_view m) { return "w.vn: " + diagnostic::Span{2, 10, 3}.render(workload, m); };
    const auto d = [&](std::string_view m) { return "d.vn: " + diagnostic::Span{1, 4, 4}.render(deployment, m); };
    const std::string overlong = "x at 123456789012345678901234567890:4, then at 12:4";
    const Case cases[] = {
        {in_workload, "declared at 3:7", w("declared at d.vn:3:7")},
        {in_workload, "declared at 12:4", w("declared at 2:4")},
        {in_deployment, "declared at 3:7", d("declared at 3:7")},
        {in_deployment, "declared at 12:4", d("declared at w.vn:2:4")},
        {std::nullopt, "at 3:7 and at 12:4", "d.vn + w.vn: at d.vn:3:7 and at w.vn:2:4"},
        {diagnostic::Span{0, 1, 1}, "at 3:7", "d.vn + w.vn: at d.vn:3:7"},
        // "at " counts inside words; a missing part leaves the text and the scan goes on.
        {in_deployment, "that 12:4", d("that w.vn:2:4")},
        {std::nullopt, "at 3: at :4 at 3 at at 11:1", "d.vn + w.vn: at 3: at :4 at 3 at at w.vn:1:1"},
        // A run too long for a line number stays as it is.
        {std::nullopt, overlong, "d.vn + w.vn: x at 123456789012345678901234567890:4, then at w.vn:2:4"},
        {std::nullopt, "at 18446744073709551615:1", "d.vn + w.vn: at w.vn:18446744073709551605:1"},
        // Marks leave every message; the second line of a message follows the drawing.
        {in_workload, "cannot read `w·x` or `d·y`\nhelp: d·z", w("cannot read `x` or `y`\nhelp: z")},
    };
    for (const Case& c : cases) EXPECT_EQ(pair.render(c.span, c.message), c.expected) << c.message;
}

TEST(Pairing, AnUnknownNameOfTheOtherFileIsSaidToBeItsOwn) {
    const std::string deployment = "let top = 1;\nfn main() {\n  let n = 1;\n  device gpu { let deep = 3; }\n}";
    const std::string workload = "let k = 2;\nworkload { let inner = 1; }";
    const Paired pair(deployment, workload, "d.vn", "w.vn");
    const diagnostic::Span in_workload{6, 3, 1};
    const diagnostic::Span in_deployment{3, 7, 1};
    const auto whose = [](std::string_view prefix, std::string_view name, std::string_view file) {
        return std::string(prefix) + "`" + std::string(name) + "` is the " + std::string(file) +
               " file's: the workload and the deployment read their own names, and meet only at the server's "
               "signature (`send`, `reply`)";
    };
    const auto w = [&](const std::string& m) { return "w.vn: " + diagnostic::Span{1, 3, 1}.render(workload, m); };
    const auto d = [&](const std::string& m) { return "d.vn: " + diagnostic::Span{3, 7, 1}.render(deployment, m); };
    struct Case {
        std::optional<diagnostic::Span> span;
        std::string_view message;
        std::string expected;
    };
    // When the name belongs to the other file, the message is replaced by the explanation. In
    // these cases only a leading `link error: ` survives, and the `help` line goes too.
    const Case cases[] = {
        {in_workload, "link error: unknown name `n`\nhelp: at 3:7", w(whose("link error: ", "n", "deployment"))},
        {in_workload, "unknown name `top`", w(whose("", "top", "deployment"))},
        {in_deployment, "`k` is not a constant", d(whose("", "k", "workload"))},
        // Only what the other file declares where its names are marked counts.
        {in_workload, "unknown name `deep`", w("unknown name `deep`")},
        {in_deployment, "unknown name `inner`", d("unknown name `inner`")},
        {in_workload, "unknown name `x`", w("unknown name `x`")},
        // A name with only one backquote runs to the end of the message.
        {in_workload, "unknown `n", w(whose("", "n", "deployment"))},
        {std::nullopt, "unknown name `n`", "d.vn + w.vn: unknown name `n`"},
    };
    for (const Case& c : cases) EXPECT_EQ(pair.render(c.span, c.message), c.expected) << c.message;
}

TEST(Pairing, ParseErrorsWithoutPlaceComeOutBare) {
    const Paired pair("fn main() {}", "workload { }", "d.vn", "w.vn");
    // A parse error at 0:0 has no place. Its marks go, but no file label is added and `2:1` is
    // left unmapped.
    EXPECT_EQ(parse_error(pair, parser::ParseError{"no `w·f` nor `d·g` at 2:1", 0, 0}), "no `f` nor `g` at 2:1");
    const std::string drawn = "w.vn: " + diagnostic::Span{1, 10, 1}.render("workload { }", "bad `f`");
    // Joined 2:10 is past the one-line deployment, so it is drawn at 1:10 of the workload.
    EXPECT_EQ(parse_error(pair, parser::ParseError{"bad `w·f`", 2, 10}), drawn);
    // The workload's marks go first, so one that splits a deployment mark leaves none behind.
    EXPECT_EQ(unmarked("dw··x"), "x");
}

TEST(Pairing, AnOverridesBodyReadsTheNamesOfItsDefinitionsFile) {
    const auto d_tokens = *lexer::lex("let n = 1;");
    const auto w_tokens = *lexer::lex("let m = 1;");
    // The deployment marks `n`, and the workload marks `m`.
    const Marked marked{{{d_tokens[1], "n"}}, {{w_tokens[1], "m"}}};
    // The `d·` or `w·` prefix on the replaced name picks which file's marks the body takes. An
    // unmarked name, or a bare `d` without the mark, renames nothing. `d·` with nothing after it
    // still counts as the deployment's.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"d·f", "d·n + m"}, {"w·f", "n + w·m"}, {"f", "n + m"}, {"d·", "d·n + m"}, {"d", "n + m"},
    };
    for (const auto& [name, expected] : cases) {
        auto body = *lexer::lex("n + m");
        // `Eof` is removed so that `front` and `back` are the body's two names.
        body.pop_back();
        rename_override(marked, name, body);
        EXPECT_EQ(body.front().tok.text + " + " + body.back().tok.text, expected) << name;
    }
}

TEST(Pairing, AnOverrideTakesTheWorkloadsDefinitionFirst) {
    // `both` is defined in both files, and the workload's copy wins. `inner` lies inside `fn
    // main`'s body, yet it is still found as the deployment's. An unknown name comes back
    // unchanged.
    const auto got = Paired("def both() { 1 }\ndef mine() { 2 }\nfn main() { def inner() { 3 } }",
                            "def both() { 4 }\nworkload { }", "d.vn", "w.vn")
                         .tokens();
    ASSERT_TRUE(got.has_value()) << got.error();
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"both", "w·both"}, {"mine", "d·mine"}, {"inner", "d·inner"}, {"other", "other"},
    };
    for (const auto& [name, marked] : cases) EXPECT_EQ(override_name(*got, name), marked) << name;
}

TEST(Pairing, ParsePairedKeepsEachFilesLetApart) {
    const Paired pair("fn main() {\n  let n = 1;\n  gauge g = n;\n  server { }\n}\n", "let n = 2;\nworkload { }\nstage ws : delay;",
                      "d.vn", "w.vn");
    // The deployment's `let` comes first because the workload tokens are inserted after it inside
    // `fn main`. Each `let` keeps its own mark, so the two `n`s do not clash.
    const auto program = parser::parse_paired(pair, {}, {});
    ASSERT_TRUE(program.has_value()) << program.error();
    ASSERT_EQ(program->lets.size(), 2u);
    EXPECT_EQ(program->lets[0].name, "d·n");
    EXPECT_EQ(program->lets[1].name, "w·n");
    EXPECT_TRUE(program->workload.has_value());
    // The stage declared after the workload block is still recorded.
    EXPECT_EQ(program->workload_stages, (std::vector<std::string>{"ws"}));
}

TEST(Pairing, ParsePairedRefusesWhatNoDefinitionTakesAndDrawsFailuresInTheirFile) {
    const Paired pair("fn main() {\n}\n", "workload {\n  arrive sometimes;\n}", "d.vn", "w.vn");
    const auto failed = parser::parse_paired(pair, {}, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), placed("w.vn", "workload {\n  arrive sometimes;\n}", 2, 10,
                                     "expected `none`, found `sometimes`"));

    const Paired fine("fn main() {\n  server { }\n}\n", "workload { }", "d.vn", "w.vn");
    const std::pair<std::string, std::string> defs[] = {{"f", "1"}};
    const auto unused = parser::parse_paired(fine, defs, {});
    ASSERT_FALSE(unused.has_value());
    // An override naming no definition is refused by name alone, with no file or place.
    EXPECT_EQ(unused.error(), "unknown `def` override `f`");

    const Paired broken("fn main() {", "workload { }", "d.vn", "w.vn");
    // The missing `}` is drawn at column 12, one past the end of `fn main() {`.
    EXPECT_EQ(parser::parse_paired(broken, {}, {}).error(), placed("d.vn", "fn main() {", 1, 12,
                                                                   "unclosed `fn main()`; expected `}`"));
}

// A caller's override of a definition reads the names of the file that defines it: the
// deployment's `f` sees the deployment's `k`, the workload's `h` the workload's.
TEST(Pairing, AnOverrideReadsTheNamesOfTheFileItReplacesIn) {
    const Paired pair("let k = 2;\ndef f() { k }\nfn main() {\n  gauge g = f();\n  server { }\n}\n",
                      "let k = 5;\ndef h() { k }\nlet m = h();\nworkload { }", "d.vn", "w.vn");
    const std::pair<std::string, std::string> defs[] = {{"f", "k + 1"}, {"h", "k * 2"}};
    const auto program = parser::parse_paired(pair, defs, {});
    ASSERT_TRUE(program.has_value()) << program.error();
    ASSERT_EQ(program->gauges.size(), 1u);
    // The three `let`s are the deployment's `k` followed by the workload's `k` and `m`, so index 2
    // is `m = h()`.
    ASSERT_EQ(program->lets.size(), 3u);
    const std::pair<const ast::Expr*, std::string> reads[] = {{&program->gauges[0].expr, "d·k"},
                                                               {&program->lets[2].expr, "w·k"}};
    for (const auto& [expr, name] : reads) {
        std::vector<std::string> names, index_names;
        std::vector<ast::Ref> refs;
        parser::names_in(*expr, names, index_names, refs);
        // Each replaced body reads only its own file's `k`: `f`'s body gives `d·k`, and `h`'s
        // gives `w·k`.
        EXPECT_EQ(names, std::vector<std::string>{name});
    }
}

}  // namespace
}  // namespace vorn::frontend::paired
