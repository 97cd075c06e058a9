#pragma once
// The linker's state, shared by every lowering of one link: the name tables, the IR lists it
// grows, the sides; and the operations that resolve names and lower expressions, costs and
// statement blocks into the IR. `StmtSpan` records where each lowered statement came from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/diagnostic.hpp"
#include "frontend/link/constants.hpp"
#include "frontend/link/error.hpp"
#include "platform/name_index.hpp"
#include "ir/expr.hpp"
#include "ir/program.hpp"

namespace vorn::frontend::link {

using diagnostic::Span;

// The source place of one lowered statement: its own place, and each distinct plain name its
// expressions read with the place it is written, first occurrence first.
struct StmtSpan {
    std::optional<Span> span;
    std::vector<std::pair<std::string, Span>> names;

    // Where a validation message about this statement belongs: at the first recorded mention of
    // the message's first backquoted name, else at the statement.
    static std::optional<Span> of(const StmtSpan& s, std::string_view message);

    bool operator==(const StmtSpan&) const = default;
};

namespace stmt_names {
// Appends to `names`, in source order, each name `e` reads as a located `Var` that `names`
// does not hold yet, with the place of the outermost location around it.
void walk(const ast::Expr& e, std::vector<std::pair<std::string, Span>>& names);
}  // namespace stmt_names

namespace stmt_span {
// The place of the first located part of `e` in source order, or none.
std::optional<Span> expr_span(const ast::Expr& e);
}  // namespace stmt_span

// "nothing" for no names; else each name in backquotes, joined by ", ".
std::string written_list(std::span<const std::string> names);

// A pool or stage declaration's members: the flat index of the first and how many there are.
struct Family {
    std::uint64_t first = 0;
    std::uint64_t count = 1;
    bool operator==(const Family&) const = default;
};

// What a bare name reads, by `Linker::resolve`.
struct Resolved {
    struct Attr {
        ir::Slot slot = 0;
    };
    struct Const {
        double value = 0;
    };
    struct Reg {
        ir::RegIdx reg = 0;
    };
    struct Ctx {
        ir::CtxVar var = ir::CtxVar::Now;
    };
    struct Inf {};
    std::variant<Attr, Const, Reg, Ctx, Inf> v;
};

class Linker final : public Constants {
public:
    explicit Linker(const ast::Program& program) : program(program) { expansion.charge(program.grown); }

    // ---- State ----
    std::unordered_map<std::string, double> consts;  // the folded `let`s
    std::vector<std::string> attrs;                   // session attributes by slot
    std::unordered_map<std::string, ir::Slot> attr_index;
    std::vector<std::string> observes;
    std::unordered_map<std::string, Family> pool_families;
    std::unordered_map<std::string, Family> stage_families;
    std::vector<ir::Block> blocks;
    std::vector<std::vector<ir::Side>> sides;
    std::vector<std::pair<ir::Slot, ast::DeclaredType>> declared;
    std::vector<std::vector<StmtSpan>> spans;
    std::vector<ir::Register> registers;
    std::vector<ir::Route> routes;
    std::unordered_map<std::string, ir::RegIdx> register_index;
    const ast::Program& program;
    std::uint64_t term_count = 0;  // aggregate terms written out in this link
    Growth expansion;  // the program's expansion budget, the parser's share already spent
    std::optional<ir::StageIdx> current_engine;
    // While an engine family's clauses are lowered, its member count: an unindexed reference to
    // a family of that size then names the member being lowered.
    std::optional<std::uint64_t> engine_members;
    ir::Side side = ir::Side::Workload;     // switched by the server markers
    std::optional<ir::Side> stmt_side;      // whose rules the expression lowering applies

    // ---- Lookups ----
    // The place of the first declaration of `name`: a stage's or a pool's for those kinds, else
    // the program's definition of that name.
    std::optional<Span> declaration(std::string_view kind, std::string_view name) const;
    // Whether some declaration of that kind and name was written as a family.
    bool declared_family(std::string_view kind, std::string_view name) const;
    // The observation's index, appended when new.
    ir::ObsIdx observe_slot(std::string_view name);
    // The index of the first observation of `observes` named so, if any.
    std::optional<ir::ObsIdx> observation(std::string_view name);
    // Refuses a stage or pool that the other file of a paired program declares.
    LinkResult<void> paired_station(std::optional<ir::Side> on, std::string_view name, std::string_view kind) const;

    // ---- Names ----
    std::optional<Resolved> resolve(std::string_view name) const;
    // The slot of the session attribute `name`, interned when new.
    ir::Slot attr(std::string_view name);
    // The refusal of a name that nothing declares as `kind`, with its did-you-mean help.
    LinkError unknown(std::string_view kind, std::string_view name) const;
    // The expression that reference `r`, an argument of `what`, reads as a number.
    LinkResult<ast::Expr> as_number(std::string_view what, const ast::Ref& r);
    // Checks that a kept argument of a definition call resolves; keeps nothing of it.
    LinkResult<void> unread(const ast::Arg& a);

    // ---- Lowering ----
    LinkResult<ir::CExpr> expr(const ast::Expr& e);
    // A member of the pool or stage family `r` names, looked up in `table` (of `kind`).
    LinkResult<ir::CRef> cref(const ast::Ref& r, const std::unordered_map<std::string, Family>& table,
                              std::string_view kind);
    LinkResult<ir::CExpr> cost(const std::vector<ast::Arg>& args);
    LinkResult<double> blocksize(const std::vector<ast::Arg>& args);
    // Lowers `statements` into a new block (numbered in pre-order) and returns its index.
    LinkResult<ir::BlockIdx> block(const std::vector<ast::Stmt>& statements);

