// The grammar and the parser's walks on a thread with a small stack: every shape the grammar
// nests (expressions of each recursive kind, statement blocks, `else if` chains, definitions
// spliced into definitions, schedules and their caps, queue entries, sessions whose turns stand
// deep) is read near the nesting limit, walked by the read queries, and destroyed there. None of
// it goes through an entry point that moves onto a stack segment first: each recursive step has to
// find its own room, or the thread overflows.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/paired.hpp"
#include "frontend/parser/entries.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "frontend/parser/scans.hpp"
#include "platform/nesting.hpp"

#include "frontend/statement_reader.hpp"
#include "lib/deep_texts.hpp"
#include "small_thread.hpp"

namespace vorn::frontend::parser {
namespace {

using deep_texts::nested;
using platform::kMaxNesting;

// Deep enough that a step of any walk without its guard overflows the small stack many times
// over, and under the limit once the blocks around the text are counted.
constexpr std::size_t kDeep = kMaxNesting - 20;

struct ExprShape {
    const char* what;
    std::string text;
    const char* innermost;  // a name the innermost level reads
};

const std::vector<ExprShape>& expr_shapes() {
    static const std::vector<ExprShape> all = {
        {"parentheses", nested(kDeep, "(", "x", ")"), "x"},
        {"negations", nested(kDeep, "- ", "x", ""), "x"},
        {"nots", nested(kDeep, "! ", "x", ""), "x"},
        {"powers", nested(kDeep, "2 ^ ", "x", ""), "x"},
        {"mixed unary and power", nested(kDeep / 2, "- 2 ^ ", "x", ""), "x"},
        {"conditional otherwise", nested(kDeep, "a > 0 ? a : ", "x", ""), "x"},
        {"conditional then", nested(kDeep, "a ? ", "x", " : 0"), "x"},
        {"call arguments", nested(kDeep, "max(1, ", "x", ")"), "x"},
        {"draw arguments", nested(kDeep, "~exp(", "x", ")"), "x"},
        // Each index is matched to its `]` by a scan ahead, so this shape reads in time that grows
        // with the square of its depth: a shallower text reaches the same recursion.
        {"reference indexes", nested(1000, "max(P[", "x", "])"), "x"},
        {"aggregate bodies", nested(kDeep, "sum i in 2 (", "x", ")"), "x"},
        {"aggregate counts", nested(kDeep, "sum i in (", "x", ") (i)"), "x"},
        {"operators in parentheses", nested(kDeep / 4, "1 + 2 * (", "x", ")"), "x"},
    };
    return all;
}

// Each expression shape is read whole (as a `def` override's body, which no entry point wraps)
// near the limit, its reads are found at the innermost level, and it is destroyed, all on the
// small stack.
TEST(DeepParse, EveryExpressionShapeIsReadAndWalkedOnASmallStack) {
    for (const ExprShape& s : expr_shapes()) {
        const std::string outcome = support::on_small_thread([&]() -> std::string {
            auto e = parse_body(s.text);
            if (!e) return e.error().message;
            if (!expr_reads(*e, s.innermost)) return "the innermost read is not found";
            if (expr_reads(*e, "nowhere")) return "a name the text never reads is found";
            std::vector<std::string> names;
            std::vector<std::string> index_names;
            std::vector<ast::Ref> refs;
            names_in(*e, names, index_names, refs);
            const bool named = std::ranges::find(names, s.innermost) != names.end() ||
                               std::ranges::find(index_names, s.innermost) != index_names.end();
            if (!named) return "the innermost name is not listed";
            if (live_read(*e, {}, {})) return "a live read is found in a text that reads none";
            return "ok";
        });
        EXPECT_EQ(outcome, "ok") << s.what;
    }
}

// Past the limit the same shapes are refused with the limit's message, not a crash, on the small
// stack too.
TEST(DeepParse, ExpressionsPastTheLimitAreRefusedOnASmallStack) {
    for (const std::string& text : {nested(2 * kMaxNesting, "(", "x", ")"), nested(2 * kMaxNesting, "- ", "x", ""),
                                    nested(2 * kMaxNesting, "a ? ", "x", " : 0")}) {
        const std::string message = support::on_small_thread([&]() -> std::string {
            auto e = parse_body(text);
            return e ? "accepted" : e.error().message;
        });
        EXPECT_NE(message.find(platform::kNestingTooDeep), std::string::npos) << message.substr(0, 200);
    }
}

// A block of statements read on the small stack in `setting`, then walked by the parser's
// queries over statements: what it assigns and reads, the records of an entry, the turns it
// takes and the splice of a server's statements at each; "ok" or why not.
std::string read_and_walk(const std::string& text, const testing::Setting& setting) {
    return support::on_small_thread([&]() -> std::string {
        Parser p = testing::parser_for(text, setting);
        auto body = p.block();
        if (!body) return display(body.error());
        if (!p.current().tok.is(lexer::TokKind::Eof)) return "the block ends before the text";
        std::vector<std::string> names;
        assigned_in(*body, names);
        if (std::ranges::find(names, "y") == names.end()) return "`y` is not found assigned";
        if (!std::ranges::any_of(*body, [](const ast::Stmt& s) { return stmt_reads(s, "x"); })) {
            return "the read of `x` is not found";
        }
        if (stray_read(*body, std::vector<std::string>{"x"}, {}) != "x") return "the stray read of `x` is not found";
        if (sets_always(*body, "nothing")) return "a name never set is found set always";
        const Collected c = collect_entry(*body);
        if (std::ranges::find(c.locals, "y") == c.locals.end()) return "`y` is not among the entry's locals";
        std::vector<std::string> visible;
        SplitReads split;
        split_reads(*body, visible, split);
        if (split.other.empty()) return "no expression is found read";
        (void)pools_named(*body);
        (void)always_leases(*body);
        const std::size_t turns = requests(*body);
        const std::vector<ast::Stmt> server = {ast::Stmt{ast::Stmt::Turn{}}};
        if (splice(*body, server) != turns) return "the splices are not one per turn";
        if (requests(*body) != 0) return "a turn is left unspliced";
        return "ok";
    });
}

struct BlockShape {
    const char* what;
    std::string text;
    testing::Setting setting = {};
};

const std::vector<BlockShape>& block_shapes() {
    static const std::vector<BlockShape> all = [] {
        testing::Setting session;
        session.side = Side::Session;
        testing::Setting entry;
        entry.side = Side::Server;
        entry.queues = {"A"};
        entry.pools = {{"kv"}};
        entry.entry = 0;
        return std::vector<BlockShape>{
            {"nested ifs", "{ " + nested(kDeep, "if (x > 0) { ", "set y = x;", "} ") + "}"},
            {"nested whiles", "{ " + nested(kDeep, "while (x < 0) { ", "set y = x;", "} ") + "}"},
            {"nested loops", "{ " + nested(kDeep, "loop { ", "set y = x;", "} ") + "}"},
            {"nested forks", "{ " + nested(kDeep, "fork { ", "set y = x;", "} ") + "}"},
            {"else if chain", "{ " + nested(kDeep, "if (x > 1) { set z = 1; } else ", "") + "{ set y = x; } }"},
            {"mixed nests",
             "{ " + nested(kDeep / 4, "if (x > 0) { while (x < 0) { loop { fork { ", "set y = x;", "} } } } ") + "}"},
            {"a deep expression in a nest",
             "{ " + nested(kDeep / 2, "if (x > 0) { ", "set y = " + nested(kDeep / 2, "(", "x", ")") + ";", "} ") + "}"},
            {"a turn deep in a session", "{ " + nested(kDeep, "if (x > 0) { ", "turn; set y = x;", "} ") + "}",
             session},
            {"holds nested in an entry",
             "{ " + nested(kDeep / 3, "if (x > 0) { hold kv (x) { ", "set y = x;", "} } ") + "}", entry},
        };
    }();
    return all;
}

// Each statement shape is read near the limit and walked, all on the small stack.
TEST(DeepParse, EveryStatementShapeIsReadAndWalkedOnASmallStack) {
    for (const BlockShape& s : block_shapes()) EXPECT_EQ(read_and_walk(s.text, s.setting), "ok") << s.what;
}

// Statement nests past the limit are refused with the limit's message on the small stack.
TEST(DeepParse, StatementNestsPastTheLimitAreRefusedOnASmallStack) {
    for (const std::string& text : {"{ " + nested(2 * kMaxNesting, "if (x > 0) { ", "set y = x;", "} ") + "}",
                                    "{ " + nested(2 * kMaxNesting, "fork { ", "set y = x;", "} ") + "}",
                                    "{ " + nested(2 * kMaxNesting, "if (x > 1) { } else ", "") + "{ set y = x; } }"}) {
        const std::string message = read_and_walk(text, {});
        EXPECT_NE(message.find(platform::kNestingTooDeep), std::string::npos) << message.substr(0, 200);
    }
}

using deep_texts::deployment;
using deep_texts::kWorkload;

// An engine whose scheduler is `schedule` and whose admission takes `taking` of the KV pool.
std::string engine(std::string_view schedule) {
    return "  device gpu { kv cap 1000; iter(n) = 0.002 + n * 0.0001; }\n  engine llm on gpu {\n    tokens cap 2048;\n"
           "    scheduler {\n" +
           std::string(schedule) + "\n    }\n    worker { forward (iter(batch.tokens)); }\n  }\n  pool kv on gpu { }\n";
}

std::string admit(std::string_view taking, std::string_view cap = "") {
    return "admit waiting while (running.preempted == 0) " + std::string(cap) + "taking kv (" + std::string(taking) + ");";
}

// A cap as deep as a conditional chain goes, the same for every statement that has one.
std::string cap() { return "each at most (" + nested(kDeep / 2, "1 > 0 ? 2 : ", "3", "") + ")"; }

struct ProgramShape {
    const char* what;
    std::string deployment;
};

const std::vector<ProgramShape>& program_shapes() {
    static const std::vector<ProgramShape> all = {
        {"nested expression definition calls", deployment(nested(300, "f(", "x", ")"), "def f(a) { a + 1 }\n")},
        {"a definition's deep body", deployment("f(x)", "def f(a) { " + nested(kDeep, "(", "a", ")") + " }\n")},
        {"a schedule with nested ifs",
         deployment("x", "", engine(nested(kDeep, "if (running.preempted == 0) { ", "advance running; " + admit("request.input"), "} ")))},
        {"a schedule's deep cap and admission",
         deployment("x", "",
                    engine("advance running " + cap() + "; " +
                           admit(nested(kDeep / 2, "(", "request.input", ")"), cap() + " ")))},
        {"a schedule's deep set",
         deployment("x", "", engine("set t = " + nested(kDeep, "(", "1", ")") + "; advance running; " + admit("request.input")))},
    };
    return all;
}

// Each program shape is read whole, paired with a workload, through the parser's checks of
// definitions and schedules on the small stack. The program read is handed back and destroyed
// on this thread: the schedule's tree is the syntax tree's to destroy.
TEST(DeepParse, EveryProgramShapeIsReadOnASmallStack) {
    for (const ProgramShape& s : program_shapes()) {
        const auto program = support::on_small_thread([&] {
            const paired::Paired pair(s.deployment, kWorkload, "d.vn", "w.vn");
            return parse_paired(pair, {}, {});
        });
        ASSERT_TRUE(program.has_value()) << s.what << ": " << program.error().substr(0, 400);
        EXPECT_FALSE(program->server.empty()) << s.what;
    }
}

}  // namespace
}  // namespace vorn::frontend::parser
