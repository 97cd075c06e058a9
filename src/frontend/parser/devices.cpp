// Devices: the `device` item, the body of time resources and capacities, and the capacity a pool
// placed with `on` takes from its device or engine, with the messages that refuse a placement.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/diagnostic.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using lexer::TokKind;

namespace device {

namespace {

// The coded first line of every refusal of a pool its owner holds no capacity for.
std::string has_no(std::string_view owner, std::string_view pool) {
    return diagnostic::message(diagnostic::Code::PoolNoCapacity, "{} has no capacity `{}`", {owner, pool});
}

}  // namespace

// Only the first dot splits the name, the part before it being the queue: "q.gpu" shows as `gpu`
// of queue `q`, "gpu" as `gpu`, and "a.b.c" as `b.c` of queue `a`.
std::string shown(std::string_view device) {
    const std::size_t dot = device.find('.');
    if (dot == std::string_view::npos) return platform::fill("`{}`", {platform::clipped(device)});
    return platform::fill("`{}` of queue `{}`", {platform::clipped(device.substr(dot + 1)), platform::clipped(device.substr(0, dot))});
}

// The message is three parts: the coded first line, a help line on declaring the capacity, and a
// suggestion line only when diagnostic::suggestion finds a name in `free` near `pool`. Callers
// pass the capacities no pool is placed on yet, so the suggestion never names one already held.
std::string no_capacity(std::string_view owner, std::string_view pool, std::span<const std::string> free) {
    std::string out = has_no(owner, pool);
    // `owner` arrives already formatted, such as the result of shown with its backticks, so it is
    // placed bare while the pool is quoted.
    out += platform::fill("\nhelp: a pool on {} is one of its capacities: declare `{} cap …;` in it", {platform::clipped(owner), platform::clipped(pool)});
    if (const auto near = diagnostic::suggestion(pool, free)) {
        out += platform::fill("\nhelp: did you mean `{}`?", {platform::clipped(*near)});
    }
    return out;
}

}  // namespace device

namespace {

// is_opener and is_closer feed the single depth count in time_resource, so all three bracket kinds
// count alike.
bool is_opener(const lexer::Tok& t) {
    return t.is(TokKind::LParen) || t.is(TokKind::LBracket) || t.is(TokKind::LBrace);
}
bool is_closer(const lexer::Tok& t) {
    return t.is(TokKind::RParen) || t.is(TokKind::RBracket) || t.is(TokKind::RBrace);
}

}  // namespace

// The look-ups below index each list from where they last stopped; a list shorter than what was
// indexed was replaced rather than grown (a caller emptied it), and is indexed anew.

std::optional<std::size_t> Parser::device_named(std::string_view name) const {
    // The index may be stale after devices grows or is replaced; position_in brings it up to date
    // before it answers, as the note above says.
    return device_index.position_in(devices, &device::DeviceDecl::name, name);
}

const device::Members& Parser::device_members(std::size_t device) const {
    // An index longer than the list means the list was replaced, so both the per-device members
    // and the program-wide time names are rebuilt from nothing.
    if (device_member_index.size() > devices.size()) {
        device_member_index.clear();
        device_time_names.clear();
    }
    // Only the devices appended since the last call are indexed, each one mapping its capacity
    // names and its time names to their positions in its own vectors.
    while (device_member_index.size() < devices.size()) {
        const device::DeviceDecl& d = devices[device_member_index.size()];
        device::Members& members = device_member_index.emplace_back();
        // try_emplace keeps the first position of a name; device_body already refuses a resource
        // named twice.
        for (std::size_t i = 0; i < d.capacities.size(); ++i) members.capacities.try_emplace(d.capacities[i].name, i);
        for (std::size_t i = 0; i < d.times.size(); ++i) {
            members.times.try_emplace(d.times[i].name, i);
            // This map collects time names across all devices, so a name counts if any device
            // declares it.
            device_time_names.try_emplace(d.times[i].name, true);
        }
    }
    // at throws std::out_of_range for a position past the last device.
    return device_member_index.at(device);
}

