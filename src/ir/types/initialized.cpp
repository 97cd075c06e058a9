// A cost attribute is read only after every path to the read has converted and assigned it: the
// walk carries one flag per attribute through the blocks, joining the arms of an `if` and
// forgetting what a loop, a `while` or a forked leg assigns (they may run zero times, or beside).

#include <vector>

#include <fmt/format.h>

#include "ir/search.hpp"
#include "ir/check/helpers.hpp"
#include "ir/types/cost_types.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

namespace {

using Flags = std::vector<bool>;

class InitWalk {
public:
    explicit InitWalk(const Program& p) : p_(p), walked_(p.blocks.size(), false) {}

    std::optional<Invalid> run() {
        Flags assigned(p_.attrs.size(), false);
        for (BlockIdx root : {p_.init, p_.turn, p_.session}) {
            if (auto f = walk(root, assigned)) return f;
        }
        return std::nullopt;
    }

private:
    bool is_cost(Slot s) const {
        return s < p_.attr_types.size() && s < p_.attrs.size() &&
               p_.attr_types[s].kind() == ValueType::Kind::Cost;
    }

    // The first read of a cost attribute not yet assigned on every path, as a failure at the
    // statement being walked.
    std::optional<Invalid> search(const CExpr& e, const Flags& assigned, BlockIdx b, std::size_t i) const {
        const CExpr* hit = find(e, [&](const CExpr& x) {
            const auto* a = x.as<CExpr::Attr>();
            return a && is_cost(a->slot) && !(a->slot < assigned.size() && assigned[a->slot]);
        });
        if (!hit) return std::nullopt;
        return Invalid::at_stmt(fmt::format("cost `{}` is read before every path converts and assigns it",
                                            attr_name(p_, hit->as<CExpr::Attr>()->slot)),
                                b, i);
    }

    std::optional<Invalid> walk(BlockIdx b, Flags& assigned) {
        if (platform::stack_low()) return platform::on_more_stack([&] { return walk(b, assigned); });
        // Statement validation makes the blocks a tree below the roots; a block met again (only
        // possible in a program that pass refuses) is not walked twice.
        if (b >= p_.blocks.size() || walked_[b]) return std::nullopt;
        walked_[b] = true;
        for (std::size_t i = 0; i < p_.blocks[b].size(); ++i) {
            if (auto f = statement(p_.blocks[b][i], b, i, assigned)) return f;
        }
        return std::nullopt;
    }

    std::optional<Invalid> statement(const CStmt& s, BlockIdx b, std::size_t i, Flags& assigned) {
        if (platform::stack_low()) return platform::on_more_stack([&] { return statement(s, b, i, assigned); });
        auto look = [&](const CExpr& e) { return search(e, assigned, b, i); };
        for (const CRef* r : types::references(s)) {
            if (r->index) {
                if (auto f = look(*r->index)) return f;
            }
        }
        switch (s.kind()) {
            case CStmt::Kind::Set: {
                const auto& set = *s.as<CStmt::Set>();
                if (auto f = look(set.e)) return f;
                if (set.slot < assigned.size()) assigned[set.slot] = true;
                return std::nullopt;
            }
            case CStmt::Kind::Observe: return look(s.as<CStmt::Observe>()->e);
            case CStmt::Kind::Grow: return look(s.as<CStmt::Grow>()->units);
            case CStmt::Kind::Shrink: return look(s.as<CStmt::Shrink>()->units);
            case CStmt::Kind::Load: return look(s.as<CStmt::Load>()->units);
            case CStmt::Kind::Hold: {
                const auto& h = *s.as<CStmt::Hold>();
                for (const HoldPool& hp : h.pools) {
                    if (auto f = look(hp.units)) return f;
                    if (hp.reserve) {
                        if (auto f = look(*hp.reserve)) return f;
                    }
                }
                if (h.prefix) {
                    for (const PrefixSeg& seg : *h.prefix) {
                        if (auto f = look(seg.key)) return f;
                        if (auto f = look(seg.len)) return f;
                    }
                }
                if (h.reuse) {
                    if (auto f = look(*h.reuse)) return f;
                }
                if (h.cache) {
                    if (auto f = look(*h.cache)) return f;
                }
                // The body always runs once the hold is admitted: what it assigns stays assigned.
                if (auto f = walk(h.body, assigned)) return f;
                if (h.lease) return look(h.lease->limit);
                return std::nullopt;
            }
            case CStmt::Kind::Run: {
                const auto& r = *s.as<CStmt::Run>();
                if (auto f = look(r.work)) return f;
                if (r.latency) return look(*r.latency);
                return std::nullopt;
            }
            case CStmt::Kind::Branch: {
                const auto& br = *s.as<CStmt::Branch>();
                if (auto f = look(br.guard)) return f;
                Flags other = assigned;
                if (auto f = walk(br.then_block, assigned)) return f;
                if (auto f = walk(br.else_block, other)) return f;
                for (std::size_t k = 0; k < assigned.size(); ++k) assigned[k] = assigned[k] && other[k];
                return std::nullopt;
            }
            case CStmt::Kind::Loop: {
                Flags copy = assigned;
                return walk(s.as<CStmt::Loop>()->body, copy);
            }
            case CStmt::Kind::Fork: {
                Flags copy = assigned;
                return walk(s.as<CStmt::Fork>()->body, copy);
            }
            case CStmt::Kind::While: {
                const auto& w = *s.as<CStmt::While>();
                if (auto f = look(w.guard)) return f;
                Flags copy = assigned;
                return walk(w.body, copy);
            }
            case CStmt::Kind::Choose: {
                const auto& c = *s.as<CStmt::Choose>();
                if (auto f = look(c.count)) return f;
                for (const CExpr& k : c.key) {
                    if (auto f = look(k)) return f;
                }
                return std::nullopt;
            }
            case CStmt::Kind::Turn:
            case CStmt::Kind::Drop:
            case CStmt::Kind::Release:
            case CStmt::Kind::End:
            case CStmt::Kind::Join:
            case CStmt::Kind::Request: return std::nullopt;
        }
        return std::nullopt;
    }

    const Program& p_;
    std::vector<bool> walked_;
};

}  // namespace

std::optional<Invalid> costs_are_initialized(const Program& p) { return InitWalk(p).run(); }

}  // namespace vorn::ir
