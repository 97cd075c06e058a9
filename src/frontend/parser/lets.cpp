// The parser's constants: the `let` table's answers to the evaluator, the two folds the grammar
// asks for, and the size of a family written in square brackets.

#include "frontend/parser/lets.hpp"

#include <algorithm>
#include <cmath>

#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "platform/escape.hpp"
#include "platform/num_text.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

namespace {

// What one member of a family counts for in the program's expansion budget: a pool or stage of
// its own, with its name and its records in every pass after the parse, weighs as much as ten
// expression terms do.
constexpr std::size_t kMemberParts = 10;
// The most members one family may have: each is a pool or stage of its own.
constexpr double kMaxMembers = 10000;

// The program's budget, which a fold at parse time charges as linking's does: the look-ups that
// fold are const, and the budget is the one part of the parser they change.
Growth& budget(const Parser& p) { return const_cast<Growth&>(p.growth); }

bool whole(double v) { return v - std::trunc(v) == 0; }  // false for NaN and the infinities

}  // namespace

Lets::Lets(std::span<const std::pair<std::string, double>> lets) : lets_(&own_) {
    for (const auto& [name, value] : lets) own_.insert_or_assign(name, value);
}

link::LinkResult<double> Lets::constant(std::string_view name) {
    const auto hit = lets_->find(name);
    if (hit != lets_->end()) return hit->second;
    return link::link_error(platform::fill("`{}` is not a `let` constant", {platform::clipped(name)}));
}

std::optional<std::string> Lets::index_clash(std::string_view name) {
    if (!lets_->contains(name)) return std::nullopt;
    clash_ = true;
    return "a `let` constant";
}

link::LinkResult<void> Lets::read_unread(const ast::Arg&) { return {}; }

link::LinkResult<ast::Expr> Lets::number_ref(std::string_view fun, const ast::Ref& r) {
    if (r.index) return link::link_error(platform::fill("`{}` reads `{}[…]`", {platform::clipped(fun), platform::clipped(r.name)}));
    ast::Expr read = ast::Expr::var(r.name);
    if (r.span) read = ast::Expr::located(*r.span, std::move(read));
    return read;
}

const platform::NameMap<double>& Parser::let_table() const {
    return let_latest.catch_up(
        let_values.size(), [&](std::size_t i) -> const std::string& { return let_values[i].first; },
        [&](std::size_t i) { return let_values[i].second; });
}

bool Parser::stage_named(std::string_view name) const {
    return stage_name_index.position_in(stage_names, std::identity{}, name).has_value();
}

std::optional<std::size_t> Parser::queue_named(std::string_view name) const {
    return queue_index.position_in(queues, &queue::QueueDecl::name, name);
}

std::optional<std::size_t> Parser::def_named(std::string_view name) const {
    // `defs` grows, and an engine's worker lends it the device's times for a while: a list that
    // shrank, or whose last indexed entry changed, is indexed anew.
    const std::size_t indexed = def_index.indexed();
    if (indexed > defs.size() || (indexed > 0 && defs_last != defs[indexed - 1].name)) def_index.clear();
    def_index.catch_up(
        defs.size(), [&](std::size_t i) -> const std::string& { return defs[i].name; },
        [](std::size_t i) { return i; });
    if (!defs.empty()) defs_last = defs.back().name;
    return def_index.find(name);
}

std::vector<std::size_t> Parser::defs_called(std::span<const lexer::Token> range) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 1 < range.size(); ++i) {
        if (!range[i].tok.is(lexer::TokKind::Ident) || !range[i + 1].tok.is(lexer::TokKind::LParen)) continue;
        if (const auto d = def_named(range[i].tok.text)) out.push_back(*d);
    }
    sort_unique(out);
    return out;
}

std::optional<double> Parser::const_value(const ast::Expr& e) const {
    Lets lets(let_table());
    lets.charge_to(budget(*this));
    auto v = lets.eval_const(e);
    if (!v) return std::nullopt;
    return *v;
}

std::expected<std::optional<double>, std::string> Parser::const_or_clash(const ast::Expr& e) const {
    Lets lets(let_table());
    lets.charge_to(budget(*this));
    auto v = lets.eval_const(e);
    if (v) return *v;
    if (lets.clash()) return std::unexpected(std::move(v.error().message));
    return std::nullopt;
}

bool Parser::folds_nan(const ast::Expr& e) const {
    const auto v = const_value(e);
    if (!v || !std::isnan(*v)) return false;
    std::vector<std::string> names;
    std::vector<std::string> index_names;
    std::vector<ast::Ref> refs;
    names_in(e, names, index_names, refs);
    const platform::NameMap<double>& lets = let_table();
    return std::ranges::none_of(names, [&](const std::string& n) {
        const auto hit = lets.find(n);
        return input_lets.contains(n) || (hit != lets.end() && std::isnan(hit->second));
    });
}

Result<std::optional<std::size_t>> Parser::array_count() {
    if (!eat(lexer::Tok(lexer::TokKind::LBracket))) return std::nullopt;
    const std::size_t at = pos;
    auto size = expr();
    if (!size) return std::unexpected(std::move(size.error()));

    std::vector<std::string> names;
    std::vector<std::string> index_names;
    std::vector<ast::Ref> refs;
    names_in(*size, names, index_names, refs);
    names.insert(names.end(), index_names.begin(), index_names.end());
    for (const std::string& n : names) {
        if (input_lets.contains(n)) {
            return err_at(at, platform::fill("the `let` override `{}` affects an array size resolved during parsing", {platform::clipped(n)}));
        }
    }
    for (const ast::Ref& r : refs) names.push_back(r.name);

    Lets lets(let_table());
    lets.charge_to(growth);
    auto folded = lets.eval_const(*size);
    if (!folded) {
        if (lets.clash()) return err_at(at, folded.error().message);
        return err_at(at, "array size must be a positive integer or a `let` constant that is one");
    }
    const double v = *folded;
    if (v > kMaxMembers && whole(v)) {
        return err_at(at, platform::fill("array size {} is more than a family holds ({}): every member is a pool or stage of its own",
                                         {platform::shortest_plain(v), platform::shortest_plain(kMaxMembers)}));
    }
    if (!(v >= 1) || !whole(v)) {
        return err_at(at, platform::fill("array size must be a positive integer, found {}", {platform::shortest_plain(v)}));
    }
    // A name in a branch the fold did not take was never looked up: every name must still be a
    // `let`, as no other name is known while parsing.
    for (const std::string& n : names) {
        if (!const_value(ast::Expr::var(n))) {
            return err_at(at, platform::fill("array size: `{}` is not a `let` constant, and an array size is resolved "
                                             "during parsing, where no other name is known",
                                             {platform::clipped(n)}));
        }
    }
    if (auto closed = expect(lexer::Tok(lexer::TokKind::RBracket)); !closed) return std::unexpected(std::move(closed.error()));
    // Every member is a pool or stage of its own, written out as the program is built.
    const auto members = static_cast<std::size_t>(v);
    if (!growth.charge(members * kMemberParts)) {
        return err_at(at, growth_refusal(platform::fill("a family of {}", {platform::shortest_plain(v)})));
    }
    return members;
}

}  // namespace vorn::frontend::parser
