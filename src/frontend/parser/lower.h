// Lowering a parsed Python function into core terms.
//
//   annotations and type-level values (lower_annotation.cpp): may fail, with
//     a TypeError naming the offending form;
//   statements (lower_body.cpp) and expressions (lower_expr.cpp): never fail;
//     what the core language does not express becomes a `Todo` at its
//     source, or a "__todo_stmt__{}" placeholder binding of one.
//
// Nothing here calls into the interpreter, except through the context's
// expression parser for quoted annotations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expr.h"
#include "core/pyerr.h"
#include "frontend/parser/lowering_context.h"
#include "frontend/parser/refusals.h"
#include "frontend/parser/syntax.h"

namespace ormik::frontend {

// A list of terms moved in (an initializer list would copy every tree).
template <class... E>
core::ExprList exprs(E&&... es) {
  core::ExprList out;
  out.reserve(sizeof...(es));
  (out.push_back(std::forward<E>(es)), ...);
  return out;
}

// ---------------------------------------------------------------------------
// Annotations and type-level values

core::PyResult<core::Expr> lower_annotation(const syntax::Expr& e, const LoweringContext& ctx,
                                            const RecordTable& records);
// The element types of `tuple[...]`: each element of a tuple index, or the
// index alone.
core::PyResult<core::ExprList> lower_annotation_args(const syntax::Expr& index, const LoweringContext& ctx,
                                                     const RecordTable& records);
// The record `name` instantiated with `args` for its type parameters.
core::PyResult<core::Expr> lower_record_annotation(std::string_view name, core::ExprList args,
                                                   const RecordTable& records, core::Loc loc);
// A value standing inside a type: a shape, a dimension, a type argument.
core::PyResult<core::Expr> lower_type_level_value(const syntax::Expr& e, const LoweringContext& ctx);
core::PyResult<core::Expr> lower_type_level_call(const syntax::Expr& call, const LoweringContext& ctx);
// An explicit binder of the signature, with the rank its type implies.
core::PyResult<core::ExplicitParam> lower_parameter(const LoweringContext& ctx, const syntax::Parameter& p);
// The rank word of a parameter of type `ty`: 0 for a type variable or a
// record, the dimensions of a tensor type (1 when its shape is open), any
// rank for every other type.
uint64_t parameter_rank(const core::Expr& ty);
// An implicit binder (typed `Todo`) for a type parameter.
core::PyResult<core::ImplicitParam> lower_type_param(const syntax::TypeParam& tp, core::Loc loc);
// The record a class declares through annotated fields, or none when it has
// no such field.
core::PyResult<std::optional<RecordDecl>> lower_field_annotations(const LoweringContext& ctx,
                                                                   const syntax::ClassDef& cls,
                                                                   const RecordTable& records);

// ---------------------------------------------------------------------------
// Function bodies

// Notes what the construct at `loc` was, when the context keeps a log.
void note_refusal(const LoweringContext& ctx, const core::Loc& loc, Refusal refusal);
// A `Todo` at `loc`, standing for a construct the core does not express.
core::Expr refused(const LoweringContext& ctx, core::Loc loc, Refusal refusal);

// Names bound by an assignment target, with their locations.
struct TargetBinders {
  std::vector<std::string> names;
  std::vector<core::Loc> locs;
};

core::Expr lower_body(const syntax::StmtList& body, const LoweringContext& ctx, uint64_t& todo_counter);
core::Expr lower_assign(const syntax::Expr& target, const syntax::Expr& value, core::Expr rest,
                        const LoweringContext& ctx, uint64_t& todo_counter);
std::optional<TargetBinders> lower_assign_target(const syntax::Expr& target, const LoweringContext& ctx);
TargetBinders concat_target_parts(std::vector<TargetBinders> parts);
core::Expr lower_todo_stmt(core::Expr value, core::Expr rest, uint32_t start, uint32_t end,
                           const LoweringContext& ctx, uint64_t& todo_counter);

// A local bound to a built-in that has no signature (`f = sum`) stands for
// it: its uses are written as the built-in's name and its binding goes.
// `params` are the function's parameters, which shadow built-ins.
void inline_builtin_aliases(core::Expr& body, const std::vector<std::string>& params);

// ---------------------------------------------------------------------------
// Expressions

core::Expr lower_expr(const syntax::Expr& e, const LoweringContext& ctx);
core::Expr lower_call(const syntax::Expr& call, const LoweringContext& ctx);
core::IndexSelector lower_slice(const syntax::Expr& slice, const LoweringContext& ctx);
core::Expr lower_list_comp(const syntax::Expr& comp, const LoweringContext& ctx);

// The dunder name of an operator ("__add__", "not", ...).
std::string_view binop_name(syntax::BinOpKind op);
std::string_view unaryop_name(syntax::UnaryOpKind op);
// The six comparisons with a built-in signature; null for is, in and their
// negations.
const char* cmpop_name(syntax::CmpOpKind op);

// ---------------------------------------------------------------------------
// The syntax check of decoration

// The first construct of a lowered body that the core does not express, in
// evaluation order: a `Todo`, or a term the log refuses where it stands (an
// operator no built-in implements, a stepped slice, a list as an index).
// The open stop of a stepped slice is not counted apart from its slice.
// Null when there is none.
const core::Expr* first_unsupported_syntax(const core::Expr& body, const RefusalLog* log = nullptr);

}  // namespace ormik::frontend
