// `Program`, `compile` and `draw`: what the caller names (a file or text, with or without a
// workload) and the run settings become one compiled program, or its drawing.

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "docs.hpp"
#include "interrupt.hpp"
#include "ir/json/document.hpp"
#include "lib/compile.hpp"
#include "lib/draw.hpp"
#include "lib/files.hpp"
#include "lib/trace_path.hpp"
#include "module.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"

namespace zuveve {

namespace {

namespace fs = std::filesystem;

using Shared = std::shared_ptr<const vorn::ir::Program>;

// Destroys a compiled program. Whichever thread lets go of the last reference destroys it in
// place, and its trees guard their own recursion; the drop is an entry into the library, so it
// first reads the thread's stack limit as it is now (the main thread's may have been lowered since
// the last call). It never throws: when not even the stack it starts on can be had, the program is
// left undestroyed (a leak) rather than the process brought down.
void drop(const vorn::ir::Program* program) {
    try {
        vorn::platform::at_entry([program] { delete program; });
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

// A compiled program for Python to hold.
std::shared_ptr<const vorn::ir::Program> share(vorn::ir::Program program) {
    return {new vorn::ir::Program(std::move(program)), &drop};
}

// The workload given with a deployment: a file (read when it is taken in) or text.
struct Workload {
    std::string label;
    // The text read from the file, or none when the source was given as text, which is read in
    // place (`source`).
    std::string read;
    std::string_view source;
    std::optional<fs::path> path;
    std::optional<fs::path> dir;

    std::string_view text() const { return path ? std::string_view(read) : source; }

    // Refuses a workload given both ways; with the interpreter lock, before any reading.
    static void check(const std::optional<fs::path>& path, const std::optional<std::string_view>& source) {
        if (path && source) {
            raise_value_error("give the workload as a path or as a source (`workload_source`), not both");
        }
    }

    // The workload taken in (its file read), none when none was given; without the lock.
    static std::expected<std::optional<Workload>, std::string> taken(const std::optional<fs::path>& path,
                                                                     const std::optional<std::string_view>& source) {
        if (source) return Workload{"workload", {}, *source, std::nullopt, std::nullopt};
        if (!path) return std::nullopt;
        auto text = vorn::read_text(*path);
        if (!text) return std::unexpected(vorn::cannot_read(*path, text.error()));
        return Workload{vorn::display(*path), std::move(*text), {}, *path, vorn::directory_of(*path)};
    }
};

// The program given: a file or text.
struct Deployment {
    // A text given is read in place: the caller keeps its str alive.
    std::variant<fs::path, std::string_view> given_as;

    // The program given, or the refusal of what was given, which comes after the workload's
    // own refusals (its file read first).
    static std::expected<Deployment, std::string> given(std::string_view function,
                                                        const std::optional<fs::path>& path,
                                                        const std::optional<std::string_view>& source) {
        if (path.has_value() == source.has_value()) {
            return std::unexpected(fmt::format("{} takes exactly one of a path and a source", function));
        }
        if (path) return Deployment{*path};
        return Deployment{*source};
    }

    // The road by what was given: text or file, with or without a workload. A drawing takes the
    // viewing roads, which need no horizon.
    vorn::Compiled compile(const std::optional<Workload>& workload, const vorn::RunSettings& settings,
                           bool viewing = false) const {
        const auto& paired = viewing ? vorn::compile_paired_inspected : vorn::compile_paired;
        if (const auto* text = std::get_if<std::string_view>(&given_as)) {
            if (!workload) return (viewing ? vorn::compile_inspected : vorn::compile_source)(*text, settings);
            return paired(*text, workload->text(), "deployment", workload->label, settings);
        }
        const auto& path = std::get<fs::path>(given_as);
        if (!workload) return (viewing ? vorn::load_inspected : vorn::load)(path, settings);
        if (workload->path) {
            return (viewing ? vorn::load_paired_inspected : vorn::load_paired)(path, *workload->path, settings);
        }
        if (vorn::is_ir_path(path)) return std::unexpected(std::string(vorn::kPairedIr));
        auto text = vorn::read_text(path);
        if (!text) return std::unexpected(vorn::cannot_read(path, text.error()));
        return paired(*text, workload->text(), vorn::display(path), "workload", settings);
    }
};

// One value of the `sets` dictionary: a number, or expression text.
using SetValue = std::variant<double, std::string>;
using Sets = std::vector<std::pair<std::string, SetValue>>;
using Defs = std::vector<std::pair<std::string, std::string>>;

// A number or a str of the `sets` dictionary.
SetValue set_value(py::handle value, std::string_view function, std::string_view name) {
    if (PyUnicode_Check(value.ptr())) return to_str(value, {function, "sets"});
    const auto* number = Py_TYPE(value.ptr())->tp_as_number;
    const bool numeric = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                         (number && (number->nb_float || number->nb_index));
    if (!numeric) {
        raise_type_error(fmt::format(
            "{}() argument 'sets': the value of `{}` must be a number (an int or a float) or a str "
            "holding an expression, not {}",
            function, vorn::platform::clipped(name), type_name(value)));
    }
    return to_f64(value, {function, "sets"});
}

// A dictionary with str keys, each value converted by `value(name, object)`. The entries are
// taken from a list of their own: converting a value may run Python code (`__float__`) that
// changes the dictionary.
template <class Value, class Convert>
std::vector<std::pair<std::string, Value>> entries(py::handle dict, Arg arg, Convert value) {
    if (!PyDict_Check(dict.ptr())) wrong_type(arg, "dict", dict);
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(dict.ptr()));
    if (!items) throw py::error_already_set();
    std::vector<std::pair<std::string, Value>> out;
    for (auto item : items) {
        const auto entry = py::reinterpret_borrow<py::tuple>(item);
        if (!PyUnicode_Check(entry[0].ptr())) wrong_type(arg, "a dict with str keys", entry[0]);
        std::string name = to_str(entry[0], arg);
        Value converted = value(name, entry[1]);
        out.emplace_back(std::move(name), std::move(converted));
    }
    return out;
}

// The `sets` dictionary, converted: each value a `SetValue`.
Sets to_sets(py::handle sets, std::string_view function) {
    return entries<SetValue>(sets, {function, "sets"}, [&](const std::string& name, py::handle value) {
        return set_value(value, function, name);
    });
}

// The `defs` dictionary, converted: str to str.
Defs to_defs(py::handle defs, std::string_view function) {
    const Arg arg{function, "defs"};
    return entries<std::string>(defs, arg, [&](const std::string&, py::handle value) {
        if (!PyUnicode_Check(value.ptr())) wrong_type(arg, "a dict of str to str", value);
        return to_str(value, arg);
    });
}

// The program-argument values and `def` overrides, `sets` first; each entry is checked as it is
// added, and the first refusal raises. The arguments are all converted before this runs.
void overriding(vorn::RunSettings& settings, const Sets& sets, const Defs& defs) {
    for (const auto& [name, value] : sets) {
        const auto* number = std::get_if<double>(&value);
        auto refused = number ? settings.set_num(name, *number) : settings.set(name, std::get<std::string>(value));
        if (refused) raise_value_error(*refused);
    }
    if (auto refused = settings.define_all(defs)) raise_value_error(*refused);
}

Program compile(py::object path, py::object source, py::object workload, py::object workload_source,
                py::object sets, py::object defs, py::object seed, py::object horizon,
                py::object warmup, py::object arrivals, py::object trace) {
    constexpr std::string_view f = "compile";
    const auto path_ = to_opt_path(path, {f, "path"});
    const auto source_ = to_opt_str_view(source, {f, "source"});
    const auto workload_ = to_opt_path(workload, {f, "workload"});
    const auto workload_source_ = to_opt_str_view(workload_source, {f, "workload_source"});
    const auto sets_ = to_sets(sets, f);
    const auto defs_ = to_defs(defs, f);
    vorn::RunSettings settings;
    settings.seed = to_opt_u64(seed, {f, "seed"});
    settings.horizon = to_opt_seconds(horizon, {f, "horizon"}, true);
    settings.warmup = to_opt_seconds(warmup, {f, "warmup"}, false);
    settings.arrivals = to_opt_count(arrivals, {f, "arrivals"});
    // The trace is named by its bytes, as `path` and `read_trace` name their files.
    if (auto t = to_opt_path(trace, {f, "trace"})) settings.trace = t->native();

    overriding(settings, sets_, defs_);
    Workload::check(workload_, workload_source_);
    const auto deployment = Deployment::given(f, path_, source_);

    // The arguments are all C++ values now: the reading and the compile go on without the lock.
    std::optional<fs::path> base;
    auto compiled = without_lock([&]() -> std::expected<Shared, std::string> {
        auto taken = Workload::taken(workload_, workload_source_);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (!deployment) return std::unexpected(deployment.error());
        // A relative trace is read against: the current directory when the caller names the
        // trace; else the workload file's directory; else the program file's; none for text.
        if (!settings.trace) {
            if (*taken) {
                base = (*taken)->dir;
            } else if (path_) {
                base = vorn::directory_of(*path_);
            }
        }
        auto program = deployment->compile(*taken, settings);
        if (!program) return std::unexpected(std::move(program.error()));
        return share(std::move(*program));
    });
    if (!compiled) raise_value_error(compiled.error());
    return Program{std::move(*compiled), std::move(base)};
}

constexpr char kHoldsWorkload[] = "a compiled Program holds its workload already";
constexpr char kTwoPrograms[] = "draw takes exactly one of a path and a source";

// What `draw` is given as `path`: a compiled program (a subclass too), or a file.
using Drawn = std::variant<const Program*, fs::path>;

std::optional<Drawn> drawn(py::handle path, py::handle program_class) {
    if (path.is_none()) return std::nullopt;
    const int is_program = PyObject_IsInstance(path.ptr(), program_class.ptr());
    if (is_program < 0) throw py::error_already_set();
    if (is_program) return Drawn{&made<Program>(path)};
    if (!is_path_like(path)) {
        raise_type_error(fmt::format("draw() argument 'path': expected a str, an os.PathLike or a Program, not {}",
                                     type_name(path)));
    }
    return Drawn{to_path(path, {"draw", "path"})};
}

std::string draw(py::object path, py::object source, py::object workload, py::object workload_source,
                 py::object sets, py::object defs, py::object format) {
    constexpr std::string_view f = "draw";
    const auto path_ = drawn(path, py::type::of<Program>());
    const auto source_ = to_opt_str_view(source, {f, "source"});
    const auto workload_ = to_opt_path(workload, {f, "workload"});
    const auto workload_source_ = to_opt_str_view(workload_source, {f, "workload_source"});
    const auto sets_ = to_sets(sets, f);
    const auto defs_ = to_defs(defs, f);
    const std::string format_ = to_str(format, {f, "format"});

    vorn::RunSettings settings;
    overriding(settings, sets_, defs_);

    const Program* program = nullptr;
    std::optional<fs::path> file;
    if (path_) {
        if (const auto* given = std::get_if<const Program*>(&*path_)) {
            program = *given;
        } else {
            file = std::get<fs::path>(*path_);
        }
    }
    // A compiled program is drawn from its IR as it stands, as an IR file is: a workload given
    // with it is refused.
    const bool as_compiled = program && !source_;
    if (as_compiled && workload_ && !workload_source_) raise_value_error(kHoldsWorkload);
    Workload::check(workload_, workload_source_);
    // The compiled program's IR, or what is compiled to be drawn.
    Shared held;
    // A compiled program given with a source is two programs.
    auto deployment = program ? std::unexpected(std::string(kTwoPrograms)) : Deployment::given(f, file, source_);
    if (as_compiled) {
        if (workload_source_) raise_value_error(kHoldsWorkload);
        if (auto refused = vorn::refuse_text_overrides(settings); !refused) raise_value_error(refused.error());
        held = program->ir;
    }

    // The arguments are all C++ values now: the reading, the compile and the drawing go on
    // without the lock.
    auto text = without_lock([&]() -> std::expected<std::string, std::string> {
        if (held) return vorn::draw(*held, format_);
        auto taken = Workload::taken(workload_, workload_source_);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (!deployment) return std::unexpected(deployment.error());
        auto compiled = deployment->compile(*taken, settings, true);
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        return vorn::draw(*compiled, format_);
    });
    if (!text) raise_value_error(text.error());
    return std::move(*text);
}

// A large text as a Python str. An ASCII text (an IR's JSON, nearly always) is copied into a
// new str without the interpreter lock, which nothing else can see until it is returned; the
// copy of hundreds of megabytes would otherwise keep other threads waiting.
py::str large_str(const std::string& text) {
    const bool ascii = without_lock([&] {
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    if (!ascii) return py::str(text);
    auto out = py::reinterpret_steal<py::str>(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    if (!out) throw py::error_already_set();
    void* data = PyUnicode_DATA(out.ptr());
    without_lock([&] {
        std::memcpy(data, text.data(), text.size());
        return true;
    });
    return out;
}

}  // namespace

void define_program_class(py::module_& m) {
    py::class_<Program> cls(m, "Program", docs::program);
    refuse_pickling(cls, ": a program is kept as its IR, which to_json() writes and Program.from_json() reads");
    cls.def(
            "to_json",
            [](py::handle self) {
                return out_of_memory_while("writing the IR", [&] {
                    // The IR is written without the lock; this reference keeps it alive meanwhile.
                    // A relative trace is written absolute: the text has no folder to be read from.
                    const Program& program = made<Program>(self);
                    const Shared ir = program.ir;
                    const auto base = program.base;
                    // With the final line break, as `vorn ir` writes the file; a trace path
                    // that is not UTF-8 cannot be written into it.
                    auto text = without_lock([&]() -> std::expected<std::string, std::string> {
                        auto trace = vorn::trace_for_ir(*ir, base, std::nullopt);
                        if (!trace) {
                            if (auto refused = vorn::trace_not_for_ir(*ir)) return std::unexpected(std::move(*refused));
                            return vorn::ir::to_json(*ir) + "\n";
                        }
                        vorn::ir::Program copy = *ir;
                        copy.trace = std::move(*trace);
                        if (auto refused = vorn::trace_not_for_ir(copy)) return std::unexpected(std::move(*refused));
                        return vorn::ir::to_json(copy) + "\n";
                    });
                    if (!text) raise_value_error(text.error());
                    return large_str(*text);
                });
            },
            docs::to_json)
        .def_static(
            "from_json",
            [](py::object s) {
                return out_of_memory_while("reading the IR", [&] {
                    const std::string_view text = to_str_view(s, {"from_json", "s"});
                    auto program = without_lock([&]() -> std::expected<Shared, std::string> {
                        auto read = vorn::ir::from_json(text);
                        if (!read) return std::unexpected(std::move(read.error()));
                        return share(std::move(*read));
                    });
                    if (!program) raise_value_error(program.error());
                    // Read from a string: a relative trace is read from the current directory.
                    return Program{std::move(*program), std::nullopt};
                });
            },
            py::arg("s"), docs::from_json);
}

void define_compile(py::module_& m) {
    m.def("compile", while_doing("compiling", &compile), py::arg("path") = py::none(), py::kw_only(),
          py::arg("source") = py::none(), py::arg("workload") = py::none(),
          py::arg("workload_source") = py::none(), py::arg("sets") = py::dict(),
          py::arg("defs") = py::dict(), py::arg("seed") = py::none(), py::arg("horizon") = py::none(),
          py::arg("warmup") = py::none(), py::arg("arrivals") = py::none(),
          py::arg("trace") = py::none(), docs::compile);
}

void define_draw(py::module_& m) {
    m.def("draw", while_doing("drawing", &draw), py::arg("path") = py::none(), py::kw_only(), py::arg("source") = py::none(),
          py::arg("workload") = py::none(), py::arg("workload_source") = py::none(),
          py::arg("sets") = py::dict(), py::arg("defs") = py::dict(), py::arg("format") = "tikz", docs::draw);
}

}  // namespace zuveve
