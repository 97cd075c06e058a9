// The names of the program arguments a caller sets.
#include "lib/settings.hpp"

namespace vorn {

std::vector<std::string> overridden(const RunSettings& settings) {
    std::vector<std::string> names;
    names.reserve(settings.sets.size());
    for (const auto& entry : settings.sets) names.push_back(entry.first);
    return names;
}

}  // namespace vorn
