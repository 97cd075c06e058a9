// `run` and the report classes: `Report`, `Observe`, `Gauge` and `Claim` share the run's
// immutable report; `Stage` and `Pool` hold copies of one row each. Their attributes, with their
// docstrings, are the fields the rows' descriptions show in Python (engine/report_fields.hpp).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "docs.hpp"
#include "interrupt.hpp"
#include "lib/run.hpp"
#include "module.hpp"

namespace zuveve {

namespace {

namespace rep = vorn::engine::report;
using SharedReport = std::shared_ptr<const rep::Report>;

// A row of the shared report: one of its observations (the program's or the client's, as `rows`
// says), gauges or claims.
template <class Row>
struct Handle {
    SharedReport report;
    const std::vector<Row> rep::Report::*rows = nullptr;
    std::size_t index = 0;
    const Row& row() const { return ((*report).*rows)[index]; }
};
using Observe = Handle<rep::ObserveReport>;
using Gauge = Handle<rep::GaugeReport>;
using Claim = Handle<rep::ClaimReport>;

// The rows Python reads through a handle on the shared report, by name; it gets the other rows
// (stages, pools) as copies, in a list.
template <class Row>
constexpr bool kByHandle = std::is_same_v<Row, rep::ObserveReport> || std::is_same_v<Row, rep::GaugeReport> ||
                           std::is_same_v<Row, rep::ClaimReport>;

template <class T>
constexpr bool kRowList = false;
template <rep::Described Row>
constexpr bool kRowList<std::vector<Row>> = true;

// The row a Python object reads: its handle's, the report's, or the copy it is.
template <class Row>
const Row& row_of(const Row& row) {
    return row;
}
template <class Row>
const Row& row_of(const Handle<Row>& h) {
    return h.row();
}
const rep::Report& row_of(const Report& r) { return *r.report; }

// A field's value in Python (report_fields.hpp): words as str, a described row as the tuple of
// its attributes, everything else as pybind11 converts it.
template <class T>
py::object to_python(const T& value) {
    return py::cast(value);
}
py::object to_python(rep::ClaimResult r) { return py::str(std::string(rep::word(r))); }
py::object to_python(const vorn::ir::ClaimKind& k) { return py::str(std::string(rep::kind_word(k))); }
template <rep::Described Row>
py::object to_python(const std::optional<Row>& row) {
    if (!row) return py::none();
    py::list items;
    rep::Fields<Row>::each([&](auto field) {
        using F = decltype(field);
        if constexpr ((F::show & rep::kPython) != 0) items.append(to_python(F::of(*row)));
    });
    return py::tuple(items);
}

template <class Row>
py::list copies(const std::vector<Row>& rows) {
    py::list out;
    for (const auto& row : rows) out.append(py::cast(row));
    return out;
}

template <class Row>
py::list copies(const std::vector<const Row*>& rows) {
    py::list out;
    for (const auto* row : rows) out.append(py::cast(*row));
    return out;
}

// A list of rows of the report (field `F`): handles by name, or copies.
template <class F>
py::object rows_to_python(const Report& r) {
    const auto& rows = F::of(*r.report);
    using Row = typename std::remove_cvref_t<decltype(rows)>::value_type;
    if constexpr (kByHandle<Row>) {
        py::dict out;
        for (std::size_t i = 0; i < rows.size(); ++i) out[py::str(rows[i].name)] = py::cast(Handle<Row>{r.report, F::get, i});
        return out;
    } else {
        return copies(rows);
    }
}

// Gives `cls`, whose objects read a `Row`, an attribute with its docstring for each field of the
// row that shows in Python, in the description's order.
template <class Row, class Holder>
void define_fields(py::class_<Holder>& cls) {
    rep::Fields<Row>::each([&](auto field) {
        using F = decltype(field);
        if constexpr ((F::show & rep::kPython) != 0) {
            cls.def_property_readonly(
                field.name,
                [](py::handle self) -> py::object {
                    return out_of_memory_while("reading the report", [&]() -> py::object {
                        const Holder& h = made<Holder>(self);
                        using Value = std::remove_cvref_t<decltype(F::of(row_of(h)))>;
                        if constexpr (kRowList<Value>) {
                            return rows_to_python<F>(h);
                        } else {
                            return to_python(F::of(row_of(h)));
                        }
                    });
                },
                field.doc);
        }
    });
}

// The first row of the list `rows` named `name`, as a new handle, or None.
template <class Row>
py::object first_named(const SharedReport& report, const std::vector<Row> rep::Report::*rows, const std::string& name) {
    const auto& list = (*report).*rows;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) return py::cast(Handle<Row>{report, rows, i});
    }
    return py::none();
}

