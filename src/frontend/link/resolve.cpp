// Name resolution: what a bare name reads, the checks that the workload and the server read only
// their own names, the refusal of a name nothing declares, references read as numbers, the kept
// arguments of definition calls, the lookups in the linker's tables, and the constant
// evaluator's hooks over them.

#include <algorithm>
#include <array>
#include <cmath>

#include "frontend/link/linker.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/device.hpp"
#include "ir/names.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;

namespace {

// The attributes a turn draws for every session.
constexpr std::array<std::string_view, 9> kDrawnByTurn = {"new",   "out",    "more",    "think",   "cached",
                                                           "serial", "forced", "turn_no", "computed"};

// Linear search, used on the interface's `send` and `reply` lists, which `cross` reads once per
// refused name.
bool holds(std::span<const std::string> list, std::string_view name) { return std::ranges::find(list, name) != list.end(); }

// Chooses the wording of the `no_index` message: an attribute when the name is one, else a number.
std::string_view number_word(bool attribute) { return attribute ? "an attribute" : "a number"; }

// `{0}` repeats the clipped name, so `rate[…]` on a constant reads "`rate[…]`: a number has no
// index: write `rate`".
std::unexpected<LinkError> no_index(std::string_view name, bool attribute, const std::optional<Span>& span) {
    return std::unexpected(LinkError{span, platform::fill("`{}[…]`: {} has no index: write `{0}`", {platform::clipped(name), number_word(attribute)}),
                                     std::nullopt});
}

}  // namespace

// Builds the index once, on first call, from `program`, and later calls return that copy. A change
// to `program` afterwards is not seen. For a repeated pool name, `first_pool` keeps the first
// declaration because `try_emplace` leaves an existing key alone.
const Linker::ProgramIndex& Linker::indexed() const {
    if (index_) return *index_;
    ProgramIndex& x = index_.emplace();
    for (const ast::PoolDecl& p : program.pools) {
        if (p.family) x.pool_families.insert(p.name);
        x.first_pool.try_emplace(p.name, &p);
    }
    for (const ast::StageDecl& s : program.stages) {
        if (s.family) x.stage_families.insert(s.name);
    }
    if (program.workload_stages) x.workload_stations.insert(program.workload_stages->begin(), program.workload_stages->end());
    if (program.interface) {
        x.own.insert(program.interface->own.begin(), program.interface->own.end());
        x.known.insert(program.interface->known.begin(), program.interface->known.end());
    }
    return x;
}

// ---- Lookups ----

std::optional<Span> Linker::declaration(std::string_view kind, std::string_view name) const {
    // A linear scan that returns the first declaration's span. Any kind other than "stage" or
    // "pool" searches the definitions, so `unknown`'s kind "name" reaches them.
    if (kind == "stage") {
        for (const ast::StageDecl& s : program.stages) {
            if (s.name == name) return s.span;
        }
        return std::nullopt;
    }
    if (kind == "pool") {
        for (const ast::PoolDecl& p : program.pools) {
            if (p.name == name) return p.span;
        }
        return std::nullopt;
    }
    for (const ast::Definition& d : program.definitions) {
        if (d.name == name) return d.span;
    }
    return std::nullopt;
}

// Reads the family sets of the cached index; any other kind answers false.
bool Linker::declared_family(std::string_view kind, std::string_view name) const {
    if (kind == "pool") return indexed().pool_families.contains(name);
    if (kind == "stage") return indexed().stage_families.contains(name);
    return false;
}

// `catch_up` first adds the names appended to `observes` since the last call, with position i as
// slot i, so a name just added by `observe_slot` is found.
std::optional<ir::ObsIdx> Linker::observation(std::string_view name) {
    observe_index.catch_up(
        observes.size(), [&](std::size_t i) -> const std::string& { return observes[i]; },
        [](std::size_t i) { return static_cast<ir::ObsIdx>(i); });
    return observe_index.find(name);
}

// Returns the existing slot, or appends. The new slot is the old size: with three names observed,
// a fourth gets slot 3.
ir::ObsIdx Linker::observe_slot(std::string_view name) {
    if (const auto at = observation(name)) return *at;
    observes.emplace_back(name);
    return observes.size() - 1;
}

