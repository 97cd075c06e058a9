#pragma once
// The result of one run: its totals, one row per observation, client latency, gauge, claim,
// stage and pool, and the run log when one was kept; and the report's JSON text. The rows'
// members come from their descriptions in report_fields.hpp, which `Fields<Row>` gives to the
// writers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/log.hpp"
#include "engine/report_fields.hpp"
#include "ir/program.hpp"

namespace vorn::engine::report {

// When and by whom one observed value was recorded.
struct Stamp {
    double time = 0;
    std::uint64_t session = 0;
    std::uint32_t turn = 0;
    bool operator==(const Stamp&) const = default;
};

// A gauge's (time, value) change points.
using Points = std::vector<std::pair<double, double>>;

struct ObserveReport {
    VORN_REPORT_OBSERVE_FIELDS(VORN_REPORT_MEMBER, VORN_REPORT_NO_MEMBER)
};

struct GaugeReport {
    VORN_REPORT_GAUGE_FIELDS(VORN_REPORT_MEMBER, VORN_REPORT_NO_MEMBER)
};

enum class ClaimResult : std::uint8_t { Holds, Fails, Witnessed, NotWitnessed, NotEvaluated, OutOfScope };
// "holds", "fails", "witnessed", "not_witnessed", "not_evaluated", "out_of_scope".
std::string_view word(ClaimResult r);
// "every_iteration", "some_iteration", "at_end".
std::string_view kind_word(const ir::ClaimKind& k);

struct ClaimReport {
    VORN_REPORT_CLAIM_FIELDS(VORN_REPORT_MEMBER, VORN_REPORT_NO_MEMBER)
};

struct StageReport {
    VORN_REPORT_STAGE_FIELDS(VORN_REPORT_MEMBER, VORN_REPORT_NO_MEMBER)
};

struct OverCap {
    VORN_REPORT_OVER_CAP_FIELDS(VORN_REPORT_MEMBER, VORN_REPORT_NO_MEMBER)
};

struct PoolReport {
    VORN_REPORT_POOL_FIELDS(VORN_REPORT_MEMBER, VORN_REPORT_NO_MEMBER)
};

struct Report {
    VORN_REPORT_FIELDS(VORN_REPORT_MEMBER, VORN_REPORT_NO_MEMBER)

    // The report as one line of compact JSON, keys in a fixed order.
    std::string json() const;

    // The first row named `name` (byte for byte), or nullptr.
    const PoolReport* pool(std::string_view name) const;
    const StageReport* stage(std::string_view name) const;
    // Every row named `name`, in row order.
    std::vector<const PoolReport*> pools_named(std::string_view name) const;
    std::vector<const StageReport*> stages_named(std::string_view name) const;
};

// The values that are worked out from a row rather than kept in it (the lists' D entries).
std::string_view version(const Report& r);                       // the library's `kVersion`
std::vector<double> point_times(const GaugeReport& r);
std::vector<double> point_values(const GaugeReport& r);

// One field of a row: its name and docstring; `Get` is the member pointer or the getter that
// reads it, `Where` the `Show` flags of where it shows (known at compile time, so that a writer
// handles only the fields it shows).
template <auto Get, unsigned Where>
struct Field {
    static constexpr auto get = Get;
    static constexpr unsigned show = Where;
    const char* name;
    const char* doc;

    // The field's value in `row`: a reference to the member, or the getter's result.
    template <class Row>
    static decltype(auto) of(const Row& row) {
        return std::invoke(Get, row);
    }
};

// The description of a row type: `Fields<Row>::each(f)` calls `f` with each field's `Field`, in
// the list's order.
template <class Row>
struct Fields;

template <class Row>
concept Described = requires { sizeof(Fields<Row>); };

#define VORN_REPORT_FIELD_MEMBER(type, name, show, doc) f(Field<&Row::name, (show)>{#name, doc});
#define VORN_REPORT_FIELD_GETTER(name, getter, show, doc) f(Field<&getter, (show)>{#name, doc});
#define VORN_REPORT_DESCRIBE(Type, LIST)                                          \
    template <>                                                                   \
    struct Fields<Type> {                                                         \
        using Row = Type;                                                         \
        template <class F>                                                        \
        static constexpr void each(F&& f) {                                       \
            LIST(VORN_REPORT_FIELD_MEMBER, VORN_REPORT_FIELD_GETTER)              \
        }                                                                         \
    }

VORN_REPORT_DESCRIBE(ObserveReport, VORN_REPORT_OBSERVE_FIELDS);
VORN_REPORT_DESCRIBE(GaugeReport, VORN_REPORT_GAUGE_FIELDS);
VORN_REPORT_DESCRIBE(ClaimReport, VORN_REPORT_CLAIM_FIELDS);
VORN_REPORT_DESCRIBE(StageReport, VORN_REPORT_STAGE_FIELDS);
VORN_REPORT_DESCRIBE(OverCap, VORN_REPORT_OVER_CAP_FIELDS);
VORN_REPORT_DESCRIBE(PoolReport, VORN_REPORT_POOL_FIELDS);
VORN_REPORT_DESCRIBE(Report, VORN_REPORT_FIELDS);

#undef VORN_REPORT_DESCRIBE
#undef VORN_REPORT_FIELD_GETTER
#undef VORN_REPORT_FIELD_MEMBER

// `null`, or the index in decimal digits.
std::string json_index(std::optional<std::uint32_t> index);
// Appending form of `json_index`.
void append_json_index(std::string& out, std::optional<std::uint32_t> index);

}  // namespace vorn::engine::report
