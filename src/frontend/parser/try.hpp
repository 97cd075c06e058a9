#pragma once
// The two macros that pass a parse failure (an `std::expected` holding a `ParseError`) on to the
// caller, shared by every file of the grammar.

#include <expected>
#include <utility>

// Evaluates `expr` into `var`; on failure returns its error from the enclosing function.
#define TRY(var, expr)                                  \
    auto var = (expr);                                  \
    if (!var) return std::unexpected(std::move(var.error()))

// Evaluates a `Status`; on failure returns its error from the enclosing function.
#define TRY_STATUS(expr)                                \
    do {                                                \
        if (auto st_ = (expr); !st_) return std::unexpected(std::move(st_.error())); \
    } while (0)
