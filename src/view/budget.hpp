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
// The most bytes of walk states the walk keeps in its records at once.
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
