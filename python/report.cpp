// `run` and the report classes: `Report`, `Observe`, `Gauge` and `Claim` share the run's
// immutable report; `Stage` and `Pool` hold copies of one row each.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "docs.hpp"
#include "lib/run.hpp"
#include "module.hpp"

namespace zuveve {

namespace {

namespace rep = vorn::engine::report;
using Shared = std::shared_ptr<const rep::Report>;

// One observation: the program's (`client` false) or the client's.
struct Observe {
    Shared report;
    std::size_t index = 0;
    bool client = false;
    const rep::ObserveReport& row() const {
        return client ? report->client[index] : report->observes[index];
    }
};

struct Gauge {
    Shared report;
    std::size_t index = 0;
    const rep::GaugeReport& row() const { return report->gauges[index]; }
};

struct Claim {
    Shared report;
    std::size_t index = 0;
    const rep::ClaimReport& row() const { return report->claims[index]; }
};

// The first entry of `rows` named `name`, as a new object of type T, or None.
template <class T, class Rows>
py::object first_named(const Shared& report, const Rows& rows, const std::string& name) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name == name) return py::cast(T{report, i});
    }
    return py::none();
}

// Every entry keyed by name, in the report's order.
template <class T, class Rows>
py::dict by_name(const Shared& report, const Rows& rows) {
    py::dict out;
    for (std::size_t i = 0; i < rows.size(); ++i) out[py::str(rows[i].name)] = py::cast(T{report, i});
    return out;
}

py::dict observes_by_name(const Shared& report, bool client) {
    const auto& rows = client ? report->client : report->observes;
    py::dict out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out[py::str(rows[i].name)] = py::cast(Observe{report, i, client});
    }
    return out;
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

template <class Row>
py::object copy_or_none(const Row* row) {
    if (!row) return py::none();
    return py::cast(*row);
}

std::string name_arg(py::handle name, std::string_view method) { return to_str(name, {method, "name"}); }

void define_report(py::module_& m) {
    py::class_<Report>(m, "Report", docs::report)
        .def_property_readonly("horizon", [](const Report& r) { return r.report->horizon; })
        .def_property_readonly("end", [](const Report& r) { return r.report->end; })
        .def_property_readonly("warmup", [](const Report& r) { return r.report->warmup; })
        .def_property_readonly("seed", [](const Report& r) { return r.report->seed; })
        .def_property_readonly("events", [](const Report& r) { return r.report->events; })
        .def_property_readonly("arrivals", [](const Report& r) { return r.report->arrivals; })
        .def_property_readonly("ended", [](const Report& r) { return r.report->ended; })
        .def_property_readonly("turns", [](const Report& r) { return r.report->turns; })
        .def_property_readonly("mean_live", [](const Report& r) { return r.report->mean_live; })
        .def_property_readonly(
            "vorn_version", [](const Report&) { return std::string(rep::kVersion); }, docs::vorn_version)
        .def_property_readonly(
            "observes", [](const Report& r) { return observes_by_name(r.report, false); }, docs::observes)
        .def_property_readonly(
            "client", [](const Report& r) { return observes_by_name(r.report, true); }, docs::client)
        .def_property_readonly(
            "gauges", [](const Report& r) { return by_name<Gauge>(r.report, r.report->gauges); },
            docs::gauges)
        .def_property_readonly(
            "claims", [](const Report& r) { return by_name<Claim>(r.report, r.report->claims); },
            docs::claims)
        .def_property_readonly(
            "stages", [](const Report& r) { return copies(r.report->stages); }, docs::stages)
        .def_property_readonly("pools", [](const Report& r) { return copies(r.report->pools); })
        .def("json", [](const Report& r) { return r.report->json(); }, docs::json)
        .def(
            "observe",
            [](const Report& r, py::object name) {
                return first_named<Observe>(r.report, r.report->observes, name_arg(name, "observe"));
            },
            py::arg("name"), docs::observe)
        .def(
            "gauge",
            [](const Report& r, py::object name) {
                return first_named<Gauge>(r.report, r.report->gauges, name_arg(name, "gauge"));
            },
            py::arg("name"), docs::gauge)
        .def(
            "claim",
            [](const Report& r, py::object name) {
                return first_named<Claim>(r.report, r.report->claims, name_arg(name, "claim"));
            },
            py::arg("name"), docs::claim)
        .def(
            "stage",
            [](const Report& r, py::object name) {
                return copy_or_none(r.report->stage(name_arg(name, "stage")));
            },
            py::arg("name"), docs::stage)
        .def(
            "stages_named",
            [](const Report& r, py::object name) {
                return copies(r.report->stages_named(name_arg(name, "stages_named")));
            },
            py::arg("name"), docs::stages_named)
        .def(
            "pool",
            [](const Report& r, py::object name) {
                return copy_or_none(r.report->pool(name_arg(name, "pool")));
            },
            py::arg("name"), docs::pool)
        .def(
            "pools_named",
            [](const Report& r, py::object name) {
                return copies(r.report->pools_named(name_arg(name, "pools_named")));
            },
            py::arg("name"), docs::pools_named);
}

