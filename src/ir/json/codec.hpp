#pragma once
// The generic IR-file codec. Records and enumerations are described once (`Describe<T>`): a
// record by its keys in declaration order, each with its kind of value (a codec) and its write and
// read rule; an enumeration by its variants in declaration order, each with its kind (unit,
// newtype, tuple, struct) and payload. The same description drives the pretty text, the
// in-memory value and the reader.
//
// A codec is a type with
//     using Type = ...;
//     static void write(Sink&, const Type&);
//     static Result<Type> read(Reader&);
// `Codec<T>` is the codec of a C++ type: scalars, optionals, lists, boxes, and every described
// type. Reads build values from their parts and never default-construct a record.
//
// Describing a record (all members, in declaration order; reads build it by aggregate
// initialisation from the values read):
//     template <> struct Describe<Point> {
//         static constexpr Shape shape = Shape::Record;
//         static constexpr std::string_view name = "Point";
//         static constexpr auto fields = std::tuple{
//             field<&Point::x>("x"),
//             field<&Point::label, Write::NullWhenNone, Read::Optional>("label")};
//     };
// A fixed-length array of values (a pair or a triple): `Shape::Tuple` with `elem<&S::m>()`s.
// An enumeration without payloads (`enum class`): `Shape::Names` with `names`, an array of the
// variants' names in the order of the enumerators. A tagged record (an aggregate whose only
// member is a `std::variant` of alternatives): `Shape::Variants` with `variant` (the member) and
// `variants`, one `unit_variant`, `newtype_variant`, `tuple_variant` or `struct_variant` per
// alternative, in the variant's order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ir/json/reader.hpp"
#include "ir/json/sink.hpp"
#include "ir/json/value.hpp"
#include "ir/json/writer.hpp"
#include "platform/assert.hpp"
#include "platform/box.hpp"
#include "platform/interrupt.hpp"
#include "platform/stack_guard.hpp"

namespace vorn::ir::json {

// How a record's key is written.
enum class Write : std::uint8_t {
    Always,        // the key with its value
    NullWhenNone,  // the key always, null for none
    OmitNone,      // the key only when the optional value is present
    OmitEmpty,     // the key only when the list is not empty
    OmitFalse,     // the key only when the boolean is true
};

// How a record's key is read when it is absent.
enum class Read : std::uint8_t {
    Required,   // a failure ("missing field", or "invalid length" in the array form)
    Optional,   // none from the object form; the array form still needs the position
    Defaulted,  // the default (none, the empty list, false) from either form
};

enum class VariantKind : std::uint8_t { Unit, Newtype, Tuple, Struct };
enum class Shape : std::uint8_t { Record, Tuple, Names, Variants };

template <class T>
struct Describe;
template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Scalars.

struct BoolCodec {
    using Type = bool;
    static void write(Sink& s, bool v) { s.boolean(v); }
    static Result<bool> read(Reader& r);
};

struct TextCodec {
    using Type = std::string;
    static void write(Sink& s, const std::string& v) { s.string(v); }
    static Result<std::string> read(Reader& r);
};

// A name a program gives to a declaration (a pool, a stage, an attribute, a gauge): a string
// that `platform::fits_a_name`, as every name program text can write does. Any other is refused
// where it stands, so that no name read from a file reaches a summary, a message or a drawing
// with a character that would break it.
struct Name {
    using Type = std::string;
    static void write(Sink& s, const std::string& v) { s.string(v); }
    static Result<std::string> read(Reader& r);
};

// Unsigned integers: a number without fraction or exponent within the width. The three differ
// only in their width and in how messages name what they expect.
struct U32 {
    using Type = std::uint32_t;
    static void write(Sink& s, std::uint32_t v) { s.unsigned_integer(v); }
    static Result<std::uint32_t> read(Reader& r);
};
struct U64 {
    using Type = std::uint64_t;
    static void write(Sink& s, std::uint64_t v) { s.unsigned_integer(v); }
    static Result<std::uint64_t> read(Reader& r);
};
// An index or a count (a machine word).
struct Index {
    using Type = std::uint64_t;
    static void write(Sink& s, std::uint64_t v) { s.unsigned_integer(v); }
    static Result<std::uint64_t> read(Reader& r);
};

// A plain float: any number reads; a value that is not finite is written as null.
struct Float {
    using Type = double;
    static void write(Sink& s, double v);
    static Result<double> read(Reader& r);
};

// The one reading of unsigned integers behind the three codecs above.
Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected);

