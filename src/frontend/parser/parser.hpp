#pragma once
// The parser: one recursive-descent object over one token list, whose operations span the
// expression grammar, the declarations, the statements, the devices and engines and the queues.
// This header holds its whole state, the cursor, the error builder, the expression grammar, the
// word lists and the small functions over token lists and messages that every part shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/diagnostic.hpp"
#include "frontend/growth.hpp"
#include "frontend/lexer.hpp"
#include "platform/name_index.hpp"
#include "frontend/paired.hpp"
#include "frontend/parser/def.hpp"
#include "frontend/parser/device.hpp"
#include "frontend/parser/error.hpp"
#include "frontend/parser/token_list.hpp"
#include "frontend/queue.hpp"
#include "platform/nesting.hpp"

namespace vorn::frontend::outline {
class Recorder;
}

namespace vorn::frontend::parser {

template <class T>
using Result = std::expected<T, ParseError>;
using Status = std::expected<void, ParseError>;

// The body being read: the server's (its body and every queue entry's), the workload's session,
// or neither (definitions, the workload's `init` and `turn`, the top level).
enum class Side : std::uint8_t { Other, Session, Server };

// Where a name is declared.
struct Scope {
    enum class Kind : std::uint8_t { Program, Queue, Schedule };
    Kind kind = Kind::Program;
    std::string name;  // the queue, or the engine whose schedule declares a `let`

    static Scope program() { return {}; }
    static Scope queue(std::string q) { return {Kind::Queue, std::move(q)}; }
    static Scope schedule(std::string engine) { return {Kind::Schedule, std::move(engine)}; }
    bool operator==(const Scope&) const = default;
};

enum class DeclarationKind : std::uint8_t {
    Definition, Let, Observation, Gauge, Claim, Stage, Engine, Queue, Pool, Device,
};

struct Declaration {
    Scope scope;
    std::string name;
    DeclarationKind kind = DeclarationKind::Definition;
    std::size_t at = 0;  // token index of the declared name

    // The kind's description ("a pool"), "{} of queue `{}`" inside a queue, "a `let` of engine
    // `{}`'s schedule" inside a schedule.
    std::string described() const;
    // Whether the two declarations would make one word mean two things.
    bool meets(const Declaration& other) const;
    // The help line for a clash of this declaration with one of `other`'s kind.
    std::string help(DeclarationKind other) const;
};

// The declarations of a list by name, so that the first one a new declaration meets is found
// without walking the earlier declarations of its name. Whether two declarations meet depends
// only on their names, kinds and scopes, so the earliest declaration of each kind at the top
// level, the earliest in any queue or schedule, and the earliest of each kind in each queue or
// schedule are enough: the first declaration met is the least of the few that can meet it.
class DeclarationIndex {
public:
    // The index of the first of `declarations` that `declaration` meets, if any; where it meets
    // none, records it as the next declaration, which the caller then appends. Declarations
    // appended otherwise are indexed first.
    std::optional<std::size_t> declare(std::span<const Declaration> declarations, const Declaration& declaration);
    // The index of the first top-level declaration of `name` of this kind among `declarations`,
    // if any.
    std::optional<std::size_t> first_at_top(std::span<const Declaration> declarations, std::string_view name,
                                            DeclarationKind kind);

private:
    static constexpr std::size_t kKinds = static_cast<std::size_t>(DeclarationKind::Device) + 1;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // The first declaration of each kind, kNone where there is none.
    struct ByKind {
        std::array<std::size_t, kKinds> first;
        ByKind() { first.fill(kNone); }
    };
    struct Named {
        ByKind top;
        std::size_t first_scoped = kNone;  // the first in any queue or schedule
        platform::NameMap<ByKind> scoped;  // by the scope's kind (one character) and name
    };
    // Indexes the declarations appended since the last one indexed.
    void catch_up(std::span<const Declaration> declarations);
    // Records `declaration` as declaration `index` of `named`, its name's entry.
    static void record(Named& named, const Declaration& declaration, std::size_t index);
    platform::NameMap<Named> named_;
    std::size_t indexed_ = 0;
};

// One server parameter.
struct Param {
    std::string name;
    std::size_t at = 0;
    bool hidden = false;
};

// The server's signature: its parameters and reply names (token index, name).
struct Signature {
    std::vector<Param> params;
    std::vector<std::pair<std::size_t, std::string>> reply;
};

// A name bound to an expression at a token: an admission binding, a workload `send` binding.
struct Bound {
    std::string name;
    std::size_t at = 0;
    ast::Expr expr;
};

// A read of `reply.x`: where, which field, on which side, and whether a session `turn;` came
// before it.
struct ReplyRead {
    std::size_t at = 0;
    std::string field;
    Side side = Side::Other;
    bool after_turn = false;
};

// A dotted read `L.R…`, with the queue scope it was read under.
struct QualifiedRead {
    std::size_t at = 0;
    std::string name;
    std::optional<std::string> scope;
};

// A reference written with an index and a field, `Q[…].x`: the field's token and "Q.x".
struct MemberRef {
    std::size_t at = 0;
    std::string name;
};

// The queue entry whose body is being read.
struct EntryContext {
    std::size_t queue = 0;  // into the queue declarations
    std::optional<std::string> from;
    bool route = false;  // a gateway's `route`
};

// One `admit waiting` of the scheduler being read, with its `taking` clause when written.
struct Admission {
    std::size_t at = 0;  // the word `taking`, or where the statement's `;` is expected
    std::optional<std::vector<lexer::Token>> taking_tokens;  // after `taking`, up to the `;`
    std::optional<ast::RequestSpec> taking;

