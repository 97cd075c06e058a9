// The sample drawings: figures that hold every item, style and shape, arrows on and off, the
// non-ASCII characters of captions and every character a writer escapes. This suite writes them
// as SVG and TikZ into the build tree, where the Python drawing checks parse, render and compile
// them after ctest.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "view/render.hpp"

using namespace vorn::view::figure;

namespace {

// `name` becomes the file stem of both written files.
struct Sample {
    const char* name;
    Figure figure;
};

// A small deployment: a client, a gateway, a prefill server and a decode engine with a KV copy
// between them, a think time, a queue and a drum, framed by the server.
Figure pipeline() {
    Figure f;
    // The Server box lists the stations it frames and is drawn first, under every station.
    f.items.push_back(Box{{"gw", "prefill", "decode", "route", "think"}, {}, {120, 20, 560, 250}, 6, BoxStyle::Server});
    // Copy marks sit on the rail, on the instance box and on the prefill-to-decode path, with both
    // values of their flag.
    f.items.push_back(Box{{"prefill", "decode"}, CopyMark{"prefill", false}, {300, 40, 360, 6}, 0, BoxStyle::Rail});
    f.items.push_back(Box{{"prefill"}, CopyMark{"decode", true}, {290, 60, 100, 120}, 4, BoxStyle::Instance});
    f.items.push_back(Box{{}, {}, {520, 190, 120, 60}, 4, BoxStyle::Cached});
    f.items.push_back(Station{"client", "client", {}, {20, 96, 70, 28}, StationShape::Client});
    f.items.push_back(Station{"gw", "gw", {}, {150, 95, 72, 30}, StationShape::Gateway});
    // A decision station with an empty label.
    f.items.push_back(Station{"", "route", {}, {240, 95, 30, 30}, StationShape::Decision});
    f.items.push_back(Station{"prefill", "prefill", "prefill[0]", {310, 80, 60, 60}, StationShape::Fifo});
    f.items.push_back(Station{"decode", "decode", "decode", {430, 84, 110, 52}, StationShape::Engine});
    f.items.push_back(Station{"~exp(0.5)", "think", "think", {430, 170, 84, 52}, StationShape::Delay});
    f.items.push_back(Queue{"kv", {310, 150, 60, 14}, 4});
    f.items.push_back(Drum{"disk", {560, 200, 40, 40}});
    // These paths alone carry the Arrival, Reply and Exit roles, so the role count checked at the
    // end depends on this figure.
    f.items.push_back(Path{Arrival{"gw"}, {{90, 110}, {150, 110}}, {}, true, PathStyle::Flow});
    f.items.push_back(Path{Flow{"gw", "route"}, {{222, 110}, {240, 110}}, {}, true, PathStyle::Flow});
    f.items.push_back(Path{Flow{"route", "prefill"}, {{270, 110}, {310, 110}}, {}, true, PathStyle::Flow});
    f.items.push_back(
        Path{Flow{"prefill", "decode"}, {{370, 110}, {430, 110}}, CopyMark{"prefill", false}, true, PathStyle::Relation});
    // A flow path without an arrow.
    f.items.push_back(Path{Flow{"decode", "think"}, {{485, 136}, {485, 170}}, {}, false, PathStyle::Flow});
    f.items.push_back(Path{Reply{"decode", "gw"}, {{540, 110}, {600, 110}, {600, 60}, {186, 60}, {186, 95}}, {}, true,
                           PathStyle::Back});
    f.items.push_back(Path{Exit{"gw"}, {{186, 125}, {186, 150}, {55, 150}, {55, 124}}, {}, true, PathStyle::Flow});
    // A path with no role.
    f.items.push_back(Path{{}, {{370, 157}, {560, 220}}, {}, false, PathStyle::Relation});
    f.items.push_back(Dot{{300, 43}, 3});
    f.note("kv → disk · 2 tiers …", Anchor::Start, {520, 265});
    f.text("one request", Anchor::Middle, TextSize::Large, {400, 300});
    f.fit(28);
    return f;
}

// Every station shape, every density glyph, every box and path style, queues of several sizes and
// every text size and anchor.
Figure catalogue() {
    Figure f;
    f.title = "catalogue";
    const StationShape shapes[] = {StationShape::Fifo,   StationShape::ProcessorSharing, StationShape::Delay,
                                   StationShape::Engine, StationShape::Decision,         StationShape::Client,
                                   StationShape::Gateway};
    const char* shape_names[] = {"fifo", "ps", "delay", "engine", "decision", "client", "gateway"};
    // Even positions get a caption and odd ones none, so both Station forms are written.
    for (int i = 0; i < 7; ++i) {
        f.items.push_back(Station{shape_names[i], std::string("s") + shape_names[i], i % 2 == 0 ? std::optional<std::string>(shape_names[i]) : std::nullopt,
                                  {20.0 + 100 * i, 20, 84, 52}, shapes[i]});
    }
    // One label per distribution form plus a constant and an empty label; the `d` node names keep
    // them distinct from the shape row.
    const char* glyphs[] = {"0.25", "~uniform(1, 2)", "~exp(0.5)", "~h2(1, 2, 0.3)", "~erlang(3, 1)", "~gamma(2)", ""};
    for (int i = 0; i < 7; ++i) {
        f.items.push_back(Station{glyphs[i], std::string("d") + std::to_string(i), {}, {20.0 + 100 * i, 100, 84, 52},
                                  StationShape::Delay});
    }
    const BoxStyle boxes[] = {BoxStyle::Solid, BoxStyle::Cached, BoxStyle::Enclosure, BoxStyle::Rail,
                              BoxStyle::Instance, BoxStyle::Frame, BoxStyle::Server};
    for (int i = 0; i < 7; ++i) {
        f.items.push_back(Box{{}, {}, {20.0 + 100 * i, 190, 84, 40}, i % 2 == 0 ? 0.0 : 5.0, boxes[i]});
        f.note(style_name(boxes[i]), Anchor::Middle, {62.0 + 100 * i, 245});
    }
    const PathStyle paths[] = {PathStyle::Flow, PathStyle::Back, PathStyle::Relation};
    for (int i = 0; i < 3; ++i) {
        for (int arrow = 0; arrow < 2; ++arrow) {
            // Each style gets an unarrowed and an arrowed path 110 apart, e.g. Back at x 250 and
            // 360, each 80 wide so the pair never touches.
            const double x = 20 + 230 * i + 110 * arrow;
            f.items.push_back(Path{{}, {{x, 270}, {x + 80, 270}, {x + 80, 300}}, {}, arrow == 1, paths[i]});
        }
    }
    // Queues of 0, 1 and 5 cells start at x 20, 140 and 620.
    for (std::uint64_t cells : {0, 1, 5}) {
        const double x = 20 + 120 * static_cast<double>(cells);
        f.items.push_back(Queue{"q" + std::to_string(cells), {x, 330, 90, 16}, cells});
    }
    f.items.push_back(Drum{"tier", {740, 320, 30, 40}});
    f.items.push_back(Dot{{800, 340}, 3.5});
    const TextSize sizes[] = {TextSize::Large, TextSize::Normal, TextSize::Small};
    const Anchor anchors[] = {Anchor::Start, Anchor::Middle, Anchor::End};
    for (int i = 0; i < 3; ++i) {
        // Texts at x 120, 370 and 620, y 390, 406 and 422, each crossed by a vertical relation
        // path below at the same x, so its anchor point can be seen in the drawing.
        f.items.push_back(Text{"size and anchor", {120.0 + 250 * i, 390.0 + 16 * i}, i == 2, anchors[i], sizes[i]});
    }
    f.items.push_back(Path{{}, {{120, 370}, {120, 440}}, {}, false, PathStyle::Relation});
    f.items.push_back(Path{{}, {{370, 370}, {370, 440}}, {}, false, PathStyle::Relation});
    f.items.push_back(Path{{}, {{620, 370}, {620, 440}}, {}, false, PathStyle::Relation});
    f.fit(28);
    return f;
}

// Every character one of the writers escapes, in a title, node, stage and pool names, labels
// and texts.
Figure escapes() {
    Figure f;
    // The title holds `&`, `<`, `>` and `"`.
    f.title = "a<b & \"c\" > d";
    f.items.push_back(Box{{"a&b", "q\"1"}, CopyMark{"a&b", true}, {20, 20, 300, 90}, 4, BoxStyle::Instance});
    f.items.push_back(Station{"50% a_b{c}", "a&b", "s<1>", {40, 40, 100, 40}, StationShape::Client});
    // A label made wholly of TeX-special characters.
    f.items.push_back(Station{"#$&~^\\", "q\"1", {}, {190, 34, 100, 52}, StationShape::Delay});
    f.items.push_back(Path{Flow{"a&b", "q\"1"}, {{140, 60}, {190, 60}}, CopyMark{"q\"1", false}, true, PathStyle::Flow});
    f.items.push_back(Queue{"<pool>&\"x\"", {40, 130, 100, 14}, 2});
    f.text("TeX: # $ % & _ { } < > \\ ^ ~", Anchor::Start, TextSize::Normal, {20, 180});
    f.text("SVG: & < > \" '", Anchor::Start, TextSize::Normal, {20, 200});
    f.note("arrow → dot · dots …", Anchor::Start, {20, 220});
    f.fit(28);
    return f;
}

std::vector<Sample> samples() {
    // A figure with no items, so each writer is also run on nothing.
    Figure empty;
    empty.fit(28);
    return {{"empty", std::move(empty)}, {"pipeline", pipeline()}, {"catalogue", catalogue()}, {"escapes", escapes()}};
}

std::string read(const std::filesystem::path& path) {
    // Binary mode reads the bytes without newline translation, so the comparison below is exact.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Together the samples hold every item variant, box, path and station style, both arrow settings,
// every edge role, text size and anchor, and the characters the writers treat specially.
TEST(Samples, CoverEveryVariantAndStyle) {
    // Each set collects the distinct kinds found; comparing against `std::variant_size_v` makes a
    // new Item or EdgeRole alternative fail until a sample uses it.
    std::set<std::size_t> items, roles;
    std::set<int> boxes, paths, shapes, sizes, anchors, arrows;
    std::string texts;
    for (const Sample& s : samples()) {
        texts += s.figure.title;
        for (const Item& item : s.figure.items) {
            items.insert(item.index());
            if (auto* b = std::get_if<Box>(&item)) boxes.insert(static_cast<int>(b->style));
            if (auto* p = std::get_if<Path>(&item)) {
                paths.insert(static_cast<int>(p->style));
                arrows.insert(p->arrow);
                if (p->role) roles.insert(p->role->index());
            }
            if (auto* st = std::get_if<Station>(&item)) {
                shapes.insert(static_cast<int>(st->shape));
                texts += st->label + st->node;
            }
            if (auto* t = std::get_if<Text>(&item)) {
                sizes.insert(static_cast<int>(t->size));
                anchors.insert(static_cast<int>(t->anchor));
                texts += t->text;
            }
        }
    }
    EXPECT_EQ(items.size(), std::variant_size_v<Item>);
    EXPECT_EQ(roles.size(), std::variant_size_v<EdgeRole>);
    // These counts are fixed numbers matching the arrays in `catalogue`, so a new enumerator is
    // not caught automatically.
    EXPECT_EQ(boxes.size(), 7u);
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(shapes.size(), 7u);
    EXPECT_EQ(sizes.size(), 3u);
    EXPECT_EQ(anchors.size(), 3u);
    EXPECT_EQ(arrows.size(), 2u);
    // `texts` gathers only titles, station labels and nodes, and Text items, so each special
    // character has to appear in one of those.
    for (const char* special : {"→", "·", "…", "&", "<", ">", "\"", "#", "$", "%", "_", "{", "}", "\\", "^", "~"}) {
        EXPECT_NE(texts.find(special), std::string::npos) << special;
    }
}

TEST(Samples, WriteEverySampleAsSvgAndTikz) {
    // The directory comes from the build; `create_directories` returns without error when it
    // already exists.
    const std::filesystem::path dir = VORN_DRAWINGS_DIR;
    std::filesystem::create_directories(dir);
    for (const Sample& s : samples()) {
        for (const char* format : {"svg", "tikz"}) {
            auto text = vorn::view::render(s.figure, format);
            ASSERT_TRUE(text.has_value()) << text.error();
            const auto path = dir / (std::string(s.name) + "." + format);
            // The temporary stream is flushed and closed at the end of this statement, before the
            // file is read back.
            std::ofstream(path, std::ios::binary) << *text;
            // The file has to hold exactly the rendered text, so the Python checks see what the
            // writer produced.
            EXPECT_EQ(read(path), *text) << path;
        }
    }
}
