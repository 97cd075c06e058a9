// Engines: the `engine NAME on DEVICE` item and its block of clauses, the engine's request built
// from its admissions, the per-run cap check, and the request statement `E (input, output);`.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/paired.hpp"
#include "frontend/one_engine.hpp"
#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using testing::dump;

// The device every engine of these tests runs on, unless a case declares its own.
constexpr std::string_view kDevice = "fn main() { device d { kv cap 100; t(x) = 2 * x; } ";

// A refused text, with the text its refusal is placed at: the first occurrence of `at` after the
// word `engine` (or after the start when the text has none).
struct Refusal {
    std::string text;
    // A piece of `text` whose first occurrence, searched from the word `engine`, gives the column
    // the refusal must be placed at.
    std::string at;
    // The message expected after the "1:col: " prefix that `outcome` renders.
    std::string message;
};

// The outcome of `parse_with` over `text`: "line:col: message", or "ok".
std::string outcome(std::string_view text) {
    // The two empty arguments leave every option at its default; a refusal comes back as an error
    // that `display` renders as "line:col: message".
    const auto program = parse_with(text, {}, {});
    return program ? "ok" : display(program.error());
}

// Checks each case by building the whole expected string. For `fn main() { engine e on gpu { } }`,
// "engine " starts at index 12 and "gpu" is found at index 24, so the expected outcome is "1:25:
// no device `gpu`: …".
void expect_refusals(std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
        // Starting the search at "engine " keeps matches out of the `kDevice` prefix, which
        // already contains `d`, `kv` and `t(x)`.
        const std::size_t from = c.text.find("engine ");
        const std::size_t col = c.text.find(c.at, from == std::string::npos ? 0 : from);
        // An ASSERT inside this void helper returns from the helper, so a missing `at` skips every
        // later case in the list.
        ASSERT_NE(col, std::string::npos) << c.text;
        // `find` gives a 0-based index and columns are 1-based, hence the `+ 1`.
        EXPECT_EQ(outcome(c.text), "1:" + std::to_string(col + 1) + ": " + c.message) << c.text;
    }
}

// An engine `e` on `d` with the given clauses, in one line.
// The engine `e` on device `d` with `clauses`, then `pools`: every capacity needs a pool.
std::string engine(std::string_view clauses, std::string_view pools = "pool kv on d { }") {
    // The trailing " }" closes the `fn main() {` that `kDevice` opens, so a caller passes only the
    // clauses and, if needed, its own pools.
    return std::string(kDevice) + "engine e on d { " + std::string(clauses) + " } " + std::string(pools) + " }";
}

// Item-level refusals: an unknown device, a device family, an engine family and a reserved word as
// the name. Each is placed at the offending word, and the family case at the device name after
// `on`.
TEST(Engines, ItemRefusals) {
    const Refusal cases[] = {
        {"fn main() { engine e on gpu { } }", "gpu", "no device `gpu`: declare `device gpu { … }` before the engine"},
        {"fn main() { device g[4] { } engine e on g { } }", "g {", 
         "an engine is one per device, and `g` is a family of 4: engines on a family of devices are a queue family, "
         "`queue e[4] : ROLE { device …; engine on DEVICE { … } … }` (#539)"},
        {std::string(kDevice) + "engine e[2] on d { } }", "[2]",
         "engine family `e[2]`: a family of engines is a queue family, `queue e[2] : ROLE { device …; engine on "
         "DEVICE { … } … }`, whose entries the server calls as `e[j].VERB (…);` (#539)"},
        {std::string(kDevice) + "engine while on d { } }", "while", "error[E-reserved-word]: `while` is a word of the language"},
    };
    expect_refusals(cases);
}

// With no clauses the budget is reported first, and it is still reported when a worker is present.
// Only once `tokens cap` is written does the missing scheduler surface, and every such refusal is
// placed at the engine's name.
TEST(Engines, MissingClausesAreNamedInTheOrderBudgetSchedulerWorker) {
    const Refusal cases[] = {
        {engine(""), "e on", "engine `e` needs `tokens cap B;`: the tokens one iteration computes (`tokens cap inf;` for none)"},
        {engine("worker { forward (1); }"), "e on",
         "engine `e` needs `tokens cap B;`: the tokens one iteration computes (`tokens cap inf;` for none)"},
        {engine("worker { forward (1); } tokens cap inf;"), "e on", "engine `e` needs `scheduler { … }`: what each iteration does"},
    };
    expect_refusals(cases);
}

