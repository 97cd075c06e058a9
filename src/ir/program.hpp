/*
 * Defines the compiled program as plain value types, mostly tagged unions: each wraps a
 * `std::variant`, and its `Kind` enumeration lists the alternatives in the variant's order, so
 * `kind()` is simply the variant's index cast. Parts refer to each other by position, never by
 * pointer: pools, stages, blocks, registers, observations and attribute slots are indices into the
 * lists of `Program`. Every type defaults `operator==`, so two programs compare equal exactly when
 * every field and nested expression does. Optional fields use `std::optional`, and each variant's
 * default alternative is the "nothing declared" case.
 */
#pragma once
// `ir::Program`: one compiled program, a self-contained record whose parts refer to each other by
// position in its lists. Built by the linker or the IR file reader, checked by validation, then
// only read: the simulator borrows it for a run and never changes it.
//
// Field order follows the IR file's key order. Operations on a program (printing, folding,
// validation, the IR file) are free functions in their own modules taking the program first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ir/expr.hpp"
#include "platform/nesting.hpp"

namespace vorn::ir {

// `Program::version` starts at this value.
inline constexpr std::uint32_t kIrVersion = 14;

enum class Side : std::uint8_t { Workload, Server };

// Names a declaration: a pool, a stage, a gauge or a claim.
struct Decl {
    struct Pool {
        PoolIdx pool = 0;
        bool operator==(const Pool&) const = default;
    };
    struct Stage {
        StageIdx stage = 0;
        bool operator==(const Stage&) const = default;
    };
    struct Gauge {
        std::size_t gauge = 0;
        bool operator==(const Gauge&) const = default;
    };
    struct Claim {
        std::size_t claim = 0;
        bool operator==(const Claim&) const = default;
    };
    enum class Kind : std::uint8_t { Pool, Stage, Gauge, Claim };
    std::variant<Pool, Stage, Gauge, Claim> v;
    // This works only because `Kind` names the alternatives in the variant's order. Reordering
    // either one makes `kind()` report the wrong case.
    Kind kind() const { return static_cast<Kind>(v.index()); }
    // The factories build each alternative from the index of the declaration it names.
    static Decl pool(PoolIdx p) { return {Pool{p}}; }
    static Decl stage(StageIdx s) { return {Stage{s}}; }
    static Decl gauge(std::size_t g) { return {Gauge{g}}; }
    static Decl claim(std::size_t c) { return {Claim{c}}; }
    bool operator==(const Decl&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Pools.

struct CEvict {
    // Carries no data; `CPool::evict` starts as this alternative.
    struct Lru {
        bool operator==(const Lru&) const = default;
    };
    struct By {
        std::vector<CExpr> keys;
        bool operator==(const By&) const = default;
    };
    enum class Kind : std::uint8_t { Lru, By };
    std::variant<Lru, By> v;
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const CEvict&) const = default;
};

// A pool's preemption policy. `None` is the default in `CPool`, and `By` and `Leases` each carry a
// list of key expressions.
struct Preempt {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct By {
        std::vector<CExpr> keys;
        bool tail = false;
        bool operator==(const By&) const = default;
    };
    struct Leases {
        std::vector<CExpr> keys;
        std::optional<double> every;
        std::optional<std::vector<CExpr>> suspend;
        bool operator==(const Leases&) const = default;
    };
    enum class Kind : std::uint8_t { None, By, Leases };
    std::variant<None, By, Leases> v;
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const Preempt&) const = default;

