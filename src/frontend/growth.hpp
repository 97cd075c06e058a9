#pragma once
// The one budget of what a program's expansions write out together: the tokens of definitions
// spliced in, the statements and expressions of queue entries copied for their calls, a
// schedule's `let`s written where they are read, aggregates written term by term, the server
// copied into every `turn;`, and the members of families. Each expansion counts what it is about
// to write before copying it, so that a short text that would grow without end is refused in
// time and memory bounded by the limit, whichever way it grows.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::frontend {

// The most parts (tokens, statements, expression nodes, family members) a program's expansions
// write out together. A program of a megabyte compiles within about a gigabyte and a few
// seconds at this size; the limits of each kind of expansion stay below it on their own.
inline constexpr std::size_t kMaxGrowth = 1000000;

// The most tokens a program holds once its definitions are expanded, its `Eof` counted.
inline constexpr std::size_t kMaxExpandedTokens = 100000;

// The most tokens a program text holds (the end of the text is no token of it): as many parts as
// expansions may write out. A longer text is refused as it is read, at the first token past the limit, so that a text
// far too long costs no more time and memory than this many tokens.
inline constexpr std::size_t kMaxTextTokens = kMaxGrowth;

class Growth {
public:
    // Counts `parts` more; false once the total passes the limit (the count then stays past it).
    bool charge(std::size_t parts) {
        written_ = parts > kMaxGrowth - std::min(written_, kMaxGrowth) ? kMaxGrowth + 1 : written_ + parts;
        return written_ <= kMaxGrowth;
    }
    std::size_t written() const { return written_; }

private:
    std::size_t written_ = 0;
};

// The refusal of a program whose expansions pass the limit while expanding `what`.
std::string growth_refusal(std::string_view what);

}  // namespace vorn::frontend