void define_observe(py::module_& m) {
    py::class_<Observe>(m, "Observe", docs::observe_class)
        .def_property_readonly("name", [](const Observe& o) { return o.row().name; })
        .def_property_readonly("count", [](const Observe& o) { return o.row().count; })
        .def_property_readonly("mean", [](const Observe& o) { return o.row().mean; })
        .def_property_readonly("ci", [](const Observe& o) { return o.row().ci; }, docs::observe_ci)
        .def_property_readonly("cv2", [](const Observe& o) { return o.row().cv2; })
        .def_property_readonly("p99", [](const Observe& o) { return o.row().p99; })
        .def_property_readonly("samples", [](const Observe& o) {
            py::list out;
            for (double x : o.row().samples) out.append(x);
            return out;
        })
        .def_property_readonly("times", [](const Observe& o) {
            py::list out;
            for (const auto& s : o.row().stamps) out.append(s.time);
            return out;
        })
        .def_property_readonly("sessions", [](const Observe& o) {
            py::list out;
            for (const auto& s : o.row().stamps) out.append(s.session);
            return out;
        })
        .def_property_readonly("turns", [](const Observe& o) {
            py::list out;
            for (const auto& s : o.row().stamps) out.append(s.turn);
            return out;
        });
}

void define_gauge(py::module_& m) {
    py::class_<Gauge>(m, "Gauge", docs::gauge_class)
        .def_property_readonly("name", [](const Gauge& g) { return g.row().name; })
        .def_property_readonly("mean", [](const Gauge& g) { return g.row().mean; }, docs::gauge_mean)
        .def_property_readonly("ci", [](const Gauge& g) { return g.row().ci; }, docs::gauge_ci)
        .def_property_readonly("min", [](const Gauge& g) { return g.row().min; })
        .def_property_readonly("max", [](const Gauge& g) { return g.row().max; })
        .def_property_readonly("times", [](const Gauge& g) {
            py::list out;
            for (const auto& [time, value] : g.row().points) out.append(time);
            return out;
        })
        .def_property_readonly("values", [](const Gauge& g) {
            py::list out;
            for (const auto& [time, value] : g.row().points) out.append(value);
            return out;
        });
}

void define_claim(py::module_& m) {
    py::class_<Claim>(m, "Claim", docs::claim_class)
        .def_property_readonly("name", [](const Claim& c) { return c.row().name; })
        .def_property_readonly(
            "kind", [](const Claim& c) { return std::string(rep::kind_word(c.row().kind)); },
            docs::claim_kind)
        .def_property_readonly(
            "result", [](const Claim& c) { return std::string(rep::word(c.row().result)); },
            docs::claim_result)
        .def_property_readonly("checked", [](const Claim& c) { return c.row().checked; },
                               docs::claim_checked)
        .def_property_readonly("failures", [](const Claim& c) { return c.row().failures; })
        .def_property_readonly("first", [](const Claim& c) { return c.row().first; }, docs::claim_first)
        .def_property_readonly("note", [](const Claim& c) { return c.row().note; }, docs::claim_note);
}

