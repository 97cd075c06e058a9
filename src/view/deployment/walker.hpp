#pragma once
// The statement walker: a symbolic run of one request through the server's statements that fills
// the deployment graph with its columns (stations, gateways, decisions, ticks), the moves between
// them, the pools held over them, the flows that join several of them and the replicas chosen by
// an attribute. Also the look-ahead and evaluation helpers it decides with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ir/program.hpp"
#include "platform/keyed_hash.hpp"
#include "view/deployment/net.hpp"

namespace vorn::view::deployment {

// Attributes whose value is a known constant where the walk stands.
using Known = std::vector<std::pair<ir::Slot, double>>;

namespace value {

struct Result {
    std::optional<double> v;  // none when the value is not known
    bool read = false;        // the evaluation visited an attribute read
};

// Evaluates left to right, stopping at the first part whose value is unknown; context variables,
// draws, calls, aggregates and registers are unknown.
Result eval(const ir::CExpr& e, const Known& known);

}  // namespace value

// Whether the expression reads the attribute.
bool reads_attr(const ir::CExpr& e, ir::Slot slot);

// A copy of the expression with every read of `request.loaded` replaced by 1, through cost
// conversions, operators and conditionals.
ir::CExpr with_loaded(const ir::CExpr& e);

// Whether the block runs a stage, directly or in a nested body or arm (an engine request does not
// count). A block beyond the program's blocks reaches none.
bool reaches_a_station(const ir::Program& p, ir::BlockIdx block);

// Visits the block's statements in [first, end) and tells whether it meets a stop (a run, an end,
// a route start when `stop_at_routes`, or a nested body or both arms that stop); appends the
// attribute of every `choose` it passes to `keys`, each once.
bool leading_chooses_from(const ir::Program& p, ir::BlockIdx block, std::optional<std::uint64_t> first,
                          std::optional<std::uint64_t> end, bool stop_at_routes, std::vector<ir::Slot>& keys);

// An attribute's name, "?" for a slot beyond the program's attributes.
std::string attr_name(const ir::Program& p, ir::Slot slot);
// "choose {}" with the attributes' names joined by ", ".
std::string choose_text(const ir::Program& p, const std::vector<ir::Slot>& keys);

// Whether a text fits as a column's title: at most 72 units wide at 6 units per character.
bool fits_title(std::string_view text);

// Where the walk stands: an end of the graph, or the start of a body under trial at a level.
struct Spot {
    enum class Kind : std::uint8_t { Client, Node, Exit, BodyStart };
    Kind kind = Kind::Client;
    std::uint64_t n = 0;  // the column, or the level
    bool operator==(const Spot&) const = default;

