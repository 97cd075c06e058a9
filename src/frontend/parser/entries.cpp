// Queue entries: `VERB [(PARAM, …)] [from QUEUE] { … }` inside a queue, their checks against the
// role table, their source and the pools they lease, and the check of everything their bodies read.

#include "frontend/parser/entries.hpp"

#include <algorithm>

#include "frontend/link/supplied.hpp"
#include "frontend/parser/parser.hpp"
#include "frontend/parser/reads.hpp"
#include "frontend/parser/try.hpp"
#include "ir/names.hpp"
#include "platform/escape.hpp"
#include "platform/name_index.hpp"
#include "platform/stack_guard.hpp"
#include "platform/template.hpp"

namespace vorn::frontend::parser {

using ast::Expr;
using ast::Ref;
using ast::Stmt;
using lexer::TokKind;

namespace {

// Parses one entry of a queue and checks it before adding it to that queue's entries. Parameters,
// an optional `from` source queue, a duplicate verb and the role's parameter count are checked
// first. The body is then parsed in a server-side entry context. Next, the locals, marks and
// leased pools it sets are collected and checked against the parameters, `let` constants and the
// one pool a queue may lease. For entries other than a gateway's `route`, every pool the body
// names must be the queue's own. Every expression the body reads is sorted into header, index,
// plain and unread groups, and each group's names are judged by `EntryCheck`, which also gathers
// the entry's outside reads.
bool has(std::span<const std::string> list, std::string_view name) { return std::ranges::find(list, name) != list.end(); }

// A list of names, each once in order of first meeting, that finds a name already in it in one
// look-up. The list only grows while this looks after it.
class Once {
public:
    // Keeps a reference to `list`, so the list must outlive this object. `has` goes through
    // `index()`, which hands `catch_up` the list's current size, so a name pushed by `add` is
    // found by the next `has`.
    explicit Once(std::vector<std::string>& list) : list_(list) {}

