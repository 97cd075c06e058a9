// Devices: the `device` item and its body of time resources and capacities, and the capacity a
// pool placed on a device or an engine takes, with the refusals of both.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::TokKind;

// A parser that has read the whole of `text`, which must parse.
std::optional<Parser> read(std::string_view text) {
    // A lex failure is recorded as a non-fatal test failure and gives nullopt, so each caller must
    // ASSERT_TRUE on the result before using it.
    auto tokens = lexer::lex(text);
    if (!tokens) {
        ADD_FAILURE() << tokens.error().message;
        return std::nullopt;
    }
    // The parser is built in place inside the optional, so the one returned is the one that read
    // the program. Its devices, engines, tokens and placements are what the tests inspect.
    std::optional<Parser> p(std::in_place, std::move(*tokens));
    // Only the error of program() is looked at; the declarations it reads stay in the parser's own
    // fields.
    const auto program = p->program();
    if (!program) {
        ADD_FAILURE() << program.error().message;
        return std::nullopt;
    }
    return p;
}

// The index of the `nth` identifier `word` among the parser's tokens.
std::size_t token(const Parser& p, std::string_view word, std::size_t nth = 0) {
    // `nth` counts down only on matches, because `&&` skips the decrement otherwise. With nth = 1,
    // the first `kv` brings it to 0 and the second returns its index.
    for (std::size_t i = 0; i < p.tokens.size(); ++i) {
        if (p.tokens[i].tok.is_word(word) && nth-- == 0) return i;
    }
    // A missing word gives index 0 after recording a failure, so later checks fail instead of
    // reading out of range.
    ADD_FAILURE() << "no token " << word;
    return 0;
}

// One source that must fail to parse, with the exact message and its 1-based place. In "fn main()
// { device while { } }", `while` starts at column 20.
struct Refusal {
    std::string text;
    std::size_t line;
    std::size_t col;
    std::string message;
};

// Parses each case with empty second and third arguments and requires failure with an error equal
// in message, line and column.
void expect_refusals(std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
        // Tags every failure inside the loop with the source text of the case.
        SCOPED_TRACE(c.text);
        const auto program = parse_with(c.text, {}, {});
        // ASSERT_FALSE returns from expect_refusals itself, so one case that parses skips all the
        // cases after it.
        ASSERT_FALSE(program);
        EXPECT_EQ(program.error(), (ParseError{c.message, c.line, c.col}));
    }
}

TEST(Devices, BodiesHoldTimeResourcesAndCapacitiesInOrder) {
    // Times and capacities are interleaved in `g` to check that each kind keeps its own order.
    // Each capacity has a pool placed on it, since a program with an unpooled capacity does not
    // parse.
    const auto p = read(
        "fn main() {\n"
        "  device empty { }\n"
        "  device g[4] {\n"
        "    fwd(a, b,) = a * (b; 1);\n"
        "    kv cap 2 * 3;\n"
        "    fixed() = 1;\n"
        "    noisy(x) = x + (~ exp(1));\n"
        "    slots cap 8;\n"
        "  }\n"
        "  pool kv on g { }\n"
        "  pool slots on g { }\n"
        "}");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->devices.size(), 2u);
    const device::DeviceDecl& empty = p->devices[0];
    EXPECT_EQ(empty.name, "empty");
    EXPECT_TRUE(empty.times.empty());
    EXPECT_TRUE(empty.capacities.empty());
    // A device without brackets counts as one member and is not a family.
    EXPECT_EQ(empty.members, 1u);
    EXPECT_FALSE(empty.family);

    const device::DeviceDecl& g = p->devices[1];
    EXPECT_EQ(g.name, "g");
    // `g[4]` gives four members and marks a family.
    EXPECT_EQ(g.members, 4u);
    EXPECT_TRUE(g.family);
    // Three times out of five resources: the two `cap` lines go to capacities, not times.
    ASSERT_EQ(g.times.size(), 3u);
    // A `;` inside brackets belongs to the body; a comma may follow the last parameter.
    EXPECT_EQ(g.times[0].name, "fwd");
    EXPECT_EQ(g.times[0].params, (std::vector<std::string>{"a", "b"}));
    std::vector<TokKind> kinds;
    // A time's body is kept as raw tokens, not an expression. `a * (b; 1)` becomes seven tokens,
    // with the `;` inside the parentheses kept.
    for (const lexer::Token& t : g.times[0].body) kinds.push_back(t.tok.kind);
    EXPECT_EQ(kinds, (std::vector<TokKind>{TokKind::Ident, TokKind::Star, TokKind::LParen, TokKind::Ident,
                                           TokKind::Semi, TokKind::Num, TokKind::RParen}));
    EXPECT_FALSE(g.times[0].draws);
    // `fwd`'s body has no `~` and is not marked as drawing; `statements` is false for it too.
    EXPECT_FALSE(g.times[0].statements);
    EXPECT_TRUE(g.times[1].params.empty());
    // `fixed() = 1;` keeps an empty parameter list and a one-token body.
    EXPECT_EQ(g.times[1].body.size(), 1u);
    EXPECT_EQ(g.times[2].name, "noisy");
    // `noisy`, whose body holds `~ exp(1)`, is the time marked as drawing.
    EXPECT_TRUE(g.times[2].draws);

    ASSERT_EQ(g.capacities.size(), 2u);
    EXPECT_EQ(g.capacities[0].name, "kv");
    // Unlike a time, a capacity is parsed into an expression; unlocated() drops positions so it
    // can be compared with a freshly built tree.
    EXPECT_EQ(g.capacities[0].expr.unlocated(), ast::Expr::binary(ir::BinOp::Mul, ast::Expr::num(2), ast::Expr::num(3)));
    // The position is the token index of the capacity's name. The first `kv` identifier is the one
    // in `g`'s body, ahead of `pool kv`.
    EXPECT_EQ(g.capacities[0].position, token(*p, "kv"));
    EXPECT_EQ(g.capacities[1].name, "slots");
}

