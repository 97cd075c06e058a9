#pragma once
// The SVG writer: one standalone document per figure, with a light colour scheme in presentation
// attributes, a dark one in a style block, and `data-` attributes that name the nodes, stages,
// pools, edge roles and copy relations a script may look for.

#include <optional>
#include <string>
#include <string_view>

#include "view/figure.hpp"

namespace vorn::view::svg {

// The document of a figure, every element on a line of its own.
std::string render(const figure::Figure& figure);

// The text with "&", "<", ">" and the double quote written as entities.
std::string esc(std::string_view text);

// `class="ROLE" ATTRIBUTES`: the role's class and its light presentation attributes. A role that
// is not one of the fourteen paint roles is a broken invariant.
std::string paint(std::string_view role);

// ` data-copy="pull|push" data-poster="POSTER"`, or nothing without a mark.
std::string copy_tag(const std::optional<figure::CopyMark>& copy);

}  // namespace vorn::view::svg
