#pragma once
// A deployment text and its workload text joined into one program for the parser: one token
// stream (the workload's tokens inside the deployment's `fn main`), one line numbering (the
// workload's lines after the deployment's), two name spaces (each file's `let` and `def` names
// carry the file's mark), and every message drawn back against the file it points into.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/diagnostic.hpp"
#include "frontend/lexer.hpp"
#include "frontend/parser/error.hpp"
#include "platform/name_index.hpp"

namespace vorn::frontend::paired {

// The file marks: a letter and U+00B7 MIDDLE DOT, put before the names each file declares.
inline constexpr std::string_view kDeploymentMark = "d\u00B7";
inline constexpr std::string_view kWorkloadMark = "w\u00B7";

// Declared names: the token that names each, and its text.
using Names = std::vector<std::pair<lexer::Token, std::string>>;

// A set of names, found by hash.
using NameSet = platform::NameSet;

// The marked names of both files as sets, which an override's body is marked with: every
// override's body is marked by look-up, whatever the number of names. A program without
// overrides makes none.
struct Marked {
    NameSet deployment;
    NameSet workload;

    Marked(const Names& deployment, const Names& workload);
};

// The joined tokens and what the parser keeps of the two files' names.
struct Tokens {
    std::vector<lexer::Token> tokens;
    std::vector<std::string> workload_stages;  // `stage` and `pool` at the workload's top level
    std::vector<std::string> deployment_defs;  // `def` names of the deployment, depth 0 or 1
    std::vector<std::string> workload_defs;    // `def` names at the workload's top level
    Names deployment_marked;
    Names workload_marked;
    std::uint64_t lines = 0;
    // Each `def` name of the two files with the mark an override of it takes: the workload's
    // where both define it.
    platform::NameMap<std::string_view> def_marks;
};

// The two texts and their labels. A line L of the joined program up to `lines` is the
// deployment's line L; a later one is the workload's line L − `lines`.
struct Paired {
    std::string_view deployment;
    std::string_view workload;
    std::string_view deployment_label;
    std::string_view workload_label;
    std::uint64_t lines = 0;  // the deployment's lines, counting a last one without a line feed

    Paired(std::string_view deployment, std::string_view workload, std::string_view deployment_label,
           std::string_view workload_label);

    // The joined token list with the names of both files, or the first failure, rendered.
    std::expected<Tokens, std::string> tokens() const;
    // `message` placed at `span` (joined coordinates; none or line 0 for no place), with its
    // "at L:C" references mapped to their files and the marks removed.
    std::string render(std::optional<diagnostic::Span> span, std::string_view message) const;
};

// A parse failure as finished text: rendered at its place, or, without one, bare with the marks
// removed.
std::string parse_error(const Paired& pair, const parser::ParseError& error);

// The name a caller's `def` override takes in the joined program: the workload's marked name
// when the workload defines it, else the deployment's when the deployment does, else as given.
std::string override_name(const Tokens& joined, std::string_view name);

// Marks an override's body with the names of the file whose `def` it replaces, told by the mark
// of `marked_name`; a name without a mark leaves the body as it is.
void rename_override(const Marked& marked, std::string_view marked_name, std::vector<lexer::Token>& tokens);

// The names that an identifier of `keywords`, standing at brace depth `depth` or less, declares.
Names names(std::span<const lexer::Token> tokens, std::span<const std::string_view> keywords, std::size_t depth);

// Whether `name` is a word the language gives a meaning, which no file's mark may change.
bool word(std::string_view name);

// Gives every use of a name of `pairs` in `tokens` the mark, except the leading word of a
// statement followed by a name or number and a name after `.`.
void rename(std::vector<lexer::Token>& tokens, const Names& pairs, std::string_view mark);

// The names of `pairs`, in order.
std::vector<std::string> plain(const Names& pairs);

// `text` with every workload mark and then every deployment mark removed.
std::string unmarked(std::string_view text);

}  // namespace vorn::frontend::paired
