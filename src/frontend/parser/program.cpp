// The root of the grammar: the top level with its position rules, `use`, `let` with program
// arguments, the entry point `fn main`, the dispatch of every item, the stage item, the retired
// top-level forms and the steps after the last token; and `parse_with`, which reads one text.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/args.hpp"
#include "frontend/outline/recorder.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "frontend/parser/scans.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/interrupt.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::TokKind;

// These are the only module paths `use` accepts. `use` sets one flag for each of them.
constexpr std::string_view kModules[] = {"std/args", "std/kvt", "std/share"};

// The policies of std/share, which a retired `share NAME;` item named.
bool is_policy(const lexer::Tok& t) { return t.is_word("maxmin") || t.is_word("bottleneck"); }

}  // namespace

// `inside` is true between `fn main() {` and its `}`, and `seen` stays true once `main` has been
// read. Together they place every item either before or inside `main`.
Result<ast::Program> Parser::program() {
    ast::Program program;
    bool inside = false;
    bool seen = false;
    std::size_t main_at = 0;  // `fn`, and the `{` of its body
    std::size_t main_open = 0;
    while (true) {
        // A requested stop is checked before each item, so a long text ends between items.
        if (platform::stop_asked()) return err(platform::kStopped);
        const lexer::Tok& t = current().tok;
        // At the end of input, an open `main` is refused. Otherwise the passes after the last
        // token run in `end_of_input` before the program is returned.
        if (t.is(TokKind::Eof)) {
            if (inside) return err("unclosed `fn main()`; expected `}`");
            TRY_STATUS(end_of_input(program));
            return program;
        }
        // `main_at` holds the position of `fn` for the outline. A second `fn`, whether nested or
        // after `main` has closed, is refused.
        if (t.is_word("fn")) {
            main_at = pos;
            advance();
            if (inside || seen) {
                return err("a program has exactly one `fn main()`; nested or duplicate entry points are not allowed");
            }
            TRY(n, ident());
            if (*n != "main") return err("the entry point is `fn main()`; reusable definitions use `def`");
            TRY_STATUS(expect(TokKind::LParen));
            TRY_STATUS(expect(TokKind::RParen));
            // `main_open` is the position of the `{`, saved before `expect` consumes it. The
            // outline receives `fn`, `{` and `}` positions.
            main_open = pos;
            TRY_STATUS(expect(TokKind::LBrace));
            seen = true;
            inside = true;
            program.has_main = true;
            continue;
        }
        // Only inside `main` does a `}` close it. Outside `main`, a `}` reaches `item` and is
        // reported as unexpected at top level.
        if (inside && t.is(TokKind::RBrace)) {
            if (outline) outline->main_fn(tokens, main_at, main_open, pos);
            advance();
            inside = false;
            continue;
        }
        TRY_STATUS(paired_item());
        // Outside `main`, only `use`, `def` and `let` are allowed, and only before `main` has been
        // seen. Inside `main`, every item kind is dispatched.
        const bool early = t.is_word("use") || t.is_word("def") || t.is_word("let");
        if (!inside) {
            if (early && seen) return err("declarations belong before `fn main()`; its local names are not visible after it");
            if (!early) {
                return err("executable declarations belong inside `fn main() { … }`; only `use`, `def` and constants "
                           "belong outside it");
            }
        }
        // The outline gets the inclusive token range of the item, and only when the item consumed
        // at least one token.
        const std::size_t first = pos;
        TRY_STATUS(item(program, inside));
        if (outline && pos > first) outline->item(tokens, first, pos - 1);
    }
}

