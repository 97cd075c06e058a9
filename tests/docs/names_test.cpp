// The language's names against its reference: every role of a queue and the entry it declares,
// every distribution, built-in function, aggregate and context variable, taken from the tables
// the compiler reads, appears in backquotes in docs/language.md or docs/api/context.md. A name
// added to a table without a line in the documents fails here, naming the name and its table;
// so does a new word of the language (an item, a clause, a statement) that docs/language.md
// never shows in code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/queue.hpp"
#include "frontend/word_tables.hpp"
#include "ir/engine_names.hpp"
#include "ir/name_tables.hpp"
#include "ir/names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

// The two documents the names are looked up in, relative to the repository's root.
constexpr std::string_view kDocs[] = {"docs/language.md", "docs/api/context.md"};

// Whether `line` opens or closes a fenced code block: up to three spaces, then ``` or ~~~.
bool fence(std::string_view line) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || indent > 3) return false;
    line.remove_prefix(indent);
    return line.starts_with("```") || line.starts_with("~~~");
}

// The lines of a Markdown text outside its fenced blocks (`inside` false) or within them (true);
// the fences themselves are neither.
std::vector<std::string_view> lines_of(std::string_view text, bool inside) {
    std::vector<std::string_view> lines;
    bool fenced = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (fence(line)) {
            fenced = !fenced;
        } else if (fenced == inside) {
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

// The inline code spans of a Markdown text outside its fenced blocks: a run of n backquotes up to
// the next run of exactly n, line breaks inside read as spaces, one space trimmed on each side.
std::vector<std::string> code_spans(std::string_view text) {
    std::string prose;
    for (const std::string_view line : lines_of(text, false)) {
        prose += line;
        prose += ' ';
    }
    std::vector<std::string> spans;
    std::size_t i = 0;
    while ((i = prose.find('`', i)) != std::string::npos) {
        std::size_t n = 0;
        while (i + n < prose.size() && prose[i + n] == '`') ++n;
        const std::size_t open = i + n;
        std::size_t close = open;
        bool found = false;
        while ((close = prose.find('`', close)) != std::string::npos) {
            std::size_t m = 0;
            while (close + m < prose.size() && prose[close + m] == '`') ++m;
            if (m == n) {
                found = true;
                break;
            }
            close += m;
        }
        if (!found) {
            i = open;
            continue;
        }
        std::string span = prose.substr(open, close - open);
        if (span.size() >= 2 && span.front() == ' ' && span.back() == ' ') span = span.substr(1, span.size() - 2);
        spans.push_back(std::move(span));
        i = close + n;
    }
    return spans;
}

// Whether a code span shows `name`: the span is the name, or the name called or opening a body
// (`exp(m)`, `decode (n) from Q`, `route { … }`), a distribution's `~` before it allowed.
bool shows(std::string_view span, std::string_view name) {
    if (span.starts_with('~')) span.remove_prefix(1);
    if (!span.starts_with(name)) return false;
    std::string_view rest = span.substr(name.size());
    if (rest.empty()) return true;
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    return rest.starts_with('(') || rest.starts_with('{');
}

// Whether `span` holds `word` as a whole word: not inside a longer name.
bool holds_word(std::string_view span, std::string_view word) {
    const auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = span.find(word); at != std::string_view::npos; at = span.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !name_char(span[at - 1])) && (end == span.size() || !name_char(span[end]))) return true;
    }
    return false;
}

struct Docs {
    std::vector<std::string> spans;
    std::vector<std::string> missing;  // the documents that could not be read
};

// The lines of a Markdown text's fenced code blocks.
std::vector<std::string> fenced_lines(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text, true);
    return {lines.begin(), lines.end()};
}

// The code spans of the documents `rels`, together, and with `blocks` the lines of their code
// blocks too.
Docs read_docs(std::span<const std::string_view> rels, bool blocks = false) {
    Docs d;
    for (std::string_view rel : rels) {
        const fs::path path = fs::path(VORN_REPO_ROOT) / rel;
        std::ifstream in(path);
        if (!in) {
            d.missing.emplace_back(rel);
            continue;
        }
        std::stringstream text;
        text << in.rdbuf();
        auto spans = code_spans(text.str());
        d.spans.insert(d.spans.end(), spans.begin(), spans.end());
        if (blocks) {
            auto lines = fenced_lines(text.str());
            d.spans.insert(d.spans.end(), lines.begin(), lines.end());
        }
    }
    return d;
}

const Docs& docs() {
    static const Docs read = read_docs(kDocs);
    return read;
}

// One name of the language and the table it comes from, for the failure's message.
struct Named {
    std::string name;
    std::string what;   // "the distribution"
    std::string table;  // where the name is defined
};

void expect_documented(const std::vector<Named>& names) {
    const Docs& d = docs();
    for (const std::string& rel : d.missing) {
        ADD_FAILURE() << rel << " is missing: the language's names are documented there";
    }
    ASSERT_TRUE(d.missing.empty());
    ASSERT_FALSE(names.empty());
    for (const Named& n : names) {
        const bool found = std::ranges::any_of(d.spans, [&](const std::string& s) { return shows(s, n.name); });
        EXPECT_TRUE(found) << n.what << " `" << n.name << "` (" << n.table
                           << ") appears in backquotes in neither docs/language.md nor docs/api/context.md";
    }
}