    // Whether both write a `taking`, alike token by token: same kinds, same names and strings,
    // equal numbers (`1` is `1.0`); layout and comments do not count.
    bool takes_alike(const Admission& other) const;
};

// The names a request's caller may read once the server has run: the served names (`cached`,
// `computed`, then "{queue}.{name}" for what each queue's entries set and mark) and the names the
// server's body assigns.
struct Served {
    std::vector<std::string> served;
    std::vector<std::string> server_assigned;
};

// A KV-copy relation `kvt.nixl_pull (SOURCE, READER, …);` (or `nixl_push`) as the program grammar
// reads it: the `kvt` token, the two queues with their tokens, the latency with its token.
struct CopyRelation {
    std::size_t at = 0;
    bool push = false;
    std::string source;
    std::size_t source_at = 0;
    std::string reader;
    std::size_t reader_at = 0;
    std::optional<ast::Expr> latency;
    std::size_t latency_at = 0;
    ir::Share share = ir::Share::MaxMin;
};

// A body of statements read once, with the token it starts at.
struct Body {
    std::size_t at = 0;
    std::vector<ast::Stmt> statements;
};

// A pool declaration as read, with where it stands when it says `on`.
struct PoolRead {
    ast::PoolDecl decl;
    std::optional<device::On> on;
};

// Puts back, when it ends, the value a slot held when it began.
template <class T>
class Restore {
public:
    Restore(T& slot, T value) : slot_(&slot), before_(std::exchange(slot, std::move(value))) {}
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { *slot_ = std::move(before_); }

private:
    T* slot_;
    T before_;
};

// How deep expressions (and blocks) may nest: the system's one nesting limit. The parser recurses
// along the nesting of the text, each step guarding its stack (platform/stack_guard.hpp).
inline constexpr std::size_t kMaxNesting = platform::kMaxNesting;

class Parser {
public:
    explicit Parser(std::vector<lexer::Token> tokens);

    // ---- State of the core ----
    TokenList tokens;    // ends with `Eof`; definition expansion splices into it
    std::size_t pos = 0;  // never beyond the last token
    // For a deployment read with its workload: the deployment's number of lines (a token on a
    // later line is the workload file's).
    std::optional<std::size_t> paired;
    // For a deployment read with its workload: each file's marked names, which an override's
    // body is marked with.
    std::optional<paired::Marked> marked;
    std::vector<Override> overrides;
    platform::NameIndex<std::size_t, platform::NameWins::First> override_index;  // the first of each name
    platform::NameSet inputs;  // the program arguments the caller sets
    std::vector<Expanded> frames;
    // The frames that may hold a later call, in the order they were made. Calls expand at places
    // that only grow, so a frame that does not hold one never holds a later one, and the open
    // frames are the nest of those that hold the last call; were a call ever to expand before
    // the last one, every frame is looked at again (`frames_unordered`).
    std::vector<std::size_t> open_frames;
    bool frames_unordered = false;
    Growth growth;  // what the program's expansions have written out so far
    std::size_t depth = 0;  // the nesting level being read
    // The deepest level opened since it was last reset: a left-associative chain reads each
    // operand's height from it, so that the chain counts by the depth of the tree it builds.
    std::size_t peak = 0;