    static Spot client() { return {Kind::Client, 0}; }
    static Spot node(NodeIdx c) { return {Kind::Node, c}; }
    static Spot exit() { return {Kind::Exit, 0}; }
    static Spot body_start(std::uint64_t level) { return {Kind::BodyStart, level}; }
    // The graph end this spot stands for; a body start has none.
    At at() const;
};

// The place the next column is reached from, and the text the edge from it carries.
struct OpenEnd {
    Spot spot;
    std::optional<std::string> label;
};
using Ends = std::vector<OpenEnd>;

// Keeps the first end of each spot, dropping later ones with their labels.
void dedupe(Ends& ends);

// A pool held where the walk stands; `live` is false when the held amount is known to be 0.
struct Held {
    ir::PoolIdx pool = 0;
    std::size_t hold = 0;  // index into the Net's `holds`
    bool live = true;
};

// Which instance owns a column or a pool.
struct Owner {
    std::uint64_t key = 0;
    bool owned = false;
    std::size_t instance = 0;
};

// Records an owner of `key`, or unmarks it when two ways in disagree; two instances of one
// attribute that meet at a key are noted as the same instance.
void own(std::vector<Owner>& table, const std::vector<Instance>& instances,
         std::vector<std::pair<std::size_t, std::size_t>>& same_instances, std::uint64_t key,
         std::optional<std::size_t> instance);

// Whether a reference that `at_call` re-aims names a pool or a stage.
enum class RefKind : std::uint8_t { Pool, Stage };

// Re-aims a reference of a connector's load block at the member of the engine family that the
// request names: a member of a family as large as the engine's takes the engine's index.
void at_call(const ir::Program& p, const std::optional<ir::CExpr>& from, const ir::CRef& engine, ir::CRef& r,
             RefKind kind);

// A walk's start: the digest, under the walker's secret key, of the block and the whole state
// written out as words, the columns' work as the digests of their texts. A program cannot know
// the key, so no program can make two states share a key (two states share one with a chance of
// about one in 2^128 per pair), and the key's size does not grow with the state's.
using WalkKey = platform::Digest;
struct WalkKeyHash {
    std::size_t operator()(const WalkKey& k) const { return static_cast<std::size_t>(k.a); }
};

// What an allocation of `n` bytes takes from the heap: the allocator's header and its rounding
// included, and at least its smallest chunk; none for none.
std::size_t heap_bytes(std::size_t n);
// What a string holds on the heap beyond itself (none while it fits in place).
std::size_t heap_of(const std::string& s);

// The edges a walk pushed, in order: its own, and the lists of the records it took, shared with
// them. A body nested in a nest's every level is pushed by the walk of each level around it, and
// a list of its own for each would hold the nest's edges once per level.
struct EdgeList;
using EdgeLog = std::vector<std::variant<Edge, std::shared_ptr<const EdgeList>>>;
struct EdgeList {
    EdgeLog entries;
};

// Everything the walk changes that `enter` puts back after its trial (all but the levels under
// trial and the last expression set to each attribute).
struct WalkState {
    Net net;
    Ends open_ends;
    // Saved with the rest: a fork or join under trial must neither leave ends of the trial's
    // columns and levels behind nor take the ends that the real walk joins.
    Ends forked_ends;
    Ends join_waiters;
    std::vector<Held> holding;
    std::vector<std::pair<ir::Slot, std::string>> pending_captions;
    std::optional<std::string> pending_label;
    std::vector<std::pair<ir::Slot, std::string>> instance_names;
    std::vector<std::pair<ir::Slot, std::size_t>> instance_of;
    std::vector<std::pair<std::size_t, std::size_t>> same_instances;
    std::vector<Owner> station_owners;
    std::vector<Owner> pool_owners;
    std::optional<std::size_t> current_flow;
    Known known;
    std::size_t hold_count = 0;
    std::vector<std::pair<ir::BlockIdx, NodeIdx>> decisions;
    std::vector<std::pair<ir::PoolIdx, NodeIdx>> ticks;
    std::vector<std::pair<std::string, NodeIdx>> gateways;
};

// What the state holds on the heap beyond the object itself, every vector and string at its
// capacity; texts that copies share are not counted.
std::size_t held_bytes(const WalkState& s);

class Walker : public WalkState {
public:
    // Starts on `net` (empty but for its arrival caption) with the client as the one open end.
    // Without `shortcuts` every body is walked in full every time (no record of earlier walks,
    // no early end of a trial): slow, and the reference the shortcuts are tested against.
    Walker(const ir::Program& p, Net net, bool shortcuts = true);

    // Walks a root block or a loop body: a trial walk finds the body's first columns, and a body
    // that fans out to several gets a decision column in front.
    void enter(ir::BlockIdx block, bool loop);
    void walk_in(const std::vector<ir::CStmt>& stmts, std::optional<ir::BlockIdx> block);
    void reach(Ends ends, NodeIdx target);
    void attach(NodeIdx node);
    void enclose(NodeIdx node);
    void keep_held(const std::vector<Held>& other);
    std::optional<std::size_t> instance(const ir::CExpr& index);
    void push_edge(Edge edge);
    // Adds the closed spans of holds to the graph's spans, once the walk is done.
    void end_holds();
    // Whether the thread's interrupt asked the walk to stop: the walk then returned, frame by
    // frame, without finishing, and its state is good for nothing but freeing.
    bool stopped() const { return stopping_; }

    // Columns and routes.
    NodeIdx station(ir::StageIdx stage, std::string label, std::optional<std::string> caption);
    NodeIdx gateway(const ir::Route& route);
    void routes_at(const std::vector<const ir::Route*>& routes, std::uint64_t i);

    // Kept through a trial: the first columns of each body under trial, and the last expression
    // each attribute was set to.
    std::vector<std::vector<Spot>> levels;
    std::vector<std::pair<ir::Slot, ir::CExpr>> sets;

