// The words of the whole-token messages: why a pool holds tokens, and why a part of an
// expression may not be whole.

#include <fmt/format.h>

#include "ir/check/helpers.hpp"
#include "ir/check/whole_tokens.hpp"
#include "ir/names.hpp"
#include "platform/num_text.hpp"

namespace vorn::ir::whole {

// The `"?"` appears only for a value outside the three enumerators.
std::string_view word(TakePart part) {
    switch (part) {
        case TakePart::Cache: return "cache";
        case TakePart::Reuse: return "reuse";
        case TakePart::Prefix: return "prefix";
    }
    return "?";
}

// The phrase completes "holds tokens (…)" and states the reason recorded by the analysis, such as
// "pool `a` spills to it".
std::string Kv::said(const Kv& kv, const Program& p) {
    switch (kv.kind()) {
        case Kind::Block: return "its `block`";
        case Kind::Memory: return fmt::format("the memory of engine `{}`", stage_name(p, std::get<Memory>(kv.v).stage));
        case Kind::Hold: {
            const auto& h = std::get<Hold>(kv.v);
            return fmt::format("the `{}` of the hold at {}", word(h.part), stmt_marker(h.block, h.stmt));
        }
        case Kind::Request: {
            const auto& r = std::get<Request>(kv.v);
            return fmt::format("engine `{}`'s `{}`", stage_name(p, r.stage), word(r.part));
        }
        case Kind::Load: {
            const auto& l = std::get<Load>(kv.v);
            return fmt::format("the `load` at {}", stmt_marker(l.block, l.stmt));
        }
        case Kind::Growing: {
            const auto& g = std::get<Growing>(kv.v);
            return fmt::format("the growing run at {}", stmt_marker(g.block, g.stmt));
        }
        case Kind::Spill: return fmt::format("pool `{}` spills to it", pool_name(p, std::get<Spill>(kv.v).pool));
    }
    return {};
}

// This explains a part returned by `first_part`. Binary operators other than `/` and `^`, and
// kinds it has no case for, fall through to the generic phrase at the end.
std::string reason(const Program& p, const CExpr& part) {
    switch (part.kind()) {
        case CExpr::Kind::Num:
            return fmt::format("`{}` is a fraction", platform::shortest_plain(part.as<CExpr::Num>()->v));
        case CExpr::Kind::Attr: {
            const Slot s = part.as<CExpr::Attr>()->slot;
            return fmt::format("`{}` may not be whole", attr_name(p, s));
        }
        case CExpr::Kind::Ctx: return fmt::format("`{}` is not a count", name(part.as<CExpr::Ctx>()->var));
        case CExpr::Kind::Sample:
            return fmt::format("`~{}` draws a real number", word(part.as<CExpr::Sample>()->dist));
        case CExpr::Kind::Call: {
            const Fun f = part.as<CExpr::Call>()->fun;
            switch (f) {
                case Fun::Used:
                case Fun::Free:
                case Fun::CachedIn:
                case Fun::Allocated:
                    // These are blamed only when some member they read is not a token pool, as
                    // `first_part` decides.
                    return fmt::format("`{}` reads a pool that holds no tokens, whose units may be fractions", name(f));
                case Fun::BudgetLeft: return "`budget_left` reads a `tokens cap` that may not be whole";
                default: return fmt::format("`{}` may give a fraction", name(f));
            }
        }
        case CExpr::Kind::Binary:
            switch (part.as<CExpr::Binary>()->op) {
                case BinOp::Div: return "`/` divides";
                case BinOp::Pow: return "`^` may give a fraction";
                default: break;
            }
            break;
        case CExpr::Kind::Agg: return fmt::format("`{}` may give a fraction", word(part.as<CExpr::Agg>()->agg));
        case CExpr::Kind::Reg: {
            const RegIdx r = part.as<CExpr::Reg>()->reg;
            return fmt::format("`{}` may not be whole",
                               shown(r < p.registers.size() ? std::string_view(p.registers[r].name) : "?"));
        }
        default: break;
    }
    return "it may be fractional";
}

}  // namespace vorn::ir::whole
