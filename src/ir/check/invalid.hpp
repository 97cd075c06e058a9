#pragma once
// A validation failure (`Invalid`): the message, which may hold statement markers, and where it
// belongs; and the writing of those markers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ir/program.hpp"

namespace vorn::ir {

struct StmtAt {
    BlockIdx block = 0;
    std::uint64_t stmt = 0;
    bool operator==(const StmtAt&) const = default;
};

struct Invalid {
    std::string message;
    std::optional<StmtAt> at;
    std::optional<Decl> decl;
    bool operator==(const Invalid&) const = default;

    static Invalid msg(std::string m) { return Invalid{std::move(m), std::nullopt, std::nullopt}; }
    static Invalid at_stmt(std::string m, BlockIdx b, std::uint64_t s) {
        return Invalid{std::move(m), StmtAt{b, s}, std::nullopt};
    }
    static Invalid at_decl(std::string m, Decl d) { return Invalid{std::move(m), std::nullopt, std::move(d)}; }
};

// A statement marker ⟨block.stmt⟩, as the whole-token checks write it into a message.
std::string stmt_marker(BlockIdx block, std::uint64_t stmt);

}  // namespace vorn::ir