// Each refusal is placed at the offending token. The cap `(z - 3) * 4` with `z = 2` evaluates to
// -4, so it is refused as at or below 0, at its opening parenthesis. The `at` "tokens cap 8; }"
// can only match the second of the two budgets, and the missing-semicolon case's first "}" after
// "engine " is the one closing the worker block.
TEST(Engines, ClauseRefusals) {
    const Refusal cases[] = {
        {engine("tokens cap 0;"), "0;", "`tokens cap` at or below 0: no iteration could compute a token"},
        {"let z = 2; " + engine("tokens cap (z - 3) * 4;"), "(z", "`tokens cap` at or below 0: no iteration could compute a token"},
        {engine("tokens cap 8; tokens cap 8;"), "tokens cap 8; }", "`tokens cap` twice: an iteration has one budget"},
        {engine("worker { }"), "{ }", "a worker needs `forward (T);`: how long a batch takes"},
        {engine("worker { backward (1); }"), "backward", "a worker takes `forward (T);`, the batch's time; found `backward`"},
        {engine("worker { forward (1); forward (2); }"), "forward (2)", "`forward` twice: a batch takes one forward"},
        {engine("worker { forward (1); } worker { forward (2); }"), "worker { forward (2)", "`worker` twice: an engine has one worker"},
        {engine("worker { forward (1) }"), "}", "expected Semi, found RBrace"},
        {engine("request (x) { }"), "request",
         "an engine keeps a request's state, as vLLM's scheduler does: no `request (…) { … }` says what it does with "
         "one. What its admission takes is `taking … [reuse (e)] [prefix (…)] [cache (e)]` on `admit waiting`, and the "
         "server calls `E (input, output);` (docs/design/scheduler-worker.md)"},
        {engine("serve cap 1;"), "serve", "an engine writes this as a statement of `scheduler { … }` (docs/design/engine-device.md)"},
        {engine("memory cap 1;"), "memory",
         "an engine writes this as nothing: the engine's KV is the pool on its device (docs/design/engine-device.md)"},
        {engine("chunk (4);"), "chunk",
         "an engine writes this as `each at most (e)` on the schedule's statements (docs/design/engine-device.md)"},
        {engine("hold cap 1;"), "hold", "error[E-reserved-word]: `hold` is a word of the language"},
        {engine("slots[2] cap 1;"), "slots",
         "`slots[2]` in engine `e`: an engine admits through its request's `taking`, which names one `slots`; write "
         "`slots cap c;`, or a queue family `queue Q[2]` for 2 engines"},
        {engine("slots cap 1; slots cap 2;"), "slots cap 2", "`slots` is a capacity of `e` twice"},
        {engine("slots 3;"), "3;",
         "an engine holds capacities (`slots cap expr;`), `tokens cap`, `granule`, `state`, `connector`, `scheduler` "
         "and `worker`; found 3"},
        {engine("3 cap 1;"), "3 cap", "expected identifier, found 3"},
        {engine("connector nowhere { load (1); }"), "nowhere",
         "`connector nowhere`: `nowhere` is not a queue that plays `l2` declared above, nor a queue a queue's engine "
         "reads KV from"},
    };
    expect_refusals(cases);
}

// The worker reads the batch the scheduler formed, by its engine-surface names.
TEST(Engines, WorkerReadsTheBatchByItsEngineNames) {
    // The same word reads differently by clause: `decoders` is `batch.decoding` inside `worker`
    // but `running.decoding` inside `tokens cap`. Each alias is refused where it stands, with the
    // name it denotes there.
    const Refusal cases[] = {
        {engine("worker { forward (decoders); }"), "decoders",
         "in an engine, `decoders` is `batch.decoding` here: one value, one name"},
        {engine("worker { forward (residents); }"), "residents",
         "`residents` is `running.count`, and the worker reads what the scheduler scheduled, `batch.…`: "
         "`running.count` counts the residents, in the batch or not"},
        {engine("tokens cap decoders;"), "decoders", "in an engine, `decoders` is `running.decoding` here: one value, one name"},
        {engine("worker { forward (running.preempted); }"), "running",
         "`running.preempted` is what the iteration's schedule did, read in its `if`, `while` and `set`, not in "
         "`worker`"},
    };
    expect_refusals(cases);
}

// The clause context is the engine's only while its clauses are read.
TEST(Engines, TheClauseContextEndsWithTheClause) {
    // Drives `engine_body` directly, without the item parser, so the device must be registered by
    // hand first.
    Parser p = testing::parser_for("{ tokens cap decoders; }");
    // As in `device_with` below, the fourth field is the member count and the fifth marks a
    // family; here `d` is one member and no family.
    p.devices.push_back({"d", {}, {}, 1, false});
    ast::Program program;
    // `decoders` is refused in the budget, and the checks below show that a failed body leaves no
    // clause context, no recorded engine and no stage behind.
    ASSERT_FALSE(p.engine_body(program, {}, 0, "e", 0));
    EXPECT_FALSE(p.clause.has_value());
    EXPECT_TRUE(p.engines.empty());
    EXPECT_TRUE(program.stages.empty());
}

TEST(Engines, ASecondEngineOnADeviceIsRefusedAtIt) {
    // The body is empty; the refusal of a second engine on `d` comes from the engine already
    // recorded in `engines`, whatever clauses follow.
    Parser p = testing::parser_for("{ }");
    p.devices.push_back({"d", {}, {}, 1, false});
    // An engine already recorded on `d`; `engine_body` consults `engines` for one on the same
    // device.
    p.engines.push_back({"first", "d", {}, 0, 0, false, true});
    ast::Program program;
    const auto st = p.engine_body(program, {}, 0, "second", 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "`first` already runs on `d`: one device runs one engine, which admits its pools");
}

