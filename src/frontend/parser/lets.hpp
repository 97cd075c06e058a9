#pragma once
// `Lets`: the constant evaluator's owner while the program is parsed, answering names from the
// `let`s folded so far and counting the aggregate terms of one evaluation.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "frontend/link/constants.hpp"
#include "platform/name_index.hpp"

namespace vorn::frontend::parser {

class Lets final : public link::Constants {
public:
    // `lets`: each `let`'s value by name, the last one of a name winning.
    explicit Lets(const platform::NameMap<double>& lets) : lets_(&lets) {}
    // `lets` in the order written, of which the last of a name wins.
    explicit Lets(std::span<const std::pair<std::string, double>> lets);
    Lets(const Lets&) = delete;
    Lets& operator=(const Lets&) = delete;

    // The last `let` of that name wins; any other name is refused.
    link::LinkResult<double> constant(std::string_view name) override;
    // "a `let` constant" for a `let`'s name, recording the clash.
    std::optional<std::string> index_clash(std::string_view name) override;
    link::LinkResult<void> read_unread(const ast::Arg& argument) override;
    // A reference without index reads its name; one with an index is refused.
    link::LinkResult<ast::Expr> number_ref(std::string_view fun, const ast::Ref& r) override;
    std::uint64_t& terms_written() override { return terms_; }
    // The aggregates this evaluation writes out count against `growth`, the program's budget.
    void charge_to(Growth& growth) { growth_ = &growth; }
    Growth* growth() override { return growth_; }

    // Whether an aggregate's index was named like a `let` during this evaluation.
    bool clash() const { return clash_; }

private:
    platform::NameMap<double> own_;  // the table built from a list
    const platform::NameMap<double>* lets_;
    std::uint64_t terms_ = 0;
    Growth* growth_ = nullptr;
    bool clash_ = false;
};

}  // namespace vorn::frontend::parser
