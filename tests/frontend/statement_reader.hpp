#pragma once
// Reading a text as one block of statements in a chosen body and entry context, over a parser
// whose declarations the test sets, and a compact one-line dump of statements for case tables.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/lexer.hpp"
#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"
#include "platform/stack_guard.hpp"
#include "small_thread.hpp"

namespace vorn::frontend::parser::testing {

// The contexts and declarations a block is read under.
struct Setting {
    Side side = Side::Other;
    std::vector<std::string> queues;                // declared queues, in order
    std::vector<std::vector<std::string>> pools;    // per queue, its own pools
    std::optional<std::size_t> entry;               // reading an entry of this queue
    std::vector<std::string> stages;
    std::vector<std::string> engines;
    std::size_t hold_depth = 0;
    std::size_t fork_depth = 0;
    bool use_share = false;
    std::vector<std::size_t> serving;  // the queues that have a `serve`
};

// A parser over `text` with the setting's declarations and contexts.
inline Parser parser_for(std::string_view text, const Setting& s = {}) {
    auto tokens = lexer::lex(text);
    VORN_ASSERT(tokens.has_value(), "a test text lexes");
    Parser p(std::move(*tokens));
    p.side = s.side;
    for (std::size_t i = 0; i < s.queues.size(); ++i) {
        queue::QueueDecl q;
        q.name = s.queues[i];
        if (i < s.pools.size()) q.pools = s.pools[i];
        p.queues.push_back(std::move(q));
    }
    if (s.entry) p.entry = EntryContext{*s.entry, std::nullopt, false};
    p.stage_names = s.stages;
    for (const std::string& e : s.engines) p.engines.push_back(device::EngineDecl{e, "gpu", {}, 0, 0, false});
    p.hold_depth = s.hold_depth;
    p.fork_depth = s.fork_depth;
    p.use_share = s.use_share;
    for (std::size_t q : s.serving) p.queues[q].has_stage = true;
    return p;
}

// An expression without its places: numbers at their shortest, operators between parentheses.
inline std::string dump(const ast::Expr& e);

inline std::string dump(const ast::Ref& r) {
    std::string out = r.name;
    if (r.index) out += "[" + dump(*r.index) + "]";
    return out;
}

inline std::string dump(const ast::Arg& a) {
    if (const ast::Ref* r = a.as_ref()) return dump(*r);
    return dump(*a.as_expr());
}

template <class T>
std::string listed(const std::vector<T>& xs) {
    std::string out;
    for (const T& x : xs) out += (out.empty() ? "" : ", ") + dump(x);
    return out;
}

inline std::string dump(const ast::Expr& e) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return dump(e); });
    static constexpr const char* kBin[] = {"+", "-", "*", "/", "^", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
    using E = ast::Expr;
    if (const auto* x = e.as<E::Located>()) return dump(*x->inner);
    if (const auto* x = e.as<E::Num>()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", x->value);
        return buf;
    }
    if (const auto* x = e.as<E::Var>()) return x->name;
    if (const auto* x = e.as<E::Sample>()) return "~" + x->dist + "(" + listed(x->args) + ")";
    if (const auto* x = e.as<E::Call>()) return x->fun + "(" + listed(x->args) + ")";
    if (const auto* x = e.as<E::Unary>()) return std::string(x->op == ir::UnOp::Neg ? "-" : "!") + dump(*x->operand);
    if (const auto* x = e.as<E::Binary>()) {
        return "(" + dump(*x->left) + " " + kBin[static_cast<int>(x->op)] + " " + dump(*x->right) + ")";
    }
    if (const auto* x = e.as<E::Cond>()) return "(" + dump(*x->cond) + " ? " + dump(*x->then) + " : " + dump(*x->otherwise) + ")";
    if (const auto* x = e.as<E::Over>()) {
        return std::string(ast::word(x->agg)) + " " + x->index + " in " + dump(*x->count) + " (" + dump(*x->body) + ")";
    }
    return "<expr>";
}

inline std::string dump(const std::vector<ast::Stmt>& body);