// Dispatch is by the current word, with one or two tokens of look-ahead. The later branches refuse
// retired or misplaced forms with a message showing the form that replaced them.
Status Parser::item(ast::Program& program, bool inside) {
    const lexer::Tok& t = current().tok;
    const lexer::Tok& next = peek_at(1).tok;
    if (t.is_word("use")) return use();
    if (t.is_word("let")) return let(program, inside);
    if (t.is_word("def")) return def_item(program);
    if (t.is_word("pool")) return pool_item(program);
    if (t.is_word("claim")) return claim(program);
    if (t.is_word("gauge")) return gauge(program);
    if (t.is_word("queue")) return queue_item(program);
    if (t.is_word("device")) return device_item(program);
    // `engine` is dispatched only as `engine NAME [` or `engine NAME on`. Any other `engine …`
    // falls through to the unexpected-token error at the end.
    if (t.is_word("engine") && next.is(TokKind::Ident) &&
        (peek_at(2).tok.is(TokKind::LBracket) || peek_at(2).tok.is_word("on"))) {
        return engine_item(program);
    }
    if (t.is_word("stage")) return stage(program);
    if (t.is_word("workload")) return workload_item(program);
    if (t.is_word("session")) {
        return err("`session` belongs inside `workload`; put request handling in `server` and describe its turns "
                   "with `turn;`");
    }
    if (t.is_word("server")) return server_item(program);
    if (t.is_word("kvt") && next.is(TokKind::Dot)) return kvt_relation(program);
    // For `pull`, the third word is the copy's source and the first is its reader. For `push`, it
    // is the other way round. `D pull P;` thus suggests `kvt.nixl_pull (P, D, …)`.
    if (t.is(TokKind::Ident) && (next.is_word("pull") || next.is_word("push"))) {
        const bool pull = next.is_word("pull");
        const lexer::Tok& third = peek_at(2).tok;
        // When the third token is not an identifier, `…` stands in its place in the message.
        const std::string other = third.is(TokKind::Ident) ? third.text : "…";
        return err(platform::fill(
            "`{} {} {} …;` is std/kvt's now: `use \"std/kvt\";`, `use \"std/share\";` and `kvt.nixl_{1} ({3}, {}, "
            "latency = …, share = share.maxmin);`",
            {platform::clipped(t.text), platform::clipped(next.text), platform::clipped(other),
             platform::clipped(pull ? other : t.text), platform::clipped(pull ? t.text : other)}));
    }
    // `share` counts as the retired item only when followed by `maxmin` or `bottleneck`. Otherwise
    // it falls through to the final error.
    if (t.is_word("share") && is_policy(next)) {
        return err(platform::fill(
            "`share {};` is std/share's now, and each relation's: `use \"std/share\";` and `kvt.nixl_pull (P, D, …, "
            "share = share.{0});`, or `run A, B (w, share = share.{0});`",
            {platform::clipped(next.text)}));
    }
    if (t.is_word("run")) {
        return err("execution settings do not belong in a model\nhelp: supply --horizon T (and --warmup, --seed, "
                   "--arrivals) or --instance FILE; `run STAGE (work);` belongs in a session or server");
    }
    return err(platform::fill("unexpected {} at top level", {lexer::display(t)}));
}

// `at` marks the word `use`. The string and `;` are read before the module is checked, so an
// unknown module is refused at `use` after the whole item has been read.
Status Parser::use() {
    const std::size_t at = pos;
    advance();
    TRY(module, string());
    TRY_STATUS(expect(TokKind::Semi));
    if (std::ranges::find(kModules, *module) == std::end(kModules)) {
        return err_at(at, platform::fill("`use \"{}\"`: `use` reads only `std/args`, `std/kvt` and `std/share`; a "
                                         "file imports no other, so write its definitions in it",
                                         {platform::clipped(*module)}));
    }
    // Repeating a `use` only sets the same flag again.
    if (*module == "std/args") use_args = true;
    if (*module == "std/kvt") use_kvt = true;
    if (*module == "std/share") use_share = true;
    return {};
}