TEST(Devices, ItemAndBodyRefusals) {
    // Each refusal is placed at the token it is about. The second `d` is at 2:9, and the `d` that
    // clashes with the `let` constant is at 1:31. In the body cases, column 24 is the resource's
    // name.
    const Refusal cases[] = {
        {"fn main() { device while { } }", 1, 20, "error[E-reserved-word]: `while` is a word of the language"},
        {"fn main() { device max { } }", 1, 20, "error[E-reserved-word]: `max` is a word of the language"},
        {"fn main() { device d { }\n device d { } }", 2, 9, "`d` is declared twice"},
        {"let d = 1; fn main() { device d { } }", 1, 31,
         "`d` is a `let` constant at 1:5; a device named `d` would make the one word mean two things\n"
         "help: rename one of the two declarations"},
        {"fn main() { device d { max cap 1; } }", 1, 24,
         "`max` is already a word or a definition: name the resource otherwise"},
        {"fn main() { device d { exp(x) = x; } }", 1, 24,
         "`exp` is already a word or a definition: name the resource otherwise"},
        {"fn main() { device d { pool cap 1; } }", 1, 24,
         "`pool` is already a word or a definition: name the resource otherwise"},
        {"fn main() { device d { t(x) = x; t cap 1; } }", 1, 34, "`t` is a resource of `d` twice"},
        {"fn main() { device d { kv cap 1; kv cap 2; } }", 1, 34, "`kv` is a resource of `d` twice"},
        {"fn main() { device d { kv 3; } }", 1, 27,
         "a device's resource is a time, `kv (x) = expr;`, or a capacity, `kv cap expr;`; found 3"},
        {"fn main() { device d { 3 cap 1; } }", 1, 24, "expected identifier, found 3"},
        {"fn main() { device d { t(max) = 1; } }", 1, 26, "error[E-reserved-word]: `max` is a word of the language"},
        {"fn main() { device d { t(inf) = 1; } }", 1, 26, *link::takes_supplied("inf", "a parameter")},
        {"fn main() { device d { t(x, y, x) = 1; } }", 1, 32, "`x` is a parameter twice"},
        {"fn main() { device d { t(x y) = 1; } }", 1, 28, "expected RParen, found `y`"},
        {"fn main() { device d { t(x) x; } }", 1, 29, "expected Assign, found `x`"},
        {"fn main() { device d { t(x) = x); } }", 1, 32, "unmatched RParen"},
        {"fn main() { device d { t(x) = x]; } }", 1, 32, "unmatched RBracket"},
        {"fn main() { device d { t(x) = ; } }", 1, 24, "the resource `t` has no expression"},
        {"fn main() { device d {\n t(x) = x + (1;", 2, 2, "the resource `t` is not closed"},
        {"fn main() { device d { kv cap ; } }", 1, 31, "expected an expression, found Semi"},
        {"fn main() { device d { kv cap 1 } }", 1, 33, "expected Semi, found RBrace"},
    };
    expect_refusals(cases);
}

