// The extension module `zuveve`. Its initialisation registers the classes, the functions and the
// constants, and nothing else runs at import time.

#include <cxxabi.h>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "interrupt.hpp"
#include "ir/program.hpp"
#include "module.hpp"
#include "platform/version.hpp"

namespace {

// The version of the report's layout, as `vorn run --json` writes it.
constexpr int kReportVersion = 1;

// The constructor of pybind11's base of the module's classes. That base makes no object of its
// own: called directly (`zuveve.Rng.__base__()`), its constructor throws through the interpreter's
// C code, which ends the process. `guarded_base_new` raises TypeError instead.
newfunc base_new = nullptr;

PyObject* guarded_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        return base_new(type, args, kwargs);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
}

void guard_base_class() {
    auto* base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    if (base->tp_new == &guarded_base_new) return;
    base_new = base->tp_new;
    base->tp_new = &guarded_base_new;
}

}  // namespace

PYBIND11_MODULE(zuveve, m) {
    namespace py = pybind11;
    // Every docstring carries its own text signature; pybind11's would come first and hide it.
    py::options options;
    options.disable_function_signatures();

    zuveve::register_errors();
    zuveve::ready_to_throw();
    guard_base_class();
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
