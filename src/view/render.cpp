// The format table and the dispatch over it.

#include "view/render.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/escape.hpp"
#include "view/svg.hpp"
#include "view/tikz.hpp"

namespace vorn::view {

namespace {

struct Format {
    std::string_view name;
    std::string (*write)(const figure::Figure&);
};

// The order here is the order in which the names are listed in the unknown-format message.
constexpr std::array<Format, 2> formats{{{"tikz", tikz::render}, {"svg", svg::render}}};

}  // namespace

std::expected<std::string, std::string> render(const figure::Figure& figure, std::string_view format) {
    std::string names;
    for (const Format& f : formats) {
        // Returns on the first exact match and drops the names gathered so far, so the full list
        // is built only when no name matches: "pdf" gives "tikz, svg".
        if (f.name == format) return f.write(figure);
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return std::unexpected(fmt::format("unknown format `{}` ({})", platform::clipped(format), names));
}

}  // namespace vorn::view
