#include "convert.hpp"

#include <cxxabi.h>

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ir/json/document.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"

namespace zuveve {

std::string type_name(py::handle obj) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__name__");
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    std::string out = "?";
    if (PyUnicode_Check(name)) {
        Py_ssize_t size = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(name, &size)) {
            // A class may be named anything: its name is shown as every word a message echoes.
            out = vorn::platform::clipped(std::string_view(text, static_cast<std::size_t>(size)));
        } else {
            PyErr_Clear();
        }
    }
    Py_DECREF(name);
    return out;
}

namespace {

// Raises `type` with the whole message: its text may hold NUL characters (a path read from an
// IR file), which a C string would cut.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    // A signal handler that raised while the work went on (Ctrl-C) ended it: its exception is the
    // call's, not the failure the stopped work reports.
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw py::error_already_set();
}

}  // namespace

namespace {

// The parts of the library's messages that speak of the tool or of the library's names, and what
// a Python caller reads in their place.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kToolWords{{
    {"no horizon: supply --horizon T, --instance FILE, or Overrides.horizon",
     "no horizon: give compile() the keyword `horizon` (the simulated seconds a run stops at)"},
    {"supply --horizon T (and --warmup, --seed, --arrivals) or --instance FILE;",
     "give them to compile() as the keywords `horizon` (and `warmup`, `seed`, `arrivals`);"},
    {"`--workload W.vn` (zuveve: `workload=`)", "compile()'s keyword `workload` (or `workload_source`)"},
    {"--workload pairs a .vn deployment with a workload file; an IR is a whole program already",
     "a workload (`workload` or `workload_source`) pairs with a .vn deployment; an IR file is a whole "
     "program already"},
}};

}  // namespace

std::string in_python_words(std::string message) {
    for (const auto& [tool, python] : kToolWords) {
        for (auto at = message.find(tool); at != std::string::npos; at = message.find(tool, at + python.size())) {
            message.replace(at, tool.size(), python);
        }
    }
    return message;
}

void raise_value_error(const std::string& message) { raise(PyExc_ValueError, in_python_words(message)); }

void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

void raise_overflow_error(const std::string& message) { raise(PyExc_OverflowError, message); }

void wrong_type(Arg arg, std::string_view expected, py::handle got) {
    raise_type_error(fmt::format("{}() argument '{}' must be {}, not {}", arg.function, arg.name,
                                 expected, type_name(got)));
}

std::uint64_t to_unsigned(py::handle obj, Arg arg, std::uint64_t min, std::uint64_t max) {
    // Floats have no __index__, so they are refused here rather than truncated.
    if (!PyLong_Check(obj.ptr()) && !PyIndex_Check(obj.ptr())) wrong_type(arg, "int", obj);
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
    } else if (value >= min && value <= max) {
        return value;
    }
    raise_overflow_error(fmt::format("{}() argument '{}' must be an int from {} to {}, not {}", arg.function,
                                     arg.name, min, max, py::str(index).cast<std::string>()));
}

std::uint64_t to_u64(py::handle obj, Arg arg) {
    return to_unsigned(obj, arg, 0, std::numeric_limits<std::uint64_t>::max());
}

std::uint32_t to_u32(py::handle obj, Arg arg) {
    return static_cast<std::uint32_t>(to_unsigned(obj, arg, 0, std::numeric_limits<std::uint32_t>::max()));
}

double to_f64(py::handle obj, Arg arg) {
    if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    const double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            wrong_type(arg, "float", obj);
        }
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise_overflow_error(fmt::format("{}() argument '{}' is too large for a float",
                                             arg.function, arg.name));
        }
        throw py::error_already_set();
    }
    return value;
}

std::string_view to_str_view(py::handle obj, Arg arg) {
    if (!PyUnicode_Check(obj.ptr())) wrong_type(arg, "str", obj);
    Py_ssize_t size = 0;
    // The UTF-8 form is the str's own (made once and kept with it).
    const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!text) throw py::error_already_set();
    return {text, static_cast<std::size_t>(size)};
}

std::string to_str(py::handle obj, Arg arg) { return std::string(to_str_view(obj, arg)); }

