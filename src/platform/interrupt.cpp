// The interrupt scopes of a thread: the innermost one is the request the work looks at.
#include "platform/interrupt.hpp"

namespace vorn::platform {

namespace {

// The innermost open scope of this thread; it lives in the frame that opened it.
thread_local InterruptScope* current = nullptr;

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
            if (s->interrupt_.poll(s->interrupt_.context)) return s->stopped_ = true;
        }
    }
    return false;
}

}  // namespace vorn::platform