template <>
struct Codec<bool> : BoolCodec {};
template <>
struct Codec<std::string> : TextCodec {};
template <>
struct Codec<std::uint32_t> : U32 {};
template <>
struct Codec<std::uint64_t> : Index {};
template <>
struct Codec<double> : Float {};

// ---------------------------------------------------------------------------------------------
// Optionals, boxes and lists.

// An optional value: null for none, and null reads as none. `T` is the holder: `std::optional`,
// or `MaybeBox` for an optional child of a tree.
template <class C, class T = std::optional<typename C::Type>>
struct Opt {
    using Type = T;
    static void write(Sink& s, const Type& v) {
        if (v) {
            C::write(s, *v);
        } else {
            s.null();
        }
    }
    static Result<Type> read(Reader& r) {
        if (r.peek() == 'n') {
            if (auto st = r.literal("null"); !st) return std::unexpected(std::move(st.error()));
            return Type{};
        }
        auto v = C::read(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return Type{std::move(*v)};
    }
};

// The same for an optional child owned by `MaybeBox`.
template <class C>
using OptBox = Opt<C, platform::MaybeBox<typename C::Type>>;

// A child owned by `Box`: written and read as the child itself.
template <class C>
struct BoxOf {
    using Type = platform::Box<typename C::Type>;
    static void write(Sink& s, const Type& v) { C::write(s, *v); }
    static Result<Type> read(Reader& r) {
        auto v = C::read(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return Type{std::move(*v)};
    }
};

// A list: an array of its elements in order; only an array reads.
template <class C, class Container = std::vector<typename C::Type>>
struct List {
    using Type = Container;
    static void write(Sink& s, const Type& v) {
        s.begin_array();
        for (const auto& e : v) C::write(s, e);
        s.end_array();
    }
    static Result<Type> read(Reader& r) {
        if (r.peek() != '[') return r.invalid_type("a sequence");
        if (auto st = r.open(); !st) return std::unexpected(std::move(st.error()));
        Type out;
        bool first = true;
        // What was read of a long list when a stop came is freed later (see `keep_discarded`).
        const auto failed = [&](std::string error) -> Result<Type> {
            if (platform::interrupted() && !out.empty()) platform::keep_discarded(std::make_shared<Type>(std::move(out)));
            return std::unexpected(std::move(error));
        };
        for (;;) {
            auto more = r.next_element(first);
            if (!more) return failed(std::move(more.error()));
            if (!*more) return out;
            auto e = C::read(r);
            if (!e) return failed(std::move(e.error()));
            if constexpr (requires { out.capacity(); }) {
                if (out.size() == out.capacity() && out.size() >= kLongList && !grown(out)) {
                    return failed(std::string(platform::kStopped));
                }
            }
            out.push_back(std::move(*e));
        }
    }

private:
    // A full buffer of a long list is doubled here, as `push_back` would, but its elements move
    // over with looks at the interrupt between them: moving a quarter of a million statements
    // takes a tenth of a second, more as the list grows. False when a look finds the work asked to
    // stop; the new buffer is then kept to be freed later, and `out` holds the rest.
    static constexpr std::size_t kLongList = 4096;
    static bool grown(Type& out) {
        Type more;
        more.reserve(2 * out.size());
        for (auto& e : out) {
            more.push_back(std::move(e));
            if (platform::stop_asked()) {
                platform::keep_discarded(std::make_shared<Type>(std::move(more)));
                return false;
            }
        }
        out = std::move(more);
        return true;
    }
};

template <class T>
struct Codec<std::optional<T>> : Opt<Codec<T>> {};
template <class T>
struct Codec<platform::MaybeBox<T>> : OptBox<Codec<T>> {};
template <class T>
struct Codec<platform::Box<T>> : BoxOf<Codec<T>> {};
template <class T>
struct Codec<std::vector<T>> : List<Codec<T>> {};
template <class T>
struct Codec<platform::Nodes<T>> : List<Codec<T>, platform::Nodes<T>> {};

// ---------------------------------------------------------------------------------------------
// Fields of records, elements of tuples and payloads of variants.

namespace detail {

template <class M>
struct MemberPointer;
template <class T, class O>
struct MemberPointer<T O::*> {
    using Owner = O;
    using Type = T;
};

}  // namespace detail

template <auto M, Write W = Write::Always, Read R = Read::Required, class C = void>
struct Field {
    using Owner = typename detail::MemberPointer<decltype(M)>::Owner;
    using Type = typename detail::MemberPointer<decltype(M)>::Type;
    using codec = std::conditional_t<std::is_void_v<C>, Codec<Type>, C>;
    static constexpr auto member = M;
    static constexpr Write write_rule = W;
    static constexpr Read read_rule = R;
    std::string_view key;
};

// A record's key: `field<&Record::member>("key")`, with its rules and, where the member's type
// does not say it (`ir::real`, a 64-bit seed), its codec.
template <auto M, Write W = Write::Always, Read R = Read::Required, class C = void>
constexpr Field<M, W, R, C> field(std::string_view key) {
    return {key};
}

// A record's key holding a name, or a list of names: read with the `Name` codec, which refuses a
// name program text could not have written. Written always, required.
template <auto M>
constexpr auto name_field(std::string_view key) {
    using T = typename detail::MemberPointer<decltype(M)>::Type;
    if constexpr (std::is_same_v<T, std::string>) {
        return Field<M, Write::Always, Read::Required, Name>{key};
    } else {
        static_assert(std::is_same_v<T, std::vector<std::string>>, "a name or a list of names");
        return Field<M, Write::Always, Read::Required, List<Name>>{key};
    }
}

// An element of a tuple or a variant's payload: written always, required.
template <auto M, class C = void>
constexpr Field<M, Write::Always, Read::Required, C> elem() {
    return {""};
}

template <class Alt, VariantKind K, class... Fs>
struct Alternative {
    using Type = Alt;
    static constexpr VariantKind kind = K;
    std::string_view name;
    std::tuple<Fs...> fields;
};

template <class Alt>
constexpr Alternative<Alt, VariantKind::Unit> unit_variant(std::string_view name) {
    return {name, {}};
}
template <class Alt, class F>
constexpr Alternative<Alt, VariantKind::Newtype, F> newtype_variant(std::string_view name, F f) {
    return {name, {f}};
}
template <class Alt, class... Fs>
constexpr Alternative<Alt, VariantKind::Tuple, Fs...> tuple_variant(std::string_view name, Fs... fs) {
    return {name, {fs...}};
}
template <class Alt, class... Fs>
constexpr Alternative<Alt, VariantKind::Struct, Fs...> struct_variant(std::string_view name, Fs... fs) {
    return {name, {fs...}};
}

// ---------------------------------------------------------------------------------------------
// Message texts shared by the generic readers.

// "struct X with 3 elements", "... with 1 element".
std::string with_elements(std::string_view description, std::size_t count);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string variant_list(const std::string_view* names, std::size_t count);

// Reads an enumeration value up to its payload: the variant's index, and whether the reader now
// stands before a payload (the object form of a variant that has one) that the caller reads
// before `Reader::close_single`. Unit variants are read completely, in either form.
struct VariantHead {
    std::size_t index = 0;
    bool payload = false;
};
Result<VariantHead> read_variant_head(Reader& r, const std::string_view* names,
                                      const VariantKind* kinds, std::size_t count);

// ---------------------------------------------------------------------------------------------
// The generic machinery.

namespace detail {

// Calls f(std::integral_constant<std::size_t, I>) for the I equal to i (i < N).
template <std::size_t N, class F>
void with_index(std::size_t i, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((i == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    }(std::make_index_sequence<N>{});
}

template <class F>
bool present(const F&, const typename F::Type& v) {
    if constexpr (F::write_rule == Write::Always || F::write_rule == Write::NullWhenNone) {
        return true;
    } else if constexpr (F::write_rule == Write::OmitNone) {
        return v.has_value();
    } else if constexpr (F::write_rule == Write::OmitEmpty) {
        return !v.empty();
    } else {
        static_assert(std::is_same_v<typename F::Type, bool>, "left out when false: a boolean");
        return v;
    }
}

template <class F>
constexpr void check_field() {
    static_assert(std::is_same_v<typename F::codec::Type, typename F::Type>,
                  "a field's codec must read and write the member's type");
    static_assert(F::read_rule == Read::Required || std::is_default_constructible_v<typename F::Type>,
                  "an optional or defaulted field needs a default value");
}

template <class Tuple>
constexpr std::size_t size_of = std::tuple_size_v<std::remove_cvref_t<Tuple>>;

// The values read for a record's fields, each empty until read.
template <class Tuple>
struct Slots;
template <class... Fs>
struct Slots<std::tuple<Fs...>> {
    using type = std::tuple<std::optional<typename Fs::Type>...>;
};

// A record's members past its fields are no part of the file: they keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
template <class S, class Slot, std::size_t... I>
S build(Slot& slots, std::index_sequence<I...>) {
    return S{std::move(*std::get<I>(slots))...};
}
#pragma GCC diagnostic pop

template <class S, class Fields>
void write_object(Sink& s, const S& v, const Fields& fields) {
    s.begin_object();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using Fd = std::remove_cvref_t<decltype(f)>;
                    check_field<Fd>();
                    const auto& m = v.*Fd::member;
                    if (present(f, m)) {
                        s.key(f.key);
                        Fd::codec::write(s, m);
                    }
                }(),
                ...);
        },
        fields);
    s.end_object();
}

