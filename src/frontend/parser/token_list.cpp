// The gap buffer behind the parser's token list: moving the gap, splicing at it, and contiguous runs.

#include "frontend/parser/token_list.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/assert.hpp"

namespace vorn::frontend::parser {

namespace {

std::ptrdiff_t d(std::size_t i) { return static_cast<std::ptrdiff_t>(i); }

}  // namespace

void TokenList::move_gap(std::size_t to) const {
    const auto b = buf_.begin();
    // An empty gap stands anywhere: moving tokens onto themselves would empty them.
    if (gap_len_ == 0) {
        gap_ = to;
    } else if (to < gap_) {
        std::move_backward(b + d(to), b + d(gap_), b + d(gap_ + gap_len_));
    } else if (to > gap_) {
        std::move(b + d(gap_ + gap_len_), b + d(to + gap_len_), b + d(gap_));
    }
    gap_ = to;
}

void TokenList::replace(std::size_t start, std::size_t after, std::vector<lexer::Token> replacement) {
    VORN_ASSERT(start <= after && after <= size(), "a splice lies within the token list");
    move_gap(start);
    // The replaced tokens join the gap; the replacement fills its end, before the tokens that
    // followed them.
    gap_len_ += after - start;
    if (gap_len_ < replacement.size()) {
        // Grow the gap geometrically, so that the tokens after it move only now and then. Room
        // the buffer already has is taken first: a new buffer is asked for only when that is
        // short, so that a first few expansions do not copy every token of a long program.
        const std::size_t needed = replacement.size() - gap_len_;
        const std::size_t spare = buf_.capacity() - buf_.size();
        const std::size_t extra = spare >= needed ? std::max(needed, spare) : std::max(needed, buf_.size() / 2 + 16);
        buf_.insert(buf_.begin() + d(gap_ + gap_len_), extra, lexer::Token{});
        gap_len_ += extra;
    }
    const std::size_t first = gap_ + gap_len_ - replacement.size();
    std::ranges::move(replacement, buf_.begin() + d(first));
    gap_len_ -= replacement.size();
}

std::span<const lexer::Token> TokenList::range(std::size_t start, std::size_t after) const {
    VORN_ASSERT(start <= after && after <= size(), "a run lies within the token list");
    if (start < gap_ && gap_ < after) move_gap(gap_ - start < after - gap_ ? start : after);
    return std::span<const lexer::Token>(buf_).subspan(at(start), after - start);
}

}  // namespace vorn::frontend::parser
