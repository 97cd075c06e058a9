// Stand-ins for the linker's operations that are not built yet. Each leaves this file when its
// operation is built: the engine lowerings refuse an engine with a message; the whole-program
// checks accept every program.

#include "frontend/link/linker.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::link {

// Refuses every per-run cap with a link error that names the engine; the expression and the
// optional span are not read.
LinkResult<ir::CExpr> Linker::per_run_cap(const ast::Expr&, std::string_view engine, std::optional<Span>) {
    return link_error(platform::fill("engine `{}`: engines are not linked yet", {engine}));
}

// Refuses every request spec with a link error that names the engine.
LinkResult<ir::CRequest> Linker::request_clauses(const std::string& engine, const ast::RequestSpec&) {
    return link_error(platform::fill("engine `{}`: engine requests are not linked yet", {engine}));
}

// Refuses every connector spec whatever the reference, flag and count it is given, with the engine
// named in the message.
LinkResult<ir::CConnector> Linker::connector(const ast::ConnectorSpec&, const std::string& engine,
                                             const std::optional<ast::Ref>&, bool, std::uint64_t) {
    return link_error(platform::fill("engine `{}`: connectors are not linked yet", {engine}));
}

// Refuses every serve order with a fixed message; no engine is named.
LinkResult<ir::CServe> serve(Linker&, const ast::Serve&) { return link_error("serve orders are not linked yet"); }

LinkResult<ir::CIter> iteration(Linker&, ir::StageIdx, const ast::IterStmt&) {
    return link_error("scheduler bodies are not linked yet");
}

// Refuses the request members of any engine family; the request and both counts are left as given.
LinkResult<void> request_member(ir::CRequest&, std::uint64_t, std::uint64_t, std::string_view engine) {
    return link_error(platform::fill("engine `{}`: engine families' requests are not linked yet", {engine}));
}

// Returns the error itself rather than a result, with neither of its optional fields set.
LinkError connector_untaken(std::string_view engine, const ast::StepSpec&) {
    return LinkError{std::nullopt, platform::fill("engine `{}`: connectors are not linked yet", {engine}), std::nullopt};
}

// Accepts any set of statement lists, names and expression map.
LinkResult<void> hidden_in_server(const std::vector<ast::Stmt>&, const std::vector<ast::Stmt>&, const std::vector<ast::Stmt>&,
                                  const std::vector<ast::Stmt>&, const std::vector<std::string>&,
                                  const std::map<std::string, std::vector<ast::Expr>>&) {
    return {};
}

}  // namespace vorn::frontend::link

namespace vorn::frontend::lint {

// Reports nothing for any program, so every program passes this check.
std::optional<std::string> lint(const ir::Program&) { return std::nullopt; }

}  // namespace vorn::frontend::lint
