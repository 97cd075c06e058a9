// Deep nests of `loop` and `while` bodies: the walk that draws them takes time in step with the
// program, not doubling with each level, and small nests come out as they always have (their
// graphs are kept in data/view/nests.txt; VORN_UPDATE_GOLDEN=1 rewrites that file).

#include <gtest/gtest.h>

#include <array>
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
#include "view/deployment/walker.hpp"

namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;
using vorn::view::deployment::project;
using vorn::view::deployment::testing::dump;

namespace {

// The kinds of level a nest is made of, read from a pattern repeated from the outside in:
// 'l' a bare `loop`, 'w' a `while (x > 0)` that runs a stage first, 'i' a `loop` whose body
// branches on x between two stages before the next level, 'c' a `loop` that chooses k and
// branches on it (a body with two first columns), 'h' a `while` that holds a pool over the next
// level, 'e' a `loop` that may leave early (`set z = z + 1; if (z > 3) { end; }`, then a stage),
// 'v' a `while` that sets an attribute and chooses one of its own level before a stage, 'b' a
// `loop` that may run a stage before the next level (a branch without an else), 'H' a `loop`
// that holds a pool over the next level.
ir::Program nest(std::size_t depth, const std::string& pattern) {
    pb::ProgramBuilder b;
    auto s = b.fifo("s"), t = b.fifo("t"), u = b.fifo("u");
    auto kv = b.pool("kv", 8);
    auto x = b.attr("x"), k = b.attr("k"), z = b.attr("z");
    std::vector<ir::Slot> zs, ks;
    if (pattern.find('v') != std::string::npos)
        for (std::size_t level = 0; level < depth; ++level) {
            zs.push_back(b.attr("z" + std::to_string(level)));
            ks.push_back(b.attr("k" + std::to_string(level)));
        }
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
        case 'e':
            body.push_back(pb::set(z, pb::add(pb::attr(z), pb::num(1))));
            body.push_back(pb::branch(pb::lt(pb::num(3), pb::attr(z)), b.block({pb::end()}), b.block({})));
            body.push_back(pb::run(t, 1));
            for (auto& st : inner) body.push_back(std::move(st));
            break;
        case 'b':
            // Branches to a stage of its own or on to the next level, without an else.
            body.push_back(pb::branch(pb::lt(pb::num(double(level)), pb::attr(x)), b.block({pb::run(t, 1)}), b.block({})));
            for (auto& st : inner) body.push_back(std::move(st));
            break;
        case 'H': body.push_back(pb::hold({pb::take(kv, 1)}, b.block(std::move(inner)))); break;
        case 'v':
            body.push_back(pb::set(zs[level], pb::num(double(level))));
            body.push_back(pb::choose(ks[level], pb::num(2), {pb::num(1)}));
            body.push_back(pb::run(t, 1));
            for (auto& st : inner) body.push_back(std::move(st));
            break;
        default: ADD_FAILURE() << "no level kind " << kind;
        }
        auto block = b.block(std::move(body));
        bool is_while = kind == 'w' || kind == 'h' || kind == 'v';
        inner = {is_while ? pb::while_(pb::lt(pb::num(0), pb::attr(x)), block) : pb::loop(block)};
    }
    b.session(pb::set(x, pb::num(2)));
    for (auto& st : inner) b.session(std::move(st));
    return b.p;
}

const char* const patterns[] = {"l", "w", "lw", "wil", "ic", "hlw", "cwhi"};
// Nests whose levels leave early or change the state, mixed with the others.
const char* const changing[] = {"e", "v", "ev", "evl", "vc", "ehw", "vie", "cvhe", "b", "H", "bH", "Hc", "bec", "Hhb", "wb", "hb", "hc", "wc", "we", "vb"};

// The number of lines of the dump that start with `prefix`.
std::size_t lines_starting(const std::string& dumped, const std::string& prefix) {
    std::size_t n = 0;
    std::istringstream in(dumped);
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
    return n;
}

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

