#pragma once
// The budget of a drawing's walk through the server's statements. A walk follows every way
// through nests of loops, branches and holds, and keeps records of the bodies it walked; a
// program whose ways multiply past the budget is refused with one message, in time and memory
// bounded by the budget, instead of being drawn for ever or running out of memory.

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace vorn::view {

// The most statements a drawing's walk steps through, counting every time it walks one.
inline constexpr std::size_t kMaxWalkSteps = 20'000'000;
// The most bytes of memory the walk holds at once beside the state it stands in: its records of
// walked bodies and trials with their keys, the states its trials put back, and its logs, as the
// heap holds them (capacities and the allocator's own bytes included). The state the walk stands
// in and the spans of holds it closed are not counted: a refused drawing's process peaks about 20
// to 30 MB above the budget (measured for nests that branch, choose, set attributes or hold a
// pool in a `while` at every level), and about 85 MB above it for `loop`s that each hold a pool
// around the next level, whose states grow largest.
inline constexpr std::size_t kMaxWalkBytes = std::size_t{256} << 20;

// The drawing passed its budget; `what` is the message for the user.
class TooLarge : public std::exception {
public:
    explicit TooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The refusal of a walk that passes `kMaxWalkSteps`, or `kMaxWalkBytes` when `memory`.
std::string too_large(bool memory);

}  // namespace vorn::view