    // ---- Declarations and definitions ----
    std::vector<Declaration> declarations;
    // `declarations` by name, brought up to date when a declaration is checked or looked up.
    mutable DeclarationIndex declaration_index;
    // The index of the first top-level declaration of `name` of this kind, if any.
    std::optional<std::size_t> declared_at_top(std::string_view name, DeclarationKind kind) const;
    std::vector<ast::Definition> defined;  // every name the program defines, with its place
    std::vector<Def> defs;
    // The index of the first definition of `defs` named so, if any.
    std::optional<std::size_t> def_named(std::string_view name) const;
    // The index of the first queue of `queues` named so, if any.
    std::optional<std::size_t> queue_named(std::string_view name) const;
    // The indices of the definitions `range` calls (a name of one followed by `(`), ascending.
    std::vector<std::size_t> defs_called(std::span<const lexer::Token> range) const;
    // Each name some definition's body calls, with the index of the first such definition.
    std::unordered_map<std::string, std::size_t> called_by_defs;
    std::vector<std::pair<std::string, double>> let_values;  // the `let`s folded so far
    // The value of each name of `let_values`, the last one winning (`let_values` only grows).
    const platform::NameMap<double>& let_table() const;
    platform::NameSet input_lets;                            // `let`s that depend on an input
    platform::NameSet args_read;                             // the names `args.number` reads

    // ---- Reads recorded by the expression grammar ----
    std::vector<ReplyRead> reply_reads;
    std::vector<QualifiedRead> qualified_reads;
    std::vector<MemberRef> member_refs;

    // ---- Contexts ----
    Side side = Side::Other;
    bool session_turn = false;  // a `turn;` was read since the session's side was entered
    std::optional<device::Clause> clause;  // the engine clause whose expressions are read
    std::optional<std::string> engine_read;  // the engine whose block is read: its schedule's `let`s are its
    std::optional<EntryContext> entry;
    std::optional<std::string> queue_body;  // the queue whose body is being read
    // "init" or "turn" while the workload's block of that name is read: no turn ends there, and
    // no server runs it to expand a queue's entry.
    std::optional<std::string_view> workload_block;
    // An override's body read alone, before it is known where the definition is used: the names
    // only some places read (an engine's values, `self`) are left to the body's place.
    bool unplaced = false;
    std::size_t hold_depth = 0;
    std::size_t fork_depth = 0;
    std::optional<std::size_t> tool_at;  // the first `tool` on the supplied stage
    bool link_serve = false;  // reading the `serve` of a queue that plays `link`

    // ---- Devices, engines and queues ----
    std::vector<device::DeviceDecl> devices;
    std::vector<device::EngineDecl> engines;
    std::vector<device::PoolOn> placements;
    std::vector<queue::QueueDecl> queues;
    std::vector<std::string> stage_names;
    // Whether `stage_names` holds `name` (`stage_names` only grows).
    bool stage_named(std::string_view name) const;
    std::vector<Admission> admissions;  // of the engine being read
    std::vector<std::string> posters;   // the queues that post copies after a `latency`
    // The index into `devices` of the first device named so.
    std::optional<std::size_t> device_named(std::string_view name) const;
    // The members of `devices[device]` by name.
    const device::Members& device_members(std::size_t device) const;
    // Whether some device of `devices` has a time resource named so.
    bool a_device_time(std::string_view name) const;
    // The index into `engines` of the first engine named so, and of the first that runs on `device`.
    std::optional<std::size_t> engine_named(std::string_view name) const;
    std::optional<std::size_t> engine_on(std::string_view device) const;
    // The capacities of `engines[engine]` by name.
    const device::Members& engine_members(std::size_t engine) const;
    // Whether `placements` places a pool named `pool` on `owner`.
    bool placed_on(std::string_view pool, std::string_view owner) const;

    // ---- Holds ----
    std::vector<std::size_t> binding_positions;  // of the hold being read
    std::vector<Bound> bindings;                 // every admission binding
    std::vector<Bound> read_bindings;            // the bindings a hold's body reads

    // ---- Records, pairing and checks after parsing ----
    std::map<std::string, std::vector<std::string>> costs;  // `Cost` and `Size` records
    std::optional<Signature> signature;
    std::optional<Body> session_body;
    std::optional<Body> server_body;
    std::vector<Bound> sends;              // the workload's `send` bindings
    std::optional<std::size_t> send_at;    // the workload's `send`, once read
    std::optional<std::size_t> hidden_at;  // the workload wrote `hidden` itself, there
    std::vector<std::string> pass_through;
    std::vector<Deferred> deferred;
    bool use_args = false;
    bool use_kvt = false;
    bool use_share = false;
    outline::Recorder* outline = nullptr;

