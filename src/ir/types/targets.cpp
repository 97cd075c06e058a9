// The shape of a cost target: a non-empty range of existing pools or stages, or a normalised
// joint of two or more of them.

#include "ir/types/cost_types.hpp"

namespace vorn::ir {

namespace {

constexpr const char* kOutOfRange = "cost resource is out of range";
constexpr const char* kJoint = "joint cost resources must be distinct, sorted, and non-nested";

// A non-empty range that ends within `size`: base + count <= size, written so that it cannot
// overflow.
bool nonempty_range_fits(std::uint64_t base, std::uint64_t count, std::size_t size) {
    return count >= 1 && base <= size && count <= size - base;
}

}  // namespace

std::optional<std::string> validate_cost_target(const Program& p, const CostTarget& t) {
    switch (t.kind()) {
        case CostTarget::Kind::Pool: {
            const auto& x = std::get<CostTarget::Pool>(t.v);
            if (!nonempty_range_fits(x.base, x.count, p.pools.size())) return std::string(kOutOfRange);
            return std::nullopt;
        }
        case CostTarget::Kind::Stage: {
            const auto& x = std::get<CostTarget::Stage>(t.v);
            if (!nonempty_range_fits(x.base, x.count, p.stages.size())) return std::string(kOutOfRange);
            return std::nullopt;
        }
        case CostTarget::Kind::Joint: {
            const auto& members = std::get<CostTarget::Joint>(t.v).targets;
            if (members.size() < 2) return std::string(kJoint);
            for (const CostTarget& m : members) {
                if (m.kind() == CostTarget::Kind::Joint) return std::string(kJoint);
            }
            // Normalising must give the list back unchanged: sorted, without repeats.
            const CostTarget normal = CostTarget::joint(members);
            const auto* j = std::get_if<CostTarget::Joint>(&normal.v);
            if (!j || j->targets != members) return std::string(kJoint);
            for (const CostTarget& m : members) {
                if (auto err = validate_cost_target(p, m)) return err;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace vorn::ir
