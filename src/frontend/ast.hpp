#pragma once
// The syntax tree: expressions, call arguments and references, statements, an engine's
// scheduling records, the declaration records and the whole program, with the operations that
// the statement grammar, the queue expansion and the linker use to rewrite and inspect it.
//
// A tree owns all of its nodes: every child belongs to one parent (held by `Box`, `MaybeBox`,
// `std::optional` or a list), copying a node copies its subtree, and nothing is shared.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/diagnostic.hpp"
#include "ir/expr.hpp"
#include "platform/box.hpp"
#include "platform/name_index.hpp"

namespace vorn::frontend::ast {

using diagnostic::Span;
using platform::Box;
using platform::MaybeBox;
using platform::Nodes;

// The aggregate of an `Over`, written `max`, `min`, `sum`.
enum class Agg : std::uint8_t { Max, Min, Sum };
// Exactly "max", "min", "sum"; any other text is none.
std::optional<Agg> agg_from_name(std::string_view text);
std::string_view word(Agg g);

// The type of a typed local declaration, shown by its name.
enum class DeclaredType : std::uint8_t { Size, Cost };
std::string_view word(DeclaredType t);

struct Expr;
struct Arg;
struct Binding;

// A reference to a pool, stage, queue, device or engine, or a queue-qualified name ("q.kv").
struct Ref {
    std::optional<Span> span;  // the name's first token; absent when an operation built it
    std::string name;
    MaybeBox<Expr> index;  // the member of a family, `name[index]`

    bool operator==(const Ref&) const = default;
};

struct Expr {
    // The inner primary with the place of its first token.
    struct Located {
        Span span;
        Box<Expr> inner;
        bool operator==(const Located&) const = default;
    };
    struct Num {
        double value = 0;
        bool operator==(const Num&) const = default;
    };
    // A name read as a value (a constant, attribute, context variable, register, dotted name).
    struct Var {
        std::string name;
        bool operator==(const Var&) const = default;
    };
    // A draw `~dist(args)`; any distribution name is accepted here.
    struct Sample {
        std::string dist;
        Nodes<Expr> args;
        bool operator==(const Sample&) const = default;
    };
    // A call; any function name is accepted here.
    struct Call {
        std::string fun;
        Nodes<Arg> args;
        bool operator==(const Call&) const = default;
    };
    struct Unary {
        ir::UnOp op = ir::UnOp::Neg;
        Box<Expr> operand;
        bool operator==(const Unary&) const = default;
    };
    struct Binary {
        ir::BinOp op = ir::BinOp::Add;
        Box<Expr> left;
        Box<Expr> right;
        bool operator==(const Binary&) const = default;
    };
    struct Cond {
        Box<Expr> cond;
        Box<Expr> then;
        Box<Expr> otherwise;
        bool operator==(const Cond&) const = default;
    };
    // An aggregate over an index: `body` taken for index values 0 … count − 1.
    struct Over {
        Agg agg = Agg::Sum;
        std::string index;
        Box<Expr> count;
        Box<Expr> body;
        bool operator==(const Over&) const = default;
    };
    // A definition call's expansion: `value` is the expanded body; `args` are the call's
    // arguments, kept so that every name they mention is still resolved.
    struct Unread {
        Nodes<Arg> args;
        Box<Expr> value;
        bool operator==(const Unread&) const = default;
    };
    enum class Kind : std::uint8_t { Located, Num, Var, Sample, Call, Unary, Binary, Cond, Over, Unread };

    // A default expression is the number 0 (a default `Located` would hold another default
    // expression, without end).
    std::variant<Located, Num, Var, Sample, Call, Unary, Binary, Cond, Over, Unread> v{Num{}};

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <class T>
    const T* as() const { return std::get_if<T>(&v); }
    template <class T>
    T* as() { return std::get_if<T>(&v); }

