#pragma once
// `Overrides`: the caller's run settings (horizon, warm-up, seed, arrival limit, trace file) and
// its values for the program's declared arguments and replacement bodies of its `def`s.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/ast.hpp"

namespace vorn::frontend::link {

struct Overrides {
    std::optional<double> horizon;
    std::optional<double> warmup;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> arrivals;
    // Program-argument values in the caller's order; the linker takes the last of a name.
    std::vector<std::pair<std::string, ast::Expr>> sets;
    // The texts of the values given as text, in order: what bounds how deep they write out.
    std::vector<std::string> set_texts;
    // `def` replacement bodies (name, expression text); one entry per name.
    std::vector<std::pair<std::string, std::string>> defs;
    std::optional<std::string> trace;

    // A program argument given as expression text; the refusal's message, else none. A refused
    // call leaves the value as it was.
    std::optional<std::string> set(std::string_view name, std::string_view text);
    // A program argument given as a number.
    std::optional<std::string> set_num(std::string_view name, double value);
    // A `def`'s replacement body, one expression; replaces an earlier body of that name, which
    // leaves its place: `defs` is in the order of each name's last body.
    std::optional<std::string> define(std::string_view name, std::string_view body);
    // Each (name, body) in order, as `define` takes it, with one look-up per entry however many
    // there are; at the first refusal the entries before it are kept, and its message returned.
    std::optional<std::string> define_all(std::span<const std::pair<std::string, std::string>> bodies);

    bool operator==(const Overrides&) const = default;
};

}  // namespace vorn::frontend::link