    bool has(std::string_view name) { return index().contains(name); }
    void add(const std::string& name) {
        // A name already present is skipped, so the list keeps each name once, at the place where
        // it was first met.
        if (!has(name)) list_.push_back(name);
    }
    // The list's names, each with its first place.
    const platform::NameMap<std::size_t>& index() {
        return index_.catch_up(
            list_.size(), [&](std::size_t i) -> const std::string& { return list_[i]; }, [](std::size_t i) { return i; });
    }

private:
    std::vector<std::string>& list_;
    platform::NameIndex<std::size_t, platform::NameWins::First> index_;
};

// Three `Once` views over a `Collected`'s lists, filled by one walk of the body.
struct Collecting {
    Once locals;
    Once marks;
    Once leases;
};

// Walks the statements depth-first. `Set` and `Choose` add a local, `Mark` adds a mark, and a
// leased `Hold` adds its lease's pool name. The walk goes into hold, branch, loop, while and fork
// bodies, and any other statement adds nothing.
void collect(std::span<const Stmt> statements, Collecting& out) {
    // On a deeply nested body, the same call is run again on more stack rather than recursing
    // further on the current one.
    if (platform::stack_low()) return platform::on_more_stack([&] { collect(statements, out); });
    for (const Stmt& s : statements) {
        if (const auto* set = s.as<Stmt::Set>()) out.locals.add(set->name);
        else if (const auto* choose = s.as<Stmt::Choose>()) out.locals.add(choose->var);
        else if (const auto* mark = s.as<Stmt::Mark>()) out.marks.add(mark->name);
        else if (const auto* hold = s.as<Stmt::Hold>()) {
            // Only the lease's name is recorded, not its index, so `kv[i]` and `kv[j]` both count
            // as the one pool `kv`.
            if (hold->lease) out.leases.add(hold->lease->ref.name);
            collect(hold->body, out);
        } else if (const auto* branch = s.as<Stmt::Branch>()) {
            collect(branch->then, out);
            collect(branch->otherwise, out);
        } else if (const auto* loop = s.as<Stmt::Loop>()) collect(loop->body, out);
        else if (const auto* w = s.as<Stmt::While>()) collect(w->body, out);
        else if (const auto* fork = s.as<Stmt::Fork>()) collect(fork->body, out);
    }
}

// An absent index adds nothing; otherwise the expression is queued to be checked as an index read.
void add_index(const ast::MaybeBox<Expr>& index, SplitReads& out) {
    if (index) out.index.push_back(index.get());
}

// Gathers pointers to every pool reference in the body: a hold's takes and lease, grow, shrink,
// drop, release, load, a run's `growing` and a call's `to`. The pointers point into `statements`
// and stay valid only as long as it does.
void named_into(std::span<const Stmt> statements, std::vector<const Ref*>& out) {
    if (platform::stack_low()) return platform::on_more_stack([&] { named_into(statements, out); });
    for (const Stmt& s : statements) {
        if (const auto* hold = s.as<Stmt::Hold>()) {
            for (const ast::PoolTake& take : hold->pools) out.push_back(&take.pool);
            if (hold->lease) out.push_back(&hold->lease->ref);
            named_into(hold->body, out);
        } else if (const auto* grow = s.as<Stmt::Grow>()) out.push_back(&grow->pool);
        else if (const auto* shrink = s.as<Stmt::Shrink>()) out.push_back(&shrink->pool);
        else if (const auto* drop = s.as<Stmt::Drop>()) out.push_back(&drop->pool);
        else if (const auto* release = s.as<Stmt::Release>()) out.push_back(&release->pool);
        else if (const auto* load = s.as<Stmt::Load>()) out.push_back(&load->pool);
        else if (const auto* run = s.as<Stmt::Run>()) {
            if (run->growing) out.push_back(&*run->growing);
        } else if (const auto* call = s.as<Stmt::Call>()) {
            if (call->to) out.push_back(&call->to->ref);
        } else if (const auto* branch = s.as<Stmt::Branch>()) {
            named_into(branch->then, out);
            named_into(branch->otherwise, out);
        } else if (const auto* loop = s.as<Stmt::Loop>()) named_into(loop->body, out);
        else if (const auto* w = s.as<Stmt::While>()) named_into(w->body, out);
        else if (const auto* fork = s.as<Stmt::Fork>()) named_into(fork->body, out);
    }
}

// One group of names an entry's body reads, and how it is read.
struct ReadRecord {
    // `names`, `index_names` and `refs` are what `names_in` or `arg_names` found in this group's
    // expressions.
    std::vector<std::string> names;
    std::vector<std::string> index_names;
    std::vector<Ref> refs;
    // The locals a non-header group may read. It is searched directly only when `visible_index` is
    // null.
    std::span<const std::string> visible;
    // `visible` by name, where it is given.
    const platform::NameMap<std::size_t>* visible_index = nullptr;
    // For a header, the locals it reads that are set before its hold.
    const platform::NameSet* header_seen = nullptr;
    // A header group is judged by `header_seen` alone. It may not read `now` as a context
    // variable, and it cannot read an engine attribute.
    bool header = false;
    // Set when every name of the group is read as an index, which changes the wording of the
    // `from` message.
    bool index = false;
};

// Linear search over every context variable's printed name, so it costs `ir::kCtxVarCount`
// comparisons on a miss.
bool is_context_variable(std::string_view name) {
    for (std::size_t i = 0; i < ir::kCtxVarCount; ++i) {
        if (ir::name(static_cast<ir::CtxVar>(i)) == name) return true;
    }
    return false;
}

// Whether `name` is a `let` constant of the program, or one the parser made (a link's latency,
// a relation's).
bool is_let(const Parser& p, std::string_view name) {
    // The top-level `let` declarations and the parser's own let table are both searched, so a
    // constant the parser made counts the same as a written one.
    return p.declared_at_top(name, DeclarationKind::Let).has_value() || p.let_table().contains(name);
}

// The entry being checked, with what its reads are judged against.
struct EntryCheck {
    // Every reference borrows from `queue_entry`'s locals, so this must not outlive that call.
    const Parser& p;
    const queue::QueueDecl& q;
    const platform::NameSet& pools;  // `q.pools`
    const std::string& verb;
    const std::vector<std::string>& params;
    const std::optional<std::string>& from;
    const std::vector<std::string>& locals;
    // The first plain name a header reads that no rule accounts for; later ones are not kept.
    std::optional<std::string> header_read;
    // The distinct plain names read outside headers, in the order they were first met.
    std::vector<std::string> reads;
    platform::NameIndex<std::size_t, platform::NameWins::First> read_index;  // `reads` by name

    bool sees(const ReadRecord& r, std::string_view name) const {
        // A header sees only the locals set before its hold. The entry's other locals are not
        // checked here.
        if (r.header_seen) return r.header_seen->contains(name);
        return r.visible_index ? r.visible_index->contains(name) : has(r.visible, name);
    }

