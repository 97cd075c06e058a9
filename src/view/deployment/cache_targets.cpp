// Finding the pools that `cache` clauses fill, by walking the session and the KV connectors.

#include "view/deployment/cache_targets.hpp"

#include <algorithm>

#include "platform/assert.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::view::deployment::cache_targets {

namespace {

// The innermost open hold that takes `pool` counts it as a target.
void mark(std::vector<Frame>& frames, ir::PoolIdx pool) {
    // Searches from the innermost hold outward and stops at the first that lists the pool, so an
    // outer hold of the same pool is never marked; a pool no open hold takes is ignored.
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        if (std::ranges::find(f->pools, pool) == f->pools.end()) continue;
        if (std::ranges::find(f->targets, pool) == f->targets.end()) f->targets.push_back(pool);
        return;
    }
}

void request(const ir::Program& p, ir::StageIdx stage, Map& map) {
    VORN_ASSERT(stage < p.stages.size(), "stage index out of range");
    const ir::CStep* step = p.stages[stage].step();
    // Only a stage whose step has a request with a `cache` clause gets an entry.
    if (!step || !step->request || !step->request->cache) return;
    std::vector<ir::PoolIdx> pools;
    for (const auto& hp : step->request->pools) pools.push_back(hp.pool.base);
    // When the step's memory pool is among the request's pools, the entry narrows to that pool
    // alone.
    if (step->memory && std::ranges::find(pools, *step->memory) != pools.end()) pools = {*step->memory};
    // Offset by the block count so stage keys never meet block keys: with 10 blocks, stage 2 is
    // key 12.
    map[p.blocks.size() + stage] = std::move(pools);
}

}  // namespace

void walk(const ir::Program& p, ir::BlockIdx block, std::vector<Frame>& frames, Map& map) {
    if (platform::stack_low()) return platform::on_more_stack([&] { walk(p, block, frames, map); });
    VORN_ASSERT(block < p.blocks.size(), "block index out of range");
    for (const ir::CStmt& s : p.blocks[block]) {
        using S = ir::CStmt;
        if (auto* h = s.as<S::Hold>()) {
            Frame frame{{}, {}, h->body};
            for (const auto& hp : h->pools) frame.pools.push_back(hp.pool.base);
            // The depth before the push lets the check after the nested walk confirm that it
            // popped every frame it pushed.
            const std::size_t depth = frames.size();
            frames.push_back(std::move(frame));
            walk(p, h->body, frames, map);
            VORN_ASSERT(frames.size() == depth + 1, "pushed above");
            Frame done = std::move(frames.back());
            frames.pop_back();
            // A cached hold whose body touched none of its pools falls back to all of them.
            if (h->cache) map[h->body] = done.targets.empty() ? std::move(done.pools) : std::move(done.targets);
        } else if (auto* g = s.as<S::Grow>()) {
            mark(frames, g->pool.base);
        } else if (auto* l = s.as<S::Load>()) {
            mark(frames, l->pool.base);
        } else if (auto* r = s.as<S::Run>()) {
            if (r->growing) mark(frames, r->growing->base);
        } else if (auto* q = s.as<S::Request>()) {
            request(p, q->stage.base, map);
        } else if (auto* b = s.as<S::Branch>()) {
            // Both branches share the open holds, so a grow in either one marks the hold around
            // the branch.
            walk(p, b->then_block, frames, map);
            walk(p, b->else_block, frames, map);
        } else if (auto* lp = s.as<S::Loop>()) {
            walk(p, lp->body, frames, map);
        } else if (auto* w = s.as<S::While>()) {
            walk(p, w->body, frames, map);
        } else if (auto* f = s.as<S::Fork>()) {
            // A fork's body walks with no open holds, so its grows and loads mark no hold outside
            // the fork, though its own cached holds still enter the map.
            std::vector<Frame> fresh;
            walk(p, f->body, fresh, map);
        }
    }
}

std::vector<ir::PoolIdx> collect(const ir::Program& p) {
    Map map;
    std::vector<Frame> frames;
    // The session and each connector's load and save blocks fill one map; a connector block starts
    // with no open holds.
    walk(p, p.session, frames, map);
    for (const auto& stage : p.stages) {
        const ir::CStep* step = stage.step();
        if (!step || !step->connector) continue;
        for (const auto& part : {step->connector->load, step->connector->save}) {
            if (!part) continue;
            std::vector<Frame> fresh;
            walk(p, part->block, fresh, map);
        }
    }
    std::vector<ir::PoolIdx> out;
    // The map iterates keys in ascending order, and a pool already gathered under an earlier key
    // is skipped.
    for (const auto& [key, pools] : map)
        for (ir::PoolIdx pool : pools)
            if (std::ranges::find(out, pool) == out.end()) out.push_back(pool);
    return out;
}

}  // namespace vorn::view::deployment::cache_targets
