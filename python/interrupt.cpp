// The main thread's identity, and work without the interpreter lock that looks at Python's
// signals on the main thread.

#include "interrupt.hpp"

#include <pthread.h>

namespace zuveve {

namespace {

// The identity of Python's main thread, as `threading.main_thread().ident` gives it; a forked
// child's main thread is the one that forked, as Python has it.
unsigned long main_ident = 0;

}  // namespace

void note_main_thread() {
    namespace py = pybind11;
    main_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    pthread_atfork(nullptr, nullptr, [] { main_ident = PyThread_get_thread_ident(); });
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_ident; }

Unlocked::Unlocked() {
    // Off the main thread no handler would run: the work looks at nothing of Python's.
    if (on_main_thread()) scope_.emplace(vorn::platform::Interrupt{.poll = &Unlocked::poll, .context = this});
    released_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
    PyEval_RestoreThread(released_);
    // The scope closes after the lock is back: nothing looks at it in between.
}

bool Unlocked::poll(void* self) {
    auto* unlocked = static_cast<Unlocked*>(self);
    if (unlocked->signalled_) return true;
    // The lock is taken for the look only. A handler that raised leaves its exception set on this
    // thread, where the call raises it once the work has ended.
    const PyGILState_STATE state = PyGILState_Ensure();
    unlocked->signalled_ = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return unlocked->signalled_;
}

}  // namespace zuveve
