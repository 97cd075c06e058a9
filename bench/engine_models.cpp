// Writes the engine benchmark's two models as IR files: engine.json, whose turns send `request`
// statements to the engine, and engine_runs.json, the same workload written with a hold of the
// engine's KV pool around a prefill run and a decode run. Both are built with the test suites'
// program builder, checked by validation, and written with `ir::to_json`.
//
//     build/bench/vorn_bench_models bench
//
// regenerates bench/engine.json and bench/engine_runs.json (the directory is the argument).
//
// The workload: sessions arrive as a Poisson stream (rate 40 per second, 20,000 of them); each
// has five turns of a chat. A turn's prompt is a shared system prompt of 256 tokens, the
// session's own history (every earlier prompt and answer) and the new message (exponential,
// mean 120 tokens, rounded up); the answer has an exponential length of mean 40 tokens, rounded
// up. After each turn the user thinks for an exponential time of mean 3 s.
//
// The engine: a token budget of 2048 per iteration, prefill chunks of at most 512, decodes
// served before prefills and each group in admission order, and a worker whose iteration lasts
// 4 ms plus 5 us per token plus 10 ns per KV token of the decoding requests. Its KV memory holds
// 131,072 tokens in blocks of 16, evicting the least recently used cached entries. A turn leaves
// its whole prompt and answer cached when it ends; the prompt is keyed by the system prompt (one
// key shared by every session) followed by the session's own endless segment, so a turn reuses
// the system prompt and its own history while they are still cached.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "program_builder.hpp"

namespace {

using namespace vorn;
using namespace vorn::ir::pb;

constexpr double kSystemPrompt = 256;
constexpr double kTurns = 5;
constexpr double kSessions = 20000;
constexpr double kRate = 40;

ir::CExpr sub(ir::CExpr a, ir::CExpr b) { return bin(ir::BinOp::Sub, std::move(a), std::move(b)); }
ir::CExpr ceil_of(ir::CExpr x) { return call(ir::Fun::Ceil, {std::move(x)}); }

struct Model {
    ProgramBuilder b;
    ir::PoolIdx kv = 0;
    ir::StageIdx gpu = 0;
    ir::StageIdx think = 0;
    ir::Slot history = 0;
};

// The declarations and the workload both models share; `requests` adds the engine's request
// clauses and their records.
Model common(bool requests) {
    Model m;
    ProgramBuilder& b = m.b;
    b.p.observes.clear();
    b.p.arrival = ir::CArrival{ir::CArrival::Poisson{kRate}};
    b.p.arrivals = static_cast<std::uint64_t>(kSessions);
    b.p.horizon = 1e9;
    b.p.seed = 13;
    m.history = b.attr("history");

    m.kv = b.pool("kv", 131072, 16);

    ir::CStep step;
    step.budget = num(2048);
    step.chunk = num(512);
    step.cost = add(num(0.004), add(mul(num(5e-6), ctx(ir::CtxVar::Ntok)), mul(num(1e-8), ctx(ir::CtxVar::Kvb))));
    step.serve = ir::CServe{ir::CServe::By{{neg(ctx(ir::CtxVar::Decoding)), ctx(ir::CtxVar::Admission)}}};
    step.memory = m.kv;
    m.gpu = b.engine("gpu", std::move(step));
    m.think = b.delay("think");

    if (requests) {
        ir::CRequest r;
        r.pools.push_back(take(ref(m.kv), units(m.kv, add(ctx(ir::CtxVar::Input), ctx(ir::CtxVar::Output)))));
        r.cache = units(m.kv, ctx(ir::CtxVar::Known));
        r.prefix = std::vector<ir::PrefixSeg>{{num(1), num(kSystemPrompt)},
                                              {attr(b.p.slot_serial), num(std::numeric_limits<double>::infinity())}};
        const ir::ObsIdx reused = b.observe("reused");
        const ir::ObsIdx prefill = b.observe("prefill");
        const ir::Slot admitted = b.attr("admitted");
        const ir::Slot first = b.attr("first");
        const ir::Slot last_reused = b.attr("last_reused");
        const ir::Slot last_prefill = b.attr("last_prefill");
        r.records = ir::RequestRecords{reused, prefill, admitted, first, last_reused, last_prefill};
        b.step(m.gpu).request = std::move(r);
    }

    // A turn's sizes: the new message, the answer and the think time after it.
    b.add(b.p.turn, set(b.p.slot_new, ceil_of(expo(120))));
    b.add(b.p.turn, set(b.p.slot_out, ceil_of(expo(40))));
    b.add(b.p.turn, set(b.p.slot_think, expo(3)));
    return m;
}

// The prompt of the current turn: system prompt, history and the new message.
ir::CExpr prompt(const Model& m) {
    return add(num(kSystemPrompt), add(attr(m.history), attr(m.b.p.slot_new)));
}

// The session: five turns, each followed by the user's think time.
void session(Model& m, ir::CStmt exchange) {
    ProgramBuilder& b = m.b;
    const auto& p = b.p;
    const ir::BlockIdx body = b.block();
    b.add(body, turn(), ir::Side::Workload);
    b.add(body, std::move(exchange));
    b.add(body, set(m.history, add(attr(m.history), add(attr(p.slot_new), attr(p.slot_out)))));
    b.add(body, run(ref(m.think), work(m.think, attr(p.slot_think))), ir::Side::Workload);
    // The loop of turns is the workload's: its body mixes the workload's `turn` and think time
    // with the server's exchange.
    b.add(p.session, while_(lt(attr(p.slot_turn), num(kTurns)), body), ir::Side::Workload);
}

ir::Program with_requests() {
    Model m = common(true);
    session(m, request(ref(m.gpu), prompt(m), attr(m.b.p.slot_out)));
    return std::move(m.b.p);
}

ir::Program with_runs() {
    Model m = common(false);
    ProgramBuilder& b = m.b;
    const auto& p = b.p;
    // The prompt tokens the cache did not have are prefilled; the answer is decoded.
    const ir::BlockIdx served =
        b.block({run(ref(m.gpu), work(m.gpu, sub(prompt(m), attr(p.slot_cached))), ir::RunMode::Prefill),
                 run(ref(m.gpu), work(m.gpu, attr(p.slot_out)), ir::RunMode::Decode)});
    ir::CStmt::Hold h;
    h.pools.push_back(take(ref(m.kv), units(m.kv, add(prompt(m), attr(p.slot_out)))));
    h.body = served;
    h.cache = units(m.kv, add(prompt(m), attr(p.slot_out)));
    h.prefix = std::vector<ir::PrefixSeg>{{num(1), num(kSystemPrompt)},
                                          {attr(p.slot_serial), num(std::numeric_limits<double>::infinity())}};
    session(m, hold(std::move(h)));
    return std::move(m.b.p);
}

bool write(const std::filesystem::path& path, const ir::Program& program) {
    if (auto bad = ir::validate(program)) {
        std::fprintf(stderr, "%s: %s\n", path.string().c_str(), bad->c_str());
        return false;
    }
    std::ofstream out(path, std::ios::binary);
    out << ir::to_json(program) << '\n';
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorn_bench_models DIRECTORY\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const bool ok = write(dir / "engine.json", with_requests()) && write(dir / "engine_runs.json", with_runs());
    return ok ? 0 : 1;
}
