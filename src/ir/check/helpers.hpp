#pragma once
// Small helpers shared by the validation passes: names as messages quote them, with a "?" for an
// index outside its list, range tests that cannot overflow, reference sameness, and the number
// text of messages.

#include <cstdint>
#include <string>
#include <string_view>

#include "ir/program.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"

namespace vorn::ir {

// Whether the members base … base + count − 1 all lie below n (count 0 fits trivially).
inline bool range_fits(std::uint64_t base, std::uint64_t count, std::uint64_t n) {
    return base <= n && count <= n - base;
}

// base + count written exactly, even past 2^64 (a reference's end in a message).
inline std::string sum_text(std::uint64_t base, std::uint64_t count) {
    unsigned __int128 s = static_cast<unsigned __int128>(base) + count;
    if (s == 0) return "0";
    std::string out;
    while (s > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(s % 10)));
        s /= 10;
    }
    return out;
}

// A 64-bit float as validation messages write it: shortest round-trip digits, no exponent.
inline std::string plain(double x) { return platform::shortest_plain(x); }

// A name of the program as a message quotes it: escaped and cut short (`platform::clipped`), since
// a name read from an IR file may hold any character and one in program text may be of any length.
// Every name a validation message shows goes through here.
inline std::string shown(std::string_view name) { return platform::clipped(name); }

inline std::string attr_name(const Program& p, Slot s) {
    return shown(s < p.attrs.size() ? std::string_view(p.attrs[s]) : std::string_view("?"));
}
inline std::string pool_name(const Program& p, PoolIdx i) {
    return shown(i < p.pools.size() ? std::string_view(p.pools[i].name) : std::string_view("?"));
}
inline std::string stage_name(const Program& p, StageIdx i) {
    return shown(i < p.stages.size() ? std::string_view(p.stages[i].name) : std::string_view("?"));
}

// Two references name the same pool when base and count agree and their indices are both absent
// or structurally equal.
inline bool same_ref(const CRef& a, const CRef& b) {
    if (a.base != b.base || a.count != b.count) return false;
    if (!a.index || !b.index) return !a.index && !b.index;
    return *a.index == *b.index;
}

inline constexpr std::string_view kServeKeyDraws =
    "an `advance running by (…)` key may not draw (`~`): it is read for every resident at every iteration, "
    "and the order would change under the scheduler's feet";
inline std::string serve_key_draws() { return std::string(kServeKeyDraws); }

}  // namespace vorn::ir
