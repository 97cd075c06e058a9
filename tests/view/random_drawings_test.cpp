// Drawings of small random programs: runs of FIFO stages with and without captions, a delay, an
// engine framed with a cached pool of its own, holds of a shared pool, a chosen replica drawn as a
// stack, `if`s with and without `else` on guards of every width, loops left by `end`, `while`s and
// attribute updates. No line of
// any drawing crosses a text, and every way between stations stays inside the server's frame.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drawing_checks.hpp"
#include "ir/check/driver.hpp"
#include "program_builder.hpp"
#include "view/deployment/layout.hpp"

namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;

namespace {

// A small counter-based generator (SplitMix64): the same programs on every machine and library.
struct Draws {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(std::size_t in) { return below(in) == 0; }
};

struct Generator {
    Draws draws;
    pb::ProgramBuilder b;
    std::vector<ir::StageIdx> fifos;
    std::optional<ir::StageIdx> think;
    std::optional<ir::StageIdx> llm;
    ir::PoolIdx kv = 0;
    std::optional<ir::PoolIdx> shared;
    // A family of replicas, each with a pool of its own, one chosen per request: drawn as a stack.
    std::optional<ir::StageIdx> reps;
    ir::PoolIdx rep_kv = 0;
    std::uint32_t rep_count = 0;
    ir::Slot pick = 0;
    bool reps_used = false;
    ir::Slot n = 0;
    ir::Slot cnt = 0;
    std::string text;  // the program as read back by a person, for a failure's message
    std::map<ir::StageIdx, bool> used;
    bool shared_used = false;

    explicit Generator(std::uint64_t seed) : draws{seed} {
        n = b.attr("n");
        cnt = b.attr("cnt");
        pick = b.attr("i");
        const char* names[] = {"a", "b", "c", "gpu"};
        const std::size_t count = 2 + draws.below(3);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t servers = 1 + draws.below(4);
            fifos.push_back(b.fifo(names[i], servers));
            text += std::string("stage ") + names[i] + " : fifo(" + std::to_string(servers) + "); ";
        }
        if (draws.chance(3)) {
            think = b.delay("think");
            text += "stage think : delay; ";
        }
        if (draws.chance(3)) {
            auto step = pb::plain_step();
            step.budget = pb::num(2048);
            llm = b.engine("llm", step);
            kv = b.pool("kv", 100000, 16);
            text += "engine llm with cached kv; ";
        }
        if (draws.chance(3)) {
            shared = b.pool("mem", 64);
            text += "pool mem; ";
        }
        if (draws.chance(4)) {
            rep_count = draws.chance(2) ? 2 : 12;
            reps = b.stages("rep", rep_count, ir::CStageKind{ir::CStageKind::Fifo{1 + draws.below(3)}});
            rep_kv = b.pools("kv", rep_count);
            text += "stage rep[" + std::to_string(rep_count) + "] with kv[" + std::to_string(rep_count) + "]; ";
        }
        for (auto& s : body(0, false)) b.session(std::move(s));
        // Every stage and pool declared is used, as a valid program's are.
        for (ir::StageIdx s : fifos)
            if (!used[s]) b.session(run_stage(s));
        if (think && !used[*think]) b.session(run_stage(*think));
        if (llm && !used[*llm]) b.session(request_llm());
        if (shared && !shared_used) b.session(hold_shared(0));
        if (reps && !reps_used) {
            std::vector<ir::CStmt> last;
            run_replica(last);
            for (auto& s : last) b.session(std::move(s));
        }
    }

    ir::CExpr guard() {
        static constexpr double bounds[] = {1, 5, 208, 12345};
        static constexpr const char* shown[] = {"1", "5", "208", "12345"};
        const std::size_t k = draws.below(4);
        const bool on_n = draws.chance(2);
        const ir::BinOp ops[] = {ir::BinOp::Le, ir::BinOp::Gt, ir::BinOp::Ge, ir::BinOp::Lt};
        const char* op_text[] = {"<=", ">", ">=", "<"};
        const std::size_t o = draws.below(4);
        text += std::string(on_n ? "n " : "cnt ") + op_text[o] + " " + shown[k];
        return pb::bin(ops[o], pb::attr(on_n ? n : cnt), pb::num(bounds[k]));
    }

    ir::CStmt run_stage(ir::StageIdx s) {
        used[s] = true;
        text += "run " + b.p.stages[s].name + "; ";
        return pb::run(s, 1);
    }

    ir::CStmt run_one() {
        const std::size_t k = draws.below(fifos.size() + (think ? 1 : 0));
        return run_stage(k < fifos.size() ? fifos[k] : *think);
    }

    ir::CStmt request_llm() {
        used[*llm] = true;
        text += "hold kv cached { request llm; } ";
        ir::CStmt cached = pb::hold({pb::take(kv, 1)}, b.block({pb::request(*llm, 10, 5)}));
        cached.as<ir::CStmt::Hold>()->cache = pb::units(kv, 1);
        return cached;
    }

