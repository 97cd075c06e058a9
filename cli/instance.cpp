// Reading instance files with the IR file's JSON reader, so that their failures are placed as the
// IR's are.

#include "instance.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "ir/json/codec.hpp"
#include "ir/json/reader.hpp"
#include "lib/compile.hpp"
#include "lib/files.hpp"
#include "options.hpp"
#include "platform/escape.hpp"

namespace vorn::cli {

namespace {

namespace json = ir::json;

constexpr std::array<std::string_view, 4> kKeys = {"horizon", "warmup", "seed", "arrivals"};

// Reads the value of key number `key` into its member. A value the tool's option of the same name
// refuses (a horizon not above 0, a warm-up below 0, no arrivals) is refused in the option's words.
json::Status read_value(json::Reader& r, std::size_t key, Instance& out) {
    auto store = [&](auto value, auto& member, auto allowed) -> json::Status {
        if (!value) return std::unexpected(std::move(value.error()));
        if (!allowed(*value)) {
            return r.fail_here(
                fmt::format("invalid value: `{}`, expected {}", *value, takes(kKeys[key])));
        }
        member = *value;
        return {};
    };
    const auto any = [](auto) { return true; };
    switch (key) {
        case 0: return store(json::Float::read(r), out.horizon, [](double v) { return v > 0; });
        case 1: return store(json::Float::read(r), out.warmup, [](double v) { return v >= 0; });
        case 2: return store(json::U64::read(r), out.seed, any);
        default: return store(json::U64::read(r), out.arrivals, [](std::uint64_t v) { return v > 0; });
    }
}

json::Result<Instance> read_object(json::Reader& r) {
    if (r.peek() != '{') return r.invalid_type("an object of run settings");
    if (auto st = r.open(); !st) return std::unexpected(std::move(st.error()));
    Instance out;
    std::array<bool, kKeys.size()> seen{};
    bool first = true;
    std::string key;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        const auto found = std::ranges::find(kKeys, key);
        if (found == kKeys.end()) {
            return r.fail_here(fmt::format("unknown field `{}`, expected {}", platform::clipped(key),
                                           json::variant_list(kKeys.data(), kKeys.size())));
        }
        const auto index = static_cast<std::size_t>(std::distance(kKeys.begin(), found));
        if (seen[index]) return r.fail_here(fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        if (auto st = r.colon(); !st) return std::unexpected(std::move(st.error()));
        if (auto st = read_value(r, index, out); !st) return std::unexpected(std::move(st.error()));
    }
}

}  // namespace

void Instance::apply(RunSettings& settings) const {
    if (horizon) settings.horizon = horizon;
    if (warmup) settings.warmup = warmup;
    if (seed) settings.seed = seed;
    if (arrivals) settings.arrivals = arrivals;
}

std::expected<Instance, std::string> read_instance(std::string_view text) {
    // A byte-order mark some editors write first is skipped, and takes no column of the first
    // line, as in program text.
    json::Reader r(platform::past_byte_order_mark(text));
    auto instance = read_object(r);
    if (!instance) return instance;
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return instance;
}

std::expected<Instance, std::string> load_instance(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(fmt::format("cannot read the instance file {}: {}", display(path), text.error()));
    auto instance = read_instance(*text);
    if (!instance) return std::unexpected(fmt::format("--instance {}: {}", display(path), instance.error()));
    return instance;
}

}  // namespace vorn::cli