template <class Row>
py::object copy_or_none(const Row* row) {
    if (!row) return py::none();
    return py::cast(*row);
}

// What to keep of a report instead of the objects themselves.
constexpr std::string_view kKeepTheReport = ": read from it the values to keep (Report.json() gives the whole summary as text)";

std::string name_arg(py::handle name, std::string_view method) { return to_str(name, {method, "name"}); }

void define_report(py::module_& m) {
    py::class_<Report> cls(m, "Report", docs::report);
    refuse_pickling(cls, kKeepTheReport);
    define_fields<rep::Report>(cls);
    cls.def(
           "json",
           [](py::handle self) {
               return out_of_memory_while("writing the report", [&] { return made<Report>(self).report->json(); });
           },
           docs::json)
        .def(
            "observe",
            [](py::handle self, py::object name) {
                const Report& r = made<Report>(self);
                return first_named(r.report, &rep::Report::observes, name_arg(name, "observe"));
            },
            py::arg("name"), docs::observe)
        .def(
            "gauge",
            [](py::handle self, py::object name) {
                const Report& r = made<Report>(self);
                return first_named(r.report, &rep::Report::gauges, name_arg(name, "gauge"));
            },
            py::arg("name"), docs::gauge)
        .def(
            "claim",
            [](py::handle self, py::object name) {
                const Report& r = made<Report>(self);
                return first_named(r.report, &rep::Report::claims, name_arg(name, "claim"));
            },
            py::arg("name"), docs::claim)
        .def(
            "stage",
            [](py::handle self, py::object name) {
                const Report& r = made<Report>(self);
                return copy_or_none(r.report->stage(name_arg(name, "stage")));
            },
            py::arg("name"), docs::stage)
        .def(
            "stages_named",
            [](py::handle self, py::object name) {
                const Report& r = made<Report>(self);
                return copies(r.report->stages_named(name_arg(name, "stages_named")));
            },
            py::arg("name"), docs::stages_named)
        .def(
            "pool",
            [](py::handle self, py::object name) {
                const Report& r = made<Report>(self);
                return copy_or_none(r.report->pool(name_arg(name, "pool")));
            },
            py::arg("name"), docs::pool)
        .def(
            "pools_named",
            [](py::handle self, py::object name) {
                const Report& r = made<Report>(self);
                return copies(r.report->pools_named(name_arg(name, "pools_named")));
            },
            py::arg("name"), docs::pools_named);
}

// A class whose attributes are the fields of `Row`.
template <class Row, class Holder, class... Doc>
void define_row_class(py::module_& m, const char* name, Doc... doc) {
    py::class_<Holder> cls(m, name, doc...);
    refuse_pickling(cls, kKeepTheReport);
    define_fields<Row>(cls);
}

Report run(py::object program) {
    if (!py::isinstance<Program>(program)) wrong_type({"run", "program"}, "Program", program);
    const Program& p = made<Program>(program);
    // The run borrows the IR; this reference keeps it alive whatever Python does meanwhile.
    const auto ir = p.ir;
    const auto base = p.base;
    // The run goes on this thread without the GIL; on the main thread, a signal whose handler
    // raised stops it, and the handler's exception is raised.
    auto report = without_lock([&]() -> std::expected<SharedReport, std::string> {
        auto result = vorn::run_ir(*ir, base);
        if (!result) return std::unexpected(std::move(result.error()));
        return std::make_shared<const rep::Report>(std::move(*result));
    });
    if (!report) raise_value_error(report.error());
    return Report{std::move(*report)};
}

}  // namespace

void define_report_classes(py::module_& m) {
    define_report(m);
    define_row_class<rep::ObserveReport, Observe>(m, "Observe", docs::observe_class);
    define_row_class<rep::GaugeReport, Gauge>(m, "Gauge", docs::gauge_class);
    define_row_class<rep::ClaimReport, Claim>(m, "Claim", docs::claim_class);
    define_row_class<rep::StageReport, rep::StageReport>(m, "Stage");
    define_row_class<rep::PoolReport, rep::PoolReport>(m, "Pool");
}

void define_run(py::module_& m) { m.def("run", while_doing("running", &run), py::arg("program"), docs::run); }

}  // namespace zuveve