    // `By` with the single key -admission and `tail` false: the latest admitted goes first.
    static Preempt lifo();
    static bool is_lifo(const Preempt& p);
};

// A pool's spill clause. `to` is a position in the pool list and `via` a position in the stage
// list; `work` and `when` are expressions.
struct CSpill {
    PoolIdx to = 0;
    StageIdx via = 0;
    CExpr work;
    CExpr when;
    bool operator==(const CSpill&) const = default;
};

// A pool declaration. By default it has LRU eviction, no preemption, no queue keys and no spill,
// and `cap` starts at 0.
struct CPool {
    std::string name;
    std::optional<std::uint32_t> index;
    double cap = 0;
    std::optional<double> block;
    CEvict evict{CEvict::Lru{}};
    Preempt preempt{Preempt::None{}};
    std::optional<std::vector<CExpr>> queue;
    std::optional<double> queue_every;
    std::optional<CSpill> spill;
    std::optional<StageIdx> admit_via;
    bool reserve_held = false;
    bool operator==(const CPool&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Engines.

struct CServe {
    // An engine's serving rule: either a list of key expressions, or the key-less
    // `ExclusivePrefill` that `CStep::serve` starts as.
    struct By {
        std::vector<CExpr> keys;
        bool operator==(const By&) const = default;
    };
    struct ExclusivePrefill {
        bool operator==(const ExclusivePrefill&) const = default;
    };
    enum class Kind : std::uint8_t { By, ExclusivePrefill };
    std::variant<By, ExclusivePrefill> v;
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const CServe&) const = default;
};

// One statement of a scheduler body.
struct CIter {
    struct Serve {
        std::optional<CExpr> only;
        std::optional<std::vector<CExpr>> by;
        bool operator==(const Serve&) const = default;
    };
    struct Admit {
        std::optional<CExpr> only;
        std::optional<CExpr> gate;
        bool operator==(const Admit&) const = default;
    };
    struct Branch {
        CExpr guard;
        Nodes<CIter> then_body;
        Nodes<CIter> else_body;
        bool operator==(const Branch&) const = default;
    };
    struct Set {
        RegIdx reg = 0;
        CExpr e;
        bool operator==(const Set&) const = default;
    };
    enum class Kind : std::uint8_t { Serve, Admit, Branch, Set };
    std::variant<Serve, Admit, Branch, Set> v;
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const CIter&) const = default;
};

// Where an engine request records its statistics.
struct RequestRecords {
    // `ObsIdx` fields hold observation positions and `Slot` fields hold attribute slots; all start
    // at 0.
    ObsIdx reused = 0;
    ObsIdx prefill = 0;
    Slot admitted = 0;
    Slot first = 0;
    Slot last_reused = 0;
    Slot last_prefill = 0;
    bool operator==(const RequestRecords&) const = default;
};

struct CRequest {
    std::vector<HoldPool> pools;
    std::optional<CExpr> reuse;
    std::optional<CExpr> cache;
    std::optional<std::vector<PrefixSeg>> prefix;
    RequestRecords records;
    bool operator==(const CRequest&) const = default;
};

// A connector's load or save: the expression that sizes it and the block it runs.
struct ConnectorPart {
    // `block` is a position in `Program::blocks`: the block this part runs.
    CExpr e;
    BlockIdx block = 0;
    bool operator==(const ConnectorPart&) const = default;
};

struct CConnector {
    std::optional<ConnectorPart> load;
    std::optional<ConnectorPart> save;
    Slot loaded = 0;
    Slot saved = 0;
    Slot load_done = 0;
    std::optional<Slot> from;
    ObsIdx record = 0;
    bool operator==(const CConnector&) const = default;
};

// An engine's record. `serve` defaults to `ExclusivePrefill`. `iteration`, when present, is the
// scheduler body, and `request` and `connector` are present only when declared.
struct CStep {
    CExpr budget;
    CExpr cost;
    CExpr chunk;
    std::optional<CExpr> granule;
    CServe serve{CServe::ExclusivePrefill{}};
    std::optional<PoolIdx> memory;
    std::optional<std::vector<CIter>> iteration;
    std::optional<CRequest> request;
    std::optional<CConnector> connector;
    bool operator==(const CStep&) const = default;
};

struct CStageKind {
    // A fifo stage defaults to one server.
    struct Fifo {
        std::uint64_t servers = 1;
        bool operator==(const Fifo&) const = default;
    };
    struct Ps {
        CExpr capacity;
        bool operator==(const Ps&) const = default;
    };
    struct Step {
        CStep step;
        bool operator==(const Step&) const = default;
    };
    enum class Kind : std::uint8_t { Fifo, Ps, Step };
    std::variant<Fifo, Ps, Step> v;
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const CStageKind&) const = default;
    // "fifo", "ps", "delay" (a ps stage whose capacity is `present`) or "step".
    const char* word() const;
};

struct CStage {
    std::string name;
    std::optional<std::uint32_t> index;
    CStageKind kind;
    bool operator==(const CStage&) const = default;
    // The engine record, or nullptr when the stage is not an engine.
    const CStep* step() const {
        // `get_if` yields null for the `Fifo` and `Ps` alternatives, which is what gives
        // non-engine stages nullptr.
        auto* s = std::get_if<CStageKind::Step>(&kind.v);
        return s ? &s->step : nullptr;
    }
};

