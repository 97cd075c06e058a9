// The SVG writer: the document around the items, every item's lines, escaping and the paint
// roles.

#include "view/svg.hpp"

#include <gtest/gtest.h>

#include "platform/assert.hpp"

using namespace vorn::view::figure;
namespace svg = vorn::view::svg;

namespace {

// Everything the writer emits for a figure with no items after fit(28). The head carries size and
// viewBox 28, then the style block, the arrow marker with id "a" that arrow paths point at via
// marker-end="url(#a)", and the background rect. There is no <title> line when the title is empty.
constexpr const char* empty_document =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="28" height="28" viewBox="0 0 28 28" role="img">
<style>
  text { font-family: ui-monospace, "SF Mono", Menlo, Consolas, monospace; }
  @media (prefers-color-scheme: dark) {
    text { fill: #e8e6e3; } text.dim { fill: #9aa4b2; }
    .bg { fill:#14171a }
    .solid { fill:#232a31;stroke:#b6bfcc }
    .cached { fill:#33302a }
    .instance { fill:#1a1f24;stroke:#b6bfcc }
    .frame { stroke:#b6bfcc }
    .server { stroke:#b6bfcc }
    .enclosure { stroke:#9aa4b2 }
    .station { fill:#26403d;stroke:#b6bfcc }
    .cell { fill:#14171a;stroke:#b6bfcc }
    .rail { stroke:#b6bfcc }
    .flow { stroke:#b6bfcc }
    .back { stroke:#b6bfcc }
    .poster { fill:#b6bfcc }
    .relation { stroke:#9aa4b2 }
  }
</style>
<defs><marker id="a" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse"><path d="M0 0 L10 5 L0 10 z" fill="context-stroke"/></marker></defs>
<rect class="bg" fill="#ffffff" x="0" y="0" width="28" height="28"/>
</svg>
)";

// The item lines of a document: what stands between the background and the closing tag.
std::string items_of(const std::string& doc) {
    // Items start on the line after the background rect and end at the closing tag, so the
    // document must contain that rect.
    const std::string bg = "<rect class=\"bg\"";
    // find returns the rect's position, then the newline after it; +1 starts at the first item
    // line.
    const auto start = doc.find('\n', doc.find(bg)) + 1;
    // rfind takes the last closing tag, which the document ends with, followed by a newline.
    const auto end = doc.rfind("</svg>\n");
    // For a figure with no items start equals end, giving "".
    return doc.substr(start, end - start);
}

// The attribute runs the writer puts after an element name for these paint roles, reused to keep
// the expected lines short. PaintAndCopyTag checks the cell run directly against svg::paint.
const std::string station = R"(class="station" fill="#d8e6e4" stroke="#4b5563" stroke-width="1.3")";
const std::string cell = R"(class="cell" fill="#ffffff" stroke="#4b5563" stroke-width=".8")";
const std::string rail = R"(class="rail" fill="none" stroke="#4b5563" stroke-width="1")";
const std::string flow = R"(class="flow" fill="none" stroke="#4b5563" stroke-width="1.3")";

}  // namespace

// fit(28) on an empty figure gives the 28 by 28 size in empty_document. The comparison is of the
// whole text, so any change to the style block or defs must be made there too.
TEST(Svg, EmptyFigureIsTheBareDocument) {
    Figure f;
    f.fit(28);
    EXPECT_EQ(svg::render(f), empty_document);
}

// Title text is escaped: a<b & "c" becomes a&lt;b &amp; &quot;c&quot;, on its own line between the
// svg tag and <style>. Sizes keep at most two decimals with trailing zeros dropped: 100.456 is
// written 100.46 and 0.5 stays 0.5.
TEST(Svg, TitleAndSizeAreWrittenIntoTheHead) {
    Figure f;
    f.title = "a<b & \"c\"";
    f.size = {100.456, 0.5};
    const std::string doc = svg::render(f);
    EXPECT_TRUE(doc.starts_with(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100.46\" height=\"0.5\" viewBox=\"0 0 100.46 0.5\" "
        "role=\"img\">\n<title>a&lt;b &amp; &quot;c&quot;</title>\n<style>\n"))
        << doc;
    // The background rect takes the same rounded size as the head.
    EXPECT_NE(doc.find("<rect class=\"bg\" fill=\"#ffffff\" x=\"0\" y=\"0\" width=\"100.46\" height=\"0.5\"/>\n"),
              std::string::npos);
}

// Each case renders its items into a 28 by 28 figure and compares the exact lines between
// background and </svg>. Numbers round to two decimals (10.256 to 10.26, 1.125 to 1.13, 60.125 to
// 60.13), and -0.001 prints as 0. marker-end appears only when arrow is true. Arrival and exit
// ends use "#client" for the missing side. A path with no role has no data attributes and d="".
TEST(Svg, EveryItemWritesItsTemplate) {
    // `lines` is the exact text, one element per line, each ending in a newline.
    struct Case {
        const char* what;
        std::vector<Item> items;
        std::string lines;
    } cases[] = {
        {"arrival path",
         {Path{Arrival{"n"}, {{0, 0}, {10.256, 3}}, {}, true, PathStyle::Flow}},
         R"~(<path class="flow" fill="none" stroke="#4b5563" stroke-width="1.3" data-role="arrival" data-from="#client" data-to="n" d="M0 0 L10.26 3" marker-end="url(#a)"/>
)~"},
        {"exit path",
         {Path{Exit{"e&f"}, {{10, 20}, {30, 20}, {30, 40}}, {}, false, PathStyle::Back}},
         R"(<path class="back" fill="none" stroke="#4b5563" stroke-width="1.1" stroke-dasharray="4 3" data-role="exit" data-from="e&amp;f" data-to="#client" d="M10 20 L30 20 L30 40"/>
)"},
        {"flow path with a pulled copy",
         {Path{Flow{"a", "b"}, {{1.125, -0.001}, {2, 3}}, CopyMark{"p<1>", true}, true, PathStyle::Relation}},
         R"~(<path class="relation" fill="none" stroke="#6b7280" stroke-width="1" stroke-dasharray="2 3" data-role="flow" data-from="a" data-to="b" data-copy="pull" data-poster="p&lt;1&gt;" d="M1.13 0 L2 3" marker-end="url(#a)"/>
)~"},
        {"reply path",
         {Path{Reply{"a", "b"}, {{5, 6}}, {}, false, PathStyle::Flow}},
         "<path " + flow + R"( data-role="reply" data-from="a" data-to="b" d="M5 6"/>
)"},
        {"path without points or role", {Path{}}, "<path " + flow + " d=\"\"/>\n"},
        {"bracket with a pushed copy",
         {Box{{"a", "b"}, CopyMark{"a", false}, {1, 2, 3, 4}, 0, BoxStyle::Rail}},
         "<rect " + rail +
             R"( data-role="bracket" data-nodes="a b" data-copy="push" data-poster="a" x="1" y="2" width="3" height="4" rx="0"/>
)"},
        {"bracket without nodes", {Box{{}, CopyMark{"a", false}, {1, 2, 3, 4}, 0, BoxStyle::Rail}},
         "<rect " + rail + R"( x="1" y="2" width="3" height="4" rx="0"/>
)"},
        {"instance panel",
         {Box{{"x\"y"}, CopyMark{"x", true}, {0.5, 0.25, 100, 60.125}, 6, BoxStyle::Instance}},
         R"(<rect class="instance" fill="#f5f7f9" stroke="#4b5563" stroke-width="1.2" data-role="instance" data-nodes="x&quot;y" data-copy="pull" data-poster="x" x="0.5" y="0.25" width="100" height="60.13" rx="6"/>
)"},
        {"server frame",
         {Box{{"a"}, CopyMark{"a", true}, {0, 0, 10, 10}, 4, BoxStyle::Server}},
         R"(<rect class="server" fill="none" stroke="#4b5563" stroke-width="1.4" data-role="server" x="0" y="0" width="10" height="10" rx="4"/>
)"},
        {"plain boxes",
         {Box{.rect = {0, 0, 10, 10}, .style = BoxStyle::Solid}, Box{.rect = {0, 0, 10, 10}, .style = BoxStyle::Cached},
          Box{.rect = {0, 0, 10, 10}, .radius = 2, .style = BoxStyle::Enclosure},
          Box{.rect = {0, 0, 10, 10}, .style = BoxStyle::Frame}},
         R"(<rect class="solid" fill="#eef2f5" stroke="#4b5563" stroke-width="1.1" x="0" y="0" width="10" height="10" rx="0"/>
<rect class="cached" fill="#e6e2da" stroke="none" x="0" y="0" width="10" height="10" rx="0"/>
<rect class="enclosure" fill="none" stroke="#6b7280" stroke-width="1" stroke-dasharray="6 4" x="0" y="0" width="10" height="10" rx="2"/>
<rect class="frame" fill="none" stroke="#4b5563" stroke-width="1.1" x="0" y="0" width="10" height="10" rx="0"/>
)"},
        {"fifo station with a stage",
         {Station{"FIFO", "q\"1", "s&t", {0, 0, 40, 30}, StationShape::Fifo}},
         R"(<g data-node="q&quot;1" data-stage="s&amp;t">
<circle )" + station + R"( cx="20" cy="15" r="15"/>
<text x="20" y="18.5" text-anchor="middle" font-size="10" fill="#1d2021">FIFO</text>
</g>
)"},
        {"processor-sharing station without label",
         {Station{"", "ps", {}, {10, 10, 20, 40}, StationShape::ProcessorSharing}},
         "<g data-node=\"ps\">\n<circle " + station + " cx=\"20\" cy=\"30\" r=\"10\"/>\n</g>\n"},
        {"delay station with a spike",
         {Station{"0.25", "d", {}, {0, 0, 84, 52}, StationShape::Delay}},
         R"(<g data-node="d" data-role="tick">
<rect )" + station + R"( x="0" y="0" width="84" height="52" rx="8"/>
<path )" + rail + R"( d="M 16 31.2 L 42 31.2 L 42 8.32 L 42 31.2 L 68 31.2"/>
<text x="42" y="44" text-anchor="middle" font-size="10" fill="#1d2021">0.25</text>
</g>
)"},
        {"delay station without a glyph",
         {Station{"~gamma(2)", "d", "think", {0, 0, 84, 52}, StationShape::Delay}},
         R"(<g data-node="d" data-stage="think">
<rect )" + station + R"( x="0" y="0" width="84" height="52" rx="8"/>
<circle )" + cell + R"( cx="14" cy="26" r="4"/>
<circle )" + cell + R"( cx="28" cy="26" r="4"/>
<circle )" + cell + R"( cx="42" cy="26" r="4"/>
<circle )" + cell + R"( cx="56" cy="26" r="4"/>
<circle )" + cell + R"( cx="70" cy="26" r="4"/>
<text x="42" y="44" text-anchor="middle" font-size="10" fill="#1d2021">~gamma(2)</text>
</g>
)"},
        {"engine",
         {Station{"E", "e", {}, {0, 0, 100, 40}, StationShape::Engine}},
         R"(<g data-node="e">
<rect )" + station + R"( x="0" y="0" width="100" height="40" rx="3"/>
<rect )" + cell + R"( x="8" y="27" width="84" height="6"/>
<rect class="solid" fill="#eef2f5" stroke="#4b5563" stroke-width="1.1" data-role="budget" x="8" y="27" width="52.08" height="6"/>
<text x="50" y="16" text-anchor="middle" font-size="10" fill="#1d2021">E</text>
</g>
)"},
        {"decision",
         {Station{"", "c", {}, {0, 0, 40, 30}, StationShape::Decision}},
         "<g data-node=\"c\" data-role=\"decision\">\n<polygon " + station +
             " points=\"20,0 35,15 20,30 5,15\"/>\n</g>\n"},
        {"client",
         {Station{"client", "cl", {}, {0, 0, 60, 24}, StationShape::Client}},
         "<g data-node=\"cl\" data-role=\"client\">\n<rect " + station +
             R"( x="0" y="0" width="60" height="24" rx="12"/>
<text x="30" y="15.5" text-anchor="middle" font-size="10" fill="#1d2021">client</text>
</g>
)"},
        {"gateway",
         {Station{"", "g", {}, {0, 0, 60, 30}, StationShape::Gateway}},
         "<g data-node=\"g\" data-role=\"gateway\">\n<polygon " + station +
             " points=\"10,0 50,0 60,15 50,30 10,30 0,15\"/>\n</g>\n"},
        {"queue without cells",
         {Queue{"kv", {0, 0, 50, 10}, 0}},
         "<g data-pool=\"kv\" data-role=\"queue\">\n<path " + rail + " d=\"M0 0 L50 0 M0 10 L50 10\"/>\n</g>\n"},
        {"queue with three cells",
         {Queue{"a<b", {0, 0, 35, 10}, 3}},
         "<g data-pool=\"a&lt;b\" data-role=\"queue\">\n<path " + rail + R"( d="M0 0 L35 0 M0 10 L35 10"/>
<rect )" + cell + R"( x="2.5" y="2" width="7" height="6"/>
<rect )" + cell + R"( x="12.5" y="2" width="7" height="6"/>
<rect )" + cell + R"( x="22.5" y="2" width="7" height="6"/>
</g>
)"},
        {"drum",
         {Drum{"disk", {0, 0, 20, 30}}},
         "<g data-pool=\"disk\" data-role=\"drum\">\n<path " + cell + R"( d="M 0 4 L 0 26 A 10 4 0 0 0 20 26 L 20 4 Z"/>
<ellipse )" + cell + R"( cx="10" cy="4" rx="10" ry="4"/>
</g>
)"},
        {"dot", {Dot{{3, 4}, 2.5}},
         R"(<circle class="poster" fill="#4b5563" stroke="none" cx="3" cy="4" r="2.5"/>
)"},
        {"texts",
         {Text{"a<b → c", {1, 2}, false, Anchor::Start, TextSize::Large},
          Text{"x·y", {5, 6}, false, Anchor::Middle, TextSize::Normal},
          Text{"…", {10, 20}, true, Anchor::End, TextSize::Small}},
         R"(<text x="1" y="2" text-anchor="start" font-size="13" fill="#1d2021">a&lt;b → c</text>
<text x="5" y="6" text-anchor="middle" font-size="10" fill="#1d2021">x·y</text>
<text x="10" y="20" text-anchor="end" font-size="8" fill="#6b7280" class="dim">…</text>
)"},
    };
    // Not const: the items are moved out of each case into the figure.
    for (auto& c : cases) {
        Figure f;
        f.items = std::move(c.items);
        // The size is set directly so the head is the same for every case and only the item lines
        // differ.
        f.size = {28, 28};
        // Worked shapes in the cases: a FIFO circle in a 40x30 rect has r 15 at (20,15) with text
        // 3.5 below center. Delay cells step by 14 across 84, at half height. Queue cells step by
        // 10 from x 2.5 inside 35. A bracket without nodes, or a server frame, writes no nodes or
        // copy attributes even when a copy is set.
        EXPECT_EQ(items_of(svg::render(f)), c.lines) << c.what;
    }
}

// esc replaces <, >, & and the double quote, leaves the single quote and non-ASCII text as they
// are, and turns an existing "&amp;" into "&amp;amp;". It does not look for entities already
// escaped, so escaping twice would double them.
TEST(Svg, EscapesTheFourMarkupCharactersOnce) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"plain → text", "plain → text"},
        {"a<b>c", "a&lt;b&gt;c"},
        {"&amp;", "&amp;amp;"},
        {"say \"hi\" 'there'", "say &quot;hi&quot; 'there'"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(svg::esc(c.text), c.want) << c.text;
}

// paint gives a role's class plus its fill and stroke attributes; "bg" gets a fill only. copy_tag
// is empty for no mark. Otherwise it starts with a space so it can follow other attributes, writes
// "pull" or "push" from the flag, and escapes the poster.
TEST(Svg, PaintAndCopyTag) {
    EXPECT_EQ(svg::paint("bg"), R"(class="bg" fill="#ffffff")");
    EXPECT_EQ(svg::paint("cell"), R"(class="cell" fill="#ffffff" stroke="#4b5563" stroke-width=".8")");
    EXPECT_EQ(svg::paint("relation"),
              R"(class="relation" fill="none" stroke="#6b7280" stroke-width="1" stroke-dasharray="2 3")");
    EXPECT_EQ(svg::copy_tag(std::nullopt), "");
    EXPECT_EQ(svg::copy_tag(CopyMark{"p&q", true}), R"( data-copy="pull" data-poster="p&amp;q")");
    EXPECT_EQ(svg::copy_tag(CopyMark{"p", false}), R"( data-copy="push" data-poster="p")");
}

// Both failures throw vorn::Fatal. Role names are matched exactly, so "Flow" is rejected though
// "flow" is a known role.
TEST(Svg, BrokenInvariantsAreFatal) {
    try {
        svg::paint("Flow");
        ADD_FAILURE() << "an unknown paint role was accepted";
    } catch (const vorn::Fatal& e) {
        EXPECT_NE(std::string(e.what()).find("a known paint role"), std::string::npos) << e.what();
    }
    // These four styles accept no nodes; a Box naming any is fatal, with the message starting as
    // checked below.
    for (BoxStyle style : {BoxStyle::Solid, BoxStyle::Cached, BoxStyle::Enclosure, BoxStyle::Frame}) {
        Figure f;
        f.items.push_back(Box{.nodes = {"a"}, .style = style});
        try {
            svg::render(f);
            // The style name is escaped here only to print it in the failure message.
            ADD_FAILURE() << "a box of style " << svg::esc(style_name(style)) << " named nodes";
        } catch (const vorn::Fatal& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(
                "internal error: entered unreachable code: only a bracket or a panel names nodes"))
                << e.what();
        }
    }
}