TEST(Engines, ACapacityWithACountInAQueuesEngineNamesTheQueue) {
    // A device named `q.d` with an engine named `q` makes this the engine of queue `q`, the same
    // naming `read_engine` uses below.
    Parser p = testing::parser_for("{ kv[2] cap 4; }");
    p.devices.push_back({"q.d", {}, {}, 1, false});
    ast::Program program;
    // An indexed capacity such as `kv[2]` is refused for a queue's engine; outside a queue the
    // matching message (`slots[2]` above) points to a queue family instead.
    const auto st = p.engine_body(program, {}, 0, "q", 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "`kv[2]` in queue `q`'s engine: an entry of the queue names its own pool without an index, so no entry "
              "could pick a member; a queue's engine admits one `kv`, written `kv cap c;`");
}

// The native schedule most engines of these tests carry.
constexpr std::string_view kNative = "scheduler { advance running; admit waiting while (running.preempted == 0); }";

// The step of the first stage of a program that parses.
const ast::StepSpec& step_of(const ast::Program& program) {
    // Aborts rather than fails, because a refused program has no stage to read.
    VORN_ASSERT(!program.stages.empty(), "the program has a stage");
    // `kind.v` is a variant; `get_if` yields null when the first stage is some kind other than
    // `Step`.
    const auto* step = std::get_if<ast::StageKind::Step>(&program.stages.front().kind.v);
    VORN_ASSERT(step != nullptr, "its first stage is an engine");
    return *step->spec;
}

// The three clauses in any of three orders must produce the same step, and every clause left out
// takes the defaults checked below.
TEST(Engines, TheMandatoryClausesInAnyOrderMakeAStepWithItsDefaults) {
    const std::string orders[] = {
        "tokens cap 8; " + std::string(kNative) + " worker { forward (1); }",
        "worker { forward (1); } " + std::string(kNative) + " tokens cap 8;",
        std::string(kNative) + " worker { forward (1); } tokens cap 8;",
    };
    for (const std::string& clauses : orders) {
        const auto program = parse_with(engine(clauses), {}, {});
        ASSERT_TRUE(program) << display(program.error());
        ASSERT_EQ(program->stages.size(), 1u);
        const ast::StageDecl& stage = program->stages[0];
        EXPECT_EQ(stage.name, "e");
        EXPECT_EQ(stage.count, 1u);
        EXPECT_FALSE(stage.family);
        // The stage's span starts at the engine's name; its third field is 1 here, the length of
        // `e`, and 3 for `llm` below.
        EXPECT_EQ(stage.span, (diagnostic::Span{1, engine(clauses).find("e on") + 1, 1}));
        const ast::StepSpec& spec = step_of(*program);
        EXPECT_EQ(dump(spec.budget), "8");
        EXPECT_EQ(dump(spec.cost), "1");
        // With no `each at most` written, the chunk is the variable `inf`.
        EXPECT_EQ(spec.chunk, Expr::var("inf"));
        EXPECT_FALSE(spec.granule);
        EXPECT_TRUE(std::holds_alternative<ast::Serve::Admission>(spec.serve.v));
        EXPECT_EQ(spec.schedule, ast::Schedule{ast::Schedule::Native{}});
        EXPECT_TRUE(spec.state.empty());
        // The device's pool is the engine's KV.
        ASSERT_TRUE(spec.memory);
        EXPECT_EQ(spec.memory->name, "kv");
        // Compared against a value, the optional must be engaged: a plain engine keeps an empty
        // request, whereas a queue's engine with nothing taken has none at all.
        EXPECT_EQ(spec.request, ast::RequestSpec{});
        EXPECT_FALSE(spec.connector);
    }
}

TEST(Engines, ClausesThatMayRepeatAndBudgets) {
    // The scheduler and the worker shared by every budget case; the worker's cost reads the batch.
    const std::string tail = " " + std::string(kNative) + " worker { forward (batch.tokens * 2); }";
    const struct {
        std::string text;
        std::string budget;
    } cases[] = {
        {engine("tokens cap inf;" + tail), "inf"},
        {"let b = 4; " + engine("tokens cap b * 2;" + tail), "(b * 2)"},
        {engine("tokens cap running.count * 2;" + tail), "(residents * 2)"},
    };
    for (const auto& c : cases) {
        const auto program = parse_with(c.text, {}, {});
        ASSERT_TRUE(program) << c.text << "\n" << display(program.error());
        EXPECT_EQ(dump(step_of(*program).budget), c.budget) << c.text;
    }
    // `granule` and `state` may repeat. The last `granule` wins, so 2 then 4 leaves 4, while
    // `state` entries accumulate in order and a later one may read an earlier one (`s = r`).
    const auto program = parse_with(engine("tokens cap 8; granule 2; state r = 1; granule 4; state s = r;" + tail), {}, {});
    ASSERT_TRUE(program) << display(program.error());
    const ast::StepSpec& spec = step_of(*program);
    EXPECT_EQ(dump(*spec.granule), "4");
    ASSERT_EQ(spec.state.size(), 2u);
    EXPECT_EQ(spec.state[0].name, "r");
    EXPECT_EQ(dump(spec.state[1].expr), "r");
    // `batch.tokens` in the worker dumps as `tokens`.
    EXPECT_EQ(dump(spec.cost), "(tokens * 2)");
}