TEST(DocsNames, CodeSpansAreReadAsMarkdownWritesThem) {
    struct Case {
        std::string_view text;
        std::vector<std::string> spans;
    };
    const Case cases[] = {
        {"a `exp` and `~h2(m, c)`", {"exp", "~h2(m, c)"}},
        {"``a `b` c`` then `d`", {"a `b` c", "d"}},
        {"| `queue` | `running.count` |\n", {"queue", "running.count"}},
        {"```vn\nlet `x` = 1;\n```\nafter `y`", {"y"}},
        {"an open ` quote and `z`", {"quote and"}},
        {"`two\nlines`", {"two lines"}},
    };
    for (const Case& c : cases) EXPECT_EQ(code_spans(c.text), c.spans) << c.text;
    EXPECT_TRUE(shows("exp", "exp"));
    EXPECT_TRUE(shows("~exp(mean)", "exp"));
    EXPECT_TRUE(shows("decode (n) from Q", "decode"));
    EXPECT_TRUE(shows("route { … }", "route"));
    EXPECT_FALSE(shows("expected", "exp"));
    EXPECT_FALSE(shows("tokens cap 4096", "tokens"));
    EXPECT_FALSE(shows("request.input", "request"));
    EXPECT_TRUE(holds_word("gauge busy = queue(s);", "gauge"));
    EXPECT_TRUE(holds_word("a (x) fits", "fits"));
    EXPECT_FALSE(holds_word("gauges", "gauge"));
    EXPECT_FALSE(holds_word("kv_cap", "cap"));
    EXPECT_EQ(fenced_lines("text `a`\n```vn\ngauge g = 1;\n```\nafter\n"), std::vector<std::string>{"gauge g = 1;"});
}

// Every word of the language (the parser's reserved words: items, clauses, statements, kinds) is
// shown in code in the language reference: in a code span or in an example.
TEST(DocsNames, WordsOfTheLanguage) {
    constexpr std::string_view kReference[] = {"docs/language.md"};
    const Docs d = read_docs(kReference, true);
    ASSERT_TRUE(d.missing.empty()) << "docs/language.md is missing: the words of the language are documented there";
    const auto words = frontend::parser::words();
    ASSERT_FALSE(words.empty());
    for (std::string_view w : words) {
        const bool found = std::ranges::any_of(d.spans, [&](const std::string& s) { return holds_word(s, w); });
        EXPECT_TRUE(found) << "the word `" << w
                           << "` (src/frontend/parser/words.cpp) appears in no code of docs/language.md";
    }
}

TEST(DocsNames, RolesAndTheirEntries) {
    std::vector<Named> names;
    for (const frontend::queue::RoleSig& row : frontend::queue::roles()) {
        names.push_back({std::string(row.role), "the queue role", "src/frontend/queue.cpp"});
        if (!row.verb.empty()) {
            const std::string what = "the entry of the role `" + std::string(row.role) + "`";
            names.push_back({std::string(row.verb), what, "src/frontend/queue.cpp"});
        }
    }
    expect_documented(names);
}

TEST(DocsNames, Distributions) {
    std::vector<Named> names;
    for (std::string_view w : ir::dist_words()) {
        // The table is the parser's: each word reads back as its distribution.
        const auto d = ir::dist_from_name(w);
        EXPECT_TRUE(d && ir::word(*d) == w) << w;
        names.push_back({std::string(w), "the distribution", "src/ir/names.cpp"});
    }
    expect_documented(names);
}

TEST(DocsNames, BuiltInFunctions) {
    std::vector<Named> names;
    for (std::size_t i = 0; i < ir::kFunCount; ++i) {
        names.push_back({std::string(ir::name(static_cast<ir::Fun>(i))), "the built-in function", "src/ir/names.cpp"});
    }
    for (std::string_view f : frontend::frontend_functions()) {
        names.push_back({std::string(f), "the function", "src/frontend/parser/words.cpp"});
    }
    expect_documented(names);
}

TEST(DocsNames, Aggregates) {
    std::vector<Named> names;
    for (std::string_view w : ir::agg_words()) names.push_back({std::string(w), "the aggregate", "src/ir/names.cpp"});
    for (std::string_view w : frontend::over_words()) {
        names.push_back({std::string(w), "the aggregate over an index", "src/frontend/ast.cpp"});
    }
    expect_documented(names);
}

TEST(DocsNames, ContextVariables) {
    std::vector<Named> names;
    for (std::size_t i = 0; i < ir::kCtxVarCount; ++i) {
        const std::string name(ir::name(static_cast<ir::CtxVar>(i)));
        names.push_back({name, "the context variable", "src/ir/names.cpp"});
    }
    for (const ir::EngineName& row : ir::engine_names()) {
        names.push_back({std::string(row.engine), "the engine's name of a variable", "src/ir/engine_names.cpp"});
    }
    // The supplied names that are no context variable, each checked to be one the language
    // refuses as a declaration's name.
    for (std::string_view n : {"inf", "self", "running", "waiting", "request", "batch"}) {
        EXPECT_TRUE(frontend::link::takes_supplied(n, "a parameter")) << n << " is no longer supplied";
        if (n == "inf" || n == "self") {
            names.push_back({std::string(n), "the supplied name", "src/frontend/link/supplied.cpp"});
        }
    }
    expect_documented(names);
}

}  // namespace
