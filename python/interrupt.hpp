#pragma once
// The module's calls do their work on the calling thread without the interpreter lock, so that
// other Python threads go on meanwhile (a call waiting on a FIFO blocks only its own thread, and
// calls on several threads proceed in parallel). Python runs signal handlers on its main thread
// only, when that thread looks (`PyErr_CheckSignals`): work called from the main thread takes the
// lock briefly to look, through the library's interrupt, at most once per
// `vorn::platform::kPollEvery`; a handler that raised (Ctrl-C) ends the work and its exception is
// raised in place of the call's result, as is one that raised in a last look once the work ended.
//
// Once the interpreter is finalizing (the script has ended), a thread other than the one that
// finalizes must not take the lock again: the interpreter would end it by unwinding its stack,
// through frames that cannot be unwound (a destructor, a stack segment the deep work runs on).
// Every place the module takes the lock back looks first, and such a thread stays parked for good
// instead; the process ends around it with the script's status.

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "platform/interrupt.hpp"

namespace zuveve {

// Notes which thread is Python's main one; called once, when the module is imported. Later calls
// ask `on_main_thread` without importing anything, so they also work while the interpreter shuts
// down (a `__del__` that runs a program).
void note_main_thread();
bool on_main_thread();

// Takes the interpreter lock back for `state` (given up by `PyEval_SaveThread`), or parks this
// thread for good when the interpreter is finalizing and this thread may not have it.
void relock(PyThreadState* state);

// While it lives, this thread has given up the interpreter lock and, on the main thread, the
// library's interrupt looks at Python's signals. Made with the lock held; `relock` takes it back
// (the destructor does when nothing did).
class Unlocked {
public:
    Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked();

    // Takes the lock back (see `zuveve::relock`).
    void relock();

    // True once a signal handler raised during the work; its exception is set on this thread.
    bool signalled() const { return signalled_; }

    // With the lock back, on the main thread, runs the handlers of signals that came since the
    // last look: a Ctrl-C that came before the work ended (with a refusal, say) between two
    // looks wins over its outcome, as it would had a look come after it.
    void last_look();

private:
    static bool poll(void* self);
    bool signalled_ = false;
    std::optional<vorn::platform::InterruptScope> scope_;
    PyThreadState* released_ = nullptr;
};

// Runs `work()` without the interpreter lock and returns its result. `work` touches no Python
// object: the caller copies its arguments into C++ values first, and builds the result object and
// raises its failures once this returns, with the lock held again. An exception `work` throws is
// thrown again here, with the lock held; a signal handler that raised meanwhile wins over both.
template <class F>
std::invoke_result_t<F&> without_lock(F&& work) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "the work yields a value");
    std::optional<R> result;
    std::exception_ptr thrown;
    bool signalled = false;
    {
        Unlocked unlocked;
        try {
            result.emplace(work());
        } catch (abi::__forced_unwind&) {
            // The thread is being ended: it goes on ending.
            throw;
        } catch (...) {
            thrown = std::current_exception();
        }
        // Taken back here, in a frame the thread may be unwound through, not in a destructor.
        unlocked.relock();
        unlocked.last_look();
        signalled = unlocked.signalled();
    }
    if (signalled) throw pybind11::error_already_set();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
}

// Runs `work()`, which touches no Python object and throws nothing, without the interpreter lock
// and without looking at Python's signals: for work left after a call's result is made (freeing
// what it was made from), where a Ctrl-C is better raised by the interpreter once the call has
// returned than in its place, which would throw the result away.
template <class F>
void without_lock_or_signals(F&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    work();
    relock(state);
}

// Lets other Python threads have the interpreter lock now and then during a long piece of work
// that must hold it (building a large result), and on the main thread runs the handlers of the
// signals that came meanwhile: `tick()`, called often, gives the lock up and takes it back once
// per `kEvery`, and looks at the signals as often.
class LockYield {
public:
    // True when a signal handler raised (Ctrl-C): its exception is set, and the work ends.
    [[nodiscard]] bool tick() {
        if (++count_ % kCheckEvery != 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kEvery) return false;
        // Given up for a moment, not just dropped and taken again: a waiting thread's wake-up
        // takes longer than the retake, and the interpreter counts a retake as a switch, so the
        // waiter would never ask for the lock in earnest.
        PyThreadState* const state = PyEval_SaveThread();
        std::this_thread::sleep_for(kPause);
        relock(state);
        last_ = std::chrono::steady_clock::now();
        return main_ && PyErr_CheckSignals() != 0;
    }

private:
    // Python's own switch interval.
    static constexpr std::chrono::milliseconds kEvery{5};
    static constexpr std::chrono::microseconds kPause{200};
    static constexpr unsigned kCheckEvery = 64;
    unsigned count_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    // Only the main thread runs signal handlers.
    bool main_ = on_main_thread();
};

}  // namespace zuveve
