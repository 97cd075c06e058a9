// Replica stacks: when an instance is drawn as a stack, and member copies of names and items.

#include "view/deployment/stack.hpp"

#include <algorithm>
#include <string_view>

#include "platform/assert.hpp"
#include "platform/template.hpp"

namespace vorn::view::deployment {

// Returns no stack unless the instance is members_only, every node has a stage carrying a member
// index, and the instance name begins with "choose ". The families are the node stages' names,
// plus the names of indexed pools that the instance or its nodes hold, and the size is the
// smallest family among the node stages.
std::optional<Stack> Stack::of(const ir::Program& p, const Net& net, const Instance& instance) {
    if (!instance.members_only) return std::nullopt;
    Stack st;
    std::optional<std::uint64_t> size;
    for (NodeIdx n : instance.nodes) {
        VORN_ASSERT(n < net.nodes.size(), "column index out of range");
        const auto& stage = net.nodes[n].stage;
        if (!stage) return std::nullopt;
        VORN_ASSERT(*stage < p.stages.size(), "stage index out of range");
        const auto& s = p.stages[*stage];
        if (!s.index) return std::nullopt;
        // The family size is the number of stages that share this stage's name.
        auto count = static_cast<std::uint64_t>(
            std::ranges::count_if(p.stages, [&](const ir::CStage& o) { return o.name == s.name; }));
        // Taking the minimum keeps every drawn member valid for each family. For example, families
        // of 4 and 3 give a size of 3.
        size = size ? std::min(*size, count) : count;
        st.families.push_back(s.name);
    }
    auto add_pool = [&](ir::PoolIdx pool) {
        VORN_ASSERT(pool < p.pools.size(), "pool index out of range");
        const auto& cp = p.pools[pool];
        // A pool joins only when it has a member index, and its name is listed once even if it is
        // held in several places.
        if (cp.index && std::ranges::find(st.families, cp.name) == st.families.end()) st.families.push_back(cp.name);
    };
    for (ir::PoolIdx pool : instance.pools) add_pool(pool);
    for (NodeIdx n : instance.nodes)
        for (ir::PoolIdx pool : net.nodes[n].held) add_pool(pool);
    constexpr std::string_view kChoose = "choose ";
    if (!instance.name.starts_with(kChoose)) return std::nullopt;
    std::string_view rest = std::string_view(instance.name).substr(kChoose.size());
    // The chooser is the text between "choose " and " of ". For example, "choose shard of 4" gives
    // "shard". With no " of ", find returns npos and the whole rest of the name is used.
    st.chooser = std::string(rest.substr(0, rest.find(" of ")));
    // An instance with no nodes leaves size empty, so the stack has size 0.
    st.size = size.value_or(0);
    // A family of 20 draws only 8 members.
    st.drawn = std::min(st.size, kMaxDrawn);
    return st;
}

std::string Stack::name(const std::string& name, std::uint64_t member) const {
    // Names outside the families are the same in every member.
    if (std::ranges::find(families, name) == families.end()) return name;
    return platform::fill("{}[{}]", {name, std::to_string(member)});
}

namespace {

// Every "[chooser]" in `text` becomes "[member]", left to right without overlaps.
std::string fill_member(const std::string& text, const std::string& chooser, std::uint64_t member) {
    const std::string from = platform::fill("[{}]", {chooser});
    const std::string to = platform::fill("[{}]", {std::to_string(member)});
    std::string out;
    std::size_t at = 0;
    // Each search resumes past the last match. With chooser "k" and member 3, "[k][k]" becomes
    // "[3][3]", and text with no match comes back unchanged.
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        out += text.substr(at, hit - at) + to;
    return out + text.substr(at);
}

}  // namespace

// Each item is copied as its own alternative. Family names are renamed, and the item is shifted
// down by dy.
figure::Item Stack::member(const figure::Item& item, std::uint64_t member, double dy) const {
    using namespace figure;
    auto rename = [&](const std::string& n) { return name(n, member); };
    auto copy_mark = [&](std::optional<CopyMark> c) {
        if (c) c->poster = rename(c->poster);
        return c;
    };
    return std::visit(
        [&](const auto& it) -> Item {
            using T = std::decay_t<decltype(it)>;
            T out = it;
            if constexpr (std::is_same_v<T, Box>) {
                for (auto& n : out.nodes) n = rename(n);
                out.copy = copy_mark(out.copy);
                out.rect.y += dy;
            } else if constexpr (std::is_same_v<T, Station>) {
                out.node = rename(out.node);
                if (out.stage) out.stage = rename(*out.stage);
                out.rect.y += dy;
            } else if constexpr (std::is_same_v<T, Queue> || std::is_same_v<T, Drum>) {
                out.pool = rename(out.pool);
                out.rect.y += dy;
            } else if constexpr (std::is_same_v<T, Path>) {
                // An arrival renames only its target and an exit only its source. Any other role
                // renames both ends.
                if (out.role)
                    std::visit(
                        [&](auto& r) {
                            using R = std::decay_t<decltype(r)>;
                            if constexpr (std::is_same_v<R, Arrival>) {
                                r.to = rename(r.to);
                            } else if constexpr (std::is_same_v<R, Exit>) {
                                r.from = rename(r.from);
                            } else {
                                r.from = rename(r.from);
                                r.to = rename(r.to);
                            }
                        },
                        *out.role);
                out.copy = copy_mark(out.copy);
                for (auto& pt : out.points) pt.y += dy;
            } else if constexpr (std::is_same_v<T, Dot>) {
                out.center.y += dy;
            } else {
                // Only this text-bearing alternative has its "[chooser]" rewritten to the member
                // number. A dot is only moved.
                out.text = fill_member(out.text, chooser, member);
                out.at.y += dy;
            }
            return out;
        },
        item);
}

}  // namespace vorn::view::deployment
