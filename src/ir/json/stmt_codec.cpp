// The descriptions of statements and of the pool entries and prefix segments they take, the
// statement codec, and the statement's in-memory value.

#include "ir/json/stmt_codec.hpp"

#include <tuple>

namespace vorn::ir::json {

// The Tuple shape lays a pool entry out as an array whose positions follow the order of `fields`,
// so reordering this tuple changes where each member sits in the text.
template <>
struct Describe<ir::HoldPool> {
    using P = ir::HoldPool;
    static constexpr Shape shape = Shape::Tuple;
    static constexpr auto fields = std::tuple{elem<&P::pool>(), elem<&P::units>(), elem<&P::reserve>()};
};

template <>
struct Describe<ir::PrefixSeg> {
    using P = ir::PrefixSeg;
    static constexpr Shape shape = Shape::Tuple;
    static constexpr auto fields = std::tuple{elem<&P::key>(), elem<&P::len>()};
};

template <>
struct Describe<ir::CStmt::Lease> {
    using L = ir::CStmt::Lease;
    static constexpr Shape shape = Shape::Tuple;
    static constexpr auto fields = std::tuple{elem<&L::pool>(), elem<&L::limit>()};
};

// The kind of each entry picks its payload's form: none for a unit variant, the single element for
// a newtype, an array of elements in order for a tuple, and an object of named fields for a struct
// variant.
template <>
struct Describe<ir::CStmt> {
    using S = ir::CStmt;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CStmt";
    // `variant` names the member that holds the active alternative; the entries below give each
    // alternative its name in the text.
    static constexpr auto variant = &S::v;
    // Field policies decide how an absent value appears: NullWhenNone writes the key with null,
    // while OmitNone and OmitEmpty leave the key out. On reading, Optional accepts the null, and
    // Defaulted lets a missing key read back as the field's default. Fields with neither policy
    // must be present, and a reader fails on an object that lacks one of them.
    static constexpr auto variants = std::tuple{
        unit_variant<S::Turn>("Turn"),
        tuple_variant<S::Set>("Set", elem<&S::Set::slot>(), elem<&S::Set::e>()),
        tuple_variant<S::Observe>("Observe", elem<&S::Observe::obs>(), elem<&S::Observe::e>()),
        struct_variant<S::Hold>("Hold",
                                field<&S::Hold::pools>("pools"),
                                field<&S::Hold::reuse, Write::NullWhenNone, Read::Optional>("reuse"),
                                field<&S::Hold::body>("body"),
                                field<&S::Hold::cache, Write::NullWhenNone, Read::Optional>("cache"),
                                field<&S::Hold::prefix, Write::OmitNone, Read::Defaulted>("prefix"),
                                field<&S::Hold::lease, Write::NullWhenNone, Read::Optional>("lease")),
        tuple_variant<S::Grow>("Grow", elem<&S::Grow::pool>(), elem<&S::Grow::units>()),
        tuple_variant<S::Shrink>("Shrink", elem<&S::Shrink::pool>(), elem<&S::Shrink::units>()),
        newtype_variant<S::Drop>("Drop", elem<&S::Drop::pool>()),
        newtype_variant<S::Release>("Release", elem<&S::Release::pool>()),
        tuple_variant<S::Load>("Load", elem<&S::Load::pool>(), elem<&S::Load::units>()),
        struct_variant<S::Run>("Run",
                               field<&S::Run::stage>("stage"),
                               field<&S::Run::mode>("mode"),
                               field<&S::Run::work>("work"),
                               field<&S::Run::growing, Write::NullWhenNone, Read::Optional>("growing"),
                               field<&S::Run::also, Write::OmitEmpty, Read::Defaulted>("also"),
                               field<&S::Run::share, Write::OmitNone, Read::Defaulted>("share"),
                               field<&S::Run::latency, Write::OmitNone, Read::Defaulted>("latency"),
                               field<&S::Run::poster, Write::OmitNone, Read::Defaulted>("poster")),
        tuple_variant<S::Branch>("Branch", elem<&S::Branch::guard>(), elem<&S::Branch::then_block>(),
                                 elem<&S::Branch::else_block>()),
        newtype_variant<S::Loop>("Loop", elem<&S::Loop::body>()),
        tuple_variant<S::While>("While", elem<&S::While::guard>(), elem<&S::While::body>()),
        struct_variant<S::Choose>("Choose",
                                  field<&S::Choose::var>("var"),
                                  field<&S::Choose::count>("count"),
                                  field<&S::Choose::key>("key")),
        unit_variant<S::End>("End"),
        newtype_variant<S::Fork>("Fork", elem<&S::Fork::body>()),
        unit_variant<S::Join>("Join"),
        struct_variant<S::Request>("Request",
                                   field<&S::Request::stage>("stage"),
                                   field<&S::Request::input>("input"),
                                   field<&S::Request::output>("output")),
    };
};

// Each codec forwards to the description-driven writer and reader, which are instantiated here,
// where the specializations above are visible.
void Codec<ir::CStmt>::write(Sink& s, const ir::CStmt& v) { Described<ir::CStmt>::write(s, v); }
Result<ir::CStmt> Codec<ir::CStmt>::read(Reader& r) { return Described<ir::CStmt>::read(r); }

void Codec<ir::HoldPool>::write(Sink& s, const ir::HoldPool& v) { Described<ir::HoldPool>::write(s, v); }
Result<ir::HoldPool> Codec<ir::HoldPool>::read(Reader& r) { return Described<ir::HoldPool>::read(r); }

void Codec<ir::PrefixSeg>::write(Sink& s, const ir::PrefixSeg& v) { Described<ir::PrefixSeg>::write(s, v); }
Result<ir::PrefixSeg> Codec<ir::PrefixSeg>::read(Reader& r) { return Described<ir::PrefixSeg>::read(r); }

// This goes through the same writer steps as the text, so the value follows the field policies
// above. An omitted field is absent from the value, and a NullWhenNone field is present as null.
Value serialize(const ir::CStmt& stmt) { return write_json_value(stmt); }

}  // namespace vorn::ir::json
