// The whole IR document: its keys and their order, the version probe, the "IR: " prefix of
// reader failures, validation behind the reader, and the writer's failure assertion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "document_program.hpp"
#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "ir/json/expr_codec.hpp"
#include "ir/json/stmt_codec.hpp"
#include "platform/assert.hpp"
#include "platform/file_limit.hpp"
#include "small_thread.hpp"
#include "platform/nesting.hpp"

namespace {

using namespace vorn::ir;

const double kInf = std::numeric_limits<double>::infinity();

std::string outcome(std::string_view text) {
    auto p = from_json(text);
    return p ? "ok" : p.error();
}

// " at line {} column {}" for a failure whose last consumed byte ends at `end` (an offset into
// `text`, which is UTF-8): lines counted from 1, columns counting the characters of the line up to
// `end`, that is its bytes that continue no other.
std::string place(const std::string& text, std::size_t end) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t k = 0; k < end; ++k) {
        if (text[k] == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The text with `from` (which must occur once) replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The top-level keys of a written document, in order: the lines indented by one unit.
std::vector<std::string> top_level_keys(const std::string& text) {
    std::vector<std::string> keys;
    std::size_t at = 0;
    while ((at = text.find("\n  \"", at)) != std::string::npos) {
        const std::size_t start = at + 4;
        const std::size_t end = text.find('"', start);
        keys.push_back(text.substr(start, end - start));
        at = end;
    }
    return keys;
}

const std::vector<std::string> kRequiredKeysAndTrace{
    "version", "attrs", "attr_types", "sides", "observes", "pools", "stages", "arrival", "trace",
    "trace_ordered", "init", "turn", "session", "blocks", "horizon", "warmup", "seed", "slot_cached",
    "slot_serial", "slot_turn", "slot_new", "slot_out", "slot_think", "slot_more", "slot_forced",
    "slot_computed", "hidden",
};

// ---------------------------------------------------------------------------------------------
// Writing.

TEST(DocumentJson, WritesTheRequiredKeysAndTraceInOrder) {
    const Program p = doc::minimal_program();
    ASSERT_EQ(validate(p), std::nullopt);
    const std::string text = to_json(p);
    EXPECT_EQ(top_level_keys(text), kRequiredKeysAndTrace);
    EXPECT_NE(text.find("\n  \"trace\": null,\n"), std::string::npos);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.substr(text.size() - 2), "\n}");
    auto back = from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    EXPECT_TRUE(back->gauges.empty() && back->claims.empty() && back->registers.empty() && back->routes.empty());
    EXPECT_EQ(back->arrivals, std::nullopt);
    EXPECT_EQ(to_json(*back), text);
}

TEST(DocumentJson, WritesAllThirtyTwoKeysWhenEverythingIsSet) {
    Program p = doc::golden_program();
    p.arrival = CArrival{CArrival::Poisson{2}};
    p.arrivals = 50;
    p.trace = "sessions.csv";
    p.trace_ordered = true;
    ASSERT_EQ(validate(p), std::nullopt);
    const std::string text = to_json(p);
    std::vector<std::string> expected = kRequiredKeysAndTrace;
    expected.insert(expected.begin() + 17, "arrivals");
    for (const char* k : {"gauges", "claims", "registers", "routes"}) expected.emplace_back(k);
    EXPECT_EQ(top_level_keys(text), expected);
    EXPECT_NE(text.find("\n  \"trace\": \"sessions.csv\",\n  \"trace_ordered\": true,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"seed\": 18446744073709551615,\n  \"arrivals\": 50,\n"), std::string::npos);
    auto back = from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(to_json(*back), text);
}

// The writer cannot fail on a program the linker or the reader made; an enumeration value
// outside its variants is a broken invariant, reported as the writer's failure.
TEST(DocumentJson, AWriterFailureIsTheFatalAssertion) {
    Program p = doc::minimal_program();
    p.blocks[p.session].push_back(CStmt{CStmt::End{}});
    p.sides[p.session].push_back(static_cast<Side>(7));
    try {
        (void)to_json(p);
        ADD_FAILURE() << "no failure";
    } catch (const vorn::Fatal& e) {
        EXPECT_NE(std::string(e.what()).find("IR serialises"), std::string::npos) << e.what();
    }
}

// A gauge that sums `terms` numbers, a left-associative chain as deep as it is long.
Program summing(std::size_t terms) {
    Program p = doc::minimal_program();
    CExpr e = doc::num(1);
    for (std::size_t i = 1; i < terms; ++i) e = doc::bin(BinOp::Add, std::move(e), doc::num(static_cast<double>(i)));
    p.gauges.push_back(Gauge{"sum", std::move(e)});
    return p;
}

// The measure lays the document out as the writer does: its count is the text's length.
TEST(DocumentJson, TheMeasureCountsEveryByteTheWriterWrites) {
    vorn::support::on_small_thread([] {
        Program escapes = doc::minimal_program();
        escapes.attrs.push_back("tab\there \"quoted\" \u00e9 \x01");
        escapes.attr_types.push_back(ValueType::value());
        escapes.trace = "dir/trace \\ file.csv";
        const std::pair<const char*, Program> cases[] = {
            {"the smallest program", doc::minimal_program()},
            {"every record", doc::golden_program()},
            {"escaped strings", std::move(escapes)},
            {"a 1,000-term sum", summing(1000)},
        };
        for (const auto& [what, p] : cases) {
            EXPECT_EQ(json::document_size(p), to_json(p).size()) << what;
        }
    });
}

// A program whose document would pass the largest file the system reads is refused before any
// of it is written, with its size; one below reads back. The sum of 9,990 terms, each line
// indented by its depth, takes about 1.6 GB: only its measure is ever made.
TEST(DocumentJson, AProgramWhoseFileWouldPassTheLargestFileIsRefused) {
    vorn::support::on_small_thread([] {
        const Program deep = summing(9990);
        ASSERT_EQ(validate(deep), std::nullopt);
        const std::uint64_t bytes = json::document_size(deep);
        EXPECT_GT(bytes, vorn::platform::kMaxFileBytes);
        try {
            (void)to_json(deep);
            ADD_FAILURE() << "the document was written";
        } catch (const TooLargeForFile& e) {
            EXPECT_EQ(e.bytes(), bytes);
            EXPECT_EQ(std::string(e.what()),
                      "the program's IR would take " + std::to_string(bytes) +
                          " bytes, more than the 1 GiB (1073741824 bytes) a file the system reads may hold, so it is "
                          "not written: the IR indents each line by two spaces per level of nesting, and this "
                          "program nests deep");
        }
        // 2,000 terms: about 65 MB, written and read back.
        const Program shallower = summing(2000);
        const std::string text = to_json(shallower);
        EXPECT_LT(text.size() + 1, vorn::platform::kMaxFileBytes);
        EXPECT_EQ(outcome(text), "ok");
    });
}

// Blocks nest in the file side by side, each naming its inner blocks by index; validation holds
// them to the nesting limit of program text all the same, whichever kind of statement opens
// them, placing the refusal at the statement that opens the block past the limit.
TEST(DocumentJson, BlocksNestNoDeeperThanTextMay) {
    enum class Opener { Branch, Loop, Fork };
    // `levels` blocks, each opened by one statement of the block around it, from the session's;
    // the statements from `server_from` on are the server's.
    const auto nest = [](std::size_t levels, Opener opener, std::size_t server_from = SIZE_MAX) {
        Program p = doc::minimal_program();
        BlockIdx outer = p.session;
        for (std::size_t level = 0; level < levels; ++level) {
            const BlockIdx inner = p.blocks.size();
            p.blocks.emplace_back();
            p.sides.emplace_back();
            switch (opener) {
                case Opener::Branch: {
                    p.blocks.emplace_back();
                    p.sides.emplace_back();
                    p.blocks[outer].push_back(CStmt{CStmt::Branch{doc::num(1), inner, inner + 1}});
                    break;
                }
                case Opener::Loop: p.blocks[outer].push_back(CStmt{CStmt::Loop{inner}}); break;
                case Opener::Fork: p.blocks[outer].push_back(CStmt{CStmt::Fork{inner}}); break;
            }
            p.sides[outer].push_back(level < server_from ? Side::Workload : Side::Server);
            outer = inner;
        }
        return p;
    };
    const std::string nesting(vorn::platform::kNestingTooDeep);
    vorn::support::on_small_thread([&] {
        for (const Opener opener : {Opener::Branch, Opener::Loop, Opener::Fork}) {
            const auto kind = static_cast<int>(opener);
            // At the limit the nesting is no reason to refuse (another rule may be).
            const auto at_limit = validate_located(nest(vorn::platform::kMaxNesting, opener));
            EXPECT_TRUE(!at_limit || at_limit->message != nesting) << kind;
            for (const std::size_t levels : {vorn::platform::kMaxNesting + 1, std::size_t{20000}}) {
                const Program p = nest(levels, opener);
                const auto invalid = validate_located(p);
                ASSERT_TRUE(invalid) << kind << " " << levels;
                EXPECT_EQ(invalid->message, nesting) << kind << " " << levels;
                // The statement that opens the first block past the limit.
                ASSERT_TRUE(invalid->at) << kind << " " << levels;
                const BlockIdx past = p.blocks.size() - (opener == Opener::Branch ? 2 : 1) * (levels - vorn::platform::kMaxNesting);
                const CStmt& opening = p.blocks[invalid->at->block][invalid->at->stmt];
                const BlockIdx opened = opener == Opener::Branch ? opening.as<CStmt::Branch>()->then_block
                                        : opener == Opener::Loop ? opening.as<CStmt::Loop>()->body
                                                                 : opening.as<CStmt::Fork>()->body;
                EXPECT_EQ(opened, past) << kind << " " << levels;
                // Read from a file, the same refusal.
                EXPECT_EQ(outcome(to_json(p)), nesting) << kind << " " << levels;
            }
        }
        // The server's statements spliced into a workload's block start their own count, as the
        // server's body does in the text: 9,990 levels of each make 19,980 that are no fault.
        for (const std::size_t levels : {std::size_t{19980}, std::size_t{20000}}) {
            const auto spliced = validate_located(nest(levels, Opener::Branch, 9990));
            EXPECT_EQ(!spliced || spliced->message != nesting, levels == 19980) << levels;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Reading: the version probe and the reader's messages behind "IR: ".

TEST(DocumentJson, DocumentMessages) {
    const std::string kVersion13 = "IR version 13 (this interpreter reads 14)";
    constexpr int kMax = json::Reader::kMaxDepth;
    std::string deep_ok = "{\"comment\": " + std::string(kMax - 1, '[') + std::string(kMax - 1, ']') + "}";
    std::string too_deep = "{\"comment\": " + std::string(kMax, '[') + std::string(kMax, ']') + "}";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"the empty text", "", "IR: EOF while parsing a value at line 1 column 0"},
        {"an empty object", "{}", "IR: missing field `version` at line 1 column 2"},
        {"another version, whatever else is wrong", R"({"version": 13, "attrs": 5, "nonsense": [1, {"a": null}]})",
         kVersion13},
        {"another version after other keys", R"({"attrs": [], "version": 15})",
         "IR version 15 (this interpreter reads 14)"},
        {"another version in array form", "[13]", kVersion13},
        {"another version with a syntax error", R"({"version": 13 "attrs": []})",
         "IR: expected `,` or `}` at line 1 column 16"},
        {"another version with a late syntax error", R"({"version": 13, "zzz": [1, 2})",
         "IR: expected `,` or `]` at line 1 column 29"},
        {"another version twice", R"({"version": 13, "version": 13})",
         "IR: duplicate field `version` at line 1 column 25"},
        {"another version with trailing characters", R"({"version": 13} x)",
         "IR: missing field `attrs` at line 1 column 15"},
        {"a capitalised key is another key", R"({"Version": 13})", "IR: missing field `version` at line 1 column 15"},
        {"a version as a string", R"({"version": "14"})",
         "IR: invalid type: string \"14\", expected a 32-bit unsigned integer at line 1 column 16"},
        {"a version past 32 bits", R"({"version": 4294967296})",
         "IR: invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 22"},
        {"an array form of one element", "[14]",
         "IR: invalid length 1, expected struct Program with 32 elements at line 1 column 4"},
        {"a string", R"("text")", "IR: invalid type: string \"text\", expected struct Program at line 1 column 6"},
        {"gauges as null", R"({"version": 14, "gauges": null})",
         "IR: invalid type: null, expected a sequence at line 1 column 30"},
        {"trace and arrivals as null", R"({"version": 14, "arrivals": null, "trace": null})",
         "IR: missing field `attrs` at line 1 column 48"},
        {"trace_ordered as null", R"({"version": 14, "trace_ordered": null})",
         "IR: invalid type: null, expected a boolean at line 1 column 37"},
        {"the most open containers", deep_ok, "IR: missing field `version` at line 1 column " + std::to_string(deep_ok.size())},
        {"one open container more", too_deep, "IR: recursion limit exceeded at line 1 column " + std::to_string(12 + kMax)},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.what << ": " << c.text;
}

TEST(DocumentJson, ReadingAWrittenDocument) {
    const Program p = doc::minimal_program();
    const std::string text = to_json(p);

    // Keys the program does not have are skipped; whitespace may follow the document.
    auto commented = from_json(replaced(text, "{\n  \"version\"", "{\n  \"comment\": {\"any\": [1, null]},\n  \"version\""));
    ASSERT_TRUE(commented) << commented.error();
    EXPECT_EQ(*commented, p);
    auto spaced = from_json(text + " \n\t\r\n");
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(*spaced, p);

    // `arrivals` and `trace` given as null read as none.
    auto nulls = from_json(replaced(text, "\n  \"seed\": 1,", "\n  \"seed\": 1,\n  \"arrivals\": null,"));
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(*nulls, p);

    // A repeated key fails even with the same value, at the repeated key.
    const std::string twice = replaced(text, "\n  \"seed\": 1,", "\n  \"seed\": 1,\n  \"seed\": 1,");
    const std::size_t second_seed = twice.find("\"seed\"", twice.find("\"seed\"") + 1);
    EXPECT_EQ(outcome(twice), "IR: duplicate field `seed`" + place(twice, second_seed + 6));

    // A key spelled with a capital letter is not `version`: the document then lacks it.
    const std::string capital = replaced(text, "\"version\": 14", "\"Version\": 14");
    EXPECT_EQ(outcome(capital), "IR: missing field `version`" + place(capital, capital.size()));

    // Anything but whitespace after the closing brace.
    const std::string trailing = text + "\n x";
    EXPECT_EQ(outcome(trailing), "IR: trailing characters" + place(trailing, trailing.size()));

    // `gauges` given as null is not an empty list.
    const std::string null_gauges = replaced(text, "\n  \"hidden\": []", "\n  \"hidden\": [],\n  \"gauges\": null");
    EXPECT_EQ(outcome(null_gauges), "IR: invalid type: null, expected a sequence" +
                                        place(null_gauges, null_gauges.find("\"gauges\": null") + 14));
}

// ---------------------------------------------------------------------------------------------
// Names.

// Where a name stands in the golden document: the text that holds it (once), and the same text
// with NAME for the name.
struct NameField {
    const char* what;
    std::string_view holder;
    std::string_view with_name;
};
const NameField kNameFields[] = {
    {"a pool's name", "\"name\": \"kv\",", "\"name\": \"NAME\","},
    {"a stage's name", "\"name\": \"gpu\",", "\"name\": \"NAME\","},
    {"an attribute", "\"prompt\",", "\"NAME\","},
    {"an observation", "\"reused\",", "\"NAME\","},
    {"a gauge's name", "\"name\": \"kv_used\",", "\"name\": \"NAME\","},
    {"a claim's name", "\"name\": \"busy\",", "\"name\": \"NAME\","},
    {"a register's name", "\"name\": \"ticks\",", "\"name\": \"NAME\","},
    {"a route's gateway", "\"gateway\": \"gateway\",", "\"gateway\": \"NAME\","},
};

// A name that program text could not have written, as the file spells it, and as the message
// shows it.
struct BadName {
    std::string_view in_file;
    std::string_view shown;
};
const BadName kBadNames[] = {
    {"g\\u0001pu", "g\\x01pu"},
    {"g\\u001b[2Jpu", "g\\x1b[2Jpu"},
    {"g\\tpu", "g\\tpu"},
    {"g\\rpu", "g\\rpu"},
    {"g\\npu", "g\\npu"},
    {"g\\u0000pu", "g\\0pu"},
    {"g\x7fpu", "g\\x7fpu"},
    {"g\\u0085pu", "g\\u{85}pu"},
    {"g\xc2\x9fpu", "g\\u{9f}pu"},
    // Characters of several bytes written as themselves: the place counts them as one each.
    {"\xc3\xa9g\xe2\x80\xaepu", "\xc3\xa9g\\u{202e}pu"},
    {"g\xe2\x80\xa8pu", "g\\u{2028}pu"},
    {"g\\u2029pu", "g\\u{2029}pu"},
    {"g\\u200bpu", "g\\u{200b}pu"},
    {"g\\u2066pu", "g\\u{2066}pu"},
    {"g\\u061cpu", "g\\u{61c}pu"},
    {"g\\ufeffpu", "g\\u{feff}pu"},
    // No XML document may hold these two: a drawing of the program would not read. A message
    // shows them escaped, whether the file writes them as escapes or as themselves.
    {"g\\uffffpu", "g\\u{ffff}pu"},
    {"g\\ufffepu", "g\\u{fffe}pu"},
    {"g\xef\xbf\xbepu", "g\\u{fffe}pu"},
    // Bytes that are no UTF-8 (text given to `from_json` directly, not read from a file).
    {"g\xffpu", "g\xef\xbf\xbdpu"},
};

TEST(DocumentJson, ANameProgramTextCouldNotWriteIsRefusedWhereItStands) {
    const std::string text = to_json(doc::golden_program());
    for (const NameField& field : kNameFields) {
        for (const BadName& name : kBadNames) {
            std::string holder(field.with_name);
            holder.replace(holder.find("NAME"), 4, name.in_file);
            const std::string bad = replaced(text, field.holder, holder);
            // Placed at the name's closing quote.
            const std::size_t end = bad.find(holder) + holder.rfind('"') + 1;
            EXPECT_EQ(outcome(bad), "IR: invalid value: string \"" + std::string(name.shown) +
                                        "\", expected a name without control, format or separator characters" +
                                        place(bad, end))
                << field.what << ": " << name.shown;
        }
    }
}

TEST(DocumentJson, NamesOfOtherCharactersRead) {
    // Program text makes names of letters and digits of any script, `_`, and the compiler's
    // qualified and indexed names; a backslash, a space or a symbol breaks no line either.
    const std::string text = to_json(doc::golden_program());
    for (const std::string_view name : {"gpu2", "rep[0]", "gw.pool", "\xc3\xa9t\xc3\xa9", "\xe5\x90\x8d\xe5\x89\x8d",
                                        "\xf0\x9d\x90\x80", "a\\\\b", "a b", "<&>"}) {
        auto p = from_json(replaced(text, "\"name\": \"gpu\",", "\"name\": \"" + std::string(name) + "\","));
        ASSERT_TRUE(p) << name << ": " << p.error();
        const std::string unescaped = name == "a\\\\b" ? "a\\b" : std::string(name);
        EXPECT_EQ(p->stages[0].name, unescaped);
    }
}

// A plain float that is not finite is written as null, and the file then fails to read at that
// key; validation refuses an infinite horizon, so only a program that was never valid can be
// written so.
TEST(DocumentJson, AnInfiniteHorizonIsWrittenAsNullAndRefused) {
    Program p = doc::minimal_program();
    p.horizon = kInf;
    EXPECT_EQ(validate(p), "run: need 0 <= warmup < horizon");
    const std::string text = to_json(p);
    const std::size_t at = text.find("\"horizon\": null");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(outcome(text), "IR: invalid type: null, expected a floating point number" + place(text, at + 15));
}

// The whole program also reads from the array form: 32 elements in key order. The probe expects
// a one-element array, so a version there is left to validation.
TEST(DocumentJson, ReadsTheArrayForm) {
    using vorn::ir::json::write_text;
    const Program p = doc::minimal_program();
    auto array_form = [&](int version) {
        return "[" + std::to_string(version) + ", " + write_text(p.attrs) + ", " + write_text(p.attr_types) + ", " +
               write_text(p.sides) + ", " + write_text(p.observes) + ", [], [], " + write_text(p.arrival) +
               ", null, false, 0, 1, 2, " + write_text(p.blocks) +
               ", 100, 0.0, 1, null, 0, 1, 2, 3, 4, 5, 6, 7, 8, [], [], [], [], []]";
    };
    auto back = from_json(array_form(14));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(outcome(array_form(13)), "IR version 13 (this interpreter reads 14)");
    Program p13 = p;
    p13.version = 13;
    EXPECT_EQ(validate(p13), "IR version 13 (this interpreter reads 14)");
}

// A program that reads but is not valid fails with validation's message, without the prefix.
TEST(DocumentJson, ValidationFailuresPassUnchanged) {
    std::vector<Program> invalid;
    Program warmup = doc::minimal_program();
    warmup.warmup = 200;
    invalid.push_back(warmup);
    Program bad_slot = doc::minimal_program();
    bad_slot.blocks[bad_slot.session].push_back(CStmt{CStmt::Set{99, CExpr::num(1)}});
    bad_slot.sides[bad_slot.session].push_back(Side::Server);
    invalid.push_back(bad_slot);
    Program bad_sides = doc::minimal_program();
    bad_sides.sides.pop_back();
    invalid.push_back(bad_sides);
    for (const Program& p : invalid) {
        const auto message = validate(p);
        ASSERT_TRUE(message);
        EXPECT_EQ(outcome(to_json(p)), *message);
        EXPECT_NE(message->rfind("IR", 0), 0u) << *message;
    }
    EXPECT_EQ(validate(warmup), "run: need 0 <= warmup < horizon");
    EXPECT_EQ(validate(bad_sides), "every IR statement must declare its workload/server side");
}

// Validation refuses a program that nests deeper than program text may, with the nesting limit's
// message, and every program it accepts reads back. A gauge of `n` negations is accepted exactly
// when it is at most `kMaxNesting` levels deep. Read from a file, a deeper one is refused with the
// same message, or by the reader once its file (two levels for each negation) passes what the
// reader reads.
TEST(DocumentJson, ValidationAcceptsExactlyTheProgramsThatReadBack) {
    constexpr std::size_t kMax = json::Reader::kMaxDepth;
    constexpr std::size_t kLimit = vorn::platform::kMaxNesting;
    // The trees are built, walked and destroyed on a thread with a small stack.
    vorn::support::on_small_thread([&] {
        for (const std::size_t n : {kLimit - 1, kLimit, kLimit + 1, kLimit + 2, 2 * kLimit, kMax / 2 + 1}) {
            Program p = doc::minimal_program();
            CExpr e = CExpr::num(1);
            for (std::size_t i = 0; i < n; ++i) e = CExpr::unary(UnOp::Neg, std::move(e));
            p.gauges.push_back(Gauge{"deep", std::move(e)});
            const auto invalid = validate(p);
            // Compact: the pretty text of a file this deep grows with the square of its depth.
            json::ValueBuilder builder;
            json::Codec<Program>::write(builder, p);
            const std::string text = builder.take().to_string();
            const std::string read = outcome(text);
            if (n <= kLimit) {
                EXPECT_EQ(invalid, std::nullopt) << n;
                EXPECT_EQ(read, "ok") << n;
                continue;
            }
            ASSERT_TRUE(invalid) << n;
            EXPECT_EQ(*invalid, vorn::platform::kNestingTooDeep) << n;
            if (2 * n < kMax - 8) {
                EXPECT_EQ(read, vorn::platform::kNestingTooDeep) << n;
            } else {
                EXPECT_EQ(read.rfind("IR: recursion limit exceeded at line 1 column ", 0), 0u) << n << ": " << read;
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Explicit sessions: a value that is not finite is refused by validation, since the file would
// hold null for it and could not be read back. Every program that passes validation reads back.

TEST(DocumentJson, ExplicitSessionValuesMustBeFinite) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        SessionInit second;  // the program's first session is always fine
        std::string expected;
    };
    const Case cases[] = {
        {"finite values", SessionInit{{{9, 1e300}, {3, -0.0}}, {{{3, 2.5}}}}, ""},
        {"an infinite attribute value", SessionInit{{{9, 4}, {10, kInf}}, {}},
         "explicit session 1: the value of `tier` is inf; a value must be a finite number"},
        {"a value that is not a number", SessionInit{{{9, nan}}, {}},
         "explicit session 1: the value of `prompt` is NaN; a value must be a finite number"},
        {"a turn's value below every number", SessionInit{{}, {{{3, 1}}, {{4, 2}, {3, -kInf}}}},
         "explicit session 1, turn 1: the value of `new` is -inf; a value must be a finite number"},
    };
    for (const auto& c : cases) {
        Program p = doc::minimal_program();
        p.attrs.push_back("prompt");
        p.attr_types.push_back(ValueType::size());
        p.attrs.push_back("tier");
        p.attr_types.push_back(ValueType::size());
        p.arrival = CArrival{CArrival::Sessions{{SessionInit{{{9, 1}}, {}}, c.second}}};
        const auto message = validate(p);
        if (c.expected.empty()) {
            EXPECT_EQ(message, std::nullopt) << c.what;
            auto back = from_json(to_json(p));
            ASSERT_TRUE(back) << c.what << ": " << back.error();
            EXPECT_EQ(*back, p) << c.what;
        } else {
            EXPECT_EQ(message, c.expected) << c.what;
            // The written file holds null where the value was, and would not read back even
            // without validation.
            const std::string text = to_json(p);
            EXPECT_EQ(outcome(text).rfind("IR: invalid type: null, expected a floating point number at line ", 0), 0u)
                << c.what << ": " << outcome(text);
        }
    }
}

// A bad slot is reported before a bad value, as the slot check comes first.
TEST(DocumentJson, ExplicitSessionSlotsAreCheckedBeforeValues) {
    Program p = doc::minimal_program();
    p.arrival = CArrival{CArrival::Sessions{{SessionInit{{{3, kInf}}, {}}, SessionInit{{{42, 1}}, {}}}}};
    const auto message = validate(p);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->find("explicit session"), std::string::npos) << *message;
    EXPECT_NE(message->find("42"), std::string::npos) << *message;
}

}  // namespace
