// The depth measure of a program's IR file and of its expressions: the writer's calls, counted
// and not written.
#include "ir/json/depth.hpp"

#include <algorithm>
#include <ranges>
#include <vector>

#include "ir/json/document.hpp"
#include "ir/json/sink.hpp"
#include "ir/json/stmt_codec.hpp"
#include "ir/opened_blocks.hpp"
#include "platform/interrupt.hpp"
#include "platform/nesting.hpp"

namespace vorn::ir::json {

namespace {

// Thrown by the sink past the limit: the writing stops there.
struct Passed {};

class DepthSink final : public Sink {
public:
    explicit DepthSink(std::size_t depth) : depth_(depth) {}

    void null() override {}
    void boolean(bool) override {}
    void unsigned_integer(std::uint64_t) override {}
    void finite_float(double) override {}
    void string(std::string_view) override {}
    void begin_array() override { open(); }
    void end_array() override { --depth_; }
    void begin_object() override { open(); }
    void key(std::string_view) override {}
    void end_object() override { --depth_; }
    // An expression `kMaxNesting` levels deep holds that many operators, calls or conditionals
    // on its deepest path, and the operand at its foot: one more expression than levels.
    void begin_expression() override {
        if (++expressions_ > platform::kMaxNesting + 1) throw Passed{};
    }
    void end_expression() override { --expressions_; }

private:
    void open() {
        if (++depth_ > platform::kMaxJsonDepth) throw Passed{};
    }

    std::size_t depth_;
    std::size_t expressions_ = 0;  // the expressions open, each inside the one before
};

// Whether `write(sink)` passes the limit from `depth` open levels.
template <class Write>
bool passes(std::size_t depth, Write write) {
    DepthSink sink(depth);
    try {
        write(sink);
    } catch (const Passed&) {
        return true;
    }
    return false;
}

// The first statement, in a depth-first walk from the roots, that opens a block more than
// `kMaxNesting` levels deep. Levels count as program text counts them, where each body is read on
// its own: the server's statements spliced into a workload's block (once on the way down: the
// server holds no workload) and a statement of a gateway's route start again from level 1 for the
// blocks they open, as the server's body and a route's body do in the text.
// Each block is entered once (a block reached again, or through a cycle, is refused later by
// the tree check), so the walk ends on any input.
std::optional<std::pair<BlockIdx, std::uint64_t>> blocks_too_deep(const Program& p) {
    struct Open {
        BlockIdx block;
        std::size_t level;         // the roots stand at level 0
        std::optional<Side> side;  // the side of the statement that opened the block
        bool spliced;              // the walk has gone from the workload into the server
    };
    // The statements of each block that belong to a route, as ranges [from, to).
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> routed(p.blocks.size());
    for (const Route& r : p.routes) {
        if (r.block < routed.size()) routed[r.block].emplace_back(r.from, r.to);
    }
    std::vector<Open> stack;
    std::vector<char> entered(p.blocks.size(), 0);
    const auto push = [&](BlockIdx b, std::size_t level, std::optional<Side> side, bool spliced) {
        if (b < p.blocks.size() && !entered[b]) {
            entered[b] = 1;
            stack.push_back({b, level, side, spliced});
        }
    };
    for (const StageIdx i : std::views::iota(StageIdx{0}, p.stages.size())) {
        const CStep* step = p.stages[i].step();
        if (!step || !step->connector) continue;
        if (step->connector->load) push(step->connector->load->block, 0, std::nullopt, false);
        if (step->connector->save) push(step->connector->save->block, 0, std::nullopt, false);
    }
    push(p.session, 0, std::nullopt, false);
    push(p.turn, 0, std::nullopt, false);
    push(p.init, 0, std::nullopt, false);
    while (!stack.empty()) {
        const Open open = stack.back();
        stack.pop_back();
        const Block& block = p.blocks[open.block];
        const auto* sides = open.block < p.sides.size() ? &p.sides[open.block] : nullptr;
        for (std::uint64_t i = 0; i < block.size(); ++i) {
            const std::optional<Side> side = sides && i < sides->size() ? std::optional{(*sides)[i]} : open.side;
            const bool splices = !open.spliced && open.side == Side::Workload && side == Side::Server;
            const bool restarts = splices || std::ranges::any_of(routed[open.block], [i](const auto& r) {
                                      return r.first <= i && i < r.second;
                                  });
            const std::size_t level = restarts ? 1 : open.level + 1;
            bool deep = false;
            each_opened_block(block[i], [&](BlockIdx inner) {
                if (inner >= p.blocks.size() || entered[inner]) return;
                if (level > platform::kMaxNesting) deep = true;
                push(inner, level, side, open.spliced || splices);
            });
            if (deep) return std::pair{open.block, i};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<TooDeep> too_deep_for_file(const Program& p) {
    if (auto at = blocks_too_deep(p)) return TooDeep{at};
    if (!passes(0, [&](Sink& s) { Codec<Program>::write(s, p); })) return std::nullopt;
    // A statement stands inside the program's object, its `blocks` array and its block's array.
    constexpr std::size_t kStatementDepth = 3;
    for (BlockIdx b = 0; b < p.blocks.size(); ++b) {
        for (std::uint64_t i = 0; i < p.blocks[b].size(); ++i) {
            if (passes(kStatementDepth, [&](Sink& s) { Codec<CStmt>::write(s, p.blocks[b][i]); })) {
                return TooDeep{std::pair{b, i}};
            }
        }
    }
    return TooDeep{};
}

}  // namespace vorn::ir::json
