// The deployment graph's edge merge rule, its arrival caption and the names of its columns.

#include "view/deployment/net.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ir/print.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/template.hpp"

namespace vorn::view::deployment {

namespace {

// FNV-1a over the bytes.
std::uint64_t fnv(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

platform::Digest keyed_digest(const std::string& text, const platform::SipKey& key) {
    platform::SipHash h(key);
    h.bytes(text);
    return h.finish();
}

}  // namespace

SharedText::SharedText(std::string text) {
    if (text.empty()) return;
    const std::uint64_t h = fnv(text);
    text_ = std::make_shared<const Held>(Held{std::move(text), h, std::nullopt});
}

SharedText::SharedText(std::string text, const platform::SipKey& key) {
    if (text.empty()) return;
    const std::uint64_t h = fnv(text);
    const platform::Digest d = keyed_digest(text, key);
    text_ = std::make_shared<const Held>(Held{std::move(text), h, std::pair(key, d)});
}

const std::string& SharedText::str() const {
    static const std::string none;
    return text_ ? text_->text : none;
}

platform::Digest SharedText::digest(const platform::SipKey& key) const {
    if (text_ && text_->keyed && text_->keyed->first == key) return text_->keyed->second;
    return keyed_digest(str(), key);
}

Edge Edge::between(At from, At to, std::optional<std::string> label) {
    auto a = from.column();
    auto b = to.column();
    bool back = a && b && *a >= *b;
    return Edge{std::move(from), std::move(to), std::move(label), back, false};
}

void push_edge(Net& net, Edge edge) {
    for (auto& e : net.edges) {
        if (e.from != edge.from || e.to != edge.to || e.route != edge.route) continue;
        e.back = e.back && edge.back;
        if (edge.label && (!e.label || edge.label->size() < e.label->size())) e.label = std::move(edge.label);
        return;
    }
    net.edges.push_back(std::move(edge));
}

namespace {

// How sessions arrive, by the arrival form alone; nothing when there is none.
std::optional<std::string> arrival_form(const ir::Program& p) {
    using K = ir::CArrival::Kind;
    const auto& a = p.arrival;
    switch (a.kind()) {
    case K::Poisson:
        return platform::fill("Poisson {}", {ir::show_num(std::get<ir::CArrival::Poisson>(a.v).rate)});
    case K::Renewal: {
        std::string gap;
        ir::write_expr(p, gap, std::get<ir::CArrival::Renewal>(a.v).gap, 0, ir::default_namer, ir::NameForm::Raw);
        return platform::fill("renewal interarrival {}", {gap});
    }
    case K::Closed:
        return platform::fill("closed, {} live", {std::to_string(std::get<ir::CArrival::Closed>(a.v).n)});
    case K::Batch:
        return platform::fill("{} at t=0", {std::to_string(std::get<ir::CArrival::Batch>(a.v).n)});
    case K::Sessions: {
        const auto& sessions = std::get<ir::CArrival::Sessions>(a.v).sessions;
        std::size_t turns = 0;
        for (const auto& s : sessions) turns += s.turns.size();
        std::string n = std::to_string(sessions.size());
        if (!sessions.empty() && turns > 0) return platform::fill("{} sessions, {} turns", {n, std::to_string(turns)});
        return platform::fill("{} sessions", {n});
    }
    case K::None:
        break;
    }
    return std::nullopt;
}

}  // namespace

std::string arrival_caption(const ir::Program& p) {
    auto form = arrival_form(p);
    if (!p.trace) return form ? std::move(*form) : std::string("no arrivals");
    // A trace gives the turns of the sessions that arrive: the caption says how they arrive and
    // which file their turns are replayed from, or, without an arrival form, names the trace
    // that nothing replays. The file's name is shown as messages show it: a name that is not
    // UTF-8 (a run reads the trace by its bytes) or that holds a control character would make a
    // drawing no reader accepts.
    const std::string file = platform::escaped(std::filesystem::path(*p.trace).filename().native());
    if (form) return platform::fill("{}, replaying {}", {*form, file});
    return platform::fill("no arrivals to replay {}", {file});
}

std::string Net::name(const ir::Program& p, NodeIdx node) const {
    VORN_ASSERT(node < nodes.size(), "column index out of range");
    const Node& n = nodes[node];
    if (n.stage) {
        VORN_ASSERT(*n.stage < p.stages.size(), "stage index out of range");
        return p.stages[*n.stage].name;
    }
    if (n.kind == NodeKind::Gateway) return platform::fill("{}.{}", {n.label, "route"});
    return platform::fill("#{}", {std::to_string(node)});
}

}  // namespace vorn::view::deployment
