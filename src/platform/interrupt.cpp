// The interrupt scopes of a thread: the innermost one is the request the work looks at.
#include "platform/interrupt.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/stack_guard.hpp"

namespace vorn::platform {

namespace {

// The stack a poll is given below its caller's frame.
constexpr std::size_t kPollStack = std::size_t{1} << 20;

// The innermost open scope of this thread; it lives in the frame that opened it.
thread_local InterruptScope* current = nullptr;

// When this thread's counted looks last looked.
thread_local std::chrono::steady_clock::time_point last_look{};

}  // namespace

InterruptScope::InterruptScope(const Interrupt& interrupt)
    : interrupt_(interrupt), last_poll_(std::chrono::steady_clock::now()), previous_(current) {
    current = this;
}

InterruptScope::~InterruptScope() { current = previous_; }

bool interrupted() {
    InterruptScope* s = current;
    if (!s) return false;
    if (s->stopped_) return true;
    if (s->interrupt_.stop && s->interrupt_.stop->load(std::memory_order_relaxed)) return s->stopped_ = true;
    if (s->interrupt_.poll) {
        const auto now = std::chrono::steady_clock::now();
        if (now - s->last_poll_ >= kPollEvery) {
            s->last_poll_ = now;
            // The poll may run a caller's code (a Python signal handler) however deep the work
            // that looks: it gets a stack of its own size wherever the work has reached.
            const Interrupt& i = s->interrupt_;
            if (on_more_stack([&i] { return i.poll(i.context); }, kPollStack)) return s->stopped_ = true;
        }
    }
    return false;
}

namespace stop_detail {

bool due() {
    const bool by_count = counted >= kStepsPerLook;
    calls = 0;
    // Without a scope nothing can ask: neither the count nor the clock needs a look.
    if (!current) {
        counted = 0;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!by_count && now - last_look < kLookEvery) return false;
    counted = 0;
    last_look = now;
    return interrupted();
}

}  // namespace stop_detail

namespace {
// Made on a thread's first discard and never destroyed: a process that ends after a stop frees
// nothing at its exit.
thread_local std::vector<std::shared_ptr<void>>* discarded = nullptr;
}  // namespace

void keep_discarded(std::shared_ptr<void> held) {
    if (!discarded) discarded = new std::vector<std::shared_ptr<void>>();
    discarded->push_back(std::move(held));
}

void free_discarded() noexcept {
    if (discarded) std::vector<std::shared_ptr<void>>().swap(*discarded);
}

}  // namespace vorn::platform
