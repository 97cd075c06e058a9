// The declarations' name spaces and the names the language supplies: which declarations clash,
// the messages that refuse them, and the places where each supplied name is read.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::parser {
namespace {

using K = DeclarationKind;

// Builds the exact refusal that `link::takes_supplied` must return: the name, the places the
// language reads it, and the kind of declaration that tried to take it. The tests compare whole
// strings, so any change in wording or punctuation here has to match the linker's text.
std::string supplied_text(const std::string& name, const std::string& where, const std::string& what) {
    return "`" + name + "` is a name the language supplies, read in " + where + "; " + what + " named `" + name +
           "` would make the one word mean two things\nhelp: name it otherwise (docs/api/context.md lists the names "
           "the language supplies)";
}

// Pairs one supplied name with the text that says where the language reads it; that text fills the
// `where` slot of `supplied_text`.
struct SuppliedCase {
    std::string name;
    std::string where;
};

TEST(TakesSupplied, NamesWhereTheLanguageReadsEachName) {
    // These phrases are shared because several names are read in the same places. For example,
    // `tokens` joins worker, scheduler and claim with ", or " in that order.
    const std::string claim = "a claim over iterations, read when an iteration starts";
    const std::string worker = "an engine's `worker`, read after the iteration is formed";
    const std::string scheduler = "an engine's `scheduler`, read as the iteration is formed";
    const std::string taking = "an engine's `taking`, `reuse` or `prefix`, read when the scheduler admits the request";
    const std::string give_back = "an engine's `cache` or a connector's `save`, read when the request gives its pools back";
    // Dotted names such as `request.input` and the bare `request` each get their own entry. A bare
    // word is refused as the head of its `request.…` reads.
    const std::vector<SuppliedCase> cases = {
        {"inf", "every expression"},
        {"now", "every expression"},
        {"tokens", worker + ", or " + scheduler + ", or " + claim},
        {"waiting", "an eviction key or spill clause, read for one cache entry"},
        {"waited", "a pool's queue keys, read before selecting a waiting session"},
        {"present", "a ps stage's capacity, read for the stage's jobs"},
        {"decoders",
         "an engine's `tokens cap` or `each at most`, read before the iteration is formed, or " + worker +
             ", or an engine's `advance running by (…)` keys or an `only`, read for each running session, or " +
             scheduler + ", or " + claim},
        {"position", "a pool's preempt keys, read for each candidate victim"},
        {"request.input", taking + ", or " + give_back},
        {"request.hit", taking},
        {"request.finished", give_back},
        {"request.preempted", taking},
        {"request", "an engine, as `request.…`"},
        {"running", "an engine, as `running.…`"},
        {"batch", "an engine, as `batch.…`"},
        {"self", "a queue's entry, as its member's index"},
    };
    // Every supplied name is declared here as a `let` constant, so the last slot of each expected
    // message reads "a `let` constant".
    for (const SuppliedCase& c : cases) {
        EXPECT_EQ(link::takes_supplied(c.name, "a `let` constant"), supplied_text(c.name, c.where, "a `let` constant"))
            << c.name;
    }
    // These near misses differ from a supplied name in case, in one letter or in length. Each must
    // come back as `std::nullopt`, so only an exact match counts.
    for (const char* free : {"kv", "tokenz", "Request", "infinity", "queued"}) {
        EXPECT_EQ(link::takes_supplied(free, "a parameter"), std::nullopt) << free;
    }
}

TEST(TakesSupplied, ReadInJoinsTheMoments) {
    // No moments joins to the empty string.
    EXPECT_EQ(link::read_in({}), "");
    const std::vector<ir::Moment> two = {ir::Moment::QueueKey, ir::Moment::GaugeRead};
    // Two moments are joined with ", or " in the order given.
    EXPECT_EQ(link::read_in(two),
              "a pool's queue keys, read before selecting a waiting session, or a gauge, read on the deployment's "
              "state with no session");
}

// A parser over a text whose every word is a declared name: token i declares word i.
Parser over(const std::string& text) {
    auto tokens = lexer::lex(text);
    EXPECT_TRUE(tokens.has_value());
    return Parser(std::move(*tokens));
}

// The name is always `x`, so a case only varies the scope and the declaration kind.
struct Decl {
    Scope scope;
    K kind;
};

// A case lists the earlier declarations, which are all accepted first. It then gives the one to
// test and the exact refusal expected, or an empty string when that one must be accepted.
struct ClashCase {
    std::vector<Decl> earlier;  // all named `x`, declared at tokens 0, 1, ...
    Decl next;
    std::string message;  // empty: accepted
};

TEST(DeclareIn, RefusesOneWordForTwoThings) {
    const Scope top = Scope::program();
    const std::string plain = "rename one of the two declarations";
    const std::string shared =
        "rename one of the two declarations: a pool and a stage share one name space, as `cost(x, …)` reads either";
    // `msg` builds the expected refusal. The earlier declaration is described with its place, and
    // the new one is described without a place.
    const auto msg = [](const std::string& earlier, const std::string& now, const std::string& help) {
        return "`x` is " + earlier + "; " + now + " named `x` would make the one word mean two things\nhelp: " + help;
    };
    // Among these cases, two top-level pools named `x` are accepted. A top-level stage and a pool
    // of queue `Q` also coexist. A top-level `let` does clash with a pool of queue `Q`, as it does
    // with a `let` of a schedule. Schedule `E` and queue `E` do not clash with each other.
    const std::vector<ClashCase> cases = {
        {{{top, K::Stage}}, {top, K::Pool}, msg("a stage at 3:7", "a pool", shared)},
        {{{top, K::Pool}}, {top, K::Engine}, msg("a pool at 3:7", "an engine", shared)},
        {{{top, K::Queue}}, {top, K::Pool}, msg("a queue at 3:7", "a pool", shared)},
        {{{top, K::Let}}, {top, K::Gauge}, msg("a `let` constant at 3:7", "a gauge", plain)},
        {{{top, K::Pool}}, {top, K::Pool}, ""},
        {{{Scope::queue("R"), K::Pool}}, {Scope::queue("Q"), K::Pool}, ""},
        {{{Scope::queue("Q"), K::Device}}, {Scope::queue("Q"), K::Pool},
         msg("a device of queue `Q` at 3:7", "a pool of queue `Q`", plain)},
        {{{Scope::queue("R"), K::Device}}, {Scope::queue("Q"), K::Pool}, ""},
        {{{top, K::Let}}, {Scope::queue("Q"), K::Pool}, msg("a `let` constant at 3:7", "a pool of queue `Q`", plain)},
        {{{top, K::Definition}}, {Scope::queue("Q"), K::Device}, msg("a definition at 3:7", "a device of queue `Q`", plain)},
        {{{top, K::Stage}}, {Scope::queue("Q"), K::Pool}, ""},
        {{{Scope::queue("Q"), K::Pool}}, {top, K::Stage}, ""},
        {{{Scope::queue("Q"), K::Pool}}, {top, K::Let}, msg("a pool of queue `Q` at 3:7", "a `let` constant", plain)},
        {{{top, K::Let}}, {Scope::schedule("E"), K::Let},
         msg("a `let` constant at 3:7", "a `let` of engine `E`'s schedule", plain)},
        {{{Scope::schedule("E"), K::Let}}, {Scope::schedule("F"), K::Let}, ""},
        {{{Scope::schedule("E"), K::Let}}, {Scope::queue("E"), K::Pool}, ""},
        // The first earlier declaration that clashes is the one named.
        {{{Scope::queue("Q"), K::Device}, {Scope::queue("R"), K::Stage}}, {top, K::Let},
         msg("a device of queue `Q` at 3:7", "a `let` constant", plain)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ClashCase& c = cases[i];
        // Every `x` sits at 3:7 so that the earlier declarations' places read alike.
        std::string text = "\n\n      x";
        // One extra token is added for each earlier declaration. Only token 0, at 3:7, and token
        // 1, at 3:9, are used as places.
        for (std::size_t j = 0; j < c.earlier.size(); ++j) text += " x";
        Parser p = over(text);
        for (std::size_t j = 0; j < c.earlier.size(); ++j) {
            ASSERT_TRUE(p.declare_in(c.earlier[j].scope, 0, "x", c.earlier[j].kind).has_value()) << "case " << i;
        }
        // The count taken before the call shows what happened next: a refusal leaves it unchanged,
        // and an acceptance adds exactly one.
        const std::size_t recorded = p.declarations.size();
        const auto st = p.declare_in(c.next.scope, 1, "x", c.next.kind);
        if (c.message.empty()) {
            EXPECT_TRUE(st.has_value()) << "case " << i << ": " << (st ? "" : st.error().message);
            EXPECT_EQ(p.declarations.size(), recorded + 1) << "case " << i;
        } else {
            ASSERT_FALSE(st.has_value()) << "case " << i;
            EXPECT_EQ(st.error().message, c.message) << "case " << i;
            EXPECT_EQ(st.error().col, 9u) << "case " << i;  // the new declaration's token
            EXPECT_EQ(p.declarations.size(), recorded) << "case " << i;
        }
    }
}

// Long runs of declarations of one word in every kind and scope, each new one checked against a
// walk over the ones accepted before it: a clash names the first of them that the new one meets,
// whichever kinds and scopes came between, and an accepted declaration is recorded.
TEST(DeclareIn, AClashNamesTheEarliestDeclarationItMeets) {
    // Queue `E` and schedule `E` share a name, so runs check that the kind of scope matters and
    // not just its name.
    const std::vector<Scope> scopes = {Scope::program(), Scope::queue("Q"), Scope::queue("R"), Scope::schedule("E"),
                                       Scope::queue("E"), Scope::schedule("F")};
    // Kinds are drawn from the values 0 through `K::Device`.
    constexpr std::size_t kinds = static_cast<std::size_t>(K::Device) + 1;
    constexpr std::size_t length = 24;
    // This fixed seed and linear congruential step make every run of the test draw the same
    // sequence.
    std::uint32_t state = 12345;
    const auto next = [&](std::size_t n) {
        state = state * 1664525u + 1013904223u;
        // Shifting out the low 8 bits drops the bits of this generator that repeat with the
        // shortest period.
        return static_cast<std::size_t>(state >> 8) % n;
    };
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += "x ";
    std::size_t clashes = 0;
    for (int run = 0; run < 300; ++run) {
        Parser p = over(text);
        std::vector<Declaration> accepted;
        // Runs of few scopes and kinds meet more often.
        const std::size_t scope_count = 1 + next(scopes.size());
        const std::size_t kind_count = 2 + next(kinds - 1);
        for (std::size_t at = 0; at < length; ++at) {
            const Declaration d{scopes[next(scope_count)], "x", static_cast<K>(next(kind_count)), at};
            // This is the model of the expected outcome: the first accepted declaration, in order,
            // that `meets` the new one is the one the refusal must name.
            const auto met = std::ranges::find_if(accepted, [&](const Declaration& e) { return e.meets(d); });
            const auto st = p.declare_in(d.scope, at, "x", d.kind);
            if (met == accepted.end()) {
                ASSERT_TRUE(st.has_value()) << "run " << run << " at " << at << ": " << st.error().message;
                accepted.push_back(d);
                continue;
            }
            ++clashes;
            ASSERT_FALSE(st.has_value()) << "run " << run << " at " << at;
            // For example, a clash with the declaration at token 3 expects "`x` is <description>
            // at 1:7;". The extra 7 in the length below covers the "`x` is " prefix.
            const std::string earlier = met->described() + " at 1:" + std::to_string(2 * met->at + 1) + ";";
            EXPECT_EQ(st.error().message.substr(0, earlier.size() + 7), "`x` is " + earlier)
                << "run " << run << " at " << at << ": " << st.error().message;
            // A refused declaration must not be recorded.
            ASSERT_EQ(p.declarations.size(), accepted.size());
        }
        ASSERT_EQ(p.declarations.size(), accepted.size());
    }
    // This guards against runs that never clash, which would check nothing.
    EXPECT_GT(clashes, 0u);
}

TEST(DeclareIn, ASuppliedNameIsRefusedBeforeAnyClash) {
    // Only the token places matter here: token 1 sits at column 5. The names declared are not the
    // token text.
    Parser p = over("now now");
    ASSERT_TRUE(p.declare_in(Scope::program(), 0, "x", K::Let).has_value());
    // The name `waiting` does not clash with `x`. It is refused only for being supplied, and it is
    // not recorded.
    const auto st = p.declare_in(Scope::queue("Q"), 1, "waiting", K::Pool);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message,
              supplied_text("waiting", "an eviction key or spill clause, read for one cache entry", "a pool of queue `Q`"));
    EXPECT_EQ(st.error().col, 5u);
    EXPECT_EQ(p.declarations.size(), 1u);
}

TEST(Declarations, OwnNameDeclaresAndNamesDevice) {
    Parser p = over("f(self)");
    // In "f(self)" the tokens are `f`, `(` and `self`, so token 2 is at column 3.
    const auto st = p.own_name(2, "self");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, supplied_text("self", "a queue's entry, as its member's index", "a parameter"));
    EXPECT_EQ(st.error().col, 3u);
    EXPECT_TRUE(p.own_name(2, "kv").has_value());

