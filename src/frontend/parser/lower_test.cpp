// Lowering on hand-built syntax trees: what needs tables that only the
// Python scope fills (records, aliases) and the syntax check of decoration.
// The forms reachable from Python source are tested from Python.
#include "frontend/parser/lower.h"

#include <gtest/gtest.h>

#include "core/test_support.h"
#include "frontend/parser/source.h"

namespace ormik::frontend {
namespace {

using core::Expr;
using core::expect_expr;
namespace mk = core::mk;
namespace sx = syntax;

// Hand-built nodes; every range is 0..1 unless it matters.
sx::Expr name(const char* id) { return {sx::Name{id}, {0, 1}}; }
// Only kind and value are set. Every other Constant field keeps its default.
sx::Expr integer(int64_t v) {
  sx::Constant c;
  c.kind = sx::ConstKind::Int;
  c.int_value = v;
  return {c, {0, 1}};
}
sx::Expr tuple(sx::ExprList elts) { return {sx::Tuple{std::move(elts)}, {0, 1}}; }
sx::Expr list(sx::ExprList elts) { return {sx::List{std::move(elts)}, {0, 1}}; }
sx::Expr subscript(sx::Expr base, sx::Expr index) {
  return {sx::Subscript{sx::ExprBox(std::move(base)), sx::ExprBox(std::move(index))}, {0, 1}};
}
sx::Expr call(sx::Expr func, sx::ExprList args) {
  return {sx::Call{sx::ExprBox(std::move(func)), std::move(args), false}, {0, 1}};
}
// A class-body field `id: annotation` with no assigned value, the form lower_field_annotations
// reads.
sx::Stmt field(const char* id, sx::Expr annotation) {
  return {sx::AnnAssign{name(id), std::move(annotation), std::nullopt}, {0, 1}};
}

// The one-character source and its line table let every 0..1 range resolve to a location in
// records.py. The record and alias tables are filled by hand here.
class Lowering : public ::testing::Test {
 protected:
  Lowering() {
    ctx.source = "x";
    ctx.line_starts = line_starts(ctx.source);
    ctx.file = Symbol::intern("records.py");
    // P(x: int, y: float); G[T, U](a: T, b: List[U]); H[T](v: T).
    ctx.records["P"] = RecordDecl{{}, fields({{"x", mk::int_t(64)}, {"y", mk::float_t(64)}})};
    ctx.records["G"] = RecordDecl{{mk::implicit("T", mk::todo()), mk::implicit("U", mk::todo())},
                                  fields({{"a", mk::var("T")}, {"b", mk::list_t(mk::var("U"))}})};
    ctx.records["H"] = RecordDecl{{mk::implicit("T", mk::todo())}, fields({{"v", mk::var("T")}})};
    // Scalar aliases float64. It is used to check that an alias works inside a record's type
    // arguments.
    ctx.aliases.emplace("Scalar", mk::float_t(64));
  }
  static core::RecordFields fields(std::vector<std::pair<const char*, Expr>> fs) {
    core::RecordFields out;
    for (auto& [n, t] : fs) out.emplace_back(n, std::move(t));
    return out;
  }
  // Returns the refusal message, or "accepted: " with the formatted term, so an unexpected
  // acceptance shows up as a readable mismatch.
  std::string refusal(const sx::Expr& annotation) {
    auto r = lower_annotation(annotation, ctx, ctx.records);
    if (r) return "accepted: " + core::fmt_expr(*r);
    return r.error().message;
  }
  Expr accepted(const sx::Expr& annotation) {
    auto r = lower_annotation(annotation, ctx, ctx.records);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(r).value() : mk::todo();
  }
  LoweringContext ctx;
};

// P takes 0 arguments and H takes 1, which exercises both the plural and the singular wording. A
// bare generic name is refused with a sample instantiation. An unknown record is asked of
// lower_record_annotation directly.
TEST_F(Lowering, RecordArgumentCountsAndTheirPlurals) {
  EXPECT_EQ(refusal(subscript(name("P"), name("int"))), "record annotation `P` expects 0 type arguments, got 1");
  EXPECT_EQ(refusal(subscript(name("H"), tuple({name("int"), name("float")}))),
            "record annotation `H` expects 1 type argument, got 2");
  EXPECT_EQ(refusal(name("G")),
            "uninstantiated generic record annotation `G`; expected 2 type arguments, for example `G[T, U]`");
  EXPECT_EQ(refusal(name("H")),
            "uninstantiated generic record annotation `H`; expected 1 type argument, for example `H[T]`");
  auto unknown = lower_record_annotation("Q", {}, ctx.records, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown record annotation `Q`");
}

TEST_F(Lowering, RecordTypeArgumentsAreSubstitutedIntoTheFields) {
  expect_expr(accepted(name("P")), mk::record_t(fields({{"x", mk::int_t(64)}, {"y", mk::float_t(64)}})));
  expect_expr(accepted(subscript(name("G"), tuple({name("int"), name("Scalar")}))),
              mk::record_t(fields({{"a", mk::int_t(64)}, {"b", mk::list_t(mk::float_t(64))}})));
  // A numeric argument is a type-level value.
  expect_expr(accepted(subscript(name("H"), integer(3))), mk::record_t(fields({{"v", mk::int_(3)}})));
  // A record-typed parameter consumes no tensor dimension.
  sx::Parameter p{"r", name("P"), false, {0, 1}};
  // A parameter annotated with a record lowers with rank 0.
  auto param = lower_parameter(ctx, p);
  ASSERT_TRUE(param);
  EXPECT_EQ(param->rank, 0u);
}

TEST_F(Lowering, ATensorParameterTakesTheRankOfItsShape) {
  // Tensor[float][[2, 3]]: the shape list has two entries, so the rank is 2 and the type is a
  // TensorT.
  sx::Parameter p{"x", subscript(subscript(name("Tensor"), name("float")), list({integer(2), integer(3)})), false,
                  {0, 1}};
  auto param = lower_parameter(ctx, p);
  ASSERT_TRUE(param) << param.error().message;
  EXPECT_EQ(param->rank, 2u);
  EXPECT_TRUE(core::is<core::Expr::TensorT>(*param->ty));
}

TEST_F(Lowering, AnAliasIsACopyOfItsTypeAtTheName) {
  // The alias's type carries the location of the name where it was written, which lies in
  // records.py.
  Expr t = accepted(name("Scalar"));
  expect_expr(t, mk::float_t(64));
  ASSERT_NE(core::expr_loc(t), nullptr);
  EXPECT_EQ(core::expr_loc(t)->file.str(), "records.py");
}

TEST_F(Lowering, CallingARecordClassBuildsTheRecord) {
  expect_expr(lower_expr(call(name("P"), {integer(1), integer(2)}), ctx),
              mk::record(fields({{"x", mk::int_(1)}, {"y", mk::int_(2)}})));
  expect_expr(lower_expr(call(name("P"), {integer(1)}), ctx), mk::todo());
}

// The non-annotation statement is skipped. Field b's H[float] expands to H's record with T
// replaced by float64, while field a keeps T as a variable.
TEST_F(Lowering, ClassBodiesDeclareRecords) {
  sx::ClassDef cls{"R", {sx::TypeParam{sx::TypeParamKind::TypeVar, "T", false, {0, 1}}}, {}};
  cls.body.push_back({sx::OtherStmt{}, {0, 1}});
  cls.body.push_back(field("a", name("T")));
  cls.body.push_back(field("b", subscript(name("H"), name("float"))));
  auto decl = lower_field_annotations(ctx, cls, ctx.records);
  ASSERT_TRUE(decl);
  ASSERT_TRUE(decl->has_value());
  ASSERT_EQ((*decl)->type_params.size(), 1u);
  EXPECT_EQ((*decl)->type_params[0].name, "T");
  expect_expr(mk::record_t((*decl)->fields),
              mk::record_t(fields({{"a", mk::var("T")}, {"b", mk::record_t(fields({{"v", mk::float_t(64)}}))}})));

  // A class without annotated fields succeeds with no record at all, rather than an empty one.
  sx::ClassDef methods_only{"M", {}, {}};
  methods_only.body.push_back({sx::OtherStmt{}, {0, 1}});
  auto none = lower_field_annotations(ctx, methods_only, ctx.records);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // One unsupported field annotation makes the whole class an error, not an empty result.
  sx::ClassDef bad{"B", {}, {}};
  bad.body.push_back(field("a", subscript(name("Optional"), name("int"))));
  auto refused = lower_field_annotations(ctx, bad, ctx.records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported annotation form `Optional`");
}

TEST(SyntaxCheck, FirstTodoInEvaluationOrderExceptTheOpenStopOfASlice) {
  auto loc_at = [](uint64_t line) {
    core::SourceLoc l;
    l.line = line;
    return core::Loc(l);
  };
  // let a = x[__slice__(0, Todo@1, 2)] in f(Todo@2, Todo@3)
  Expr sliced = mk::index(mk::var("x"), {mk::at(mk::call("__slice__", exprs(mk::int_(0), mk::todo(loc_at(1)), mk::int_(2))))});
  Expr body = mk::let({"a"}, std::move(sliced), mk::call("f", exprs(mk::todo(loc_at(2)), mk::todo(loc_at(3)))));
  const Expr* hit = first_unsupported_syntax(body);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(core::expr_loc(*hit)->line, 2u);
  // Inside a slice argument that is not itself the Todo, the search goes on.
  Expr nested = mk::call("__slice__", exprs(mk::call("g", exprs(mk::todo(loc_at(4)))), mk::todo(loc_at(5))));
  hit = first_unsupported_syntax(nested);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(core::expr_loc(*hit)->line, 4u);
  EXPECT_EQ(first_unsupported_syntax(mk::call("__slice__", exprs(mk::int_(0), mk::todo()))), nullptr);
}

}  // namespace
}  // namespace ormik::frontend