TEST(Engines, EnginesAndTheirDevicesAndRequests) {
    // One complete body, reused for two engines in the first cases.
    const std::string body = "{ tokens cap 8; " + std::string(kNative) + " worker { forward (1); } }";
    // A second engine on `d` is refused at that engine, and a repeated name on another device at
    // its second declaration. The capacity list in the `taking` refusals shows the engine's own
    // capacities first, then the device's (`slots`, then `kv`). A differing admission is refused
    // at the semicolon closing the else branch's bare `admit waiting`. The `inf` refusal is placed
    // at the brace that opens `scheduler`.
    const Refusal cases[] = {
        {std::string(kDevice) + "engine e on d " + body + " engine f on d " + body + " }", "f on",
         "`e` already runs on `d`: one device runs one engine, which admits its pools"},
        {std::string(kDevice) + "device d2 { } engine e on d " + body + " engine e on d2 " + body + " }",
         "e on d2", "`e` is declared twice"},
        {std::string(kDevice) + "engine e on d { tokens cap 8; scheduler { advance running; admit waiting while "
         "(running.preempted == 0) taking vram (1); } worker { forward (1); } } }",
         "taking", "engine `e`'s `taking` names `vram`, which is no capacity of the engine or its device: it takes `kv`"},
        {std::string(kDevice) + "engine e on d { slots cap 4; tokens cap 8; scheduler { advance running; admit waiting "
         "while (running.preempted == 0) taking vram (1); } worker { forward (1); } } }",
         "taking", "engine `e`'s `taking` names `vram`, which is no capacity of the engine or its device: it takes "
         "`slots`, `kv`"},
        {engine("tokens cap 8; scheduler { if (waiting.count > 2) { admit waiting taking kv (1); } else { admit "
                "waiting; } } worker { forward (1); }"),
         "; } }", "every `admit waiting` of engine `e` admits its requests: write the same `taking` on each"},
        // A time resource is a definition only inside the worker.
        {engine("tokens cap t(2); " + std::string(kNative) + " worker { forward (1); }"), "t(2)",
         "`t` is a device's time resource, read in an engine's `worker`"},
        {engine("worker { forward (t(1)); } tokens cap t(2); " + std::string(kNative)), "t(2)",
         "`t` is a device's time resource, read in an engine's `worker`"},
        {engine("slots cap t(2);"), "t(2)", "`t` is a device's time resource, read in an engine's `worker`"},
        {engine("tokens cap 8; scheduler { advance running each at most (2 * inf); admit waiting while "
                "(running.preempted == 0) each at most (2 * inf); } worker { forward (1); }"),
         "{ adv", "`inf` inside an `each at most`'s arithmetic: no cap is an outcome of `inf` as a whole"},
    };
    expect_refusals(cases);

    // Admissions whose `taking` differ only in layout, or in how a number is written, agree.
    const auto program = parse_with(
        engine("slots cap 4; tokens cap 8; scheduler { if (batch.tokens > 2) { admit waiting taking kv (1), "
               "slots (request.input); } else { admit waiting taking kv(1.0),slots(request . input); } } "
               "worker { forward (1); }",
               "pool kv on d { } pool slots on e { }"),
        {}, {});
    ASSERT_TRUE(program) << display(program.error());
    const ast::RequestSpec& request = *step_of(*program).request;
    ASSERT_EQ(request.pools.size(), 2u);
    EXPECT_EQ(request.pools[0].pool.name, "kv");
    EXPECT_EQ(dump(request.pools[1].units), "request.input");
}

// A whole program: a device with a time resource, and an engine with a native schedule whose
// worker calls that resource.
TEST(Engines, AProgramsEngineIsTheStepItsClausesDescribe) {
    const auto program = parse_with("fn main() {\n" + std::string(vorn::testing::kOneEngine) + "}\n", {}, {});
    ASSERT_TRUE(program) << display(program.error());
    ASSERT_EQ(program->stages.size(), 1u);
    EXPECT_EQ(program->stages[0].name, "llm");
    EXPECT_EQ(program->stages[0].span, (diagnostic::Span{3, 10, 3}));
    const ast::StepSpec& spec = step_of(*program);
    EXPECT_EQ(dump(spec.budget), "2048");
    // The call is spliced in: the resource's body with the argument in its place.
    EXPECT_EQ(dump(spec.cost), "(0.002 + (tokens * 0.0001))");
    EXPECT_EQ(spec.chunk, Expr::var("inf"));
    EXPECT_TRUE(std::holds_alternative<ast::Serve::DecodeFirst>(spec.serve.v));
    EXPECT_EQ(spec.schedule, ast::Schedule{ast::Schedule::Native{}});
    ASSERT_TRUE(spec.request);
    ASSERT_EQ(spec.request->pools.size(), 1u);
    EXPECT_EQ(spec.request->pools[0].pool.name, "kv");
    // A pool's units are kept as written arithmetic over the request's fields, not evaluated.
    EXPECT_EQ(dump(spec.request->pools[0].units), "(request.input + request.output)");
    EXPECT_FALSE(spec.granule);
    EXPECT_TRUE(spec.state.empty());
    EXPECT_FALSE(spec.connector);
    ASSERT_TRUE(spec.memory);
    EXPECT_EQ(spec.memory->name, "kv");
}

