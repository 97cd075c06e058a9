#pragma once
// `outline::Recorder`: an outline of a program text gathered while it is parsed (where each item,
// queue, member, call, `choose`, workload item, `fn main`, the server and the workload stand, as
// byte ranges of the source, with the names that identify them). The outline changes nothing the
// parser builds; the library's entry points parse without one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/parser/token_list.hpp"

namespace vorn::frontend::outline {

// Bytes [start, end) of the source.
struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Range&) const = default;
};

// A braced item: its whole range and its body, from just after `{` to the start of `}`.
struct Braced {
    Range range;
    Range body;
    bool operator==(const Braced&) const = default;
};

struct Use {
    std::string path;
    Range range;
    bool operator==(const Use&) const = default;
};

struct Decl {
    std::string keyword;
    std::string name;
    Range range;
    bool operator==(const Decl&) const = default;
};

struct Relation {
    std::string verb;  // without a leading "nixl_"
    std::string first;
    std::string second;
    Range range;
    Range verb_range;
    bool operator==(const Relation&) const = default;
};

struct Member {
    std::string kind;  // "nic", "pool", "serve", "device", "engine" or "entry"
    std::optional<std::string> name;
    std::optional<std::string> source;  // an entry's `from` queue
    std::optional<Range> body;
    Range range;
    bool operator==(const Member&) const = default;
};

struct Queue {
    std::string name;
    std::vector<std::string> roles;
    std::optional<std::string> size;  // the family size as written
    std::vector<Member> members;
    std::vector<std::string> unused;  // kept empty
    Range range;
    Range body;
    bool operator==(const Queue&) const = default;
};

struct Route {
    std::string queue;
    Range range;
    Range body;
    bool operator==(const Route&) const = default;
};

// A server parameter: its name and the name's token (`hidden` before it is not part of it).
struct Param {
    std::string name;
    Range range;
    bool operator==(const Param&) const = default;
};

// The server's signature: its parameters and the names its reply carries.
struct Signature {
    std::vector<Param> params;
    std::vector<std::string> names;
    bool operator==(const Signature&) const = default;
};

// Who holds a call or a `choose`: the server, a queue's entry or a gateway's route.
struct Caller {
    std::string kind;  // "server", "entry" or "route"
    std::optional<std::string> queue;
    bool operator==(const Caller&) const = default;
};

struct Call {
    std::string queue;  // as written
    std::optional<std::string> index;
    std::string verb;
    std::optional<std::string> from;
    std::string caller;
    std::optional<std::string> caller_queue;
    Range range;
    bool operator==(const Call&) const = default;
};

struct Choose {
    std::string name;
    std::vector<Range> keys;
    std::string caller;
    std::optional<std::string> caller_queue;
    Range count;
    Range key_list;
    Range range;
    bool operator==(const Choose&) const = default;
};

struct WorkloadItem {
    std::string word;
    std::optional<std::string> name;
    std::string label;
    std::optional<Range> value;
    Range range;
    bool operator==(const WorkloadItem&) const = default;
};

struct Device {
    std::string name;
    Range range;
    bool operator==(const Device&) const = default;
};

struct Engine {
    std::string name;
    Range range;
    bool operator==(const Engine&) const = default;
};

class Recorder {
public:
    using Tokens = parser::TokenList;

    explicit Recorder(std::string_view source);

    // The byte offset of a 1-based line and column (columns count characters); the source's
    // length for a place past its end.
    std::uint64_t start(std::size_t line, std::size_t col) const;

    // A top-level item, tokens [first, last].
    void item(const Tokens& tokens, std::size_t first, std::size_t last);
    // `fn main`: its first token, the body's `{` and the closing `}`.
    void main_fn(const Tokens& tokens, std::size_t first, std::size_t open, std::size_t close);
    // One item of the body of the queue being read.
    void member(const Tokens& tokens, std::size_t first, std::size_t last);
    // A queue declaration: the `queue` token, its name, roles, the family size's brackets, the
    // body's `{` and the closing `}`; takes the pending members.
    void queue(const Tokens& tokens, std::size_t first, std::string name, std::vector<std::string> roles,
               std::optional<std::pair<std::size_t, std::size_t>> brackets, std::size_t open, std::size_t close);
    // A queue call statement.
    void call(const Tokens& tokens, std::size_t first, std::size_t last,
              std::optional<std::pair<std::size_t, std::size_t>> brackets, std::string verb,
              std::optional<std::string> from, Caller caller);
    // A `choose` statement: its name, the count's tokens, each key's tokens, the parentheses.
    void choose(const Tokens& tokens, std::size_t first, std::size_t last, std::string name,
                std::pair<std::size_t, std::size_t> count, const std::vector<std::pair<std::size_t, std::size_t>>& keys,
                std::pair<std::size_t, std::size_t> parens, Caller caller);
    // The server's signature: the token of each parameter's name, and the reply's names.
    void server_signature(const Tokens& tokens, const std::vector<std::size_t>& params, std::vector<std::string> names);
    // An item of the workload, or a statement of a labelled block.
    void workload_item(const Tokens& tokens, std::size_t first, std::size_t last, std::string_view label);

    std::string source;
    std::vector<std::uint64_t> line_starts;
    std::optional<Braced> main;
    std::optional<Braced> server;
    std::optional<Range> workload;
    std::vector<Use> uses;
    std::vector<Decl> decls;
    std::vector<Queue> queues;
    std::vector<Relation> relations;
    std::vector<Route> routes;
    std::optional<Signature> signature;
    std::vector<Call> calls;
    std::vector<Choose> chooses;
    std::vector<WorkloadItem> workload_items;
    std::vector<Device> devices;
    std::vector<Engine> engines;
    std::vector<Member> pending_members;

private:
    std::uint64_t begin_of(const lexer::Token& t) const;
    std::uint64_t end_of(const lexer::Token& t) const;
    Range tokens_range(const Tokens& tokens, std::size_t first, std::size_t last) const;
    // Just after token `open` to the start of token `close`.
    Range between(const Tokens& tokens, std::size_t open, std::size_t close) const;
    // The source text of the range, trimmed of white space.
    std::string trimmed(Range r) const;
};

}  // namespace vorn::frontend::outline