// `at` is the name's position, after `let`. The name is declared in program scope whether or not
// the `let` sits inside `main`.
Status Parser::let(ast::Program& program, bool inside) {
    advance();
    const std::size_t at = pos;
    TRY(n, definition());
    TRY_STATUS(declare_in(Scope::program(), at, *n, DeclarationKind::Let));
    TRY_STATUS(expect(TokKind::Assign));
    bool depends = false;
    ast::Expr value = ast::Expr::num(0);
    // `args.number` needs both the import and a place inside `main`. The two `advance` calls skip
    // `args` and `.`.
    if (current().tok.is_word("args") && peek_at(1).tok.is(TokKind::Dot)) {
        if (!use_args || !inside) return err("`args.number` needs `use \"std/args\";` and a `let` inside `fn main()`");
        advance();
        advance();
        TRY(function, ident());
        if (*function != "number") {
            return err(platform::fill("std/args has no function `{}`; use `args.number(\"name\", default)`", {platform::clipped(*function)}));
        }
        TRY_STATUS(expect(TokKind::LParen));
        TRY(arg, string());
        if (auto refused = args::check_name(*arg)) return err(*refused);
        // `args_read` spans the whole program, so a second `let` reading the same argument name is
        // refused.
        if (!args_read.insert(*arg).second) {
            return err(platform::fill("argument `{}` is declared twice; read it once and reuse its binding", {platform::clipped(*arg)}));
        }
        TRY_STATUS(expect(TokKind::Comma));
        TRY(fallback, expr());
        TRY_STATUS(expect(TokKind::RParen));
        // The argument records the index this `let` will take, since `lets.size()` is read before
        // the `push_back` at the end.
        program.args.push_back({*arg, program.lets.size()});
        // The `let` depends on input only when its argument is among those supplied. Its value is
        // always the fallback expression.
        depends = inputs.contains(*arg);
        value = std::move(*fallback);
    } else {
        TRY(e, expr());
        value = std::move(*e);
    }
    TRY_STATUS(expect(TokKind::Semi));
    // Without an input read so far, no `let` depends on one.
    if (!depends && !input_lets.empty()) {
        std::vector<std::string> names, index_names;
        std::vector<ast::Ref> refs;
        names_in(value, names, index_names, refs);
        depends = std::ranges::any_of(names, [&](const std::string& r) {
            return input_lets.contains(r);
        });
    }
    if (depends) {
        input_lets.insert(*n);
    } else if (!input_lets.empty()) {
        input_lets.erase(*n);
    }
    // Only values `const_value` can fold are recorded in `let_values`.
    if (auto v = const_value(value)) let_values.emplace_back(*n, *v);
    // Folding writes out the value's aggregates, against the program's budget.
    if (growth.written() > kMaxGrowth) {
        return err_at(at, growth_refusal(platform::fill("the aggregates of `let {}`", {platform::clipped(*n)})));
    }
    program.lets.push_back({*n, std::move(value)});
    return {};
}

// `stage_names` is pushed in step with `program.stages`, so both follow declaration order. With no
// `[N]`, the stage has count 1 and is not a family.
Status Parser::stage(ast::Program& program) {
    advance();
    const std::size_t at = pos;
    const diagnostic::Span sp = span();
    TRY(n, ident());
    TRY_STATUS(declare_in(Scope::program(), at, *n, DeclarationKind::Stage));
    TRY(size, array_count());
    TRY_STATUS(expect(TokKind::Colon));
    TRY(kind, stage_kind());
    program.stages.push_back({*n, std::move(*kind), size->value_or(1), size->has_value(), sp});
    stage_names.push_back(*n);
    return {};
}