template <class S, class Fields>
void write_array(Sink& s, const S& v, const Fields& fields) {
    s.begin_array();
    std::apply(
        [&](const auto&... f) {
            ((std::remove_cvref_t<decltype(f)>::codec::write(s, v.*std::remove_cvref_t<decltype(f)>::member)), ...);
        },
        fields);
    s.end_array();
}

// Reads the elements of an array form, the reader standing on its opening bracket. When the
// array ends early, defaulted fields take their defaults and the first other field fails with
// "invalid length {its position}, expected {length_description}".
template <class S, class Fields>
Result<S> read_array(Reader& r, const Fields& /*fields: their types say it all*/, std::string_view length_description) {
    constexpr std::size_t N = size_of<Fields>;
    if (auto st = r.open(); !st) return std::unexpected(std::move(st.error()));
    typename Slots<Fields>::type slots;
    bool first = true;
    bool ended = false;
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((
                   [&] {
                       using Fd = std::tuple_element_t<I, Fields>;
                       check_field<Fd>();
                       if (!ended) {
                           auto more = r.next_element(first);
                           if (!more) {
                               status = std::unexpected(std::move(more.error()));
                               return false;
                           }
                           ended = !*more;
                       }
                       if (ended) {
                           if constexpr (Fd::read_rule == Read::Defaulted) {
                               std::get<I>(slots).emplace();
                               return true;
                           } else {
                                   status = r.fail_here(fmt::format("invalid length {}, expected {}", I, length_description));
                               return false;
                           }
                       }
                       auto v = Fd::codec::read(r);
                       if (!v) {
                           status = std::unexpected(std::move(v.error()));
                           return false;
                       }
                       std::get<I>(slots).emplace(std::move(*v));
                       return true;
                   }() &&
                   ...));
    }(std::make_index_sequence<N>{});
    if (!status) return std::unexpected(std::move(status.error()));
    if (!ended) {
        if (auto st = r.close_fixed(); !st) return std::unexpected(std::move(st.error()));
    }
    return build<S>(slots, std::make_index_sequence<N>{});
}

