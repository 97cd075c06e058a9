// The syntax tree's operations on tables of small trees: substitution, syntactic likeness, the
// `cost` builder, the expression walks, the statement walk, and the argument kinds of calls.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/ast.hpp"

namespace vorn::frontend::ast {
namespace {

using ir::BinOp;

// Each builder wraps one constructor so the case tables read like the trees they build. V, N and L
// give a name, a number and a node located at line and column with width 1.
Expr V(std::string n) { return Expr::var(std::move(n)); }
Expr N(double x) { return Expr::num(x); }
Expr L(std::size_t line, std::size_t col, Expr e) { return Expr::located(Span{line, col, 1}, std::move(e)); }
Expr add(Expr a, Expr b) { return Expr::binary(BinOp::Add, std::move(a), std::move(b)); }
// R leaves the span empty, and the index is empty unless the second overload supplies one. RL
// places a reference but never indexes it.
Ref R(std::string n) { return Ref{std::nullopt, std::move(n), {}}; }
Ref R(std::string n, Expr index) { return Ref{std::nullopt, std::move(n), std::move(index)}; }
Ref RL(std::size_t line, std::size_t col, std::string n) { return Ref{Span{line, col, 1}, std::move(n), {}}; }
// The draw's only argument is a number, so it reads no names and marks just the "draws" column in
// the `any` cases.
Expr draw() { return Expr::sample("exp", {N(1)}); }

// A readable form of a tree for failure messages.
std::string show(const Expr& e);
// A reference prints as `&name`, then `@line:col` if it has a span, then `[index]`. For example,
// RL(1, 1, "P") with index i would print "&P@1:1[i]". Expression arguments print through the Expr
// overload declared just above.
std::string show(const Arg& a) {
    if (const Expr* e = a.as_expr()) return show(*e);
    const Ref& r = *a.as_ref();
    std::string out = "&" + r.name;
    if (r.span) out += "@" + std::to_string(r.span->line) + ":" + std::to_string(r.span->col);
    if (r.index) out += "[" + show(*r.index) + "]";
    return out;
}
// This template serves both Expr and Arg lists because both `show` overloads exist. It puts ", "
// before every item except the first.
template <class T>
std::string list(const std::vector<T>& xs) {
    std::string out;
    for (const T& x : xs) out += (out.empty() ? "" : ", ") + show(x);
    return out;
}
// The kinds are tried in turn, and any kind not matched before the last line is taken to be
// Unread. Numbers print through std::to_string, so 2 appears as "2.000000". Binary operators print
// as their enum's integer, not a symbol.
std::string show(const Expr& e) {
    if (auto* x = e.as<Expr::Located>()) return "@" + std::to_string(x->span.line) + ":" + std::to_string(x->span.col) + "(" + show(*x->inner) + ")";
    if (auto* x = e.as<Expr::Num>()) return std::to_string(x->value);
    if (auto* x = e.as<Expr::Var>()) return x->name;
    if (auto* x = e.as<Expr::Sample>()) return "~" + x->dist + "(" + list(x->args) + ")";
    if (auto* x = e.as<Expr::Call>()) return x->fun + "(" + list(x->args) + ")";
    if (auto* x = e.as<Expr::Unary>()) return "-(" + show(*x->operand) + ")";
    if (auto* x = e.as<Expr::Binary>()) return "(" + show(*x->left) + " op" + std::to_string(static_cast<int>(x->op)) + " " + show(*x->right) + ")";
    if (auto* x = e.as<Expr::Cond>()) return "(" + show(*x->cond) + " ? " + show(*x->then) + " : " + show(*x->otherwise) + ")";
    if (auto* x = e.as<Expr::Over>()) return std::string(word(x->agg)) + "[" + x->index + " < " + show(*x->count) + "](" + show(*x->body) + ")";
    const auto& u = *e.as<Expr::Unread>();
    return "unread(" + list(u.args) + "; " + show(*u.value) + ")";
}

// The cases pin the scoping rules. An aggregate's index shadows a binding only in its body, never
// in its count. Bindings apply at once, so a substituted-in `y` is not replaced again. The first
// binding of a name wins. A bound bare reference argument becomes an expression argument, while an
// indexed reference keeps its name and only its index is rewritten.
TEST(Substitute, ReplacesBoundNamesOnce) {
    struct Case {
        const char* what;
        Expr e;
        std::vector<Binding> bindings;
        Expr want;
    };
    // Here `x` appears both in the count and in the body, but `i` only in the body, so one table
    // entry shows both sides of shadowing.
    const Expr over = Expr::over(Agg::Sum, "i", V("x"), add(V("i"), V("x")));
    const Case cases[] = {
        {"the count and the body's free name", over, {{"x", N(2)}},
         Expr::over(Agg::Sum, "i", N(2), add(V("i"), N(2)))},
        {"the index shadows inside the body only", over, {{"i", N(5)}}, over},
        {"the index does not shadow a binding in the count", Expr::over(Agg::Max, "i", V("i"), V("i")),
         {{"i", N(5)}}, Expr::over(Agg::Max, "i", N(5), V("i"))},
        {"a located name keeps its span", L(3, 4, V("p")), {{"p", V("q")}}, L(3, 4, V("q"))},
        {"an inserted copy is not substituted again", add(V("x"), V("y")), {{"x", V("y")}, {"y", N(1)}},
         add(V("y"), N(1))},
        {"the first binding of a name wins", V("x"), {{"x", N(1)}, {"x", N(2)}}, N(1)},
        {"unbound names stay", add(V("a"), N(1)), {{"b", N(2)}}, add(V("a"), N(1))},
        {"a bare reference argument becomes an expression",
         Expr::call("used", {Arg::ref(RL(1, 6, "p"))}), {{"p", add(V("a"), N(1))}},
         Expr::call("used", {Arg::expr(add(V("a"), N(1)))})},
        {"a reference's index is substituted, its name stays",
         Expr::call("used", {Arg::ref(R("p", V("p")))}), {{"p", N(3)}},
         Expr::call("used", {Arg::ref(R("p", N(3)))})},
        {"draws, conditions and unread groups", 
         Expr::cond(V("c"), Expr::sample("exp", {V("c")}), Expr::unread({Arg::ref(R("c"))}, V("c"))),
         {{"c", N(1)}},
         Expr::cond(N(1), Expr::sample("exp", {N(1)}), Expr::unread({Arg::expr(N(1))}, N(1)))},
        {"a reference argument inside an aggregate body is shadowed by the index",
         Expr::over(Agg::Sum, "i", N(2), Expr::call("used", {Arg::ref(R("i"))})), {{"i", N(7)}},
         Expr::over(Agg::Sum, "i", N(2), Expr::call("used", {Arg::ref(R("i"))}))},
        {"nested aggregates shadow both indexes",
         Expr::over(Agg::Sum, "i", N(2), Expr::over(Agg::Sum, "j", V("i"), add(V("i"), V("k")))),
         {{"i", N(1)}, {"k", N(9)}},
         Expr::over(Agg::Sum, "i", N(2), Expr::over(Agg::Sum, "j", V("i"), add(V("i"), N(9))))},
    };
    // The cases are const, so each input is copied before the in-place substitution.
    for (const Case& c : cases) {
        Expr e = c.e;
        e.substitute(c.bindings);
        EXPECT_EQ(e, c.want) << c.what << ": got " << show(e) << ", want " << show(c.want);
    }
}

// A bound bare reference turns into an expression argument and its span is not carried over. An
// unbound reference is left as it was, span included.
TEST(Substitute, ArgumentsOnTheirOwn) {
    Arg a = Arg::ref(RL(2, 2, "p"));
    a.substitute(std::vector<Binding>{{"p", V("x")}});
    EXPECT_EQ(a, Arg::expr(V("x")));
    Arg kept = Arg::ref(RL(2, 2, "q"));
    a = kept;
    a.substitute(std::vector<Binding>{{"p", V("x")}});
    EXPECT_EQ(a, kept);
}

// `same_syntax` looks through Located wrappers at any depth and ignores reference spans. Numbers
// compare with floating equality, so 0 matches -0 and NaN never matches. A reference argument
// never equals an expression argument of the same name. Unread nodes compare strictly, places
// included.
TEST(SameSyntax, IgnoresPlaces) {
    struct Case {
        const char* what;
        Expr a;
        Expr b;
        bool alike;
    };
    const Expr nan = N(std::nan(""));
    const Case cases[] = {
        {"a name and the same name located", V("x"), L(1, 2, V("x")), true},
        {"located at every depth", add(L(1, 1, V("x")), N(1)), L(5, 5, add(V("x"), L(2, 2, N(1)))), true},
        {"different names", V("x"), V("y"), false},
        {"0 and -0", N(0), N(-0.0), true},
        {"NaN is unlike itself", nan, nan, false},
        {"reference P and expression P", Expr::call("f", {Arg::ref(R("P"))}),
         Expr::call("f", {Arg::expr(V("P"))}), false},
        {"references ignore spans", Expr::call("f", {Arg::ref(RL(1, 1, "P"))}),
         Expr::call("f", {Arg::ref(RL(9, 9, "P"))}), true},
        {"indexes compared alike", Expr::call("f", {Arg::ref(R("P", L(1, 1, V("i"))))}),
         Expr::call("f", {Arg::ref(R("P", V("i")))}), true},
        {"index against none", Expr::call("f", {Arg::ref(R("P", V("i")))}),
         Expr::call("f", {Arg::ref(R("P"))}), false},
        {"argument counts", Expr::call("f", {Arg::expr(N(1))}), Expr::call("f", {}), false},
        {"function names", Expr::call("f", {}), Expr::call("g", {}), false},
        {"draws", Expr::sample("exp", {L(1, 1, N(1))}), Expr::sample("exp", {N(1)}), true},
        {"draw names", Expr::sample("exp", {N(1)}), Expr::sample("det", {N(1)}), false},
        {"operators", add(V("a"), V("b")), Expr::binary(BinOp::Sub, V("a"), V("b")), false},
        {"unary", Expr::unary(ir::UnOp::Neg, L(1, 1, V("a"))), Expr::unary(ir::UnOp::Neg, V("a")), true},
        {"unary operators", Expr::unary(ir::UnOp::Neg, V("a")), Expr::unary(ir::UnOp::Not, V("a")), false},
        {"conditions", Expr::cond(V("c"), N(1), L(1, 1, N(2))), Expr::cond(V("c"), N(1), N(2)), true},
        {"aggregates", Expr::over(Agg::Sum, "i", N(2), L(1, 1, V("i"))), Expr::over(Agg::Sum, "i", N(2), V("i")), true},
        {"aggregate kinds", Expr::over(Agg::Sum, "i", N(2), V("i")), Expr::over(Agg::Max, "i", N(2), V("i")), false},
        {"aggregate indexes", Expr::over(Agg::Sum, "i", N(2), N(1)), Expr::over(Agg::Sum, "j", N(2), N(1)), false},
        // Unread nodes compare field by field, places included.
        {"unread alike", Expr::unread({Arg::ref(RL(1, 1, "p"))}, V("p")),
         Expr::unread({Arg::ref(RL(1, 1, "p"))}, V("p")), true},
        {"unread with other places", Expr::unread({Arg::ref(RL(1, 1, "p"))}, V("p")),
         Expr::unread({Arg::ref(RL(2, 1, "p"))}, V("p")), false},
        {"unread with a located value", Expr::unread({}, L(1, 1, V("p"))), Expr::unread({}, V("p")), false},
        {"kinds", N(1), V("x"), false},
    };
    // Each pair is checked in both orders, so the comparison must be symmetric for every case.
    for (const Case& c : cases) {
        EXPECT_EQ(Expr::same_syntax(c.a, c.b), c.alike) << c.what;
        EXPECT_EQ(Expr::same_syntax(c.b, c.a), c.alike) << c.what;
    }
}

// `cost(refs, work)` makes a call to "cost" with each ref as a reference argument and the work as
// the last argument. A work that is a name, bare or located, becomes a reference, and its location
// becomes the reference's span: L(4, 2, V("t")) gives RL(4, 2, "t"). Any other work, even a
// located call, stays an expression as given.
TEST(Cost, BuildsTheCall) {
    const std::vector<Ref> refs = {RL(1, 1, "P"), R("Q", N(2))};
    struct Case {
        Expr work;
        Arg last;
    };
    const Case cases[] = {
        {V("t"), Arg::ref(R("t"))},
        {L(4, 2, V("t")), Arg::ref(RL(4, 2, "t"))},
        {N(2), Arg::expr(N(2))},
        {L(4, 2, Expr::call("f", {})), Arg::expr(L(4, 2, Expr::call("f", {})))},
        {add(V("t"), N(1)), Arg::expr(add(V("t"), N(1)))},
    };
    for (const Case& c : cases) {
        const Expr got = Expr::cost(refs, c.work);
        // The refs must come through untouched, so P keeps its span and Q keeps its index N(2).
        const Expr want = Expr::call("cost", {Arg::ref(refs[0]), Arg::ref(refs[1]), c.last});
        EXPECT_EQ(got, want) << show(got);
    }
}

// `any` tests a node and descends into operands, call arguments, reference indexes, aggregate
// counts, condition branches, draw arguments and an unread's value. It does not descend into an
// unread's arguments.
TEST(Any, WalksThePartsAndNotUnreadArguments) {
    struct Case {
        const char* what;
        Expr e;
        bool draws;
        bool reads_x;
    };
    const Case cases[] = {
        {"a draw", draw(), true, false},
        {"a located draw", L(1, 1, draw()), true, false},
        {"a draw in an operand", add(N(1), Expr::unary(ir::UnOp::Neg, draw())), true, false},
        {"a draw in a call argument", Expr::call("max", {Arg::expr(draw()), Arg::expr(V("x"))}), true, true},
        {"a draw in a reference index", Expr::call("used", {Arg::ref(R("P", draw()))}), true, false},
        {"a draw in an aggregate count", Expr::over(Agg::Sum, "i", draw(), V("i")), true, false},
        {"a draw in a condition's branch", Expr::cond(V("c"), N(1), draw()), true, false},
        {"only in an unread's arguments", Expr::unread({Arg::expr(draw()), Arg::expr(V("x"))}, N(1)), false, false},
        {"in an unread's value", Expr::unread({}, add(V("x"), draw())), true, true},
        {"a reference named x is no read of x", Expr::call("used", {Arg::ref(R("x"))}), false, false},
        {"a draw's argument", Expr::sample("exp", {V("x")}), true, true},
        {"a number", N(1), false, false},
    };
    // Only Var nodes count. A reference argument named x is not a Var, which is why that case
    // reads false.
    const auto reads_x = [](const Expr& e) {
        const Expr::Var* v = e.as<Expr::Var>();
        return v && v->name == "x";
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.any(Expr::draws), c.draws) << c.what;
        EXPECT_EQ(c.e.any(reads_x), c.reads_x) << c.what;
    }
}

// The walk asks the parent before its children and stops at the first yes. The outer sum is asked
// and refused, then x matches, so y, z and the inner sum are never asked.
TEST(Any, StopsAtTheFirstPart) {
    int asked = 0;
    const Expr e = add(V("x"), add(V("y"), V("z")));
    EXPECT_TRUE(e.any([&](const Expr& p) {
        ++asked;
        return p.as<Expr::Var>() != nullptr;
    }));
    EXPECT_EQ(asked, 2);  // the sum, then x
}

// `bind_unread` binds only inside unread argument lists and leaves the unread's value and
// everything outside alone. An unread nested in another's value still gets its own arguments
// bound. An unread that is itself an argument is substituted whole, value included. An unread
// inside a reference index is reached too.
TEST(BindUnread, ChangesOnlyUnreadArguments) {
    struct Case {
        const char* what;
        Expr e;
        Expr want;
    };
    const std::vector<Binding> b = {{"p", N(3)}};
    const Case cases[] = {
        {"arguments bound, value and outside kept",
         add(V("p"), Expr::unread({Arg::ref(R("p")), Arg::ref(R("q", V("p")))}, V("p"))),
         add(V("p"), Expr::unread({Arg::expr(N(3)), Arg::ref(R("q", N(3)))}, V("p")))},
        {"an unread inside an unread's value",
         Expr::unread({}, Expr::unread({Arg::expr(V("p"))}, N(0))),
         Expr::unread({}, Expr::unread({Arg::expr(N(3))}, N(0)))},
        {"an unread inside an unread's arguments is substituted whole",
         Expr::unread({Arg::expr(Expr::unread({Arg::expr(V("p"))}, V("p")))}, N(0)),
         Expr::unread({Arg::expr(Expr::unread({Arg::expr(N(3))}, N(3)))}, N(0))},
        {"inside a call's reference index",
         Expr::call("used", {Arg::ref(R("P", Expr::unread({Arg::ref(R("p"))}, N(1))))}),
         Expr::call("used", {Arg::ref(R("P", Expr::unread({Arg::expr(N(3))}, N(1))))})},
    };
    for (const Case& c : cases) {
        Expr e = c.e;
        e.bind_unread(b);
        EXPECT_EQ(e, c.want) << c.what << ": got " << show(e);
    }
}

// The walk calls three visitors: one for expressions, one for every reference's optional index (an
// absent index logs "i:-"), and one for unread argument lists. Server, Turn and End contribute
// nothing, and a Set's target name is not visited.
TEST(EachPartMut, VisitsEveryPartInOrder) {
    // Every expression is a name; every reference's index is a name or absent. The log shows
    // the order in which the visitors see them.
    const auto idx = [](std::string ref, std::string i) { return R(std::move(ref), V(std::move(i))); };
    Stmt::Hold hold;
    // The second pool has no reserve, so it adds no entry. Its unindexed Q still yields "i:-".
    hold.pools = {{idx("P", "pi"), V("units"), V("reserve")}, {R("Q"), V("units2"), std::nullopt}};
    hold.reuse = V("reuse");
    hold.cache = V("cache");
    // In the expected log, prefix pairs come right after the pools and before reuse and cache.
    hold.prefix = std::vector<PrefixPair>{{V("key"), V("len")}};
    hold.lease = RefAmount{idx("L", "li"), V("lease")};
    hold.body = {Stmt{Stmt::Set{"a", V("inner")}}};
    Stmt::Run run;
    run.stage = idx("S", "si");
    run.also = {idx("T", "ti")};
    run.work = V("work");
    run.latency = V("lat");
    run.growing = idx("G", "gi");
    Stmt::Call call{idx("Q", "qi"), "put", {V("a1"), V("a2")}, idx("F", "fi"), RefAmount{idx("To", "toi"), V("toe")}};
    std::vector<Stmt> stmts = {
        Stmt{Stmt::Server{true}},
        Stmt{Stmt::Set{"x", V("set")}},
        Stmt{std::move(hold)},
        Stmt{Stmt::Grow{idx("P", "gri"), V("grow")}},
        Stmt{Stmt::Drop{R("P")}},
        Stmt{std::move(run)},
        Stmt{Stmt::Branch{V("cond"), {Stmt{Stmt::Observe{"o", V("then")}}}, {Stmt{Stmt::Loop{{Stmt{Stmt::Set{"y", V("else")}}}}}}}},
        Stmt{Stmt::While{V("wcond"), {Stmt{Stmt::Fork{{Stmt{Stmt::Unread{{Arg::ref(R("u"))}}}}}}}}},
        Stmt{Stmt::Choose{"v", V("count"), {V("k1"), V("k2")}}},
        Stmt{std::move(call)},
        Stmt{Stmt::Engine{idx("E", "ei"), V("in"), V("out")}},
        Stmt{Stmt::Turn{}},
        Stmt{Stmt::End{}},
    };
    std::string log;
    // Entries are joined with single spaces, with no space before the first.
    const auto note = [&](std::string s) { log += (log.empty() ? "" : " ") + s; };
    each_part_mut(
        stmts, [&](Expr& e) { note("e:" + show(e)); },
        [&](MaybeBox<Expr>& i) { note(i ? "i:" + show(*i) : std::string("i:-")); },
        [&](std::vector<Arg>& args) { note("u:" + list(args)); });
    // Within a Run the order is stage index, the also indexes, work, latency, then the growing
    // index. Within a Call it is target index, arguments, F's index, then the destination's index
    // and amount. Branch visits its condition, then the then-body, then the else-body including
    // the Loop inside it.
    EXPECT_EQ(log,
              "e:set "
              "i:pi e:units e:reserve i:- e:units2 e:key e:len e:reuse e:cache i:li e:lease e:inner "
              "i:gri e:grow i:- "
              "i:si i:ti e:work e:lat i:gi "
              "e:cond e:then e:else "
              "e:wcond u:&u "
              "e:count e:k1 e:k2 "
              "i:qi e:a1 e:a2 i:fi i:toi e:toe "
              "i:ei e:in e:out");

    // The visitors may rewrite what they are handed.
    each_part_mut(
        stmts, [](Expr& e) { e = N(1); }, [](MaybeBox<Expr>& i) { i = N(2); },
        [](std::vector<Arg>& args) { args.clear(); });
    // The second walk proves the visitors get references into the tree. The Set value becomes 1,
    // the Drop's absent index becomes 2, and the nested unread loses its arguments.
    EXPECT_EQ(stmts[1].as<Stmt::Set>()->value, N(1));
    EXPECT_EQ(*stmts[4].as<Stmt::Drop>()->pool.index, N(2));
    // Statement 7 is the While. Its first body statement is the Fork, and the Fork's first is the
    // Unread.
    const auto& fork = stmts[7].as<Stmt::While>()->body[0].as<Stmt::Fork>()->body[0];
    EXPECT_TRUE(fork.as<Stmt::Unread>()->args.empty());
}

// `takes_number(f, i, n)` says whether argument i of an n-argument call to f is a number. `price`
// has a non-number first, then numbers, for 3 arguments only. `min` takes numbers for 2 arguments
// only. `cost` takes a number last and non-numbers before it. Unknown and differently cased names
// give false.
TEST(TakesNumber, ByFunctionAndPosition) {
    struct Case {
        const char* f;
        std::size_t i, n;
        bool number;
    };
    const Case cases[] = {
        {"price", 0, 3, false}, {"price", 1, 3, true}, {"price", 2, 3, true}, {"price", 3, 4, false},
        {"min", 0, 2, true},    {"min", 1, 2, true},   {"min", 2, 3, false},  {"sqrt", 0, 1, true},
        {"ln", 1, 2, false},    {"used", 0, 1, false}, {"queue", 0, 1, false}, {"est_wait", 0, 1, false},
        {"cost", 0, 2, false},  {"cost", 1, 2, true},  {"cost", 2, 3, true},  {"cost", 0, 1, true},
        {"total", 0, 1, false}, {"nothing", 0, 1, false}, {"Min", 0, 2, false},
    };
    for (const Case& c : cases) EXPECT_EQ(takes_number(c.f, c.i, c.n), c.number) << c.f << " " << c.i << "/" << c.n;
}

// The match is exact and case-sensitive, and `word` maps each kind back to a name that
// `agg_from_name` accepts.
TEST(Agg, FromName) {
    struct Case {
        const char* text;
        std::optional<Agg> agg;
    };
    const Case cases[] = {
        {"max", Agg::Max}, {"min", Agg::Min}, {"sum", Agg::Sum}, {"Max", std::nullopt},
        {"maxx", std::nullopt}, {"", std::nullopt}, {"total", std::nullopt}, {"su", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(agg_from_name(c.text), c.agg) << c.text;
    for (Agg g : {Agg::Max, Agg::Min, Agg::Sum}) EXPECT_EQ(agg_from_name(word(g)), g);
}

// Changing the copy's step spec, reached through `->`, must leave the original's spec as it was,
// so the copy holds its own spec. Likewise, substituting in a copied Binary must not alter the
// original's boxed children.
TEST(Tree, CopiesAreDeep) {
    StepSpec spec;
    spec.budget = V("b");
    spec.state = {{"r", N(0)}};
    StageDecl stage{"e", StageKind{StageKind::Step{spec}}, 1, false, Span{1, 1, 1}};
    Program p;
    p.stages.push_back(stage);
    Program q = p;
    std::get<StageKind::Step>(q.stages[0].kind.v).spec->budget = N(1);
    EXPECT_EQ(std::get<StageKind::Step>(p.stages[0].kind.v).spec->budget, V("b"));
    EXPECT_NE(p, q);

    Expr e = add(V("a"), V("b"));
    Expr f = e;
    f.as<Expr::Binary>()->left->substitute(std::vector<Binding>{{"a", N(1)}});
    EXPECT_EQ(e, add(V("a"), V("b")));
}

}  // namespace
}  // namespace vorn::frontend::ast