    // The look-up tables of `let_table`, `stage_named` and `def_named`, brought up to date when asked.
    mutable platform::NameIndex<double, platform::NameWins::Last> let_latest;
    mutable platform::NameIndex<std::size_t, platform::NameWins::First> stage_name_index;
    mutable platform::NameIndex<std::size_t, platform::NameWins::First> def_index;
    mutable std::string defs_last;  // the name of the last definition indexed
    // The look-up tables of the devices, engines and placements, brought up to date when asked:
    // each of the three lists only grows, and an entry does not change once appended.
    mutable platform::NameIndex<std::size_t, platform::NameWins::First> device_index;
    mutable std::vector<device::Members> device_member_index;  // by device
    mutable platform::NameMap<bool> device_time_names;           // of the devices indexed there
    mutable platform::NameIndex<std::size_t, platform::NameWins::First> engine_index;
    mutable platform::NameIndex<std::size_t, platform::NameWins::First> engine_device_index;
    mutable std::vector<device::Members> engine_member_index;  // by engine
    mutable platform::NameMap<platform::NameMap<bool>> placed_pools;  // by owner, then pool
    mutable std::size_t placements_indexed = 0;
    mutable platform::NameIndex<std::size_t, platform::NameWins::First> queue_index;  // of `queue_named`
    // The pools of the queue whose members are being read (`queue_pools_of`), for its duplicate
    // pool check.
    platform::NameSet queue_pools;
    std::optional<std::size_t> queue_pools_of;

    // ---- Cursor ----
    const lexer::Token& current() const { return tokens[pos]; }
    // The current token's kind; moves one token on, never past the last.
    lexer::Tok advance();
    // The token `n` places on, or the last token when that lies beyond the end.
    const lexer::Token& peek_at(std::size_t n) const;
    bool eat(const lexer::Tok& kind);
    bool is_kw(std::string_view word) const { return current().tok.is_word(word); }
    bool eat_kw(std::string_view word);
    Status expect(const lexer::Tok& kind);
    Status expect_kw(std::string_view word);
    Result<std::string> ident();
    // As `ident`, refusing a retired word: where a name is declared or bound.
    Result<std::string> name();
    Result<std::string> string();
    diagnostic::Span span() const { return span_at(tokens, pos); }
    static diagnostic::Span span_at(std::span<const lexer::Token> tokens, std::size_t i);
    static diagnostic::Span span_at(const TokenList& tokens, std::size_t i) {
        return span_at(tokens.range(i, i + 1), 0);
    }

    // ---- Errors ----
    // The message placed at token `i` (or the current token), with one note per expansion frame
    // that holds the token, innermost first.
    std::unexpected<ParseError> err_at(std::size_t i, std::string_view message) const;
    std::unexpected<ParseError> err(std::string_view message) const { return err_at(pos, message); }

    // ---- Nesting ----
    // One level of nesting, left when it is destroyed.
    class Level {
    public:
        Level(std::size_t& depth, std::size_t& peak) : depth_(&depth) {
            if (++*depth_ > peak) peak = *depth_;
        }
        Level(Level&& other) noexcept : depth_(std::exchange(other.depth_, nullptr)) {}
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        Level& operator=(Level&&) = delete;
        ~Level() {
            if (depth_) --*depth_;
        }

    private:
        std::size_t* depth_;
    };
    // Enters one more level of nesting, opened by the current token; refuses the level beyond
    // `kMaxNesting` there.
    Result<Level> nest();
    // The refusal of a level beyond `kMaxNesting`, placed at token `i`.
    std::unexpected<ParseError> too_deep(std::size_t i) const;

    // ---- Clause context ----
    // The engine clause `c` set as the context while the guard lives, the one before restored
    // when it ends (also when the clause's expression fails).
    Restore<std::optional<device::Clause>> in_clause(device::Clause c) { return {clause, c}; }
    // An expression, and a parenthesised one, read in the clause context `c`.
    Result<ast::Expr> expr_in(device::Clause c);
    Result<ast::Expr> paren_in(device::Clause c);

    // ---- Expression grammar ----
    Result<ast::Expr> expr();
    Result<ast::Expr> and_();  // `&&`
    Result<ast::Expr> cmp();
    Result<ast::Expr> add();
    Result<ast::Expr> mul();
    Result<ast::Expr> unary();
    Result<ast::Expr> pow();
    Result<ast::Expr> paren_expr();
    Result<ast::Arg> arg();
    Result<std::vector<ast::Arg>> unread_args();
    Result<ast::Ref> reference();
    Result<ast::Ref> bare_reference();
    Result<ast::Expr> floor_to(std::size_t at, diagnostic::Span span, std::vector<ast::Arg> args);
    std::optional<std::string> cost_scope() const;