bool Parser::a_device_time(std::string_view name) const {
    // With no devices, `devices.size() - 1` below would wrap around, so the answer is false before
    // any indexing.
    if (devices.empty()) return false;
    // Asking for the last device makes the loop in device_members index every device, which fills
    // device_time_names; the returned members are ignored.
    device_members(devices.size() - 1);  // indexes every device's time resources
    return device_time_names.contains(name);
}

std::optional<std::size_t> Parser::engine_named(std::string_view name) const {
    return engine_index.position_in(engines, &device::EngineDecl::name, name);
}

std::optional<std::size_t> Parser::engine_on(std::string_view device) const {
    // The look-up keys on the engine's device field, so it finds the engine running on a device
    // name; engine_body uses it to refuse a second engine on one device.
    return engine_device_index.position_in(engines, &device::EngineDecl::device, device);
}

// Kept in the same way as device_members, but an engine contributes only capacities, and no names
// are gathered across engines.
const device::Members& Parser::engine_members(std::size_t engine) const {
    if (engine_member_index.size() > engines.size()) engine_member_index.clear();
    while (engine_member_index.size() < engines.size()) {
        const device::EngineDecl& e = engines[engine_member_index.size()];
        device::Members& members = engine_member_index.emplace_back();
        for (std::size_t i = 0; i < e.capacities.size(); ++i) members.capacities.try_emplace(e.capacities[i].name, i);
    }
    return engine_member_index.at(engine);
}

bool Parser::placed_on(std::string_view pool, std::string_view owner) const {
    // A consumed count larger than the list means the placements were replaced, so indexing starts
    // over at zero.
    if (placements_indexed > placements.size()) {
        placed_pools.clear();
        placements_indexed = 0;
    }
    for (; placements_indexed < placements.size(); ++placements_indexed) {
        const device::PoolOn& p = placements[placements_indexed];
        // Pools are grouped by the name of what they are placed on, and each pool is keyed by the
        // name the placement was written with.
        placed_pools[p.on.name].try_emplace(p.pool, true);
    }
    const auto pools = placed_pools.find(owner);
    return pools != placed_pools.end() && pools->second.contains(pool);
}

Status Parser::device_item(ast::Program&) {
    // Steps past the `device` word; `at` is the position of the name.
    advance();
    const std::size_t at = pos;
    TRY(n, ident());
    if (is_reserved(*n)) {
        return err_at(at, diagnostic::message(diagnostic::Code::ReservedWord, "`{}` is a word of the language", {*n}));
    }
    // The name is declared in the program scope first; a second device of the same name is then
    // caught by device_named, because declare_in alone does not refuse it here.
    TRY_STATUS(declare_in(Scope::program(), at, *n, DeclarationKind::Device));
    if (device_named(*n)) {
        return err_at(at, platform::fill("`{}` is declared twice", {platform::clipped(*n)}));
    }
    TRY(size, array_count());
    // A plain `device g` gets one member and is not a family; `device g[4]` gets 4 members and is
    // a family.
    return device_body(std::move(*n), size->value_or(1), size->has_value());
}