// Reads the object form of a record, the reader standing on its opening brace.
template <class S, class Fields>
Result<S> read_object(Reader& r, const Fields& fields) {
    constexpr std::size_t N = size_of<Fields>;
    if (auto st = r.open(); !st) return std::unexpected(std::move(st.error()));
    typename Slots<Fields>::type slots;
    const std::array<std::string_view, N> keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, fields);
    std::array<bool, N> seen{};
    bool first = true;
    std::string key;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        std::size_t j = 0;
        while (j < N && keys[j] != key) ++j;
        if (j < N && seen[j]) return r.fail_here(fmt::format("duplicate field `{}`", key));
        if (auto st = r.colon(); !st) return std::unexpected(std::move(st.error()));
        if (j == N) {
            // A key the record does not have: skipped with its value.
            if (auto st = r.skip_value(); !st) return std::unexpected(std::move(st.error()));
            continue;
        }
        seen[j] = true;
        Status status;
        with_index<N>(j, [&](auto I) {
            using Fd = std::tuple_element_t<I, Fields>;
            auto v = Fd::codec::read(r);
            if (!v) {
                status = std::unexpected(std::move(v.error()));
            } else {
                std::get<I>(slots).emplace(std::move(*v));
            }
        });
        if (!status) return std::unexpected(std::move(status.error()));
    }
    // Keys not seen, in declaration order.
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((
                   [&] {
                       using Fd = std::tuple_element_t<I, Fields>;
                       check_field<Fd>();
                       if (seen[I]) return true;
                       if constexpr (Fd::read_rule == Read::Required) {
                           status = r.fail_here(fmt::format("missing field `{}`", keys[I]));
                           return false;
                       } else {
                           std::get<I>(slots).emplace();
                           return true;
                       }
                   }() &&
                   ...));
    }(std::make_index_sequence<N>{});
    if (!status) return std::unexpected(std::move(status.error()));
    return build<S>(slots, std::make_index_sequence<N>{});
}

