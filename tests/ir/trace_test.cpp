/*
 * Checks how trace text is read. `parse_number` must accept or refuse each spelling exactly,
 * including infinities, NaN, overflow and underflow. `Corpus::from_csv` must group rows into
 * sessions by their first column and skip headers, comments, blank lines and a leading byte-order
 * mark. It must also refuse a malformed row with a message naming the line, column and field.
 * Fixture files, the limits of whole token counts, and CRLF against LF input are checked through
 * the same entry point.
 */
#include "ir/trace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::ir::trace {
namespace {

// Several expectations need an infinite double, both as a parsed result and as a stored think or
// forced value.
constexpr double kInf = std::numeric_limits<double>::infinity();

using Sessions = std::vector<std::vector<Turn>>;

// Keeps only each session's turn list, in order, so a comparison checks how rows were grouped and
// read without depending on anything else a session holds.
Sessions sessions_of(const Corpus& c) {
    Sessions out;
    for (const auto& s : c.sessions) out.push_back(s.turns);
    return out;
}

std::string read_fixture(const std::string& name) {
    // The path is built from the `VORN_TEST_DATA` macro. Binary mode passes CR bytes through
    // untranslated, so the CRLF fixture reaches the parser exactly as stored.
    std::ifstream in(std::string(VORN_TEST_DATA) + "/traces/" + name, std::ios::binary);
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot return from a function that returns a
    // value. A missing file reads as empty text, and from_csv refuses that as an empty trace, so
    // the fixture case still fails on its own check.
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each text must parse to exactly the double given. A magnitude too large becomes ±infinity, one
// too small becomes 0, and "4.9e-324" becomes the smallest subnormal. 9007199254740993 sits
// halfway between two doubles, so it rounds to the even one, 9007199254740992.
TEST(TraceNumber, Accepted) {
    struct Case {
        const char* text;
        double want;
    };
    const Case cases[] = {
        {"0", 0.0},          {"42", 42.0},          {"-7", -7.0},          {"+7", 7.0},
        {"1.", 1.0},         {".5", 0.5},           {"-.5", -0.5},         {"1.25", 1.25},
        {"1e3", 1000.0},     {"1E+3", 1000.0},      {"25e-1", 2.5},        {"0.1", 0.1},
        {"inf", kInf},       {"-inf", -kInf},       {"+Infinity", kInf},   {"INF", kInf},
        {"iNfInItY", kInf},  {"1e400", kInf},       {"-1e400", -kInf},     {"0.0001e400", kInf},
        {"1e-400", 0.0},     {"100000e-330", 0.0},  {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"1e99999999999999999999", kInf}, {"1e-99999999999999999999", 0.0},
        {"9007199254740993", 9007199254740992.0},  // rounds to even
    };
    for (const auto& c : cases) {
        auto v = parse_number(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.want) << c.text;
    }
    // NaN never compares equal to itself, so these spellings are checked with isnan rather than
    // against a wanted value.
    for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
        auto v = parse_number(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_TRUE(std::isnan(*v)) << text;
    }
    // -0 compares equal to 0, so only signbit shows that the sign is kept.
    auto neg_zero = parse_number("-0");
    ASSERT_TRUE(neg_zero.has_value());
    EXPECT_TRUE(std::signbit(*neg_zero));
}

// Every text here must be refused outright. The refusals cover surrounding or inner whitespace, a
// lone sign, point or exponent, doubled signs, digit separators, hex forms, NaN payloads, partial
// or overlong infinity words, and a full-width digit.
TEST(TraceNumber, Refused) {
    const char* cases[] = {
        "",     " 1",   "1 ",    "1\t",  "+",     "-",      ".",       "e5",     "1e",
        "1e+",  "1e-",  "++1",   "+-1",  "1.2.3", "1_000",  "0x10",    "0X1p3",  "nan(1)",
        "nan()", "infin", "infinityy", "in", "1,0",  "1e5.0", "--1",   "1 000",  "１",
    };
    // The quotes around the text make leading and trailing whitespace visible in the failure
    // output.
    for (const char* text : cases) EXPECT_FALSE(parse_number(text).has_value()) << "'" << text << "'";
}

// Rows whose first column truncates to the same key form one session while they are consecutive; a
// key that returns after another opens a new session. In the saturation case, 1e30, inf and
// 18446744073709551616 all land on one key, and 1e19, below them, gets its own. Each wanted turn
// lists new, out, think and forced, with forced 0 when the row has five fields.
TEST(TraceCorpus, ReadsSessions) {
    struct Case {
        const char* name;
        std::string text;
        Sessions want;
    };
    // Where a hex escape is followed by a character that could continue it, the literal is split
    // in two so the escape ends where intended.
    const Case cases[] = {
        {"two sessions",
         "1,1,10,5,0\n1,2,20,5,0\n2,1,30,5,1.5,1\n",
         {{{10, 5, 0, 0}, {20, 5, 0, 0}}, {{30, 5, 1.5, 1}}}},
        {"a key that comes back starts a new session",
         "1,1,1,1,0\n2,1,2,2,0\n1,2,3,3,0\n",
         {{{1, 1, 0, 0}}, {{2, 2, 0, 0}}, {{3, 3, 0, 0}}}},
        {"keys truncate: 1.9 and 1 share a session",
         "1.9,1,1,1,0\n1,2,2,2,0\n",
         {{{1, 1, 0, 0}, {2, 2, 0, 0}}}},
        {"negative and NaN keys are 0",
         "-5,1,1,1,0\nnan,2,2,2,0\n0,3,3,3,0\n0.5,4,4,4,0\n",
         {{{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0, 0}, {4, 4, 0, 0}}}},
        {"keys beyond the range saturate",
         "1e30,1,1,1,0\ninf,2,2,2,0\n18446744073709551616,3,3,3,0\n1e19,4,4,4,0\n",
         {{{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0, 0}}, {{4, 4, 0, 0}}}},
        {"an exponent, and a zero count written with a sign",
         "1,1,1e3,-0,0\n",
         {{{1000, 0, 0, 0}}}},
        {"the turn column is never read",
         "1,x,10,5,0\n1, not a number ,11,5,0\n1,,12,5,0\n",
         {{{10, 5, 0, 0}, {11, 5, 0, 0}, {12, 5, 0, 0}}}},
        {"think and forced take any number",
         "1,1,1,1,-2.5,inf\n1,2,1,1,1e400,-0.25\n",
         {{{1, 1, -2.5, kInf}, {1, 1, kInf, -0.25}}}},
        {"headers and comments at any line",
         "# a comment\nsession,turn,new,out,think\n1,1,10,5,0\nsession again\n  # indented\n1,2,20,5,0\n",
         {{{10, 5, 0, 0}, {20, 5, 0, 0}}}},
        {"surrounding whitespace is trimmed",
         "  1,1,10,5,0 \t\n\t1,2,20,5,0\v\f\n",
         {{{10, 5, 0, 0}, {20, 5, 0, 0}}}},
        {"wide whitespace is trimmed too",
         "\xC2\xA0" "1,1,10,5,0\xE3\x80\x80\n",
         {{{10, 5, 0, 0}}}},
        {"CRLF line endings",
         "session,turn,new,out,think\r\n1,1,10,5,0\r\n1,2,20,5,0\r\n",
         {{{10, 5, 0, 0}, {20, 5, 0, 0}}}},
        {"no final line feed",
         "1,1,10,5,0",
         {{{10, 5, 0, 0}}}},
        {"blank lines",
         "\n\n1,1,10,5,0\n\n   \n",
         {{{10, 5, 0, 0}}}},
        // A spreadsheet's UTF-8 file opens with a byte-order mark, before a header, a comment or
        // a row.
        {"a byte-order mark before the header",
         "\xEF\xBB\xBFsession,turn,new,out,think\r\n1,1,10,5,0\r\n",
         {{{10, 5, 0, 0}}}},
        {"a byte-order mark before a comment",
         "\xEF\xBB\xBF# recorded\n1,1,10,5,0\n",
         {{{10, 5, 0, 0}}}},
        {"a byte-order mark before a row",
         "\xEF\xBB\xBF" "7,1,10,5,0\n7,2,20,5,0\n",
         {{{10, 5, 0, 0}, {20, 5, 0, 0}}}},
    };
    // Every case must parse, and the error text is printed when one does not.
    for (const auto& c : cases) {
        auto corpus = Corpus::from_csv(c.text);
        ASSERT_TRUE(corpus.has_value()) << c.name << ": " << corpus.error();
        EXPECT_EQ(sessions_of(*corpus), c.want) << c.name;
    }
}

TEST(TraceCorpus, Refusals) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // A negative count that is finite and whole gets the "0 or more" help. `-inf` and `-0.5` get
    // the plain whole-number help.
    const Case cases[] = {
        {"empty text", "",
         "empty trace\nhelp: add a data row using session,turn,new,out,think[,forced]"},
        {"only a header and comments", "# recorded\nsession,turn,new,out,think\n# end\n",
         "empty trace\nhelp: add a data row using session,turn,new,out,think[,forced]"},
        {"only blank lines", "\n\r\n  \n",
         "empty trace\nhelp: add a data row using session,turn,new,out,think[,forced]"},
        {"four fields", "1,1,10,5\n",
         "line 1: expected 5 or 6 fields, got 4\nhelp: use session,turn,new,out,think[,forced]"},
        {"seven fields, counting skipped lines", "# c\n\nsession\n1,1,10,5,0,0,0\n",
         "line 4: expected 5 or 6 fields, got 7\nhelp: use session,turn,new,out,think[,forced]"},
        {"one field", "hello\n",
         "line 1: expected 5 or 6 fields, got 1\nhelp: use session,turn,new,out,think[,forced]"},
        {"a lone carriage return stays inside the line", "1,1,10,5,0\r2,1,3,4,5\n",
         "line 1: expected 5 or 6 fields, got 9\nhelp: use session,turn,new,out,think[,forced]"},
        {"fractional new tokens", "1,1,2.5,5,0\n",
         "line 1: column 3 (new): `2.5` is not a whole number of tokens\nhelp: a token count is "
         "a whole number (#661)"},
        {"infinite out tokens", "1,1,2,inf,0\n",
         "line 1: column 4 (out): `inf` is not a whole number of tokens\nhelp: a token count is "
         "a whole number (#661)"},
        {"NaN new tokens", "1,1,NaN,1,0\n",
         "line 1: column 3 (new): `NaN` is not a whole number of tokens\nhelp: a token count is "
         "a whole number (#661)"},
        // A token count below 0 is refused as a fraction is, at its row and column.
        {"negative new tokens", "1,1,10,5,0\n1,2,-100,5,0\n",
         "line 2: column 3 (new): `-100` is not a whole number of tokens\nhelp: a token count is "
         "a whole number, 0 or more (#661)"},
        {"negative out tokens", "1,1,10,-1,0\n",
         "line 1: column 4 (out): `-1` is not a whole number of tokens\nhelp: a token count is "
         "a whole number, 0 or more (#661)"},
        {"negative infinite out tokens", "1,1,10,-inf,0\n",
         "line 1: column 4 (out): `-inf` is not a whole number of tokens\nhelp: a token count is "
         "a whole number (#661)"},
        {"a fraction below 0", "1,1,-0.5,1,0\n",
         "line 1: column 3 (new): `-0.5` is not a whole number of tokens\nhelp: a token count is "
         "a whole number (#661)"},
        {"space after a comma", "1,1, 10,5,0\n",
         "line 1: column 3 (new): invalid number ` 10`\nhelp: replace `new` with a numeric value"},
        {"capitalised header is data", "Session,turn,new,out,think\n",
         "line 1: column 1 (session): invalid number `Session`\nhelp: replace `session` with a "
         "numeric value"},
        {"blank think", "1,1,10,5,\n",
         "line 1: column 5 (think): invalid number ``\nhelp: replace `think` with a numeric "
         "value"},
        {"blank forced", "1,1,10,5,0,\n",
         "line 1: column 6 (forced): invalid number ``\nhelp: replace `forced` with a numeric "
         "value"},
        {"the session column is read first", "x,1,2.5,y,0\n",
         "line 1: column 1 (session): invalid number `x`\nhelp: replace `session` with a "
         "numeric value"},
        {"new is checked before out", "1,1,2.5,y,0\n",
         "line 1: column 3 (new): `2.5` is not a whole number of tokens\nhelp: a token count is "
         "a whole number (#661)"},
        {"out before think", "1,1,2,y,z\n",
         "line 1: column 4 (out): invalid number `y`\nhelp: replace `out` with a numeric value"},
        {"a later row fails the whole file", "1,1,10,5,0\r\n1,2,10,5,0\r\n1,3,10,5,0x1\r\n",
         "line 3: column 5 (think): invalid number `0x1`\nhelp: replace `think` with a numeric "
         "value"},
        {"inner whitespace", "1,1,10,5,1 000\n",
         "line 1: column 5 (think): invalid number `1 000`\nhelp: replace `think` with a "
         "numeric value"},
        {"NaN payload", "1,1,10,5,nan(1)\n",
         "line 1: column 5 (think): invalid number `nan(1)`\nhelp: replace `think` with a "
         "numeric value"},
        // A field is quoted with its control characters escaped, and cut when long.
        {"a NUL inside a number", std::string("1,1,1\0" "0,5,0\n", 13),
         "line 1: column 3 (new): invalid number `1\\00`\nhelp: replace `new` with a numeric value"},
        {"an escape inside a number", "1,1,10,5,0\x1b[0m\n",
         "line 1: column 5 (think): invalid number `0\\x1b[0m`\nhelp: replace `think` with a numeric value"},
        {"a long field", "1,1,10,5," + std::string(130, 'x') + "\n",
         "line 1: column 5 (think): invalid number `" + std::string(120, 'x') +
             "\u2026`\nhelp: replace `think` with a numeric value"},
        // Only the first mark is skipped; a second one is the field's.
        {"a second byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" "1,1,10,5,0\n",
         "line 1: column 1 (session): invalid number `\\u{feff}1`\nhelp: replace `session` with a numeric value"},
        {"a mark on a later line", "1,1,10,5,0\n\xEF\xBB\xBF" "1,2,10,5,0\n",
         "line 2: column 1 (session): invalid number `\\u{feff}1`\nhelp: replace `session` with a numeric value"},
    };
    // Each case must fail, and its message must match character for character, help line included.
    for (const auto& c : cases) {
        auto corpus = Corpus::from_csv(c.text);
        ASSERT_FALSE(corpus.has_value()) << c.name;
        EXPECT_EQ(corpus.error(), c.message) << c.name;
    }
}

// Runs the same reader over files from disk; a case with no wanted sessions must be refused with
// the given message.
TEST(TraceCorpus, Fixtures) {
    struct Case {
        const char* file;
        std::optional<Sessions> want;  // none: refused
        std::string message;
    };
    const Case cases[] = {
        {"two_sessions.csv", Sessions{{{10, 5, 0, 0}, {20, 5, 0, 0}}, {{30, 5, 1.5, 1}}}, ""},
        {"crlf.csv", Sessions{{{100, 50, 0, 0}, {1000, 20, 2.5, 0}}, {{0, 0, kInf, 0}}}, ""},
        {"fractional_tokens.csv", std::nullopt,
         "line 3: column 3 (new): `12.5` is not a whole number of tokens\nhelp: a token count "
         "is a whole number (#661)"},
    };
    for (const auto& c : cases) {
        auto corpus = Corpus::from_csv(read_fixture(c.file));
        // The optional picks the branch: sessions mean the file must parse to them, none means it
        // must fail with `message`.
        if (c.want) {
            ASSERT_TRUE(corpus.has_value()) << c.file << ": " << corpus.error();
            EXPECT_EQ(sessions_of(*corpus), *c.want) << c.file;
        } else {
            ASSERT_FALSE(corpus.has_value()) << c.file;
            EXPECT_EQ(corpus.error(), c.message) << c.file;
        }
    }
}

// A token count is read from its text's own digits: a whole number from 0 to 2^53 is the count
// written, with no sign left on a zero; past 2^53 (where neighbouring counts round to one float),
// or a fraction however near a whole number, the row is refused at its column.
TEST(TraceCorpus, TokenCounts) {
    // Three message tails: fractions and non-finite values, finite negative whole numbers, and
    // whole numbers above 2^53.
    const std::string fraction = "is not a whole number of tokens\nhelp: a token count is a whole number (#661)";
    const std::string negative =
        "is not a whole number of tokens\nhelp: a token count is a whole number, 0 or more (#661)";
    const std::string too_large =
        "is more tokens than a count holds\nhelp: a token count is a whole number, 9007199254740992 at most (#661)";
    struct Case {
        const char* text;
        std::optional<double> want;  // none: refused with `message`
        std::string message;
    };
    // 2^53 is accepted in every spelling, and 2^53 + 1 is refused even though it parses to the
    // same double. The bound therefore comes from the written digits, not the parsed value. "inf"
    // takes the fraction message and "1e400" the too-large one. A fraction too small to survive
    // parsing, like "1e-400", is still refused.
    const Case cases[] = {
        {"-0", 0.0, ""},
        {"-0.000e5", 0.0, ""},
        {"+0", 0.0, ""},
        {"0", 0.0, ""},
        {"9007199254740992", 9007199254740992.0, ""},
        {"9.007199254740992e15", 9007199254740992.0, ""},
        {"9007199254740992.000", 9007199254740992.0, ""},
        {"90071992547409920e-1", 9007199254740992.0, ""},
        {"0.0012e4", 12.0, ""},
        {"1e3", 1000.0, ""},
        {"9007199254740993", std::nullopt, too_large},
        {"9007199254740994", std::nullopt, too_large},
        {"9007199254740992.5", std::nullopt, fraction},
        {"99999999999999999999", std::nullopt, too_large},
        {"1e19", std::nullopt, too_large},
        {"1e16", std::nullopt, too_large},
        {"1e400", std::nullopt, too_large},
        {"inf", std::nullopt, fraction},
        {"1e99999999999999999999", std::nullopt, too_large},
        {"2.00000000000000000001", std::nullopt, fraction},
        {"1e-400", std::nullopt, fraction},
        {"2.5", std::nullopt, fraction},
        {"-1", std::nullopt, negative},
        {"-1e19", std::nullopt, negative},
        {"-0.5", std::nullopt, fraction},
    };
    for (const auto& c : cases) {
        // Each text is tried in both count columns, new (3) and out (4), and the message must name
        // that column.
        for (const std::size_t column : {3, 4}) {
            const std::string name = column == 3 ? "new" : "out";
            const std::string row = column == 3 ? fmt::format("1,1,{},5,0\n", c.text) : fmt::format("1,1,5,{},0\n", c.text);
            auto corpus = Corpus::from_csv("1,1,1,1,0\n" + row);
            if (!c.want) {
                ASSERT_FALSE(corpus.has_value()) << c.text;
                // The expected message is assembled from the column, its name, the text exactly as
                // written and the shared tail.
                EXPECT_EQ(corpus.error(), fmt::format("line 2: column {} ({}): `{}` {}", column, name, c.text, c.message))
                    << c.text;
                continue;
            }
            ASSERT_TRUE(corpus.has_value()) << c.text << ": " << corpus.error();
            ASSERT_EQ(corpus->sessions.size(), 1u);
            // `at` throws if the row did not become a second turn, instead of reading past the
            // list.
            const Turn& turn = corpus->sessions[0].turns.at(1);
            const double read = column == 3 ? turn.new_tokens : turn.out_tokens;
            EXPECT_EQ(read, *c.want) << c.text;
            // Zeros written "-0", "-0.000e5" or "+0" must be stored as a positive zero.
            EXPECT_FALSE(std::signbit(read)) << c.text;
        }
    }
}

// Line endings do not change what is read.
TEST(TraceCorpus, CrlfReadsAsLf) {
    // Turns the LF fixture into CRLF by putting a CR before each LF.
    const std::string lf = read_fixture("two_sessions.csv");
    std::string crlf;
    for (char ch : lf) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    auto a = Corpus::from_csv(lf);
    auto b = Corpus::from_csv(crlf);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    // Compares whole corpora, not just the turn lists, so nothing parsed may depend on the line
    // ending.
    EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace vorn::ir::trace
