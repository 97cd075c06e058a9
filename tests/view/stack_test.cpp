// Replica stacks: when an instance is a stack, its chooser and size, and member copies.

#include "view/deployment/stack.hpp"

#include <gtest/gtest.h>

#include "program_builder.hpp"

using namespace vorn::view::deployment;
namespace ir = vorn::ir;
namespace pb = vorn::ir::pb;
namespace fig = vorn::view::figure;

namespace {

// Every coordinate of an item, in a fixed order.
std::vector<double> coordinates(const fig::Item& item) {
    // Flattens an item into its numbers so a copy with no move can be checked against its source.
    // Path, Dot and Text are taken by name; every other kind reaches the last branch and must have
    // a rect with x, y, w and h, or this does not compile.
    return std::visit(
        [](const auto& x) -> std::vector<double> {
            using T = std::decay_t<decltype(x)>;
            // The branch is chosen at compile time for each alternative of the variant, so each
            // branch only has to compile for its own type.
            if constexpr (std::is_same_v<T, fig::Path>) {
                std::vector<double> out;
                // Points are laid out as x then y in point order, so points (0,0),(5,5) give {0,
                // 0, 5, 5}.
                for (const auto& p : x.points) out.insert(out.end(), {p.x, p.y});
                return out;
            } else if constexpr (std::is_same_v<T, fig::Dot>) {
                // The radius is included, so a member copy that changed a dot's size would show up
                // here as well as one that moved it.
                return {x.center.x, x.center.y, x.r};
            } else if constexpr (std::is_same_v<T, fig::Text>) {
                return {x.at.x, x.at.y};
            } else {
                // Box, Station, Queue and Drum all land here in the cases below, which compares
                // all four rect fields, width and height included.
                return {x.rect.x, x.rect.y, x.rect.w, x.rect.h};
            }
        },
        item);
}

// The one stage kind given to every family and to the lone stage that World builds.
const ir::CStageKind kFifo{ir::CStageKind::Fifo{1}};

// Families decode (n members) and prefill (m members), a lone stage solo, a family pool kv of n
// and a lone pool free. Columns: decode[0], prefill[1], solo, a gateway.
struct World {
    // The builder's program, `b.p`, is what Stack::of reads family names and sizes from.
    pb::ProgramBuilder b;
    Net net;
    // n and m set the decode and kv family sizes and the prefill size. kv + 1 and pf + 1 name
    // member 1, so each needs at least two members; every case uses 3 or more.
    World(std::uint32_t n, std::uint32_t m) {
        auto kv = b.pools("kv", n);
        b.pool("free");
        auto d = b.stages("decode", n, kFifo);
        auto pf = b.stages("prefill", m, kFifo);
        auto solo = b.fifo("solo");
        // Node positions 0 to 3 are the column numbers an Instance lists. Node 0 holds kv[1],
        // which is why "kv" joins the expected families whenever column 0 is in the instance.
        net.nodes = {Node{.stage = d, .held = {kv + 1}}, Node{.stage = pf + 1}, Node{.stage = solo},
                     Node{.label = "gw", .kind = NodeKind::Gateway}};
        (void)kv;
    }
};

}  // namespace

// Each case builds a fresh World and states whether Stack::of yields a stack and, if so, its
// chooser, families, drawn count and size. The chooser is the word after "choose" ("a" in "choose
// a of b of c"). A column with a lone stage (2) or the gateway (3), a name not starting with
// "choose", or a false last Instance field all give no stack.
TEST(DeploymentStack, OfSaysWhenAnInstanceIsAStack) {
    // Instance and Stack are written positionally; a Stack reads chooser, family names in the
    // order expected, drawn count and size.
    struct Case {
        const char* what;
        std::uint32_t n, m;
        Instance in;
        std::optional<Stack> stack;
    } cases[] = {
        {"two families", 4, 6, {"choose d of 4", {0, 1}, {}, 0, true}, Stack{"d", {"decode", "prefill", "kv"}, 4, 4}},
        {"large family", 12, 12, {"choose d", {0}, {0, 4}, 0, true}, Stack{"d", {"decode", "kv"}, 8, 12}},
        {"nested of", 3, 3, {"choose a of b of c", {1}, {}, 0, true}, Stack{"a", {"prefill"}, 3, 3}},
        {"instance pools come first", 3, 3, {"choose d", {1, 0}, {3, 1}, 0, true},
         Stack{"d", {"prefill", "decode", "kv"}, 3, 3}},
        {"not members only", 4, 4, {"choose d", {0}, {}, 0, false}, std::nullopt},
        {"stage without index", 4, 4, {"choose d", {0, 2}, {}, 0, true}, std::nullopt},
        {"gateway column", 4, 4, {"choose d", {0, 3}, {}, 0, true}, std::nullopt},
        {"name without choose", 4, 4, {"pick d", {0}, {}, 0, true}, std::nullopt},
    };
    // A new World per case, since n and m change the family sizes that end up in drawn and size.
    for (const auto& c : cases) {
        World w(c.n, c.m);
        auto got = Stack::of(w.b.p, w.net, c.in);
        // ASSERT leaves the whole test on a mismatch, so the lines below never dereference an
        // empty `got` or `c.stack`.
        ASSERT_EQ(got.has_value(), c.stack.has_value()) << c.what;
        // Both empty: the case expected no stack and got none, so there is nothing more to
        // compare.
        if (!got) continue;
        EXPECT_EQ(got->chooser, c.stack->chooser) << c.what;
        EXPECT_EQ(got->families, c.stack->families) << c.what;
        // Drawn can be below size: in "large family" 12 members give size 12 but 8 drawn, while a
        // family of 4 gives 4 and 4.
        EXPECT_EQ(got->drawn, c.stack->drawn) << c.what;
        EXPECT_EQ(got->size, c.stack->size) << c.what;
    }
}

