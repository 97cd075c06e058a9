// A cost attribute is read only after every path to the read has converted and assigned it: the
// walk carries one flag per attribute through the blocks, joining the arms of an `if` and
// forgetting what a loop, a `while` or a forked leg assigns (they may run zero times, or beside).

#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "ir/search.hpp"
#include "ir/check/helpers.hpp"
#include "ir/types/cost_types.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir {

namespace {

// One flag per attribute, and the attributes flagged since the walk began, in order. A part whose
// assignments are forgotten (a loop's body, each arm of an `if`) is undone back to a mark, so that
// it costs what the part assigns rather than the number of attributes: a program of many
// attributes and many `if`s is checked in time linear in its size.
class Assigned {
public:
    explicit Assigned(std::size_t n) : flags_(n, false), both_(n, false) {}

    bool has(Slot s) const { return s < flags_.size() && flags_[s]; }

    void set(Slot s) {
        if (s >= flags_.size() || flags_[s]) return;
        flags_[s] = true;
        log_.push_back(s);
    }

    std::size_t mark() const { return log_.size(); }

    // Forgets what was flagged since `mark`; gives it.
    std::vector<Slot> undo(std::size_t mark) {
        std::vector<Slot> since(log_.begin() + static_cast<std::ptrdiff_t>(mark), log_.end());
        for (const Slot s : since) flags_[s] = false;
        log_.resize(mark);
        return since;
    }

    // Flags what both `a` and `b` hold.
    void set_both(const std::vector<Slot>& a, const std::vector<Slot>& b) {
        for (const Slot s : a) both_[s] = true;
        for (const Slot s : b) {
            if (both_[s]) set(s);
        }
        for (const Slot s : a) both_[s] = false;
    }

private:
    std::vector<bool> flags_;
    std::vector<bool> both_;  // all false between calls of `set_both`
    std::vector<Slot> log_;
};

class InitWalk {
public:
    explicit InitWalk(const Program& p) : p_(p), walked_(p.blocks.size(), false) {}

    std::optional<Invalid> run() {
        Assigned assigned(p_.attrs.size());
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
    std::optional<Invalid> search(const CExpr& e, const Assigned& assigned, BlockIdx b, std::size_t i) const {
        const CExpr* hit = find(e, [&](const CExpr& x) {
            const auto* a = x.as<CExpr::Attr>();
            return a && is_cost(a->slot) && !assigned.has(a->slot);
        });
        if (!hit) return std::nullopt;
        return Invalid::at_stmt(fmt::format("cost `{}` is read before every path converts and assigns it",
                                            attr_name(p_, hit->as<CExpr::Attr>()->slot)),
                                b, i);
    }

    std::optional<Invalid> walk(BlockIdx b, Assigned& assigned) {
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

    std::optional<Invalid> statement(const CStmt& s, BlockIdx b, std::size_t i, Assigned& assigned) {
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
                assigned.set(set.slot);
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
                // Each arm starts from what was assigned before the `if`; after it, what both
                // arms assigned is assigned too.
                const std::size_t before = assigned.mark();
                if (auto f = walk(br.then_block, assigned)) return f;
                const std::vector<Slot> then_assigned = assigned.undo(before);
                if (auto f = walk(br.else_block, assigned)) return f;
                const std::vector<Slot> else_assigned = assigned.undo(before);
                assigned.set_both(then_assigned, else_assigned);
                return std::nullopt;
            }
            case CStmt::Kind::Loop: return forgotten(s.as<CStmt::Loop>()->body, assigned);
            case CStmt::Kind::Fork: return forgotten(s.as<CStmt::Fork>()->body, assigned);
            case CStmt::Kind::While: {
                const auto& w = *s.as<CStmt::While>();
                if (auto f = look(w.guard)) return f;
                return forgotten(w.body, assigned);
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

    // Walks a body whose assignments are forgotten after it.
    std::optional<Invalid> forgotten(BlockIdx body, Assigned& assigned) {
        const std::size_t before = assigned.mark();
        if (auto f = walk(body, assigned)) return f;
        assigned.undo(before);
        return std::nullopt;
    }

    const Program& p_;
    std::vector<bool> walked_;
};

}  // namespace

std::optional<Invalid> costs_are_initialized(const Program& p) { return InitWalk(p).run(); }

}  // namespace vorn::ir