    // ---- Engine-surface names ----
    // Refuses, inside an engine clause, a plain context variable that the engine-surface table
    // renames, or a retired short name of one, unless the program defines the name itself.
    Status retired_in_engine(std::size_t at, std::string_view name) const;
    // The "has" list of a prefix: its members joined by "`, `".
    static std::string list_value(std::string_view prefix);

    // ---- Parse-time constants ----
    // The value of `e` folded over the `let`s read so far, or none when it does not fold.
    std::optional<double> const_value(const ast::Expr& e) const;
    // As `const_value`, but an aggregate index named like a `let` gives the evaluator's message.
    std::expected<std::optional<double>, std::string> const_or_clash(const ast::Expr& e) const;
    // Whether `e` folds to NaN of itself: a `let` it reads that is NaN, or one the caller's
    // arguments may change, is refused by the linker under its own name instead.
    bool folds_nan(const ast::Expr& e) const;
    // The optional family size `[SIZE]` at the cursor: none, without consuming, when no `[` is there.
    Result<std::optional<std::size_t>> array_count();

    // ---- Declarations ----
    // Records a declaration of `name` (its token `at`), or refuses a name the language supplies
    // or one that already means something else where the two name spaces overlap.
    Status declare_in(Scope scope, std::size_t at, std::string name, DeclarationKind kind);
    // Whether `name` already names a `let`, pool or stage of `program`, or a queue or definition.
    bool declares(const ast::Program& program, std::string_view name) const;
    // Refuses as a definition's parameter a name the language supplies.
    Status own_name(std::size_t at, std::string_view name) const;
    // Whether some device is named `name`, or `prefix.name` (declared inside the queue `prefix`).
    static bool names_device(std::span<const device::DeviceDecl> devices, std::string_view prefix,
                             std::string_view name);

    // ---- Statements ----
    // `{ STATEMENT… }`: the statements of a body, as one level of nesting. A workload block passes
    // its name as `label`, under which an outline records each of its statements.
    Result<std::vector<ast::Stmt>> block(std::string_view label = {});
    // One statement at the cursor, appending what it yields (none, one or several) to `out`.
    Status stmt_into_(std::vector<ast::Stmt>& out);
    // One statement that begins with a keyword, a queue or an engine name.
    Result<ast::Stmt> stmt();
    // What follows `if`: the condition, the then-block and an optional `else` or `else if`.
    Result<ast::Stmt> if_rest();
    // A name defined at the cursor (`set x`, `Size x`, `choose x`), recorded among the program's
    // defined names with its place.
    Result<std::string> definition();
    // A pool operand of the statement `label`: a pool, or, inside a queue entry, one of its own
    // queue's pools by its dotted name.
    Result<ast::Ref> own_pool(std::string_view label);
    // The `run` statement, the cursor after `run`.
    Result<ast::Stmt> run();
    // The cache tier `name` designates: an `l2` queue with pools, by its name or "queue.pool" of
    // its first pool; the answer is (the queue's name, "queue.pool").
    std::optional<std::pair<std::string, std::string>> cache_of(std::string_view name) const;
    // Whether the tokens, their last one aside, call a drawing definition: a name of one followed by `(`.
    static bool draws_through(std::span<const Def> definitions, std::span<const lexer::Token> range);
    // The same over this parser's definitions, each call looked up by its name.
    bool calls_drawing(std::span<const lexer::Token> range) const;
    // The `hold` statement, the cursor after `hold`.
    Result<ast::Stmt> hold();
    // ---- Runs and stages ----
    // `, STAGE` repeated: the stages after the first.
    Result<std::vector<ast::Ref>> more_stages();
    // The work clause `( EXPR [, share = POLICY] [, latency = EXPR] )` of the statement `label`.
    struct Work {
        ast::Expr work;
        std::optional<ir::Share> share;
        std::optional<ast::Expr> latency;
    };
    Result<Work> work_clauses(bool several, std::string_view label);
    // A sharing policy `share.NAME` of std/share, the cursor on `share`.
    Result<ir::Share> share_policy();
    // The stage named after `keyword on`, declared above.
    Result<ast::Ref> declared_stage(std::string_view keyword);
    // The one declared stage that plays the role of `tool` or of `transfer`.
    Result<std::string> role_stage(bool tool, std::string_view keyword);
    // The kind of a declared stage, the cursor on its word.
    Result<ast::StageKind> stage_kind();
    // Why the entry `verb` of `queue` may not read `name` as a number, or none when it may.
    std::optional<std::string> place_refusal(std::span<const ast::PoolDecl> pools, const queue::QueueDecl& queue,
                                             std::string_view verb, std::string_view name) const;

