// Pool operands: the pool a `hold`, `grow`, `shrink`, `drop`, `load`, `release`, `growing` or
// `lease` names, a queue's own pool by its dotted name only inside that queue's entries.

#include "frontend/parser/parser.hpp"
#include "frontend/parser/try.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

Result<ast::Ref> Parser::own_pool(std::string_view label) {
    const std::size_t at = pos;
    TRY(r, reference());
    const std::size_t dot = r->name.find('.');
    if (dot == std::string::npos) return std::move(*r);
    const std::string queue = r->name.substr(0, dot);
    if (entry && queues[entry->queue].name == queue) return std::move(*r);
    return err_at(at, platform::fill("`{} {}`: `{}` is a pool of queue `{}`, and only `{3}`'s entries hold it; "
                                     "call one (`{3}.verb (…)`)",
                                     {label, r->name, r->name.substr(dot + 1), queue}));
}

}  // namespace vorn::frontend::parser