    // choose i in N; hold kv[i] { run rep[i]; }
    void run_replica(std::vector<ir::CStmt>& out) {
        reps_used = true;
        text += "choose i; hold kv[i] { run rep[i]; } ";
        const std::uint32_t c = rep_count;
        out.push_back(pb::choose(pick, pb::num(c), {pb::num(1)}));
        out.push_back(pb::hold({pb::take(pb::at(rep_kv, c, pb::attr(pick)), pb::units(rep_kv, 1, c))},
                               b.block({pb::run(pb::at(*reps, c, pb::attr(pick)), pb::work(*reps, 1, c))})));
    }

    ir::CStmt hold_shared(int depth) {
        shared_used = true;
        text += "hold mem { ";
        auto inner = b.block(body(depth + 1, true));
        text += "} ";
        return pb::hold({pb::take(*shared, 1)}, inner);
    }

    // A loop's body: a run first, so that time passes on every pass, then a few statements.
    std::vector<ir::CStmt> loop_body(int depth, bool held) {
        std::vector<ir::CStmt> out;
        out.push_back(run_one());
        for (auto& s : body(depth + 1, held)) out.push_back(std::move(s));
        return out;
    }

    // The statements of one block: a few, each a run or a compound one while the depth allows.
    std::vector<ir::CStmt> body(int depth, bool held) {
        std::vector<ir::CStmt> out;
        const std::size_t count = 1 + draws.below(depth == 0 ? 5 : 3);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t kind = depth >= 2 ? draws.below(3) : draws.below(10);
            switch (kind) {
                case 0:
                case 1:
                    out.push_back(run_one());
                    break;
                case 2:
                    text += "set cnt = cnt + 1; ";
                    out.push_back(pb::set(cnt, pb::add(pb::attr(cnt), pb::num(1))));
                    break;
                case 3:
                case 4: {
                    text += "if (";
                    auto g = guard();
                    text += ") { ";
                    auto then_b = b.block(body(depth + 1, held));
                    text += "} ";
                    ir::BlockIdx else_b = b.block({});
                    if (draws.chance(3)) {
                        text += "else { ";
                        else_b = b.block(body(depth + 1, held));
                        text += "} ";
                    }
                    out.push_back(pb::branch(std::move(g), then_b, else_b));
                    break;
                }
                case 5: {
                    // A loop left by an `end` under a guard.
                    text += "loop { ";
                    auto inner = loop_body(depth, held);
                    text += "if (";
                    auto g = guard();
                    text += ") { end; } ";
                    auto leave = b.block({pb::end()});
                    inner.insert(inner.begin() + static_cast<std::ptrdiff_t>(draws.below(inner.size() + 1)),
                                 pb::branch(std::move(g), leave, b.block({})));
                    text += "} ";
                    out.push_back(pb::loop(b.block(std::move(inner))));
                    break;
                }
                case 6: {
                    text += "while (";
                    auto g = guard();
                    text += ") { ";
                    auto inner = b.block(loop_body(depth, held));
                    text += "} ";
                    out.push_back(pb::while_(std::move(g), inner));
                    break;
                }
                case 7:
                    if (llm) {
                        out.push_back(request_llm());
                    } else {
                        out.push_back(run_one());
                    }
                    break;
                case 8:
                    if (reps) {
                        run_replica(out);
                    } else {
                        out.push_back(run_one());
                    }
                    break;
                default:
                    if (shared && !held) {
                        out.push_back(hold_shared(depth));
                    } else {
                        out.push_back(run_one());
                    }
                    break;
            }
        }
        return out;
    }
};

}  // namespace

// A few hundred seeded programs, each drawn whole: every failure names the program's seed and its
// text, and lists each line through a text and each corner outside the frame.
TEST(RandomDrawings, NoLineCrossesATextAndWaysStayInsideTheFrame) {
    constexpr std::uint64_t kPrograms = 600;
    std::size_t drawn = 0;
    for (std::uint64_t seed = 1; seed <= kPrograms; ++seed) {
        Generator g(seed);
        if (auto bad = ir::validate(g.b.p)) {
            ADD_FAILURE() << "seed " << seed << " does not validate: " << *bad << "\n" << g.text;
            continue;
        }
        const auto f = vorn::view::deployment::figure(g.b.p);
        ++drawn;
        EXPECT_EQ(vorn::drawing_checks::crossings(f), std::vector<std::string>{}) << "seed " << seed << ": " << g.text;
        EXPECT_EQ(vorn::drawing_checks::outside_frame(f), std::vector<std::string>{})
            << "seed " << seed << ": " << g.text;
    }
    EXPECT_EQ(drawn, kPrograms);
}