// A block read by `engine_body` over a parser with the given devices and queues.
struct EngineRead {
    // Kept so a test can inspect what `engine_body` recorded: `engines`, `stage_names` and
    // `queues`.
    Parser parser;
    // The program that `engine_body` adds the engine's stage to.
    ast::Program program;
    std::string outcome;  // "ok" or "line:col: message"
};

// The engine's name is the device's name up to its first '.'. For "q.d" that is `q`, a queue's
// engine; for "d", `find` returns npos and `substr` keeps the whole name.
EngineRead read_engine(std::string_view block, device::DeviceDecl device, std::vector<queue::QueueDecl> queues = {}) {
    // `outcome` starts as "ok" and is overwritten only when `engine_body` fails.
    EngineRead r{testing::parser_for(block), {}, "ok"};
    // The device is pushed onto a parser fresh from `parser_for`, which is why the name is read
    // from index 0 below.
    r.parser.devices.push_back(std::move(device));
    r.parser.queues = std::move(queues);
    const std::string name = r.parser.devices[0].name.substr(0, r.parser.devices[0].name.find('.'));
    if (auto st = r.parser.engine_body(r.program, {}, 0, name, 0); !st) r.outcome = display(st.error());
    return r;
}

// Each named capacity gets the value 1, and the device is marked a family exactly when it has more
// than one member.
device::DeviceDecl device_with(std::string name, std::vector<std::string> capacities, std::size_t members = 1) {
    device::DeviceDecl d{std::move(name), {}, {}, members, members > 1};
    for (std::string& c : capacities) d.capacities.push_back({std::move(c), Expr::num(1), 0});
    return d;
}

// Fills only the name, roles and pools, the fields the connector and queue checks read here.
queue::QueueDecl queue_named(std::string name, std::vector<std::string> roles, std::vector<std::string> pools) {
    queue::QueueDecl q;
    q.name = std::move(name);
    q.roles = std::move(roles);
    q.pools = std::move(pools);
    return q;
}

// A four-member device `q.d` makes stage `q` a family of 4. Only the engine's own `kv` is recorded
// among its capacities, while `slots` stays the device's. Every pool the request names, including
// those inside `queued`, `free` and `used`, is qualified with `q.`.
TEST(Engines, AQueuesEngineTakesItsQueuesOwnPools) {
    const std::string taking = "{ tokens cap 8; kv cap 10; scheduler { advance running; admit waiting while "
                               "(running.preempted == 0) taking kv (queued(kv)), slots (1) reserve (free(slots)) "
                               "cache (used(kv)); } worker { forward (1); } }";
    EngineRead r = read_engine(taking, device_with("q.d", {"slots"}, 4));
    ASSERT_EQ(r.outcome, "ok");
    ASSERT_EQ(r.parser.engines.size(), 1u);
    const device::EngineDecl& e = r.parser.engines[0];
    EXPECT_EQ(e.name, "q");
    EXPECT_EQ(e.device, "q.d");
    EXPECT_TRUE(e.request);
    EXPECT_EQ(e.stage, 0u);
    ASSERT_EQ(e.capacities.size(), 1u);
    EXPECT_EQ(e.capacities[0].name, "kv");
    EXPECT_EQ(r.parser.stage_names, (std::vector<std::string>{"q"}));
    EXPECT_EQ(r.program.stages[0].count, 4u);
    EXPECT_TRUE(r.program.stages[0].family);
    const ast::RequestSpec& request = *step_of(r.program).request;
    EXPECT_EQ(request.pools[0].pool.name, "q.kv");
    EXPECT_EQ(dump(request.pools[0].units), "queued(q.kv)");
    EXPECT_EQ(request.pools[1].pool.name, "q.slots");
    EXPECT_EQ(dump(*request.pools[1].reserve), "free(q.slots)");
    EXPECT_EQ(dump(*request.cache), "used(q.kv)");

    // Without a pool taken, a queue's engine serves no request of its own.
    EngineRead none = read_engine(std::string("{ tokens cap 8; ") + std::string(kNative) + " worker { forward (1); } }",
                                  device_with("q.d", {"kv"}));
    ASSERT_EQ(none.outcome, "ok");
    EXPECT_FALSE(none.parser.engines[0].request);
    EXPECT_FALSE(step_of(none.program).request);
}

