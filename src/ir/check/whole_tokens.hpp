#pragma once
// Whole-token checks. Tokens are counted in whole numbers: a pool that holds tokens (a KV cache)
// needs a whole capacity and block size, and every amount a program takes from, adds to, loads
// into or computes over such a pool, and every amount an engine's budget or request counts in
// tokens, must be whole. A static analysis decides which pools hold tokens, which attributes and
// registers may hold fractions, and which engines' `tokens cap` is whole; the checks then refuse
// the first amount that may not be whole, explaining where the fraction comes from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/check/invalid.hpp"
#include "ir/program.hpp"

namespace vorn::ir::whole {

// Which clause of a hold or an engine request makes its pools cache tokens.
enum class TakePart : std::uint8_t { Cache, Reuse, Prefix };
std::string_view word(TakePart part);  // "cache", "reuse", "prefix"

// The first reason found for a pool to hold tokens.
struct Kv {
    struct Block {
        bool operator==(const Block&) const = default;
    };
    struct Memory {
        StageIdx stage = 0;
        bool operator==(const Memory&) const = default;
    };
    struct Hold {
        BlockIdx block = 0;
        std::uint64_t stmt = 0;
        TakePart part = TakePart::Cache;
        bool operator==(const Hold&) const = default;
    };
    struct Request {
        StageIdx stage = 0;
        TakePart part = TakePart::Cache;
        bool operator==(const Request&) const = default;
    };
    struct Load {
        BlockIdx block = 0;
        std::uint64_t stmt = 0;
        bool operator==(const Load&) const = default;
    };
    struct Growing {
        BlockIdx block = 0;
        std::uint64_t stmt = 0;
        bool operator==(const Growing&) const = default;
    };
    struct Spill {
        PoolIdx pool = 0;
        bool operator==(const Spill&) const = default;
    };
    enum class Kind : std::uint8_t { Block, Memory, Hold, Request, Load, Growing, Spill };

    std::variant<Block, Memory, Hold, Request, Load, Growing, Spill> v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const Kv&) const = default;

    // Why the pool holds tokens, in words ("its `block`", "the `load` at ⟨3.1⟩", ...). Statements
    // are named by markers, which the caller of validation rewrites.
    static std::string said(const Kv& kv, const Program& p);
};

// Whether an attribute may hold a fraction.
struct AttrWhole {
    struct Whole {
        bool operator==(const Whole&) const = default;
    };
    // The `Set` statement that may assign it a fraction.
    struct AssignedAt {
        BlockIdx block = 0;
        std::uint64_t stmt = 0;
        bool operator==(const AssignedAt&) const = default;
    };
    // It may hold a fraction for a reason outside any statement (a time, the trace's think time,
    // an explicit session's value).
    struct Fractional {
        bool operator==(const Fractional&) const = default;
    };
    enum class Kind : std::uint8_t { Whole, AssignedAt, Fractional };

    std::variant<Whole, AssignedAt, Fractional> v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const AttrWhole&) const = default;
};

// The analysis state.
struct Whole {
    std::vector<std::optional<Kv>> kv;    // one per pool: why it holds tokens, or none
    std::vector<AttrWhole> attr_whole;    // one per attribute
    std::vector<bool> register_whole;     // one per register: holds only whole numbers
    std::vector<bool> budgets;            // one per stage: an engine whose `tokens cap` is whole

    // Whether pool `i` exists and holds tokens.
    bool holds_tokens(PoolIdx i) const { return i < kv.size() && kv[i].has_value(); }

    // The first part of the expression that may not be whole, or nullptr. Attributes in
    // `visiting` count as whole.
    const CExpr* first_part(const CExpr& e, std::span<const Slot> visiting = {}) const;
};

// Runs the analysis: which pools hold tokens, then the initial wholeness, then the fixed point in
// which attributes, registers and engines' budgets lose wholeness.
Whole analyse(const Program& p);

// Why a part that `first_part` found may not be whole.
std::string reason(const Program& p, const CExpr& part);

}  // namespace vorn::ir::whole

namespace vorn::ir {

// The pools that hold tokens because they have a `block` size; every other entry is none.
std::vector<std::optional<whole::Kv>> kv_pools(const Program& p);

// The whole-token pass of validation: pools' caps and blocks, engines' amounts, then statements'.
std::optional<Invalid> validate_whole(const Program& p);

}  // namespace vorn::ir
