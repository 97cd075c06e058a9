#pragma once
// A linker over a program the test builds, with its name tables filled as the link driver fills
// them before any block is lowered: the built-in attributes, the pool and stage families in
// declaration order, the attributes the workload and the session set, and the folded `let`s.
// Pools and stages are declared directly on the program, so no declaration grammar is needed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/link/linker.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/scans.hpp"
#include "statement_reader.hpp"

namespace vorn::frontend::link::testing {

inline ast::PoolDecl pool_decl(std::string name, std::size_t count = 1, bool family = false,
                               std::optional<ast::Expr> block = std::nullopt) {
    ast::PoolDecl p;
    p.name = std::move(name);
    p.count = count;
    p.family = family;
    p.block = std::move(block);
    return p;
}

inline ast::StageDecl stage_decl(std::string name, std::size_t count = 1, bool family = false) {
    ast::StageDecl s;
    s.name = std::move(name);
    s.count = count;
    s.family = family;
    return s;
}

// One expression read from `text`.
inline ast::Expr expr_of(std::string_view text) {
    auto e = parser::parse_expr(text);
    VORN_ASSERT(e.has_value(), "a test expression parses");
    return std::move(*e);
}

// The statements of the block `text`, read in the given body context.
inline std::vector<ast::Stmt> block_of(std::string_view text, const parser::testing::Setting& s = {}) {
    parser::Parser p = parser::testing::parser_for(text, s);
    auto body = p.block();
    VORN_ASSERT(body.has_value(), "a test block parses");
    return std::move(*body);
}

// A program and a linker over it. Fill `program`, then call `start()`; the linker lives as long
// as the fixture.
class LinkFixture {
public:
    ast::Program program;
    std::optional<Linker> linker;

    LinkFixture() = default;
    LinkFixture(const LinkFixture&) = delete;
    LinkFixture& operator=(const LinkFixture&) = delete;

    // Reads `text` as the program (a deployment: a workload is a file of its own); the test may
    // then add what the grammar cannot declare yet, such as pools.
    void parse(std::string_view text) {
        auto parsed = parser::parse_with(text, {}, {});
        VORN_ASSERT(parsed.has_value(), "a test program parses");
        program = std::move(*parsed);
    }

    Linker& start() {
        linker.emplace(program);
        Linker& l = *linker;
        for (std::string_view b : {"cached", "serial", "turn_no", "new", "out", "think", "more", "forced", "computed"}) {
            l.attr(b);
        }
        families(program.pools, l.pool_families);
        families(program.stages, l.stage_families);
        std::vector<std::string> assigned;
        if (program.workload) {
            parser::assigned_in(program.workload->init, assigned);
            parser::assigned_in(program.workload->turn, assigned);
        }
        parser::assigned_in(program.session, assigned);
        for (const std::string& name : assigned) l.attr(name);
        for (const ast::Binding& let : program.lets) {
            auto v = l.eval_const_named(let.expr, "`let " + let.name + "`");
            VORN_ASSERT(v.has_value(), "a test `let` folds");
            l.consts[let.name] = *v;
        }
        return l;
    }

    // Declares `names` as session attributes of the workload's `init` (they are interned by
    // `start`).
    void set_in_init(std::initializer_list<std::string_view> names) {
        if (!program.workload) program.workload.emplace();
        for (std::string_view n : names) {
            program.workload->init.push_back(ast::Stmt{ast::Stmt::Set{std::string(n), ast::Expr::num(0)}});
        }
    }

private:
    template <class Decl>
    static void families(const std::vector<Decl>& decls, std::unordered_map<std::string, Family>& into) {
        std::uint64_t next = 0;
        for (const Decl& d : decls) {
            into.emplace(d.name, Family{next, d.count});
            next += d.count;
        }
    }
};

// "line:col: message" for a placed failure, else the message.
inline std::string shown(const LinkError& e) {
    if (!e.span) return e.message;
    return std::to_string(e.span->line) + ":" + std::to_string(e.span->col) + ": " + e.message;
}

}  // namespace vorn::frontend::link::testing
