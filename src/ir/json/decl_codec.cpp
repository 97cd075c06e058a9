// The descriptions of the program-level records (arrivals, explicit sessions, gauges, claims,
// registers, routes, pools) and their codecs, compiled here once.

#include "ir/json/decl_codec.hpp"

#include <tuple>

#include "ir/json/expr_codec.hpp"

namespace vorn::ir::json {

// ---------------------------------------------------------------------------------------------
// Arrivals and explicit sessions.

template <>
struct Describe<AttrValue> {
    // Tuple shape makes the pair positional, so the first elem is always the slot and the second
    // the value; swapping the two elems changes the file format rather than just the code.
    static constexpr Shape shape = Shape::Tuple;
    static constexpr auto fields = std::tuple{elem<&AttrValue::first>(), elem<&AttrValue::second>()};
};

// Every Describe specialisation here must come before the VORN_IR_JSON_DEFINE lines at the end,
// since Described<T> needs the description when those lines instantiate it.
template <>
struct Describe<ir::SessionInit> {
    using S = ir::SessionInit;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "SessionInit";
    // turns carries the OmitEmpty and Defaulted options while attrs keeps the plain ones, so the
    // two keys differ in whether a file may leave them out.
    static constexpr auto fields = std::tuple{
        field<&S::attrs>("attrs"),
        field<&S::turns, Write::OmitEmpty, Read::Defaulted>("turns"),
    };
};

template <>
struct Describe<ir::CArrival> {
    using A = ir::CArrival;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CArrival";
    static constexpr auto variant = &A::v;
    // The quoted tags are the names the file uses to choose the alternative held in v, so renaming
    // one changes which files read back; each newtype_variant carries one member as its payload,
    // and None carries none.
    static constexpr auto variants = std::tuple{
        newtype_variant<A::Poisson>("Poisson", elem<&A::Poisson::rate>()),
        newtype_variant<A::Renewal>("Renewal", elem<&A::Renewal::gap>()),
        newtype_variant<A::Closed>("Closed", elem<&A::Closed::n>()),
        newtype_variant<A::Batch>("Batch", elem<&A::Batch::n>()),
        newtype_variant<A::Sessions>("Sessions", elem<&A::Sessions::sessions>()),
        unit_variant<A::None>("None"),
    };
};

// ---------------------------------------------------------------------------------------------
// Gauges, claims, registers and routes.

template <>
struct Describe<ir::Gauge> {
    using G = ir::Gauge;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Gauge";
    // The gauge's name goes through name_field, as the naming member of Claim, Register, Route and
    // CPool does, while expr uses the expression codec included from expr_codec.hpp.
    static constexpr auto fields = std::tuple{name_field<&G::name>("name"), field<&G::expr>("expr")};
};

template <>
struct Describe<ir::ClaimKind> {
    using K = ir::ClaimKind;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "ClaimKind";
    static constexpr auto variant = &K::v;
    // Both iteration kinds carry only a stage as payload; AtEnd is a bare tag with no stage.
    static constexpr auto variants = std::tuple{
        newtype_variant<K::EveryIteration>("EveryIteration", elem<&K::EveryIteration::stage>()),
        newtype_variant<K::SomeIteration>("SomeIteration", elem<&K::SomeIteration::stage>()),
        unit_variant<K::AtEnd>("AtEnd"),
    };
};

template <>
struct Describe<ir::Claim> {
    using C = ir::Claim;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Claim";
    // Only given has options here, OmitNone on write and Defaulted on read, so name, kind and expr
    // take the default handling.
    static constexpr auto fields = std::tuple{
        name_field<&C::name>("name"),
        field<&C::given, Write::OmitNone, Read::Defaulted>("given"),
        field<&C::kind>("kind"),
        field<&C::expr>("expr"),
    };
};

template <>
struct Describe<ir::Register> {
    using R = ir::Register;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Register";
    // The ir::real type argument for init forces Write::Always and Read::Required to be spelled
    // out, because a later template argument can only be given after the ones before it; cap in
    // CPool and seed in Program follow the same pattern.
    static constexpr auto fields = std::tuple{
        name_field<&R::name>("name"),
        field<&R::stage>("stage"),
        field<&R::init, Write::Always, Read::Required, ir::real>("init"),
    };
};

template <>
struct Describe<ir::Route> {
    using R = ir::Route;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Route";
    // from and to give a statement range [from, to) within block; depth.cpp restarts nesting
    // levels at 1 for those statements, and it skips a route whose block index is out of range.
    static constexpr auto fields = std::tuple{
        name_field<&R::gateway>("gateway"),
        field<&R::block>("block"),
        field<&R::from>("from"),
        field<&R::to>("to"),
    };
};

// ---------------------------------------------------------------------------------------------
// Pools.

template <>
struct Describe<ir::CEvict> {
    using E = ir::CEvict;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CEvict";
    static constexpr auto variant = &E::v;
    // Lru is a bare tag, while By carries its keys as the variant's single payload.
    static constexpr auto variants = std::tuple{
        unit_variant<E::Lru>("Lru"),
        newtype_variant<E::By>("By", elem<&E::By::keys>()),
    };
};

template <>
struct Describe<ir::Preempt> {
    using P = ir::Preempt;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "Preempt";
    static constexpr auto variant = &P::v;
    // Unlike the newtype variants, By and Leases are struct variants with named fields; keys is
    // the only one of their fields without omit or default options.
    static constexpr auto variants = std::tuple{
        unit_variant<P::None>("None"),
        struct_variant<P::By>("By",
                              field<&P::By::keys>("keys"),
                              field<&P::By::tail, Write::OmitFalse, Read::Defaulted>("tail")),
        struct_variant<P::Leases>("Leases",
                                  field<&P::Leases::keys>("keys"),
                                  field<&P::Leases::every, Write::OmitNone, Read::Defaulted>("every"),
                                  field<&P::Leases::suspend, Write::OmitNone, Read::Defaulted>("suspend")),
    };
};

template <>
struct Describe<ir::CSpill> {
    using S = ir::CSpill;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "CSpill";
    // All four spill fields use the default options, none of them optional.
    static constexpr auto fields = std::tuple{
        field<&S::to>("to"),
        field<&S::via>("via"),
        field<&S::work>("work"),
        field<&S::when>("when"),
    };
};

template <>
struct Describe<ir::CPool> {
    using P = ir::CPool;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "CPool";
    // Two groups differ here: block, queue, spill and admit_via use NullWhenNone with Optional
    // reading, while index and queue_every use OmitNone with Defaulted reading; cap is typed with
    // ir::real in the same way as Register::init.
    static constexpr auto fields = std::tuple{
        name_field<&P::name>("name"),
        field<&P::index, Write::OmitNone, Read::Defaulted>("index"),
        field<&P::cap, Write::Always, Read::Required, ir::real>("cap"),
        // A block size that is not finite is written as null and so reads back as none.
        field<&P::block, Write::NullWhenNone, Read::Optional>("block"),
        field<&P::evict>("evict"),
        field<&P::preempt>("preempt"),
        field<&P::queue, Write::NullWhenNone, Read::Optional>("queue"),
        field<&P::queue_every, Write::OmitNone, Read::Defaulted>("queue_every"),
        field<&P::spill, Write::NullWhenNone, Read::Optional>("spill"),
        field<&P::admit_via, Write::NullWhenNone, Read::Optional>("admit_via"),
        field<&P::reserve_held, Write::OmitFalse, Read::Defaulted>("reserve_held"),
    };
};

// ---------------------------------------------------------------------------------------------
// The codecs, compiled here once.

#define VORN_IR_JSON_DEFINE(T)                                                   \
    void Codec<T>::write(Sink& s, const T& v) { Described<T>::write(s, v); }     \
    Result<T> Codec<T>::read(Reader& r) { return Described<T>::read(r); }

// Each line defines the write and read that decl_codec.hpp declares, forwarding to Described<T>; a
// type declared there but left out here would have no definition to link against.
VORN_IR_JSON_DEFINE(AttrValue)
VORN_IR_JSON_DEFINE(ir::SessionInit)
VORN_IR_JSON_DEFINE(ir::CArrival)
VORN_IR_JSON_DEFINE(ir::Gauge)
VORN_IR_JSON_DEFINE(ir::ClaimKind)
VORN_IR_JSON_DEFINE(ir::Claim)
VORN_IR_JSON_DEFINE(ir::Register)
VORN_IR_JSON_DEFINE(ir::Route)
VORN_IR_JSON_DEFINE(ir::CEvict)
VORN_IR_JSON_DEFINE(ir::Preempt)
VORN_IR_JSON_DEFINE(ir::CSpill)
VORN_IR_JSON_DEFINE(ir::CPool)

#undef VORN_IR_JSON_DEFINE

}  // namespace vorn::ir::json
