// The refusal of a program whose expansions write out too much.

#include "frontend/growth.hpp"

#include "platform/template.hpp"

namespace vorn::frontend {

std::string growth_refusal(std::string_view what) {
    const std::string limit = std::to_string(kMaxGrowth);
    return platform::fill("the program grows past {} parts when expanding {}: definitions, queue calls, a schedule's "
                          "`let`s, aggregates, the server at each `turn;` and families together write out at most "
                          "{0} parts (tokens, statements, expression terms, members)",
                          {limit, what});
}

}  // namespace vorn::frontend
