#pragma once
// Argument conversion for the module's functions. pybind11's own casters neither name the argument
// in their TypeError nor raise OverflowError for an int out of range, so every argument arrives as
// a plain object and is converted here; each failure names the function and the argument, as
// CPython's own functions do.

#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "ir/json/document.hpp"

namespace zuveve {

namespace py = pybind11;

// Where an argument comes from, for messages: "compile() argument 'seed'".
struct Arg {
    std::string_view function;
    std::string_view name;
};

// The name of an object's type, "?" when it cannot be had.
std::string type_name(py::handle obj);

// The library's messages are shared with the `vorn` tool, and a few of them name its options
// (`--horizon`) or the library's own names (`Overrides.horizon`). `raise_value_error` says those
// parts in the module's words (its keywords) before raising.
std::string in_python_words(std::string message);

[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_overflow_error(const std::string& message);

// "{function}() argument '{name}' must be {expected}, not {type}".
[[noreturn]] void wrong_type(Arg arg, std::string_view expected, py::handle got);

// An int (or an object with __index__, but not a float) from `min` to `max`; OverflowError, with
// the range, for any other int.
std::uint64_t to_unsigned(py::handle obj, Arg arg, std::uint64_t min, std::uint64_t max);
std::uint64_t to_u64(py::handle obj, Arg arg);
std::uint32_t to_u32(py::handle obj, Arg arg);
// A float, or anything float() accepts without parsing text (ints, objects with __float__).
double to_f64(py::handle obj, Arg arg);
// A str.
std::string to_str(py::handle obj, Arg arg);
// A str's text in place, without a copy: valid while the object lives, and readable without the
// interpreter lock (a str never changes). Large program texts are read so, so that the work
// that watches for Ctrl-C starts at once.
std::string_view to_str_view(py::handle obj, Arg arg);
// A str or an os.PathLike, as the file system's bytes.
std::filesystem::path to_path(py::handle obj, Arg arg);
// Whether the object is a str or an os.PathLike.
bool is_path_like(py::handle obj);

// The same with None meaning absent.
std::optional<std::uint64_t> to_opt_u64(py::handle obj, Arg arg);
// A positive count (from 1 to 2^64 - 1), or None.
std::optional<std::uint64_t> to_opt_count(py::handle obj, Arg arg);
std::optional<double> to_opt_f64(py::handle obj, Arg arg);
// A span of simulated time in seconds, or None: a finite float above 0 (`above_zero`, a horizon)
// or from 0 (a warm-up); ValueError, in the words `vorn` uses for its options, for any other.
std::optional<double> to_opt_seconds(py::handle obj, Arg arg, bool above_zero);
std::optional<std::string> to_opt_str(py::handle obj, Arg arg);
std::optional<std::string_view> to_opt_str_view(py::handle obj, Arg arg);
std::optional<std::filesystem::path> to_opt_path(py::handle obj, Arg arg);

// The refusals of `made`, below.
[[noreturn]] void not_of_class(const char* cls, py::handle got);
[[noreturn]] void not_made(py::handle self);

// The object of the module's class `T` that `self` is: raises TypeError for an object of another
// type, and for one made by `__new__` alone, which holds no value (its methods would read memory
// never written). Every method, attribute and function of the module takes its objects so.
template <class T>
T& made(py::handle self) {
    auto* type = py::detail::get_type_info(typeid(T));
    if (!type || !PyObject_TypeCheck(self.ptr(), type->type)) {
        not_of_class(type ? type->type->tp_name : "?", self);
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto held = instance->get_value_and_holder(type, false);
    if (!held.inst || !held.holder_constructed() || !held.value_ptr()) not_made(self);
    return *held.template value_ptr<T>();
}

// Refuses to pickle or copy an object of the module's classes (`self`, of any subclass too): they
// hold the library's values, which pickle's fallback for older protocols would rebuild by calling
// a base class that cannot make one (aborting the interpreter). `hint` says what to do instead,
// or is empty.
[[noreturn]] void not_picklable(py::handle self, std::string_view hint);
[[noreturn]] void not_copyable(py::handle self, std::string_view hint);

// Gives the class `cls` the refusals above as `__reduce__`, `__reduce_ex__`, `__copy__` and
// `__deepcopy__`, so that pickle (every protocol), copy and deepcopy raise TypeError.
template <class Class>
void refuse_pickling(Class& cls, std::string_view hint = {}) {
    cls.def("__reduce__", [hint](py::handle self) { not_picklable(self, hint); },
            "__reduce__($self)\n--\n\nRefused: the module's objects cannot be pickled.")
        .def("__reduce_ex__", [hint](py::handle self, py::handle) { not_picklable(self, hint); },
             py::arg("protocol"), "__reduce_ex__($self, protocol)\n--\n\nRefused: the module's objects cannot be pickled.")
        .def("__copy__", [hint](py::handle self) { not_copyable(self, hint); },
             "__copy__($self)\n--\n\nRefused: the module's objects cannot be copied.")
        .def("__deepcopy__", [hint](py::handle self, py::handle) { not_copyable(self, hint); },
             py::arg("memo"), "__deepcopy__($self, memo)\n--\n\nRefused: the module's objects cannot be copied.");
}

// Makes the C++ runtime's record of exceptions for the calling thread, which it otherwise makes
// when the thread first throws: under memory exhausted, that first throw (of the very bad_alloc to
// report) would find no memory for the record and end the process. Cheap once made.
void ready_to_throw();

// Raises MemoryError saying what ran out: "out of memory while {doing}".
[[noreturn]] void raise_out_of_memory(const char* doing);

// Whether the exception is a MemoryError with no message (Python's own, from an allocation it
// could not make).
bool bare_memory_error(const py::error_already_set& e);

// Runs `call()`, the whole of one of the module's calls, `doing` what it does ("compiling"): memory
// the system refuses, to the library or to Python, is raised as MemoryError saying what ran out
// of it.
template <class F>
auto out_of_memory_while(const char* doing, F&& call) -> decltype(call()) {
    ready_to_throw();
    try {
        return call();
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(doing);
    } catch (const vorn::ir::TooLargeForFile&) {
        // A refusal of the program, which the module raises as ValueError.
        throw;
    } catch (const std::length_error&) {
        // A size no allocation can have.
        raise_out_of_memory(doing);
    } catch (const py::error_already_set& e) {
        if (bare_memory_error(e)) raise_out_of_memory(doing);
        throw;
    }
}

// A module function `f` whose running out of memory says it was `doing` that.
template <class R, class... Args>
auto while_doing(const char* doing, R (*f)(Args...)) {
    return [doing, f](Args... args) -> R { return out_of_memory_while(doing, [&] { return f(std::move(args)...); }); };
}

// Turns the library's fatal assertion into RuntimeError (its message unchanged) for every
// function of the module.
void register_errors();

}  // namespace zuveve
