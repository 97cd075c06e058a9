#pragma once
// How deep the walks of a compile may go, bounded from the program text before it is read: the
// compile asks for a stack by it (`platform::on_stack_for`) before it parses anything.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vorn::frontend {

// An upper bound of the levels every walk of the compile of the texts given goes down: parsing,
// the `let` and definition substitutions, linking with its aggregates written out as chains,
// folding, validation, type inference and printing. One flat pass over each text, with its
// comments and strings skipped, counts the tokens that can put a node above another (words,
// operators, opening brackets), the `let`s and `def`s, and the aggregates:
// - without definitions, every node on a path down a tree comes from a token of its own (a
//   `let` read in a tree is written out once on a path, since `let`s cannot read themselves), and
//   each aggregate on the path adds at most its chain of terms;
// - definitions are expanded as tokens, so with any the same holds of the expanded tokens, which
//   the parser holds to `kMaxExpandedTokens`; and the parser's own limit holds each tree, each
//   `let` (and the expression reading it) one such tree on a path, and a path goes down through
//   the `let`s of one chain of `let`s reading one another (a call in a `let` counts as reading
//   every `let` before it, since it may be a definition's);
// - the linker writes out at most 4,096 aggregate terms in a whole program, however often
//   definitions repeat an aggregate, so the chains on any path add no more than that.
// The aggregates on a path are those outside `let`s and those of the `let`s read one from
// another along it (their names are followed from `let` to `let` as the text reads them).
class DepthBound {
public:
    void add(std::string_view text);
    // A definition given beside the text, by its body's text.
    void add_definition(std::string_view body);
    // A value given beside the text, by its text, written where the program reads it as a
    // `let` is.
    void add_value(std::string_view text);
    std::size_t levels() const;

private:
    void end_let();

    std::size_t units_ = 0;
    std::size_t lets_ = 0;
    std::size_t defs_ = 0;
    // Aggregates outside any `let`: all of them may stand on one path.
    std::size_t root_aggregates_ = 0;
    std::size_t all_aggregates_ = 0;
    // The most aggregates on a path down a `let` of each name: its own and those of the `let`s
    // it reads, which stand above it. A `let` that reads a name given to a `let` only further
    // down leaves the measure to the count of all.
    std::unordered_map<std::string, std::size_t> let_aggregates_;
    std::unordered_set<std::string> read_in_lets_;
    bool out_of_order_ = false;
    // The longest chain of `let`s reading one another ending at each name, the longest of all,
    // and the values given beside the text (each may stand in any chain). A call read in a `let`
    // may be a definition's reading any `let` before it; one read before any definition was met
    // leaves the measure to the count of all.
    std::unordered_map<std::string, std::size_t> let_chains_;
    std::size_t longest_chain_ = 0;
    std::size_t let_chain_read_ = 0;
    std::size_t values_ = 0;
    bool call_before_definitions_ = false;
    // Every word met so far but the names `let`s declare.
    std::unordered_set<std::string> words_;
    // The `let` being read: its name (empty until it is met), its bracket depth, its aggregates
    // and the most of those it reads.
    bool in_let_ = false;
    std::string let_name_;
    std::size_t let_depth_ = 0;
    std::size_t let_own_ = 0;
    std::size_t let_read_ = 0;
    std::size_t depth_ = 0;
};

// The bound of a lone expression's text.
std::size_t depth_bound(std::string_view text);

}  // namespace vorn::frontend
