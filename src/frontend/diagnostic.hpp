#pragma once
// What every front-end failure shares: a place in program text and its drawing against the
// source line, the twenty error codes, and the near-name search behind "did you mean" help.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::frontend::diagnostic {

// A place in program text: 1-based line and column (columns in characters, a tab is one) and
// the length of the marked text in characters.
struct Span {
    std::size_t line = 1;
    std::size_t col = 1;
    std::size_t len = 1;

    // The span of a token or name whose text is `text`: its length in characters, at least 1.
    static Span covering(std::size_t line, std::size_t col, std::string_view text);

    // The message drawn against the source line the span names:
    //   LINE:COL: first line of the message
    //   LINE | source line
    //        | carets under the marked text
    //   the rest of the message, when there is any
    // The result does not end with a line feed.
    std::string render(std::string_view source, std::string_view message) const;

    bool operator==(const Span&) const = default;
};

// The error codes, in the order of their values, with their texts.
#define VORN_DIAGNOSTIC_CODES(X)                                                                  \
    X(PullForked, "E-pull-forked")                                                                \
    X(CopyNoConnector, "E-copy-no-connector")                                                     \
    X(ConnectorUntaken, "E-connector-untaken")                                                    \
    X(NicUnused, "E-nic-unused")                                                                  \
    X(ReservedWord, "E-reserved-word")                                                            \
    X(DeviceTwoPools, "E-device-two-pools")                                                       \
    X(PoolNoCapacity, "E-pool-no-capacity")                                                       \
    X(CopyNoEntry, "E-copy-no-entry")                                                             \
    X(CopySwapped, "E-copy-swapped")                                                              \
    X(ConnectorMisnamed, "E-connector-misnamed")                                                  \
    X(CopyNoQueue, "E-copy-no-queue")                                                             \
    X(CopyNoNic, "E-copy-no-nic")                                                                 \
    X(CopySameQueue, "E-copy-same-queue")                                                         \
    X(CopyLatency, "E-copy-latency")                                                              \
    X(CallFrom, "E-call-from")                                                                    \
    X(OneServer, "E-one-server")                                                                  \
    X(OneWorkload, "E-one-workload")                                                              \
    X(WorkloadInDeployment, "E-workload-in-deployment")                                           \
    X(ReaderTwoSources, "E-reader-two-sources")                                                   \
    X(ConnectorNoCopy, "E-connector-no-copy")

enum class Code : std::uint8_t {
#define VORN_CODE_ENUM(name, text) name,
    VORN_DIAGNOSTIC_CODES(VORN_CODE_ENUM)
#undef VORN_CODE_ENUM
};
inline constexpr std::size_t kCodeCount = 20;

// The code's text ("E-pull-forked", ...).
std::string_view text(Code code);

// "error[{}]: {}" with the code's text and the message; the second form fills a message
// template first (see platform/template.hpp).
std::string message(Code code, std::string_view message);
std::string message(Code code, std::string_view tmpl, std::initializer_list<std::string_view> args);

namespace detail {
std::optional<std::string> nearest(std::string_view name, std::vector<std::string_view> candidates);
}

// The one candidate close enough to `name` to propose, or none: the candidates are sorted and
// deduplicated, the nearest by edit distance over characters wins when it is within 1 (for
// names of up to three characters) or 2 (longer names) and no other candidate ties with it.
template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
std::optional<std::string> suggestion(std::string_view name, R&& candidates) {
    std::vector<std::string_view> all;
    for (auto&& c : candidates) all.emplace_back(std::string_view(c));
    return detail::nearest(name, std::move(all));
}

inline std::optional<std::string> suggestion(std::string_view name,
                                             std::initializer_list<std::string_view> candidates) {
    return detail::nearest(name, std::vector<std::string_view>(candidates));
}

// The edit distance between two texts over their characters (Unicode scalar values): each
// insertion, deletion or replacement of one character costs 1.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The same distance when it is at most `limit`, and `limit + 1` when it is more: the work is
// bounded by the texts' length times the limit, not by the product of their lengths.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit);

}  // namespace vorn::frontend::diagnostic