TEST(Engines, ConnectorKinds) {
    // `tier` plays `l2` and owns pool `store`; `pre` plays `prefill` and owns `kv`. Which roles a
    // connector may name decides its kind below.
    const std::vector<queue::QueueDecl> queues = {queue_named("tier", {"l2"}, {"store"}),
                                                  queue_named("pre", {"prefill"}, {"kv"})};
    // Appends one connector text to a body that is otherwise valid, so only the connector can be
    // refused.
    const auto read = [&](std::string_view connector) {
        const std::string block = "{ tokens cap 8; " + std::string(kNative) + " worker { forward (1); } " +
                                  std::string(connector) + " }";
        return read_engine(block, device_with("d", {"kv"}), queues);
    };
    {
        // A connector to an `l2` queue binds the queue as the stage and its pool as `tier.store`.
        // Both references take the connector's span, and the `load` left unwritten stays absent.
        EngineRead r = read("connector tier { per_token (0.001); save (request.finished); }");
        ASSERT_EQ(r.outcome, "ok");
        EXPECT_TRUE(r.parser.engines[0].connector);
        const ast::ConnectorSpec& c = *step_of(r.program).connector;
        EXPECT_EQ(c.name, "tier");
        const auto* tier = std::get_if<ast::ConnectorKind::Tier>(&c.kind.v);
        ASSERT_TRUE(tier);
        EXPECT_EQ(tier->stage.name, "tier");
        EXPECT_EQ(tier->pool.name, "tier.store");
        EXPECT_EQ(tier->stage.span, c.span);
        EXPECT_EQ(tier->pool.span, c.span);
        EXPECT_FALSE(c.load);
        EXPECT_EQ(dump(*c.save), "request.finished");
    }
    {
        // A connector to the `prefill` queue stays unbound and takes only `load`.
        EngineRead r = read("connector pre { load (request.hit); }");
        ASSERT_EQ(r.outcome, "ok");
        const ast::ConnectorSpec& c = *step_of(r.program).connector;
        EXPECT_TRUE(std::holds_alternative<ast::ConnectorKind::Unbound>(c.kind.v));
        EXPECT_EQ(dump(*c.load), "request.hit");
    }
    // The expected message for every refusal below whose outcome is null.
    const std::string reads_kv = "`connector pre` reads the KV queue `pre` leased, over the NICs `kvt.nixl_pull` or "
                                 "`kvt.nixl_push` declares: it takes `load (n);` alone";
    const struct {
        const char* connector;
        const char* outcome;
    } refusals[] = {
        // A connector reading a leased queue's KV takes `load` alone (no outcome: that message).
        {"connector pre { load (1); save (1); }", nullptr},
        {"connector pre { per_token (1); load (1); }", nullptr},
        {"connector pre { }", nullptr},
        {"connector tier { per_token (1); }", "a connector needs `load (n);`, `save (n);` or both"},
        {"connector tier { load (1); }", "a connector needs `per_token (r);`: the time a token's copy takes"},
        {"connector tier { per_token (computed * 2); save (1); }",
         "`per_token` is read as a copy starts, where `computed` would be the L2 entry's, not the request's"},
        {"connector tier { per_token (1); per_token (2); }", "a connector's clause twice"},
        {"connector tier { drain (1); }", "a connector takes `per_token (r);`, `load (n);` and `save (n);`; found `drain`"},
        {"connector tier { per_token (running.count); }",
         "`per_token` is read before the batch is formed, so it reads no `batch.…`: `running.count` is read in `worker`"},
        {"connector tier { per_token (1); save (1); } connector tier { per_token (1); save (1); }",
         "`connector` twice: an engine has one KV connector"},
    };
    // `r.outcome` starts "line:col: ", so the text after the first ": " is the message alone. That
    // first ": " is the separator, even though messages contain ": " of their own.
    for (const auto& c : refusals) {
        const EngineRead r = read(c.connector);
        const std::string message = c.outcome ? c.outcome : reads_kv;
        ASSERT_NE(r.outcome, "ok") << c.connector;
        EXPECT_EQ(r.outcome.substr(r.outcome.find(": ") + 2), message) << c.connector;
        // A refused engine is never recorded in `engines`.
        EXPECT_TRUE(r.parser.engines.empty());
    }
}

// A request in a workload's session is refused at the engine's name.
TEST(Engines, TheSessionMakesNoRequestOfAnEngine) {
    // The engine is declared in the deployment file and called from the workload's session, where
    // a request is not allowed.
    const std::string deployment = engine("tokens cap 8; " + std::string(kNative) + " worker { forward (1); }");
    const std::string workload = "workload {\n  session { e (1, 2); }\n}";
    const auto got = parse_paired(paired::Paired(deployment, workload, "d.vn", "w.vn"), {}, {});
    ASSERT_FALSE(got);
    const diagnostic::Span at{2, 13, 1};
    // The error is prefixed with the workload's file name and rendered against the workload's own
    // text.
    EXPECT_EQ(got.error(), "w.vn: " + at.render(workload, "`e (…)` is a request to engine `e`, which a `server` makes"));
}

// ---- The per-run cap ----