// A record in either form; anything else fails naming the record's description.
template <class S, class Fields>
Result<S> read_record(Reader& r, const Fields& fields, std::string_view description) {
    const int c = r.peek();
    if (c == '{') return read_object<S>(r, fields);
    if (c == '[') return read_array<S>(r, fields, with_elements(description, size_of<Fields>));
    return r.invalid_type(description);
}

template <class T, class D>
struct VariantTables {
    using Var = std::remove_cvref_t<decltype(std::declval<T&>().*D::variant)>;
    static constexpr std::size_t N = std::variant_size_v<Var>;
    static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(D::variants)>> == N,
                  "one description per alternative");
    static constexpr std::array<std::string_view, N> names = std::apply(
        [](const auto&... a) { return std::array<std::string_view, N>{a.name...}; }, D::variants);
    static constexpr std::array<VariantKind, N> kinds = std::apply(
        [](const auto&... a) {
            return std::array<VariantKind, N>{std::remove_cvref_t<decltype(a)>::kind...};
        },
        D::variants);
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The codec of a described type.

template <class T, Shape = Describe<T>::shape>
struct Described;

template <class T>
struct Described<T, Shape::Record> {
    using D = Describe<T>;
    using Type = T;
    static void write(Sink& s, const T& v) {
        if (platform::stack_low()) return platform::on_more_stack([&] { write(s, v); });
        detail::write_object(s, v, D::fields);
    }
    static Result<T> read(Reader& r) {
        if (platform::stack_low()) return platform::on_more_stack([&] { return read(r); });
        return detail::read_record<T>(r, D::fields, fmt::format("struct {}", D::name));
    }
};

template <class T>
struct Described<T, Shape::Tuple> {
    using D = Describe<T>;
    using Type = T;
    static void write(Sink& s, const T& v) {
        if (platform::stack_low()) return platform::on_more_stack([&] { write(s, v); });
        detail::write_array(s, v, D::fields);
    }
    static Result<T> read(Reader& r) {
        if (platform::stack_low()) return platform::on_more_stack([&] { return read(r); });
        const std::string description = fmt::format("a tuple of size {}", detail::size_of<decltype(D::fields)>);
        if (r.peek() != '[') return r.invalid_type(description);
        return detail::read_array<T>(r, D::fields, description);
    }
};

template <class T>
struct Described<T, Shape::Names> {
    using D = Describe<T>;
    using Type = T;
    static constexpr std::size_t N = D::names.size();
    static void write(Sink& s, T v) {
        const auto i = static_cast<std::size_t>(v);
        VORN_ASSERT(i < N, "enumeration value without a name");
        s.string(D::names[i]);
    }
    static Result<T> read(Reader& r) {
        static constexpr auto kinds = [] {
            std::array<VariantKind, N> k{};
            k.fill(VariantKind::Unit);
            return k;
        }();
        auto head = read_variant_head(r, D::names.data(), kinds.data(), N);
        if (!head) return std::unexpected(std::move(head.error()));
        return static_cast<T>(head->index);
    }
};

template <class T>
struct Described<T, Shape::Variants> {
    using D = Describe<T>;
    using Type = T;
    using Tables = detail::VariantTables<T, D>;
    using Var = typename Tables::Var;
    static constexpr std::size_t N = Tables::N;

