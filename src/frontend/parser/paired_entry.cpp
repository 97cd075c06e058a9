// `parse_paired`: a deployment read together with its workload file, the two joined into one
// token list, with every failure drawn against the file it points into.

#include <algorithm>
#include <string>
#include <utility>

#include "frontend/paired.hpp"
#include "frontend/parser/parser.hpp"
#include "platform/escape.hpp"

namespace vorn::frontend::parser {

std::expected<ast::Program, std::string> parse_paired(const paired::Paired& pair,
                                                      std::span<const std::pair<std::string, std::string>> defs,
                                                      std::span<const std::string> inputs) {
    auto joined = pair.tokens();
    if (!joined) return std::unexpected(std::move(joined.error()));
    Parser p(std::move(joined->tokens));
    p.paired = joined->lines;
    for (const auto& [name, body] : defs) p.overrides.push_back({paired::override_name(*joined, name), body, false});
    p.inputs.insert(inputs.begin(), inputs.end());
    // Only an override's body is marked after the join.
    if (!defs.empty()) p.marked.emplace(joined->deployment_marked, joined->workload_marked);
    auto program = p.program();
    if (!program) return std::unexpected(paired::parse_error(pair, program.error()));
    const auto unused = std::ranges::find(p.overrides, false, &Override::used);
    if (unused != p.overrides.end()) {
        return std::unexpected("unknown `def` override `" + platform::clipped(paired::unmarked(unused->name)) + "`");
    }
    program->workload_stages = std::move(joined->workload_stages);
    return std::move(*program);
}

}  // namespace vorn::frontend::parser
