// `hold` statements: pools, reservations, prefix, reuse, cache and lease in their order, admission
// bindings substituted into the header and set at the body's start when the body reads them, the
// bindings recorded for the checks after parsing, and every refusal with its place.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statement_reader.hpp"

namespace vorn::frontend::parser {
namespace {

using namespace testing;

// Each case gives a block's text, the context it is read in, and the expected rendering of the
// parsed block. In the third case `y = x + 1` has `x = 2` substituted, so the body that reads `y`
// opens with `Set y = (2 + 1)`, while `x`, which the body does not read, is not set.
TEST(HoldStatements, ReadIntoTheirFields) {
    check({
        {"{ hold P (1) { } }", kOther, "Hold P (1) {}"},
        {"{ hold P (1) {}; set z = 1; }", kOther, "Hold P (1) {}; Set z = 1"},
        {"{ hold P (1) reserve (2), Q (3) at admission (x = 2, y = x + 1) { observe o = y; } }", kOther,
         "Hold P (1) reserve (2), Q (3) {Set y = (2 + 1); Observe o = y}"},
        // Every amount of the header sees the bindings, written before them or after the body.
        {"{ hold P (u) reserve (u + 1) prefix (k: u, 2: 3) reuse (u) at admission (u = 4) { } cache (u) lease L (u) }",
         kOther, "Hold P (4) reserve ((4 + 1)) prefix (k: 4, 2: 3) reuse (4) {} cache (4) lease L (4)"},
        // Not a member index: the binding checks after parsing refuse this one.
        {"{ hold kv[i] (i) at admission (i = 2) { } }", kOther, "Hold kv[i] (2) {}"},
        // Only the bindings the body reads are set, in binding order.
        {"{ hold P (1) at admission (a = 1, b = 2, c = 3) { set z = c + a; } }", kOther,
         "Hold P (1) {Set a = 1; Set c = 3; Set z = (c + a)}"},
        {"{ hold q.kv (1) { } lease q.kv (2); }", kEntry, "Hold q.kv (1) {} lease q.kv (2)"},
    });
}

// Each refusal is given as `line:col: message`. The column is where the offending word or binding
// starts, counting from 1 within the single-line text.
TEST(HoldStatements, RefusalsAtTheirPlaces) {
    // In `{ hold P (1) at admission (self = 1) { } }` the `(` after `admission` sits at column 27,
    // so `self` starts at column 28.
    const std::string supplied = "1:28: `self` is a name the language supplies";
    check({
        {"{ hold P (1) at admission (y = x + 1, x = 2) { } }", kOther,
         "1:28: `y` reads `x`, which is bound after it: a binding sees the ones before it"},
        {"{ hold P (1) at admission (a = 1, y = x + 1, x = 2) { } }", kOther,
         "1:28: `y` reads `x`, which is bound after it: a binding sees the ones before it"},
        {"{ hold P (1) fits (2) { } }", kOther, "1:14: `fits` is now `reserve`"},
        {"{ hold P (1) at entry (x = 1) { } }", kOther, "1:17: expected `admission` after `at`"},
        {"{ hold P (1) where x = 1 { } }", kOther, "1:14: `where x = e` is now `at admission (x = e)`"},
        {"{ hold P (1) at admission (x = 1, x = 2) { } }", kOther, "1:37: `x` is bound twice in one `at admission`"},
        {"{ hold P (1) at admission (x = ~exp(1)) { } }", kOther,
         "1:39: `x` draws a sample: a `at admission` binding is substituted, so a name used twice would draw twice"},
        {"{ hold P (1) at admission (keep = 1) { } }", kOther,
         "1:28: `keep` is a retired word and names nothing: `keep` is now `cache`"},
        {"{ hold P (1) { } keep (1) }", kOther, "1:18: `keep` is now `cache`"},
        {"{ hold P (1) cache (1) { } }", kOther, "1:14: expected LBrace, found `cache`"},
        {"{ hold P (1) { end; } }", kServer,
         "1:16: `end` inside a `hold` in a server: the request would end while it holds what it was admitted with, "
         "before the hold releases it and caches; refuse it before the hold"},
        {"{ hold r.kv (1) { } }", kEntry,
         "1:8: `hold r.kv`: `kv` is a pool of queue `r`, and only `r`'s entries hold it; call one (`r.verb (…)`)"},
        {"{ hold P (1) { } lease r.kv (1) }", kEntry,
         "1:24: `lease r.kv`: `kv` is a pool of queue `r`, and only `r`'s entries hold it; call one (`r.verb (…)`)"},
    });
    // Only the start of the message is compared, so whatever text follows the supplied-name
    // sentence is left free.
    EXPECT_EQ(read_block("{ hold P (1) at admission (self = 1) { } }").substr(0, supplied.size()), supplied);
}

// `bindings` records every admission binding, with its token index counted from 0. For example
// `{`=0, `hold`=1, `P`=2, `(`=3, `1`=4, `)`=5, `at`=6, `admission`=7, `(`=8 puts `a` at 9, and `a
// = 1 ,` puts `b` at 13. `read_bindings` holds only the ones the body reads.
TEST(HoldStatements, BindingsAreRecordedForTheChecksAfterParsing) {
    Parser p = parser_for("{ hold P (1) at admission (a = 1, b = a) { set z = b; } }");
    ASSERT_TRUE(p.block().has_value());
    ASSERT_EQ(p.bindings.size(), 2u);
    EXPECT_EQ(p.bindings[0].name, "a");
    EXPECT_EQ(p.bindings[0].at, 9u);  // `{ hold P ( 1 ) at admission ( a`
    EXPECT_EQ(p.bindings[1].name, "b");
    EXPECT_EQ(p.bindings[1].at, 13u);
    ASSERT_EQ(p.read_bindings.size(), 1u);
    EXPECT_EQ(p.read_bindings[0].name, "b");
    // The recorded expression of `b` has `a` already substituted, so `b = a` is kept as `1`.
    EXPECT_EQ(dump(p.read_bindings[0].expr), "1");
    EXPECT_TRUE(p.binding_positions.empty());
}

// The inner `foo;` fails inside both a `fork` and a nested `hold` in a server context. Both depth
// counters must still be back at 0 after the failure, so a failed body does not leave the parser
// believing it is still inside them.
TEST(HoldStatements, DepthsAreRestoredWhenTheBodyFails) {
    Parser p = parser_for("{ hold P (1) { fork { hold Q (1) { foo; } } } }", kServer);
    ASSERT_FALSE(p.block().has_value());
    EXPECT_EQ(p.hold_depth, 0u);
    EXPECT_EQ(p.fork_depth, 0u);
}

// In the first case the inner `x = 2` shadows the outer binding, so `Q` gets 2 and only the inner
// body sets `x`. In the second case the inner header `Q (x)` is not substituted, so the outer body
// reads `x` and opens with `Set x = 1`.
TEST(HoldStatements, ANestedHoldSubstitutesOnlyItsOwnBindings) {
    check({
        {"{ hold P (x) at admission (x = 1) { hold Q (x) at admission (x = 2) { set a = x; } } }", kOther,
         "Hold P (1) {Hold Q (2) {Set x = 2; Set a = x}}"},
        {"{ hold P (x) at admission (x = 1) { hold Q (x) { set a = x; } } }", kOther,
         "Hold P (1) {Set x = 1; Hold Q (x) {Set a = x}}"},
    });
}

}  // namespace
}  // namespace vorn::frontend::parser

