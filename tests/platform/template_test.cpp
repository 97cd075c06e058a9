// The message-template filler: automatic and numbered placeholders, and braces that are text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/assert.hpp"
#include "platform/template.hpp"

namespace vorn::platform {
namespace {

TEST(Template, FillsTheCases) {
    struct Case {
        std::string_view tmpl;
        std::string_view want;
    };
    // Arguments a0 … a4 throughout.
    const Case cases[] = {
        {"{} and {}", "a0 and a1"},
        {"no placeholder", "no placeholder"},
        {"", ""},
        {"{1} {0}", "a1 a0"},
        // A `{}` after `{n}` shows argument n + 1; after a `{}` the next one.
        {"{2} {} {}", "a2 a3 a4"},
        {"{} {0} {}", "a0 a0 a1"},
        {"{10}", "a10"},
        // Every other brace is text.
        {"`def {0}(…) { … }`", "`def a0(…) { … }`"},
        {"{ x }", "{ x }"},
        {"}{", "}{"},
        {"{{}}", "{a0}"},
        {"{a}", "{a}"},
        {"{-1}", "{-1}"},
        {"{", "{"},
        {"{3", "{3"},
        {"{}}", "a0}"},
        {"tail {", "tail {"},
    };
    const std::string_view args[] = {"a0", "a1", "a2", "a3", "a4", "a5",
                                     "a6", "a7", "a8", "a9", "a10"};
    for (const Case& c : cases) EXPECT_EQ(fill(c.tmpl, args), c.want) << c.tmpl;
}

TEST(Template, TheConnectorMisnamedMessage) {
    // Placeholders in order: E, N, E, S, the kind, S, E, N; `…` and the braces of the quoted
    // call stay as they are.
    const std::string got = fill(
        "engine `{}`'s `connector {}`: queue `{0}` reads its KV from `{2}` (`kvt.nixl_{} ({2}, "
        "{0}, …)`), not from `{}`",
        {"E", "N", "S", "pull"});
    EXPECT_EQ(got, "engine `E`'s `connector N`: queue `E` reads its KV from `S` "
                   "(`kvt.nixl_pull (S, E, …)`), not from `N`");
}

TEST(Template, QuotedBlocksStayText) {
    EXPECT_EQ(fill("no device `{}`: declare `device {0} { … }` before the engine", {"gpu"}),
              "no device `gpu`: declare `device gpu { … }` before the engine");
    EXPECT_EQ(fill("`{}: {0}` sends `{0}` as it is: write `send ({0})`", {"x"}),
              "`x: x` sends `x` as it is: write `send (x)`");
}

TEST(Template, APlaceholderPastTheArgumentsIsFatal) {
    EXPECT_THROW(fill("{} {}", {"one"}), Fatal);
    EXPECT_THROW(fill("{1}", {"one"}), Fatal);
    EXPECT_THROW(fill("{0} {}", {"one"}), Fatal);
}

}  // namespace
}  // namespace vorn::platform
