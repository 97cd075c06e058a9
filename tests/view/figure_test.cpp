// The drawing model: text items, text width, the figure's size and the density glyph.

#include "view/figure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vorn::view::figure;

namespace {

// Wraps items in a default-constructed Figure.
Figure of(std::vector<Item> items) {
    Figure f;
    f.items = std::move(items);
    return f;
}

}  // namespace

TEST(Figure, FitTakesTheRightAndBottomExtentOfEveryItem) {
    // NaN coordinates are left out of the extent. The path's largest finite x is 4 and y is 10, so
    // the size is 32 by 38.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<Item> items;
        // fit(28) takes the largest right and bottom extent of any item, counting anything below
        // zero as zero, and adds the margin 28. The box {10, 20, 30, 40} reaches 40 and 60, giving
        // 68 by 88. Text "abc" at x 100 reaches 118 for Start at Normal size (146 after the
        // margin), 109 for Middle (137) and 100 for End (128).
        double w, h;
    } cases[] = {
        {"empty", {}, 28, 28},
        {"middle text", {Text{"abc", {100, 50}, false, Anchor::Middle, TextSize::Normal}}, 137, 88},
        {"start text", {Text{"abc", {100, 50}, false, Anchor::Start, TextSize::Normal}}, 146, 88},
        {"end text", {Text{"abc", {100, 50}, false, Anchor::End, TextSize::Large}}, 128, 91},
        // Three characters of two or three bytes each count three times the width.
        {"multi-byte text", {Text{"→·…", {0, 0}, true, Anchor::Start, TextSize::Small}}, 28 + 14.4, 36},
        {"box", {Box{.rect = {10, 20, 30, 40}}}, 68, 88},
        {"station", {Station{.rect = {0, 0, 84, 52}, .shape = StationShape::Delay}}, 112, 80},
        {"queue and drum", {Queue{"q", {5, 5, 10, 10}, 3}, Drum{"d", {1, 100, 2, 3}}}, 43, 131},
        {"path points", {Path{.points = {{-5, 70}, {40, -3}, {12, 12}}, .arrow = true}}, 68, 98},
        {"empty path", {Path{}}, 28, 28},
        {"dot", {Dot{{10, 20}, 2.5}}, 40.5, 50.5},
        {"negative items", {Box{.rect = {-50, -50, 10, 10}}, Dot{{-9, -9}, 1}}, 28, 28},
        {"NaN extent", {Path{.points = {{nan, 10}, {4, nan}}}}, 32, 38},
    };
    // Not const, because each case's items are moved into the figure.
    for (auto& c : cases) {
        Figure f = of(std::move(c.items));
        f.fit(28);
        EXPECT_DOUBLE_EQ(f.size.w, c.w) << c.what;
        EXPECT_DOUBLE_EQ(f.size.h, c.h) << c.what;
    }
}

TEST(Figure, NoteAndTextAppendTextItems) {
    Figure f;
    std::string caption = "pool kv";
    // Reassigning caption afterwards must leave the first item as "pool kv", so note stores its
    // own string. note gives dim Small text, while text gives plain text of the chosen size.
    f.note(caption, Anchor::End, {3, 4});
    caption = "changed";
    f.text("title", Anchor::Middle, TextSize::Large, {5, 6});
    const Text want[] = {{"pool kv", {3, 4}, true, Anchor::End, TextSize::Small},
                         {"title", {5, 6}, false, Anchor::Middle, TextSize::Large}};
    ASSERT_EQ(f.items.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& got = std::get<Text>(f.items[i]);
        EXPECT_EQ(got.text, want[i].text) << i;
        EXPECT_DOUBLE_EQ(got.at.x, want[i].at.x) << i;
        EXPECT_DOUBLE_EQ(got.at.y, want[i].at.y) << i;
        EXPECT_EQ(got.dim, want[i].dim) << i;
        EXPECT_EQ(got.anchor, want[i].anchor) << i;
        EXPECT_EQ(got.size, want[i].size) << i;
    }
}

