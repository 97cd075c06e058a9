#pragma once
// Stopping long work from outside: a caller (the tool's signal handler, Python's Ctrl-C) asks the
// work on this thread to stop, and the loops that can run long (reading a file, lexing, parsing,
// reading IR and traces) look at the request between pieces of their work. The request is scoped
// to the thread that opened it, so that the layers below need no parameter for it, and runs on
// other threads never see it.

#include <atomic>
#include <chrono>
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

}  // namespace vorn::platform
