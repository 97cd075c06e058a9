// The owners of a tree's children: a rewrite that moves a part of a child into the child's place
// (`e.child = std::move(e.child->child)`) takes the part before the old child goes, for each
// owner; the address sanitizer build sees any read of the freed child.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/box.hpp"

namespace vorn::platform {
namespace {

// A tree with each kind of owner.
struct Node {
    int value = 0;
    std::optional<Box<Node>> boxed;
    MaybeBox<Node> maybe;
    Nodes<Node> kids;
    bool operator==(const Node&) const = default;
};

// A chain of `values.size()` nodes, the first on top, linked through the owner `link` names.
Node chain(const std::string& link, std::initializer_list<int> values) {
    std::optional<Node> below;
    for (auto it = std::rbegin(values); it != std::rend(values); ++it) {
        Node n;
        n.value = *it;
        if (below) {
            if (link == "Box") n.boxed.emplace(std::move(*below));
            if (link == "MaybeBox") n.maybe = MaybeBox<Node>(std::move(*below));
            if (link == "Nodes") n.kids.push_back(std::move(*below));
        }
        below.emplace(std::move(n));
    }
    return std::move(*below);
}

// The node below `n` through `link`, or nullptr.
const Node* below(const std::string& link, const Node& n) {
    if (link == "Box") return n.boxed ? n.boxed->get() : nullptr;
    if (link == "MaybeBox") return n.maybe.get();
    return n.kids.empty() ? nullptr : &n.kids.front();
}

TEST(Box, AnOwnerTakesAPartOfItsOldChildBeforeDroppingIt) {
    struct Case {
        std::string link;
        // Moves the grandchild of the top node into its child's place.
        std::function<void(Node&)> lift;
    };
    const Case cases[] = {
        {"Box", [](Node& top) { *top.boxed = std::move(*(*top.boxed)->boxed); }},
        {"MaybeBox", [](Node& top) { top.maybe = std::move(top.maybe->maybe); }},
        {"Nodes", [](Node& top) { top.kids = std::move(top.kids.front().kids); }},
    };
    for (const Case& c : cases) {
        Node top = chain(c.link, {1, 2, 3, 4});
        c.lift(top);
        const Node* child = below(c.link, top);
        ASSERT_NE(child, nullptr) << c.link;
        EXPECT_EQ(child->value, 3) << c.link;
        const Node* grandchild = below(c.link, *child);
        ASSERT_NE(grandchild, nullptr) << c.link;
        EXPECT_EQ(grandchild->value, 4) << c.link;
        EXPECT_EQ(below(c.link, *grandchild), nullptr) << c.link;
        EXPECT_EQ(top, chain(c.link, {1, 3, 4})) << c.link;
    }
}

TEST(Box, ACopyOfAPartOfTheOldChildIsTakenAsWell) {
    Node top = chain("MaybeBox", {1, 2, 3});
    top.maybe = top.maybe->maybe;
    EXPECT_EQ(top, chain("MaybeBox", {1, 3}));
    Node list = chain("Nodes", {1, 2, 3});
    list.kids = list.kids.front().kids;
    EXPECT_EQ(list, chain("Nodes", {1, 3}));
    Node boxed = chain("Box", {1, 2, 3});
    *boxed.boxed = *(*boxed.boxed)->boxed;
    EXPECT_EQ(boxed, chain("Box", {1, 3}));
}

TEST(Box, ADeepChainIsCopiedComparedAndDropped) {
    // Built without recursion, then copied, compared and destroyed by the owners, whose
    // recursion is guarded: far deeper than the thread's stack would hold unguarded.
    for (const std::string link : {"MaybeBox", "Nodes"}) {
        Node top;
        for (int i = 0; i < 100'000; ++i) {
            Node up;
            up.value = i;
            if (link == "MaybeBox") up.maybe = MaybeBox<Node>(std::move(top));
            if (link == "Nodes") up.kids.push_back(std::move(top));
            top = std::move(up);
        }
        const Node copy = top;
        EXPECT_EQ(copy, top) << link;
    }
}

}  // namespace
}  // namespace vorn::platform