TEST(PerRunCap, InfStandsOnlyAsAWholeCap) {
    // `inf` may stand as the whole cap, or as a whole branch of a conditional at any depth. Any
    // use inside arithmetic, a comparison, a function's argument or a negation is refused.
    const struct {
        const char* cap;
        bool refused;
    } cases[] = {
        {"inf", false},
        {"512", false},
        {"running.count > 4 ? inf : 64", false},
        {"c ? 8 : (d ? inf : 16)", false},
        {"min(inf, 4)", true},
        {"2 * inf", true},
        {"inf > 1 ? 4 : 8", true},
        {"c ? inf + 1 : 8", true},
        {"c ? 8 : -inf", true},
        {"queued(inf)", true},
    };
    for (const auto& c : cases) {
        Parser p = testing::parser_for(c.cap);
        // The expression is read in the `each at most` clause context, as a schedule's statement
        // would read it.
        p.clause = device::Clause::EachAtMost;
        auto e = p.expr();
        ASSERT_TRUE(e) << c.cap;
        // A copy taken before the move, to check that an accepted cap comes back unchanged.
        const Expr written = *e;
        const auto checked = p.per_run_cap(0, std::move(*e));
        EXPECT_EQ(!checked, c.refused) << c.cap;
        if (checked) {
            EXPECT_EQ(*checked, written) << c.cap;
        } else {
            EXPECT_EQ(checked.error().message,
                      "`inf` inside an `each at most`'s arithmetic: no cap is an outcome of `inf` as a whole");
        }
    }
}

// ---- The engine's request ----

// One `admit waiting`'s `taking` written as `text`, placed at token `at`.
Admission admission(std::size_t at, std::optional<std::string_view> text) {
    // A null text is an `admit waiting` with no `taking`: neither tokens nor a spec.
    if (!text) return {at, std::nullopt, std::nullopt};
    auto tokens = lexer::lex(*text);
    EXPECT_TRUE(tokens);
    tokens->pop_back();  // the end of input
    ast::RequestSpec spec;
    // Each pool word of the clause, as the scheduler reads it: a name followed by `(`.
    for (std::size_t i = 0; i + 1 < tokens->size(); ++i) {
        // A pool word is an identifier followed by `(` that opens the clause or follows a comma.
        // In `kv (queued(kv))`, `queued` follows `(` and is skipped. Every pool gets 1 unit
        // whatever was written, so any disagreement between admissions must come from the tokens.
        if ((*tokens)[i].tok.is(lexer::TokKind::Ident) && (*tokens)[i + 1].tok.is(lexer::TokKind::LParen) &&
            (i == 0 || (*tokens)[i - 1].tok.is(lexer::TokKind::Comma))) {
            spec.pools.push_back({ast::Ref{std::nullopt, (*tokens)[i].tok.text, {}}, Expr::num(1), std::nullopt});
        }
    }
    // The tokens carry the written clause, so admissions can be compared token by token.
    return {at, std::move(*tokens), std::move(spec)};
}

// The request of an engine `e` with capacities `kv` and `slots`, or its refusal "@at: message".
std::string request(std::vector<Admission> admissions, std::vector<std::string> capacities = {"kv", "slots"}) {
    // `engine_request` consumes `p.admissions`, and the check below holds whether it succeeds or
    // refuses. The result is "takes " plus the comma-joined pool names, or "@col: message".
    Parser p = testing::parser_for("");
    p.admissions = std::move(admissions);
    auto spec = p.engine_request("e", capacities);
    EXPECT_TRUE(p.admissions.empty());
    if (!spec) return "@" + std::to_string(spec.error().col) + ": " + spec.error().message;
    std::string pools;
    for (const ast::PoolTake& t : spec->pools) pools += (pools.empty() ? "" : ", ") + t.pool.name;
    return "takes " + pools;
}

// Layout, comments, and a number's spelling (`1` against `1.0`, `2.50` against `2.5`) are ignored.
// A different value, a `taking` against none in either order, or the identifier `x` against the
// string `"x"` each count as differing.
TEST(EngineRequest, EveryAdmissionWritesTheSameTaking) {
    // The parser over "" has one token, at column 1: every refusal is placed there.
    EXPECT_EQ(request({}), "takes ");
    EXPECT_EQ(request({admission(0, std::nullopt), admission(0, std::nullopt)}), "takes ");
    EXPECT_EQ(request({admission(0, "kv (request.input)"), admission(0, "kv(request . input ) /* same */")}), "takes kv");
    EXPECT_EQ(request({admission(0, "kv (1), slots (2.50)"), admission(0, "kv (1.0), slots (2.5)")}), "takes kv, slots");
    const std::string differ = "@1: every `admit waiting` of engine `e` admits its requests: write the same `taking` on each";
    EXPECT_EQ(request({admission(0, "kv (1)"), admission(0, "kv (2)")}), differ);
    EXPECT_EQ(request({admission(0, "kv (1)"), admission(0, std::nullopt)}), differ);
    EXPECT_EQ(request({admission(0, std::nullopt), admission(0, "kv (1)")}), differ);
    EXPECT_EQ(request({admission(0, "kv (x)"), admission(0, "kv (\"x\")")}), differ);
}

TEST(EngineRequest, PoolsAreCapacitiesTakenOnce) {
    EXPECT_EQ(request({admission(0, "vram (1)")}),
              "@1: engine `e`'s `taking` names `vram`, which is no capacity of the engine or its device: it takes "
              "`kv`, `slots`");
    // With no capacities, the list of what the engine takes is empty, so the message ends after
    // "it takes ".
    EXPECT_EQ(request({admission(0, "kv (1)")}, {}),
              "@1: engine `e`'s `taking` names `kv`, which is no capacity of the engine or its device: it takes ");
    // A pool named twice is refused even when the second take's units differ.
    EXPECT_EQ(request({admission(0, "kv (1), slots (1), kv (2)")}), "@1: `taking` names `kv` twice");
    // The pools are checked in the order written: a repeat before an unknown pool is the one refused.
    EXPECT_EQ(request({admission(0, "slots (1), kv (1), slots (2), vram (1)")}), "@1: `taking` names `slots` twice");
    EXPECT_EQ(request({admission(0, "slots (1), vram (1), slots (2)")}),
              "@1: engine `e`'s `taking` names `vram`, which is no capacity of the engine or its device: it takes "
              "`kv`, `slots`");
}