// Checks only when a side is given and the program is paired. On the server side a workload
// station is refused. On the workload side every other name is refused except `tool`.
LinkResult<void> Linker::paired_station(std::optional<ir::Side> on, std::string_view name, std::string_view kind) const {
    if (!on || !program.workload_stages) return {};
    const bool workloads = indexed().workload_stations.contains(name);
    if (*on == ir::Side::Server) {
        if (!workloads) return {};
        return link_error(platform::fill(
            "{} `{}` is the workload file's: the deployment runs on and holds its own stages and pools", {kind, platform::clipped(name)}));
    }
    if (workloads || name == "tool") return {};
    return link_error(platform::fill("{} `{}` is the deployment file's: the workload runs on and holds its own stages "
                                     "and pools, and sends the server what it runs",
                                     {kind, platform::clipped(name)}));
}

// ---- Names ----

std::optional<Resolved> Linker::resolve(std::string_view name) const {
    // The order of the look-ups decides shadowing. An attribute hides a constant or register of
    // the same name, and all three hide `inf` and the context variables.
    const std::string key(name);
    if (const auto a = attr_index.find(key); a != attr_index.end()) return Resolved{Resolved::Attr{a->second}};
    if (const auto c = consts.find(key); c != consts.end()) return Resolved{Resolved::Const{c->second}};
    if (const auto r = register_index.find(key); r != register_index.end()) return Resolved{Resolved::Reg{r->second}};
    if (name == "inf") return Resolved{Resolved::Inf{}};
    for (std::size_t i = 0; i < ir::kCtxVarCount; ++i) {
        const auto v = static_cast<ir::CtxVar>(i);
        if (ir::name(v) == name) return Resolved{Resolved::Ctx{v}};
    }
    return std::nullopt;
}

// Interns the name: the slot is its position in `attrs`, and `attr_index` maps the name back to
// it. A repeated name returns its first slot.
ir::Slot Linker::attr(std::string_view name) {
    const std::string key(name);
    if (const auto a = attr_index.find(key); a != attr_index.end()) return a->second;
    attrs.push_back(key);
    const ir::Slot slot = attrs.size() - 1;
    attr_index.emplace(key, slot);
    return slot;
}

// Gathers the names a suggestion may come from. A constant is matched only among constants, and a
// stage or pool among its families. Any other kind is matched among constants and attributes.
LinkError Linker::unknown(std::string_view kind, std::string_view name) const {
    std::vector<std::string_view> candidates;
    const auto keys = [&](const auto& map) {
        for (const auto& entry : map) candidates.emplace_back(entry.first);
    };
    std::string message;
    if (kind == "constant") {
        keys(consts);
        message = platform::fill("`{}` is not a constant", {platform::clipped(name)});
    } else {
        if (kind == "stage") {
            keys(stage_families);
        } else if (kind == "pool") {
            keys(pool_families);
        } else {
            keys(consts);
            candidates.insert(candidates.end(), attrs.begin(), attrs.end());
        }
        message = platform::fill("unknown {} `{}`", {kind, platform::clipped(name)});
    }
    // A paired program marks each file's names; a misspelling is written without the mark, and
    // is compared with the names as their file writes them. A name written exactly so is the
    // other file's, which this one cannot read.
    std::vector<std::string> written;
    std::vector<std::string_view> marked;
    // `written` and `marked` stay parallel, so a position found in one names the same candidate in
    // the other.
    for (const std::string_view c : candidates) {
        std::string plain = paired::unmarked(c);
        if (plain == name && c != name) continue;
        written.push_back(std::move(plain));
        marked.push_back(c);
    }
    const std::vector<std::string_view> as_written(written.begin(), written.end());
    std::optional<std::string_view> near;
    if (const auto hit = diagnostic::suggestion(name, as_written)) {
        // The suggestion is found among the unmarked forms. Its position then gives the name as it
        // is marked, and the message and the declaration look-up use that marked name.
        near = marked[static_cast<std::size_t>(std::ranges::find(as_written, *hit) - as_written.begin())];
    }
    if (!near) {
        if (kind == "name") {
            message += "\nhelp: declare a `let` constant or assign a session attribute before using it";
        } else {
            message += platform::fill("\nhelp: declare this {} or use the name of an existing {0}", {kind});
        }
    } else {
        message += platform::fill("\nhelp: did you mean {} `{}`?", {kind, platform::clipped(*near)});
        // The note is added only when `declaration` finds the suggested name.
        if (const auto at = declaration(kind, *near)) {
            message += platform::fill("\nnote: `{}` declared at {}:{}", {platform::clipped(*near), std::to_string(at->line), std::to_string(at->col)});
        }
    }
    return LinkError{std::nullopt, std::move(message), std::nullopt};
}

