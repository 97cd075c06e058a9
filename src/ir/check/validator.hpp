#pragma once
// `ir::Validator`: the checker that statement and declaration validation apply to the parts of a
// program. Every expression is checked in the moment it is read (`ir::Moment`): what it may read
// (context variables, session attributes, draws, state functions, registers, aggregates) depends
// on that moment. Around that rule sit the checks of member references, attribute slots, engine
// scheduler bodies, engine requests and connectors, whether a block lets simulated time pass, and
// what a forked leg may contain.
//
// Every check answers with nothing (success) or one message without place or prefix; the caller
// decides where the message belongs. The first failure found ends a check. No index is read before
// it is checked, so a malformed program gets a message, never a fatal assertion. A validator keeps
// only scratch space between checks; it is meant for one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/program.hpp"

namespace vorn::ir {

// The outcome of one check: nothing when it passes, else its message.
using Fault = std::optional<std::string>;

class Validator {
public:
    explicit Validator(const Program& p) : p_(p) {}

    const Program& program() const { return p_; }

    // An expression read in the moment `m`.
    Fault expr(const CExpr& e, Moment m) const;
    // A member reference against a list of `n` pools or stages; `kind` is "pool" or "stage".
    Fault cref(const CRef& r, std::uint64_t n, std::string_view kind, Moment m) const;
    // An attribute slot in range.
    Fault attr(Slot slot) const;
    // The `only` filter of `advance running` or `admit waiting`.
    Fault only(const CExpr& e) const;
    // The scheduler body of the engine at stage `engine`.
    Fault iteration(StageIdx engine, const std::vector<CIter>& body) const;
    // Whether running block `b` once surely lets simulated time pass.
    bool lets_time_pass(BlockIdx b) const;
    // The word for the first statement, depth first, that a forked leg may not hold.
    std::optional<std::string_view> leg_may_not(const CStmt& s) const;
    // An engine's request (the `taking` clause) and its KV connector.
    Fault request(StageIdx engine, const CRequest& r) const;
    Fault connector(StageIdx engine, const CConnector& c) const;
    // The rules of one statement of a block (its expressions, references and nested blocks).
    Fault stmt(const CStmt& s) const;

private:
    Fault call(const CExpr::Call& c, Moment m) const;
    Fault guard(StageIdx engine, const CExpr& g, std::string_view label) const;
    Fault pool_amount(std::string_view verb, const CRef& r, const CExpr& units) const;
    Fault hold(const CStmt::Hold& h) const;
    Fault run(const CStmt::Run& r) const;
    Fault request_stmt(const CStmt::Request& r) const;
    Fault capacity(const HoldPool& entry) const;
    bool block_passes_time(BlockIdx b) const;
    bool stmt_passes_time(const CStmt& s) const;
    std::uint8_t leg_word(const CStmt& s) const;
    std::uint8_t leg_word_in(BlockIdx b) const;
    bool program_has(CStmt::Kind kind) const;
    // "block {} out of range" when `b` is not a block.
    Fault block_index(BlockIdx b) const;
    void start_walk() const;

    const Program& p_;

    // Scratch of the block walks, kept from one walk to the next so that a walk allocates
    // nothing: the blocks on the walk's path (all clear between walks), and each block's answer
    // in the current walk, valid where its stamp equals the walk's generation. The answers keep a
    // walk linear even over blocks that no root reaches and that share bodies.
    //
    // Whether a block lets time pass is asked once for every `loop` and `while`, each asking
    // about the blocks nested in it: `passes` keeps, across walks, the answers that no block on a
    // walk's path entered into (1 no, 2 yes, 0 not known), which every walk would give alike, so
    // that a nest of loops is walked once rather than once per level. `cycled` is set while a
    // walk reaches a block on its path, or a block whose answer held only in its own walk.
    struct Walk {
        std::vector<char> open;
        std::vector<std::uint32_t> stamp;
        std::vector<std::uint8_t> answer;
        std::uint32_t generation = 0;
        std::vector<std::uint8_t> passes;
        bool cycled = false;
    };
    mutable Walk walk_;
    // Whether some block holds a `fork` or a `join`, found on first need.
    mutable std::optional<bool> has_fork_;
    mutable std::optional<bool> has_join_;
};

// Whether a scheduler statement serves (advances `running` or admits `waiting`) on every path.
bool always_serves(const CIter& s);

}  // namespace vorn::ir
