#pragma once
// The pieces of the `zuveve` module, registered by its initialisation function in a fixed order:
// the classes, then the functions, then the constants.

#include <filesystem>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "engine/report.hpp"
#include "ir/program.hpp"

namespace zuveve {

namespace py = pybind11;

// A compiled program: its IR, never changed once made, and the directory a relative trace is read
// against. The IR is shared so that a run can borrow it without the interpreter lock.
struct Program {
    std::shared_ptr<const vorn::ir::Program> ir;
    std::optional<std::filesystem::path> base;
};

// One run's report, immutable and shared by every object read from it.
struct Report {
    std::shared_ptr<const vorn::engine::report::Report> report;
};

void define_program_class(py::module_& m);
void define_rng_class(py::module_& m);
void define_report_classes(py::module_& m);

void define_compile(py::module_& m);
void define_run(py::module_& m);
void define_read_trace(py::module_& m);
void define_draw(py::module_& m);

}  // namespace zuveve
