// Deep programs through the queue expansion and the linker, on a thread with a small stack:
// gateways routing into one another through `if` nests (as deep as ten entries nested to just
// under the limit write out together), long chains of queue calls, and the linker's lowering,
// lint and hidden-attribute walks over what they expand to; then deep expressions where the
// linker folds or lowers them from program text: an arrival's rate and gap, `let`s, program
// arguments and `def` overrides given beside the text. The text is read on the test's own thread:
// what runs on the small one is the expansion and the link.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/link/hidden.hpp"
#include "frontend/link/link.hpp"
#include "frontend/link/linker.hpp"
#include "frontend/lint.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/queue.hpp"
#include "platform/nesting.hpp"

#include "lib/deep_texts.hpp"
#include "small_thread.hpp"

namespace vorn::frontend {
namespace {

using ast::Expr;
using ast::Stmt;
using deep_texts::chain;
using platform::kMaxNesting;

// `body` inside `depth` nested `if (1) { … }`, built from the inside out.
std::vector<Stmt> in_ifs(std::vector<Stmt> body, std::size_t depth) {
    for (std::size_t i = 0; i < depth; ++i) {
        std::vector<Stmt> outer;
        outer.push_back(Stmt{Stmt::Branch{Expr::num(1), std::move(body), {}}});
        body = std::move(outer);
    }
    return body;
}

std::string gateway_name(std::size_t g) { return "g" + std::to_string(g); }

Stmt route_call(std::size_t g) {
    return Stmt{Stmt::Call{ast::Ref{diagnostic::Span{1, 1, 1}, gateway_name(g), {}}, "route", {}, std::nullopt, std::nullopt}};
}

// The innermost statement of the last gateway: a decision on the attribute `h`.
Stmt decision() {
    return Stmt{Stmt::Branch{Expr::binary(ir::BinOp::Gt, Expr::var("h"), Expr::num(0)), {}, {}}};
}

// `count` gateways, each routing through `depth` nested `if`s into the next; the last decides on `h`.
std::vector<queue::QueueDecl> gateways(std::size_t count, std::size_t depth) {
    std::vector<queue::QueueDecl> out;
    for (std::size_t g = 0; g < count; ++g) {
        queue::QueueDecl q;
        q.name = gateway_name(g);
        q.roles = {"gateway"};
        queue::Entry route;
        route.verb = "route";
        std::vector<Stmt> inner;
        inner.push_back(g + 1 < count ? route_call(g + 1) : decision());
        route.body = in_ifs(std::move(inner), depth);
        q.entries.push_back(std::move(route));
        out.push_back(std::move(q));
    }
    return out;
}

// How the expansion of `g0.route ();` reads, walked from the outside in without recursion: the
// `if`s passed, and the gateways whose markers open and close around each one's nest, in order.
struct Expanded {
    std::size_t ifs = 0;
    std::vector<std::string> gateways;
    bool decision_at_bottom = false;
    std::optional<std::string> fault;
};

Expanded read_expansion(const std::vector<Stmt>& body) {
    Expanded out;
    const std::vector<Stmt>* level = &body;
    for (;;) {
        if (level->size() == 5) {
            const auto* open = (*level)[0].as<Stmt::Server>();
            const auto* route = (*level)[1].as<Stmt::Route>();
            const auto* close = (*level)[3].as<Stmt::Route>();
            const auto* back = (*level)[4].as<Stmt::Server>();
            if (!open || !open->open || !route || !route->gateway || !close || close->gateway || !back || back->open) {
                out.fault = "a gateway's statements stand between other than its markers";
                return out;
            }
            out.gateways.push_back(*route->gateway);
            const auto* nest = (*level)[2].as<Stmt::Branch>();
            if (!nest) {
                out.fault = "a gateway's markers hold no `if`";
                return out;
            }
            ++out.ifs;
            level = &nest->then;
            continue;
        }
        if (level->size() != 1) {
            out.fault = "a level holds " + std::to_string(level->size()) + " statements";
            return out;
        }
        const auto* nest = level->front().as<Stmt::Branch>();
        if (!nest) {
            out.fault = "the bottom is no `if`";
            return out;
        }
        if (nest->then.empty() && nest->cond.as<Expr::Binary>()) {
            out.decision_at_bottom = true;
            return out;
        }
        ++out.ifs;
        level = &nest->then;
    }
}

struct Nest {
    std::size_t count;  // gateways
    std::size_t depth;  // `if`s in each one's route
};

// Ten entries each nested to just under the limit write out a block nest ten times as deep; a
// chain of calls thousands of entries long; one entry at its deepest.
constexpr Nest kNests[] = {{10, kMaxNesting - 10}, {3000, 1}, {1, kMaxNesting - 10}};

TEST(DeepLink, GatewaysRoutingThroughIfNestsExpandLinkAndAreWalked) {
    for (const Nest& n : kNests) {
        const std::vector<queue::QueueDecl> queues = gateways(n.count, n.depth);
        std::vector<Stmt> server;
        server.push_back(route_call(0));
        support::on_small_thread([&] {
            auto expanded = queue::expand(server, queues, nullptr);
            ASSERT_TRUE(expanded) << expanded.error().message;
        });
        const Expanded read = read_expansion(server);
        ASSERT_FALSE(read.fault) << n.count << " x " << n.depth << ": " << *read.fault;
        EXPECT_EQ(read.ifs, n.count * n.depth) << n.count << " x " << n.depth;
        EXPECT_TRUE(read.decision_at_bottom) << n.count << " x " << n.depth;
        std::vector<std::string> expected;
        for (std::size_t g = 0; g < n.count; ++g) expected.push_back(gateway_name(g));
        EXPECT_EQ(read.gateways, expected) << n.count << " x " << n.depth;

        // The linker lowers the nest into a block for each branch, and records each gateway's
        // route over the statements its markers bracket; the lint walks it and finds nothing.
        support::on_small_thread([&] {
            const ast::Program program;
            link::Linker l(program);
            l.attr("h");
            auto root = l.block(server);
            ASSERT_TRUE(root) << root.error().message;
            EXPECT_EQ(l.blocks.size(), 2 * (n.count * n.depth + 1) + 1) << n.count << " x " << n.depth;
            std::set<std::string> routed;
            for (const ir::Route& r : l.routes) routed.insert(r.gateway);
            EXPECT_EQ(routed.size(), n.count);
            EXPECT_EQ(l.routes.size(), n.count);

            ir::Program p;
            p.blocks = std::move(l.blocks);
            p.session = *root;
            p.blocks.emplace_back();
            p.init = p.turn = p.blocks.size() - 1;
            p.slot_cached = l.attr("cached");
            EXPECT_EQ(lint::lint(p), std::nullopt);
        });

        // The hidden-attribute check walks the workload's nest and the server's to the decision
        // at the bottom, which reads the hidden `h`.
        support::on_small_thread([&] {
            std::vector<Stmt> init;
            init.push_back(Stmt{Stmt::Set{"w", Expr::var("h")}});
            init = in_ifs(std::move(init), n.count * n.depth);
            const std::vector<Stmt> none;
            const std::vector<std::string> hidden{"h"};
            auto checked = link::hidden_in_server::check(init, none, none, server, hidden, {});
            ASSERT_FALSE(checked) << n.count << " x " << n.depth;
            EXPECT_NE(checked.error().message.find("`h` is hidden from the scheduler"), std::string::npos)
                << checked.error().message;
        });
    }
}

constexpr std::string_view kDeployment =
    "use \"std/args\";\n"
    "def f() { 1 }\n"
    "fn main() {\n  stage s : delay;\n  LETS\n  pool p { cap (CAP); }\n"
    "  server (x) {\n    set y = x + f();\n    run s (cost(s, 0.001));\n  }\n}\n";

std::string replaced(std::string text, std::string_view what, std::string_view with) {
    text.replace(text.find(what), what.size(), with);
    return text;
}

// A text's parts and settings, and what the link must make of them.
struct Deep {
    const char* what;
    std::string lets;     // declarations before the pool
    std::string cap;      // the pool's cap
    std::string arrival;  // the workload's `arrive` clause
    std::optional<std::pair<std::string, std::string>> set;  // a program argument given as text
    std::optional<std::pair<std::string, std::string>> def;  // a `def` override
    double cap_value;
    bool renewal_lowered = false;  // the gap is an expression the linker lowers
};

std::vector<Deep> deep_cases() {
    const std::size_t n = kMaxNesting - 20;
    const auto d = static_cast<double>(n);
    return {
        {"a let's chain", "let a = " + chain(n, "1", " + 1") + ";", "a", "poisson (2)", {}, {}, d},
        {"lets reading one another",
         [&] {
             std::string lets = "let a0 = 1;";
             for (std::size_t i = 1; i < n; ++i) lets += " let a" + std::to_string(i) + " = a" + std::to_string(i - 1) + " + 1;";
             return lets;
         }(),
         "a" + std::to_string(n - 1), "poisson (2)", {}, {}, d},
        {"a poisson rate", "", "3", "poisson (" + chain(n, "1", " + 0") + ")", {}, {}, 3},
        {"a renewal gap that draws", "", "3", "renewal (" + chain(n, "~exp(2)", " + 0") + ")", {}, {}, 3, true},
        {"a program argument", "let k = args.number(\"k\", 1);", "k", "poisson (2)", std::pair{std::string("k"), chain(n, "1", " + 1")},
         {}, d},
        {"a def override", "", "4", "poisson (2)", {}, std::pair{std::string("f"), chain(n, "x", " + x")}, 4},
    };
}

TEST(DeepLink, DeepExpressionsOfTheTextAndTheSettingsLink) {
    for (const Deep& c : deep_cases()) {
        const std::string deployment = replaced(replaced(std::string(kDeployment), "LETS", c.lets), "CAP", c.cap);
        const std::string workload =
            "workload {\n  arrive " + c.arrival + ";\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n";
        link::Overrides settings;
        settings.horizon = 5;
        std::vector<std::string> inputs;
        if (c.set) {
            ASSERT_EQ(settings.set(c.set->first, c.set->second), std::nullopt) << c.what;
            inputs.push_back(c.set->first);
        }
        if (c.def) {
            ASSERT_EQ(settings.define(c.def->first, c.def->second), std::nullopt) << c.what;
        }
        const paired::Paired pair(deployment, workload, "d.vn", "w.vn");
        auto program = parser::parse_paired(pair, settings.defs, inputs);
        ASSERT_TRUE(program) << c.what << ": " << program.error().substr(0, 400);
        support::on_small_thread([&] {
            auto linked = link::link_located(*program, settings);
            ASSERT_TRUE(linked) << c.what << ": " << linked.error().message.substr(0, 400);
            const ir::Program& p = linked->program;
            ASSERT_EQ(p.pools.size(), 1u) << c.what;
            EXPECT_EQ(p.pools[0].cap, c.cap_value) << c.what;
            const auto* renewal = std::get_if<ir::CArrival::Renewal>(&p.arrival.v);
            EXPECT_EQ(renewal != nullptr && !renewal->gap.as<ir::CExpr::Num>(), c.renewal_lowered) << c.what;
        });
    }
}

}  // namespace
}  // namespace vorn::frontend
