#pragma once
// The deployment graph: the columns a request runs through, the moves between them, and the facts
// drawn around them (arrival caption, cache targets, flows, replica instances, held pools). The
// merge rule for adding an edge, the arrival caption, and the graph's queries about columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ir/program.hpp"
#include "platform/keyed_hash.hpp"

namespace vorn::view::deployment {

using NodeIdx = std::uint64_t;  // into `Net::nodes`

enum class RunModeCode : std::uint8_t { Plain = 0, Prefill = 1, Decode = 2 };

// A column's shape. 5 is the client's shape in the drawing and never a node.
enum class NodeKind : std::uint8_t { Fifo = 0, Ps = 1, Delay = 2, Engine = 3, Decision = 4, Gateway = 6 };

// A text that copies of a graph share rather than copy: a column's work may be as long as the
// program, and the walk keeps many copies of the graph. It carries a hash of its content, and
// its digest under the walk's key when the walk made it, so that the walk can tell two graphs
// apart without reading the text again.
class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::string text);
    // Also computes the text's digest under `key` (see `digest`), once for every copy.
    SharedText(std::string text, const platform::SipKey& key);
    const std::string& str() const;
    bool empty() const { return !text_; }
    std::uint64_t hash() const { return text_ ? text_->hash : 0; }
    // The same text: shared, or equal in content.
    bool operator==(const SharedText& other) const {
        return text_ == other.text_ || (hash() == other.hash() && str() == other.str());
    }
    // The keyed hash of the text's length and bytes (`platform::SipHash::bytes`): the one kept
    // when the text was made under `key`, otherwise computed now.
    platform::Digest digest(const platform::SipKey& key) const;

private:
    struct Held {
        std::string text;
        std::uint64_t hash = 0;
        std::optional<std::pair<platform::SipKey, platform::Digest>> keyed;
    };
    std::shared_ptr<const Held> text_;
};

struct Node {
    std::optional<ir::StageIdx> stage;
    std::string label;
    std::string title;
    std::vector<ir::PoolIdx> held;
    SharedText work;
    std::vector<RunModeCode> modes;
    std::optional<std::string> caption;
    NodeKind kind = NodeKind::Fifo;
};

// One end of an edge: the client, a column, or the reply to the client.
struct At {
    struct Client {
        bool operator==(const Client&) const = default;
    };
    struct Node {
        NodeIdx node = 0;
        bool operator==(const Node&) const = default;
    };
    struct Exit {
        bool operator==(const Exit&) const = default;
    };
    enum class Kind : std::uint8_t { Client, Node, Exit };
    std::variant<Client, Node, Exit> v{Client{}};
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const At&) const = default;

    static At client() { return {Client{}}; }
    static At node(NodeIdx n) { return {Node{n}}; }
    static At exit() { return {Exit{}}; }
    // The column index, or none for the client and the exit.
    std::optional<NodeIdx> column() const {
        auto* n = std::get_if<Node>(&v);
        return n ? std::optional<NodeIdx>(n->node) : std::nullopt;
    }
};

struct Edge {
    At from;
    At to;
    std::optional<std::string> label;
    bool back = false;
    bool route = false;
    bool operator==(const Edge&) const = default;

    // An edge between two columns goes back when it does not move rightward (a move to the same
    // column included); an edge with the client or the exit never goes back.
    static Edge between(At from, At to, std::optional<std::string> label = std::nullopt);
};

struct Instance {
    std::string name;
    std::vector<NodeIdx> nodes;  // ascending
    std::vector<ir::PoolIdx> pools;
    ir::Slot attribute = 0;
    bool members_only = false;
};

struct HoldSpan {
    std::optional<ir::PoolIdx> pool;
    std::vector<std::pair<ir::PoolIdx, NodeIdx>> cells;  // each pair once
};

struct FlowNote {
    std::vector<std::string> latencies;
    std::vector<NodeIdx> posters;
    std::optional<std::string> released;
    std::optional<std::string> loaded;
    bool mixed = false;
};

struct Net {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::string arrivals;
    std::vector<ir::PoolIdx> cache_targets;
    std::vector<std::vector<NodeIdx>> flow_spans;
    std::vector<FlowNote> flow_notes;  // in step with `flow_spans`
    std::vector<Instance> instances;
    std::vector<HoldSpan> holds;

    // How the drawing names a column: its stage's name, "gw.route" for a gateway labelled gw,
    // "#3" for a decision or tick at column 3.
    std::string name(const ir::Program& p, NodeIdx node) const;

    // The first instance whose columns hold `node`, if any.
    std::optional<std::size_t> instance_of(NodeIdx node) const;
    // The span runs through one instance and then straight into a different one.
    bool spans(const std::vector<NodeIdx>& span) const;
    // The span spans, or leaves a members-only instance that one of its columns belongs to.
    bool crosses(const std::vector<NodeIdx>& span) const;
    // The pools drawn at a column.
    std::vector<ir::PoolIdx> drawn_pools(NodeIdx node) const;
    // The drawn pools that belong to that column alone.
    std::vector<ir::PoolIdx> resident_pools(NodeIdx node) const;
};

// Adds an edge, or merges it into the edge with the same ends and route: `back` is ANDed, and the
// label is taken when there is none yet or when the new one is strictly shorter.
void push_edge(Net& net, Edge edge);

// The caption that says how requests arrive.
std::string arrival_caption(const ir::Program& p);

}  // namespace vorn::view::deployment
