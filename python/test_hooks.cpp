// A test-only module: it reaches the error translation of `zuveve` with a broken internal
// invariant, which no valid input can cause, with and without the interpreter lock.

#include <string>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "platform/assert.hpp"

PYBIND11_MODULE(zuveve_test_hooks, m) {
    namespace py = pybind11;
    zuveve::register_errors();
    m.def("fatal", [](const std::string& message) { VORN_FATAL(message); });
    m.def("fatal_unlocked", [](const std::string& message) {
        py::gil_scoped_release unlocked;
        VORN_FATAL(message);
    });
    m.def("u64", [](py::object x) { return zuveve::to_u64(x, {"u64", "x"}); });
    m.def("u32", [](py::object x) { return zuveve::to_u32(x, {"u32", "x"}); });
    m.def("f64", [](py::object x) { return zuveve::to_f64(x, {"f64", "x"}); });
    m.def("path", [](py::object x) { return py::bytes(zuveve::to_path(x, {"path", "x"}).native()); });
}