// The refusal of a differing `taking` is placed at the admission that differs.
TEST(EngineRequest, ARefusalIsPlacedAtTheAdmissionThatDiffers) {
    // The tokens `a`, `b` and `c` sit at columns 1, 3 and 5; an admission's first field is the
    // index of the token it is placed at.
    Parser p = testing::parser_for("a b c");
    p.admissions = {admission(0, "kv (1)"), admission(1, "kv (1)"), admission(2, std::nullopt)};
    const std::vector<std::string> capacities{"kv"};
    const auto spec = p.engine_request("e", capacities);
    ASSERT_FALSE(spec);
    // The third admission has no `taking` while the first two agree, so the refusal is placed at
    // token 2, column 5.
    EXPECT_EQ(spec.error().col, 5u);
}

// `qualify_request` calls the renamer on every pool reference: a take's pool, and pools inside
// units, reserve, reuse, cache and prefix lengths. Plain variables such as `c` and `key` stay as
// written, and an index like `slots[2]` is kept.
TEST(EngineRequest, QualifyingRenamesEveryPoolReference) {
    const auto read = [](std::string_view text) {
        auto e = parse_expr(text);
        EXPECT_TRUE(e) << text;
        return *e;
    };
    ast::RequestSpec spec;
    spec.pools.push_back({ast::Ref{std::nullopt, "kv", {}}, read("queued(kv) + 1"), read("free(slots)")});
    spec.pools.push_back({ast::Ref{std::nullopt, "slots", {}}, read("1"), std::nullopt});
    spec.reuse = read("c ? cachedin(kv) : 0");
    spec.cache = read("min(used(kv), 4)");
    spec.prefix = std::vector<ast::PrefixPair>{{read("key"), read("holders(slots[2])")}};
    device::qualify_request(spec, [](ast::Ref& r) { r.name = "q." + r.name; });
    EXPECT_EQ(spec.pools[0].pool.name, "q.kv");
    EXPECT_EQ(spec.pools[1].pool.name, "q.slots");
    EXPECT_EQ(dump(spec.pools[0].units), "(queued(q.kv) + 1)");
    EXPECT_EQ(dump(*spec.pools[0].reserve), "free(q.slots)");
    EXPECT_EQ(dump(*spec.reuse), "(c ? cachedin(q.kv) : 0)");
    EXPECT_EQ(dump(*spec.cache), "min(used(q.kv), 4)");
    EXPECT_EQ(dump((*spec.prefix)[0].key), "key");
    EXPECT_EQ(dump((*spec.prefix)[0].len), "holders(q.slots[2])");
}

// ---- The request statement ----

TEST(EngineCalls, WhereARequestMayStand) {
    using testing::Setting;
    // Each setting lists the engines visible to statements read in it.
    Setting server = testing::kServer;
    server.engines = {"llm", "q"};
    Setting entry = testing::kEntry;
    entry.engines = {"llm", "q", "r"};
    Setting session = testing::kSession;
    session.engines = {"llm"};
    // Each row gives the statement, the setting and either the dump or the placed refusal. A
    // server may call a plain engine, and a queue's engine is refused from a server. A third
    // argument is refused at the comma before it (column 12), and a lone argument at the `)` in
    // column 9, where a comma was expected.
    testing::check({
        {"{ llm (1, 2); }", server, "Engine llm (1, 2)"},
        {"{ llm (request_in * 2, out); }", server, "Engine llm ((request_in * 2), out)"},
        {"{ llm (1, 2); }", session, "1:3: `llm (…)` is a request to engine `llm`, which a `server` makes"},
        {"{ llm (1, 2); }", {.engines = {"llm"}}, "1:3: `llm (…)` is a request to engine `llm`, which a `server` makes"},
        {"{ q (1, 2); }", entry, "Engine q (1, 2)"},
        {"{ llm (1, 2); }", entry, "Engine llm (1, 2)"},
        {"{ r (1, 2); }", entry,
         "1:3: `r (…)` is a request to queue `r`'s engine, which its entries make: call one of them (`r.VERB (…);`)"},
        {"{ q (1, 2); }", server,
         "1:3: `q (…)` is a request to queue `q`'s engine, which its entries make: call one of them (`q.VERB (…);`)"},
        {"{ llm (1, 2, 3); }", server,
         "1:12: `llm (input, output)`: a request is its prompt's tokens and the tokens it generates; what else the "
         "engine reads of it, it reads as the session's attributes"},
        {"{ llm (1); }", server, "1:9: expected Comma, found RParen"},
        {"{ llm (1, 2) }", server, "1:14: expected Semi, found RBrace"},
    });
}

}  // namespace
}  // namespace vorn::frontend::parser