// ---------------------------------------------------------------------------------------------
// Arrivals, gauges, claims, registers, routes.

using AttrValues = std::vector<std::pair<Slot, double>>;

// `attrs` pairs an attribute slot with its value. `turns` holds one such list for each turn.
struct SessionInit {
    AttrValues attrs;
    std::vector<AttrValues> turns;
    bool operator==(const SessionInit&) const = default;
};

struct CArrival {
    struct Poisson {
        double rate = 1;
        bool operator==(const Poisson&) const = default;
    };
    struct Renewal {
        CExpr gap;
        bool operator==(const Renewal&) const = default;
    };
    struct Closed {
        std::uint64_t n = 1;
        bool operator==(const Closed&) const = default;
    };
    struct Batch {
        std::uint64_t n = 1;
        bool operator==(const Batch&) const = default;
    };
    struct Sessions {
        std::vector<SessionInit> sessions;
        bool operator==(const Sessions&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    enum class Kind : std::uint8_t { Poisson, Renewal, Closed, Batch, Sessions, None };
    // With no arrival declared, the default is `None`.
    std::variant<Poisson, Renewal, Closed, Batch, Sessions, None> v{None{}};
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const CArrival&) const = default;
};

struct Gauge {
    std::string name;
    CExpr expr;
    bool operator==(const Gauge&) const = default;
};

struct ClaimKind {
    struct EveryIteration {
        StageIdx stage = 0;
        bool operator==(const EveryIteration&) const = default;
    };
    struct SomeIteration {
        StageIdx stage = 0;
        bool operator==(const SomeIteration&) const = default;
    };
    struct AtEnd {
        bool operator==(const AtEnd&) const = default;
    };
    enum class Kind : std::uint8_t { EveryIteration, SomeIteration, AtEnd };
    // Defaults to `AtEnd`, the only kind that names no stage.
    std::variant<EveryIteration, SomeIteration, AtEnd> v{AtEnd{}};
    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const ClaimKind&) const = default;
};

struct Claim {
    std::string name;
    std::optional<CExpr> given;
    ClaimKind kind;
    CExpr expr;
    bool operator==(const Claim&) const = default;
};

struct Register {
    std::string name;
    StageIdx stage = 0;
    double init = 0;
    bool operator==(const Register&) const = default;
};

struct Route {
    std::string gateway;
    BlockIdx block = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool operator==(const Route&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The program.

struct Program {
    // Unless a reader sets it, `version` stays at `kIrVersion`.
    std::uint32_t version = kIrVersion;
    std::vector<std::string> attrs;
    std::vector<ValueType> attr_types;
    std::vector<std::vector<Side>> sides;
    std::vector<std::string> observes;
    std::vector<CPool> pools;
    std::vector<CStage> stages;
    CArrival arrival;
    std::optional<std::string> trace;
    bool trace_ordered = false;
    // `init`, `turn` and `session` are positions in `blocks`.
    BlockIdx init = 0;
    BlockIdx turn = 0;
    BlockIdx session = 0;
    std::vector<Block> blocks;
    double horizon = 0;
    double warmup = 0;
    std::uint64_t seed = 1;
    std::optional<std::uint64_t> arrivals;
    // The nine slot fields default to the positions of `kBuiltinAttrs`: `cached` is slot 0,
    // `serial` slot 1, and so on up to `computed` at slot 8. Changing the intern order means
    // changing these defaults too.
    Slot slot_cached = 0;
    Slot slot_serial = 1;
    Slot slot_turn = 2;
    Slot slot_new = 3;
    Slot slot_out = 4;
    Slot slot_think = 5;
    Slot slot_more = 6;
    Slot slot_forced = 7;
    Slot slot_computed = 8;
    std::vector<Slot> hidden;
    std::vector<Gauge> gauges;
    std::vector<Claim> claims;
    std::vector<Register> registers;
    std::vector<Route> routes;

    // Compares every field, including `version`, the blocks and each nested expression tree.
    bool operator==(const Program&) const = default;
};

// The names of the nine built-in attributes, in the order the linker interns them (slots 0 to 8).
inline constexpr std::string_view kBuiltinAttrs[9] = {
    "cached", "serial", "turn_no", "new", "out", "think", "more", "forced", "computed",
};

}  // namespace vorn::ir