// A device declared inside a queue is shown by its own name and its queue's.
TEST(Devices, AQueuesDeviceIsShownWithItsQueue) {
    // shown quotes a plain name as is, and splits a dotted one into the device and its queue.
    EXPECT_EQ(device::shown("gpu"), "`gpu`");
    EXPECT_EQ(device::shown("q.gpu"), "`gpu` of queue `q`");

    // Only a body is lexed here, and device_body is called on it directly with the device's dotted
    // name.
    auto tokens = lexer::lex("{ t cap 1; t(x) = x; }");
    ASSERT_TRUE(tokens);
    Parser p(std::move(*tokens));
    const auto refused = p.device_body("q.gpu", 3, true);
    ASSERT_FALSE(refused);
    // The duplicate is placed at the second `t`, column 12, and the device is named in its shown
    // form.
    EXPECT_EQ(refused.error(), (ParseError{"`t` is a resource of `gpu` of queue `q` twice", 1, 12}));
    // A refused body adds no device to the parser.
    EXPECT_TRUE(p.devices.empty());
}

// Reads a program with capacities on `d` and `g` and none on `h`, then clears the placements so
// each test decides which pools are already placed.
class CapacityOf : public ::testing::Test {
protected:
    void SetUp() override {
        parser = read(
            "fn main() {\n"
            "  device d { alpha cap 1; kvpool cap 2; t(x) = x; }\n"
            "  device g[4] { kv cap 8; }\n"
            "  device h { }\n"
            "  pool alpha on d { } pool kvpool on d { } pool kv on g { }\n"
            "}");
        // ASSERT in SetUp ends the test before a body dereferences an empty parser.
        ASSERT_TRUE(parser);
        // Every capacity needs a pool for the program to parse; the cases ask as if none were
        // placed yet, and place the ones they need themselves.
        parser->placements.clear();
    }

    // The capacity pool `pool` takes from `owner`, both placed at the name `d`'s token.
    Result<device::Taken> of(std::string_view pool, std::string_view owner) const {
        // Both positions are fixed tokens, not the names asked for, so every refusal is placed at
        // one of these two tokens.
        return parser->capacity_of(at_pool(), at_owner(), pool, owner);
    }
    // The first `alpha` is the capacity inside `d`'s body.
    std::size_t at_pool() const { return token(*parser, "alpha"); }
    // The only `h` in the source is the name of the device `h`.
    std::size_t at_owner() const { return token(*parser, "h"); }

    std::optional<Parser> parser;
};

TEST_F(CapacityOf, ADeviceGivesItsCapacityWithItsFamily) {
    // `d` has no brackets, so the pool on it takes one member and no family.
    const auto one = of("alpha", "d");
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->expr, ast::Expr::num(1));
    EXPECT_EQ(one->members, 1u);
    EXPECT_FALSE(one->family);

    // `kv` on `g[4]` takes `g`'s four members and its family mark.
    const auto four = of("kv", "g");
    ASSERT_TRUE(four) << four.error().message;
    EXPECT_EQ(four->members, 4u);
    EXPECT_TRUE(four->family);
    // The device keeps its capacity: the pool takes a copy.
    EXPECT_EQ(parser->devices[1].capacities.size(), 1u);
}

