// The fuzz targets' entry functions (see entries.hpp) and the checks each makes of its result.

#include "entries.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>


#include "engine/interp/interp.hpp"
#include "engine/report.hpp"
#include "frontend/diagnostic.hpp"
#include "frontend/lexer.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "ir/check/driver.hpp"
#include "ir/json/document.hpp"
#include "ir/trace.hpp"
#include "lib/compile.hpp"
#include "small_thread.hpp"

namespace vorn::fuzz {

namespace {

// A short run: the horizon, the arrival limit and the sessions started at once are capped so that
// one input ends in milliseconds whatever the program says.
constexpr double kHorizon = 20;
constexpr std::uint64_t kArrivals = 16;
constexpr std::uint64_t kPopulation = 16;

// The trace a replaying program is given: two sessions, one of them with a forced turn.
constexpr std::string_view kTrace =
    "session,turn,new,out,think,forced\n"
    "1,1,120,30,0\n"
    "1,2,64,12,2.5\n"
    "2,1,300,8,0.25,1\n";

std::string_view text_of(Input data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

[[noreturn]] void broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Runs a program with the horizon, the arrivals and the population capped, when it is still
// valid so capped; a program that replays a trace is given the fixed one. The run ends in a
// report or in one message.
int run_briefly(ir::Program& p, std::string_view text) {
    switch (p.arrival.kind()) {
        case ir::CArrival::Kind::Closed:
            if (std::get<ir::CArrival::Closed>(p.arrival.v).n > kPopulation) return 0;
            break;
        case ir::CArrival::Kind::Batch:
            if (std::get<ir::CArrival::Batch>(p.arrival.v).n > kPopulation) return 0;
            break;
        default: break;
    }
    p.horizon = std::min(p.horizon, kHorizon);
    if (p.warmup >= p.horizon) p.warmup = 0;
    p.arrivals = std::min(p.arrivals.value_or(kArrivals), kArrivals);
    if (ir::validate(p)) return 0;
    std::optional<ir::trace::Corpus> corpus;
    if (p.trace) {
        auto read = ir::trace::Corpus::from_csv(kTrace);
        if (!read) broken("the fixed trace does not read", read.error());
        corpus = std::move(*read);
    }
    engine::interp::Interp interp(p, std::move(corpus));
    auto report = std::move(interp).run();
    if (!report) {
        if (report.error().empty()) broken("a run failed without a message", std::string(text));
        return 0;
    }
    // The report writes whatever the run produced.
    if (report->json().empty()) broken("an empty report", std::string(text));
    return 0;
}

// The deployment and the workload of an input: it splits at its first NUL byte or, without one,
// at its first line "---"; without either it is all deployment.
std::pair<std::string_view, std::optional<std::string_view>> split_pair(std::string_view text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return {text.substr(0, nul), text.substr(nul + 1)};
    }
    const std::size_t rule = text.starts_with("---\n") ? 0 : text.find("\n---\n");
    if (rule == std::string_view::npos) return {text, std::nullopt};
    const std::size_t cut = rule == 0 ? 0 : rule + 1;
    return {text.substr(0, cut), text.substr(cut + 4)};
}

}  // namespace

// The checks of each target, made on the calling thread.
namespace checks {

int ir_file(Input data) {
    auto program = ir::from_json(text_of(data));
    if (!program) return 0;
    // A program the reader accepts is one it writes and reads back unchanged.
    const std::string written = ir::to_json(*program);
    auto again = ir::from_json(written);
    if (!again) broken("a written program does not read back", again.error() + "\n" + written);
    const std::string rewritten = ir::to_json(*again);
    if (rewritten != written) broken("a program reads back changed", written + "\n----\n" + rewritten);
    return 0;
}

int trace_file(Input data) {
    auto corpus = ir::trace::Corpus::from_csv(text_of(data));
    if (!corpus) {
        if (corpus.error().empty()) broken("a trace refused without a message", std::string(text_of(data)));
        return 0;
    }
    for (const auto& session : corpus->sessions) {
        if (session.turns.empty()) broken("a trace session without a turn", std::string(text_of(data)));
    }
    return 0;
}

int short_run(Input data) {
    auto program = ir::from_json(text_of(data));
    if (!program) return 0;
    return run_briefly(*program, text_of(data));
}

int program_text(Input data) {
    const std::string_view text = text_of(data);
    auto tokens = frontend::lexer::lex(text);
    if (!tokens) {
        if (tokens.error().message.empty()) broken("a lexical refusal without a message", std::string(text));
        return 0;
    }
    std::string rebuilt;
    for (const auto& token : *tokens) {
        for (const auto& trivia : frontend::lexer::trivia_of(text, token.trivia)) rebuilt += trivia.text;
        rebuilt += token.text;
    }
    if (rebuilt != text) broken("the tokens do not rebuild the text", std::string(text) + "\n----\n" + rebuilt);
    auto expr = frontend::parser::parse_expr(text);
    if (!expr && expr.error().message.empty()) broken("a parse refusal without a message", std::string(text));
    auto program = frontend::parser::parse_with(text, {}, {});
    if (!program) {
        const frontend::parser::ParseError& error = program.error();
        if (error.message.empty()) broken("a program refused without a message", std::string(text));
        // The refusal drawn under its line, as the user sees it.
        const frontend::diagnostic::Span at{error.line, error.col, 1};
        if (error.line != 0 && at.render(text, error.message).empty()) {
            broken("a program refusal draws as nothing", std::string(text));
        }
    }
    return 0;
}

int paired_text(Input data) {
    const std::string_view text = text_of(data);
    const auto [deployment, workload] = split_pair(text);
    const frontend::paired::Paired pair(deployment, workload.value_or(std::string_view{}), "d.vn", "w.vn");
    auto program = frontend::parser::parse_paired(pair, {}, {});
    if (program) return 0;
    const std::string& message = program.error();
    if (message.empty()) broken("a paired program refused without a message", std::string(text));
    // A finished message names no file mark, unless the texts themselves hold the mark's dot.
    constexpr std::string_view dot = "\u00B7";
    if (text.find(dot) == std::string_view::npos && message.find(dot) != std::string::npos) {
        broken("a paired refusal keeps a file mark", message + "\n----\n" + std::string(text));
    }
    return 0;
}

int program_run(Input data) {
    const std::string_view text = text_of(data);
    const auto [deployment, workload] = split_pair(text);
    RunSettings settings;
    settings.horizon = kHorizon;
    settings.arrivals = kArrivals;
    auto program = workload ? compile_paired(deployment, *workload, "d.vn", "w.vn", settings)
                            : compile_source(deployment, settings);
    if (!program) {
        if (program.error().empty()) broken("a program refused without a message", std::string(text));
        return 0;
    }
    return run_briefly(*program, text);
}

}  // namespace checks

namespace {

// Every input runs on one thread with a small stack, kept for the whole run (a thread of its own
// per input would cost more than most inputs' work), so that a recursion left without its stack
// guard shows as a crash. It is never destroyed: the fuzzer may end the process while an input
// runs.
template <class F>
int on_small_stack(F f) {
    static support::SmallThread* const thread = new support::SmallThread();
    return thread->run(f);
}

}  // namespace

int ir_file(Input data) {
    return on_small_stack([&] { return checks::ir_file(data); });
}

int trace_file(Input data) {
    return on_small_stack([&] { return checks::trace_file(data); });
}

int short_run(Input data) {
    return on_small_stack([&] { return checks::short_run(data); });
}

int program_text(Input data) {
    return on_small_stack([&] { return checks::program_text(data); });
}

int paired_text(Input data) {
    return on_small_stack([&] { return checks::paired_text(data); });
}

int program_run(Input data) {
    return on_small_stack([&] { return checks::program_run(data); });
}

}  // namespace vorn::fuzz
