// Taking program arguments out of the command line, and adding them to the run settings.

#include "program_args.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "frontend/args.hpp"
#include "options.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"

namespace vorn::cli {

namespace {

// Names the option parser handles besides the tool's reserved options.
constexpr std::string_view kParserOptions[] = {"help", "version"};

bool is_tool_option(std::string_view name) {
    return std::ranges::find(frontend::args::kToolOptions, name) != frontend::args::kToolOptions.end() ||
           std::ranges::find(kParserOptions, name) != std::end(kParserOptions);
}

// The whole text as a number, or none.
std::optional<double> number(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::expected<ProgramArgs, std::string> split_program_args(std::span<const std::string> words,
                                                           std::span<const std::string_view> valued) {
    ProgramArgs out;
    // The program arguments taken so far, by name.
    platform::NameMap<bool> given;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            // Everything after the separator is positional: the option parser reads it as such.
            out.rest.insert(out.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
            break;
        }
        if (!word.starts_with("--")) {
            out.rest.push_back(word);
            continue;
        }
        const std::string_view option = std::string_view(word).substr(2);
        const std::size_t equals = option.find('=');
        const std::string_view name = option.substr(0, equals);
        if (is_tool_option(name)) {
            out.rest.push_back(word);
            // A valued option's value is the next word whatever it reads, so a value that looks
            // like an option is never taken for a program argument.
            const bool takes_next = equals == std::string_view::npos &&
                                    std::ranges::find(valued, name) != valued.end();
            if (takes_next && i + 1 < words.size()) out.rest.push_back(words[++i]);
            continue;
        }
        // A program argument given twice is refused as the tool's own options are: the first
        // value would be lost without a word.
        if (!given.try_emplace(std::string(name), true).second) {
            return std::unexpected(fmt::format("the program argument `--{}` given twice", platform::clipped(name)));
        }
        if (equals != std::string_view::npos) {
            out.values.emplace_back(std::string(name), std::string(option.substr(equals + 1)));
            continue;
        }
        if (i + 1 == words.size() || words[i + 1].starts_with("--")) {
            // Without a value it can be no program argument: one of the tool's options misspelt
            // (`--jsn`) is proposed.
            if (auto proposed = proposal(word)) return std::unexpected(std::move(*proposed));
            return std::unexpected(fmt::format(
                "the program argument `--{0}` needs a value: write `--{0} VALUE`", platform::clipped(name)));
        }
        out.values.emplace_back(std::string(name), words[++i]);
    }
    return out;
}

std::optional<std::string> add_program_arg(RunSettings& settings, const std::string& name, const std::string& text) {
    const auto value = number(text);
    return value ? settings.set_num(name, *value) : settings.set(name, text);
}

std::optional<std::string> add_program_args(RunSettings& settings, const ProgramArgs& args) {
    for (const auto& [name, text] : args.values) {
        if (auto refused = add_program_arg(settings, name, text)) return refused;
    }
    return std::nullopt;
}

}  // namespace vorn::cli
