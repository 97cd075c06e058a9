// The flat pass that bounds a compile's depth from its text.
#include "frontend/depth_bound.hpp"

#include <algorithm>
#include <utility>

#include "frontend/growth.hpp"
#include "platform/interrupt.hpp"
#include "platform/nesting.hpp"

namespace vorn::frontend {

namespace {

// The most terms the aggregates of a program are written out as together (the linker's own limit,
// `link::kMaxTerms`, counted over one link).
constexpr std::size_t kAggregateChain = 4096;
// What the entry point's own frames and a leaf's work add, in levels.
constexpr std::size_t kSlack = 64;

bool word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool word_part(char c) { return word_start(c) || (c >= '0' && c <= '9'); }

std::size_t saturated_add(std::size_t a, std::size_t b) { return a > ~std::size_t{0} - b ? ~std::size_t{0} : a + b; }
std::size_t saturated_mul(std::size_t a, std::size_t b) {
    return b != 0 && a > ~std::size_t{0} / b ? ~std::size_t{0} : a * b;
}

}  // namespace

void DepthBound::end_let() {
    if (!in_let_) return;
    in_let_ = false;
    if (let_name_.empty()) return;
    std::size_t& weight = let_aggregates_[let_name_];
    weight = std::max(weight, saturated_add(let_own_, let_read_));
    std::size_t& chain = let_chains_[let_name_];
    chain = std::max(chain, saturated_add(let_chain_read_, 1));
    longest_chain_ = std::max(longest_chain_, chain);
}

void DepthBound::add(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    depth_ = 0;
    // A long text is scanned for a while: the caller's interrupt is looked at every so many bytes,
    // and a stop ends the scan (the lexing that follows sees the stop at once).
    constexpr std::size_t kBytesPerLook = std::size_t{1} << 20;
    std::size_t next_look = kBytesPerLook;
    while (i < n) {
        if (i >= next_look) {
            next_look = i + kBytesPerLook;
            if (platform::interrupted()) break;
        }
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t end = text.find('\n', i + 2);
            i = end == std::string_view::npos ? n : end;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
            continue;
        }
        if (c == '"') {
            const std::size_t close = text.find('"', i + 1);
            i = close == std::string_view::npos ? n : close + 1;
            ++units_;
            continue;
        }
        if (word_start(c)) {
            std::size_t end = i + 1;
            while (end < n && word_part(text[end])) ++end;
            const std::string_view word = text.substr(i, end - i);
            ++units_;
            i = end;
            if (word == "let") {
                end_let();
                ++lets_;
                in_let_ = true;
                let_name_.clear();
                let_depth_ = depth_;
                let_own_ = 0;
                let_read_ = 0;
                let_chain_read_ = 0;
                continue;
            }
            if (word == "def") ++defs_;
            if (in_let_ && let_name_.empty()) {
                let_name_ = std::string(word);
                // A name met before its `let` (read in another `let`, or in a definition's body,
                // which may be expanded anywhere) may read this `let` where the chains do not show.
                if (read_in_lets_.contains(let_name_) || words_.contains(let_name_)) out_of_order_ = true;
                continue;
            }
            words_.emplace(word);
            if (in_let_) {
                const std::string name(word);
                if (const auto it = let_aggregates_.find(name); it != let_aggregates_.end()) {
                    let_read_ = std::max(let_read_, it->second);
                }
                if (const auto it = let_chains_.find(name); it != let_chains_.end()) {
                    let_chain_read_ = std::max(let_chain_read_, it->second);
                } else {
                    // A call may be a definition's, whose body may read any `let` before it.
                    std::size_t next = i;
                    while (next < n && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) {
                        ++next;
                    }
                    if (next < n && text[next] == '(') {
                        let_chain_read_ = std::max(let_chain_read_, longest_chain_);
                        if (defs_ == 0) call_before_definitions_ = true;
                    }
                }
                read_in_lets_.insert(name);
            }
            if (word == "sum" || word == "min" || word == "max") {
                // An aggregate names its index next (`sum i in …`); a call opens its arguments.
                while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
                if (i == n || text[i] != '(') {
                    ++all_aggregates_;
                    ++(in_let_ ? let_own_ : root_aggregates_);
                }
            }
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth_;
        if (c == ')' || c == ']' || c == '}') {
            if (depth_ > 0) --depth_;
            if (in_let_ && depth_ < let_depth_) end_let();
        }
        if (c == ';' && in_let_ && depth_ <= let_depth_) end_let();
        // Digits, spaces, closing brackets and separators put nothing above anything; every other
        // character (an operator's, an opening bracket) may.
        const bool inert = (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ')' ||
                           c == ']' || c == '}' || c == ',' || c == ';';
        if (!inert) ++units_;
        ++i;
    }
    end_let();
}

std::size_t DepthBound::levels() const {
    std::size_t on_path = all_aggregates_;
    if (!out_of_order_) {
        std::size_t deepest_let = 0;
        for (const auto& [name, weight] : let_aggregates_) deepest_let = std::max(deepest_let, weight);
        on_path = std::min(on_path, saturated_add(root_aggregates_, deepest_let));
    }
    // The linker writes out at most `kAggregateChain` terms over the whole program, however often
    // definitions repeat an aggregate, and the folding of `let`s while parsing leaves numbers, not
    // chains: no path holds more chained terms than that, which is counted twice for a margin.
    const std::size_t chains = std::min(saturated_mul(on_path, kAggregateChain), 2 * kAggregateChain);
    // Whatever the text, no tree is written out with more parts than the growth budget, over
    // trees the parser holds to its limit.
    const std::size_t ceiling = kMaxGrowth + platform::kMaxNesting;
    // Each `let` is one tree within the parser's limit, written out where it is read: a path goes
    // down through the longest chain of `let`s reading one another, and through every value given
    // beside the text. Where the chains cannot be followed (a `let` reading a name given further
    // down, a call read before any definition), through every `let`.
    const bool followed = !out_of_order_ && !(defs_ > 0 && call_before_definitions_);
    const std::size_t stacked = followed ? saturated_add(longest_chain_, values_) : lets_;
    std::size_t bound = saturated_mul(saturated_add(stacked, 1), platform::kMaxNesting);
    bound = saturated_add(bound, chains);
    // Every node on a path comes from a token of its own: of the text, or, with definitions,
    // of the text once they are expanded, which the parser holds to `kMaxExpandedTokens`.
    bound = std::min(bound, saturated_add(defs_ == 0 ? units_ : kMaxExpandedTokens, chains));
    return saturated_add(std::min(bound, ceiling), kSlack);
}

void DepthBound::add_definition(std::string_view body) {
    add(body);
    ++defs_;
}

void DepthBound::add_value(std::string_view text) {
    // Read where the program reads it, the value's aggregates may stand on any path.
    const bool was_in_let = std::exchange(in_let_, false);
    add(text);
    in_let_ = was_in_let;
    ++lets_;
    ++values_;
}

std::size_t depth_bound(std::string_view text) {
    DepthBound b;
    b.add(text);
    return b.levels();
}

}  // namespace vorn::frontend
