// The main thread's identity and the watch of Python's signals during a call.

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

Watch::Watch() : scope_(vorn::platform::Interrupt{.poll = &Watch::poll, .context = this}) {}

bool Watch::poll(void* self) {
    auto* watch = static_cast<Watch*>(self);
    // A handler that raised leaves its exception set; the work then ends and the call raises it.
    if (PyErr_CheckSignals() != 0) watch->signalled_ = true;
    return watch->signalled_;
}

void Watch::raise_if_signalled() const {
    if (signalled_) throw pybind11::error_already_set();
}

}  // namespace zuveve
