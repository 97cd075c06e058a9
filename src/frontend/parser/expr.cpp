// The expression grammar: one method per precedence level, the primaries with their name rules
// (aggregates, calls, engine-surface names, reply reads, dotted names), call arguments decided by
// bounded lookahead, references, and the two-argument `floor`.

#include <algorithm>
#include <array>

#include "frontend/growth.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Arg;
using ast::Expr;
using ast::Ref;
using diagnostic::Span;
using ir::BinOp;
using lexer::Tok;
using lexer::TokKind;

namespace {

struct OpOf {
    TokKind kind;
    BinOp op;
};

constexpr std::array<OpOf, 6> kComparisons = {{
    {TokKind::Lt, BinOp::Lt}, {TokKind::Le, BinOp::Le}, {TokKind::Gt, BinOp::Gt},
    {TokKind::Ge, BinOp::Ge}, {TokKind::EqEq, BinOp::Eq}, {TokKind::Ne, BinOp::Ne},
}};
constexpr std::array<OpOf, 2> kAdditive = {{{TokKind::Plus, BinOp::Add}, {TokKind::Minus, BinOp::Sub}}};
constexpr std::array<OpOf, 2> kMultiplicative = {{{TokKind::Star, BinOp::Mul}, {TokKind::Slash, BinOp::Div}}};

template <std::size_t N>
std::optional<BinOp> op_at(const std::array<OpOf, N>& ops, TokKind k) {
    for (const OpOf& o : ops) {
        if (o.kind == k) return o.op;
    }
    return std::nullopt;
}

// The prefixes whose dotted names are an engine's values.
constexpr std::array<std::string_view, 4> kEnginePrefixes = {"running", "waiting", "request", "batch"};

bool engine_prefix(std::string_view n) { return std::ranges::find(kEnginePrefixes, n) != kEnginePrefixes.end(); }

// The height of the tree an operator level builds, in levels above the level `base` it is read
// at. Each operand is read with the parser's high-water mark reset to `base`, so that the mark
// after it is the operand's height; every operator puts one node above what it joins. Operands
// are read at `base`, so the parser itself recurses no deeper for a long chain, while the tree
// the chain builds is as deep as `height_` says, and the limit is checked against it.
class Heights {
public:
    explicit Heights(Parser& p) : p_(p), base_(p.depth), outer_(p.peak) { p.peak = base_; }
    Heights(const Heights&) = delete;
    Heights& operator=(const Heights&) = delete;
    // The mark the caller sees: the deepest of what it had, this level's tree, and whatever was
    // read inside a level opened since (a conditional's branches).
    ~Heights() { p_.peak = std::max({outer_, base_ + height_, p_.peak}); }

    // Takes the operand just read: the first one, or the right operand of the last node, which
    // stands one level below that node. Refuses a tree past the limit at the node's operator.
    Status operand() {
        height_ = std::max(height_, p_.peak - base_ + (node_ ? 1 : 0));
        return check();
    }
    // One more node above what has been read, opened by the operator at token `at`.
    Status node(std::size_t at) {
        ++height_;
        node_ = at;
        p_.peak = base_;
        return check();
    }

private:
    Status check() const {
        if (base_ + height_ > kMaxNesting) return p_.too_deep(node_.value_or(p_.pos));
        return {};
    }

    Parser& p_;
    std::size_t base_;
    std::size_t outer_;
    std::size_t height_ = 0;
    std::optional<std::size_t> node_;  // the operator of the last node
};

// A left-associative level: `next` operands joined by the operators of `ops`. The first operand
// ends up under every operator that follows it: the chain counts by the depth of its tree.
template <std::size_t N, class Next>
Result<Expr> left_chain(Parser& p, const std::array<OpOf, N>& ops, Next next) {
    Heights heights(p);
    TRY(left, (p.*next)());
    TRY_STATUS(heights.operand());
    Expr e = std::move(*left);
    while (const auto op = op_at(ops, p.current().tok.kind)) {
        TRY_STATUS(heights.node(p.pos));
        p.advance();
        TRY(right, (p.*next)());
        TRY_STATUS(heights.operand());
        e = Expr::binary(*op, std::move(e), std::move(*right));
    }
    return e;
}

}  // namespace

Result<Expr> Parser::expr() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return expr(); });
    Heights heights(*this);
    TRY(c, or_chain());
    TRY_STATUS(heights.operand());
    if (!current().tok.is(TokKind::Question)) return c;
    TRY_STATUS(heights.node(pos));
    TRY(level, nest());
    advance();
    TRY(then, expr());
    TRY_STATUS(expect(TokKind::Colon));
    TRY(otherwise, expr());
    return Expr::cond(std::move(*c), std::move(*then), std::move(*otherwise));
}

