// The cost-type pass of validation: each step in order, the first failure ends the pass.

#include "ir/check/helpers.hpp"
#include "ir/types/cost_types.hpp"

#include <fmt/format.h>

#include "ir/types/statement_types.hpp"

namespace vorn::ir {

namespace {

// Every block a server statement owns, and every block below those, holds only server
// statements. Depth first: a statement's blocks are checked before the next statement. `checked`
// is shared by the whole step: a block that passed once passes again, and an unreached block that
// loops over itself (which statement validation does not refuse) is not entered twice.
std::optional<Invalid> server_body(const Program& p, BlockIdx root, std::vector<bool>& checked) {
    if (root >= p.blocks.size() || checked[root]) return std::nullopt;
    struct Frame {
        BlockIdx block;
        std::size_t next;
    };
    checked[root] = true;
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == p.blocks[f.block].size()) {
            stack.pop_back();
            continue;
        }
        const BlockIdx b = f.block;
        const std::size_t i = f.next++;
        if (p.sides[b][i] != Side::Server) {
            return Invalid::at_stmt("a server body cannot contain workload statements", b, i);
        }
        // Pushed last to first, so that the first block is checked first.
        const types::Children kids = types::children(p.blocks[b][i]);
        for (std::size_t k = kids.size(); k-- > 0;) {
            const BlockIdx c = kids.blocks[k];
            if (c >= p.blocks.size() || checked[c]) continue;
            checked[c] = true;
            stack.push_back({c, 0});
        }
    }
    return std::nullopt;
}

std::optional<Invalid> server_bodies(const Program& p) {
    std::vector<bool> checked(p.blocks.size(), false);
    for (BlockIdx b = 0; b < p.blocks.size(); ++b) {
        for (std::size_t i = 0; i < p.blocks[b].size(); ++i) {
            if (p.sides[b][i] != Side::Server) continue;
            for (BlockIdx c : types::children(p.blocks[b][i])) {
                if (auto f = server_body(p, c, checked)) return f;
            }
        }
    }
    return std::nullopt;
}

std::optional<Invalid> builtin_types(const Program& p) {
    auto check = [&](Slot s, ValueType::Kind want, const char* what) -> std::optional<Invalid> {
        if (s >= p.attrs.size()) return std::nullopt;  // declaration validation refuses the slot
        if (p.attr_types[s].kind() == want) return std::nullopt;
        return Invalid::msg(fmt::format("built-in `{}` must have {} type", attr_name(p, s), what));
    };
    for (Slot s : {p.slot_serial, p.slot_turn, p.slot_new, p.slot_out, p.slot_think, p.slot_more, p.slot_forced}) {
        if (auto f = check(s, ValueType::Kind::Size, "size")) return f;
    }
    for (Slot s : {p.slot_cached, p.slot_computed}) {
        if (auto f = check(s, ValueType::Kind::Value, "value")) return f;
    }
    return std::nullopt;
}

std::optional<Invalid> attribute_targets(const Program& p) {
    for (const ValueType& t : p.attr_types) {
        if (const auto* c = std::get_if<ValueType::Cost>(&t.v)) {
            if (auto err = validate_cost_target(p, c->target)) return Invalid::msg(std::move(*err));
        }
    }
    return std::nullopt;
}

// Explicit sessions supply request sizes only.
std::optional<Invalid> session_values(const Program& p) {
    const auto* sessions = std::get_if<CArrival::Sessions>(&p.arrival.v);
    if (!sessions) return std::nullopt;
    auto check = [&](const AttrValues& values) -> std::optional<Invalid> {
        for (const auto& [slot, value] : values) {
            if (slot >= p.attrs.size()) continue;  // declaration validation refuses the slot
            if (p.attr_types[slot].kind() != ValueType::Kind::Size) {
                return Invalid::msg(
                    fmt::format("explicit sessions may supply request sizes, not server value `{}`", attr_name(p, slot)));
            }
        }
        return std::nullopt;
    };
    for (const SessionInit& s : sessions->sessions) {
        if (auto f = check(s.attrs)) return f;
        for (const AttrValues& turn : s.turns) {
            if (auto f = check(turn)) return f;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Invalid> validate_types(const Program& p) {
    if (p.attr_types.size() != p.attrs.size()) {
        return Invalid::msg("every attribute must have a size, value, or resource cost type");
    }
    bool sides_fit = p.sides.size() == p.blocks.size();
    for (std::size_t b = 0; sides_fit && b < p.blocks.size(); ++b) sides_fit = p.sides[b].size() == p.blocks[b].size();
    if (!sides_fit) return Invalid::msg("every IR statement must declare its workload/server side");

    if (auto f = builtin_types(p)) return f;
    if (auto f = declaration_types(p)) return f;
    if (auto f = server_bodies(p)) return f;
    if (auto f = attribute_targets(p)) return f;
    if (auto f = types::statement_types(p)) return f;
    if (auto f = session_values(p)) return f;
    return costs_are_initialized(p);
}

}  // namespace vorn::ir