    // What the walk has spent of its budget so far, the most bytes it held at once, and the
    // edges it pushed into the graph (each merge of an edge looks through the graph's edges).
    std::size_t steps() const { return steps_; }
    std::size_t peak_kept_bytes() const { return peak_kept_bytes_; }
    std::size_t edges_pushed() const { return edges_pushed_; }

private:
    const ir::Program& p_;
    bool shortcuts_ = true;
    // The key of the walk's digests (`WalkKey`, the work texts), drawn for each walker.
    const platform::SipKey key_ = platform::SipKey::drawn();

    // A body's walk as it was once done: what it started from beyond the key (the attributes'
    // last expressions), and everything it left (with body starts counted back from the depth of
    // the levels under trial), including the columns it added to the levels it started under.
    struct Walked {
        std::vector<std::optional<ir::CExpr>> sets_in;
        WalkState out;
        std::vector<std::optional<ir::CExpr>> sets_out;
        std::vector<std::pair<std::uint64_t, Spot>> reached;
        // The columns before this one are those the walk started with, left as they were: `out`
        // keeps only the columns after them.
        std::size_t nodes_kept = 0;
        // The spans open where the walk started keep their own cells, with these added in order;
        // the spans it closed are kept again.
        std::size_t spans_in = 0;
        std::vector<std::pair<std::size_t, std::pair<ir::PoolIdx, NodeIdx>>> cells;
        std::vector<HoldSpan> closed;
        // The edges the walk pushed, in order, each edge and each list once.
        std::shared_ptr<const EdgeList> edges;
        // The walk took a branch's blocks out of order (under a trial): its outcome serves only
        // walks under a trial, which would take them out of order as well or learn the same.
        bool out_of_order = false;
        // The walk settled the trial it ran under before it ended (see `trial_is_settled`): it
        // keeps only what it added to the levels, and serves a walk from the same state under a
        // trial whose frames keep no ends aside, which settles at the same point.
        bool settled = false;
    };
    // Walks of loop bodies by the block and the state they started from: a body nested in loops
    // is walked from the same state again and again (a trial and two passes at every level), and
    // a walk depends on nothing else. The key leaves out the edges and the spans' cells, which a
    // walk only adds to; a record adds what its walk added (`edges`, `cells`).
    std::unordered_map<WalkKey, std::vector<Walked>, WalkKeyHash> walked_;
    // Whether a trial found several first columns, by what that depends on (see `trial_key`).
    std::unordered_map<WalkKey, bool, WalkKeyHash> trials_;
    std::optional<WalkKey> trial_key(ir::BlockIdx block);
    void keep_trial(WalkKey key, bool many);
    // Each block's number in a depth-first walk over the statements, and the last number of the
    // blocks nested in it; `kUnnumbered` where a block has no such range (see `number_blocks`).
    static constexpr std::uint64_t kUnnumbered = ~std::uint64_t{0};
    std::vector<std::uint64_t> order_;
    std::vector<std::uint64_t> last_nested_;
    // The statements in each block and the blocks nested in it, and whether any is a fork or a
    // join.
    std::vector<std::size_t> nested_size_;
    std::vector<bool> forks_;
    void number_blocks();
    // Whether a trial walks a branch's else-block first (see `branch`).
    bool else_first(const ir::CStmt::Branch& b);
    // How many times a trial walked a branch's blocks out of order: the graph then differs from
    // the one a walk in order makes, though not in what the trial learns (see `Walked`).
    std::size_t swaps_ = 0;
    // What the walk has spent of its budget (view/budget.hpp): statements stepped through, and
    // bytes of memory held by what it keeps beside the state it stands in (the records of walked
    // bodies and trials with their keys, the states saved while a trial runs, the logs and the
    // lists marked as in the graph), as the heap gives them: capacities, the allocator's headers
    // and rounding included.
    std::size_t steps_ = 0;
    std::size_t kept_bytes_ = 0;
    std::size_t peak_kept_bytes_ = 0;
    std::size_t edges_pushed_ = 0;
    void charge_steps(std::size_t n);
    void charge_bytes(std::size_t n);
    // A look at the stop for `n` steps of work that the budget does not count (copying or
    // hashing a state, merging an edge): a stop sets `stopping_` and the walk returns.
    void look_at_stop(std::size_t n);
    // What the edge log holds from this position on beyond its own capacity (the labels).
    std::size_t logged_bytes(std::size_t edges_from) const;
    // Charges what growing a log took, after the push that may have grown it.
    template <class Log>
    void charge_growth(const Log& log, std::size_t capacity_before) {
        if (log.capacity() == capacity_before) return;
        const std::size_t size = sizeof(typename Log::value_type);
        charge_bytes(heap_bytes(log.capacity() * size) - heap_bytes(capacity_before * size));
    }
    // The attributes whose last expression a walk reads: the sources of the engines' connectors.
    // The rest of `sets` is never read while walking.
    std::optional<std::vector<ir::Slot>> read_sets_;
    std::vector<std::optional<ir::CExpr>> read_sets();
    // Whether the order of `pending_captions` can change a walk: some stage reference's index
    // reads two attributes or more, so that two pending captions may match it.
    std::optional<bool> captions_in_order_;
    bool captions_in_order();
    // walk_block, or its outcome when the body was walked from the same state before.
    void walk_body(ir::BlockIdx block);
    // Keeps a walk's record under its key.
    void keep_walked(WalkKey key, Walked w);
    // Whether the rest of the trial under way can change nothing that outlives it: no open,
    // forked or waiting end starts a body under trial (only those add to `levels`), no frame of
    // the trial keeps such ends aside to take back later, and no engine connector reads `sets`
    // (the one part of the state a trial leaves changed). The walk then returns at once, frame
    // by frame, up to the trial (`abandoning_`), keeping of each walk it left only what it added
    // to the levels (see `Walked::settled`).
    bool trial_is_settled();
    class KeptEnds;
    // For each trial under way, innermost last: how many of its frames keep such ends aside.
    std::vector<std::size_t> trial_frames_;
    bool abandoning_ = false;
    // A stop ends the walk the way a settled trial ends: every frame returns at once, here all
    // the way up (`abandoning_` stays set past the trials). Unwinding an exception through a walk
    // thousands of frames deep costs far more per frame than returning does.
    bool stopping_ = false;

