// The caller's run settings: program-argument values by text or number, and `def` replacement
// bodies, with their refusals; a refused call leaves the settings as they were.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/link/overrides.hpp"

namespace vorn::frontend::link {
namespace {

// The exact refusal for an argument named `seed`. Both `set` and `set_num` must return this same
// text, so one string serves the two calls below.
const std::string kSeedOption =
    "argument name `seed` is the interpreter's option `--seed`\nhelp: name the input otherwise, for example `seed_`";

// The cases pin down where a character may stand. `²` alone is refused, yet `x²` passes: the same
// character may follow a first letter but not begin a name. `seed`, refused as an argument name,
// is a good `def` name.
TEST(Overrides, DefineNamesAreIdentifiersOverTheUnicodeTables) {
    const std::pair<std::string_view, bool> cases[] = {
        {"2x", false}, {"a-b", false}, {"", false}, {"x y", false}, {"²", false},
        {"é", true},   {"_tmp9", true}, {"seed", true}, {"x²", true}, {"ª", true},
    };
    for (const auto& [name, ok] : cases) {
        Overrides o;
        // `define` answers `std::nullopt` on acceptance and the refusal text otherwise. Each case
        // starts from a fresh `Overrides`, so `defs` holds at most this one entry.
        const auto refused = o.define(name, "1");
        if (ok) {
            EXPECT_EQ(refused, std::nullopt) << name;
            ASSERT_EQ(o.defs.size(), 1u) << name;
            EXPECT_EQ(o.defs[0], (std::pair<std::string, std::string>(std::string(name), "1")));
        } else {
            // The refusal quotes the name back inside backquotes, even when the name is empty.
            EXPECT_EQ(refused, "invalid `def` override name `" + std::string(name) + "`; expected an identifier");
            EXPECT_TRUE(o.defs.empty()) << name;
        }
    }
}

// A repeated name is not updated in place. Its old entry goes, and the new body is appended.
TEST(Overrides, ALaterDefineReplacesTheEarlierAtTheEnd) {
    Overrides o;
    ASSERT_EQ(o.define("f", "1"), std::nullopt);
    ASSERT_EQ(o.define("g", "3"), std::nullopt);
    ASSERT_EQ(o.define("f", "2"), std::nullopt);
    using Def = std::pair<std::string, std::string>;
    // Traced: f=1 gives [f], g=3 gives [f, g], and f=2 drops f=1 and appends, giving [g, f=2].
    EXPECT_EQ(o.defs, (std::vector<Def>{{"g", "3"}, {"f", "2"}}));
}

// `define_all` takes a list as `define` takes its entries one after another: the same bodies in
// the same order, the same refusal, the entries before a refusal kept.
TEST(Overrides, DefineAllIsDefineOneAfterAnother) {
    using Def = std::pair<std::string, std::string>;
    // `before` is applied to both objects alike, so `define_all` is also tested against names that
    // already exist.
    struct Case {
        std::vector<Def> before;  // defined first, one at a time
        std::vector<Def> given;
    };
    // In order, the cases cover: fresh names; repeats within the list; overlap with `before`; a
    // bad name in mid-list; a block body in mid-list; an empty list.
    const Case cases[] = {
        {{}, {{"f", "1"}, {"g", "2"}, {"h", "3"}}},
        {{}, {{"f", "1"}, {"g", "2"}, {"f", "3"}, {"h", "4"}, {"g", "5"}, {"f", "6"}}},
        {{{"a", "1"}, {"f", "2"}, {"b", "3"}}, {{"f", "4"}, {"c", "5"}, {"a", "6"}}},
        {{{"f", "1"}}, {{"g", "2"}, {"2x", "3"}, {"f", "4"}}},
        {{{"f", "1"}}, {{"f", "2"}, {"g", "{ set x = 1; }"}, {"f", "3"}}},
        {{{"f", "1"}}, {}},
    };
    for (const Case& c : cases) {
        Overrides one_by_one;
        Overrides all;
        for (const auto& [name, body] : c.before) {
            ASSERT_EQ(one_by_one.define(name, body), std::nullopt);
            ASSERT_EQ(all.define(name, body), std::nullopt);
        }
        // The reference result: `define` each entry in turn and stop at the first refusal. Entries
        // accepted before it stay.
        std::optional<std::string> first_refusal;
        for (const auto& [name, body] : c.given) {
            first_refusal = one_by_one.define(name, body);
            if (first_refusal) break;
        }
        EXPECT_EQ(all.define_all(c.given), first_refusal) << c.given.size();
        // Comparing the whole objects checks `defs` and every other field at once.
        EXPECT_EQ(all, one_by_one) << c.given.size();
    }
    Overrides o;
    ASSERT_EQ(o.define_all(std::vector<Def>{{"f", "1"}, {"g", "2"}, {"h", "3"}, {"f", "4"}, {"g", "5"}}), std::nullopt);
    // Traced: f1, g2, h3, then f4 drops f1 and appends, then g5 drops g2 and appends, leaving h3,
    // f4, g5.
    EXPECT_EQ(o.defs, (std::vector<Def>{{"h", "3"}, {"f", "4"}, {"g", "5"}})) << "each name's last body, in their order";
}

TEST(Overrides, BodiesAndValuesAreOneWholeExpression) {
    Overrides o;
    // A braced statement block is not an expression. The failure is placed at 1:1 of the body, and
    // the message quotes the whole `name = body`.
    const auto block = o.define("f", "{ set x = 1; }");
    ASSERT_TRUE(block.has_value());
    EXPECT_TRUE(block->starts_with("invalid expression in the `def` override `f = { set x = 1; }`: 1:1: ")) << *block;
    const auto trailing = o.set("n", "1 2");
    ASSERT_TRUE(trailing.has_value());
    // Only the line of the failure is pinned here, not the column where `2` is found.
    EXPECT_TRUE(trailing->starts_with("invalid expression for program argument `n = 1 2`: 1:")) << *trailing;
    EXPECT_EQ(o, Overrides{}) << "refused calls change nothing";
}

// The `seed` check comes first, so the unreadable `1 2` never produces an expression error.
TEST(Overrides, SetChecksTheNameBeforeTheValue) {
    Overrides o;
    EXPECT_EQ(o.set_num("seed", 1), kSeedOption);
    EXPECT_EQ(o.set("seed", "1 2"), kSeedOption) << "the name is checked before the text is read";
    EXPECT_EQ(o.set("2x", "1"), "invalid argument name `2x`; expected an identifier");
    EXPECT_TRUE(o.sets.empty());
}

// Unlike `defs`, `sets` keeps repeated names as separate entries, in call order.
TEST(Overrides, SetsKeepEveryEntryInOrder) {
    Overrides o;
    ASSERT_EQ(o.set("n", "4"), std::nullopt);
    ASSERT_EQ(o.set_num("m", 2.5), std::nullopt);
    ASSERT_EQ(o.set("n", "8"), std::nullopt);
    ASSERT_EQ(o.sets.size(), 3u);
    EXPECT_EQ(o.sets[0].first, "n");
    // `set_num` stores its number as a numeric expression node.
    EXPECT_EQ(o.sets[1], (std::pair<std::string, ast::Expr>("m", ast::Expr::num(2.5))));
    EXPECT_EQ(o.sets[2].first, "n");
    // Setting program arguments leaves all of these run options unset.
    EXPECT_FALSE(o.horizon || o.warmup || o.seed || o.arrivals || o.trace);
}

}  // namespace
}  // namespace vorn::frontend::link