    // ---- Declarations ----
    // The refusal of a pool or stage (`kind`) declared a second time, at `span`.
    LinkError duplicate(std::string_view kind, std::string_view name, const std::optional<Span>& span) const;
    // The family a pool or stage reference names (its index not looked at).
    LinkResult<Family> pool_span(const ast::Ref& r) const;
    LinkResult<Family> stage_span(const ast::Ref& r) const;
    // The stage a claim watches: a single stage or a member named by a constant index.
    LinkResult<ir::StageIdx> claim_stage(const ast::Ref& r);
    // `e` folded to a whole number from 1 to 1000000; `what` names it in messages.
    LinkResult<std::uint64_t> const_count(const ast::Expr& e, std::string_view what);
    // The engines' registers, then every pool member, then every stage member.
    LinkResult<void> lower_registers();
    LinkResult<std::vector<ir::CPool>> lower_pools();
    LinkResult<std::vector<ir::CStage>> lower_stages();

    // ---- Engines ----
    // An engine's `each at most` as the IR's per-run cap (0 for none); failures carry `place`.
    LinkResult<ir::CExpr> per_run_cap(const ast::Expr& cap, std::string_view engine,
                                      std::optional<Span> place = std::nullopt);
    // An engine's `taking` clause with its record slots; sets the engine member count and
    // `current_engine` while it runs.
    LinkResult<ir::CRequest> request_clauses(std::string_view engine, const ast::RequestSpec& spec);
    // One pool a hold or a request takes: the file check, the reference, units, reserve.
    LinkResult<ir::HoldPool> taken_pool(const ast::PoolTake& p);
    LinkResult<std::vector<ir::PrefixSeg>> prefix_segs(const std::vector<ast::PrefixPair>& pairs);
    // An engine's KV connector, its copies lowered as server-side blocks. `memory` is the
    // engine's KV pool when its request takes it; `member` the engine family's member lowered.
    LinkResult<ir::CConnector> connector(const ast::ConnectorSpec& spec, std::string_view engine,
                                         const std::optional<ast::Ref>& memory, bool family, std::uint64_t member);
    // A reference to a queue's stage or pool for a connector, indexed by `E.from` when the name
    // is a declared family of that kind.
    ast::Ref connector_ref(std::string_view engine, std::string_view kind, std::string name) const;

    // ---- The constant evaluator's hooks ----
    LinkResult<double> constant(std::string_view name) override;
    std::optional<std::string> index_clash(std::string_view name) override;
    LinkResult<void> read_unread(const ast::Arg& argument) override;
    LinkResult<ast::Expr> number_ref(std::string_view fun, const ast::Ref& r) override;
    std::uint64_t& terms_written() override { return term_count; }
    Growth* growth() override { return &expansion; }

private:
    LinkResult<ir::CExpr> var(const std::string& name);
    LinkResult<void> cross(const std::string& name) const;
    LinkResult<ir::CExpr> call(const ast::Expr::Call& c);
    LinkResult<ir::CExpr> over(const ast::Expr::Over& o);
    // A statement's pool or stage operand: the paired-file check, then `cref`.
    LinkResult<ir::CRef> member(const ast::Ref& r, std::string_view kind);
    LinkResult<ir::CStmt> stmt(const ast::Stmt& s);
    LinkResult<ir::CStmt> hold(const ast::Stmt::Hold& h);
    LinkResult<ir::CStmt> run(const ast::Stmt::Run& r);
    ir::Slot slot_of(const std::string& name) const;

    // Names of the program by look-up, one for each reference whatever the size of the program:
    // built from the program at the first look-up.
    struct ProgramIndex {
        std::unordered_set<std::string_view> pool_families;   // pools declared as families
        std::unordered_set<std::string_view> stage_families;  // stages declared as families
        std::unordered_set<std::string_view> workload_stations;
        std::unordered_set<std::string_view> own;    // the interface's names of the workload's own
        std::unordered_set<std::string_view> known;  // and those it reads as its own
        std::unordered_map<std::string_view, const ast::PoolDecl*> first_pool;  // each pool's first declaration
    };
    mutable std::optional<ProgramIndex> index_;
    const ProgramIndex& indexed() const;
    // The names an index may not take, made at the first index asked after.
    struct ClashIndex {
        std::unordered_set<std::string_view> lets;       // the names of the `let`s
        std::unordered_set<std::string_view> registers;  // the names of the engines' registers
    };
    std::optional<ClashIndex> clash_index_;
    // The first index of each name of `observes` (which only grows).
    platform::NameIndex<ir::ObsIdx, platform::NameWins::First> observe_index;
};

// An engine's serve order.
LinkResult<ir::CServe> serve(Linker& l, const ast::Serve& s);
// A general scheduler body of the engine whose first stage index is `stage`.
LinkResult<std::vector<ir::CIter>> iteration(Linker& l, ir::StageIdx stage, const std::vector<ast::IterStmt>& body);
// The refusal of a connector that loads into memory its engine's request does not take.
LinkError connector_untaken(std::string_view engine, const ast::StepSpec& spec);
// Narrows, in place, the unindexed family references of `e` to member `member` of an engine
// family of `count`; refuses a family of another size.
LinkResult<void> member_expr(ir::CExpr& e, std::uint64_t member, std::uint64_t count, std::string_view engine);
LinkResult<void> request_member(ir::CRequest& r, std::uint64_t member, std::uint64_t count, std::string_view engine);
// Whether the statement is a `fork` or holds one at any depth.
bool forks(const ast::Stmt& s);

// `e` placed at `span` when it has no place yet.
inline LinkError placed(LinkError e, const std::optional<Span>& span) {
    if (!e.span) e.span = span;
    return e;
}

}  // namespace vorn::frontend::link
