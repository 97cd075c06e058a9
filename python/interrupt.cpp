// The main thread's identity, work without the interpreter lock that looks at Python's signals
// on the main thread, and taking the lock back while the interpreter is finalizing.

#include "interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

namespace zuveve {

namespace {

// The identity of Python's main thread, as `threading.main_thread().ident` gives it; a forked
// child's main thread is the one that forked, as Python has it.
unsigned long main_ident = 0;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The interpreter is going away and this thread may touch nothing of Python's again: it waits
// here until the process ends. Nothing wakes it (`pause` returns only after a signal handler,
// and then it waits again).
[[noreturn]] void park() {
    for (;;) pause();
}

// Whether this thread must not take the lock: the interpreter is finalizing, and the thread that
// finalizes it (the main one, where the script ended) is another.
bool must_park() { return finalizing() && !on_main_thread(); }

// The lock for the signal look; parks as `relock` does.
PyGILState_STATE ensure_lock() {
    if (must_park()) park();
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        // Finalizing began while this thread waited for the lock, and the interpreter is ending
        // the thread: it stays here instead, never unwound through the frames below.
        park();
    }
}

}  // namespace

void note_main_thread() {
    namespace py = pybind11;
    main_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    pthread_atfork(nullptr, nullptr, [] { main_ident = PyThread_get_thread_ident(); });
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_ident; }

void relock(PyThreadState* state) {
    if (must_park()) park();
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Finalizing began while this thread waited for the lock (see `ensure_lock`).
        park();
    }
}

Unlocked::Unlocked() {
    // Off the main thread no handler would run: the work looks at nothing of Python's.
    if (on_main_thread()) scope_.emplace(vorn::platform::Interrupt{.poll = &Unlocked::poll, .context = this});
    released_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
    if (released_) relock();
    // The scope closes after the lock is back: nothing looks at it in between.
}

void Unlocked::relock() {
    PyThreadState* state = released_;
    released_ = nullptr;
    zuveve::relock(state);
}

void Unlocked::last_look() {
    if (!scope_ || signalled_) return;
    signalled_ = PyErr_CheckSignals() != 0;
}

bool Unlocked::poll(void* self) {
    auto* unlocked = static_cast<Unlocked*>(self);
    if (unlocked->signalled_) return true;
    // The lock is taken for the look only. A handler that raised leaves its exception set on this
    // thread, where the call raises it once the work has ended.
    const PyGILState_STATE state = ensure_lock();
    unlocked->signalled_ = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return unlocked->signalled_;
}

}  // namespace zuveve