    static void write(Sink& s, const T& v) {
        if (platform::stack_low()) return platform::on_more_stack([&] { write(s, v); });
        const Var& var = v.*D::variant;
        detail::with_index<N>(var.index(), [&](auto I) {
            const auto& alt = std::get<I>(D::variants);
            using A = std::remove_cvref_t<decltype(alt)>;
            static_assert(std::is_same_v<typename A::Type, std::variant_alternative_t<I, Var>>,
                          "alternatives described in the variant's order");
            const auto& payload = std::get<I>(var);
            if constexpr (A::kind == VariantKind::Unit) {
                s.string(alt.name);
            } else {
                s.begin_object();
                s.key(alt.name);
                if constexpr (A::kind == VariantKind::Newtype) {
                    using Fd = std::tuple_element_t<0, decltype(alt.fields)>;
                    Fd::codec::write(s, payload.*Fd::member);
                } else if constexpr (A::kind == VariantKind::Tuple) {
                    detail::write_array(s, payload, alt.fields);
                } else {
                    detail::write_object(s, payload, alt.fields);
                }
                s.end_object();
            }
        });
    }

    static Result<T> read(Reader& r) {
        if (platform::stack_low()) return platform::on_more_stack([&] { return read(r); });
        auto head = read_variant_head(r, Tables::names.data(), Tables::kinds.data(), N);
        if (!head) return std::unexpected(std::move(head.error()));
        std::optional<Result<T>> out;
        detail::with_index<N>(head->index, [&](auto I) { out.emplace(read_alternative<I>(r)); });
        return std::move(*out);
    }

private:
    // A unit variant has been read completely by `read_variant_head`; any other stands before its
    // payload in the object form.
    template <std::size_t I>
    static Result<T> read_alternative(Reader& r) {
        const auto& alt = std::get<I>(D::variants);
        using A = std::remove_cvref_t<decltype(alt)>;
        using Alt = typename A::Type;
        auto wrap = [](Alt a) { return T{Var(std::in_place_index<I>, std::move(a))}; };
        if constexpr (A::kind == VariantKind::Unit) {
            return wrap(Alt{});
        } else {
            Result<Alt> a = [&]() -> Result<Alt> {
                if constexpr (A::kind == VariantKind::Newtype) {
                    using Fd = std::tuple_element_t<0, decltype(alt.fields)>;
                    auto v = Fd::codec::read(r);
                    if (!v) return std::unexpected(std::move(v.error()));
                    return Alt{std::move(*v)};
                } else if constexpr (A::kind == VariantKind::Tuple) {
                    const std::string description = fmt::format("tuple variant {}::{}", D::name, alt.name);
                    if (r.peek() != '[') return r.invalid_type(description);
                    return detail::read_array<Alt>(
                        r, alt.fields, with_elements(description, detail::size_of<decltype(alt.fields)>));
                } else {
                    return detail::read_record<Alt>(r, alt.fields,
                                                    fmt::format("struct variant {}::{}", D::name, alt.name));
                }
            }();
            if (!a) return std::unexpected(std::move(a.error()));
            if (auto st = r.close_single(); !st) return std::unexpected(std::move(st.error()));
            return wrap(std::move(*a));
        }
    }
};

template <class T>
    requires requires { Describe<T>::shape; }
struct Codec<T> : Described<T> {};

// ---------------------------------------------------------------------------------------------
// Documents.

// The pretty text of one value (for a record, the whole document).
template <class T, class C = Codec<T>>
std::string write_text(const T& v) {
    PrettyWriter w;
    C::write(w, v);
    return w.take();
}

// The in-memory value of one value.
template <class T, class C = Codec<T>>
Value write_json_value(const T& v) {
    ValueBuilder b;
    C::write(b, v);
    return b.take();
}

// Reads a text holding one value and nothing after it but whitespace.
template <class T, class C = Codec<T>>
Result<T> read_text(std::string_view text) {
    Reader r(text);
    auto v = C::read(r);
    if (!v) return v;
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return v;
}

}  // namespace vorn::ir::json

namespace vorn::ir {

// `ir::real`: a 64-bit float that may be infinite. Finite values are JSON numbers; otherwise the
// string "-inf" below zero and "inf" for the rest. Reads any number and those two strings.
struct real {
    using Type = double;
    static void write(json::Sink& s, double v);
    static json::Result<double> read(json::Reader& r);
};

}  // namespace vorn::ir
