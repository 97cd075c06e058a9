// The golden IR file: a program holding every record kind, written byte for byte as stored in
// tests/data/ir/golden.json, read back to the same program and written again to the same text.
//
// To rewrite the stored file after an intended change of the program or of the format, run the
// suite with VORN_WRITE_GOLDEN set; the test then writes the file and fails, so that a run that
// rewrote it is never mistaken for a passing one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "document_program.hpp"
#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"

namespace {

using namespace vorn::ir;

const std::string kGoldenPath = std::string(VORN_TEST_DATA) + "/ir/golden.json";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(DocumentGolden, GoldenProgramIsValid) {
    EXPECT_EQ(validate(doc::golden_program()), std::nullopt);
}

TEST(DocumentGolden, WritingGivesTheStoredTextByteForByte) {
    const std::string text = to_json(doc::golden_program());
    if (std::getenv("VORN_WRITE_GOLDEN") != nullptr) {
        std::ofstream(kGoldenPath, std::ios::binary) << text;
        FAIL() << "rewrote " << kGoldenPath;
    }
    const std::string stored = read_file(kGoldenPath);
    ASSERT_FALSE(stored.empty()) << "missing " << kGoldenPath;
    EXPECT_EQ(text, stored);
}

TEST(DocumentGolden, ReadingAndWritingAgainIsTheIdentity) {
    const std::string stored = read_file(kGoldenPath);
    ASSERT_FALSE(stored.empty()) << "missing " << kGoldenPath;
    auto program = from_json(stored);
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(*program, doc::golden_program());
    EXPECT_EQ(to_json(*program), stored);
}

// The golden file keeps holding what it is for: every record kind, every variant of the
// declaration-level enumerations that one program can hold at once, and the number forms.
TEST(DocumentGolden, HoldsEveryRecordKind) {
    const std::string stored = read_file(kGoldenPath);
    const char* needles[] = {
        // program keys that are left out when empty
        "\n  \"gauges\": [", "\n  \"claims\": [", "\n  \"registers\": [", "\n  \"routes\": [",
        "\n  \"trace\": null,",
        // arrivals and explicit sessions, with and without turns
        "\"Sessions\": [", "\"attrs\": [", "\"turns\": [",
        // claims of every kind, with and without a condition
        "\"given\": {", "\"kind\": \"AtEnd\"", "\"EveryIteration\": 0", "\"SomeIteration\": 0",
        // pools
        "\"evict\": \"Lru\"", "\"evict\": {\n        \"By\": [", "\"preempt\": \"None\"", "\"By\": {\n          \"keys\"",
        "\"tail\": true", "\"Leases\": {", "\"every\": 0.25", "\"suspend\": [", "\"spill\": {", "\"queue_every\": 0.5",
        "\"admit_via\": 0", "\"reserve_held\": true", "\"cap\": \"inf\"", "\"index\": 1",
        // stages and engines
        "\"Fifo\": 2", "\"Ps\": {", "\"Step\": {", "\"granule\": {", "\"serve\": {\n", "\"memory\": 0",
        "\"iteration\": [", "\"Serve\": {}", "\"Admit\": {", "\"Branch\": [", "\"Set\": [", "\"by\": []",
        "\"request\": {", "\"prefix\": [", "\"records\": {", "\"last_prefill\": ", "\"connector\": {", "\"load\": [",
        "\"save\": [", "\"from\": ", "\"load_done\": ",
        // numbers in both notations, and the largest seed
        "1e-7", "1e+16", "1e-6", "2.5e-7", "12500000000.0", "\"seed\": 18446744073709551615",
    };
    for (const char* needle : needles) EXPECT_NE(stored.find(needle), std::string::npos) << needle;
}

}  // namespace
