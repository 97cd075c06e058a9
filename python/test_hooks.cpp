// A test-only module: it reaches the error translation of `zuveve` with a broken internal
// invariant, which no valid input can cause, with and without the interpreter lock; and it gives
// the descriptions of the report's rows, for a test that reads every field both ways; and it
// times the switch onto the stack segments deep work moves onto.

#include <chrono>
#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "engine/report.hpp"
#include "platform/assert.hpp"
#include "platform/stack_guard.hpp"

namespace {

namespace rep = vorn::engine::report;

// The fields of `Row` in order, each as a dict: its name, and whether it shows in JSON, in
// Python, as the JSON key its row is held under, and whether the JSON leaves it out when empty.
template <class Row>
pybind11::list report_fields() {
    pybind11::list out;
    rep::Fields<Row>::each([&](auto field) {
        using F = decltype(field);
        pybind11::dict d;
        d["name"] = field.name;
        d["json"] = (F::show & rep::kJson) != 0;
        d["python"] = (F::show & rep::kPython) != 0;
        d["key"] = (F::show & rep::kKey) != 0;
        d["if_any"] = (F::show & rep::kIfAny) != 0;
        out.append(d);
    });
    return out;
}

}  // namespace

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
    // The description of each report class's row, by the class's name (OverCap: a pool's
    // `over_cap`).
    m.def("report_fields", [] {
        py::dict out;
        out["Report"] = report_fields<rep::Report>();
        out["Observe"] = report_fields<rep::ObserveReport>();
        out["Gauge"] = report_fields<rep::GaugeReport>();
        out["Claim"] = report_fields<rep::ClaimReport>();
        out["Stage"] = report_fields<rep::StageReport>();
        out["Pool"] = report_fields<rep::PoolReport>();
        out["OverCap"] = report_fields<rep::OverCap>();
        return out;
    });
    // The seconds one switch onto a stack segment and back takes, over `n` switches.
    m.def("switch_seconds", [](std::size_t n) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t sum = 0;
        // Each call goes onto the thread's segment, however much stack is left here.
        for (std::size_t i = 0; i < n; ++i) sum += vorn::platform::testing::on_next_segment([i] { return i & 1; });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (sum != n / 2) VORN_FATAL("a switch lost its value");
        return took.count() / static_cast<double>(n == 0 ? 1 : n);
    });
    // A message of the library as the module says it.
    m.def("in_python_words", [](const std::string& message) { return zuveve::in_python_words(message); });
    m.def("path", [](py::object x) { return py::bytes(zuveve::to_path(x, {"path", "x"}).native()); });
}