    // Plain equality of whole nodes, places included; numbers compare by value.
    bool operator==(const Expr&) const = default;

    // Builders.
    static Expr num(double x) { return {Num{x}}; }
    static Expr var(std::string name) { return {Var{std::move(name)}}; }
    static Expr located(Span s, Expr inner) { return {Located{s, std::move(inner)}}; }
    static Expr sample(std::string dist, std::vector<Expr> args) { return {Sample{std::move(dist), std::move(args)}}; }
    static Expr call(std::string fun, std::vector<Arg> args);
    static Expr unary(ir::UnOp op, Expr x) { return {Unary{op, std::move(x)}}; }
    static Expr binary(ir::BinOp op, Expr a, Expr b) { return {Binary{op, std::move(a), std::move(b)}}; }
    static Expr cond(Expr c, Expr a, Expr b) { return {Cond{std::move(c), std::move(a), std::move(b)}}; }
    static Expr over(Agg g, std::string index, Expr count, Expr body) {
        return {Over{g, std::move(index), std::move(count), std::move(body)}};
    }
    static Expr unread(std::vector<Arg> args, Expr value);

    // The expression with every `Located` wrapper around it removed.
    const Expr& unlocated() const;

    // Replaces every name a binding names by a copy of the first such binding's expression. An
    // inserted copy is not substituted again; an aggregate's index shadows a binding of its name
    // inside the body, not in the count.
    void substitute(std::span<const Binding> bindings);
    // The same, the bindings found through `index`: each name bound with its first binding's place.
    void substitute(std::span<const Binding> bindings, const platform::NameMap<std::size_t>& index);

    // Whether two expressions are written alike, places ignored (except inside `Unread`,
    // whose nodes compare field by field).
    static bool same_syntax(const Expr& a, const Expr& b);

    // The call `cost(refs…, work)`: the references as reference arguments, then `work` as a
    // reference argument when it is a plain name (bare or located, the place kept), else as an
    // expression argument.
    static Expr cost(std::span<const Ref> refs, Expr work);

    // Whether `p` holds for this expression or a part of it: the inner expression of `Located`,
    // the arguments of `Sample`, the expression arguments and reference indexes of `Call`, the
    // operands, an aggregate's count and body, and an `Unread`'s value (not its arguments).
    // Stops at the first part that satisfies `p`.
    bool any(const std::function<bool(const Expr&)>& p) const;

    // The predicate of `any` that finds a draw: the part is a `Sample`.
    static bool draws(const Expr& e);

    // Hands every `Unread` met by the walk of `any` to `visit`, depth first, before walking into
    // its value.
    void for_each_mut(const std::function<void(Unread&)>& visit);

    // Applies the bindings (as `Arg::substitute`) to the argument lists of every `Unread` inside
    // the expression; nothing else changes.
    void bind_unread(std::span<const Binding> bindings);
};

// A call argument: a resource reference, or a value.
struct Arg {
    std::variant<Ref, Expr> v;

    static Arg ref(Ref r) { return {std::move(r)}; }
    static Arg expr(Expr e) { return {std::move(e)}; }
    const Ref* as_ref() const { return std::get_if<Ref>(&v); }
    Ref* as_ref() { return std::get_if<Ref>(&v); }
    const Expr* as_expr() const { return std::get_if<Expr>(&v); }
    Expr* as_expr() { return std::get_if<Expr>(&v); }

    bool operator==(const Arg&) const = default;

    // An expression argument is substituted as an expression; a reference's index is; a
    // reference without index whose name is bound becomes an expression argument holding a copy
    // of the binding's expression.
    void substitute(std::span<const Binding> bindings);

