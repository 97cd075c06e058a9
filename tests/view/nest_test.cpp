// Deep nests of `loop` and `while` bodies: the walk that draws them takes time in step with the
// program, not doubling with each level, and small nests come out as they always have (their
// graphs are kept in data/view/nests.txt; VORN_UPDATE_GOLDEN=1 rewrites that file).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "net_dump.hpp"
#include "program_builder.hpp"
#include "view/deployment/project.hpp"

namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;
using vorn::view::deployment::project;
using vorn::view::deployment::testing::dump;

namespace {

// The kinds of level a nest is made of, read from a pattern repeated from the outside in:
// 'l' a bare `loop`, 'w' a `while (x > 0)` that runs a stage first, 'i' a `loop` whose body
// branches on x between two stages before the next level, 'c' a `loop` that chooses k and
// branches on it (a body with two first columns), 'h' a `while` that holds a pool over the next level.
ir::Program nest(std::size_t depth, const std::string& pattern) {
    pb::ProgramBuilder b;
    auto s = b.fifo("s"), t = b.fifo("t"), u = b.fifo("u");
    auto kv = b.pool("kv", 8);
    auto x = b.attr("x"), k = b.attr("k");
    std::vector<ir::CStmt> inner{pb::run(s, 1)};
    for (std::size_t level = depth; level-- > 0;) {
        char kind = pattern[level % pattern.size()];
        std::vector<ir::CStmt> body;
        switch (kind) {
        case 'l': body = std::move(inner); break;
        case 'w':
            body.push_back(pb::run(s, 1));
            for (auto& st : inner) body.push_back(std::move(st));
            break;
        case 'i':
            body.push_back(pb::branch(pb::lt(pb::attr(x), pb::num(1)), b.block({pb::run(t, 1)}), b.block({pb::run(u, 1)})));
            for (auto& st : inner) body.push_back(std::move(st));
            body.push_back(pb::set(x, pb::num(double(level % 3))));
            break;
        case 'c':
            body.push_back(pb::choose(k, pb::num(2), {pb::num(1)}));
            body.push_back(pb::branch(pb::bin(ir::BinOp::Eq, pb::attr(k), pb::num(0)), b.block({pb::run(t, 1)}),
                                      b.block(std::move(inner))));
            break;
        case 'h':
            body.push_back(pb::hold({pb::take(kv, 1)}, b.block(std::move(inner))));
            break;
        default: ADD_FAILURE() << "no level kind " << kind;
        }
        auto block = b.block(std::move(body));
        bool is_while = kind == 'w' || kind == 'h';
        inner = {is_while ? pb::while_(pb::lt(pb::num(0), pb::attr(x)), block) : pb::loop(block)};
    }
    b.session(pb::set(x, pb::num(2)));
    for (auto& st : inner) b.session(std::move(st));
    return b.p;
}

const char* const patterns[] = {"l", "w", "lw", "wil", "ic", "hlw", "cwhi"};

}  // namespace

TEST(DeploymentNests, DeepNestsAreDrawnInTimeInStepWithTheirSize) {
    for (const char* pattern : {"l", "w", "lw"})
        for (std::size_t depth : {10, 20, 200}) {
            ir::Program p = nest(depth, pattern);
            auto start = std::chrono::steady_clock::now();
            auto net = project(p);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_LT(seconds, 1.0) << pattern << " at " << depth << " levels";
            // Every nest reaches its innermost stage.
            EXPECT_NE(dump(net).find("node 0 s"), std::string::npos) << pattern << " at " << depth << " levels";
        }
}

TEST(DeploymentNests, SmallNestsKeepTheirGraphs) {
    std::ostringstream made;
    for (const char* pattern : patterns)
        for (std::size_t depth = 1; depth <= 5; ++depth)
            made << "== " << pattern << " " << depth << "\n" << dump(project(nest(depth, pattern)), true);
    const auto path = std::filesystem::path(VORN_TEST_DATA) / "view" / "nests.txt";
    if (std::getenv("VORN_UPDATE_GOLDEN")) {
        std::ofstream(path) << made.str();
        GTEST_SKIP() << "rewrote " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(made.str(), kept.str());
}