// `at` marks the word `kvt`. The two `advance` calls skip `kvt` and `.`. The import check comes
// after the function name is read, so the message can name the function.
Status Parser::kvt_relation(ast::Program& program) {
    CopyRelation relation;
    relation.at = pos;
    advance();
    advance();
    TRY(function, ident());
    if (!use_kvt) return err_at(relation.at, platform::fill("`kvt.{}` needs `use \"std/kvt\";`", {platform::clipped(*function)}));
    if (*function != "nixl_pull" && *function != "nixl_push") {
        return err(platform::fill("std/kvt has no function `{}`; it has `nixl_pull (SOURCE, READER, …)` and "
                                  "`nixl_push (SOURCE, READER, …)`",
                                  {platform::clipped(*function)}));
    }
    relation.push = *function == "nixl_push";
    TRY_STATUS(expect(TokKind::LParen));
    relation.source_at = pos;
    TRY(source, ident());
    relation.source = std::move(*source);
    TRY_STATUS(expect(TokKind::Comma));
    relation.reader_at = pos;
    TRY(reader, ident());
    relation.reader = std::move(*reader);
    std::optional<ir::Share> share;
    // Each `, NAME = …` after the reader is one option. Only `latency` and `share` are accepted,
    // each at most once, in either order.
    while (eat(TokKind::Comma)) {
        const std::size_t option_at = pos;
        TRY(option, ident());
        const bool latency = *option == "latency";
        if (!latency && *option != "share") {
            return err_at(option_at, platform::fill("`kvt.{}` takes `latency = …` and `share = …`, found `{}`",
                                                    {platform::clipped(*function), platform::clipped(*option)}));
        }
        if (latency ? relation.latency.has_value() : share.has_value()) {
            return err_at(option_at, platform::fill("`kvt.{}` takes `{}` once", {platform::clipped(*function), platform::clipped(*option)}));
        }
        TRY_STATUS(expect(TokKind::Assign));
        if (latency) {
            relation.latency_at = pos;
            TRY(e, expr());
            relation.latency = std::move(*e);
        } else {
            TRY(policy, share_policy());
            share = *policy;
        }
    }
    TRY_STATUS(expect(TokKind::RParen));
    TRY_STATUS(expect(TokKind::Semi));
    // `share` is required, while `latency` may be left absent.
    if (!share) {
        return err_at(relation.at,
                      platform::fill("`kvt.{} ({}, {})`: concurrent copies divide the NICs by the policy the relation "
                                     "names; write `share = share.maxmin` or `share = share.bottleneck` (`use "
                                     "\"std/share\";`)",
                                     {platform::clipped(*function), platform::clipped(relation.source), platform::clipped(relation.reader)}));
    }
    relation.share = *share;
    return copy_relation(program, std::move(relation));
}

Status Parser::end_of_input(ast::Program& program) {
    // Each imported module reserves its own name. A declaration named `kvt`, `share` or `args` is
    // refused only when that module was used.
    const std::pair<bool, std::string_view> modules[] = {{use_kvt, "kvt"}, {use_share, "share"}, {use_args, "args"}};
    for (const auto& [imported, module] : modules) {
        if (imported && declares(program, module)) {
            return err(platform::fill("`{}` names the imported std/{0} module; give the declaration another name",
                                      {platform::clipped(module)}));
        }
    }
    // The passes after the last token walk every statement: between them, a stop asked for ends
    // the parse.
    const auto stopped = [&]() -> Status {
        if (platform::interrupted()) return err(platform::kStopped);
        return {};
    };
    // `tool` is supplied first, so later passes see its stage. `served` is computed once and
    // shared by `assemble` and `check_deferred`. `link_engines` runs after `assemble` and before
    // the name checks.
    if (tool_at) TRY_STATUS(supply_tool(program, *tool_at));
    Served served = this->served();
    TRY_STATUS(check_engine_runs(program));
    TRY_STATUS(relations(program));
    TRY_STATUS(stopped());
    TRY_STATUS(assemble(program, served));
    TRY_STATUS(stopped());
    TRY_STATUS(link_engines(program));
    TRY_STATUS(check_binding_names(program.lets));
    TRY_STATUS(stopped());
    TRY_STATUS(check_body_bindings(program));
    TRY_STATUS(stopped());
    TRY_STATUS(check_declared_names(program.lets));
    TRY_STATUS(stopped());
    TRY_STATUS(check_deferred(program, served));
    // `std::exchange` moves the definitions and costs into the program and leaves the parser's
    // containers empty.
    program.definitions = std::exchange(defined, {});
    program.grown = growth.written();
    for (auto& [key, fields] : std::exchange(costs, {})) program.costs.push_back({key, std::move(fields)});
    return {};
}