    // Expression arguments alike as expressions, references by name and alike indexes.
    static bool same_syntax(const Arg& a, const Arg& b);
};

// A name with an expression: a binding of a substitution, a `let`, a gauge, an engine register.
struct Binding {
    std::string name;
    Expr expr;
    bool operator==(const Binding&) const = default;
};

inline Expr Expr::call(std::string fun, std::vector<Arg> args) { return {Call{std::move(fun), std::move(args)}}; }
inline Expr Expr::unread(std::vector<Arg> args, Expr value) { return {Unread{std::move(args), std::move(value)}}; }

// Whether argument `i` (from 0) of a call of `f` with `n` arguments takes a number rather than
// a resource reference: of `cost` only the last; of a built-in function where its parameter is
// a number; of any other name none.
bool takes_number(std::string_view f, std::size_t i, std::size_t n);

// ---------------------------------------------------------------------------------------------
// Statements.

// A pool taken by a hold or an engine request: units and an optional reserve.
struct PoolTake {
    Ref pool;
    Expr units;
    std::optional<Expr> reserve;
    bool operator==(const PoolTake&) const = default;
};

// One pair of a prefix chain: the key and its length.
struct PrefixPair {
    Expr key;
    Expr len;
    bool operator==(const PrefixPair&) const = default;
};

// A reference with an amount: a hold's lease, a queue call's `to`.
struct RefAmount {
    Ref ref;
    Expr amount;
    bool operator==(const RefAmount&) const = default;
};

struct Stmt {
    // Marker: true opens, false closes a run of server-side statements.
    struct Server {
        bool open = true;
        bool operator==(const Server&) const = default;
    };
    // Marker: a gateway name opens, none closes one expansion of a gateway's `route` entry.
    struct Route {
        std::optional<std::string> gateway;
        bool operator==(const Route&) const = default;
    };
    struct Declare {
        std::string name;
        DeclaredType type = DeclaredType::Size;
        bool operator==(const Declare&) const = default;
    };
    struct Turn {
        bool operator==(const Turn&) const = default;
    };
    // Where the server's statements are spliced after a `turn`; never reaches the linker.
    struct Request {
        bool operator==(const Request&) const = default;
    };
    struct Set {
        std::string name;
        Expr value;
        bool operator==(const Set&) const = default;
    };
    struct Observe {
        std::string name;
        Expr value;
        bool operator==(const Observe&) const = default;
    };
    struct Hold {
        std::vector<PoolTake> pools;
        std::optional<Expr> reuse;
        Nodes<Stmt> body;
        std::optional<Expr> cache;
        std::optional<std::vector<PrefixPair>> prefix;
        std::optional<RefAmount> lease;
        bool operator==(const Hold&) const = default;
    };
    struct Grow {
        Ref pool;
        Expr units;
        bool operator==(const Grow&) const = default;
    };
    struct Shrink {
        Ref pool;
        Expr units;
        bool operator==(const Shrink&) const = default;
    };
    struct Drop {
        Ref pool;
        bool operator==(const Drop&) const = default;
    };
    struct Release {
        Ref pool;
        bool operator==(const Release&) const = default;
    };
    struct Load {
        Ref pool;
        Expr amount;
        bool operator==(const Load&) const = default;
    };
    struct Run {
        Ref stage;
        Expr work;
        std::optional<Ref> growing;
        std::vector<Ref> also;  // further stages
        std::optional<Expr> latency;
        ir::RunMode mode = ir::RunMode::Plain;
        std::optional<ir::Share> share;
        // The stage that posts a copy: 0 for `stage`, i for the i-th of `also`; set only by the
        // queue expansion's rewrite of a pull.
        std::optional<std::size_t> poster;
        bool operator==(const Run&) const = default;
    };
    struct Branch {
        Expr cond;
        Nodes<Stmt> then;
        Nodes<Stmt> otherwise;
        bool operator==(const Branch&) const = default;
    };
    struct Loop {
        Nodes<Stmt> body;
        bool operator==(const Loop&) const = default;
    };
    struct While {
        Expr cond;
        Nodes<Stmt> body;
        bool operator==(const While&) const = default;
    };
    struct Choose {
        std::string var;
        Expr count;
        std::vector<Expr> key;
        bool operator==(const Choose&) const = default;
    };
    struct End {
        bool operator==(const End&) const = default;
    };
    struct Fork {
        Nodes<Stmt> body;
        bool operator==(const Fork&) const = default;
    };
    struct Join {
        bool operator==(const Join&) const = default;
    };
    // A call of a queue's entry, replaced by the entry's body; never reaches the linker.
    struct Call {
        Ref queue;
        std::string verb;
        std::vector<Expr> args;
        std::optional<Ref> from;
        std::optional<RefAmount> to;
        bool operator==(const Call&) const = default;
    };
    // A request to an engine.
    struct Engine {
        Ref engine;
        Expr input;
        Expr output;
        bool operator==(const Engine&) const = default;
    };
    // `mark`, only inside queue entries; never reaches the linker.
    struct Mark {
        std::string name;
        bool operator==(const Mark&) const = default;
    };
    // The arguments of a definition call used as a statement, kept for name resolution.
    struct Unread {
        Nodes<Arg> args;
        bool operator==(const Unread&) const = default;
    };
    enum class Kind : std::uint8_t {
        Server, Route, Declare, Turn, Request, Set, Observe, Hold, Grow, Shrink, Drop, Release,
        Load, Run, Branch, Loop, While, Choose, End, Fork, Join, Call, Engine, Mark, Unread,
    };

