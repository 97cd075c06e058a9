#pragma once
// Small helpers shared by the validation passes: names as messages quote them, with a "?" for an
// index outside its list, range tests that cannot overflow, reference sameness, and the number
// text of messages.

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// What two references that `same_ref` calls the same share: base, count and, for an index that is
// a number, its value. References are grouped by it in hashed tables and compared in full only
// within their group, so that finding a reference among many costs what its group holds.
struct RefGroup {
    std::uint64_t base = 0;
    std::uint64_t count = 0;
    int index = 0;  // 0: none; 1: the constant `at`; 2: any other expression
    double at = 0;
    bool operator==(const RefGroup&) const = default;

    static RefGroup of(const CRef& r) {
        RefGroup g{r.base, r.count, r.index ? 2 : 0, 0};
        if (r.index) {
            // -0 and 0 are one index; NaN, equal to nothing, stays with the other expressions.
            if (const auto* num = r.index->as<CExpr::Num>(); num && !std::isnan(num->v)) {
                g.index = 1;
                g.at = num->v == 0 ? 0.0 : num->v;
            }
        }
        return g;
    }
};

struct RefGroupHash {
    std::size_t operator()(const RefGroup& g) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(g.base);
        h = h * 1000003u ^ std::hash<std::uint64_t>{}(g.count);
        h = h * 1000003u ^ std::hash<int>{}(g.index);
        return h * 1000003u ^ std::hash<double>{}(g.at);
    }
};

// Values kept by the group of the reference they belong to, in the order they were added.
template <class V>
using RefGroups = std::unordered_map<RefGroup, std::vector<V>, RefGroupHash>;

// For each of the n references `ref_of(i)`, whether an earlier one names the same pool
// (`same_ref`), in one pass over the list.
template <class RefOf>
std::vector<bool> repeated_refs(std::size_t n, RefOf&& ref_of) {
    std::vector<bool> twice(n, false);
    RefGroups<std::size_t> earlier;
    for (std::size_t i = 0; i < n; ++i) {
        const CRef& r = ref_of(i);
        auto& group = earlier[RefGroup::of(r)];
        for (const std::size_t j : group) {
            if (same_ref(ref_of(j), r)) {
                twice[i] = true;
                break;
            }
        }
        group.push_back(i);
    }
    return twice;
}

inline constexpr std::string_view kServeKeyDraws =
    "an `advance running by (…)` key may not draw (`~`): it is read for every resident at every iteration, "
    "and the order would change under the scheduler's feet";
inline std::string serve_key_draws() { return std::string(kServeKeyDraws); }

}  // namespace vorn::ir
