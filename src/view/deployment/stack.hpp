#pragma once
// Replica stacks: an instance chosen by a session attribute drawn as member 0 of its family with
// copies for further members, and how names and drawing items become a member's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ir/program.hpp"
#include "view/deployment/net.hpp"
#include "view/figure.hpp"

namespace vorn::view::deployment {

struct Stack {
    std::string chooser;                // the attribute that chooses the replica
    std::vector<std::string> families;  // names that take a member number
    std::uint64_t drawn = 0;            // members drawn: at most kMaxDrawn
    std::uint64_t size = 0;             // members the family has

    static constexpr std::uint64_t kMaxDrawn = 8;

    // The stack of an instance, or none when the instance is drawn once.
    static std::optional<Stack> of(const ir::Program& p, const Net& net, const Instance& instance);

    // What `name` is called in member `member`: "decode[3]" for a family name, else itself.
    std::string name(const std::string& name, std::uint64_t member) const;

    // Member `member`'s copy of a drawing item, moved down by `dy`.
    figure::Item member(const figure::Item& item, std::uint64_t member, double dy) const;
};

}  // namespace vorn::view::deployment
