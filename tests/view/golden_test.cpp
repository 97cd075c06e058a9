// Whole drawings of four small programs, compared byte for byte with their reviewed SVG and TikZ
// files: a chain, a loop around a decision, a shared pool beside a cached one, and a replicated
// choice drawn as a stack. The drawings also go to the build tree, where the Python drawing checks
// parse, render and compile them. VORN_UPDATE_GOLDEN=1 rewrites the reviewed files instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ir/check/driver.hpp"
#include "program_builder.hpp"
#include "view/deployment/layout.hpp"
#include "view/render.hpp"

namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

namespace {

ir::CExpr eq(ir::CExpr a, ir::CExpr b) { return pb::bin(ir::BinOp::Eq, std::move(a), std::move(b)); }

// Two FIFO stages, one after the other.
ir::Program chain() {
    pb::ProgramBuilder b;
    auto a = b.fifo("a"), c = b.fifo("b");
    b.session(pb::run(a, 1));
    b.session(pb::run(c, 1));
    return b.p;
}

// A loop that chooses k and goes to a or to b, then back.
ir::Program decision_loop() {
    pb::ProgramBuilder b;
    auto a = b.fifo("a"), c = b.fifo("b", 2);
    auto k = b.attr("k");
    auto then_b = b.block({pb::run(a, 1)}), else_b = b.block({pb::run(c, 1)});
    b.session(pb::loop(b.block({pb::choose(k, pb::num(2), {pb::num(1)}),
                                pb::branch(eq(pb::attr(k), pb::num(0)), then_b, else_b)})));
    return b.p;
}

// kv held over a and b, then a cached hold of prefix around c, which grows it.
ir::Program pools() {
    pb::ProgramBuilder b;
    auto kv = b.pool("kv", 64);
    auto prefix = b.pool("prefix", 32);
    auto a = b.fifo("a"), c = b.fifo("b"), d = b.fifo("c");
    b.session(pb::hold({pb::take(kv, 1)}, b.block({pb::run(a, 1), pb::run(c, 1)})));
    ir::CStmt cached = pb::hold({pb::take(prefix, 1)},
                                b.block({pb::grow(pb::ref(prefix), pb::units(prefix, 1)), pb::run(d, 1)}));
    cached.as<ir::CStmt::Hold>()->cache = pb::units(prefix, 1);
    b.session(std::move(cached));
    return b.p;
}

// A router, then replica i of twelve, each with its own kv pool: drawn as a stack of eight.
ir::Program stack() {
    pb::ProgramBuilder b;
    auto router = b.fifo("router");
    auto fam = b.stages("rep", 12, ir::CStageKind{ir::CStageKind::Fifo{1}});
    auto kv = b.pools("kv", 12);
    auto i = b.attr("i");
    b.session(pb::run(router, 1));
    b.session(pb::choose(i, pb::num(12), {pb::num(1)}));
    b.session(pb::hold({pb::take(pb::at(kv, 12, pb::attr(i)), pb::units(kv, 1, 12))},
                       b.block({pb::run(pb::at(fam, 12, pb::attr(i)), pb::work(fam, 1, 12))})));
    return b.p;
}

struct Fixture {
    const char* name;
    ir::Program (*build)();
};

constexpr Fixture fixtures[] = {
    {"chain", chain}, {"decision_loop", decision_loop}, {"pools", pools}, {"stack", stack}};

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
