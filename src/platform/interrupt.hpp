#pragma once
// Stopping long work from outside: a caller (the tool's signal handler, Python's Ctrl-C) asks the
// work on this thread to stop, and the loops that can run long (reading a file, lexing, parsing,
// reading IR and traces) look at the request between pieces of their work. The request is scoped
// to the thread that opened it, so that the layers below need no parameter for it, and runs on
// other threads never see it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vorn::platform {

// What the work on this thread looks at while an `InterruptScope` is open. `stop`, when given,
// is read at each look; `poll`, when given, is called at most once per `kPollEvery` of looks and
// returns true to stop (Python's signal check runs there, on the thread that asked).
struct Interrupt {
    const std::atomic<bool>* stop = nullptr;
    bool (*poll)(void* context) = nullptr;
    void* context = nullptr;
};

inline constexpr std::chrono::milliseconds kPollEvery{20};

// The failure of work that was asked to stop; callers that asked show their own message instead.
inline constexpr std::string_view kStopped = "the work was interrupted";

// Opens an interrupt for the work on this thread until it closes; scopes nest, the inner one wins.
class InterruptScope {
public:
    explicit InterruptScope(const Interrupt& interrupt);
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    ~InterruptScope();

private:
    friend bool interrupted();
    Interrupt interrupt_;
    std::chrono::steady_clock::time_point last_poll_;
    bool stopped_ = false;
    InterruptScope* previous_;
};

// True once the work on this thread was asked to stop (and from then on, until the scope
// closes). Cheap enough to call every few thousand steps of a loop; false when no scope is open.
bool interrupted();

// The steps a loop counts between two looks at `interrupted`.
inline constexpr std::size_t kStepsPerLook = 1024;
// A look is also due once this long has passed since the last, so that a loop whose steps are
// long stops as soon as one whose steps are short.
inline constexpr std::chrono::milliseconds kLookEvery{5};
// How many calls of `stop_asked` pass between two readings of the clock.
inline constexpr std::uint32_t kCallsPerClock = 16;

namespace stop_detail {
inline thread_local std::size_t counted = 0;
inline thread_local std::uint32_t calls = 0;
// The look that a count or the clock makes due.
bool due();
}  // namespace stop_detail

// The one way a loop asks whether to stop: counts `steps` more (a step that does the work of
// many counts as many) and looks at `interrupted` once every `kStepsPerLook` counted steps, or
// once `kLookEvery` has passed, whichever comes first. True when the look finds the work asked to
// stop; a loop that gets true ends at once. Costs an addition and a compare between looks.
inline bool stop_asked(std::size_t steps = 1) {
    stop_detail::counted += steps;
    if (stop_detail::counted < kStepsPerLook && ++stop_detail::calls < kCallsPerClock) return false;
    return stop_detail::due();
}

// Keeps what a stopped piece of work had built, to be freed later rather than while the stop is
// waited for: a large partial result (a program read halfway from a long IR file) can take longer
// to free than a stop may take to land. Each thread keeps its own; the thread's next outermost
// library entry frees them (see `at_entry`), and a process that ends after the stop never does.
void keep_discarded(std::shared_ptr<void> held);
void free_discarded() noexcept;

}  // namespace vorn::platform