Status Parser::device_body(std::string name, std::size_t members, bool family) {
    device::DeviceDecl device{std::move(name), {}, {}, members, family};
    // Times and capacities share this one map, so a time and a capacity may not have the same
    // name.
    platform::NameMap<bool> resources;  // the names of the device's resources so far
    TRY_STATUS(expect(TokKind::LBrace));
    while (!eat(TokKind::RBrace)) {
        const std::size_t at = pos;
        TRY(n, ident());
        if (is_reserved(*n) || def_named(*n)) {
            return err_at(at,
                          platform::fill("`{}` is already a word or a definition: name the resource otherwise", {platform::clipped(*n)}));
        }
        if (!resources.try_emplace(*n, true).second) {
            return err_at(at, platform::fill("`{}` is a resource of {} twice", {platform::clipped(*n), device::shown(device.name)}));
        }
        // The token after the name decides the kind: `(` starts a time resource, the word `cap` a
        // capacity, and anything else is refused.
        if (current().tok.is(TokKind::LParen)) {
            TRY_STATUS(time_resource(device, at, std::move(*n)));
        } else if (eat_kw("cap")) {
            TRY(e, expr());
            TRY_STATUS(expect(TokKind::Semi));
            device.capacities.push_back({std::move(*n), std::move(*e), at});
        } else {
            return err(platform::fill(
                "a device's resource is a time, `{} (x) = expr;`, or a capacity, `{0} cap expr;`; found {}",
                {platform::clipped(*n), lexer::display(current().tok)}));
        }
    }
    // The device is appended only once its whole body has parsed, so a failure leaves devices
    // unchanged, and inside its own body the device is not yet found by device_named.
    devices.push_back(std::move(device));
    return {};
}

Status Parser::time_resource(device::DeviceDecl& device, std::size_t at, std::string name) {
    TRY_STATUS(expect(TokKind::LParen));
    Def time;
    time.name = std::move(name);
    platform::NameMap<bool> params;  // the names of `time.params`
    // An empty list `t () = …;` is accepted; so is a trailing comma, as in `(x,)`, because the
    // loop stops on `)` after a comma.
    while (!current().tok.is(TokKind::RParen)) {
        const std::size_t param_at = pos;
        TRY(p, this->name());
        if (is_reserved(*p)) {
            return err_at(param_at,
                          diagnostic::message(diagnostic::Code::ReservedWord, "`{}` is a word of the language", {*p}));
        }
        TRY_STATUS(own_name(param_at, *p));
        if (!params.try_emplace(*p, true).second) {
            return err_at(param_at, platform::fill("`{}` is a parameter twice", {platform::clipped(*p)}));
        }
        time.params.push_back(std::move(*p));
        if (!eat(TokKind::Comma)) break;
    }
    TRY_STATUS(expect(TokKind::RParen));
    TRY_STATUS(expect(TokKind::Assign));
    // The body runs to the first `;` outside every bracket; one depth counts all three kinds.
    const std::size_t start = pos;
    std::size_t depth = 0;
    // For `t (x) = f(a; b);` the `;` inside the parentheses is at depth 1, so the body runs on to
    // the last `;`.
    while (!(depth == 0 && current().tok.is(TokKind::Semi))) {
        const lexer::Tok& t = current().tok;
        // Reaching the end of input before the closing `;` is reported at the resource's name, not
        // at the end.
        if (t.is(TokKind::Eof)) return err_at(at, platform::fill("the resource `{}` is not closed", {platform::clipped(time.name)}));
        if (is_closer(t)) {
            // A closer at depth 0, as in `t (x) = a);`, has no opener before it in the body.
            if (depth == 0) return err(platform::fill("unmatched {}", {lexer::display(t)}));
            --depth;
        } else if (is_opener(t)) {
            ++depth;
        }
        advance();
    }
    const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(start);
    // The body keeps the raw tokens from after `=` up to, but not including, the `;`; they are not
    // parsed into an expression here.
    time.body.assign(first, first + static_cast<std::ptrdiff_t>(pos - start));
    // Consumes the `;` that ended the loop.
    advance();
    // `t (x) = ;` leaves no tokens.
    if (time.body.empty()) return err_at(at, platform::fill("the resource `{}` has no expression", {platform::clipped(time.name)}));
    // A body draws if it holds a `~` token directly, or if calls_drawing finds a call that draws.
    time.draws = std::ranges::any_of(time.body, [](const lexer::Token& t) { return t.tok.is(TokKind::Tilde); }) ||
                 calls_drawing(time.body);
    auto [reads, live] = reads_of(time.body, true);
    // The time's own parameters are removed from what it reads, so `reads` keeps only names from
    // outside the resource.
    std::erase_if(reads, [&](const std::string& r) { return params.contains(r); });
    time.reads = std::move(reads);
    time.live = std::move(live);
    device.times.push_back(std::move(time));
    return {};
}

