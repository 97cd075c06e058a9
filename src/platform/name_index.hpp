#pragma once
// `NameIndex`: a look-up table by name over a list that grows at its end, brought up to date
// when it is read. The entries appended since the last read are indexed then, so a compile that
// asks after every declaration pays once per entry rather than once per question; names are
// looked up as they are, without making a string.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn::platform {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A map by name that finds a `std::string_view` as it is.
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// A set of names that finds a `std::string_view` as it is.
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// Which entry a name that comes more than once maps to.
enum class NameWins { First, Last };

template <class V, NameWins Wins>
class NameIndex {
public:
    // Indexes the entries from the last one indexed up to `n`: entry i is named `name_of(i)` and
    // maps to `value_of(i)`.
    template <class NameOf, class ValueOf>
    const NameMap<V>& catch_up(std::size_t n, NameOf&& name_of, ValueOf&& value_of) {
        for (; indexed_ < n; ++indexed_) {
            if constexpr (Wins == NameWins::First) {
                map_.try_emplace(std::string(name_of(indexed_)), value_of(indexed_));
            } else {
                map_.insert_or_assign(std::string(name_of(indexed_)), value_of(indexed_));
            }
        }
        return map_;
    }

    // The position of the entry named `name` in `list`, a list that grows at its end (V is a
    // position): the entries appended since the last look-up are indexed first, and a list
    // shorter than what was indexed (replaced, not grown) is indexed anew. `name_of(entry)` gives
    // an entry's name (a member pointer serves).
    template <class List, class NameOf>
    std::optional<V> position_in(const List& list, NameOf&& name_of, std::string_view name) {
        if (indexed_ > list.size()) clear();
        catch_up(
            list.size(), [&](std::size_t i) -> decltype(auto) { return std::invoke(name_of, list[i]); },
            [](std::size_t i) { return static_cast<V>(i); });
        return find(name);
    }

    std::optional<V> find(std::string_view name) const {
        const auto at = map_.find(name);
        if (at == map_.end()) return std::nullopt;
        return at->second;
    }

    // How many entries of the list are indexed.
    std::size_t indexed() const { return indexed_; }

    // Forgets every entry, for a list that was replaced rather than grown.
    void clear() {
        map_.clear();
        indexed_ = 0;
    }

private:
    NameMap<V> map_;
    std::size_t indexed_ = 0;
};

// For each of the n entries of a list, whether an earlier entry has the same key (`key_of(i)`, a
// name or any hashable value): a list's "declared twice" check in one pass, where walking the
// earlier entries for each would cost the square of the list.
template <class Key, class KeyOf>
std::vector<bool> repeated(std::size_t n, KeyOf&& key_of) {
    std::vector<bool> twice(n, false);
    std::unordered_set<Key> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) twice[i] = !seen.insert(key_of(i)).second;
    return twice;
}

}  // namespace vorn::platform