Result<Expr> Parser::or_chain() {
    static constexpr std::array<OpOf, 1> kOr = {{{TokKind::OrOr, BinOp::Or}}};
    return left_chain(*this, kOr, &Parser::and_);
}

Result<Expr> Parser::and_() {
    static constexpr std::array<OpOf, 1> kAnd = {{{TokKind::AndAnd, BinOp::And}}};
    return left_chain(*this, kAnd, &Parser::cmp);
}

Result<Expr> Parser::cmp() {
    Heights heights(*this);
    TRY(left, add());
    TRY_STATUS(heights.operand());
    const auto op = op_at(kComparisons, current().tok.kind);
    if (!op) return left;
    // One comparison at most: a second operator is left for the caller, whose next `expect`
    // refuses it.
    TRY_STATUS(heights.node(pos));
    advance();
    TRY(right, add());
    TRY_STATUS(heights.operand());
    return Expr::binary(*op, std::move(*left), std::move(*right));
}

Result<Expr> Parser::add() { return left_chain(*this, kAdditive, &Parser::mul); }

Result<Expr> Parser::mul() { return left_chain(*this, kMultiplicative, &Parser::unary); }

Result<Expr> Parser::unary() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return unary(); });
    const TokKind k = current().tok.kind;
    if (k == TokKind::Minus || k == TokKind::Not) {
        TRY(level, nest());
        advance();
        TRY(operand, unary());
        return Expr::unary(k == TokKind::Minus ? ir::UnOp::Neg : ir::UnOp::Not, std::move(*operand));
    }
    if (k == TokKind::Tilde) return draw();
    return pow();
}

Result<Expr> Parser::draw() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return draw(); });
    TRY(level, nest());
    advance();  // `~`
    const Span at = span();
    TRY(dist, ident());
    TRY_STATUS(expect(TokKind::LParen));
    std::vector<Expr> args;
    if (!current().tok.is(TokKind::RParen)) {
        do {
            TRY(a, expr());
            args.push_back(std::move(*a));
        } while (eat(TokKind::Comma));
    }
    TRY_STATUS(expect(TokKind::RParen));
    // A draw is complete by itself: a `^` after it is not read here.
    return Expr::located(at, Expr::sample(std::move(*dist), std::move(args)));
}

Result<Expr> Parser::pow() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return pow(); });
    TRY(base, primary());
    if (!current().tok.is(TokKind::Caret)) return base;
    TRY(level, nest());
    advance();
    TRY(exponent, unary());
    return Expr::binary(BinOp::Pow, std::move(*base), std::move(*exponent));
}

Result<Expr> Parser::grouped() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return grouped(); });
    TRY(level, nest());
    TRY_STATUS(expect(TokKind::LParen));
    TRY(inner, expr());
    TRY_STATUS(expect(TokKind::RParen));
    return inner;
}

// Parentheses make no node: the expression is the inner one.
Result<Expr> Parser::paren_expr() { return grouped(); }

Result<Expr> Parser::primary() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return primary(); });
    // A call of an expression definition is spliced in place and read from its expansion.
    if (current().tok.is(TokKind::Ident) && peek_at(1).tok.is(TokKind::LParen)) {
        const std::string& n = current().tok.text;
        if (const auto d = def_named(n)) {
            if (defs[*d].statements) {
                return err(platform::fill("`{}` is statements (`def {0}(…) { … }`), not an expression", {platform::clipped(n)}));
            }
            TRY_STATUS(expand(*d));
        }
    }
    const std::size_t at = pos;
    const Span sp = span();
    switch (current().tok.kind) {
        case TokKind::Num: return Expr::num(advance().value);
        case TokKind::LParen: return grouped();
        case TokKind::Unread: {
            TRY(level, nest());
            advance();
            TRY_STATUS(expect(TokKind::LParen));
            TRY(body, expr());
            TRY_STATUS(expect(TokKind::Comma));
            TRY(args, unread_args());
            return Expr::unread(std::move(*args), std::move(*body));
        }
        case TokKind::Ident: return named(at, sp, advance().text);
        default: return err(platform::fill("expected an expression, found {}", {lexer::display(current().tok)}));
    }
}

