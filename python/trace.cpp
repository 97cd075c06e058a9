// `read_trace`: a trace file's sessions as Python lists.

#include <cstddef>
#include <initializer_list>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "docs.hpp"
#include "interrupt.hpp"
#include "lib/run.hpp"
#include "module.hpp"

namespace zuveve {

namespace {

// A new list of `size` empty slots that the collector does not track: no other thread can reach
// it (not through `gc.get_objects()` either) until `shown` tracks it, full. The lock is given up
// while the lists are filled, and an empty slot read by another thread would crash it.
py::list hidden_list(std::size_t size) {
    auto list = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) throw py::error_already_set();
    PyObject_GC_UnTrack(list.ptr());
    return list;
}

// Tracks a list `hidden_list` made, once every slot is filled.
void shown(PyObject* list) { PyObject_GC_Track(list); }

// A turn's four numbers as a new tuple of floats; Python's MemoryError when it cannot be made.
PyObject* turn_tuple(std::initializer_list<double> values) {
    auto tuple = py::reinterpret_steal<py::tuple>(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!tuple) throw py::error_already_set();
    // Floats only: it can hold no cycle, so the collector need never look at it (as it decides
    // itself for such tuples, once it has looked).
    PyObject_GC_UnTrack(tuple.ptr());
    Py_ssize_t i = 0;
    for (const double v : values) {
        PyObject* number = PyFloat_FromDouble(v);
        if (!number) throw py::error_already_set();
        PyTuple_SET_ITEM(tuple.ptr(), i++, number);
    }
    return tuple.release().ptr();
}

py::list read_trace(py::object path) {
    const auto file = to_path(path, {"read_trace", "path"});
    // Read without the lock: a FIFO may keep the reading waiting. The reading looks at Ctrl-C as
    // it goes (see `without_lock`).
    auto corpus = without_lock([&] { return vorn::read_trace(file); });
    if (!corpus) raise_value_error(corpus.error());
    // The lists need the lock; a large trace's take long enough to make, so the lock is given up
    // now and then for the other threads, and on the main thread Ctrl-C is looked at as often.
    // Every list made here stays untracked until the whole result is full: no other thread sees
    // an empty slot, and the collector, which runs as the objects are made, never walks them
    // meanwhile (the collector is left as it is: another thread may turn it on or off while the
    // lock is given up). A signal handler that raises ends the making: the lists made so far are
    // freed as they are (an empty slot is nothing to free) and its exception is the call's.
    const auto& read = corpus->sessions;
    py::list sessions = hidden_list(read.size());
    LockYield yield;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto& turns = read[i].turns;
        py::list out = hidden_list(turns.size());
        for (std::size_t j = 0; j < turns.size(); ++j) {
            const auto& t = turns[j];
            PyObject* turn = turn_tuple({t.new_tokens, t.out_tokens, t.think, t.forced});
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(j), turn);
            if (yield.tick()) throw py::error_already_set();
        }
        PyList_SET_ITEM(sessions.ptr(), static_cast<Py_ssize_t>(i), out.release().ptr());
        if (yield.tick()) throw py::error_already_set();
    }
    // Full: the lists are the collector's, as any list is.
    for (std::size_t i = 0; i < read.size(); ++i) shown(PyList_GET_ITEM(sessions.ptr(), static_cast<Py_ssize_t>(i)));
    shown(sessions.ptr());
    // The corpus is freed without the lock too. The result is made: a Ctrl-C that comes now is
    // left for the interpreter to raise once the call has returned, rather than thrown away with
    // the lists it would then have to free.
    without_lock_or_signals([&] { const auto gone = std::move(*corpus); });
    return sessions;
}

}  // namespace

void define_read_trace(py::module_& m) {
    m.def("read_trace", while_doing("reading the trace", &read_trace), py::arg("path"), docs::read_trace);
}

}  // namespace zuveve