    // The `transfer` and `tool` statements, the cursor on the word; they append to `out`.
    Status transfer_or_tool(std::vector<ast::Stmt>& out);
    // Of a transfer's stages, the first named like a queue whose `serve` has a latency, and the sum
    // of those latencies in stage order (none when no stage names such a queue).
    std::pair<std::optional<std::string>, std::optional<ast::Expr>> serving(std::span<const ast::Ref> stages) const;
    // A request to the declared engine at the cursor: `E (input, output);`.
    Result<ast::Stmt> engine_call();

    // ---- Engines ----
    // The block `{ clause… }` of the engine `name` on device `device` (an index into `devices`),
    // the cursor on `{`; `at` places the errors about the engine and `span` is its stage's.
    // Appends the engine, its stage name and its step stage to `program`.
    Status engine_body(ast::Program& program, diagnostic::Span span, std::size_t at, std::string name,
                       std::size_t device);
    // The one request of engine `engine` from the admissions of its schedule (emptied): their
    // common `taking`, whose pools must be among `capacities` (the engine's own, then its device's).
    Result<ast::RequestSpec> engine_request(std::string_view engine, std::span<const std::string> capacities);

    // ---- The scheduler language ----
    // `{ … }` of `scheduler`, the cursor after the word: its `let`s, statements and rules; stores
    // the chunk, serve order and schedule into `spec` and appends the admission entries.
    Status schedule(ast::StepSpec& spec);
    // One statement of a schedule at the cursor.
    Result<device::SStmt> schedule_stmt();
    // `{ STATEMENT… }` of an `if` or `else`, as one level of nesting.
    Result<std::vector<device::SStmt>> schedule_block();
    // What follows `if` in a schedule: the condition, the block and an optional `else` or `else if`.
    Result<device::SStmt> schedule_if();
    // A native policy when the statements are one, else a general body; `at` is the scheduler's `{`.
    Status write_schedule(std::vector<device::SStmt> statements, std::size_t at, ast::StepSpec& spec);
    // An optional `each at most (E)` at the cursor; nothing is consumed without `each`.
    Result<std::optional<ast::Expr>> each_at_most();
    // The schedule's common per-run cap, refused at token `at` when `inf` stands inside its
    // arithmetic rather than as the whole cap (or a whole branch of a conditional).
    Result<ast::Expr> per_run_cap(std::size_t at, ast::Expr cap) const;

    // ---- Pools and their placement ----
    // A pool declaration, the cursor after the word `pool`; returns with the cursor after its `}`.
    Result<PoolRead> pool();
    // Records that pool `pool` (at `index` of the program's pools) stands where `on` says.
    Status pool_on(std::size_t index, const std::string& pool, device::On on);
    // Refuses `on E.D` (placed at token `at`) unless engine `E`, declared above, runs on device `D`.
    Status check_admitted_by(std::size_t at, const std::string& engine, const std::string& device) const;

