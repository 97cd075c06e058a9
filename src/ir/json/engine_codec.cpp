// The descriptions of stages and engines (serving rule, scheduler statements, request,
// connector) and their codecs, compiled here once.

#include "ir/json/engine_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "ir/json/expr_codec.hpp"
#include "ir/json/stmt_codec.hpp"
#include "platform/box.hpp"

namespace vorn::ir::json {

// ---------------------------------------------------------------------------------------------
// The serving rule and the scheduler's statements.

template <>
struct Describe<ir::CServe> {
    using S = ir::CServe;
    // The serving rule has two named alternatives of `v`: `By` wraps a single element, its keys,
    // and `ExclusivePrefill` carries nothing beyond its name.
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CServe";
    static constexpr auto variant = &S::v;
    // Each entry pairs a name used in the file with one alternative of the member named by
    // `variant`, so an alternative has a name in the file only if it is listed here.
    static constexpr auto variants = std::tuple{
        newtype_variant<S::By>("By", elem<&S::By::keys>()),
        unit_variant<S::ExclusivePrefill>("ExclusivePrefill"),
    };
};

// `Serve` and `Admit` are written as keyed records whose `only`, `by` and `gate` carry
// `Write::OmitNone` and `Read::Defaulted`, the same flags the optional keys of the records below
// carry; `Branch` and `Set` are written positionally instead.
template <>
struct Describe<ir::CIter> {
    using I = ir::CIter;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CIter";
    static constexpr auto variant = &I::v;
    // For the positional alternatives the elements are listed in the order they take in the file's
    // array: `Branch` is guard, then-body, else-body, so swapping two entries here changes the
    // format.
    static constexpr auto variants = std::tuple{
        struct_variant<I::Serve>("Serve",
                                 field<&I::Serve::only, Write::OmitNone, Read::Defaulted>("only"),
                                 field<&I::Serve::by, Write::OmitNone, Read::Defaulted>("by")),
        struct_variant<I::Admit>("Admit",
                                 field<&I::Admit::only, Write::OmitNone, Read::Defaulted>("only"),
                                 field<&I::Admit::gate, Write::OmitNone, Read::Defaulted>("gate")),
        tuple_variant<I::Branch>("Branch", elem<&I::Branch::guard>(), elem<&I::Branch::then_body>(),
                                 elem<&I::Branch::else_body>()),
        tuple_variant<I::Set>("Set", elem<&I::Set::reg>(), elem<&I::Set::e>()),
    };
};

// ---------------------------------------------------------------------------------------------
// Engine requests.

template <>
struct Describe<ir::RequestRecords> {
    using R = ir::RequestRecords;
    // All six keys are listed without flags, unlike the optional keys of `CRequest` and
    // `CConnector`.
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "RequestRecords";
    static constexpr auto fields = std::tuple{
        field<&R::reused>("reused"),
        field<&R::prefill>("prefill"),
        field<&R::admitted>("admitted"),
        field<&R::first>("first"),
        field<&R::last_reused>("last_reused"),
        field<&R::last_prefill>("last_prefill"),
    };
};

// Shares its first four keys with a hold, but leaves out what it does not have (a hold writes
// `reuse` and `cache` as null).
template <>
struct Describe<ir::CRequest> {
    using R = ir::CRequest;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "CRequest";
    // Only `pools` and `records` carry no flags; the three keys between them are left out when
    // they hold nothing, as the comment above describes, and take their default when missing on
    // read.
    static constexpr auto fields = std::tuple{
        field<&R::pools>("pools"),
        field<&R::reuse, Write::OmitNone, Read::Defaulted>("reuse"),
        field<&R::cache, Write::OmitNone, Read::Defaulted>("cache"),
        field<&R::prefix, Write::OmitNone, Read::Defaulted>("prefix"),
        field<&R::records>("records"),
    };
};

// ---------------------------------------------------------------------------------------------
// Connectors, engines and stages.

template <>
struct Describe<ir::ConnectorPart> {
    using P = ir::ConnectorPart;
    // A tuple shape has no `name`: the pair is written by position, so the expression must stay
    // before the block.
    static constexpr Shape shape = Shape::Tuple;
    static constexpr auto fields = std::tuple{elem<&P::e>(), elem<&P::block>()};
};

template <>
struct Describe<ir::CConnector> {
    using C = ir::CConnector;
    // `load`, `save` and `from` are the optional keys here; `loaded`, `saved`, `load_done` and
    // `record` carry no flags.
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "CConnector";
    static constexpr auto fields = std::tuple{
        field<&C::load, Write::OmitNone, Read::Defaulted>("load"),
        field<&C::save, Write::OmitNone, Read::Defaulted>("save"),
        field<&C::loaded>("loaded"),
        field<&C::saved>("saved"),
        field<&C::load_done>("load_done"),
        field<&C::from, Write::OmitNone, Read::Defaulted>("from"),
        field<&C::record>("record"),
    };
};

template <>
struct Describe<ir::CStep> {
    using S = ir::CStep;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "CStep";
    // `memory` is the one key in this record with `Write::NullWhenNone` and `Read::Optional`
    // instead of the omit-and-default pair, so an empty `memory` appears as null in the file
    // rather than being left out.
    static constexpr auto fields = std::tuple{
        field<&S::budget>("budget"),
        field<&S::cost>("cost"),
        field<&S::chunk>("chunk"),
        field<&S::granule, Write::OmitNone, Read::Defaulted>("granule"),
        field<&S::serve>("serve"),
        field<&S::memory, Write::NullWhenNone, Read::Optional>("memory"),
        field<&S::iteration, Write::OmitNone, Read::Defaulted>("iteration"),
        field<&S::request, Write::OmitNone, Read::Defaulted>("request"),
        field<&S::connector, Write::OmitNone, Read::Defaulted>("connector"),
    };
};

// A pure delay stage is a `Ps` stage whose capacity is `present`: it needs no variant here.
template <>
struct Describe<ir::CStageKind> {
    using K = ir::CStageKind;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CStageKind";
    static constexpr auto variant = &K::v;
    // Each stage kind wraps exactly one positional element: `servers` for `Fifo`, `capacity` for
    // `Ps` and the `step` record for `Step`.
    static constexpr auto variants = std::tuple{
        newtype_variant<K::Fifo>("Fifo", elem<&K::Fifo::servers>()),
        newtype_variant<K::Ps>("Ps", elem<&K::Ps::capacity>()),
        newtype_variant<K::Step>("Step", elem<&K::Step::step>()),
    };
};

template <>
struct Describe<ir::CStage> {
    using S = ir::CStage;
    // `name` is the only key in this file written through `name_field` rather than `field`;
    // `index` may be left out, and `kind` is the nested `CStageKind` variant.
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "CStage";
    static constexpr auto fields = std::tuple{
        name_field<&S::name>("name"),
        field<&S::index, Write::OmitNone, Read::Defaulted>("index"),
        field<&S::kind>("kind"),
    };
};

// ---------------------------------------------------------------------------------------------
// The codecs, compiled here once.

#define VORN_IR_JSON_DEFINE(T)                                                   \
    void Codec<T>::write(Sink& s, const T& v) { Described<T>::write(s, v); }     \
    Result<T> Codec<T>::read(Reader& r) { return Described<T>::read(r); }

// Each line defines the `write` and `read` declared in engine_codec.hpp by forwarding to
// `Described<T>`, so the description code for these nine types is instantiated in this one file
// rather than in every file that includes the header.
VORN_IR_JSON_DEFINE(ir::CServe)
VORN_IR_JSON_DEFINE(ir::CIter)
VORN_IR_JSON_DEFINE(ir::RequestRecords)
VORN_IR_JSON_DEFINE(ir::CRequest)
VORN_IR_JSON_DEFINE(ir::ConnectorPart)
VORN_IR_JSON_DEFINE(ir::CConnector)
VORN_IR_JSON_DEFINE(ir::CStep)
VORN_IR_JSON_DEFINE(ir::CStageKind)
VORN_IR_JSON_DEFINE(ir::CStage)

#undef VORN_IR_JSON_DEFINE

}  // namespace vorn::ir::json
