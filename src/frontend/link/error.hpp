#pragma once
// `LinkError`: a failure found while a program is linked or a constant is folded, with the place
// in the text it concerns (when it lies in one) and the error code of the few coded failures.

#include <expected>
#include <optional>
#include <string>

#include "frontend/diagnostic.hpp"

namespace vorn::frontend::link {

struct LinkError {
    std::optional<diagnostic::Span> span;
    std::string message;  // may hold "note: " and "help: " lines
    std::optional<diagnostic::Code> code;
    bool operator==(const LinkError&) const = default;
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

// A failure without place or code.
inline std::unexpected<LinkError> link_error(std::string message) {
    return std::unexpected(LinkError{std::nullopt, std::move(message), std::nullopt});
}

}  // namespace vorn::frontend::link
