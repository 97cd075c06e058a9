// `read_trace`: a trace file's sessions as Python lists.

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "docs.hpp"
#include "interrupt.hpp"
#include "lib/run.hpp"
#include "module.hpp"

namespace zuveve {

namespace {

py::list read_trace(py::object path) {
    const auto file = to_path(path, {"read_trace", "path"});
    // Read without the lock: a FIFO may keep the reading waiting.
    auto corpus = without_lock([&] { return vorn::read_trace(file); });
    if (!corpus) raise_value_error(corpus.error());
    py::list sessions;
    for (const auto& session : corpus->sessions) {
        py::list turns;
        for (const auto& t : session.turns) {
            turns.append(py::make_tuple(t.new_tokens, t.out_tokens, t.think, t.forced));
        }
        sessions.append(std::move(turns));
    }
    return sessions;
}

}  // namespace

void define_read_trace(py::module_& m) {
    m.def("read_trace", &read_trace, py::arg("path"), docs::read_trace);
}

}  // namespace zuveve