    // ---- Program grammar ----
    // The whole token list as one program: the top level, `fn main` and its items, then the
    // steps after the last token.
    Result<ast::Program> program();
    // One item at the cursor; `inside` when it stands inside `fn main`.
    Status item(ast::Program& program, bool inside);
    // `use STRING;`, `let NAME = VALUE;` and `stage NAME [N] : KIND`, each the cursor on its word.
    Status use();
    Status let(ast::Program& program, bool inside);
    Status stage(ast::Program& program);
    // `claim NAME [given (E)] : OVER (E);` and `gauge NAME = E;`, each the cursor on its word.
    Status claim(ast::Program& program);
    Status gauge(ast::Program& program);
    // The items read by their own grammars, each the cursor on its word: `def`, `pool`, `queue`,
    // `device`, `engine NAME on DEVICE`, `workload`, `server` and the KV-copy relation `kvt.F (…);`.
    Status def_item(ast::Program& program);
    Status pool_item(ast::Program& program);
    Status queue_item(ast::Program& program);
    Status device_item(ast::Program& program);
    Status engine_item(ast::Program& program);
    Status workload_item(ast::Program& program);
    Status server_item(ast::Program& program);
    Status kvt_relation(ast::Program& program);
    // ---- Devices and capacities ----
    // `{ RESOURCE… }` of the device `name` at the cursor; the device joins `devices` once read whole.
    Status device_body(std::string name, std::size_t members, bool family);
    // `(PARAM, …) = BODY;` of the time resource `name` (its token `at`) of `device`, the cursor on `(`.
    Status time_resource(device::DeviceDecl& device, std::size_t at, std::string name);
    // The capacity that the pool named `pool` at token `pool_at` takes from the device or engine
    // `owner`, named at token `owner_at` (queue-qualified as the caller resolved it).
    Result<device::Taken> capacity_of(std::size_t pool_at, std::size_t owner_at, std::string_view pool,
                                      std::string_view owner) const;
    // The names of `owner`'s capacities that no pool placed so far takes, in declaration order.
    std::vector<std::string> free_caps(std::string_view owner, std::span<const device::Capacity> capacities) const;
    // One member of the queue at index `queue` (its name at token `name_at`), the cursor on it.
    Status queue_member(ast::Program& program, std::size_t queue, std::size_t name_at);
    // The role checks of the queue at index `queue`, whose block closed at token `closing`.
    Status queue_closing(std::size_t queue, std::size_t closing);
    // The latency of a transfer over `stages` that writes none: the sum of the named queues'
    // link latencies, in the order named; none when no named queue has one.
    std::optional<ast::Expr> queue_latency(std::span<const ast::Ref> stages) const;
    // One entry of the queue at index `queue` of `queues`, the cursor on its verb; appended to
    // that queue only when the whole entry passes its checks.
    Status queue_entry(std::size_t queue);
    // Checks a KV-copy relation against its two queues and records it on the reader.
    Status copy_relation(ast::Program& program, CopyRelation relation);
    // After the last token: the imported modules' names, the supplied `tool` stage, the checks
    // over the whole program, and the definitions and cost records moved into it.
    Status end_of_input(ast::Program& program);
    // Supplies the stage `tool` that the workload's `tool` at token `at` runs on, or refuses a
    // declaration that already claims the name.
    Status supply_tool(ast::Program& program, std::size_t at);
    // The names the server's callers may read after a request: those the queues' entries serve,
    // and those the server's body assigns.
    Served served() const;
    // For a paired program, the identifier at the cursor where an item may start: refuses an item
    // that the file it stands in may not hold.
    Status paired_item();
    // The server's reply check and the program's interface, once the workload's `send` is paired
    // with the server's parameters.
    Status interface(ast::Program& program);

    // ---- Checks over the whole program, in the order they run ----
    Status check_engine_runs(ast::Program& program);
    Status relations(ast::Program& program);
    // Adds to `served` what the server's body assigns once its queue calls are expanded.
    Status assemble(ast::Program& program, Served& served);
    // The workload's `send` paired with the server's signature, and its `reply.x` reads checked.
    Status pair_workload(ast::Workload& workload);
    // What each queue entry reads that neither its queue nor the `hidden` attributes give it.
    Status check_entry_reads(const ast::Program& program, std::span<const std::string> hidden) const;
    // The dotted reads `L.R` and member reads `Q[…].x`, now that every declaration is known.
    Status check_dotted_reads();
    Status link_engines(ast::Program& program);
    Status check_binding_names(const std::vector<ast::Binding>& lets);
    Status check_body_bindings(ast::Program& program);
    Status check_declared_names(const std::vector<ast::Binding>& lets);
    Status check_deferred(ast::Program& program, const Served& served);
    // The names the program sets: its defined names that are not `let` constants.
    std::vector<std::string> program_sets(std::span<const ast::Binding> lets) const;