Status Parser::supply_tool(ast::Program& program, std::size_t at) {
    // This looks for any declaration named `tool` that is a stage or meets a program-scope stage
    // at `at`. When there is none, a stage `tool` with the default kind, count 1 and no family is
    // appended.
    const Declaration asked{Scope::program(), "tool", DeclarationKind::Stage, at};
    const auto found = std::ranges::find_if(declarations, [&](const Declaration& d) {
        return d.name == "tool" && (d.kind == DeclarationKind::Stage || d.meets(asked));
    });
    if (found == declarations.end()) {
        stage_names.emplace_back("tool");
        program.stages.push_back({"tool", ast::StageKind{}, 1, false, span_at(tokens, at)});
        return {};
    }
    const bool is_stage = found->kind == DeclarationKind::Stage;
    const lexer::Token& where = tokens[found->at];
    // The conflicting declaration is shown as `line:col` of its token.
    const std::string place = std::to_string(where.line) + ":" + std::to_string(where.col);
    return err_at(at, platform::fill(
                          "the workload's `tool` runs on a stage `tool` the parser supplies, and `tool` is {} at "
                          "{}\nhelp: {}",
                          {is_stage ? std::string("a stage declared below it") : found->described(), platform::clipped(place),
                           is_stage ? std::string("declare `stage tool` above the workload to use it, or remove that "
                                               "declaration")
                                 : found->help(DeclarationKind::Stage)}));
}

Served Parser::served() const {
    // The list starts with `cached` and `computed`. Each non-`route` entry adds its locals, and
    // each queue adds its marks, as `QUEUE.NAME`; local `hit` in queue `Q` becomes `Q.hit`.
    Served out{{"cached", "computed"}, {}};
    for (const queue::QueueDecl& q : queues) {
        for (const queue::Entry& e : q.entries) {
            if (e.verb == "route") continue;
            for (const std::string& local : e.locals) out.served.push_back(platform::fill("{}.{}", {q.name, local}));
        }
        for (const std::string& mark : q.marks) out.served.push_back(platform::fill("{}.{}", {q.name, mark}));
    }
    if (server_body) assigned_in(server_body->statements, out.server_assigned);
    return out;
}

Result<ast::Program> parse_with(std::string_view source, std::span<const std::pair<std::string, std::string>> defs,
                                std::span<const std::string> inputs) {
    // A text of more tokens than a program holds is refused as it is read.
    auto tokens = lexer::lex(source, kMaxTextTokens);
    // A lexing failure keeps its message, line and column.
    if (!tokens) return std::unexpected(ParseError{tokens.error().message, tokens.error().line, tokens.error().col});
    Parser p(std::move(*tokens));
    // Every override starts out unused.
    for (const auto& [name, body] : defs) p.overrides.push_back({name, body, false});
    p.inputs.insert(inputs.begin(), inputs.end());
    TRY(program, p.program());
    // After a successful parse, the first override still unused is refused.
    const auto unused = std::ranges::find(p.overrides, false, &Override::used);
    if (unused == p.overrides.end()) return std::move(*program);
    std::vector<std::string> names;
    // The help lists the `def`s without statement bodies, sorted and joined with `, `, or `none`
    // when there are none.
    for (const Def& d : p.defs) {
        if (!d.statements) names.push_back(d.name);
    }
    std::ranges::stable_sort(names);
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    // This error has line and column 0, since it concerns an override and no position in the text.
    return std::unexpected(ParseError{
        platform::fill("unknown `def` override `{}`\nhelp: an override replaces the body of a declared `def "
                       "NAME(...) { expr }`; the program declares: {}",
                       {platform::clipped(unused->name), list.empty() ? std::string("none") : list}),
        0, 0});
}

}  // namespace vorn::frontend::parser
