// The statement pass of validation: the block tree, each statement's own rules, the gateways'
// routes, the workload roots and the enclosure of the session and connector blocks.

#include "ir/check/statement_pass.hpp"

#include <cmath>

#include <fmt/format.h>

#include "ir/check/enclosure.hpp"
#include "ir/check/helpers.hpp"
#include "ir/opened_blocks.hpp"
#include "ir/fold.hpp"
#include "ir/print.hpp"
#include "ir/search.hpp"

namespace vorn::ir {

namespace {

// Gives the prefix for a failure message. Any block that is neither `init` nor `turn` is labelled
// "session", nested and connector blocks included.
std::string_view root_name(const Program& p, BlockIdx b) {
    if (b == p.init) return "init";
    if (b == p.turn) return "turn";
    return "session";
}

// Appends, in statement order, the blocks the statements of `block` name.
void push_children(const Block& block, std::vector<BlockIdx>& stack) {
    // Pushes each statement's opened blocks in statement order. `blocks_are_a_tree` pops them from
    // the back, so it visits them in reverse, which the tree check does not depend on.
    for (const CStmt& s : block) each_opened_block(s, [&](BlockIdx b) { stack.push_back(b); });
}

// True when any subexpression, as found by `find`, reads the `cached` or `computed` attribute
// slot.
bool reads_admission_set(const Program& p, const CExpr& e) {
    return find(e, [&p](const CExpr& x) {
               const auto* a = x.as<CExpr::Attr>();
               return a && (a->slot == p.slot_cached || a->slot == p.slot_computed);
           }) != nullptr;
}

// Only a number literal equal to positive infinity counts. An expression that merely evaluates to
// infinity does not.
bool is_literal_inf(const CExpr& e) {
    const auto* n = e.as<CExpr::Num>();
    return n && std::isinf(n->v) && n->v > 0;
}

constexpr std::string_view kSerialMessage =
    "`serial` is the session's number, which the run assigns; set another attribute";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Roots and connectors.

std::vector<EngineConnector> connectors(const Program& p) {
    // Lists the stages, in index order, whose step has a connector. Stages without a step are
    // skipped.
    std::vector<EngineConnector> out;
    for (StageIdx i = 0; i < p.stages.size(); ++i) {
        const CStep* step = p.stages[i].step();
        if (step && step->connector) out.push_back({i, &*step->connector});
    }
    return out;
}

// Gives the load block, then the save block; either may be absent.
std::vector<BlockIdx> connector_blocks(const CConnector& c) {
    std::vector<BlockIdx> out;
    if (c.load) out.push_back(c.load->block);
    if (c.save) out.push_back(c.save->block);
    return out;
}

// A depth-first walk from the three roots and every connector block. It fails on an index past the
// block list, or on a block reached twice, which covers a cycle, two statements opening one block,
// and a root that is also opened elsewhere. Blocks that nothing reaches are not reported.
Fault blocks_are_a_tree(const Program& p) {
    std::vector<BlockIdx> stack = {p.init, p.turn, p.session};
    for (const auto& ec : connectors(p)) {
        for (BlockIdx b : connector_blocks(*ec.connector)) stack.push_back(b);
    }
    std::vector<char> visited(p.blocks.size(), 0);
    while (!stack.empty()) {
        const BlockIdx b = stack.back();
        stack.pop_back();
        // The range test comes before `visited[b]`, which would otherwise index past the vector.
        if (b >= p.blocks.size()) return fmt::format("block {} out of range", b);
        if (visited[b]) {
            return fmt::format("block {} is reached twice: a program's blocks form a tree, each the body of one "
                               "statement",
                               b);
        }
        visited[b] = 1;
        push_children(p.blocks[b], stack);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The pass.

std::optional<Invalid> validate_statements(const Program& p) {
    if (p.version != kIrVersion) {
        return Invalid::msg(fmt::format("IR version {} (this interpreter reads {})", p.version, kIrVersion));
    }
    // The tree check runs before any statement rule, so the passes below see reachable blocks that
    // are in range and each reached once.
    if (auto f = blocks_are_a_tree(p)) return Invalid::msg(std::move(*f));

    const Validator v(p);
    // Every block is checked in index order, including blocks no root reaches. The first failure
    // is returned, placed at its statement.
    for (BlockIdx b = 0; b < p.blocks.size(); ++b) {
        for (std::uint64_t i = 0; i < p.blocks[b].size(); ++i) {
            if (auto f = v.stmt(p.blocks[b][i])) {
                return Invalid::at_stmt(fmt::format("{}: {}", root_name(p, b), *f), b, i);
            }
        }
    }

    const std::pair<std::string_view, BlockIdx> roots[] = {{"init", p.init}, {"turn", p.turn}, {"session", p.session}};
    for (const auto& [word, b] : roots) {
        if (b >= p.blocks.size()) return Invalid::msg(fmt::format("{}: block {} out of range", word, b));
    }

    for (const Route& r : p.routes) {
        // A route covers the half-open range from..to. For a block of 4 statements, 0..4 passes,
        // while 2..2 (empty) and 3..5 (past the end) fail.
        if (r.block >= p.blocks.size() || r.from >= r.to || r.to > p.blocks[r.block].size()) {
            return Invalid::msg(fmt::format("gateway `{}`'s route names statements {}..{} of block {}, which it does "
                                            "not have",
                                            shown(r.gateway), r.from, r.to, r.block));
        }
    }

    // Only `init` and `turn`, the workload roots, are limited to `set` and `observe`; the session
    // block is not.
    for (const auto& [word, b] : {roots[0], roots[1]}) {
        const Block& block = p.blocks[b];
        for (std::uint64_t i = 0; i < block.size(); ++i) {
            const auto k = block[i].kind();
            if (k != CStmt::Kind::Set && k != CStmt::Kind::Observe) {
                return Invalid::at_stmt(fmt::format("{}: workload blocks may only `set` and `observe`", word), b, i);
            }
        }
    }

    // Gathers the lease pool of every hold anywhere in the program. They are the references each
    // enclosure walk below may find leased.
    std::vector<const CRef*> leases;
    for (const Block& block : p.blocks) {
        for (const CStmt& s : block) {
            if (const auto* h = s.as<CStmt::Hold>(); h && h->lease) leases.push_back(&h->lease->pool);
        }
    }

    // `taken` holds the pools the engine's step requests; it is empty when the step has no
    // request.
    for (const auto& ec : connectors(p)) {
        const CStep& step = *p.stages[ec.engine].step();
        std::vector<const CRef*> taken;
        if (step.request) {
            for (const auto& entry : step.request->pools) taken.push_back(&entry.pool);
        }
        const CConnector& c = *ec.connector;
        std::optional<Invalid> bad;
        if (c.load) {
            std::vector<Enclosing> around;
            // The load block is enclosed only by the requested pools whose base equals the step's
            // `memory` pool. Without `memory`, load is walked with nothing around it. A null
            // reason marks an index that does not move.
            if (step.memory) {
                for (const CRef* r : taken) {
                    if (r->base == *step.memory) around.push_back({r, std::nullopt});
                }
            }
            std::vector<const CRef*> load_leases = leases;
            // With `from` set, the pools that the load block's own top-level `release` statements
            // name are added to the leases. Releases nested deeper are not added.
            if (c.from) {
                for (const CStmt& s : p.blocks[c.load->block]) {
                    if (const auto* rel = s.as<CStmt::Release>()) load_leases.push_back(&rel->pool);
                }
            }
            bad = enclosed(p, c.load->block, around, load_leases);
        }
        // Save is walked only when load passed, and it is enclosed by every requested pool.
        if (!bad && c.save) {
            std::vector<Enclosing> around;
            for (const CRef* r : taken) around.push_back({r, std::nullopt});
            bad = enclosed(p, c.save->block, around, leases);
        }
        if (bad) {
            // Only the message gains the prefix; the failure keeps its statement placement.
            bad->message = fmt::format("a connector: {}", bad->message);
            return bad;
        }
    }

    std::vector<Enclosing> none;
    // The session is walked last, with no enclosing hold and every hold's lease.
    if (auto bad = enclosed(p, p.session, none, leases)) {
        bad->message = fmt::format("session: {}", bad->message);
        return bad;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The rules of one statement.

Fault Validator::stmt(const CStmt& s) const {
    const auto npools = p_.pools.size();
    // Each kind returns its first failure as text, which `validate_statements` prefixes and
    // places.
    switch (s.kind()) {
        case CStmt::Kind::Turn:
        case CStmt::Kind::End: return std::nullopt;
        case CStmt::Kind::Set: {
            const auto& x = *s.as<CStmt::Set>();
            if (auto f = attr(x.slot)) return f;
            // The slot is range-checked first; `serial` is then refused although it is a valid
            // slot. `choose` applies the same two tests to its variable.
            if (x.slot == p_.slot_serial) return std::string(kSerialMessage);
            return expr(x.e, Moment::Statement);
        }
        case CStmt::Kind::Observe: {
            const auto& x = *s.as<CStmt::Observe>();
            // The observation index is tested before its expression.
            if (x.obs >= p_.observes.size()) return fmt::format("observation {} out of range", x.obs);
            return expr(x.e, Moment::Statement);
        }
        case CStmt::Kind::Hold: return hold(*s.as<CStmt::Hold>());
        case CStmt::Kind::Grow: return pool_amount("grow", s.as<CStmt::Grow>()->pool, s.as<CStmt::Grow>()->units);
        case CStmt::Kind::Shrink:
            return pool_amount("shrink", s.as<CStmt::Shrink>()->pool, s.as<CStmt::Shrink>()->units);
        case CStmt::Kind::Load: return pool_amount("load", s.as<CStmt::Load>()->pool, s.as<CStmt::Load>()->units);
        // `drop` and `release` check only their pool reference.
        case CStmt::Kind::Drop: return cref(s.as<CStmt::Drop>()->pool, npools, "pool", Moment::Statement);
        case CStmt::Kind::Release: return cref(s.as<CStmt::Release>()->pool, npools, "pool", Moment::Statement);
        case CStmt::Kind::Run: return run(*s.as<CStmt::Run>());
        case CStmt::Kind::Branch: {
            const auto& x = *s.as<CStmt::Branch>();
            if (auto f = expr(x.guard, Moment::Statement)) return f;
            if (auto f = block_index(x.then_block)) return f;
            return block_index(x.else_block);
        }
        case CStmt::Kind::Loop: {
            const BlockIdx b = s.as<CStmt::Loop>()->body;
            if (auto f = block_index(b)) return f;
            if (!lets_time_pass(b)) {
                return "a `loop` must let time pass on every pass through its body: a `run`, a `hold` whose body "
                       "does, or `end` on every path";
            }
            return std::nullopt;
        }
        case CStmt::Kind::While: {
            const auto& x = *s.as<CStmt::While>();
            if (auto f = expr(x.guard, Moment::Statement)) return f;
            // Only a literal guard is tested. `while (0.5)` fails and points to `~bernoulli`,
            // while a guard computed at run time passes this test.
            if (const auto* n = x.guard.as<CExpr::Num>(); n && n->v != 0 && n->v != 1) {
                return fmt::format("`while ({})`: the guard is not 0 or 1; write `~bernoulli(p)` for a continuation "
                                   "probability",
                                   show_num_exact(n->v));
            }
            if (auto f = block_index(x.body)) return f;
            if (!lets_time_pass(x.body)) {
                return "a `while` must let time pass on every pass through its body: a `run`, a `hold` whose body "
                       "does, or `end` on every path";
            }
            return std::nullopt;
        }
        case CStmt::Kind::Choose: {
            const auto& x = *s.as<CStmt::Choose>();
            if (auto f = attr(x.var)) return f;
            if (x.var == p_.slot_serial) return std::string(kSerialMessage);
            if (auto f = expr(x.count, Moment::Statement)) return f;
            if (x.key.empty()) return "a `choose` has no key";
            for (const auto& k : x.key) {
                if (auto f = expr(k, Moment::Statement)) return f;
            }
            return std::nullopt;
        }
        case CStmt::Kind::Fork: {
            const BlockIdx b = s.as<CStmt::Fork>()->body;
            if (auto f = block_index(b)) return f;
            // A `join` anywhere in the program satisfies a `fork`; it need not sit in the same
            // block.
            if (!program_has(CStmt::Kind::Join)) {
                return "a program that forks a leg and never joins: a session may not end while its leg runs";
            }
            // Only the leg body's top-level statements are put to `leg_may_not`.
            for (const CStmt& inner : p_.blocks[b]) {
                if (auto w = leg_may_not(inner)) {
                    return fmt::format("a `fork`'s leg may not {}: a leg is a part of the request beside it, and the "
                                       "session turns, ends, forks and joins",
                                       *w);
                }
            }
            return std::nullopt;
        }
        case CStmt::Kind::Join:
            if (!program_has(CStmt::Kind::Fork)) return "a `join` in a program that forks no leg waits for nothing";
            return std::nullopt;
        case CStmt::Kind::Request: return request_stmt(*s.as<CStmt::Request>());
    }
    // Reached only for a kind value that none of the cases names.
    return std::nullopt;
}

Fault Validator::pool_amount(std::string_view verb, const CRef& r, const CExpr& units) const {
    if (auto f = cref(r, p_.pools.size(), "pool", Moment::Statement)) return f;
    if (auto f = expr(units, Moment::Statement)) return f;
    // The reference is checked before `pool_name` reads `r.base`, so the message names a real
    // pool.
    return amount(fmt::format("{} {}", verb, pool_name(p_, r.base)), units);
}

Fault Validator::hold(const CStmt::Hold& h) const {
    const auto npools = p_.pools.size();
    // Program text always names a pool; only an IR file can hold none, and admission needs one.
    if (h.pools.empty()) return "a `hold` takes at least one pool";
    for (const auto& entry : h.pools) {
        if (auto f = cref(entry.pool, npools, "pool", Moment::Statement)) return f;
    }
    // The first entry can never repeat an earlier one, so the scan starts at 1. For pools `a`,
    // `b`, `a`, only the third is flagged and named.
    const auto twice = repeated_refs(h.pools.size(), [&](std::size_t i) -> const CRef& { return h.pools[i].pool; });
    for (std::size_t i = 1; i < h.pools.size(); ++i) {
        if (twice[i]) {
            return fmt::format("a hold takes `{}` twice; hold it once, with the units (and any reserve) added",
                               show_pool_ref(p_, h.pools[i].pool));
        }
    }
    for (const auto& entry : h.pools) {
        // Units, reserve and reuse are checked at the hold-header moment; `cache` and the lease
        // are checked at the statement moment.
        if (auto f = expr(entry.units, Moment::HoldHeader)) return f;
        if (draws(entry.units)) return "a hold's units may not draw; sample into an attribute first";
        if (auto f = amount(fmt::format("hold {}", pool_name(p_, entry.pool.base)), entry.units)) return f;
        if (entry.reserve) {
            if (auto f = expr(*entry.reserve, Moment::HoldHeader)) return f;
            if (draws(*entry.reserve)) return "a hold's `reserve` may not draw; sample into an attribute first";
        }
        if (auto f = capacity(entry)) return f;
    }
    if (h.reuse) {
        if (auto f = expr(*h.reuse, Moment::HoldHeader)) return f;
        if (draws(*h.reuse)) return "a hold's `reuse` may not draw; sample into an attribute first";
    }
    if (h.cache) {
        if (auto f = expr(*h.cache, Moment::Statement)) return f;
    }
    if (h.prefix) {
        for (const auto& seg : *h.prefix) {
            const std::pair<const CExpr*, std::string_view> parts[] = {{&seg.key, "key"}, {&seg.len, "length"}};
            for (const auto& [part, word] : parts) {
                if (auto f = expr(*part, Moment::HoldHeader)) return f;
                if (moves(*part) || reads_admission_set(p_, *part)) {
                    return fmt::format("a `prefix` segment's {} reads the state, the clock, a draw, or the `cached` and "
                                       "`computed` admission sets; a key names content, so it is an attribute or a "
                                       "number, read the same while the hold waits and when it is admitted",
                                       word);
                }
            }
        }
        const auto& segs = *h.prefix;
        if (segs.empty()) return "an empty `prefix`: a chain has a segment";
        // Every segment but the last must not be a literal infinite length, of either sign. (k1:
        // inf, k2: 4) fails, while (k1: 4, k2: inf) passes.
        for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
            const auto* n = segs[i].len.as<CExpr::Num>();
            if (n && std::isinf(n->v)) {
                return "a `prefix` segment other than the last is endless (`inf`): no segment after it would be "
                       "reached";
            }
        }
        // Only a single segment keyed by `serial` with a literal +inf length is refused; any other
        // single segment passes.
        if (segs.size() == 1) {
            const auto* key = segs[0].key.as<CExpr::Attr>();
            if (key && key->slot == p_.slot_serial && is_literal_inf(segs[0].len)) {
                return "`prefix (serial: inf)` is the chain of a hold without `prefix`, the session's own; leave the "
                       "clause out";
            }
        }
        bool blocked = false;
        // The test passes when at least one entry has `block` on every member it covers. An entry
        // over three members, one of which lacks `block`, does not count.
        for (const auto& entry : h.pools) {
            bool all = true;
            for (std::uint64_t k = 0; k < entry.pool.count; ++k) all = all && p_.pools[entry.pool.base + k].block;
            blocked = blocked || all;
        }
        if (!blocked) {
            return "a hold with `prefix` takes no pool with `block`: a chain is cached in blocks, and a pool without "
                   "them caches per session";
        }
        // A member spills when it has its own `spill` or when any pool spills to it. Every pool is
        // scanned for each member.
        for (const auto& entry : h.pools) {
            bool spills = false;
            for (std::uint64_t k = 0; k < entry.pool.count && !spills; ++k) {
                const PoolIdx member = entry.pool.base + k;
                spills = p_.pools[member].spill.has_value();
                for (const CPool& other : p_.pools) spills = spills || (other.spill && other.spill->to == member);
            }
            if (spills) {
                return fmt::format("a hold with `prefix` on `{}`, which spills or is spilled to: a spilled block keeps "
                                   "its session's entry, not a chain of shared segments; not supported yet",
                                   show_pool_ref(p_, entry.pool));
            }
        }
    }
    if (h.lease) {
        if (auto f = cref(h.lease->pool, npools, "pool", Moment::Statement)) return f;
        if (auto f = expr(h.lease->limit, Moment::Statement)) return f;
    }
    // The body index is checked last, after every header rule.
    return block_index(h.body);
}

Fault Validator::capacity(const HoldPool& entry) const {
    const auto units = constant(entry.units);
    const auto reserve = entry.reserve ? constant(*entry.reserve) : std::nullopt;
    if (!units && !reserve) return std::nullopt;
    // Only constant units and reserve are tested; the larger of the two is the need (nan_max). For
    // units 10 and reserve 12, the need is 12.
    const double need = units && reserve ? nan_max(*units, *reserve) : (units ? *units : *reserve);

    const CRef& r = entry.pool;
    PoolIdx first = r.base;
    std::uint64_t checked = r.count;
    if (r.index) {
        // A constant whole index inside 0..count−1 narrows the test to that one member. An index
        // such as 1.5, −1 or count falls back to every member.
        if (auto i = constant(*r.index); i && std::trunc(*i) == *i && *i >= 0 && *i < static_cast<double>(r.count)) {
            first = r.base + static_cast<std::uint64_t>(*i);
            checked = 1;
        }
    }
    const auto member_need = [need](const CPool& pool) {
        // A blocked pool's need is rounded up to whole blocks: need 10 with block 4 gives
        // ceil(2.5) × 4 = 12.
        return pool.block ? std::ceil(need / *pool.block) * *pool.block : need;
    };
    for (std::uint64_t k = 0; k < checked; ++k) {
        const CPool& pool = p_.pools[first + k];
        // The test passes as soon as any checked member's cap holds its need.
        if (member_need(pool) <= pool.cap) return std::nullopt;
    }
    const CPool& m = p_.pools[first];
    const double rounded = member_need(m);
    std::string blocks;
    // Block text is added only when rounding changed the need, as in " (12 in blocks of 4)" for a
    // need of 10.
    if (m.block && rounded != need) blocks = fmt::format(" ({} in blocks of {})", plain(rounded), plain(*m.block));
    const std::string cap = checked >= 2 ? fmt::format("the cap of every member (`{}`: {})", shown(m.name), plain(m.cap))
                                         : fmt::format("its cap {}", plain(m.cap));
    return fmt::format("a hold on pool `{}` waits for {} units{}, more than {}", shown(m.name), plain(need), blocks, cap);
}

Fault Validator::run(const CStmt::Run& r) const {
    const auto nstages = p_.stages.size();
    if (auto f = cref(r.stage, nstages, "stage", Moment::Statement)) return f;
    bool any_engine = false;
    bool all_engines = true;
    for (std::uint64_t k = 0; k < r.stage.count; ++k) {
        const bool engine = p_.stages[r.stage.base + k].step() != nullptr;
        any_engine = any_engine || engine;
        all_engines = all_engines && engine;
        // Every member must match the mode. An engine needs `prefill` or `decode`, and any other
        // stage needs the plain mode, so a mixed reference always fails for one of its members.
        const bool fits = engine ? (r.mode == RunMode::Prefill || r.mode == RunMode::Decode) : r.mode == RunMode::Plain;
        if (!fits) return "`prefill`/`decode` are required on an engine and not allowed on another stage";
    }
    // `growing` needs every member to be an engine, while `latency` below is refused if even one
    // is.
    if (r.growing && !all_engines) return "`growing` needs an engine";
    for (const CRef& a : r.also) {
        if (auto f = cref(a, nstages, "stage", Moment::Statement)) return f;
    }
    const std::string name = stage_name(p_, r.stage.base);
    if (auto f = expr(r.work, Moment::Statement)) return f;
    if (auto f = amount(fmt::format("run {}", name), r.work)) return f;
    if (r.latency) {
        if (any_engine) return "a run's `latency` is a wait before a transfer, not before an engine's iteration";
        if (auto f = expr(*r.latency, Moment::Statement)) return f;
        if (auto f = amount(fmt::format("run {} latency", name), *r.latency)) return f;
    }
    // The `growing` pool reference is checked last, after work and latency.
    if (r.growing) return cref(*r.growing, p_.pools.size(), "pool", Moment::Statement);
    return std::nullopt;
}

Fault Validator::request_stmt(const CStmt::Request& r) const {
    if (auto f = cref(r.stage, p_.stages.size(), "stage", Moment::Statement)) return f;
    for (std::uint64_t k = 0; k < r.stage.count; ++k) {
        const CStage& s = p_.stages[r.stage.base + k];
        // Every member the reference covers must be an engine.
        if (!s.step()) return fmt::format("a request is to an engine, and `{}` is a stage", shown(s.name));
    }
    const std::string name = stage_name(p_, r.stage.base);
    if (auto f = expr(r.input, Moment::Statement)) return f;
    if (auto f = amount(fmt::format("{} input", name), r.input)) return f;
    if (auto f = expr(r.output, Moment::Statement)) return f;
    if (auto f = amount(fmt::format("{} output", name), r.output)) return f;
    // Only a constant output is held to at least one token: 0.5 fails, and an output computed at
    // run time passes here.
    if (auto out = constant(r.output); out && *out < 1) {
        return fmt::format("a request to `{}` generates {}: a request generates at least one token", name,
                           show_expr(p_, r.output));
    }
    return std::nullopt;
}

}  // namespace vorn::ir