// The name rules for the identifier `n` at token `at`, just consumed.
Result<Expr> Parser::named(std::size_t at, const Span& sp, std::string n) {
    if (const auto agg = ast::agg_from_name(n);
        agg && current().tok.is(TokKind::Ident) && peek_at(1).tok.is_word("in")) {
        return aggregate(at, sp, *agg);
    }
    if (current().tok.is(TokKind::LParen)) return call(at, sp, std::move(n));
    const bool dot = current().tok.is(TokKind::Dot);
    if (dot && engine_prefix(n)) return engine_name(at, sp, n);
    if (dot && n == "reply") {
        advance();
        TRY(field, ident());
        reply_reads.push_back({at, *field, side, session_turn});
        return Expr::located(sp, Expr::var(platform::fill("reply.{}", {*field})));
    }
    if (current().tok.is(TokKind::LBracket)) {
        // `Q[i].x` would read a member's attribute, which no member has; `P[i]` alone is a
        // reference, left for the call argument that holds it.
        if (peek_at(closing_bracket(pos) + 1 - pos).tok.is(TokKind::Dot)) {
            return err_at(at, "`Q[…].x` reads the request's attribute, which is no member's: write `Q.x`");
        }
    } else if (dot) {
        std::string dotted = n;
        while (eat(TokKind::Dot)) {
            TRY(part, ident());
            dotted += '.';
            dotted += *part;
        }
        qualified_reads.push_back({at, dotted, cost_scope()});
        return Expr::located(sp, Expr::var(std::move(dotted)));
    } else if (n == "self" && !entry && !unplaced) {
        pos = at;
        return err("`self` is read in a queue's entry, as its member's index");
    }
    TRY_STATUS(retired_in_engine(at, n));
    return Expr::located(sp, Expr::var(std::move(n)));
}

Result<Expr> Parser::aggregate(std::size_t at, const Span& sp, ast::Agg agg) {
    TRY(index, ident());
    advance();  // `in`
    Expr count;
    switch (current().tok.kind) {
        case TokKind::Num: count = Expr::num(advance().value); break;
        case TokKind::Ident: {
            const Span c = span();
            count = Expr::located(c, Expr::var(advance().text));
            break;
        }
        case TokKind::LParen: {
            TRY(inner, grouped());
            count = std::move(*inner);
            break;
        }
        default:
            return err(platform::fill("`{} {} in` takes a number, a constant's name or `( expr )`, found {}",
                                      {platform::clipped(tokens[at].tok.text), platform::clipped(*index), lexer::display(current().tok)}));
    }
    TRY(body, grouped());
    return Expr::located(sp, Expr::over(agg, std::move(*index), std::move(count), std::move(*body)));
}

Result<Expr> Parser::call(std::size_t at, const Span& sp, std::string n) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return call(at, sp, std::move(n)); });
    TRY(level, nest());
    advance();  // `(`
    std::vector<Arg> args;
    if (!current().tok.is(TokKind::RParen)) {
        do {
            TRY(a, arg());
            args.push_back(std::move(*a));
        } while (eat(TokKind::Comma));
    }
    TRY_STATUS(expect(TokKind::RParen));
    if (a_device_time(n)) {
        return err_at(at, platform::fill("`{}` is a device's time resource, read in an engine's `worker`", {platform::clipped(n)}));
    }
    if (n == "cost" && args.size() >= 2) {
        const auto drawn_index = [](const Arg& a) {
            const Ref* r = a.as_ref();
            return r && r->index && r->index->any(Expr::draws);
        };
        if (std::any_of(args.begin(), args.end() - 1, drawn_index)) {
            return err_at(at, "a cost names a resource family; its type annotation cannot draw a member index");
        }
    }
    if (n == "floor" && args.size() == 2) return floor_to(at, sp, std::move(args));
    return Expr::located(sp, Expr::call(std::move(n), std::move(args)));
}

// `running`, `waiting`, `request` or `batch` at `at`, its dot current.
Result<Expr> Parser::engine_name(std::size_t at, const Span& sp, const std::string& n) {
    advance();  // `.`
    if (!clause && !unplaced) {
        return err_at(at, platform::fill("`{}.…` is a value of an engine, read in its `tokens cap`, `worker` and `scheduler`", {platform::clipped(n)}));
    }
    const std::size_t field_at = pos;
    TRY(field, ident());
    const std::string dotted = platform::fill("{}.{}", {n, *field});
    const auto& rows = device::engine_names();
    const auto row = std::ranges::find_if(rows, [&](const device::EngineName& r) { return r.engine == dotted; });
    if (row == rows.end()) return err_at(field_at, platform::fill("`{}`: `{}` has `{}`", {platform::clipped(dotted), platform::clipped(n), list_value(n)}));
    if (clause && !row->read_in(*clause)) return err_at(at, device::not_read_in(row->engine, *clause));
    return Expr::located(sp, Expr::var(std::string(row->var)));
}

std::size_t Parser::closing_bracket(std::size_t open) const {
    std::size_t nesting = 0;
    for (std::size_t i = open; i < tokens.size(); ++i) {
        if (tokens[i].tok.is(TokKind::LBracket)) ++nesting;
        if (tokens[i].tok.is(TokKind::RBracket) && --nesting == 0) return i;
    }
    return tokens.size() - 1;
}

