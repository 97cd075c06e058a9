// The server item, `server (PARAMS) reply (NAMES) { … }`, and the program's interface: the
// reply's check over the server's body and the four name lists the linker reads.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "frontend/link/supplied.hpp"
#include "frontend/outline/recorder.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/scans.hpp"
#include "frontend/parser/try.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {
namespace {

using lexer::TokKind;

// The built-in attributes every session has of its own.
constexpr std::array<std::string_view, 6> kSessionBuiltIns = {"turn_no", "new", "out", "think", "more", "forced"};

// `( [hidden] NAME, … )`, the cursor on `(`.
Result<std::vector<Param>> params(Parser& p) {
    p.advance();
    // An empty list is refused, so every parsed signature that has parentheses holds at least one
    // parameter.
    if (p.current().tok.is(TokKind::RParen)) return p.err("`server ()` takes nothing, as `server { … }` does: write that");
    std::vector<Param> out;
    platform::NameMap<bool> taken;  // the names of `out`
    do {
        const bool hidden = p.eat_kw("hidden");
        // The position is taken before the name is read, so duplicate and supplied-name errors
        // point at the name itself rather than at a following token.
        const std::size_t at = p.pos;
        TRY(n, p.ident());
        // try_emplace reports false when the name is already present; for `server (a, hidden a)`
        // the second `a` is refused.
        if (!taken.try_emplace(*n, true).second) {
            return p.err_at(at, platform::fill("duplicate parameter `{}`", {platform::clipped(*n)}));
        }
        if (p.current().tok.is(TokKind::Assign)) {
            return p.err(platform::fill("`{} = …`: a parameter has no default; the workload sends it", {platform::clipped(*n)}));
        }
        // A parameter is a session attribute: one named like a supplied name is refused here,
        // where it is written.
        if (const auto supplied = link::takes_supplied(*n, "a session attribute")) return p.err_at(at, *supplied);
        // Each parameter keeps its token position, which the outline and later diagnostics use.
        out.push_back({std::move(*n), at, hidden});
    } while (p.eat(TokKind::Comma));
    TRY_STATUS(p.expect(TokKind::RParen));
    return out;
}

// `reply ( NAME, … )`, the cursor after `reply`, into the signature.
Status reply(Parser& p, Signature& signature) {
    TRY_STATUS(p.expect(TokKind::LParen));
    // The names of the signature so far: its parameters, then the reply's names as they are read.
    platform::NameMap<bool> named;
    // The map is seeded with the parameters and any reply names already present, so a reply name
    // equal to a parameter is refused; `server (a) reply (a)` fails at the second `a`.
    for (const Param& param : signature.params) named.try_emplace(param.name, true);
    for (const auto& reply_name : signature.reply) named.try_emplace(reply_name.second, true);
    do {
        const std::size_t at = p.pos;
        TRY(n, p.ident());
        if (!named.try_emplace(*n, true).second) return p.err_at(at, platform::fill("`{}` is named twice in the server's signature", {platform::clipped(*n)}));
        // The reply entry is stored as a (position, name) pair, so `interface` can report a
        // missing name where it was written.
        signature.reply.emplace_back(at, std::move(*n));
    } while (p.eat(TokKind::Comma));
    return p.expect(TokKind::RParen);
}

}  // namespace

Status Parser::server_item(ast::Program&) {
    // The position of the `server` keyword is kept for the body record built at the end.
    const std::size_t at = pos;
    advance();
    if (server_body) {
        return err(diagnostic::message(
            diagnostic::Code::OneServer,
            "duplicate server\nhelp: a deployment has one `server`, where each request enters: write one `server { … "
            "}` with both bodies, or route each request to one in a gateway (`queue gw : gateway { route { … } }`, "
            "`gw.route();`)"));
    }
    // The signature is built locally and stored only after both clauses parse, so a failure in
    // either leaves the parser's signature unchanged.
    Signature read;
    if (current().tok.is(TokKind::LParen)) {
        TRY(ps, params(*this));
        read.params = std::move(*ps);
    }
    // The reply clause is optional; without it the reply list stays empty and `interface` skips
    // the reply check.
    if (eat_kw("reply")) TRY_STATUS(reply(*this, read));
    if (outline) {
        std::vector<std::size_t> params_at;
        for (const Param& param : read.params) params_at.push_back(param.at);
        std::vector<std::string> names;
        for (const auto& reply_name : read.reply) names.push_back(reply_name.second);
        outline->server_signature(tokens, params_at, std::move(names));
    }
    signature = std::move(read);
    // The body is parsed with the side set to Server, and the side is reset before the result is
    // checked, so a failing block still leaves the side as Other.
    side = Side::Server;
    auto statements = block();
    side = Side::Other;
    if (!statements) return std::unexpected(std::move(statements.error()));
    server_body = Body{at, std::move(*statements)};
    return {};
}

Status Parser::interface(ast::Program& program) {
    // With no signature or no workload, no interface is recorded at all.
    if (!signature || !program.workload) return {};
    if (server_body && !signature->reply.empty()) {
        const SetsAlways set = always_set(server_body->statements);
        // Only the first reply name that is not always set is reported, at the position where it
        // was written.
        for (const auto& [at, name] : signature->reply) {
            if (set.holds(name)) continue;
            return err_at(at, platform::fill("the reply carries `{}`, and the server can complete a request without "
                                             "setting it\nhelp: `set {0} = …;` on every path that does not `end;`",
                                             {platform::clipped(name)}));
        }
    }
    ast::Interface out;
    for (const Param& param : signature->params) out.send.push_back(param.name);
    // The owned names are the names assigned in the workload's init and turn and in the session
    // body, plus the built-ins, less any parameter name and `serial`.
    assigned_in(program.workload->init, out.own);
    assigned_in(program.workload->turn, out.own);
    if (session_body) assigned_in(session_body->statements, out.own);
    out.own.insert(out.own.end(), kSessionBuiltIns.begin(), kSessionBuiltIns.end());
    platform::NameMap<bool> sent;
    for (const std::string& n : out.send) sent.try_emplace(n, true);
    std::erase_if(out.own, [&](const std::string& n) { return n == "serial" || sent.contains(n); });
    std::ranges::sort(out.own);
    // Sorting first lets unique drop every repeat; for example ["x", "turn_no", "x"] becomes
    // ["turn_no", "x"].
    const auto repeats = std::ranges::unique(out.own);
    out.own.erase(repeats.begin(), repeats.end());
    // The known list is the owned names, then the pass-through names, with `serial` always last,
    // so `serial` is known but never owned.
    out.known = out.own;
    out.known.insert(out.known.end(), pass_through.begin(), pass_through.end());
    out.known.emplace_back("serial");
    // Reply names keep their signature order.
    for (const auto& reply_name : signature->reply) out.reply.push_back(reply_name.second);
    program.interface = std::move(out);
    return {};
}

}  // namespace vorn::frontend::parser
