// The report: the words of its enumerations, its JSON text written from the rows' descriptions,
// the values worked out from rows, and lookups by name.

#include "engine/report.hpp"

#include "platform/json_text.hpp"
#include "platform/version.hpp"

namespace vorn::engine::report {

// A value that is none of the enumerators, such as one made by a cast, falls out of the switch to
// "?".
std::string_view word(ClaimResult r) {
    switch (r) {
        case ClaimResult::Holds: return "holds";
        case ClaimResult::Fails: return "fails";
        case ClaimResult::Witnessed: return "witnessed";
        case ClaimResult::NotWitnessed: return "not_witnessed";
        case ClaimResult::NotEvaluated: return "not_evaluated";
        case ClaimResult::OutOfScope: return "out_of_scope";
    }
    return "?";
}

std::string_view kind_word(const ir::ClaimKind& k) {
    switch (k.kind()) {
        case ir::ClaimKind::Kind::EveryIteration: return "every_iteration";
        case ir::ClaimKind::Kind::SomeIteration: return "some_iteration";
        case ir::ClaimKind::Kind::AtEnd: return "at_end";
    }
    return "?";
}

namespace {

// The JSON forms of the field types (report_fields.hpp).
void append_value(std::string& out, double x) { platform::append_report_float(out, x); }
void append_value(std::string& out, std::uint64_t v) { platform::append_unsigned(out, v); }
void append_value(std::string& out, std::uint32_t v) { platform::append_unsigned(out, v); }
void append_value(std::string& out, bool b) { out += b ? "true" : "false"; }
void append_value(std::string& out, std::string_view text) { platform::append_json_string(out, text); }
void append_value(std::string& out, ClaimResult r) { platform::append_json_string(out, word(r)); }
void append_value(std::string& out, const ir::ClaimKind& k) { platform::append_json_string(out, kind_word(k)); }
// The log's text is spliced in as it stands, so a log cut short by a stop leaves the report's text
// cut short too.
void append_value(std::string& out, const log::Log& l) { out += l.json(); }
// These two are declared ahead because they call each other: an optional may hold a row
// (PoolReport's `over_cap`), and a row's members may be optionals.
template <class T>
void append_value(std::string& out, const std::optional<T>& v);
template <Described Row>
void append_value(std::string& out, const Row& row);

// is_empty has only these two forms, so a `kIfAny` field of any other type would not compile.
template <class T>
bool is_empty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool is_empty(const std::optional<T>& v) { return !v; }

template <Described Row>
void append_keyed(std::string& out, const std::vector<Row>& rows);
template <Described Row>
void append_array(std::string& out, const std::vector<Row>& rows);

// A field's value: its type's form, or a list of rows in the form the field's `show` asks.
template <unsigned Show, class T>
void append_field(std::string& out, const T& value) {
    append_value(out, value);
}
// For a vector of described rows, this overload is more specialized and wins. Vectors of plain
// numbers have no JSON form and must stay out of JSON through their show flags.
template <unsigned Show, Described Row>
void append_field(std::string& out, const std::vector<Row>& rows) {
    if constexpr ((Show & kKeyed) != 0) {
        append_keyed(out, rows);
    } else {
        append_array(out, rows);
    }
}

// The row's JSON members, `"name":value` in the description's order, comma-separated.
template <Described Row>
void append_members(std::string& out, const Row& row) {
    // A comma is written only between members that are actually written. Hidden, Python-only and
    // skipped fields write nothing: ObserveReport's first member is `count`, since `name` lacks
    // `kJson`.
    bool first = true;
    Fields<Row>::each([&](auto field) {
        using F = decltype(field);
        // Non-JSON fields are dropped at compile time, so types such as Points need no
        // `append_value`.
        if constexpr (F::show & kJson) {
            const auto& value = F::of(row);
            if constexpr (F::show & kIfAny) {
                // This return leaves only this field's call, and the next field still runs. A
                // report with no claims and no log omits both keys.
                if (is_empty(value)) return;
            }
            if (!first) out.push_back(',');
            first = false;
            out.push_back('"');
            out += field.name;
            out += "\":";
            append_field<F::show>(out, value);
        }
    });
}

template <Described Row>
void append_value(std::string& out, const Row& row) {
    out.push_back('{');
    append_members(out, row);
    out.push_back('}');
}

template <class T>
void append_value(std::string& out, const std::optional<T>& v) {
    if (v) {
        append_value(out, *v);
    } else {
        out += "null";
    }
}

// The rows as a JSON array of objects.
template <Described Row>
void append_array(std::string& out, const std::vector<Row>& rows) {
    out.push_back('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_value(out, rows[i]);
    }
    out.push_back(']');
}

// The rows as a JSON object: each row's members under the value of its `kKey` field.
template <Described Row>
void append_keyed(std::string& out, const std::vector<Row>& rows) {
    // Each row's key is its `kKey` field, and the row's own object follows the colon: an
    // observation "lat" with count 3 gives `"lat":{"count":3,...}`. Two rows with the same name
    // give the same key twice.
    out.push_back('{');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out.push_back(',');
        Fields<Row>::each([&](auto field) {
            using F = decltype(field);
            if constexpr ((F::show & kKey) != 0) append_value(out, F::of(rows[i]));
        });
        out.push_back(':');
        append_value(out, rows[i]);
    }
    out.push_back('}');
}

}  // namespace

void append_json_index(std::string& out, std::optional<std::uint32_t> index) { append_value(out, index); }

std::string json_index(std::optional<std::uint32_t> index) {
    std::string out;
    append_json_index(out, index);
    return out;
}

std::string_view version(const Report&) { return kVersion; }

namespace {

// The member `m` of each element of `list`, in order.
template <class E, class T>
std::vector<T> column(const std::vector<E>& list, T E::*m) {
    // Each element's member is copied, in the list's order.
    std::vector<T> out;
    out.reserve(list.size());
    for (const E& e : list) out.push_back(e.*m);
    return out;
}

}  // namespace

// A point is a (time, value) pair, so times are the pairs' first members and values their second.
std::vector<double> point_times(const GaugeReport& r) { return column(r.points, &Points::value_type::first); }
std::vector<double> point_values(const GaugeReport& r) { return column(r.points, &Points::value_type::second); }

std::string Report::json() const {
    std::string out;
    // The reserve only sizes capacity from the row counts; the text may grow past it.
    out.reserve(512 + 256 * (observes.size() + gauges.size() + claims.size()) +
                512 * (stages.size() + pools.size()));
    // The Report is written as a described row, so its keys follow VORN_REPORT_FIELDS' order.
    append_value(out, *this);
    return out;
}

const PoolReport* Report::pool(std::string_view name) const {
    // A linear search that returns the first match, even when a replicated stage or pool has
    // several rows under one name.
    for (const PoolReport& p : pools) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

const StageReport* Report::stage(std::string_view name) const {
    for (const StageReport& s : stages) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

std::vector<const PoolReport*> Report::pools_named(std::string_view name) const {
    std::vector<const PoolReport*> out;
    // The pointers stay valid only while `pools` is not resized or reassigned.
    for (const PoolReport& p : pools) {
        if (p.name == name) out.push_back(&p);
    }
    return out;
}

std::vector<const StageReport*> Report::stages_named(std::string_view name) const {
    std::vector<const StageReport*> out;
    for (const StageReport& s : stages) {
        if (s.name == name) out.push_back(&s);
    }
    return out;
}

}  // namespace vorn::engine::report