// A width is the character count times a per-size width: 7.8 for Large, 6 for Normal and 4.8 for
// Small. So "a→b" is 3 × 6 = 18, whatever its byte count.
TEST(Figure, TextWidthCountsCharactersNotBytes) {
    struct Case {
        const char* text;
        TextSize size;
        double width;
    } cases[] = {
        {"", TextSize::Large, 0},          {"abc", TextSize::Large, 23.4},   {"abc", TextSize::Normal, 18},
        {"abc", TextSize::Small, 14.4},    {"a→b", TextSize::Normal, 18},    {"…", TextSize::Large, 7.8},
        {"x·y·z", TextSize::Small, 24},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(text_width(c.text, c.size), c.width) << c.text;
}

// A text's box: its width placed by the anchor, from 0.8 of the size's height above the baseline to
// a quarter of it below.
TEST(Figure, TextBoxFollowsAnchorAndSize) {
    // The heights are 13, 10 and 8 for Large, Normal and Small. Start Normal at (100, 50) gives y
    // = 50 − 8 = 42 and h = 10 × 1.05 = 10.5. Middle Small starts at 100 − 14.4 / 2 = 92.8, and
    // End Large at 100 − 23.4 = 76.6.
    struct Case {
        Anchor anchor;
        TextSize size;
        double x, y, w, h;
    } cases[] = {
        {Anchor::Start, TextSize::Normal, 100, 42, 18, 10.5},
        {Anchor::Middle, TextSize::Small, 92.8, 43.6, 14.4, 8.4},
        {Anchor::End, TextSize::Large, 76.6, 39.6, 23.4, 13.65},
    };
    for (const auto& c : cases) {
        const Rect r = text_box(Text{"abc", {100, 50}, false, c.anchor, c.size});
        EXPECT_DOUBLE_EQ(r.x, c.x);
        EXPECT_DOUBLE_EQ(r.y, c.y);
        EXPECT_DOUBLE_EQ(r.w, c.w);
        EXPECT_DOUBLE_EQ(r.h, c.h);
    }
}

// A segment crosses a rectangle when some stretch of it lies strictly inside; along an edge or
// through a corner alone it does not.
TEST(Figure, SegmentCrossesARectangleOnlyThroughItsInside) {
    // The rectangle spans x 10 to 30 and y 10 to 20.
    const Rect r{10, 10, 20, 10};
    struct Case {
        const char* what;
        Point a, b;
        bool crosses;
    } cases[] = {
        {"vertical through", {15, 0}, {15, 40}, true},
        {"horizontal through", {0, 15}, {40, 15}, true},
        {"diagonal through", {0, 0}, {40, 30}, true},
        {"starting inside", {20, 15}, {20, 60}, true},
        {"ending on the edge", {20, 0}, {20, 10}, false},
        {"along the left edge", {10, 0}, {10, 40}, false},
        {"along the bottom edge", {0, 20}, {40, 20}, false},
        {"through a corner alone", {0, 20}, {20, 0}, false},
        {"beside it", {35, 0}, {35, 40}, false},
        {"short of it", {15, 0}, {15, 9}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crosses(c.a, c.b, r), c.crosses) << c.what;
        // Each segment is tried both ways, so the answer cannot depend on direction.
        EXPECT_EQ(crosses(c.b, c.a, r), c.crosses) << c.what << ", reversed";
    }
}

TEST(Figure, StyleNamesFollowTheEnumerations) {
    const char* boxes[] = {"solid", "cached", "enclosure", "rail", "instance", "frame", "server"};
    // Casting 0, 1, 2 … to the enum follows declaration order. This ties each name to its
    // enumerator's position, so reordering either list breaks the test.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(style_name(static_cast<BoxStyle>(i)), boxes[i]);
    const char* paths[] = {"flow", "back", "relation"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(style_name(static_cast<PathStyle>(i)), paths[i]);
}

// Glyphs in the station (0, 0, 84, 52): x0 16, x1 68, top 8.32, base 31.2, d 52, H 22.88.
TEST(Density, NamedShapesAndNumbersGiveTheirPoints) {
    // In this rect, base is 31.2 and top is 8.32. Every plain number and ~det give the same spike:
    // along the base from 16 to the middle 42, up to top and back down, then on to 68.
    const Rect r{0, 0, 84, 52};
    const double base = 0.6 * 52;
    const double top = 0.16 * 52;
    const double height = base - top;
    struct Case {
        const char* label;
        std::vector<Point> want;
    } cases[] = {
        {"0.25", {{16, base}, {42, base}, {42, top}, {42, base}, {68, base}}},
        {"inf", {{16, base}, {42, base}, {42, top}, {42, base}, {68, base}}},
        {"NaN", {{16, base}, {42, base}, {42, top}, {42, base}, {68, base}}},
        {"-3.5e2", {{16, base}, {42, base}, {42, top}, {42, base}, {68, base}}},
        {"+1", {{16, base}, {42, base}, {42, top}, {42, base}, {68, base}}},
        {"~det", {{16, base}, {42, base}, {42, top}, {42, base}, {68, base}}},
        {"~uniform(1, 2)",
         {{16, base}, {16 + 0.2 * 52, base}, {16 + 0.2 * 52, base - 0.7 * height}, {16 + 0.8 * 52, base - 0.7 * height},
          {16 + 0.8 * 52, base}, {68, base}}},
    };
    // ~uniform(1, 2) instead draws a step at 0.7 of the height, running from 0.2 to 0.8 of the
    // width 52 (x 26.4 to 57.6), with ends on the base.
    for (const auto& c : cases) {
        auto got = density(c.label, r);
        ASSERT_TRUE(got.has_value()) << c.label;
        ASSERT_EQ(got->size(), c.want.size()) << c.label;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_DOUBLE_EQ((*got)[i].x, c.want[i].x) << c.label << " point " << i;
            EXPECT_DOUBLE_EQ((*got)[i].y, c.want[i].y) << c.label << " point " << i;
        }
    }
}

TEST(Density, CurvesSampleTwentyFivePointsOfTheirFunction) {
    // The rect is moved to (10, 20), so the plot starts at x0 = 10 + 16 = 26, and base and top
    // both shift down by 20.
    const Rect r{10, 20, 84, 52};
    const double x0 = 26;
    const double base = 20 + 0.6 * 52;
    const double height = base - (20 + 0.16 * 52);
    struct Case {
        const char* label;
        double (*f)(double);
    } cases[] = {
        {"~exp(0.5)", [](double t) { return std::exp(-3.5 * t); }},
        {"~h2(1, 2, 0.3)", [](double t) { return 0.75 * std::exp(-9 * t) + 0.25 * std::exp(-1.8 * t); }},
        {"~erlang", [](double t) { return 49 * t * t * std::exp(-7 * t) / (4 * std::exp(-2.0)); }},
    };
    for (const auto& c : cases) {
        auto got = density(c.label, r);
        ASSERT_TRUE(got.has_value()) << c.label;
        ASSERT_EQ(got->size(), 25u) << c.label;
        // Samples are at t = i / 24 for i from 0 to 24, so the first sits at x0 and the last at x0
        // + 52. Each y is base − f(t) × height, where f peaks at 1.
        for (int i = 0; i < 25; ++i) {
            const double t = i / 24.0;
            EXPECT_NEAR((*got)[i].x, x0 + t * 52, 1e-12) << c.label << " " << i;
            EXPECT_NEAR((*got)[i].y, base - c.f(t) * height, 1e-9) << c.label << " " << i;
        }
    }
    // The exponential starts at the top of the plot box (f(0) = 1) and falls toward the base; the
    // Erlang curve starts on the base and rises to full height near t = 2/7.
    auto e = *density("~exp(0.5)", r);
    // f(0) = 1 puts the first point on the top line, at 20 + 8.32.
    EXPECT_DOUBLE_EQ(e.front().y, 20 + 0.16 * 52);
    EXPECT_DOUBLE_EQ(e.back().x, 26 + 52);
    // y grows downward, so a falling curve has strictly rising y.
    for (std::size_t i = 1; i < e.size(); ++i) EXPECT_GT(e[i].y, e[i - 1].y);
    auto g = *density("~erlang(3, 1)", r);
    EXPECT_DOUBLE_EQ(g.front().y, base);
    // Sample 7 is at t = 7/24 ≈ 0.292, next to the peak at 2/7 ≈ 0.286, so its height is within 5
    // % of full height.
    EXPECT_NEAR(g[7].y, base - height, 0.05 * height);
}

TEST(Density, OtherLabelsHaveNoGlyph) {
    // These labels give no glyph, unlike the numbers accepted above: unknown names, a change of
    // case, a bare tilde, a leading blank, trailing text, and two signs.
    const char* labels[] = {"~gamma(2)", "~", "", "fast", "~Exp(1)", "~exp2(1)", " 1", "1.5x", "+-1", "0x10", "~(1)"};
    for (const char* label : labels) EXPECT_FALSE(density(label, {0, 0, 84, 52}).has_value()) << label;
}
