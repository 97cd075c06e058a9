// The read queries: the three name lists of an expression, and whether an expression or a
// statement reads a name.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"

namespace vorn::frontend::parser {
namespace {

using ast::Expr;
using ast::Stmt;

// Checks the read queries on small expressions and statements, built either from parsed text (E)
// or directly from AST constructors. names_in and arg_names append to three lists: plain names,
// names inside an index, and references. joined flattens these to space-separated text, with `[]`
// marking an indexed reference. expr_reads, stmt_reads, header_reads and binds_in_body each answer
// yes or no for one name. When text does not parse, E records a failure and falls back to the
// number 0, so the later rows still run.
Expr E(const std::string& text) {
    auto e = parse_expr(text);
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message);
    return e ? std::move(*e) : Expr::num(0);
}
Expr V(std::string n) { return Expr::var(std::move(n)); }
// The two-argument form adds an index expression; names_in reports that index's names in the index
// list, not among the plain names.
ast::Ref R(std::string n) { return {std::nullopt, std::move(n), {}}; }
ast::Ref R(std::string n, Expr index) { return {std::nullopt, std::move(n), std::move(index)}; }

// Keeps order and repeats, with single spaces between items, so an empty list gives the empty
// string and `a + b * a` gives `a b a`.
std::string joined(const std::vector<std::string>& xs) {
    std::string out;
    for (const std::string& x : xs) out += (out.empty() ? "" : " ") + x;
    return out;
}
std::string joined(const std::vector<ast::Ref>& xs) {
    std::string out;
    for (const ast::Ref& r : xs) out += (out.empty() ? "" : " ") + r.name + (r.index ? "[]" : "");
    return out;
}

struct NamesCase {
    Expr e;
    std::string names;
    std::string index_names;
    std::string refs;
};

// Names come in source order with repeats. A name bound by an aggregate (k, i) is dropped, while
// its bound (n) and the body's free names (j) are kept. An argument of queued becomes a reference,
// not a name.
TEST(NamesIn, CollectsNamesIndexNamesAndReferences) {
    const std::vector<NamesCase> cases = {
        {E("sum k in n (queued(x[k]))"), "n", "", "x[]"},
        {E("sum k in n (queued(x[j]))"), "n", "j", "x[]"},
        {E("a + b * a"), "a b a", "", ""},
        {E("c ? t : f"), "c t f", "", ""},
        {E("-~exp(r)"), "r", "", ""},
        {E("max(m, 2) + queued(kv)"), "m", "", "kv"},
        {E("max i in 3 (i + j)"), "j", "", ""},
        // Of `cost` only the work: the resources before it are not read.
        {Expr::call("cost", {ast::Arg::ref(R("kv", V("p"))), ast::Arg::ref(R("w"))}), "w", "", ""},
        {Expr::call("cost", {ast::Arg::ref(R("kv")), ast::Arg::expr(E("w + 1"))}), "w", "", ""},
        // `queued` takes a pool: a plain reference stays a reference.
        {Expr::call("queued", {ast::Arg::ref(R("x", V("i")))}), "", "i", "x[]"},
        // An aggregate drops a reference named like its index only when it has no index.
        {Expr::over(ast::Agg::Sum, "k", V("n"), Expr::call("queued", {ast::Arg::ref(R("k"))})), "n", "", ""},
        // An unread group's kept arguments are collected, then its value.
        {Expr::unread({ast::Arg::ref(R("kv", V("q"))), ast::Arg::expr(V("a"))}, V("b")), "a b", "q", "kv[]"},
    };
    // Each row gets fresh lists, since the collectors append, as ArgNames shows.
    for (const NamesCase& c : cases) {
        std::vector<std::string> names;
        std::vector<std::string> index_names;
        std::vector<ast::Ref> refs;
        names_in(c.e, names, index_names, refs);
        EXPECT_EQ(joined(names), c.names) << c.names;
        EXPECT_EQ(joined(index_names), c.index_names) << c.names;
        EXPECT_EQ(joined(refs), c.refs) << c.names;
    }
}

// A reference argument gives its name to the references and each name of its index, i then j, to
// the index list. An expression argument gives plain names. Both calls write into the same lists.
TEST(NamesIn, ArgNames) {
    std::vector<std::string> names;
    std::vector<std::string> index_names;
    std::vector<ast::Ref> refs;
    arg_names(ast::Arg::ref(R("x", E("i + j"))), names, index_names, refs);
    arg_names(ast::Arg::expr(E("a")), names, index_names, refs);
    EXPECT_EQ(joined(names), "a");
    EXPECT_EQ(joined(index_names), "i j");
    EXPECT_EQ(joined(refs), "x[]");
}

struct ReadsCase {
    Expr e;
    std::string x;
    bool reads;
};

// A bound variable (k) is not a read, nor is the pool of an indexed reference (x in queued(x[i]));
// that index is a read, and so is an unindexed pool. Of an unread group only the value b counts,
// though names_in still collects a.
TEST(ExprReads, SearchesWhatTheExpressionReads) {
    const std::vector<ReadsCase> cases = {
        {E("a + b"), "b", true},
        {E("a + b"), "c", false},
        {E("c ? 1 : f"), "f", true},
        {E("~exp(r)"), "r", true},
        {E("queued(x)"), "x", true},
        {E("queued(x[i])"), "x", false},
        {E("queued(x[i])"), "i", true},
        {E("sum k in n (k)"), "n", true},
        {E("sum k in n (k)"), "k", false},
        {E("sum k in 2 (j)"), "j", true},
        {Expr::unread({ast::Arg::expr(V("a"))}, V("b")), "a", false},
        {Expr::unread({ast::Arg::expr(V("a"))}, V("b")), "b", true},
    };
    for (const ReadsCase& c : cases) EXPECT_EQ(expr_reads(c.e, c.x), c.reads) << c.x;
}

Stmt set(std::string n, Expr v) { return {Stmt::Set{std::move(n), std::move(v)}}; }

Stmt hold(Expr units, std::vector<Stmt> body) {
    Stmt::Hold h;
    h.pools.push_back(ast::PoolTake{R("kv"), std::move(units), std::nullopt});
    h.body = std::move(body);
    return {std::move(h)};
}

struct StmtCase {
    Stmt s;
    std::string x;
    bool reads;
};

// A statement's targets are not reads: set's name, run's stage s, release's pool, and mark's and
// declare's names. The names in their indexes and amounts are reads. In a hold, a name set before
// the first Turn counts as unread even where those sets read it, unless the header reads it. After
// a Turn, reads count again.
TEST(StmtReads, ByKindOfStatement) {
    Stmt::Run run{R("s", V("i")), V("w")};
    run.also.push_back(R("t", V("j")));
    run.latency = V("lat");
    run.growing = R("g", V("gi"));
    Stmt::Call call{R("q", V("qi")), "get", {V("arg")}, R("f", V("fi")), ast::RefAmount{R("to", V("ti")), V("amt")}};
    const std::vector<StmtCase> cases = {
        {set("y", V("x")), "x", true},
        {set("x", V("y")), "x", false},
        {{Stmt::Observe{"o", V("x")}}, "x", true},
        {hold(V("u"), {}), "u", true},
        {hold(V("u"), {set("x", V("x")), set("z", V("x"))}), "x", false},
        {hold(V("x"), {set("x", V("y"))}), "x", true},  // the header reads it
        {hold(V("u"), {{Stmt::Turn{}}, set("x", V("y")), set("z", V("x"))}), "x", true},
        {{Stmt::Grow{R("kv", V("i")), V("u")}}, "i", true},
        {{Stmt::Shrink{R("kv"), V("u")}}, "u", true},
        {{Stmt::Load{R("kv"), V("u")}}, "u", true},
        {{Stmt::Drop{R("kv", V("i"))}}, "i", true},
        {{Stmt::Release{R("kv")}}, "kv", false},
        {{run}, "i", true},
        {{run}, "j", true},
        {{run}, "lat", true},
        {{run}, "gi", true},
        {{run}, "s", false},
        {{Stmt::Branch{V("c"), {}, {set("y", V("x"))}}}, "x", true},
        {{Stmt::Loop{{set("y", V("x"))}}}, "x", true},
        {{Stmt::Fork{{set("y", V("x"))}}}, "x", true},
        {{Stmt::While{V("c"), {}}}, "c", true},
        {{Stmt::Choose{"v", V("n"), {V("k")}}}, "k", true},
        {{call}, "qi", true},
        {{call}, "arg", true},
        {{call}, "fi", true},
        {{call}, "ti", true},
        {{call}, "amt", true},
        {{Stmt::Engine{R("e", V("ei")), V("in"), V("out")}}, "out", true},
        {{Stmt::Engine{R("e", V("ei")), V("in"), V("out")}}, "ei", true},
        {{Stmt::Unread{{ast::Arg::expr(V("x"))}}}, "x", false},
        {{Stmt::Mark{"x"}}, "x", false},
        {{Stmt::Declare{"x", ast::DeclaredType::Size}}, "x", false},
        {{Stmt::Turn{}}, "x", false},
        {{Stmt::End{}}, "x", false},
        {{Stmt::Join{}}, "x", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(stmt_reads(cases[i].s, cases[i].x), cases[i].reads) << "case " << i;
    }
}

// header_reads sees every expression of a hold's header but not the pool's own name, and is false
// for any statement that is not a hold. binds_in_body is true only for names set before the first
// Turn: c, set after it, gives false, as does any name in an empty body.
TEST(StmtReads, HoldHeaderAndLeadingSets) {
    Stmt::Hold h;
    h.pools.push_back(ast::PoolTake{R("kv", V("pi")), V("u"), V("res")});
    h.prefix = std::vector<ast::PrefixPair>{{V("key"), V("len")}};
    h.reuse = V("re");
    h.cache = V("ca");
    h.lease = ast::RefAmount{R("l", V("li")), V("la")};
    const Stmt s{h};
    for (const char* x : {"pi", "u", "res", "key", "len", "re", "ca", "li", "la"}) {
        EXPECT_TRUE(header_reads(s, x)) << x;
    }
    EXPECT_FALSE(header_reads(s, "kv"));
    EXPECT_FALSE(header_reads(set("y", V("u")), "u"));  // not a hold

    const std::vector<Stmt> body = {set("a", V("1")), set("b", V("2")), {Stmt::Turn{}}, set("c", V("3"))};
    EXPECT_TRUE(binds_in_body(body, "a"));
    EXPECT_TRUE(binds_in_body(body, "b"));
    EXPECT_FALSE(binds_in_body(body, "c"));
    EXPECT_FALSE(binds_in_body({}, "a"));
}

}  // namespace
}  // namespace vorn::frontend::parser