inline std::string dump(const ast::Stmt& s) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return dump(s); });
    using S = ast::Stmt;
    const auto amount = [](const char* word, const ast::Ref& p, const ast::Expr& n) {
        return std::string(word) + " " + dump(p) + " (" + dump(n) + ")";
    };
    if (const auto* x = s.as<S::Declare>()) {
        return "Declare " + x->name + (x->type == ast::DeclaredType::Size ? " Size" : " Cost");
    }
    if (const auto* x = s.as<S::Server>()) return x->open ? "Server(true)" : "Server(false)";
    if (const auto* x = s.as<S::Route>()) return "Route(" + x->gateway.value_or("") + ")";
    if (s.as<S::Turn>()) return "Turn";
    if (s.as<S::Request>()) return "Request";
    if (s.as<S::End>()) return "End";
    if (s.as<S::Join>()) return "Join";
    if (const auto* x = s.as<S::Set>()) return "Set " + x->name + " = " + dump(x->value);
    if (const auto* x = s.as<S::Observe>()) return "Observe " + x->name + " = " + dump(x->value);
    if (const auto* x = s.as<S::Grow>()) return amount("Grow", x->pool, x->units);
    if (const auto* x = s.as<S::Shrink>()) return amount("Shrink", x->pool, x->units);
    if (const auto* x = s.as<S::Load>()) return amount("Load", x->pool, x->amount);
    if (const auto* x = s.as<S::Drop>()) return "Drop " + dump(x->pool);
    if (const auto* x = s.as<S::Release>()) return "Release " + dump(x->pool);
    if (const auto* x = s.as<S::Branch>()) {
        return "Branch " + dump(x->cond) + " {" + dump(x->then) + "} else {" + dump(x->otherwise) + "}";
    }
    if (const auto* x = s.as<S::Loop>()) return "Loop {" + dump(x->body) + "}";
    if (const auto* x = s.as<S::Fork>()) return "Fork {" + dump(x->body) + "}";
    if (const auto* x = s.as<S::While>()) return "While " + dump(x->cond) + " {" + dump(x->body) + "}";
    if (const auto* x = s.as<S::Choose>()) {
        return "Choose " + x->var + " in " + dump(x->count) + " by (" + listed(x->key) + ")";
    }
    if (const auto* x = s.as<S::Mark>()) return "Mark " + x->name;
    if (const auto* x = s.as<S::Call>()) {
        std::string out = "Call " + dump(x->queue) + "." + x->verb + "(" + listed(x->args) + ")";
        if (x->from) out += " from " + dump(*x->from);
        if (x->to) out += " to " + amount("", x->to->ref, x->to->amount).substr(1);
        return out;
    }
    if (const auto* x = s.as<S::Run>()) {
        static constexpr const char* kModes[] = {"", " prefill", " decode"};
        std::string out = "Run " + dump(x->stage);
        for (const ast::Ref& r : x->also) out += ", " + dump(r);
        out += std::string(kModes[static_cast<int>(x->mode)]) + " (" + dump(x->work);
        if (x->share) out += x->share == ir::Share::MaxMin ? ", maxmin" : ", bottleneck";
        if (x->latency) out += ", latency " + dump(*x->latency);
        out += ")";
        if (x->growing) out += " growing " + dump(*x->growing);
        if (x->poster) out += " poster " + std::to_string(*x->poster);
        return out;
    }
    if (const auto* x = s.as<S::Hold>()) {
        std::string out = "Hold";
        for (std::size_t i = 0; i < x->pools.size(); ++i) {
            const ast::PoolTake& t = x->pools[i];
            out += (i ? ", " : " ") + dump(t.pool) + " (" + dump(t.units) + ")";
            if (t.reserve) out += " reserve (" + dump(*t.reserve) + ")";
        }
        if (x->prefix) {
            std::string pairs;
            for (const ast::PrefixPair& p : *x->prefix) pairs += (pairs.empty() ? "" : ", ") + dump(p.key) + ": " + dump(p.len);
            out += " prefix (" + pairs + ")";
        }
        if (x->reuse) out += " reuse (" + dump(*x->reuse) + ")";
        out += " {" + dump(x->body) + "}";
        if (x->cache) out += " cache (" + dump(*x->cache) + ")";
        if (x->lease) out += " lease " + dump(x->lease->ref) + " (" + dump(x->lease->amount) + ")";
        return out;
    }
    if (const auto* x = s.as<S::Engine>()) return "Engine " + dump(x->engine) + " (" + dump(x->input) + ", " + dump(x->output) + ")";
    if (const auto* x = s.as<S::Unread>()) return "Unread(" + listed(x->args) + ")";
    return "<stmt>";
}

inline std::string dump(const std::vector<ast::Stmt>& body) {
    std::string out;
    for (const ast::Stmt& s : body) out += (out.empty() ? "" : "; ") + dump(s);
    return out;
}

// The outcome of reading `text` as a block: the dump, or "line:col: message".
// The parser recurses along the nesting of the text: it reads on a thread with a small stack, each
// step guarding its own.
inline std::string read_block(std::string_view text, const Setting& s = {}) {
    return support::on_small_thread([&] {
        Parser p = parser_for(text, s);
        auto body = p.block();
        if (!body) return display(body.error());
        return dump(*body);
    });
}

// One text read as a block, and its outcome: the dump of its statements or "line:col: message".
struct Case {
    std::string text;
    Setting setting;
    std::string outcome;
};

inline void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(read_block(c.text, c.setting), c.outcome) << c.text;
}

// The settings most tables use: another body, the session, the server with queues `q` and `r`
// (each with its pool `kv`), an entry of `q` in it, and a program that wrote `use "std/share";`.
inline const Setting kOther{};
inline const Setting kSession{.side = Side::Session};
inline const Setting kServer{.side = Side::Server, .queues = {"q", "r"}, .pools = {{"kv"}, {"kv"}}};
inline const Setting kEntry{.side = Side::Server, .queues = {"q", "r"}, .pools = {{"kv"}, {"kv"}}, .entry = 0};
inline const Setting kShare{.use_share = true};

}  // namespace vorn::frontend::parser::testing
