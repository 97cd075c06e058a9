// `read_trace`: a trace file's sessions as Python lists.

#include <cstddef>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "docs.hpp"
#include "interrupt.hpp"
#include "lib/run.hpp"
#include "module.hpp"

namespace zuveve {

namespace {

// The collector paused while it lives, when it ran. The lists made here hold tuples of floats
// only and make no cycles; a collector pass over millions of them, as they are made, would take
// longer than making them, holding the lock throughout.
class CollectorPaused {
public:
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    bool was_enabled_;
};

py::list read_trace(py::object path) {
    const auto file = to_path(path, {"read_trace", "path"});
    // Read without the lock: a FIFO may keep the reading waiting.
    auto corpus = without_lock([&] { return vorn::read_trace(file); });
    if (!corpus) raise_value_error(corpus.error());
    // The lists need the lock; a large trace's take long enough to make, so the lock is given up
    // now and then for the other threads.
    const CollectorPaused paused;
    py::list sessions(static_cast<py::ssize_t>(corpus->sessions.size()));
    LockYield yield;
    for (std::size_t i = 0; i < corpus->sessions.size(); ++i) {
        const auto& turns = corpus->sessions[i].turns;
        py::list out(static_cast<py::ssize_t>(turns.size()));
        for (std::size_t j = 0; j < turns.size(); ++j) {
            const auto& t = turns[j];
            py::tuple turn = py::make_tuple(t.new_tokens, t.out_tokens, t.think, t.forced);
            // Floats only: it can hold no cycle, so the collector need never look at it (as it
            // decides itself for such tuples, once it has looked).
            PyObject_GC_UnTrack(turn.ptr());
            out[j] = std::move(turn);
        }
        sessions[i] = std::move(out);
        yield.tick();
    }
    // The corpus is freed without the lock too.
    without_lock([&] {
        const auto gone = std::move(*corpus);
        return true;
    });
    return sessions;
}

}  // namespace

void define_read_trace(py::module_& m) {
    m.def("read_trace", &read_trace, py::arg("path"), docs::read_trace);
}

}  // namespace zuveve
