#pragma once
// Ctrl-C in the module's calls. Python runs signal handlers on its main thread only, when that
// thread looks (`PyErr_CheckSignals`). A call that holds the interpreter lock (compile, draw,
// from_json, read_trace) looks between pieces of its work, through the library's interrupt; a
// handler that raised ends the work and its exception is raised in place of the call's result.

#include <pybind11/pybind11.h>

#include "platform/interrupt.hpp"

namespace zuveve {

// Notes which thread is Python's main one; called once, when the module is imported. Later calls
// ask `on_main_thread` without importing anything, so they also work while the interpreter shuts
// down (a `__del__` that runs a program).
void note_main_thread();
bool on_main_thread();

// Looks at Python's signals while the work of one call goes on, on this thread, with the
// interpreter lock held.
class Watch {
public:
    Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Raises the exception a signal handler raised during the work, if one did.
    void raise_if_signalled() const;

private:
    static bool poll(void* self);
    bool signalled_ = false;
    vorn::platform::InterruptScope scope_;
};

}  // namespace zuveve