LinkResult<ast::Expr> Linker::as_number(std::string_view what, const ast::Ref& r) {
    // `var` runs for every reference. Its result decides the outcome only for family names and
    // indexed names; an unindexed plain name comes back as its located variable expression
    // regardless.
    const auto read = var(r.name);
    Expr result = Expr::var(r.name);
    if (r.span) result = Expr::located(*r.span, std::move(result));
    // An indexed reference is shown as `name[…]` in the refusals.
    const std::string written = r.index ? r.name + "[…]" : r.name;
    const auto refuse = [&](std::string_view tmpl) {
        return std::unexpected(LinkError{r.span, platform::fill(tmpl, {what, platform::clipped(written)}), std::nullopt});
    };
    if (pool_families.contains(r.name)) {
        if (!r.index && read) return result;
        return refuse("`{}` reads `{}` as a number, but a pool is none: read `queued({1})` or `holders({1})`");
    }
    if (stage_families.contains(r.name)) {
        if (!r.index && read) return result;
        return refuse("`{}` reads `{}` as a number, but a stage is none: read `budget_left({1})` or `work({1})`");
    }
    if (!r.index) return result;
    // An indexed name that does not read is refused with `var`'s error placed at the reference.
    // One that reads is refused as having no index, worded as an attribute when it is one.
    if (!read) return std::unexpected(placed(read.error(), r.span));
    return no_index(r.name, attr_index.contains(r.name), r.span);
}

LinkResult<void> Linker::unread(const ast::Arg& a) {
    // When the stack runs low, the same call is rerun on a fresh stack.
    if (platform::stack_low()) return platform::on_more_stack([&] { return unread(a); });
    if (const Expr* x = a.as_expr()) {
        // The argument is lowered only for its errors; the lowered expression is dropped.
        auto lowered = expr(*x);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        return {};
    }
    const ast::Ref& r = *a.as_ref();
    // A pool or stage is read here as a reference, not as a number, so only its index, if any, is
    // lowered.
    if (pool_families.contains(r.name) || stage_families.contains(r.name)) {
        if (!r.index) return {};
        auto index = expr(*r.index);
        if (!index) return std::unexpected(std::move(index.error()));
        return {};
    }
    auto read = var(r.name);
    if (!read) return std::unexpected(placed(std::move(read.error()), r.span));
    if (r.index) return no_index(r.name, attr_index.contains(r.name), r.span);
    return {};
}

// ---- A name read ----

LinkResult<void> Linker::cross(const std::string& name) const {
    // No check runs without a known statement side and a paired interface.
    if (!stmt_side || !program.interface) return {};
    const ast::Interface& face = *program.interface;
    if (*stmt_side == ir::Side::Server) {
        if (!indexed().own.contains(name)) return {};
        // The kind of the name picks the wording: a name in `kDrawnByTurn` is drawn by a turn, and
        // any other is set by the workload.
        const bool drawn = std::ranges::find(kDrawnByTurn, name) != kDrawnByTurn.end();
        return link_error(platform::fill(
            "the server reads `{}`, {}; a request carries {}\nhelp: add `{0}` to `server (…)` and bind it in the "
            "workload's `send (…)`",
            {name, drawn ? "which a turn draws" : "which the workload sets", written_list(face.send)}));
    }
    // On the workload side only attributes are checked. A name the interface lists as known
    // passes.
    if (!attr_index.contains(name) || indexed().known.contains(name)) return {};
    if (holds(face.send, name)) {
        return link_error(platform::fill(
            "the workload reads `{}`, the server's parameter: `send` binds it, and the workload reads its own attributes",
            {platform::clipped(name)}));
    }
    std::string help;
    // The help depends on the name. A reply member is read through `reply.`. A dotted name must
    // first be set under a plain name. Any other name must be added to `reply (…)`.
    if (holds(face.reply, name)) {
        help = platform::fill("read the reply: `reply.{}`", {platform::clipped(name)});
    } else if (name.find('.') != std::string::npos) {
        help = platform::fill("set it under a name in the server (`set x = {};`), add `x` to `reply (…)` and read `reply.x`",
                              {platform::clipped(name)});
    } else {
        help = platform::fill("add `{}` to the server's `reply (…)` and read `reply.{0}`", {platform::clipped(name)});
    }
    return link_error(platform::fill("the workload reads `{}`, which the server sets; the reply carries {}\nhelp: {}",
                                     {platform::clipped(name), written_list(face.reply), help}));
}

