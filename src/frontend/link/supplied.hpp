#pragma once
// The names the language supplies (`inf`, the context variables, `self` and the prefixes of an
// engine's values), and the refusal of a declaration that would take one of them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ir/expr.hpp"

namespace vorn::frontend::link {

// The display texts of the moments, "{place}, {time}" each, joined by ", or ".
std::string read_in(std::span<const ir::Moment> moments);

// None when `name` is not supplied by the language; else the message refusing it as `what`
// (the caller's phrase for the thing declared, such as "a parameter").
std::optional<std::string> takes_supplied(std::string_view name, std::string_view what);

}  // namespace vorn::frontend::link
