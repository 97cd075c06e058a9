// Whole drawings of five small programs, compared byte for byte with their reviewed SVG and TikZ
// files: a chain, a loop around a decision, a shared pool beside a cached one, a replicated choice
// drawn as a stack, and an engine framed with its cached pool after an `if` without `else`. The drawings also go to the build tree, where the Python drawing checks
// parse, render and compile them. VORN_UPDATE_GOLDEN=1 rewrites the reviewed files instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drawn_programs.hpp"
#include "ir/check/driver.hpp"
#include "view/deployment/layout.hpp"
#include "view/render.hpp"

namespace ir = vorn::ir;

namespace {

using namespace vorn::drawn_programs;

struct Fixture {
    const char* name;
    ir::Program (*build)();
};

constexpr Fixture fixtures[] = {
    {"chain", chain}, {"decision_loop", decision_loop}, {"pools", pools}, {"stack", stack},
    {"engine_after_if", engine_after_if}};

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(DeploymentGolden, DrawingsMatchTheReviewedFiles) {
    const std::filesystem::path golden = std::filesystem::path(VORN_TEST_DATA) / "view";
    const std::filesystem::path out = VORN_DRAWINGS_DIR;
    std::filesystem::create_directories(out);
    const char* update = std::getenv("VORN_UPDATE_GOLDEN");
    for (const Fixture& fx : fixtures) {
        const ir::Program p = fx.build();
        auto bad = ir::validate(p);
        ASSERT_FALSE(bad) << fx.name << ": " << *bad;
        const auto figure = vorn::view::deployment::figure(p);
        for (const char* format : {"svg", "tikz"}) {
            auto text = vorn::view::render(figure, format);
            ASSERT_TRUE(text.has_value()) << text.error();
            // Drawing again gives the same bytes.
            EXPECT_EQ(*vorn::view::render(vorn::view::deployment::figure(p), format), *text);
            const std::string file = std::string(fx.name) + "." + format;
            std::ofstream(out / file, std::ios::binary) << *text;
            if (update && std::string(update) == "1") std::ofstream(golden / file, std::ios::binary) << *text;
            EXPECT_EQ(read(golden / file), *text) << file << " differs from its reviewed drawing";
        }
    }
}