LinkResult<ir::CExpr> Linker::var(const std::string& name) {
    constexpr std::string_view kReply = "reply.";
    // A `reply.` name reads the attribute after the prefix directly, skipping the side check and
    // `resolve`. For example, `reply.x` gives the slot of `x`, and an unknown one reports the
    // whole `reply.x`.
    if (name.starts_with(kReply)) {
        const auto a = attr_index.find(name.substr(kReply.size()));
        if (a == attr_index.end()) return std::unexpected(unknown("name", name));
        return ir::CExpr::attr(a->second);
    }
    if (auto ok = cross(name); !ok) return std::unexpected(std::move(ok.error()));
    if (const auto found = resolve(name)) {
        return std::visit(
            [](const auto& r) -> ir::CExpr {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, Resolved::Attr>) return ir::CExpr::attr(r.slot);
                if constexpr (std::is_same_v<R, Resolved::Const>) return ir::CExpr::num(r.value);
                if constexpr (std::is_same_v<R, Resolved::Reg>) return ir::CExpr::reg(r.reg);
                if constexpr (std::is_same_v<R, Resolved::Ctx>) return ir::CExpr::ctx(r.var);
                // `inf` lowers to a number constant of infinity.
                if constexpr (std::is_same_v<R, Resolved::Inf>) return ir::CExpr::num(INFINITY);
            },
            found->v);
    }
    // A name that no longer resolves but is a known short name gets a message giving its current
    // variable name instead of the unknown-name message.
    for (const parser::device::ShortName& s : parser::device::short_names()) {
        if (s.name == name) return link_error(platform::fill("the context variable `{}` is now `{}`", {platform::clipped(s.name), s.var}));
    }
    return std::unexpected(unknown("name", name));
}

// ---- The constant evaluator's hooks ----

LinkResult<double> Linker::constant(std::string_view name) {
    // Only the `let` constants count. Any other name is refused with suggestions drawn from the
    // constants alone.
    if (const auto c = consts.find(std::string(name)); c != consts.end()) return c->second;
    return std::unexpected(unknown("constant", name));
}

std::optional<std::string> Linker::index_clash(std::string_view name) {
    // The clash index is built once from the program's `let`s and the state bindings of step
    // stages. Declared names are therefore found even before they are linked into `consts` or
    // `register_index`.
    if (!clash_index_) {
        ClashIndex& x = clash_index_.emplace();
        for (const ast::Binding& b : program.lets) x.lets.insert(b.name);
        for (const ast::StageDecl& s : program.stages) {
            if (const auto* step = std::get_if<ast::StageKind::Step>(&s.kind.v)) {
                for (const ast::Binding& b : step->spec->state) x.registers.insert(b.name);
            }
        }
    }
    if (clash_index_->lets.contains(name)) return "a `let` constant";
    if (clash_index_->registers.contains(name)) return "an engine's register";
    if (const auto found = resolve(name)) {
        // The case numbers follow the order of the alternatives of `Resolved`'s variant. Any index
        // past 2 is worded as a name the language supplies.
        switch (found->v.index()) {
            case 0: return "a session attribute";
            case 1: return "a `let` constant";
            case 2: return "an engine's register";
            default: return "a name the language supplies";
        }
    }
    // Pools and stages are checked last, so a name that is also a constant or attribute is
    // reported as that.
    if (pool_families.contains(std::string(name))) return "a pool";
    if (stage_families.contains(std::string(name))) return "a stage";
    return std::nullopt;
}

// Both are public entry points that forward unchanged to `unread` and `as_number`.
LinkResult<void> Linker::read_unread(const ast::Arg& argument) { return unread(argument); }

LinkResult<ast::Expr> Linker::number_ref(std::string_view fun, const ast::Ref& r) { return as_number(fun, r); }

}  // namespace vorn::frontend::link
