#include "lib/settings.hpp"

#include <algorithm>

namespace vorn {

void RunSettings::define(std::string name, std::string body) {
    auto same = [&](const auto& d) { return d.first == name; };
    if (auto it = std::find_if(defs.begin(), defs.end(), same); it != defs.end()) {
        it->second = std::move(body);
    } else {
        defs.emplace_back(std::move(name), std::move(body));
    }
}

std::vector<std::string> RunSettings::overridden() const {
    std::vector<std::string> names;
    names.reserve(sets.size());
    for (const auto& [name, value] : sets) names.push_back(name);
    return names;
}

}  // namespace vorn