// Stack::name turns a name into "name[i]" only when it equals one of the stack's families.
// "decoder" and "decod" share a prefix with "decode" but stay as they are, and "kv" is renamed
// only by the stack that lists kv.
TEST(DeploymentStack, NameChangesExactFamilyNamesOnly) {
    Stack decode_only{"d", {"decode"}, 4, 4};
    Stack with_kv{"d", {"decode", "kv"}, 4, 4};
    struct Case {
        const Stack* stack;
        const char* name;
        const char* member3;
    } cases[] = {
        {&decode_only, "decode", "decode[3]"}, {&decode_only, "decoder", "decoder"},
        {&decode_only, "kv", "kv"},            {&with_kv, "kv", "kv[3]"},
        {&with_kv, "decod", "decod"},
    };
    // Every case asks for member 3, so a renamed name always ends in "[3]".
    for (const auto& c : cases) EXPECT_EQ(c.stack->name(c.name, 3), c.member3) << c.name;
}

// Stack::member copies an item for member k moved down by dy. Each exact family name among its
// nodes, stages, pools, copy posters and path ends becomes name[k]. Other names ("other", "free",
// the label "lbl decode") stay. Only y coordinates change, and "[d]" in text, d being the chooser,
// becomes "[k]".
TEST(DeploymentStack, MemberRenamesAndMovesEveryKindOfItem) {
    // Chooser "d" with families decode and kv, so both names are renamed while "free" and "x" are
    // not.
    Stack st{"d", {"decode", "kv"}, 4, 4};
    using fig::Item;
    struct Case {
        const char* what;
        Item in;
        Item out;  // member 2, moved down by 10
    } cases[] = {
        {"box", fig::Box{{"decode", "other"}, fig::CopyMark{"decode", true}, {1, 2, 3, 4}, 5, fig::BoxStyle::Instance},
         fig::Box{{"decode[2]", "other"}, fig::CopyMark{"decode[2]", true}, {1, 12, 3, 4}, 5, fig::BoxStyle::Instance}},
        {"station", fig::Station{"lbl decode", "decode", "decode", {1, 2, 3, 4}, fig::StationShape::Engine},
         fig::Station{"lbl decode", "decode[2]", "decode[2]", {1, 12, 3, 4}, fig::StationShape::Engine}},
        {"queue", fig::Queue{"kv", {0, 0, 1, 1}, 3}, fig::Queue{"kv[2]", {0, 10, 1, 1}, 3}},
        {"drum", fig::Drum{"free", {0, 1, 1, 1}}, fig::Drum{"free", {0, 11, 1, 1}}},
        {"arrival path", fig::Path{fig::Arrival{"decode"}, {{0, 0}, {5, 5}}, std::nullopt, true, fig::PathStyle::Back},
         fig::Path{fig::Arrival{"decode[2]"}, {{0, 10}, {5, 15}}, std::nullopt, true, fig::PathStyle::Back}},
        {"exit path", fig::Path{fig::Exit{"decode"}, {{1, 1}}, fig::CopyMark{"kv", false}},
         fig::Path{fig::Exit{"decode[2]"}, {{1, 11}}, fig::CopyMark{"kv[2]", false}}},
        {"flow path", fig::Path{fig::Flow{"decode", "kv"}, {}}, fig::Path{fig::Flow{"decode[2]", "kv[2]"}, {}}},
        {"reply path", fig::Path{fig::Reply{"x", "decode"}, {}}, fig::Path{fig::Reply{"x", "decode[2]"}, {}}},
        {"dot", fig::Dot{{3, 4}, 2}, fig::Dot{{3, 14}, 2}},
        {"text", fig::Text{"hold kv[d] and [d][d] not [dd]", {1, 2}, true, fig::Anchor::End, fig::TextSize::Small},
         fig::Text{"hold kv[2] and [2][2] not [dd]", {1, 12}, true, fig::Anchor::End, fig::TextSize::Small}},
    };
    // The comparison skips some fields: Station compares only rect x and y, Queue and Drum only
    // rect y, and a Path's copy only by poster. A member that changed those skipped fields would
    // still pass this check.
    auto same = [](const Item& a, const Item& b) {
        // The items have no equality of their own: compare their fields by kind.
        if (a.index() != b.index()) return false;
        // Visiting `a` fixes T; the index check above makes std::get<T>(b) find the same
        // alternative instead of throwing.
        return std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                const auto& y = std::get<T>(b);
                // Copy marks are equal when both are absent, or both present with the same poster
                // and pull flag.
                if constexpr (std::is_same_v<T, fig::Box>)
                    return x.nodes == y.nodes && x.copy.has_value() == y.copy.has_value() &&
                           (!x.copy || (x.copy->poster == y.copy->poster && x.copy->pull == y.copy->pull)) &&
                           x.rect.x == y.rect.x && x.rect.y == y.rect.y && x.rect.w == y.rect.w &&
                           x.rect.h == y.rect.h && x.radius == y.radius && x.style == y.style;
                else if constexpr (std::is_same_v<T, fig::Station>)
                    return x.label == y.label && x.node == y.node && x.stage == y.stage && x.rect.y == y.rect.y &&
                           x.rect.x == y.rect.x && x.shape == y.shape;
                else if constexpr (std::is_same_v<T, fig::Queue>)
                    return x.pool == y.pool && x.rect.y == y.rect.y && x.cells == y.cells;
                else if constexpr (std::is_same_v<T, fig::Drum>)
                    return x.pool == y.pool && x.rect.y == y.rect.y;
                else if constexpr (std::is_same_v<T, fig::Path>) {
                    // pts turns false at the first differing pair and the loop condition then
                    // stops; a size mismatch skips the loop.
                    bool pts = x.points.size() == y.points.size();
                    for (std::size_t i = 0; pts && i < x.points.size(); ++i)
                        pts = x.points[i].x == y.points[i].x && x.points[i].y == y.points[i].y;
                    // Edge roles have no equality either, so each is reduced to a string. "none"
                    // stands for no role. Arrival keeps only its target and Exit only its source.
                    // Flow and Reply keep both ends plus a kind word, so a Flow and a Reply with
                    // equal ends still differ.
                    auto ends = [](const std::optional<fig::EdgeRole>& r) {
                        if (!r) return std::string("none");
                        return std::visit(
                            [](const auto& e) {
                                using R = std::decay_t<decltype(e)>;
                                // Each branch builds a std::string from a string literal plus a
                                // member, so all branches return the same type.
                                if constexpr (std::is_same_v<R, fig::Arrival>) return "arrival " + e.to;
                                else if constexpr (std::is_same_v<R, fig::Exit>) return "exit " + e.from;
                                else return e.from + " " + e.to + (std::is_same_v<R, fig::Flow> ? " flow" : " reply");
                            },
                            *r);
                    };
                    // Unlike Box, a path's copy is compared by poster only; its pull flag is not
                    // checked.
                    return pts && ends(x.role) == ends(y.role) && x.arrow == y.arrow && x.style == y.style &&
                           x.copy.has_value() == y.copy.has_value() && (!x.copy || x.copy->poster == y.copy->poster);
                } else if constexpr (std::is_same_v<T, fig::Dot>)
                    return x.center.x == y.center.x && x.center.y == y.center.y && x.r == y.r;
                else
                    return x.text == y.text && x.at.x == y.at.x && x.at.y == y.at.y && x.dim == y.dim &&
                           x.anchor == y.anchor && x.size == y.size;
            },
            a);
    };
    for (const auto& c : cases) {
        // Member 2 moved by 10: a box at y 2 lands at 12, and the path points (0,0),(5,5) become
        // (0,10),(5,15).
        EXPECT_TRUE(same(st.member(c.in, 2, 10), c.out)) << c.what;
        // Member 0 without a move keeps every coordinate.
        EXPECT_EQ(coordinates(st.member(c.in, 0, 0)), coordinates(c.in)) << c.what;
    }
}
