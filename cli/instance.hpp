#pragma once
// Instance files (`--instance F`): the run settings of one run kept in a JSON object with the
// optional keys `horizon`, `warmup` (numbers), `seed` and `arrivals` (unsigned integers). Options
// given on the command line win over the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/settings.hpp"

namespace vorn::cli {

struct Instance {
    std::optional<double> horizon;
    std::optional<double> warmup;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> arrivals;

    // Sets in `settings` the values this instance holds.
    void apply(RunSettings& settings) const;
};

// Reads the text of an instance file, past a UTF-8 byte-order mark that opens it. A failure is
// placed " at line L column C" (the mark takes no column); an unknown key is refused by its name
// (escaped as every word a message quotes), as is a key given twice.
std::expected<Instance, std::string> read_instance(std::string_view text);

// Reads the file: "cannot read the instance file {}: {}" when it cannot be had, else "--instance {}: {}" around the
// reader's message, with the path as displayed.
std::expected<Instance, std::string> load_instance(const std::filesystem::path& path);

}  // namespace vorn::cli