TEST_F(CapacityOf, RefusalsAreWordedAndPlaced) {
    // Only free capacities are proposed: `kvpool` is taken by a pool placed on `d`.
    parser->placements.push_back({"kvpool", {"d", std::nullopt, 0}, 0});
    struct Case {
        std::string_view pool;
        std::string_view owner;
        // Whether the refusal is placed at the owner's token rather than the pool's. Only an owner
        // that is not found is placed at the owner.
        bool at_owner;
        std::string message;
    };
    // A time resource is refused before any capacity lookup. A device with no capacities, `h`, has
    // nothing to propose. An unknown owner is given a near name, `g` for `gg`, or else told to
    // declare the device or engine above the pool.
    const Case cases[] = {
        {"t", "d", false, "`t` is a time resource of `d`, not a capacity: no pool holds it"},
        {"kvpoal", "d", false,
         "error[E-pool-no-capacity]: `d` has no capacity `kvpoal`\nhelp: a pool on `d` is one of its capacities: "
         "declare `kvpoal cap …;` in it"},
        {"alpho", "d", false,
         "error[E-pool-no-capacity]: `d` has no capacity `alpho`\nhelp: a pool on `d` is one of its capacities: "
         "declare `alpho cap …;` in it\nhelp: did you mean `alpha`?"},
        {"x", "h", false,
         "error[E-pool-no-capacity]: `h` has no capacity `x`\nhelp: a pool on `h` is one of its capacities: "
         "declare `x cap …;` in it"},
        {"x", "gg", true,
         "no device or engine `gg`: a pool is on one declared before it\nhelp: did you mean `g`?"},
        {"x", "zzz", true,
         "no device or engine `zzz`: a pool is on one declared before it\nhelp: declare the device or the engine "
         "above the pool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pool);
        const auto refused = of(c.pool, c.owner);
        ASSERT_FALSE(refused);
        // Picks the expected place by the case's flag, so message, line and column are all
        // compared.
        const lexer::Token& t = parser->tokens[c.at_owner ? at_owner() : at_pool()];
        EXPECT_EQ(refused.error(), (ParseError{c.message, t.line, t.col}));
    }
}

TEST_F(CapacityOf, AQueuesDeviceIsNamedWithItsQueueAndNeverProposed) {
    // Appends a device whose name carries its queue, `q.gpu`.
    parser->devices.push_back({"q.gpu", {}, {}, 2, true});
    const auto refused = of("kv", "q.gpu");
    ASSERT_FALSE(refused);
    // Both the error and the help name the device in its shown form, `gpu` of queue `q`.
    EXPECT_EQ(refused.error().message,
              "error[E-pool-no-capacity]: `gpu` of queue `q` has no capacity `kv`\nhelp: a pool on `gpu` of queue `q` "
              "is one of its capacities: declare `kv cap …;` in it");
    // `gpv` is one edit from the queue's device `gpu`, yet no name is proposed.
    const auto unknown = of("kv", "gpv");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "no device or engine `gpv`: a pool is on one declared before it\nhelp: declare the device or the "
              "engine above the pool");
}

// Engines are appended to the parser directly: `llm` on `g` with its own `slots` capacity, and
// `small` on `h` with none.
TEST_F(CapacityOf, EnginesHoldTheirOwnCapacitiesOnTheirDevicesFamily) {
    device::EngineDecl engine;
    engine.name = "llm";
    engine.device = "g";
    engine.capacities.push_back({"slots", ast::Expr::num(16), 0});
    parser->engines.push_back(engine);
    device::EngineDecl plain;
    plain.name = "small";
    plain.device = "h";
    parser->engines.push_back(plain);

    const auto taken = of("slots", "llm");
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->expr, ast::Expr::num(16));
    // The engine's capacity takes the members and the family mark of its device `g`, four and
    // true.
    EXPECT_EQ(taken->members, 4u);
    EXPECT_TRUE(taken->family);

    // A near miss on an engine proposes among the engine's own capacities.
    const auto near = of("slot", "llm");
    ASSERT_FALSE(near);
    EXPECT_EQ(near.error().message,
              "error[E-pool-no-capacity]: `llm` has no capacity `slot`\nhelp: a pool on `llm` is one of its "
              "capacities: declare `slot cap …;` in it\nhelp: did you mean `slots`?");

    // A device that runs an engine holds its capacities and, else, only the engine's KV pool;
    // a time resource is refused first.
    const auto on_device = of("slots", "h");
    ASSERT_FALSE(on_device);
    EXPECT_EQ(on_device.error().message,
              "error[E-pool-no-capacity]: `h` has no capacity `slots`\nhelp: the device an engine runs on holds one "
              "pool, its KV: declare `slots` on no device, above the engine (`pool slots { cap …; }`)");
    // `g` runs `llm` too, yet still gives its own `kv` capacity.
    EXPECT_TRUE(of("kv", "g"));

    // Engines are among the proposed owners, so `smal` gets `small`.
    const auto engine_near = of("x", "smal");
    ASSERT_FALSE(engine_near);
    EXPECT_EQ(engine_near.error().message,
              "no device or engine `smal`: a pool is on one declared before it\nhelp: did you mean `small`?");
}

}  // namespace
}  // namespace vorn::frontend::parser