TEST(DeploymentNests, EveryShapeOfNestIsDrawnWithinTheBudget) {
    // The budget counts the statements walked and the bytes of the walk's records, whatever the
    // machine: a walk that went through a level once for every way into it passes it within a few
    // dozen levels, long before these depths.
    const std::pair<const char*, std::size_t> cases[] = {
        {"b", 300}, {"H", 300}, {"c", 300}, {"e", 300}, {"h", 300}, {"v", 300}, {"i", 300}, {"w", 300},
        {"bec", 300}, {"ie", 300}, {"lhbv", 300}, {"cvhe", 300}, {"we", 200}, {"he", 200}, {"vb", 200},
        {"wb", 100}, {"hb", 100}, {"hc", 100}, {"wc", 100}, {"Hhb", 100}, {"cwhi", 100},
    };
    for (const auto& [pattern, depth] : cases) {
        ir::Program p = nest(depth, pattern);
        std::string dumped;
        EXPECT_NO_THROW(dumped = dump(project(p))) << pattern << " at " << depth << " levels";
        EXPECT_NE(dumped.find(" s kind 0 stage 0"), std::string::npos) << pattern << ": " << dumped.substr(0, 400);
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

TEST(DeploymentNests, TheWalksShortcutsGiveTheGraphOfTheFullWalk) {
    // Without shortcuts every body is walked in full at every level: the reference, feasible at
    // these depths only.
    std::vector<const char*> all(std::begin(patterns), std::end(patterns));
    all.insert(all.end(), std::begin(changing), std::end(changing));
    for (const char* pattern : all)
            for (std::size_t depth = 1; depth <= 8; ++depth) {
                ir::Program p = nest(depth, pattern);
                EXPECT_EQ(dump(project(p), true), dump(project(p, false), true)) << pattern << " at " << depth << " levels";
            }
}

TEST(DeploymentNests, DeepNestsThatLeaveEarlyOrChangeTheStateAreDrawn) {
    // Each level of early-leaving loops has two first columns (the exit and its stage t) and so
    // a decision column of its own, drawn first: the client enters the outermost decision; each
    // decision leaves for the exit on the guard or goes on to t, from which the next level's
    // decision is reached back; the innermost level runs t then s, and s returns to its decision.
    auto expected = [](std::size_t depth) {
        const std::string t = std::to_string(depth), s = std::to_string(depth + 1);
        std::string out;
        for (std::size_t i = 0; i < depth; ++i) out += "node " + std::to_string(i) + "  kind 4 held []\n";
        out += "node " + t + " t kind 0 stage 1 held []\nnode " + s + " s kind 0 stage 0 held []\n";
        out += "edge client -> n0\n";
        for (std::size_t i = 0; i < depth; ++i) {
            const std::string d = std::to_string(i);
            out += "edge n" + d + " -> exit '3 < z'\nedge n" + d + " -> n" + t + "\n";
            if (i + 1 < depth) out += "edge n" + t + " -> n" + std::to_string(i + 1) + " back\n";
        }
        return out + "edge n" + t + " -> n" + s + "\nedge n" + s + " -> n" + std::to_string(depth - 1) + " back\n";
    };
    for (std::size_t depth : {1, 2, 3, 5}) EXPECT_EQ(dump(project(nest(depth, "e"), false)), expected(depth)) << depth;
    for (std::size_t depth : {3, 24}) EXPECT_EQ(dump(project(nest(depth, "e"))), expected(depth)) << depth;
    // State-changing whiles keep one column per stage and the same moves however deep they nest.
    const std::string whiles = dump(project(nest(3, "v"), false), true);
    EXPECT_EQ(lines_starting(whiles, "node "), 2u) << whiles;
    EXPECT_EQ(dump(project(nest(200, "v")), true), whiles);
}

namespace {

// Deep nests with `end;` innermost, each `depth` levels of one shape: 'L' bare loops after a stage
// (`run t` before the end), 'E' a loop that branches on x between two runs of s with an else,
// 'V' a `while` that sets an attribute and chooses one of its own before a stage, 'K' a `while`
// that chooses k and branches on it between s and t.
ir::Program ended_nest(std::size_t depth, char kind) {
    pb::ProgramBuilder b;
    auto s = b.fifo("s"), t = b.fifo("t");
    auto x = b.attr("x"), k = b.attr("k");
    std::vector<ir::Slot> zs, ks;
    if (kind == 'V')
        for (std::size_t level = 0; level < depth; ++level) {
            zs.push_back(b.attr("z" + std::to_string(level)));
            ks.push_back(b.attr("k" + std::to_string(level)));
        }
    std::vector<ir::CStmt> inner;
    if (kind == 'L') inner.push_back(pb::run(t, 1));
    inner.push_back(pb::end());
    for (std::size_t level = depth; level-- > 0;) {
        std::vector<ir::CStmt> body;
        const auto i = pb::num(double(level));
        switch (kind) {
        case 'L': break;
        case 'E': body.push_back(pb::branch(pb::lt(i, pb::attr(x)), b.block({pb::run(s, 1)}), b.block({pb::run(s, 1)}))); break;
        case 'V':
            body.push_back(pb::set(zs[level], pb::add(pb::attr(zs[level]), i)));
            body.push_back(pb::choose(ks[level], pb::num(2), {pb::num(1)}));
            body.push_back(pb::run(s, 1));
            break;
        case 'K':
            body.push_back(pb::choose(k, pb::num(2), {pb::num(1)}));
            body.push_back(pb::branch(pb::bin(ir::BinOp::Eq, pb::attr(k), pb::num(0)), b.block({pb::run(s, 1)}),
                                      b.block({pb::run(t, 1)})));
            break;
        default: ADD_FAILURE() << "no level kind " << kind;
        }
        for (auto& st : inner) body.push_back(std::move(st));
        auto block = b.block(std::move(body));
        inner = {kind == 'V' ? pb::while_(pb::lt(pb::num(0), pb::attr(x)), block)
                 : kind == 'K' ? pb::while_(pb::lt(i, pb::attr(x)), block)
                               : pb::loop(block)};
    }
    b.session(pb::set(x, pb::num(2)));
    if (kind == 'L') b.session(pb::run(s, 1));
    for (auto& st : inner) b.session(std::move(st));
    return b.p;
}

}  // namespace

TEST(DeploymentNests, WhatTheWalkKeepsGrowsInStepWithTheDepth) {
    // The walk's records are found by a digest of the state they start from, of one size however
    // large the state, and a record keeps one entry for the edges of each walk nested in it,
    // which a walk pushes once: what the walk holds at its peak, the statements it steps through
    // and the edges it pushes grow about as the nest does (twice the depth, about twice the
    // figures; near four times, when the key held the state written out or a record the edges
    // of every level inside it).
    const std::pair<char, std::size_t> cases[] = {{'L', 400}, {'E', 200}};
    for (const auto& [kind, depth] : cases) {
        const auto figures = [&](std::size_t d) {
            ir::Program p = ended_nest(d, kind);
            vorn::view::deployment::Walker w(p, vorn::view::deployment::Net{});
            w.enter(p.session, false);
            EXPECT_FALSE(w.stopped());
            return std::array{double(w.peak_kept_bytes()), double(w.steps()), double(w.edges_pushed())};
        };
        const auto low = figures(depth), high = figures(2 * depth);
        const char* const names[] = {"bytes held", "steps", "edges pushed"};
        for (std::size_t i = 0; i < low.size(); ++i)
            EXPECT_LT(high[i] / low[i], 3.0) << names[i] << ", " << kind << " at " << depth << " and " << 2 * depth
                                             << " levels: " << low[i] << " and " << high[i];
    }
}
