// `Rng`: the simulator's generator, drawn from Python.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "docs.hpp"
#include "module.hpp"
#include "platform/rng.hpp"

namespace zuveve {

namespace {

using vorn::platform::Rng;

// Unwraps a draw result: an error string is raised as a ValueError through raise_value_error, and
// a value is returned as it is.
template <class T>
T drawn(std::expected<T, std::string> value) {
    if (!value) raise_value_error(value.error());
    return *value;
}

}  // namespace

void define_rng_class(py::module_& m) {
    py::class_<Rng> cls(m, "Rng", docs::rng);
    // Pickling is refused, so a generator and its state cannot be copied out through pickle.
    refuse_pickling(cls);
    // The seed goes through to_u64 with "Rng" and "seed" as the place named in any conversion
    // error.
    cls.def(py::init([](py::object seed) { return Rng(to_u64(seed, {"Rng", "seed"})); }),
             py::arg("seed"), docs::rng_init)
        .def("next_u32", [](py::handle self) { return made<Rng>(self).next_u32(); }, docs::next_u32)
        .def("next_u64", [](py::handle self) { return made<Rng>(self).next_u64(); }, docs::next_u64)
        .def("random_f64", [](py::handle self) { return made<Rng>(self).random_f64(); }, docs::random_f64)
        .def(
            "range_u32",
            [](py::handle self, py::object low, py::object high) {
                Rng& rng = made<Rng>(self);
                // Both bounds are converted before the draw, so a bound that fails to convert
                // raises before the generator is touched.
                const auto lo = to_u32(low, {"range_u32", "low"});
                const auto hi = to_u32(high, {"range_u32", "high"});
                // range_u32 reports bad bounds as an error string rather than throwing; drawn
                // turns that string into a ValueError.
                return drawn(rng.range_u32(lo, hi));
            },
            py::arg("low"), py::arg("high"), docs::range_u32)
        .def(
            "range_u64",
            [](py::handle self, py::object low, py::object high) {
                Rng& rng = made<Rng>(self);
                const auto lo = to_u64(low, {"range_u64", "low"});
                const auto hi = to_u64(high, {"range_u64", "high"});
                // The same path as range_u32 with 64-bit bounds.
                return drawn(rng.range_u64(lo, hi));
            },
            py::arg("low"), py::arg("high"), docs::range_u64)
        .def(
            "range_f64",
            [](py::handle self, py::object low, py::object high) {
                Rng& rng = made<Rng>(self);
                const double lo = to_f64(low, {"range_f64", "low"});
                const double hi = to_f64(high, {"range_f64", "high"});
                // Float bounds go through to_f64 and the same error path as the integer ranges.
                return drawn(rng.range_f64(lo, hi));
            },
            py::arg("low"), py::arg("high"), docs::range_f64);
}

}  // namespace zuveve