    ast::Program program;
    program.lets.push_back({"n", ast::Expr::num(1)});
    program.pools.push_back(ast::PoolDecl{.name = "kv", .cap = ast::Expr::num(1)});
    program.stages.push_back(ast::StageDecl{.name = "gpu"});
    p.queues.push_back(queue::QueueDecl{.name = "Q"});
    p.defined.push_back(ast::Definition{"f", diagnostic::Span{}});
    // `declares` finds names among the program's `let`s, pools and stages and among the parser's
    // own queues and definitions.
    for (const char* name : {"n", "kv", "gpu", "Q", "f"}) EXPECT_TRUE(p.declares(program, name)) << name;
    // A dotted `Q.kv` is not found, even though `Q` and `kv` are each declared.
    for (const char* name : {"m", "Q.kv", ""}) EXPECT_FALSE(p.declares(program, name)) << name;

    std::vector<device::DeviceDecl> devices(2);
    devices[0].name = "h100";
    devices[1].name = "P.nic";
    // A plain device name is found for queue `Q`. "P.nic" is found only as `nic` under queue `P`,
    // with no partial word and no empty queue.
    EXPECT_TRUE(Parser::names_device(devices, "Q", "h100"));
    EXPECT_TRUE(Parser::names_device(devices, "P", "nic"));
    EXPECT_FALSE(Parser::names_device(devices, "Q", "nic"));
    EXPECT_FALSE(Parser::names_device(devices, "P", "ni"));
    EXPECT_FALSE(Parser::names_device(devices, "", "nic"));
}

}  // namespace
}  // namespace vorn::frontend::parser
