// Stand-ins for the parser's operations that are not built yet. Each is reached by no text the
// parser reads today; each leaves this file when its operation is built.

#include "frontend/parser/parser.hpp"
#include "platform/assert.hpp"

namespace vorn::frontend::parser {

// The expression grammar expands only a declared expression `def`, and no `def` can be declared
// yet: reaching this is a broken invariant.
Status Parser::expand(std::size_t def) {
    VORN_FATAL("definition expansion is not built; no definition " + std::to_string(def) + " can be declared");
}

}  // namespace vorn::frontend::parser