    // A name an entry may pass to a function as a resource without reading a value.
    bool own_resource(std::string_view name) const {
        // A pool of the queue, the queue's own name, the `from` source, a parameter or a known
        // cache, so passing any of these as a resource counts as no read.
        return pools.contains(name) || name == q.name || (from && name == *from) || has(params, name) ||
               p.cache_of(name).has_value();
    }

    // `Q.attr` of the engine named like the queue, which the engine sets on the request.
    bool engine_attribute(std::string_view name) const {
        // `through_queue` strips the queue's name. For example, queue `decode` and name
        // `decode.first` give `first`, which is accepted only if an engine named `decode` exists
        // and has `request` set.
        const auto rest = through_queue(q.name, name);
        if (!rest) return false;
        const auto engine_at = p.engine_named(q.name);
        if (!engine_at) return false;
        const device::EngineDecl* engine = &p.engines[*engine_at];
        constexpr std::string_view kRequest[] = {"first", "reused", "prefill", "admitted"};
        constexpr std::string_view kConnector[] = {"saved", "load_done", "loaded"};
        return (engine->request && std::ranges::find(kRequest, *rest) != std::end(kRequest)) ||
               (engine->connector && std::ranges::find(kConnector, *rest) != std::end(kConnector));
    }

    std::optional<std::string> a_device_read(std::string_view name) const {
        // Only names of the form `Q.x` are considered, and only when a device carries that full
        // dotted name; the message is whatever `a_device` builds.
        if (!through_queue(q.name, name)) return std::nullopt;
        if (!p.device_named(name)) return std::nullopt;
        return a_device(q.name, verb, name);
    }

    // Returns a refusal message, or nothing when the name is accepted or recorded. The checks run
    // in a fixed order: the `from` name is always refused, and a list of always-allowed names
    // comes next. After that come context variables, engine attributes, a header's unset local and
    // then dotted names. A name that survives all of these is recorded as an outside read.
    std::optional<std::string> name_read(const std::string& name, const ReadRecord& r, bool as_index) {
        if (from && name == *from) {
            return platform::fill("`{}.{}` reads `{}` as a number{}: in an entry `from {2}`, `{2}` is the KV the "
                                  "request leased there (`transfer … from {2} to …`)",
                                  {platform::clipped(q.name), platform::clipped(verb), platform::clipped(name), as_index ? " (an index)" : ""});
        }
        if (name == "self" || has(params, name) || sees(r, name) || name == "inf" || is_let(p, name) ||
            name == "computed" || name == "cached") {
            return std::nullopt;
        }
        // `now` inside a header is not accepted here. Unless some later rule catches it, it
        // becomes the header's recorded read.
        if (is_context_variable(name) && !(r.header && name == "now")) return std::nullopt;
        if (!r.header && engine_attribute(name)) return std::nullopt;
        // `locals` holds every local set anywhere in the entry. Reaching this line means the
        // header did not see the name before its hold, so the local is set only later or inside
        // the hold.
        if (r.header && has(locals, name)) {
            return platform::fill(
                "{}: the admission header reads local `{}`, which the entry does not set above this hold; a header "
                "sees the parameters, the queue's resources and the locals set before its hold, not a value its own "
                "body or a later statement calculates\nhelp: set `{1}` before the hold, in both arms of an `if` and "
                "not in a loop or `fork` that ends before it, or write its value in the header",
                {platform::fill("`{}.{}`", {platform::clipped(q.name), platform::clipped(verb)}), platform::clipped(name)});
        }
        // Any dotted name left at this point is an error. It is either the queue's own pool used
        // as a number, a device, or another queue's name.
        if (name.find('.') != std::string::npos) {
            if (const auto rest = through_queue(q.name, name); rest && pools.contains(*rest)) {
                return pool_as_number(q.name, verb, name, *rest);
            }
            if (auto device = a_device_read(name)) return device;
            return platform::fill("`{}.{}` reads `{}`, another queue's: an entry sees its own; the gateway reads "
                                  "across queues and passes what an entry needs",
                                  {platform::clipped(q.name), platform::clipped(verb), platform::clipped(name)});
        }
        if (r.header) {
            if (!header_read) header_read = name;
        } else {
            // The index is brought up to the current length of `reads` before the look-up, because
            // `reads` grows only by the push below.
            read_index.catch_up(
                reads.size(), [&](std::size_t i) -> const std::string& { return reads[i]; }, [](std::size_t i) { return i; });
            if (!read_index.find(name)) reads.push_back(name);
        }
        return std::nullopt;
    }