bool is_path_like(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return true;
    return !PyBytes_Check(obj.ptr()) && PyObject_HasAttrString(
        reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__fspath__");
}

std::filesystem::path to_path(py::handle obj, Arg arg) {
    if (!is_path_like(obj)) wrong_type(arg, "str or os.PathLike", obj);
    py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
    if (!fs) throw py::error_already_set();
    // A str becomes the file system's bytes (undecodable bytes come back through the
    // surrogateescape handler); a PathLike may give bytes directly.
    py::object bytes = PyBytes_Check(fs.ptr())
                           ? fs
                           : py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!bytes) throw py::error_already_set();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    std::string native(data, static_cast<std::size_t>(size));
    // The operating system would read the path only up to its first NUL: another file.
    if (native.find('\0') != std::string::npos) {
        raise_value_error(fmt::format("{}() argument '{}': embedded null byte", arg.function, arg.name));
    }
    return std::filesystem::path(std::move(native));
}

std::optional<std::uint64_t> to_opt_u64(py::handle obj, Arg arg) {
    if (obj.is_none()) return std::nullopt;
    return to_u64(obj, arg);
}

std::optional<std::uint64_t> to_opt_count(py::handle obj, Arg arg) {
    if (obj.is_none()) return std::nullopt;
    return to_unsigned(obj, arg, 1, std::numeric_limits<std::uint64_t>::max());
}

std::optional<double> to_opt_f64(py::handle obj, Arg arg) {
    if (obj.is_none()) return std::nullopt;
    return to_f64(obj, arg);
}

std::optional<double> to_opt_seconds(py::handle obj, Arg arg, bool above_zero) {
    const auto seconds = to_opt_f64(obj, arg);
    if (!seconds || (std::isfinite(*seconds) && (above_zero ? *seconds > 0 : *seconds >= 0))) return seconds;
    raise_value_error(fmt::format("{}() argument '{}' must be a finite number of seconds {}, not {}", arg.function,
                                  arg.name, above_zero ? "above 0" : "from 0",
                                  py::repr(py::float_(*seconds)).cast<std::string>()));
}

std::optional<std::string> to_opt_str(py::handle obj, Arg arg) {
    if (obj.is_none()) return std::nullopt;
    return to_str(obj, arg);
}

std::optional<std::string_view> to_opt_str_view(py::handle obj, Arg arg) {
    if (obj.is_none()) return std::nullopt;
    return to_str_view(obj, arg);
}

std::optional<std::filesystem::path> to_opt_path(py::handle obj, Arg arg) {
    if (obj.is_none()) return std::nullopt;
    return to_path(obj, arg);
}

namespace {

// A class's name without its module's: "Program" for "zuveve.Program".
std::string_view short_name(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

void not_of_class(const char* cls, py::handle got) {
    raise_type_error(fmt::format("expected a {} object, not {}", short_name(cls), type_name(got)));
}

void not_made(py::handle self) {
    raise_type_error(fmt::format("this {} object was not made by zuveve (an object that `__new__` alone "
                                 "made holds nothing); the module's calls make its objects",
                                 type_name(self)));
}

void not_picklable(py::handle self, std::string_view hint) {
    raise_type_error(fmt::format("cannot pickle '{}' object{}", type_name(self), hint));
}

void not_copyable(py::handle self, std::string_view hint) {
    raise_type_error(fmt::format("cannot copy '{}' object{}", type_name(self), hint));
}

void ready_to_throw() {
    // Declared without side effects, so that an unused result would drop the call.
    abi::__cxa_eh_globals* volatile made = abi::__cxa_get_globals();
    static_cast<void>(made);
}

void raise_out_of_memory(const char* doing) {
    // Set with the memory the failed work held freed: its frames are unwound by now.
    PyErr_Format(PyExc_MemoryError, "out of memory while %s", doing);
    throw py::error_already_set();
}

bool bare_memory_error(const py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) return false;
    PyObject* args = PyObject_GetAttrString(e.value().ptr(), "args");
    if (!args) {
        PyErr_Clear();
        return true;
    }
    const bool bare = PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0;
    Py_DECREF(args);
    return bare;
}

void register_errors() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const vorn::Fatal& e) {
            // An internal invariant broke: not a failure of the caller's input, so not ValueError.
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const vorn::platform::StackUnavailable& e) {
            // The stack a deep program needs cannot be had: memory the system refused.
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const vorn::ir::TooLargeForFile& e) {
            // An IR the readers would refuse as too large: a refusal of the program, not a
            // shortage of memory.
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::bad_alloc&) {
            // Python's own form of it, rather than the C++ name of the failure (the module's
            // calls say what ran out; this is for what they did not foresee).
            PyErr_SetString(PyExc_MemoryError, "out of memory");
        } catch (const std::length_error&) {
            // A size no allocation can have (the text names a C++ function).
            PyErr_SetString(PyExc_MemoryError, "out of memory");
        }
    });
}

}  // namespace zuveve
