// The depth measure of a program's IR file: the writer's calls, counted and not written.
#include "ir/json/depth.hpp"

#include <algorithm>

#include "ir/json/document.hpp"
#include "ir/json/sink.hpp"
#include "ir/json/stmt_codec.hpp"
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

private:
    void open() {
        if (++depth_ > platform::kMaxJsonDepth) throw Passed{};
    }

    std::size_t depth_;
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

}  // namespace

std::optional<TooDeep> too_deep_for_file(const Program& p) {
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