    // ---- Definition expansion ----
    // Splices the call of definition `def` at the cursor into the tokens, leaving the cursor on
    // the first token of what replaced it.
    Status expand(std::size_t def);
    // What a run of tokens reads: its names (reserved words dropped unless `keep_words`) and the
    // state-reading functions it calls, with what the definitions it calls read.
    TokenReads reads_of(std::span<const lexer::Token> range, bool keep_words) const;

private:
    Result<ast::Expr> or_chain();
    Result<ast::Expr> primary();
    Result<ast::Expr> named(std::size_t at, const diagnostic::Span& span, std::string n);
    Result<ast::Expr> aggregate(std::size_t at, const diagnostic::Span& span, ast::Agg agg);
    Result<ast::Expr> call(std::size_t at, const diagnostic::Span& span, std::string n);
    Result<ast::Expr> engine_name(std::size_t at, const diagnostic::Span& span, const std::string& n);
    Result<ast::Expr> draw();
    // The index of the `]` that closes the `[` at `open`, or the last token.
    std::size_t closing_bracket(std::size_t open) const;
    // Reads `( full expression )`, the cursor on `(`, as one level of nesting.
    Result<ast::Expr> grouped();
    // `Size NAME = EXPR;`, `Cost NAME = EXPR;` and `Cost NAME = { FIELD, … };`, the cursor on
    // the type's word.
    Status typed_local(std::vector<ast::Stmt>& out);
    Status cost_record(std::vector<ast::Stmt>& out, const std::string& name);
    // `Q[i].verb (…) from S to P (n);`, the cursor on the queue's name.
    Result<ast::Stmt> queue_call();
    // `NAME = EXPR, …)` of `at admission (`: each binding sees the ones before it.
    Result<std::vector<ast::Binding>> admission_bindings();
    // A pool statement: POOL, then PAREN when `amount`, then `;`.
    Result<std::pair<ast::Ref, std::optional<ast::Expr>>> pool_operation(std::string_view label, bool amount);
};

// ---- Word lists ----
// A word of the language, a function an expression may call, or a distribution: none of them
// may be declared as a name. Case-sensitive.
bool is_reserved(std::string_view name);
// The 122 words of the language, in ascending byte order.
std::span<const std::string_view> words();
// The explanation of a retired word, or none.
std::optional<std::string_view> retired(std::string_view word);
// The built-in functions of the IR and the front end's `cost`, `total`, `count`, `largest`,
// `smallest`, `blocksize` and `prefix_total`.
bool is_function(std::string_view name);

// ---- Over token lists and messages ----
// Somewhere `turn` is immediately followed by `;`.
bool says(std::span<const lexer::Token> tokens);
// Somewhere the identifier `name` is immediately followed by `(`.
bool uses(std::span<const lexer::Token> tokens, std::string_view name);
std::string a_device(std::string_view queue, std::string_view verb, std::string_view device);
// "`{}` is {}; {} named `{0}` would make the one word mean two things\nhelp: {3}".
std::string one_word(const Declaration& declaration, std::string_view earlier, std::string_view help);
// The first read in `e` of a value that changes while statements run: `cached`, a context
// variable neither in `sets` nor in `lets`, or "{}(…)" of a call of a function that reads the run.
std::optional<std::string> live_read(const ast::Expr& e, std::span<const std::string> sets,
                                     std::span<const std::string> lets);
// The first of the `bound` names that `statements` read outside the holds that bind them; `shadow`
// holds the names in scope, none at the outermost call.
std::optional<std::string> stray_read(std::span<const ast::Stmt> statements, std::span<const std::string> bound,
                                      std::span<const std::string> shadow);
// The help for an entry of a queue playing `roles` that reads `name`, which nothing sets; `in_header`
// when an admission header reads it.
std::string pass_help(std::span<const std::string> roles, const queue::Entry& entry, std::string_view name,
                      bool in_header);

// A queue's entry that reads one of its own pools by the dotted name.
std::string own_pool_dotted(std::string_view queue, std::string_view verb, std::string_view read,
                            std::string_view short_name);
// A queue's entry that reads one of its pools as a number.
std::string pool_as_number(std::string_view queue, std::string_view verb, std::string_view read,
                           std::string_view pool);
// The stages of a statement for its messages: each name, "[…]" after an indexed one, joined by ", ".
std::string stage_list(const ast::Ref& first, std::span<const ast::Ref> more);

// ---- Definition expansion ----
// The refusal of an argument of `definition` for `parameter` (empty: any argument) that reads
// `read`, a value that changes while statements run.
std::string live_message(std::string_view definition, std::string_view parameter, std::string_view read);
// Puts a copy of `server` in place of every `Request` of `statements`, at every depth, between
// two `Server` markers; the number of requests replaced.
std::size_t splice(std::vector<ast::Stmt>& statements, std::span<const ast::Stmt> server);
// The turns' requests of `statements`, at every depth: the places `splice` copies the server to.
std::size_t requests(std::span<const ast::Stmt> statements);
// The parts of `statements`, what a copy of them writes: statements and expression terms at every
// depth (the visit changes nothing).
std::size_t parts(std::vector<ast::Stmt>& statements);

// ---- Entry points ----
// One expression read from the whole `text`; tokens left after it are refused.
Result<ast::Expr> parse_expr(std::string_view text);
// A `def` override's body read alone: one expression from the whole `text`, without the checks
// that depend on where the definition is used, which the body meets where it is spliced.
Result<ast::Expr> parse_body(std::string_view text);
// The program of `source`, with the caller's `def` overrides (name, body text) and the names of
// the program arguments the caller sets; an override no definition takes is refused.
Result<ast::Program> parse_with(std::string_view source, std::span<const std::pair<std::string, std::string>> defs,
                                std::span<const std::string> inputs);
// The program of a deployment joined with its workload, as `parse_with` reads one text; a
// failure is finished text, drawn against the file it points into.
std::expected<ast::Program, std::string> parse_paired(const paired::Paired& pair,
                                                      std::span<const std::pair<std::string, std::string>> defs,
                                                      std::span<const std::string> inputs);

}  // namespace vorn::frontend::parser
