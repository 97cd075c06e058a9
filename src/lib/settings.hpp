#pragma once
// The run settings a caller supplies with a program: horizon, warm-up, seed, arrival limit and
// trace replace what the program stores; program-argument values and `def` overrides apply to
// program text only. The caller's value is never modified by the entry points.
//
// Program-argument values are kept as the caller gave them, a number or expression text, with
// the argument's name. Program text, which is where they are read, is compiled by the front end;
// until then the entry points only need to know whether any are present.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

// One program-argument value: a number, or expression text to be parsed as one expression.
using SetValue = std::variant<double, std::string>;

struct RunSettings {
    std::optional<double> horizon;
    std::optional<double> warmup;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> arrivals;
    std::vector<std::pair<std::string, SetValue>> sets;  // program-argument values, in order given
    std::vector<std::pair<std::string, std::string>> defs;  // `def` overrides: name, body text
    std::optional<std::string> trace;

    // Appends a program-argument value.
    void set_num(std::string name, double value) { sets.emplace_back(std::move(name), value); }
    void set(std::string name, std::string expr) { sets.emplace_back(std::move(name), std::move(expr)); }
    // Records a `def` override, replacing an earlier one of the same name.
    void define(std::string name, std::string body);

    // The names of the program arguments in `sets`, in order.
    std::vector<std::string> overridden() const;
};

// The horizon a drawing uses when the settings give none: the largest finite 64-bit float.
inline constexpr double kInspectedHorizon = std::numeric_limits<double>::max();

}  // namespace vorn
