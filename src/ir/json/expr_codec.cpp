// The descriptions of expressions, their arguments, references, cost targets and value types,
// and the recursive expression codec, compiled here once.

#include "ir/json/expr_codec.hpp"

#include <tuple>

namespace vorn::ir::json {

// `base` and `count` carry no flags, while `index` is written as null when it holds nothing and is
// read as optional, so a reference keeps all three keys in the file.
template <>
struct Describe<ir::CRef> {
    using R = ir::CRef;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "CRef";
    static constexpr auto fields = std::tuple{
        field<&R::base>("base"),
        field<&R::count>("count"),
        field<&R::index, Write::NullWhenNone, Read::Optional>("index"),
    };
};

// An argument wraps one element: an expression under `Expr`, or the member `r` under `Pool` and
// under `Stage`; the variant name alone tells which of the three the file holds.
template <>
struct Describe<ir::CArg> {
    using A = ir::CArg;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CArg";
    static constexpr auto variant = &A::v;
    static constexpr auto variants = std::tuple{
        newtype_variant<A::Expr>("Expr", elem<&A::Expr::e>()),
        newtype_variant<A::Pool>("Pool", elem<&A::Pool::r>()),
        newtype_variant<A::Stage>("Stage", elem<&A::Stage::r>()),
    };
};

// `Joint` wraps its `targets` as one element, while `Pool` and `Stage` are keyed records with the
// same two keys, `base` and `count`.
template <>
struct Describe<ir::CostTarget> {
    using T = ir::CostTarget;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CostTarget";
    static constexpr auto variant = &T::v;
    static constexpr auto variants = std::tuple{
        newtype_variant<T::Joint>("Joint", elem<&T::Joint::targets>()),
        struct_variant<T::Pool>("Pool", field<&T::Pool::base>("base"), field<&T::Pool::count>("count")),
        struct_variant<T::Stage>("Stage", field<&T::Stage::base>("base"), field<&T::Stage::count>("count")),
    };
};

// `Size` and `Value` carry nothing beyond their names; only `Cost` wraps an element, its cost
// target.
template <>
struct Describe<ir::ValueType> {
    using V = ir::ValueType;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "ValueType";
    static constexpr auto variant = &V::v;
    static constexpr auto variants = std::tuple{
        unit_variant<V::Size>("Size"),
        unit_variant<V::Value>("Value"),
        newtype_variant<V::Cost>("Cost", elem<&V::Cost::target>()),
    };
};

template <>
struct Describe<ir::CExpr> {
    using E = ir::CExpr;
    static constexpr Shape shape = Shape::Variants;
    static constexpr std::string_view name = "CExpr";
    static constexpr auto variant = &E::v;
    // Eleven alternatives in all; `Num` is the only element here that passes a type, `ir::real`,
    // to `elem` besides its member pointer.
    static constexpr auto variants = std::tuple{
        tuple_variant<E::Cost>("Cost", elem<&E::Cost::target>(), elem<&E::Cost::x>()),
        newtype_variant<E::Num>("Num", elem<&E::Num::v, ir::real>()),
        newtype_variant<E::Attr>("Attr", elem<&E::Attr::slot>()),
        newtype_variant<E::Ctx>("Ctx", elem<&E::Ctx::var>()),
        tuple_variant<E::Sample>("Sample", elem<&E::Sample::dist>(), elem<&E::Sample::args>()),
        tuple_variant<E::Call>("Call", elem<&E::Call::fun>(), elem<&E::Call::args>()),
        tuple_variant<E::Unary>("Unary", elem<&E::Unary::op>(), elem<&E::Unary::x>()),
        tuple_variant<E::Binary>("Binary", elem<&E::Binary::op>(), elem<&E::Binary::a>(), elem<&E::Binary::b>()),
        tuple_variant<E::Cond>("Cond", elem<&E::Cond::c>(), elem<&E::Cond::a>(), elem<&E::Cond::b>()),
        tuple_variant<E::Agg>("Agg", elem<&E::Agg::agg>(), elem<&E::Agg::obs>()),
        newtype_variant<E::Reg>("Reg", elem<&E::Reg::reg>()),
    };
};

// Only the expression codec brackets its output: `begin_expression` must come before the described
// write and `end_expression` after it, so the sink sees where each expression written through this
// codec starts and ends.
void Codec<ir::CExpr>::write(Sink& s, const ir::CExpr& v) {
    s.begin_expression();
    Described<ir::CExpr>::write(s, v);
    s.end_expression();
}
// Reading has no matching bracket and forwards straight to the description.
Result<ir::CExpr> Codec<ir::CExpr>::read(Reader& r) { return Described<ir::CExpr>::read(r); }

// The remaining four codecs forward both ways to their descriptions with no added steps.
void Codec<ir::CArg>::write(Sink& s, const ir::CArg& v) { Described<ir::CArg>::write(s, v); }
Result<ir::CArg> Codec<ir::CArg>::read(Reader& r) { return Described<ir::CArg>::read(r); }

void Codec<ir::CRef>::write(Sink& s, const ir::CRef& v) { Described<ir::CRef>::write(s, v); }
Result<ir::CRef> Codec<ir::CRef>::read(Reader& r) { return Described<ir::CRef>::read(r); }

void Codec<ir::CostTarget>::write(Sink& s, const ir::CostTarget& v) { Described<ir::CostTarget>::write(s, v); }
Result<ir::CostTarget> Codec<ir::CostTarget>::read(Reader& r) { return Described<ir::CostTarget>::read(r); }

void Codec<ir::ValueType>::write(Sink& s, const ir::ValueType& v) { Described<ir::ValueType>::write(s, v); }
Result<ir::ValueType> Codec<ir::ValueType>::read(Reader& r) { return Described<ir::ValueType>::read(r); }

}  // namespace vorn::ir::json
