// The format dispatch: the two format names reach their writers, every other name is refused.

#include "view/render.hpp"

#include <gtest/gtest.h>

#include "view/svg.hpp"
#include "view/tikz.hpp"

using namespace vorn::view;

namespace {

// One delay station and one text whose underscore is a character TeX treats specially, so the two
// writers' outputs differ; `Render` tests call this once per use.
figure::Figure sample() {
    figure::Figure f;
    f.items.push_back(figure::Station{"0.25", "d", {}, {0, 0, 84, 52}, figure::StationShape::Delay});
    f.text("a_b", figure::Anchor::Start, figure::TextSize::Normal, {4, 70});
    f.fit(28);
    return f;
}

}  // namespace

TEST(Render, FormatNamesChooseTheWriter) {
    const figure::Figure f = sample();
    auto t = render(f, "tikz");
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(*t, tikz::render(f));
    auto s = render(f, "svg");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, svg::render(f));
    // The same figure must give different text from the two writers, so a dispatch that sent both
    // names to one writer fails here.
    EXPECT_NE(*t, *s);
}

TEST(Render, OtherNamesAreRefused) {
    // The match is exact: case, a leading or trailing space, a longer name and the empty name are
    // each refused with a message listing both valid names.
    const char* names[] = {"SVG", "pdf", "", "Tikz", "svg ", " tikz", "svgz"};
    for (const char* name : names) {
        auto r = render(sample(), name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "unknown format `" + std::string(name) + "` (tikz, svg)");
    }
}
