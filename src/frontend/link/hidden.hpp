#pragma once
// The hidden-attribute check: a forward flow analysis over the workload and the server's own
// body that refuses a server deciding on a hidden attribute, or on a value derived from one,
// before a run has revealed it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/ast.hpp"
#include "frontend/link/error.hpp"
#include "platform/name_index.hpp"

namespace vorn::frontend::link {

namespace hidden_in_server {

using Names = std::set<std::string>;

// What is known of one attribute's value at a point of the walk.
struct Origins {
    std::string label;  // where it was last set; empty for a hidden attribute itself
    Names possibly;     // hidden attributes it may derive from
    Names certainly;    // hidden attributes it derives from on every path
    bool derived = false;
    bool operator==(const Origins&) const = default;
};

// The walk's state: the attributes that may derive from a hidden one (absent ones are clean)
// and the hidden attributes every path here has revealed.
struct Taint {
    std::map<std::string, Origins> origins;
    Names revealed;
    bool operator==(const Taint&) const = default;
};

// Per engine name, the expressions its admission evaluates for a request.
using Admissions = std::map<std::string, std::vector<ast::Expr>, std::less<>>;

// What the workload walk shares across its nested calls.
struct Scope {
    std::optional<Taint> turn_record;  // the join of the states at every server entry
    const std::vector<ast::Stmt>& turn;
    const platform::NameMap<bool>& hidden;  // the hidden attributes, by name
};

Origins unrevealed(const std::string& h);
// The names `e` reads, in order, repeats kept.
std::vector<std::string> names(const ast::Expr& e);
// The hidden attributes `e` derives from on every evaluation.
Names certain(const ast::Expr& e, const Taint& t);
Origins origins(const ast::Expr& e, const Taint& t, std::string label);
// Merges `s` into `d`: what either path may carry, what both certainly carry.
void join(Taint& d, const Taint& s);
void workload(const std::vector<ast::Stmt>& statements, std::string_view label, Taint& t, Scope& scope);
LinkResult<void> walk(const std::vector<ast::Stmt>& statements, Taint& t, const Admissions& admissions);
// Refuses `e` when it reads an attribute whose hidden sources are not all revealed.
LinkResult<void> check_read(const ast::Expr& e, std::string_view role, const Taint& t);

// The check over a whole program; passes at once without hidden attributes.
LinkResult<void> check(const std::vector<ast::Stmt>& init, const std::vector<ast::Stmt>& turn,
                       const std::vector<ast::Stmt>& session, const std::vector<ast::Stmt>& server,
                       const std::vector<std::string>& hidden,
                       const Admissions& admissions);

}  // namespace hidden_in_server

}  // namespace vorn::frontend::link