    void effect(const std::vector<ir::CStmt>& stmts, std::size_t i);
    void walk_block(ir::BlockIdx block);
    void branch(const ir::CStmt::Branch& b);
    void while_loop(const ir::CStmt::While& w);
    void end();
    void fork(ir::BlockIdx body);
    void join(const ir::CStmt* next);
    void choose(const ir::CStmt::Choose& c);
    void implicit_hold(const ir::CRef& r);
    void flow_text(bool released, const ir::CRef& r);
    void hold(const ir::CStmt::Hold& h);
    // Spans of holds that closed (see `close_span`), each once, with an index by their content;
    // every cell the walk added to a span (whether it was there or not), and every close, in
    // order, so that a body's record can say what its walk did to the spans open before it.
    std::vector<HoldSpan> closed_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> closed_by_hash_;
    std::vector<std::pair<std::size_t, std::pair<ir::PoolIdx, NodeIdx>>> cell_log_;
    std::vector<std::size_t> close_log_;
    // Every edge the walk pushed, in order, for the same records: a walk never reads the edges,
    // and pushing its edges again in order leaves the graph's edges as walking it again would
    // (pushing an edge again where it was pushed before changes nothing).
    EdgeLog edge_log_;
    // Pushes the edges of a record's list, each list once, and logs the list.
    void push_edges(const std::shared_ptr<const EdgeList>& edges);
    // The lists whose every edge is in the graph's edges (nested lists included): pushing an
    // edge again where it was pushed before changes nothing, and nor does pushing such a list.
    // In the order marked, so that a trial forgets those marked under it when it puts the
    // graph's edges back; the order holds them, so that no other list takes their address.
    std::unordered_set<const EdgeList*> in_graph_;
    std::vector<std::shared_ptr<const EdgeList>> in_graph_order_;
    void mark_in_graph(const std::shared_ptr<const EdgeList>& list);
    void forget_in_graph(std::size_t from);
    static std::size_t in_graph_entry_bytes();
    void close_span(std::size_t number);
    std::size_t keep_closed(HoldSpan span);
    void forget_closed(std::size_t from);
    void run(const ir::CStmt::Run& r);
    void request(const ir::CStmt::Request& rq);
    std::optional<std::string> take_caption(const ir::CRef& r);
    void own_station(NodeIdx node, const ir::CRef& r);
    bool live(const ir::CExpr& amount) const;
    std::vector<ir::PoolIdx> live_pools() const;
    void add_cell(std::size_t hold, ir::PoolIdx pool, NodeIdx node);
    Node& node_at(NodeIdx n);
};

}  // namespace vorn::view::deployment