    // Takes the record's contents: refs are moved out, and some are appended to `names`. Plain
    // resource-like refs that are not indexed, not dotted and not the entry's own resources are
    // demoted to value reads. The rest are judged as resources, and the first refusal is returned.
    std::optional<std::string> check(ReadRecord& r) {
        std::vector<Ref> refs;
        for (Ref& ref : r.refs) {
            // For example, `x` with no index that is not a pool, parameter or cache is treated as
            // reading the value `x`. A ref like `kv[i]` stays a resource reference.
            if (!ref.index && ref.name.find('.') == std::string::npos && !own_resource(ref.name)) {
                r.names.push_back(std::move(ref.name));
            } else {
                refs.push_back(std::move(ref));
            }
        }
        for (const std::string& name : r.names) {
            // Plain names use the record's own `index` flag, while `index_names` below are always
            // reported as index reads.
            if (auto why = name_read(name, r, r.index)) return why;
        }
        for (const std::string& name : r.index_names) {
            if (auto why = name_read(name, r, true)) return why;
        }
        for (const Ref& ref : refs) {
            // An own resource, indexed or not, is accepted without further checks.
            if (own_resource(ref.name)) continue;
            if (const auto rest = through_queue(q.name, ref.name); rest && pools.contains(*rest)) {
                return own_pool_dotted(q.name, verb, ref.name, *rest);
            }
            if (auto device = a_device_read(ref.name)) return device;
            return not_its_own(q.name, verb, ref.name);
        }
        return std::nullopt;
    }
};

}  // namespace

// The `Once` views point into `out`'s lists, so the returned lists are free of duplicates and keep
// the order of first meeting.
Collected collect_entry(std::span<const Stmt> statements) {
    Collected out;
    Collecting collecting{Once(out.locals), Once(out.marks), Once(out.leases)};
    collect(statements, collecting);
    return out;
}

// True when a lease is reached before any `End` in the scan. That lease is a leased hold, a hold
// whose body always leases, or a branch whose two arms both always lease. Loop, while and fork
// bodies are not looked into. For example, `if c { hold … lease kv {…} } else { end }` gives false
// for the branch, and the scan goes on to the next statement.
bool always_leases(std::span<const Stmt> statements) {
    if (platform::stack_low()) return platform::on_more_stack([&] { return always_leases(statements); });
    for (const Stmt& s : statements) {
        if (const auto* hold = s.as<Stmt::Hold>()) {
            if (hold->lease || always_leases(hold->body)) return true;
        } else if (const auto* branch = s.as<Stmt::Branch>()) {
            if (always_leases(branch->then) && always_leases(branch->otherwise)) return true;
        } else if (s.as<Stmt::End>()) {
            // A top-level `End` in this list stops the scan, so any lease after it does not count.
            return false;
        }
    }
    return false;
}

namespace {

// The locals visible at a point of a body: a list with its index, which a nested body grows and
// gives back when it ends, so that entering a branch, loop, fork or hold costs nothing beyond the
// names the body itself sets.
class VisibleLocals {
public:
    // Indexes the names already in the list. `try_emplace` keeps the first place if the list holds
    // a name twice.
    explicit VisibleLocals(std::vector<std::string>& list) : list_(list) {
        for (std::size_t i = 0; i < list_.size(); ++i) index_.try_emplace(list_[i], i);
    }

