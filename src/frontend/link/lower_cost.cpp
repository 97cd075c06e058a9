// The two built-in calls with lowering rules of their own: `cost(R1, …, Rn, e)`, a value marked
// as the cost of the named resources, and `blocksize(P)`, a pool's block size as a number.

#include "frontend/link/linker.hpp"
#include "platform/escape.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

using ast::Expr;

// Every argument but the last must name a pool or a stage, and each adds its whole family as one
// target; the last argument becomes the value. For `cost(P, S, 2)`, with `P` a pool family of 4
// members from flat index 8, the targets are pool(8, 4) and `S`'s family, joined around the number
// 2.
LinkResult<ir::CExpr> Linker::cost(const std::vector<ast::Arg>& args) {
    // When the stack runs low, the same call is made again through `on_more_stack`, because the
    // lowering below recurses.
    if (platform::stack_low()) return platform::on_more_stack([&] { return cost(args); });
    if (args.empty()) return link_error("cost takes resources followed by an expression");
    // A single argument is the expression alone, with no resource before it.
    if (args.size() == 1) return link_error("cost requires at least one resource");
    std::vector<ir::CostTarget> targets;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const ast::Ref* r = args[i].as_ref();
        if (!r) return link_error("cost expects resource names before its expression");
        if (r->index && r->index->any(Expr::draws)) return link_error("a cost type annotation cannot draw a member index");
        // A name missing from the pool table is taken as a stage. If it is neither, the stage
        // lookup below refuses it as an unknown cost resource, after the paired-file check.
        const bool pool = pool_families.contains(r->name);
        const std::string_view kind = pool ? "pool" : "stage";
        // The paired-file error is placed at the reference when it carries no place of its own.
        if (auto ok = paired_station(stmt_side, r->name, kind); !ok) return std::unexpected(placed(std::move(ok.error()), r->span));
        const auto& table = pool ? pool_families : stage_families;
        const auto found = table.find(r->name);
        if (found == table.end()) return std::unexpected(unknown("cost resource", r->name));
        if (r->index) {
            // The index is checked, then dropped: a cost belongs to the whole family.
            if (auto checked = cref(*r, table, kind); !checked) return std::unexpected(std::move(checked.error()));
        }
        const Family f = found->second;
        targets.push_back(pool ? ir::CostTarget::pool(f.first, f.count) : ir::CostTarget::stage(f.first, f.count));
    }
    const ast::Arg& last = args.back();
    std::optional<Expr> read;
    // A bare reference as the value is first turned into a number expression by `as_number`;
    // anything else is lowered as written.
    if (const ast::Ref* r = last.as_ref()) {
        auto number = as_number("cost", *r);
        if (!number) return std::unexpected(std::move(number.error()));
        read = std::move(*number);
    }
    auto value = expr(read ? *read : *last.as_expr());
    if (!value) return value;
    return ir::CExpr::cost(ir::CostTarget::joint(std::move(targets)), std::move(*value));
}

LinkResult<double> Linker::blocksize(const std::vector<ast::Arg>& args) {
    if (args.size() != 1) {
        return link_error(platform::fill("`blocksize` takes one pool, got {} argument(s)", {std::to_string(args.size())}));
    }
    const ast::Ref* r = args.front().as_ref();
    if (!r) return link_error("`blocksize` takes a pool, not an expression");
    // The paired-file check and the reference's resolution run before the draw check, so their
    // errors are reported first.
    if (auto checked = member(*r, "pool"); !checked) return std::unexpected(std::move(checked.error()));
    const auto at_ref = [&](std::string message) { return std::unexpected(LinkError{r->span, std::move(message), std::nullopt}); };
    if (r->index && r->index->any(Expr::draws)) {
        return at_ref("`blocksize`'s index draws, and the folded number would drop the draw");
    }
    // The size comes from the pool's first declaration by name, so every member of a family gets
    // the same number.
    const auto& first_pool = indexed().first_pool;
    const auto found = first_pool.find(r->name);
    if (found == first_pool.end()) return std::unexpected(unknown("pool", r->name));
    const ast::PoolDecl* decl = found->second;
    if (!decl->block) return at_ref(platform::fill("`blocksize({})`: pool `{}` has no `block`", {platform::clipped(r->name), platform::clipped(r->name)}));
    // The `block` expression is folded to a constant, with `blocksize(P)` naming it in any
    // message.
    return eval_const_named(*decl->block, platform::fill("`blocksize({})`", {platform::clipped(r->name)}));
}

}  // namespace vorn::frontend::link