// The result keeps the declared order and leaves out every capacity that some pool is already
// placed on under this owner; it feeds the suggestion in no_capacity.
std::vector<std::string> Parser::free_caps(std::string_view owner, std::span<const device::Capacity> capacities) const {
    std::vector<std::string> out;
    for (const device::Capacity& c : capacities) {
        if (!placed_on(c.name, owner)) out.push_back(c.name);
    }
    return out;
}

Result<device::Taken> Parser::capacity_of(std::size_t pool_at, std::size_t owner_at, std::string_view pool,
                                          std::string_view owner) const {
    // A device is looked for before an engine, so a device and an engine with the same name
    // resolve to the device.
    if (const auto at = device_named(owner)) {
        const device::DeviceDecl* d = &devices[*at];
        const device::Members& members = device_members(*at);
        const std::string shown = device::shown(d->name);
        // A time resource is refused by name before capacities are searched, so its message is
        // never the "no capacity" one.
        if (members.times.contains(pool)) {
            return err_at(pool_at, platform::fill("`{}` is a time resource of {}, not a capacity: no pool holds it",
                                                  {platform::clipped(pool), shown}));
        }
        if (const auto c = members.capacities.find(pool); c != members.capacities.end()) {
            // The pool takes the capacity's expression along with the device's member count and
            // family flag.
            return device::Taken{d->capacities[c->second].expr, d->members, d->family};
        }
        // A device that runs an engine gets its own help line instead of no_capacity's, which
        // points the pool off the device to a place above the engine.
        if (engine_on(owner)) {
            return err_at(pool_at, device::has_no(shown, pool) +
                                       platform::fill("\nhelp: the device an engine runs on holds one pool, its KV: "
                                                      "declare `{}` on no device, above the engine (`pool {0} { cap "
                                                      "…; }`)",
                                                      {platform::clipped(pool)}));
        }
        return err_at(pool_at, device::no_capacity(shown, pool, free_caps(d->name, d->capacities)));
    }
    if (const auto at = engine_named(owner)) {
        const device::EngineDecl* e = &engines[*at];
        // An engine is declared only on a device declared before it.
        const auto device_at = device_named(e->device);
        // Holds because engine_item refuses an engine whose device is not declared yet, and
        // devices are looked up by the same name.
        VORN_ASSERT(device_at.has_value(), "an engine's device is declared");
        const device::DeviceDecl* d = &devices[*device_at];
        const device::Members& members = engine_members(*at);
        if (const auto c = members.capacities.find(pool); c != members.capacities.end()) {
            // The member count and family flag come from the engine's device, because an engine
            // has neither of its own.
            return device::Taken{e->capacities[c->second].expr, d->members, d->family};
        }
        // An engine name has no queue part, so it is quoted directly rather than passed through
        // shown.
        return err_at(pool_at, device::no_capacity(platform::fill("`{}`", {platform::clipped(e->name)}), pool,
                                                   free_caps(e->name, e->capacities)));
    }
    std::vector<std::string_view> names;
    for (const device::DeviceDecl& d : devices) names.emplace_back(d.name);
    for (const device::EngineDecl& e : engines) names.emplace_back(e.name);
    // Names holding a dot are queue-qualified devices, which a pool outside the queue cannot name,
    // so they are dropped from the suggestions.
    std::erase_if(names, [](std::string_view n) { return n.contains('.'); });
    const auto near = diagnostic::suggestion(owner, names);
    const std::string help = near ? platform::fill("did you mean `{}`?", {platform::clipped(*near)})
                                  : std::string("declare the device or the engine above the pool");
    // This error is placed at the owner's name, not the pool's, because the owner is what is
    // unknown.
    return err_at(owner_at,
                  platform::fill("no device or engine `{}`: a pool is on one declared before it\nhelp: {}",
                                 {platform::clipped(owner), help}));
}

}  // namespace vorn::frontend::parser