    bool has(std::string_view name) const { return index_.contains(name); }
    void add(const std::string& name) {
        // Pushes only when the index had no entry, which keeps the list and the index in step.
        if (index_.try_emplace(name, list_.size()).second) list_.push_back(name);
    }
    std::size_t size() const { return list_.size(); }
    // The names added since the list held `n`, which are taken out of it.
    std::vector<std::string> take_from(std::size_t n) {
        // Requires `n <= size()`. Because `add` pushes only new names, erasing the taken names
        // from the index never removes a name that was visible before position `n`.
        std::vector<std::string> added(std::make_move_iterator(list_.begin() + static_cast<std::ptrdiff_t>(n)),
                                       std::make_move_iterator(list_.end()));
        list_.resize(n);
        for (const std::string& name : added) index_.erase(name);
        return added;
    }
    // Of the names `e` reads, those visible here (and `serial` when `with_serial`): all a header's
    // check asks of the locals it sees.
    platform::NameSet seen_by(const Expr& e, bool with_serial) const {
        // Collects every name `e` reads, plain, indexed or as a ref, and keeps those visible at
        // this point. `serial` is also kept when asked for. The collected vectors are local, so
        // their names can be moved into the set.
        std::vector<std::string> names;
        std::vector<std::string> index_names;
        std::vector<Ref> refs;
        names_in(e, names, index_names, refs);
        platform::NameSet seen;
        const auto keep = [&](std::string& name) {
            if (has(name) || (with_serial && name == "serial")) seen.insert(std::move(name));
        };
        for (std::string& name : names) keep(name);
        for (std::string& name : index_names) keep(name);
        for (Ref& ref : refs) keep(ref.name);
        return seen;
    }

private:
    std::vector<std::string>& list_;
    platform::NameMap<std::size_t> index_;
};

// `split_reads` over the locals visible before the statements.
void split_reads_into(std::span<const Stmt> statements, VisibleLocals& visible, SplitReads& out) {
    // Sorts every expression in the body into one group. Hold admission values (take units,
    // reserves, prefix key and length, reuse) become header reads, each with the locals visible at
    // its hold. Ref indexes go to index reads, unread statement arguments to unread, and all other
    // expressions to `other`. Only header checks use `visible`; the other groups are later judged
    // against all of the entry's locals.
    if (platform::stack_low()) return platform::on_more_stack([&] { split_reads_into(statements, visible, out); });
    // The locals set on a way through the statements nested in this one, beyond those set so far.
    const auto nested = [&](std::span<const Stmt> body) {
        // Runs the nested body and then removes the locals it added, so a loop, while or fork body
        // that may not run leaves nothing visible afterwards.
        const std::size_t before = visible.size();
        split_reads_into(body, visible, out);
        return visible.take_from(before);
    };
    const auto header = [&](const Expr* e, bool with_serial = false) {
        // The seen set is taken now, before the hold's body is walked, so the hold's own body
        // cannot make a local visible to its header.
        out.header.emplace_back(e, visible.seen_by(*e, with_serial));
    };
    for (const Stmt& s : statements) {
        if (const auto* set = s.as<Stmt::Set>()) {
            // The value is queued before the name becomes visible, so `set x = x` does not let a
            // later header treat `x` as set by its own value.
            out.other.push_back(&set->value);
            visible.add(set->name);
        } else if (const auto* choose = s.as<Stmt::Choose>()) {
            out.other.push_back(&choose->count);
            for (const Expr& k : choose->key) out.other.push_back(&k);
            visible.add(choose->var);
        } else if (const auto* observe = s.as<Stmt::Observe>()) {
            out.other.push_back(&observe->value);
        } else if (const auto* hold = s.as<Stmt::Hold>()) {
            for (const ast::PoolTake& take : hold->pools) {
                add_index(take.pool.index, out);
                header(&take.units);
                if (take.reserve) header(&*take.reserve);
            }
            if (hold->prefix) {
                for (const ast::PrefixPair& pair : *hold->prefix) {
                    // A prefix key may read the session's `serial`: it names whose prefix the key is.
                    header(&pair.key, true);
                    header(&pair.len);
                }
            }
            if (hold->reuse) header(&*hold->reuse);
            if (hold->cache) out.other.push_back(&*hold->cache);
            if (hold->lease) {
                out.other.push_back(&hold->lease->amount);
                add_index(hold->lease->ref.index, out);
            }
            // Walked without `nested`, so locals the hold's body sets stay visible to headers of
            // later statements.
            split_reads_into(hold->body, visible, out);
        } else if (const auto* grow = s.as<Stmt::Grow>()) {
            add_index(grow->pool.index, out);
            out.other.push_back(&grow->units);
        } else if (const auto* shrink = s.as<Stmt::Shrink>()) {
            add_index(shrink->pool.index, out);
            out.other.push_back(&shrink->units);
        } else if (const auto* load = s.as<Stmt::Load>()) {
            add_index(load->pool.index, out);
            out.other.push_back(&load->amount);
        } else if (const auto* drop = s.as<Stmt::Drop>()) {
            add_index(drop->pool.index, out);
        } else if (const auto* release = s.as<Stmt::Release>()) {
            add_index(release->pool.index, out);
        } else if (const auto* run = s.as<Stmt::Run>()) {
            add_index(run->stage.index, out);
            for (const Ref& r : run->also) add_index(r.index, out);
            if (run->growing) add_index(run->growing->index, out);
            out.other.push_back(&run->work);
            if (run->latency) out.other.push_back(&*run->latency);
        } else if (const auto* branch = s.as<Stmt::Branch>()) {
            out.other.push_back(&branch->cond);
            // A local set on both ways is set after the branch, in the order of the first way.
            const std::vector<std::string> then = nested(branch->then);
            const std::vector<std::string> otherwise = nested(branch->otherwise);
            const platform::NameSet in_otherwise(otherwise.begin(), otherwise.end());
            for (const std::string& name : then) {
                if (in_otherwise.contains(name)) visible.add(name);
            }
        } else if (const auto* w = s.as<Stmt::While>()) {
            out.other.push_back(&w->cond);
            // The condition is an ordinary read, and any locals set in the body are dropped
            // afterwards.
            nested(w->body);
        } else if (const auto* loop = s.as<Stmt::Loop>()) {
            nested(loop->body);
        } else if (const auto* fork = s.as<Stmt::Fork>()) {
            nested(fork->body);
        } else if (const auto* call = s.as<Stmt::Call>()) {
            add_index(call->queue.index, out);
            if (call->from) add_index(call->from->index, out);
            if (call->to) add_index(call->to->ref.index, out);
            for (const Expr& a : call->args) out.other.push_back(&a);
            // The amount passed to the call's target is read as an ordinary value, queued after
            // the arguments.
            if (call->to) out.other.push_back(&call->to->amount);
        } else if (const auto* engine = s.as<Stmt::Engine>()) {
            add_index(engine->engine.index, out);
            out.other.push_back(&engine->input);
            out.other.push_back(&engine->output);
        } else if (const auto* unread = s.as<Stmt::Unread>()) {
            // All unread arguments are kept as pointers into the body. The caller judges them
            // together as one record.
            for (const ast::Arg& a : unread->args) out.unread.push_back(&a);
        }
    }
}

}  // namespace

// `visible` holds the locals visible before the statements, and it is grown in place by the
// top-level sets and the locals common to both arms of a top-level branch.
void split_reads(std::span<const Stmt> statements, std::vector<std::string>& visible, SplitReads& out) {
    VisibleLocals locals(visible);
    split_reads_into(statements, locals, out);
}

// The returned pointers point into `statements`.
std::vector<const Ref*> pools_named(std::span<const Stmt> statements) {
    std::vector<const Ref*> out;
    named_into(statements, out);
    return out;
}

std::optional<std::string_view> through_queue(std::string_view queue, std::string_view name) {
    // The name must be longer than the queue's name, start with it, and have a dot right after it.
    // For example, queue `kv` with `kv.pages` gives `pages`, while `kvx.pages` gives nothing.
    if (name.size() <= queue.size() || !name.starts_with(queue) || name[queue.size()] != '.') return std::nullopt;
    return name.substr(queue.size() + 1);
}

std::string not_its_own(std::string_view queue, std::string_view verb, std::string_view name) {
    return platform::fill("`{}.{}` reads `{}`, which is not a pool or stage of `{0}`: a queue sees its own; the "
                          "deployment reads across queues",
                          {platform::clipped(queue), platform::clipped(verb), platform::clipped(name)});
}

// `at` is the verb's token position; every refusal made after the body is parsed is reported
// there.
Status Parser::queue_entry(std::size_t qi) {
    const std::size_t at = pos;
    std::string verb = current().tok.text;
    advance();

    std::vector<std::string> params;
    if (eat(TokKind::LParen)) {
        // Empty parentheses are accepted and declare no parameters.
        if (!current().tok.is(TokKind::RParen)) {
            do {
                const std::size_t name_at = pos;
                TRY(n, ident());
                // When `takes_supplied` returns a message, the parameter is refused with that
                // message at the name's own position.
                if (const auto supplied = link::takes_supplied(*n, "a parameter")) return err_at(name_at, *supplied);
                // A repeated parameter name is refused at the current token rather than at `at`.
                if (has(params, *n)) return err(platform::fill("parameter `{}` twice", {platform::clipped(*n)}));
                params.push_back(std::move(*n));
            } while (eat(TokKind::Comma));
        }
        TRY_STATUS(expect(TokKind::RParen));
    }

    const std::string qname = queues[qi].name;
    std::optional<std::string> from;
    if (eat_kw("from")) {
        const std::size_t source_at = pos;
        TRY(s, ident());
        const std::string label = platform::fill("`{}.{} (…) from {}`", {platform::clipped(qname), platform::clipped(verb), platform::clipped(*s)});
        // A queue cannot take the KV from itself.
        if (*s == qname) {
            return err_at(source_at, diagnostic::message(diagnostic::Code::CopySameQueue,
                                                         "{}: a queue takes the KV from another", {label}));
        }
        // `queue_named` finds only queues parsed so far, so the source must appear above this
        // queue.
        const auto source_index = queue_named(*s);
        if (!source_index) {
            return err_at(source_at,
                          diagnostic::message(diagnostic::Code::CopyNoQueue,
                                              "{}: no queue `{}` is declared above; `from` names the queue whose "
                                              "entry leased the KV",
                                              {label, *s}));
        }
        const queue::QueueDecl* source = &queues[*source_index];
        if (!source->leased) {
            return err_at(source_at, platform::fill("{}: no entry of `{}` leases a pool, so it has nothing to take",
                                                    {label, platform::clipped(*s)}));
        }
        // Finds the first entry of the source whose `always_leases` is false. Every entry of the
        // source must lease on each of its ways through, or a request could arrive without KV.
        const auto bare = std::ranges::find(source->entries, false, &queue::Entry::always_leases);
        if (bare != source->entries.end()) {
            return err_at(source_at, platform::fill("{}: `{}.{}` leases nothing, so a request that went through it "
                                                    "would have no KV to take; a `from` needs every entry of `{1}` "
                                                    "to lease `{3}`",
                                                    {label, platform::clipped(*s), platform::clipped(bare->verb), platform::clipped(*source->leased)}));
        }
        from = std::move(*s);
    }

    // The duplicate check looks up the verb together with whether this entry has a `from`.
    if (queues[qi].entry(verb, from.has_value())) {
        return err_at(at, platform::fill("queue `{}` has `{}` twice", {platform::clipped(qname), platform::clipped(verb)}));
    }
    // A verb with no role row has no required count. For example, a row needing 1 parameter
    // against a declaration of 2 is refused with both numbers.
    if (const queue::RoleSig* row = queue::role_of_verb(verb, from.has_value()); row && row->params != params.size()) {
        return err_at(at, platform::fill("`{}.{}` takes {} parameter(s), as the role says (`{1}{3}`); it declares {}",
                                         {platform::clipped(qname), platform::clipped(verb), std::to_string(row->params), row->params != 0 ? " (…)" : "",
                                          std::to_string(params.size())}));
    }

    // A gateway's `route` skips the pool and read checks below.
    const bool route = verb == "route" && has(queues[qi].roles, "gateway");
    const Side before = side;
    // The entry context and server side are in force only while the body parses. Both are restored
    // before an error is returned, so a failed body does not leave the parser in entry mode.
    entry = EntryContext{qi, from, route};
    side = Side::Server;
    auto body = block();
    entry.reset();
    side = before;
    if (!body) return std::unexpected(std::move(body.error()));

    // Nothing below reads the cursor: every refusal stands at the verb.
    const queue::QueueDecl& q = queues[qi];
    // The queue's pools by name: every pool an entry names and every name it reads is one look-up.
    const platform::NameSet pools(q.pools.begin(), q.pools.end());
    // Locals, marks and leases are each listed once, in the order they were first met.
    Collected found = collect_entry(*body);
    for (const std::string& local : found.locals) {
        if (has(params, local)) return err_at(at, platform::fill("`{}.{}` sets its parameter `{}`", {platform::clipped(qname), platform::clipped(verb), platform::clipped(local)}));
    }
    const std::string whose = platform::fill("`{}.{}`'s local", {platform::clipped(qname), platform::clipped(verb)});
    for (const std::string& local : found.locals) {
        if (const auto supplied = link::takes_supplied(local, whose)) return err_at(at, *supplied);
    }
    for (const std::string& local : found.locals) {
        // Refused because a header would resolve the name to the constant while the body would use
        // the local.
        if (is_let(*this, local)) {
            return err_at(at, platform::fill("`{}.{}` sets `{}`, a `let` constant: the header would read the constant "
                                             "and the body the attribute\nhelp: name the attribute otherwise",
                                             {platform::clipped(qname), platform::clipped(verb), platform::clipped(local)}));
        }
    }
    // One pool per queue is leased, so a caller's `from` knows which to take; an entry that leased
    // two would leave the second held when the caller takes over only the first.
    std::optional<std::string> leased = q.leased;
    // Starts from the pool the queue already leases through earlier entries. For example, if an
    // earlier entry leased `kv`, then leasing `kv2` here is refused, and an unknown pool is
    // refused first.
    for (const std::string& pool : found.leases) {
        if (!pools.contains(pool)) {
            return err_at(at, platform::fill("`{}.{}` leases `{}`, which is not a pool of `{0}`", {platform::clipped(qname), platform::clipped(verb), platform::clipped(pool)}));
        }
        if (leased && *leased != pool) {
            return err_at(at, platform::fill("`{}` leases `{}` and `{}`: a `from {0}` needs one pool to take",
                                             {platform::clipped(qname), platform::clipped(*leased), platform::clipped(pool)}));
        }
        leased = pool;
    }

    // The locals, reads and header read stay empty for a `route` entry. `always_leases` is filled
    // in just before the entry is stored.
    queue::Entry e{verb, std::move(params), std::move(from), {}, {}, {}, std::nullopt, at, false};
    if (!route) {
        for (const Ref* r : pools_named(*body)) {
            // A pool reference is accepted if it is one of the queue's pools, the `from` queue's
            // lease, or a known cache.
            if (pools.contains(r->name) || (e.from && r->name == *e.from) || cache_of(r->name)) continue;
            return err_at(at, platform::fill("`{}.{}` holds `{}`, which is not a pool of `{0}`: an entry allocates "
                                             "its queue's own pools{3}",
                                             {platform::clipped(qname), platform::clipped(verb), platform::clipped(r->name),
                                              e.from ? platform::fill(" and `{}`, the lease its `from` takes", {platform::clipped(*e.from)})
                                                     : std::string()}));
        }
        // Starts empty, so a header sees only the locals this body sets before its hold.
        std::vector<std::string> visible;
        SplitReads split;
        // Indexes the entry's locals once; every non-header record points at this index, and
        // `found.locals` is not changed until the checks end.
        Once locals(found.locals);
        const platform::NameMap<std::size_t>& locals_index = locals.index();
        split_reads(*body, visible, split);
        std::vector<ReadRecord> records;
        // Sized to hold every group plus one record for all unread arguments together.
        records.reserve(split.header.size() + split.other.size() + split.index.size() + 1);
        for (const auto& [expr, seen] : split.header) {
            ReadRecord& r = records.emplace_back();
            names_in(*expr, r.names, r.index_names, r.refs);
            // Points into `split`, which outlives the records.
            r.header_seen = &seen;
            r.header = true;
        }
        for (const Expr* expr : split.other) {
            ReadRecord& r = records.emplace_back();
            names_in(*expr, r.names, r.index_names, r.refs);
            // Non-header reads may name any local the entry sets, wherever it is set.
            r.visible = found.locals;
            r.visible_index = &locals_index;
        }
        for (const Expr* expr : split.index) {
            ReadRecord& r = records.emplace_back();
            names_in(*expr, r.names, r.index_names, r.refs);
            r.visible = found.locals;
            r.visible_index = &locals_index;
            r.index = true;
        }
        if (!split.unread.empty()) {
            ReadRecord& r = records.emplace_back();
            for (const ast::Arg* a : split.unread) arg_names(*a, r.names, r.index_names, r.refs);
            r.visible = found.locals;
            r.visible_index = &locals_index;
        }
        // A single check runs over all records, so `reads` collects the distinct outside names
        // across the whole body, and `header_read` keeps the first one found in any header.
        EntryCheck check{*this, q, pools, verb, e.params, e.from, found.locals, std::nullopt, {}, {}};
        for (ReadRecord& r : records) {
            // The first refusing record ends the entry, and its message stands at the verb.
            if (auto why = check.check(r)) return err_at(at, *why);
        }
        e.locals = std::move(found.locals);
        e.reads = std::move(check.reads);
        e.header_read = std::move(check.header_read);
    }

    queue::QueueDecl& target = queues[qi];
    // Sets the queue's leased pool only when none was set. By the loop above, any lease found here
    // equals the existing one.
    if (!target.leased && !found.leases.empty()) target.leased = found.leases.front();
    // Marks are merged into the queue's list without repeats, so entries share one list of marks.
    Once marks(target.marks);
    for (const std::string& mark : found.marks) marks.add(mark);
    // Computed before the body is moved into the entry.
    e.always_leases = always_leases(*body);
    e.body = std::move(*body);
    target.entries.push_back(std::move(e));
    return {};
}

}  // namespace vorn::frontend::parser