namespace vorn::frontend::parser {
namespace {

// The cases show how `cache_of` finds a tier. `l2`, whose roles include `l2`, maps to its first
// pool, `l2.blocks`, whether named by the queue or by that pool. `l2.meta` is not the first pool
// and gets no tier. `hbm` lacks the `l2` role and gets none. `bare` has the role but no pools and
// gets none too.
TEST(PoolServices, CacheTierByQueueOrFirstPool) {
    Parser p = parser_for("");
    p.queues.push_back(queue::QueueDecl{.name = "bare", .roles = {"l2"}});
    p.queues.push_back(queue::QueueDecl{.name = "hbm", .roles = {"gpu"}, .pools = {"kv"}});
    p.queues.push_back(queue::QueueDecl{.name = "l2", .roles = {"link", "l2"}, .pools = {"blocks", "meta"}});
    using Tier = std::optional<std::pair<std::string, std::string>>;
    const std::pair<const char*, Tier> cases[] = {
        {"l2", std::pair{std::string("l2"), std::string("l2.blocks")}},
        {"l2.blocks", std::pair{std::string("l2"), std::string("l2.blocks")}},
        {"l2.meta", std::nullopt},
        {"hbm", std::nullopt},
        {"bare", std::nullopt},
    };
    for (const auto& [name, tier] : cases) EXPECT_EQ(p.cache_of(name), tier) << name;
}

// `noisy` draws and `quiet` does not. The cases show that a drawing name counts only when a `(`
// follows it, anywhere in the range, even nested or unclosed. The bare name `noisy` is not a call.
TEST(PoolServices, DrawingDefinitionCalls) {
    const std::vector<Def> defs = {Def{.name = "quiet"}, Def{.name = "noisy", .draws = true}};
    const std::pair<const char*, bool> cases[] = {
        {"1 + noisy(2)", true},
        {"noisy + quiet(2)", false},
        {"quiet(noisy(1))", true},
        {"x noisy(", true},
        {"x noisy", false},
        {"noisy", false},
    };
    for (const auto& [text, draws] : cases) {
        auto tokens = lexer::lex(text);
        ASSERT_TRUE(tokens.has_value());
        tokens->pop_back();  // the range is the text's tokens, without the end token
        EXPECT_EQ(Parser::draws_through(defs, *tokens), draws) << text;
    }
    // With no definitions nothing can draw, even when the end token is left in the range.
    auto tokens = lexer::lex("noisy(1)");
    ASSERT_TRUE(tokens.has_value());
    EXPECT_FALSE(Parser::draws_through({}, *tokens));
}

// Both helpers put the queue, the entry verb, the dotted pool and its inner name into fixed
// messages.
TEST(PoolServices, EntryMessages) {
    EXPECT_EQ(own_pool_dotted("q", "get", "q.kv", "kv"), "`q.get` reads `q.kv`, its own pool: inside the queue write `kv`");
    EXPECT_EQ(pool_as_number("q", "get", "q.kv", "kv"),
              "`q.get` reads `q.kv` as a number, but a pool is none: read `queued(kv)` or `holders(kv)`");
}

}  // namespace
}  // namespace vorn::frontend::parser
