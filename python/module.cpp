// The extension module `zuveve`. Its initialisation registers the classes, the functions and the
// constants, and nothing else runs at import time.

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "interrupt.hpp"
#include "ir/program.hpp"
#include "module.hpp"
#include "platform/version.hpp"

namespace {

// The version of the report's layout, as `vorn run --json` writes it.
constexpr int kReportVersion = 1;

}  // namespace

PYBIND11_MODULE(zuveve, m) {
    namespace py = pybind11;
    // Every docstring carries its own text signature; pybind11's would come first and hide it.
    py::options options;
    options.disable_function_signatures();

    zuveve::register_errors();
    zuveve::ready_to_throw();
    zuveve::note_main_thread();

    zuveve::define_program_class(m);
    zuveve::define_rng_class(m);
    zuveve::define_report_classes(m);

    zuveve::define_compile(m);
    zuveve::define_run(m);
    zuveve::define_read_trace(m);
    zuveve::define_draw(m);

    m.attr("IR_VERSION") = py::int_(vorn::ir::kIrVersion);
    m.attr("REPORT_VERSION") = py::int_(kReportVersion);
    m.attr("__version__") = py::str(std::string(vorn::kVersion));
}