void define_stage(py::module_& m) {
    using S = rep::StageReport;
    py::class_<S>(m, "Stage")
        .def_property_readonly("name", [](const S& s) { return s.name; })
        .def_property_readonly("index", [](const S& s) { return s.index; }, docs::stage_index)
        .def_property_readonly("mean_number", [](const S& s) { return s.mean_number; },
                               docs::stage_mean_number)
        .def_property_readonly("utilization", [](const S& s) { return s.utilization; },
                               docs::stage_utilization)
        .def_property_readonly("completed", [](const S& s) { return s.completed; })
        .def_property_readonly("throughput", [](const S& s) { return s.throughput; })
        .def_property_readonly("mean_wait", [](const S& s) { return s.mean_wait; })
        .def_property_readonly("mean_service", [](const S& s) { return s.mean_service; })
        .def_property_readonly("iterations", [](const S& s) { return s.iterations; },
                               docs::stage_iterations)
        .def_property_readonly("prefill_only", [](const S& s) { return s.prefill_only; },
                               docs::stage_prefill_only)
        .def_property_readonly("decode_only", [](const S& s) { return s.decode_only; })
        .def_property_readonly("mixed", [](const S& s) { return s.mixed; })
        .def_property_readonly("mean_decodes", [](const S& s) { return s.mean_decodes; },
                               docs::stage_mean_decodes)
        .def_property_readonly("mean_decode_batch", [](const S& s) { return s.mean_decode_batch; },
                               docs::stage_mean_decode_batch)
        .def_property_readonly("mean_decode_step", [](const S& s) { return s.mean_decode_step; })
        .def_property_readonly("mean_itl", [](const S& s) { return s.mean_itl; }, docs::stage_mean_itl)
        .def_property_readonly("itl_p50", [](const S& s) { return s.itl_p50; })
        .def_property_readonly("itl_p99", [](const S& s) { return s.itl_p99; })
        .def_property_readonly("idle_with_work", [](const S& s) { return s.idle_with_work; },
                               docs::stage_idle_with_work);
}

void define_pool(py::module_& m) {
    using P = rep::PoolReport;
    py::class_<P>(m, "Pool")
        .def_property_readonly("name", [](const P& p) { return p.name; })
        .def_property_readonly("index", [](const P& p) { return p.index; }, docs::pool_index)
        .def_property_readonly("mean_used", [](const P& p) { return p.mean_used; })
        .def_property_readonly("mean_cached", [](const P& p) { return p.mean_cached; })
        .def_property_readonly("mean_queue", [](const P& p) { return p.mean_queue; })
        .def_property_readonly("mean_holders", [](const P& p) { return p.mean_holders; })
        .def_property_readonly("mean_wait", [](const P& p) { return p.mean_wait; })
        .def_property_readonly("admissions", [](const P& p) { return p.admissions; })
        .def_property_readonly("evicted_entries", [](const P& p) { return p.evicted_entries; })
        .def_property_readonly("evicted_units", [](const P& p) { return p.evicted_units; })
        .def_property_readonly("preemptions", [](const P& p) { return p.preemptions; })
        .def_property_readonly("spills", [](const P& p) { return p.spills; })
        .def_property_readonly("rejected", [](const P& p) { return p.rejected; })
        .def_property_readonly("stuck", [](const P& p) { return p.stuck; }, docs::pool_stuck)
        .def_property_readonly(
            "over_cap",
            [](const P& p) -> py::object {
                if (!p.over_cap) return py::none();
                return py::make_tuple(p.over_cap->queue, p.over_cap->need);
            },
            docs::pool_over_cap)
        .def_property_readonly("growing_at_end", [](const P& p) { return p.growing_at_end; },
                               docs::pool_growing_at_end)
        .def_property_readonly("growing_stalled", [](const P& p) { return p.growing_stalled; },
                               docs::pool_growing_stalled);
}

Report run(py::object program) {
    if (!py::isinstance<Program>(program)) wrong_type({"run", "program"}, "Program", program);
    const Program& p = program.cast<const Program&>();
    // The run borrows the IR; this reference keeps it alive whatever Python does meanwhile.
    const auto ir = p.ir;
    const auto base = p.base;
    std::optional<std::expected<rep::Report, std::string>> result;
    {
        py::gil_scoped_release unlocked;
        result.emplace(vorn::run_ir(*ir, base));
    }
    if (!*result) raise_value_error(result->error());
    return Report{std::make_shared<const rep::Report>(std::move(**result))};
}

}  // namespace

void define_report_classes(py::module_& m) {
    define_report(m);
    define_observe(m);
    define_gauge(m);
    define_claim(m);
    define_stage(m);
    define_pool(m);
}

void define_run(py::module_& m) { m.def("run", &run, py::arg("program"), docs::run); }

}  // namespace zuveve