Result<Arg> Parser::arg() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return arg(); });
    if (!current().tok.is(TokKind::Ident)) {
        TRY(e, expr());
        return Arg::expr(std::move(*e));
    }
    const auto ends_arg = [](const lexer::Token& t) { return t.tok.is(TokKind::RParen) || t.tok.is(TokKind::Comma); };
    const lexer::Token& next = peek_at(1);
    bool is_ref = false;
    if (ends_arg(next)) {
        // Every bare name argument is a reference; its position decides whether the linker
        // reads it as a value.
        TRY_STATUS(retired_in_engine(pos, current().tok.text));
        const Span sp = span();
        return Arg::ref(Ref{sp, advance().text, {}});
    } else if (next.tok.is(TokKind::LBracket)) {
        std::size_t after = closing_bracket(pos + 1) + 1;
        if (peek_at(after - pos).tok.is(TokKind::Dot)) after += 2;
        is_ref = ends_arg(peek_at(after - pos));
    } else if (next.tok.is(TokKind::Dot)) {
        is_ref = !engine_prefix(current().tok.text) && !current().tok.is_word("reply") && ends_arg(peek_at(3));
    }
    if (is_ref) {
        TRY(r, reference());
        return Arg::ref(std::move(*r));
    }
    TRY(e, expr());
    return Arg::expr(std::move(*e));
}

Result<std::vector<Arg>> Parser::unread_args() {
    std::vector<Arg> args;
    do {
        TRY(a, arg());
        args.push_back(std::move(*a));
    } while (eat(TokKind::Comma));
    TRY_STATUS(expect(TokKind::RParen));
    return args;
}

Result<Ref> Parser::reference() {
    if (platform::stack_low()) return platform::on_more_stack([&] { return reference(); });
    const Span sp = span();
    TRY(n, ident());
    Ref r{sp, std::move(*n), {}};
    if (current().tok.is(TokKind::LBracket)) {
        TRY(level, nest());
        advance();
        TRY(index, expr());
        TRY_STATUS(expect(TokKind::RBracket));
        r.index = std::move(*index);
    }
    if (eat(TokKind::Dot)) {
        const std::size_t field_at = pos;
        TRY(field, ident());
        r.name += '.';
        r.name += *field;
        if (r.index) member_refs.push_back({field_at, r.name});
    }
    return r;
}

Result<Ref> Parser::bare_reference() {
    const Span sp = span();
    TRY(n, ident());
    return Ref{sp, std::move(*n), {}};
}

Result<Expr> Parser::floor_to(std::size_t at, Span sp, std::vector<Arg> args) {
    std::array<Expr, 2> xs;
    for (std::size_t i = 0; i < 2; ++i) {
        if (Expr* e = args[i].as_expr()) {
            xs[i] = std::move(*e);
            continue;
        }
        Ref& r = *args[i].as_ref();
        if (r.index) return err_at(at, "`floor(x, step)` takes two numbers, not a resource");
        xs[i] = r.span ? Expr::located(*r.span, Expr::var(std::move(r.name))) : Expr::var(std::move(r.name));
    }
    auto& [x, step] = xs;
    if (step.any(Expr::draws)) {
        return err_at(at, "the step of `floor(x, step)` may not draw: the rounding `floor(x / step) * step` reads it twice");
    }
    std::vector<Arg> inner;
    inner.push_back(Arg::expr(Expr::binary(BinOp::Div, std::move(x), step)));
    return Expr::located(sp, Expr::binary(BinOp::Mul, Expr::call("floor", std::move(inner)), std::move(step)));
}

std::unexpected<ParseError> Parser::too_deep(std::size_t i) const {
    return err_at(i, platform::kNestingTooDeep);
}

Result<Parser::Level> Parser::nest() {
    if (depth >= kMaxNesting) return too_deep(pos);
    return Level(depth, peak);
}

std::optional<std::string> Parser::cost_scope() const {
    if (!entry || entry->route) return std::nullopt;
    return queues[entry->queue].name;
}

Result<Expr> parse_expr(std::string_view text) {
    return platform::at_entry([&]() -> Result<Expr> {
        auto tokens = lexer::lex(text, kMaxTextTokens);
        if (!tokens) return std::unexpected(ParseError{tokens.error().message, tokens.error().line, tokens.error().col});
        Parser p(std::move(*tokens));
        TRY(e, p.expr());
        TRY_STATUS(p.expect(TokKind::Eof));
        return std::move(*e);
    });
}

Result<Expr> parse_body(std::string_view text) {
    auto tokens = lexer::lex(text, kMaxTextTokens);
    if (!tokens) return std::unexpected(ParseError{tokens.error().message, tokens.error().line, tokens.error().col});
    Parser p(std::move(*tokens));
    p.unplaced = true;
    TRY(e, p.expr());
    TRY_STATUS(p.expect(TokKind::Eof));
    return std::move(*e);
}

}  // namespace vorn::frontend::parser
