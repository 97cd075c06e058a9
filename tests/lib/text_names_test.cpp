// Names through every road a program travels: each letter and digit an identifier may hold,
// written in program text, compiled, written to an IR file and read back byte for byte; the
// letters no name may hold refused in the text at their place.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/json/document.hpp"
#include "lib/compile.hpp"
#include "platform/unicode.hpp"

namespace vorn {
namespace {

constexpr std::string_view kHead =
    "fn main() {\n"
    "  pool kv { cap (4); }\n"
    "  stage gpu : fifo(2);\n"
    "  server { hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); } }\n";
constexpr std::string_view kTail = "}\n";
constexpr std::string_view kWorkload = "workload {\n  arrive poisson (2);\n  session { turn; }\n}\n";

// The characters of a name of the walk: enough per name that the whole tables fit in a few dozen
// gauges, few enough that a failure quotes a readable chunk.
constexpr std::size_t kCharsPerName = 4096;

// Every character of the identifier tables, as names of gauges: a name of letters (each may
// start one), and a name of the other characters behind an `a_`. The Hangul fillers, the letters
// no name may hold, are left out here and refused below.
constexpr char32_t kFillers[] = {0x115F, 0x1160, 0x3164, 0xFFA0};

std::vector<std::string> table_names() {
    std::vector<std::string> names;
    std::string letters;
    std::string others = "a_";
    std::size_t in_letters = 0;
    std::size_t in_others = 0;
    const auto take = [&](std::string& name, std::size_t& count, char32_t c, std::string_view fresh) {
        platform::append_utf8(name, c);
        if (++count < kCharsPerName) return;
        names.push_back(std::exchange(name, std::string(fresh)));
        count = 0;
    };
    for (const platform::CodeRange& r : platform::alphabetic_ranges()) {
        for (char32_t c = r.lo; c <= r.hi; ++c) {
            if (std::ranges::find(kFillers, c) == std::end(kFillers)) take(letters, in_letters, c, "");
        }
    }
    for (const platform::CodeRange& r : platform::numeric_ranges()) {
        for (char32_t c = r.lo; c <= r.hi; ++c) {
            if (!platform::is_alphabetic(c)) take(others, in_others, c, "a_");
        }
    }
    if (!letters.empty()) names.push_back(letters);
    if (others.size() > 1) names.push_back(others);
    return names;
}

TEST(TextNames, EveryIdentifierCharacterReadsBackFromTheIr) {
    const std::vector<std::string> names = table_names();
    ASSERT_GT(names.size(), 10u);
    std::string text(kHead);
    for (const std::string& name : names) text += "  gauge " + name + " = queued(kv);\n";
    text += kTail;

    RunSettings settings;
    settings.horizon = 10;
    auto program = compile_paired(text, kWorkload, "d.vn", "w.vn", settings);
    ASSERT_TRUE(program) << program.error().substr(0, 2000);
    ASSERT_EQ(program->gauges.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(program->gauges[i].name, names[i]) << i;

    const std::string written = ir::to_json(*program);
    auto back = ir::from_json(written);
    ASSERT_TRUE(back) << back.error().substr(0, 2000);
    EXPECT_EQ(*back, *program);
    EXPECT_EQ(ir::to_json(*back), written);
}

// The letters no name may hold (the Hangul fillers) are refused where the text holds them, shown
// escaped, whether they would start a name or stand inside one.
TEST(TextNames, ALetterNoNameMayHoldIsRefusedAtItsPlace) {
    struct Case {
        std::string_view name;  // as the gauge's name is written
        std::string_view shown;
        std::size_t col;        // of the character, on the gauge's line
    };
    const Case cases[] = {
        {"\xE1\x85\x9Fkv", "\\u{115f}", 9},
        {"kv\xE1\x85\xA0", "\\u{1160}", 11},
        {"kv\xE3\x85\xA4w", "\\u{3164}", 11},
        {"k\xEF\xBE\xA0", "\\u{ffa0}", 10},
    };
    std::size_t line = 1;
    for (char ch : kHead) line += ch == '\n';
    for (const Case& c : cases) {
        const std::string text =
            std::string(kHead) + "  gauge " + std::string(c.name) + " = queued(kv);\n" + std::string(kTail);
        auto program = compile_paired(text, kWorkload, "d.vn", "w.vn", {});
        ASSERT_FALSE(program) << c.shown;
        const std::string message = program.error();
        EXPECT_NE(message.find("unexpected character `" + std::string(c.shown) + "`"), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(line) + ":" + std::to_string(c.col)), std::string::npos) << message;
        // No character of the message is one it should have escaped.
        EXPECT_EQ(message.find(c.name), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace vorn
