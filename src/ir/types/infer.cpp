// Inference of the attributes' value types.

#include <fmt/format.h>

#include "ir/check/helpers.hpp"
#include "ir/types/cost_types.hpp"

namespace vorn::ir {

namespace {

bool is_workload(const Program& p, BlockIdx b, std::size_t i) {
    return b < p.sides.size() && i < p.sides[b].size() && p.sides[b][i] == Side::Workload;
}

}  // namespace

std::optional<std::string> infer_types(Program& p) {
    const std::size_t n = p.attrs.size();
    p.attr_types.assign(n, ValueType::value());

    auto make_size = [&](Slot s) {
        if (s < n) p.attr_types[s] = ValueType::size();
    };
    // Request sizes the workload owns; `cached` and `computed` are the server's.
    for (Slot s : {p.slot_serial, p.slot_turn, p.slot_new, p.slot_out, p.slot_think, p.slot_more,
                   p.slot_forced}) {
        make_size(s);
    }
    // What the workload assigns is a request size.
    for (BlockIdx b = 0; b < p.blocks.size(); ++b) {
        for (std::size_t i = 0; i < p.blocks[b].size(); ++i) {
            if (!is_workload(p, b, i)) continue;
            const CStmt& s = p.blocks[b][i];
            if (const auto* set = s.as<CStmt::Set>()) make_size(set->slot);
            if (const auto* ch = s.as<CStmt::Choose>()) make_size(ch->var);
        }
    }

    // An attribute assigned a cost takes that cost's type. A slot changes at most once, but its
    // cost may come from an attribute assigned later in the program, so rounds repeat until one
    // finds nothing to change; n + 1 rounds always suffice.
    for (std::size_t round = 0; round <= n; ++round) {
        bool changed = false;
        for (const Block& block : p.blocks) {
            for (const CStmt& s : block) {
                const auto* set = s.as<CStmt::Set>();
                if (!set || set->slot >= n) continue;
                auto t = cost_type(p, set->e);
                if (!t || !*t) continue;  // ill-typed (the checks report it) or ordinary
                ValueType& slot = p.attr_types[set->slot];
                if (const auto* c = std::get_if<ValueType::Cost>(&slot.v)) {
                    if (c->target != **t) {
                        return fmt::format("`{}` is assigned costs of different resources", attr_name(p, set->slot));
                    }
                    continue;
                }
                slot = ValueType::cost(std::move(**t));
                changed = true;
            }
        }
        if (!changed) return std::nullopt;
    }
    return std::string("cost type inference did not converge");
}

}  // namespace vorn::ir