    std::variant<Server, Route, Declare, Turn, Request, Set, Observe, Hold, Grow, Shrink, Drop,
                 Release, Load, Run, Branch, Loop, While, Choose, End, Fork, Join, Call, Engine,
                 Mark, Unread>
        v{Turn{}};

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <class T>
    const T* as() const { return std::get_if<T>(&v); }
    template <class T>
    T* as() { return std::get_if<T>(&v); }

    bool operator==(const Stmt&) const = default;
};

// Hands every part of a statement list, at every depth, to the visitors: expressions to
// `on_expression`, the optional indexes of references to `on_index`, the argument lists of
// `Unread` statements to `on_unread`. Within a statement the parts go in source order, and nested
// statement lists follow the statement's own parts.
void each_part_mut(std::vector<Stmt>& statements, const std::function<void(Expr&)>& on_expression,
                   const std::function<void(MaybeBox<Expr>&)>& on_index,
                   const std::function<void(std::vector<Arg>&)>& on_unread);

// ---------------------------------------------------------------------------------------------
// An engine's scheduling records.

// How an iteration serves what is running.
struct Serve {
    struct Admission {
        bool operator==(const Admission&) const = default;
    };
    struct DecodeFirst {
        bool operator==(const DecodeFirst&) const = default;
    };
    struct By {
        std::vector<Expr> keys;
        bool operator==(const By&) const = default;
    };
    struct ExclusivePrefill {
        bool operator==(const ExclusivePrefill&) const = default;
    };
    std::variant<Admission, DecodeFirst, By, ExclusivePrefill> v;
    bool operator==(const Serve&) const = default;
};

// One statement of an engine's scheduler in its general form.
struct IterStmt {
    // `advance running`
    struct Serve {
        std::optional<Expr> only;
        std::optional<ast::Serve> by;
        bool operator==(const Serve&) const = default;
    };
    // `admit waiting`
    struct Admit {
        std::optional<Expr> only;
        std::optional<Expr> gate;  // the `while` condition
        bool operator==(const Admit&) const = default;
    };
    struct Branch {
        Expr cond;
        Nodes<IterStmt> then;
        Nodes<IterStmt> otherwise;
        bool operator==(const Branch&) const = default;
    };
    // `set` of an engine register.
    struct Set {
        std::string name;
        Expr value;
        bool operator==(const Set&) const = default;
    };
    std::variant<Serve, Admit, Branch, Set> v;
    bool operator==(const IterStmt&) const = default;
};

// An engine's scheduler: a recognised two-statement policy with its optional `only`, or a
// general body.
struct Schedule {
    struct Native {
        std::optional<Expr> only;
        bool operator==(const Native&) const = default;
    };
    struct Body {
        std::vector<IterStmt> stmts;
        bool operator==(const Body&) const = default;
    };
    std::variant<Native, Body> v;
    bool operator==(const Schedule&) const = default;
};

// An engine's `taking` clause: the pools taken, then `reuse`, `prefix` and `cache`.
struct RequestSpec {
    std::vector<PoolTake> pools;
    std::optional<Expr> reuse;
    std::optional<std::vector<PrefixPair>> prefix;
    std::optional<Expr> cache;
    bool operator==(const RequestSpec&) const = default;
};

// What an engine's KV connector is connected to.
struct ConnectorKind {
    // An `l2` queue: references to the queue and its pool, placed at the connector's name.
    struct Tier {
        Ref stage;
        Ref pool;
        bool operator==(const Tier&) const = default;
    };
    // Reading the KV another queue leased, as the copy relation resolved for it.
    struct Relation {
        std::string source;
        std::string leased;  // "{source}.{pool}"
        std::string reader;
        std::optional<Expr> latency;
        bool push = false;
        std::optional<ir::Share> share;
        bool operator==(const Relation&) const = default;
    };
    // No relation resolved yet (the engine grammar leaves a KV-read connector so).
    struct Unbound {
        bool operator==(const Unbound&) const = default;
    };
    std::variant<Tier, Relation, Unbound> v{Unbound{}};
    bool operator==(const ConnectorKind&) const = default;
};

struct ConnectorSpec {
    std::string name;  // as written after `connector`
    Span span;         // of that name
    ConnectorKind kind;
    std::optional<Expr> per_token;
    std::optional<Expr> load;
    std::optional<Expr> save;
    bool operator==(const ConnectorSpec&) const = default;
};

// An engine: the fields in the order of the IR's step record, the registers between the
// schedule and the request.
struct StepSpec {
    Expr budget;  // `tokens cap`
    Expr cost;    // the worker's `forward`
    Expr chunk;   // `each at most`
    std::optional<Expr> granule;
    Serve serve;
    std::optional<Ref> memory;
    Schedule schedule;
    std::vector<Binding> state;
    std::optional<RequestSpec> request;
    std::optional<ConnectorSpec> connector;
    bool operator==(const StepSpec&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Declarations.

struct PreemptOrder {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct By {
        std::vector<Expr> keys;
        bool tail = false;  // `requeue tail`
        bool operator==(const By&) const = default;
    };
    struct Leases {
        std::vector<Expr> keys;
        std::optional<Expr> every;
        std::optional<std::vector<Expr>> suspend;
        bool operator==(const Leases&) const = default;
    };
    std::variant<None, By, Leases> v;
    bool operator==(const PreemptOrder&) const = default;
};

struct Spill {
    Ref to;   // the pool spilled to
    Ref via;  // the stage that carries the spill
    Expr work;
    Expr when;
    bool operator==(const Spill&) const = default;
};

struct PoolDecl {
    std::string name;
    Expr cap;
    std::optional<Expr> block;
    std::optional<std::vector<Expr>> evict;
    PreemptOrder preempt;
    std::optional<std::vector<Expr>> queue;
    std::optional<Expr> queue_every;
    std::optional<Spill> spill;
    std::optional<Ref> admit_via;
    std::optional<Span> span;  // of the name
    std::size_t count = 1;     // members
    bool family = false;
    bool reserve_held = false;
    bool operator==(const PoolDecl&) const = default;
};

struct StageKind {
    struct Fifo {
        Expr servers;
        bool operator==(const Fifo&) const = default;
    };
    struct Ps {
        Expr capacity;
        bool operator==(const Ps&) const = default;
    };
    struct Delay {
        bool operator==(const Delay&) const = default;
    };
    struct Step {
        Box<StepSpec> spec;
        bool operator==(const Step&) const = default;
    };
    std::variant<Fifo, Ps, Delay, Step> v{Delay{}};
    bool operator==(const StageKind&) const = default;
};

struct StageDecl {
    std::string name;
    StageKind kind;
    std::size_t count = 1;
    bool family = false;
    Span span;  // of the declaring token
    bool operator==(const StageDecl&) const = default;
};

// What a claim watches.
struct ClaimOver {
    struct EveryIteration {
        Ref stage;
        bool operator==(const EveryIteration&) const = default;
    };
    struct SomeIteration {
        Ref stage;
        bool operator==(const SomeIteration&) const = default;
    };
    struct AtEnd {
        bool operator==(const AtEnd&) const = default;
    };
    std::variant<EveryIteration, SomeIteration, AtEnd> v{AtEnd{}};
    bool operator==(const ClaimOver&) const = default;
};

// A gauge: its name, the expression averaged over the run, and where it is declared.
struct GaugeDecl {
    std::string name;
    Expr expr;
    Span span;  // of the name
    bool operator==(const GaugeDecl&) const = default;
};

struct ClaimDecl {
    std::string name;
    std::optional<Expr> given;
    ClaimOver over;
    Expr expr;
    Span span;  // of the name
    bool operator==(const ClaimDecl&) const = default;
};

// The server's signature and reply.
struct Interface {
    std::vector<std::string> send;   // the server's parameters
    std::vector<std::string> reply;  // the names the reply carries
    std::vector<std::string> own;    // the names that belong to the workload
    std::vector<std::string> known;  // the names the workload reads as its own
    bool operator==(const Interface&) const = default;
};

struct Arrival {
    enum class Kind : std::uint8_t { Poisson, Renewal, Closed, Batch };
    Kind kind = Kind::Poisson;
    Expr value;  // the rate, interarrival time, population or batch size
    bool operator==(const Arrival&) const = default;
};

struct Trace {
    std::string file;
    bool ordered = false;
    bool operator==(const Trace&) const = default;
};

struct Workload {
    std::optional<Arrival> arrival;
    std::optional<Trace> trace;
    std::vector<Stmt> init;
    std::vector<Stmt> turn;
    std::vector<std::string> hidden;
    bool operator==(const Workload&) const = default;
};

// A program argument declared with `args.number(…)`, and the index in `lets` of its `let`.
struct ProgramArg {
    std::string name;
    std::size_t let = 0;
    bool operator==(const ProgramArg&) const = default;
};

// A defined name and the place of its definition.
struct Definition {
    std::string name;
    Span span;
    bool operator==(const Definition&) const = default;
};

// A `Cost` record: its key and field names.
struct CostRecord {
    std::string key;
    std::vector<std::string> fields;
    bool operator==(const CostRecord&) const = default;
};

struct Program {
    std::vector<ProgramArg> args;
    std::vector<Definition> definitions;
    std::vector<CostRecord> costs;  // ascending byte order of their keys
    std::vector<Binding> lets;      // source order
    std::vector<PoolDecl> pools;
    std::vector<StageDecl> stages;  // engines included as step stages
    std::optional<Workload> workload;
    // The session with the server's statements spliced in place of every `Request`.
    std::vector<Stmt> session;
    // The server's own body as written.
    std::vector<Stmt> server;
    std::vector<GaugeDecl> gauges;
    std::vector<ClaimDecl> claims;
    std::optional<Interface> interface;
    bool has_main = false;
    // In a paired program, the names of the stages and pools the workload file declares.
    std::optional<std::vector<std::string>> workload_stages;
    // The parts the parser's expansions wrote out, which linking's own expansions add to.
    std::size_t grown = 0;
    bool operator==(const Program&) const = default;
};

}  // namespace vorn::frontend::ast
