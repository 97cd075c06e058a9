// Writes the queueing models whose answers the theory suite (tests/theory) knows in closed form,
// one IR file each, into the folder given as the only argument. Built with the tests; the files it
// wrote are committed, and it makes them again:
//   build/tests/vorn_theory_models tests/data/theory
//
// Every model records each customer's time in the system (`response`, from arrival to the end of
// its last service, or for the closed model from the end of its think time) as an observation.

#include <cstdio>
#include <string>

#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "program_builder.hpp"

using namespace vorn::ir::pb;  // NOLINT
namespace ir = vorn::ir;

namespace {

struct Model {
    ProgramBuilder b;
    ir::Slot t0 = 0;
    ir::ObsIdx response = 0;

    Model(double horizon, double warmup, std::uint64_t seed) {
        b.p.observes.clear();
        b.p.horizon = horizon;
        b.p.warmup = warmup;
        b.p.seed = seed;
        t0 = b.attr("t0");
        response = b.observe("response");
    }
    ir::CExpr now() const { return ctx(ir::CtxVar::Now); }
    void start() { b.session(set(t0, now())); }
    void done() { b.session(observe(response, bin(ir::BinOp::Sub, now(), attr(t0)))); }
    void service(ir::StageIdx s, ir::CExpr draw) { b.session(run(ref(s), work(s, std::move(draw)))); }
};

ir::CArrival poisson(double rate) { return ir::CArrival{ir::CArrival::Poisson{rate}}; }

bool write(const std::string& dir, const char* name, const ir::Program& p) {
    if (auto bad = ir::validate(p)) {
        std::fprintf(stderr, "%s: %s\n", name, bad->c_str());
        return false;
    }
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const std::string text = ir::to_json(p);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    bool ok = true;

    {  // M/M/3: Poisson 2.4, exponential service of mean 1 at a first-in first-out stage of 3 servers.
        Model m(160000, 200, 11);
        m.b.p.arrival = poisson(2.4);
        const auto s = m.b.fifo("servers", 3);
        m.start();
        m.service(s, expo(1));
        m.done();
        ok = write(dir, "mmc.json", m.b.p) && ok;
    }
    {  // M/G/1: Poisson 0.5, hyperexponential service of mean 1 and squared variation 2.
        Model m(800000, 500, 12);
        m.b.p.arrival = poisson(0.5);
        const auto s = m.b.fifo("server", 1);
        m.start();
        m.service(s, draw(ir::DistKind::H2, {num(1), num(2)}));
        m.done();
        ok = write(dir, "mg1.json", m.b.p) && ok;
    }
    {  // M/G/1 under processor sharing: Poisson 0.6, uniform service on [0, 2], capacity 1.
        Model m(100000, 200, 13);
        m.b.p.arrival = poisson(0.6);
        const auto s = m.b.ps("cpu", 1);
        m.start();
        m.service(s, draw(ir::DistKind::Uniform, {num(0), num(2)}));
        m.done();
        ok = write(dir, "ps.json", m.b.p) && ok;
    }
    {  // M/G/infinity: Poisson 3, Erlang service of 3 phases and mean 2 at a pure delay.
        Model m(20000, 50, 14);
        m.b.p.arrival = poisson(3);
        const auto s = m.b.delay("delay");
        m.start();
        m.service(s, draw(ir::DistKind::Erlang, {num(3), num(2)}));
        m.done();
        ok = write(dir, "delay.json", m.b.p) && ok;
    }
    {  // A closed interactive system: 5 users, exponential think time of mean 4 at a delay, then
       // exponential service of mean 1 at one first-in first-out server; a user who is served
       // leaves and is replaced at once.
        Model m(60000, 200, 15);
        m.b.p.arrival = ir::CArrival{ir::CArrival::Closed{5}};
        const auto think = m.b.delay("think");
        const auto s = m.b.fifo("server", 1);
        m.service(think, expo(4));
        m.start();
        m.service(s, expo(1));
        m.done();
        ok = write(dir, "mva.json", m.b.p) && ok;
    }
    {  // Two first-in first-out servers in tandem: Poisson 0.6, exponential services of means 1 and 0.8.
        Model m(100000, 200, 16);
        m.b.p.arrival = poisson(0.6);
        const auto s1 = m.b.fifo("first", 1);
        const auto s2 = m.b.fifo("second", 1);
        m.start();
        m.service(s1, expo(1));
        m.service(s2, expo(0.8));
        m.done();
        ok = write(dir, "tandem.json", m.b.p) && ok;
    }
    return ok ? 0 : 1;
}
