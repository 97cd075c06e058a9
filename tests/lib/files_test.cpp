#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSequence) {
    struct Case {
        std::string bytes;
        std::string text;
        bool valid;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain/path.json", "plain/path.json", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82", true},
        {"a\xFF" "b", "a" + fffd + "b", false},
        {"a\xC3", "a" + fffd, false},                    // truncated at the end
        {"\xE2\x82" "x", fffd + "x", false},             // one replacement for the truncated prefix
        {"\xED\xA0\x80", fffd + fffd + fffd, false},     // a surrogate: each byte on its own
        {"\xC0\xAF", fffd + fffd, false},                // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},  // above U+10FFFF
        {"\x80\x80", fffd + fffd, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
    }
}

// A path is shown as every quoted word: escaped, and cut after its first 120 characters (an escape
// counting as one), its start kept so that its folders name it.
TEST(Display, EscapesAndCutsAsEveryQuotedWord) {
    const std::string folders = "/srv/runs/" + std::string(100, 'd') + "/";  // 111 characters
    struct Case {
        std::string path;
        std::string shown;
    };
    const Case cases[] = {
        {"runs/m\x1b.vn", "runs/m\\x1b.vn"},
        {"runs/\xE2\x81\xA3m\xC2\xAD.vn", "runs/\\u{2063}m\\u{ad}.vn"},
        {folders + "model.vn", folders + "model.vn"},                      // 119 characters, whole
        {folders + "model.vn1", folders + "model.vn1"},                    // 120, whole
        {folders + "model.vn12", folders + "model.vn1\u2026"},             // 121, cut
        {folders + std::string(5000, 'm'), folders + "mmmmmmmmm\u2026"},  // far past any path
        {folders + "\tmodel.vn1", folders + "\\tmodel.vn\u2026"},        // the tab counts as one
    };
    for (const Case& c : cases) EXPECT_EQ(display(c.path), c.shown) << c.path;
}

TEST(IrPath, ExtensionMustBeExactlyJson) {
    const std::pair<const char*, bool> cases[] = {
        {"m.json", true},       {"dir/m.json", true}, {"a.b.json", true},  {"m.JSON", false},
        {"m.Json", false},      {"m.jsonl", false},   {"m.vn", false},     {".json", false},
        {"dir.json/m", false},  {"m", false},         {"m.json.vn", false},
    };
    for (const auto& [path, ir] : cases) EXPECT_EQ(is_ir_path(path), ir) << path;
}

TEST(DirectoryOf, ParentOrNone) {
    const std::pair<const char*, std::optional<fs::path>> cases[] = {
        {"dir/m.vn", fs::path("dir")},
        {"/abs/dir/m.vn", fs::path("/abs/dir")},
        {"/m.vn", fs::path("/")},
        {"m.vn", fs::path("")},  // a bare file name: relative paths stay relative to the cwd
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& [path, dir] : cases) EXPECT_EQ(directory_of(path), dir) << path;
}

TEST(ReadText, ReadsUtf8AndRefusesWhatItCannot) {
    const fs::path dir = vorn::testing::own_temp_dir("vorn_lib_read_text");
    fs::create_directories(dir);
    {
        std::ofstream(dir / "ok.txt", std::ios::binary) << "caf\xC3\xA9\n";
        std::ofstream(dir / "latin1.txt", std::ios::binary) << "caf\xE9\n";
    }
    EXPECT_EQ(read_text(dir / "ok.txt").value(), "caf\xC3\xA9\n");
    EXPECT_EQ(read_text(dir / "latin1.txt").error(), "stream did not contain valid UTF-8 at line 1 column 4");
    EXPECT_EQ(read_text(dir / "absent.txt").error(), "No such file or directory");
    EXPECT_EQ(read_text(dir).error(), "Is a directory");
    // not the file "ok.txt" that the path's bytes before the NUL name
    EXPECT_EQ(read_text(fs::path(std::string((dir / "ok.txt").native()) + std::string("\0x", 2))).error(),
              "the path holds a NUL byte");
    fs::remove_all(dir);
}

// Text that is not UTF-8 is refused at the line and column of its first byte that begins no
// character, the column counted in characters from 1.
TEST(ReadText, PlacesTextThatIsNotUtf8) {
    const fs::path dir = vorn::testing::own_temp_dir("vorn_lib_read_text_place");
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"a Latin-1 byte first", "\xE9t\xE9", 1, 1},
        {"after characters of several bytes", "a\nb\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82\xE9", 3, 4},
        {"a sequence cut short by the end", "ab\xE2\x82", 1, 3},
        {"a carriage return is a character of its line", "a\r\nb\rc\xFF", 2, 4},
        {"a byte-order mark opening the text takes no column", "\xEF\xBB\xBF\xC3\xA9\xFF", 1, 2},
        {"a mark on a later line is a character", "x\n\xEF\xBB\xBF\xFF", 2, 2},
        {"far down a long text", std::string(5000, '\n') + "1,1,10,5,0 # caf\xE9\n", 5001, 17},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / "t.txt";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(read_text(file).error(), "stream did not contain valid UTF-8 at line " + std::to_string(c.line) +
                                               " column " + std::to_string(c.column))
            << c.name;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn
